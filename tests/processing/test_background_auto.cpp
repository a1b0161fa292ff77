// Automatic background, gradient and solar-disc flattening: the structure sizes and radii,
// one blur step against its definition, flat results on tilted planes, the nonlinear fit
// on a flat plane, the solar profile on a uniform disc, and the solar command without one.
#include "processing/BackgroundAuto.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "measure/ReferencePoints.h"
#include "processing/MinBlurKernels.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <random>

namespace quenlith {
namespace {

using testing_support::MakeImage;

class AutoTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
  void TearDown() override {
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ForcePlainPaths(false);
    ApplyVectorOption(false);
    ResetAllSlots();
    AbortRequested = false;
  }
};

// ---- The blur chain written out plainly, one pixel at a time: the pinned output ----

void ReferenceStep(const float *ref, const float *cur, float *out, int w, int h, float factor, int radius) {
  const int a = std::abs(radius);
  const double diag = a * std::numbers::sqrt2 / 2.0;
  const int v = std::max(1, static_cast<int>(std::nearbyint(diag)));
  const float wd = static_cast<float>(diag / v);
  const int dx[8] = {-v, 0, v, -a, a, -v, 0, v}, dy[8] = {-v, -a, -v, 0, 0, v, a, v};
  const float wk[8] = {wd, 1.0f, wd, 1.0f, 1.0f, wd, 1.0f, wd};
  const float wc = (4.0f * wd + 4.0f) * (0.7f * factor);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = size_t(y) * size_t(w) + size_t(x);
      const float c = cur[i];
      if (!IsValid(c)) {
        out[i] = NoData;
        continue;
      }
      float sum = c * wc, weight = std::fabs(wc);
      if (radius < 0 && c < ref[i]) {
        sum = c;
        weight = 1.0f;
      }
      for (int k = 0; k < 8; ++k) {
        const int nx = x + dx[k], ny = y + dy[k];
        if (nx < 0 || ny < 0 || nx >= w || ny >= h)
          continue;
        const size_t j = size_t(ny) * size_t(w) + size_t(nx);
        if (!IsValid(cur[j]) || (radius < 0 && (!IsValid(ref[j]) || cur[j] < ref[j])))
          continue;
        sum += cur[j] * wk[k];
        weight += wk[k];
      }
      out[i] = weight > 0.0f ? sum / weight : NoData;
    }
}

std::vector<float> ReferenceBackground(const std::vector<float> &src, int w, int h, float factor, int radius) {
  std::vector<float> cur = src, next(src.size());
  const int d = std::abs(radius);
  int e = d;
  for (int level = 0; e > 0; ++level) {
    for (int f : MinBlurRadii(e)) {
      ReferenceStep(src.data(), cur.data(), next.data(), w, h, factor, level == 0 && radius < 0 ? -f : f);
      cur.swap(next);
    }
    e /= 2;
    if (e < d / 2)
      break;
  }
  return cur;
}

// Bits of a plane folded into one number (FNV-1a).
std::uint64_t PlaneHash(const std::vector<float> &p) {
  std::uint64_t h = 1469598103934665603ull;
  for (float v : p) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 1099511628211ull;
  }
  return h;
}

// A sky with stars, noise, exact ties, negative zeros and no-data pixels (single ones and
// a block), different per plane.
float TestSky(int x, int y, int p) {
  if ((x * 13 + y * 7 + p) % 53 == 0 || (x >= 20 && x < 26 && y >= 10 && y < 13))
    return NoData;
  if ((x + 3 * y + p) % 41 == 0)
    return -0.0f;
  float v = 200.0f * p + 1.5f * x + 0.7f * y + static_cast<float>((x * 31 + y * 17 + p * 5) % 23);
  if ((x * 7 + y * 11) % 97 == 0)
    v += 4000.0f;
  if ((x + y) % 5 == 0)
    v = std::floor(v / 8.0f) * 8.0f;
  return v;
}

TEST_F(AutoTest, StructureSizesAndRadii) {
  EXPECT_EQ(AutoStructureSize(1000, 3), 200);
  EXPECT_EQ(AutoStructureSize(1000, 5), 76);
  EXPECT_EQ(MinBlurRadii(30), (std::vector<int>{1, 2, 4, 7, 11, 17, 26}));
  EXPECT_EQ(MinBlurRadii(1), (std::vector<int>{1}));
  EXPECT_TRUE(MinBlurRadii(0).empty());
}

// One step written per pixel from the definition, both modes, with NoData and image edges.
TEST_F(AutoTest, StepMatchesTheDefinition) {
  constexpr int W = 37, H = 29;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(0.0f, 100.0f);
  std::vector<float> ref(W * H), cur(W * H), out(W * H);
  for (int i = 0; i < W * H; ++i) {
    ref[size_t(i)] = u(rng);
    cur[size_t(i)] = u(rng);
  }
  cur[40] = NoData;
  ref[77] = NoData;
  for (int radius : {-1, 1, -4, 6, -11}) {
    SCOPED_TRACE(radius);
    MinBlurStepPlane(ref.data(), cur.data(), out.data(), W, H, 1.0f, radius);
    const int a = std::abs(radius);
    const int v = static_cast<int>(std::nearbyint(a * std::sin(M_PI / 4)));
    const float wd = static_cast<float>(a * std::sin(M_PI / 4) / v);
    const float wc = (4 * wd + 4) * 0.7f;
    const int d[8][2] = {{-v, -v}, {0, -a}, {v, -v}, {-a, 0}, {a, 0}, {-v, v}, {0, a}, {v, v}};
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        const float c = cur[size_t(y * W + x)];
        float expected = NoData;
        if (IsValid(c)) {
          double sum = c * wc, weight = std::fabs(wc);
          if (radius < 0 && c < ref[size_t(y * W + x)]) {
            sum = c;
            weight = 1;
          }
          for (int k = 0; k < 8; ++k) {
            const int nx = x + d[k][0], ny = y + d[k][1];
            if (nx < 0 || ny < 0 || nx >= W || ny >= H)
              continue;
            const float n = cur[size_t(ny * W + nx)], r = ref[size_t(ny * W + nx)];
            if (!IsValid(n) || (radius < 0 && (!IsValid(r) || n < r)))
              continue;
            const float w = (d[k][0] != 0 && d[k][1] != 0) ? wd : 1.0f;
            sum += n * w;
            weight += w;
          }
          expected = static_cast<float>(sum / weight);
        }
        ASSERT_NEAR(out[size_t(y * W + x)], expected, 1e-3f) << x << "," << y;
      }
  }
}

// A tilted plane with a star: "Nebel" removes most of the tilt; the star stays.
TEST_F(AutoTest, NebulaFlatteningRemovesATilt) {
  constexpr int W = 200, H = 160;
  MakeImage(1, W, H, 1, [](int x, int y, int) {
    float v = 1000.0f + 2.0f * x + 1.0f * y;
    v += 5000.0f * std::exp(-((x - 100) * (x - 100) + (y - 80) * (y - 80)) / 6.0f);
    return v;
  });
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(FlattenBackgroundAuto(1, 2, 3, false));
  float lo = 1e9f, hi = -1e9f;
  for (int y = 40; y < H - 40; ++y)
    for (int x = 40; x < W - 40; ++x) {
      if (std::abs(x - 100) < 15 && std::abs(y - 80) < 15)
        continue;
      lo = std::min(lo, GetPixelValue(2, 1, x, y));
      hi = std::max(hi, GetPixelValue(2, 1, x, y));
    }
  // The sky there spans 400 in the source. The estimate is a chain of blurs whose radii add
  // up to several structure sizes, so the bias where windows leave the image reaches far
  // inwards on an image this small; measured spread 56.
  EXPECT_LT(hi - lo, 0.25f * 400.0f);
  EXPECT_GT(GetPixelValue(2, 1, 100, 80) - lo, 4000.0f);
}

TEST_F(AutoTest, SameResultOnOneTwoAndEightWorkers) {
  MakeImage(1, 150, 97, 1, [](int x, int y, int) { return 100.0f + x + ((x * 31 + y * 17) % 23); });
  std::vector<Plane> runs;
  for (int n : {1, 2, 8}) {
    SetParallelWorkerCount(n);
    ASSERT_TRUE(CopySlot(1, 2));
    ASSERT_TRUE(FlattenBackgroundAuto(1, 2, 5, false));
    runs.push_back(SlotImage[2].Planes[1]);
  }
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[0], runs[2]);
}

// A noiseless tilted plane becomes flat (up to the stop threshold of the search).
TEST_F(AutoTest, LinearGradientFitFlattensATiltedPlane) {
  MakeImage(1, 240, 180, 1, [](int x, int y, int) { return 100.0f + 0.3f * x - 0.2f * y; });
  UpdateMinMax(1);
  ASSERT_TRUE(ApplyGradientFit(1, 1));
  float lo = 1e9f, hi = -1e9f;
  for (float v : SlotImage[1].Planes[1]) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  EXPECT_LT(hi - lo, 0.5f); // from 108
}

// The nonlinear fit on a flat plane ends at once and changes nothing (its stop test could
// never be met there); on a tilted noisy plane it ends and sharpens the histogram's peak
// (the objective it maximises: the fullest bin of noise-wide bins).
TEST_F(AutoTest, NonlinearFitEndsOnAFlatPlaneAndSharpensThePeak) {
  MakeImage(1, 100, 80, 1, [](int, int, int) { return 250.0f; });
  UpdateMinMax(1);
  const Plane before = SlotImage[1].Planes[1];
  ASSERT_TRUE(ApplyGradientFit(1, 2));
  EXPECT_EQ(SlotImage[1].Planes[1], before);

  std::mt19937 rng(9);
  std::normal_distribution<float> n(0.0f, 2.0f);
  MakeImage(2, 300, 200, 1, [&](int x, int y, int) { return 1000.0f + 0.1f * x + 0.05f * y + n(rng); });
  UpdateMinMax(2);
  const float lo = SlotImage[2].MinValue;
  const auto peak = [lo](const Plane &p) {
    std::vector<int> bins(200);
    for (float v : p) {
      const int b = static_cast<int>((v - lo) / 2.0f);
      if (b >= 0 && b < 200)
        ++bins[size_t(b)];
    }
    return *std::max_element(bins.begin(), bins.end());
  };
  const int was = peak(SlotImage[2].Planes[1]);
  ASSERT_TRUE(ApplyGradientFit(2, 2));
  EXPECT_GT(peak(SlotImage[2].Planes[1]), was);
}

// A uniform disc stays uniform; the sky beyond five profile units outside becomes 0.
TEST_F(AutoTest, UniformDiscStaysUniform) {
  constexpr int W = 400, H = 400;
  MakeImage(1, W, H, 1, [](int x, int y, int) { return std::hypot(x - 200.0, y - 190.0) <= 150.0 ? 1000.0f : 100.0f; });
  const auto a = SolarProfile(1, 1, 200, 190, 150, 150);
  for (double v : a)
    ASSERT_TRUE(std::isfinite(v) && v > 0);
  ApplySolarProfile(1, a, 200, 190, 150, 150);
  for (int r : {0, 40, 100, 140})
    EXPECT_NEAR(GetPixelValue(1, 1, 200 + r, 190), 1000.0f, 5.0f) << r;
  EXPECT_EQ(GetPixelValue(1, 1, 200 + 160, 190), 0.0f); // d = 212
  EXPECT_EQ(GetPixelValue(1, 1, 5, 5), 0.0f);
}

// A disc partly outside the image: radii without samples take their neighbour's value.
TEST_F(AutoTest, ProfileOfADiscPartlyOutsideHasNoHoles) {
  MakeImage(1, 200, 200, 1,
            [](int x, int y, int) { return std::hypot(x - 190.0, y - 100.0) <= 150.0 ? 800.0f : 50.0f; });
  const auto a = SolarProfile(1, 1, 190, 100, 150, 150);
  for (double v : a)
    EXPECT_GT(v, 0.0);
}

// The command on a limb-darkened disc: the disc is found, its brightness comes out flat
// (centre and 80 % of the radius within 3 %), the history closes its card.
TEST_F(AutoTest, SolarCommandFlattensALimbDarkenedDisc) {
  MakeImage(1, 300, 300, 1, [](int x, int y, int) {
    const double r = std::hypot(x - 150.0, y - 140.0) / 100.0;
    return r <= 1.0 ? static_cast<float>(1000.0 * (0.4 + 0.6 * std::sqrt(1.0 - r * r))) : 50.0f;
  });
  UpdateMinMax(1);
  SlotHasWindow[1] = true;
  Hooks().activeWindowSlot = [] { return 1; };
  int shown = 0;
  Hooks().showImageWindow = [&](int) { ++shown; };
  const int result = SolarSurfaceCommand("Sonnenoberfläche ebnen");
  ASSERT_GT(result, 0);
  EXPECT_EQ(shown, 1);
  const float centre = GetPixelValue(result, 1, 150, 140);
  EXPECT_NEAR(GetPixelValue(result, 1, 230, 140) / centre, 1.0f, 0.03f);
  EXPECT_NEAR(GetPixelValue(result, 1, 150, 60) / centre, 1.0f, 0.03f);
  EXPECT_EQ(GetPixelValue(result, 1, 5, 5), 0.0f);
  for (float v : SlotImage[static_cast<size_t>(result)].Planes[1])
    ASSERT_TRUE(std::isfinite(v));
}

// No disc: the copy is freed, nothing is written, and the user is told why.
TEST_F(AutoTest, SolarCommandWithoutDiscWritesNothing) {
  MakeImage(1, 60, 40, 1, [](int, int, int) { return 0.0f; });
  SlotHasWindow[1] = true;
  Hooks().activeWindowSlot = [] { return 1; };
  std::vector<std::string> messages;
  Hooks().messageDialog = [&](const std::string &t, DialogKind) {
    messages.push_back(t);
    return DialogAnswer::Ok;
  };
  int shown = 0;
  Hooks().showImageWindow = [&](int) { ++shown; };
  DiscEdges = TDiscEdges{};
  EXPECT_EQ(SolarSurfaceCommand("Sonnenoberfläche ebnen"), -1);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(CountImages(), 1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], NoDiscMessage);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
}

// Beside OpenCV: the star field's background by "Sterne" lies near an opening (erode then
// dilate) of the same size followed by a blur, a different estimator of the same thing;
// both remove the tilt, so their flattened skies agree to a fraction of the tilt.
TEST_F(AutoTest, StarsBackgroundNearAMorphologicalOpening) {
  constexpr int W = 260, H = 200;
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> px(10, W - 10), py(10, H - 10);
  std::vector<std::pair<int, int>> stars;
  for (int i = 0; i < 25; ++i)
    stars.emplace_back(px(rng), py(rng));
  MakeImage(1, W, H, 1, [&](int x, int y, int) {
    float v = 500.0f + 1.5f * x + 1.0f * y;
    for (auto [sx, sy] : stars)
      v += 3000.0f * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / 4.0f);
    return v;
  });
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(FlattenBackgroundAuto(1, 2, 5, false));
  cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data()), open, bg;
  const int s = AutoStructureSize(W, 5);
  cv::morphologyEx(src, open, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {s | 1, s | 1}));
  cv::GaussianBlur(open, bg, {0, 0}, 3.0 / 1.49);
  double worst = 0;
  const float ours0 = GetPixelValue(2, 1, W / 2, H / 2);
  const float cv0 = src.at<float>(H / 2, W / 2) - bg.at<float>(H / 2, W / 2);
  for (int y = 30; y < H - 30; y += 5)
    for (int x = 30; x < W - 30; x += 5) {
      bool near = false;
      for (auto [sx, sy] : stars)
        near |= std::abs(x - sx) < 8 && std::abs(y - sy) < 8;
      if (near)
        continue;
      const double ours = GetPixelValue(2, 1, x, y) - ours0;
      const double theirs = (src.at<float>(y, x) - bg.at<float>(y, x)) - cv0;
      worst = std::max(worst, std::fabs(ours - theirs));
    }
  EXPECT_LT(worst, 0.1 * (1.5 * W + 1.0 * H)); // the tilt spans 590
}

// The background chain against the plain reference above, bit for bit: minimum mode and
// plain smoothing, structure sizes of "Nebel" and "Sterne" and radii beyond the image, on
// 1, 2 and 8 workers, with the vector kernels and without.
TEST_F(AutoTest, BackgroundChainIsBitIdenticalToThePlainReference) {
  struct Case {
    int W, H, Radius;
    float Factor;
  };
  const Case cases[] = {{61, 47, -AutoStructureSize(61, 3), 1.0f},
                        {97, 64, -AutoStructureSize(97, 5), 1.0f},
                        {130, 33, -45, 1.0f},
                        {50, 71, -9, 0.5f},
                        {40, 40, 13, 1.0f},
                        {7, 5, -3, 1.0f},
                        {203, 9, -30, 2.0f},
                        {300, 200, -AutoStructureSize(300, 3), 1.0f}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " radius " << c.Radius << " factor " << c.Factor);
    MakeImage(1, c.W, c.H, 1, TestSky);
    const std::vector<float> expected = ReferenceBackground(SlotImage[1].Planes[1], c.W, c.H, c.Factor, c.Radius);
    for (bool plain : {false, true})
      for (int n : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << "plain " << plain << " workers " << n);
        DetectCpuFeatures();
        ApplyVectorOption(true);
        ForcePlainPaths(plain);
        ASSERT_EQ(UseSSE2, !plain);
        SetParallelWorkerCount(n);
        ASSERT_TRUE(CopySlot(1, 2));
        for (bool progress : {false, true}) {
          ASSERT_TRUE(CopySlot(1, 2));
          ASSERT_TRUE(MinBlurBackground(1, 2, 1, 2, progress, c.Factor, c.Radius));
          const std::vector<float> &got = SlotImage[2].Planes[1];
          ASSERT_EQ(got.size(), expected.size());
          for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(expected[i]))
                << i << (progress ? " with progress" : "");
        }
      }
  }
}

// The counted-row and span kernels' twins on rows full of special values: no-data in current and reference,
// negative zeros, ties with the reference, huge and tiny values; every neighbour count and
// odd span ends.
TEST_F(AutoTest, SpanKernelTwinsGiveTheSameBits) {
  constexpr int W = 67;
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<float> u(-50.0f, 500.0f);
  const auto value = [&] {
    switch (pick(rng)) {
    case 0:
      return NoData;
    case 1:
      return -0.0f;
    case 2:
      return 0.0f;
    case 3:
      return 1e-40f;
    default:
      return std::floor(u(rng) / 4.0f) * 4.0f;
    }
  };
  std::vector<std::vector<float>> cur(9, std::vector<float>(W)), ref(9, std::vector<float>(W));
  for (int r = 0; r < 9; ++r)
    for (int x = 0; x < W; ++x) {
      cur[size_t(r)][size_t(x)] = value();
      ref[size_t(r)][size_t(x)] = pick(rng) < 3 ? cur[size_t(r)][size_t(x)] : value();
    }
  for (bool minimum : {true, false})
    for (int count : {8, 5, 1, 0})
      for (float wc : {5.5f, 0.0f, -2.0f}) {
        SCOPED_TRACE(testing::Message() << "minimum " << minimum << " count " << count << " wc " << wc);
        TMinBlurSpan s;
        s.Cur = cur[8].data();
        s.Ref = ref[8].data();
        s.Count = count;
        std::vector<std::vector<float>> counted(9, std::vector<float>(W));
        std::vector<float> countedSse(W);
        for (int r = 0; r < 9; ++r) {
          MinBlurCountedRow(cur[size_t(r)].data(), ref[size_t(r)].data(), counted[size_t(r)].data(), W, minimum);
          MinBlurCountedRowSse(cur[size_t(r)].data(), ref[size_t(r)].data(), countedSse.data(), W, minimum);
          for (int x = 0; x < W; ++x)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(countedSse[size_t(x)]),
                      std::bit_cast<std::uint32_t>(counted[size_t(r)][size_t(x)]));
        }
        const int dx[8] = {-3, 0, 3, -4, 4, -3, 0, 3};
        const float w[8] = {0.94f, 1.0f, 0.94f, 1.0f, 1.0f, 0.94f, 1.0f, 0.94f};
        for (int k = 0; k < count; ++k) {
          s.Rows[k] = cur[size_t(k)].data();
          s.RefRows[k] = ref[size_t(k)].data();
          s.CountedRows[k] = counted[size_t(k)].data();
          s.Dx[k] = dx[k];
          s.W[k] = w[k];
        }
        s.Wc = wc;
        s.AbsWc = std::fabs(wc);
        std::vector<float> plain(W, 7.0f), sse(W, 7.0f);
        for (int x0 : {4, 5})
          for (int x1 : {W - 4, W - 6}) {
            s.Out = plain.data();
            MinBlurSpanPlain(s, minimum, x0, x1);
            s.Out = sse.data();
            MinBlurSpanSse(s, minimum, x0, x1);
            for (int x = 0; x < W; ++x)
              ASSERT_EQ(std::bit_cast<std::uint32_t>(sse[size_t(x)]), std::bit_cast<std::uint32_t>(plain[size_t(x)]))
                  << x0 << ".." << x1 << " at " << x;
          }
      }
}

// Whole "Nebel" and "Sterne" runs, grey and colour, pinned by the hashes of their output
// planes; the same bits on 1, 2 and 8 workers. Hashes per vector option: the level of the
// 35 % quantile follows the rounding rule of the path that counts it.
TEST_F(AutoTest, FlatteningOutputIsPinned) {
  struct Case {
    int W, H, Planes, C;
    std::uint64_t Hash[2][3]; // without, with vectors
  };
  const Case cases[] = {
      {120, 90, 1, 3, {{13940743825365849696ull, 0, 0}, {3477958962680121973ull, 0, 0}}},
      {120, 90, 1, 5, {{5923926055095511279ull, 0, 0}, {11615858172020645210ull, 0, 0}}},
      {77,
       101,
       3,
       3,
       {{12199782931638890969ull, 15031080539444610879ull, 15680206179346796203ull},
        {12199782931638890969ull, 15031080539444610879ull, 15680206179346796203ull}}},
      {77,
       101,
       3,
       5,
       {{16351005810288051032ull, 10135903963535157526ull, 2200857356349843333ull},
        {12227451466298488444ull, 4466835237706866946ull, 2200857356349843333ull}}},
  };
  DetectCpuFeatures();
  for (const Case &c : cases)
    for (int vectors : {0, 1}) {
      ApplyVectorOption(vectors == 1);
      ASSERT_EQ(UseSSE2, vectors == 1);
      MakeImage(1, c.W, c.H, c.Planes, TestSky);
      for (int n : {1, 2, 8}) {
        SCOPED_TRACE(testing::Message() << c.W << "x" << c.H << " planes " << c.Planes << " c " << c.C << " vectors "
                                        << vectors << " workers " << n);
        SetParallelWorkerCount(n);
        ASSERT_TRUE(CopySlot(1, 2));
        ASSERT_TRUE(FlattenBackgroundAuto(1, 2, c.C, false));
        for (int p = 1; p <= c.Planes; ++p)
          EXPECT_EQ(PlaneHash(SlotImage[2].Planes[size_t(p)]), c.Hash[vectors][p - 1]) << "plane " << p;
      }
    }
}

} // namespace
} // namespace quenlith
