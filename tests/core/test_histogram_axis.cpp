// The histogram plot's axis: values to plot x and back on the linear and the square-root
// axis, degenerate ranges, and the levels AutoGamma hands over while it runs.
#include "core/DisplayOptions.h"
#include "core/Histogram.h"
#include "core/HistogramAxis.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

struct AxisCase {
  const char *name;
  TAxisSpan axis;
  double value; // a value inside the axis
  double x;     // its plot x on a plot 200 wide, worked by hand
};

// Hand-worked: linear 100..300 puts 150 a quarter along; the square-root axis 0..100 puts
// 25 at sqrt(0.25) = half; with the levels 16..100 as ends and the root's origin at 0,
// 36 lies at (6 - 4) / (10 - 4) = a third.
constexpr AxisCase AxisCases[] = {
    {"linear range", {100.0, 300.0, 100.0, false, false}, 150.0, 50.0},
    {"linear levels", {16.0, 100.0, 0.0, false, true}, 37.0, 50.0},
    {"square-root range", {0.0, 100.0, 0.0, true, false}, 25.0, 100.0},
    {"square-root levels", {16.0, 100.0, 0.0, true, true}, 36.0, 200.0 / 3.0},
    {"negative range", {-500.0, -100.0, -500.0, true, false}, -400.0, 100.0},
};

TEST(HistogramAxis, ValuesAndPlotPositionsRoundTrip) {
  for (const AxisCase &c : AxisCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(AxisLevelToX(c.axis, c.value, 200.0), c.x, 1e-9);
    EXPECT_NEAR(AxisXToLevel(c.axis, c.x, 200.0), c.value, 1e-9);
    EXPECT_NEAR(AxisLevelToX(c.axis, c.axis.Lo, 200.0), 0.0, 1e-9);
    EXPECT_NEAR(AxisLevelToX(c.axis, c.axis.Hi, 200.0), 200.0, 1e-9);
    for (double x = -150.0; x <= 350.0; x += 12.5)
      EXPECT_NEAR(AxisLevelToX(c.axis, AxisXToLevel(c.axis, x, 200.0), 200.0), x, 1e-7) << x;
  }
}

TEST(HistogramAxis, LeftOfTheAxisStartTheSquareRootAxisIsLinear) {
  const TAxisSpan a{0.0, 100.0, 0.0, true, false};
  EXPECT_DOUBLE_EQ(AxisLevelToX(a, -10.0, 200.0), -20.0);
  EXPECT_DOUBLE_EQ(AxisXToLevel(a, -20.0, 200.0), -10.0);
}

TEST(HistogramAxis, NothingUnboundedComesOut) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const TAxisSpan empty{50.0, 50.0, 50.0, false, false};
  for (double v : {50.0, 51.0, 49.0, 1e300, -1e300, inf, -inf, nan}) {
    SCOPED_TRACE(v);
    const double x = AxisLevelToX(empty, v, 290.0);
    EXPECT_TRUE(std::isfinite(x));
    EXPECT_LE(std::fabs(x), 1e9);
    EXPECT_TRUE(std::isfinite(AxisLevelToX({0.0, 1.0, 0.0, true, true}, v, 290.0)));
  }
  // Positions far outside the plot read as its margin of 200 pixels.
  const TAxisSpan a{0.0, 290.0, 0.0, false, false};
  EXPECT_DOUBLE_EQ(AxisXToLevel(a, 1e12, 290.0), 490.0);
  EXPECT_DOUBLE_EQ(AxisXToLevel(a, -inf, 290.0), -200.0);
  EXPECT_DOUBLE_EQ(AxisXToLevel(a, nan, 290.0), 0.0);
}

class HandOverTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    OptionFlags[OptionBlackAlwaysZero] = 0;
    MakeImage(1, 50, 10, 1, [](int x, int, int) { return static_cast<float>(10 * x); });
    TDisplaySettings &ds = DisplaySettings[1];
    ds = TDisplaySettings{};
    ds.RangeLow = 0.0f;
    ds.RangeHigh = 500.0f;
    for (TChannelLevels &c : ds.Channels) {
      c.Black = 100.0f;
      c.White = 400.0f;
    }
  }
  void TearDown() override { ResetAllSlots(); }
};

TEST_F(HandOverTest, TheAxisKeepsTheHandedOverLevelsUntilTheScopeEnds) {
  DisplaySettings[1].RangeFollowsLevels = true;
  {
    const AxisHandOverScope scope(1, 100.0f, 400.0f);
    // AutoLevels has moved the levels meanwhile; the bins still stand on the old ones.
    DisplaySettings[1].Channels[0].Black = 150.0f;
    DisplaySettings[1].Channels[0].White = 250.0f;
    const TAxisSpan a = HistogramAxisSpan(1, 1);
    EXPECT_FLOAT_EQ(a.Lo, 100.0f);
    EXPECT_FLOAT_EQ(a.Hi, 400.0f);
    EXPECT_TRUE(AxisHandOver().Active);
    // Another slot is not affected.
    MakeImage(2, 4, 4, 1, [](int, int, int) { return 1.0f; });
    DisplaySettings[2].RangeFollowsLevels = true;
    DisplaySettings[2].Channels[0].Black = 0.0f;
    DisplaySettings[2].Channels[0].White = 2.0f;
    EXPECT_FLOAT_EQ(HistogramAxisSpan(2, 1).Hi, 2.0f);
  }
  EXPECT_FALSE(AxisHandOver().Active);
  EXPECT_FLOAT_EQ(HistogramAxisSpan(1, 1).Lo, 150.0f);
  EXPECT_FLOAT_EQ(HistogramAxisSpan(1, 1).Hi, 250.0f);
}

TEST_F(HandOverTest, NothingIsHandedOverWhenTheHistogramSpansTheRange) {
  const AxisHandOverScope scope(1, 100.0f, 400.0f);
  EXPECT_FALSE(AxisHandOver().Active);
  EXPECT_FLOAT_EQ(HistogramAxisSpan(1, 1).Lo, 0.0f);
  EXPECT_FLOAT_EQ(HistogramAxisSpan(1, 1).Hi, 500.0f);
}

// AutoGamma reads the bins counted over oldBlack..oldWhite although the levels have moved
// to 0..500: the result is worked here from the definition with the old levels (reading
// the bins on the new levels would give about 1.84 instead of 1.37).
TEST_F(HandOverTest, AutoGammaReadsItsBinsOnTheHandedOverLevels) {
  TDisplaySettings &ds = DisplaySettings[1];
  ds.RangeFollowsLevels = true;
  ds.Histogram[1].fill(0);
  std::array<long, 501> bins{};
  for (int t = 0; t <= 500; ++t) {
    bins[static_cast<size_t>(t)] = t < 50 ? 100 : 1;
    ds.Histogram[1][static_cast<size_t>(t + 1)] = static_cast<std::int32_t>(bins[static_cast<size_t>(t)]);
  }
  const float oldBlack = 0.0f, oldWhite = 1000.0f;
  for (TChannelLevels &c : ds.Channels) {
    c.Black = 0.0f;
    c.White = 500.0f;
  }
  // Steps 2 to 7 of AutoGamma with black at bin 3 (at least) and white at bin 250.
  const int lo = 3, hi = 250;
  long c = 0;
  for (int t = lo; t <= hi; ++t)
    c += bins[static_cast<size_t>(t)];
  int j = 501;
  long sum = 0;
  while (sum < c / 10 && j > lo + 5)
    sum += bins[static_cast<size_t>(--j)];
  int i = lo - 1;
  sum = 0;
  while (sum < c / 2 && i < hi)
    sum += bins[static_cast<size_t>(++i)];
  const auto position = [&](int t) { return (oldBlack + t / 500.0 * (oldWhite - oldBlack)) / 500.0; };
  const double F = std::clamp(std::log2(position(j)) / std::log2(0.5), 0.5, 5.0);
  const double G = std::clamp(std::log2(position(i)) / std::log2(0.1), 0.5, 5.0);
  const double expect = std::clamp((F >= 1 || G >= 1) ? 1.0 / (0.5 / F + 0.5 / G) : (F + G) / 2, 1.0, 5.0);
  EXPECT_NEAR(expect, 1.37, 0.01);
  EXPECT_NEAR(AutoGamma(1, oldBlack, oldWhite), expect, 1e-5);
  EXPECT_FALSE(AxisHandOver().Active);
}

TEST_F(HandOverTest, AutoGammaEndsTheHandOverOnEveryReturn) {
  TDisplaySettings &ds = DisplaySettings[1];
  ds.RangeFollowsLevels = true;
  // An empty histogram returns early.
  ds.Histogram[1].fill(0);
  EXPECT_FLOAT_EQ(AutoGamma(1, 100.0f, 400.0f), 1.0f);
  EXPECT_FALSE(AxisHandOver().Active);
  // Levels far outside the counted axis return early too.
  ds.Histogram[1][10] = 5;
  EXPECT_FLOAT_EQ(AutoGamma(1, 1e6f, 2e6f), 1.0f);
  EXPECT_FALSE(AxisHandOver().Active);
  // And an ordinary run.
  ds.Histogram[1].fill(7);
  const float g = AutoGamma(1, 100.0f, 400.0f);
  EXPECT_GE(g, 1.0f);
  EXPECT_LE(g, 5.0f);
  EXPECT_FALSE(AxisHandOver().Active);
}

} // namespace
