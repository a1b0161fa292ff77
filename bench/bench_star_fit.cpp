// The star-profile fit on 32 x 32 boxes, quick (registration) and full (star box, PSF
// window), on one core: the counter "items_per_second" is fits per second. The boxes hold
// 64 stars of different position, width, brightness and noise from a fixed seed; the
// registration fits every star of every frame, so the quick fit should manage well over
// 5,000 per second. No peer does this exact fit; its result is checked before timing.
#include "core/NoData.h"
#include "display/StarBox.h"
#include "measure/StarFit.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

std::vector<TLockedpart> MakeBoxes() {
  std::mt19937 gen(1234);
  std::uniform_real_distribution<double> pos(13.5, 16.5), width(1.3, 4.0), amp(300, 20000), noise(2, 30),
      angle(0, 3.14159), aspect(0.7, 1.0);
  std::normal_distribution<double> gauss(0, 1);
  std::vector<TLockedpart> boxes(64);
  for (TLockedpart &box : boxes) {
    const double x0 = pos(gen), y0 = pos(gen), sa = width(gen), sb = sa * aspect(gen), a = amp(gen), n = noise(gen),
                 t = angle(gen);
    box.PlaneCount = 1;
    box.DisplaySize = 32;
    for (int y = 0; y < StarBoxSize; ++y)
      for (int x = 0; x < StarBoxSize; ++x) {
        const double dx = x - x0, dy = y - y0;
        const double u = dx * std::cos(t) + dy * std::sin(t), v = dy * std::cos(t) - dx * std::sin(t);
        box.At(1, x, y) =
            static_cast<float>(1000 + n * gauss(gen) + a * std::exp(-(u / sa) * (u / sa) - (v / sb) * (v / sb)));
      }
    box.Pixels[1].fill(NoData);
    box.Pixels[2].fill(NoData);
    StarBoxMinMax(box);
    box.PlaneSaturation[1] = box.PlaneMax[1];
  }
  return boxes;
}

void BM_FitStarProfile(benchmark::State &state) {
  const bool quick = state.range(0) != 0;
  const std::vector<TLockedpart> boxes = MakeBoxes();
  // Every box must hold a fitted star, or the timing measures the early exits.
  for (TLockedpart box : boxes) {
    FitStarProfile(1, box, quick, false);
    if (!(box.FwhmA > 1.0f)) {
      state.SkipWithError("a benchmark star was not fitted");
      return;
    }
  }
  TLockedpart work;
  std::size_t i = 0;
  for (auto _ : state) {
    work = boxes[i++ % boxes.size()];
    FitStarProfile(1, work, quick, false);
    benchmark::DoNotOptimize(work.FwhmA);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FitStarProfile)->ArgName("quick")->Arg(1)->Arg(0);

} // namespace
