/*
 * Checks the commands that move or reshape the pixels of an image slot: shifting, rotating with
 * trimming, perspective correction, field rows, quarter turns and cropping. The tests build
 * pictures from formulas, run a command and compare the slot with OpenCV, with the single-pixel
 * samplers, with numbers worked out by hand or with stored hashes. The last test also follows the
 * header: it turns and crops an image and asks astropy, in a Python process, whether marked pixels
 * still point to the same sky positions. Slots, interpolation method, worker count and the
 * plain-path switch are global, so the fixture puts them back after each test.
 */
#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "processing/Borders.h"
#include "processing/GeometryCommands.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;
using testing_support::SlotPixelHash;

namespace {

// Planes are stored row after row and numbered from 1 by the callers. There is no range check
// here, so x and y have to lie inside the image.
float At(int slot, int plane, int x, int y) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.Planes[static_cast<size_t>(plane)]
                   [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

// The Mat shares the buffer of the plane. It shows later changes to the slot and must not be used
// once a command has replaced the buffer; clone it to keep the old pixels.
cv::Mat PlaneMat(int slot, int plane) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<size_t>(plane)].data());
}

// A missing key gives -1e300, which no expected value comes near, so the comparison fails instead
// of matching by chance. Index 0 counts as missing too, so the first card cannot be read this way.
double Card(int slot, const char *key) {
  const int i = FindHeaderKey(slot, key);
  return i > 0 ? HeaderCardFloat(SlotHeader[static_cast<size_t>(slot)][static_cast<size_t>(i)], 0) : -1e300;
}

// The integer pattern adds steps of up to 4 between neighbours to the smooth waves, so that a
// result off by one pixel, or with x and y exchanged, differs. p shifts only the phase along x.
float Texture(int x, int y, int p) {
  return 1000.0f +
         300.0f * std::sin(0.21f * static_cast<float>(x) + 0.1f * static_cast<float>(p)) *
             std::cos(0.17f * static_cast<float>(y)) +
         static_cast<float>((x * 13 + y * 7) % 5);
}

class GeometryCommandsTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    saved_ = InterpolationMethod;
  }
  // A failed ASSERT leaves a test in the middle of its loops, so the method, the plain-path switch
  // and the worker count are put back here and not at the end of the tests.
  void TearDown() override {
    SetInterpolationMethod(saved_);
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
  }
  int saved_ = 0;
};

TEST_F(GeometryCommandsTest, ShiftMatchesWarpAffineInside) {
  struct Case {
    double sx, sy;
  };
  // Shifts that both kernels' weight tables hold exactly.
  static constexpr Case Cases[] = {{0.25, 0}, {0, -0.5}, {-3, 0}, {0.5, 0.25}, {-1.75, 2.5}};
  SetInterpolationMethod(MethodLinear);
  for (const Case &c : Cases) {
    SCOPED_TRACE(std::to_string(c.sx) + "," + std::to_string(c.sy));
    MakeImage(1, 61, 47, 1, Texture);
    // The clone is needed because ShiftImage overwrites slot 1, whose buffer PlaneMat only wraps.
    const cv::Mat src = PlaneMat(1, 1).clone();
    ASSERT_TRUE(ShiftImage(1, c.sx, c.sy));
    cv::Mat expected;
    // With WARP_INVERSE_MAP the matrix says where an output pixel is read: (x, y) comes from (x +
    // sx, y + sy). ShiftImage counts the same way, so sx = -3 moves the picture three pixels to
    // the right.
    const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, c.sx, 0, 1, c.sy);
    cv::warpAffine(src, expected, m, src.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    // The frame of four pixels is wider than the largest shift, 3, so the different border rules
    // of the two sides do not enter the comparison.
    for (int y = 4; y < 43; ++y)
      for (int x = 4; x < 57; ++x)
        ASSERT_NEAR(At(1, 1, x, y), expected.at<float>(y, x), 0.02) << x << "," << y;
  }
}

TEST_F(GeometryCommandsTest, ShiftEdgesAndPaths) {
  SetInterpolationMethod(MethodLinear);
  // "Bild verschieben" by (1, 0): every row one pixel to the right, the first column empty.
  MakeImage(1, 6, 3, 1, [](int x, int y, int) { return static_cast<float>(10 * x + y); });
  ASSERT_TRUE(ShiftImage(1, -1, 0));
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(At(1, 1, 0, y), NoData);
    for (int x = 1; x < 6; ++x)
      EXPECT_FLOAT_EQ(At(1, 1, x, y), static_cast<float>(10 * (x - 1) + y));
  }
  // Up to one pixel before the first the edge pixel stands in; beyond the last nothing.
  MakeImage(1, 6, 3, 1, [](int x, int, int) { return static_cast<float>(x); });
  // Column 0 reads from -0.75, which is still above -1, so the value of the first pixel, 0, is
  // used instead of no-data.
  ASSERT_TRUE(ShiftImage(1, -0.75, 0));
  EXPECT_FLOAT_EQ(At(1, 1, 0, 0), 0.0f);
  MakeImage(1, 6, 3, 1, [](int x, int, int) { return static_cast<float>(x); });
  // Row 0 reads row 2, which exists. Row 1 would read row 3, one past the last, and stays empty.
  ASSERT_TRUE(ShiftImage(1, 0, 2));
  EXPECT_EQ(At(1, 1, 2, 0), 2.0f);
  EXPECT_EQ(At(1, 1, 2, 1), NoData);
  // Both offsets: the two-dimensional sampler, the same as SamplePixel.
  for (int method : {MethodLinear, MethodBicubic, MethodNeuro, MethodNoHalo}) {
    SCOPED_TRACE(method);
    SetInterpolationMethod(method);
    MakeImage(1, 33, 29, 1, Texture);
    MakeImage(2, 33, 29, 1, Texture);
    ASSERT_TRUE(ShiftImage(2, 0.5, 0.5));
    // The last row and column are left out because half a pixel further they would read beyond the
    // image. Slot 1 keeps the unshifted picture for SamplePixel.
    for (int y = 0; y < 28; ++y)
      for (int x = 0; x < 32; ++x)
        ASSERT_EQ(At(2, 1, x, y), SamplePixel(1, 1, static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f));
  }
  // One offset: the one-dimensional passes give what the row and column samplers give,
  // holes included.
  const auto holes = [](int x, int y, int p) { return (x * 7 + y * 3) % 23 == 0 ? NoData : Texture(x, y, p); };
  for (int method : {MethodLinear, MethodBicubic, MethodDSinc, MethodLanczos3}) {
    SCOPED_TRACE(method);
    SetInterpolationMethod(method);
    for (const auto &[sx, sy] : {std::pair{0.37, 0.0}, std::pair{0.0, -0.61}, std::pair{-2.5, 0.0}}) {
      MakeImage(1, 41, 37, 1, holes);
      MakeImage(2, 41, 37, 1, holes);
      ASSERT_TRUE(ShiftImage(2, sx, sy));
      for (int y = 0; y < 37; ++y)
        for (int x = 0; x < 41; ++x) {
          // The position along the one shifted axis, formed in float because the values must agree
          // exactly. For sx = -2.5 columns 0 and 1 give -2.5 and -1.5 and must be empty, while
          // column 2 gives -0.5 and goes to the sampler.
          const float t = static_cast<float>(sx != 0 ? x : y) + static_cast<float>(sx != 0 ? sx : sy);
          const float expected = !(t > -1.0f) ? NoData
                                 : sx != 0    ? SampleAlongRow(1, 1, y, t)
                                              : SampleAlongColumn(1, 1, x, t);
          ASSERT_EQ(At(2, 1, x, y), expected) << x << "," << y;
        }
    }
  }
  // An offset that is not a number and a slot that holds no image, 9 here, are refused.
  EXPECT_FALSE(ShiftImage(1, NAN, 0));
  EXPECT_FALSE(ShiftImage(9, 1, 0));
}

TEST_F(GeometryCommandsTest, ShiftSameOnOneAndManyThreadsAndOnlyWorkedLayers) {
  SetInterpolationMethod(MethodBicubic);
  // 0.3 shifts along both axes, 0.0 only along y, so the two-dimensional and the one-dimensional
  // way are each run on one and on eight workers.
  for (double sx : {0.3, 0.0}) {
    SetParallelWorkerCount(1);
    MakeImage(1, 97, 53, 3, Texture);
    ASSERT_TRUE(ShiftImage(1, sx, -0.6));
    // A copy of the whole image, since the second run fills slot 1 again.
    const FIT one = SlotImage[1];
    SetParallelWorkerCount(8);
    MakeImage(1, 97, 53, 3, Texture);
    ASSERT_TRUE(ShiftImage(1, sx, -0.6));
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[1].Planes[static_cast<size_t>(p)], one.Planes[static_cast<size_t>(p)]);
  }
}

// Whole shift results pinned by hashes over methods, one- and two-way shifts, no-data, NaN
// and colour: every worker count and the plain paths give these bytes.
TEST_F(GeometryCommandsTest, ShiftPinnedOnEveryPathAndWorkerCount) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  enum class Fill { Smooth, NoDataRuns, NaNs, AllNoData };
  struct Case {
    const char *name;
    Fill fill;
    int w, h, planes, method;
    double sx, sy;
    std::uint64_t hash;
  };
  // The hashes depend on Texture, on the fill below and on SlotPixelHash as much as on ShiftImage;
  // a change to any of them changes the stored numbers.
  const Case cases[] = {
      {"bicubic both ways", Fill::Smooth, 67, 41, 1, MethodBicubic, 0.3, 0.6, 0x6cb3d3faefb2cedb},
      {"bicubic across", Fill::Smooth, 67, 41, 1, MethodBicubic, 0.3, 0.0, 0x95646e4121916b21},
      {"bicubic down, negative", Fill::Smooth, 67, 41, 1, MethodBicubic, 0.0, -0.45, 0xf562b2769e89e2c9},
      {"linear both ways", Fill::Smooth, 53, 31, 1, MethodLinear, -0.7, 0.25, 0x212fdf78a4eda31a},
      {"Lanczos3 both ways", Fill::Smooth, 53, 31, 1, MethodLanczos3, 0.3, 0.6, 0x13bd002ccc5c657d},
      {"Lanczos3 whole pixels", Fill::Smooth, 53, 31, 1, MethodLanczos3, 2.0, -3.0, 0xb55d4ecc69f42a3f},
      {"no-data runs bicubic", Fill::NoDataRuns, 61, 39, 1, MethodBicubic, 0.3, 0.6, 0xbf934b41836e226c},
      {"no-data runs across", Fill::NoDataRuns, 61, 39, 1, MethodLanczos3, 0.55, 0.0, 0xd92fde1d4a1d265c},
      {"NaN bicubic", Fill::NaNs, 45, 29, 1, MethodBicubic, 0.3, 0.6, 0x45aaa1d43ac8cbf9},
      {"all no-data", Fill::AllNoData, 19, 13, 1, MethodBicubic, 0.3, 0.6, 0x27fe852200de3ce5},
      {"1 x 1", Fill::Smooth, 1, 1, 1, MethodBicubic, 0.3, 0.6, 0x1a32bc84d08fa3f},
      {"one row", Fill::Smooth, 40, 1, 1, MethodBicubic, 0.4, 0.0, 0x31d15021a605c681},
      {"colour bicubic", Fill::NoDataRuns, 47, 33, 3, MethodBicubic, 0.3, 0.6, 0xedf5958b4fdbf8d0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetInterpolationMethod(c.method);
    const auto value = [&](int x, int y, int p) {
      const unsigned k = static_cast<unsigned>(x * 31 + y * 17 + p * 7);
      switch (c.fill) {
      case Fill::NoDataRuns:
        // For the 61 by 39 case this gives a run in row 19 from column 16 to 22, a run in column
        // 20 from row 0 to 18, and single holes wherever k is a multiple of 37. The samplers thus
        // meet gaps along both axes as well as isolated ones.
        if ((y == c.h / 2 && x > c.w / 4 && x < c.w / 4 + 8) || (x == c.w / 3 && y < c.h / 2) || k % 37 == 0)
          return NoData;
        break;
      case Fill::NaNs:
        if (k % 19 == 0)
          return nan;
        break;
      case Fill::AllNoData:
        return NoData;
      case Fill::Smooth:
        break;
      }
      return Texture(x, y, p) + static_cast<float>(k % 11) * 13.0f;
    };
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        // The shift works in place, so the source has to be built again for each combination.
        MakeImage(1, c.w, c.h, c.planes, value);
        ASSERT_TRUE(ShiftImage(1, c.sx, c.sy));
        // On a mismatch the hash found is printed in the notation of the table, so that it can be
        // entered there after an intended change.
        EXPECT_EQ(SlotPixelHash(1), c.hash) << std::hex << "0x" << SlotPixelHash(1);
      }
  }
}

TEST_F(GeometryCommandsTest, EmptyBorderCountsAndRotationTrim) {
  MakeImage(1, 10, 8, 3, [](int x, int y, int p) {
    // Column 8 holds a value in plane 3 only: it is not empty.
    if (x == 8 && p == 3)
      return 1.0f;
    return x >= 2 && x < 8 && y >= 1 && y < 6 ? 1.0f : NoData;
  });
  // Columns 0 and 1 are empty in each plane, hence Left = 2. On the right only column 9 is, since
  // column 8 has values in plane 3. Those values reach from the first row to the last, which
  // leaves no empty row at the top or bottom.
  const TBorderCounts c = EmptyBorderCounts(1);
  EXPECT_EQ(c.Top, 0 + 0); // row 0 has column 8 of plane 3
  EXPECT_EQ(c.Left, 2);
  EXPECT_EQ(c.Right, 1);
  EXPECT_EQ(c.Bottom, 0);
  MakeImage(1, 10, 7, 1, [](int, int, int) { return NoData; });
  // Without any data each side gets half the image, rounded down: 7 / 2 = 3 rows and 10 / 2 = 5
  // columns. The counts of opposite sides thus never add up to more than the size.
  const TBorderCounts empty = EmptyBorderCounts(1);
  EXPECT_EQ(empty.Top, 3);
  EXPECT_EQ(empty.Bottom, 3);
  EXPECT_EQ(empty.Left, 5);
  EXPECT_EQ(empty.Right, 5);

  struct Case {
    double angle;
    int mode;
  };
  static constexpr Case Cases[] = {{90, 1}, {13, 1}, {-30, 2}, {45, 3}};
  for (const Case &r : Cases) {
    SCOPED_TRACE(r.angle);
    MakeImage(1, 100, 60, 1, Texture);
    MakeImage(2, 100, 60, 1, Texture);
    ASSERT_TRUE(RotateAndTrim(1, 2, MethodBicubic, r.mode, r.angle));
    // After trimming, no outer row or column may be empty in the three planes together or, as
    // here, in the single one.
    const TBorderCounts left = EmptyBorderCounts(2);
    EXPECT_EQ(left.Top + left.Bottom + left.Left + left.Right, 0);
    // A right angle must only exchange width and height; one row or column lost to rounding at the
    // edge would show here.
    if (r.angle == 90) {
      EXPECT_EQ(SlotImage[2].Width, 60);
      EXPECT_EQ(SlotImage[2].Height, 100);
    }
  }
}

TEST_F(GeometryCommandsTest, GuideLineAngleEitherWay) {
  struct Case {
    double x0, y0, x1, y1, angle;
  };
  // atan(0.1) is about 5.71 degrees. A flat line is measured against the horizontal and a steep
  // one against the vertical, so a rise of 10 in 100 gives -a and a lean of 10 in 100 gives +a.
  // Exchanging the end points changes nothing, and a line of no length gives 0.
  const double a = std::atan(0.1) * 180 / M_PI;
  const Case cases[] = {
      {0, 0, 100, 0, 0}, {100, 0, 0, 0, 0},  {0, 0, 100, 10, -a}, {100, 10, 0, 0, -a}, {0, 0, 0, 100, 0},
      {0, 100, 0, 0, 0}, {0, 0, 10, 100, a}, {10, 100, 0, 0, a},  {0, 10, 100, 0, a},  {0, 0, 0, 0, 0},
  };
  for (const Case &c : cases)
    EXPECT_NEAR(GuideLineAngle(c.x0, c.y0, c.x1, c.y1), c.angle, 1e-9)
        << c.x0 << "," << c.y0 << " " << c.x1 << "," << c.y1;
}

TEST_F(GeometryCommandsTest, PerspectiveStraightensConvergingLines) {
  SetInterpolationMethod(MethodLinear);
  // Planes 1 and 2 are ramps of x and y: a linear sampler returns the source position.
  const auto ramps = [](int x, int y, int p) {
    return p == 1 ? static_cast<float>(x) : p == 2 ? static_cast<float>(y) : 1.0f;
  };
  struct Case {
    TLine l1, l2;
  };
  const Case cases[] = {
      {{30, 0, 45, 119}, {170, 0, 150, 119}}, // vertical case, wider at the top
      {{0, 20, 199, 35}, {0, 100, 199, 90}},  // horizontal case
  };
  for (const Case &c : cases) {
    MakeImage(1, 200, 120, 3, ramps);
    MakeImage(2, 200, 120, 3, ramps);
    ASSERT_EQ(CorrectPerspective(1, 2, c.l1, c.l2), PerspectiveResult::Done);
    // The orientation is worked out as the table expects it: the first pair changes x by 15 and y
    // by 119, so its lines count as vertical and are followed row by row; the second pair is
    // followed column by column.
    const bool vertical = std::fabs(c.l1.X0 - c.l1.X1) < std::fabs(c.l1.Y0 - c.l1.Y1);
    // Where each guide line lands in every output row (column): one place for all.
    for (const TLine &l : {c.l1, c.l2}) {
      std::vector<double> places;
      const int along = vertical ? 120 : 200, across = vertical ? 200 : 120;
      for (int a = 0; a < along; a += 7) {
        // Walks across the output until the source positions of two neighbours lie on either side
        // of the guide line. Planes 1 and 2 hold those positions, so no inverse of the correction
        // is needed.
        for (int k = 0; k + 1 < across; ++k) {
          const int x0 = vertical ? k : a, y0 = vertical ? a : k, x1 = vertical ? k + 1 : a, y1 = vertical ? a : k + 1;
          const float sx0 = At(2, 1, x0, y0), sy0 = At(2, 2, x0, y0), sx1 = At(2, 1, x1, y1), sy1 = At(2, 2, x1, y1);
          if (!IsValid(sx0) || !IsValid(sx1))
            continue;
          // The line's across-coordinate at the source position's along-coordinate.
          const double t0 = vertical ? sy0 : sx0;
          // The straight line through both end points, taken at the source row or column t0. For
          // the line from (30, 0) to (45, 119) and t0 = 59.5 this is 30 + 15 * 0.5 = 37.5.
          const double lineAt = vertical ? l.X0 + (l.X1 - l.X0) * (t0 - l.Y0) / (l.Y1 - l.Y0)
                                         : l.Y0 + (l.Y1 - l.Y0) * (t0 - l.X0) / (l.X1 - l.X0);
          const double s0 = vertical ? sx0 : sy0, s1 = vertical ? sx1 : sy1;
          // A product of zero or less means the line lies between the two pixels or on one of
          // them. Equal positions are passed over, as the next step divides by their difference.
          if ((s0 - lineAt) * (s1 - lineAt) <= 0 && s1 != s0) {
            // The crossing is placed between the pixels by linear interpolation: source positions
            // 37.2 and 38.2 with the line at 37.5 give k + 0.3.
            places.push_back(k + (lineAt - s0) / (s1 - s0));
            break;
          }
        }
      }
      // Rows without a crossing add nothing, so a minimum is asked for; an empty list would let
      // the loop below pass without checking anything. Sampling each seventh row or column gives
      // at most 18 or 29 places.
      ASSERT_GT(places.size(), 10u);
      for (double p : places)
        EXPECT_NEAR(p, places.front(), 0.05);
    }
  }
  // Parallel vertical lines: the picture stays as it was.
  MakeImage(1, 60, 40, 1, Texture);
  MakeImage(2, 60, 40, 1, Texture);
  // The two lines differ in length and height but are both exactly upright, so only their
  // direction may count.
  ASSERT_EQ(CorrectPerspective(1, 2, {10, 0, 10, 39}, {50, 5, 50, 30}), PerspectiveResult::Done);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 59; ++x)
      ASSERT_NEAR(At(2, 1, x, y), Texture(x, y, 1), 0.05) << x << "," << y;
}

TEST_F(GeometryCommandsTest, PerspectiveRefusesUnusableLines) {
  struct Case {
    const char *name;
    TLine l1, l2;
  };
  // The lines must be of one kind and distinct: one steep and one flat line do not go together, at
  // 45 degrees dx equals dy and neither kind applies, and a line without length has no direction.
  // The last two rows are one line given twice, once with its end points exchanged.
  const Case cases[] = {
      {"mixed", {10, 0, 12, 50}, {0, 10, 50, 12}},
      {"45 degrees", {0, 0, 20, 20}, {30, 0, 50, 20}},
      {"zero length", {5, 5, 5, 5}, {30, 0, 32, 50}},
      {"coinciding", {10, 0, 14, 50}, {10, 0, 14, 50}},
      {"same line drawn back", {10, 0, 14, 50}, {14, 50, 10, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 60, 50, 1, Texture);
    MakeImage(2, 60, 50, 1, Texture);
    EXPECT_EQ(CorrectPerspective(1, 2, c.l1, c.l2), PerspectiveResult::Unusable);
    // Both slots were filled with the same texture, so equality means that a refused call left the
    // target untouched.
    EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  }
}

TEST_F(GeometryCommandsTest, HalfFrames) {
  MakeImage(1, 3, 5, 1, [](int x, int y, int) { return static_cast<float>(10 * y + x); });
  const FIT source = SlotImage[1];
  for (int field : {1, 2}) {
    SlotImage[2] = source;
    // The slot is filled by plain assignment, so it is marked as used and given a header by hand.
    SlotUsed[2] = true;
    CreateBasicHeader(2);
    ASSERT_TRUE(KeepFieldRows(2, field));
    ASSERT_EQ(SlotImage[2].Height, 2);
    for (int j = 0; j < 2; ++j)
      EXPECT_EQ(At(2, 1, 1, j), 10.0f * (field - 1 + 2 * j) + 1) << field;
  }
  // Interpolated: the other field's rows from the rows 3 and 1 above and below.
  MakeImage(1, 2, 8, 1, [](int x, int y, int) { return y % 2 == 0 ? static_cast<float>(100 * y + x) : -7.0f; });
  ASSERT_TRUE(InterpolateField(1, 1));
  EXPECT_FLOAT_EQ(At(1, 1, 0, 0), 0.0f);
  // Inside the image the weights -0.1, 0.6, 0.6 and -0.1 add up to 1; row 3 becomes 0 + 120 + 240
  // - 60 = 300.
  EXPECT_FLOAT_EQ(At(1, 1, 0, 3), (-0.1f * 0 + 0.6f * 200 + 0.6f * 400 - 0.1f * 600) / 1.0f);
  // Near an edge the missing rows drop out and the sum is divided by the weights that remain: 1.1
  // in row 1, where one outer row is missing, and 0.5 in row 7, where both rows below are. Row 7
  // thus gives (-40 + 360) / 0.5 = 640.
  EXPECT_FLOAT_EQ(At(1, 1, 1, 1), (0.6f * 1 + 0.6f * 201 - 0.1f * 401) / 1.1f);
  EXPECT_FLOAT_EQ(At(1, 1, 0, 7), (-0.1f * 400 + 0.6f * 600) / 0.5f);
  EXPECT_EQ(HalfFrameFileName("/data/run/m42.fits", 2), "/data/run/Halbbild2_m42.fits");
  EXPECT_EQ(HalfFrameFileName("m42.fits", 1), "Halbbild1_m42.fits");
}

TEST_F(GeometryCommandsTest, QuarterTurnMatchesCvRotate) {
  MakeImage(1, 3, 2, 1, [](int x, int y, int) { return static_cast<float>(10 * y + x); });
  CreateBasicHeader(1);
  ASSERT_TRUE(QuarterTurnRight(1));
  EXPECT_EQ(SlotImage[1].Width, 2);
  EXPECT_EQ(SlotImage[1].Height, 3);
  EXPECT_EQ(Card(1, "NAXIS1"), 2);
  // A tiny image, a larger one and a single row, none of them square, so that each turn exchanges
  // width and height.
  for (const cv::Size size : {cv::Size(3, 2), cv::Size(257, 190), cv::Size(33, 1)}) {
    MakeImage(1, size.width, size.height, 3, Texture);
    const FIT before = SlotImage[1];
    for (int turn = 1; turn <= 4; ++turn) {
      cv::Mat expected;
      // The expected picture is made before the turn, because the turn replaces the pixels it is
      // made from. The Mat is wrapped anew afterwards, as the plane then has other dimensions.
      cv::rotate(PlaneMat(1, 2), expected, cv::ROTATE_90_CLOCKWISE);
      ASSERT_TRUE(QuarterTurnRight(1));
      EXPECT_EQ(cv::norm(PlaneMat(1, 2), expected, cv::NORM_INF), 0.0);
    }
    // Four quarter turns have to give back the starting image, in the planes not compared with
    // OpenCV as well.
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[1].Planes[static_cast<size_t>(p)], before.Planes[static_cast<size_t>(p)]);
  }
  // The Part's example: after a 4 x 2 image turns, CRPIX1 = 2 - old CRPIX2 + 1.
  MakeImage(1, 4, 2, 1, [](int, int, int) { return 0.0f; });
  CreateBasicHeader(1);
  SetHeaderValue(1, "CRPIX1", "", 1.5, true, false, false);
  SetHeaderValue(1, "CRPIX2", "", 0.75, true, false, false);
  ASSERT_TRUE(QuarterTurnRight(1));
  // This is 2.25. FITS pixels count from 1, so row y becomes column H + 1 - y.
  EXPECT_DOUBLE_EQ(Card(1, "CRPIX1"), 2 - 0.75 + 1);
  EXPECT_DOUBLE_EQ(Card(1, "CRPIX2"), 1.5);
}

// ---- World coordinates, checked with astropy.wcs ----

std::string RunPython(const std::string &script, const std::vector<std::string> &args = {}) {
  // The process number in the name keeps test processes running at the same time apart. Within one
  // process the calls follow each other, and the file is removed after each.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quenlith_wcs_" + std::to_string(getpid()) + ".py");
  // The stream is a temporary that ends with this statement, so the script is written out and
  // closed before the interpreter opens it.
  std::ofstream(file) << script;
  // The Debian interpreter, whose packages (python3-astropy) the bootstrap installs.
  std::string command = "/usr/bin/python3 " + file.string();
  // The arguments are joined with spaces and go through the shell, so each has to be a single
  // plain word.
  for (const std::string &a : args)
    command += " " + a;
  std::string out;
  // Only standard output is collected. If the process cannot be started or the script fails, the
  // text is empty or short; callers have to check its length.
  if (FILE *pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
      out.append(buffer, n);
    pclose(pipe);
  }
  std::filesystem::remove(file);
  return out;
}

// Prints a header as one string of 80-character cards without line breaks. The argument picks how
// scale and orientation are stored: as CDELT and CROTA2, or as a CD matrix. The matrix entries are
// not a pure rotation with equal scales, so an exchanged or wrongly signed term moves the sky
// positions.
constexpr const char *MakeHeaderScript = R"(
import sys
from astropy.io import fits
h = fits.Header()
h['SIMPLE'] = True
h['BITPIX'] = -32
h['NAXIS'] = 2
h['NAXIS1'] = 300
h['NAXIS2'] = 200
h['CTYPE1'] = 'RA---TAN'
h['CTYPE2'] = 'DEC--TAN'
h['CRVAL1'] = 83.82
h['CRVAL2'] = -5.39
h['CRPIX1'] = 140.5
h['CRPIX2'] = 91.25
if sys.argv[1] == 'cdelt':
    h['CDELT1'] = -3.1e-4
    h['CDELT2'] = 2.9e-4
    h['CROTA2'] = 23.5
else:
    h['CD1_1'] = -2.8e-4
    h['CD1_2'] = 1.1e-4
    h['CD2_1'] = 0.9e-4
    h['CD2_2'] = 3.0e-4
print(h.tostring(), end='')
)";

// Pixels are counted from 1, as the last argument of all_pix2world says. The world axes are picked
// by lng and lat instead of by position, so the output order holds even if declination is on the
// first axis. repr keeps the digits needed to compare to 1e-9.
constexpr const char *SkyScript = R"(
import sys, warnings
warnings.simplefilter('ignore')
from astropy.io import fits
from astropy.wcs import WCS
w = WCS(fits.Header.fromstring(open(sys.argv[1]).read()))
for line in open(sys.argv[2]):
    x, y = map(float, line.split())
    world = w.all_pix2world([[x, y]], 1)[0]
    print(repr(float(world[w.wcs.lng])), repr(float(world[w.wcs.lat])))
)";

// Sky positions (longitude, latitude) of 1-based pixels under the slot's header.
std::vector<std::array<double, 2>> Sky(int slot, const std::vector<std::array<double, 2>> &pixels) {
  const auto dir = std::filesystem::temp_directory_path();
  const std::string tag = std::to_string(getpid());
  const auto headerFile = dir / ("quenlith_wcs_h" + tag), pixelFile = dir / ("quenlith_wcs_p" + tag);
  {
    // The inner block closes both files, so that their contents are on disk before Python reads
    // them.
    std::ofstream h(headerFile);
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)]) {
      // Each card is filled up or cut to exactly 80 characters, since astropy splits the text by
      // length. Cards after END are not written.
      h << (card + std::string(80, ' ')).substr(0, 80);
      if (IsEndCard(card))
        break;
    }
    std::ofstream p(pixelFile);
    for (const auto &q : pixels)
      p << q[0] << " " << q[1] << "\n";
  }
  std::istringstream out(RunPython(SkyScript, {headerFile.string(), pixelFile.string()}));
  std::vector<std::array<double, 2>> sky;
  double ra, dec;
  // Reading stops at the first thing that is not a pair of numbers, so a failed script gives a
  // shorter list, which the test notices by its size.
  while (out >> ra >> dec)
    sky.push_back({ra, dec});
  std::filesystem::remove(headerFile);
  std::filesystem::remove(pixelFile);
  return sky;
}

TEST_F(GeometryCommandsTest, SkyPositionsSurviveQuarterTurnsAndCrops) {
  for (const char *mode : {"cdelt", "cd"}) {
    SCOPED_TRACE(mode);
    const std::string text = RunPython(MakeHeaderScript, {mode});
    // 800 characters are ten cards. Stopping here tells a missing astropy from an error in the
    // commands.
    ASSERT_GE(text.size(), 800u) << "astropy (python3-astropy) is needed for this test";
    MakeImage(1, 300, 200, 1, [](int, int, int) { return 0.0f; });
    SlotHeader[1].clear();
    // The text is cut back into cards up to END; the blanks that fill the FITS block after it are
    // left out.
    for (size_t i = 0; i + 80 <= text.size(); i += 80) {
      SlotHeader[1].push_back(text.substr(i, 80));
      if (IsEndCard(SlotHeader[1].back()))
        break;
    }
    // Three corners, the reference pixel, which is a fractional position, and one point inside.
    // Several scattered points are needed, as a wrong rotation or scale would leave the reference
    // pixel itself in place.
    const std::vector<std::array<double, 2>> marked = {{1, 1}, {300, 1}, {140.5, 91.25}, {17, 188}, {300, 200}};
    const auto before = Sky(1, marked);
    ASSERT_EQ(before.size(), marked.size());
    // One quarter turn: old 1-based (x, y) is new (H + 1 - y, x).
    ASSERT_TRUE(QuarterTurnRight(1));
    std::vector<std::array<double, 2>> turned;
    // With H = 200 the pixel (17, 188) moves to (13, 17), and the corner (300, 1) to (200, 300).
    for (const auto &q : marked)
      turned.push_back({200 + 1 - q[1], q[0]});
    const auto after = Sky(1, turned);
    ASSERT_EQ(after.size(), marked.size());
    for (size_t i = 0; i < marked.size(); ++i) {
      EXPECT_NEAR(after[i][0], before[i][0], 1e-9) << i;
      EXPECT_NEAR(after[i][1], before[i][1], 1e-9) << i;
    }
    // Three more turns, then a crop from (40, 30): pixel (x, y) becomes (x - 40, y - 30).
    for (int t = 0; t < 3; ++t)
      ASSERT_TRUE(QuarterTurnRight(1));
    // With the first turn these make a full circle, so the marked pixels are valid again as they
    // stand. The rectangle counts from 0 and includes its last column 299 and row 199.
    ASSERT_TRUE(CropSelection(1, 2, TImageRect{40, 30, 299, 199}, "Ausschnitt"));
    std::vector<std::array<double, 2>> cut;
    // (140.5, 91.25) becomes (100.5, 61.25). Some marks, such as (1, 1), now lie outside the cut
    // image at (-39, -29); their sky position is still defined by the header and must not change.
    for (const auto &q : marked)
      cut.push_back({q[0] - 40, q[1] - 30});
    const auto cropped = Sky(2, cut);
    ASSERT_EQ(cropped.size(), marked.size());
    for (size_t i = 0; i < marked.size(); ++i) {
      EXPECT_NEAR(cropped[i][0], before[i][0], 1e-9) << i;
      EXPECT_NEAR(cropped[i][1], before[i][1], 1e-9) << i;
    }
  }
}

} // namespace
