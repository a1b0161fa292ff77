// The wavelet noise filter's passes: pyramid build + rebuild of a 4096 x 4096 plane, the
// normal thresholding of that pyramid (counter "vs_build": its time over the build's), the
// high-quality patch search on 1024 x 1024 with the vector and the plain patch distance, and
// the live gain preview of a 2048 x 2048 colour result, the whole normal filter stage by stage
// and the whole filter of a colour image; one core and all cores. The peers
// (OpenCV's pyramid and non-local means) are in peers/wavelet_peer.cpp.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "frequency/LaplacianPyramid.h"
#include "frequency/WaveletSettings.h"

#include <cmath>
#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int SrcSlot = 1, DstSlot = 2;

// A smooth field with a disc and Gaussian noise of sigma 100 in both slots.
void Prepare(int n, int planes) {
  for (int slot : {SrcSlot, DstSlot}) {
    FIT &img = SlotImage[slot];
    if (SlotUsed[slot] && img.Width == n && img.PlaneCount == planes)
      continue;
    img = FIT{};
    img.Width = img.Height = n;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      Plane &pl = img.Planes[p];
      pl.resize(static_cast<std::size_t>(n) * n);
      std::mt19937 rng(11 + p);
      std::normal_distribution<float> noise(0.0f, 100.0f);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
          const float dx = x - n * 0.5f, dy = y - n * 0.45f;
          const float disc = dx * dx + dy * dy < n * n * 0.1f ? 20000.0f : 1000.0f;
          pl[static_cast<std::size_t>(y) * n + x] = disc + 800.0f * std::sin(0.05f * x) + noise(rng);
        }
    }
    SlotUsed[slot] = true;
    UpdateMinMax(slot);
  }
}

std::array<float, 5> Fill(float v) {
  return {0.0f, v, v, v, v};
}

void BM_BuildAndRebuild(benchmark::State &state) {
  const Workers workers(state.range(0));
  constexpr int N = 4096;
  Prepare(N, 1);
  const TImageRect rect{0, 0, N - 1, N - 1};
  for (auto _ : state) {
    BuildLaplacianPyramid(SrcSlot, 0, 4, rect);
    ReconstructLaplacianPyramid(0, DstSlot, 1, 4, Fill(1.0f), rect);
    benchmark::DoNotOptimize(SlotImage[DstSlot].Planes[1].data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

// The normal thresholding of all four levels beside the build of the pyramid it works on.
void BM_ThresholdNormal(benchmark::State &state) {
  const Workers workers(state.range(0));
  constexpr int N = 4096;
  Prepare(N, 1);
  const TImageRect rect{0, 0, N - 1, N - 1};
  double build = 0, threshold = 0;
  for (auto _ : state) {
    build += SecondsOf([&] { BuildLaplacianPyramid(SrcSlot, 0, 4, rect); });
    const double t =
        SecondsOf([&] { ThresholdLaplacianLevels(SrcSlot, 0, 1, 1, Fill(1.0f), 4, false, false, 0, rect); });
    threshold += t;
    state.SetIterationTime(t);
  }
  if (build > 0)
    state.counters["vs_build"] = threshold / build;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

// The high-quality search; arg 1: 1 = the 4 x 4 distance on SSE2, 0 = its plain twin.
void BM_ThresholdHighQuality(benchmark::State &state) {
  const Workers workers(state.range(0));
  DetectCpuFeatures();
  ApplyVectorOption(true);
  UseSSE2 = state.range(1) != 0 && CpuHasSSE2;
  constexpr int N = 1024;
  Prepare(N, 1);
  const TImageRect rect{0, 0, N - 1, N - 1};
  for (auto _ : state) {
    state.PauseTiming();
    BuildLaplacianPyramid(SrcSlot, 0, 4, rect);
    state.ResumeTiming();
    ThresholdLaplacianLevels(SrcSlot, 0, 1, 1, Fill(1.0f), 4, true, false, 0, rect);
  }
  ApplyVectorOption(true);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

// The whole normal filter of a 4096 x 4096 plane (build, thresholds, rebuild), with the time
// of each stage as a counter; arg 1: workers (1 = one core, 0 = all cores).
void BM_WholeFilter(benchmark::State &state) {
  const Workers workers(state.range(0));
  constexpr int N = 4096;
  Prepare(N, 1);
  const TImageRect rect{0, 0, N - 1, N - 1};
  const std::array<float, 5> unit = Fill(1.0f);
  double build = 0, threshold = 0, rebuild = 0;
  for (auto _ : state) {
    const double b = SecondsOf([&] { BuildLaplacianPyramid(SrcSlot, 0, 4, rect); });
    const double t = SecondsOf([&] { ThresholdLaplacianLevels(SrcSlot, 0, 1, 1, unit, 4, false, false, 0, rect); });
    const double r = SecondsOf([&] { ReconstructLaplacianPyramid(0, DstSlot, 1, 4, unit, rect); });
    build += b;
    threshold += t;
    rebuild += r;
    state.SetIterationTime(b + t + r);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["build_ms"] = 1e3 * build / n;
  state.counters["threshold_ms"] = 1e3 * threshold / n;
  state.counters["rebuild_ms"] = 1e3 * rebuild / n;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

// The whole normal filter of a 2048 x 2048 colour image as the dialog runs it.
void BM_WholeFilterColour(benchmark::State &state) {
  const Workers workers(state.range(0));
  constexpr int N = 2048;
  Prepare(N, 3);
  TWaveletValues v;
  v.Noise = Fill(1.0f);
  v.Gains = Fill(1.0f);
  for (auto _ : state) {
    TImageRect rect{0, 0, N - 1, N - 1};
    RunWaveletFilter(SrcSlot, DstSlot, rect, v, false, "");
    benchmark::DoNotOptimize(SlotImage[DstSlot].Planes[3].data());
  }
  state.SetItemsProcessed(state.iterations() * 3 * static_cast<std::int64_t>(N) * N);
}

// One live preview step: the rebuild of three planes of a 2048 x 2048 result.
void BM_GainPreview(benchmark::State &state) {
  const Workers workers(state.range(0));
  constexpr int N = 2048;
  Prepare(N, 3);
  TImageRect rect{0, 0, N - 1, N - 1};
  TWaveletValues v;
  v.Noise = Fill(1.0f);
  v.Gains = Fill(1.0f);
  RunWaveletFilter(SrcSlot, DstSlot, rect, v, false, "");
  for (auto _ : state) {
    PreviewWaveletGains(DstSlot, rect, {0.0f, 1.5f, 1.2f, 1.0f, 0.8f});
    benchmark::DoNotOptimize(SlotImage[DstSlot].Planes[3].data());
  }
  state.SetItemsProcessed(state.iterations() * 3 * static_cast<std::int64_t>(N) * N);
}

BENCHMARK(BM_BuildAndRebuild)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThresholdNormal)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WholeFilter)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_WholeFilterColour)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThresholdHighQuality)
    ->ArgNames({"one_core", "sse2"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GainPreview)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
