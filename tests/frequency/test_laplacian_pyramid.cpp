/*
 * Tests a Laplacian-pyramid noise filter: its reduce and expand steps, the per-level thresholding,
 * the rebuild with gains, and the whole run from image slot 1 to slot 2. Expected values come from
 * OpenCV, from plain double-precision references and from sums worked by hand. The SSE and AVX2
 * row functions are held to the plain ones bit for bit, as are runs with different thread counts.
 * Slots, pyramids, CPU flags, worker count and the abort flag are global, so the fixture resets
 * them around each test. Inside a test the order is fill the slots, update the extremes, then
 * build, threshold and rebuild, or run the filter in one call.
 */
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "frequency/LaplacianPyramid.h"
#include "frequency/WaveletSettings.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

// Nothing a test leaves behind may reach the next one, because the code under test works on global
// state and not on objects the test owns. A test may therefore change worker count, flags, hooks
// or pyramids freely and return early from a failed ASSERT, since TearDown still runs.
class LaplacianPyramidTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DetectCpuFeatures();
    // Follows the detection, so that the choice of vector paths is made with the CPU flags already
    // known.
    ApplyVectorOption(true);
    AbortRequested = false;
  }
  void TearDown() override {
    ForcePlainPaths(false);
    // Tests set 1, 2 or 8 workers; 0 gives up that explicit count.
    SetParallelWorkerCount(0);
    for (int i = 0; i < LaplacianPyramidCount; ++i)
      FreeLaplacianPyramid(i);
    ResetShellHooks();
    AbortRequested = false;
    ResetAllSlots();
  }
};

// Row-major samples that repeat for the same seed, so a failure can be reproduced. A width of 0
// gives an empty vector, which the min/max test relies on for its case of no samples.
std::vector<float> Random(int w, int h, unsigned seed, float lo = 0.0f, float hi = 1000.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(w) * h);
  for (float &x : v)
    x = u(rng);
  return v;
}

// Gaussian noise of sigma 40, fixed per pixel and plane.
double Noise(int x, int y, int p, unsigned seed) {
  // The generator is seeded from the coordinates instead of being drawn from in sequence. A
  // pixel's noise then doesn't depend on the order in which pixels are visited, and two MakeImage
  // calls with the same function give identical images. The unsigned products wrap around, which
  // is well defined.
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u) ^
                     (static_cast<unsigned>(p) * 83492791u) ^ seed;
  std::mt19937 rng(h);
  std::normal_distribution<double> n(0.0, 40.0);
  return n(rng);
}

// A bright disc with soft limb and fine surface structure on a sky of 1000, under the
// noise: the kind of image the filter is for.
float Planet(int x, int y, int p, unsigned seed = 1) {
  // Without noise and structure the disc falls from 20000 at the centre to 20000 * 0.7 = 14000 at
  // radius 26, then drops to the sky's 1000. The centre lies off the pixel grid, so the disc isn't
  // symmetric about a pixel.
  const double dx = x - 40.3, dy = y - 33.7, r = std::sqrt(dx * dx + dy * dy);
  const double disc =
      r < 26 ? 20000.0 * (1.0 - 0.3 * (r / 26) * (r / 26)) + 800.0 * std::sin(x * 0.9) * std::cos(y * 0.7) : 1000.0;
  return static_cast<float>(disc + Noise(x, y, p, seed));
}

// A gentle slope with waves of about 20 pixels under the same noise.
float Waves(int x, int y, int p) {
  // There is no hard edge here, unlike in Planet, so cutting a frame out of this image adds the
  // only discontinuity. The wave periods are 2 pi / 0.3, about 21 pixels, across and 2 pi / 0.25,
  // about 25 pixels, down.
  return static_cast<float>(5000.0 + 20.0 * x + 300.0 * std::sin(0.3 * x) * std::cos(0.25 * y) + Noise(x, y, p, 1));
}

// Noise and gain arrays are indexed by level number, so the value goes to entries 1 to 4 and entry
// 0 is a filler.
std::array<float, 5> Fill(float v) {
  return {0.0f, v, v, v, v};
}

// The filter as the dialog runs it on the whole image: slot 1 source, slot 2 result.
bool Filter(int w, int h, const std::array<float, 5> &noise, const std::array<float, 5> &gains, int hardness, bool hq) {
  // Both slots must be filled by the caller beforehand, with equal sizes. The rectangle's corners
  // are inclusive, hence w - 1 and h - 1.
  TWaveletValues v;
  v.Noise = noise;
  v.Gains = gains;
  v.Hardness = hardness;
  v.HighQuality = hq;
  TImageRect rect{0, 0, w - 1, h - 1};
  return RunWaveletFilter(1, 2, rect, v, false, "");
}

// Root mean square difference over an inclusive rectangle of two planes that share the row width
// w. The rectangle must hold at least one pixel, otherwise the division 0 / 0 gives NaN and
// comparisons with it fail.
double RmsDiff(const Plane &a, const Plane &b, int w, int x0, int y0, int x1, int y1) {
  double s = 0;
  int n = 0;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const double d = a[static_cast<std::size_t>(y) * w + x] - b[static_cast<std::size_t>(y) * w + x];
      s += d * d;
      ++n;
    }
  return std::sqrt(s / n);
}

// ---- Oracles: OpenCV's pyramid uses the same 1-4-6-4-1 kernel ----

TEST_F(LaplacianPyramidTest, ReductionEqualsPyrDownInsideAndTheDefinitionAtTheEdges) {
  // The sizes cover odd by odd, even by even and very small. At 9 x 6 no sample counts as inner,
  // since j >= 2 and 2j + 2 < 6 exclude each other, so that size is checked against the double
  // reference only.
  for (auto [w, h] : {std::pair{67, 45}, {64, 32}, {9, 6}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    std::vector<float> src = Random(w, h, 7);
    const int w2 = (w + 1) / 2, h2 = (h + 1) / 2;
    std::vector<float> ours(static_cast<std::size_t>(w2) * h2);
    ReduceLevel(src.data(), w, h, ours.data());
    cv::Mat in(h, w, CV_32F, src.data()), peer;
    cv::pyrDown(in, peer, cv::Size(w2, h2));
    // The reference of the edges: rows first, then columns, truncated taps, in double.
    const double K[5] = {1.0 / 6, 2.0 / 3, 1.0, 2.0 / 3, 1.0 / 6};
    // One output of the reduction along a line: a weighted mean centred on input 2j, divided by
    // the weights that were really used. Without that division the ends would come out too dark,
    // because taps outside the line are dropped and not mirrored.
    const auto reduce = [&](const std::vector<double> &line, int j) {
      const int n = static_cast<int>(line.size());
      double s = 0, wt = 0;
      // At j = 0 only the offsets 0 to 2 exist, with weights 1 + 2/3 + 1/6 = 11/6. For n = 67 and
      // j = 33 the centre is the last input, 66, so only offset 0 is left and the output equals
      // that input. For n = 64 and j = 31 the offsets run from -2 to 1.
      for (int o = -std::min(j, 2); o <= std::min(n - 2 * j - 1, 2); ++o) {
        s += K[o + 2] * line[static_cast<std::size_t>(2 * j + o)];
        wt += K[o + 2];
      }
      return s / wt;
    };
    std::vector<std::vector<double>> rows(static_cast<std::size_t>(h), std::vector<double>(w2));
    for (int y = 0; y < h; ++y) {
      std::vector<double> line(src.begin() + y * w, src.begin() + (y + 1) * w);
      for (int j = 0; j < w2; ++j)
        rows[y][j] = reduce(line, j);
    }
    for (int j = 0; j < h2; ++j)
      for (int x = 0; x < w2; ++x) {
        std::vector<double> column(static_cast<std::size_t>(h));
        for (int y = 0; y < h; ++y)
          column[y] = rows[y][x];
        const float o = ours[static_cast<std::size_t>(j) * w2 + x];
        ASSERT_NEAR(o, reduce(column, j), 2e-3) << x << "," << j;
        // OpenCV mirrors the image at its borders while the reduction drops the missing taps, so
        // the two can agree only where the five taps fit inside the image in both directions.
        const bool inner = x >= 2 && 2 * x + 2 < w && j >= 2 && 2 * j + 2 < h;
        if (inner) {
          ASSERT_NEAR(o, peer.at<float>(j, x), 2e-3) << x << "," << j;
        }
      }
  }
}

TEST_F(LaplacianPyramidTest, ExpansionEqualsPyrUpInside) {
  // Each case is the small width and height followed by the large ones. 34 to 67 is the odd
  // target, where the last output sits on a sample; 32 to 64 is the even one, where it sits past
  // the last sample.
  for (auto [m, mh, n, nh] : {std::array{34, 23, 67, 45}, {32, 16, 64, 32}}) {
    SCOPED_TRACE(std::to_string(n) + "x" + std::to_string(nh));
    std::vector<float> src = Random(m, mh, 8);
    // The expansion goes through an intermediate image that already has the final height but still
    // the small width: columns are stretched first, rows second.
    std::vector<float> columns(static_cast<std::size_t>(m) * nh), ours(static_cast<std::size_t>(n) * nh);
    ExpandColumns(src.data(), m, mh, m, columns.data(), nh, m);
    ExpandRows(columns.data(), m, nh, m, ours.data(), n, n);
    cv::Mat in(mh, m, CV_32F, src.data()), peer;
    // pyrUp is asked for exactly twice the source size, 68 x 46 in the first case, while the
    // tested code produces 67 x 45. The loops below stay within both images and keep off the
    // borders, where the two treat missing samples differently.
    cv::pyrUp(in, peer, cv::Size(2 * m, 2 * mh));
    for (int y = 2; y < 2 * mh - 3 && y < nh; ++y)
      for (int x = 2; x < 2 * m - 3 && x < n; ++x)
        ASSERT_NEAR(ours[static_cast<std::size_t>(y) * n + x], peer.at<float>(y, x), 2e-3) << x << "," << y;
    // The ends: output 0 weighs s0 and s1 only; the last odd output repeats the last sample.
    EXPECT_NEAR(columns[0], (src[0] + src[static_cast<std::size_t>(m)] / 6.0f) / (1.0f + 1.0f / 6.0f), 1e-3);
    // An odd output normally lies between two samples. For an even width the last one, n - 1, has
    // no right neighbour and must equal the last sample exactly. In the 67 case the last index,
    // 66, is even, so this rule doesn't apply.
    if (n == 2 * m) {
      EXPECT_EQ(ours[static_cast<std::size_t>(n - 1)], columns[static_cast<std::size_t>(m - 1)]);
    }
  }
}

// ---- Edge cases of sizes, gains and no-data ----

TEST_F(LaplacianPyramidTest, LevelSizesFollowTheHalvingRule) {
  // Sizes lists width and height of levels 1 to 5. A side n becomes (n + 1) / 2 at the next level,
  // so 13 goes to 7, 4, 2 and 1, and a side of 1 stays 1 instead of vanishing.
  struct Case {
    const char *Name;
    int W, H;
    std::array<std::pair<int, int>, 5> Sizes;
  };
  const Case cases[] = {
      {"one_pixel", 1, 1, {{{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}}},
      {"odd_width", 13, 8, {{{13, 8}, {7, 4}, {4, 2}, {2, 1}, {1, 1}}}},
      {"one_row", 9, 1, {{{9, 1}, {5, 1}, {3, 1}, {2, 1}, {1, 1}}}},
      {"even", 32, 16, {{{32, 16}, {16, 8}, {8, 4}, {4, 2}, {2, 1}}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    MakeImage(1, c.W, c.H, 1, [](int x, int y, int) { return static_cast<float>(x * 3 + y * 7); });
    // Depth 4 gives four detail levels and a fifth that holds the residual, which is why the loop
    // below runs to 5 while the gains cover only 1 to 4.
    ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, {0, 0, c.W - 1, c.H - 1}));
    for (int n = 1; n <= 5; ++n) {
      const TLaplacianlevel &l = LaplacianPyramids[0].Channels[1][static_cast<std::size_t>(n)];
      EXPECT_EQ(l.Width, c.Sizes[n - 1].first) << n;
      EXPECT_EQ(l.Height, c.Sizes[n - 1].second) << n;
      EXPECT_EQ(l.Data.size(), static_cast<std::size_t>(l.Width) * l.Height) << n;
    }
    // With unit gains the rebuild gives the rectangle back.
    MakeImage(2, c.W, c.H, 1, [](int, int, int) { return 0.0f; });
    // Slot 2 was zeroed just before, so the match with slot 1 can only come from the pyramid. It
    // holds for sides of 1 as well, where reducing and expanding have no neighbours to work with.
    ASSERT_TRUE(ReconstructLaplacianPyramid(0, 2, 1, 4, Fill(1.0f), {0, 0, c.W - 1, c.H - 1}));
    for (std::size_t i = 0; i < SlotImage[1].Planes[1].size(); ++i)
      ASSERT_NEAR(SlotImage[2].Planes[1][i], SlotImage[1].Planes[1][i], 1e-2) << i;
  }
}

TEST_F(LaplacianPyramidTest, GainsScaleTheDetailLayersAndTheResidualKeepsGainOne) {
  const int w = 37, h = 29;
  MakeImage(1, w, h, 1, [](int x, int y, int p) { return Planet(x, y, p); });
  ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, {0, 0, w - 1, h - 1}));
  const TImageRect rect{0, 0, w - 1, h - 1};
  // Zero gains leave the residual alone: the same as zeroed details rebuilt with gain 1.
  MakeImage(2, w, h, 1, [](int, int, int) { return 0.0f; });
  ASSERT_TRUE(ReconstructLaplacianPyramid(0, 2, 1, 4, Fill(0.0f), rect));
  // A copy is needed, because the second rebuild writes to the same plane of slot 2. The
  // comparison after it is exact: a detail sample multiplied by 0 and a zero sample multiplied by
  // 1 must add the same nothing to the residual.
  const Plane zeroGains = SlotImage[2].Planes[1];
  for (int n = 1; n <= 4; ++n)
    for (float &v : LaplacianPyramids[0].Channels[1][static_cast<std::size_t>(n)].Data)
      v = 0.0f;
  ASSERT_TRUE(ReconstructLaplacianPyramid(0, 2, 1, 4, Fill(1.0f), rect));
  EXPECT_EQ(SlotImage[2].Planes[1], zeroGains);
  // A smooth image, not a copy and not zero.
  double spread = 0;
  for (std::size_t i = 0; i < zeroGains.size(); ++i)
    spread = std::max(spread, std::fabs(double(zeroGains[i]) - SlotImage[1].Planes[1][i]));
  EXPECT_GT(spread, 100.0);
}

TEST_F(LaplacianPyramidTest, LevelMinMaxSkipsNoData) {
  const int w = 40, h = 30;
  MakeImage(1, w, h, 1, [](int x, int y, int p) { return x < 6 || y > 25 ? NoData : Planet(x, y, p); });
  ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, {0, 0, w - 1, h - 1}));
  for (int n = 1; n <= 5; ++n) {
    const TLaplacianlevel &l = LaplacianPyramids[0].Channels[1][static_cast<std::size_t>(n)];
    // If one no-data sample entered the minimum, it would drag it below the limit. The holes reach
    // the coarser levels too, so each level is checked and not just the first.
    EXPECT_GT(l.Min, NoDataLimit) << n;
    EXPECT_LE(l.Min, l.Max) << n;
  }
  // A level without valid samples gets 0 and 1.
  MakeImage(1, 8, 8, 1, [](int, int, int) { return NoData; });
  ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, {0, 0, 7, 7}));
  for (int n = 1; n <= 5; ++n) {
    const TLaplacianlevel &l = LaplacianPyramids[0].Channels[1][static_cast<std::size_t>(n)];
    EXPECT_EQ(l.Min, 0.0f);
    EXPECT_EQ(l.Max, 1.0f);
    for (float v : l.Data)
      ASSERT_EQ(v, NoData);
  }
}

// A no-data frame (as after a rotation) stays no-data, and the rest is filtered like the
// image without it: the noise floor and the 16-bit scale come from valid samples only.
TEST_F(LaplacianPyramidTest, NoDataBordersAreKeptAndTheRestDenoisedAsWithout) {
  const int w = 80, h = 68, b = 7;
  // The frame is 7 pixels wide on every side, and the pixels inside it are identical to those of
  // the unframed image, since Waves depends only on the coordinates.
  const auto framed = [&](int x, int y, int p) {
    return x < b || y < b || x >= w - b || y >= h - b ? NoData : Waves(x, y, p);
  };
  for (bool hq : {false, true}) {
    SCOPED_TRACE(hq ? "high quality" : "normal");
    MakeImage(1, w, h, 1, [](int x, int y, int p) { return Waves(x, y, p); });
    MakeImage(2, w, h, 1, [](int x, int y, int p) { return Waves(x, y, p); });
    UpdateMinMax(1);
    ASSERT_TRUE(Filter(w, h, Fill(1.0f), Fill(1.0f), 1, hq));
    // Copied, because slot 2 is refilled for the framed run. The framed result can be a reference,
    // as only slot 3 is written after it.
    const Plane plain = SlotImage[2].Planes[1];
    MakeImage(1, w, h, 1, framed);
    MakeImage(2, w, h, 1, framed);
    UpdateMinMax(1);
    ASSERT_TRUE(Filter(w, h, Fill(1.0f), Fill(1.0f), 1, hq));
    const Plane &withFrame = SlotImage[2].Planes[1];
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (x < b || y < b || x >= w - b || y >= h - b) {
          ASSERT_EQ(withFrame[static_cast<std::size_t>(y) * w + x], NoData) << x << "," << y;
        }
    // Well inside, both filtered images agree far better than the noise (40) and the
    // filtering changed the image by about the noise.
    const Plane original = [&] {
      MakeImage(3, w, h, 1, [](int x, int y, int p) { return Waves(x, y, p); });
      return SlotImage[3].Planes[1];
    }();
    // The window covers x from 24 to 55 and y from 24 to 43, which leaves 17 pixels between it and
    // the inner edge of the frame. Samples closer to the edge may differ more, as their
    // neighbourhoods lose members to the no-data.
    const double agree = RmsDiff(plain, withFrame, w, 24, 24, w - 25, h - 25);
    const double change = RmsDiff(plain, original, w, 24, 24, w - 25, h - 25);
    EXPECT_LT(agree, 15.0);
    EXPECT_GT(change, 15.0);
  }
}

TEST_F(LaplacianPyramidTest, AnAllNoDataImageStaysNoData) {
  // With no valid sample there is no noise estimate or value range to start from. The run must
  // still count as successful and leave every pixel as it was.
  for (bool hq : {false, true}) {
    MakeImage(1, 20, 16, 1, [](int, int, int) { return NoData; });
    MakeImage(2, 20, 16, 1, [](int, int, int) { return NoData; });
    UpdateMinMax(1);
    EXPECT_TRUE(Filter(20, 16, Fill(1.0f), Fill(1.0f), 2, hq));
    for (float v : SlotImage[2].Planes[1])
      ASSERT_EQ(v, NoData);
  }
}

// ---- Thresholding ----

TEST_F(LaplacianPyramidTest, ShrinkTablesAndSamples) {
  struct Case {
    int Hardness;
    std::size_t Size;
  };
  // The table has 500 entries per step of sm up to the threshold of k = 4 - hardness steps, plus
  // two: k = 1 gives 502 and k = 4 gives 2002. A higher hardness therefore means a lower
  // threshold.
  for (const Case c : {Case{3, 502}, Case{2, 1002}, Case{1, 1502}, Case{0, 2002}}) {
    SCOPED_TRACE(c.Hardness);
    const double sm = 2.0;
    const std::vector<float> t = ShrinkTable(c.Hardness, sm);
    ASSERT_EQ(t.size(), c.Size);
    EXPECT_EQ(t[0], 0.0f);
    for (float v : t)
      ASSERT_GE(v, 0.0f);
    const int k = 4 - c.Hardness;
    const float threshold = static_cast<float>(k * sm);
    // At and beyond the threshold samples pass; 0 stays 0; inside they are looked up.
    EXPECT_EQ(ShrinkSample(threshold, threshold, sm, t), threshold);
    EXPECT_EQ(ShrinkSample(-threshold, threshold, sm, t), -threshold);
    EXPECT_EQ(ShrinkSample(100.0f, threshold, sm, t), 100.0f);
    EXPECT_EQ(ShrinkSample(NoData, threshold, sm, t), NoData);
    EXPECT_TRUE(std::isnan(ShrinkSample(std::nanf(""), threshold, sm, t)));
    EXPECT_EQ(ShrinkSample(0.0f, threshold, sm, t), 0.0f);
    // Samples are looked up by magnitude in units of sm: 1.0 / 2.0 = 0.5, times 500 is entry 250.
    // The sign is put back afterwards, so the curve is odd and needs a table for positive values
    // only.
    EXPECT_EQ(ShrinkSample(1.0f, threshold, sm, t), t[250]);
    EXPECT_EQ(ShrinkSample(-1.0f, threshold, sm, t), -t[250]);
    // Shrunk, never grown; the curve meets the identity at its end.
    EXPECT_LE(t[250], 1.0f);
    EXPECT_NEAR(t.back(), threshold, 0.02 * threshold);
  }
  // The hardest curve (k = 1): a = tanh(2 - 2x), worked by hand at x = 0.5.
  const std::vector<float> hard = ShrinkTable(3, 1.0);
  const double x = 0.5, a = std::tanh(1.0);
  // The sine is 1 at x = 0.5 and tanh(1) is about 0.7616, so the result is 0.5 - 0.4 * 1.7616 *
  // 0.6, about 0.077. A sample of half a sigma thus keeps roughly a sixth of its size.
  EXPECT_NEAR(hard[250], x - 0.4 * (1 + a) * std::sin(M_PI * x) * (0.4 + 0.6 - 0.4), 1e-6);
}

// With noise 0 the threshold is its floor 1e-10, above sigma * m = 0.68e-10 of the
// high-quality mode: the lookup reaches past the hardest curve's 502 entries.
TEST_F(LaplacianPyramidTest, ShrinkLookupPastTheTableTakesTheLastEntry) {
  const double sm = 0.68e-10;
  const std::vector<float> t = ShrinkTable(3, sm);
  // This is below the threshold of 1e-10, so it is looked up and not passed through. The index
  // would be 0.99 / 0.68 * 500, about 728, while the last entry is 501.
  const float d = 0.99e-10f;
  EXPECT_EQ(ShrinkSample(d, 1e-10f, sm, t), t.back());
  EXPECT_EQ(ShrinkSample(-d, 1e-10f, sm, t), -t.back());
  const int w = 30, h = 24;
  MakeImage(1, w, h, 1, [](int x, int y, int p) { return Planet(x, y, p); });
  MakeImage(2, w, h, 1, [](int x, int y, int p) { return Planet(x, y, p); });
  UpdateMinMax(1);
  // The same situation reached through the whole filter: noise 0, hardness 3 and the high-quality
  // mode.
  EXPECT_TRUE(Filter(w, h, Fill(0.0f), Fill(1.0f), 3, true));
}

// The weighted neighbour mean worked out for one sample of a one-level pyramid made by hand.
TEST_F(LaplacianPyramidTest, NormalSmoothingIsTheWeightedNeighbourMean) {
  const int w = 7, h = 7;
  MakeImage(1, w, h, 1, [](int, int, int) { return 0.0f; });
  // Kept apart from the level, which gets a copy. Thresholding overwrites the level, and the
  // expected mean has to be formed from the unfiltered neighbours.
  std::vector<float> data = Random(w, h, 21, -500.0f, 500.0f);
  data[3 * w + 2] = NoData; // a hole among the direct neighbours of (3, 3)
  TLaplacianbild &p = LaplacianPyramids[1];
  p.Width = w;
  p.Height = h;
  p.PlaneCount = 1;
  p.LevelCount = 1;
  TLaplacianlevel &l = p.Channels[1][1];
  l.Width = w;
  l.Height = h;
  l.Data = data;
  // Must come before the thresholding, because sigma has a floor of 0.002 times the range between
  // the level's extremes.
  ComputeLevelMinMax(1, 1, 1);
  const float noise = 0.05f;
  ASSERT_TRUE(ThresholdLaplacianLevels(1, 1, 1, 1, {0, noise, 0, 0, 0}, 1, false, false, 1, {0, 0, w - 1, h - 1}));
  // Sigma from the noise estimate of the level and its extremes.
  const double est = EstimateNoise(data.data(), w * h, UseSSE);
  float mn = 1e20f, mx = -1e20f;
  for (float v : data)
    if (IsValid(v)) {
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  // The larger of the noise estimate and that floor, scaled by the user's noise setting and the
  // factor of level 1. The extremes are gathered again here from valid samples, so the expectation
  // doesn't lean on the values stored in the level.
  const float s = static_cast<float>(std::max(est, 0.002 * (double(mx) - mn)) * noise * LevelNoiseFactor[1]);
  const auto at = [&](int x, int y) { return data[static_cast<std::size_t>(y) * w + x]; };
  const float x0 = at(3, 3);
  double sum = x0, total = 1;
  const auto add = [&](int x, int y, double c) {
    const float v = at(x, y);
    if (!IsValid(v))
      return;
    // The weight falls as the neighbour's value moves away from the centre: an equal one counts c
    // in full, one that differs by s counts c / 2, one that differs by 9s counts c / 10. This
    // smooths noise but lets strong structure stand. A no-data neighbour adds to neither sum, so
    // it doesn't pull the mean.
    const double wt = c * s / (std::fabs(v - x0) + s);
    sum += wt * v;
    total += wt;
  };
  for (auto [x, y] : {std::pair{3, 2}, {2, 3}, {4, 3}, {3, 4}})
    add(x, y, 1.0);
  for (auto [x, y] : {std::pair{2, 2}, {4, 2}, {2, 4}, {4, 4}})
    add(x, y, 0.71);
  for (auto [x, y] : {std::pair{3, 1}, {1, 3}, {5, 3}, {3, 5}})
    add(x, y, 0.4);
  const double expected = sum / total;
  // The shrink follows the smoothing and passes samples from 4.5 s upwards unchanged. Below that,
  // the stored value would be the shrunk mean and the comparison with the plain mean would not
  // hold.
  ASSERT_GT(std::fabs(expected), 3 * 1.5 * s) << "the sample must lie beyond the shrink threshold";
  EXPECT_NEAR(l.Data[3 * w + 3], expected, 1e-3 * (1 + std::fabs(expected)));
  // The hole stays a hole; the border was soft-thresholded by sigma.
  EXPECT_EQ(l.Data[3 * w + 2], NoData);
  const float corner = at(0, 0);
  // The mean reaches two pixels to each side, which the border can't supply. Such samples move
  // towards 0 by s and stop there: with s = 10, 300 becomes 290 and -4 becomes 0.
  EXPECT_NEAR(l.Data[0], corner > 0 ? std::max(corner - s, 0.0f) : std::min(corner + s, 0.0f), 1e-3);
  FreeLaplacianPyramid(1);
}

TEST_F(LaplacianPyramidTest, BothModesRemoveNoiseAndKeepTheDisc) {
  const int w = 110, h = 96;
  for (bool hq : {false, true}) {
    SCOPED_TRACE(hq ? "high quality" : "normal");
    MakeImage(1, w, h, 1, [](int x, int y, int p) { return Planet(x, y, p); });
    MakeImage(2, w, h, 1, [](int x, int y, int p) { return Planet(x, y, p); });
    UpdateMinMax(1);
    ASSERT_TRUE(Filter(w, h, Fill(1.0f), Fill(1.0f), 1, hq));
    // In the sky far from the disc the noise of 40 drops below 15 without a shift.
    double s = 0, s2 = 0;
    int n = 0;
    // The window's nearest corner, (80, 70), is about 54 pixels from the disc's centre, twice the
    // radius. The squares are taken around the true sky value of 1000 and not around the mean, so
    // a shift in brightness would also raise the first figure.
    for (int y = 70; y < h - 4; ++y)
      for (int x = 80; x < w - 4; ++x) {
        const double d = SlotImage[2].Planes[1][static_cast<std::size_t>(y) * w + x] - 1000.0;
        s += d;
        s2 += d * d;
        ++n;
      }
    EXPECT_LT(std::sqrt(s2 / n), 15.0);
    EXPECT_NEAR(s / n, 0.0, 10.0);
    // The disc keeps its brightness.
    double before = 0, after = 0;
    // This block lies wholly inside the disc. Comparing sums averages the noise and the fine
    // structure out, which leaves the brightness itself to be held to half a percent.
    for (int y = 25; y < 43; ++y)
      for (int x = 30; x < 50; ++x) {
        before += SlotImage[1].Planes[1][static_cast<std::size_t>(y) * w + x];
        after += SlotImage[2].Planes[1][static_cast<std::size_t>(y) * w + x];
      }
    EXPECT_NEAR(after / before, 1.0, 0.005);
  }
}

// ---- Twins and threads ----

TEST_F(LaplacianPyramidTest, PatchDistanceTwinsAgreeAlsoWhenTheDifferencesSaturate) {
  const int w = 12, h = 9;
  std::mt19937 rng(3);
  const std::int16_t specials[] = {-32768, 32767, -16400, 0, 1, -1};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::int16_t> q(static_cast<std::size_t>(w) * h);
    for (auto &v : q)
      v = round % 3 == 0 ? specials[rng() % 6] : static_cast<std::int16_t>(static_cast<int>(rng() % 65536) - 32768);
    // A 4 x 4 patch covers one row and column before its anchor and two after it. Anchors in rows
    // 1 to 6 and columns 1 to 9 therefore keep both patches inside the 12 x 9 image. Every third
    // round draws from the extremes to provoke saturation.
    const std::ptrdiff_t a = (1 + rng() % (h - 3)) * w + 1 + rng() % (w - 3);
    const std::ptrdiff_t b = (1 + rng() % (h - 3)) * w + 1 + rng() % (w - 3);
    ASSERT_EQ(PatchDistance4x4Sse(q.data(), w, a, b), PatchDistance4x4Plain(q.data(), w, a, b)) << round;
  }
  // Worked by hand: one difference of 8 in the first row, 100 in the fourth.
  std::vector<std::int16_t> q(static_cast<std::size_t>(w) * h, 0);
  // The patches cover columns 1 to 4 and 6 to 9, so a value written into one never shows up in the
  // other.
  const std::ptrdiff_t a = 2 * w + 2, b = 2 * w + 7;
  q[a - w - 1] = 8;
  q[a + 2 * w + 2] = 100;
  // Each row's sum is shifted on its own: 64 gives 4 and 10000 gives 625, together 629. The 3 x 3
  // distance ends one row earlier, misses the 100 and gives 64 / 8 = 8.
  EXPECT_EQ(PatchDistance4x4Plain(q.data(), w, a, b), (64u >> 3 >> 1) + (10000u >> 3 >> 1));
  EXPECT_EQ(PatchDistance4x4Sse(q.data(), w, a, b), (64u >> 3 >> 1) + (10000u >> 3 >> 1));
  EXPECT_EQ(PatchDistance3x3(q.data(), w, a, b), 64u / 8);
  // Opposite extremes: the 16-bit difference saturates at 32767.
  q.assign(q.size(), 0);
  q[a - w - 1] = 32767;
  q[b - w - 1] = -32768;
  // The true difference is 65535. Plain 16-bit wrap-around would turn it into -1 and make the most
  // different pixels look alike; clamped to 32767 it stays large.
  EXPECT_EQ(PatchDistance4x4Plain(q.data(), w, a, b), (32767u * 32767u >> 3) >> 1);
}

TEST_F(LaplacianPyramidTest, NeighbourMeanTwinsGiveTheSameBits) {
  const float nan = std::nanf("");
  // The row function fills columns 2 to w - 3, so these widths give from 1 to 33 samples: less
  // than a vector, whole vectors, and vectors with a remainder. Start 3 shifts the alignment, and
  // at width 5 it leaves nothing to do.
  for (int w : {5, 6, 7, 8, 9, 13, 14, 15, 20, 21, 37}) {
    SCOPED_TRACE(w);
    const int h = 5;
    std::vector<float> level = Random(w, h, static_cast<unsigned>(w), -300.0f, 300.0f);
    const float specials[] = {NoData, nan, 0.0f, -0.0f, 1e30f, -1e30f};
    for (std::size_t i = 0; i < level.size(); i += 3)
      level[i] = specials[(i / 3) % 6];
    for (float sigma : {1e-10f, 0.7f, 55.0f}) {
      for (int start : {2, 3}) {
        // The outputs are prefilled with 7 and compared in full, so a write outside the requested
        // columns shows up too. Bytes are compared, because == would treat 0 and -0 as equal and
        // NaN as different from itself.
        std::vector<float> plain(level.size(), 7.0f), sse(level.size(), 7.0f);
        SmoothRowNormalPlain(level.data(), w, 2, sigma, plain.data() + 2 * w, start, w - 2);
        SmoothRowNormalSse(level.data(), w, 2, sigma, sse.data() + 2 * w, start, w - 2);
        ASSERT_EQ(std::memcmp(plain.data(), sse.data(), plain.size() * sizeof(float)), 0) << sigma << " " << start;
        if (CpuHasAVX2) {
          std::vector<float> avx2(level.size(), 7.0f);
          SmoothRowNormalAvx2(level.data(), w, 2, sigma, avx2.data() + 2 * w, start, w - 2);
          ASSERT_EQ(std::memcmp(plain.data(), avx2.data(), plain.size() * sizeof(float)), 0) << sigma << " " << start;
        }
      }
    }
  }
}

// The shrink of a row on four and eight lanes: widths around the lane count, an unaligned start, samples
// on both sides of the threshold and at its boundary, zeros of both signs, no-data, NaN,
// infinities and huge values that index past the table.
TEST_F(LaplacianPyramidTest, ShrinkRowTwinsGiveTheSameBits) {
  const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
  for (int hardness : {0, 3}) {
    const double sm = 1.7;
    const std::vector<float> t = ShrinkTable(hardness, sm);
    const float threshold = static_cast<float>((4 - hardness) * sm);
    // The value just below the threshold is the largest float that still goes through the table,
    // while the threshold itself passes unchanged. A twin that used the wrong comparison would
    // differ on one of the two.
    const float specials[] = {0.0f, -0.0f, threshold, -threshold, std::nextafter(threshold, 0.0f), NoData, nan, inf,
                              -inf, 1e30f, -1.7e-3f,  1e-12f};
    for (int n : {0, 1, 3, 4, 5, 7, 8, 9, 11, 19, 64}) {
      for (int start : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "hardness " << hardness << ", n " << n << ", start " << start);
        // One sample more than n, so that start 1 handles n samples from an unaligned address and
        // start 0 handles n + 1. Specials take every other place; only the row for n = 64 is long
        // enough to hold all twelve.
        std::vector<float> row = Random(n + 1, 1, static_cast<unsigned>(n) + 9, -2.0f * threshold, 2.0f * threshold);
        for (std::size_t i = 0; i < row.size(); i += 2)
          row[i] = specials[(i / 2) % std::size(specials)];
        std::vector<float> plain = row, sse = row;
        ShrinkRowPlain(plain.data() + start, n + 1 - start, threshold, sm, t.data(), t.size());
        ShrinkRowSse(sse.data() + start, n + 1 - start, threshold, sm, t.data(), t.size());
        ASSERT_EQ(std::memcmp(plain.data(), sse.data(), plain.size() * sizeof(float)), 0);
        if (CpuHasAVX2) {
          std::vector<float> avx2 = row;
          ShrinkRowAvx2(avx2.data() + start, n + 1 - start, threshold, sm, t.data(), t.size());
          ASSERT_EQ(std::memcmp(plain.data(), avx2.data(), plain.size() * sizeof(float)), 0);
        }
        for (std::size_t i = static_cast<std::size_t>(start); i < row.size(); ++i) {
          // NaN never equals itself, so those samples are left to the byte comparison above.
          if (!std::isnan(row[i])) {
            ASSERT_EQ(plain[i], ShrinkSample(row[i], threshold, sm, t)) << i;
          }
        }
      }
    }
  }
}

TEST_F(LaplacianPyramidTest, LevelMinMaxTwinsAgree) {
  const float nan = std::nanf("");
  for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 11u, 64u}) {
    SCOPED_TRACE(n);
    std::vector<float> v = Random(static_cast<int>(n), 1, static_cast<unsigned>(n) + 5, -50.0f, 50.0f);
    // The third value sits exactly on the no-data limit and must be skipped, the fourth just above
    // it and must count. The fourth first appears at index 6, hence the condition n >= 8 for the
    // check of the minimum below.
    const float specials[] = {NoData, nan, -1e9f, -0.999e9f};
    for (std::size_t i = 0; i < n; i += 2)
      v[i] = specials[(i / 2) % 4];
    float mn1 = 1e20f, mx1 = NoData, mn2 = 1e20f, mx2 = NoData;
    LevelMinMaxPlain(v.data(), n, mn1, mx1);
    LevelMinMaxSse(v.data(), n, mn2, mx2);
    EXPECT_EQ(mn1, mn2);
    EXPECT_EQ(mx1, mx2);
    if (n >= 8) {
      EXPECT_EQ(mn1, -0.999e9f); // valid: just above the limit
    }
  }
}

TEST_F(LaplacianPyramidTest, VectorAndPlainPatchSearchesAndAnyThreadCountGiveTheSameBits) {
  const int w = 71, h = 53;
  // Single missing pixels scattered over the whole image, so that patches and neighbourhoods meet
  // holes in the middle of vector blocks and not just at the borders.
  const auto holes = [](int x, int y, int p) { return (x * 7 + y * 3) % 37 == 0 ? NoData : Planet(x, y, p); };
  for (bool hq : {false, true})
    for (int hardness : {0, 3}) {
      SCOPED_TRACE(std::string(hq ? "hq " : "normal ") + std::to_string(hardness));
      Plane reference;
      // One way to execute the same filter. The first run, one thread with SSE2, supplies the
      // reference for the other four.
      struct Run {
        int Threads;
        bool Sse2;
      };
      for (const Run r : {Run{1, true}, Run{2, true}, Run{8, true}, Run{8, false}, Run{1, false}}) {
        SetParallelWorkerCount(r.Threads);
        ApplyVectorOption(true);
        // Set after ApplyVectorOption, so that the option call can't undo the choice made for this
        // run.
        UseSSE2 = r.Sse2 && CpuHasSSE2; // the 4 x 4 distance on its plain twin
        MakeImage(1, w, h, 3, holes);
        MakeImage(2, w, h, 3, holes);
        UpdateMinMax(1);
        ASSERT_TRUE(Filter(w, h, {0, 1.3f, 0.8f, 1.0f, 2.0f}, {0, 1.5f, 0.5f, 1.0f, 2.0f}, hardness, hq));
        if (reference.empty())
          reference = SlotImage[2].Planes[2];
        else
          ASSERT_EQ(std::memcmp(reference.data(), SlotImage[2].Planes[2].data(), reference.size() * sizeof(float)), 0)
              << r.Threads << " threads, sse2 " << r.Sse2;
      }
    }
}

// ---- Rectangles, abort and bad arguments ----

// The finest levels' noise shared between the planes of one build: each plane's levels come
// out as when thresholded alone, and the record holds every plane's estimate.
TEST_F(LaplacianPyramidTest, SharedFinestNoiseGivesEveryPlaneItsOwnBits) {
  const int w = 83, h = 77;
  MakeImage(1, w, h, 3, [](int x, int y, int p) { return Planet(x, y, p); });
  UpdateMinMax(1);
  const TImageRect rect{0, 0, w - 1, h - 1};
  for (bool hq : {false, true}) {
    for (int workers : {1, 2, 8}) {
      SCOPED_TRACE(::testing::Message() << "hq " << hq << ", workers " << workers);
      SetParallelWorkerCount(workers);
      std::array<std::vector<float>, 4> alone;
      for (int p = 1; p <= 3; ++p) {
        // Built afresh for each plane, as thresholding changes the levels in place and a second
        // pass would start from filtered data.
        ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, rect));
        ASSERT_TRUE(ThresholdLaplacianLevels(1, 0, p, 1, Fill(1.0f), 4, hq, false, 1, rect));
        for (int n = 1; n <= 4; ++n)
          alone[p].insert(alone[p].end(), LaplacianPyramids[0].Channels[p][n].Data.begin(),
                          LaplacianPyramids[0].Channels[p][n].Data.end());
      }
      ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, rect));
      std::array<float, 4> expected{};
      for (int p = 1; p <= 3; ++p) {
        const TLaplacianlevel &l = LaplacianPyramids[0].Channels[p][1];
        // Taken between the build and the thresholding, while level 1 still holds the unfiltered
        // detail that the estimate belongs to.
        expected[p] = EstimateNoise(l.Data.data(), l.Width * l.Height, UseSSE);
      }
      // One record serves the three planes of a single build and is passed on from call to call.
      // It is created anew for each build, since its estimates describe that build's data.
      TFinestLevelNoise finest;
      for (int p = 1; p <= 3; ++p) {
        ASSERT_TRUE(ThresholdLaplacianLevels(1, 0, p, 1, Fill(1.0f), 4, hq, false, 1, rect, "", &finest));
        std::vector<float> shared;
        for (int n = 1; n <= 4; ++n)
          shared.insert(shared.end(), LaplacianPyramids[0].Channels[p][n].Data.begin(),
                        LaplacianPyramids[0].Channels[p][n].Data.end());
        ASSERT_EQ(shared.size(), alone[p].size());
        EXPECT_EQ(std::memcmp(shared.data(), alone[p].data(), shared.size() * sizeof(float)), 0) << p;
      }
      for (int p = 2; p <= 3; ++p) {
        EXPECT_TRUE(finest.Known[p]);
        EXPECT_EQ(finest.Value[p], expected[p]) << p;
      }
    }
  }
}

TEST_F(LaplacianPyramidTest, OnlyTheRectangleChanges) {
  const int w = 60, h = 50;
  MakeImage(1, w, h, 3, [](int x, int y, int p) { return Planet(x, y, p); });
  MakeImage(2, w, h, 3, [](int x, int y, int p) { return Planet(x, y, p); });
  UpdateMinMax(1);
  TWaveletValues v;
  v.Noise = Fill(2.0f);
  v.Gains = Fill(1.0f);
  TImageRect rect{13, 9, 41, 30};
  ASSERT_TRUE(RunWaveletFilter(1, 2, rect, v, false, ""));
  int changedInside = 0;
  for (int p = 1; p <= 3; ++p)
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * w + x;
        const bool inside = x >= 13 && x <= 41 && y >= 9 && y <= 30;
        // The slots start out identical, so any difference outside the rectangle is a stray write
        // by the filter.
        if (!inside)
          ASSERT_EQ(SlotImage[2].Planes[p][i], SlotImage[1].Planes[p][i]) << p << ":" << x << "," << y;
        else
          changedInside += SlotImage[2].Planes[p][i] != SlotImage[1].Planes[p][i];
      }
  // The rectangle is 29 x 22 pixels in three planes, 1914 samples. More than half of them must
  // have changed, which rules out a filter that does nothing.
  EXPECT_GT(changedInside, 3 * 29 * 22 / 2);
  // A tiny rectangle (2 x 1) is filtered without reading outside it.
  TImageRect tiny{5, 5, 6, 5};
  EXPECT_TRUE(RunWaveletFilter(1, 2, tiny, v, false, ""));
}

TEST_F(LaplacianPyramidTest, AnAbortLeavesTheRestUnfiltered) {
  const int w = 64, h = 600;
  MakeImage(1, w, h, 3, [](int x, int y, int p) { return Planet(x % 80, y % 70, p); });
  MakeImage(2, w, h, 3, [](int x, int y, int p) { return Planet(x % 80, y % 70, p); });
  UpdateMinMax(1);
  int pumps = 0;
  // The abort is raised from the event hook, the way a user's click would arrive in the middle of
  // a run. It waits for the second call, so the work is already under way when the flag goes up.
  Hooks().processPendingEvents = [&] {
    if (++pumps == 2)
      AbortRequested = true;
  };
  TWaveletValues v;
  v.Noise = Fill(1.0f);
  v.Gains = Fill(1.0f);
  v.HighQuality = true;
  TImageRect rect{0, 0, w - 1, h - 1};
  EXPECT_FALSE(RunWaveletFilter(1, 2, rect, v, false, ""));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[2].Planes[p], SlotImage[1].Planes[p]) << p;
}

TEST_F(LaplacianPyramidTest, BadArgumentsAreRefused) {
  MakeImage(1, 10, 10, 1, [](int x, int, int) { return float(x); });
  MakeImage(2, 12, 10, 1, [](int x, int, int) { return float(x); });
  const TImageRect all{0, 0, 9, 9};
  EXPECT_FALSE(BuildLaplacianPyramid(5, 0, 4, all)); // free slot
  EXPECT_FALSE(BuildLaplacianPyramid(1, 4, 4, all)); // index
  EXPECT_FALSE(BuildLaplacianPyramid(1, 0, 5, all)); // levels
  EXPECT_FALSE(BuildLaplacianPyramid(1, 0, 4, {20, 20, 30, 30}));
  // A valid pyramid from here on, so each refusal that follows is down to its own bad argument and
  // not to a missing build.
  ASSERT_TRUE(BuildLaplacianPyramid(1, 0, 4, all));
  const float nan = std::nanf("");
  EXPECT_FALSE(ThresholdLaplacianLevels(1, 0, 1, 1, {0, nan, 1, 1, 1}, 4, false, false, 1, all));
  EXPECT_FALSE(ThresholdLaplacianLevels(1, 0, 2, 1, Fill(1), 4, false, false, 1, all)); // no such plane
  // Snapshot to show that a refused rebuild leaves the target untouched. The first rectangle is 11
  // wide and fits slot 2 but not the pyramid's 10; the third has the right size but ends at column
  // 14 of a 12-wide image.
  const Plane before = SlotImage[2].Planes[1];
  EXPECT_FALSE(ReconstructLaplacianPyramid(0, 2, 1, 4, Fill(1), {0, 0, 10, 9})); // other size
  EXPECT_FALSE(ReconstructLaplacianPyramid(0, 2, 1, 4, {0, 1, nan, 1, 1}, all)); // gain
  EXPECT_FALSE(ReconstructLaplacianPyramid(0, 2, 1, 4, Fill(1), {5, 0, 14, 9})); // outside
  EXPECT_EQ(SlotImage[2].Planes[1], before);
  TWaveletValues v;
  TImageRect rect = all;
  EXPECT_FALSE(RunWaveletFilter(1, 2, rect, v, false, "")); // sizes differ
}

} // namespace
