// The display pipeline's passes over a 6000 x 4000 colour image (24 megapixels, three
// planes), beside memcpy of the same bytes. Argument: 0 plain path, 1 vector path,
// 2 vector path with the planes counted side by side (option "Multicores").
#include "BenchSupport.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/PlaneScan.h"
#include "core/Slots.h"

#include <chrono>
#include <cstring>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr std::size_t Pixels = std::size_t{W} * H;
constexpr std::size_t Bytes = Pixels * 3 * sizeof(float);

void PrepareColourSlot(int slot) {
  if (SlotUsed[slot])
    return;
  FillRandomSlot(slot, W, H, 3, 10u);
  ResetDisplaySettings(slot, 0);
}

void SetPath(const benchmark::State &state) {
  ForcePlainPaths(state.range(0) == 0);
  UseMultiCore = state.range(0) == 2 && UsableProcessorCount() > 1;
}

void ResetPath() {
  ForcePlainPaths(false);
  UseMultiCore = false;
}

void BM_Memcpy(benchmark::State &state) {
  MemcpyReference(state, Bytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

// The whole notification after a change: clamp, three planes counted.
void BM_ComputeHistogram(benchmark::State &state) {
  PrepareColourSlot(1);
  SetPath(state);
  RunBesideMemcpy(state, Bytes, [] {
    ComputeHistogram(1, false, false);
    benchmark::DoNotOptimize(DisplaySettings[1].MaxBinCount);
  });
  ResetPath();
}
BENCHMARK(BM_ComputeHistogram)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The square-root axis adds a root per value.
void BM_ComputeHistogramSqrtAxis(benchmark::State &state) {
  PrepareColourSlot(1);
  SetPath(state);
  DisplaySettings[1].SqrtAxis = true;
  RunBesideMemcpy(state, Bytes, [] {
    ComputeHistogram(1, false, false);
    benchmark::DoNotOptimize(DisplaySettings[1].MaxBinCount);
  });
  DisplaySettings[1].SqrtAxis = false;
  ResetPath();
}
BENCHMARK(BM_ComputeHistogramSqrtAxis)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// The statistics a picture load computes (extremes and histogram of every plane: one fused
// pass each, ResetDisplayAndHistogram) beside memcpy of the planes, in alternating pairs;
// one core and all cores (memcpy on one).
void BM_LoadStatistics(benchmark::State &state) {
  PrepareColourSlot(1);
  const Workers workers(state.range(0));
  std::vector<float> copy(3 * Pixels);
  RunBesidePeer(
      state,
      [] {
        ResetDisplayAndHistogram(1, 65535);
        benchmark::DoNotOptimize(DisplaySettings[1].MaxBinCount);
        return true;
      },
      [&] {
        for (int p = 1; p <= 3; ++p)
          std::memcpy(copy.data() + static_cast<std::size_t>(p - 1) * Pixels, SlotImage[1].Planes[p].data(),
                      Pixels * sizeof(float));
        benchmark::DoNotOptimize(copy.data());
        return true;
      });
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes));
}
BENCHMARK(BM_LoadStatistics)->ArgName("one_core")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// RGB -> YUV in place; the planes are restored from the RGB source outside the timing.
void BM_RgbToYuv(benchmark::State &state) {
  const std::vector<float> src[3] = {RandomPlane(Pixels, 21), RandomPlane(Pixels, 22), RandomPlane(Pixels, 23)};
  std::vector<float> work[3] = {src[0], src[1], src[2]};
  const bool vector = state.range(0) == 1;
  const double memcpyBandwidth = MemcpyBandwidth(Bytes);
  double seconds = 0;
  for (auto _ : state) {
    for (int p = 0; p < 3; ++p)
      std::memcpy(work[p].data(), src[p].data(), Pixels * sizeof(float));
    const auto t0 = std::chrono::steady_clock::now();
    if (vector)
      RgbToYuvSse(work[0].data(), work[1].data(), work[2].data(), Pixels);
    else
      RgbToYuvPlain(work[0].data(), work[1].data(), work[2].data(), Pixels);
    benchmark::DoNotOptimize(work[2].data());
    benchmark::ClobberMemory();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    seconds += s;
    state.SetIterationTime(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes));
  if (seconds > 0)
    state.counters["vs_memcpy"] =
        static_cast<double>(Bytes) * static_cast<double>(state.iterations()) / seconds / memcpyBandwidth;
}
BENCHMARK(BM_RgbToYuv)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
