// A field rotator turns the field about the frame's centre, light by light. One mark registers
// a light by a shift: the marked star stands where its point was found, and the field about it
// turns further out than the road searches its stars. Lights turned about a degree, 38-50 px
// off at the corners and their marked star where it should be, were left out "passen nicht"
// (the marks' stars differing): the field searched where the light before put it held half its
// stars, and so did a shift drawn from a star beside its own place, whose looser fit put the
// marked star 1.9 px from its point; the field that held every star put it at its point. A
// light left out for a turn its road cannot follow is told its field turned ("Feld verschoben
// oder gedreht").
// The bench's strict truth counts that reason true of a light whose field turned further than
// its road follows (stars at a corner beyond the reach the road searches them in), and still
// untrue of a light not turned, or turned within that reach, or on a road that follows a turn.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/fresh_seed.h"
#include "support/quiet_night.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <numbers>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {

using testing_support::FreshSeed;

using testing_support::QuietShape;
using testing_support::SizeDivisor;

constexpr double Degree = std::numbers::pi / 180;
const std::string TurnedLine = "Ausgelassen, die Sterne sind nicht mehr dort, wo sie im Bild davor waren (Feld "
                               "verschoben oder gedreht): /x/cal_0008.fit";
const std::string DifferLine = "Ausgelassen, die Sterne passen nicht zu den markierten Sternen: /x/cal_0008.fit";

// A clear night of eight lights (2328 x 1760 / divisor) whose field turns from 0 on the reference
// to top degrees on the last light, evenly, with drifts of up to 3 px; the seed's marks, as
// bright as marks are, no hits, trails, hot pixels or flat levels.
TPipelineTruth TurningNight(unsigned seed, double top, int divisor = SizeDivisor) {
  TPipelineShape shape = QuietShape(seed, 8, divisor);
  TPipelineTruth t = MakeTruth(shape);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  const int n = shape.Lights;
  for (std::size_t i = 0; i < t.Lights.size(); ++i) {
    t.Lights[i] = TLightState{TAccident::None, false, 1, 1, -1, i == 0 ? "reference" : "clear"};
    t.Hits[i].clear();
    if (i > 0)
      t.Motions[i] = {3 * u(rng) / divisor, 3 * u(rng) / divisor, top * Degree * static_cast<double>(i) / (n - 1), 0};
  }
  t.MarkHits.clear();
  t.LightHot.clear();
  if (t.OddMark >= 0) {
    const std::size_t odd = static_cast<std::size_t>(t.OddMark);
    const double peak = (odd == 0 ? 1.0 : 0.8) * MarkPeak;
    t.Points[odd].Peak = t.Stars[odd].Peak = t.Marks[odd].Peak = peak;
  }
  t.OddMark = -1;
  t.OddKind = TAccident::None;
  t.Curvature = 0;
  return t;
}

// Runs each road on the night (and the good-light run its verdicts need), judged against the
// truth: every light left out is told why by a reason true of it; a clear light left out is
// told its field turned; the light turned furthest is left out on one mark (so the night
// shows the reason).
void ExpectTurnedLightsToldTheyTurned(TPipelineTruth t, const std::vector<TRoad> &roads, unsigned seed) {
  testing_support::TempDir dir("rotator_");
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out)) << "the frames, masters or calibrated lights could not be made";
  for (const TRoad &road : roads) {
    std::vector<double> good;
    RunRoad(t, out, GoodLightRoad(road), &good);
    TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    JudgeRoadRun(t, run, good);
    const int last = t.Shape.Lights - 1;
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &o = run.Lights[static_cast<std::size_t>(i)];
      const TLightState &l = t.Lights[static_cast<std::size_t>(i)];
      std::printf("%s\n", LightText(t, run, i).c_str());
      SCOPED_TRACE(road.Name() + ", light " + std::to_string(i + 1) + " (" + l.What + "), turned " +
                   std::to_string(t.Motions[static_cast<std::size_t>(i)].Angle / Degree) + " deg, seed " +
                   std::to_string(seed));
      EXPECT_FALSE(o.ReasonUntrue || o.ReasonFalse) << (o.Lines.empty() ? std::string("no line") : o.Lines.front());
      for (const std::string &line : o.Lines) {
        if (LeavesOut(line) && l.Kinds == 0 && l.Accident == TAccident::None) {
          EXPECT_NE(line.find("(Feld verschoben oder gedreht)"), std::string::npos) << line;
        }
      }
      if (i == last && road.Marks == 1) {
        EXPECT_FALSE(o.Stacked) << "stacked " << o.Miss << " px off";
      }
    }
  }
}

// A clear night turning to 1.3-1.6 degrees: its last two or three lights are left out on one mark.
TPipelineTruth ClearTurningNight(unsigned seed) {
  std::printf("seed %u (QUENLITH_SEED=%u replays it)\n", seed, seed);
  std::mt19937_64 rng(seed);
  const double top = std::uniform_real_distribution<double>(1.3, 1.6)(rng);
  return TurningNight(seed, top);
}

// By centroid and by correlation on "Add", on a night drawn once (QUENLITH_SEED draws another).
// Not drawn fresh in the suite: on some nights whose field turns least (seed 3708143956, to
// 1.37 degrees) the build with sanitizers finds the last light's mark within reach and stacks
// it 20 px off with a true line, so the night no longer shows the reason.
TEST(PipelineRotator, AClearTurningNightsLightsLeftOutAreToldTheirFieldTurned) {
  const unsigned seed = std::getenv("QUENLITH_SEED") ? FreshSeed() : 22u;
  ExpectTurnedLightsToldTheyTurned(ClearTurningNight(seed), {TRoad{1, false, false, 5}, TRoad{1, true, false, 0}},
                                   seed);
}

// The night (seed 1671712498) whose light turned 1.51 degrees, its marked star at its point,
// was told "passen nicht": of the shifts about where the light before put the field, the one
// holding most stars (16 of 29) fitted them with three found on the edges of their windows,
// 1.2-1.6 px short of their stars, and that field put the mark 2.3 px off its point.
TEST(PipelineRotator, ALightWhoseFieldStarsStandAtTheirWindowsEdgesIsToldItsFieldTurned) {
  const unsigned seed = 1671712498;
  ExpectTurnedLightsToldTheyTurned(ClearTurningNight(seed), {TRoad{1, false, false, 5}, TRoad{1, true, false, 0}},
                                   seed);
}

// The bench's strict truth of a reason on the rotator night, light by light (no frames drawn):
// "gedreht" is true of a light whose field turned further than its road follows, untrue of one
// turned within that reach or on a road that follows a turn (two marks: the similarity through
// them), and of a clear light on a night that does not turn; "passen nicht" stays untrue of a
// turned light whose marks nothing befell.
TEST(PipelineRotator, TheStrictTruthCountsATurnBeyondTheRoadAsTurned) {
  TPipelineTruth turning = TurningNight(669353, 1.4, 1);
  TPipelineTruth still = turning;
  for (TMotion &m : still.Motions)
    m.Angle = 0;
  struct TCase {
    const TPipelineTruth *Truth;
    int Marks, Light;
    const std::string *Line;
    bool True;
  };
  const TCase cases[] = {
      {&turning, 1, 7, &TurnedLine, true},   // 1.4 degrees: 40-50 px at the corners
      {&turning, 1, 5, &TurnedLine, true},   // 1.0 degree
      {&turning, 1, 1, &TurnedLine, false},  // 0.2 degrees: within what the shift's search allows
      {&turning, 2, 7, &TurnedLine, false},  // two marks follow the turn
      {&turning, 8, 7, &TurnedLine, false},  // so does multipoint
      {&turning, 1, 7, &DifferLine, false},  // the marked star is where it should be
      {&still, 1, 7, &TurnedLine, false},    // a clear light that did not turn
  };
  for (const TCase &c : cases) {
    const TRoad road{c.Marks, false, false, 5};
    SCOPED_TRACE(road.Name() + ", light " + std::to_string(c.Light + 1) + ", turned " +
                 std::to_string(c.Truth->Motions[static_cast<std::size_t>(c.Light)].Angle / Degree) + " deg: " + *c.Line);
    EXPECT_EQ(ReasonStrictlyTrue(*c.Truth, road, c.Light, 0, false, *c.Line), c.True);
  }
}

} // namespace
