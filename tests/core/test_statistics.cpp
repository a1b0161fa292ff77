// Sorting, quantiles, robust means, extremes, noise estimates, histogram quantiles and
// the brightest-box search, with their vector twins.
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// Checks the float statistics against independent references: std::sort, sums in double and rules
// written out value by value. Where a plain and an SSE version exist, both get the same data and
// must agree bit for bit, or each is held to its own reference where their rules differ. Random
// data comes from fixed seeds, so a failure can be repeated. The slot tests work on the global
// image slots and switch versions with ForcePlainPaths, shared state that their fixture cleans up.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

bool SameBits(float a, float b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
// Without this overload double sums would be narrowed to float, and differences below float
// precision would pass unnoticed.
bool SameBits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Twin test data: noisy values around 1000 with the awkward ones sprinkled in.
std::vector<float> TwinData(std::size_t n, unsigned seed, bool withSpecials = true) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(1000.0f, 30.0f);
  // Values on both sides of the limits the functions test for: the no-data limit -1e9, the cap at
  // 1e18, both zeros, the infinities and NaN.
  static const float specials[] = {0.0f, -0.0f, NoData, NaN, 1e18f, 3e18f, Inf, -Inf, -1e9f, 65535.0f, -5.0f};
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = noise(rng);
    // About one value in seven is replaced. Without specials the extra draws are skipped, so one
    // seed gives different noise for the two settings of the flag.
    if (withSpecials && rng() % 7 == 0)
      v[i] = specials[rng() % std::size(specials)];
  }
  return v;
}

// ---- Log10Table ----

TEST(Statistics, Log10TableIsFilledBeforeMain) {
  // Nothing here fills the table, so its entries must be ready before the first test runs. The
  // index is the argument of the logarithm, and 1 must give exactly 0.
  EXPECT_EQ(Log10Table[1], 0.0f);
  EXPECT_FLOAT_EQ(Log10Table[10], 1.0f);
  EXPECT_FLOAT_EQ(Log10Table[1000], 3.0f);
  EXPECT_FLOAT_EQ(Log10Table[4096], static_cast<float>(std::log10(4096.0)));
}

// ---- Sorting and quantiles ----

TEST(Statistics, QuickSortFloatsSortsLikeStdSort) {
  std::mt19937 rng(5);
  for (int n : {1, 2, 3, 7, 64, 1000}) {
    // Sorted, reversed and mostly equal inputs are the classic hard cases for a quicksort's choice
    // of pivot and its partition step.
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE(std::to_string(n) + " kind " + std::to_string(kind));
      std::vector<float> v(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i)
        v[static_cast<size_t>(i)] = kind == 0   ? static_cast<float>(rng() % 1000)
                                    : kind == 1 ? static_cast<float>(i)          // sorted
                                    : kind == 2 ? static_cast<float>(n - i)      // reversed
                                                : static_cast<float>(rng() % 3); // many equal
      std::vector<float> expected = v;
      std::sort(expected.begin(), expected.end());
      // Both bounds are inclusive, hence n - 1; with n = 1 the range is the single element 0.
      QuickSortFloats(0, n - 1, v.data());
      EXPECT_EQ(v, expected);
    }
  }
}

TEST(Statistics, QuickSortFloatsSortsOnlyItsRangeAndSurvivesNaN) {
  std::vector<float> v = {9, 5, 4, 3, 1, 0};
  // Positions 1 to 4 are sorted while the 9 in front and the 0 behind stay, although both are out
  // of order.
  QuickSortFloats(1, 4, v.data());
  EXPECT_EQ(v, (std::vector<float>{9, 1, 3, 4, 5, 0}));
  // NaN has no order; the sort must still stay inside the range and keep every value.
  std::vector<float> w = {3, NaN, 1, NaN, 2, 0, NaN};
  QuickSortFloats(0, 6, w.data());
  // Three NaNs here and exactly 0, 1, 2, 3 below prove together that nothing was lost or doubled.
  // Where the NaNs end up, and whether the rest is in order around them, is left open.
  EXPECT_EQ(std::count_if(w.begin(), w.end(), [](float x) { return std::isnan(x); }), 3);
  std::vector<float> rest;
  for (float x : w)
    if (!std::isnan(x))
      rest.push_back(x);
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(rest, (std::vector<float>{0, 1, 2, 3}));
}

// The quantile sits at fraction * (count - 1) in sorted order and is interpolated between its
// neighbours: {0, 10} at 0.25 gives 2.5. The fraction has to be limited before it becomes an
// index, as 1e30 would not fit an int.
TEST(Statistics, QuantileCases) {
  struct Case {
    const char *name;
    std::vector<float> values;
    float fraction;
    float expected;
  };
  const Case cases[] = {
      {"median of three", {3, 1, 2}, 0.5f, 2.0f},
      {"top", {3, 1, 2}, 1.0f, 3.0f},
      {"bottom", {3, 1, 2}, 0.0f, 1.0f},
      {"empty", {}, 0.5f, NoData},
      {"single", {7}, 0.9f, 7.0f},
      {"interpolated", {0, 10}, 0.25f, 2.5f},
      {"fraction below 0 clamps", {3, 1, 2}, -0.5f, 1.0f},
      {"fraction above 1 clamps", {3, 1, 2}, 1.5f, 3.0f},
      {"NaN fraction is 0", {3, 1, 2}, NaN, 1.0f},
      {"huge fraction", {4, 8}, 1e30f, 8.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Quantile leaves its input sorted, so each function gets a fresh copy; otherwise
    // SelectQuantile would be tried on sorted data only.
    std::vector<float> v = c.values;
    EXPECT_EQ(Quantile(static_cast<int>(v.size()), v.data(), c.fraction), c.expected);
    if (v.size() > 1) {
      EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
    }
    std::vector<float> w = c.values;
    EXPECT_EQ(SelectQuantile(static_cast<int>(w.size()), w.data(), c.fraction), c.expected);
  }
  // The null pointer shows that a count below 1 has to return before the array is read.
  EXPECT_EQ(Quantile(-4, nullptr, 0.5f), NoData);
  EXPECT_EQ(SelectQuantile(-4, nullptr, 0.5f), NoData);
}

TEST(Statistics, SelectQuantileGivesTheSortedQuantile) {
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> value(-50.0f, 50.0f);
  for (int count : {2, 3, 6, 124, 768, 1000}) {
    // Many of these fall between two elements: 0.25 of 6 values is position 1.25, so the selection
    // must deliver both neighbours, not just one.
    for (float fraction : {0.0f, 0.2f, 0.25f, 0.3f, 0.5f, 0.9f, 1.0f}) {
      std::vector<float> v(static_cast<size_t>(count));
      for (float &x : v)
        x = std::nearbyint(value(gen)); // with ties
      std::vector<float> w = v;
      SCOPED_TRACE(std::to_string(count) + " " + std::to_string(fraction));
      // Exact equality is asked for, so both functions must choose the same two neighbours and
      // interpolate with the same rounding.
      EXPECT_EQ(SelectQuantile(count, w.data(), fraction), Quantile(count, v.data(), fraction));
    }
  }
}

// Only the index array is reordered; the values stay in place and are looked up through it. Equal
// values keep their order, so {5, 1, 5, 1} gives 1, 3, 0, 2.
TEST(Statistics, SortIndexByValues) {
  struct Case {
    const char *name;
    std::vector<float> values;
    std::vector<std::int32_t> index;
    std::vector<std::int32_t> expected;
  };
  const Case cases[] = {
      {"plain", {30, 10, 20}, {0, 1, 2}, {1, 2, 0}},
      {"equal values keep their order", {5, 1, 5, 1}, {0, 1, 2, 3}, {1, 3, 0, 2}},
      {"index subset", {9, 8, 7, 6, 5}, {4, 0, 2}, {4, 2, 0}},
      {"NaN last", {2, NaN, 1}, {0, 1, 2}, {2, 0, 1}},
      {"single left alone", {1, 0}, {1}, {1}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> index = c.index;
    // The count is the length of the index, not of the values. In the subset row the entries 4, 0,
    // 2 stand for 5, 9, 7 and come back as 4, 2, 0.
    SortIndexByValues(static_cast<int>(index.size()), c.values.data(), index.data());
    EXPECT_EQ(index, c.expected);
  }
  std::vector<std::int32_t> untouched = {2, 1, 0};
  const float values[] = {0, 1, 2};
  // Counts of zero and below must leave the index as it is.
  SortIndexByValues(0, values, untouched.data());
  SortIndexByValues(-5, values, untouched.data());
  EXPECT_EQ(untouched, (std::vector<std::int32_t>{2, 1, 0}));
}

// From three values on, one smallest and one largest are dropped: {1, 2, 3, 100} leaves 2 and 3,
// mean 2.5. One or two values are averaged in full, since dropping would leave nothing.
TEST(Statistics, MeanWithoutExtremes) {
  struct Case {
    const char *name;
    std::vector<float> values;
    float expected;
  };
  const Case cases[] = {
      {"drops largest and smallest", {1, 2, 3, 100}, 2.5f},
      {"none", {}, NoData},
      {"one", {4}, 4.0f},
      {"two", {4, 6}, 5.0f},
      {"three keeps the middle", {9, -1, 5}, 5.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MeanWithoutExtremes(static_cast<int>(c.values.size()), c.values.data()), c.expected);
  }
  EXPECT_EQ(MeanWithoutExtremes(-1, nullptr), NoData);
}

TEST(Statistics, SigmaClippedMean) {
  struct Case {
    const char *name;
    std::vector<float> values;
    float expected;
  };
  // An outlier widens the very deviation it is judged by: one among n - 1 equal values lies sqrt(n
  // - 1) deviations from the mean. With 20 tens that is about 4.5 (mean 57.1, deviation 210.8); a
  // much shorter stack would not let it stand out.
  std::vector<float> highOutlier(20, 10.0f);
  highOutlier.push_back(1000.0f);
  std::vector<float> lowOutlier(20, 10.0f);
  lowOutlier.push_back(-1000.0f);
  // Two opposite outliers hide each other a little: the mean stays at 9.4 but the deviation grows
  // to 125, which puts them 3.9 and 4.1 deviations away.
  std::vector<float> both(30, 10.0f);
  both.push_back(500.0f);
  both.push_back(-500.0f);
  std::vector<float> beyondTable(5000, 1.0f);
  // If this value survived, the mean would be about 201 instead of 1.
  beyondTable.push_back(1e6f);
  // Flats matched to one level: samples a few ADU apart at 9000. A float sum of squares
  // loses their variance; its floor then rejected every sample (no data).
  std::vector<float> nearlyEqual;
  // The values run from 9000 to 9003.5 with a variance of 1.3125, while their squares are near
  // 8.1e7, where neighbouring floats lie 8 apart. The expected mean is 9000 + 1.75.
  for (int k = 0; k < 8; ++k)
    nearlyEqual.push_back(9000.0f + 0.5f * static_cast<float>(k));
  const Case cases[] = {
      {"high outlier removed in step 4", highOutlier, 10.0f},
      {"low outlier removed in step 5", lowOutlier, 10.0f},
      {"one of each", both, 10.0f},
      {"constant stack", std::vector<float>(7, 5.0f), 5.0f},
      {"one value", {3.0f}, 3.0f},
      {"two values", {3.0f, 5.0f}, 4.0f},
      {"more frames than the table", beyondTable, 1.0f},
      {"nearly equal samples at a high level", nearlyEqual, 9001.75f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The variance output is optional, and null is a valid argument for it.
    EXPECT_FLOAT_EQ(SigmaClippedMean(static_cast<int>(c.values.size()), c.values.data(), nullptr), c.expected);
  }
  // Without outliers nothing is clipped: the result is the plain mean.
  const float spread[] = {1, 2, 3, 4, 5, 6};
  // No variance is negative, so a value left at -1 would show that nothing was written.
  float variance = -1.0f;
  EXPECT_FLOAT_EQ(SigmaClippedMean(6, spread, &variance), 3.5f);
  EXPECT_NEAR(variance, 35.0f / 12.0f, 1e-5f); // population variance of 1..6
  // After the high outlier is gone the rest is constant: the variance floor 0.001 remains.
  EXPECT_FLOAT_EQ(SigmaClippedMean(static_cast<int>(highOutlier.size()), highOutlier.data(), &variance), 10.0f);
  EXPECT_FLOAT_EQ(variance, 0.001f);
}

TEST(Statistics, SigmaClippedMeanOfNoValuesIsNoData) {
  float variance = 42.0f;
  EXPECT_EQ(SigmaClippedMean(0, nullptr, &variance), NoData);
  EXPECT_EQ(SigmaClippedMean(-3, nullptr, &variance), NoData);
  // Without values the variance is not written either, so a caller has to check for NoData before
  // using it.
  EXPECT_EQ(variance, 42.0f);
}

// ---- Extremes, means, shares ----

TEST(Statistics, MinMaxFloatsCases) {
  struct Case {
    const char *name;
    std::vector<float> values;
    // Without a valid value the range is reported as 0 to 1, not left unset.
    float min, max;
    bool found;
    std::vector<float> after;
  };
  const Case cases[] = {
      {"caps above 1e18", {5, NoData, 2e18f}, 5, 1e18f, true, {5, NoData, 1e18f}},
      {"only no-data", {NoData}, 0, 1, false, {NoData}},
      {"only capped values", {Inf, 3e18f}, 0, 1, false, {1e18f, 1e18f}},
      {"NaN skipped and kept", {NaN, -2, 7}, -2, 7, true, {NaN, -2, 7}},
      {"just above the no-data limit", {-9.9e8f, -1e9f}, -9.9e8f, -9.9e8f, true, {-9.9e8f, -1e9f}},
      {"negative zero reads as zero", {-0.0f, 0.0f}, 0.0f, 0.0f, true, {-0.0f, 0.0f}},
  };
  for (bool sse : {false, true}) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sse ? " sse" : " plain"));
      std::vector<float> v = c.values;
      // Neither -7 is an expected result, so the rows that find nothing prove that the outputs are
      // written even then.
      float mn = -7, mx = -7;
      const bool found =
          sse ? MinMaxFloatsSse(v.data(), static_cast<int>(v.size()), 1, static_cast<int>(v.size()), mn, mx)
              : MinMaxFloatsPlain(v.data(), static_cast<int>(v.size()), 1, static_cast<int>(v.size()), mn, mx);
      // Capped values count towards the maximum but do not make a range by themselves: {Inf, 3e18}
      // reports nothing found, although both elements are changed to 1e18.
      EXPECT_EQ(found, c.found);
      // Compared by bits because of the last row: the array keeps its -0.0f, but the reported
      // minimum has to be +0.0f.
      EXPECT_TRUE(SameBits(mn, c.min)) << mn;
      EXPECT_TRUE(SameBits(mx, c.max)) << mx;
      // The function also edits its input, writing 1e18 over larger values, so the array
      // afterwards is part of the result. NaN and no-data must stay as they were.
      for (size_t i = 0; i < v.size(); ++i)
        EXPECT_TRUE(SameBits(v[i], c.after[i])) << i;
    }
  }
}

TEST(Statistics, MinMaxFloatsTouchesOnlyTheRectangle) {
  // 3 x 2 rectangle of a 5-wide array: the columns outside keep their oversized values.
  std::vector<float> v = {1, 2, 3, 5e18f, 5e18f, 4, 5e18f, 6, 5e18f, 5e18f};
  float mn = 0, mx = 0;
  // Width 3, height 2, stride 5: the rectangle covers indices 0 to 2 and 5 to 7. Of the oversized
  // values only index 6 lies inside.
  MinMaxFloats(v.data(), 3, 2, 5, mn, mx, UseSSE);
  EXPECT_EQ(mn, 1.0f);
  EXPECT_EQ(mx, 1e18f);
  EXPECT_EQ(v[3], 5e18f);
  EXPECT_EQ(v[4], 5e18f);
  EXPECT_EQ(v[6], 1e18f);
  EXPECT_EQ(v[8], 5e18f);
  // An empty rectangle gives the neutral range 0 to 1 instead of the values left from the call
  // above.
  MinMaxFloats(v.data(), 0, 2, 5, mn, mx, UseSSE);
  EXPECT_EQ(mn, 0.0f);
  EXPECT_EQ(mx, 1.0f);
}

// Widths 0..67, one to three rows, gapless and strided, from aligned and unaligned
// starts: the twins must leave the same array and report the same bits.
TEST(Statistics, MinMaxAndMeanTwinsAgreeBitForBit) {
  unsigned seed = 1;
  // An SSE register holds four floats, so these widths pass through every remainder of a block,
  // from rows too short for one register to many full ones.
  for (int width = 0; width <= 67; ++width) {
    for (int height : {1, 3}) {
      // With gap 0 the rows join into one run, while a gap of 3 leaves columns between them that
      // must be neither read as data nor capped.
      for (int gap : {0, 3}) {
        // Four consecutive float offsets cover each position relative to a 16-byte boundary.
        for (int offset : {0, 1, 2, 3}) {
          SCOPED_TRACE("w " + std::to_string(width) + " h " + std::to_string(height) + " gap " + std::to_string(gap) +
                       " off " + std::to_string(offset));
          const int stride = width + gap;
          const std::vector<float> data = TwinData(static_cast<size_t>(offset + stride * height + 4), ++seed);
          std::vector<float> a = data, b = data;
          float minA = 0, maxA = 0, minB = 0, maxB = 0;
          const bool fa = MinMaxFloatsPlain(a.data() + offset, width, height, stride, minA, maxA);
          const bool fb = MinMaxFloatsSse(b.data() + offset, width, height, stride, minB, maxB);
          EXPECT_EQ(fa, fb);
          EXPECT_TRUE(SameBits(minA, minB)) << minA << " " << minB;
          EXPECT_TRUE(SameBits(maxA, maxB)) << maxA << " " << maxB;
          // Compares the whole buffers, including the elements before the start, the gaps and the
          // four spare ones behind, so a stray write by one version shows up.
          EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);

          // The mean of data without infinities, so that the sums stay finite.
          std::vector<float> m = TwinData(static_cast<size_t>(offset + stride * height + 4), seed, false);
          // Every fifth element is invalid, NaN and no-data in turn. Five shares no factor with
          // the four lanes, so over a longer row the holes wander through each lane.
          for (size_t i = 0; i < m.size(); i += 5)
            m[i] = (i / 5) % 2 ? NoData : NaN;
          float meanA = 0, meanB = 0;
          std::int32_t countA = 0, countB = 0;
          MeanOfFloats(m.data() + offset, width, height, stride, meanA, countA, false);
          MeanOfFloats(m.data() + offset, width, height, stride, meanB, countB, true);
          EXPECT_EQ(countA, countB);
          // Float addition depends on its grouping, so equal bits demand that the plain version
          // adds in the same order as the lanes of the vector version.
          EXPECT_TRUE(SameBits(meanA, meanB)) << meanA << " " << meanB;
        }
      }
    }
  }
}

TEST(Statistics, MeanOfFloatsCountsValidValuesOnly) {
  const float v[] = {1, NoData, 3, NaN, 5, 7, 100, 100};
  for (bool sse : {false, true}) {
    SCOPED_TRACE(sse);
    float mean = -1;
    std::int32_t count = -1;
    // 3 x 2 rectangle, stride 4: {1, NoData, 3} and {5, 7, 100}.
    MeanOfFloats(v, 3, 2, 4, mean, count, sse);
    // Valid are 1, 3, 5, 7 and 100, sum 116. The NaN at index 3 and the last 100 lie in the stride
    // gap and must not count.
    EXPECT_EQ(count, 5);
    EXPECT_FLOAT_EQ(mean, 116.0f / 5.0f);
    // A rectangle holding only no-data gives count 0 and mean 0 rather than a division by zero.
    MeanOfFloats(v + 1, 1, 1, 1, mean, count, sse);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(mean, 0.0f);
  }
  // Against a double reference on a larger plane.
  const std::vector<float> big = TwinData(100003, 9, false);
  double sum = 0;
  for (float x : big)
    sum += x;
  float mean = 0;
  std::int32_t count = 0;
  MeanOfFloats(big.data(), 100003, 1, 100003, mean, count, true);
  EXPECT_EQ(count, 100003);
  // The sum is near 1e8, where floats lie 8 apart; the tolerance leaves room for rounding in the
  // summation.
  EXPECT_NEAR(mean, sum / 100003, 0.05);
}

// The share is taken of the valid values only and cut to a whole number: two of three give 66, one
// of three gives 33. No valid value gives 0.
TEST(Statistics, PercentAbove) {
  struct Case {
    const char *name;
    std::vector<float> values;
    float threshold;
    std::int32_t expected;
  };
  const Case cases[] = {
      {"two of three valid", {NoData, 1, 5, 9}, 4, 66}, {"no valid value", {NoData, NaN}, 0, 0}, {"empty", {}, 0, 0},
      {"equal is not above", {4, 4, 5}, 4, 33},         {"all above", {1, 2}, -1e8f, 100},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PercentAbove(c.values.data(), static_cast<int>(c.values.size()), c.threshold), c.expected);
  }
}

// ---- Noise ----

// The estimate written out from its definition, in double, for either rule.
double NoiseReference(const std::vector<double> &samples, bool vectorRule) {
  // Works on differences between neighbours, so a slow change of level hardly counts as noise. The
  // first pass takes the mean square of all valid differences, and later passes leave out large
  // ones until the mean settles.
  const std::int64_t count = static_cast<std::int64_t>(samples.size());
  // These starting values are the result for fewer than six samples: sqrt(1 / 1.0001) / 1.1, about
  // 0.909.
  double m = 1, p = 1;
  if (count - 2 > 3) {
    // The vector rule takes whole groups of four pairs and leaves the tail out: 14 samples give 12
    // pairs, while the plain rule uses all 13.
    const std::int64_t pairs = vectorRule ? 4 * ((count - 2) / 4) : count - 1;
    // The rules part at exactly -1e9, which only the vector rule accepts. NaN fails both
    // comparisons.
    const auto valid = [&](double v) { return vectorRule ? v >= -1e9 : v > -1e9; };
    const auto pass = [&](bool useLimit, double limit, double fallback) {
      double sum = 0;
      std::int64_t n = 0;
      for (std::int64_t i = 0; i < pairs; ++i) {
        const double a = samples[static_cast<size_t>(i)], b = samples[static_cast<size_t>(i + 1)];
        // One invalid sample costs both pairs it belongs to.
        if (!valid(a) || !valid(b))
          continue;
        const double d2 = (a - b) * (a - b);
        if (useLimit && !(vectorRule ? d2 <= limit : d2 < limit))
          continue;
        sum += d2;
        ++n;
      }
      // Without a remaining pair the fallback avoids a division by zero: 0 in the first pass, the
      // previous mean afterwards.
      return n ? sum / static_cast<double>(n) : fallback;
    };
    m = pass(false, 0, 0);
    for (int it = 0; it < 10; ++it) {
      p = m;
      // Differences whose square exceeds 4.5 times the last mean square are dropped. The floor of
      // 0.0001 keeps the ratio in the next test finite when the data is constant.
      m = std::max(pass(true, 4.5 * p, p), 0.0001);
      // Stops once a pass lowers the mean square by less than a factor of 1.1; the loop count
      // bounds data that keeps shrinking.
      if (p / m < 1.1)
        break;
    }
  }
  // Once m and p have settled, m * m / p is close to m, so the result is about the root mean
  // square difference divided by 1.1. Constant data ends at the floor, 0.01 / 1.1.
  return std::sqrt(std::max(m * m / (p + 0.0001), 0.0001)) / 1.1;
}

// Here n counts the samples returned, not the length of the array: with step 2 the last one read
// is at index 2 * (n - 1).
std::vector<double> AsDoubles(const float *v, std::size_t n, std::size_t step = 1) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i)
    out.push_back(v[i * step]);
  return out;
}

TEST(Statistics, EstimateNoiseOfTooFewValuesIsTheNeutralValue) {
  const float neutral = static_cast<float>(std::sqrt(1.0 / 1.0001) / 1.1);
  // The values scatter widely, so any dependence on them at counts up to 5 would move the result
  // away from the neutral value.
  const float v[] = {1, 100, -50, 7, 3};
  for (bool sse : {false, true})
    for (int n = 0; n <= 5; ++n) {
      SCOPED_TRACE(n);
      EXPECT_FLOAT_EQ(EstimateNoise(v, n, sse), neutral);
    }
}

TEST(Statistics, EstimateNoiseFollowsEachPathsRule) {
  struct Case {
    const char *name;
    std::vector<float> values;
  };
  // Integers keep every difference exact, so float and double references agree.
  std::vector<float> ramp;
  // 7919 leaves 7 when divided by 23, so the values advance by 7 modulo 23 and neighbours differ
  // by 7 or by -16.
  for (int i = 0; i < 40; ++i)
    ramp.push_back(static_cast<float>((i * 7919) % 23));
  std::vector<float> withLimitValue = ramp;
  // Under the vector rule this sample enters two pairs whose squares are near 1e18. The limit has
  // to remove them again in the passes after the first.
  withLimitValue[5] = -1e9f; // valid only under the vector rule
  withLimitValue[20] = NoData;
  withLimitValue[21] = NaN;
  // Over the vector rule's 12 pairs the mean square is 2, so the limit is 9, and one
  // difference is exactly 3: kept by the vector rule (<=); the plain rule (13 pairs,
  // smaller mean) rejects it.
  std::vector<float> atLimit = {0, 3, 1, 3, 1, 2, 1, 2, 2, 2, 2, 2, 2, 2};
  const Case cases[] = {
      {"ramp", ramp},
      {"no-data, NaN and the no-data limit itself", withLimitValue},
      {"a difference at the limit", atLimit},
      {"no valid pair", {NoData, NaN, NoData, NaN, NoData, NaN, NoData}},
      {"constant", std::vector<float>(50, 3.0f)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto samples = AsDoubles(c.values.data(), c.values.size());
    const int n = static_cast<int>(c.values.size());
    // Each version is held to its own rule; swapping the two flags would already fail for some of
    // the rows.
    EXPECT_NEAR(EstimateNoise(c.values.data(), n, false), NoiseReference(samples, false), 1e-6);
    EXPECT_NEAR(EstimateNoise(c.values.data(), n, true), NoiseReference(samples, true), 1e-6);
  }
  // The rules do differ on the cases built for it.
  EXPECT_NE(EstimateNoise(withLimitValue.data(), 40, false), EstimateNoise(withLimitValue.data(), 40, true));
}

TEST(Statistics, EstimateNoiseOfGaussianNoiseAgainstTheReference) {
  std::mt19937 rng(3);
  std::normal_distribution<float> g(500.0f, 12.0f);
  // Six samples are the fewest that leave the neutral value. From 6 to 9 the vector rule stays at
  // four pairs while the plain rule grows from five to eight.
  for (int n : {6, 7, 8, 9, 67, 1001}) {
    SCOPED_TRACE(n);
    std::vector<float> v(static_cast<size_t>(n));
    for (float &x : v)
      x = g(rng);
    const auto samples = AsDoubles(v.data(), v.size());
    // The tolerance is scaled by the noise level 12 used to make the data.
    EXPECT_NEAR(EstimateNoise(v.data(), n, false), NoiseReference(samples, false), 1e-4 * 12);
    EXPECT_NEAR(EstimateNoise(v.data(), n, true), NoiseReference(samples, true), 1e-4 * 12);
  }
}

// Tests the summing step alone, with either rule, so that a difference between the versions is
// found here and not only in the finished estimate.
TEST(Statistics, NoisePairKernelTwinsAgreeBitForBit) {
  unsigned seed = 100;
  // Step 2 is the spacing in which the plane estimate reads its samples.
  for (int step : {1, 2}) {
    for (TPairRule rule : {TPairRule::Plain, TPairRule::Vector}) {
      for (int limitKind = 0; limitKind < 3; ++limitKind) {
        for (int pairs = 0; pairs <= 67; ++pairs) {
          for (int offset : {0, 1, 3}) {
            SCOPED_TRACE("step " + std::to_string(step) + " rule " + std::to_string(static_cast<int>(rule)) +
                         " limit " + std::to_string(limitKind) + " pairs " + std::to_string(pairs) + " off " +
                         std::to_string(offset));
            // Exactly the samples the pairs need, so that a read beyond them is caught.
            const std::size_t len = static_cast<std::size_t>(offset) + static_cast<std::size_t>(pairs) * step + 1;
            std::vector<float> v = TwinData(len, ++seed);
            const bool useLimit = limitKind > 0;
            // 900 is the square of 30 and rejects part of the noise differences; 1e300 runs the
            // limit test too but lets every square of ordinary size through.
            const double limit = limitKind == 1 ? 900.0 : 1e300;
            TPairSums a, b;
            a.Sum[1] = b.Sum[1] = 5.0; // the kernels continue sums they are given
            NoisePairsPlain(v.data() + offset, static_cast<size_t>(pairs), step, rule, useLimit, limit, a);
            NoisePairsSse(v.data() + offset, static_cast<size_t>(pairs), step, rule, useLimit, limit, b);
            EXPECT_EQ(a.Count, b.Count);
            // The four partial sums are compared one by one, before any final addition could hide
            // values that went to the wrong lane.
            for (int k = 0; k < 4; ++k)
              EXPECT_TRUE(SameBits(a.Sum[k], b.Sum[k])) << k << ": " << a.Sum[k] << " " << b.Sum[k];
          }
        }
      }
    }
  }
}

TEST(Statistics, EstimateNoiseVectorPathIsTheVectorRuleBitForBit) {
  for (int n = 0; n <= 67; ++n) {
    SCOPED_TRACE(n);
    // One element more than needed, because the estimate starts at index 1 and so not at the
    // beginning of the allocation.
    std::vector<float> v = TwinData(static_cast<size_t>(n) + 1, 40u + static_cast<unsigned>(n), false);
    for (size_t i = 3; i < v.size(); i += 11)
      v[i] = i % 2 ? NoData : -1e9f;
    const float viaPath = EstimateNoise(v.data() + 1, n, true);
    const float viaRule = EstimateNoiseRule(v.data() + 1, n, 1, TPairRule::Vector, false);
    // Ties the public function to the rule: the fast path may only change the speed, not a single
    // bit of the result.
    EXPECT_TRUE(SameBits(viaPath, viaRule)) << viaPath << " " << viaRule;
  }
}

// The slots are global, so they are cleared on both sides of a test. The forced path is released
// at the end as well, since an aborted test would otherwise hand it on to the next one.
class StatisticsSlotTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    ResetAllSlots();
    ForcePlainPaths(false);
  }
  // Puts the same data into each plane, counted from 1; a test that needs different planes
  // overwrites one afterwards. The size of the data is not checked against w * h, so the caller
  // must match them.
  static void MakeImage(int slot, int w, int h, int planes, const std::vector<float> &plane1) {
    FIT &img = SlotImage[slot];
    img.Width = w;
    img.Height = h;
    img.PlaneCount = planes;
    img.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p)
      img.Planes[p] = plane1;
    SlotUsed[slot] = true;
  }
};

TEST_F(StatisticsSlotTest, EstimatePlaneNoiseUsesEverySecondElementOnBothPaths) {
  // Only len / 2 samples are used, so 11 elements give 5 samples and the neutral value, while 12
  // give 6 and the first real estimate.
  for (int len : {0, 1, 11, 12, 13, 14, 15, 16, 17, 100, 131}) {
    SCOPED_TRACE(len);
    std::vector<float> plane = TwinData(static_cast<size_t>(len), 7u + static_cast<unsigned>(len), false);
    for (size_t i = 0; i < plane.size(); i += 9)
      plane[i] = NoData;
    // Length 0 becomes an image of width 1 and height 0 with an empty plane, which must not be
    // read.
    MakeImage(1, std::max(len, 1), len > 0 ? 1 : 0, 1, plane);
    // Samples are the elements 0, 2, 4 and so on; with an odd length the last element is left out,
    // so 13 elements end at index 10.
    const auto samples = AsDoubles(plane.data(), static_cast<size_t>(len / 2), 2);
    ForcePlainPaths(true);
    const float plain = EstimatePlaneNoise(1, 1);
    ForcePlainPaths(false);
    const float vector = EstimatePlaneNoise(1, 1);
    EXPECT_TRUE(SameBits(plain, vector)) << plain << " " << vector;
    // Together with the line above this fixes the plain rule for planes on both paths, unlike
    // EstimateNoise, whose rule changes with the path.
    EXPECT_NEAR(plain, NoiseReference(samples, false), 1e-3);
  }
  const float neutral = static_cast<float>(std::sqrt(1.0 / 1.0001) / 1.1);
  EXPECT_FLOAT_EQ(EstimatePlaneNoise(9, 1), neutral);  // free slot
  EXPECT_FLOAT_EQ(EstimatePlaneNoise(1, 7), neutral);  // no such plane
  EXPECT_FLOAT_EQ(EstimatePlaneNoise(-3, 1), neutral); // no such slot
}

TEST(Statistics, DiffRowTwinsAgreeBitForBit) {
  for (int n = 0; n <= 67; ++n) {
    for (int offset : {0, 1, 2, 3}) {
      SCOPED_TRACE(std::to_string(n) + " off " + std::to_string(offset));
      const std::vector<float> a = TwinData(static_cast<size_t>(n + offset), 300u + static_cast<unsigned>(n), false);
      // Only this side carries the special values, so the sums may become infinite or NaN. The bit
      // comparison still works then, where == would fail on NaN.
      const std::vector<float> b = TwinData(static_cast<size_t>(n + offset), 900u + static_cast<unsigned>(n));
      TDiffSums x, y;
      DiffRowPlain(a.data() + offset, b.data() + offset, static_cast<size_t>(n), x);
      DiffRowSse(a.data() + offset, b.data() + offset, static_cast<size_t>(n), y);
      for (int k = 0; k < 4; ++k) {
        EXPECT_TRUE(SameBits(x.Sum[k], y.Sum[k])) << k;
        EXPECT_TRUE(SameBits(x.SumSq[k], y.SumSq[k])) << k;
      }
    }
  }
}

TEST_F(StatisticsSlotTest, RmsDifferenceIsTheSpreadOfTheDifference) {
  // A: 6 x 4 zeros; B: 7 x 5, pixel (x, y) = x + 10 y, so B - A over the common 6 x 4 is
  // x + 10 y read with B's own width.
  MakeImage(1, 6, 4, 1, std::vector<float>(24, 0.0f));
  std::vector<float> b(35);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 7; ++x)
      b[static_cast<size_t>(y * 7 + x)] = static_cast<float>(x + 10 * y);
  MakeImage(2, 7, 5, 1, b);
  // The expected value is sqrt(mean of squares - square of mean), so a constant offset between the
  // images drops out. The absolute value guards against a tiny negative result of rounding.
  const auto spread = [](int x0, int x1, int y0, int y1) {
    double s = 0, s2 = 0, n = 0;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        s += x + 10 * y;
        s2 += (x + 10.0 * y) * (x + 10.0 * y);
        ++n;
      }
    return std::sqrt(std::fabs(s2 / n - (s / n) * (s / n)));
  };
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain);
    ForcePlainPaths(plain);
    EXPECT_NEAR(RmsDifference(1, 2, 0), spread(0, 5, 0, 3), 1e-9);
    // A border of 1 leaves columns 1 to 4 and rows 1 to 2 of the common 6 x 4 area.
    EXPECT_NEAR(RmsDifference(1, 2, 1), spread(1, 4, 1, 2), 1e-9);
    EXPECT_NEAR(RmsDifference(1, 2, -5), spread(0, 5, 0, 3), 1e-9); // negative border reads as 0
    // With four rows a border of 2 leaves rows 2 to 1, an empty range, and the result is 0 instead
    // of a division by zero.
    EXPECT_EQ(RmsDifference(1, 2, 2), 0.0);                         // nothing left inside the border
    EXPECT_EQ(RmsDifference(1, 9, 0), 0.0);                         // free slot
  }
  // A colour B: the brightness plane of A (green for RGB) is compared.
  std::vector<float> ramp(24);
  std::iota(ramp.begin(), ramp.end(), 0.0f);
  MakeImage(3, 6, 4, 3, std::vector<float>(24, 1.0f));
  MakeImage(4, 6, 4, 3, std::vector<float>(24, 1.0f));
  // Only the second plane differs between slots 3 and 4; comparing either of the others would give
  // 0.
  SlotImage[4].Planes[2] = ramp;
  // The variance of 24 consecutive whole numbers is (24 * 24 - 1) / 12, about 47.9, so the spread
  // is about 6.92.
  EXPECT_NEAR(RmsDifference(3, 4, 0), std::sqrt((24.0 * 24.0 - 1.0) / 12.0), 1e-9);
  // Twins on awkward widths.
  for (int w = 1; w <= 13; ++w) {
    MakeImage(5, w, 3, 1, TwinData(static_cast<size_t>(w) * 3, 60u + static_cast<unsigned>(w), false));
    // Two columns wider than slot 5, so each image must be stepped through with its own row
    // length.
    MakeImage(6, w + 2, 3, 1, TwinData(static_cast<size_t>(w + 2) * 3, 80u + static_cast<unsigned>(w), false));
    ForcePlainPaths(true);
    const double plain = RmsDifference(5, 6, 0);
    ForcePlainPaths(false);
    EXPECT_TRUE(SameBits(plain, RmsDifference(5, 6, 0))) << w;
  }
}

// ---- Histogram quantiles ----

// Bins of each rule written out per value.
std::vector<std::uint32_t> ReferenceHistogram(const float *origin, int w, int h, int stride, float min, float scale,
                                              bool vectorRule) {
  std::vector<std::uint32_t> bins(QuantileBins, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const float v = origin[y * stride + x];
      // Written as a negated comparison so that NaN lands here together with no-data.
      if (!(v > -1e9f)) {
        // The vector rule does not skip invalid values but parks them in the last bin.
        if (vectorRule)
          ++bins[QuantileBins - 1];
        continue;
      }
      const float pos = std::min(std::max((v - min) * scale, 0.0f), 65000.0f);
      // A position of 2.7 goes to bin 2 under the plain rule and to bin 3 under the vector rule.
      // Both are limited to 0..65000 first, so rounding cannot leave the array.
      ++bins[static_cast<size_t>(vectorRule ? std::nearbyint(pos) : std::trunc(pos))];
    }
  return bins;
}

TEST(Statistics, HistogramPassesFollowTheirRules) {
  for (int w = 0; w <= 67; ++w) {
    SCOPED_TRACE(w);
    const int stride = w + 2, h = 3;
    std::vector<float> v = TwinData(static_cast<size_t>(stride * h + 1), 500u + static_cast<unsigned>(w), false);
    for (size_t i = 0; i < v.size(); i += 4)
      v[i] = i % 8 ? NoData : NaN;
    float mn = 0, mx = 0;
    MinMaxFloatsPlain(v.data() + 1, w, h, stride, mn, mx);
    // The lower bound on the range prevents a division by zero when all valid values are equal.
    const float scale = 65000.0f / std::max(mx - mn, 0.001f);
    std::vector<std::uint32_t> plain(QuantileBins, 0), vector(QuantileBins, 0);
    const std::int64_t tp = RegionHistogramPlain(v.data() + 1, w, h, stride, mn, scale, plain.data());
    const std::int64_t tv = RegionHistogramSse(v.data() + 1, w, h, stride, mn, scale, vector.data());
    EXPECT_EQ(plain, ReferenceHistogram(v.data() + 1, w, h, stride, mn, scale, false));
    EXPECT_EQ(vector, ReferenceHistogram(v.data() + 1, w, h, stride, mn, scale, true));
    EXPECT_EQ(tp, std::accumulate(plain.begin(), plain.end(), std::int64_t{0}));
    // The returned total counts valid values only, so the last bin with the parked invalid ones is
    // left out of the sum here.
    EXPECT_EQ(tv, std::accumulate(vector.begin(), vector.end() - 1, std::int64_t{0}));
  }
}

TEST_F(StatisticsSlotTest, RegionQuantilesCases) {
  // 10 x 10 plane, value = 3 * index, with a no-data band in rows 8 and 9.
  std::vector<float> plane(100);
  for (int i = 0; i < 100; ++i)
    plane[static_cast<size_t>(i)] = i >= 80 ? NoData : 3.0f * i;
  MakeImage(1, 10, 10, 1, plane);
  // These two do not fit the data on purpose of the check: a result of -7 or 700 can only come
  // from the stored plane range, not from the pixels.
  SlotImage[1].PlaneMin[1] = -7;
  SlotImage[1].PlaneMax[1] = 700;
  struct Case {
    const char *name;
    // The rectangle's ends are inclusive. A plane number above the count is read as plane 1, and
    // corners outside the image are pulled in, so the largest value then is 3 * 79 = 237.
    int plane, x0, x1, y0, y1;
    float low, high;
    double expectLow, expectHigh;
    float regionMin, regionMax;
  };
  // Rectangle (2..4) x (1..3): values 3 * (10 y + x), min 36, max 102.
  const Case cases[] = {
      {"0 % is the minimum, 100 % the maximum", 1, 2, 4, 1, 3, 0, 100, 36, 102, 36, 102},
      {"equal percentages search once", 1, 2, 4, 1, 3, 0, 0, 36, 36, 36, 102},
      {"percentages beyond 0..100 clamp", 1, 2, 4, 1, 3, -20, 250, 36, 102, 36, 102},
      {"plane above the count is plane 1", 3, 2, 4, 1, 3, 0, 100, 36, 102, 36, 102},
      {"rectangle clamped to the image", 1, -5, 40, -5, 40, 0, 100, 0, 237, 0, 237},
      {"only no-data: the plane minimum", 1, 0, 9, 8, 9, 10, 90, -7, -7, -7, 700},
      {"empty rectangle: the plane minimum", 1, 5, 4, 0, 9, 10, 90, -7, -7, -7, 700},
  };
  for (bool plain : {true, false}) {
    ForcePlainPaths(plain);
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (plain ? " plain" : " sse"));
      TQuantileLevels levels;
      RegionQuantiles(1, c.plane, c.x0, c.x1, c.y0, c.y1, c.low, c.high, levels);
      // Levels are only as fine as a bin: the 3 x 3 rectangle spans 66, so one bin is about 0.001
      // wide, well inside this tolerance. The region's own extremes below are exact.
      EXPECT_NEAR(levels.LowLevel, c.expectLow, 1e-4 * std::fabs(c.expectLow) + 1e-6);
      EXPECT_NEAR(levels.HighLevel, c.expectHigh, 1e-4 * std::fabs(c.expectHigh) + 1e-6);
      EXPECT_EQ(levels.RegionMin, c.regionMin);
      EXPECT_EQ(levels.RegionMax, c.regionMax);
    }
  }
  // A free slot or an empty plane writes nothing.
  TQuantileLevels untouched{1, 2, 3, 4};
  RegionQuantiles(7, 1, 0, 9, 0, 9, 0, 100, untouched);
  SlotImage[1].Planes[1].clear();
  RegionQuantiles(1, 1, 0, 9, 0, 9, 0, 100, untouched);
  EXPECT_EQ(untouched.LowLevel, 1);
  EXPECT_EQ(untouched.HighLevel, 2);
  EXPECT_EQ(untouched.RegionMin, 3);
  EXPECT_EQ(untouched.RegionMax, 4);
}

TEST_F(StatisticsSlotTest, RegionQuantilesAgreeWithSortingWithinABin) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-200.0f, 5000.0f);
  std::vector<float> plane(200 * 150);
  for (float &v : plane)
    v = u(rng);
  MakeImage(1, 200, 150, 1, plane);
  std::vector<float> sorted = plane;
  std::sort(sorted.begin(), sorted.end());
  // The values span about 5200, divided into 65000 steps, which makes a bin about 0.08 wide.
  const double bin = 5200.0 / 65000.0;
  for (bool plain : {true, false}) {
    ForcePlainPaths(plain);
    for (float p : {1.0f, 10.0f, 49.0f, 50.0f, 75.0f, 99.5f}) {
      SCOPED_TRACE(std::to_string(p) + (plain ? " plain" : " sse"));
      TQuantileLevels levels;
      RegionQuantiles(1, 1, 0, 199, 0, 149, p, p, levels);
      // The rank counts from the bottom of the sorted values: 50 % of 30000 is index 15000. At 100
      // % this index would lie just past the end, so the list stops at 99.5.
      const double expected = sorted[static_cast<size_t>(std::nearbyint(sorted.size() * p / 100.0))];
      // Neighbouring sorted values lie about 0.17 apart; the level is the lower edge of
      // the bin that holds the target value.
      EXPECT_NEAR(levels.LowLevel, expected, 0.5 + bin);
    }
  }
}

// ---- Brightest box ----

// Every box's mean over the valid pixels inside the plane, written out per box.
float ReferenceBoxMean(const std::vector<float> &plane, int pw, int ph, int px, int py, int r, bool &scored) {
  // Divides by the number of valid pixels, not by the full box. A radius 1 box centred on a corner
  // of the plane averages four pixels, and one without a valid pixel is reported as not scored.
  double s = 0;
  int n = 0;
  for (int y = py - r; y <= py + r; ++y)
    for (int x = px - r; x <= px + r; ++x)
      if (x >= 0 && y >= 0 && x < pw && y < ph && plane[static_cast<size_t>(y * pw + x)] > -1e9f) {
        s += plane[static_cast<size_t>(y * pw + x)];
        ++n;
      }
  scored = n > 0;
  return n ? static_cast<float>(s / n) : 0.0f;
}

// The position is relative to the search area, not to the plane.
struct BoxResult {
  int x, y;
  float best;
};

BoxResult Find(const std::vector<float> &plane, int pw, int ph, int ax, int ay, int aw, int ah, int r, bool spiral) {
  BoxResult res{-1, -1, 0};
  FindBrightestBox({plane.data(), pw, ph, pw}, ax, ay, aw, ah, r, res.x, res.y, res.best, spiral);
  return res;
}

TEST(Statistics, FindBrightestBoxPlainScanMatchesTheReference) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  const int pw = 30, ph = 25;
  std::vector<float> plane(static_cast<size_t>(pw * ph));
  for (float &v : plane)
    v = rng() % 9 == 0 ? NoData : u(rng);
  struct Case {
    const char *name;
    int ax, ay, aw, ah, r;
  };
  const Case cases[] = {
      {"area inside with margin", 5, 4, 12, 10, 2},
      {"area at the plane's corner", 0, 0, 9, 7, 1},
      {"area reaching out of the plane", 22, 18, 12, 12, 3},
      {"radius 0", 3, 3, 5, 5, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    float best = -1e9f;
    // The centre of the area and -1e9 are what the search must report when no box can be scored.
    int bx = c.aw / 2, by = c.ah / 2;
    // The box has to fit into the area, so centres run from r to the size - r - 1: 2 to 9 for a
    // width of 12 and radius 2.
    for (int cy = c.r; cy + c.r < c.ah; ++cy)
      for (int cx = c.r; cx + c.r < c.aw; ++cx) {
        bool scored = false;
        // The loops count inside the area, so its origin is added to reach plane coordinates.
        const float m = ReferenceBoxMean(plane, pw, ph, c.ax + cx, c.ay + cy, c.r, scored);
        // The strict comparison keeps the first of equal boxes, in rows from the top and from left
        // to right.
        if (scored && m > best) {
          best = m;
          bx = cx;
          by = cy;
        }
      }
    const BoxResult res = Find(plane, pw, ph, c.ax, c.ay, c.aw, c.ah, c.r, false);
    EXPECT_EQ(res.x, bx);
    EXPECT_EQ(res.y, by);
    EXPECT_FLOAT_EQ(res.best, best);
  }
}

TEST(Statistics, FindBrightestBoxEdgeCases) {
  const std::vector<float> noData(100, NoData);
  for (bool spiral : {false, true}) {
    SCOPED_TRACE(spiral);
    const BoxResult none = Find(noData, 10, 10, 0, 0, 7, 5, 1, spiral);
    // With nothing valid the centre of the 7 x 5 area is reported, 7 / 2 and 5 / 2 in whole
    // numbers.
    EXPECT_EQ(none.x, 3);
    EXPECT_EQ(none.y, 2);
    EXPECT_EQ(none.best, -1e9f);
    const BoxResult empty = Find(noData, 10, 10, 0, 0, 0, 5, 1, spiral);
    EXPECT_EQ(empty.x, 0);
    EXPECT_EQ(empty.y, 2);
    EXPECT_EQ(empty.best, -1e9f);
    // A view that cannot be read counts as no valid pixel.
    BoxResult bad{0, 0, 0};
    FindBrightestBox({nullptr, 10, 10, 10}, 0, 0, 4, 4, 1, bad.x, bad.y, bad.best, spiral);
    EXPECT_EQ(bad.best, -1e9f);
  }
  // Equal boxes: the first in scan order wins.
  std::vector<float> twins(100, 0.0f);
  // Bright pixels at (6, 3) and (2, 6). Rows are scanned first, so the upper one wins although the
  // other lies further left.
  twins[3 * 10 + 6] = 9;
  twins[6 * 10 + 2] = 9;
  const BoxResult first = Find(twins, 10, 10, 0, 0, 10, 10, 0, false);
  EXPECT_EQ(first.x, 6);
  EXPECT_EQ(first.y, 3);
  // A 1 x 1 area scores its one box, reaching into the margin, and reports (0, 0).
  std::vector<float> margin(25, 1.0f);
  margin[12] = 10;
  const BoxResult one = Find(margin, 5, 5, 2, 2, 1, 1, 1, false);
  EXPECT_EQ(one.x, 0);
  EXPECT_EQ(one.y, 0);
  // Eight ones and the 10 add up to 18 over nine pixels; the mean would be 10 if the box stopped
  // at the edge of the area.
  EXPECT_FLOAT_EQ(one.best, 18.0f / 9.0f);
}

TEST(Statistics, FindBrightestBoxSpiral) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, int>> spots; // (x, y) of equal bright pixels
    int x, y;
  };
  // 21 x 21 area, radius 0, centre (10, 10); ring 2 is visited from (8, 8) right to
  // (12, 8), down to (12, 12), left to (8, 12) and up.
  const Case cases[] = {
      {"corner first", {{12, 12}, {8, 8}}, 8, 8},
      {"top row before bottom row", {{8, 12}, {12, 8}}, 12, 8},
      {"right column before bottom row", {{8, 12}, {12, 12}}, 12, 12},
      {"left column last", {{8, 10}, {9, 12}}, 9, 12},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> plane(21 * 21, 0.0f);
    for (auto [x, y] : c.spots)
      plane[static_cast<size_t>(y * 21 + x)] = 50.0f;
    // With radius 0 each box is a single pixel, so equal bright pixels tie and the order of the
    // visit alone decides.
    const BoxResult res = Find(plane, 21, 21, 0, 0, 21, 21, 0, true);
    EXPECT_EQ(res.x, c.x);
    EXPECT_EQ(res.y, c.y);
    EXPECT_EQ(res.best, 50.0f);
  }
  // The search stops once a ring falls below the best by more than the noise allowance:
  // a brighter star far from the centre is not reached, while the plain scan finds it.
  std::vector<float> plane(21 * 21, 0.0f);
  // The box at the centre (10, 10) already contains this pixel, so the search starts with a best
  // of 100 / 9. Boxes holding the brighter star begin seven rings out, behind rings that contain
  // only zeros.
  plane[10 * 21 + 11] = 100.0f;
  plane[2 * 21 + 2] = 1000.0f;
  const BoxResult spiral = Find(plane, 21, 21, 0, 0, 21, 21, 1, true);
  EXPECT_EQ(spiral.x, 10);
  EXPECT_EQ(spiral.y, 10);
  EXPECT_FLOAT_EQ(spiral.best, 100.0f / 9.0f);
  const BoxResult scan = Find(plane, 21, 21, 0, 0, 21, 21, 1, false);
  EXPECT_EQ(scan.x, 1); // the first of the nine boxes that hold the star
  EXPECT_EQ(scan.y, 1);
  EXPECT_FLOAT_EQ(scan.best, 1000.0f / 9.0f);
  // Rings reach radius pixels beyond a whole-plane area; those pixels do not count.
  std::vector<float> edge(8 * 8, 1.0f);
  edge[7 * 8 + 7] = 64.0f;
  const BoxResult far = Find(edge, 8, 8, 0, 0, 8, 8, 3, true);
  bool scored = false;
  // At (7, 7) the box spans 4 to 10, of which the 16 pixels up to 7 count: (15 + 64) / 16, about
  // 4.94. Dividing by all 49 would give 1.6 and leave the centre box in front with 112 / 49, about
  // 2.3.
  EXPECT_FLOAT_EQ(far.best, ReferenceBoxMean(edge, 8, 8, far.x, far.y, 3, scored));
  EXPECT_EQ(far.x, 7);
  EXPECT_EQ(far.y, 7);
}

} // namespace
