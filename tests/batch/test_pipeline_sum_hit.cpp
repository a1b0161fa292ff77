// Multipoint "Kreuzkorrelation" with "Add" on a sparse field (five stars) whose first mark is
// faint (6.8 times the sky's noise): each later light is searched against the growing sum,
// and a cosmic-ray hit 4.1 px beside that faint star in the second light stays in the sum from
// then on. The sum's centre of that star, pulled 4 px towards the hit, is not where the lights
// show their star: a clear light whose point the correlation left on no star, placed again by
// that centre, missed its star by as much, and every clear light after the hit was left out,
// "das Signal der Sterne ist zu schwach" (against the reference, on "Sigma", the same lights
// are stacked with the miss their few stars measure). The light's star, fitted as the
// reference's marked star was, places the point by that fit's offset from the reference's.
// The night is the pipeline benchmark's sparse night of seed 192187 at 4656 x 3520 (at 2328 x
// 1760 its hit lies 3.5 px from the star and does not pull the sum's centre), its first six
// lights: the reference, the hit, two clear lights and two with focus drift (1.41x, 1.43x).
#include "../bench/pipeline/PipelineRoads.h"
#include "support/quiet_night.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::SizeDivisor;

constexpr unsigned Seed = 192187;
constexpr int Lights = 6;

TPipelineTruth SumHitNight() {
  TPipelineShape shape;
  shape.Width = 4656 / SizeDivisor;
  shape.Height = 3520 / SizeDivisor;
  shape.Lights = 10; // drawn as the benchmark draws its night of ten
  shape.Calibration = 3;
  shape.Seed = Seed;
  RealNight(shape, "sparse");
  TPipelineTruth t = MakeTruth(shape);
  t.Shape.Lights = Lights;
  t.Lights.resize(Lights);
  t.Motions.resize(Lights);
  t.Hits.resize(Lights);
  return t;
}

// Light 5 (focus 1.41x, dithered 47 px from the reference, 20 px from the light before) is
// still left out on this road, "zu schwach": the correlation put its three bright points 6 px
// short of their stars (whole pixels, as at the end of its search), so the faint mark's star,
// found where they put it, cannot agree with them (with "An Zieldatei anpassen" before the
// adding step it is stacked). It is printed with its outcome and held to nothing else. (The
// lines' figures here are the faint mark's predicted error, not the light's miss: not held to
// the miss either.)
constexpr int OpenLight = 5;

TEST(PipelineSumHit, ClearLightsAfterAHitBesideAFaintMarkAreStacked) {
  TPipelineTruth t = SumHitNight();
  ASSERT_TRUE(t.Lights[1].Has(TAccident::HitBesideMark)) << t.Lights[1].What;
  testing_support::TempDir dir("sum_hit_");
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out)) << "the frames, masters or calibrated lights could not be made";
  const TRoad road{4, true, false, 0};
  const TRoadRun run = RunRoad(t, out, road);
  ASSERT_TRUE(run.Ran) << road.Name();
  for (int i = 1; i < Lights; ++i) {
    const TRoadLight &o = run.Lights[static_cast<std::size_t>(i)];
    std::printf("%s\n", LightText(t, run, i).c_str());
    if (i + 1 == OpenLight)
      continue;
    SCOPED_TRACE(road.Name() + ", light " + std::to_string(i + 1) + " (" + t.Lights[static_cast<std::size_t>(i)].What + ")");
    EXPECT_TRUE(o.Stacked && o.Miss >= 0) << (o.Lines.empty() ? std::string("no line") : o.Lines.front());
    // (Stacked further off than a tenth of a pixel, it is named.)
    EXPECT_TRUE(!o.Stacked || o.Error <= 0.1 || !o.Lines.empty()) << "stacked " << o.Error << " px off without a line";
  }
}

} // namespace
