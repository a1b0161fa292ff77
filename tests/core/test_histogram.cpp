// Histogram counts, level clamps, automatic levels and gamma, and the tone curve.
#include "core/Cpu.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

constexpr float Inf = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// Fills a slot directly, without a file. The planes count from 1, and a width of 0 makes the image
// a single row. With a given width the number of values must be a multiple of it: 1000 values at
// width 100 make 10 rows.
void MakeSlot(int slot, const std::vector<std::vector<float>> &planes, int width = 0, int colorModel = 0) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  // Starting from an empty image drops planes left by an earlier case, for example when a
  // three-plane image is followed by one with a single plane.
  img = FIT{};
  img.Width = width > 0 ? width : static_cast<int>(planes[0].size());
  img.Height = static_cast<int>(planes[0].size()) / img.Width;
  img.PlaneCount = static_cast<int>(planes.size());
  img.IsColor = planes.size() == 3;
  img.ColorModel = colorModel;
  for (size_t p = 0; p < planes.size(); ++p)
    img.Planes[p + 1] = planes[p];
  SlotUsed[static_cast<size_t>(slot)] = true;
  // This comes after the planes are filled, because the minimum and maximum are taken from them
  // and the display range depends on both.
  UpdateMinMax(slot);
}

TDisplaySettings &Ds(int slot) {
  return DisplaySettings[static_cast<size_t>(slot)];
}

// Bins 0..500 that hold counts, as bin -> count.
std::map<int, int> Bins(int slot, int plane) {
  // Cell 0 of a histogram is a guard cell, so bin b is stored in cell b + 1. Empty bins are left
  // out, which lets the expected maps name only the bins that are hit.
  std::map<int, int> bins;
  for (int b = 0; b < HistogramBins; ++b)
    if (int n = Ds(slot).Histogram[static_cast<size_t>(plane)][static_cast<size_t>(b + 1)])
      bins[b] = n;
  return bins;
}

class HistogramTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    // The option flags are global, so the whole array is kept here and put back in TearDown. The
    // two options that change levels and gamma start switched off.
    saved_ = OptionFlags;
    OptionFlags[OptionBlackAlwaysZero] = 0;
    OptionFlags[OptionAutoGamma] = 0;
    HistogramWindowVisible = false;
  }
  void TearDown() override {
    OptionFlags = saved_;
    // Tests that switch between the plain and the vector path may end in either state, so the
    // choice is taken back here for the next test.
    ForcePlainPaths(false);
    ResetAllSlots();
  }
  // Levels and axis set by hand, then counted without resetting them.
  void SetAxis(int slot, float low, float high, float black, float white, bool sqrtAxis, bool follow) {
    TDisplaySettings &ds = Ds(slot);
    ds.RangeLow = low;
    ds.RangeHigh = high;
    ds.SqrtAxis = sqrtAxis;
    ds.RangeFollowsLevels = follow;
    ds.Channels[0].Black = black;
    ds.Channels[0].White = white;
    // The curve points are spread between black and white, so both levels must be set first. The
    // copy comes last and hands the finished levels and points of the first channel to the others.
    LayOutCurvePoints(slot, 1);
    CopyDisplayChannelSettings(slot);
  }
  std::array<std::uint8_t, 48> saved_{};
};

// Each value's bin worked by hand from round(k (v - lo)) or round(k (sqrt(v - lo) - s0)).
TEST_F(HistogramTest, ValuesFallInTheNearestBin) {
  struct Case {
    const char *name;
    std::vector<float> values;
    float low, high, black, white;
    bool sqrtAxis, follow;
    std::map<int, int> bins;
  };
  // In the first row 0.009 lies at 0.45 and goes to bin 0, 0.011 at 0.55 goes to bin 1, and 9.995
  // at 499.75 goes to bin 500. In the last row 4.0016 lies at 500.4 and still counts in bin 500,
  // while 4.0024 at 500.6 rounds to 501 and drops out.
  const Case cases[] = {
      // k = 50 per unit.
      {"linear axis 0..10",
       {0, 0.009f, 0.011f, 1, 5, 9.995f, 10},
       0,
       10,
       0,
       10,
       false,
       false,
       {{0, 2}, {1, 1}, {50, 1}, {250, 1}, {500, 2}}},
      // k = 0.5: positions 0.5, 1.5 and 2.5 go to the even bins 0, 2 and 2.
      {"linear axis ties to even", {1, 3, 5}, 0, 1000, 0, 1000, false, false, {{0, 1}, {2, 2}}},
      // k = 500 / sqrt(100) = 50.
      {"square-root axis",
       {0, 1, 4, 25, 100},
       0,
       100,
       0,
       100,
       true,
       false,
       {{0, 1}, {50, 1}, {100, 1}, {250, 1}, {500, 1}}},
      // s0 = 2, k = 500 / (10 - 2) = 62.5; 9 lies at 62.5 and goes to the even 62; 3 is below black.
      {"square-root axis following the levels",
       {0, 3, 4, 9, 16, 100},
       0,
       100,
       4,
       100,
       true,
       true,
       {{0, 1}, {62, 1}, {125, 1}, {500, 1}}},
      // Black 2, white 4: k = 250; below black not counted, half a bin past white still in bin 500.
      {"linear axis following the levels",
       {1.99f, 2, 3, 4, 4.0016f, 4.0024f},
       0,
       10,
       2,
       4,
       false,
       true,
       {{0, 1}, {250, 1}, {500, 2}}},
  };
  // Both counting paths must give the same hand-worked bins, including the ties that go to the
  // even bin.
  for (bool plain : {true, false}) {
    ForcePlainPaths(plain);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " vector"));
      MakeSlot(1, {c.values});
      SetAxis(1, c.low, c.high, c.black, c.white, c.sqrtAxis, c.follow);
      ComputeHistogram(1, false, false);
      EXPECT_EQ(Bins(1, 1), c.bins);
    }
  }
}

TEST_F(HistogramTest, ConstantImageFallsInBinZero) {
  // Every value equals the start of the axis, so its distance is 0 and all 12 pixels meet in bin
  // 0, whatever the scale.
  MakeSlot(1, {std::vector<float>(12, 7.0f)});
  ComputeHistogram(1, true, true);
  EXPECT_EQ(Bins(1, 1), (std::map<int, int>{{0, 12}}));
  EXPECT_EQ(Ds(1).MaxBinCount, 12);
}

TEST_F(HistogramTest, FaintDataKeepTheirLevelsAxisAndCurveSteps) {
  // Data whose range lies below the display's gaps (0.001 between black and white, 0.0001
  // between curve points) take the gaps scaled by their range: the levels stay inside the
  // data and the bins spread. A range of 0 or of 0.001 and more keeps the plain gaps.
  struct Case {
    const char *name;
    float base, range;
    float levelGap; // expected
  };
  // The expected gap is the range times 0.001, so a range of 1e-6 gives 1e-9. For the constant
  // image the product would be 0 and black and white would coincide, hence the plain 0.001.
  const Case cases[] = {
      {"flux of 1e-18", 1e-18f, 1e-18f, 1e-21f},
      {"micro", 2e-6f, 1e-6f, 1e-9f},
      {"unit", 0.0f, 1.0f, 0.001f},
      {"constant", 7.0f, 0.0f, 0.001f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> ramp(1000);
    // Dividing by 999, the last index, makes the ramp reach both base and base + range.
    for (size_t i = 0; i < ramp.size(); ++i)
      ramp[i] = c.base + c.range * static_cast<float>(i) / 999.0f;
    MakeSlot(1, {ramp}, 100);
    ResetDisplaySettings(1, 0);
    ComputeHistogram(1, true, true);
    AutoLevels(1, false);
    // The levels have moved since the first count, so the bins are counted again; both flags are
    // false to keep what AutoLevels has just set.
    ComputeHistogram(1, false, false);
    const TDisplayGaps gaps = DisplayGapsOf(1);
    EXPECT_FLOAT_EQ(gaps.Level, c.levelGap);
    EXPECT_FLOAT_EQ(gaps.Point, c.levelGap / 10);
    const TChannelLevels &b = Ds(1).Channels[0];
    if (c.range == 0) {
      EXPECT_NEAR(b.White - b.Black, 0.001f, 1e-6f);
      // Equal values can fill only one bin, and the percentile and curve checks below need a range
      // above 0, so this case ends here.
      EXPECT_EQ(Bins(1, 1).size(), 1u);
      continue;
    }
    // The percentiles of the data, not a white point pushed far above them.
    EXPECT_GE(b.Black, c.base);
    EXPECT_LE(b.White, c.base + c.range);
    EXPECT_GT(b.White - b.Black, 0.99f * c.range);
    // An axis 0.001 wide would place data with a range of 1e-6 within 500 / 0.001 * 1e-6 = 0.5
    // bins, all of them in bin 0. With the scaled gap the 1000 values spread over more than 400
    // bins.
    EXPECT_GT(Bins(1, 1).size(), 400u);
    // The curve points of the curve mode keep their order at this scale.
    for (size_t i = 1; i < b.CurvePoints.size(); ++i)
      EXPECT_GT(b.CurvePoints[i].X, b.CurvePoints[i - 1].X);
    EXPECT_LT(b.CurvePoints[4].X, b.White);
  }
}

TEST_F(HistogramTest, NoDataNanAndInfinityNeverReachTheBins) {
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "vector");
    ForcePlainPaths(plain);
    const std::vector<float> values{NoData, NaN, -NaN, Inf, -Inf, 1e30f, -1e30f, 0, 10, 5, NoData, NaN};
    MakeSlot(1, {values});
    // UpdateMinMax lowers huge values in place; here the plane keeps them.
    SlotImage[1].Planes[1] = values;
    // The limits are set to the ordinary values 0 to 10 to agree with the axis below.
    // ClampDisplayLevels widens a range that is narrower than the data, and 1e30 as maximum would
    // squeeze those values together.
    SlotImage[1].MinValue = 0;
    SlotImage[1].MaxValue = 10;
    SetAxis(1, 0, 10, 0, 10, false, false);
    ComputeHistogram(1, false, false);
    EXPECT_EQ(Bins(1, 1), (std::map<int, int>{{0, 1}, {250, 1}, {500, 1}}));
    // Cell 0 takes NaN and what lies below the axis, and cell 502 takes what lies above it. With
    // the three values in the bins, 7 + 3 + 2 accounts for all 12.
    const THistogram &h = Ds(1).Histogram[1];
    // The guard cells take what lies off the axis: everything is counted somewhere.
    EXPECT_EQ(h[0], 7);   // NoData x2, NaN x3, -inf, -1e30
    EXPECT_EQ(h[502], 2); // +inf, 1e30
    EXPECT_EQ(h[503], 0);
    // The same on the square-root axis, where the root of a negative value is NaN.
    Ds(1).SqrtAxis = true;
    ComputeHistogram(1, false, false);
    // With k = 500 / sqrt(10) the values 0, 5 and 10 go to bins 0, 354 and 500, so they still fill
    // three bins.
    EXPECT_EQ(Bins(1, 1).size(), 3u);
    // Only the sum of the two guard cells is fixed here: 12 values less the 3 in the bins leave 9.
    EXPECT_EQ(Ds(1).Histogram[1][0] + Ds(1).Histogram[1][502], 9);
  }
}

TEST_F(HistogramTest, MaxBinCountOverAllPlanes) {
  MakeSlot(1, {{1, 2, 3, 4}, {4, 4, 4, 1}, {1, 2, 2, 3}});
  ComputeHistogram(1, true, true);
  // The maximum comes from the second plane, where the value 4 occurs three times; the first plane
  // has no repeated value and the third has one pair.
  EXPECT_EQ(Ds(1).MaxBinCount, 3);
  for (int p = 1; p <= 3; ++p) {
    int total = 0;
    for (auto [bin, n] : Bins(1, p))
      total += n;
    // Bins leaves out the guard cells, so a total of 4 shows that no pixel fell off the axis in
    // this plane.
    EXPECT_EQ(total, 4) << p;
  }
}

TEST_F(HistogramTest, UnusableSlotsAreLeftAlone) {
  MakeSlot(SlotLimit + 1, {{1, 2}});
  // The three slots fail for different reasons: a negative index, an unused slot, and a filled
  // slot above the limit. The marker 77 would change if one of them were counted after all.
  for (int slot : {-1, 5, SlotLimit + 1}) {
    SCOPED_TRACE(slot);
    Ds(5).MaxBinCount = 77;
    Ds(SlotLimit + 1).MaxBinCount = 77;
    ComputeHistogram(slot, true, true);
    EXPECT_EQ(Ds(5).MaxBinCount, 77);
    EXPECT_EQ(Ds(SlotLimit + 1).MaxBinCount, 77);
  }
  // Slot 0 is counted.
  MakeSlot(0, {{1, 2, 2}});
  SlotImage[0].MinValue = 1;
  SlotImage[0].MaxValue = 2;
  ComputeHistogram(0, true, false);
  EXPECT_EQ(Ds(0).MaxBinCount, 2);
}

TEST_F(HistogramTest, BlackAtZeroOptionMovesTheAxisStart) {
  struct Case {
    float min, max, rangeLow;
  };
  // The option only lowers the start of the axis. Data from 5 to 9 get a start at 0, while data
  // from -3 keep -3, because a start at 0 would put the negative pixels off the axis.
  const Case cases[] = {{5, 9, 0}, {-3, 9, -3}};
  OptionFlags[OptionBlackAlwaysZero] = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.min);
    MakeSlot(1, {{c.min, c.max}});
    ComputeHistogram(1, true, true);
    EXPECT_EQ(Ds(1).RangeLow, c.rangeLow);
    EXPECT_LE(Ds(1).Channels[0].Black, 0);
  }
}

TEST_F(HistogramTest, CurvePointsAreSeparatedAndRising) {
  struct Case {
    const char *name;
    float black, white;
    std::array<float, 5> x;
  };
  const Case cases[] = {
      {"coinciding points", 0, 10, {5, 5, 5, 5, 5}},
      {"points past white", 0, 10, {1, 2, 30, 40, 50}},
      // At 65535 a step of 0.0001 vanishes in a float; the points must still rise.
      {"large values", 60000, 65535, {65535, 65535, 65535, 65535, 65535}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(1, {{c.black, c.white}});
    SetAxis(1, c.black, c.white, c.black, c.white, false, false);
    TChannelLevels &lv = Ds(1).Channels[0];
    for (size_t i = 0; i < 5; ++i)
      lv.CurvePoints[i].X = c.x[i];
    // The points are overwritten after SetAxis, which lays them out evenly, so this call meets
    // them in the wrong places and has to put them in order.
    ComputeHistogram(1, false, false);
    EXPECT_GE(lv.CurvePoints[0].X, lv.Black);
    for (size_t i = 1; i < 5; ++i)
      EXPECT_GT(lv.CurvePoints[i].X, lv.CurvePoints[i - 1].X) << i;
    // The end of the curve must lie above the fifth point and still inside the axis. In the last
    // case all points start at white, which is also the top of the axis, and neighbouring floats
    // there are about 0.004 apart, so room for the steps has to be made.
    EXPECT_GT(lv.CurveEnd.X, lv.CurvePoints[4].X);
    EXPECT_LE(lv.CurveEnd.X, Ds(1).RangeHigh);
    // Only the case at 5 checks the size of the step, since 0.0001 can be represented well there.
    if (c.x[0] == 5) {
      EXPECT_NEAR(lv.CurvePoints[1].X - lv.CurvePoints[0].X, 0.0001f, 1e-6f);
    }
  }
}

TEST_F(HistogramTest, ClampKeepsCurvePointsRelativeToTheLevels) {
  MakeSlot(1, {{0, 1000}});
  SetAxis(1, 0, 1000, 100, 200, false, false);
  TChannelLevels &c = Ds(1).Channels[0];
  c.CurvePoints[1].X = 110; // 10 % of the way
  c.CurvePoints[3].X = 190; // 90 %
  // Only the levels move, so the clamp has to carry the points along. The point at 10 % goes to
  // 300 + 0.1 * 400 = 340 and the one at 90 % to 660, while the first keeps its place at one sixth
  // of the way.
  c.Black = 300;
  c.White = 700;
  ClampDisplayLevels(1, false);
  EXPECT_FLOAT_EQ(c.CurvePoints[1].X, 340);
  EXPECT_FLOAT_EQ(c.CurvePoints[3].X, 660);
  EXPECT_FLOAT_EQ(c.CurvePoints[0].X, 300 + 400.0f / 6);
  EXPECT_EQ(c.CurveStart.X, 300);
  EXPECT_EQ(c.CurveEnd.X, 700);
}

TEST_F(HistogramTest, ClampRestoresTheInvariants) {
  struct Case {
    const char *name;
    float min, max;
    float low, high, black, white;
    bool fitRange;
    float wantLow, wantHigh;
  };
  // A constant image needs white above black, normally by 0.001. At 70000 neighbouring floats are
  // about 0.008 apart, so adding 0.001 would change nothing and white has to move by a larger
  // step.
  const Case cases[] = {
      {"range widened to the data", -5, 50, 0, 10, 1, 9, false, -5, 50},
      {"fit shrinks a range wider than data and levels", 0, 50, -100, 500, 1, 9, true, 0, 50},
      {"fit keeps levels outside the data", 0, 50, -100, 500, -20, 90, true, -20, 90},
      {"white below black", 0, 50, 0, 50, 30, 20, false, 0, 50},
      {"constant image", 7, 7, 7, 7, 7, 7, true, 7, 7.001f},
      {"constant image at large values", 70000, 70000, 70000, 70000, 70000, 70000, true, 70000, 70000.01f},
      {"NaN levels", 0, 50, NaN, NaN, NaN, NaN, true, 0, 50},
      {"infinite levels", 0, 50, -Inf, Inf, -Inf, Inf, true, 0, 50},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeSlot(1, {{c.min, c.max}});
    // A valid axis is set first so that the curve points start out finite. The broken levels are
    // then written directly and copied, so each channel enters the clamp with the same fault.
    SetAxis(1, 0, 1, 0, 1, false, false);
    TDisplaySettings &ds = Ds(1);
    ds.RangeLow = c.low;
    ds.RangeHigh = c.high;
    ds.Channels[0].Black = c.black;
    ds.Channels[0].White = c.white;
    CopyDisplayChannelSettings(1);
    ClampDisplayLevels(1, c.fitRange);
    for (const TChannelLevels &b : ds.Channels) {
      EXPECT_TRUE(std::isfinite(b.Black) && std::isfinite(b.White));
      EXPECT_GT(b.White, b.Black);
      EXPECT_GE(b.Black, ds.RangeLow);
      EXPECT_LE(b.White, ds.RangeHigh);
      for (const TCurvePoint &p : b.CurvePoints)
        EXPECT_TRUE(std::isfinite(p.X));
    }
    EXPECT_FLOAT_EQ(ds.RangeLow, c.wantLow);
    // The tolerance of 0.01 leaves room for one float step at 70000, where the exact upper end
    // depends on rounding.
    EXPECT_NEAR(ds.RangeHigh, c.wantHigh, 0.01f);
  }
}

// ---- Twins ----

TEST_F(HistogramTest, CountingTwinsAgreeOnEveryCell) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<float> value(-20.0f, 120.0f);
  std::vector<float> data(80);
  const float specials[] = {NoData, NaN,  Inf, -Inf, 0.0f, -0.0f, 100.0f, std::numeric_limits<float>::max(),
                            1e-40f, 50.0f};
  // Every fifth value, beginning with index 3, is taken from the special ones. The 80 values hold
  // 16 such places, so each of the ten special values occurs at least once among random values on
  // and off the axis.
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = (i % 5 == 3) ? specials[(i / 5) % std::size(specials)] : value(rng);
  TDisplaySettings ds;
  ds.RangeLow = 0;
  ds.RangeHigh = 100;
  TChannelLevels lv;
  lv.Black = 10;
  lv.White = 60;
  struct Axis {
    const char *name;
    bool sqrtAxis, follow;
    float white;
  };
  // The last row sets white equal to black, so the span that the scale divides by is 0. Both twins
  // must still agree there and count each value.
  const Axis axes[] = {{"linear", false, false, 60},
                       {"linear following levels", false, true, 60},
                       {"square root", true, false, 60},
                       {"square root following levels", true, true, 60},
                       {"white at black", true, true, 10}};
  for (const Axis &a : axes) {
    ds.SqrtAxis = a.sqrtAxis;
    ds.RangeFollowsLevels = a.follow;
    lv.White = a.white;
    const THistogramAxis axis = HistogramAxisFor(ds, lv);
    // Starts 0 to 3 move the data by one float each, which covers every position of a float within
    // a 16-byte vector. Widths from 0 to 67 cover the empty row, rows shorter than a vector and
    // every remainder after whole vectors.
    for (size_t start = 0; start < 4; ++start)
      for (size_t width = 0; width + start <= 67 + 4 && width <= 67; ++width) {
        SCOPED_TRACE(std::string(a.name) + " start " + std::to_string(start) + " width " + std::to_string(width));
        std::array<std::int64_t, HistogramCountedCells> plain{}, vector{};
        CountHistogramPlain(data.data() + start, width, axis, plain.data());
        CountHistogramSse(data.data() + start, width, axis, vector.data());
        // Stopping at the first difference keeps one faulty cell from being reported for all the
        // following starts and widths.
        ASSERT_EQ(plain, vector);
        std::int64_t total = 0;
        for (std::int64_t n : plain)
          total += n;
        // The sum equals the width only if each value, NaN and infinity included, lands in exactly
        // one cell.
        ASSERT_EQ(total, static_cast<std::int64_t>(width));
      }
  }
}

TEST_F(HistogramTest, PlanesCountedSideBySideGiveTheSameHistograms) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> value(-10.0f, 1000.0f);
  std::vector<std::vector<float>> planes(3, std::vector<float>(1024 * 1024));
  for (auto &plane : planes)
    for (float &v : plane)
      v = rng() % 97 == 0 ? NoData : value(rng);
  MakeSlot(1, planes, 1024);
  ComputeHistogram(1, true, true);
  // This is a copy, not a reference, so it survives the clearing below. Without the clearing, a
  // second count that did nothing would still compare equal.
  const auto serial = Ds(1).Histogram;
  UseMultiCore = true;
  Ds(1).Histogram = {};
  ComputeHistogram(1, true, true);
  // The fixture does not restore this global switch, so the test turns it off itself.
  UseMultiCore = false;
  EXPECT_EQ(Ds(1).Histogram, serial);
  std::int64_t total = 0;
  // The sum includes the guard cells, because NoData and the values off the axis must be accounted
  // for as well.
  for (int c = 0; c < HistogramCountedCells; ++c)
    total += serial[2][static_cast<size_t>(c)];
  EXPECT_EQ(total, 1024 * 1024);
}

// ---- Automatic levels ----

TEST_F(HistogramTest, AutoLevelsGammaRules) {
  std::vector<float> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[static_cast<size_t>(i)] = static_cast<float>(i);
  std::vector<float> wide(ramp);
  for (float &v : wide)
    v *= 100;
  struct Case {
    const char *name;
    const std::vector<float> *values;
    const char *file;
    bool autoGamma, keepGamma;
    float gammaBefore;
    bool expectAutomatic; // else the expected gamma is expectGamma
    float expectGamma;
  };
  // Gamma is worked out only when the option is on and the image does not count as 8-bit. The same
  // ramp from 0 to 255 gives gamma 1 as a JPEG but an automatic gamma with a FITS extension. In
  // the other cases gamma becomes 1, or stays as it was if it is to be kept.
  const Case cases[] = {
      {"8-bit JPEG", &ramp, "/bilder/mond.jpg", true, false, 2.2f, false, 1.0f},
      {"8-bit JPEG keeps its gamma", &ramp, "/bilder/mond.jpg", true, true, 2.2f, false, 2.2f},
      {"FITS extension", &ramp, "/bilder/mond.fts", true, false, 2.2f, true, 0},
      {"more than 8 bits", &wide, "/bilder/mond.tif", true, false, 2.2f, true, 0},
      {"option off", &wide, "/bilder/mond.fit", false, false, 2.2f, false, 1.0f},
      {"option off keeps gamma", &wide, "/bilder/mond.fit", false, true, 0.7f, false, 0.7f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OptionFlags[OptionAutoGamma] = c.autoGamma ? 1 : 0;
    MakeSlot(1, {*c.values}, 16);
    SlotFileName[1] = c.file;
    ResetDisplaySettings(1, 0);
    // The bins are counted first because the automatic gamma is derived from them. The values set
    // afterwards differ from the expected results, so a change made by AutoLevels is visible.
    ComputeHistogram(1, false, false);
    Ds(1).Channels[0].Gamma = c.gammaBefore;
    Ds(1).Channels[0].Rounded = false;
    Ds(1).Dirty = false;
    AutoLevels(1, c.keepGamma);
    const TChannelLevels &lv = Ds(1).Channels[0];
    if (c.expectAutomatic) {
      EXPECT_GE(lv.Gamma, 1.0f);
      EXPECT_LE(lv.Gamma, 5.0f);
      EXPECT_TRUE(lv.Rounded);
    } else {
      EXPECT_EQ(lv.Gamma, c.expectGamma);
      // The flag follows the gamma: it is set when AutoLevels writes a new value and stays false
      // when the old gamma is kept.
      EXPECT_EQ(lv.Rounded, !c.keepGamma);
    }
    EXPECT_TRUE(Ds(1).Dirty);
    // Only the first channel was given the old gamma, so equality shows that the result was passed
    // on to all channels.
    EXPECT_TRUE(DisplayChannelsEqual(1));
  }
}

TEST_F(HistogramTest, AutoLevelsTakesPercentilesOfTheBrightnessPlane) {
  // 1000 values 0..999 in the green plane; red ten times brighter.
  std::vector<float> green(1000), red(1000);
  for (int i = 0; i < 1000; ++i) {
    green[static_cast<size_t>(i)] = static_cast<float>(i);
    red[static_cast<size_t>(i)] = 10.0f * i;
  }
  MakeSlot(1, {red, green, green}, 100);
  ResetDisplaySettings(1, 0);
  Ds(1).SeparateChannel = 1; // red is being edited
  AutoLevels(1, false);
  const TChannelLevels &lv = Ds(1).Channels[0];
  // 0.2 % and 99.95 % of 0..999, within the 65000-bin resolution of the percentile search.
  EXPECT_NEAR(lv.Black, 2, 1.5);
  EXPECT_NEAR(lv.White, 999, 1.5);
  EXPECT_EQ(Ds(1).RangeLow, 0);
  // The axis covers all planes, so it ends at red's maximum of 9990 although white comes from
  // green. The channel being edited must neither decide the levels nor be changed.
  EXPECT_EQ(Ds(1).RangeHigh, 9990);
  EXPECT_EQ(Ds(1).SeparateChannel, 1);

  // YUV images measure plane 1.
  MakeSlot(2, {green, red, red}, 100, 1);
  ResetDisplaySettings(2, 0);
  AutoLevels(2, false);
  // Here the ramp up to 999 is in plane 1 and the ten times brighter data in planes 2 and 3, so a
  // white near 999 can only come from plane 1.
  EXPECT_NEAR(Ds(2).Channels[0].White, 999, 1.5);
  EXPECT_TRUE(DisplayChannelsEqual(2));
}

TEST_F(HistogramTest, AutoLevelsEdgeCases) {
  OptionFlags[OptionBlackAlwaysZero] = 1;
  MakeSlot(1, {{5, 6, 7, 8}});
  AutoLevels(1, false);
  EXPECT_EQ(Ds(1).Channels[0].Black, 0);
  EXPECT_EQ(Ds(1).RangeLow, 0);
  OptionFlags[OptionBlackAlwaysZero] = 0;
  // All percentiles of a constant image coincide, so white is set 0.001 above black, and the axis
  // has to reach that far too.
  MakeSlot(1, std::vector<std::vector<float>>{std::vector<float>(9, 3.0f)});
  AutoLevels(1, false);
  EXPECT_FLOAT_EQ(Ds(1).Channels[0].White, Ds(1).Channels[0].Black + 0.001f);
  EXPECT_GE(Ds(1).RangeHigh, Ds(1).Channels[0].White);
  // An unused slot is left alone.
  Ds(7).Channels[0].Black = 42;
  AutoLevels(7, false);
  EXPECT_EQ(Ds(7).Channels[0].Black, 42);
}

TEST_F(HistogramTest, AutoLevelsRecountsAFollowingHistogramOnlyWhenShown) {
  std::vector<float> values(100);
  for (int i = 0; i < 100; ++i)
    values[static_cast<size_t>(i)] = static_cast<float>(i);
  for (bool shown : {false, true}) {
    SCOPED_TRACE(shown);
    MakeSlot(1, {values});
    ResetDisplaySettings(1, 0);
    Ds(1).RangeFollowsLevels = true;
    // With the bins and the maximum cleared, a count above 0 can only come from a recount within
    // AutoLevels.
    Ds(1).Histogram[1].fill(0);
    Ds(1).MaxBinCount = 0;
    HistogramWindowVisible = shown;
    AutoLevels(1, false);
    EXPECT_EQ(Ds(1).MaxBinCount > 0, shown);
  }
  HistogramWindowVisible = false;
}

// AutoGamma on a hand-filled histogram over the axis 0..500 (bin t = value t), black 0, white 500.
TEST_F(HistogramTest, AutoGammaFromTheDefinition) {
  // A gamma g maps position p to p^(1/g). F is the gamma that brings the bright position to 0.5,
  // and G the one that brings the median to 0.1. If either is at least 1 the harmonic mean is
  // taken, otherwise the plain mean. For 97 / 497 = 0.195, F is 2.36 and G is 0.71, which gives
  // about 1.09.
  const auto fromPositions = [](double bright, double median) {
    const double F = std::clamp(std::log2(bright) / std::log2(0.5), 0.5, 5.0);
    const double G = std::clamp(std::log2(median) / std::log2(0.1), 0.5, 5.0);
    const double g = (F >= 1 || G >= 1) ? 1 / (0.5 / F + 0.5 / G) : (F + G) / 2;
    return std::clamp(g, 1.0, 5.0);
  };
  struct Case {
    const char *name;
    std::map<int, int> bins;
    double expect;
  };
  // lo = 3, hi = 500: position(t) = (t - 3) / 497.
  const Case cases[] = {
      {"all in bin 100", {{100, 50}}, fromPositions(97.0 / 497, 97.0 / 497)},
      {"dark image", {{20, 90}, {300, 10}}, fromPositions(297.0 / 497, 17.0 / 497)},
      {"bright image", {{450, 50}}, 1.0},
      {"empty histogram", {}, 1.0},
      {"counts only outside lo..hi", {{1, 50}}, 1.0},
  };
  MakeSlot(1, {{0, 500}});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetAxis(1, 0, 500, 0, 500, false, false);
    Ds(1).Histogram[1].fill(0);
    for (auto [bin, n] : c.bins)
      Ds(1).Histogram[1][static_cast<size_t>(bin + 1)] = n;
    EXPECT_NEAR(AutoGamma(1, 0, 500), c.expect, 1e-5);
  }
}

TEST_F(HistogramTest, AutoGammaStaysWithinOneToFive) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> level(-50.0f, 600.0f);
  std::uniform_int_distribution<int> count(0, 1000);
  MakeSlot(1, {{0, 500}});
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const float b = level(rng), w = level(rng);
    // The two remainders run through all four combinations of linear or square-root axis, with and
    // without following the levels.
    SetAxis(1, 0, 500, b, w, round % 2 == 1, round % 4 >= 2);
    TDisplaySettings &ds = Ds(1);
    // Levels anywhere, even outside the axis and white below black.
    ds.Channels[0].Black = b;
    // Every seventh round has no span between black and white, and every fifth has an empty
    // histogram, so the limits are also tested where a division by 0 is near.
    ds.Channels[0].White = round % 7 == 0 ? b : w;
    CopyDisplayChannelSettings(1);
    for (int t = 0; t < HistogramBins; ++t)
      ds.Histogram[1][static_cast<size_t>(t + 1)] = round % 5 == 0 ? 0 : count(rng);
    // The two range arguments are random as well and may come in falling order.
    const float g = AutoGamma(1, level(rng), level(rng));
    EXPECT_GE(g, 1.0f);
    EXPECT_LE(g, 5.0f);
  }
}

// ---- Tone curve ----

TEST_F(HistogramTest, EvenlyLaidOutCurveIsLinear) {
  MakeSlot(1, {{0, 1}});
  SetAxis(1, 0, 1000, 100, 700, false, false);
  // Loading fills the shared curve that EvalDisplayCurve reads, so it has to come before the first
  // evaluation. Evenly spaced points give a straight line, so 400, halfway between 100 and 700,
  // gives 0.5.
  LoadDisplayCurve(1, 1);
  for (float x = 100; x <= 700; x += 7.5f)
    EXPECT_NEAR(EvalDisplayCurve(x), (x - 100) / 600.0, 1e-6) << x;
  // Outside the levels the curve holds its end values instead of continuing the line below 0 or
  // above 1.
  EXPECT_EQ(EvalDisplayCurve(50), 0.0);
  EXPECT_EQ(EvalDisplayCurve(900), 1.0);
  EXPECT_NEAR(EvalDisplayCurve(100), 0.0, 1e-9);
  EXPECT_NEAR(EvalDisplayCurve(700), 1.0, 1e-9);
}

TEST_F(HistogramTest, CurvePassesNearItsPointsAndRises) {
  TChannelLevels lv;
  lv.Black = 0;
  lv.White = 6;
  const float ys[] = {0.4f, 0.6f, 0.7f, 0.8f, 0.9f};
  for (int i = 0; i < 5; ++i)
    lv.CurvePoints[static_cast<size_t>(i)] = {static_cast<float>(i + 1), ys[i]};
  TDisplayCurve curve;
  curve.Load(lv);
  // Over a control point of evenly spaced points the quadratic B-spline takes
  // (y[i-1] + 6 y[i] + y[i+1]) / 8.
  EXPECT_NEAR(curve.Eval(2), (0.4 + 6 * 0.6 + 0.7) / 8, 1e-6);
  double previous = -1;
  for (float x = -1; x <= 7; x += 0.01f) {
    const double y = curve.Eval(x);
    // The walk begins below black and ends above white, so the joins with the flat ends are
    // checked too. The slack of 1e-12 allows for rounding in the doubles.
    EXPECT_GE(y, previous - 1e-12) << x;
    previous = y;
  }
}

TEST_F(HistogramTest, DegenerateCurvesStayFinite) {
  TChannelLevels lv;
  // Black, white and all points coincide, so every segment has a width of 0.
  lv.Black = 5;
  lv.White = 5;
  for (TCurvePoint &p : lv.CurvePoints)
    p = {5, 0.5f};
  TDisplayCurve curve;
  curve.Load(lv);
  for (float x : {4.0f, 5.0f, 6.0f, NaN, Inf, -Inf}) {
    const double y = curve.Eval(x);
    // A comparison with NaN is false, so this one condition rejects NaN as well as values outside
    // 0 to 1, even when x itself is NaN or infinite.
    EXPECT_TRUE(y >= 0 && y <= 1) << x;
  }
}

} // namespace
