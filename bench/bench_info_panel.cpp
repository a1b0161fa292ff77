// The info panel's work for one mouse move over a 24-megapixel (6000 x 4000) colour image,
// in the engine: the 15 x 15 neighbourhood with its statistics and texts, the magnifier and
// both profiles. Aim: well under 1 ms. The moves walk across the image so that each one
// reads memory of its own.
#include "BenchSupport.h"

#include "display/InfoPanel.h"

using namespace quenlith;
using namespace quenlith::bench;

namespace {

void BM_InfoPanelMouseMove(benchmark::State &state) {
  FillRandomSlot(1, 6000, 4000, 3, 5u);
  TNeighbourhood nb;
  Raster magnifier;
  std::array<TProfileLine, 3> lines;
  int i = 0;
  for (auto _ : state) {
    const int x = (i * 997) % 6000, y = (i * 613) % 4000;
    ++i;
    ReadNeighbourhood(1, x, y, nb);
    benchmark::DoNotOptimize(StatisticsTexts(nb));
    DrawMagnifier(nb, magnifier);
    ProfileLines(nb, false, lines);
    ProfileLines(nb, true, lines);
    benchmark::DoNotOptimize(lines[0].Y[7]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InfoPanelMouseMove)->Unit(benchmark::kMicrosecond);

} // namespace
