// The thresholded Gaussian, the colour-noise filter and the bilateral noise filter.
#include "processing/NoiseFilters.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

// The kernel switches, worker count, hooks and slots are globals. UseSSE is saved and put back
// instead of being set to a fixed value, because its state before the test is not known here.
class NoiseFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = false;
    savedSse_ = UseSSE;
  }
  void TearDown() override {
    UseSSE = savedSse_;
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = false;
  }

private:
  bool savedSse_ = false;
};

// A fixed seed gives the same plane on each call, so separate runs can be compared on identical
// input.
std::vector<float> Noise(int w, int h, unsigned seed, float lo = 0.0f, float hi = 1000.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (float &x : v)
    x = u(rng);
  return v;
}

// Needed where a plane holds NaN: comparing the vectors with == would report a difference even for
// identical bits.
bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The thresholded Gaussian as written: both passes pixel by pixel, in double.
std::vector<float> GaussThresholdReference(const std::vector<float> &src, int w, int h, double radius, double t) {
  // The weights come from the production kernel, so this checks the two passes and not the
  // weights, which have a test of their own.
  const TGaussThresholdKernel k = MakeGaussThresholdKernel(radius);
  const int r = k.Reach;
  std::vector<double> tmp(src.size());
  const auto at = [w](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double c = src[at(x, y)];
      double s = 0, ws = 0;
      // The window is cut at the border, with no mirrored pixels; dividing by the sum of the
      // weights used makes up for the missing ones.
      for (int j = -std::min(r, y); j <= std::min(r, h - 1 - y); ++j) {
        const double v = src[at(x, y + j)];
        // The comparison is strict, so threshold 0 rejects even the centre pixel. The weight sum
        // then stays 0 and the pixel is copied.
        if (v > -1e9 && std::fabs(v - c) < t) {
          s += k.Weights[static_cast<std::size_t>(std::abs(j))] * v;
          ws += k.Weights[static_cast<std::size_t>(std::abs(j))];
        }
      }
      // A no-data centre is passed through and not filled from its neighbours.
      tmp[at(x, y)] = (c > -1e9 && ws > 0) ? s / ws : c;
    }
  std::vector<float> out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The second pass compares against the result of the vertical pass, not the source. With a
      // threshold the passes are therefore not interchangeable, and vertical has to come first.
      const double c = tmp[at(x, y)];
      double s = 0, ws = 0;
      for (int i = -std::min(r, x); i <= std::min(r, w - 1 - x); ++i) {
        const double v = tmp[at(x + i, y)];
        if (v > -1e9 && std::fabs(v - c) < t) {
          s += k.Weights[static_cast<std::size_t>(std::abs(i))] * v;
          ws += k.Weights[static_cast<std::size_t>(std::abs(i))];
        }
      }
      out[at(x, y)] = static_cast<float>((c > -1e9 && ws > 0) ? s / ws : c);
    }
  return out;
}

// The target starts as a copy of the source, so pixels outside the rectangle can be recognised by
// their unchanged values. EXPECT is used because ASSERT cannot stand in a function that returns a
// value.
std::vector<float> RunGaussPlane(const std::vector<float> &src, int w, int h, TImageRect rect, double radius,
                                 float threshold) {
  std::vector<float> dst = src;
  EXPECT_TRUE(GaussThresholdPlane(src.data(), dst.data(), w, h, rect, MakeGaussThresholdKernel(radius), threshold));
  return dst;
}

} // namespace

// ---- Thresholded Gaussian ----

TEST(GaussThresholdKernel, ReachFollowsTheCutAndStaysInsideTheTable) {
  struct Case {
    const char *name;
    double radius;
    int reach;
  };
  // exp(-(i/r)^2) < 0.02 from i > 1.978 r: r = 5.5 first below at 11, reach 10.
  constexpr Case cases[] = {{"radius 5.5", 5.5, 10},    {"radius 1", 1.0, 1},
                            {"radius 0.3", 0.3, 1},     {"radius 0", 0.0, 1},
                            {"negative", -2.0, 1},      {"radius 100", 100.0, 197},
                            {"radius 129", 129.0, 255}, {"radius 1e6 (batch)", 1e6, 255}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TGaussThresholdKernel k = MakeGaussThresholdKernel(c.radius);
    EXPECT_EQ(k.Reach, c.reach);
    EXPECT_EQ(k.Weights[0], 1.0f);
  }
  // NaN ends at the minimum reach, like zero and negative radii, and does not reach the table as
  // an index.
  EXPECT_EQ(MakeGaussThresholdKernel(std::numeric_limits<double>::quiet_NaN()).Reach, 1);
}

TEST_F(NoiseFilterTest, GaussThresholdMatchesTheDirectFormula) {
  struct Case {
    const char *name;
    int w, h;
    double radius;
    float threshold;
  };
  // Radius 20 reaches 39 pixels in a 9 x 7 image, so windows are cut on both sides at once. With
  // data from 0 to 1000, a threshold of 150 rejects many neighbours and 2000 none of the valid
  // ones.
  constexpr Case cases[] = {{"small radius", 37, 29, 1.5, 300.0f},
                            {"threshold cuts", 40, 33, 3.0, 150.0f},
                            {"reach beyond the image", 9, 7, 20.0, 2000.0f},
                            {"radius above the table (reach 255)", 300, 5, 200.0, 2000.0f},
                            {"threshold 0 copies", 20, 20, 3.0, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> src = Noise(c.w, c.h, 7);
    // The two holes lie at (5, 0) and (3, 1), close enough that the windows around them must skip
    // both.
    src[5] = NoData;
    src[static_cast<std::size_t>(c.w) + 3] = NoData;
    const std::vector<float> expected = GaussThresholdReference(src, c.w, c.h, c.radius, c.threshold);
    const std::vector<float> got = RunGaussPlane(src, c.w, c.h, {0, 0, c.w - 1, c.h - 1}, c.radius, c.threshold);
    // The expected values are computed in double, so a small difference from the filter's rounding
    // is allowed.
    for (std::size_t i = 0; i < got.size(); ++i)
      ASSERT_NEAR(got[i], expected[i], 2e-3) << "pixel " << i;
    EXPECT_EQ(got[5], NoData);
    if (c.threshold == 0.0f) {
      EXPECT_TRUE(SameBits(got, src));
    }
  }
}

// With the threshold above the data range every neighbour counts: a plain normalised
// separable Gaussian with the same taps, away from the borders.
TEST_F(NoiseFilterTest, GaussThresholdAboveTheRangeIsOpenCvSepFilter) {
  constexpr int w = 96, h = 80;
  const std::vector<float> src = Noise(w, h, 11, 0.0f, 65535.0f);
  for (double radius : {1.0, 2.5, 5.5}) {
    SCOPED_TRACE(radius);
    const TGaussThresholdKernel k = MakeGaussThresholdKernel(radius);
    // The filter divides by the weights it used, while OpenCV applies the taps as given. They are
    // therefore normalised by their total before the comparison.
    const int r = k.Reach;
    cv::Mat taps(2 * r + 1, 1, CV_32F);
    double total = 0;
    for (int i = -r; i <= r; ++i)
      total += k.Weights[static_cast<std::size_t>(std::abs(i))];
    for (int i = -r; i <= r; ++i)
      taps.at<float>(i + r) = static_cast<float>(k.Weights[static_cast<std::size_t>(std::abs(i))] / total);
    // The matrix wraps the vector without copying it. The cast is harmless because the result goes
    // to a separate matrix and the input is only read.
    cv::Mat in(h, w, CV_32F, const_cast<float *>(src.data())), out;
    cv::sepFilter2D(in, out, CV_32F, taps, taps, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    const std::vector<float> got = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, radius, 1e9f);
    // Only pixels at least r from the border are compared: nearer to it the filter cuts its
    // window, while OpenCV reflects the image.
    for (int y = r; y < h - r; ++y)
      for (int x = r; x < w - r; ++x)
        ASSERT_NEAR(got[static_cast<std::size_t>(y) * w + x], out.at<float>(y, x), 0.02) << x << "," << y;
  }
}

// A rectangle gives the pixels of the whole-image run inside it (the vertical pass also
// runs over the columns the horizontal window reaches) and leaves the rest alone.
TEST_F(NoiseFilterTest, GaussThresholdRectangleEqualsTheWholeImageInside) {
  constexpr int w = 60, h = 50;
  const std::vector<float> src = Noise(w, h, 3);
  const std::vector<float> whole = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 2.0, 400.0f);
  struct Case {
    const char *name;
    TImageRect rect;
  };
  // The rectangles are Left, Top, Right, Bottom with both ends included, so the first one is 3
  // columns by 21 rows.
  constexpr Case cases[] = {{"narrow middle", {20, 10, 22, 30}},
                            {"one column at the left edge", {0, 0, 0, h - 1}},
                            {"one pixel at the right edge", {w - 1, 7, w - 1, 7}},
                            {"beyond the image is clipped", {-5, -5, 10, 10}}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> got = RunGaussPlane(src, w, h, c.rect, 2.0, 400.0f);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const bool inside = x >= c.rect.Left && x <= c.rect.Right && y >= c.rect.Top && y <= c.rect.Bottom;
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        // Exact equality is required: a rectangle narrower than the window must still see the same
        // vertical-pass values as the whole-image run.
        ASSERT_EQ(got[i], inside ? whole[i] : src[i]) << x << "," << y;
      }
  }
}

TEST_F(NoiseFilterTest, GaussThresholdSseTwinGivesTheSameBits) {
  // SSE registers hold four floats, so the widths lie below, at and just above four, and the
  // larger ones leave a remainder of pixels.
  for (int w : {1, 3, 4, 5, 11, 37}) {
    SCOPED_TRACE(w);
    constexpr int h = 9;
    std::vector<float> src = Noise(w, h, 5);
    // Values that vector and scalar comparisons could treat differently: zero, no-data, NaN and a
    // number close to the largest float.
    src[0] = 0.0f;
    src[src.size() / 2] = NoData;
    src[src.size() - 1] = std::numeric_limits<float>::quiet_NaN();
    if (src.size() > 7)
      src[7] = 3.4e38f;
    // UseSSE stays on for both runs, so ForcePlainPaths alone decides which twin is used.
    UseSSE = true;
    ForcePlainPaths(true);
    const std::vector<float> plain = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 1.7, 500.0f);
    ForcePlainPaths(false);
    const std::vector<float> sse = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 1.7, 500.0f);
    EXPECT_TRUE(SameBits(plain, sse));
  }
}

TEST_F(NoiseFilterTest, GaussThresholdSameOnOneAndManyThreads) {
  // 257 rows do not divide evenly among two or eight workers, so the shares differ in size and
  // their seams fall on odd rows.
  constexpr int w = 301, h = 257;
  const std::vector<float> src = Noise(w, h, 9);
  SetParallelWorkerCount(1);
  const std::vector<float> one = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 3.0, 300.0f);
  SetParallelWorkerCount(2);
  const std::vector<float> two = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 3.0, 300.0f);
  SetParallelWorkerCount(8);
  const std::vector<float> many = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 3.0, 300.0f);
  EXPECT_TRUE(SameBits(one, two));
  EXPECT_TRUE(SameBits(one, many));
}

TEST_F(NoiseFilterTest, SeparableGaussThresholdOnSlots) {
  constexpr int w = 24, h = 18;
  // The values run from 0 to 49, so a threshold of 100 lets every neighbour in the window count.
  const auto f = [](int x, int y, int p) { return static_cast<float>((x * 7 + y * 13 + p * 31) % 50); };
  MakeImage(1, w, h, 3, f);
  MakeImage(2, w, h, 3, f);
  // Channel 2 alone: planes 1 and 3 of the target stay as they are.
  ASSERT_TRUE(ApplySeparableGaussThreshold(1, 2, 2, 0, w - 1, 0, h - 1, 2.0, 100.0f, false, 2));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
  EXPECT_EQ(SlotImage[2].Planes[3], SlotImage[1].Planes[3]);
  EXPECT_NE(SlotImage[2].Planes[2], SlotImage[1].Planes[2]);
  EXPECT_TRUE(
      SameBits(SlotImage[2].Planes[2], RunGaussPlane(SlotImage[1].Planes[2], w, h, {0, 0, w - 1, h - 1}, 2.0, 100.0f)));
  // Source and target in one slot.
  const Plane before = SlotImage[1].Planes[1];
  ASSERT_TRUE(ApplySeparableGaussThreshold(1, 1, 0, 0, w - 1, 0, h - 1, 2.0, 100.0f, false, 1));
  EXPECT_TRUE(SameBits(SlotImage[1].Planes[1], RunGaussPlane(before, w, h, {0, 0, w - 1, h - 1}, 2.0, 100.0f)));
  // A target plane of another length takes the source's.
  MakeImage(3, w, h, 1, f);
  SlotImage[3].Planes[1].resize(5);
  ASSERT_TRUE(ApplySeparableGaussThreshold(2, 3, 1, 0, w - 1, 0, h - 1, 2.0, 100.0f, false, 3));
  EXPECT_EQ(SlotImage[3].Planes[1].size(), SlotImage[2].Planes[1].size());

  struct Bad {
    const char *name;
    int src, dst, channel, left, right, top, bottom;
  };
  MakeImage(4, w + 1, h, 1, f);
  // Slot 9 is never filled, slot 4 is one column wider than the source and slot 3 has a single
  // plane. The rectangles fail because left exceeds right, or because they start just past the
  // last column.
  constexpr Bad bad[] = {
      {"unused source", 9, 2, 0, 0, w - 1, 0, h - 1},    {"unused target", 1, 9, 0, 0, w - 1, 0, h - 1},
      {"other size", 1, 4, 1, 0, w - 1, 0, h - 1},       {"channel beyond the planes", 3, 3, 2, 0, w - 1, 0, h - 1},
      {"channel 4", 1, 2, 4, 0, w - 1, 0, h - 1},        {"empty rectangle", 1, 2, 0, 10, 9, 0, h - 1},
      {"rectangle outside", 1, 2, 0, w, w + 5, 0, h - 1}};
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.name);
    const Plane keep = SlotImage[2].Planes[1];
    EXPECT_FALSE(
        ApplySeparableGaussThreshold(b.src, b.dst, b.channel, b.left, b.right, b.top, b.bottom, 2.0, 100.0f, false, 2));
    // A refused call must not have touched the image; slot 2 is the target in most of these cases.
    EXPECT_EQ(SlotImage[2].Planes[1], keep);
  }
}

TEST_F(NoiseFilterTest, SeparableGaussThresholdReportsProgressAndStops) {
  constexpr int w = 40, h = 200;
  MakeImage(1, w, h, 1, [](int x, int y, int) { return static_cast<float>((x * y) % 17); });
  MakeImage(2, w, h, 1, [](int x, int y, int) { return static_cast<float>((x * y) % 17); });
  std::vector<int> percents;
  // Only the number of calls matters, not the stored value. The third one raises the stop flag
  // from inside the filter, as a key press would.
  Hooks().processPendingEvents = [&] {
    percents.push_back(0);
    if (percents.size() == 3)
      AbortRequested = true; // Esc during the first pass
  };
  const Plane keep = SlotImage[2].Planes[1];
  EXPECT_FALSE(ApplySeparableGaussThreshold(1, 2, 0, 0, w - 1, 0, h - 1, 2.0, 100.0f, true, 2));
  EXPECT_EQ(SlotImage[2].Planes[1], keep); // the first pass ended: nothing written
  // Exactly three calls means that the filter did not go back to the event pump once the stop was
  // set.
  EXPECT_EQ(percents.size(), 3u);

  // The pump closes the source: the filter stops without reading the freed plane.
  AbortRequested = false;
  Hooks().processPendingEvents = [] { ReleaseSlot(1); };
  EXPECT_FALSE(ApplySeparableGaussThreshold(1, 2, 0, 0, w - 1, 0, h - 1, 2.0, 100.0f, true, 2));
}

// ---- Colour noise ----

TEST_F(NoiseFilterTest, ColourNoiseLeavesGreyAloneAndReturnsRgbAsRgb) {
  constexpr int w = 40, h = 30;
  const auto grey = [](int x, int y, int) { return static_cast<float>((x * 5 + y * 3) % 40); };
  MakeImage(1, w, h, 1, grey);
  MakeImage(2, w, h, 1, grey);
  // One plane has no chrominance to filter, so the call reports false and leaves the target alone.
  EXPECT_FALSE(FilterColourNoise(1, 2, 0, w - 1, 0, h - 1, 5.5, 25.0, false));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);

  // Three independent noise planes give noise in the colour differences. The step of 500 is the
  // same in the three channels, so it is an edge in brightness and not in colour.
  const std::vector<float> n1 = Noise(w, h, 1, 100, 200), n2 = Noise(w, h, 2, 100, 200), n3 = Noise(w, h, 3, 100, 200);
  const auto rgb = [&](int x, int y, int p) {
    const std::vector<float> &n = p == 1 ? n1 : p == 2 ? n2 : n3;
    return n[static_cast<std::size_t>(y) * w + x] + (x > w / 2 ? 500.0f : 0.0f);
  };
  MakeImage(3, w, h, 3, rgb);
  MakeImage(4, w, h, 3, rgb);
  // Only the green value of pixel 0 is missing; red and blue are still valid there.
  SlotImage[3].Planes[2][0] = NoData;
  SlotImage[4].Planes[2][0] = NoData;
  // Keeps the pixels as they were before the call, because the filter works in YUV and a
  // conversion there and back could change the last bits of the source.
  const FIT before = SlotImage[3];
  ASSERT_TRUE(FilterColourNoise(3, 4, 0, w - 1, 0, h - 1, 3.0, 50.0, false));
  // The source keeps its exact pixels and both stay RGB.
  for (int p = 1; p <= 3; ++p)
    EXPECT_TRUE(SameBits(SlotImage[3].Planes[p], before.Planes[p]));
  EXPECT_EQ(SlotImage[3].ColorModel, 0);
  EXPECT_EQ(SlotImage[4].ColorModel, 0);

  // The same through the slot routines in YUV: convert a copy, filter U and V, convert back.
  MakeImage(5, w, h, 3, rgb);
  SlotImage[5].Planes[2][0] = NoData;
  MakeImage(6, w, h, 3, rgb);
  SlotImage[6].Planes[2][0] = NoData;
  // Slots already in YUV take the other path through the filter, with no conversion inside.
  // Converting the result afterwards must give the same image as the RGB call above, up to
  // rounding.
  ASSERT_TRUE(RgbToYuv(5));
  ASSERT_TRUE(RgbToYuv(6));
  ASSERT_TRUE(FilterColourNoise(5, 6, 0, w - 1, 0, h - 1, 3.0, 50.0, false));
  EXPECT_EQ(SlotImage[6].Planes[1], SlotImage[5].Planes[1]); // Y untouched
  ASSERT_TRUE(YuvToRgb(6));
  double moved = 0;
  for (int p = 1; p <= 3; ++p)
    for (std::size_t i = 0; i < SlotImage[4].Planes[p].size(); ++i) {
      ASSERT_NEAR(SlotImage[4].Planes[p][i], SlotImage[6].Planes[p][i], 1e-2) << p << " " << i;
      moved += std::fabs(SlotImage[4].Planes[p][i] - before.Planes[p][i]);
    }
  EXPECT_GT(moved, 100.0); // the chrominance noise was smoothed
  // Red was valid here before the call. A hole in one channel makes the pixel no-data in the
  // others too, since the colour cannot be converted from two values.
  EXPECT_EQ(SlotImage[4].Planes[1][0], NoData);
  // Outside a rectangle the target keeps its exact pixels.
  MakeImage(7, w, h, 3, rgb);
  const FIT keep = SlotImage[7];
  // Only the 6 x 6 block from 5 to 10 may change. The exact comparison outside it would also show
  // a whole target sent through YUV and back.
  ASSERT_TRUE(FilterColourNoise(3, 7, 5, 10, 5, 10, 3.0, 50.0, false));
  for (int p = 1; p <= 3; ++p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (x < 5 || x > 10 || y < 5 || y > 10)
          ASSERT_EQ(SlotImage[7].Planes[p][static_cast<std::size_t>(y) * w + x],
                    keep.Planes[p][static_cast<std::size_t>(y) * w + x]);
}

// ---- Bilateral noise filter ----

namespace {

// The filter as written, pixel by pixel in double, with the table sizes of the text.
std::vector<std::vector<float>> BilateralReference(const std::vector<const std::vector<float> *> &planes,
                                                   const std::vector<float> &guide, int w, int h, double threshold,
                                                   double radius, double f) {
  // f mixes two curves: 0 is a pure Gaussian and 1 a pure Cauchy curve, whose tails fall off much
  // more slowly.
  const double e = 2.718281828459, g = 1 - f;
  double rk[256], sk[256];
  for (int k = 0; k < 256; ++k)
    rk[k] = g * std::pow(e, -(0.04 * k) * (0.04 * k)) + f / ((k / 16.0) * (k / 16.0) + 1);
  // Distances are counted in tenths of a pixel, so the radius is scaled by 10 to match.
  const double rho = 10 * radius;
  int cut = -1;
  for (int d = 0; d < 256; ++d) {
    // The centre is set directly because radius 0 would make 0 / 0 of it. For d > 0 that radius
    // gives an infinite ratio, which the second test turns into weight 0, so the cut is then 1.
    sk[d] = d == 0 ? 1.0
            : d / rho > 100
                ? 0.0
                : g * std::pow(e, -(d / rho) * (d / rho)) + f / ((d / (0.64 * rho)) * (d / (0.64 * rho)) + 1);
    if (cut < 0 && sk[d] < 0.05)
      cut = d;
  }
  // The limit of 150 is 15 pixels, which is as far as the loops over i and j go.
  if (cut < 0 || cut > 150)
    cut = 150;
  // The threshold lands near k = 7, and the largest difference is chosen to match the spatial cut.
  // Threshold 100 with cut 35 gives dmax = 500, so k stays at 35 or below. With the cut limited to
  // 150, the index cannot leave the 256 entries.
  const double rs = 7 / (threshold + 0.001), dmax = std::trunc(threshold * cut / 7);
  std::vector<std::vector<float>> out;
  for (const auto *p : planes)
    out.push_back(*p);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double c = guide[static_cast<std::size_t>(y) * w + x];
      if (!(c > -1e9))
        continue;
      for (std::size_t p = 0; p < planes.size(); ++p) {
        double s = 0, ws = 0;
        for (int j = -15; j <= 15; ++j)
          for (int i = -15; i <= 15; ++i) {
            // Rounded to whole tenths: the diagonal neighbour at (1, 1) is 14.14 away and uses
            // entry 14.
            const int d = static_cast<int>(std::nearbyint(10 * std::sqrt(static_cast<double>(i * i + j * j))));
            if (d > cut || x + i < 0 || x + i >= w || y + j < 0 || y + j >= h)
              continue;
            const std::size_t at = static_cast<std::size_t>(y + j) * w + x + i;
            const double v = guide[at];
            // Strictly less, so a dmax of 0 excludes even the centre and the pixel keeps its
            // value. A negative threshold has the same effect.
            if (!(v > -1e9) || !(std::fabs(v - c) < dmax))
              continue;
            const double wt = rk[static_cast<int>(std::nearbyint(std::fabs(v - c) * rs))] * sk[d];
            const double value = (*planes[p])[at];
            // The weight comes from the guide but the value from the plane itself, which can have
            // holes of its own. Such a tap is left out of both sums.
            if (value > -1e9) {
              s += wt * value;
              ws += wt;
            }
          }
        const float own = (*planes[p])[static_cast<std::size_t>(y) * w + x];
        out[p][static_cast<std::size_t>(y) * w + x] = (own > -1e9f && ws > 0) ? static_cast<float>(s / ws) : own;
      }
    }
  return out;
}

} // namespace

TEST(BilateralKernel, CauchyFractionAndWindowRadius) {
  struct Case {
    const char *name;
    double radius, f;
    int cut, window;
  };
  // Gauss: first d with exp(-(d / 10r)^2) < 0.05, d > 17.31 r; Cauchy: d > 27.90 r.
  constexpr Case cases[] = {{"Gauss r 2", 2.0, 0.0, 35, 3},
                            {"Cauchy r 2", 2.0, 1.0, 56, 5},
                            {"Cauchy r 5.3", 5.3, 1.0, 148, 14},
                            {"Cauchy r 5.4 reaches 150", 5.4, 1.0, 150, 15},
                            {"Gauss r 20 (limit)", 20.0, 0.0, 150, 15},
                            {"radius 0: centre only", 0.0, 0.5, 1, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TBilateralKernel k = MakeBilateralKernel(100.0, c.radius, c.f);
    EXPECT_EQ(k.Cut, c.cut);
    EXPECT_EQ(k.WindowRadius, c.window);
    // The largest difference is a whole number: threshold 100 and cut 35 give exactly 500, while
    // cut 56 gives 800.
    EXPECT_EQ(k.MaxDifference, std::trunc(100.0 * c.cut / 7));
    if (c.f == 0.0) {
      EXPECT_NEAR(k.Range[10], std::exp(-0.16), 1e-9);
    } else if (c.f == 1.0) {
      EXPECT_NEAR(k.Range[16], 0.5, 1e-12);
      // The Cauchy spatial curve is one half at d = 6.4 * radius. For radius 2 that is 12.8, read
      // from entry 13, where the weight is 0.492; hence the wider tolerance.
      EXPECT_NEAR(k.Spatial[static_cast<std::size_t>(std::lround(6.4 * c.radius))], 0.5, 0.01);
    }
    // The taps form a disc, not a square: corner positions inside the window but beyond the cut
    // must be missing.
    for (const TBilateralTap &t : k.Taps)
      ASSERT_LE(std::nearbyint(10 * std::hypot(t.Dx, t.Dy)), c.cut);
  }
}

TEST_F(NoiseFilterTest, BilateralMatchesTheDirectFormula) {
  constexpr int w = 64, h = 64;
  struct Case {
    const char *name;
    int planes;
    double threshold, radius, f;
  };
  // In the pure Cauchy case the cut is 150 and the largest difference trunc(200 * 150 / 7) = 4285,
  // so pixels across the step of 3000 still count with a small weight. In the pure Gauss case it
  // is 1500 and the edge separates the two sides.
  constexpr Case cases[] = {{"grey defaults", 1, 150.0, 3.25, 0.5},
                            {"grey pure Gauss", 1, 300.0, 2.0, 0.0},
                            {"grey pure Cauchy, window 15", 1, 200.0, 6.0, 1.0},
                            {"RGB guided by green", 3, 150.0, 2.5, 0.3}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<float>> planes;
    for (int p = 1; p <= c.planes; ++p) {
      planes.push_back(Noise(w, h, 20 + p, 1000, 1400));
      for (int y = 0; y < h; ++y)
        for (int x = w / 2; x < w; ++x)
          planes.back()[static_cast<std::size_t>(y) * w + x] += 3000; // an edge to keep
      planes.back()[100] = NoData;
    }
    // For RGB this hole is in blue only, while the green guide is valid there, so the pixel is
    // visited but must stay no-data. For grey the plane is its own guide and the pixel is skipped.
    planes.back()[200] = NoData;
    MakeImage(1, w, h, c.planes,
              [&](int x, int y, int p) { return planes[p - 1][static_cast<std::size_t>(y) * w + x]; });
    // The target starts with a value the filter cannot produce from this data, which shows which
    // pixels it wrote.
    MakeImage(2, w, h, c.planes, [](int, int, int) { return -5.0f; });
    ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, c.threshold, c.radius, c.f, 2));
    std::vector<const std::vector<float> *> in;
    for (const auto &p : planes)
      in.push_back(&p);
    // With three planes, index 1 of the vector, the green plane, guides the others; a grey image
    // guides itself.
    const auto expected = BilateralReference(in, planes[c.planes == 3 ? 1 : 0], w, h, c.threshold, c.radius, c.f);
    for (int p = 0; p < c.planes; ++p)
      for (std::size_t i = 0; i < expected[p].size(); ++i) {
        const float got = SlotImage[2].Planes[p + 1][i];
        const bool guideInvalid = !IsValid(planes[c.planes == 3 ? 1 : 0][i]);
        if (guideInvalid)
          ASSERT_EQ(got, -5.0f) << "a pixel without guide is not written";
        else
          ASSERT_NEAR(got, expected[p][i], 1e-3f * std::fabs(expected[p][i])) << p << " " << i;
      }
  }
}

TEST_F(NoiseFilterTest, BilateralIdentityCasesAndNoData) {
  constexpr int w = 50, h = 40;
  const std::vector<float> n = Noise(w, h, 4, 0, 1000);
  const auto f = [&](int x, int y, int) { return n[static_cast<std::size_t>(y) * w + x]; };
  struct Case {
    const char *name;
    double threshold;
    float scale;
  };
  // Threshold 0: no neighbour counts. Data 0..1 with a threshold of its noise: the largest
  // difference is a whole number, 0, so nothing changes either.
  constexpr Case cases[] = {{"threshold 0", 0.0, 1.0f}, {"data 0..1", 0.05, 0.001f}, {"negative", -3.0, 1.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, w, h, 1, [&](int x, int y, int p) { return f(x, y, p) * c.scale; });
    SlotImage[1].Planes[1][17] = NoData;
    CopySlot(1, 2);
    ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, c.threshold, 3.0, 0.5, 2));
    EXPECT_TRUE(SameBits(SlotImage[2].Planes[1], SlotImage[1].Planes[1]));
  }
  // All no-data: nothing written, nothing read beyond the image.
  MakeImage(3, w, h, 1, [](int, int, int) { return NoData; });
  CopySlot(3, 4);
  EXPECT_TRUE(ApplyBilateralNoiseFilter(3, 4, false, 100.0, 3.0, 0.5, 4));
  EXPECT_EQ(SlotImage[4].Planes[1], SlotImage[3].Planes[1]);
}

TEST_F(NoiseFilterTest, BilateralIgnoresAStaleHelperImage) {
  constexpr int w = 48, h = 36;
  const std::vector<float> n = Noise(w, h, 8, 0, 1000);
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return n[static_cast<std::size_t>(y) * w + x]; });
  CopySlot(1, 2);
  ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, 300.0, 3.0, 0.5, 2));
  // The result with no helper set, which the cases without a valid guide must reproduce exactly.
  const Plane plain = SlotImage[2].Planes[1];

  struct Case {
    const char *name;
    int w, h, planes;
    bool noted;
  };
  // A helper left from another image, of another size or plane count, or not made from
  // this source: the default guide. Made from this source and of its size: the guide.
  constexpr Case cases[] = {{"smaller, left over", 10, 8, 1, false},
                            {"same size, other image", w, h, 1, false},
                            {"same size, noted but colour", w, h, 3, true},
                            {"made from this source", w, h, 1, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks of 4 x 4 pixels at 0 and 900 have nothing in common with the noise image, so using
    // them as guide must change the result.
    MakeImage(9, c.w, c.h, c.planes, [](int x, int y, int) { return static_cast<float>(((x / 4 + y / 4) % 2) * 900); });
    FilterHelperSlot = 9;
    if (c.noted)
      NoteFilterHelperSource(1);
    // The target is copied afresh, so the output of the previous case cannot pass for this one's.
    CopySlot(1, 2);
    ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, 300.0, 3.0, 0.5, 2));
    const bool guided = c.noted && c.planes == 1;
    EXPECT_EQ(BilateralGuideHelper(1), guided ? 9 : -1);
    // Works in both directions: a rejected helper must leave the image equal to the plain result,
    // and an accepted one must make it differ.
    EXPECT_EQ(SlotImage[2].Planes[1] == plain, !guided);
    ReleaseSlot(9);
    // Slot 9 has just been released, so the global must not go on naming it in the next case.
    FilterHelperSlot = -1;
  }
  // A note for another source does not count.
  MakeImage(9, w, h, 1, [](int, int, int) { return 0.0f; });
  FilterHelperSlot = 9;
  NoteFilterHelperSource(3);
  EXPECT_EQ(BilateralGuideHelper(1), -1);
  FilterHelperSlot = -1;
}

TEST_F(NoiseFilterTest, BilateralSameOnOneAndManyThreadsAndInPlace) {
  constexpr int w = 90, h = 70;
  const std::vector<float> n = Noise(w, h, 12, 0, 1000);
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return n[static_cast<std::size_t>(y) * w + x]; });
  CopySlot(1, 2);
  SetParallelWorkerCount(1);
  ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, 200.0, 4.0, 0.5, 2));
  const Plane one = SlotImage[2].Planes[1];
  SetParallelWorkerCount(8);
  ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, 200.0, 4.0, 0.5, 2));
  EXPECT_TRUE(SameBits(one, SlotImage[2].Planes[1]));
  // The in-place run comes last because it overwrites the source the other two runs need. It must
  // still match them, so neighbours have to be read before they are replaced.
  ASSERT_TRUE(ApplyBilateralNoiseFilter(1, 1, false, 200.0, 4.0, 0.5, 1));
  EXPECT_TRUE(SameBits(one, SlotImage[1].Planes[1]));
}

TEST_F(NoiseFilterTest, SmallAndDegenerateImages) {
  struct Case {
    const char *name;
    int w, h;
    bool noData;
  };
  // The windows are larger than these images in at least one direction, and the single pixel has
  // no neighbour at all.
  constexpr Case cases[] = {{"1 x 1", 1, 1, false},
                            {"2 x 2", 2, 2, false},
                            {"one row", 17, 1, false},
                            {"one column", 1, 13, false},
                            {"all no-data", 9, 9, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, c.w, c.h, 3,
              [&](int x, int y, int p) { return c.noData ? NoData : static_cast<float>(x * 7 + y * p); });
    CopySlot(1, 2);
    EXPECT_TRUE(ApplyBilateralNoiseFilter(1, 2, false, 100.0, 3.0, 0.5, 2));
    // The three filters write to slot 2 one after another but read from slot 1, so none depends on
    // the result of the one before.
    EXPECT_TRUE(ApplySeparableGaussThreshold(1, 2, 0, 0, c.w - 1, 0, c.h - 1, 5.5, 100.0f, false, 2));
    EXPECT_TRUE(FilterColourNoise(1, 2, 0, c.w - 1, 0, c.h - 1, 5.5, 25.0, false));
    // With no valid pixel the filters have nothing to average and must leave the no-data values in
    // place, while still reporting success.
    if (c.noData)
      for (int p = 1; p <= 3; ++p)
        EXPECT_EQ(SlotImage[2].Planes[p], SlotImage[1].Planes[p]);
  }
}
