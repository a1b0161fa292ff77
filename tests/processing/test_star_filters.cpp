// Star radius reduction, the Larson-Sekanina filter and the star-trail back-calculation.
#include "processing/StarFilters.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "measure/SmoothingKernel.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// Runs three filters, star radius reduction, Larson-Sekanina and star-trail back-calculation, on
// generated star fields and checks the results against rules, against OpenCV or against a slow
// reference. The usual path is to fill slot 1, call UpdateMinMax, copy to a target slot and run
// the filter from source to target. The order matters, because the reduction works with the
// minimum and maximum stored with the slot. Worker count, plain paths, stop flags, hooks and slots
// are process-wide, so TearDown puts them back.
class StarFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
  void TearDown() override {
    SetParallelWorkerCount(0);
    ForcePlainPaths(false);
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
};

// A round Gaussian with its peak amp at (cx, cy) and the variance sigma2. With amp 8000 and sigma2
// 2, a pixel at distance 2 gets 8000 * exp(-1), about 2943.
float Star(float x, float y, float cx, float cy, float amp, float sigma2) {
  const float dx = x - cx, dy = y - cy;
  return amp * std::exp(-(dx * dx + dy * dy) / (2 * sigma2));
}

// Noisy background with a few stars.
float Field(int x, int y, int p) {
  // Seeds a generator from the coordinates for each pixel, so the noise does not depend on the
  // order of calls and an image built again is the same. p enters the seed, so the planes differ
  // in noise but share their stars.
  std::mt19937 rng(static_cast<unsigned>(x * 7919 + y * 104729 + p));
  std::normal_distribution<float> noise(0.0f, 20.0f);
  return 500.0f + noise(rng) + Star(x, y, 20.3f, 15.7f, 8000, 2.0f) + Star(x, y, 47.0f, 30.0f, 3000, 4.0f) +
         Star(x, y, 60.5f, 8.5f, 20000, 1.0f);
}

// Returns void because ASSERT_TRUE requires it. A failed copy therefore ends this helper but not
// the test that called it.
void Copy(int src, int dst) {
  ASSERT_TRUE(CopySlot(src, dst));
}

TEST_F(StarFilterTest, ReduceStarRadiusNeverRaisesAPixelAndKeepsNoData) {
  struct Params {
    bool Horizontal;
    float Radius, Lower, Hide;
  };
  const Params cases[] = {{false, 1.4f, 0.5f, 10}, {false, 5.0f, 0.01f, 100}, {true, 3.2f, 2.0f, 0},
                          {false, 0.2f, 5.0f, 50}};
  MakeImage(1, 80, 40, 3, Field);
  // Index 200 at a width of 80 is the pixel (40, 2). It is written past MakeImage, so the stored
  // minimum and maximum have to be renewed afterwards.
  SlotImage[1].Planes[2][200] = NoData;
  UpdateMinMax(1);
  for (const Params &c : cases) {
    Copy(1, 2);
    ASSERT_TRUE(ReduceStarRadius(1, 2, c.Horizontal, c.Radius, c.Lower, c.Hide));
    for (int p = 1; p <= 3; ++p)
      for (size_t i = 0; i < SlotImage[1].Planes[1].size(); ++i) {
        const float v = SlotImage[1].Planes[static_cast<size_t>(p)][i];
        const float t = SlotImage[2].Planes[static_cast<size_t>(p)][i];
        if (!IsValid(v)) {
          ASSERT_FALSE(IsValid(t));
          continue;
        }
        ASSERT_LE(t, v) << "plane " << p << " at " << i << " radius " << c.Radius;
      }
    // The light of the bright star above the background shrinks.
    const auto flux = [](int slot) {
      double sum = 0;
      for (int y = 4; y <= 13; ++y)
        for (int x = 56; x <= 65; ++x)
          sum += SlotImage[static_cast<size_t>(slot)].Planes[1][static_cast<size_t>(y * 80 + x)] - 500.0;
      return sum;
    };
    // The case with radius 0.2 is left out here; the others must take more than 3 % of the star's
    // light.
    if (c.Radius >= 1) {
      EXPECT_LT(flux(2), 0.97 * flux(1)) << c.Radius;
    }
    ReleaseSlot(2);
  }
}

TEST_F(StarFilterTest, FullHideHorizontalEqualsAThreePixelErosion) {
  // Radius 2 at "Sterne ausblenden" 100: the direct neighbours lie within full reach, the
  // next ones at none; so the result is OpenCV's 3 x 1 minimum plus the threshold, capped.
  MakeImage(1, 64, 24, 1, Field);
  UpdateMinMax(1);
  Copy(1, 2);
  // With hiding at 100 the reach is the full radius of 2 for every pixel. A neighbour at distance
  // 1 has 2 - 1 = 1 left and counts fully; one at distance 2 has 0 left and does not count.
  ASSERT_TRUE(ReduceStarRadius(1, 2, true, 2.0f, 1.0f, 100));
  // The noise has a floor of 0.1 % of the plane's range, the same as in the reduction, so the
  // threshold below matches the filter's own.
  const float noise = std::max(EstimatePlaneNoise(1, 1), 0.001f * (SlotImage[1].PlaneMax[1] - SlotImage[1].PlaneMin[1]));
  const float tl = std::max(2 * noise * 1.0f, 0.001f);
  // Wraps the memory of slot 1 without copying it. The replicated border repeats the edge pixel,
  // which adds no new value to the minimum at the edges.
  cv::Mat src(24, 64, CV_32F, SlotImage[1].Planes[1].data()), eroded;
  cv::erode(src, eroded, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 1)), cv::Point(-1, -1), 1,
            cv::BORDER_REPLICATE);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 64; ++x) {
      const float v = src.at<float>(y, x), r = eroded.at<float>(y, x) + tl;
      ASSERT_EQ(SlotImage[2].Planes[1][static_cast<size_t>(y * 64 + x)], r < v ? r : v) << x << "," << y;
    }
}

TEST_F(StarFilterTest, HorizontalOnlyNeverMixesRows) {
  // Flat rows with one star row: only that row may change.
  const auto scene = [](int dipX) {
    return [dipX](int x, int y, int) {
      if (y == 11 && x == dipX)
        return 0.0f;
      return y == 10 ? 100.0f + Star(x, 0, 25, 0, 5000, 2) : 100.0f;
    };
  };
  MakeImage(1, 50, 20, 1, scene(-1));
  UpdateMinMax(1);
  Copy(1, 2);
  ASSERT_TRUE(ReduceStarRadius(1, 2, true, 4.0f, 0.5f, 60));
  int changed = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 50; ++x) {
      const size_t i = static_cast<size_t>(y * 50 + x);
      if (y != 10) {
        ASSERT_EQ(SlotImage[2].Planes[1][i], SlotImage[1].Planes[1][i]);
      }
      // Rows other than 10 were already held to equality, so what is counted here lies in the star
      // row.
      changed += SlotImage[2].Planes[1][i] != SlotImage[1].Planes[1][i];
    }
  EXPECT_GT(changed, 0);
  // A dark pixel in the next row, below the star or far from it: the star row's result is
  // the same with "Nur horizontal", and differs without it.
  Plane row10[2][2];
  // Both images hold one zero pixel and differ only in its place, at x = 26 close to the star or
  // at x = 4 far from it. Their minimum and maximum are therefore the same, and a difference in
  // row 10 has to come from the neighbourhood.
  for (int horizontal = 0; horizontal <= 1; ++horizontal)
    for (int k = 0; k < 2; ++k) {
      MakeImage(1, 50, 20, 1, scene(k == 0 ? 26 : 4));
      UpdateMinMax(1);
      Copy(1, 2);
      ASSERT_TRUE(ReduceStarRadius(1, 2, horizontal == 1, 4.0f, 0.5f, 60));
      // Elements 500 to 549 are row 10 at a width of 50.
      row10[horizontal][k].assign(SlotImage[2].Planes[1].begin() + 500, SlotImage[2].Planes[1].begin() + 550);
    }
  EXPECT_EQ(row10[1][0], row10[1][1]);
  EXPECT_NE(row10[0][0], row10[0][1]);
}

TEST_F(StarFilterTest, WithoutHidingOnlyStarFlanksChange) {
  MakeImage(1, 40, 40, 1, [](int x, int y, int) { return 100.0f + Star(x, y, 20, 20, 4000, 2); });
  UpdateMinMax(1);
  Copy(1, 2);
  // With hiding at 0 the reach comes from the star flanks alone, so flat areas must stay as they
  // are.
  ASSERT_TRUE(ReduceStarRadius(1, 2, false, 3.0f, 0.5f, 0));
  int flank = 0;
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const size_t i = static_cast<size_t>(y * 40 + x);
      // At this distance the star adds less than 4000 * exp(-36), which vanishes beside 100 in a
      // float. The area is exactly flat there, so the check can ask for equal values.
      const bool far = std::hypot(x - 20.0, y - 20.0) > 12;
      if (far) {
        ASSERT_EQ(SlotImage[2].Planes[1][i], SlotImage[1].Planes[1][i]) << x << "," << y;
      }
      flank += SlotImage[2].Planes[1][i] < SlotImage[1].Planes[1][i];
    }
  EXPECT_GT(flank, 8);
}

TEST_F(StarFilterTest, StarRadiusSameOnOneTwoAndEightThreads) {
  MakeImage(1, 97, 61, 3, Field);
  UpdateMinMax(1);
  std::vector<Plane> first;
  for (int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    Copy(1, 2);
    ASSERT_TRUE(ReduceStarRadius(1, 2, false, 2.7f, 0.4f, 30));
    Copy(1, 3);
    const TLarsonParams lp{30.5f, 20.25f, 2.0f, 0.3, true};
    ASSERT_TRUE(ApplyLarsonSekanina(1, 3, {0, 0, 96, 60}, {false, true, true, true}, lp));
    Copy(1, 4);
    ASSERT_TRUE(BackCalculateStarTrail(1, 4, 9, 1.5f));
    std::vector<Plane> now;
    for (int s : {2, 3, 4})
      for (int p = 1; p <= 3; ++p)
        now.push_back(SlotImage[static_cast<size_t>(s)].Planes[static_cast<size_t>(p)]);
    // The run on one worker becomes the reference; it is then compared with itself, and the runs
    // on 2 and 8 workers with it.
    if (first.empty())
      first = now;
    // Nine planes per run: k / 3 picks the filter and k % 3 + 1 the plane. memcmp compares bits,
    // so even a zero with another sign would be found.
    for (size_t k = 0; k < now.size(); ++k)
      ASSERT_EQ(std::memcmp(first[k].data(), now[k].data(), now[k].size() * sizeof(float)), 0)
          << "image " << k / 3 << " plane " << k % 3 + 1 << " workers " << workers;
    for (int s : {2, 3, 4})
      ReleaseSlot(s);
  }
}

// The star radius reduction written out plainly, one pixel after the other over rect, on
// every plane of the source: what the fast version must give bit for bit.
std::vector<Plane> PlainStarRadius(int sourceSlot, int targetSlot, const TImageRect &rect, bool horizontalOnly,
                                   float radius, float lowerThreshold, float hide) {
  const FIT &src = SlotImage[static_cast<size_t>(sourceSlot)];
  const int width = src.Width, height = src.Height;
  const int planes = std::min(3, src.PlaneCount);
  // Starts from the target's planes, so pixels outside rect and pixels without data keep what the
  // target holds. This function must therefore run before the fast version writes to the same
  // target.
  std::vector<Plane> result;
  for (int p = 1; p <= planes; ++p)
    result.push_back(SlotImage[static_cast<size_t>(targetSlot)].Planes[static_cast<size_t>(p)]);
  constexpr float huge = 1e18f;
  radius = std::clamp(radius, 0.0f, 50.0f);
  // n bounds the search in columns and m in rows: a radius of 2.7 gives 3, and m is 0 for
  // horizontal work.
  const int n = static_cast<int>(radius) + 1, m = horizontalOnly ? 0 : n;
  const float h = hide / 100.0f, r8 = 0.8f * radius;
  const int rw = rect.Right - rect.Left + 1, rh = rect.Bottom - rect.Top + 1;
  // A quarter of the whole image's range, taken over its planes together, whereas the noise floor
  // below uses the range of the single plane.
  const float q = (src.MaxValue - src.MinValue) * 0.25f, minimum = src.MinValue;
  // Indexes the buffers a and b, which cover rect alone; pixel and idx address the whole plane.
  const auto at = [&](int x, int y) { return static_cast<size_t>(y - rect.Top) * rw + (x - rect.Left); };
  for (int p = 1; p <= planes; ++p) {
    const auto pp = static_cast<size_t>(p);
    float noise = EstimatePlaneNoise(sourceSlot, p);
    // Written as a negated comparison so that a NaN estimate falls back to the floor too.
    if (!(noise >= 0.001f * (src.PlaneMax[pp] - src.PlaneMin[pp])))
      noise = 0.001f * (src.PlaneMax[pp] - src.PlaneMin[pp]);
    const float tl = std::max(2.0f * noise * lowerThreshold, 0.001f), nz = std::max(noise, 0.0f);
    const float *s = src.Planes[pp].data();
    float *t = result[pp - 1].data();
    const auto pixel = [&](int x, int y) { return s[static_cast<size_t>(y) * width + x]; };
    std::vector<float> a(static_cast<size_t>(rw) * rh), b(a.size());
    // lo is searched in 5 x 5 pixels and hi in the inner 3 x 3; for horizontal work both shrink to
    // a single row.
    const int wy = horizontalOnly ? 0 : 2, iy = horizontalOnly ? 0 : 1;
    for (int y = rect.Top; y <= rect.Bottom; ++y)
      for (int x = rect.Left; x <= rect.Right; ++x) {
        const float v = pixel(x, y);
        if (!IsValid(v))
          continue;
        float lo = huge, hi = -huge;
        // This window is cut at the image's edge and not at rect, so pixels just outside a
        // selection still help to measure the contrast inside it.
        for (int yy = std::max(0, y - wy); yy <= std::min(height - 1, y + wy); ++yy)
          for (int xx = std::max(0, x - 2); xx <= std::min(width - 1, x + 2); ++xx)
            if (IsValid(pixel(xx, yy))) {
              lo = std::min(lo, pixel(xx, yy));
              if (std::abs(xx - x) <= 1 && std::abs(yy - y) <= iy)
                hi = std::max(hi, pixel(xx, yy));
            }
        // Without contrast, as in a flat area, a stays 0 and the pixel gets no reach of its own.
        if (!(hi > lo))
          continue;
        float k = v - minimum + 0.1f * q;
        // Faint pixels are weighted up. With a range of 0 to 4000, q is 1000: v = 100 gives k =
        // 200 and a weight of 12.5, v = 900 gives 2.5, and from just above 900 the weight is 1.
        // The added tenth of q keeps the divisor above 0 at the minimum, where the weight is 25.
        k = q < k ? 1.0f : 2.5f * q / k;
        // Grows with the distance below the brightest neighbour. On a local peak v equals hi, so
        // the value is not positive and becomes 0: peaks gain no reach here, flanks do.
        const float value = r8 * k * (hi - v - nz) / (nz + hi - lo);
        a[at(x, y)] = value > 0 ? value : 0.0f;
      }
    // The weights add up to 1. A radius of 5 gives 0.2 for the centre and 0.2 for each of four
    // neighbours, or 0.4 for each of two in horizontal work; up to a radius of 2 nothing is
    // smoothed.
    const float c = radius > 2 ? 1.0f / radius : 1.0f, w4 = (1.0f - c) / (horizontalOnly ? 2.0f : 4.0f);
    const float vertical = horizontalOnly ? 0.0f : 1.0f;
    // With up at 0 the two vertical reads fall on the pixel itself and are multiplied by 0, so no
    // other row gets in.
    const size_t up = horizontalOnly ? 0 : static_cast<size_t>(rw);
    // The smoothing reads a and writes b, so no pixel sees a neighbour that is already smoothed.
    // Border pixels of rect and pixels at 0 keep their unsmoothed value.
    b = a;
    for (int y = rect.Top + 1; y < rect.Bottom; ++y)
      for (int x = rect.Left + 1; x < rect.Right; ++x) {
        const size_t i = at(x, y);
        if (a[i] > 0)
          b[i] = c * a[i] + w4 * (a[i - 1] + a[i + 1] + vertical * (a[i - up] + a[i + up]));
      }
    for (int y = rect.Top; y <= rect.Bottom; ++y)
      for (int x = rect.Left; x <= rect.Right; ++x) {
        const size_t idx = static_cast<size_t>(y) * width + x;
        const float v = s[idx];
        if (!IsValid(v))
          continue;
        // Blends the full radius with the measured reach. At radius 2.7 and hiding 30, 0.81 is
        // given to every pixel and 0.7 of b is added, so b has to exceed about 0.27 before a
        // neighbour is reached.
        const float qq = radius * h + (1.0f - h) * b[at(x, y)];
        // A reach of 1 or less gives the nearest neighbour, at distance 1, no weight, so the
        // source value is kept.
        if (!(qq > 1.0f)) {
          t[idx] = v;
          continue;
        }
        // b can grow beyond the radius, so n caps the search.
        const int reach = std::min(n, static_cast<int>(std::ceil(qq))), jr = std::min(m, reach);
        float r = v;
        // Unlike the contrast window, this search stops at rect: darker pixels outside the
        // selection are not drawn in.
        for (int j = std::max(-jr, rect.Top - y); j <= std::min(jr, rect.Bottom - y); ++j)
          for (int i = std::max(-reach, rect.Left - x); i <= std::min(reach, rect.Right - x); ++i) {
            const float u = pixel(x + i, y + j);
            if (!IsValid(u) || !(u < r))
              continue;
            // What is left of the reach at this distance. With qq = 2.5 a neighbour at distance 2
            // has 0.5 left and pulls v halfway down to u; from 1 upwards u counts in full.
            const float e = qq - std::sqrt(static_cast<float>(j * j + i * i));
            if (e >= 1.0f)
              r = u;
            else if (e > 0.0f)
              r = std::min(r, v + (u - v) * e);
          }
        // Raises the minimum by the threshold and then caps it at v, so a drop no larger than tl
        // leaves the pixel unchanged and none gets brighter.
        r += tl;
        t[idx] = r < v ? r : v;
      }
  }
  return result;
}

TEST_F(StarFilterTest, StarRadiusMatchesThePlainVersionBitForBit) {
  struct Case {
    int Planes;
    bool Horizontal, Holes, Selection;
    float Radius, Lower, Hide;
  };
  const Case cases[] = {
      {1, false, false, false, 1.4f, 1.0f, 10},  {3, false, true, false, 2.7f, 0.4f, 30},
      {3, true, true, false, 3.2f, 2.0f, 0},     {1, true, false, true, 2.0f, 1.0f, 100},
      {3, false, true, true, 6.5f, 0.01f, 75},   {1, false, true, false, 0.6f, 5.0f, 50},
      {1, false, false, false, 17.0f, 0.3f, 20}, {3, true, false, false, 9.9f, 1.0f, 0},
  };
  // The vector path on 1, 2 and 8 threads, then the plain one.
  struct Run {
    int Workers;
    bool Plain;
  };
  for (const Case &c : cases)
    for (const Run run : {Run{1, false}, Run{2, false}, Run{8, false}, Run{2, true}}) {
      const int workers = run.Workers;
      SetParallelWorkerCount(workers);
      ForcePlainPaths(run.Plain);
      MakeImage(1, 103, 67, c.Planes, [&](int x, int y, int p) {
        // Holes are scattered single pixels and a run of five in row 30.
        if (c.Holes && ((x * 13 + y * 7 + p) % 29 == 0 || (x >= 40 && x <= 44 && y == 30)))
          return NoData;
        return Field(x, y, p) + Star(x, y, 80.5f, 50.5f, 12000, 3.0f) + Star(x, y, 1.0f, 66.0f, 6000, 1.5f);
      });
      UpdateMinMax(1);
      Copy(1, 2);
      // Both corners belong to the rectangle, so the full 103 x 67 image ends at 102 and 66.
      const TImageRect rect = c.Selection ? TImageRect{5, 3, 88, 60} : TImageRect{0, 0, 102, 66};
      // The filter gets no rectangle as an argument; it takes the selection from the target slot,
      // whose window flag and mark are set here.
      SlotHasWindow[2] = c.Selection;
      SlotMarks[2].Shape1Visible = c.Selection;
      SlotMarks[2].Shape1 = rect;
      // Computed first, because it copies the target before the filter changes it.
      const std::vector<Plane> expected =
          PlainStarRadius(1, 2, rect, c.Horizontal, c.Radius, c.Lower, c.Hide);
      ASSERT_TRUE(ReduceStarRadius(1, 2, c.Horizontal, c.Radius, c.Lower, c.Hide));
      int changed = 0;
      for (int p = 1; p <= c.Planes; ++p) {
        const Plane &got = SlotImage[2].Planes[static_cast<size_t>(p)];
        const Plane &want = expected[static_cast<size_t>(p - 1)];
        ASSERT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
            << "plane " << p << " radius " << c.Radius << " workers " << workers << " plain " << run.Plain;
        for (size_t i = 0; i < got.size(); ++i)
          changed += got[i] != SlotImage[1].Planes[static_cast<size_t>(p)][i];
      }
      // Keeps the comparison from passing merely because both versions left the image alone.
      EXPECT_GT(changed, 20) << c.Radius;
      ReleaseSlot(2);
    }
}

TEST_F(StarFilterTest, LarsonWithoutRotationAndShiftIsFlatAtTheBackground) {
  MakeImage(1, 41, 33, 1, Field);
  UpdateMinMax(1);
  Copy(1, 2);
  // Indexed by plane number, so plane 1 takes the second entry. The filter reads it, so it has to
  // be set before the call.
  LarsonBackground = {0, 321.0f, 0, 0};
  // With neither shift nor angle both samples fall on the pixel itself and cancel it out, which
  // leaves the background.
  const TLarsonParams lp{20.0f, 16.0f, 0.0f, 0.0, false};
  ASSERT_TRUE(ApplyLarsonSekanina(1, 2, {0, 0, 40, 32}, {false, true, false, false}, lp));
  for (float v : SlotImage[2].Planes[1])
    ASSERT_NEAR(v, 321.0f, 0.5f);
}

TEST_F(StarFilterTest, LarsonOutsideSamplesCountAtTheBackground) {
  // A constant image c with background B: both samples inside give B, one outside gives c,
  // both outside give 2c - B.
  const float c = 1000.0f, b = 400.0f;
  MakeImage(1, 30, 30, 1, [c](int, int, int) { return c; });
  UpdateMinMax(1);
  Copy(1, 2);
  LarsonBackground = {0, b, 0, 0};
  // The centre is the corner pixel (0, 0) and the angle of 30 degrees is given in radians; the
  // samples lie 30 degrees to either side of the pixel.
  const TLarsonParams lp{0.0f, 0.0f, 0.0f, 30.0 * 3.14159265358979 / 180.0, false};
  ASSERT_TRUE(ApplyLarsonSekanina(1, 2, {0, 0, 29, 29}, {false, true, false, false}, lp));
  const auto at = [](int x, int y) { return SlotImage[2].Planes[1][static_cast<size_t>(y * 30 + x)]; };
  // The three values fit 2v - s1 - s2 + B, with B standing in for a sample outside: 2000 - 1000 -
  // 400 + 400 = 1000 here, and 2000 - 1000 - 1000 + 400 = 400 where both are inside.
  EXPECT_NEAR(at(10, 0), c, 1e-3);  // -30 degrees lies above the image
  EXPECT_NEAR(at(0, 10), c, 1e-3);  // 120 degrees lies left of it
  EXPECT_NEAR(at(7, 7), b, 1e-3);   // 15 and 75 degrees both inside
  // Both samples outside: a centre beyond the right edge and a half turn.
  Copy(1, 3);
  // The pixel (0, 15) lies 60 to the left of the centre, so a quarter turn either way puts the
  // samples at y = 75 and y = -45, both outside. The result is 2000 - 400 = 1600.
  const TLarsonParams far{60.0f, 15.0f, 0.0f, 3.14159265358979 / 2, false};
  ASSERT_TRUE(ApplyLarsonSekanina(1, 3, {0, 0, 29, 29}, {false, true, false, false}, far));
  EXPECT_NEAR(SlotImage[3].Planes[1][15 * 30 + 0], 2 * c - b, 1e-3);
}

TEST_F(StarFilterTest, LarsonStartNeedsAMark) {
  MakeImage(1, 20, 10, 1, [](int x, int y, int) { return static_cast<float>(x + 20 * y); });
  UpdateMinMax(1);
  SlotHasWindow[1] = true;
  ResetFunktionDefTable();
  ClearFilterBodies();
  FilterRun().Reset();
  // Comes after the table and the bodies have been cleared, since it enters the filter bodies that
  // the start needs.
  InstallStarAndNlmFilterBodies();
  std::vector<std::string> messages;
  Hooks().messageDialog = [&](const std::string &text, DialogKind) {
    messages.push_back(text);
    return DialogAnswer::Ok;
  };
  Hooks().activeWindowSlot = [] { return 1; };
  Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
  EXPECT_EQ(StartLarsonSekanina("&Larson-Sekanina Filter"), TLarsonStart::NoMark);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Bitte zuerst den Mittelpunkt markieren!");
  // A refused start must not leave a work image behind.
  EXPECT_EQ(CountImages(), 1);
  // With a point mark it starts: backgrounds from the 40 % level, no marks on the work image.
  SlotMarks[1].Point1Visible = true;
  SlotMarks[1].Point1X = 5;
  SlotMarks[1].Point1Y = 5;
  // Copies the marks on purpose: the point would then appear on the work image, so the check below
  // proves that the start removes it.
  FilterRun().View.copyMarkers = [](int s, int d) { SlotMarks[static_cast<size_t>(d)] = SlotMarks[static_cast<size_t>(s)]; };
  ASSERT_EQ(StartLarsonSekanina("&Larson-Sekanina Filter"), TLarsonStart::Started);
  EXPECT_EQ(CurrentFilterFunction, 16);
  EXPECT_EQ(FilterRun().Caption, "Larson-Sekanina Filter");
  const int work = FilterRun().WorkSlot;
  EXPECT_FALSE(SlotMarks[static_cast<size_t>(work)].Point1Visible);
  TQuantileLevels levels;
  RegionQuantiles(1, 1, 0, 19, 0, 9, 40, 40, levels);
  EXPECT_FLOAT_EQ(LarsonBackground[1], static_cast<float>(levels.LowLevel));
  // The computation runs on the whole work image about the marked point.
  FilterRun().ComputeClick();
  EXPECT_TRUE(FilterRun().Computed);
  FilterRun().CancelClick();
  // The filter run and the installed bodies are global and not covered by TearDown, so the test
  // clears them itself.
  FilterRun().Reset();
  ClearFilterBodies();
}

TEST_F(StarFilterTest, SmoothingKernelFollowsItsFormula) {
  for (int r : {0, 1, 4, 10, 20, 35}) {
    SmoothingKernelRadius = r;
    BuildSmoothingKernel();
    // A radius above 20 is cut to 20, also in the global itself, so 35 must give the same weights
    // as 20.
    const int rr = std::min(r, 20);
    EXPECT_EQ(SmoothingKernelRadius, rr);
    for (int i = -20; i <= 20; ++i) {
      double expected = 0;
      if (rr == 0)
        expected = i == 0 ? 1.0 : 0.0;
      else if (std::abs(i) <= rr) {
        // For a radius of 10, s is 10 / 1.732, about 5.77, and the centre weight is 20 / 30 /
        // sqrt(10), about 0.211.
        const double s = rr / (0.0732 * rr + 1);
        expected = std::exp(-(i / s) * (i / s)) * (20.0 / (rr + 20)) / std::sqrt(rr);
      }
      EXPECT_NEAR(SmoothingWeight(i), expected, 1e-6) << r << " " << i;
    }
  }
}

TEST_F(StarFilterTest, TrailComesBackShorter) {
  // A horizontal trail of 40 pixels on a faintly noisy background.
  const int w = 120, h = 40;
  MakeImage(1, w, h, 1, [](int x, int y, int) {
    std::mt19937 rng(static_cast<unsigned>(x * 31 + y * 1013));
    std::normal_distribution<float> noise(0.0f, 5.0f);
    float v = 1000.0f + noise(rng);
    if (x >= 40 && x < 80)
      v += 3000.0f * std::exp(-(y - 20) * (y - 20) / 2.0f);
    return v;
  });
  UpdateMinMax(1);
  Copy(1, 2);
  // The length passed in matches the 40 columns of the trail, x = 40 to 79.
  ASSERT_TRUE(BackCalculateStarTrail(1, 2, 40, 1.0f));
  // Counts the bright pixels along row 20, the trail's centre line. 2000 lies well between the
  // background near 1000 and the trail near 4000.
  const auto extent = [&](int slot) {
    int n = 0;
    for (int x = 0; x < w; ++x)
      n += SlotImage[static_cast<size_t>(slot)].Planes[1][static_cast<size_t>(20 * w + x)] > 2000.0f;
    return n;
  };
  EXPECT_EQ(extent(1), 40);
  EXPECT_LT(extent(2), 30);
  for (float v : SlotImage[2].Planes[1])
    ASSERT_TRUE(std::isfinite(v));
}

TEST_F(StarFilterTest, BadInputNeverCrashes) {
  struct Shape {
    int W, H;
    bool NoDataOnly;
  };
  for (const Shape s : {Shape{60, 1, false}, Shape{1, 40, false}, Shape{2, 2, false}, Shape{30, 20, true}}) {
    MakeImage(1, s.W, s.H, 1, [&](int x, int y, int p) { return s.NoDataOnly ? NoData : Field(x, y, p); });
    UpdateMinMax(1);
    for (int width : {1, 20, 80}) {
      Copy(1, 2);
      // The return value is left open, since a filter may decline such shapes; what counts is that
      // the target holds finite numbers either way.
      BackCalculateStarTrail(1, 2, width, 1.0f);
      for (float v : SlotImage[2].Planes[1])
        ASSERT_TRUE(std::isfinite(v)) << s.W << "x" << s.H << " width " << width;
    }
    Copy(1, 3);
    ReduceStarRadius(1, 3, false, 5.0f, 1.0f, 50);
    // Pixels without data in the source are exempt from the rule that nothing gets brighter.
    for (size_t i = 0; i < SlotImage[3].Planes[1].size(); ++i)
      ASSERT_TRUE(SlotImage[3].Planes[1][i] <= SlotImage[1].Planes[1][i] || !IsValid(SlotImage[1].Planes[1][i]));
    Copy(1, 4);
    LarsonBackground = {0, 10, 0, 0};
    ApplyLarsonSekanina(1, 4, {0, 0, s.W - 1, s.H - 1}, {false, true, false, false}, {0.5f, 0.5f, 3, 0.4, true});
    for (float v : SlotImage[4].Planes[1])
      ASSERT_TRUE(std::isfinite(v));
  }
  // A one-column selection.
  MakeImage(1, 30, 20, 1, Field);
  UpdateMinMax(1);
  Copy(1, 2);
  SlotHasWindow[2] = true;
  SlotMarks[2].Shape1Visible = true;
  // Left and right are both 7, which makes the selection one pixel wide over the full height.
  SlotMarks[2].Shape1 = {7, 0, 7, 19};
  ASSERT_TRUE(BackCalculateStarTrail(1, 2, 20, 1.0f));
  // Works on the same target as the call before, so the check below covers both filters: the other
  // 29 columns must still equal the source.
  ASSERT_TRUE(ReduceStarRadius(1, 2, false, 2.0f, 1.0f, 50));
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 30; ++x)
      if (x != 7) {
        ASSERT_EQ(SlotImage[2].Planes[1][static_cast<size_t>(y * 30 + x)],
                  SlotImage[1].Planes[1][static_cast<size_t>(y * 30 + x)]);
      }
}

} // namespace
} // namespace quenlith
