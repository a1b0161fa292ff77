// "Kreuzkorrelation" with "Add": each later light is found against the running sum, its level
// compared with the sum's by the frames' brightness ranges. Hot pixels the master dark does not
// know (0.3 % of a light's pixels) stand still on the sensor, so every dithered light brings its
// own at another place of the sum: the sum of two lights held more of them than its top 0.5 %,
// its range took them for its stars (3.3 times a light's range), and the lights searched
// against it at a third of their level matched their blocks too poorly to tell a star from a
// hot pixel's neighbourhood. Clear lights lost points 16-48 px off their stars and were left
// out, "die Sterne passen nicht zu den markierten Sternen"; on "Sigma" (against the reference)
// the same lights lay within 0.06 px.
// A night of clear, dithered lights with such hot pixels, mark 1 clipped: on "Add", by one and two registering steps, every light is
// stacked, and a line's figure is the light's true miss over the frame's central 90 %.
#include "../bench/pipeline/PipelineRoads.h"
#include "support/quiet_night.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench::pipeline;

namespace {


using testing_support::QuietShape;
using testing_support::SizeDivisor;

// Ten lights of 2328 x 1760 / divisor, the marks and the multipoint stars where the seed puts
// them, mark 1 clipped, no accidents but the hot pixels every light holds, the lights dithered
// 30-55 px around the reference (px at 2328 x 1760, each with up to 3 px of the seed's).
TPipelineTruth HotPixelNight(unsigned seed, int divisor = SizeDivisor) {
  TPipelineShape shape = QuietShape(seed, 10, divisor);
  shape.Real = "hot-pixels"; // the hot pixels alone of that kind of night
  shape.LightHotPixels = 0.003;
  TPipelineTruth t = MakeTruth(shape);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> u(-1, 1);
  static constexpr double Shift[10][2] = {{0, 0},   {-10, 32},  {43, 47},  {-33, -30}, {-6, -45},
                                          {-46, -13}, {28, -1}, {-22, -15}, {-41, 23}, {23, -50}};
  const double scale = 1.0 / divisor;
  for (std::size_t i = 0; i < t.Lights.size(); ++i) {
    t.Lights[i] = TLightState{TAccident::None, false, 1, 1, -1, i == 0 ? "reference, mark 1 saturated" : "clear"};
    t.Hits[i].clear();
    if (i > 0)
      t.Motions[i] = {scale * (Shift[i][0] + 3 * u(rng)), scale * (Shift[i][1] + 3 * u(rng)), 0, 0};
  }
  t.MarkHits.clear();
  // Mark 1 clipped (70000-110000 ADU unclipped), mark 2 as bright as the marks are.
  t.OddMark = 0;
  t.OddKind = TAccident::SaturatedMark;
  const double peaks[2] = {(70000 + 20000 * (u(rng) + 1)) / t.VignettingAt(t.Points[0].X, t.Points[0].Y),
                           0.8 * MarkPeak};
  for (std::size_t k = 0; k < 2; ++k)
    t.Points[k].Peak = t.Stars[k].Peak = t.Marks[k].Peak = peaks[k];
  for (TLightState &l : t.Lights)
    l.Kinds = AccidentBit(TAccident::SaturatedMark);
  t.Curvature = 0;
  return t;
}

// On two nights (on 3542645219 a clear light on eight points, 0.05 px off, got a line of
// "0,58 Pixel" from a point no field star saw; on one, built otherwise, two lights 0.092-0.097
// px off on two marks get "0,13" and "0,16 Pixel": seed 3784775777).
class PipelineHotPixelSum : public testing::TestWithParam<unsigned> {};

TEST_P(PipelineHotPixelSum, ClearLightsWithHotPixelsAreFoundAgainstTheRunningSum) {
  const unsigned seed = GetParam();
  TPipelineTruth t = HotPixelNight(seed);
  testing_support::TempDir dir("hot_pixel_sum_");
  const fs::path raw = dir.path / "raw", out = dir.path / "out";
  ASSERT_TRUE(CalibratedNight(t, raw, out)) << "the frames, masters or calibrated lights could not be made";
  for (const TRoad &road : {TRoad{4, true, false, 0}, TRoad{8, true, false, 0}, TRoad{4, true, true, 0},
                            TRoad{2, true, false, 0}}) {
    const TRoadRun run = RunRoad(t, out, road);
    ASSERT_TRUE(run.Ran) << road.Name();
    for (int i = 1; i < t.Shape.Lights; ++i) {
      const TRoadLight &o = run.Lights[static_cast<std::size_t>(i)];
      std::printf("%s\n", LightText(t, run, i).c_str());
      SCOPED_TRACE(road.Name() + ", light " + std::to_string(i + 1) + ", seed " + std::to_string(seed));
      EXPECT_TRUE(o.Stacked && o.Miss >= 0) << (o.Lines.empty() ? std::string("no line") : o.Lines.front());
      if (!o.Stacked)
        continue;
      for (const std::string &line : o.Lines) {
        const double figure = LineFigure(line);
        EXPECT_TRUE(figure < 0 || FigureTrue(figure, o.Miss)) << line << ": stacked " << o.Miss << " px off";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nights, PipelineHotPixelSum, testing::Values(11u, 3542645219u));

} // namespace
