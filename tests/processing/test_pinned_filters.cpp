// Whole outputs of the bad-pixel, bilateral and Gaussian filters pinned by hashes, taken
// from the scalar code before any vector or row-parallel path existed: every faster path
// must give the same bytes on 1, 2 and 8 workers and with the plain paths forced.
#include "processing/DefectPixels.h"
#include "processing/GaussFilters.h"
#include "processing/MedianFilter.h"
#include "processing/NoiseFilters.h"
#include "processing/PixelCleanKernels.h"
#include "processing/PsfSharpen.h"

#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "support/noise_plane.h"
#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::ForEveryPath;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::PlaneHash;
using quenlith::testing_support::SlotPixelHash;

namespace {

using PinnedFilterTest = quenlith::testing_support::PinnedOutputTest;

// Pixels lie row by row: in a plane 37 wide, (5, 4) is element 4 * 37 + 5 = 153. The casts come
// before the product, so it is formed in std::size_t; there is no range check, and a negative
// coordinate would wrap to a huge index.
std::size_t At(int w, int x, int y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

using Fill = quenlith::testing_support::PinFill;

// A background near 1000 with noise, hot and cold pixels, a 2 x 2 cluster and an edge, with
// a fill's specials laid over it.
std::vector<float> PinInput(Fill fill, int w, int h, unsigned seed) {
  // One generator feeds the noise, the choice of hot and cold pixels and the fill. A draw added,
  // dropped or moved changes the rest of the plane, and with it the hashes.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> noise(0.0f, 100.0f);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // The edge starts right of column w / 2: for a width of 37, columns 0..18 stay near 1000 and
      // 19..36 lie 800 higher. Widths 1 and 2 have no raised column.
      float value = 1000.0f + noise(rng) + (x > w / 2 ? 800.0f : 0.0f);
      // Values 0..3, about 4 % of the pixels, add 200 to 3199; 4 and 5 take away 300 to 799; the
      // others leave the pixel alone. The second draw is made just for the hot and cold ones.
      const unsigned r = rng() % 100;
      if (r < 4)
        value += 200.0f + static_cast<float>(rng() % 3000);
      else if (r < 6)
        value -= 300.0f + static_cast<float>(rng() % 500);
      v[At(w, x, y)] = value;
    }
  // The cluster covers columns 5 and 6 of rows 4 and 5, and small images go without it: the 131 x
  // 9 case still has it, 3 x 3 and 21 x 1 do not.
  if (w > 8 && h > 8)
    for (int y = 4; y < 6; ++y)
      for (int x = 5; x < 7; ++x)
        v[At(w, x, y)] = 9000.0f;
  quenlith::testing_support::ApplyPinFill(v, w, h, fill, rng, NoData);
  return v;
}

// The values the twin tests scatter over noise: none, zeros of both signs, the largest
// floats, infinity, no-data and NaN.
const std::vector<float> TwinSpecials[] = {{},
                                           {0.0f, -0.0f},
                                           {std::numeric_limits<float>::max(), -std::numeric_limits<float>::max()},
                                           {std::numeric_limits<float>::infinity()},
                                           {NoData},
                                           {std::nanf("")}};

struct TPinCase {
  const char *Name;
  Fill Kind;
  int W, H;
  TImageRect Rect; // inclusive; Right < 0: the whole image
};

// OutlierPlane, DefectPlane, BilateralRows and GaussBlurs all walk this list by index, each with
// its own seed. A new case therefore needs new hashes at the same place in four tables; the
// static_asserts notice a missing row, not a swapped one.
const TPinCase PinCases[] = {
    {"stars", Fill::Noise, 37, 29, {0, 0, -1, 0}},
    {"ties and zeros", Fill::Ties, 41, 23, {0, 0, -1, 0}},
    {"no-data runs", Fill::NoDataRuns, 43, 31, {0, 0, -1, 0}},
    {"all no-data", Fill::AllNoData, 19, 17, {0, 0, -1, 0}},
    {"NaN", Fill::NaNs, 33, 27, {0, 0, -1, 0}},
    {"infinities", Fill::Infinities, 35, 26, {0, 0, -1, 0}},
    {"1 x 1", Fill::Noise, 1, 1, {0, 0, -1, 0}},
    {"3 x 3", Fill::Noise, 3, 3, {0, 0, -1, 0}},
    {"2 x 7", Fill::Noise, 2, 7, {0, 0, -1, 0}},
    {"one row", Fill::Noise, 21, 1, {0, 0, -1, 0}},
    {"wide", Fill::Noise, 131, 9, {0, 0, -1, 0}},
    {"selection at the left and top", Fill::Noise, 37, 29, {0, 0, 12, 9}},
    {"selection at the right and bottom", Fill::NoDataRuns, 37, 29, {20, 15, 36, 28}},
    {"inner selection, odd width", Fill::Noise, 64, 40, {7, 3, 50, 30}},
};

// Right alone marks the whole image: {0, 0, -1, 0} for 37 x 29 becomes {0, 0, 36, 28}.
TImageRect RectOf(const TPinCase &c) {
  return c.Rect.Right < 0 ? TImageRect{0, 0, c.W - 1, c.H - 1} : c.Rect;
}

} // namespace

// ---- Outlier pixels and defect pixels ----

TEST_F(PinnedFilterTest, OutlierPlane) {
  // The two columns are the two settings further down. They agree for the all no-data, 1 x 1, 3 x
  // 3, 2 x 7 and one-row cases, where the change of setting makes no difference to the result.
  const std::uint64_t pinned[][2] = {
      {0x859fada10955c882, 0xa4c6b75b67b18cb3}, {0x5ae637e8886b39d3, 0xf6e9aa6112a33304},
      {0x6ce21a5e85d28352, 0xba51e9a8db3e5d53}, {0xe866dc222c8142d0, 0xe866dc222c8142d0},
      {0x8218a86a5a0853f3, 0xc856c747147b1ab9}, {0xea73bf0088b36cd5, 0x481162d96c4a20b4},
      {0x86e1283ca177361, 0x86e1283ca177361},   {0xe21280885312c915, 0xe21280885312c915},
      {0xe214f16e7b4dbe79, 0xe214f16e7b4dbe79}, {0x690ee22fba850ba, 0x690ee22fba850ba},
      {0x1d33a85a6dd6c7a5, 0x1a97285f68e2606f}, {0x38d8bccda25ca87d, 0x961787468966a63d},
      {0x9270192365bd16d0, 0xeaefbe274fd4a09b}, {0x1425492fe685e072, 0x1f85e8bfc6717faf},
  };
  static_assert(std::size(pinned) == std::size(PinCases));
  for (std::size_t i = 0; i < std::size(PinCases); ++i) {
    const TPinCase &c = PinCases[i];
    SCOPED_TRACE(c.Name);
    const std::vector<float> src = PinInput(c.Kind, c.W, c.H, 31);
    const TImageRect r = RectOf(c);
    const std::pair<double, float> settings[] = {{3.0, 20.0f}, {1.5, 0.0f}};
    for (int s = 0; s < 2; ++s)
      ForEveryPath(
          [&] {
            std::vector<float> img = src;
            // The order here is left, right, top, bottom, while SmoothDefectPixelsPlane takes
            // left, top, right, bottom. The compiler cannot notice a swap among arguments of the
            // same type.
            RemoveOutlierPixelsPlane(img.data(), c.W, c.H, r.Left, r.Right, r.Top, r.Bottom, settings[s].first,
                                     settings[s].second);
            return PlaneHash(img);
          },
          pinned[i][s]);
  }
}

TEST_F(PinnedFilterTest, DefectPlane) {
  const std::uint64_t pinned[] = {0x4ef6a4b5a780b3e9, 0x4c7992e914c1febf, 0x6f3fab83374aad03, 0xe866dc222c8142d0,
                                  0xa1358c51e52d93b4, 0x877ac01bfd56f019, 0xa3ae10344582098e, 0x76cc6d2ae47d80a3,
                                  0xa0087e8ded431f63, 0x9d5d4bd4eeb9f821, 0xedf1201eb7403fd0, 0x84182ae8a12700bb,
                                  0x5f6d189315212ffe, 0x7cf1534aee8eb6af};
  static_assert(std::size(pinned) == std::size(PinCases));
  for (std::size_t i = 0; i < std::size(PinCases); ++i) {
    const TPinCase &c = PinCases[i];
    SCOPED_TRACE(c.Name);
    const std::vector<float> src = PinInput(c.Kind, c.W, c.H, 32);
    const TImageRect r = RectOf(c);
    ForEveryPath(
        [&] {
          std::vector<float> img = src;
          // This works in place like the outlier filter, hence the fresh copy for each path. The
          // whole plane is hashed afterwards, so a write outside the rectangle shows as well.
          SmoothDefectPixelsPlane(img.data(), c.W, c.H, r.Left, r.Top, r.Right, r.Bottom);
          return PlaneHash(img);
        },
        pinned[i]);
  }
}

// The commands on a colour image: every plane, the noise taken from the image.
TEST_F(PinnedFilterTest, BadPixelCommandsOnColour) {
  constexpr int w = 53, h = 35;
  const std::vector<float> planes[3] = {PinInput(Fill::Noise, w, h, 1), PinInput(Fill::NoDataRuns, w, h, 2),
                                        PinInput(Fill::NaNs, w, h, 3)};
  // Both commands write into slot 1, which is also their source, so the image is made anew for
  // each run. The slot counts planes from 1, the array from 0.
  const auto make = [&] { MakeImage(1, w, h, 3, [&](int x, int y, int p) { return planes[p - 1][At(w, x, y)]; }); };
  ForEveryPath(
      [&] {
        make();
        EXPECT_TRUE(RemoveOutlierPixels(1, 0, w - 1, 3.0, 0, h - 1));
        return SlotPixelHash(1);
      },
      0x6ec7f9b831d9291e);
  ForEveryPath(
      [&] {
        make();
        EXPECT_TRUE(SmoothDefectPixels(1, 0, 0, w - 1, h - 1));
        return SlotPixelHash(1);
      },
      0xf237dfb10ace34cb);
}

// The SSE verdicts of both scans against their plain twins on the same rows: widths around
// the four-pixel step, an unaligned start, and rows holding zeros of both signs, the
// largest float, infinity, no-data and NaN next to noise.
TEST(PixelCleanTwins, SseFlagsEqualPlainFlags) {
  // Three rows are the least that give the middle one a neighbour above and below. Of 40 columns
  // the widest run, 37 from column 2, ends at column 38, so its right neighbour is the last
  // column, 39.
  constexpr int w = 40, h = 3;
  std::mt19937 rng(12);
  for (const auto &special : TwinSpecials)
    for (int round = 0; round < 20; ++round) {
      std::vector<float> img = PinInput(Fill::Noise, w, h, 40 + static_cast<unsigned>(round));
      // The first set is empty; without this test the remainder by a size of 0 would be taken,
      // which is undefined.
      if (!special.empty())
        for (float &x : img)
          if (rng() % 6 == 0)
            x = special[rng() % special.size()];
      const float *row = img.data() + w;
      for (const int x0 : {1, 2})
        for (const int width : {0, 1, 3, 4, 5, 11, 19, 37}) {
          SCOPED_TRACE(::testing::Message() << "special " << special.size() << ", from " << x0 << ", width " << width);
          // Both start filled with 9, so an entry written past the wanted width by one side alone
          // stands out in the comparison of all 40.
          std::vector<std::uint8_t> plain(40, 9), sse(40, 9);
          OutlierFlagsRowPlain(row, w, x0, x0 + width, 2.0, 15.0, plain.data());
          OutlierFlagsRowSse(row, w, x0, x0 + width, 2.0, 15.0, sse.data());
          ASSERT_EQ(sse, plain);
          DefectFlagsRowPlain(row, w, x0, x0 + width, plain.data());
          DefectFlagsRowSse(row, w, x0, x0 + width, sse.data());
          ASSERT_EQ(sse, plain);
        }
    }
}

// Pixels placed on the edge of a verdict, over levels from 2e-6 to 1e12 and spreads from
// 1e-3 to 1e7: the SSE verdicts take the plain sums in the same order, and any step taken
// differently would show here as a pixel one side keeps and the other replaces. Each pixel
// is set from its neighbours to where the double steps put the limit, then nudged by a few
// float steps either way.
TEST(PixelCleanTwins, SseFlagsEqualPlainFlagsAtTheLimits) {
  constexpr int w = 67, h = 3;
  struct TScale {
    float Level, Spread;
  };
  // The scales differ in how many float steps the spread holds. Near 1e12 neighbouring floats are
  // 65536 apart, so 1e7 is about 150 steps; near 1e6 they are 0.0625 apart and 3 makes 48.
  const TScale scales[] = {{0.0f, 1.0f},    {1000.0f, 30.0f}, {30000.0f, 100.0f}, {1e6f, 3.0f},
                           {-5e4f, 700.0f}, {1e12f, 1e7f},    {2e-6f, 1e-6f},     {7.0f, 0.001f}};
  // Each pair is the factor k and the noise. The last two can make the limit k * sd + noise
  // negative: 3 and -5 do so for sd below 1.67, -1 and 50 for sd above 50.
  const std::pair<double, double> outlierSettings[] = {{2.0, 15.0}, {1.0, 0.0}, {0.0, 40.0}, {3.0, -5.0}, {-1.0, 50.0}};
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> nudge(-3, 3);
  // Moves v by -3 to 3 neighbouring floats; 0 leaves it right on the limit. std::nextafter makes
  // the step fit the size of v, which a fixed offset could not do from 2e-6 to 1e12.
  const auto step = [&](float v) {
    for (int n = nudge(rng); n != 0; n += n > 0 ? -1 : 1)
      v = std::nextafter(v, n > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
    return v;
  };
  for (const TScale &scale : scales)
    for (int round = 0; round < 40; ++round) {
      std::vector<float> img(static_cast<std::size_t>(w) * h);
      // Rounds 0, 4, 8 and so on round 4 * unit to whole numbers from -4 to 4, so pixels start
      // from one of nine values and ties between neighbours are common. The other rounds spread
      // over level +- spread.
      for (float &x : img)
        x = scale.Level + scale.Spread * (round % 4 == 0 ? std::round(4.0f * unit(rng)) : unit(rng));
      float *row = img.data() + w;
      std::vector<std::uint8_t> plain(w), sse(w);
      // Defects: v at m +- (s + the curvature's share), the limits of the plain verdict.
      for (int x = 1; x + 1 < w; x += 2) {
        // Only odd columns are set, and a pixel's neighbours in its own row lie in even ones.
        // Placing one pixel thus leaves the limits of those already placed valid; with a step of 1
        // each would spoil the one before.
        const auto n = [&](int dx, int dy) { return static_cast<double>(row[x + dx + dy * w]); };
        const double m = (n(-1, -1) + n(0, -1) + n(1, -1) + n(-1, 0) + n(1, 0) + n(-1, 1) + n(0, 1) + n(1, 1)) / 8.0;
        const auto sq = [](double a) { return a * a; };
        // The eight differences go around the ring of neighbours, two along each side. The 0.1
        // keeps the spread above zero: on a flat ring s is sqrt(0.25 * 0.1) = 0.158, so the limits
        // around 1000 are 999.842 and 1000.158.
        const double s2 = 0.25 * (0.1 + sq(n(-1, -1) - n(-1, 0)) + sq(n(-1, 0) - n(-1, 1)) + sq(n(1, -1) - n(1, 0)) +
                                  sq(n(1, 0) - n(1, 1)) + sq(n(-1, -1) - n(0, -1)) + sq(n(0, -1) - n(1, -1)) +
                                  sq(n(-1, 1) - n(0, 1)) + sq(n(0, 1) - n(1, 1)));
        // Columns 1, 5, 9 and so on leave the curvature out; 3, 7, 11 take the left neighbour
        // against the mean of the two left corners. With 12 between 10 and 10, c is 2 and moves
        // the upper limit out by 2, while the lower one stays.
        const double c = (x % 4 == 1) ? 0.0 : (n(-1, 0) - (n(-1, -1) + n(-1, 1)) / 2.0);
        row[x] = step(static_cast<float>(rng() % 2 ? m + std::sqrt(s2) + std::max(c, 0.0)
                                                   : m - std::sqrt(s2) + std::min(c, 0.0)));
      }
      // The end w - 1 is exclusive, so the last pixel still has a right neighbour. From 1 there
      // are 65 pixels, sixteen groups of four and one left over; from 2 there are 64, and the
      // groups fall on other columns.
      for (const int x0 : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << "level " << scale.Level << ", round " << round << ", from " << x0);
        DefectFlagsRowPlain(row, w, x0, w - 1, plain.data());
        DefectFlagsRowSse(row, w, x0, w - 1, sse.data());
        ASSERT_EQ(sse, plain);
      }
      // Outliers: v at mean + q +- (sd k + noise), q taken with v in the direct median.
      for (const auto &[k, noise] : outlierSettings) {
        for (int x = 1; x + 1 < w; x += 2) {
          // The order matters further down: the first four are the direct neighbours, the last
          // four the diagonal ones, and d and g are cut from the array by position.
          const float nb[8] = {row[x - w],     row[x - 1],     row[x + 1],     row[x + w],
                               row[x - w - 1], row[x - w + 1], row[x + w - 1], row[x + w + 1]};
          double sum = 0, squares = 0, hi = nb[0], lo = nb[0];
          for (float f : nb) {
            sum += f;
            squares += static_cast<double>(f) * f;
            hi = std::max(hi, static_cast<double>(f));
            lo = std::min(lo, static_cast<double>(f));
          }
          // The highest and the lowest neighbour are left out of both sums, which leaves six. For
          // 4, 16 and six times 10 the mean is (80 - 20) / 6 = 10 and the variance (872 - 272) / 6
          // - 100 = 0.
          const double mean = (sum - lo - hi) / 6, var = (squares - lo * lo - hi * hi) / 6 - mean * mean;
          // Rounding can push the variance of nearly equal values a little below zero, and the
          // root of that would be NaN, so it counts as zero.
          const double r = (var > 0 ? std::sqrt(var) : 0.0) * k + noise;
          std::vector<float> d(nb, nb + 4), g(nb + 4, nb + 8);
          std::sort(g.begin(), g.end());
          // The median of the four diagonals, added and halved in float and only then widened to
          // double. Done in double it could round differently and move the limit.
          const double q0 = (g[1] + g[2]) / 2.0f;
          float v = static_cast<float>(mean + (rng() % 2 ? r : -r));
          for (int i = 0; i < 2; ++i) { // the direct median holds v: settle it
            std::vector<float> dv = d;
            dv.push_back(v);
            std::sort(dv.begin(), dv.end());
            // The median of five includes v itself, so the limit depends on the pixel being
            // placed. With direct neighbours 8, 9, 11, 12, four diagonals of 10 and r = 3, the
            // mean is 10 and v starts at 13 on the upper side; the median is then 11 and v becomes
            // 10 + 1 + 3 = 14. The second pass gives 14 again.
            v = static_cast<float>(mean + (dv[2] - q0) + (v > mean ? r : -r));
          }
          row[x] = step(v);
        }
        for (const int x0 : {1, 2}) {
          SCOPED_TRACE(::testing::Message() << "level " << scale.Level << ", round " << round << ", k " << k
                                            << ", noise " << noise << ", from " << x0);
          OutlierFlagsRowPlain(row, w, x0, w - 1, k, noise, plain.data());
          OutlierFlagsRowSse(row, w, x0, w - 1, k, noise, sse.data());
          ASSERT_EQ(sse, plain);
        }
      }
    }
}

// ---- Bilateral noise filter ----

TEST_F(PinnedFilterTest, BilateralRows) {
  const std::uint64_t pinned[] = {0xbc3f4c16cd282c4b, 0xb40db9709b39c512, 0x5df694360df2df16, 0xa501b68eaf28133,
                                  0x29ba274ca22cd64d, 0x4805f390441903e1, 0xe24f6d50b00cdc47, 0x295f44115f16f7f2,
                                  0xde710ad4139e1bf0, 0x8b9c3d4049acd86a, 0xec01fb09ac2df0f,  0x2c170aac603e395,
                                  0x836de636d48a58e3, 0x3bd3635f953603b5};
  static_assert(std::size(pinned) == std::size(PinCases));
  const TBilateralKernel kernel = MakeBilateralKernel(600.0, 3.25, 0.5);
  for (std::size_t i = 0; i < std::size(PinCases); ++i) {
    const TPinCase &c = PinCases[i];
    SCOPED_TRACE(c.Name);
    const std::vector<float> src = PinInput(c.Kind, c.W, c.H, 33);
    const TImageRect r = RectOf(c);
    ForEveryPath(
        [&] {
          // Pixels the filter does not write keep -7 and enter the hash, which pins the border of
          // the selection along with the values inside it.
          std::vector<float> dst(src.size(), -7.0f);
          TBilateralRows rows;
          rows.Guide = src.data();
          rows.Src[0] = src.data();
          rows.Dst[0] = dst.data();
          rows.Count = 1;
          rows.Width = c.W;
          rows.Height = c.H;
          rows.X0 = r.Left;
          rows.X1 = r.Right;
          rows.Kernel = &kernel;
          // ParallelRows takes an exclusive end, hence Bottom + 1, while X1 is the last column
          // itself. Source and target are separate buffers, so no block reads rows that another
          // has already filtered.
          ParallelRows(r.Top, r.Bottom + 1, [&](int f, int e) { BilateralRows(rows, f, e); });
          return PlaneHash(dst);
        },
        pinned[i]);
  }
}

// The SSE rows against their plain twin: one plane guided by itself and three planes
// with a guide of their own, selections whose inner part is 0..9 pixels wide from an odd
// start, and planes holding zeros of both signs, the largest float, infinity, no-data and
// NaN next to noise.
TEST(BilateralTwins, SseRowsEqualPlainRows) {
  constexpr int w = 40, h = 17;
  // Window radius 4; a negative threshold, where no neighbour counts, as well.
  const TBilateralKernel kernels[] = {MakeBilateralKernel(900.0, 2.0, 0.5), MakeBilateralKernel(-3.0, 2.0, 0.5)};
  // The selections below are laid out for an inner part that begins at column 4. A change in how
  // the kernel picks its window would quietly move them off that border, so the radius is checked
  // first.
  ASSERT_EQ(kernels[0].WindowRadius, 4);
  ASSERT_EQ(kernels[1].WindowRadius, 4);
  std::mt19937 rng(13);
  for (const auto &special : TwinSpecials) {
    std::vector<float> planes[4];
    for (unsigned p = 0; p < 4; ++p) {
      planes[p] = PinInput(Fill::Noise, w, h, 50 + p);
      if (!special.empty())
        for (float &x : planes[p])
          if (rng() % 9 == 0)
            x = special[rng() % special.size()];
    }
    for (const TBilateralKernel &kernel : kernels)
      for (const int count : {1, 3})
        for (const int x0 : {0, 3, 5})
          for (const int inner : {0, 1, 3, 4, 5, 8, 9}) {
            SCOPED_TRACE(::testing::Message() << "special " << special.size() << ", planes " << count << ", from " << x0
                                              << ", inner " << inner);
            std::vector<float> plain[3], sse[3];
            TBilateralRows rows;
            // Plane 3 is itself never filtered: it is the guide when three planes are, while a
            // single plane guides itself.
            rows.Guide = count == 1 ? planes[0].data() : planes[3].data();
            rows.Count = count;
            rows.Width = w;
            rows.Height = h;
            rows.X0 = x0;
            // With inner 4: from 0 the last column is 7, so the border columns 0..3 come with four
            // inner ones; from 5 it is 8, which again makes four. From 5 with inner 0 it is 4,
            // before the start, and the selection is empty.
            rows.X1 = 4 + inner - 1 + (x0 % 2); // the inner columns start at 4
            rows.Kernel = &kernel;
            for (int run = 0; run < 2; ++run) {
              std::vector<float> *out = run == 0 ? plain : sse;
              for (int p = 0; p < count; ++p) {
                out[p].assign(planes[p].size(), -7.0f);
                rows.Src[static_cast<std::size_t>(p)] = planes[p].data();
                rows.Dst[static_cast<std::size_t>(p)] = out[p].data();
              }
              (run == 0 ? BilateralRowsPlain : BilateralRowsSse)(rows, 0, h);
            }
            // Compared by hash because == on floats would call two identical NaNs different and
            // zeros of opposite sign equal.
            for (int p = 0; p < count; ++p)
              ASSERT_EQ(PlaneHash(sse[p]), PlaneHash(plain[p])) << "plane " << p;
          }
  }
}

// The command: grey, colour guided by green, a guide of its own, in place, and kernels
// from pure Gauss to pure Cauchy.
TEST_F(PinnedFilterTest, BilateralCommand) {
  constexpr int w = 45, h = 38;
  struct Case {
    const char *name;
    int planes;
    bool inPlace;
    double threshold, radius, f;
    std::uint64_t hash;
  };
  // The two grey cases with default settings carry one hash: filtering in place must give the same
  // picture as filtering into slot 2. The colour cases differ in radius and f, so their hashes
  // cannot be compared.
  const Case cases[] = {
      {"grey defaults", 1, false, 600.0, 3.25, 0.5, 0xca62ae8bb3ed69f0},
      {"grey pure Gauss", 1, false, 900.0, 2.0, 0.0, 0xf948aefae386489a},
      {"grey pure Cauchy, window 15", 1, false, 400.0, 6.0, 1.0, 0x4877095ee1b568ee},
      {"grey in place", 1, true, 600.0, 3.25, 0.5, 0xca62ae8bb3ed69f0},
      {"colour", 3, false, 600.0, 2.5, 0.3, 0x3258d5cb2c5e6cf1},
      {"colour in place", 3, true, 600.0, 1.0, 0.5, 0x931b70f86a0e0802},
  };
  const std::vector<float> planes[3] = {PinInput(Fill::Noise, w, h, 4), PinInput(Fill::NoDataRuns, w, h, 5),
                                        PinInput(Fill::NaNs, w, h, 6)};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ForEveryPath(
        [&] {
          MakeImage(1, w, h, c.planes, [&](int x, int y, int p) { return planes[p - 1][At(w, x, y)]; });
          // Slot 2 starts as -5 throughout, so a pixel the command fails to write shows in the
          // hash.
          MakeImage(2, w, h, c.planes, [](int, int, int) { return -5.0f; });
          const int target = c.inPlace ? 1 : 2;
          EXPECT_TRUE(ApplyBilateralNoiseFilter(1, target, false, c.threshold, c.radius, c.f, target));
          return SlotPixelHash(target);
        },
        c.hash);
  }
}

// ---- Gaussian blurs ----

// The recursive Gaussian at sigma 0.7 and 2 and a large radius, blended and not, and the
// direct separable one with 15 and 5 taps.
TEST_F(PinnedFilterTest, GaussBlurs) {
  struct Blur {
    const char *name;
    bool recursive;
    float radius;
    int strength;
  };
  // The recursive radius is sigma * 1.49, so sigma 2 is passed as 2.98, and radius 20 stands for a
  // sigma of about 13.4. The strength of the separable entries is not passed on to their call.
  const Blur blurs[] = {
      {"recursive sigma 0.7", true, 0.7f * 1.49f, 100},
      {"recursive sigma 2", true, 2.0f * 1.49f, 100},
      {"recursive radius 20, strength 70", true, 20.0f, 70},
      {"separable 15 taps", false, 3.0f, 100},
      {"separable radius 1", false, 1.0f, 100},
  };
  // Rows are the cases, columns the blurs. The array bound rejects a hash too many, but a missing
  // one would be filled with 0 and show up only when the test runs. All five are equal for all
  // no-data and for 1 x 1.
  const std::uint64_t pinned[][std::size(blurs)] = {
      {0x7b73d6564dcbe9ad, 0x11baa3d8295d81d6, 0x75c4a1b96513b799, 0xd685efcedbedc9c8, 0xc8d3fde5896aa73c},
      {0x99096bddad5d8b62, 0x1fd99e450729e21, 0x153465316a733a99, 0x3d6443b388531944, 0x1bbe276d7242852},
      {0x40b81b8efd470468, 0x85d1512a1f5ab237, 0x1df2849d477c18a9, 0x6279862095500c75, 0x3d9e9c19f6abb3ae},
      {0xe866dc312c8142c1, 0xe866dc312c8142c1, 0xe866dc312c8142c1, 0xe866dc312c8142c1, 0xe866dc312c8142c1},
      {0x2bf74139a58fc697, 0x4c2df7ae0fd830a2, 0x42f9356913f2cd37, 0xfe1b4842b61e1f31, 0x9464edea7e407d99},
      {0x12b80d47574b6396, 0x369618cd2a28c672, 0x1eb2d151fbc88a87, 0xf7d373b4a2e63da9, 0xe90aba5657afb876},
      {0x3bfedab74e9c9b5d, 0x3bfedab74e9c9b5d, 0x3bfedab74e9c9b5d, 0x3bfedab74e9c9b5d, 0x3bfedab74e9c9b5d},
      {0x7dd7bfa67c7e5b90, 0x382a9a688c41ccb0, 0x44deb230dc14dcb4, 0xedd82e5cea48a5e3, 0x26cdff9b33c77156},
      {0xe6db49b397eb2e3b, 0x9c2cefe252a47ce, 0x4d449dc23d93c75d, 0x3e10eadc79e09282, 0x48a4e8738f00c98f},
      {0xc1b2fdd6dd455eba, 0xefc9ef5c2dc9e0c8, 0x9e62094f9909847f, 0x5771d7b91ff56a22, 0x3c21dcce4c718764},
      {0x56041973ffec2209, 0x72cd9fba6f659d80, 0xea6c7b4113e1ef0a, 0x7959b1214fdbe80f, 0xd75ac153ee092a76},
      {0x2110222485cd066, 0xaa21096280f5ccfb, 0xd315ab231871bb35, 0xb58151a7975f1ee4, 0x1df8d2e1dc5d3ced},
      {0x6d574648be4976ec, 0x8aa029c103cd0404, 0xfc9bb240f3ad25cc, 0xd34711c8dfa889bf, 0x7426a59258ed59f3},
      {0xa5e4bcbdeee2d719, 0x918fa5ab21298b1a, 0x4f03292599c1b4d8, 0x354f12adac13b8eb, 0xce9bc2b3e026885d},
  };
  static_assert(std::size(pinned) == std::size(PinCases));
  for (std::size_t i = 0; i < std::size(PinCases); ++i) {
    const TPinCase &c = PinCases[i];
    SCOPED_TRACE(c.Name);
    const std::vector<float> src = PinInput(c.Kind, c.W, c.H, 34);
    const TImageRect r = RectOf(c);
    for (std::size_t b = 0; b < std::size(blurs); ++b) {
      SCOPED_TRACE(blurs[b].name);
      ForEveryPath(
          [&] {
            MakeImage(1, c.W, c.H, 1, [&](int x, int y, int) { return src[At(c.W, x, y)]; });
            MakeImage(2, c.W, c.H, 1, [](int, int, int) { return -5.0f; });
            const bool done = blurs[b].recursive ? ApplyRecursiveGauss(1, 2, 0, r.Left, r.Right, r.Top, r.Bottom,
                                                                       blurs[b].radius, false, 0, blurs[b].strength, "")
                                                 : ApplySeparableGauss(1, 2, 0, r.Left, r.Right, r.Top, r.Bottom,
                                                                       blurs[b].radius, false, 0, "");
            EXPECT_TRUE(done);
            // The return value is checked on its own here, so the hash holds the pixels alone. The
            // Larson-Sekanina and JPEG tests fold it into the lowest bit, which is why the all
            // no-data image ends in c1 here and in c0 there.
            return SlotPixelHash(2);
          },
          pinned[i][b]);
    }
  }
}

// Colour, in place and into another image, both blurs.
TEST_F(PinnedFilterTest, GaussBlursOnColour) {
  constexpr int w = 53, h = 35;
  const std::vector<float> planes[3] = {PinInput(Fill::Noise, w, h, 7), PinInput(Fill::NoDataRuns, w, h, 8),
                                        PinInput(Fill::NaNs, w, h, 9)};
  // Rows are recursive and separable, columns another image and in place. The recursive blur has
  // two different hashes; the separable one has the same hash twice, so there the choice of target
  // must make no difference.
  const std::uint64_t pinned[2][2] = {{0x36b8b62cb1ebcac, 0xe90341ab6e0de732},
                                      {0x9880e6b5d806f5be, 0x9880e6b5d806f5be}};
  for (const bool recursive : {true, false})
    for (const bool inPlace : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "recursive " << recursive << ", in place " << inPlace);
      ForEveryPath(
          [&] {
            // Made anew for each run, as the in-place runs overwrite their source.
            MakeImage(1, w, h, 3, [&](int x, int y, int p) { return planes[p - 1][At(w, x, y)]; });
            MakeImage(2, w, h, 3, [](int, int, int) { return -5.0f; });
            const int target = inPlace ? 1 : 2;
            const bool done = recursive ? ApplyRecursiveGauss(1, target, 0, 0, w - 1, 0, h - 1, 2.5f, false, 0, 100, "")
                                        : ApplySeparableGauss(1, target, 0, 0, w - 1, 0, h - 1, 2.5f, false, 0, "");
            EXPECT_TRUE(done);
            return SlotPixelHash(target);
          },
          pinned[recursive ? 0 : 1][inPlace ? 1 : 0]);
    }
}
