// Statistics of a rectangle: the hand-worked 10 x 10 image, valid pixels only, first
// positions of the extremes, a nearly constant plane far from 0, a long-double reference on
// random planes with no-data, the plain and vector kernels and 1 or many threads giving the
// same bits; the text of the statistics window and the memo rules that show it.
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RegionStatistics.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Computes statistics of image rectangles and checks them against worked numbers, a slow reference
// and repeated runs with other kernels and worker counts. MakeImage fills a global slot,
// ComputeRegionStatistics reads a rectangle of it into a record with one entry per plane plus the
// overall extremes, and the text tests turn a slot's region into window and memo text. The kernel
// choice and the worker count are program-wide too, so they must be set before the computation
// they are meant for, and the fixture restores them and empties the slots after each test.
class RegionStatisticsTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
};

// Both corners of a rectangle are inclusive, hence the minus 1: a 10 x 10 image gives 0, 0, 9, 9.
// The slot must already hold its image.
TImageRect Whole(int slot) {
  return {0, 0, SlotImage[static_cast<size_t>(slot)].Width - 1, SlotImage[static_cast<size_t>(slot)].Height - 1};
}

// The sums of the definition, in long double, over the valid pixels of a rectangle.
struct Reference {
  long double mean = 0, variance = 0;
  long long count = 0;
};
Reference SlowReference(int slot, int plane, const TImageRect &r) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  long double sum = 0;
  long long n = 0;
  for (int y = r.Top; y <= r.Bottom; ++y)
    for (int x = r.Left; x <= r.Right; ++x) {
      // Planes are numbered from 1 and stored row by row. The cast widens y before the
      // multiplication, so the index is not formed in int.
      const float v = img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * img.Width + x];
      if (IsValid(v)) {
        sum += v;
        ++n;
      }
    }
  Reference ref;
  ref.count = n;
  // Without a valid pixel there is nothing to divide by; mean and variance keep their 0.
  if (n == 0)
    return ref;
  ref.mean = sum / n;
  // The second pass sums squared distances from the finished mean, which avoids subtracting two
  // large, nearly equal sums.
  long double sq = 0;
  for (int y = r.Top; y <= r.Bottom; ++y)
    for (int x = r.Left; x <= r.Right; ++x) {
      const float v = img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * img.Width + x];
      if (IsValid(v))
        sq += (v - ref.mean) * (v - ref.mean);
    }
  // Divides by n, not n - 1, the same definition the worked values below use.
  ref.variance = sq / n;
  return ref;
}

// Floating-point fields go through memcmp because == would take -0 and +0 as equal and would call
// two identical NaNs different.
bool SameBits(const RegionStatistics &a, const RegionStatistics &b) {
  // Compared field by field: the record has padding.
  if (a.PlaneCount != b.PlaneCount || !(a.Rect == b.Rect) || a.MinX != b.MinX || a.MinY != b.MinY || a.MaxX != b.MaxX ||
      a.MaxY != b.MaxY || std::memcmp(&a.Min, &b.Min, 4) || std::memcmp(&a.Max, &b.Max, 4))
    return false;
  for (size_t p = 1; p <= 3; ++p) {
    const TPlaneStatistics &x = a.Planes[p], &y = b.Planes[p];
    if (x.Count != y.Count || x.MinX != y.MinX || x.MinY != y.MinY || x.MaxX != y.MaxX || x.MaxY != y.MaxY ||
        std::memcmp(&x.Min, &y.Min, 4) || std::memcmp(&x.Max, &y.Max, 4) || std::memcmp(&x.Mean, &y.Mean, 8) ||
        std::memcmp(&x.Variance, &y.Variance, 8))
      return false;
  }
  return true;
}

} // namespace

TEST_F(RegionStatisticsTest, TenByTenRampGivesTheWorkedValues) {
  // Each value encodes its position, for example 57 at (7, 5), so a wrong row or column shows up
  // in the numbers.
  MakeImage(1, 10, 10, 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
  RegionStatistics s;
  ASSERT_TRUE(ComputeRegionStatistics(1, Whole(1), s));
  const TPlaneStatistics &p = s.Planes[1];
  EXPECT_EQ(s.PlaneCount, 1);
  EXPECT_EQ(p.Count, 100);
  EXPECT_DOUBLE_EQ(p.Mean, 49.5);
  // For the whole numbers 0 to 99 the variance is (100 * 100 - 1) / 12 = 833.25.
  EXPECT_DOUBLE_EQ(p.Variance, 833.25);
  EXPECT_EQ(p.Min, 0.0f);
  EXPECT_EQ(p.Max, 99.0f);
  EXPECT_EQ(std::make_pair(p.MinX, p.MinY), std::make_pair(0, 0));
  EXPECT_EQ(std::make_pair(p.MaxX, p.MaxY), std::make_pair(9, 9));
  EXPECT_EQ(s.Min, 0.0f);
  EXPECT_EQ(s.Max, 99.0f);
  EXPECT_EQ(std::make_pair(s.MaxX, s.MaxY), std::make_pair(9, 9));
}

TEST_F(RegionStatisticsTest, CountsValidPixelsOnlyAndKeepsTheFirstPositionOfEqualExtremes) {
  // Plane 1: 5 everywhere but a 7 at (3, 1) and (1, 2), a 2 at (4, 0) and (0, 3); no-data
  // and NaN beside them must neither count nor win.
  MakeImage(1, 6, 4, 1, [](int x, int y, int) {
    if ((x == 3 && y == 1) || (x == 1 && y == 2))
      return 7.0f;
    if ((x == 4 && y == 0) || (x == 0 && y == 3))
      return 2.0f;
    // Column 5 is a hole in all four rows, NaN in the even ones and no-data in the odd ones, which
    // leaves 24 - 4 = 20 valid pixels.
    if (x == 5)
      return y % 2 ? NoData : std::numeric_limits<float>::quiet_NaN();
    return 5.0f;
  });
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "vector");
    ForcePlainPaths(plain);
    RegionStatistics s;
    ASSERT_TRUE(ComputeRegionStatistics(1, Whole(1), s));
    EXPECT_EQ(s.Planes[1].Count, 20);
    // First means first in row order: (3, 1) comes before (1, 2) although its column is larger.
    EXPECT_EQ(std::make_pair(s.Planes[1].MaxX, s.Planes[1].MaxY), std::make_pair(3, 1));
    EXPECT_EQ(std::make_pair(s.Planes[1].MinX, s.Planes[1].MinY), std::make_pair(4, 0));
    // Sixteen fives, two sevens and two twos make 98, so the mean is 4.9.
    EXPECT_DOUBLE_EQ(s.Planes[1].Mean, (16 * 5.0 + 14 + 4) / 20);
  }
}

TEST_F(RegionStatisticsTest, RectangleIsClippedAndColourPlanesAreKeptApart) {
  MakeImage(2, 8, 6, 3, [](int x, int y, int p) { return static_cast<float>(p * 100 + x + 8 * y); });
  RegionStatistics s;
  // The right edge 20 is cut to 7, leaving columns 2 to 7 and rows 1 to 3, that is 6 * 3 = 18
  // pixels per plane.
  ASSERT_TRUE(ComputeRegionStatistics(2, {2, 1, 20, 3}, s));
  EXPECT_EQ(s.Rect, (TImageRect{2, 1, 7, 3}));
  for (int p = 1; p <= 3; ++p) {
    SCOPED_TRACE(p);
    const TPlaneStatistics &ps = s.Planes[static_cast<size_t>(p)];
    EXPECT_EQ(ps.Count, 18);
    EXPECT_EQ(ps.Min, static_cast<float>(p * 100 + 2 + 8));
    EXPECT_EQ(std::make_pair(ps.MaxX, ps.MaxY), std::make_pair(7, 3));
  }
  // The overall extremes come from the planes: the minimum of plane 1, the maximum of plane 3.
  EXPECT_EQ(s.Min, 110.0f);
  // The last pixel of plane 3 holds 300 + 7 + 8 * 3 = 331.
  EXPECT_EQ(s.Max, 331.0f);
  // A rectangle beside the image counts nothing.
  ASSERT_TRUE(ComputeRegionStatistics(2, {9, 0, 12, 2}, s));
  EXPECT_EQ(s.Planes[1].Count, 0);
  // An empty slot is a failure, whereas a rectangle that misses the image succeeds with a count of
  // 0.
  EXPECT_FALSE(ComputeRegionStatistics(3, {0, 0, 1, 1}, s));
}

TEST_F(RegionStatisticsTest, NearlyConstantPlaneFarFromZeroKeepsAFiniteSmallDeviation) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> step(-2, 2);
  // Values 1e6 + k/16, exact in float; the deviation is about 0.09.
  MakeImage(1, 300, 200, 1, [&](int, int, int) { return 1e6f + static_cast<float>(step(rng)) / 16.0f; });
  MakeImage(2, 50, 40, 1, [](int, int, int) { return 123456.7f; });
  for (bool plain : {true, false}) {
    ForcePlainPaths(plain);
    RegionStatistics s;
    ASSERT_TRUE(ComputeRegionStatistics(1, Whole(1), s));
    const Reference ref = SlowReference(1, 1, Whole(1));
    EXPECT_TRUE(std::isfinite(std::sqrt(s.Planes[1].Variance)));
    // Raw squares of these 60000 values would add up to about 6e16, where neighbouring doubles are
    // 8 apart. One such step shifts the variance by about 1.3e-4, so a difference of raw sums
    // could not meet this tolerance.
    EXPECT_NEAR(s.Planes[1].Variance, static_cast<double>(ref.variance), 1e-9);
    ASSERT_TRUE(ComputeRegionStatistics(2, Whole(2), s));
    EXPECT_EQ(s.Planes[1].Variance, 0.0);
    // The comparison with 0.0 also accepts -0.0, so the sign is checked separately.
    EXPECT_FALSE(std::signbit(s.Planes[1].Variance));
  }
}

TEST_F(RegionStatisticsTest, MatchesALongDoubleReferenceOnRandomPlanesWithNoData) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> u(-500.0f, 70000.0f);
  std::bernoulli_distribution hole(0.07);
  MakeImage(1, 517, 333, 3, [&](int, int, int) { return hole(rng) ? NoData : u(rng); });
  // Besides the whole image and an inner part, these are a single column over all rows and a
  // single row over all columns.
  const TImageRect rects[] = {Whole(1), {13, 7, 400, 300}, {3, 0, 3, 332}, {0, 100, 516, 100}};
  for (const TImageRect &r : rects) {
    RegionStatistics s;
    ASSERT_TRUE(ComputeRegionStatistics(1, r, s));
    for (int p = 1; p <= 3; ++p) {
      SCOPED_TRACE(testing::Message() << "rect " << r.Left << "," << r.Top << " plane " << p);
      const Reference ref = SlowReference(1, p, r);
      const TPlaneStatistics &ps = s.Planes[static_cast<size_t>(p)];
      EXPECT_EQ(ps.Count, ref.count);
      EXPECT_NEAR(ps.Mean, static_cast<double>(ref.mean), 1e-9 * 70000);
      // The variance is of the order of 4e8 here, so its tolerance is relative, while that of the
      // mean is fixed at 7e-5.
      EXPECT_NEAR(ps.Variance, static_cast<double>(ref.variance), 1e-9 * static_cast<double>(ref.variance));
    }
  }
}

TEST_F(RegionStatisticsTest, PlainAndVectorKernelsAndAnyThreadCountGiveTheSameBits) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> u(0, 40);
  // Few distinct values: many equal extremes whose first positions must agree.
  const float special[] = {NoData, std::numeric_limits<float>::quiet_NaN(), -0.0f, 0.0f};
  MakeImage(1, 1031, 257, 3, [&](int, int, int) {
    const int k = u(rng);
    // Draws 0 to 3 pick a special value and the others are positive, so the minimum is a zero. The
    // two zeros compare equal but differ in their sign bit, hence Min shows which of them was
    // taken.
    return k < 4 ? special[k] : static_cast<float>(k);
  });
  // The plain kernel on one worker sets the reference; the loop below repeats that setting and
  // then varies both.
  ForcePlainPaths(true);
  SetParallelWorkerCount(1);
  RegionStatistics reference;
  // Columns 1 to 1030 make rows of 1030 pixels, which is no multiple of four, so a rest of two is
  // covered as well.
  ASSERT_TRUE(ComputeRegionStatistics(1, {1, 2, 1030, 250}, reference));
  for (bool plain : {true, false})
    for (int workers : {1, 2, 8}) {
      SCOPED_TRACE(testing::Message() << (plain ? "plain " : "vector ") << workers);
      ForcePlainPaths(plain);
      SetParallelWorkerCount(workers);
      RegionStatistics s;
      ASSERT_TRUE(ComputeRegionStatistics(1, {1, 2, 1030, 250}, s));
      EXPECT_TRUE(SameBits(s, reference));
    }
}

TEST_F(RegionStatisticsTest, RowKernelTwinsAgreeOnEveryWidth) {
  // Ties such as 7 at indices 2 and 5 or -2 at 3 and 7 make the reported index depend on which one
  // wins. With start 1 and width 15 the last index read is 15, inside the 17 values.
  const float values[] = {3.0f,  NoData, 7.0f,  -2.0f, std::numeric_limits<float>::quiet_NaN(),
                          7.0f,  1e19f,  -2.0f, 0.0f,  5.0f,
                          -0.0f, 1e21f,  2.0f,  3.0f,  NoData,
                          9.0f,  4.0f};
  for (int start = 0; start < 2; ++start)
    for (int width : {0, 1, 3, 4, 5, 11, 15}) {
      SCOPED_TRACE(testing::Message() << "start " << start << " width " << width);
      TStatisticsRow plain, vector;
      // The sums start from different nonzero values, so a kernel that overwrites them, or adds a
      // pixel to another of the four sums than its twin, is noticed.
      plain.Sum = vector.Sum = {1.0, 2.0, 3.0, 4.0};
      StatisticsRowPlain(values + start, 0, width, 2.5, plain);
      StatisticsRowSse(values + start, width, 2.5, vector);
      EXPECT_EQ(plain.Count, vector.Count);
      // Compared exactly: rounding depends on the order of additions, so both twins must spread
      // the pixels over the four sums in the same way.
      EXPECT_EQ(plain.Sum, vector.Sum);
      EXPECT_EQ(plain.SumSquares, vector.SumSquares);
      EXPECT_EQ(plain.MinIndex, vector.MinIndex);
      EXPECT_EQ(plain.MaxIndex, vector.MaxIndex);
      EXPECT_EQ(std::memcmp(&plain.Min, &vector.Min, 4), 0);
      EXPECT_EQ(std::memcmp(&plain.Max, &vector.Max, 4), 0);
    }
}

// ---- The window's text ----

TEST_F(RegionStatisticsTest, TextOfAGreyImageAndOfARegion) {
  MakeImage(1, 10, 10, 1, [](int x, int y, int) { return static_cast<float>(x + 10 * y); });
  SlotFileName[1] = "/data/Mond [1] Ü.fits";
  // The text covers the current region, so that has to be set to the new image before asking for
  // it.
  RegionWholeImage(1);
  EXPECT_TRUE(RegionIsWholeImage(1));
  // The folder is dropped from the name. Numbers are shown with eight significant digits and no
  // trailing zeros, so the root of 833.25 appears as 28.86607.
  EXPECT_EQ(RegionStatisticsText(1), "Mond [1] Ü.fits\r\n\r\n"
                                     "Mittelwert\t: 49.5\r\n"
                                     "Varianz\t: 833.25\r\n"
                                     "Std.Abweichung\t: 28.86607\r\n"
                                     "Minimum\t: 0   @ 0,0\r\n"
                                     "Maximum\t: 99   @ 9,9\r\n"
                                     "Pixelanzahl\t: 100");
  // This selects the pixels 32, 33 and 34, with mean 33 and variance (1 + 0 + 1) / 3. As the
  // region is no longer the whole image, a line with its limits follows the name.
  SetRegionFromRect({2, 3, 4, 3});
  EXPECT_FALSE(RegionIsWholeImage(1));
  EXPECT_EQ(RegionStatisticsText(1), "Mond [1] Ü.fits\r\n[X1: 2, X2: 4, Y1: 3, Y2: 3]\r\n\r\n"
                                     "Mittelwert\t: 33\r\n"
                                     "Varianz\t: 0.66666667\r\n"
                                     "Std.Abweichung\t: 0.81649658\r\n"
                                     "Minimum\t: 32   @ 2,3\r\n"
                                     "Maximum\t: 34   @ 4,3\r\n"
                                     "Pixelanzahl\t: 3");
}

TEST_F(RegionStatisticsTest, TextLeavesOutPlanesOfOneValidPixelAndHeadsColourPlanes) {
  // Plane 2 has a single valid pixel; the other planes are parted by CR LF LF.
  MakeImage(1, 2, 2, 3, [](int x, int y, int p) { return p == 2 && (x || y) ? NoData : static_cast<float>(p + x); });
  SlotFileName[1] = "rgb.tif";
  RegionWholeImage(1);
  const std::string text = RegionStatisticsText(1);
  // Plane 1 holds 1, 2, 1, 2, hence the mean of 1.5.
  EXPECT_NE(text.find("Rot:\r\nMittelwert\t: 1.5\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Grün:"), std::string::npos) << text;
  EXPECT_NE(text.find("Pixelanzahl\t: 4\r\n\nBlau:\r\n"), std::string::npos) << text;
  // The heads follow the colour model of the slot: with the same pixels, the third plane is now
  // headed V instead of Blau.
  SlotImage[1].ColorModel = 1;
  EXPECT_NE(RegionStatisticsText(1).find("\nV:\r\n"), std::string::npos);
  // No valid pixel at all: the name lines only.
  MakeImage(2, 3, 3, 1, [](int, int, int) { return NoData; });
  SlotFileName[2] = "leer.fits";
  RegionWholeImage(2);
  EXPECT_EQ(RegionStatisticsText(2), "leer.fits\r\n\r\n");
}

TEST_F(RegionStatisticsTest, MemoLinesAlignTheValuesAfterTheLongestLabel) {
  const std::vector<std::string> lines = InfoMemoLines(
      "bild.fits\r\n\r\nRot:\r\nMittelwert\t: 1\r\nStd.Abweichung\t: 2\r\nPixelanzahl\t: 4\r\n\nB:\r\nX\t: 5");
  // Every line gets a leading blank. The tab is replaced by padding up to the longest label,
  // Std.Abweichung with 14 characters, plus one blank, so the colons line up. The lone LF before
  // B: yields an empty line.
  const std::vector<std::string> expected = {
      " bild.fits",          " ", " Rot:", " Mittelwert     : 1", " Std.Abweichung : 2",
      " Pixelanzahl    : 4", " ", " B:",   " X              : 5"};
  EXPECT_EQ(lines, expected);
  // One leading blank, 14 characters of label and the four of " : 2" make 19.
  EXPECT_EQ(LongestLineLength(lines), 19u);
  // A rest of one character is dropped; only name lines give no tab work.
  EXPECT_EQ(InfoMemoLines("a\r\nb"), (std::vector<std::string>{" a"}));
  EXPECT_EQ(InfoMemoLines("leer.fits\r\n\r\n"), (std::vector<std::string>{" leer.fits", " "}));
  // Umlauts count as one column each.
  EXPECT_EQ(InfoMemoLines("Grün\t: 1\r\nBlau\t: 2\r\n"), (std::vector<std::string>{" Grün : 1", " Blau : 2"}));
}
