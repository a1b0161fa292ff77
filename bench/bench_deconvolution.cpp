// The PSF editor's shapes and mixing (each well under 5 ms), the picture of the grid, and
// the deconvolution of 4096 x 4096 grey with a 64 x 64 PSF on one core and all cores, with
// the transforms' vector paths on and off. The FFTW and scikit-image peers are in
// bench/peers/deconvolution_peer.cpp.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowOps.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "frequency/Deconvolution.h"
#include "frequency/PsfEditor.h"

#include <cmath>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Shape position 0..160 (in-between positions build two shapes).
void BM_BuildPsfShape(benchmark::State &state) {
  BuildExpTable();
  const TPsfShapeParams params{static_cast<int>(state.range(0)), "4.5", "0.7", "30"};
  TPsfGrid grid{};
  for (auto _ : state) {
    BuildPsfShape(params, grid);
    benchmark::DoNotOptimize(grid.data());
  }
}
BENCHMARK(BM_BuildPsfShape)->ArgName("shape")->DenseRange(0, 160, 20)->Unit(benchmark::kMicrosecond);

void BM_CombineAndRender(benchmark::State &state) {
  BuildExpTable();
  TPsfGrid a{}, b{}, out{};
  BuildPsfShape({40, "3", "1", "0"}, a);
  BuildPsfShape({120, "6", "1", "0"}, b);
  TPsfPicture picture{};
  for (auto _ : state) {
    CombinePsfs(a, b, 70, PsfMix::Multiply, out);
    RenderPsf(out, static_cast<int>(state.range(0)), 50, 50, picture);
    benchmark::DoNotOptimize(picture.data());
  }
}
BENCHMARK(BM_CombineAndRender)->ArgName("zoom")->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

// Arguments: one core, vector paths of the transforms.
void BM_Deconvolve4096(benchmark::State &state) {
  constexpr int N = 4096;
  DetectCpuFeatures();
  ApplyVectorOption(state.range(1) != 0);
  const Workers workers(state.range(0));
  ResetAllSlots();
  FillRandomSlot(1, N, N, 1, 7);
  const Plane source = SlotImage[1].Planes[1];
  FIT &psf = SlotImage[2];
  psf.Width = psf.Height = PsfGridSize;
  psf.PlaneCount = 1;
  psf.Planes[1].resize(PsfGridSize * PsfGridSize);
  for (int y = 0; y < PsfGridSize; ++y)
    for (int x = 0; x < PsfGridSize; ++x)
      psf.Planes[1][static_cast<std::size_t>(y) * PsfGridSize + x] =
          176.0f * std::exp(-((x - 31) * (x - 31) + (y - 31) * (y - 31)) / 5.0f);
  SlotUsed[2] = true;
  AbortRequested = false;
  for (auto _ : state) {
    state.PauseTiming();
    SlotImage[1].Planes[1] = source;
    state.ResumeTiming();
    if (!DeconvolveWithPsf(0, 1, 2, 1.0)) {
      state.SkipWithError("the deconvolution failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
  ApplyVectorOption(true);
  ResetAllSlots();
}
BENCHMARK(BM_Deconvolve4096)
    ->ArgNames({"one_core", "sse2"})
    ->Args({1, 1})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace
