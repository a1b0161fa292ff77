// The pieces of the image transforms on their own (the ratios to FFTW are in
// peers/fft_peer.cpp): the enlargement, the forward and the inverse transform of a
// 4096 x 4096 plane and of an odd size with margin, plain and vector paths, one core and
// all cores; and the 1-D transform of one and of two signals per call, plain and packed.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/RadixFFT.h"

#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

struct TSize {
  int W, H, Blend, Margin;
};
constexpr TSize Sizes[] = {{4096, 4096, 0, 0}, {3001, 2001, 2, 8}};

// Arguments: size, vector path, one core.
struct Paths {
  Workers workers;
  explicit Paths(const benchmark::State &state) : workers(state.range(2)) {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    ForcePlainPaths(state.range(1) == 0);
  }
  ~Paths() { ForcePlainPaths(false); }
};

void BM_Pad(benchmark::State &state) {
  const Paths paths(state);
  const TSize &s = Sizes[state.range(0)];
  FillRandomSlot(1, s.W, s.H, 1, 5);
  for (auto _ : state) {
    state.PauseTiming();
    ReleaseSlot(2);
    CopySlot(1, 2);
    state.ResumeTiming();
    PadForFft(2, s.Blend, s.Margin, true);
  }
  ReleaseSlot(2);
  state.SetItemsProcessed(state.iterations() * s.W * s.H);
}

void BM_Forward(benchmark::State &state) {
  const Paths paths(state);
  const TSize &s = Sizes[state.range(0)];
  FillRandomSlot(1, s.W, s.H, 1, 5);
  for (auto _ : state) {
    const int r = FFT2DForward(1, s.Blend, s.Margin);
    state.PauseTiming();
    ReleaseSlot(r);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * s.W * s.H);
}

void BM_Inverse(benchmark::State &state) {
  const Paths paths(state);
  const TSize &s = Sizes[state.range(0)];
  FillRandomSlot(1, s.W, s.H, 1, 5);
  const int spectrum = FFT2DForward(1, s.Blend, s.Margin);
  for (auto _ : state) {
    const int r = FFT2DInverse(spectrum, 0, s.Margin);
    state.PauseTiming();
    ReleaseSlot(r);
    state.ResumeTiming();
  }
  ReleaseSlot(spectrum);
  state.SetItemsProcessed(state.iterations() * s.W * s.H);
}

// Arguments: length, packed.
void BM_Line(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const int n = static_cast<int>(state.range(0));
  FftPlan plan;
  PlanMixedRadixFft(n, plan);
  const std::size_t len = 2 * static_cast<std::size_t>(n);
  TAlignedDoubles re(len), im(len), ore(len), oim(len);
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> u(-1, 1);
  for (std::size_t i = 0; i < len; ++i) {
    re.Data()[i] = u(rng);
    im.Data()[i] = u(rng);
  }
  for (auto _ : state) {
    if (state.range(1))
      MixedRadixFFTSSE2(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
    else
      MixedRadixFFT(plan, re.Data(), im.Data(), ore.Data(), oim.Data());
    benchmark::DoNotOptimize(ore.Data());
  }
  state.SetItemsProcessed(state.iterations() * (state.range(1) ? 2 : 1));
}

BENCHMARK(BM_Pad)
    ->ArgNames({"size", "sse", "one_core"})
    ->ArgsProduct({{0, 1}, {1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Forward)
    ->ArgNames({"size", "sse", "one_core"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Inverse)
    ->ArgNames({"size", "sse", "one_core"})
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Line)->ArgNames({"n", "packed"})->ArgsProduct({{1024, 4096, 4104, 4004}, {0, 1}});

} // namespace
