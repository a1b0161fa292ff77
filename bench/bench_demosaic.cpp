// The demosaic passes on a 24-megapixel RGGB mosaic (6000 x 4000) and an odd size (4099 x
// 3001): linear, VNG, modified Kimmel and astro, with the vector row kernels (SSE2, AVX2 where
// the processor has it) and with the plain paths forced, on one worker and on the driver's
// worker count (the processors up to four; the row pool gets the same count). Each run
// refills the three result planes with the mosaic first (linear excepted), on the row pool, as the driver does. The
// peer comparison with LibRaw is bench/peers/demosaic_peer.cpp.
#include "DemosaicBenchData.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <utility>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

const TDemosaicBenchData &Data(int width) {
  static std::map<int, std::unique_ptr<TDemosaicBenchData>> cache;
  auto &d = cache[width];
  if (!d)
    d = std::make_unique<TDemosaicBenchData>(width, width == 6000 ? 4000 : 3001);
  return *d;
}

// Arguments: algorithm (0, 1, 3, 4), width (6000 or 4099), plain (1: plain paths forced),
// one core (1) or the driver's worker count (0).
void BM_DemosaicPasses(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  ForcePlainPaths(state.range(2) == 1);
  const TDemosaicBenchData &data = Data(static_cast<int>(state.range(1)));
  TDemosaicBenchRun run(data, static_cast<TDemosaicAlgorithm>(state.range(0)));
  const int workers = TDemosaicBenchRun::Workers(state.range(3) == 1);
  for (auto _ : state) {
    if (!run.Run(workers)) {
      state.SkipWithError("the passes refused the job");
      break;
    }
    benchmark::DoNotOptimize(run.G.data());
  }
  ForcePlainPaths(false);
  state.counters["workers"] = workers;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.Mosaic.size()));
}

void Args(benchmark::internal::Benchmark *b) {
  b->ArgNames({"algorithm", "width", "plain", "one_core"});
  for (int algorithm : {0, 1, 3, 4})
    for (int width : {6000, 4099})
      for (int plain : {0, 1})
        for (int one : {1, 0})
          b->Args({algorithm, width, plain, one});
}

BENCHMARK(BM_DemosaicPasses)->Apply(Args)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
