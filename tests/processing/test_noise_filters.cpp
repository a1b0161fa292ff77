// The thresholded Gaussian, the colour-noise filter and the bilateral noise filter.
#include "processing/NoiseFilters.h"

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

std::vector<float> Noise(int w, int h, unsigned seed, float lo = 0.0f, float hi = 1000.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (float &x : v)
    x = u(rng);
  return v;
}

bool SameBits(const std::vector<float> &a, const std::vector<float> &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The thresholded Gaussian as written: both passes pixel by pixel, in double.
std::vector<float> GaussThresholdReference(const std::vector<float> &src, int w, int h, double radius, double t) {
  const TGaussThresholdKernel k = MakeGaussThresholdKernel(radius);
  const int r = k.Reach;
  std::vector<double> tmp(src.size());
  const auto at = [w](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double c = src[at(x, y)];
      double s = 0, ws = 0;
      for (int j = -std::min(r, y); j <= std::min(r, h - 1 - y); ++j) {
        const double v = src[at(x, y + j)];
        if (v > -1e9 && std::fabs(v - c) < t) {
          s += k.Weights[static_cast<std::size_t>(std::abs(j))] * v;
          ws += k.Weights[static_cast<std::size_t>(std::abs(j))];
        }
      }
      tmp[at(x, y)] = (c > -1e9 && ws > 0) ? s / ws : c;
    }
  std::vector<float> out(src.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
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
  EXPECT_EQ(MakeGaussThresholdKernel(std::numeric_limits<double>::quiet_NaN()).Reach, 1);
}

TEST_F(NoiseFilterTest, GaussThresholdMatchesTheDirectFormula) {
  struct Case {
    const char *name;
    int w, h;
    double radius;
    float threshold;
  };
  constexpr Case cases[] = {{"small radius", 37, 29, 1.5, 300.0f},
                            {"threshold cuts", 40, 33, 3.0, 150.0f},
                            {"reach beyond the image", 9, 7, 20.0, 2000.0f},
                            {"radius above the table (reach 255)", 300, 5, 200.0, 2000.0f},
                            {"threshold 0 copies", 20, 20, 3.0, 0.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> src = Noise(c.w, c.h, 7);
    src[5] = NoData;
    src[static_cast<std::size_t>(c.w) + 3] = NoData;
    const std::vector<float> expected = GaussThresholdReference(src, c.w, c.h, c.radius, c.threshold);
    const std::vector<float> got = RunGaussPlane(src, c.w, c.h, {0, 0, c.w - 1, c.h - 1}, c.radius, c.threshold);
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
    const int r = k.Reach;
    cv::Mat taps(2 * r + 1, 1, CV_32F);
    double total = 0;
    for (int i = -r; i <= r; ++i)
      total += k.Weights[static_cast<std::size_t>(std::abs(i))];
    for (int i = -r; i <= r; ++i)
      taps.at<float>(i + r) = static_cast<float>(k.Weights[static_cast<std::size_t>(std::abs(i))] / total);
    cv::Mat in(h, w, CV_32F, const_cast<float *>(src.data())), out;
    cv::sepFilter2D(in, out, CV_32F, taps, taps, cv::Point(-1, -1), 0, cv::BORDER_REFLECT);
    const std::vector<float> got = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, radius, 1e9f);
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
        ASSERT_EQ(got[i], inside ? whole[i] : src[i]) << x << "," << y;
      }
  }
}

TEST_F(NoiseFilterTest, GaussThresholdSseTwinGivesTheSameBits) {
  for (int w : {1, 3, 4, 5, 11, 37}) {
    SCOPED_TRACE(w);
    constexpr int h = 9;
    std::vector<float> src = Noise(w, h, 5);
    src[0] = 0.0f;
    src[src.size() / 2] = NoData;
    src[src.size() - 1] = std::numeric_limits<float>::quiet_NaN();
    if (src.size() > 7)
      src[7] = 3.4e38f;
    UseSSE = true;
    ForcePlainPaths(true);
    const std::vector<float> plain = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 1.7, 500.0f);
    ForcePlainPaths(false);
    const std::vector<float> sse = RunGaussPlane(src, w, h, {0, 0, w - 1, h - 1}, 1.7, 500.0f);
    EXPECT_TRUE(SameBits(plain, sse));
  }
}

TEST_F(NoiseFilterTest, GaussThresholdSameOnOneAndManyThreads) {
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
    EXPECT_EQ(SlotImage[2].Planes[1], keep);
  }
}

TEST_F(NoiseFilterTest, SeparableGaussThresholdReportsProgressAndStops) {
  constexpr int w = 40, h = 200;
  MakeImage(1, w, h, 1, [](int x, int y, int) { return static_cast<float>((x * y) % 17); });
  MakeImage(2, w, h, 1, [](int x, int y, int) { return static_cast<float>((x * y) % 17); });
  std::vector<int> percents;
  Hooks().processPendingEvents = [&] {
    percents.push_back(0);
    if (percents.size() == 3)
      AbortRequested = true; // Esc during the first pass
  };
  const Plane keep = SlotImage[2].Planes[1];
  EXPECT_FALSE(ApplySeparableGaussThreshold(1, 2, 0, 0, w - 1, 0, h - 1, 2.0, 100.0f, true, 2));
  EXPECT_EQ(SlotImage[2].Planes[1], keep); // the first pass ended: nothing written
  EXPECT_EQ(percents.size(), 3u);

  // The pump closes the source: the filter stops without reading the freed plane.
  AbortRequested = false;
  Hooks().processPendingEvents = [] { ReleaseSlot(1); };
  EXPECT_FALSE(ApplySeparableGaussThreshold(1, 2, 0, 0, w - 1, 0, h - 1, 2.0, 100.0f, true, 2));
}
