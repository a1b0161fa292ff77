// Background flattening by local quantiles: the window rule at the edges, the sample step,
// the quantile, the estimate against a slow reference written from the definition, the
// blending at a selection's edges, the clamps, stops and odd rectangles.
#include "processing/BackgroundFlatten.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

float At(int slot, int x, int y, int plane = 1) {
  return GetPixelValue(slot, plane, x, y);
}

// The estimate of both passes written plainly from the definition (no final smoothing).
// Mask mode (mask given): masked pixels are not sampled, pixels above bright get the widened
// window, samples are taken unchanged and, along the rows, only below Q.
std::vector<float> ReferenceEstimate(const std::vector<float> &src, int w, int h, int radius, TImageRect r,
                                     float fraction, const std::vector<std::uint8_t> *mask = nullptr,
                                     float bright = 1e10f) {
  const int R = std::clamp(radius, 1, 167);
  const int s = FlattenSampleStep(R, r.Right - r.Left, r.Bottom - r.Top, w, h);
  std::vector<float> weight(256);
  for (int i = 0; i < 256; ++i)
    weight[static_cast<size_t>(i)] =
        static_cast<float>(std::pow(2.718281828459, -(i / double(radius)) * (i / double(radius))));
  std::vector<float> tmp(src.size(), NoData), out(src.size(), NoData);
  std::vector<float> buf;
  for (int y = std::max(0, r.Top - R); y <= std::min(h - 1, r.Bottom + R); ++y)
    for (int x = r.Left; x <= r.Right; ++x) {
      const float v = src[size_t(y * w + x)];
      if (!IsValid(v) || (mask && (*mask)[size_t(y * w + x)]))
        continue;
      int j0, q;
      FlattenWindow(x, w, mask && v > bright ? static_cast<int>(std::nearbyint(1.5 * R + 3)) : R, j0, q);
      buf.clear();
      for (int o = j0; mask ? o < q : o <= q; o += s) {
        const float u = src[size_t(y * w + x + o)];
        if (!IsValid(u) || (mask && (*mask)[size_t(y * w + x + o)]))
          continue;
        buf.push_back(mask ? u : v + (u - v) * weight[size_t(std::abs(o))]);
      }
      if (!buf.empty())
        tmp[size_t(y * w + x)] = Quantile(int(buf.size()), buf.data(), fraction);
    }
  for (int y = r.Top; y <= r.Bottom; ++y)
    for (int x = r.Left; x <= r.Right; ++x) {
      const float t = tmp[size_t(y * w + x)];
      if (!IsValid(t))
        continue;
      int j0, q;
      FlattenWindow(y, h, R, j0, q);
      buf.clear();
      for (int o = j0; o <= q; o += s) {
        const float u = tmp[size_t((y + o) * w + x)];
        if (IsValid(u))
          buf.push_back(mask ? u : t + (u - t) * weight[size_t(std::abs(o))]);
      }
      if (!buf.empty())
        out[size_t(y * w + x)] = Quantile(int(buf.size()), buf.data(), fraction);
    }
  return out;
}

// A sky: a smooth gradient, fixed-seed noise and a few stars.
float Gradient(int x, int y) {
  return static_cast<float>(500.0 + 0.8 * x + 0.5 * y + 0.0012 * (x - 150.0) * (x - 150.0));
}

class FlattenTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
  void TearDown() override {
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
  static void Sky(int slot, int w, int h, float noise, bool stars) {
    std::mt19937 rng(17);
    std::normal_distribution<float> n(0.0f, noise);
    MakeImage(slot, w, h, 1, [&](int x, int y, int) {
      float v = Gradient(x, y) + (noise > 0 ? n(rng) : 0.0f);
      if (stars)
        for (auto [sx, sy] : {std::pair{60, 70}, std::pair{200, 40}, std::pair{150, 180}, std::pair{250, 220}})
          v += 3000.0f * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / 8.0f);
      return v;
    });
  }
  static TFlattenParams Params(int radius, TImageRect rect, float fraction = FlattenFraction) {
    TFlattenParams p;
    p.Radius = radius;
    p.Rect = rect;
    p.Fraction = fraction;
    return p;
  }
};

TEST_F(FlattenTest, WindowStaysNearlySymmetricAtTheEdges) {
  struct Case {
    int x, n, p, j0, q;
  } const cases[] = {
      {3, 1000, 20, -3, 8}, // 3 + 1 + 20 div 5
      {0, 1000, 20, 0, 5},     {500, 1000, 20, -20, 20}, {996, 1000, 20, -8, 3}, {999, 1000, 20, -5, 0},
      {20, 1000, 20, -20, 20}, {0, 1, 20, 0, 0},         {5, 10, 20, -5, 4},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << "x=" << c.x << " n=" << c.n);
    int j0 = 0, q = 0;
    FlattenWindow(c.x, c.n, c.p, j0, q);
    EXPECT_EQ(j0, c.j0);
    EXPECT_EQ(q, c.q);
    EXPECT_GE(c.x + j0, 0);
    EXPECT_LT(c.x + q, c.n);
  }
}

TEST_F(FlattenTest, SampleStepFollowsRadiusAndRectangleShare) {
  EXPECT_EQ(FlattenSampleStep(20, 999, 999, 1000, 1000), 3);
  EXPECT_EQ(FlattenSampleStep(167, 4095, 4095, 4096, 4096), 27);
  EXPECT_EQ(FlattenSampleStep(20, 99, 99, 1000, 1000), 1); // small rectangles sample every pixel
  EXPECT_EQ(FlattenSampleStep(20, 0, 500, 1000, 1000), 1);
  EXPECT_EQ(FlattenSampleStep(1, 999, 999, 1000, 1000), 1);
}

TEST_F(FlattenTest, SmallQuantileEqualsQuantile) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-100.0f, 100.0f);
  for (int n : {1, 2, 3, 13, 14, 31, 32, 33, 100, 335})
    for (float f : {0.0f, 0.25f, 0.35f, 0.5f, 1.0f}) {
      SCOPED_TRACE(testing::Message() << n << " " << f);
      std::vector<float> a(static_cast<size_t>(n));
      for (float &v : a)
        v = std::nearbyint(u(rng)); // ties included
      std::vector<float> b = a;
      EXPECT_EQ(SmallQuantile(a.data(), n, f), Quantile(n, b.data(), f));
    }
}

// Mask mode gives the passes alone (no smoothing, no subtraction): against the definition,
// with a painted area left out and the stars' widened windows.
TEST_F(FlattenTest, MaskModeEstimateMatchesTheDefinition) {
  constexpr int W = 300, H = 240;
  Sky(1, W, H, 5.0f, true);
  std::vector<std::uint8_t> mask(W * H, 0);
  for (int y = 100; y < 160; ++y)
    for (int x = 120; x < 190; ++x)
      mask[size_t(y * W + x)] = 1;
  TQuantileLevels lv;
  RegionQuantiles(1, 1, 0, W - 1, 0, H - 1, 95.0f, 95.0f, lv);
  for (int radius : {4, 20}) {
    SCOPED_TRACE(radius);
    ASSERT_TRUE(CopySlot(1, 2));
    TFlattenParams p = Params(radius, {0, 0, W - 1, H - 1}, FlattenDialogFraction);
    p.MaskMode = true;
    p.Mask = &mask;
    ASSERT_TRUE(FlattenBackground(1, 2, p));
    const std::vector<float> ref = ReferenceEstimate(SlotImage[1].Planes[1], W, H, radius, p.Rect,
                                                     FlattenDialogFraction, &mask, static_cast<float>(lv.LowLevel));
    for (size_t i = 0; i < ref.size(); ++i)
      ASSERT_EQ(SlotImage[2].Planes[1][i], ref[i]) << i;
  }
}

// Mask mode reads the bright level from its own source argument, not from the program's
// current SourceSlot (which other commands reset to -1 while the dialog is open).
TEST_F(FlattenTest, MaskModeIgnoresTheGlobalSourceSlot) {
  constexpr int W = 120, H = 90;
  Sky(1, W, H, 5.0f, true);
  std::vector<std::uint8_t> mask(W * H, 0);
  TFlattenParams p = Params(8, {0, 0, W - 1, H - 1}, FlattenDialogFraction);
  p.MaskMode = true;
  p.Mask = &mask;
  std::vector<std::vector<float>> runs;
  for (int global : {1, -1, 3}) {
    SourceSlot = global;
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FlattenBackground(1, 2, p));
    runs.push_back(SlotImage[2].Planes[1]);
  }
  SourceSlot = -1;
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

// Esc during the vertical pass: the rows written so far hold the plain estimate of the
// definition (no final smoothing), the rest NoData; the call reports the stop.
TEST_F(FlattenTest, EscInTheVerticalPassLeavesPartlyWrittenEstimate) {
  constexpr int W = 200, H = 300;
  Sky(1, W, H, 5.0f, true);
  ASSERT_TRUE(CopySlot(1, 2));
  SlotHasWindow[2] = true;
  Hooks().showChannelProgress = [](int, int, int percent, const std::string &) {
    if (percent > 50)
      AbortRequested = true;
  };
  TFlattenParams p = Params(12, {0, 0, W - 1, H - 1});
  p.BackgroundOnly = true;
  p.ProgressSlot = 2;
  EXPECT_FALSE(FlattenBackground(1, 2, p));
  const std::vector<float> ref = ReferenceEstimate(SlotImage[1].Planes[1], W, H, 12, p.Rect, FlattenFraction);
  int written = 0, empty = 0;
  for (int y = 0; y < H; ++y) {
    const float v = At(2, 10, y);
    if (IsValid(v)) {
      ++written;
      for (int x = 0; x < W; ++x)
        ASSERT_NEAR(At(2, x, y), ref[size_t(y * W + x)], 1e-3f) << x << "," << y;
    } else {
      ++empty;
    }
  }
  EXPECT_GT(written, 0);
  EXPECT_GT(empty, 0);
}

TEST_F(FlattenTest, UniformImageStaysAtItsLevel) {
  constexpr int W = 120, H = 90;
  MakeImage(1, W, H, 1, [](int, int, int) { return 777.0f; });
  const TImageRect rects[] = {{0, 0, W - 1, H - 1}, {30, 20, 80, 60}, {0, 10, 50, H - 1}};
  for (const TImageRect &r : rects) {
    SCOPED_TRACE(r.Left * 1000 + r.Top);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FlattenBackground(1, 2, Params(10, r)));
    for (float v : SlotImage[2].Planes[1])
      ASSERT_FLOAT_EQ(v, 777.0f);
  }
}

// A selection inside the image: the result equals the source on its four edges, and a
// quarter inwards the gradient is gone.
TEST_F(FlattenTest, CentredRectangleMatchesSourceAlongItsEdges) {
  constexpr int W = 300, H = 240;
  Sky(1, W, H, 2.0f, false);
  const TImageRect r{60, 50, 239, 189};
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(FlattenBackground(1, 2, Params(20, r)));
  for (int x = r.Left; x <= r.Right; ++x) {
    ASSERT_EQ(At(2, x, r.Top), At(1, x, r.Top));
    ASSERT_EQ(At(2, x, r.Bottom), At(1, x, r.Bottom));
  }
  for (int y = r.Top; y <= r.Bottom; ++y) {
    ASSERT_EQ(At(2, r.Left, y), At(1, r.Left, y));
    ASSERT_EQ(At(2, r.Right, y), At(1, r.Right, y));
  }
  // Outside untouched.
  EXPECT_EQ(At(2, 10, 10), At(1, 10, 10));
  // No seam: one pixel inside differs from one pixel outside by no more than the source
  // does across the edge plus the ramp's first step.
  for (int x = r.Left + 1; x < r.Right; x += 7) {
    const float across = std::fabs(At(1, x, r.Top - 1) - At(1, x, r.Top + 1));
    EXPECT_LT(std::fabs(At(2, x, r.Top - 1) - At(2, x, r.Top + 1)), across + 15.0f) << x;
  }
}

// Touching every image edge: no blending, the plain flattened image.
TEST_F(FlattenTest, EdgeTouchingRectangleIsNotBlended) {
  constexpr int W = 160, H = 120;
  Sky(1, W, H, 2.0f, false);
  for (const TImageRect &r : {TImageRect{0, 0, W - 1, H - 1}, TImageRect{1, 1, W - 2, H - 2}}) {
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FlattenBackground(1, 2, Params(15, r)));
    std::vector<float> before = SlotImage[2].Planes[1];
    std::vector<float> after = before;
    BlendIntoSurroundings(SlotImage[1].Planes[1].data(), after.data(), W, H, r);
    EXPECT_EQ(std::memcmp(before.data(), after.data(), before.size() * sizeof(float)), 0);
  }
}

// Thin selections: no NaN (a one-column rectangle used to divide by its width of 0).
TEST_F(FlattenTest, OnePixelAndOneColumnSelectionsStayFinite) {
  constexpr int W = 100, H = 80;
  Sky(1, W, H, 3.0f, false);
  const TImageRect rects[] = {{50, 40, 50, 40}, {50, 10, 50, 70}, {10, 40, 90, 40}, {50, 10, 51, 70}, {20, 20, 22, 60}};
  for (const TImageRect &r : rects) {
    SCOPED_TRACE(testing::Message() << r.Left << "," << r.Top << "," << r.Right << "," << r.Bottom);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FlattenBackground(1, 2, Params(10, r)));
    for (float v : SlotImage[2].Planes[1])
      ASSERT_TRUE(std::isfinite(v));
    EXPECT_EQ(At(2, 0, 0), At(1, 0, 0));
  }
}

TEST_F(FlattenTest, AllNoDataGivesNoDataAndNoCrash) {
  MakeImage(1, 40, 30, 1, [](int, int, int) { return NoData; });
  ASSERT_TRUE(CopySlot(1, 2));
  FlattenBackground(1, 2, Params(10, {0, 0, 39, 29}));
  for (float v : SlotImage[2].Planes[1])
    EXPECT_FALSE(IsValid(v));
  TFlattenParams p = Params(10, {5, 5, 20, 20});
  p.BackgroundOnly = true;
  ASSERT_TRUE(CopySlot(1, 2));
  FlattenBackground(1, 2, p);
  for (float v : SlotImage[2].Planes[1])
    EXPECT_FALSE(IsValid(v));
}

TEST_F(FlattenTest, RadiusClamps) {
  struct Case {
    const char *text;
    int radius;
  } const cases[] = {{"0", 1}, {"-5", 1}, {"500", 200}, {"abc", 1}, {"12", 12}, {" 7 ", 7}, {"3.5", 1}, {"", 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseFlattenRadius(c.text), c.radius);
  }
  // The core clamps to 167: a bright plateau of 450 columns beside 350 dark ones; at
  // x = 250 a window of 167 sees only the plateau, an unclamped 500 would reach the dark.
  MakeImage(1, 800, 1, 1, [](int x, int, int) { return x < 450 ? 1000.0f : 0.0f; });
  ASSERT_TRUE(CopySlot(1, 2));
  std::vector<std::uint8_t> mask(800, 0);
  TFlattenParams p = Params(500, {0, 0, 799, 0}, FlattenDialogFraction);
  p.MaskMode = true;
  p.Mask = &mask;
  ASSERT_TRUE(FlattenBackground(1, 2, p));
  EXPECT_EQ(At(2, 250, 0), 1000.0f);
  EXPECT_EQ(At(2, 700, 0), 0.0f);
}

// A known sky: the background-only estimate follows the gradient away from stars and edges.
// The 25 % quantile sits below the gradient (noise sigma 5: about 1.5 sigma after two passes)
// and further below where the slope is steeper (0.44..1.16 per pixel across this sky), so
// the estimate is the gradient minus an offset; the offset varies by less than 4 (measured
// -6.4..-11.2 with its mean -8.8).
TEST_F(FlattenTest, EstimateFollowsAKnownGradientAwayFromStars) {
  constexpr int W = 300, H = 240;
  Sky(1, W, H, 5.0f, true);
  ASSERT_TRUE(CopySlot(1, 2));
  TFlattenParams p = Params(20, {0, 0, W - 1, H - 1});
  p.BackgroundOnly = true;
  ASSERT_TRUE(FlattenBackground(1, 2, p));
  std::vector<double> offsets;
  for (int y = 25; y < H - 25; ++y)
    for (int x = 25; x < W - 25; ++x) {
      bool nearStar = false;
      for (auto [sx, sy] : {std::pair{60, 70}, std::pair{200, 40}, std::pair{150, 180}, std::pair{250, 220}})
        nearStar |= (x - sx) * (x - sx) + (y - sy) * (y - sy) < 30 * 30;
      if (!nearStar)
        offsets.push_back(static_cast<double>(At(2, x, y)) - Gradient(x, y));
    }
  double mean = 0;
  for (double o : offsets)
    mean += o;
  mean /= static_cast<double>(offsets.size());
  EXPECT_GT(mean, -2.5 * 5.0);
  EXPECT_LT(mean, 0.0);
  double worst = 0;
  for (double o : offsets)
    worst = std::max(worst, std::fabs(o - mean));
  EXPECT_LT(worst, 4.0);
  // And the flattened image is flat: its sky varies far less than the gradient's 400.
  ASSERT_TRUE(CopySlot(1, 3));
  ASSERT_TRUE(FlattenBackground(1, 3, Params(20, {0, 0, W - 1, H - 1})));
  float lo = 1e9f, hi = -1e9f;
  for (int y = 25; y < H - 25; y += 3)
    for (int x = 25; x < W - 25; x += 3) {
      bool nearStar = false;
      for (auto [sx, sy] : {std::pair{60, 70}, std::pair{200, 40}, std::pair{150, 180}, std::pair{250, 220}})
        nearStar |= (x - sx) * (x - sx) + (y - sy) * (y - sy) < 30 * 30;
      if (nearStar)
        continue;
      lo = std::min(lo, At(3, x, y));
      hi = std::max(hi, At(3, x, y));
    }
  EXPECT_LT(hi - lo, 50.0f);
}

TEST_F(FlattenTest, SameResultOnOneTwoAndEightWorkers) {
  constexpr int W = 257, H = 193;
  Sky(1, W, H, 4.0f, true);
  std::vector<std::vector<float>> results;
  for (int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FlattenBackground(1, 2, Params(17, {30, 20, 200, 150})));
    results.push_back(SlotImage[2].Planes[1]);
  }
  for (size_t i = 1; i < results.size(); ++i)
    EXPECT_EQ(std::memcmp(results[0].data(), results[i].data(), results[0].size() * sizeof(float)), 0);
}

// The four-pixel path (sorting networks over lanes) and the one-pixel path give the same
// bits in their estimates: radii whose windows hold 3, 11, 14, 23 and 13 samples, NoData
// pixels sprinkled in, rectangles whose widths are not multiples of four, mask mode with a
// painted area.
TEST_F(FlattenTest, FourPixelPathEqualsOnePixelPath) {
  constexpr int W = 203, H = 151;
  Sky(1, W, H, 5.0f, true);
  for (int i = 0; i < W * H; i += 97)
    SlotImage[1].Planes[1][size_t(i)] = NoData;
  std::vector<std::uint8_t> mask(W * H, 0);
  for (int y = 40; y < 90; ++y)
    for (int x = 50; x < 120; ++x)
      mask[size_t(y * W + x)] = 1;
  const bool saved = FlattenLanes;
  for (int radius : {1, 5, 11, 20, 167})
    for (const TImageRect &r : {TImageRect{0, 0, W - 1, H - 1}, TImageRect{13, 9, 170, 140}})
      for (bool maskMode : {false, true}) {
        SCOPED_TRACE(testing::Message() << "radius " << radius << " left " << r.Left << " mask " << maskMode);
        std::vector<float> out[2];
        for (int path = 0; path < 2; ++path) {
          FlattenLanes = path == 1;
          ASSERT_TRUE(CopySlot(1, 2));
          TFlattenParams p = Params(radius, r, maskMode ? FlattenDialogFraction : FlattenFraction);
          p.MaskMode = maskMode;
          p.Mask = &mask;
          ASSERT_TRUE(FlattenBackground(1, 2, p));
          out[path] = SlotImage[2].Planes[1];
        }
        for (size_t i = 0; i < out[0].size(); ++i)
          if (std::memcmp(&out[0][i], &out[1][i], sizeof(float)) != 0)
            FAIL() << "first difference at " << i % W << "," << i / W << ": " << out[0][i] << " vs " << out[1][i];
      }
  FlattenLanes = saved;
}

// Colour images: only the worked-on planes change; the others keep the source even inside
// the rectangle (the final smoothing runs on the worked-on planes only).
TEST_F(FlattenTest, PlanesOutsideTheWorkedOnSetKeepTheSource) {
  constexpr int W = 120, H = 100;
  MakeImage(1, W, H, 3, [](int x, int y, int p) { return Gradient(x, y) * p + ((x * 7 + y * 3) % 11); });
  ASSERT_TRUE(CopySlot(1, 2));
  DisplaySettings[2].LayerSet = 1; // red only
  ASSERT_TRUE(FlattenBackground(1, 2, Params(10, {20, 20, 100, 80})));
  EXPECT_EQ(SlotImage[2].Planes[2], SlotImage[1].Planes[2]);
  EXPECT_EQ(SlotImage[2].Planes[3], SlotImage[1].Planes[3]);
  EXPECT_NE(SlotImage[2].Planes[1], SlotImage[1].Planes[1]);
}

TEST_F(FlattenTest, InPlaceBackgroundOnlyEqualsTwoSlotRun) {
  constexpr int W = 90, H = 70;
  Sky(1, W, H, 3.0f, false);
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(CopySlot(1, 3));
  TFlattenParams p = Params(9, {5, 5, 80, 60});
  p.BackgroundOnly = true;
  ASSERT_TRUE(FlattenBackground(1, 2, p));
  ASSERT_TRUE(FlattenBackground(3, 3, p));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[3].Planes[1]);
  // And a flattening in place equals one into a copy.
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(CopySlot(1, 3));
  ASSERT_TRUE(FlattenBackground(1, 2, Params(9, {5, 5, 80, 60})));
  ASSERT_TRUE(FlattenBackground(3, 3, Params(9, {5, 5, 80, 60})));
  EXPECT_EQ(SlotImage[2].Planes[1], SlotImage[3].Planes[1]);
}

} // namespace
} // namespace quenlith
