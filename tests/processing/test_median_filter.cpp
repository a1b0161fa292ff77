// The round median filter and the outlier pixel removal.
#include "processing/MedianFilter.h"
#include "processing/MedianKernels.h"
#include "processing/PixelCleanCommands.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "support/noise_plane.h"
#include "support/plane_hash.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::PlaneHash;
using quenlith::testing_support::TempDir;

namespace {

// The code under test reads process-wide state: the image slots, the stop flag, the worker count
// and the shell hooks. Clearing it on both sides of each test keeps a failed ASSERT, which leaves
// the test body early, from leaking settings into the next test. ForcePlainPaths is not reset
// here, so tests that use it must switch it back themselves.
class MedianFilterTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    AbortRequested = false;
  }
  void TearDown() override {
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetAllSlots();
    AbortRequested = false;
  }
};

std::vector<float> Noise(int w, int h, unsigned seed, float lo = 0.0f, float hi = 1000.0f) {
  return quenlith::testing_support::NoisePlane(w, h, seed, lo, hi);
}

// Row-major index without a bounds check: At(60, 3, 2) is 2 * 60 + 3 = 123. The casts come before
// the multiplication so that it is done in size_t rather than int.
std::size_t At(int w, int x, int y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// The plain median by sorting: the valid samples of the window, clipped to the image.
std::vector<float> SortMedianReference(const std::vector<float> &src, int w, int h, int s) {
  // Windows are numbered from 1 while the table starts at 0.
  const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
  // Starting from a copy means that an invalid pixel keeps its source value here, whereas in
  // RunMedian it keeps the fill value. Comparisons on planes with holes have to tell the two
  // apart.
  std::vector<float> out = src;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (!IsValid(src[At(w, x, y)]))
        continue;
      std::vector<float> a;
      // HalfWidth is indexed by the distance from the centre row, so one entry serves the row
      // above and the row below.
      for (int dy = -win.HalfHeight; dy <= win.HalfHeight; ++dy)
        for (int dx = -win.HalfWidth[static_cast<std::size_t>(std::abs(dy))];
             dx <= win.HalfWidth[static_cast<std::size_t>(std::abs(dy))]; ++dx)
          if (x + dx >= 0 && x + dx < w && y + dy >= 0 && y + dy < h && IsValid(src[At(w, x + dx, y + dy)]))
            a.push_back(src[At(w, x + dx, y + dy)]);
      // The list cannot be empty: the centre pixel was checked above and is part of its own
      // window.
      out[At(w, x, y)] = Quantile(static_cast<int>(a.size()), a.data(), 0.5f);
    }
  return out;
}

std::vector<float> RunMedian(const std::vector<float> &src, int w, int h, int s, int centreWeight) {
  // The fill of -7 marks the pixels that MedianRows did not write, so a skipped pixel can be told
  // from a computed one.
  std::vector<float> dst(src.size(), -7.0f);
  // The two ranges differ in kind: the columns 0 to w - 1 include their end, the rows 0 to h do
  // not.
  MedianRows(src.data(), dst.data(), w, h, 0, w - 1, 0, h, s, centreWeight);
  return dst;
}

} // namespace

TEST(MedianWindows, PixelCountsAndWindowChoice) {
  // Adds up the row widths, 2 * half width + 1 each, and holds the sum against the stored pixel
  // count. Looking that count up must lead back to the same window number, which later tests rely
  // on when they pass 9 or 21 pixels and compare with window 2 or 4.
  for (int s = 1; s <= MedianWindowCount; ++s) {
    const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
    int n = 0;
    for (int dy = -win.HalfHeight; dy <= win.HalfHeight; ++dy)
      n += 2 * win.HalfWidth[static_cast<std::size_t>(std::abs(dy))] + 1;
    EXPECT_EQ(n, win.Pixels) << "window " << s;
    EXPECT_EQ(MedianWindowOfCount(win.Pixels), s);
  }
  struct Case {
    int count, window;
  };
  // Counts that match no window must still give a valid number, including zero, negative and huge
  // ones. The choice does not rise steadily with the count: 59 gives window 9 and 60 gives window
  // 8, so a rewrite as a plain threshold search would fail here.
  constexpr Case cases[] = {{0, 1},  {-5, 1}, {4, 1},  {8, 2},   {12, 3},     {14, 3},
                            {15, 3}, {59, 9}, {60, 8}, {100, 9}, {1 << 30, 9}};
  for (const Case &c : cases)
    EXPECT_EQ(MedianWindowOfCount(c.count), c.window) << c.count;
}

TEST_F(MedianFilterTest, EveryWindowEqualsTheSortedMedian) {
  constexpr int w = 41, h = 33;
  std::vector<float> src = Noise(w, h, 1);
  // The width 41 is no multiple of 23, so the holes land in different columns from row to row and
  // meet the windows at varying positions.
  for (std::size_t i = 0; i < src.size(); i += 23)
    src[i] = NoData; // even sample counts, and pixels that keep their value
  // Index 50 is pixel (9, 1), which the loop above did not turn into a hole, as 50 is no multiple
  // of 23.
  src[50] = std::nanf("");
  for (int s = 1; s <= MedianWindowCount; ++s) {
    SCOPED_TRACE(s);
    std::vector<float> expected = SortMedianReference(src, w, h, s);
    const std::vector<float> got = RunMedian(src, w, h, s, 1);
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (!IsValid(src[i])) {
        ASSERT_EQ(got[i], -7.0f) << "an invalid pixel keeps the target's value";
      } else {
        // The match is exact, without a tolerance, since both sides pick from the same samples.
        // Float equality treats 0 and -0 as the same; the twin tests further down compare hashes
        // to see that difference too.
        ASSERT_EQ(got[i], expected[i]) << i;
      }
    }
  }
}

// scipy's median filter with the window as footprint is the same wherever the window lies
// inside the image (every window holds an odd number of samples).
TEST_F(MedianFilterTest, InteriorEqualsScipyMedianFilter) {
  constexpr int w = 47, h = 39;
  const std::vector<float> src = Noise(w, h, 2, -50.0f, 5000.0f);
  TempDir dir("quenlith_median_");
  {
    // The inner scope closes the stream, so the data is flushed to disk before Python opens the
    // file. The script is written in a scope of its own for the same reason.
    std::ofstream out(dir.path / "in.raw", std::ios::binary);
    out.write(reinterpret_cast<const char *>(src.data()), static_cast<std::streamsize>(src.size() * sizeof(float)));
  }
  for (int s = 1; s <= MedianWindowCount; ++s) {
    SCOPED_TRACE(s);
    const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
    std::ostringstream rows;
    // Draws the window into a fixed 9 x 9 footprint of ones and zeros whose centre is the filtered
    // pixel. A window reaching further than 4 pixels would be cut off here and compared wrongly.
    // Python accepts the trailing commas, so the rows need no special last element.
    for (int dy = -4; dy <= 4; ++dy) {
      rows << "[";
      for (int dx = -4; dx <= 4; ++dx)
        rows << ((std::abs(dy) <= win.HalfHeight &&
                  std::abs(dx) <= win.HalfWidth[static_cast<std::size_t>(std::abs(dy))])
                     ? 1
                     : 0)
             << ",";
      rows << "],";
    }
    const std::string script = "import numpy as np, scipy.ndimage as nd\n"
                               "a = np.fromfile('" +
                               (dir.path / "in.raw").string() + "', dtype=np.float32).reshape(" + std::to_string(h) +
                               ", " + std::to_string(w) + ")\n" + "fp = np.array([" + rows.str() +
                               "], dtype=bool)\n"
                               "nd.median_filter(a, footprint=fp, mode='nearest').astype(np.float32).tofile('" +
                               (dir.path / "out.raw").string() + "')\n";
    {
      std::ofstream py(dir.path / "median.py");
      py << script;
    }
    // Needs a Python at this path with numpy and scipy installed. Any failure of the script gives
    // a nonzero status and fails the test; it is not skipped.
    ASSERT_EQ(std::system(("/usr/bin/python3 '" + (dir.path / "median.py").string() + "'").c_str()), 0);
    std::vector<float> scipy(src.size());
    std::ifstream in(dir.path / "out.raw", std::ios::binary);
    in.read(reinterpret_cast<char *>(scipy.data()), static_cast<std::streamsize>(scipy.size() * sizeof(float)));
    // Reading exactly the expected number of bytes leaves the stream good, while a missing or
    // short file sets a failure bit. This keeps a half-filled array from being compared.
    ASSERT_TRUE(in.good());
    const std::vector<float> got = RunMedian(src, w, h, s, 1);
    // Margins that keep the whole window inside the image. Taking the centre row's half width
    // relies on no other row being wider. Border pixels are left out because scipy repeats the
    // edge samples there, while MedianRows drops them.
    const int rx = win.HalfWidth[0], ry = win.HalfHeight;
    for (int y = ry; y < h - ry; ++y)
      for (int x = rx; x < w - rx; ++x)
        ASSERT_EQ(got[At(w, x, y)], scipy[At(w, x, y)]) << x << "," << y;
  }
}

// A weight of n counts v as n samples. With a weight equal to the sample count n there are n - 1
// other values and n copies of v, 2n - 1 in all, so the middle one is always v. For {10, 0, 1, 2,
// 3} and weight 5 the sorted list is 0, 1, 2, 3 and five tens, and its fifth value is 10.
TEST(WeightedMedian, CentreWeight) {
  struct Case {
    const char *name;
    std::vector<float> values; // v first
    int weight;
    float expected;
  };
  const Case cases[] = {
      {"weight 1 is the plain median", {10, 0, 1, 2, 3}, 1, 2.0f},
      {"even count: mean of the middle two", {10, 0, 1, 2}, 1, 1.5f},
      {"v counted 3 times, median below v", {10, 0, 1, 2, 3}, 3, 3.0f}, // {0,1,2,3,10,10,10}
      {"v counted twice, median above v", {0, 5, 6, 7, 8}, 2, 5.5f},    // {0,0,5,6,7,8}
      {"weight = samples keeps v (high)", {10, 0, 1, 2, 3}, 5, 10.0f},
      {"weight = samples keeps v (low)", {-4, 0, 1, 2, 3}, 5, -4.0f},
      {"weight above the samples keeps v", {7, 0, 1, 20, 30}, 40, 7.0f},
      {"weight 0 counts as 1", {10, 0, 1, 2, 3}, 0, 2.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // WeightedMedian gets a mutable pointer and may reorder the samples, so each case works on a
    // copy and v is taken from the untouched original.
    std::vector<float> a = c.values;
    EXPECT_EQ(WeightedMedian(a.data(), static_cast<int>(a.size()), c.values[0], c.weight), c.expected);
  }
}

// Window 9 has 69 pixels and window 1 has 5, so these weights reach the full sample count.
// Clipping at the border only lowers that count, so border pixels are kept as well. The last check
// shows that weight 1 still filters.
TEST_F(MedianFilterTest, CentreWeightAtLeastTheSampleCountKeepsEveryPixel) {
  constexpr int w = 23, h = 19;
  const std::vector<float> src = Noise(w, h, 5);
  EXPECT_EQ(RunMedian(src, w, h, 9, 69), src);
  EXPECT_EQ(RunMedian(src, w, h, 1, 5), src);
  EXPECT_EQ(RunMedian(src, w, h, 4, 1), SortMedianReference(src, w, h, 4));
}

TEST_F(MedianFilterTest, SlotsRegionPlanesAndThreads) {
  constexpr int w = 60, h = 45;
  const std::vector<float> n1 = Noise(w, h, 6), n2 = Noise(w, h, 7), n3 = Noise(w, h, 8);
  // Plane numbers run from 1 to 3, and each plane has its own noise, so a mix-up of planes shows
  // as a mismatch.
  const auto f = [&](int x, int y, int p) { return (p == 1 ? n1 : p == 2 ? n2 : n3)[At(w, x, y)]; };
  MakeImage(1, w, h, 3, f);
  MakeImage(2, w, h, 3, f);
  SetParallelWorkerCount(1);
  ASSERT_TRUE(ApplyMedianFilter(1, 2, 21, false, 1));
  // Keeps the result of the single worker for the comparisons below, because slot 2 is rebuilt
  // before the next run.
  const FIT one = SlotImage[2];
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(std::vector<float>(one.Planes[p]), SortMedianReference(SlotImage[1].Planes[p], w, h, 4));
  SetParallelWorkerCount(8);
  // Putting the unfiltered image back means the run with 8 workers cannot pass on values left over
  // from the first run.
  MakeImage(2, w, h, 3, f);
  ASSERT_TRUE(ApplyMedianFilter(1, 2, 21, false, 1));
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[2].Planes[p], one.Planes[p]);
  // In place.
  ASSERT_TRUE(ApplyMedianFilter(1, 1, 21, false, 1));
  // With source and target in the same slot, a filter that read rows it had already overwritten
  // would give other medians than the run into a separate slot.
  EXPECT_EQ(SlotImage[1].Planes[2], one.Planes[2]);

  // The target window's first selection with progress: only inside it.
  MakeImage(1, w, h, 1, f);
  // The target starts with the same values as the source, and slot 1 was rebuilt because the
  // in-place run had filtered it. Pixels outside the selection can therefore be checked against
  // the source further down.
  MakeImage(3, w, h, 1, f);
  SlotHasWindow[3] = true;
  SlotMarks[3].Shape1Visible = true;
  SlotMarks[3].Shape1 = {10, 5, 30, 20};
  int pumps = 0;
  // The hook holds a reference to a local counter. It must not outlive this test, which the
  // replacement below and the reset in TearDown ensure.
  Hooks().processPendingEvents = [&] { ++pumps; };
  ASSERT_TRUE(ApplyMedianFilter(1, 3, 9, true, 1));
  EXPECT_GT(pumps, 0);
  // The reference filters the whole image because the selection limits which pixels are written,
  // not which samples are read: a pixel on the selection's edge still uses neighbours beyond it.
  const std::vector<float> whole = SortMedianReference(SlotImage[1].Planes[1], w, h, 2);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const bool inside = x >= 10 && x <= 30 && y >= 5 && y <= 20;
      ASSERT_EQ(SlotImage[3].Planes[1][At(w, x, y)], inside ? whole[At(w, x, y)] : SlotImage[1].Planes[1][At(w, x, y)]);
    }
  // Esc stops it.
  Hooks().processPendingEvents = [] { AbortRequested = true; };
  // The hook raises the flag while the filter pumps events, so the stop is noticed during the run
  // and reported as false.
  EXPECT_FALSE(ApplyMedianFilter(1, 3, 9, true, 1));
  // Without this reset the refusals below could come from the stop flag instead of the sizes.
  AbortRequested = false;
  // Sizes that do not fit.
  MakeImage(4, w - 1, h, 1, f);
  EXPECT_FALSE(ApplyMedianFilter(1, 4, 9, false, 1));
  // Slot 12 was never filled after the reset in SetUp, so this is the case of a missing target.
  EXPECT_FALSE(ApplyMedianFilter(1, 12, 9, false, 1));
}

// These images are smaller than the larger windows, which are then clipped on opposite sides at
// once. At 1 x 1 each window holds a single sample, and the median is the pixel itself.
TEST_F(MedianFilterTest, SmallImages) {
  struct Case {
    const char *name;
    int w, h;
  };
  constexpr Case cases[] = {{"1 x 1", 1, 1}, {"2 x 2", 2, 2}, {"one row", 15, 1}, {"one column", 1, 12}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> src = Noise(c.w, c.h, 9);
    for (int s = 1; s <= MedianWindowCount; ++s)
      EXPECT_EQ(RunMedian(src, c.w, c.h, s, 1), SortMedianReference(src, c.w, c.h, s));
  }
}

// ---- Outlier pixels ----

namespace {

// The removal as written: in place, row by row, each pixel judged on the values as they
// are at its turn.
void OutlierReference(std::vector<float> &img, int w, int h, TImageRect r, double factor, float noise) {
  // Turns the factor into a number of standard deviations: 3.0 gives 2 and 1.5 gives 1.
  const double k = factor / 1.5;
  // The rectangle is inclusive and is cut back to the inner pixels, so the 3 x 3 neighbourhood
  // below needs no bounds checks. Images with fewer than three rows or columns leave the loops
  // empty.
  for (int y = std::max(r.Top, 1); y <= std::min(r.Bottom, h - 2); ++y)
    for (int x = std::max(r.Left, 1); x <= std::min(r.Right, w - 2); ++x) {
      const float v = img[At(w, x, y)];
      if (!IsValid(v))
        continue;
      // d collects the neighbours that share an edge with the pixel, g the diagonal ones.
      std::vector<float> d, g;
      double sum = 0, sq = 0, hi = -1e30, lo = 1e30;
      int i = 0;
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0)
            continue;
          // Reads the plane being changed, so the row above and the pixel to the left may already
          // hold replacements. Working from an untouched copy would give other results next to
          // clusters.
          const float u = img[At(w, x + dx, y + dy)];
          if (!IsValid(u))
            continue;
          ++i;
          sum += u;
          sq += static_cast<double>(u) * u;
          hi = std::max(hi, static_cast<double>(u));
          lo = std::min(lo, static_cast<double>(u));
          (dx == 0 || dy == 0 ? d : g).push_back(u);
        }
      // At least four neighbours are needed: two are dropped as extremes below, and the divisor i
      // - 2 is then never less than 2.
      if (i <= 3)
        continue;
      // Leaving out the lowest and the highest neighbour keeps one hot neighbour from hiding
      // another outlier. With seven neighbours at 100 and one at 1000 the sum is 1700, and (1700 -
      // 100 - 1000) / 6 is 100 again; the variance comes out as 0.
      const double mean = (sum - lo - hi) / (i - 2);
      const double var = (sq - lo * lo - hi * hi) / (i - 2) - mean * mean;
      // Rounding can push the variance of nearly equal values slightly below zero, where the
      // square root would be NaN.
      const double sd = var > 0 ? std::sqrt(var) : 0;
      double q = 0;
      // Corrects the mean by the difference between the two medians. The pixel itself joins d
      // here, which also affects the replacement value below. With fewer than three samples in
      // either group, q stays 0 and v stays out of d.
      if (d.size() >= 3 && g.size() >= 3) {
        d.push_back(v);
        q = static_cast<double>(Quantile(static_cast<int>(d.size()), d.data(), 0.5f)) -
            Quantile(static_cast<int>(g.size()), g.data(), 0.5f);
      }
      const double rr = sd * k + noise, u = mean + q;
      // Both comparisons are strict, so a value exactly on the edge of the band stays. The
      // replacement is the median of d plus q, or the corrected mean when d has fewer than three
      // values. For 1000 on a flat 100, the mean is 100, the medians of d and g are both 100, q is
      // 0, and the pixel becomes 100.
      if (u - rr > v || v > u + rr)
        img[At(w, x, y)] =
            static_cast<float>(d.size() < 3 ? u : Quantile(static_cast<int>(d.size()), d.data(), 0.5f) + q);
    }
}

} // namespace

TEST_F(MedianFilterTest, OutlierRemovalEqualsTheInPlaceScan) {
  constexpr int w = 80, h = 60;
  std::vector<float> img = Noise(w, h, 10, 100, 110);
  std::mt19937 rng(3);
  // Every seventh draw makes a hole; the others give 130 to 179, well above the background of 100
  // to 110. Draws may hit the same pixel twice, and the later one wins.
  for (int k = 0; k < 300; ++k) // hot pixels, clusters of them, and holes
    img[rng() % img.size()] = (k % 7 == 0) ? NoData : 130.0f + static_cast<float>(k % 50);
  // A solid block of 4 x 3 hot pixels. Its inner pixels see mostly hot neighbours, so their fate
  // depends on the replacements made before their turn, which makes the block sensitive to scan
  // order.
  for (int x = 20; x < 24; ++x)
    for (int y = 30; y < 33; ++y)
      img[At(w, x, y)] = 400;
  struct Case {
    const char *name;
    TImageRect rect;
    double factor;
  };
  constexpr Case cases[] = {{"whole, factor 3", {0, 0, w - 1, h - 1}, 3.0},
                            {"whole, factor 1.5", {0, 0, w - 1, h - 1}, 1.5},
                            {"selection", {10, 12, 50, 40}, 1.5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> expected = img;
    OutlierReference(expected, w, h, c.rect, c.factor, 1.5f);
    for (int workers : {1, 8}) {
      SetParallelWorkerCount(workers);
      std::vector<float> got = img;
      // The order of the bounds is left, right, top, bottom, unlike the rectangle's left, top,
      // right, bottom. Swapping them still compiles.
      RemoveOutlierPixelsPlane(got.data(), w, h, c.rect.Left, c.rect.Right, c.rect.Top, c.rect.Bottom, c.factor, 1.5f);
      ASSERT_EQ(got, expected);
    }
  }
}

// Tall planes cut into many bands of rows: streaks and clusters of hot pixels carry
// replacements across every band boundary, and the result is still the row-by-row scan's.
TEST_F(MedianFilterTest, OutlierRemovalAcrossBandsEqualsTheScan) {
  constexpr int w = 29, h = 700;
  std::vector<float> img = Noise(w, h, 17, 100, 110);
  std::mt19937 rng(8);
  for (int y = 0; y < h; ++y) {
    img[At(w, 7, y)] = 300.0f + static_cast<float>(y % 13); // a hot column
    // The streak shifts between columns 8, 9 and 10 and breaks in every fifth row, so the hot
    // neighbours change from one row to the next.
    if (y % 5 != 0)
      img[At(w, 8 + y % 3, y)] = 250.0f; // a wandering streak beside it
    if (rng() % 4 == 0)
      img[At(w, 12 + static_cast<int>(rng() % 15), y)] = rng() % 9 == 0 ? NoData : 180.0f;
  }
  for (const double factor : {3.0, 1.5}) {
    std::vector<float> expected = img;
    OutlierReference(expected, w, h, {0, 0, w - 1, h - 1}, factor, 1.5f);
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << "factor " << factor << ", plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        std::vector<float> got = img;
        RemoveOutlierPixelsPlane(got.data(), w, h, 0, w - 1, 0, h - 1, factor, 1.5f);
        // Switched back before the assertion, because a failing ASSERT_EQ returns at once and
        // would leave the plain paths forced for later tests.
        ForcePlainPaths(false);
        ASSERT_EQ(got, expected);
      }
  }
}

TEST_F(MedianFilterTest, OutlierRemovalEdgeCases) {
  constexpr int w = 12, h = 10;
  const auto flat = [](int, int, int) { return 100.0f; };
  // A hot pixel on a flat background becomes the background.
  MakeImage(1, w, h, 1, flat);
  SlotImage[1].Planes[1][At(w, 5, 5)] = 1000;
  ASSERT_TRUE(RemoveOutlierPixels(1, 0, w - 1, OutlierFactor, 0, h - 1));
  EXPECT_EQ(SlotImage[1].Planes[1][At(w, 5, 5)], 100.0f);
  // Fewer than four valid neighbours: never changed.
  MakeImage(1, w, h, 1, flat);
  // The five holes leave only the left, right and lower neighbours valid, which is three and so
  // one too few for a judgement.
  SlotImage[1].Planes[1][At(w, 5, 5)] = 1000;
  for (int dx : {-1, 0, 1})
    SlotImage[1].Planes[1][At(w, 5 + dx, 4)] = NoData;
  for (int dx : {-1, 1})
    SlotImage[1].Planes[1][At(w, 5 + dx, 6)] = NoData;
  ASSERT_TRUE(RemoveOutlierPixels(1, 0, w - 1, OutlierFactor, 0, h - 1));
  EXPECT_EQ(SlotImage[1].Planes[1][At(w, 5, 5)], 1000.0f);
  // The outermost rows and columns are never changed.
  MakeImage(1, w, h, 1, flat);
  // Strong alternating values that would stand out if these rows were judged. They also serve as
  // neighbours of the rows next to them, which may change, so only the first and last rows are
  // compared.
  for (int x = 0; x < w; ++x)
    SlotImage[1].Planes[1][At(w, x, 0)] = SlotImage[1].Planes[1][At(w, x, h - 1)] = (x % 2) ? 900.0f : 5.0f;
  const Plane borders = SlotImage[1].Planes[1];
  ASSERT_TRUE(RemoveOutlierPixels(1, 0, w - 1, 1.5, 0, h - 1));
  for (int x = 0; x < w; ++x) {
    EXPECT_EQ(SlotImage[1].Planes[1][At(w, x, 0)], borders[At(w, x, 0)]);
    EXPECT_EQ(SlotImage[1].Planes[1][At(w, x, h - 1)], borders[At(w, x, h - 1)]);
  }
  // A ramp stays as it is.
  MakeImage(1, w, h, 1, [](int x, int y, int) { return 10.0f * x + 3.0f * y; });
  // On a ramp the neighbours lie in pairs around the pixel: -13 and 13 are dropped as extremes,
  // and the offsets 3, 7 and 10 cancel out. Mean and medians all equal the pixel, so even the
  // narrow band keeps it.
  const Plane ramp = SlotImage[1].Planes[1];
  ASSERT_TRUE(RemoveOutlierPixels(1, 0, w - 1, 1.5, 0, h - 1));
  EXPECT_EQ(SlotImage[1].Planes[1], ramp);
  // Nothing left inside: false, nothing changed.
  EXPECT_FALSE(RemoveOutlierPixels(1, 0, 0, 3.0, 0, h - 1));
  EXPECT_FALSE(RemoveOutlierPixels(9, 0, w - 1, 3.0, 0, h - 1));
  for (int size : {1, 2}) {
    MakeImage(2, size, size, 1, flat);
    EXPECT_FALSE(RemoveOutlierPixels(2, 0, size - 1, 3.0, 0, size - 1));
  }
  // There are inner pixels to scan here, so the result is true although none of them can be
  // judged. False means that there was nothing to scan, not that nothing changed.
  MakeImage(2, 9, 9, 1, [](int, int, int) { return NoData; });
  EXPECT_TRUE(RemoveOutlierPixels(2, 0, 8, 3.0, 0, 8));
  EXPECT_EQ(std::vector<float>(SlotImage[2].Planes[1]), std::vector<float>(81, NoData));
}

TEST_F(MedianFilterTest, TheSensitiveFactorRemovesFainterOutliers) {
  constexpr int w = 32, h = 32;
  const std::vector<float> n = Noise(w, h, 21, 95, 105);
  // The faintest outlier each factor removes, amplitudes 1..80 above the background.
  const auto faintestRemoved = [&](double factor) {
    // Amplitudes rise from 1, so the first one that changes the pixel is the faintest. The image
    // is rebuilt each time from the same noise, which leaves the amplitude as the only difference.
    for (int a = 1; a <= 80; ++a) {
      MakeImage(1, w, h, 1, [&](int x, int y, int) { return n[At(w, x, y)] + ((x == 15 && y == 15) ? a : 0.0f); });
      const float before = SlotImage[1].Planes[1][At(w, 15, 15)];
      EXPECT_TRUE(RemoveOutlierPixels(1, 0, w - 1, factor, 0, h - 1));
      if (SlotImage[1].Planes[1][At(w, 15, 15)] != before)
        return a;
    }
    // Stands for no removal at any amplitude, and lies above the limit of 80 checked below, so a
    // filter that does nothing fails the test.
    return 1000;
  };
  const int plain = faintestRemoved(OutlierFactor), plus = faintestRemoved(OutlierFactorPlus);
  EXPECT_LT(plus, plain);
  EXPECT_LT(plain, 80);
}

// ---- Pinned output ----

namespace {

using Fill = quenlith::testing_support::PinFill;

// The seed drives both the noise and the fill pattern, so the input repeats exactly. Changing the
// value range, the seed or the order of the draws changes the input and with it the hashes pinned
// below.
std::vector<float> PinInput(Fill fill, int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<float> v = Noise(w, h, seed, -50.0f, 5000.0f);
  quenlith::testing_support::ApplyPinFill(v, w, h, fill, rng, NoData);
  return v;
}

} // namespace

// Hashes of the whole output, taken from the selection by std::nth_element and std::sort
// per pixel before any vector path existed; any faster path must give the same bytes on
// 1, 2 and 8 workers and with the plain paths forced.
TEST_F(MedianFilterTest, PinnedOutputOnEveryPathAndWorkerCount) {
  struct Case {
    const char *name;
    Fill fill;
    int w, h;
    int pixelCount, centreWeight;
    TImageRect rect; // inclusive; Right < 0: the whole image
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"noise 5", Fill::Noise, 37, 29, 5, 1, {0, 0, -1, 0}, 0xc7e032585a492c5},
      {"noise 9", Fill::Noise, 37, 29, 9, 1, {0, 0, -1, 0}, 0x96a3ece350d55f4},
      {"noise 13", Fill::Noise, 37, 29, 13, 1, {0, 0, -1, 0}, 0xa2247ae3e53fe7e8},
      {"noise 21", Fill::Noise, 37, 29, 21, 1, {0, 0, -1, 0}, 0xa86ec81c3404a4d9},
      {"noise 29", Fill::Noise, 37, 29, 29, 1, {0, 0, -1, 0}, 0x8ce0ceed540fe0e3},
      {"noise 37", Fill::Noise, 37, 29, 37, 1, {0, 0, -1, 0}, 0x2b427815474df05a},
      {"noise 45", Fill::Noise, 37, 29, 45, 1, {0, 0, -1, 0}, 0xc955929fdf79be36},
      {"noise 57", Fill::Noise, 37, 29, 57, 1, {0, 0, -1, 0}, 0x6fdb967642858735},
      {"noise 69", Fill::Noise, 37, 29, 69, 1, {0, 0, -1, 0}, 0x5d06352e40e04689},
      {"noise 21 centre 3", Fill::Noise, 37, 29, 21, 3, {0, 0, -1, 0}, 0x5bc7fd19ada4d3db},
      {"noise 69 centre 7", Fill::Noise, 37, 29, 69, 7, {0, 0, -1, 0}, 0x354a9412acceb774},
      {"ties and zeros 21", Fill::Ties, 41, 23, 21, 1, {0, 0, -1, 0}, 0xd3d5ab5f0ff5be93},
      {"ties and zeros 69", Fill::Ties, 41, 23, 69, 1, {0, 0, -1, 0}, 0xf73aad280e237223},
      {"no-data runs 9", Fill::NoDataRuns, 43, 31, 9, 1, {0, 0, -1, 0}, 0xef35c8f3f374480d},
      {"no-data runs 21", Fill::NoDataRuns, 43, 31, 21, 1, {0, 0, -1, 0}, 0x61c799a42a61bd33},
      {"no-data runs 69", Fill::NoDataRuns, 43, 31, 69, 1, {0, 0, -1, 0}, 0x1b3cdb422baf9cb1},
      {"all no-data", Fill::AllNoData, 19, 17, 21, 1, {0, 0, -1, 0}, 0xa501b68eaf28133},
      {"NaN 21", Fill::NaNs, 33, 27, 21, 1, {0, 0, -1, 0}, 0xa5b3db86d0038a1a},
      {"1 x 1", Fill::Noise, 1, 1, 21, 1, {0, 0, -1, 0}, 0xfd2a2b96b9f62e22},
      {"3 x 2", Fill::Noise, 3, 2, 69, 1, {0, 0, -1, 0}, 0x6c4bc90d7d7092e3},
      {"one row", Fill::Noise, 21, 1, 21, 1, {0, 0, -1, 0}, 0x3fba9fdcf1186aa1},
      {"selection at the left and top", Fill::Noise, 37, 29, 21, 1, {0, 0, 12, 9}, 0xf7852e97b45c102d},
      {"selection at the right and bottom", Fill::NoDataRuns, 37, 29, 69, 1, {20, 15, 36, 28}, 0x51d04683ac10d667},
      {"inner selection, odd width", Fill::Noise, 64, 40, 45, 1, {7, 3, 50, 30}, 0xb3d04f289c666fd},
      {"wide rows, no-data runs 21", Fill::NoDataRuns, 613, 11, 21, 1, {0, 0, -1, 0}, 0x592b91d5237588df},
      {"wide rows, ties and zeros 69", Fill::Ties, 613, 13, 69, 1, {0, 0, -1, 0}, 0x605f15fd202ee06a},
      {"wide rows, NaN 45", Fill::NaNs, 301, 12, 45, 1, {0, 0, -1, 0}, 0x89988135104cc2c7},
      {"wide rows, noise 13", Fill::Noise, 533, 9, 13, 1, {0, 0, -1, 0}, 0xa354cf6d70c65b41},
      {"wide rows, noise 5", Fill::Noise, 517, 5, 5, 1, {0, 0, -1, 0}, 0x4d5b3f4a5cdcd3dc},
      {"wide inner selection 57", Fill::Noise, 600, 14, 57, 1, {5, 2, 590, 12}, 0x56233ff9e89bb50b},
      {"wide inner selection 29", Fill::NoDataRuns, 600, 14, 29, 1, {3, 1, 597, 12}, 0x173d8dae6275acdc},
      {"wide rows, noise 37", Fill::Noise, 389, 10, 37, 1, {0, 0, -1, 0}, 0x7489a620652af929},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> src = PinInput(c.fill, c.w, c.h, 77);
    const int window = MedianWindowOfCount(c.pixelCount);
    // Right = -1 in the table selects the whole image; other rectangles are used as given.
    const TImageRect r = c.rect.Right < 0 ? TImageRect{0, 0, c.w - 1, c.h - 1} : c.rect;
    for (const bool plain : {false, true})
      for (const int workers : {1, 2, 8}) {
        SCOPED_TRACE(::testing::Message() << "plain " << plain << ", workers " << workers);
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        // The hash covers the whole plane, including pixels outside the selection and invalid ones
        // that keep -7. A stray write therefore changes it, and so would another fill value.
        std::vector<float> dst(src.size(), -7.0f);
        // The inclusive bottom row becomes an exclusive end: rows 3 to 30 are passed as 3 and 31.
        // Each call writes only its own rows of dst and reads src, which stays unchanged, so the
        // split into bands cannot affect the result.
        ParallelRows(r.Top, r.Bottom + 1, [&](int first, int end) {
          MedianRows(src.data(), dst.data(), c.w, c.h, r.Left, r.Right, first, end, window, c.centreWeight);
        });
        ForcePlainPaths(false);
        EXPECT_EQ(PlaneHash(dst), c.hash) << std::hex << "0x" << PlaneHash(dst);
      }
  }
}

// A colour image through the command, pinned plane by plane.
TEST_F(MedianFilterTest, PinnedColourCommand) {
  constexpr int w = 53, h = 35;
  const std::vector<float> planes[3] = {PinInput(Fill::Noise, w, h, 1), PinInput(Fill::NoDataRuns, w, h, 2),
                                        PinInput(Fill::Ties, w, h, 3)};
  const std::uint64_t expected[3] = {0x7f8d7792d5bcac56, 0xf4789f53b88e3f96, 0xbcba725e8acbc70a};
  for (const int workers : {1, 8}) {
    SetParallelWorkerCount(workers);
    // Rebuilt for each worker count because the command filters slot 1 in place; a second run
    // would otherwise filter the result of the first.
    MakeImage(1, w, h, 3, [&](int x, int y, int p) { return planes[p - 1][At(w, x, y)]; });
    ASSERT_TRUE(ApplyMedianFilter(1, 1, 21, false, 1));
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(PlaneHash(SlotImage[1].Planes[static_cast<std::size_t>(p)]), expected[p - 1])
          << "plane " << p << std::hex << " 0x" << PlaneHash(SlotImage[1].Planes[static_cast<std::size_t>(p)]);
  }
}

// The SSE row kernel (rows in pairs sharing their common samples, an odd last row alone)
// against its plain twin on the same rows, bit for bit: every window, row widths around
// the group steps, an unaligned start, and rows holding 0, -0, the largest float, no-data
// and NaN next to noise.
TEST(MedianTwins, SseRowEqualsPlainRow) {
  // Sized so that windows reaching up to 4 pixels fit without clipping: rows 4 to 6 read rows 0 to
  // 10, and the widest run from column 5 ends at column 35 and reads up to column 39.
  constexpr int w = 40, h = 11;
  struct Values {
    const char *name;
    std::vector<float> specials;
  };
  const Values values[] = {
      {"noise", {}},
      {"zeros", {0.0f, -0.0f}},
      {"largest", {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()}},
      {"no-data", {NoData}},
      {"NaN", {std::nanf("")}},
  };
  std::mt19937 rng(11);
  for (const Values &v : values) {
    SCOPED_TRACE(v.name);
    std::vector<float> src = Noise(w, h, 21);
    if (!v.specials.empty())
      for (float &x : src)
        if (rng() % 7 == 0)
          x = v.specials[rng() % v.specials.size()];
    for (int s = 1; s <= MedianWindowCount; ++s) {
      const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
      // Window offsets relative to the centre pixel in the flat array; one row up and one column
      // right is -40 + 1 = -39. They carry no bounds check, so the plain kernel may only be used
      // where the whole window lies inside the image.
      std::vector<std::ptrdiff_t> flat;
      for (int dy = -win.HalfHeight; dy <= win.HalfHeight; ++dy)
        for (int dx = -win.HalfWidth[static_cast<std::size_t>(std::abs(dy))];
             dx <= win.HalfWidth[static_cast<std::size_t>(std::abs(dy))]; ++dx)
          flat.push_back(static_cast<std::ptrdiff_t>(dy) * w + dx);
      for (const int x0 : {4, 5})
        for (const int width : {0, 1, 7, 8, 9, 19, 31}) {
          SCOPED_TRACE(::testing::Message() << "window " << s << ", from " << x0 << ", width " << width);
          // Two rows at a time, and the third alone, against the plain kernel on each.
          std::vector<float> plain(src.size(), -7.0f), rows(src.size(), -7.0f);
          for (const int row : {4, 5, 6})
            MedianInnerRowPlain(src.data(), plain.data(), static_cast<std::size_t>(row) * w, x0, x0 + width,
                                flat.data(), win.Pixels, 1);
          // Row and column ends are exclusive. This kernel takes the window number where the plain
          // one takes the offset list and pixel count, so s and flat must describe the same
          // window.
          MedianInnerRowsSse(src.data(), rows.data(), w, 4, 7, x0, x0 + width, s);
          // Comparing hashes tells 0 from -0, which float equality would not, and includes the
          // untouched pixels, so a write beyond the width shows up. Width 0 must leave the whole
          // plane at -7.
          ASSERT_EQ(PlaneHash(rows), PlaneHash(plain));
        }
    }
  }
}

// Rows wider than the kernel's blocks of columns, mostly valid: blocks with and without a
// no-data pixel, a NaN or zero medians side by side, every row count from one up.
TEST(MedianTwins, WideRowsMixCleanAndCheckedBlocks) {
  constexpr int w = 1100, h = 13;
  std::vector<float> src = Noise(w, h, 5);
  src[At(w, 300, 6)] = NoData;
  src[At(w, 777, 2)] = std::nanf("");
  // A patch of alternating 0 and -0, where windows lying mostly inside it have a zero median and
  // the sign depends on how ties are resolved. Both kernels must resolve them alike.
  for (int y = 3; y < 10; ++y)
    for (int x = 900; x < 940; ++x)
      src[At(w, x, y)] = (x + y) % 2 == 0 ? 0.0f : -0.0f;
  for (int s = 1; s <= MedianWindowCount; ++s) {
    const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
    std::vector<std::ptrdiff_t> flat;
    for (int dy = -win.HalfHeight; dy <= win.HalfHeight; ++dy)
      for (int dx = -win.HalfWidth[static_cast<std::size_t>(std::abs(dy))];
           dx <= win.HalfWidth[static_cast<std::size_t>(std::abs(dy))]; ++dx)
        flat.push_back(static_cast<std::ptrdiff_t>(dy) * w + dx);
    const int top = win.HalfHeight, x0 = win.HalfWidth[0], x1 = w - win.HalfWidth[0];
    // Grows the band one row at a time, so both even and odd row counts occur. With a half height
    // of 4 the rows start at 4 and end runs from 5 to 9, which gives bands of 1 to 5 rows.
    for (int end = top + 1; end <= h - win.HalfHeight; ++end) {
      SCOPED_TRACE(::testing::Message() << "window " << s << ", rows " << top << ".." << end);
      std::vector<float> plain(src.size(), -7.0f), rows(src.size(), -7.0f);
      for (int y = top; y < end; ++y)
        MedianInnerRowPlain(src.data(), plain.data(), static_cast<std::size_t>(y) * w, x0, x1, flat.data(), win.Pixels,
                            1);
      MedianInnerRowsSse(src.data(), rows.data(), w, top, end, x0, x1, s);
      ASSERT_EQ(PlaneHash(rows), PlaneHash(plain));
    }
  }
}
