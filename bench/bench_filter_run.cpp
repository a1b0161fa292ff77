// The generic filter dialog's run frame with an empty body beside a plain copy of the
// plane it would work on: what the frame itself costs a filter (region, planes, row bands
// on every core, the checks after each band and the pumps).
#include "BenchSupport.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace quenlith {
namespace {

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void BM_FilterFrameEmptyBody(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  for (int slot : {1, 2})
    if (SlotImage[static_cast<std::size_t>(slot)].Width != n)
      ReleaseSlot(slot);
  bench::FillRandomSlot(1, n, n, 1, 11);
  bench::FillRandomSlot(2, n, n, 1, 11);
  SlotHasWindow[2] = false;
  RegisterFilterBody(3, {nullptr, [](TFilterContext &ctx) {
                           ctx.ForEachPlaneRows([](int, int first, int end) { benchmark::DoNotOptimize(first + end); });
                         }});
  TFilterRun &run = FilterRun();
  run.WorkSlot = 2;
  run.DialogSourceSlot = 1;
  CurrentFilterFunction = 3;
  std::vector<float> copy(static_cast<std::size_t>(n) * static_cast<std::size_t>(n));
  std::vector<double> ours, peer;
  using clock = std::chrono::steady_clock;
  for (auto _ : state) {
    // Interleaved: one frame, one copy, so that both see the same machine load.
    auto t0 = clock::now();
    run.ComputeFilterFunction();
    ours.push_back(std::chrono::duration<double>(clock::now() - t0).count());
    const Plane &src = SlotImage[1].Planes[1];
    t0 = clock::now();
    std::copy(src.begin(), src.end(), copy.begin());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
    peer.push_back(std::chrono::duration<double>(clock::now() - t0).count());
  }
  state.counters["ours_ms"] = Median(ours) * 1e3;
  state.counters["copy_ms"] = Median(peer) * 1e3;
  state.counters["ours/peer"] = Median(peer) > 0 ? Median(ours) / Median(peer) : 0.0;
}
BENCHMARK(BM_FilterFrameEmptyBody)
    ->Arg(640)
    ->Arg(4096)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

} // namespace
} // namespace quenlith
