// The line profile: sampling along the major axis, the 1-2-5 steps of both axes, the value
// labels and copy text, the read-out's sample, and the chart's geometry including the
// degenerate lines (one pixel, a flat profile, infinite and no-data pixels).
#include "core/NoData.h"
#include "core/Slots.h"
#include "display/LineProfile.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// Slots are global, so they are emptied before and after each test. An image left in slot 2 by one
// test would otherwise spoil the unused-slot check in another.
class LineProfileTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }
};

// Packs the coordinates into the value, so a wrong pixel or plane shows up as a wrong number: (3,
// 7) of plane 3 is 3 + 700 + 20000 = 20703. The values are unique while x and y stay below 100.
float Ramp(int x, int y, int p) {
  return static_cast<float>(x + 100 * y + 10000 * (p - 1));
}

// Every text 6 pixels a character, as a fixed-pitch font would be.
int FixedWidth(const std::string &s) {
  return 6 * static_cast<int>(s.size());
}

TEST_F(LineProfileTest, ALineIsSampledAlongItsMajorAxisFromItsLowerEnd) {
  MakeImage(1, 20, 12, 3, Ramp);
  // The ends are given right to left. |dx| = 8 exceeds |dy| = 2, so x is the major axis with 8 + 1
  // samples, and SampleLine has to exchange the ends in the caller's line.
  TGuideLine line{10, 5, 2, 7};
  TLineProfile p;
  ASSERT_TRUE(SampleLine(1, line, p));
  EXPECT_TRUE(p.LineHorizontal);
  EXPECT_EQ(p.SampleCount(), 9);
  EXPECT_EQ(p.LineStart, 2);
  // The stored line now runs from x = 2.
  EXPECT_EQ(line.X0, 2);
  EXPECT_EQ(line.Y0, 7);
  EXPECT_EQ(line.X1, 10);
  EXPECT_EQ(line.Y1, 5);
  // y = 7 - k/4 rounded to nearest, ties to even: 7, 6.75, 6.5, 6.25, 6, 5.75, 5.5, 5.25, 5.
  const std::vector<std::int32_t> minor = {7, 7, 6, 6, 6, 6, 6, 5, 5};
  EXPECT_EQ(p.LineMinorCoords, minor);
  for (int k = 0; k < 9; ++k)
    for (int plane = 1; plane <= 3; ++plane)
      EXPECT_EQ(p.LineValues[static_cast<size_t>(plane)][static_cast<size_t>(k)], Ramp(2 + k, minor[k], plane));
  // Extremes over every plane's samples: (9, 5) of plane 1 and (3, 7) of plane 3.
  EXPECT_EQ(p.LineMin, Ramp(9, 5, 1));
  EXPECT_EQ(p.LineMax, Ramp(3, 7, 3));
  EXPECT_EQ(p.PlaneCount, 3);
}

TEST_F(LineProfileTest, EverySampleIsThePixelAtItsRoundedMinorCoordinate) {
  MakeImage(1, 50, 40, 1, Ramp);
  struct Case {
    const char *name;
    TGuideLine line;
    bool horizontal;
    int samples;
  };
  // The longer side decides the axis, and the sample count is its length plus one: {3, 30, 9, 2}
  // has |dy| = 28, hence 29 samples along y. Equal sides, as in the diagonal and the single pixel,
  // count as horizontal.
  const Case cases[] = {
      {"steep upwards", {3, 30, 9, 2}, false, 29},  {"steep downwards", {9, 2, 3, 30}, false, 29},
      {"diagonal", {0, 0, 39, 39}, true, 40},       {"flat", {49, 10, 0, 11}, true, 50},
      {"vertical", {7, 39, 7, 0}, false, 40},       {"one pixel", {5, 5, 5, 5}, true, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TGuideLine line = c.line;
    TLineProfile p;
    ASSERT_TRUE(SampleLine(1, line, p));
    EXPECT_EQ(p.LineHorizontal, c.horizontal);
    ASSERT_EQ(p.SampleCount(), c.samples);
    const int n = c.samples - 1;
    // Read after SampleLine, which has put the lower major end first, so k counts from there. The
    // steep upwards case has become (9, 2) to (3, 30): m0 = 9, m1 = 3, n = 28, and sample 14 has x
    // = 9 - 3 = 6.
    const double m0 = c.horizontal ? line.Y0 : line.X0, m1 = c.horizontal ? line.Y1 : line.X1;
    for (int k = 0; k <= n; ++k) {
      // A single pixel has n = 0; without the guard the formula would divide zero by zero and
      // yield NaN.
      const double exact = n > 0 ? m0 + k * (m1 - m0) / n : m0;
      EXPECT_EQ(p.LineMinorCoords[static_cast<size_t>(k)], static_cast<int>(std::nearbyint(exact))) << k;
      int x = 0, y = 0;
      SamplePixel(p, k, x, y);
      EXPECT_EQ(p.LineValues[1][static_cast<size_t>(k)], Ramp(x, y, 1));
    }
  }
}

TEST_F(LineProfileTest, AnEndOutsideTheImageGivesNoSamples) {
  MakeImage(1, 20, 12, 1, Ramp);
  // The image is 20 x 12, so its last pixel is (19, 11). Each line has an end beyond a different
  // edge and is refused as a whole, not cut down to the part inside.
  const TGuideLine lines[] = {{0, 0, 20, 5}, {0, 0, 5, 12}, {-1, 3, 5, 3}, {4, -2, 4, 8}};
  for (TGuideLine line : lines) {
    TLineProfile p;
    EXPECT_FALSE(SampleLine(1, line, p));
    EXPECT_FALSE(p.SamplesValid);
    TLineChart chart;
    EXPECT_FALSE(LayoutLineChart(p, 400, 300, false, FixedWidth, FixedWidth, chart));
  }
  TGuideLine line{0, 0, 5, 5};
  TLineProfile p;
  EXPECT_FALSE(SampleLine(2, line, p)) << "unused slot";
}

TEST_F(LineProfileTest, OnePixelAndAFlatLineAreDrawnAtMidHeight) {
  MakeImage(1, 20, 12, 1, [](int, int, int) { return 42.0f; });
  struct Case {
    const char *name;
    TGuideLine line;
  };
  const Case cases[] = {{"one pixel", {4, 4, 4, 4}}, {"flat line", {1, 2, 15, 6}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TGuideLine line = c.line;
    TLineProfile p;
    ASSERT_TRUE(SampleLine(1, line, p));
    // The value range is zero, so a height scaled by (value - min) / (max - min) has no meaning.
    // The curve is expected at half the plot height instead, still with a value tick and labels.
    EXPECT_EQ(p.LineMax, p.LineMin);
    TLineChart chart;
    ASSERT_TRUE(LayoutLineChart(p, 400, 300, true, FixedWidth, FixedWidth, chart));
    ASSERT_EQ(chart.Curves[0].size(), 1u);
    for (const TChartPoint &pt : chart.Curves[0][0])
      EXPECT_EQ(pt.Y, chart.AxisBottom - chart.PlotHeight / 2);
    ASSERT_FALSE(chart.ValueTicks.empty());
    EXPECT_EQ(chart.ValueTicks[0].Label, "42");
    ASSERT_FALSE(chart.PositionTicks.empty());
    EXPECT_FALSE(chart.ValueLabels[0].empty());
  }
}

TEST_F(LineProfileTest, NonFiniteAndNoDataPixelsStayOutOfTheExtremesAndBreakTheCurve) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  MakeImage(1, 10, 1, 1, [&](int x, int, int) {
    // The four unusable values sit at x = 2, 4, 6 and 8 and so cut the line into five runs. Were
    // an infinity counted, the scale would be infinite and no finite value could be placed on it.
    const float v[10] = {1, 2, inf, 4, nan, 6, NoData, 8, -inf, 10};
    return v[x];
  });
  TGuideLine line{0, 0, 9, 0};
  TLineProfile p;
  ASSERT_TRUE(SampleLine(1, line, p));
  EXPECT_EQ(p.LineMax, 10);
  EXPECT_EQ(p.LineMin, 1);
  TLineChart chart;
  ASSERT_TRUE(LayoutLineChart(p, 400, 300, false, FixedWidth, FixedWidth, chart));
  // Runs: {1, 2}, {4}, {6}, {8}, {10}.
  ASSERT_EQ(chart.Curves[0].size(), 5u);
  for (const auto &run : chart.Curves[0])
    for (const TChartPoint &pt : run) {
      EXPECT_GE(pt.Y, chart.AxisTop);
      EXPECT_LE(pt.Y, chart.AxisBottom);
    }
}

TEST_F(LineProfileTest, ALineWithoutValidValuesDrawsAxesButNoCurve) {
  MakeImage(1, 10, 1, 1, [](int, int, int) { return NoData; });
  TGuideLine line{0, 0, 9, 0};
  TLineProfile p;
  ASSERT_TRUE(SampleLine(1, line, p));
  TLineChart chart;
  // A line over nothing but no-data is still a valid line, so sampling and layout both succeed.
  // Without a value range the curve has no runs and the value axis no ticks.
  ASSERT_TRUE(LayoutLineChart(p, 400, 300, true, FixedWidth, FixedWidth, chart));
  EXPECT_TRUE(chart.Curves[0].empty());
  EXPECT_TRUE(chart.ValueTicks.empty());
}

TEST(LineProfileSteps, OneTwoFiveStepsOfBothAxes) {
  struct Case {
    double wanted, step, minor;
  };
  // The step is the smallest 1, 2 or 5 times a power of ten that is not below the wanted one: 1.1
  // gives 2, 37 gives 50. It stops at 1e-7, which also covers 0. Minor steps are a tenth of the
  // step, but a fifth when it begins with 5.
  const Case value[] = {{0, 1e-7, 1e-8},   {0.3, 0.5, 0.1}, {1, 1, 0.1},     {1.1, 2, 0.2},
                        {37, 50, 10},      {2e-8, 1e-7, 1e-8}, {123456, 200000, 20000}};
  for (const Case &c : value) {
    SCOPED_TRACE(c.wanted);
    const TAxisStep s = ValueAxisStep(c.wanted);
    EXPECT_DOUBLE_EQ(s.Step, c.step);
    EXPECT_DOUBLE_EQ(s.Minor, c.minor);
  }
  // Positions are whole pixels, so neither step falls below 1: by the value rule a step of 2 would
  // have minors of 0.2, here they are 1.
  const Case position[] = {{0.3, 1, 1}, {1.5, 2, 1}, {23, 50, 10}, {101, 200, 20}};
  for (const Case &c : position) {
    SCOPED_TRACE(c.wanted);
    const TAxisStep s = PositionAxisStep(c.wanted);
    EXPECT_DOUBLE_EQ(s.Step, c.step);
    EXPECT_DOUBLE_EQ(s.Minor, c.minor);
  }
}

TEST(LineProfileSteps, TheStepSearchEndsAtTenToTheThirtyEight) {
  // No comparison with NaN is true and infinity is never reached, so a search that runs until the
  // step is large enough needs a limit of its own.
  for (double wanted : {1e39, 1e300, std::numeric_limits<double>::infinity(), std::nan("")})
    EXPECT_EQ(ValueAxisStep(wanted).Step, 1e38) << wanted;
  EXPECT_EQ(PositionAxisStep(std::numeric_limits<double>::infinity()).Step, 1e38);
}

TEST(LineProfileSteps, StepsWantedByPlotHeight) {
  // A plot too low for one step still gets one, although 10 div 22 is 0. The divisor 22 serves up
  // to a result of 3; beyond that 28 is used.
  EXPECT_EQ(ValueStepsWanted(10), 1);
  EXPECT_EQ(ValueStepsWanted(66), 3);  // 66 div 22 = 3
  EXPECT_EQ(ValueStepsWanted(88), 3);  // 88 div 22 = 4, so 88 div 28
  EXPECT_EQ(ValueStepsWanted(280), 10);
}

TEST(LineProfileTexts, ValueLabelsUseADecimalCommaAndMarkInexactValues) {
  struct Case {
    double v;
    int digits;
    const char *text;
  };
  // The trailing dots mark a label that does not give the value back: 1/3 at five digits does not,
  // 65535 does. The float nearest to 0.1 carries no dots although as a double it differs from 0.1,
  // so exactness is judged at float precision.
  const Case cases[] = {{1.25, 5, "1,25"},       {100, 5, "100"},
                        {1.0 / 3, 5, "0,33333.."}, {static_cast<float>(0.1), 5, "0,1"},
                        {-2.5, 5, "-2,5"},       {123456, 5, "1,2346e+05.."},
                        {65535, 5, "65535"},     {1234.5678, 7, "1234,568.."}};
  for (const Case &c : cases)
    EXPECT_EQ(ValueLabelText(c.v, c.digits), c.text) << c.v;
  EXPECT_EQ(ValueLabelDigits(700, 10), 10);
  EXPECT_EQ(ValueLabelDigits(700, 100), 5);
  EXPECT_EQ(ValueLabelDigits(700, 0), 5);
}

TEST_F(LineProfileTest, CopyTextEndsEveryValueWithATab) {
  MakeImage(1, 4, 1, 3, [](int x, int, int p) { return x * 0.5f + (p == 2 ? 100.0f : 0.0f); });
  TGuideLine line{0, 0, 3, 0};
  TLineProfile p;
  ASSERT_TRUE(SampleLine(1, line, p));
  // Unlike the chart labels, this text has a decimal point. A plane the profile lacks, such as 4
  // of 3, gives an empty text.
  EXPECT_EQ(LineCopyText(p, 1), "0\t0.5\t1\t1.5\t");
  EXPECT_EQ(LineCopyText(p, 2), "100\t100.5\t101\t101.5\t");
  EXPECT_EQ(LineCopyText(p, 4), "");
}

TEST(LineProfileReadout, ChartColumnToSample) {
  struct Case {
    int count, x, axisLeft, plotWidth, expected;
  };
  // With 9 samples over 80 columns from 30, x = 71 is about half way and gives sample 4. Columns
  // beside the plot, 0 and 500, give the end samples. Without samples or without a width there is
  // nothing to point at, hence -1.
  const Case cases[] = {{9, 31, 30, 80, 0},   {9, 111, 30, 80, 8}, {9, 71, 30, 80, 4},
                        {9, 500, 30, 80, 8},  {9, 0, 30, 80, 0},   {1, 200, 30, 80, 0},
                        {0, 50, 30, 80, -1},  {9, 50, 30, 0, -1}};
  for (const Case &c : cases)
    EXPECT_EQ(ReadoutSampleIndex(c.count, c.x, c.axisLeft, c.plotWidth), c.expected) << c.x;
}

TEST_F(LineProfileTest, ChartGeometryFollowsTheValuesAndTheAxes) {
  // A ramp 0..100 along 101 pixels: the curve is a straight rising line.
  MakeImage(1, 101, 3, 1, [](int x, int, int) { return static_cast<float>(x); });
  TGuideLine line{0, 1, 100, 1};
  TLineProfile p;
  ASSERT_TRUE(SampleLine(1, line, p));
  TLineChart chart;
  ASSERT_TRUE(LayoutLineChart(p, 521, 335, true, FixedWidth, FixedWidth, chart));
  EXPECT_EQ(chart.AxisBottom, 311);
  EXPECT_EQ(chart.PlotHeight, 300);
  EXPECT_EQ(chart.AxisRight, 501);
  EXPECT_EQ(chart.AxisLeft, 30); // labels of 3 characters are 18 wide
  EXPECT_EQ(p.AxisLeft, 30);
  // One column less than 501 - 30, so the last sample lands at 30 + 470 = 500, just left of
  // AxisRight.
  EXPECT_EQ(chart.PlotWidth, 470);
  EXPECT_EQ(chart.AxisName, 'X');
  // 300 div 28 = 10 steps of 10; majors at 0, 10, ..., 100, minors at every 1.
  int majors = 0;
  for (const TChartTick &t : chart.ValueTicks) {
    if (!t.Major)
      continue;
    const double v = std::stod(t.Label);
    EXPECT_EQ(std::fmod(v, 10.0), 0.0);
    EXPECT_EQ(t.Pos, 311 - static_cast<int>(std::nearbyint(300 * v / 100)));
    ++majors;
  }
  EXPECT_EQ(majors, 11);
  // Position labels: multiples of the step, at their sample's column.
  for (const TChartTick &t : chart.PositionTicks)
    if (t.Major) {
      // The line starts at x = 0, so the labelled coordinate is the sample index too, and 100 is
      // the number of intervals between the 101 samples.
      const int coord = std::stoi(t.Label);
      EXPECT_EQ(t.Pos, 30 + static_cast<int>(std::nearbyint(470.0 * coord / 100)));
    }
  // The curve: every point on or between its neighbours, joined horizontally first.
  ASSERT_EQ(chart.Curves[0].size(), 1u);
  const auto &run = chart.Curves[0][0];
  EXPECT_EQ(run.front().X, 30);
  EXPECT_EQ(run.front().Y, 311);
  EXPECT_EQ(run.back().X, 500);
  EXPECT_EQ(run.back().Y, 11);
  for (size_t i = 1; i < run.size(); ++i)
    EXPECT_TRUE(run[i].X == run[i - 1].X || run[i].Y == run[i - 1].Y) << i;
  // Value labels do not run into each other.
  const auto &labels = chart.ValueLabels[0];
  ASSERT_FALSE(labels.empty());
  for (size_t i = 1; i < labels.size(); ++i)
    EXPECT_GT(labels[i].Left, labels[i - 1].Right);
  EXPECT_EQ(labels.front().Y, 311 - 12);
}

TEST_F(LineProfileTest, WideLabelsMoveTheAxisAndTooSmallWindowsDrawNothing) {
  // A float near one million has a spacing of 0.0625, so steps of 0.125 are held exactly. The long
  // labels push AxisLeft beyond the 30 that short labels get.
  MakeImage(1, 10, 1, 1, [](int x, int, int) { return 1e6f + 0.125f * x; });
  TGuideLine line{0, 0, 9, 0};
  TLineProfile p;
  ASSERT_TRUE(SampleLine(1, line, p));
  TLineChart chart;
  ASSERT_TRUE(LayoutLineChart(p, 400, 300, false, FixedWidth, FixedWidth, chart));
  size_t widest = 0;
  for (const TChartTick &t : chart.ValueTicks)
    widest = std::max(widest, t.Label.size());
  EXPECT_EQ(chart.AxisLeft, static_cast<int>(6 * widest + 10));
  // For this profile 76 x 66 is the smallest window that is laid out; one pixel less in either
  // direction is refused.
  EXPECT_FALSE(LayoutLineChart(p, 75, 300, false, FixedWidth, FixedWidth, chart));
  EXPECT_FALSE(LayoutLineChart(p, 400, 65, false, FixedWidth, FixedWidth, chart));
  EXPECT_TRUE(LayoutLineChart(p, 76, 66, false, FixedWidth, FixedWidth, chart));
}

TEST(LineProfileColours, CurvesAndLettersByColourModel) {
  EXPECT_EQ(LineCurveColour(0, 1), 0x3030FFu);
  EXPECT_EQ(LineCurveColour(1, 3), 0x0080FFu);
  EXPECT_EQ(LineLabelColour(0, 2), 0x006800u);
  EXPECT_EQ(LinePlaneLetter(0, 2), "G");
  EXPECT_EQ(LinePlaneLetter(1, 3), "V");
}

} // namespace
