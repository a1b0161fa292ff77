// The statistics window's pass over a 24 MP colour image (plain and vector path, one core
// and all cores, beside memcpy of the same bytes; the OpenCV comparison is in
// peers/statistics_peer.cpp), and the mosaic-aware no-data fill of a 24 MP grey image
// with 1 % scattered no-data pixels (aim: well under a second).
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RegionStatistics.h"
#include "core/Slots.h"
#include "processing/PopupCommands.h"

#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000; // 24 megapixels

void BM_ComputeRegionStatistics(benchmark::State &state) {
  ForcePlainPaths(state.range(0) == 0);
  const Workers workers(state.range(1));
  FillRandomSlot(1, W, H, 3, 50);
  RegionStatistics stats;
  RunBesideMemcpy(state, std::size_t{W} * H * 3 * sizeof(float), [&] {
    ComputeRegionStatistics(1, {0, 0, W - 1, H - 1}, stats);
    benchmark::DoNotOptimize(stats);
  });
  ForcePlainPaths(false);
}
BENCHMARK(BM_ComputeRegionStatistics)
    ->ArgNames({"sse", "one_core"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond);

// 1 % of the pixels without data, scattered at random; each run fills a fresh copy.
void BM_BayerFillPlane(benchmark::State &state) {
  const Workers workers(state.range(0));
  static std::vector<float> source;
  if (source.empty()) {
    source = RandomPlane(std::size_t{W} * H, 77);
    std::mt19937 rng(78);
    std::uniform_int_distribution<std::size_t> at(0, source.size() - 1);
    for (std::size_t k = 0; k < source.size() / 100; ++k)
      source[at(rng)] = NoData;
  }
  std::vector<float> plane(source.size());
  int passes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    plane = source;
    state.ResumeTiming();
    passes = BayerFillPlane(plane.data(), W, H);
    benchmark::DoNotOptimize(plane.data());
  }
  state.counters["passes"] = passes;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
}
BENCHMARK(BM_BayerFillPlane)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

} // namespace
