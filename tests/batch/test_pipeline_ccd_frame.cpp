// The real CCD frame of python3-ccdproc (one bright star and a few faint, sharp ones) as a
// night drawn from a fresh seed (the pipeline benchmark's "ccd-frame": shifts, turns of
// 0.1-0.3 degrees, the camera's distortion, the accidents of RandomAccidentNight), each light
// judged against the truth: a light under thin cloud whose points strayed (the second marks
// are those faint stars) is left out as too weak, which is what befell it, never for its
// points' brightness or distances (a faint star's point strays under cloud).
#include "../bench/pipeline/PipelineRoads.h"
#include "support/temp_dir.h"
#include "support/fresh_seed.h"

#include <gtest/gtest.h>

#include <random>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::FreshSeed;

TPipelineShape CcdFrameNight(unsigned seed) {
  TPipelineShape shape;
  shape.Lights = 10;
  shape.Calibration = 3;
  shape.Seed = seed;
  RealNight(shape, "ccd-frame");
  return shape;
}

bool HasCloud(const TPipelineTruth &t) {
  for (int i = 1; i < t.Shape.Lights; ++i)
    if (t.Lights[static_cast<std::size_t>(i)].Has(TAccident::ThinCloud))
      return true;
  return false;
}

TEST(PipelineCcdFrame, ALightUnderCloudWhosePointsStrayedIsTooWeak) {
  testing_support::TempDir dir("pipeline_ccd_frame_");
  // The first seed from the fresh one on whose night a light passes under cloud (three of
  // seven nights have one).
  unsigned seed = FreshSeed();
  TPipelineTruth t = MakeTruth(CcdFrameNight(seed));
  for (int tries = 0; tries < 40 && !HasCloud(t) && !std::getenv("QUENLITH_SEED"); ++tries)
    t = MakeTruth(CcdFrameNight(++seed));
  ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
  if (!HasCloud(t))
    GTEST_SKIP() << "no light under cloud on the night of seed " << seed;
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUENLITH_SEED replays it)");
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out));
  // One and two marks and multipoint with four, by the brightness centroid and by correlation.
  const TRoad roads[] = {{1, false, false, 5}, {1, true, false, 5}, {2, false, false, 5},
                         {2, true, false, 5},  {4, false, false, 5}, {4, true, false, 5}};
  for (const TRoad &road : roads) {
    TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, {});
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      if (!t.Lights[static_cast<std::size_t>(i)].Has(TAccident::ThinCloud))
        continue;
      SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
      EXPECT_FALSE(l.NamedInStack || l.SilentOut);
      for (const std::string &line : l.Lines) {
        EXPECT_EQ(line.find("passen nicht"), std::string::npos) << "a light under cloud left out for its points";
        EXPECT_EQ(line.find("Sternabst"), std::string::npos) << "a light under cloud left out for its points";
        if (line.find("schwach") != std::string::npos) {
          EXPECT_FALSE(l.ReasonUntrue);
        }
      }
    }
  }
}

} // namespace
