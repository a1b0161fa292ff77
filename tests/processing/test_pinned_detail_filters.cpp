// Whole outputs of the x2 hi-f enlargement and the Larson-Sekanina filter pinned by hashes,
// taken from the code before its faster paths: every path must give the same bytes on 1, 2
// and 8 workers and with the plain paths forced.
#include "processing/Enlarge2xHiF.h"
#include "processing/JpegArtifacts.h"
#include "processing/NlmFilter.h"
#include "processing/StarFilters.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "support/noise_plane.h"
#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::ForEveryPath;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::SlotPixelHash;
using quenlith::testing_support::TPinned;
using Fill = quenlith::testing_support::PinFill;

namespace {

// Fixture of the tests here: it adds the building of the kernel table to the shared set-up for
// pinned outputs. GoogleTest makes a fresh fixture for each TEST_F, so the table is built again
// before each of them.
class PinnedDetailTest : public quenlith::testing_support::PinnedOutputTest {
protected:
  void SetUp() override {
    // Overriding SetUp replaces the base version, and GoogleTest calls only the override. Without
    // this call the shared preparation would be skipped with no word from the compiler.
    PinnedOutputTest::SetUp();
    BuildKernelTable();
  }
};

// Structure worth restoring (bands, a sharp disc edge, a diagonal line) with noise, and a
// fill's specials laid over it; every plane a little different.
std::vector<float> StructureInput(Fill fill, int w, int h, int plane, unsigned seed) {
  // Each plane gets noise of its own from seed + plane: seed 5 gives 6, 7 and 8 for a colour
  // image. The standard fixes what std::mt19937 returns but not how std::uniform_real_distribution
  // turns it into floats, so the hashes also depend on the standard library in use.
  std::mt19937 rng(seed + static_cast<unsigned>(plane));
  std::uniform_real_distribution<float> noise(-3.0f, 3.0f);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double dx = x - 0.47 * w, dy = y - 0.52 * h;
      double value = 40.0;
      // The squared radius is 0.14 of the area: 37 x 29 gives 150.2, a radius of about 12.3. A
      // single row of 21 pixels gets a disc of three, columns 9 to 11, and a 1 x 1 image gets
      // none.
      if (dx * dx + dy * dy < 0.14 * w * h)
        value = 400.0 + 150.0 * std::sin(dy * 0.6 + 0.2 * dx) + 60.0 * plane * std::cos(dx * 0.35);
      // y / 2 is an integer division, so the line moves one column to the right every two rows and
      // is three pixels wide: row 10 has it in columns 9 to 11.
      if (std::abs(x - y / 2 - 5) < 2)
        value += 90.0;
      // One noise value is drawn per pixel, row by row, and the generator then goes on into the
      // fill. A draw added or moved here shifts what follows and changes the hashes.
      v[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
          static_cast<float>(value) + noise(rng);
    }
  quenlith::testing_support::ApplyPinFill(v, w, h, fill, rng, NoData);
  return v;
}

// The image in slot 1 with its minimum and maximum counted.
void MakeSource(Fill fill, int w, int h, int planes, bool yuv, unsigned seed) {
  std::vector<std::vector<float>> values;
  for (int p = 1; p <= planes; ++p)
    values.push_back(StructureInput(fill, w, h, p, seed));
  MakeImage(1, w, h, planes, [&](int x, int y, int p) {
    return values[static_cast<std::size_t>(p - 1)]
                 [static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  });
  // The flag changes this field alone; the pixel values are worked out the same way for either
  // colour model.
  SlotImage[1].ColorModel = yuv ? 1 : 0;
  UpdateMinMax(1);
}

struct TImageCase {
  const char *Name;
  Fill Kind;
  int W, H, Planes;
  bool Yuv;
};

// The place of a case matters twice: it picks the row of hashes in the test and, through i % 5,
// the last argument of the call. A case put in the middle would change that argument for each case
// after it, so new ones belong at the end.
const TImageCase HiFCases[] = {
    {"grey structure", Fill::Noise, 37, 29, 1, false},
    {"colour structure", Fill::Noise, 41, 33, 3, false},
    {"yuv structure", Fill::Noise, 35, 31, 3, true},
    {"no-data runs", Fill::NoDataRuns, 43, 31, 1, false},
    {"colour no-data runs", Fill::NoDataRuns, 39, 27, 3, false},
    {"all no-data", Fill::AllNoData, 19, 17, 1, false},
    {"NaN", Fill::NaNs, 33, 27, 1, false},
    {"ties and zeros", Fill::Ties, 29, 23, 1, false},
    {"1 x 1", Fill::Noise, 1, 1, 1, false},
    {"2 x 7", Fill::Noise, 2, 7, 3, false},
    {"one row", Fill::Noise, 21, 1, 1, false},
    {"just large enough", Fill::Noise, 12, 11, 1, false},
    {"wide rows", Fill::Noise, 263, 45, 1, false},
};

} // namespace

// ---- x2 hi-f enlargement, both modes ----

TEST_F(PinnedDetailTest, Enlarge2xHiF) {
  // [case][mode]. Where the two paths differ, the difference comes from the first x2 pass
  // (the resamplers' own vector twins), not from this routine.
  const TPinned pinned[][2] = {
      {{0xcc5cb8893a0d8101}, {0x4591c6a381f5adc4}},
      {{0x37a9fe785fd8dd22}, {0x895778be9c5f3afd}},
      {{0xc3359586ceeabf79}, {0x87a731455af51231, 0x5a9d1469badd4f90}},
      {{0xbb34b54334190bc2, 0xb124ba4f8524c2d2}, {0xd8df6f5979843684}},
      {{0xa5bc8d4f29aec4a6}, {0x5d661652b57c0056, 0xe128e53cf9888016}},
      {{0xcd00f0e1bf4d2fd8}, {0xcd00f0e1bf4d2fd8}},
      {{0xbf305dfe54d7e531}, {0x843a06b72ba27fa0}},
      {{0xb97845285070e0a0}, {0x42440addb4ebd4ba}},
      {{0xc487ff0924c60a99}, {0x8d066514f7efbac0}},
      {{0xfddaf43a5367d18c}, {0x419009e5f2a6a0a6}},
      {{0x92860ba83064e61b}, {0x106a1db22c8e6648}},
      {{0x5b09ebb0d3b2e6e3, 0xc08a7dbfa77805f9}, {0x6cc7f379ca3be630}},
      {{0xbe138883afdfd7d0}, {0x9d17f62b41ea696f}},
  };
  static_assert(std::size(pinned) == std::size(HiFCases));
  for (std::size_t i = 0; i < std::size(HiFCases); ++i) {
    const TImageCase &c = HiFCases[i];
    SCOPED_TRACE(c.Name);
    // The mode is also the column index into the hashes, which needs both constants to lie in
    // 0..1; a third mode would need a third column.
    for (int mode : {HiFModeTri, HiFModeSinc}) {
      SCOPED_TRACE(::testing::Message() << "mode " << mode);
      ForEveryPath(
          [&] {
            // A run leaves its result in slot 2, so the slots are cleared and the source is
            // rebuilt each time. No path can then start from what the one before it left behind.
            ResetAllSlots();
            MakeSource(c.Kind, c.W, c.H, c.Planes, c.Yuv, 5);
            // EXPECT, not ASSERT: the lambda returns a value, and ASSERT_TRUE contains a plain
            // return that compiles only in a void function.
            EXPECT_TRUE(CopySlot(1, 2));
            // The last argument runs through 4..8 with the case number: case 0 gets 4, case 4 gets
            // 8 and case 7 gets 7 % 5 + 4 = 6.
            const bool ok = Enlarge2xHiF(1, 2, true, mode, 4 + static_cast<int>(i % 5));
            // The result flag flips the lowest bit of the hash, so a wrong return value fails the
            // test even when the pixels are right.
            return SlotPixelHash(2) ^ static_cast<std::uint64_t>(ok);
          },
          pinned[i][mode]);
    }
  }
}

// ---- Larson-Sekanina ----

struct TLarsonCase {
  const char *Name;
  Fill Kind;
  int W, H, Planes;
  TImageRect Rect; // inclusive
  TLarsonParams Params;
};

// The whole image is {0, 0, W - 1, H - 1}. The last case reaches over all four sides: its
// rectangle goes from (-5, -3) to (50, 40) while the last pixel is (36, 28), so the call gets
// coordinates outside the image and has to deal with them itself.
const TLarsonCase LarsonCases[] = {
    {"turned, grey", Fill::Noise, 37, 29, 1, {0, 0, 36, 28}, {17.3f, 12.6f, 2.0f, 0.3, false}},
    {"turned, colour", Fill::Noise, 41, 33, 3, {0, 0, 40, 32}, {20.0f, 15.5f, 0.0f, 0.5, false}},
    {"smoothed, grey", Fill::Noise, 37, 29, 1, {0, 0, 36, 28}, {17.3f, 12.6f, 2.0f, 0.3, true}},
    {"smoothed, large angle", Fill::Noise, 31, 27, 1, {0, 0, 30, 26}, {15.0f, 13.0f, 1.0f, 2.0, true}},
    {"smoothed, small angle", Fill::Noise, 31, 27, 1, {0, 0, 30, 26}, {15.0f, 13.0f, 1.0f, 0.004, true}},
    {"smoothed, colour", Fill::NoDataRuns, 33, 25, 3, {0, 0, 32, 24}, {10.0f, 10.0f, 3.0f, 0.2, true}},
    {"no-data runs", Fill::NoDataRuns, 43, 31, 1, {0, 0, 42, 30}, {21.0f, 15.0f, 0.0f, 0.25, false}},
    {"all no-data", Fill::AllNoData, 19, 17, 1, {0, 0, 18, 16}, {9.0f, 8.0f, 0.0f, 0.25, false}},
    {"NaN", Fill::NaNs, 33, 27, 1, {0, 0, 32, 26}, {16.0f, 13.0f, 1.0f, 0.4, false}},
    {"infinities", Fill::Infinities, 35, 26, 1, {0, 0, 34, 25}, {16.0f, 13.0f, 1.0f, 0.4, true}},
    {"centre on the corner", Fill::Noise, 30, 30, 1, {0, 0, 29, 29}, {0.0f, 0.0f, 0.0f, 0.52, false}},
    {"centre outside", Fill::Noise, 30, 20, 1, {0, 0, 29, 19}, {45.0f, -7.0f, 0.0f, 1.57, false}},
    {"centre on a pixel, no shift", Fill::Noise, 25, 25, 1, {0, 0, 24, 24}, {12.0f, 12.0f, 0.0f, 0.1, false}},
    {"1 x 1", Fill::Noise, 1, 1, 1, {0, 0, 0, 0}, {0.0f, 0.0f, 0.0f, 0.3, false}},
    {"one row", Fill::Noise, 21, 1, 1, {0, 0, 20, 0}, {10.0f, 0.0f, 1.0f, 0.3, true}},
    {"selection at the left and top", Fill::Noise, 37, 29, 1, {0, 0, 12, 9}, {6.0f, 4.0f, 0.0f, 0.3, false}},
    {"selection at the right and bottom", Fill::NoDataRuns, 37, 29, 3, {20, 15, 36, 28}, {28.0f, 22.0f, 0, 0.3, 0}},
    {"selection beyond the image", Fill::Noise, 37, 29, 1, {-5, -3, 50, 40}, {18.0f, 14.0f, 0.0f, 0.7, false}},
};

TEST_F(PinnedDetailTest, LarsonSekanina) {
  const std::uint64_t pinned[] = {0xa6d9559ac718558e, 0x9de80e90beaff0e9, 0x0a938fdfd21f2991, 0xe870b51f2b3b8ff2,
                                  0xd6580d41e2685141, 0xefbeecae91fa9304, 0xf4871029150ba61a, 0xe866dc312c8142c0,
                                  0x4882b710150f6d27, 0xfb4599c6efc7dedf, 0xdb7a4373a9e908f6, 0x3ae01572cee2b82a,
                                  0x7e6854efb80106f2, 0x30ee90a1864bfbbf, 0x991c15bacb75cd50, 0x107141e892445dc6,
                                  0x472b23fba98fa15b, 0xedbe650b72a6280e};
  static_assert(std::size(pinned) == std::size(LarsonCases));
  for (std::size_t i = 0; i < std::size(LarsonCases); ++i) {
    const TLarsonCase &c = LarsonCases[i];
    SCOPED_TRACE(c.Name);
    MakeSource(c.Kind, c.W, c.H, c.Planes, false, 9);
    ASSERT_TRUE(CopySlot(1, 2));
    // Taken before the first run, while slot 2 still holds the untouched copy. All three entries
    // are filled even for a grey image, but only the first c.Planes are used.
    const Plane copies[3] = {SlotImage[2].Planes[1], SlotImage[2].Planes[2], SlotImage[2].Planes[3]};
    // Entry 0 belongs to no plane, as planes count from 1: planes 1, 2 and 3 get 41.5, 38 and -2.
    // It is set once per case and not between the paths, which rely on it staying as it is.
    LarsonBackground = {0, 41.5f, 38.0f, -2.0f};
    ForEveryPath(
        [&] {
          // Slot 2 still holds the result of the run before. Were it not put back, a path that
          // skipped some pixels could pass on the values an earlier path had written there.
          for (int p = 1; p <= c.Planes; ++p)
            SlotImage[2].Planes[static_cast<std::size_t>(p)] = copies[p - 1];
          const bool ok = ApplyLarsonSekanina(1, 2, c.Rect, {false, true, true, true}, c.Params);
          return SlotPixelHash(2) ^ static_cast<std::uint64_t>(ok);
        },
        pinned[i]);
  }
}

// ---- JPEG artefact reduction, grey, RGB and the colour road ----

TEST_F(PinnedDetailTest, ReduceJpegArtifacts) {
  struct TJpegCase {
    const char *Name;
    Fill Kind;
    int W, H, Planes, Quality;
  };
  // No width or height here is a multiple of 8, the side of a JPEG block, so on a grid from the
  // first pixel each image ends inside a block: 41 x 33 leaves one column and one row over.
  const TJpegCase cases[] = {
      {"grey", Fill::Noise, 37, 29, 1, 30},
      {"colour", Fill::Noise, 41, 33, 3, 55},
      {"no-data runs", Fill::NoDataRuns, 43, 31, 1, 20},
      {"colour no-data runs", Fill::NoDataRuns, 39, 27, 3, 80},
      {"all no-data", Fill::AllNoData, 19, 17, 1, 30},
      {"NaN", Fill::NaNs, 33, 27, 1, 10},
      {"ties and zeros", Fill::Ties, 29, 23, 3, 1},
      {"1 x 1", Fill::Noise, 1, 1, 1, 50},
      {"2 x 7", Fill::Noise, 2, 7, 3, 90},
      {"one row", Fill::Noise, 21, 1, 1, 100},
      {"larger colour", Fill::Noise, 67, 45, 3, 40},
  };
  // [case]: the command on the slot, and the colour road (RGB cases only, else 0).
  const std::uint64_t pinned[][2] = {
      {0xee16a3812301bb79, 0},
      {0x447028e136a8306b, 0xc170849f566a2c73},
      {0xfabe3e36e5299069, 0},
      {0xd46e5d90e4a05968, 0x97381e50f14038be},
      {0xe866dc312c8142c0, 0},
      {0x3526a7c5fbd29296, 0},
      {0x948f0f0df73f09cc, 0x6dbe6a3894750564},
      {0x30e7c8a186463c39, 0},
      {0x03dbf9abd02699d6, 0xf542ede064169ad3},
      {0xe115582300b8684a, 0},
      {0x8bb2247b13c7a7e8, 0xe8a95c7f4dd68131},
  };
  static_assert(std::size(pinned) == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TJpegCase &c = cases[i];
    SCOPED_TRACE(c.Name);
    MakeSource(c.Kind, c.W, c.H, c.Planes, false, 13);
    ForEveryPath(
        [&] {
          ResetAllSlots();
          MakeSource(c.Kind, c.W, c.H, c.Planes, false, 13);
          EXPECT_TRUE(CopySlot(1, 2));
          const bool ok = ReduceJpegArtifacts(1, 2, c.Quality, 0);
          return SlotPixelHash(2) ^ static_cast<std::uint64_t>(ok);
        },
        pinned[i][0]);
    // For one plane the second column is not compared at all; its 0 is only a filler.
    if (c.Planes == 3)
      ForEveryPath(
          [&] {
            ResetAllSlots();
            MakeSource(c.Kind, c.W, c.H, c.Planes, false, 13);
            EXPECT_TRUE(CopySlot(1, 2));
            const bool ok = ReduceColourJpegArtifacts(1, 2, c.Quality);
            return SlotPixelHash(2) ^ static_cast<std::uint64_t>(ok);
          },
          pinned[i][1]);
  }
}

// ---- Non-local means ----

TEST_F(PinnedDetailTest, NonLocalMeans) {
  struct TNlmCase {
    const char *Name;
    Fill Kind;
    int W, H, Planes;
    TImageRect Rect; // inclusive
    int P, S, Strength;
    bool Alternative, Smooth;
  };
  // In the case with large radii, search radius 12 and patch radius 5 reach 17 pixels to either
  // side, 35 in all, so on the 31 x 27 image they run over the edge from any pixel.
  const TNlmCase cases[] = {
      {"grey", Fill::Noise, 37, 29, 1, {0, 0, 36, 28}, 2, 7, 100, false, false},
      {"colour", Fill::Noise, 41, 33, 3, {0, 0, 40, 32}, 1, 4, 150, false, false},
      {"alternative weighting", Fill::Noise, 35, 31, 1, {0, 0, 34, 30}, 3, 5, 80, true, false},
      {"smoothed gradients", Fill::Noise, 35, 31, 1, {0, 0, 34, 30}, 2, 6, 120, false, true},
      {"large radii", Fill::Noise, 31, 27, 1, {0, 0, 30, 26}, 5, 12, 200, false, false},
      {"no-data runs", Fill::NoDataRuns, 43, 31, 1, {0, 0, 42, 30}, 2, 7, 100, false, false},
      {"NaN", Fill::NaNs, 33, 27, 1, {0, 0, 32, 26}, 2, 5, 100, false, false},
      {"ties and zeros", Fill::Ties, 29, 23, 1, {0, 0, 28, 22}, 2, 7, 100, false, false},
      {"1 x 1", Fill::Noise, 1, 1, 1, {0, 0, 0, 0}, 2, 7, 100, false, false},
      {"one row", Fill::Noise, 61, 1, 1, {0, 0, 60, 0}, 2, 7, 100, false, false},
      {"selection at the left and top", Fill::Noise, 37, 29, 1, {0, 0, 12, 9}, 2, 7, 100, false, false},
      {"selection at the right and bottom", Fill::NoDataRuns, 77, 29, 3, {20, 15, 76, 28}, 2, 3, 90, 0, 0},
      {"inner selection, wide", Fill::Noise, 131, 23, 1, {7, 3, 120, 19}, 2, 7, 100, false, false},
  };
  const std::uint64_t pinned[] = {0xe75ac43cb54cd088, 0x39a81abc2a1ef528, 0x91dc0eaeff4266eb, 0x9b119ac88451c823,
                                  0xb665d479b458c9e5, 0x239e12bd21dec45a, 0x86e69da5284624b9, 0x991ee90fa93ed468,
                                  0x33cdd8a27444656d, 0xfb8c111bf32664eb, 0xa8d8fdbd523800f7, 0x906560e9a64fdab2,
                                  0x2d631ce3afba4b90};
  static_assert(std::size(pinned) == std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const TNlmCase &c = cases[i];
    SCOPED_TRACE(c.Name);
    ForEveryPath(
        [&] {
          ResetAllSlots();
          // Called before each run and once more after the last case, so that what it resets
          // passes neither from one path to the next nor on to a later test.
          ResetIntBild();
          MakeSource(c.Kind, c.W, c.H, c.Planes, false, 17);
          EXPECT_TRUE(CopySlot(1, 2));
          TNLMParams params;
          params.InputSlot = 1;
          params.OutputSlot = 2;
          // Right and Bottom go over as they are, since both sides count the last column and row
          // in: 0..36 for a width of 37.
          params.FirstColumn = c.Rect.Left;
          params.LastColumn = c.Rect.Right;
          params.FirstRow = c.Rect.Top;
          params.LastRow = c.Rect.Bottom;
          params.PatchRadius = c.P;
          params.SearchRadius = c.S;
          params.Strength = c.Strength;
          params.AlternativeWeighting = c.Alternative;
          params.SmoothGradients = c.Smooth;
          const bool ok = ApplyNLMFilter(params);
          return SlotPixelHash(2) ^ static_cast<std::uint64_t>(ok);
        },
        pinned[i]);
  }
  ResetIntBild();
}
