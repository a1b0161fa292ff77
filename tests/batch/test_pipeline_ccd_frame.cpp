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

#include <cmath>
#include <initializer_list>
#include <numbers>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::FreshSeed;

TPipelineShape CcdFrameNight(unsigned seed, int calibration = 3) {
  TPipelineShape shape;
  shape.Lights = 10;
  shape.Calibration = calibration;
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

// The lights under cloud on the roads of a calibrated night, each judged against the truth:
// not left out for their points' brightness or distances, "zu schwach" only where true.
void ExpectCloudLightsNotLeftForTheirPoints(const TPipelineTruth &t, const fs::path &out,
                                            std::initializer_list<TRoad> roads) {
  for (const TRoad &road : roads) {
    if (road.Multipoint() && t.Points.size() < static_cast<std::size_t>(road.Marks))
      continue; // the frame has too few stars for it: the road does not run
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
  ExpectCloudLightsNotLeftForTheirPoints(t, out,
                                         {{1, false, false, 5}, {1, true, false, 5}, {2, false, false, 5},
                                          {2, true, false, 5}, {4, false, false, 5}, {4, true, false, 5}});
}

// Two nights drawn once. On the first a light flipped by the meridian under cloud (30 % of the
// flux): neither point found a star to measure (the field turned away, the faint second mark's
// point on the sky), and the frame's brightest star, far outside the windows, was too dim for
// the marked one; the two-mark road told it its stars did not match the marked ones. On the
// second a light under cloud (44 %) with its sky lifted, its marked star clipped in the light
// alone (no flux to scale the field by): the field's stars, expected as bright as the
// reference's, counted as missing, and the one-mark roads told it the same.
TEST(PipelineCcdFrame, LightsUnderCloudOnNightsOnceMisjudged) {
  const struct {
    unsigned Seed;
    std::initializer_list<TRoad> Roads;
  } nights[] = {{1322048353u, {{2, false, false, 5}}}, {383205501u, {{1, false, false, 5}, {1, true, false, 5}}}};
  for (const auto &night : nights) {
    SCOPED_TRACE("seed " + std::to_string(night.Seed));
    testing_support::TempDir dir("pipeline_ccd_frame_");
    TPipelineTruth t = MakeTruth(CcdFrameNight(night.Seed));
    ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
    const fs::path raw = dir.path / "raw", out = dir.path / "out";
    ASSERT_TRUE(CalibratedNight(t, raw, out));
    ExpectCloudLightsNotLeftForTheirPoints(t, out, night.Roads);
  }
}

// The one-mark road's verdicts on the lights judged against the truth: no light left out as
// though its mark were off its star unless something beside the mark put it there, every
// figure a line gives is its true miss (a strain beside the turn, which three stars cannot
// tell from it, aside), and no light off stacked without a line, nor a good one lost.
void ExpectOnlyWhatWasMeasured(const TPipelineTruth &t, const TRoad &road, const fs::path &out,
                               const std::vector<int> &lights) {
  std::vector<double> accepted;
  ASSERT_TRUE(RunRoad(t, out, GoodLightRoad(road), &accepted).Ran) << road.Name();
  TRoadRun run = RunRoad(t, out, road);
  ASSERT_TRUE(run.Ran) << road.Name();
  JudgeRoadRun(t, run, accepted);
  for (int i : lights) {
    const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
    SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
    for (const std::string &line : l.Lines)
      if (line.find("markierten Stern") != std::string::npos) {
        EXPECT_FALSE(l.ReasonUntrue) << "left out as though its mark were off its star";
      }
    if (!t.Lights[static_cast<std::size_t>(i)].Has(TAccident::Refraction)) {
      EXPECT_FALSE(l.FigureWrong);
    }
    EXPECT_FALSE(l.OffWithoutLine || l.NamedInStack || l.SilentOut || l.GoodLost);
  }
}

// The night of seed, its one-mark roads (by the brightness centroid, by correlation: true)
// judged on every light (ExpectOnlyWhatWasMeasured).
void OneMarkNight(unsigned seed, std::initializer_list<bool> correlation) {
  testing_support::TempDir dir("pipeline_ccd_frame_");
  TPipelineTruth t = MakeTruth(CcdFrameNight(seed));
  ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out));
  std::vector<int> lights;
  for (int i = 1; i < t.Shape.Lights; ++i)
    lights.push_back(i);
  for (bool c : correlation)
    ExpectOnlyWhatWasMeasured(t, TRoad{1, c, false, 5}, out, lights);
}

// One mark on the frame's few stars (the bright one marked; three or four more, one faint): a
// light the night turns by 0.1-0.3 degrees lies off away from the mark, which a shift cannot
// follow. The few stars, their centres fitted, put the mark on its star and measure the miss:
// no light is left out as though its mark were off its star unless a hit or a hot pixel
// beside the mark put it there, every figure a line gives is its true miss (within 25 % or
// 0.03 px; a strain beside the turn, which three stars cannot tell from it, aside), and no
// light off is stacked without a line.
TEST(PipelineCcdFrame, OneMarkOnTheFewStarsSaysOnlyWhatTheyMeasured) {
  const unsigned seed = FreshSeed();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUENLITH_SEED replays it)");
  OneMarkNight(seed, {false, true});
}

// The same road on four nights drawn once, on each of which a light was once told its mark
// was off its star when nothing beside the mark had put it there: a clear light dithered 11 px
// whose correlation stopped 15 px from its star (it is searched again), a light re-pointed
// beyond its window whose correlation stopped at the edge of its reach, 3 px short of its star
// (searched again around that point), a light after a meridian flip on whose sparse field
// one star stood by chance where the centroid's point put the field, while the frame's
// brightest star, as bright as the marked one, stood far outside the window (it turned away);
// and a light under cloud (17 % of the flux) whose marked star is clipped on the reference
// only, so that its flux, short of the star's there, still showed the light dimmed.
TEST(PipelineCcdFrame, OneMarkOnTheFewStarsOnNightsOnceMisjudged) {
  const struct {
    unsigned Seed;
    bool Correlation;
  } nights[] = {{2953227170u, true}, {3260083741u, true}, {377970408u, false}, {3024535481u, false}};
  for (const auto &night : nights) {
    SCOPED_TRACE("seed " + std::to_string(night.Seed));
    OneMarkNight(night.Seed, {night.Correlation});
  }
}

// Nights drawn once, each with a light left out on the roads given, and what befell it. On
// the first a light flipped by the meridian and re-pointed 90 px left the one mark's window
// with no star at its point and the field's two stars unseen there, and was told its stars
// were too weak, though the frame's brightest star, the marked one, stood as bright as on the
// reference outside the window. On the second a blurred light (focus 1.42x) re-pointed 241 px
// took every star of the field out of the frame: the one mark's point lay on no star, none
// of the field's stars stood where this registration or the one before put them, and the
// frame's star level, two thirds of the reference's, was a satellite trail's; it was told its
// stars were too weak (with ten calibration frames also once the field-star locator looked
// past single pixels: a star's window the trail crossed showed the trail where the light
// before put the field), and so was a clear light re-pointed 132 px on the third. On the fourth
// (the control) a light under cloud (23 % of the flux, its sky 2.8 times as bright) shows
// every star where it stood, faint: its stars are too weak, its field did not move. On each
// road every light left out is left out for what befell it.
TEST(PipelineCcdFrame, ARepointedLightIsNotTooWeakNorALightUnderCloudMoved) {
  const struct {
    unsigned Seed;
    TAccident Befell; // what befell the light left out
    std::initializer_list<TRoad> Roads;
    int Calibration = 3; // calibration frames of each kind
  } nights[] = {{304833u, TAccident::Repointed, {{1, false, false, 5}, {1, true, false, 5}}},
                {294966u, TAccident::Repointed, {{1, false, false, 5}, {1, true, false, 5}}},
                {294966u, TAccident::Repointed, {{1, false, false, 5}}, 10},
                {3926626911u, TAccident::Repointed, {{1, false, false, 5}}},
                {640367u, TAccident::ThinCloud, {{2, false, false, 5}, {2, true, false, 5}}}};
  for (const auto &night : nights) {
    SCOPED_TRACE("seed " + std::to_string(night.Seed) + ", " + std::to_string(night.Calibration) + " calibration frames");
    testing_support::TempDir dir("pipeline_ccd_frame_");
    TPipelineTruth t = MakeTruth(CcdFrameNight(night.Seed, night.Calibration));
    ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
    const fs::path raw = dir.path / "raw", out = dir.path / "out";
    ASSERT_TRUE(CalibratedNight(t, raw, out));
    for (const TRoad &road : night.Roads) {
      TRoadRun run = RunRoad(t, out, road);
      ASSERT_TRUE(run.Ran) << road.Name();
      JudgeRoadRun(t, run, {});
      int leftOut = 0;
      for (int i = 1; i < t.Shape.Lights; ++i) {
        const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
        SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
        EXPECT_FALSE(l.ReasonUntrue || l.ReasonFalse || l.SilentOut);
        leftOut += !l.Stacked && t.Lights[static_cast<std::size_t>(i)].Has(night.Befell) ? 1 : 0;
      }
      EXPECT_GT(leftOut, 0) << road.Name() << ": the night as drawn once holds the light left out";
    }
  }
}

// The same road by the brightness centroid on the night of seed (fresh: the first from it with
// three clear lights), a satellite trail 1.6 px beside a field star (not the marked one) on each
// clear light, a different star on each: the star's fit follows the trail's light and measures
// nothing of the mark, so no light is left out as though its mark were off its star, nor given
// a figure not its own.
void TrailBesideAFieldStarNight(unsigned seed, bool fresh) {
  testing_support::TempDir dir("pipeline_ccd_frame_");
  const auto clearLights = [](const TPipelineTruth &t) {
    std::vector<int> clear;
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
      // (the night's faint mark, the second, befalls every light alike)
      if ((l.Kinds & ~AccidentBit(t.OddKind)) == 0 && l.Accident == TAccident::None)
        clear.push_back(i);
    }
    return clear;
  };
  TPipelineTruth t = MakeTruth(CcdFrameNight(seed));
  for (int tries = 0; tries < 40 && fresh && clearLights(t).size() < 3 && !std::getenv("QUENLITH_SEED"); ++tries)
    t = MakeTruth(CcdFrameNight(++seed));
  SCOPED_TRACE("seed " + std::to_string(seed) + " (QUENLITH_SEED replays it)");
  ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
  const std::vector<int> clear = clearLights(t);
  if (clear.size() < 3)
    GTEST_SKIP() << "fewer than three clear lights on the night of seed " << seed;
  std::size_t next = 1;
  for (int i : clear) {
    TLightState &l = t.Lights[static_cast<std::size_t>(i)];
    const TStar mark = t.InLight(i, t.Points[0]);
    // The next star whose trail, at one of these angles, passes the mark 40 px away or more.
    for (std::size_t tried = 0; tried + 1 < t.Points.size() && l.TrailPeak == 0; ++tried, ++next) {
      const std::size_t k = 1 + (next - 1) % (t.Points.size() - 1);
      const TStar s = t.InLight(i, t.Points[k]);
      for (double degrees : {40.0, -40.0, 10.0, -10.0}) {
        const double angle = degrees * std::numbers::pi / 180;
        if (std::fabs(std::sin(angle) * (mark.X - s.X) - std::cos(angle) * (mark.Y - s.Y)) >= 40) {
          l.Mark = static_cast<int>(k);
          l.TrailAngle = angle;
          l.TrailOffset = 1.6;
          l.TrailPeak = 6000;
          l.Kinds |= AccidentBit(TAccident::TrailOverMark);
          l.What = "trail 1.6 px by star " + std::to_string(k + 1);
          break;
        }
      }
    }
  }
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out));
  ExpectOnlyWhatWasMeasured(t, TRoad{1, false, false, 5}, out, clear);
}

TEST(PipelineCcdFrame, AFieldStarUnderATrailSaysNothingOfTheMark) {
  TrailBesideAFieldStarNight(FreshSeed(), true);
}

// The same on a night drawn once whose reference holds a cosmic ray of a few pixels away from
// the stars (fitted as a star 1.05 px wide, the frame's stars 5.5-8.3 px): seen in no light, it
// counted against every light's field, and a clear light the night turned 2.4 px off at the
// frame's far corner, its other star's fit drawn aside by the trail, was told its mark was off
// its star (too few of the field's stars present to follow it, and where the light before put
// the field two of the three stood).
TEST(PipelineCcdFrame, AFieldStarUnderATrailOnANightWhoseReferenceHoldsAHit) {
  TrailBesideAFieldStarNight(449635635u, false);
}

// Two nights drawn once whose one-mark lights, turned 0.1-0.3 degrees about the frame, lie 1-3
// px off away from the mark, each stacked unmeasured: on one the field's two stars are seen but
// a shift puts only the one beside the mark in place (the other, at the frame's far corner,
// stands pixels off by the turn), on the other only the far star is seen. The marked star
// stands where the point puts it, so with it the far star is present by the turn, and the two
// bright ones measure the light: each of these lights carries a line whose figure is its true
// largest miss over the frame's central 90 % within 25 % (or 0.03 px). On a third night a
// clear light the night turned lies 2.4 px off; both field stars are seen, but the faint one
// (25 times the noise) has the centre of its brightest pixels 2.5 px from its fitted centre,
// so that neither a shift nor a turn puts both stars where their windows' centres are: by
// their fitted centres the two and the marked one follow the turn.
TEST(PipelineCcdFrame, TurnedLightsTheMarkAndAFarStarMeasureAreGivenTheirMiss) {
  const struct {
    unsigned Seed;
    std::vector<int> Lights; // 0-based: the lights so measured
  } nights[] = {{2541532302u, {1, 5, 7, 9}}, {338761u, {1, 2, 3}}, {304833u, {1}}};
  for (const auto &night : nights) {
    SCOPED_TRACE("seed " + std::to_string(night.Seed));
    testing_support::TempDir dir("pipeline_ccd_frame_");
    TPipelineTruth t = MakeTruth(CcdFrameNight(night.Seed));
    ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
    const fs::path raw = dir.path / "raw", out = dir.path / "out";
    ASSERT_TRUE(CalibratedNight(t, raw, out));
    TRoadRun run = RunRoad(t, out, TRoad{1, false, false, 5});
    ASSERT_TRUE(run.Ran);
    JudgeRoadRun(t, run, {});
    for (int i : night.Lights) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(LightText(t, run, i));
      ASSERT_TRUE(l.Stacked);
      EXPECT_GT(l.Miss, PlacementLimit);
      EXPECT_FALSE(l.OffUnexcused) << "stacked off without its miss";
      EXPECT_FALSE(l.FigureWrong);
    }
  }
}

// The middle light of a night drawn once, which the night's satellite crosses 4-5 px from the
// frame's faint star: the brightest pixels of that star's window lie on the trail, 5.5 px from
// the star, so on one mark it stood where no field puts it. Turned 0.27 degrees, the light lies
// 3.0 px off at the frame's far corner (2.8 px over its central 90 %). The trail says nothing of
// where the faint star stands: the bright star at the top left and the marked one measure the
// light, whose line gives its true largest miss over the frame's central 90 % within 25 % (or
// 0.03 px), rather than that it was stacked unmeasured.
TEST(PipelineCcdFrame, ATrailBesideTheFaintStarLeavesTheOthersToMeasure) {
  testing_support::TempDir dir("pipeline_ccd_frame_");
  // (Ten calibration frames of each kind, as the benchmark draws the night: with three the
  // reference's faint star is too noisy to be a field star.)
  TPipelineTruth t = MakeTruth(CcdFrameNight(1790231u, 10));
  ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
  const int middle = t.Shape.Lights / 2;
  ASSERT_TRUE(t.Shape.Trail);
  ASSERT_GE(t.Points.size(), 2u);
  {
    // (The trail runs from the left edge a quarter down to the right edge three quarters down.)
    const TStar faint = t.InLight(middle, t.Points[1]);
    const double slope = 0.5 * t.Shape.Height / t.Shape.Width;
    const double apart = std::fabs(faint.Y - 0.25 * t.Shape.Height - slope * faint.X) / std::hypot(1.0, slope);
    ASSERT_LT(apart, 6.0) << "the night as drawn once has the trail beside the faint star";
  }
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out));
  for (bool correlation : {false, true}) {
    const TRoad road{1, correlation, false, 5};
    TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, {});
    const TRoadLight &l = run.Lights[static_cast<std::size_t>(middle)];
    SCOPED_TRACE(road.Name() + ", " + LightText(t, run, middle));
    ASSERT_TRUE(l.Stacked);
    EXPECT_GT(l.Miss, PlacementLimit);
    for (const std::string &line : l.Lines)
      EXPECT_EQ(line.find("Ungemessen"), std::string::npos) << "named at the end as unmeasured";
    EXPECT_FALSE(l.OffUnexcused || l.OffWithoutLine) << "stacked off without its miss";
    EXPECT_FALSE(l.FigureWrong);
  }
}

} // namespace

// Two nights drawn once whose two-mark lights lie 0.3-2.9 px off, each through the frame's faint
// star (17.6 times the noise), the second mark, 127 px from the bright one: by the centroid its
// point is its centre, which stands 0.3-0.5 px off its star, always the same way; by correlation
// the point lies within 0.1 px of its star while its fitted centre stands as far off, and the
// registration through the two marks carries the points' errors and the camera's distortion to
// the frame's far corners. The bright star at the top left shows the light off there; the faint
// mark's centre, which the registration holds at its point, says nothing of the field. Every
// light off carries a line whose figure is its true largest miss over the frame's central 90 %
// within 25 % (or 0.03 px; a light stretched along the vertical, which two stars cannot tell
// from a turn, aside), none is named at the end as unmeasured, none left out.
TEST(PipelineCcdFrame, TwoMarksThroughTheFaintStarAreMeasuredByTheBrightOnes) {
  for (unsigned seed : {2541532302u, 304833u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    testing_support::TempDir dir("pipeline_ccd_frame_");
    TPipelineTruth t = MakeTruth(CcdFrameNight(seed));
    ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
    const fs::path raw = dir.path / "raw", out = dir.path / "out";
    ASSERT_TRUE(CalibratedNight(t, raw, out));
    int measured = 0;
    for (bool correlation : {false, true}) {
      const TRoad road{2, correlation, false, 5};
      TRoadRun run = RunRoad(t, out, road);
      ASSERT_TRUE(run.Ran) << road.Name();
      JudgeRoadRun(t, run, {});
      for (int i = 1; i < t.Shape.Lights; ++i) {
        const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
        SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
        if (!l.Stacked || l.Miss <= PlacementLimit)
          continue;
        EXPECT_FALSE(l.OffWithoutLine || l.NamedInStack);
        bool unmeasured = false;
        for (const std::string &line : l.Lines)
          unmeasured = unmeasured || line.find("Ungemessen") != std::string::npos;
        EXPECT_FALSE(unmeasured) << "named at the end as unmeasured";
        if (!t.Lights[static_cast<std::size_t>(i)].Has(TAccident::Refraction)) {
          EXPECT_FALSE(l.OffUnexcused || l.FigureWrong);
          measured += l.OffUnexcused ? 0 : 1;
        }
      }
    }
    EXPECT_GT(measured, 0) << "the nights as drawn once hold lights off through the faint mark";
  }
}

// Two nights drawn once (ten calibration frames of each kind, as the benchmark draws them) on
// which clear lights' correlation stopped about 2 px beside the faint second mark (17.6 times
// the noise): the star's own fit in the light stood that far from its point, where on the
// reference it stood within a pixel of it, the same way. Through the two marks, 127 px apart,
// the frame's far corner lay 10-11 px off, the field's bright star beyond its window there,
// and with it gone nothing measured the light: it was stacked unmeasured, its stars doubled in
// the stack. Each such light is searched again or left out for what befell it; one stacked
// carries a line whose figure is its true largest miss over the frame's central 90 %.
TEST(PipelineCcdFrame, APointBesideTheFaintMarkIsNotStackedUnmeasured) {
  const struct {
    unsigned Seed;
    std::initializer_list<TRoad> Roads;
    std::vector<int> Lights; // 0-based: the lights whose point strayed
  } nights[] = {{1790231u, {{2, true, false, 5}, {2, true, false, 0}}, {3, 5}}, {7313u, {{2, true, false, 5}}, {5}}};
  for (const auto &night : nights) {
    SCOPED_TRACE("seed " + std::to_string(night.Seed));
    testing_support::TempDir dir("pipeline_ccd_frame_");
    TPipelineTruth t = MakeTruth(CcdFrameNight(night.Seed, 10));
    ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
    const fs::path raw = dir.path / "raw", out = dir.path / "out";
    ASSERT_TRUE(CalibratedNight(t, raw, out));
    for (const TRoad &road : night.Roads) {
      TRoadRun run = RunRoad(t, out, road);
      ASSERT_TRUE(run.Ran) << road.Name();
      JudgeRoadRun(t, run, {});
      for (int i : night.Lights) {
        const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
        SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
        EXPECT_FALSE(l.OffUnexcused || l.OffWithoutLine || l.FigureWrong) << "stacked off without its miss";
        EXPECT_FALSE(l.ReasonUntrue || l.ReasonFalse || l.SilentOut);
        if (l.Stacked) {
          EXPECT_LT(l.Miss, 3.0) << "stacked with its stars doubled";
        }
      }
    }
  }
}

// The one-mark roads on the night of seed (ten calibration frames of each kind), every light
// judged against the truth, two or more of them stacked off with their true miss.
void OneMarkBesideOneFieldStar(unsigned seed) {
  testing_support::TempDir dir("pipeline_ccd_frame_");
  TPipelineTruth t = MakeTruth(CcdFrameNight(seed, 10));
  ASSERT_FALSE(t.Scene.empty()) << "the CCD frame of python3-ccdproc is not readable";
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out));
  for (bool correlation : {false, true}) {
    const TRoad road{1, correlation, false, 5};
    TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, {});
    int measured = 0;
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &l = run.Lights[static_cast<std::size_t>(i)];
      SCOPED_TRACE(road.Name() + ", " + LightText(t, run, i));
      EXPECT_FALSE(l.ReasonUntrue || l.ReasonFalse || l.SilentOut || l.NamedInStack);
      EXPECT_FALSE(l.OffUnexcused || l.OffWithoutLine || l.FigureWrong) << "stacked off without its miss";
      measured += l.Stacked && l.Miss > PlacementLimit && !l.OffUnexcused ? 1 : 0;
    }
    EXPECT_GE(measured, 2) << road.Name() << ": the night as drawn once holds two clear lights off";
  }
}

// A night drawn once (ten calibration frames of each kind, as the benchmark draws it) whose
// reference holds the marked star clipped and one field star beside it, 485 px away. Two clear
// lights, turned by the night, lie 2.1 and 2.7 px off over the frame's central 90 %: without the
// clipped marked star the field's one star measured nothing, and they were stacked unmeasured.
// Six lights flipped by the meridian: by correlation two points stopped on specks of the sky
// a two-thousandth of the clipped star's flux or less, which counted as the marked star held
// at its point, and they were told their stars were too weak. On the last one, flipped and
// re-pointed 100 px, the correlation (and the brightness centroid's search again around the
// reference's point) found the field's other star, 0.77 of the marked star's flux, in the
// marked star's window; the field's one star, where those points put it, lay at the frame's
// edge, where the marked star stood 1.3 times as bright as it, and the light, 840 px off, was
// stacked unmeasured. On a second night (the marked star unclipped) five lights flipped 1.4
// degrees short of half a turn, their correlation's points on the field's other star, which
// put the marked star 14 px from that star's place: stacked 832-835 px off, unmeasured or
// with a line of 12-13 px, the turn the two stars read. Each light stacked off carries a line
// with its true largest miss over the frame's central 90 % (within 25 % or 0.03 px), each
// light left out is left out for what befell it.
TEST(PipelineCcdFrame, OneMarkOnTheBrightStarBesideOneBrightFieldStar) {
  for (unsigned seed : {242006u, 3234744748u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    OneMarkBesideOneFieldStar(seed);
  }
}
