// The slot store's reductions and copies on a 6000 x 4000 plane, beside memcpy of the
// same bytes. Argument: 0 plain path, 1 vector path.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowOps.h"
#include "core/Slots.h"

#include <cstring>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
// One plane's size: 6000 x 4000 floats of 4 bytes, 96,000,000 bytes. Starting from std::size_t
// keeps the whole product out of int arithmetic.
constexpr std::size_t Bytes = std::size_t{W} * H * sizeof(float);

// The last argument differs per slot, 7 for slot 1 and 8 for slot 2.
void PrepareSlot(int slot) { FillRandomSlot(slot, W, H, 1, 6u + static_cast<unsigned>(slot)); }

// Reads the benchmark's first argument, so it may only be called from benchmarks registered with
// Arg. The switch outlives the call, hence the reset at the end of each caller.
void SetPath(const benchmark::State &state) { ForcePlainPaths(state.range(0) == 0); }

void BM_Memcpy(benchmark::State &state) {
  MemcpyReference(state, Bytes);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

void BM_UpdateMinMax(benchmark::State &state) {
  PrepareSlot(1);
  SetPath(state);
  RunBesideMemcpy(state, Bytes, [] {
    UpdateMinMax(1);
    benchmark::DoNotOptimize(SlotImage[1].MaxValue);
  });
  // Without this reset, a run with argument 0 would leave the plain path forced for later
  // benchmarks, including BM_CopySlot, which never sets it.
  ForcePlainPaths(false);
}
BENCHMARK(BM_UpdateMinMax)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HasTransparentPixels(benchmark::State &state) {
  PrepareSlot(1);
  SetPath(state);
  RunBesideMemcpy(state, Bytes, [] { benchmark::DoNotOptimize(HasTransparentPixels(1)); });
  ForcePlainPaths(false);
}
BENCHMARK(BM_HasTransparentPixels)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PlaneMean(benchmark::State &state) {
  PrepareSlot(1);
  SetPath(state);
  RunBesideMemcpy(state, Bytes, [] { benchmark::DoNotOptimize(PlaneMean(1, 1)); });
  ForcePlainPaths(false);
}
BENCHMARK(BM_PlaneMean)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CombineFloatRows(benchmark::State &state) {
  PrepareSlot(1);
  PrepareSlot(2);
  SetPath(state);
  // Allocated and zero-filled before the measurement, so neither cost counts towards the
  // combining.
  std::vector<float> dst(std::size_t{W} * H);
  // Two planes read, one written: three times the bytes of one plane move.
  RunBesideMemcpy(state, Bytes * 3, [&] {
    CombineFloatRows(SlotImage[1].Planes[1].data(), SlotImage[2].Planes[1].data(), dst.data(), W, H, W, W, W,
                     RowOpAdd, 1.0f);
    benchmark::DoNotOptimize(dst.data());
  });
  ForcePlainPaths(false);
}
BENCHMARK(BM_CombineFloatRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Registered without an argument, so SetPath must not be called here: there is no range(0) to
// read.
void BM_CopySlot(benchmark::State &state) {
  PrepareSlot(1);
  RunBesideMemcpy(state, Bytes, [] {
    CopySlot(1, 3);
    benchmark::DoNotOptimize(SlotImage[3].Planes[1].data());
  });
}
BENCHMARK(BM_CopySlot)->Unit(benchmark::kMillisecond);

} // namespace
