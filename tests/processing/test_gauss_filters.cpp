/*
 * Checks a recursive Gaussian filter that works on numbered image slots, and the two dialog
 * functions built on it. The direct tests fill a slot, copy it to a target, call
 * ApplyRecursiveGauss on a rectangle and compare the target with OpenCV, with a plain one-line
 * form of the recursion, or with a second run under other settings. The dialog tests go through
 * FilterRun instead: they set sliders or a selection, start function 3 or 5, compute, and read the
 * work slot. Slots, stop flags, hooks, slider table and worker count are shared by the whole
 * process, so the fixtures reset them around each test.
 */
#include "processing/GaussFilters.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/LiveFilters.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

float At(int slot, int plane, int x, int y) {
  return GetPixelValue(slot, plane, x, y);
}

// Smooth test data: a gradient with slow waves, values around 1000..3000.
float Smooth(int x, int y, int p) {
  // The last term repeats every 2 pi / 0.11 = 57 pixels along x or y, which is about 40 pixels
  // along the diagonal: the wave of period 40 named below. p only shifts the phase of the first
  // wave, so that the planes of a colour image differ and a mix-up between them shows.
  return static_cast<float>(2000.0 + 3.0 * x - 2.0 * y + 500.0 * std::sin(0.05 * x + p) * std::cos(0.037 * y) +
                            200.0 * std::sin(0.11 * (x + y)));
}

class GaussTest : public ::testing::Test {
protected:
  // The flags are cleared along with the slots, since a stop or abort request left by an earlier
  // test would carry over into this one.
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
  // The test body has returned by now, so a hook that captured its locals by reference, as the one
  // in the progress test does, must not be called again; the hooks are therefore dropped before
  // the slots are reset.
  void TearDown() override {
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
  // ASSERT_TRUE needs a function returning void. A failed copy is recorded but returns only from
  // this helper, so the calling test runs on.
  static void CopyTo(int src, int dst) { ASSERT_TRUE(CopySlot(src, dst)); }
};

// The recursive filter against OpenCV's direct convolution with a wide kernel (5 sigma each
// side), away from the edges where the two treat the border differently. The third-order
// recursion only approximates the Gaussian, most visibly on the wave of period 40 pixels:
// the largest differences measured with these data (span about 2200, that wave 200 high)
// are 0.96, 3.6, 15.8 and 7.0 at radius 1, 2.98, 10 and 30; the bound is 1 % of the span.
TEST_F(GaussTest, MatchesOpenCvGaussianBlurAwayFromTheEdges) {
  // The size has to leave something to compare inside the margins. At radius 30 sigma is 20.13 and
  // the margin 121 + 4 = 125 pixels on each side, so 110 columns by 50 rows remain.
  constexpr int W = 360, H = 300;
  MakeImage(1, W, H, 1, Smooth);
  for (float radius : {1.0f, 2.98f, 10.0f, 30.0f}) {
    SCOPED_TRACE(radius);
    CopyTo(1, 2);
    ASSERT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, W - 1, 0, H - 1, radius, false, 0, 100, ""));
    // The filter takes a radius, the reference a sigma; 1.49 converts between them. Radius 10
    // gives sigma 6.71 and k = 2 * 34 + 1 = 69, an odd size as OpenCV requires.
    const double sigma = radius / 1.49;
    const int k = 2 * static_cast<int>(std::ceil(5 * sigma)) + 1;
    // src wraps the plane of slot 1 without copying it. That does no harm to the source, because
    // GaussianBlur writes into ref, which it allocates itself.
    cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data()), ref;
    cv::GaussianBlur(src, ref, cv::Size(k, k), sigma, sigma, cv::BORDER_REFLECT);
    const int margin = static_cast<int>(std::ceil(6 * sigma)) + 4;
    double worst = 0;
    for (int y = margin; y < H - margin; ++y)
      for (int x = margin; x < W - margin; ++x)
        worst = std::max(worst, std::fabs(static_cast<double>(At(2, 1, x, y)) - ref.at<float>(y, x)));
    EXPECT_LT(worst, 0.01 * 2200) << "largest difference " << worst;
  }
}

// One line filtered by the steps as written (divisions by b0, one line at a time): the
// blocks of lanes must give the same values up to the float rounding of the first pass.
std::vector<double> ReferenceLine(const std::vector<float> &line, float radius) {
  const double sigma = radius / 1.49;
  // Two branches turn sigma into the parameter q of the Young and van Vliet recursion. The root
  // needs sigma below 1 / 0.26891 = 3.72, which the switch at 2.5 ensures.
  const double q = sigma > 2.5 ? 0.98711 * sigma - 0.9633 : 3.97156 - 4.14554 * std::sqrt(1 - 0.26891 * sigma);
  const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q * q + 0.422205 * q * q * q;
  const double b1 = 2.44413 * q + 2 * 1.4281 * q * q + 3 * 0.422205 * q * q * q;
  const double b2 = -1.4281 * q * q - 3 * 0.422205 * q * q * q;
  const double b3 = 0.422205 * q * q * q;
  // B makes the weights of a pass add up to one: with equal neighbours c the step gives B * c + (1
  // - B) * c = c, so neither pass changes the level of a flat line.
  const double B = 1 - (b1 + b2 + b3) / b0;
  const int N = static_cast<int>(std::nearbyint(sigma + 1));
  const int n = static_cast<int>(line.size());
  int z = 0;
  // z is the first valid pixel. What lies before it stays no-data and takes no part in the
  // recursion, and a line without a valid pixel is returned as no-data throughout.
  while (z < n && !IsValid(line[static_cast<size_t>(z)]))
    ++z;
  std::vector<double> out(line.size(), NoData);
  if (z == n)
    return out;
  // Three extra cells on either side hold the start and tail states, so W accepts indices from -3
  // to n + 2.
  std::vector<double> w(static_cast<size_t>(n + 6));
  auto W = [&](int i) -> double & { return w[static_cast<size_t>(i + 3)]; };
  // Gaps after z are bridged with the last valid value, so that the recursion has an input at each
  // step: 5, gap, gap, 8 is filtered as 5, 5, 5, 8. After the loop, last is the final valid value,
  // which the tail uses once more.
  double last = line[static_cast<size_t>(z)];
  for (int i = z; i < n; ++i) {
    if (IsValid(line[static_cast<size_t>(i)]))
      last = line[static_cast<size_t>(i)];
    W(i) = last;
  }
  // The start mean covers N + 1 pixels, or fewer if the line ends before that. In a column of 29
  // rows whose first valid row is 9, radius 40 gives N = 28 but k = 19, a mean of 20 values.
  const int k = std::min(N, n - 1 - z);
  double m = 0;
  for (int i = z; i <= z + k; ++i)
    m += W(i);
  m /= k + 1;
  W(z - 1) = W(z - 2) = W(z - 3) = m;
  // This works in place and must run upwards: the three cells before i are already filtered while
  // W(i) is still input.
  for (int i = z; i < n; ++i)
    W(i) = B * W(i) + (b1 * W(i - 1) + b2 * W(i - 2) + b3 * W(i - 3)) / b0;
  // The forward pass runs three steps past the end. The backward pass reads these cells first;
  // left at zero, they would pull the end of the line down.
  for (int i = n; i < n + 3; ++i)
    W(i) = B * last + (b1 * W(i - 1) + b2 * W(i - 2) + b3 * W(i - 3)) / b0;
  for (int i = n - 1; i >= z; --i)
    W(i) = B * W(i) + (b1 * W(i + 1) + b2 * W(i + 2) + b3 * W(i + 3)) / b0;
  // Bridged pixels served as input only and stay no-data in the result.
  for (int i = z; i < n; ++i)
    if (IsValid(line[static_cast<size_t>(i)]))
      out[static_cast<size_t>(i)] = W(i);
  return out;
}

TEST_F(GaussTest, MatchesTheStepsLineByLine) {
  constexpr int W = 37, H = 29;
  // Column 4 starts with nine no-data rows, column 20 has no valid pixel, and the multiples of 13
  // scatter single holes, (0, 0) among them. Leading gaps, an empty line and inner gaps thus meet
  // in one image. The whole chain of || is the condition of the ?:.
  MakeImage(1, W, H, 1, [](int x, int y, int) {
    return (x == 4 && y < 9) || (x * 5 + y * 3) % 13 == 0 || x == 20 ? NoData : Smooth(x, y, 1) + ((x * y) % 9) * 40.0f;
  });
  for (float radius : {0.5f, 3.0f, 40.0f}) {
    SCOPED_TRACE(radius);
    CopyTo(1, 2);
    ASSERT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, W - 1, 0, H - 1, radius, false, 0, 100, ""));
    // Columns are filtered first, then rows on their result. mid is float, so the rounding between
    // the passes is part of the reference; holes stay no-data in it and are bridged afresh along
    // each row.
    std::vector<float> mid(static_cast<size_t>(W) * H);
    for (int x = 0; x < W; ++x) {
      std::vector<float> column(H);
      for (int y = 0; y < H; ++y)
        column[static_cast<size_t>(y)] = At(1, 1, x, y);
      const std::vector<double> c = ReferenceLine(column, radius);
      for (int y = 0; y < H; ++y)
        mid[static_cast<size_t>(y * W + x)] = static_cast<float>(c[static_cast<size_t>(y)]);
    }
    for (int y = 0; y < H; ++y) {
      const std::vector<float> row(mid.begin() + y * W, mid.begin() + (y + 1) * W);
      const std::vector<double> r = ReferenceLine(row, radius);
      for (int x = 0; x < W; ++x) {
        if (!IsValid(At(1, 1, x, y))) {
          EXPECT_EQ(At(2, 1, x, y), NoData);
          continue;
        }
        EXPECT_NEAR(At(2, 1, x, y), r[static_cast<size_t>(x)], 1e-3) << x << "," << y;
      }
    }
  }
}

// The same bits on one and on all workers, in place and out of place.
TEST_F(GaussTest, InPlaceEqualsOutOfPlaceOnAnyNumberOfWorkers) {
  constexpr int W = 67, H = 45;
  MakeImage(1, W, H, 3, [](int x, int y, int p) {
    return (x * 7 + y * 3) % 11 == 0 ? NoData : Smooth(x, y, p) + static_cast<float>((x * 31 + y * 17) % 23);
  });
  // Slot 2 is computed on one worker, slot 3 in place on eight and slot 4 out of place on eight.
  // Slot 1 serves only as source, so the three targets start from the same pixels.
  CopyTo(1, 2);
  SetParallelWorkerCount(1);
  ASSERT_TRUE(ApplyRecursiveGauss(1, 2, 0, 3, 60, 2, 40, 7.5f, false, 0, 70, ""));
  CopyTo(1, 3);
  SetParallelWorkerCount(8);
  ASSERT_TRUE(ApplyRecursiveGauss(3, 3, 0, 3, 60, 2, 40, 7.5f, false, 0, 70, ""));
  CopyTo(1, 4);
  ASSERT_TRUE(ApplyRecursiveGauss(1, 4, 0, 3, 60, 2, 40, 7.5f, false, 0, 70, ""));
  for (int p = 1; p <= 3; ++p) {
    EXPECT_EQ(SlotImage[2].Planes[static_cast<size_t>(p)], SlotImage[4].Planes[static_cast<size_t>(p)]) << p;
    const Plane &a = SlotImage[2].Planes[static_cast<size_t>(p)];
    const Plane &b = SlotImage[3].Planes[static_cast<size_t>(p)];
    for (size_t i = 0; i < a.size(); ++i) {
      // In place a no-data pixel keeps its source value, which is no-data as well.
      EXPECT_TRUE(a[i] == b[i] || (!IsValid(a[i]) && !IsValid(b[i]))) << p << " " << i;
    }
  }
  // Outside the rectangle nothing was written.
  EXPECT_EQ(At(4, 1, 2, 10), At(1, 1, 2, 10));
  // Column 61 and row 41 lie one past the inclusive limits 60 and 40, where a bound that is off by
  // one would write.
  EXPECT_EQ(At(4, 2, 61, 10), At(1, 2, 61, 10));
  EXPECT_EQ(At(4, 3, 10, 41), At(1, 3, 10, 41));
  // Without this check a filter that changed nothing would pass. (10, 10) is inside the rectangle
  // and holds a value, as 100 % 11 is 1.
  EXPECT_NE(At(4, 1, 10, 10), At(1, 1, 10, 10));
}

// The SSE passes against the plain ones, bit for bit: blocks of sixteen valid lines take the
// vector path, blocks with no-data, NaN or infinity and the last short block the plain one;
// row lengths that are not a multiple of four, blending, in place and a start mean longer
// than the line.
TEST_F(GaussTest, SseAndPlainPassesGiveTheSameBits) {
  enum class Specials { None, OnePixel, Runs, NaNAndInfinity };
  struct Case {
    const char *name;
    int w, h, planes;
    int left, right, top, bottom;
    float radius;
    int strength;
    bool inPlace;
    Specials specials;
  };
  // The sizes are chosen for the block limits: 97 columns are six blocks of sixteen and one over,
  // and 3 columns are fewer than one group of four. Radius 150 gives sigma 100.7 and N = 102,
  // while that rectangle has only 38 columns and 33 rows.
  const Case cases[] = {
      {"sigma 0.7, whole image", 97, 75, 1, 0, 96, 0, 74, 0.7f * 1.49f, 100, false, Specials::None},
      {"sigma 2, inner rectangle, blended", 130, 67, 1, 5, 123, 3, 60, 2.98f, 70, false, Specials::None},
      {"one no-data pixel", 64, 48, 1, 0, 63, 0, 47, 20.0f, 100, false, Specials::OnePixel},
      {"no-data runs, colour", 70, 52, 3, 0, 69, 0, 51, 4.0f, 100, false, Specials::Runs},
      {"NaN and infinity", 50, 40, 1, 0, 49, 0, 39, 3.0f, 100, false, Specials::NaNAndInfinity},
      {"start mean longer than the line", 40, 35, 1, 1, 38, 2, 34, 150.0f, 100, false, Specials::None},
      {"in place, blended", 81, 45, 1, 2, 78, 0, 44, 6.0f, 40, true, Specials::None},
      {"sixteen by sixteen", 16, 16, 1, 0, 15, 0, 15, 1.0f, 100, false, Specials::None},
      {"rows of three columns", 3, 40, 1, 0, 2, 0, 39, 2.0f, 100, false, Specials::None},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto value = [&c](int x, int y, int p) {
      const bool special = c.specials == Specials::OnePixel ? x == 21 && y == 30
                           : c.specials == Specials::Runs   ? (y == 20 && x > 10 && x < 40) || (x == 33 && y < 12)
                           : c.specials == Specials::NaNAndInfinity ? (x * 7 + y * 13) % 97 == 0
                                                                    : false;
      // Both kinds occur in the same image: (12, 1) becomes NaN, as 84 + 13 = 97 and 12 + 1 is
      // odd, while (0, 0) becomes infinity.
      if (special && c.specials == Specials::NaNAndInfinity)
        return (x + y) % 2 ? std::nanf("") : std::numeric_limits<float>::infinity();
      return special ? NoData : Smooth(x, y, p) + static_cast<float>((x * 31 + y * 17) % 23);
    };
    // The first index is 0 for the vector runs and 1 for the plain ones. The second is the plane
    // number, which counts from 1, so entry 0 stays empty. The first run of each path is kept and
    // the other worker count compared with it.
    Plane results[2][4];
    for (const bool plain : {false, true}) {
      for (const int workers : {1, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << ", workers " << workers);
        // Both images are rebuilt for each run. The in-place case overwrites its source, and the
        // fill of -5 gives pixels outside the rectangle the same bytes each time, which matters
        // because whole planes are compared.
        MakeImage(1, c.w, c.h, c.planes, value);
        MakeImage(2, c.w, c.h, c.planes, [](int, int, int) { return -5.0f; });
        const int target = c.inPlace ? 1 : 2;
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        const bool done =
            ApplyRecursiveGauss(1, target, 0, c.left, c.right, c.top, c.bottom, c.radius, false, 0, c.strength, "");
        // The switch goes back before the assertion: a failed ASSERT leaves the test at once, and
        // the TearDown of this fixture does not reset it for later tests.
        ForcePlainPaths(false);
        ASSERT_TRUE(done);
        for (int p = 1; p <= c.planes; ++p) {
          const Plane &out = SlotImage[static_cast<size_t>(target)].Planes[static_cast<size_t>(p)];
          Plane &kept = results[plain ? 1 : 0][p];
          if (kept.empty())
            kept = out;
          ASSERT_EQ(out.size(), kept.size());
          // Bytes are compared because == would call two equal NaNs different and would let 0 and
          // -0 pass as the same.
          EXPECT_EQ(std::memcmp(out.data(), kept.data(), out.size() * sizeof(float)), 0) << "plane " << p;
        }
      }
    }
    for (int p = 1; p <= c.planes; ++p)
      EXPECT_EQ(std::memcmp(results[0][p].data(), results[1][p].data(), results[0][p].size() * sizeof(float)), 0)
          << "plane " << p;
  }
}

// One row of the table in the test below. With expectSource false the pixel loop asks only that
// valid pixels stay valid; it does not demand that they change.
struct EdgeCase {
  const char *name;
  int noDataColumn;  // -1: none
  int leadingNoData; // rows of no-data at the top of column 5
  int strength;
  bool expectSource; // valid pixels come back unchanged
};

TEST_F(GaussTest, EdgeCases) {
  const EdgeCase cases[] = {
      {"all-no-data column", 7, 0, 100, false},
      {"leading no-data rows", -1, 6, 100, false},
      {"strength 0 reproduces the source", -1, 0, 0, true},
      {"strength above 100 is 100", -1, 0, 250, false},
  };
  constexpr int W = 20, H = 16;
  for (const EdgeCase &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, W, H, 1, [&c](int x, int y, int) {
      if (x == c.noDataColumn || (x == 5 && y < c.leadingNoData))
        return NoData;
      return static_cast<float>(100 + 10 * x + ((x * y) % 7) * 5);
    });
    CopyTo(1, 2);
    ASSERT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, W - 1, 0, H - 1, 3.0f, false, 0, c.strength, ""));
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float s = At(1, 1, x, y), d = At(2, 1, x, y);
        if (!IsValid(s)) {
          EXPECT_EQ(d, NoData) << x << "," << y;
          continue;
        }
        ASSERT_TRUE(IsValid(d)) << x << "," << y;
        if (c.expectSource) {
          EXPECT_EQ(d, s) << x << "," << y;
        }
      }
    // Equal planes show that the strength is limited to 100. Used as it stands, 250 would carry
    // pixels beyond the blurred value.
    if (c.strength > 100) {
      CopyTo(1, 3);
      ASSERT_TRUE(ApplyRecursiveGauss(1, 3, 0, 0, W - 1, 0, H - 1, 3.0f, false, 0, 100, ""));
      EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[3].Planes[1]);
    }
    if (c.leadingNoData > 0) {
      // The column is filtered from its first valid row on: its first valid pixel is a
      // blend of its neighbours, not the untouched source.
      EXPECT_NE(At(2, 1, 5, c.leadingNoData), At(1, 1, 5, c.leadingNoData));
    }
  }
}

// A constant image stays constant (the start mean and the tail continue the line), also
// beside no-data holes.
TEST_F(GaussTest, ConstantImageStaysConstant) {
  // The hole covers rows 5 to 19 of column 12. Bridged with the last valid value, the line stays
  // at 500, whereas the no-data value taken as a number would show in the pixels around it.
  MakeImage(1, 40, 30, 1, [](int x, int y, int) { return (x == 12 && y > 4 && y < 20) ? NoData : 500.0f; });
  CopyTo(1, 2);
  ASSERT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, 39, 0, 29, 20.0f, false, 0, 100, ""));
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x)
      if (IsValid(At(1, 1, x, y))) {
        EXPECT_NEAR(At(2, 1, x, y), 500.0f, 1e-3) << x << "," << y;
      }
}

TEST_F(GaussTest, BadInputIsRefusedOrHarmless) {
  // With one pixel the start mean is that pixel and the tail repeats it, so the value has to come
  // back.
  MakeImage(1, 1, 1, 1, [](int, int, int) { return 7.0f; });
  CopyTo(1, 2);
  EXPECT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, 0, 0, 0, 5.0f, false, 0, 100, ""));
  EXPECT_NEAR(At(2, 1, 0, 0), 7.0f, 1e-4);
  // A single column makes each row pass one pixel long; only success is asked here.
  MakeImage(1, 1, 9, 1, [](int, int y, int) { return static_cast<float>(y); });
  CopyTo(1, 2);
  EXPECT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, 0, 0, 8, 2.0f, false, 0, 100, ""));
  MakeImage(1, 9, 7, 1, [](int, int, int) { return NoData; });
  CopyTo(1, 2);
  EXPECT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, 8, 0, 6, 2.0f, false, 0, 100, ""));
  for (float v : SlotImage[2].Planes[1])
    EXPECT_EQ(v, NoData);
  // A region partly outside is clamped; one wholly outside, a bad radius or a target of
  // another size are refused with the target untouched.
  MakeImage(1, 9, 7, 1, Smooth);
  CopyTo(1, 2);
  // The region is cut to columns 0 to 8 and rows 3 to 6 of the 9 by 7 image, so row 2, just above
  // it, must keep the source value.
  EXPECT_TRUE(ApplyRecursiveGauss(1, 2, 0, -5, 20, 3, 40, 2.0f, false, 0, 100, ""));
  EXPECT_EQ(At(2, 1, 4, 2), At(1, 1, 4, 2));
  // The target is filled again after the successful call, so that the comparison below shows that
  // the three refused calls wrote nothing. Left edge 10 lies beyond the last column, 8.
  CopyTo(1, 2);
  EXPECT_FALSE(ApplyRecursiveGauss(1, 2, 0, 10, 20, 0, 6, 2.0f, false, 0, 100, ""));
  EXPECT_FALSE(ApplyRecursiveGauss(1, 2, 0, 0, 8, 0, 6, 0.0f, false, 0, 100, ""));
  EXPECT_FALSE(ApplyRecursiveGauss(1, 2, 0, 0, 8, 0, 6, std::nanf(""), false, 0, 100, ""));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  // The rectangle fits into both the 9 by 7 source and this 5 by 5 target, so only the differing
  // sizes can cause the refusal.
  MakeImage(3, 5, 5, 1, Smooth);
  EXPECT_FALSE(ApplyRecursiveGauss(1, 3, 0, 0, 4, 0, 4, 2.0f, false, 0, 100, ""));
}

TEST_F(GaussTest, ProgressRunsFromZeroToHundredAndAbortStops) {
  MakeImage(1, 300, 200, 1, Smooth);
  SlotHasWindow[1] = true;
  CopyTo(1, 2);
  std::vector<int> percents;
  std::string caption;
  // A negative percent means hide, so the caption is taken only from the calls that show progress.
  Hooks().showChannelProgress = [&](int, int, int percent, const std::string &c) {
    percents.push_back(percent);
    if (percent >= 0)
      caption = c;
  };
  ASSERT_TRUE(ApplyRecursiveGauss(1, 2, 0, 0, 299, 0, 199, 4.0f, true, 1, 100, " x"));
  // This has to stop the test on failure, since size() - 2 is used as an index below.
  ASSERT_GE(percents.size(), 3u);
  EXPECT_EQ(caption, "fGauss x");
  EXPECT_EQ(percents[percents.size() - 2], 100);
  EXPECT_EQ(percents.back(), -1); // hidden at the end
  EXPECT_TRUE(std::find(percents.begin(), percents.end(), 50) != percents.end());
  // The flag is still false when the call starts and is set only from the event hook. A false
  // result therefore proves that the filter processes events and looks at the flag while it runs.
  Hooks().processPendingEvents = [] { AbortRequested = true; };
  CopyTo(1, 2);
  EXPECT_FALSE(ApplyRecursiveGauss(1, 2, 0, 0, 299, 0, 199, 4.0f, true, 1, 100, ""));
}

// ---- Functions 3 and 5 in the dialog's run frame ----

class GaussFunctionTest : public GaussTest {
protected:
  // The base class comes first because it empties the slots that are filled here. The filter
  // functions are installed after the table and the bodies have been cleared, so each test starts
  // from fresh ones.
  void SetUp() override {
    GaussTest::SetUp();
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    OperationFinished = true;
    InstallGaussAndLiveFilters();
    MakeImage(1, 48, 40, 3, [](int x, int y, int p) {
      return ((x / 4 + y / 4) % 2 ? 3000.0f : 1000.0f) + 100.0f * p + ((x * 13 + y * 7) % 5);
    });
    // These are the extremes of the pattern above over the three planes: 3000 + 300 + 4 = 3304 in
    // plane 3 and 1000 + 100 + 0 = 1100 in plane 1. The sharpening test builds its threshold from
    // their difference, 2204.
    SlotImage[1].MaxValue = 3304.0f;
    SlotImage[1].MinValue = 1100.0f;
    SlotHasWindow[1] = true;
    Hooks().activeWindowSlot = [] { return 1; };
    Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
    // Each blur hides its progress once at the end.
    Hooks().showChannelProgress = [this](int, int, int percent, const std::string &) {
      if (percent < 0)
        ++blurs;
    };
    FilterRun().View.copyMarkers = [](int src, int dst) {
      SlotMarks[static_cast<size_t>(dst)] = SlotMarks[static_cast<size_t>(src)];
    };
  }
  // The base teardown runs last, so the hooks and slots stay in place while the run frame is
  // reset.
  void TearDown() override {
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    OperationFinished = true;
    GaussTest::TearDown();
  }
  // Sliders are numbered from 1, the Trackbars array from 0. position is the place of the slider
  // from 0 to 1, not its value; GetTrackbarValue gives the value, which need not be proportional.
  static void SetSlider(int fn, int k, float position) {
    FunktionDefTable[static_cast<size_t>(fn)].Trackbars[static_cast<size_t>(k - 1)].Position = position;
  }
  // Starts the function and computes once.
  int StartAndCompute(int fn) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value.
    EXPECT_TRUE(FilterRun().StartFilterFunction(fn, fn == 3 ? "&Gauss schärfen" : "&Gauss glätten"));
    FilterRun().ComputeClick();
    return FilterRun().WorkSlot;
  }
  int blurs = 0;
};

TEST_F(GaussFunctionTest, NeutralSettingsReproduceTheSource) {
  struct Case {
    const char *name;
    int fn, slider;
    float position;
  };
  const Case cases[] = {{"function 5 at 0 %", 5, 2, 0.0f}, {"function 3 at strength 0", 3, 3, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetSlider(c.fn, c.slider, c.position);
    const int work = StartAndCompute(c.fn);
    EXPECT_TRUE(FilterRun().Computed);
    // The blur was computed all the same: a neutral setting changes the blend, not the helper
    // image.
    EXPECT_TRUE(HelperSlotValid);
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[static_cast<size_t>(p)],
                SlotImage[1].Planes[static_cast<size_t>(p)]);
    FilterRun().CancelClick();
  }
}

TEST_F(GaussFunctionTest, SmoothingAtHundredIsThePlainBlur) {
  SetSlider(5, 2, 1.0f);
  const int work = StartAndCompute(5);
  CopyTo(1, 9);
  // The radius is read from the slider, so the test does not depend on its preset position.
  ASSERT_TRUE(ApplyRecursiveGauss(1, 9, 0, 0, 47, 0, 39, GetTrackbarValue(5, 1), false, 0, 100, ""));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[static_cast<size_t>(p)],
              SlotImage[9].Planes[static_cast<size_t>(p)]);
}

TEST_F(GaussFunctionTest, SharpeningFollowsTheFormulaAndTheThreshold) {
  SetSlider(3, 2, 0.5f); // "Schwelle" 25 (quadratic): t = 6.25, T = span * 0.0625
  const int work = StartAndCompute(3);
  const int aux = FilterHelperSlot;
  ASSERT_GT(aux, 0);
  const double k = GetTrackbarValue(3, 3);
  const double s2 = GetTrackbarValue(3, 2);
  // At slider value 25 this is 2204 * 625 * 0.0001 = 137.75.
  const double threshold = (3304.0 - 1100.0) * s2 * s2 * 0.01 * 0.01;
  int changed = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x) {
      const double s = At(1, 2, x, y), d = s - At(aux, 2, x, y);
      // Beyond the threshold the gain grows from zero, so there is no jump at it: with threshold
      // 137.75 and d = 275.5 the factor is 1 - 0.5, and k = 100 would add 137.75.
      const double expected = std::fabs(d) > threshold ? s + d * k * (1 - threshold / std::fabs(d)) * 0.01 : s;
      EXPECT_FLOAT_EQ(At(work, 2, x, y), static_cast<float>(expected)) << x << "," << y;
      changed += expected != s;
    }
  // If the threshold swallowed each difference, the loop would only compare the source with
  // itself.
  EXPECT_GT(changed, 100);
}

// Moving only "Stärke" after a computation re-blends from the cached blur: no new blur.
TEST_F(GaussFunctionTest, StrengthOnlyChangeDoesNotBlurAgain) {
  const int work = StartAndCompute(3);
  EXPECT_EQ(blurs, 1);
  // This must be a copy, since the blend writes into the same slot again.
  const Plane first = SlotImage[static_cast<size_t>(work)].Planes[1];
  SetSlider(3, 3, 0.5f);
  FilterRun().SliderMoved(3);
  EXPECT_FALSE(FilterRun().Buttons.ComputeEnabled);
  FilterRun().TimerTick(); // the preview re-blends
  EXPECT_EQ(blurs, 1);
  EXPECT_NE(SlotImage[static_cast<size_t>(work)].Planes[1], first);
  SetSlider(3, 1, 0.5f);
  FilterRun().SliderMoved(1);
  EXPECT_TRUE(FilterRun().Buttons.ComputeEnabled);
  FilterRun().ComputeClick();
  EXPECT_EQ(blurs, 2);
}

// After the selection shrank, pixels of the old selection outside the new one come back
// to the source instead of keeping a stale blur.
TEST_F(GaussFunctionTest, ShrunkSelectionLeavesTheRestAsTheSource) {
  SetSlider(5, 2, 1.0f);
  SlotMarks[1].Shape1Visible = true;
  SlotMarks[1].Shape1 = {2, 2, 40, 35};
  const int work = StartAndCompute(5);
  SlotMarks[1].Shape1 = {10, 10, 20, 20};
  EXPECT_NE(At(work, 1, 30, 30), At(1, 1, 30, 30));
  // The work image has marks of its own, copied from slot 1 by the copyMarkers hook, so the
  // smaller selection is entered there as well before the run frame is told. (30, 30) lies in the
  // old selection but not in the new one.
  SlotMarks[static_cast<size_t>(work)].Shape1 = {10, 10, 20, 20};
  FilterRun().SelectionChanged();
  FilterRun().ComputeClick();
  EXPECT_EQ(blurs, 2);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 48; ++x)
      if (x < 10 || x > 20 || y < 10 || y > 20) {
        ASSERT_EQ(At(work, 1, x, y), At(1, 1, x, y)) << x << "," << y;
      }
  EXPECT_NE(At(work, 1, 15, 15), At(1, 1, 15, 15));
}

TEST_F(GaussFunctionTest, WithoutAFreeSlotTheWorkImageStaysAsItIs) {
  SetSlider(5, 2, 1.0f);
  ASSERT_TRUE(FilterRun().StartFilterFunction(5, "&Gauss glätten"));
  const int work = FilterRun().WorkSlot;
  // The slots are filled only after the start, because the start itself needs one for the work
  // image. The computation then finds none for its helper image.
  for (int s = 1; s <= SlotLimit; ++s)
    if (!SlotUsed[static_cast<size_t>(s)])
      MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  FilterRun().ComputeClick();
  EXPECT_FALSE(HelperSlotValid);
  EXPECT_LT(FilterHelperSlot, 1);
  EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[1], SlotImage[1].Planes[1]);
}

// A region lower than 3 pixels is not blurred: the auxiliary image is the source, and
// function 5 reproduces it.
TEST_F(GaussFunctionTest, RegionUnderThreePixelsIsNotBlurred) {
  SetSlider(5, 2, 1.0f);
  SlotMarks[1].Shape1Visible = true;
  // Rows 5 to 6, both included, make a region two pixels high.
  SlotMarks[1].Shape1 = {5, 5, 30, 6};
  const int work = StartAndCompute(5);
  EXPECT_TRUE(HelperSlotValid);
  EXPECT_EQ(blurs, 0);
  EXPECT_EQ(SlotImage[static_cast<size_t>(work)].Planes[1], SlotImage[1].Planes[1]);
}

} // namespace
} // namespace quenlith
