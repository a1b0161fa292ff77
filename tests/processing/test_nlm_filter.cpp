// The non-local-means filter: exact agreement with a plain loop of its definition, the same
// bits on any number of workers and in both kernel twins, the worker count, the Y = 0 and
// flat-plane cases, the prepared input without no-data, the interrupt with the low-pass
// added back, and the dialog hidden while the workers run.
#include "processing/NlmFilter.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/StarFilters.h"
#include "support/noise_plane.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// Slots, the integer cache, the stop flags, the kernel switch and the worker count are globals.
// They are cleared before and after a test so that one stopped or reconfigured run cannot change
// the next.
class NlmTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetIntBild();
    AbortRequested = StopRequested = false;
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetShellHooks();
    ResetIntBild();
    ResetAllSlots();
    AbortRequested = StopRequested = false;
  }
};

// Stars on a gradient with noise; a few values far apart so that patch sums grow large.
float Scene(int x, int y, int p, unsigned seed) {
  // The generator is seeded from the pixel's own coordinates, plane and seed, so a value does not
  // depend on the order in which pixels are asked for, and a second call gives the same number.
  std::mt19937 rng(seed * 7919u + static_cast<unsigned>(x * 131 + y * 977 + p * 31));
  std::normal_distribution<float> noise(0.0f, 30.0f);
  float v = 1000.0f + 3.0f * x + 2.0f * y + noise(rng);
  // A star sits in each 23 by 19 tile: dx and dy are both 0 where x % 23 is 11 and y % 19 is 9,
  // and there the peak adds the full 20000.
  const float dx = static_cast<float>(x % 23) - 11.0f, dy = static_cast<float>(y % 19) - 9.0f;
  v += 20000.0f * std::exp(-(dx * dx + dy * dy) / 3.0f);
  return v + 50.0f * p;
}

void MakeScene(int slot, int w, int h, int planes, unsigned seed) {
  MakeImage(slot, w, h, planes, [seed](int x, int y, int p) { return Scene(x, y, p, seed); });
  UpdateMinMax(slot);
}

// Comparing bytes is stricter than comparing floats: 0.0 and -0.0 count as different, while
// identical NaNs count as equal. The size test comes first so that memcmp stays inside both
// buffers.
bool SameBits(const Plane &a, const Plane &b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Covers the whole output image with inclusive bounds taken from the output slot, so that slot
// must be filled before this is called. Tests that want a smaller block narrow the fields
// afterwards.
TNLMParams Block(int in, int out, int p, int s, int strength) {
  TNLMParams params;
  params.InputSlot = in;
  params.OutputSlot = out;
  params.FirstColumn = 0;
  params.LastColumn = SlotImage[static_cast<size_t>(out)].Width - 1;
  params.FirstRow = 0;
  params.LastRow = SlotImage[static_cast<size_t>(out)].Height - 1;
  params.PatchRadius = p;
  params.SearchRadius = s;
  params.Strength = strength;
  return params;
}

// The filter written out pixel by pixel as its definition reads, on the cache the run left.
Plane Reference(int in, int out, int plane, int p, int s, int strength, const Plane &before) {
  // Radii outside the limits are pulled in, not refused: a patch radius of 9 runs as 5 and a
  // search radius of 1 as 2. The expected image only matches if the filter clamps in the same way.
  p = std::clamp(p, 1, 5);
  s = std::clamp(s, 2, 12);
  const FIT &o = SlotImage[static_cast<size_t>(out)];
  const int w = o.Width, h = o.Height;
  const auto q = static_cast<size_t>(plane);
  // Distances come from the integer cache, while the averaged values below come from the float
  // input. This function must therefore run after ApplyNLMFilter has filled the cache and before
  // anything resets it.
  const std::vector<std::uint16_t> &c = *IntBildCache.Data[q];
  const Plane &input = SlotImage[static_cast<size_t>(in)].Planes[q];
  const FIT &src = SlotImage[static_cast<size_t>(in)];
  const double x0 = (static_cast<double>(src.MaxValue) - src.MinValue) * 0.01 + IntBildCache.Noise[q];
  const double hh = strength * 0.01;
  // Strength is a percentage that enters squared: 50 gives hh = 0.5 and y = x0 * x0 / 8, while 0
  // gives y = 0 and leads to the exact-match branch.
  const double y = x0 * x0 / 2 * hh * hh;
  const double scale = IntBildCache.Scale[q];
  const auto &table = NlmWeightTable();
  Plane result = before;
  for (int yy = 0; yy < h; ++yy)
    for (int xx = 0; xx < w; ++xx) {
      // The patch shrinks at the borders, symmetrically in x but separately above and below in y.
      // With p = 2 at xx = 1, yy = 0 in a 48 x 48 image, px is 1, pa is 0 and pb is 2, so m = 3 *
      // 3 = 9 pixels.
      const int px = std::min({p, xx, w - 1 - xx}), pa = std::min(p, yy), pb = std::min(p, h - 1 - yy);
      const int m = (2 * px + 1) * (pa + pb + 1);
      // Turns a raw patch sum into a position in the weight table. Dividing by m makes patches of
      // different size comparable, and dividing by scale squared takes the cache levels back to
      // image units.
      const double g = 81.915 / (y * m * scale * scale);
      // With y = 0 the division above has no finite result. Such a pixel is averaged only with
      // patches that are identical in the cache, each at weight 1.
      const bool exact = !(y > 0) || !std::isfinite(g);
      std::vector<std::int64_t> d;
      std::vector<float> v;
      // The offsets are limited so that the whole shifted patch stays inside the image. At xx = 0
      // px is 0, so dx starts at 0 and no column left of the image is read.
      for (int dy = std::max(-s, pa - yy); dy <= std::min(s, h - 1 - yy - pb); ++dy)
        for (int dx = std::max(-s, px - xx); dx <= std::min(s, w - 1 - xx - px); ++dx) {
          if (dx == 0 && dy == 0)
            continue;
          std::int64_t sum = 0;
          for (int j = -pa; j <= pb; ++j)
            for (int i = -px; i <= px; ++i) {
              // The sum needs 64 bits: 121 pixels that differ by 13000 levels give 20,449,000,000,
              // far beyond a 32-bit integer.
              const std::int64_t a = c[static_cast<size_t>((yy + j) * w + xx + i)];
              const std::int64_t b = c[static_cast<size_t>((yy + dy + j) * w + xx + dx + i)];
              sum += (a - b) * (a - b);
            }
          d.push_back(sum);
          v.push_back(input[static_cast<size_t>((yy + dy) * w + xx + dx)]);
        }
      const float centre = input[static_cast<size_t>(yy * w + xx)];
      double cw = 1.0;
      if (!exact) {
        // Starts just past the table's last usable index, so a pixel without any neighbour takes
        // the tiny fallback weight below instead of reading the table.
        double ci = 2041.0;
        if (!d.empty())
          ci = static_cast<double>(*std::min_element(d.begin(), d.end())) * g;
        // The pixel itself would always match perfectly, so it gets the weight of its best
        // neighbour instead of 1. If even that neighbour lies past index 2040, no other one counts
        // either, and the result falls back to the centre value.
        cw = ci <= 2040.0 ? table[static_cast<size_t>(std::nearbyint(ci))] : 1.53e-11;
      }
      double sw = cw, swv = cw * centre;
      bool added = false;
      for (size_t k = 0; k < d.size(); ++k) {
        double wt;
        if (exact) {
          if (d[k] != 0)
            continue;
          wt = 1.0;
        } else {
          const double index = static_cast<double>(d[k]) * g;
          // Written as a negated comparison so that a NaN is dropped too. The highest index that
          // can pass is 2040, so the table must hold at least 2041 entries.
          if (!(index <= 2040.0))
            continue;
          wt = table[static_cast<size_t>(std::nearbyint(index))];
        }
        sw += wt;
        swv += wt * v[k];
        added = true;
      }
      // Without a contributing neighbour the centre is copied as it is, because multiplying by the
      // weight and dividing again could change its last bit.
      result[static_cast<size_t>(yy * w + xx)] = added && sw > 0 ? static_cast<float>(swv / sw) : centre;
    }
  return result;
}

// The radii and strength go to the filter unclamped. Sse = false forces the plain kernels, so
// equal parameters can be run through both twins.
struct Case {
  int P, S, Strength;
  bool Sse;
};

class NlmDefinitionTest : public NlmTest, public ::testing::WithParamInterface<Case> {};

TEST_P(NlmDefinitionTest, FastFilterEqualsThePlainDefinition) {
  const Case c = GetParam();
  ForcePlainPaths(!c.Sse);
  MakeScene(1, 48, 48, 1, 3);
  ASSERT_TRUE(CopySlot(1, 2));
  UpdateMinMax(2);
  const Plane before = SlotImage[2].Planes[1];
  TNLMParams params = Block(1, 2, c.P, c.S, c.Strength);
  ASSERT_TRUE(ApplyNLMFilter(params));
  // Reference reads the cache of the last run, so the test first makes sure that this cache was
  // built from slot 1.
  ASSERT_EQ(IntBildCache.ImageNumber, 1);
  const Plane expected = Reference(1, 2, 1, c.P, c.S, c.Strength, before);
  const Plane &got = SlotImage[2].Planes[1];
  int differing = 0;
  // Counts differing pixels bit by bit instead of stopping at the first, so a failure shows
  // whether one border pixel or the whole plane is off.
  for (size_t i = 0; i < got.size(); ++i)
    differing += std::memcmp(&got[i], &expected[i], sizeof(float)) != 0;
  EXPECT_EQ(differing, 0);
  // Guards against agreement that proves nothing, where the filter and the reference both just
  // return the input.
  if (c.Strength > 0)
    EXPECT_FALSE(SameBits(got, before)) << "the filter changed nothing";
  else
    EXPECT_TRUE(SameBits(got, before)) << "strength 0 keeps every pixel without an exact match";
}

// The last two cases lie outside the limits and run as radii 1, 2 and 5, 12. Strength 0 covers the
// exact-match branch, and the 2, 7 and 5, 12 settings run in both twins.
INSTANTIATE_TEST_SUITE_P(Radii, NlmDefinitionTest,
                         ::testing::Values(Case{1, 2, 50, true}, Case{2, 7, 100, true}, Case{2, 7, 100, false},
                                           Case{5, 12, 200, true}, Case{5, 12, 200, false}, Case{3, 4, 0, true},
                                           Case{0, 1, 80, true}, Case{9, 30, 120, false}));

TEST_F(NlmTest, SameBitsOnOneTwoAndFourWorkersAndInBothTwins) {
  MakeScene(1, 203, 71, 3, 5);
  // Planes are numbered from 1, so element 0 stays empty. The first configuration fills the others
  // and the five later ones are compared with it.
  Plane first[4];
  bool haveFirst = false;
  for (bool sse : {true, false})
    for (int workers : {1, 2, 4}) {
      ForcePlainPaths(!sse);
      SetParallelWorkerCount(workers);
      // Dropping the cache makes each configuration fill it anew, so the filling is compared
      // across workers and twins as well as the filtering.
      ResetIntBild();
      if (IsUsedSlot(2))
        ReleaseSlot(2);
      ASSERT_TRUE(CopySlot(1, 2));
      TNLMParams params = Block(1, 2, 2, 5, 120);
      params.FirstColumn = 3; // a block that does not start at the edge
      // The image has 71 rows, so rows 66 to 70 lie below the block; together with columns 0 to 2
      // they must keep the source values checked at the end.
      params.LastRow = 65;
      ASSERT_TRUE(ApplyNLMFilter(params));
      for (int p = 1; p <= 3; ++p) {
        if (!haveFirst) {
          first[p] = SlotImage[2].Planes[static_cast<size_t>(p)];
        } else {
          EXPECT_TRUE(SameBits(first[p], SlotImage[2].Planes[static_cast<size_t>(p)]))
              << "plane " << p << " sse " << sse << " workers " << workers;
        }
      }
      haveFirst = true;
    }
  // Outside the block the output is untouched.
  EXPECT_EQ(first[1][0], SlotImage[1].Planes[1][0]);
  EXPECT_EQ(first[1][static_cast<size_t>(70 * 203 + 100)], SlotImage[1].Planes[1][70 * 203 + 100]);
}

TEST_F(NlmTest, KernelTwinsGiveTheSameSums) {
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> level(0, 13000);
  const int w = 60, h = 30, s = 12;
  std::vector<std::uint16_t> cache(static_cast<size_t>(w * h));
  for (auto &v : cache)
    v = static_cast<std::uint16_t>(level(rng));
  const int side = 2 * s + 1, offsets = side * side;
  // The search window has 25 x 25 = 625 offsets. Both arrays start equal and are not reset between
  // columns, so the kernels are compared as running updates and not only as single steps.
  std::vector<std::uint32_t> a(static_cast<size_t>(offsets), 1000000000u), b = a;
  for (int x = 1; x < w; ++x) {
    TNlmRowEntry e{cache.data(), w, h, s, 10, x, 2, a.data()};
    NlmUpdateRowPlain(e);
    // Only the destination changes; both kernels see the same cache, row and column.
    e.RowSums = b.data();
    NlmUpdateRowSse(e);
    ASSERT_EQ(a, b) << "column " << x;
  }
  // Running sums beyond 32 bits: 121 rows of the largest row sums.
  std::vector<std::int64_t> plain(static_cast<size_t>(offsets), 0), sse = plain;
  // A patch of radius 5 is 11 columns wide, so one row sum reaches 11 * 13000 * 13000 =
  // 1,859,000,000. That still fits 32 bits, but adding it 121 times does not.
  std::vector<std::uint32_t> big(static_cast<size_t>(offsets), 11u * 13000u * 13000u);
  for (int k = 0; k < 121; ++k) {
    NlmAccumulatePlain(plain.data(), big.data(), offsets, 1);
    NlmAccumulateSse(sse.data(), big.data(), offsets, 1);
  }
  // Sign -1 takes one row out again, so both totals end at 121 - 1 = 120 row sums.
  NlmAccumulatePlain(plain.data(), big.data(), offsets, -1);
  NlmAccumulateSse(sse.data(), big.data(), offsets, -1);
  EXPECT_EQ(plain, sse);
  EXPECT_EQ(plain[0], 120LL * 11 * 13000 * 13000);
}

TEST_F(NlmTest, PatchSumsBeyondThirtyTwoBitsMatchTheDefinition) {
  // A checkerboard of the cache's extremes: patch distances of 121 x 13000^2.
  MakeImage(1, 40, 40, 1, [](int x, int y, int) { return ((x + y) % 2) ? 60000.0f : 0.0f; });
  UpdateMinMax(1);
  ASSERT_TRUE(CopySlot(1, 2));
  // On a pure checkerboard, full-size patches have just two possible distances, none or the
  // maximum. The odd pixel adds values in between and must go into both slots so that input and
  // output still agree.
  SlotImage[2].Planes[1][5 * 40 + 5] = 30000.0f; // one odd pixel in the input
  SlotImage[1].Planes[1][5 * 40 + 5] = 30000.0f;
  UpdateMinMax(1);
  UpdateMinMax(2);
  const Plane before = SlotImage[2].Planes[1];
  TNLMParams params = Block(1, 2, 5, 12, 400);
  ASSERT_TRUE(ApplyNLMFilter(params));
  EXPECT_TRUE(SameBits(SlotImage[2].Planes[1], Reference(1, 2, 1, 5, 12, 400, before)));
}

TEST_F(NlmTest, ComputingAgainGivesTheSameImage) {
  MakeScene(1, 70, 30, 1, 12);
  ASSERT_TRUE(CopySlot(1, 2));
  TNLMParams params = Block(1, 2, 2, 5, 100);
  ASSERT_TRUE(ApplyNLMFilter(params));
  const Plane first = SlotImage[2].Planes[1];
  // The output now holds filtered pixels. An equal result shows that the second run reads slot 1
  // again and does not filter its own output.
  ASSERT_TRUE(ApplyNLMFilter(params));
  EXPECT_TRUE(SameBits(first, SlotImage[2].Planes[1]));
}

TEST_F(NlmTest, WorkerCountFollowsTheSpan) {
  SetParallelWorkerCount(8);
  // The arguments are the first and last column, both included. With eight workers set, 51 columns
  // stay on one worker and 52 go to four; a lower setting wins over that.
  EXPECT_EQ(NlmWorkerCount(10, 60), 1); // 51 columns
  EXPECT_EQ(NlmWorkerCount(10, 61), 4);
  SetParallelWorkerCount(2);
  EXPECT_EQ(NlmWorkerCount(0, 1000), 2);
  SetParallelWorkerCount(1);
  EXPECT_EQ(NlmWorkerCount(0, 1000), 1);
}

// Covers the inputs where the weight formula can lose its divisor: strength 0 makes y zero, and a
// constant plane has no value range, which leaves only the cache's noise figure in x0.
TEST_F(NlmTest, StrengthZeroAndFlatPlanesStayFinite) {
  struct Flat {
    const char *Name;
    std::function<float(int, int, int)> F;
    int Strength;
    bool Constant;
  };
  const Flat cases[] = {
      {"strength 0 on a scene", [](int x, int y, int p) { return Scene(x, y, p, 1); }, 0, false},
      {"constant plane", [](int, int, int) { return 500.0f; }, 100, true},
      {"constant plane at strength 0", [](int, int, int) { return 7.0f; }, 0, true},
  };
  for (const Flat &c : cases) {
    MakeImage(1, 64, 20, 1, c.F);
    UpdateMinMax(1);
    ASSERT_TRUE(CopySlot(1, 2));
    TNLMParams params = Block(1, 2, 2, 4, c.Strength);
    ASSERT_TRUE(ApplyNLMFilter(params)) << c.Name;
    for (size_t i = 0; i < SlotImage[2].Planes[1].size(); ++i) {
      const float v = SlotImage[2].Planes[1][i];
      ASSERT_TRUE(std::isfinite(v)) << c.Name << " at " << i;
      if (c.Constant) {
        // Averaging equal values must give back exactly that value, so no tolerance is allowed
        // here.
        ASSERT_EQ(v, SlotImage[1].Planes[1][i]) << c.Name;
      }
    }
    ReleaseSlot(2);
  }
}

TEST_F(NlmTest, PreparedInputHasNoNoDataAndTheOutputIsValid) {
  MakeScene(1, 70, 30, 1, 2);
  for (int x = 10; x < 20; ++x)
    SlotImage[1].Planes[1][static_cast<size_t>(12 * 70 + x)] = NoData;
  UpdateMinMax(1);
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(PrepareNLMInput(1));
  // The filled copy must have a slot of its own; landing in 1 or 2 would overwrite the source or
  // the output.
  ASSERT_GT(NLMInputSlot, 2);
  EXPECT_FALSE(HasTransparentPixels(NLMInputSlot));
  TNLMParams params = Block(1, 2, 2, 5, 100);
  ASSERT_TRUE(ApplyNLMFilter(params));
  // The parameters still name slot 1, yet the cache belongs to the prepared copy: the filter
  // switches to that copy by itself when one exists for the input.
  EXPECT_EQ(IntBildCache.ImageNumber, NLMInputSlot);
  for (size_t i = 0; i < SlotImage[2].Planes[1].size(); ++i) {
    const float v = SlotImage[2].Planes[1][i];
    ASSERT_TRUE(IsValid(v) && std::isfinite(v)) << v << " at " << i;
  }
  // Preparing again frees the old copy first.
  const int old = NLMInputSlot;
  ASSERT_TRUE(PrepareNLMInput(1));
  EXPECT_TRUE(IsUsedSlot(NLMInputSlot));
  // The new copy may land in the slot just freed, so the old number may be in use again only if it
  // is also the new one.
  EXPECT_TRUE(old == NLMInputSlot || !IsUsedSlot(old));
}

// One worker makes LastFinished[0] speak for the whole block. The complete run into slot 3
// supplies the values that the finished column of the stopped run must reach.
TEST_F(NlmTest, InterruptAddsTheLowPassOnlyToFinishedColumns) {
  SetParallelWorkerCount(1);
  MakeScene(1, 90, 40, 1, 4);
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(CopySlot(1, 3));
  TNLMParams full = Block(1, 3, 2, 4, 100);
  full.SmoothGradients = true;
  ASSERT_TRUE(ApplyNLMFilter(full));
  ASSERT_GT(FilterHelperSlot, 0);
  ASSERT_GT(NLMHighPassSlot, 0);
  // The split: the high-pass is the image less its low-pass, the low-pass a blur of it.
  for (size_t i = 0; i < SlotImage[1].Planes[1].size(); i += 7) {
    ASSERT_EQ(SlotImage[static_cast<size_t>(NLMHighPassSlot)].Planes[1][i],
              SlotImage[1].Planes[1][i] - SlotImage[static_cast<size_t>(FilterHelperSlot)].Planes[1][i]);
  }
  EXPECT_NE(SlotImage[static_cast<size_t>(FilterHelperSlot)].Planes[1], SlotImage[1].Planes[1]);
  // A stop that is already set ends each worker after its first column.
  AbortRequested = true;
  TNLMParams stopped = Block(1, 2, 2, 4, 100);
  stopped.SmoothGradients = true;
  // A stopped run still reports success, since its finished columns are valid output.
  ASSERT_TRUE(ApplyNLMFilter(stopped));
  ASSERT_EQ(stopped.LastFinished[0].load(), 0);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 90; ++x) {
      const size_t i = static_cast<size_t>(y * 90 + x);
      // Column 0 must equal the complete run, low-pass included. The other columns must hold the
      // original pixels, neither the bare high-pass nor an image with the low-pass added twice.
      const float expected = x == 0 ? SlotImage[3].Planes[1][i] : SlotImage[1].Planes[1][i];
      ASSERT_EQ(SlotImage[2].Planes[1][i], expected) << x << "," << y;
    }
}

TEST_F(NlmTest, ForeignHelperImageIsNotTakenAsTheLowPass) {
  MakeScene(1, 60, 20, 1, 6);
  ASSERT_TRUE(CopySlot(1, 2));
  ASSERT_TRUE(CopySlot(1, 3));
  // Another filter left its blurred copy (here: all zeros) in the helper slot.
  MakeImage(4, 60, 20, 1, [](int, int, int) { return 0.0f; });
  // If the zeros were taken as the low-pass, the high-pass would be the whole image and the result
  // would differ from the second run, which has to build its own split.
  FilterHelperSlot = 4;
  TNLMParams a = Block(1, 2, 2, 4, 100);
  a.SmoothGradients = true;
  ASSERT_TRUE(ApplyNLMFilter(a));
  // The same run with no helper at all gives the same image.
  FreeSlot(FilterHelperSlot);
  FreeSlot(NLMHighPassSlot);
  TNLMParams b = Block(1, 3, 2, 4, 100);
  b.SmoothGradients = true;
  ASSERT_TRUE(ApplyNLMFilter(b));
  EXPECT_TRUE(SameBits(SlotImage[2].Planes[1], SlotImage[3].Planes[1]));
}

TEST_F(NlmTest, BadInputNeverCrashes) {
  struct Shape {
    int W, H;
    bool NoDataOnly;
    int FirstColumn, LastColumn;
  };
  // Patch radius 5 and search radius 12 exceed the small shapes, so windows are cut on several
  // sides at once. The last two use a block of one column and one that runs past the right edge.
  const Shape shapes[] = {{50, 1, false, 0, 49}, {1, 30, false, 0, 0}, {3, 3, false, 0, 2}, {2, 2, false, 0, 1},
                          {40, 20, true, 0, 39}, {80, 20, false, 33, 33}, {80, 20, false, 70, 200}};
  for (const Shape &s : shapes) {
    MakeImage(1, s.W, s.H, 1, [&](int x, int y, int) { return s.NoDataOnly ? NoData : Scene(x, y, 1, 2); });
    UpdateMinMax(1);
    ASSERT_TRUE(CopySlot(1, 2));
    TNLMParams params = Block(1, 2, 5, 12, 100);
    params.FirstColumn = s.FirstColumn;
    params.LastColumn = s.LastColumn;
    // The return value is left open on purpose: the filter may refuse such input, but whatever it
    // leaves in the output must pass the checks below.
    ApplyNLMFilter(params);
    for (size_t i = 0; i < SlotImage[2].Planes[1].size(); ++i) {
      const float v = SlotImage[2].Planes[1][i];
      ASSERT_TRUE(std::isfinite(v)) << s.W << "x" << s.H;
      if (s.NoDataOnly) {
        ASSERT_FALSE(IsValid(v));
      }
      const int x = static_cast<int>(i) % s.W;
      if (x < s.FirstColumn || x > s.LastColumn) {
        ASSERT_EQ(v, SlotImage[1].Planes[1][i]);
      }
    }
    ReleaseSlot(2);
  }
}

TEST_F(NlmTest, CacheLevelsAndReset) {
  MakeImage(1, 4, 1, 1, [](int x, int, int) { return x == 3 ? NoData : 100.0f * x; });
  FillIntBild(1, NlmCacheLevels);
  ASSERT_EQ(IntBildCache.ImageNumber, 1);
  const auto &d = *IntBildCache.Data[1];
  EXPECT_EQ(d[0], 0);
  EXPECT_EQ(d[2], static_cast<std::uint16_t>(std::nearbyint(200.0f * IntBildCache.Scale[1] + IntBildCache.Offset[1])));
  EXPECT_LE(d[2], NlmCacheLevels);
  // No-data shares level 0 with the plane's minimum, so the cache alone cannot tell the two apart.
  EXPECT_EQ(d[3], 0); // no-data
  ResetIntBild();
  EXPECT_EQ(IntBildCache.ImageNumber, -1);
  EXPECT_FALSE(IntBildCache.Data[1]);
}

// The dialog: hiding it while the workers run only asks them to stop; the slots go once
// every worker has been joined.
class NlmDialogTest : public NlmTest {
protected:
  // The base set-up runs first because it empties the slots. The filter bodies are installed after
  // the table and the old bodies are cleared, otherwise they would be lost again.
  void SetUp() override {
    NlmTest::SetUp();
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    OperationFinished = true;
    InstallStarAndNlmFilterBodies();
    // A noisy gradient without stars.
    MakeImage(1, 160, 120, 1, [](int x, int y, int) {
      std::mt19937 rng(static_cast<unsigned>(x * 7331 + y * 104729));
      std::normal_distribution<float> noise(0.0f, 40.0f);
      return 1000.0f + 3.0f * x + 2.0f * y + noise(rng);
    });
    UpdateMinMax(1);
    SlotHasWindow[1] = true;
    Hooks().activeWindowSlot = [] { return 1; };
    Hooks().showImageWindow = [](int slot) { SlotHasWindow[static_cast<size_t>(slot)] = true; };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
  }
  void TearDown() override {
    // The dialog is reset while its slots and hooks still exist; the base tear-down removes those
    // last.
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    OperationFinished = true;
    NlmTest::TearDown();
  }
};

TEST_F(NlmDialogTest, HidingWhileWorkersRunFreesOnlyAfterTheJoin) {
  // Index 300 is row 1, column 140 of the 160-pixel-wide image.
  SlotImage[1].Planes[1][300] = NoData; // the dialog prepares the filled input
  ASSERT_TRUE(FilterRun().StartFilterFunction(20, "NLM Rauschfilter"));
  const int work = FilterRun().WorkSlot;
  ASSERT_GT(NLMInputSlot, 0);
  // Smooth gradients are switched on so that the run also creates the low-pass and high-pass
  // slots, whose release is checked at the end.
  FunktionDefTable[20].CheckBoxes[0].Checked = true;
  FilterRun().Checks[0] = true; // "Glatte Verläufe"
  int waits = 0;
  // ComputeClick calls this hook while it waits for the workers, so the form is hidden from inside
  // the running computation. The counter makes that happen only on the first wait.
  Hooks().waitProcessingMessages = [&](int) {
    if (++waits == 1)
      FilterRun().FormHide();
  };
  FilterRun().ComputeClick();
  EXPECT_GE(waits, 1);
  EXPECT_FALSE(FilterRun().Visible);
  EXPECT_FALSE(IsUsedSlot(work));
  EXPECT_EQ(NLMInputSlot, -1);
  EXPECT_EQ(NLMHighPassSlot, -1);
  EXPECT_EQ(FilterHelperSlot, -1);
  EXPECT_EQ(IntBildCache.ImageNumber, -1);
}

TEST_F(NlmDialogTest, ComputeFiltersTheWorkImage) {
  ASSERT_TRUE(FilterRun().StartFilterFunction(20, "NLM Rauschfilter"));
  const int work = FilterRun().WorkSlot;
  FilterRun().ComputeClick();
  EXPECT_TRUE(FilterRun().Computed);
  EXPECT_FALSE(SameBits(SlotImage[static_cast<size_t>(work)].Planes[1], SlotImage[1].Planes[1]));
  // A noisy flat area comes out smoother.
  const auto rms = [](const Plane &p, int w) {
    double s = 0, s2 = 0;
    int n = 0;
    for (int y = 100; y < 118; ++y)
      for (int x = 140; x < 158; ++x) {
        const double v = p[static_cast<size_t>(y * w + x)] - 3.0 * x - 2.0 * y;
        s += v;
        s2 += v * v;
        ++n;
      }
    return std::sqrt(s2 / n - (s / n) * (s / n));
  };
  EXPECT_LT(rms(SlotImage[static_cast<size_t>(work)].Planes[1], 160), 0.7 * rms(SlotImage[1].Planes[1], 160));
  FilterRun().OkClick();
  EXPECT_EQ(IntBildCache.ImageNumber, -1);
}

} // namespace
} // namespace quenlith

namespace quenlith {
namespace {

TEST_F(NlmDialogTest, CacheFollowsAColourModelChange) {
  MakeImage(1, 80, 40, 3, [](int x, int y, int p) { return 100.0f * p + 3.0f * x + 5.0f * y + ((x * y) % 7); });
  UpdateMinMax(1);
  ASSERT_TRUE(FilterRun().StartFilterFunction(20, "NLM Rauschfilter"));
  FilterRun().ComputeClick();
  ASSERT_EQ(IntBildCache.ImageNumber, 1);
  // Plane 2 is green now and a chrominance plane after the conversion. Its value range changes,
  // and the cache scale with it, which shows whether the cache was filled again.
  const float rgbScale = IntBildCache.Scale[2];
  // The tool bar converts the source to YUV: the cache is filled again from it.
  RgbToYuv(1);
  FilterRun().ColourSpaceChanged(1, 1);
  EXPECT_EQ(IntBildCache.ImageNumber, 1);
  EXPECT_NE(IntBildCache.Scale[2], rgbScale);
  // The expected scale is built from the plane's minimum and maximum, so these must be brought up
  // to date first. The 0.01 in the divisor keeps a constant plane from dividing by zero.
  UpdateMinMax(1);
  EXPECT_FLOAT_EQ(IntBildCache.Scale[2],
                  static_cast<float>(NlmCacheLevels) / (SlotImage[1].PlaneMax[2] - SlotImage[1].PlaneMin[2] + 0.01f));
}

} // namespace
} // namespace quenlith
