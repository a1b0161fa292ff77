// "Kreuzkorrelation" with multipoint marks and "Add" in one registering step: each later light
// is found against the running sum, and one that drifted beyond the block search's reach of
// 40 px around the marks by a coarse match over the whole rectangle. Along the sum's edges lie strips
// that only some of its lights covered, each at the level of the lights it holds: after a
// light under thin cloud and a sky 2.8 times as bright, the strips without it lie a step below
// the rest. Those steps must not decide how the sum's brightness compares with a light's: a
// clear light beyond the reach was found at the edge of the reach and stacked 4.7 px off (or
// left out, "Feld verschoben oder gedreht"), and the smeared sum then put every later light
// 0.3-0.6 px off.
// A blurred light beyond the reach (focus 1.66x) had every block stop at the edge of its reach,
// 2.6-5.9 px from its star; its field's stars showed it that far off, yet it was stacked so
// (and on "Add" the next light inherited the smear).
// On "Sigma" each light is found against the reference alone: the blurred light beyond the
// reach was left out ("passen nicht", two blocks on their stars and two at the edge of their
// reach), and the next one with it (its correlation took the blurred light for 1.8 times as
// bright as the reference, by the frame's brightest pixels).
// A night of clear lights (fresh seed, QUENLITH_SEED replays one) but for the cloud and the
// blur: every light is stacked within 0.1 px of the truth over the frame's central 90 %, where
// its field's stars vouch for it, on "Sigma" and on "Add".
// One or two marks by "Kreuzkorrelation", lights dithered 40-55 px around the reference (mark 1
// clipped all night): two lights in turn lie up to 100 px apart, beyond the whole windows (75
// px) around the previous light's points. A clear light was left out ("Feld verschoben oder
// gedreht"), and every later one, searched around the points of the light before it, with it:
// every light is stacked, and a line's figure is the light's true miss.
// The same night by brightness centroid: its search looks for the brightest star in the whole
// windows around the previous light's points, and beyond them it found another star, 50 px off
// the marked one; the light was left out as moved, and every later one, searched from the same
// light, with it.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/fresh_seed.h"
#include "support/quiet_night.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::FreshSeed;

using testing_support::QuietShape;
using testing_support::SizeDivisor;

// The night: the marks and further multipoint stars where the seed puts them, no accidents but
// thin cloud on light 3 and focus drift on lights 6 and 7 (by the given factors), the field
// moved by the given shifts (px at 2328 x 1760, each with up to 3 px of the seed's).
TPipelineTruth CloudThenDriftNight(unsigned seed, double focus6 = 1.66, double focus7 = 1.74,
                                   int divisor = SizeDivisor) {
  TPipelineTruth t = MakeTruth(QuietShape(seed, 7, divisor));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  // Light 2 leaves strips of 6 and 25 px, the cloud's light of 32 and 12 px; lights 5, 6 and 7
  // lie 45-50 px off the reference, beyond the correlation's reach around the marks.
  static constexpr double Shift[7][2] = {{0, 0}, {6, 25}, {-32, -12}, {-14, 2}, {45, 2}, {-44, 24}, {5, 46}};
  const double scale = 1.0 / divisor;
  for (std::size_t i = 0; i < t.Lights.size(); ++i) {
    t.Lights[i] = TLightState{TAccident::None, false, 1, 1, -1, i == 0 ? "reference" : "clear"};
    t.Hits[i].clear();
    if (i > 0)
      t.Motions[i] = {scale * (Shift[i][0] + 3 * u(rng)), scale * (Shift[i][1] + 3 * u(rng)), 0, 0};
  }
  t.Lights[2] = TLightState{TAccident::ThinCloud, false, 0.46, 2.8, -1, "cloud 46 % flux, sky 2.8x"};
  t.Lights[2].Kinds = AccidentBit(TAccident::ThinCloud);
  for (const auto &[light, focus] : {std::pair{5, focus6}, std::pair{6, focus7}}) {
    TLightState &l = t.Lights[static_cast<std::size_t>(light)];
    l.Focus = focus;
    l.Kinds = AccidentBit(TAccident::FocusDrift);
    l.What = "focus " + std::to_string(focus).substr(0, 4) + "x";
  }
  t.MarkHits.clear();
  t.LightHot.clear();
  if (t.OddMark >= 0) { // the seed's faint or saturated mark, as bright as the marks are
    const std::size_t odd = static_cast<std::size_t>(t.OddMark);
    const double peak = (odd == 0 ? 1.0 : 0.8) * MarkPeak;
    t.Points[odd].Peak = t.Stars[odd].Peak = t.Marks[odd].Peak = peak;
  }
  t.OddMark = -1;
  t.OddKind = TAccident::None;
  t.Curvature = 0;
  return t;
}

// Where a light's miss is taken: over the frame's central 90 % (and at the marks), where its
// field's stars stand and vouch for it; or over the whole frame out to its corners, where the
// similarity carries its points' misses furthest.
enum class TMissOver { Centre, WholeFrame };

// Every light of the night on each road stacked within 0.1 px of the truth, over the given part
// of the frame.
void ExpectEveryLightStackedWhereItLies(const TPipelineTruth &t, const std::vector<TRoad> &roads, unsigned seed,
                                        TMissOver over = TMissOver::WholeFrame) {
  testing_support::TempDir dir("beyond_reach_");
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  fs::create_directories(out);
  InstallPipelineHost(t);
  const bool prepared = WriteFrames(t, raw, 1) && OurMasters(t, raw, out) && OurCalibration(t, raw, out);
  UninstallPipelineHost();
  ASSERT_TRUE(prepared) << "the frames, masters or calibrated lights could not be made";
  for (const TRoad &road : roads) {
    const TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    for (int i = 0; i < t.Shape.Lights; ++i) {
      const TRoadLight &o = run.Lights[static_cast<std::size_t>(i)];
      std::printf("%s\n", LightText(t, run, i).c_str());
      const double miss = over == TMissOver::Centre ? o.Miss : o.Error;
      EXPECT_TRUE(o.Stacked && miss >= 0 && miss <= 0.1)
          << road.Name() << ", light " << i + 1 << " (" << t.Lights[static_cast<std::size_t>(i)].What
          << "): " << (o.Stacked ? "stacked " + std::to_string(miss) + " px off" : std::string("not stacked"))
          << (over == TMissOver::Centre ? " over the frame's central 90 %" : " over the frame") << ", seed " << seed;
    }
  }
}

TEST(PipelineBeyondReach, LightsFoundBeyondTheCorrelationsReachAreStackedWhereTheyLie) {
  const unsigned seed = FreshSeed();
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  ExpectEveryLightStackedWhereItLies(
      CloudThenDriftNight(seed),
      {TRoad{4, true, false, 5}, TRoad{8, true, false, 5}, TRoad{4, true, false, 0}, TRoad{8, true, false, 0}}, seed,
      TMissOver::Centre);
}

// Blurred 2.2 and 2.3 times, beyond the reach: on "Sigma" the last light's blocks found half its
// stars, the rest stopped at the edge of their reach 7-8 px off, and the light was left out
// ("passen nicht") although its field's stars showed where it lay; placed by its stars'
// centres it is stacked within 0.1 px. The draw that shows it, at full size (whether some
// blocks find their stars hangs on where the stars fall).
TEST(PipelineBeyondReach, AStronglyBlurredLightWhosePointsDisagreeIsPlacedByItsStars) {
  if (SizeDivisor != 1)
    GTEST_SKIP() << "the draw is of the frames at 2328 x 1760";
  const unsigned seed = std::getenv("QUENLITH_SEED") ? FreshSeed() : 3754772241u;
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  ExpectEveryLightStackedWhereItLies(CloudThenDriftNight(seed, 2.188, 2.332),
                                     {TRoad{4, true, false, 5}, TRoad{8, true, false, 5}}, seed);
}

// Draws of that night where one road failed, each replayed on that road:
// - 2013595970 at half size, "Sigma": the blurred light's first points measured 0.108 +- 0.006
//   px (0.116 px off), the points placed again by their stars 0.081 +- 0.006 by the same fit
//   (0.087 px off) but 0.100 +- 0.009 by the one the stars followed: the first points stood;
// - 1156671829, eight points on "Add": 0.47 +- 0.014 px (0.43 px off) against 0.10 +- 0.014 for
//   points 0.02 px off: the first points stood;
// - 4121323886, eight points on "Add": every block of the blurred light stopped 5.5 px off, too
//   few of the field's stars were found where its points put them to measure it, and it was
//   stacked unmeasured so (and the next light 0.11 px off);
// - 1283708201, four points on "Add": the blurred light's points, placed by their stars'
//   centres, lay up to 0.05 px beside them; the field's stars measured it 0.094 +- 0.006 px, and
//   it was stacked 0.095 px off over the frame's central 90 % but 0.102 in a corner;
// - 424162258 at half size, four points on "Sigma": the points lay up to 0.045 px off, the
//   field's stars measured the light 0.088 +- 0.012 px (0.0997 px off over the frame's central
//   90 %, 0.108 in a corner); moved by the misses the stars read at them, three of the points
//   came within 0.012 px, but the fourth, which no star sees, kept its reading of 0.06 +- 0.04
//   px, and beside it lay the largest miss read after the move: the first points stood;
// - 767680438, four and eight points on "Add": every block of the last light (1.74x) stopped at
//   the edge of its reach around the light before it, one at the opposite edge; the coarse
//   matches over the whole rectangles found every star within 0.03 px, but matched the sharp
//   sum only 1.99 deep, short of a star's 2, and were dropped: the points disagreed, too few of
//   the field's stars stood where they put it to measure it, and it was left out ("passen
//   nicht").
// (Each asserted over the whole frame, out to the corners the last two missed.)
TEST(PipelineBeyondReach, BlurredLightsLeftOffByTheirBlocksArePlacedByTheirStars) {
  struct TDraw {
    unsigned Seed;
    int Divisor;
    std::vector<TRoad> Roads;
  };
  const TDraw draws[] = {{2013595970u, 2, {TRoad{4, true, false, 5}}},
                         {1156671829u, 1, {TRoad{8, true, false, 0}}},
                         {4121323886u, 1, {TRoad{8, true, false, 0}}},
                         {1283708201u, 1, {TRoad{4, true, false, 0}}},
                         {424162258u, 2, {TRoad{4, true, false, 5}}},
                         {767680438u, 1, {TRoad{4, true, false, 0}, TRoad{8, true, false, 0}}}};
  for (const TDraw &d : draws) {
    if (d.Divisor < SizeDivisor)
      continue; // the sanitizer's frames: the half-size draw only
    SCOPED_TRACE("seed " + std::to_string(d.Seed) + ", size divisor " + std::to_string(d.Divisor));
    ExpectEveryLightStackedWhereItLies(CloudThenDriftNight(d.Seed, 1.66, 1.74, d.Divisor), d.Roads, d.Seed);
  }
}

// The night: the marks where the seed puts them, mark 1 clipped (70000-110000 ADU unclipped),
// no accidents, the lights dithered to alternate sides of the reference (px at 2328 x 1760,
// each with up to 3 px of the seed's).
TPipelineTruth DitheredNight(unsigned seed, int divisor = SizeDivisor) {
  TPipelineTruth t = MakeTruth(QuietShape(seed, 7, divisor));
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  // Lights in turn 95, 90, 100, 90 and 98 px apart, each 45-55 px from the reference.
  static constexpr double Shift[7][2] = {{0, 0}, {0, -50}, {-10, 45}, {45, 5}, {-45, 10}, {5, -50}, {10, 48}};
  const double scale = 1.0 / divisor;
  // Mark 1 clipped, mark 2 as bright as the marks are (whatever the seed drew for them).
  t.OddMark = 0;
  t.OddKind = TAccident::SaturatedMark;
  const double peaks[2] = {(70000 + 20000 * (u(rng) + 1)) / t.VignettingAt(t.Points[0].X, t.Points[0].Y),
                           0.8 * MarkPeak};
  for (std::size_t k = 0; k < 2; ++k)
    t.Points[k].Peak = t.Stars[k].Peak = t.Marks[k].Peak = peaks[k];
  for (std::size_t i = 0; i < t.Lights.size(); ++i) {
    t.Lights[i] = TLightState{TAccident::None, false, 1, 1, -1, i == 0 ? "reference, mark 1 saturated" : "clear"};
    t.Lights[i].Kinds = AccidentBit(TAccident::SaturatedMark);
    t.Hits[i].clear();
    if (i > 0)
      t.Motions[i] = {scale * (Shift[i][0] + 3 * u(rng)), scale * (Shift[i][1] + 3 * u(rng)), 0, 0};
  }
  t.MarkHits.clear();
  t.LightHot.clear();
  t.Curvature = 0;
  return t;
}

// Every light of the night on each road stacked, and every figure a line gives its true miss over
// the frame's central 90 % (within 25 % or 0.03 px). (The correlation places a clipped mark less
// precisely than a mark whose core it sees: a light may lie 0.1-0.4 px off, its field's stars
// saying so.)
void ExpectEveryLightStackedWithTrueFigures(const TPipelineTruth &t, const std::vector<TRoad> &roads, unsigned seed) {
  testing_support::TempDir dir("beyond_windows_");
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  fs::create_directories(out);
  InstallPipelineHost(t);
  const bool prepared = WriteFrames(t, raw, 1) && OurMasters(t, raw, out) && OurCalibration(t, raw, out);
  UninstallPipelineHost();
  ASSERT_TRUE(prepared) << "the frames, masters or calibrated lights could not be made";
  for (const TRoad &road : roads) {
    const TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &o = run.Lights[static_cast<std::size_t>(i)];
      std::printf("%s\n", LightText(t, run, i).c_str());
      SCOPED_TRACE(road.Name() + ", light " + std::to_string(i + 1) + ", seed " + std::to_string(seed));
      EXPECT_TRUE(o.Stacked) << (o.Lines.empty() ? std::string("no line") : o.Lines.front());
      if (!o.Stacked)
        continue;
      for (const std::string &line : o.Lines) {
        const double figure = LineFigure(line);
        EXPECT_TRUE(figure < 0 || FigureTrue(figure, o.Miss)) << line << ": stacked " << o.Miss << " px off";
      }
    }
  }
}

TEST(PipelineBeyondReach, DitheredLightsBeyondTheWindowsAroundThePreviousLightAreFoundAroundTheReference) {
  const unsigned seed = FreshSeed();
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  ExpectEveryLightStackedWithTrueFigures(DitheredNight(seed), {TRoad{1, true, false, 0}, TRoad{2, true, false, 5}},
                                         seed);
}

TEST(PipelineBeyondReach, DitheredLightsBeyondTheWindowsAroundThePreviousLightAreFoundAroundTheReferenceByCentroid) {
  const unsigned seed = FreshSeed();
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  ExpectEveryLightStackedWithTrueFigures(DitheredNight(seed), {TRoad{1, false, false, 0}, TRoad{2, false, false, 5}},
                                         seed);
}

} // namespace
