// The Hubble deep field of python3-skimage (bright stars and galaxies clipped at 255) as a
// night (the pipeline benchmark's "hubble": dithers, the camera's distortion, a meridian flip
// half-way), each light judged against the truth on the multipoint roads by the brightness
// centroid.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

TPipelineShape HubbleNight(unsigned seed) {
  TPipelineShape shape;
  shape.Lights = 10;
  shape.Calibration = 3;
  shape.Seed = seed;
  RealNight(shape, "hubble");
  return shape;
}

// A night drawn once: its clear lights dithered 13-26 px, where a marked point's rectangle
// then also holds a galaxy brighter than its star (31 px from it). That point's centre was
// found on the galaxy, the fit through the points put the light 40-71 px off at the corners,
// and the clear lights were left out as moved or as "passen nicht". Every clear light is found
// where it lies (within what the correlation roads find on this field, 0.2-0.3 px), and none
// is left out.
TEST(PipelineHubble, ClearLightsDitheredOntoABrighterNeighbourAreFoundWhereTheyLie) {
  testing_support::TempDir dir("pipeline_hubble_");
  TPipelineTruth t = MakeTruth(HubbleNight(394191u));
  ASSERT_FALSE(t.Scene.empty()) << "the Hubble picture of python3-skimage is not readable";
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out));
  int clear = 0;
  for (const TRoad &road : std::initializer_list<TRoad>{{4, false, false, 0}, {8, false, false, 5}}) {
    TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, {});
    for (int i = 1; i < t.Shape.Lights; ++i) {
      if (t.Lights[static_cast<std::size_t>(i)].Accident != TAccident::None)
        continue;
      ++clear;
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
      EXPECT_TRUE(l.Stacked);
      EXPECT_LT(l.Error, 0.5);
      EXPECT_FALSE(l.ReasonUntrue || l.NamedInStack || l.SilentOut);
    }
  }
  EXPECT_GE(clear, 4);
}

} // namespace
