// The frequency filter's "&Berechnen": the 2-D road (a copy of the measured spectrum, the
// radial gains and the inverse transform) beside our own forward + inverse transform of the
// same image, on one core and on all cores; and measuring the spectrum (1-D and 2-D).
// The FFTW comparison of the 1-D road is in peers/frequency_filter_peer.cpp.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "frequency/FrequencyCurves.h"

#include <cmath>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Src = 1, Dst = 2;

void LowPassCurve() {
  TFrequencyCurves &c = FrequencyCurves;
  for (int k = 0; k < c.CurveLength; ++k)
    c.TargetCurve[static_cast<std::size_t>(k)] *= std::exp(-k / (0.2 * c.CurveLength));
}

// Arguments: side, one core.
void BM_Compute2D(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const Workers workers(state.range(1));
  const int side = static_cast<int>(state.range(0));
  ResetAllSlots();
  FillRandomSlot(Src, side, side, 1, 5);
  CopySlot(Src, Dst);
  TFrequencyFilterOptions o;
  o.TwoD = true;
  if (!ComputeFilterSpectrum(Src, o)) {
    state.SkipWithError("no spectrum");
    return;
  }
  LowPassCurve();
  RunBesidePeer(
      state, [&] { return ComputeFrequencyFilter(Src, Dst, o); },
      [&] {
        // Our own transforms of the same image: forward and inverse.
        const int s = FFT2DForward(Src, 2, o.Margin);
        const int e = s > 0 ? FFT2DInverse(s, 0, o.Margin) : -1;
        if (s > 0)
          FreeSlot(s);
        if (e > 0)
          FreeSlot(e);
        return e > 0;
      });
  state.counters["curve"] = FrequencyCurves.CurveLength;
  FreeFilterWorkSlot();
  ResetAllSlots();
}

// Arguments: side, 2-D, one core.
void BM_MeasureSpectrum(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const Workers workers(state.range(2));
  const int side = static_cast<int>(state.range(0));
  ResetAllSlots();
  FillRandomSlot(Src, side, side, 1, 5);
  TFrequencyFilterOptions o;
  o.TwoD = state.range(1) != 0;
  for (auto _ : state)
    if (!ComputeFilterSpectrum(Src, o)) {
      state.SkipWithError("no spectrum");
      break;
    }
  FreeFilterWorkSlot();
  ResetAllSlots();
}

} // namespace

BENCHMARK(BM_Compute2D)
    ->ArgNames({"side", "one_core"})
    ->ArgsProduct({{1024, 4096}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_MeasureSpectrum)
    ->ArgNames({"side", "two_d", "one_core"})
    ->ArgsProduct({{2048}, {0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);
