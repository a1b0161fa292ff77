// The Hubble deep field of python3-skimage (bright stars and galaxies clipped at 255) as a
// night (the pipeline benchmark's "hubble": dithers, the camera's distortion, a meridian flip
// half-way), each light judged against the truth on the roads by the brightness centroid.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <string>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

// A night drawn once from its seed (calibrated once for every test of its fixture).
template <unsigned Seed, int Width = 4656, int Height = 3520> class THubbleNight : public testing::Test {
protected:
  static void SetUpTestSuite() {
    TPipelineShape shape;
    shape.Width = Width;
    shape.Height = Height;
    shape.Lights = 10;
    shape.Calibration = 10;
    shape.Seed = Seed;
    RealNight(shape, "hubble");
    truth_ = std::make_unique<TPipelineTruth>(MakeTruth(shape));
    dir_ = std::make_unique<testing_support::TempDir>("pipeline_hubble_");
    calibrated_ = !truth_->Scene.empty() && CalibratedNight(*truth_, dir_->path / "raw", Out());
  }
  static void TearDownTestSuite() {
    truth_.reset();
    dir_.reset();
  }
  static fs::path Out() { return dir_->path / "out"; }
  void SetUp() override { ASSERT_TRUE(calibrated_) << "the Hubble picture of python3-skimage is not readable"; }

  static inline std::unique_ptr<TPipelineTruth> truth_;
  static inline std::unique_ptr<testing_support::TempDir> dir_;
  static inline bool calibrated_ = false;
};

// Seed 394191: lights 2-5 clear, dithered 13-26 px; lights 6-10 flipped by the meridian, 7-10
// blurred as well.
using PipelineHubble = THubbleNight<394191u>;
// Seed 848725948: lights 2-5 clear and dithered, light 6 stretched along the vertical, 7-10
// blurred.
using PipelineHubbleDithered = THubbleNight<848725948u>;
// Seed 889951 at 2328 x 1760: the reference distorted -1.28 % at the corners, light 2 under a
// cloud (48 % of the flux, the sky 2.2 times as bright), 3-4 clear, 5-10 flipped.
using PipelineHubbleClouded = THubbleNight<889951u, 2328, 1760>;

// A marked point's rectangle holds a galaxy brighter than its star (31 px from it) once the
// light is dithered: that point's centre was found on the galaxy, the fit through the points
// put the clear lights 40-71 px off at the corners, and they were left out as moved or as
// "passen nicht". Every clear light is found where it lies (within what the correlation roads
// find on this field, 0.2-0.3 px; 0.4 for light 5 on both), and none is left out.
TEST_F(PipelineHubble, ClearLightsDitheredOntoABrighterNeighbourAreFoundWhereTheyLie) {
  const TPipelineTruth &t = *truth_;
  int clear = 0;
  for (const TRoad &road : std::initializer_list<TRoad>{{4, false, false, 0}, {8, false, false, 5}}) {
    TRoadRun run = RunRoad(t, Out(), road);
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

// Both marks' windows of a flipped, blurred light found one and the same star: the similarity
// through those points shrinks the frame onto it, every field star stood "present" there, and
// the light was told its stars' signal was too weak, where they are bright and the field turned.
TEST_F(PipelineHubble, AFlippedLightWhoseMarksFoundOneStarIsToldItsFieldTurned) {
  const TPipelineTruth &t = *truth_;
  const TRoad road{2, false, false, 5};
  TRoadRun run = RunRoad(t, Out(), road);
  ASSERT_TRUE(run.Ran) << road.Name();
  JudgeRoadRun(t, run, {});
  int flipped = 0;
  for (int i = 1; i < t.Shape.Lights; ++i) {
    const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
    SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
    EXPECT_FALSE(l.ReasonUntrue || l.ReasonFalse || l.NamedInStack || l.SilentOut);
    if (!t.Lights[static_cast<std::size_t>(i)].Has(TAccident::Turned))
      continue;
    ++flipped;
    EXPECT_FALSE(l.Stacked);
  }
  EXPECT_GE(flipped, 4);
}

// Clear light 5, dithered 30 px, lies 0.27-0.38 px off on the multipoint roads (four or
// eight points do not follow the reference's distortion between them), each point within
// 0.1 px of its object. One of those objects, a galaxy 24 px wide with two bright neighbours
// inside the star fit's box, measures two thirds of its reference flux in this light, and the
// light was left out as "passen nicht" although its marked objects stand where their field
// neighbours put them. Every light's outcome is true: the clear lights are stacked, none off
// without a line, no reason given that did not befall the light.
TEST_F(PipelineHubbleDithered, AClearLightWhoseGalaxyMeasuresFainterIsNotToldItsStarsDiffer) {
  const TPipelineTruth &t = *truth_;
  int clear = 0;
  for (const TRoad &road : std::initializer_list<TRoad>{{4, true, false, 0}, {8, false, false, 5}}) {
    TRoadRun run = RunRoad(t, Out(), road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, {});
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
      EXPECT_FALSE(l.ReasonFalse || l.ReasonUntrue || l.NamedInStack || l.SilentOut || l.OffWithoutLine);
      if (t.Lights[static_cast<std::size_t>(i)].Accident != TAccident::None)
        continue;
      ++clear;
      EXPECT_TRUE(l.Stacked);
    }
  }
  EXPECT_GE(clear, 8);
}

// Light 2, under cloud, lies 0.19 px off on eight points found by their centroids. Of the
// fits of its field's stars the cheapest, the field as the warp leaves it, read 0.044 +- 0.047
// px and kept it within the limit, while the points' own misses read 0.35 +- 0.14 and the
// points with the field 0.37 +- 0.15: it was stacked without a word. A light the stars do not
// agree to keep within the limit is not vouched for: no light stacked beyond it goes without
// a line or its name at the end, and no light within it is told it lies off.
TEST_F(PipelineHubbleClouded, ALightTheFitsOfItsStarsDisputeIsNotStackedWithoutAWord) {
  const TPipelineTruth &t = *truth_;
  const TRoad road{8, false, false, 5};
  TRoadRun run = RunRoad(t, Out(), road);
  ASSERT_TRUE(run.Ran) << road.Name();
  JudgeRoadRun(t, run, {});
  int offStacked = 0;
  for (int i = 1; i < t.Shape.Lights; ++i) {
    const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
    SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
    EXPECT_FALSE(l.OffWithoutLine || l.NoteFalse || l.ReasonFalse || l.ReasonUntrue || l.NamedInStack || l.SilentOut);
    if (l.Stacked && l.Error > 0.1)
      ++offStacked;
  }
  EXPECT_GE(offStacked, 1); // light 2 at least: the night still shows what it was drawn for
}

} // namespace
