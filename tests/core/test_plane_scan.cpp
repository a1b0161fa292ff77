// The plane pass: its twins agree bit for bit, its totals equal the separate routines it
// replaces (MinMaxFloats, CountHistogramPlain, PercentAbove, RegionHistogramPlain/Sse) on a
// table of planes, the value counts give the same totals as the pass, and the slot routines
// built on it give the same bytes on 1, 2 and 8 workers and the same display records as the
// separate steps.
#include "core/Cpu.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Sets the worker count for one scope. The destructor resets it even when a failed ASSERT leaves
// the test early, so the count does not leak into the next test.
struct Workers {
  explicit Workers(int n) { SetParallelWorkerCount(n); }
  ~Workers() { SetParallelWorkerCount(0); }
};

// Forces the plain code paths for one scope. The destructor switches the forcing off whatever was
// passed in, so guards of this type must not be nested.
struct PlainPaths {
  explicit PlainPaths(bool on) { ForcePlainPaths(on); }
  ~PlainPaths() { ForcePlainPaths(false); }
};

// A plane of w x h values: random in lo..hi with every kind of special value sprinkled in.
std::vector<float> MixedPlane(int w, int h, float lo, float hi, unsigned seed, int specialsEvery) {
  // The generator is seeded by the caller, so two calls with the same arguments give the same
  // plane and a failure can be repeated.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  const float specials[] = {NoData, NaN, Inf, -Inf, 2e18f, -0.0f, 0.0f, hi, lo, -1e9f, 1e18f};
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // An interval of 7 replaces about one value in seven with a special one. An interval of 0 gives
  // random values only, and the check for it comes first so that the remainder is not taken by
  // zero.
  for (std::size_t i = 0; i < v.size(); ++i)
    v[i] = specialsEvery > 0 && rng() % static_cast<unsigned>(specialsEvery) == 0
               ? specials[rng() % std::size(specials)]
               : value(rng);
  return v;
}

// The axis is built through the same function the display code uses, with the default settings of
// the first channel, so the tests count over axes the program can really produce.
THistogramAxis AxisOf(float rangeLow, float rangeHigh, bool sqrtAxis) {
  TDisplaySettings ds;
  ds.RangeLow = rangeLow;
  ds.RangeHigh = rangeHigh;
  ds.SqrtAxis = sqrtAxis;
  return HistogramAxisFor(ds, ds.Channels[0]);
}

// Every part of a pass at once: extremes, two axes, a share and quantile bins.
TScanPlan FullPlan(float lo, float hi, TQuantileRule rule) {
  TScanPlan plan;
  plan.Extremes = true;
  plan.Axes = 2;
  plan.Axis[0] = AxisOf(lo, hi, false);
  plan.Axis[1] = AxisOf(lo, hi, true);
  plan.Percent = true;
  // The threshold lies a fifth of the way up the range: for -20 to 120 it is -20 + 0.2 * 140 = 8,
  // so values fall on both sides of it.
  plan.Threshold = lo + 0.2f * (hi - lo);
  plan.Quantiles = rule;
  plan.QuantileMin = lo;
  plan.QuantileScale = QuantileScaleFor(lo, hi);
  return plan;
}

// Unlike ==, this treats -0.0 and 0.0 as different and two NaNs with the same pattern as equal.
bool SameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Compares two passes through what they report. Counts and bins are integers and must match
// exactly, without a tolerance. The checks do not stop at the first difference, so one run shows
// all the parts that disagree.
void ExpectSameTotals(const TPlaneScan &a, const TPlaneScan &b) {
  // Which of two equal zeros a pass meets first may differ; the extremes it reports may not.
  const TPlaneExtremes ea = ExtremesOf(a.Totals), eb = ExtremesOf(b.Totals);
  EXPECT_EQ(ea.Found, eb.Found);
  EXPECT_TRUE(SameBits(ea.Min, eb.Min)) << ea.Min << " " << eb.Min;
  EXPECT_TRUE(SameBits(ea.Max, eb.Max)) << ea.Max << " " << eb.Max;
  EXPECT_EQ(a.Totals.Cells, b.Totals.Cells);
  EXPECT_EQ(a.Totals.Valid, b.Totals.Valid);
  EXPECT_EQ(a.Totals.Above, b.Totals.Above);
  EXPECT_EQ(a.Totals.QuantileTotal, b.Totals.QuantileTotal);
  EXPECT_EQ(a.QuantileBins, b.QuantileBins);
}

// The planes every comparison runs on.
struct PlaneCase {
  const char *name;
  int w, h;
  // A function rather than a stored plane, because a pass writes lowered values back and each
  // comparison needs fresh data.
  std::function<std::vector<float>()> make;
  float axisLo, axisHi; // the display range the histograms are counted over
};

std::vector<PlaneCase> PlaneCases() {
  return {
      {"random with specials", 97, 31, [] { return MixedPlane(97, 31, -50.0f, 5000.0f, 1, 7); }, -50.0f, 5000.0f},
      {"wide range, few specials", 640, 3, [] { return MixedPlane(640, 3, -1e6f, 1e7f, 2, 101); }, 0.0f, 1e6f},
      {"no data only", 9, 5, [] { return std::vector<float>(45, NoData); }, 0.0f, 1.0f},
      {"NaN and infinities only", 3, 4,
       [] { return std::vector<float>{NaN, Inf, -Inf, NaN, Inf, -Inf, NaN, Inf, -Inf, NaN, Inf, -Inf}; }, 0.0f, 1.0f},
      {"constant", 300, 2, [] { return std::vector<float>(600, 7.0f); }, 7.0f, 7.0f},
      {"one pixel", 1, 1, [] { return std::vector<float>{42.5f}; }, 0.0f, 100.0f},
      {"one no-data pixel", 1, 1, [] { return std::vector<float>{NoData}; }, 0.0f, 1.0f},
      {"values above the clamp", 5, 2,
       [] { return std::vector<float>{3e18f, 1.5e18f, 1e18f, 5.0f, -3.0f, 2e38f, Inf, 0.5f, NoData, 1e17f}; }, -3.0f,
       1e18f},
      {"integers 0..255", 256, 8,
       [] {
         // 37 and 256 share no factor, so each row of 256 pixels holds every value from 0 to 255
         // once, in mixed order: 0, 37, 74 and so on, with pixel 7 giving 259 - 256 = 3.
         std::vector<float> v(256 * 8);
         for (std::size_t i = 0; i < v.size(); ++i)
           v[i] = static_cast<float>((i * 37) % 256);
         return v;
       },
       0.0f, 255.0f},
  };
}

} // namespace

// ---- Twins ----

TEST(PlaneScan, TwinsAgreeOnEveryPartAndWidth) {
  std::vector<float> source = MixedPlane(700, 1, -20.0f, 120.0f, 7, 5);
  for (const TQuantileRule rule : {TQuantileRule::None, TQuantileRule::Trunc, TQuantileRule::Round}) {
    // Parts 0 to 3 switch on the extremes, one axis, both axes and the share above the threshold,
    // one at a time. Part 4 leaves the full plan as it is. The quantile rule comes from the outer
    // loop and applies to all five.
    for (int part = 0; part < 5; ++part) {
      TScanPlan plan = FullPlan(-20.0f, 120.0f, rule);
      // One part at a time, then all of them.
      if (part < 4) {
        plan.Extremes = part == 0;
        plan.Axes = part == 1 ? 1 : part == 2 ? 2 : 0;
        plan.Percent = part == 3;
      }
      // Starts 1 and 3 move the row off a 16-byte boundary, and widths that are not multiples of 4
      // leave a remainder after the vector steps. The furthest row ends at 3 + 600 = 603 of 700
      // floats, so a write past its end lands in the buffer and is seen.
      for (std::size_t start : {std::size_t{0}, std::size_t{1}, std::size_t{3}})
        for (std::size_t width : {0, 1, 3, 4, 5, 11, 255, 256, 257, 299, 600}) {
          SCOPED_TRACE("rule " + std::to_string(static_cast<int>(rule)) + " part " + std::to_string(part) + " start " +
                       std::to_string(start) + " width " + std::to_string(width));
          std::vector<float> a(source), b(source);
          TPlaneScan plain, vector;
          // The totals hold a bare pointer into the bins of the same scan. The bins must be sized
          // before the pointer is taken, since sizing them may move the storage. Without a rule no
          // bins are provided.
          if (rule != TQuantileRule::None) {
            plain.QuantileBins.assign(QuantileScanBins, 0);
            vector.QuantileBins.assign(QuantileScanBins, 0);
            plain.Totals.QuantileBins = plain.QuantileBins.data();
            vector.Totals.QuantileBins = vector.QuantileBins.data();
          }
          ScanRowPlain(a.data() + start, width, plan, plain.Totals);
          ScanRowSse(b.data() + start, width, plan, vector.Totals);
          ExpectSameTotals(plain, vector);
          // The clamp writes the same values back, and nothing outside the row.
          ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
          // Lowering large values belongs to the extremes part. A plan without it must leave the
          // row exactly as it was.
          if (!plan.Extremes) {
            ASSERT_EQ(std::memcmp(a.data(), source.data(), a.size() * sizeof(float)), 0);
          }
        }
    }
  }
}

// ---- Against the routines the pass replaces ----

TEST(PlaneScan, TotalsEqualTheSeparateRoutines) {
  for (const PlaneCase &c : PlaneCases()) {
    for (const bool plain : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " vector"));
      // The guard has to stand before the rule is read, because the current rule depends on the
      // path: Trunc on the plain one, Round on the vector one.
      PlainPaths paths(plain);
      const TQuantileRule rule = CurrentQuantileRule();
      ASSERT_EQ(rule, plain ? TQuantileRule::Trunc : TQuantileRule::Round);
      std::vector<float> ours = c.make();
      std::vector<float> ref = ours;
      // The separate steps in the order a load runs them: extremes (lowering values above
      // MaxFloatValue), then the rest on the lowered values.
      float min = 0, max = 0;
      // This call both finds the extremes and lowers the values in ref, so the reference counts
      // further down work on lowered data. The pass gets the untouched copy and has to reach the
      // same counts in one go.
      const bool found = MinMaxFloatsFound(ref.data(), c.w, c.h, c.w, min, max, !plain);
      TScanPlan plan = FullPlan(c.axisLo, c.axisHi, rule);
      // The quantile bins run from the extremes just found, not from the display range that
      // FullPlan put in. The histogram axes keep the display range.
      plan.QuantileMin = min;
      plan.QuantileScale = QuantileScaleFor(min, max);
      const TPlaneScan scan = ScanRect(ours.data(), c.w, c.h, c.w, plan, !plain);

      const TPlaneExtremes e = ExtremesOf(scan.Totals);
      EXPECT_EQ(e.Found, found);
      EXPECT_TRUE(SameBits(e.Min, min)) << e.Min << " " << min;
      EXPECT_TRUE(SameBits(e.Max, max)) << e.Max << " " << max;
      EXPECT_EQ(std::memcmp(ours.data(), ref.data(), ref.size() * sizeof(float)), 0);
      for (int a = 0; a < 2; ++a) {
        THistogramCells cells{};
        CountHistogramPlain(ref.data(), ref.size(), plan.Axis[static_cast<std::size_t>(a)], cells.data());
        EXPECT_EQ(scan.Totals.Cells[static_cast<std::size_t>(a)], cells) << "axis " << a;
      }
      EXPECT_EQ(scan.PercentAbove(), PercentAbove(ref.data(), static_cast<int>(ref.size()), plan.Threshold));
      std::vector<std::uint32_t> bins(QuantileBins, 0);
      const std::int64_t total =
          plain ? RegionHistogramPlain(ref.data(), c.w, c.h, c.w, plan.QuantileMin, plan.QuantileScale, bins.data())
                : RegionHistogramSse(ref.data(), c.w, c.h, c.w, plan.QuantileMin, plan.QuantileScale, bins.data());
      EXPECT_EQ(scan.Totals.QuantileTotal, total);
      // Only the length of the reference bins is compared. The scan's own array may be longer, but
      // must not be shorter.
      EXPECT_TRUE(std::equal(bins.begin(), bins.end(), scan.QuantileBins.begin()));
    }
  }
}

TEST(PlaneScan, StridedRectanglesSeeOnlyTheirRows) {
  std::vector<float> plane = MixedPlane(50, 40, 0.0f, 100.0f, 3, 9);
  std::vector<float> copy = plane;
  // The rectangle starts at float 5 * 50 + 7 = 257 and is 23 wide and 30 high with a stride of 50.
  // The same pixels copied out form a plane with a stride of 23. A value read from outside the
  // columns would make the totals differ.
  const TScanPlan plan = FullPlan(0.0f, 100.0f, TQuantileRule::Round);
  // Columns 7..29 of rows 5..34, read as a rectangle and copied out as a plane of its own.
  std::vector<float> inner;
  for (int y = 5; y < 35; ++y)
    inner.insert(inner.end(), copy.begin() + y * 50 + 7, copy.begin() + y * 50 + 30);
  ExpectSameTotals(ScanRect(plane.data() + 5 * 50 + 7, 23, 30, 50, plan, true),
                   ScanRect(inner.data(), 23, 30, 23, plan, true));
  // A stride of 5 cannot hold rows of 10, so nothing may be scanned. The lowest value then still
  // has its starting value, while the plane's ordinary values between 0 and 100 would have pulled
  // it far down.
  EXPECT_TRUE(ScanRect(plane.data(), 10, 3, 5, plan, true).Totals.Lo >= MaxFloatValue) << "stride below the width";
}

TEST(PlaneScan, ValueCountsGiveTheTotalsOfThePass) {
  // 16-bit samples with a scale and a no-data value, as a FITS reader sees them.
  std::vector<float> table(65536);
  // Sample 30000 becomes -2768 * 0.37 + 1000 = -24.16 and sample 34999 becomes 1825.47, so the
  // samples drawn below stay inside the plan's range of -500 to 2500. Sample 3 stands for no data.
  for (int s = 0; s < 65536; ++s)
    table[static_cast<std::size_t>(s)] = s == 3 ? NoData : static_cast<float>((s - 32768) * 0.37 + 1000.0);
  std::mt19937 rng(11);
  std::vector<std::uint64_t> counts(65536, 0);
  std::vector<float> plane(40000);
  // The plane and the counts are filled from the same draws, so the counts describe exactly these
  // 40000 pixels. About one in seven is the no-data sample.
  for (float &v : plane) {
    const std::size_t s = rng() % 7 == 0 ? 3 : 30000 + rng() % 5000;
    v = table[s];
    ++counts[s];
  }
  for (const TQuantileRule rule : {TQuantileRule::Trunc, TQuantileRule::Round}) {
    SCOPED_TRACE(static_cast<int>(rule));
    const TScanPlan plan = FullPlan(-500.0f, 2500.0f, rule);
    // The left side never sees the plane: it takes each table value as often as its count says.
    // The right side visits the pixels, and both must end with the same totals.
    ExpectSameTotals(ScanValueCounts(table.data(), counts.data(), counts.size(), plan),
                     ScanRect(plane.data(), 200, 200, 200, plan, true));
  }
}

// 517 rows divide evenly by neither 2 nor 8, so the rows cannot be shared out equally, and the
// joined totals still must not depend on the split.
TEST(PlaneScan, SameBytesOnOneTwoAndEightWorkers) {
  std::vector<float> source = MixedPlane(333, 517, -100.0f, 9000.0f, 5, 13);
  const TScanPlan plan = FullPlan(-100.0f, 9000.0f, TQuantileRule::Round);
  std::vector<TPlaneScan> results;
  for (const int n : {1, 2, 8}) {
    Workers workers(n);
    // Each run gets its own copy, since the pass may lower values and the next run would otherwise
    // start from changed data.
    std::vector<float> plane = source;
    results.push_back(ScanRect(plane.data(), 333, 517, 333, plan, true));
  }
  ExpectSameTotals(results[0], results[1]);
  ExpectSameTotals(results[0], results[2]);
}

// ---- Slot routines on the pass ----

namespace {

// Tests on the global slots, display settings and option flags. The flags are saved and restored
// around each test, and the slots are emptied before and after, so the order of the tests does not
// matter.
class PlaneScanSlotTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    saved_ = OptionFlags;
    // Both options are set to 0 so that flags left by other code cannot change the results. A test
    // that needs black at zero sets that flag itself.
    OptionFlags[OptionBlackAlwaysZero] = 0;
    OptionFlags[OptionAutoGamma] = 0;
  }
  void TearDown() override {
    ResetAllSlots();
    OptionFlags = saved_;
  }

  // Builds a slot from scratch. Assigning an empty image first drops the sizes and extremes of an
  // earlier case. The given planes count from 0 but are stored from index 1, and exactly three of
  // them make a colour image.
  static void MakeSlot(int slot, int w, int h, const std::vector<std::vector<float>> &planes) {
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img = FIT{};
    img.Width = w;
    img.Height = h;
    img.PlaneCount = static_cast<int>(planes.size());
    img.IsColor = planes.size() == 3;
    for (std::size_t p = 0; p < planes.size(); ++p)
      img.Planes[p + 1] = planes[p];
    SlotUsed[static_cast<std::size_t>(slot)] = true;
  }

  // Compares the whole record, histograms included, so a field added later is covered without a
  // change here.
  static bool SameRecord(const TDisplaySettings &a, const TDisplaySettings &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
  static bool SameExtremes(const FIT &a, const FIT &b) {
    return SameBits(a.MinValue, b.MinValue) && SameBits(a.MaxValue, b.MaxValue) &&
           std::memcmp(a.PlaneMin.data(), b.PlaneMin.data(), sizeof a.PlaneMin) == 0 &&
           std::memcmp(a.PlaneMax.data(), b.PlaneMax.data(), sizeof a.PlaneMax) == 0;
  }

private:
  decltype(OptionFlags) saved_{};
};

std::vector<float> IntegerPlane(int w, int h, int top, unsigned seed, bool withNoData) {
  std::mt19937 rng(seed);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  // The remainder by top + 1 includes the top value itself: 255 gives 0 to 255. With no-data
  // switched on, about one pixel in eleven is replaced.
  for (float &x : v)
    x = withNoData && rng() % 11 == 0 ? NoData : static_cast<float>(rng() % static_cast<unsigned>(top + 1));
  return v;
}

} // namespace

TEST_F(PlaneScanSlotTest, ResetDisplayAndHistogramEqualsTheTwoSteps) {
  struct Case {
    const char *name;
    int w, h, maxValue;
    std::vector<std::vector<float>> planes;
    bool blackAtZero;
  };
  const std::vector<Case> cases = {
      {"8-bit grey", 61, 17, 255, {IntegerPlane(61, 17, 255, 1, false)}, false},
      {"8-bit colour with transparent pixels",
       40,
       9,
       255,
       {IntegerPlane(40, 9, 255, 2, true), IntegerPlane(40, 9, 200, 3, true), IntegerPlane(40, 9, 255, 4, true)},
       false},
      {"16-bit grey, black at zero", 33, 33, 65535, {IntegerPlane(33, 33, 65535, 5, false)}, true},
      // Outside the nominal range the predicted axis does not hold: a second count.
      {"data above the full scale", 20, 5, 255, {MixedPlane(20, 5, -10.0f, 900.0f, 6, 0)}, false},
      {"all white", 8, 8, 255, {std::vector<float>(64, 255.0f)}, false},
      {"no valid pixel", 4, 4, 255, {std::vector<float>(16, NoData)}, false},
      {"values with fractions", 9, 3, 255, {MixedPlane(9, 3, 0.0f, 200.0f, 14, 0)}, false},
      {"one pixel", 1, 1, 65535, {std::vector<float>{12345.0f}}, false},
      {"no full scale", 30, 30, 0, {MixedPlane(30, 30, -5.0f, 70000.0f, 7, 13)}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OptionFlags[OptionBlackAlwaysZero] = c.blackAtZero ? 1 : 0;
    // Slots 1 and 2 get the same planes. Slot 1 goes through the two separate steps and serves as
    // the reference, slot 2 through the combined routine.
    MakeSlot(1, c.w, c.h, c.planes);
    MakeSlot(2, c.w, c.h, c.planes);
    // The settings must be reset before the histogram is computed, because the histogram is
    // counted over the display range they hold.
    ResetDisplaySettings(1, c.maxValue);
    ComputeHistogram(1, false, false);
    ResetDisplayAndHistogram(2, c.maxValue);
    EXPECT_TRUE(SameRecord(DisplaySettings[1], DisplaySettings[2]));
    EXPECT_TRUE(SameExtremes(SlotImage[1], SlotImage[2]));
    // From values counted row by row, as readers count them (the pass where they cannot).
    for (const bool everyRow : {true, false}) {
      MakeSlot(3, c.w, c.h, c.planes);
      TIntegerCounts counts;
      // Starting with at least 1 lets the case without a full scale, where the maximum is 0, use
      // the same path.
      counts.Start(static_cast<int>(c.planes.size()), std::max(c.maxValue, 1));
      // With everyRow false row 0 is left out, so the counts are incomplete and must not be used.
      // The result still has to equal the reference, which only a pass over the plane can give.
      // For the image of one pixel this means that no row is added at all.
      for (int p = 1; p <= static_cast<int>(c.planes.size()); ++p)
        for (int y = everyRow ? 0 : 1; y < c.h; ++y)
          counts.AddRow(p, SlotImage[3].Planes[static_cast<std::size_t>(p)].data() + y * c.w,
                        static_cast<std::size_t>(c.w));
      counts.ResetDisplayAndHistogram(3, c.maxValue);
      EXPECT_TRUE(SameRecord(DisplaySettings[1], DisplaySettings[3])) << "every row " << everyRow;
      EXPECT_TRUE(SameExtremes(SlotImage[1], SlotImage[3])) << "every row " << everyRow;
    }
    // The histograms are those of the old counting kernel over the final axes.
    const TDisplaySettings &ds = DisplaySettings[2];
    // Planes and their histograms count from 1 but channels from 0, so plane 1 is checked against
    // the axis of channel 0.
    for (int p = 1; p <= SlotImage[2].PlaneCount; ++p) {
      THistogramCells cells{};
      const Plane &plane = SlotImage[2].Planes[static_cast<std::size_t>(p)];
      CountHistogramPlain(plane.data(), plane.size(),
                          HistogramAxisFor(ds, ds.Channels[static_cast<std::size_t>(p - 1)]), cells.data());
      for (int k = 0; k < HistogramCountedCells; ++k)
        ASSERT_EQ(ds.Histogram[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)],
                  cells[static_cast<std::size_t>(k)])
            << "plane " << p << " cell " << k;
    }
  }
}

// The second plane holds no valid pixel, for which the stored extremes must be 0 and 1 rather than
// leftovers of the search.
TEST_F(PlaneScanSlotTest, UpdateMinMaxEqualsMinMaxFloatsOnEveryPlane) {
  const std::vector<std::vector<float>> planes = {
      MixedPlane(45, 20, -3.0f, 8.0f, 8, 5), std::vector<float>(900, NoData), MixedPlane(45, 20, 100.0f, 200.0f, 9, 0)};
  MakeSlot(1, 45, 20, planes);
  UpdateMinMax(1);
  const FIT &img = SlotImage[1];
  for (int p = 1; p <= 3; ++p) {
    // The search works on a copy because it lowers large values in place. That copy then also
    // shows what the slot's own plane must look like after the update.
    std::vector<float> copy = planes[static_cast<std::size_t>(p - 1)];
    float min = 0, max = 0;
    const bool found = MinMaxFloatsFound(copy.data(), 45, 20, 45, min, max, false);
    EXPECT_EQ(found ? min : 0.0f, img.PlaneMin[static_cast<std::size_t>(p)]);
    EXPECT_EQ(found ? max : 1.0f, img.PlaneMax[static_cast<std::size_t>(p)]);
    EXPECT_EQ(std::memcmp(copy.data(), img.Planes[static_cast<std::size_t>(p)].data(), copy.size() * sizeof(float)), 0);
  }
  // The overall extremes come from planes 1 and 3 only. The 0 and 1 of the empty plane are
  // placeholders and must not take part.
  EXPECT_EQ(img.MinValue, std::min(img.PlaneMin[1], img.PlaneMin[3]));
  EXPECT_EQ(img.MaxValue, std::max(img.PlaneMax[1], img.PlaneMax[3]));
}

TEST_F(PlaneScanSlotTest, StatisticsAreTheSameBytesOnOneTwoAndEightWorkers) {
  const std::vector<std::vector<float>> planes = {MixedPlane(257, 300, 0.0f, 4000.0f, 10, 17),
                                                  MixedPlane(257, 300, -10.0f, 300.0f, 11, 17),
                                                  MixedPlane(257, 300, 5.0f, 65535.0f, 12, 17)};
  std::vector<TDisplaySettings> records;
  std::vector<TQuantileLevels> quantiles;
  for (const int n : {1, 2, 8}) {
    Workers workers(n);
    // The slot is rebuilt for each worker count, so a run does not start from planes the one
    // before may have lowered.
    MakeSlot(1, 257, 300, planes);
    ResetDisplaySettings(1, 0);
    ComputeHistogram(1, true, true);
    AutoLevels(1, false);
    records.push_back(DisplaySettings[1]);
    TQuantileLevels q;
    // Slot 1, plane 3, columns 10 to 200 and rows 20 to 290, both ends included, for the 1 and 99
    // percent levels.
    RegionQuantiles(1, 3, 10, 200, 20, 290, 1.0f, 99.0f, q);
    quantiles.push_back(q);
  }
  for (std::size_t i = 1; i < records.size(); ++i) {
    EXPECT_TRUE(SameRecord(records[0], records[i])) << i;
    EXPECT_EQ(std::memcmp(&quantiles[0], &quantiles[i], sizeof(TQuantileLevels)), 0) << i;
  }
}

TEST_F(PlaneScanSlotTest, RegionQuantilesFollowTheirRuleOnBothPaths) {
  // The search of RegionQuantiles over bins counted by the old histogram passes.
  const auto reference = [](std::vector<float> data, int w, int x0, int x1, int y0, int y1, float pl, float ph,
                            bool vector) {
    float *origin = data.data() + x0 + y0 * w;
    // Both ends belong to the rectangle, so columns 40 to 40 are one column wide, and 13 to 77 are
    // 65.
    const int rw = x1 - x0 + 1, rh = y1 - y0 + 1;
    float min = 0, max = 0;
    MinMaxFloats(origin, rw, rh, w, min, max, vector);
    // The lower bound of 0.001 keeps a region with a single value from dividing by zero.
    const float scale = 65000.0f / std::max(max - min, 0.001f);
    std::vector<std::uint32_t> bins(QuantileBins, 0);
    const std::int64_t total = vector ? RegionHistogramSse(origin, rw, rh, w, min, scale, bins.data())
                                      : RegionHistogramPlain(origin, rw, rh, w, min, scale, bins.data());
    const auto at = [&](float p) {
      // The product is rounded first, and the division by 100 then drops the remainder. With 3705
      // valid pixels and 5 percent this is 18525 / 100 = 185. Another order of these steps can
      // shift the target by one.
      const std::int64_t target = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(total) * p)) / 100;
      int i = 0;
      // Percentages below 50 walk up from bin 0 until enough pixels are gathered; from 50 on the
      // walk goes down from the top bin until few enough remain. At 0 the target is 0, so bin 0 is
      // taken even when it is empty. At 100 the top bin is taken at once.
      if (p < 50) {
        std::int64_t acc = 0;
        for (i = 0; i < QuantileTopBin; ++i)
          if ((acc += bins[static_cast<std::size_t>(i)]) >= target)
            break;
      } else {
        std::int64_t c = total;
        for (i = QuantileTopBin; i > 0; --i)
          if ((c -= bins[static_cast<std::size_t>(i)]) <= target)
            break;
      }
      // Turns the bin number back into a pixel value by undoing the scale and adding the region's
      // minimum, so bin 0 gives the minimum itself.
      return static_cast<double>(i) / scale + min;
    };
    return std::make_pair(at(pl), at(ph));
  };
  const std::vector<float> plane = MixedPlane(120, 90, -40.0f, 7000.0f, 13, 9);
  struct Case {
    const char *name;
    int x0, x1, y0, y1;
    float pl, ph;
  };
  const Case cases[] = {{"whole", 0, 119, 0, 89, 0.2f, 99.95f},
                        {"inner rectangle", 13, 77, 4, 60, 5.0f, 50.0f},
                        {"one column", 40, 40, 0, 89, 10.0f, 90.0f},
                        {"ends", 0, 119, 0, 89, 0.0f, 100.0f}};
  for (const bool vector : {false, true})
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (vector ? " vector" : " plain"));
      // The guard is given the opposite of vector, so the routine and the reference take the same
      // path and share its rounding of bins.
      PlainPaths paths(!vector);
      MakeSlot(1, 120, 90, {plane});
      UpdateMinMax(1);
      TQuantileLevels levels;
      RegionQuantiles(1, 1, c.x0, c.x1, c.y0, c.y1, c.pl, c.ph, levels);
      const auto want = reference(plane, 120, c.x0, c.x1, c.y0, c.y1, c.pl, c.ph, vector);
      // The levels are compared without a tolerance, so a change in the order or precision of the
      // arithmetic shows up here even when the bin found is the same.
      EXPECT_EQ(levels.LowLevel, want.first);
      EXPECT_EQ(levels.HighLevel, want.second);
    }
}
