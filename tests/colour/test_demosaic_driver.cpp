// The demosaic driver: preconditions, the working copy (bias, blank pixels, multipliers),
// shift maps, the Bayer test, the worker count and the worker frame (barrier order, failed
// creation, worker exceptions), the border routine on every width, the half-size image
// against LibRaw's, the red/blue magnification, and user RAW files demosaiced on loading.
#include "colour/DemosaicDriver.h"

#include "colour/MosaicDefinition.h"
#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "formats/ColourSensorServices.h"
#include "formats/UserRaw.h"
#include "measure/MosaicPattern.h"
#include "support/dng_file.h"
#include "support/noise_plane.h"
#include "support/plane_hash.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

constexpr int Raw = 3;

float At(int slot, int plane, int x, int y) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return img.Planes[static_cast<std::size_t>(plane)]
                   [static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(x)];
}

DemosaicSettings Settings(int algorithm, std::array<std::array<int, 2>, 2> codes = {{{0, 1}, {1, 2}}}) {
  DemosaicSettings s;
  s.Codes = {{codes[0], codes[1], {-1, -1}, {-1, -1}}};
  s.Algorithm = algorithm;
  s.CameraProfile = false;
  return s;
}

// An RGGB mosaic of one value per colour: red r, green g, blue b (a flat grey scene under
// colour multipliers).
void FlatMosaic(int slot, int w, int h, float r, float g, float b) {
  MakeImage(slot, w, h, 1, [=](int x, int y, int) {
    const int code = (y & 1) * 2 + (x & 1);
    return code == 0 ? r : code == 3 ? b : g;
  });
  SlotFileName[static_cast<std::size_t>(slot)] = "/data/Nacht [1] ä.fit";
  CreateBasicHeader(slot);
}

class DemosaicDriverTest : public FileTest {
protected:
  DemosaicDriverTest() : FileTest("quenlith_demosaic_driver_") {}
  void SetUp() override {
    FileTest::SetUp();
    DemosaicFrameHooks() = {};
    OptionFlags = DefaultOptionFlags;
  }
  void TearDown() override {
    DemosaicFrameHooks() = {};
    ColourSensorServices() = {};
    OptionFlags = DefaultOptionFlags;
    FileTest::TearDown();
  }
};

// ---- Tables ----

TEST(DemosaicDriverTables, ShiftMapsRoundHalvesToEvenAndStayInside) {
  struct Case {
    int n;
    double ratio;
    std::vector<std::int32_t> shift;
  };
  const Case cases[] = {
      {6, 1.0, {0, 0, 0, 0, 0, 0}},
      // c = 4: 4 - 2 = 2, 4 - 1.5 - 1 = 1.5 -> 2, 1, 0.5 -> 0, ..., -1.5 -> -2.
      {8, 0.5, {2, 2, 1, 0, 0, 0, -1, -2}},
      // c = 2: -1 is clamped to 0 (i + s >= 0), -0.5 -> 0, +0.5 -> 0.
      {4, 1.5, {0, 0, 0, 0}},
      // c = 2.5: -7.5 and -4.5 reach below 0, 1.5 -> 2 beyond the last index: clamped.
      {5, 4.0, {0, -1, -2, 1, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.n) + " x " + std::to_string(c.ratio));
    EXPECT_EQ(RatioShiftMap(c.n, c.ratio), c.shift);
  }
  for (int i = 0; i < 5; ++i) {
    const std::int32_t s = RatioShiftMap(5, 4.0)[static_cast<std::size_t>(i)];
    EXPECT_GE(i + s, 0);
    EXPECT_LT(i + s, 5);
  }
}

TEST(DemosaicDriverTables, WorkerCount) {
  struct Case {
    int rows;
    bool multi;
    int processors;
    int workers;
  };
  const Case cases[] = {{80, true, 8, 1},  {81, true, 8, 4},  {81, false, 8, 1}, {500, true, 2, 2},
                        {500, true, 1, 1}, {500, true, 0, 1}, {6, true, 16, 1},  {4000, true, 3, 3}};
  for (const Case &c : cases)
    EXPECT_EQ(DemosaicWorkerCount(c.rows, c.multi, c.processors), c.workers)
        << c.rows << " rows, multicore " << c.multi << ", " << c.processors << " processors";
}

TEST_F(DemosaicDriverTest, BayerTestDecidesWhichAlgorithmsRun) {
  struct Case {
    const char *name;
    std::array<std::array<int, 2>, 2> codes;
    bool fourRows;
    bool bayer;
  };
  const Case cases[] = {
      {"RGGB", {{{0, 1}, {1, 2}}}, false, true},
      {"GRBG", {{{1, 0}, {2, 1}}}, false, true},
      {"GBRG", {{{1, 2}, {0, 1}}}, false, true},
      {"BGGR", {{{2, 1}, {1, 0}}}, false, true},
      {"greens in one column", {{{0, 1}, {2, 1}}}, false, false},
      {"cyan, magenta, yellow, green", {{{3, 4}, {5, 1}}}, false, false},
      {"RGGB with two more rows", {{{0, 1}, {1, 2}}}, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    FlatMosaic(Raw, 12, 10, 40, 80, 20);
    DemosaicSettings s = Settings(DemosaicVng, c.codes);
    s.FourRows = c.fourRows;
    if (c.fourRows) {
      s.Codes[2] = {1, 2};
      s.Codes[3] = {0, 1};
    }
    const int vng = GenerateColorImage(Raw, s);
    EXPECT_EQ(vng > 0, c.bayer);
    EXPECT_EQ(messages.size(), c.bayer ? 0u : 1u);
    EXPECT_EQ(CountImages(), c.bayer ? 2 : 1) << "a refusal leaves no slot behind";
    // Linear interpolation takes any pattern.
    s.Algorithm = DemosaicLinear;
    const int linear = GenerateColorImage(Raw, s);
    EXPECT_GT(linear, 0);
    EXPECT_EQ(MosaicIsBayer(RowMode), c.bayer);
  }
}

TEST_F(DemosaicDriverTest, PreconditionsGiveMinusOneWithoutMessage) {
  for (const auto &[w, h, runs] :
       std::vector<std::tuple<int, int, bool>>{{6, 6, true}, {5, 40, false}, {40, 5, false}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    ResetAllSlots();
    FlatMosaic(Raw, w, h, 40, 80, 20);
    for (int a = 0; a < DemosaicAlgorithmCount - 1; ++a) {
      const int result = GenerateColorImage(Raw, Settings(a));
      EXPECT_EQ(result > 0, runs) << "algorithm " << a;
      if (result > 0)
        FreeSlot(result);
    }
  }
  EXPECT_TRUE(messages.empty());
  // An empty slot, and fewer than two free slots.
  ResetAllSlots();
  EXPECT_EQ(GenerateColorImage(Raw, Settings(DemosaicLinear)), -1);
  FlatMosaic(Raw, 8, 8, 1, 2, 3);
  for (int s = 1; s <= SlotLimit - 2; ++s)
    if (s != Raw)
      MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  ASSERT_EQ(CountImages(), SlotLimit - 2);
  EXPECT_GT(GenerateColorImage(Raw, Settings(DemosaicHalfSize)), 0) << "two slots free";
  EXPECT_EQ(GenerateColorImage(Raw, Settings(DemosaicHalfSize)), -1) << "one slot free";
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(NoTwoFreeSlotsText(), "Es sind zu viele Bilder geöffnet");
}

// ---- The working copy ----

TEST_F(DemosaicDriverTest, BiasMultipliersAndBlankPixelsOfTheWorkingCopy) {
  // Red sites carry 100 + x + y, one red site blank; half size shows the cells' samples.
  const auto raw = [](int x, int y) -> float {
    if ((x & 1) == 0 && (y & 1) == 0)
      return x == 6 && y == 4 ? NoData : 100.0f + static_cast<float>(x + 3 * y);
    return (x & 1) != (y & 1) ? 80.0f : 20.0f;
  };
  MakeImage(Raw, 16, 12, 1, [&](int x, int y, int) { return raw(x, y); });
  CreateBasicHeader(Raw);
  DemosaicSettings s = Settings(DemosaicHalfSize);
  s.Bias = "10";
  s.RedMultiplier = "2,0"; // either separator
  s.BlueMultiplier = "0.5";
  s.Green1Multiplier = "3";
  const Plane before = SlotImage[Raw].Planes[1];
  const int half = GenerateColorImage(Raw, s);
  ASSERT_GT(half, 0);
  EXPECT_EQ(SlotImage[Raw].Planes[1], before) << "the raw is read, never changed";
  EXPECT_EQ(SlotImage[half].Width, 8);
  EXPECT_EQ(SlotImage[half].Height, 6);
  // Red: (v - bias) x 2. Green: (80 - 10) x 3 on the even rows, x 1 on the odd ones, mean.
  EXPECT_FLOAT_EQ(At(half, 1, 1, 1), (100.0f + 2 + 6 - 10) * 2);
  EXPECT_FLOAT_EQ(At(half, 2, 1, 1), (70.0f * 3 + 70.0f) / 2);
  EXPECT_FLOAT_EQ(At(half, 3, 1, 1), (20.0f - 10) * 0.5f);
  // The blank red site: median of the red sites of the 5 x 5 window (radius 2; radius 1
  // holds none), minus bias, then the multiplier.
  std::vector<float> reds;
  for (int y = 2; y <= 6; y += 2)
    for (int x = 4; x <= 8; x += 2)
      if (!(x == 6 && y == 4))
        reds.push_back(raw(x, y));
  std::sort(reds.begin(), reds.end());
  EXPECT_FLOAT_EQ(At(half, 1, 3, 2), ((reds[3] + reds[4]) / 2 - 10) * 2);
  EXPECT_EQ(SlotImage[half].WhiteBalance, (std::array<float, 4>{1, 1, 1, 1}));
  // With the highlight step (nothing clipped here) the half size goes through a working
  // copy: the same image.
  s.Highlights = s.HighlightsEnabled = true;
  const int viaCopy = GenerateColorImage(Raw, s);
  ASSERT_GT(viaCopy, 0);
  for (std::size_t p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<std::size_t>(viaCopy)].Planes[p], SlotImage[half].Planes[p]) << p;
  EXPECT_EQ(CountImages(), 3);
}

TEST_F(DemosaicDriverTest, BlankPixelsWithoutNeighboursAndWithLinearInterpolation) {
  // Every red site blank: with an algorithm above 0 the red becomes 0 (not -bias).
  MakeImage(Raw, 14, 14, 1, [](int x, int y, int) { return (x & 1) == 0 && (y & 1) == 0 ? NoData : 50.0f; });
  CreateBasicHeader(Raw);
  DemosaicSettings s = Settings(DemosaicHalfSize);
  s.Bias = "7";
  const int half = GenerateColorImage(Raw, s);
  ASSERT_GT(half, 0);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x)
      ASSERT_EQ(At(half, 1, x, y), 0.0f) << x << "," << y;
  // Linear interpolation of a Bayer pattern keeps blank sites blank.
  const int linear = GenerateColorImage(Raw, Settings(DemosaicLinear));
  ASSERT_GT(linear, 0);
  EXPECT_FALSE(IsValid(At(linear, 1, 4, 4)));
  EXPECT_FLOAT_EQ(At(linear, 2, 4, 4), 50.0f);
}

TEST_F(DemosaicDriverTest, HalfSizeOfOddSizesDropsTheLastRowAndColumn) {
  for (const auto &[w, h] : std::vector<std::pair<int, int>>{{7, 9}, {9, 6}, {6, 6}, {11, 11}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    ResetAllSlots();
    MakeImage(Raw, w, h, 1, [](int x, int y, int) { return static_cast<float>(x * 10 + y * 1000); });
    SlotFileName[Raw] = "/data/mosaic.fit";
    CreateBasicHeader(Raw);
    // GRBG: green at (0,0) and (1,1), red at (1,0), blue at (0,1).
    const int half = GenerateColorImage(Raw, Settings(DemosaicHalfSize, {{{1, 0}, {2, 1}}}));
    ASSERT_GT(half, 0);
    const FIT &img = SlotImage[static_cast<std::size_t>(half)];
    ASSERT_EQ(img.Width, w / 2);
    ASSERT_EQ(img.Height, h / 2);
    EXPECT_EQ(img.PlaneCount, 3);
    EXPECT_TRUE(img.IsColor);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < w / 2; ++x) {
        const float v = static_cast<float>(2 * x * 10 + 2 * y * 1000);
        ASSERT_EQ(At(half, 1, x, y), v + 10);
        ASSERT_EQ(At(half, 2, x, y), v + 505);
        ASSERT_EQ(At(half, 3, x, y), v + 1000);
      }
    EXPECT_EQ(SlotFileName[static_cast<std::size_t>(half)], "/data/RGB_mosaic_2.fit");
    EXPECT_EQ(GetHeaderValue(half, "NAXIS1"), std::to_string(w / 2));
    EXPECT_EQ(GetHeaderValue(half, "NAXIS3"), "3");
    EXPECT_EQ(CountImages(), 2) << "the working copy is freed";
  }
}

// ---- The result ----

TEST_F(DemosaicDriverTest, ResultNameHistoryAndFlatScenes) {
  struct Case {
    int algorithm;
    int frame; // outer pixels that need not be the flat colour
  };
  const Case cases[] = {{DemosaicLinear, 1}, {DemosaicVng, 0}, {DemosaicKimmel, 0}, {DemosaicAstro, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(DemosaicAlgorithmNames[static_cast<std::size_t>(c.algorithm)]);
    ResetAllSlots();
    FlatMosaic(Raw, 24, 20, 40, 80, 20);
    DemosaicSettings s = Settings(c.algorithm);
    s.RedMultiplier = "2";
    s.BlueMultiplier = "4";
    const int result = GenerateColorImage(Raw, s);
    ASSERT_GT(result, 0);
    const FIT &img = SlotImage[static_cast<std::size_t>(result)];
    EXPECT_EQ(img.PlaneCount, 3);
    EXPECT_EQ(SlotFileName[static_cast<std::size_t>(result)], "/data/RGB_Nacht [1] ä_2.fit");
    EXPECT_EQ(CountImages(), 2);
    // A grey scene under the multipliers comes out grey: 80 in every plane.
    int off = 0;
    for (int y = c.frame; y < 20 - c.frame; ++y)
      for (int x = c.frame; x < 24 - c.frame; ++x)
        for (int p = 1; p <= 3; ++p)
          off += std::fabs(At(result, p, x, y) - 80.0f) > 1e-3f;
    EXPECT_EQ(off, 0);
    if (c.algorithm == DemosaicLinear)
      for (int p = 1; p <= 3; ++p) {
        EXPECT_EQ(At(result, p, 0, 7), NoData);
        EXPECT_EQ(At(result, p, 23, 7), NoData);
        EXPECT_EQ(At(result, p, 5, 0), NoData);
        EXPECT_EQ(At(result, p, 5, 19), NoData);
      }
    bool history = false;
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(result)])
      history |= card.find(std::string("Farb-CCD zu RGB Bild ") +
                           (c.algorithm == DemosaicLinear ? "Lineare Interpolation" : "Bayer")) != std::string::npos;
    EXPECT_TRUE(history);
  }
}

TEST_F(DemosaicDriverTest, FlatColourFieldComesBackFlatToTheLastPixel) {
  // A colour scene (not grey, so the border routine's colours differ from the mosaic around
  // them) under each Bayer phase, on even and odd sizes. Linear interpolation leaves its
  // outermost frame without data; every other pixel of every algorithm is the scene's colour.
  const float colour[3] = {300, 700, 150};
  const std::pair<const char *, std::array<std::array<int, 2>, 2>> phases[] = {
      {"RGGB", {{{0, 1}, {1, 2}}}},
      {"GRBG", {{{1, 0}, {2, 1}}}},
      {"GBRG", {{{1, 2}, {0, 1}}}},
      {"BGGR", {{{2, 1}, {1, 0}}}},
  };
  for (const int algorithm : {DemosaicLinear, DemosaicVng, DemosaicKimmel, DemosaicAstro})
    for (const auto &[name, codes] : phases)
      for (const auto &[w, h] : {std::pair{24, 20}, std::pair{23, 19}}) {
        SCOPED_TRACE(::testing::Message() << DemosaicAlgorithmNames[static_cast<std::size_t>(algorithm)] << ", " << name
                                          << ", " << w << " x " << h);
        ResetAllSlots();
        MakeImage(Raw, w, h, 1, [&](int x, int y, int) {
          const int code = codes[static_cast<std::size_t>(y & 1)][static_cast<std::size_t>(x & 1)];
          return colour[code];
        });
        CreateBasicHeader(Raw);
        const int result = GenerateColorImage(Raw, Settings(algorithm, codes));
        ASSERT_GT(result, 0);
        const int frame = algorithm == DemosaicLinear ? 1 : 0;
        int off = 0;
        std::string first;
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x)
            for (int p = 1; p <= 3; ++p) {
              const bool inside = x >= frame && y >= frame && x < w - frame && y < h - frame;
              const float v = At(result, p, x, y);
              const bool ok = inside ? std::fabs(v - colour[p - 1]) <= 1e-3f * colour[p - 1] : v == NoData;
              if (!ok && off++ == 0)
                first = "plane " + std::to_string(p) + " at " + std::to_string(x) + "," + std::to_string(y) + ": " +
                        std::to_string(v);
            }
        EXPECT_EQ(off, 0) << first;
      }
}

TEST_F(DemosaicDriverTest, PixFilterEvensOutGreenOnQuietGround) {
  // RGGB, flat 100, one green of an even row raised to 104: m1 = 102, q1 = 4, m2 = 100,
  // q2 = 0, limit = 20.2 - sqrt(4.1) > 0, so the green loses d = 2.
  MakeImage(Raw, 12, 10, 1, [](int x, int y, int) { return x == 5 && y == 4 ? 104.0f : 100.0f; });
  CreateBasicHeader(Raw);
  // VNG leaves the greens of green pixels as the result holds them.
  DemosaicSettings s = Settings(DemosaicVng);
  const int plain = GenerateColorImage(Raw, s);
  s.PixFilter = true;
  const int disabled = GenerateColorImage(Raw, s);
  s.PixFilterEnabled = true;
  const int filtered = GenerateColorImage(Raw, s);
  ASSERT_GT(plain, 0);
  ASSERT_GT(disabled, 0);
  ASSERT_GT(filtered, 0);
  EXPECT_FLOAT_EQ(At(plain, 2, 5, 4), 104.0f);
  EXPECT_FLOAT_EQ(At(disabled, 2, 5, 4), 104.0f);
  EXPECT_FLOAT_EQ(At(filtered, 2, 5, 4), 102.0f);
  // Greens of odd rows are left alone.
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(filtered)].Planes[2][5 * 12 + 4],
            SlotImage[static_cast<std::size_t>(plain)].Planes[2][5 * 12 + 4]);
}

// Pinned before the result planes of linear interpolation stopped being filled with the
// mosaic first (the pass and the frame write every pixel): hashes of the whole result from
// the code of that time, with and without pixFilter, every Bayer phase, sizes below the
// pass's three rows and columns and rows past the streaming width, blank samples, on 1, 2
// and 8 workers, vector paths on and plain paths forced.
TEST_F(DemosaicDriverTest, LinearResultIsPinned) {
  struct Case {
    const char *name;
    int w, h;
    std::array<std::array<int, 2>, 2> codes;
    bool pixFilter, blanks;
    TPinned hash;
  };
  const Case cases[] = {
      {"8 x 6", 8, 6, {{{0, 1}, {1, 2}}}, false, false, 0xd1d1dbd02f0bee5full},
      {"13 x 7", 13, 7, {{{1, 0}, {2, 1}}}, false, false, 0xe88a2220db2b30ebull},
      {"41 x 8 pixFilter", 41, 8, {{{2, 1}, {1, 0}}}, true, false, 0x90d97f144770434aull},
      {"37 x 29 pixFilter, blank samples", 37, 29, {{{1, 2}, {0, 1}}}, true, true, 0xdc6f3cb5d11b11f2ull},
      {"1031 x 12 pixFilter", 1031, 12, {{{0, 1}, {1, 2}}}, true, false, 0x92424c954891ecc7ull},
  };
  DetectCpuFeatures();
  ApplyVectorOption(true);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DemosaicSettings s = Settings(DemosaicLinear, c.codes);
    s.PixFilter = s.PixFilterEnabled = c.pixFilter;
    ForEveryPath(
        [&] {
          MakeImage(Raw, c.w, c.h, 1, [&](int x, int y, int) {
            if (c.blanks && (x * 7 + y * 3) % 29 == 0)
              return NoData;
            return 1000.0f + 40.0f * HashNoise(x, y, 1) + (x % 5 == 0 ? 300.0f : 0.0f);
          });
          CreateBasicHeader(Raw);
          const int result = GenerateColorImage(Raw, s);
          EXPECT_GT(result, 0);
          if (result <= 0)
            return std::uint64_t{0};
          const std::uint64_t hash = SlotPixelHash(result);
          FreeSlot(result);
          return hash;
        },
        c.hash);
  }
  SetParallelWorkerCount(0);
}

TEST_F(DemosaicDriverTest, UnparsableFieldsGiveAMessage) {
  FlatMosaic(Raw, 12, 12, 1, 2, 3);
  DemosaicSettings s = Settings(DemosaicVng);
  s.Bias = "zehn";
  EXPECT_EQ(GenerateColorImage(Raw, s), -1);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(CountImages(), 1);
  s = Settings(DemosaicNone);
  EXPECT_EQ(GenerateColorImage(Raw, s), -1);
  // A colour image is no mosaic.
  messages.clear();
  MakeImage(4, 12, 12, 3, [](int x, int, int p) { return static_cast<float>(x * p); });
  const Plane before = SlotImage[4].Planes[2];
  EXPECT_EQ(GenerateColorImage(4, Settings(DemosaicVng)), -1);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(SlotImage[4].Planes[2], before);
  EXPECT_EQ(CountImages(), 2);
  // Out-of-range codes count as unset cells: no Bayer pattern.
  s = Settings(DemosaicVng, {{{0, 1}, {7, 2}}});
  EXPECT_EQ(GenerateColorImage(Raw, s), -1);
  EXPECT_EQ(MosaicPattern[1][0], -1);
}

// ---- Magnification of red and blue ----

TEST_F(DemosaicDriverTest, SizeRatiosResampleRedAndBlueOnly) {
  const InterpolationMethodGuard keep;
  const auto raw = [](int x, int y, int) {
    return 100.0f + static_cast<float>(x % 5) * 7.0f + static_cast<float>(y % 3) * 5.0f;
  };
  MakeImage(Raw, 40, 30, 1, raw);
  CreateBasicHeader(Raw);
  const int plain = GenerateColorImage(Raw, Settings(DemosaicAstro));
  ASSERT_GT(plain, 0);
  DemosaicSettings s = Settings(DemosaicAstro);
  s.RedSizeRatio = "1.00000"; // exactly 1: untouched
  s.BlueSizeRatio = "1.001";
  const int blue = GenerateColorImage(Raw, s);
  ASSERT_GT(blue, 0);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(blue)].Planes[1], SlotImage[static_cast<std::size_t>(plain)].Planes[1]);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(blue)].Planes[2], SlotImage[static_cast<std::size_t>(plain)].Planes[2]);
  EXPECT_NE(SlotImage[static_cast<std::size_t>(blue)].Planes[3], SlotImage[static_cast<std::size_t>(plain)].Planes[3]);

  // On a plane of its own: ratio 0.5 reads x' = c + (x - c) x 2 (c = 10; rows: c = 3);
  // positions at or below -0.1 or at or above size - 0.9 give NoData.
  MakeImage(10, 20, 6, 3, [](int x, int y, int p) { return static_cast<float>(p * 100 + x * x + y); });
  SetInterpolationMethod(MethodBicubic);
  ResampleMagnification(10, 1, 0.5);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 20; ++x) {
      const double xs = 10 + (x - 10) * 2.0, ys = 3 + (y - 3) * 2.0;
      const bool inside = xs > -0.1 && xs < 19.1 && ys > -0.1 && ys < 5.1;
      EXPECT_EQ(IsValid(At(10, 1, x, y)), inside) << x << "," << y;
    }
  // Whole positions read the source pixel itself.
  EXPECT_FLOAT_EQ(At(10, 1, 6, 3), 100.0f + 4 + 3);

  // The two passes are the line samplers' (SampleAlongRow, then SampleAlongColumn), holes
  // and all, on every method and worker count.
  const auto picture = [](int x, int y, int) {
    return (x * 7 + y * 3) % 41 == 0 ? NoData : static_cast<float>((x * 37 + y * 91) % 113) + 0.25f * x;
  };
  for (int method : {MethodLinear, MethodBicubic, MethodLanczos3}) {
    SetInterpolationMethod(method);
    MakeImage(12, 53, 37, 1, picture);
    std::vector<float> rows(53 * 37);
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 53; ++x) {
        const float xs = static_cast<float>(26.5 + (x - 26.5) / 1.03);
        rows[static_cast<std::size_t>(y * 53 + x)] = xs <= -0.1f || xs >= 52.1f ? NoData : SampleAlongRow(12, 1, y, xs);
      }
    SlotImage[12].Planes[1] = rows;
    std::vector<float> expected(53 * 37);
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 53; ++x) {
        const float ys = static_cast<float>(18.5 + (y - 18.5) / 1.03);
        expected[static_cast<std::size_t>(y * 53 + x)] =
            ys <= -0.1f || ys >= 36.1f ? NoData : SampleAlongColumn(12, 1, x, ys);
      }
    for (int workers : {1, 3}) {
      SetParallelWorkerCount(workers);
      MakeImage(12, 53, 37, 1, picture);
      ResampleMagnification(12, 1, 1.03);
      EXPECT_EQ(std::vector<float>(SlotImage[12].Planes[1]), expected)
          << "method " << method << ", " << workers << " workers";
    }
  }
  SetParallelWorkerCount(0);
  EXPECT_EQ(At(10, 2, 7, 2), 200.0f + 49 + 2) << "other planes untouched";
}

// ---- Border ----

TEST_F(DemosaicDriverTest, BorderFillsExactlyTheFrameOnEveryWidth) {
  // A flat scene: every frame pixel takes its missing colours exactly; the inside keeps the
  // mosaic. Widths 6 .. 9 used to loop forever.
  for (int b = 0; b <= 9; ++b)
    for (const auto &[w, h] : std::vector<std::pair<int, int>>{{30, 26}, {21, 19}, {8, 8}}) {
      SCOPED_TRACE("border " + std::to_string(b) + ", " + std::to_string(w) + " x " + std::to_string(h));
      MosaicPattern[0] = {0, 1};
      MosaicPattern[1] = {1, 2};
      MosaicPattern[2] = {-1, -1};
      MosaicPattern[3] = {-1, -1};
      const auto mosaic = [](int x, int y) {
        const int code = (y & 1) * 2 + (x & 1);
        return code == 0 ? 40.0f : code == 3 ? 20.0f : 80.0f;
      };
      MakeImage(10, w, h, 3, [&](int x, int y, int) { return mosaic(x, y); });
      DemosaicBorder(10, b);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const bool greenFrame = y <= b || y >= h - b - 1 || x <= b || x >= w - b - 1;
          const bool colourFrame = y < b || y >= h - b || x < b || x >= w - b;
          const float m = mosaic(x, y);
          const bool green = (x & 1) != (y & 1);
          const float g = green || greenFrame ? 80.0f : m;
          const float r = (x & 1) == 0 && (y & 1) == 0 ? 40.0f : colourFrame ? 40.0f : m;
          const float bl = (x & 1) == 1 && (y & 1) == 1 ? 20.0f : colourFrame ? 20.0f : m;
          wrong += At(10, 2, x, y) != g || At(10, 1, x, y) != r || At(10, 3, x, y) != bl;
        }
      EXPECT_EQ(wrong, 0);
    }
}

TEST_F(DemosaicDriverTest, BorderGreenFollowsTheEdge) {
  MosaicPattern[0] = {0, 1};
  MosaicPattern[1] = {1, 2};
  // A vertical edge at the top row: the red site (2, 0) has L = R far apart -> D.
  MakeImage(10, 8, 8, 3, [](int x, int y, int) {
    if ((x & 1) == (y & 1))
      return 0.0f;
    return y == 1 ? 55.0f : x < 2 ? 10.0f : 90.0f;
  });
  DemosaicBorder(10, 2);
  EXPECT_EQ(At(10, 2, 2, 0), 55.0f) << "|R - L| = 80 > |(R + L) / 2 - D| = 5: D";
  EXPECT_EQ(At(10, 2, 0, 0), (10.0f + 55.0f) / 2) << "column 0 of the first row: (R + D) / 2";
}

// ---- The worker frame ----

struct PassLog {
  std::mutex lock;
  std::vector<std::tuple<int, int, int>> entries; // pass, worker, count
  std::vector<std::thread::id> threads;
  bool Record(int pass, int i, int n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(i * 3 + 1));
    std::lock_guard<std::mutex> g(lock);
    entries.emplace_back(pass, i, n);
    threads.push_back(std::this_thread::get_id());
    return true;
  }
};

TCCDInterpolParams RecordingParams(TDemosaicAlgorithm a, PassLog &log) {
  TCCDInterpolParams p;
  p.Job.Algorithm = a;
  p.Job.PassBody = [&log](int pass, int i, int n) { return log.Record(pass, i, n); };
  return p;
}

TEST(DemosaicWorkerFrame, BarriersInOrderOnOneToFourWorkers) {
  DemosaicFrameHooks() = {};
  for (TDemosaicAlgorithm a : {TDemosaicAlgorithm::Linear, TDemosaicAlgorithm::Vng, TDemosaicAlgorithm::Kimmel})
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE(std::to_string(static_cast<int>(a)) + " on " + std::to_string(n));
      PassLog log;
      const TDemosaicFrameReport report = RunDemosaicFrame(RecordingParams(a, log), n);
      EXPECT_EQ(report.Workers, n);
      EXPECT_FALSE(report.Error);
      const int passes = DemosaicPassCount(a);
      std::vector<int> path;
      for (int p = 1; p <= passes; ++p)
        path.push_back(p);
      EXPECT_EQ(report.AllowedPath, path);
      // Every worker runs every pass (Kimmel's fourth in worker 0 alone), no pass before the
      // last worker finished the one before.
      const std::size_t expected = static_cast<std::size_t>(n * passes - (a == TDemosaicAlgorithm::Kimmel ? n - 1 : 0));
      ASSERT_EQ(log.entries.size(), expected);
      for (std::size_t k = 1; k < log.entries.size(); ++k)
        EXPECT_LE(std::get<0>(log.entries[k - 1]), std::get<0>(log.entries[k]));
      for (const auto &[pass, i, count] : log.entries) {
        EXPECT_EQ(count, n);
        if (pass == 4) {
          EXPECT_EQ(i, 0);
        }
      }
      for (const std::thread::id &id : log.threads)
        EXPECT_NE(id, std::this_thread::get_id()) << "workers run on threads of their own";
    }
}

TEST(DemosaicWorkerFrame, FailedCreationLowersTheCountOrRunsOnTheCallingThread) {
  for (int failing = 1; failing <= 4; ++failing) {
    SCOPED_TRACE("creation " + std::to_string(failing) + " fails");
    DemosaicFrameHooks() = {};
    DemosaicFrameHooks().beforeCreate = [failing](int k) {
      if (k == failing)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    PassLog log;
    const TDemosaicFrameReport report = RunDemosaicFrame(RecordingParams(TDemosaicAlgorithm::Vng, log), 4);
    EXPECT_EQ(report.Workers, failing - 1);
    EXPECT_FALSE(report.Error);
    const int n = std::max(failing - 1, 1);
    ASSERT_EQ(log.entries.size(), static_cast<std::size_t>(2 * n));
    for (const auto &[pass, i, count] : log.entries)
      EXPECT_EQ(count, n) << "every worker sees the final count";
    if (failing == 1) {
      for (const std::thread::id &id : log.threads)
        EXPECT_EQ(id, std::this_thread::get_id());
    }
  }
  DemosaicFrameHooks() = {};
}

TEST(DemosaicWorkerFrame, AWorkerExceptionIsReportedAndEndsTheRun) {
  for (int n : {1, 3}) {
    PassLog log;
    TCCDInterpolParams p = RecordingParams(TDemosaicAlgorithm::Kimmel, log);
    p.Job.PassBody = [&log](int pass, int i, int count) -> bool {
      if (pass == 2 && i == count - 1)
        throw std::runtime_error("kein Speicher");
      return log.Record(pass, i, count);
    };
    const TDemosaicFrameReport report = RunDemosaicFrame(p, n);
    ASSERT_TRUE(report.Error);
    for (const auto &[pass, i, count] : log.entries)
      EXPECT_LE(pass, 2) << "the others are told to end";
  }
}

TEST_F(DemosaicDriverTest, FrameFaultsNeverGiveAPartialImage) {
  MakeImage(Raw, 40, 100, 1, [](int x, int y, int) { return static_cast<float>((x * 7 + y * 13) % 50 + 100); });
  CreateBasicHeader(Raw);
  DemosaicFrameHooks().WorkerCount = 1;
  const int reference = GenerateColorImage(Raw, Settings(DemosaicVng));
  ASSERT_GT(reference, 0);
  // No worker thread at all: the same image from the calling thread.
  DemosaicFrameHooks().beforeCreate = [](int) {
    throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
  };
  DemosaicFrameHooks().WorkerCount = 4;
  const int onCaller = GenerateColorImage(Raw, Settings(DemosaicVng));
  ASSERT_GT(onCaller, 0);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<std::size_t>(onCaller)].Planes[static_cast<std::size_t>(p)],
              SlotImage[static_cast<std::size_t>(reference)].Planes[static_cast<std::size_t>(p)]);
  // Four workers give the same bits.
  DemosaicFrameHooks() = {};
  DemosaicFrameHooks().WorkerCount = 4;
  const int four = GenerateColorImage(Raw, Settings(DemosaicKimmel));
  DemosaicFrameHooks().WorkerCount = 1;
  const int one = GenerateColorImage(Raw, Settings(DemosaicKimmel));
  ASSERT_GT(four, 0);
  ASSERT_GT(one, 0);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<std::size_t>(four)].Planes[static_cast<std::size_t>(p)],
              SlotImage[static_cast<std::size_t>(one)].Planes[static_cast<std::size_t>(p)]);
  // A worker that throws: a message and no result.
  const int open = CountImages();
  DemosaicFrameHooks().WorkerCount = 3;
  DemosaicFrameHooks().passBody = [](int pass, int i, int) -> bool {
    if (pass == 1 && i == 1)
      throw std::runtime_error("Fehler im Arbeiter");
    return true;
  };
  messages.clear();
  EXPECT_EQ(GenerateColorImage(Raw, Settings(DemosaicVng)), -1);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Fehler im Arbeiter"), std::string::npos);
  EXPECT_EQ(CountImages(), open);
}

// ---- LibRaw's half size ----

TEST_F(DemosaicDriverTest, HalfSizeMatchesLibRaw) {
  struct Case {
    const char *name;
    std::array<std::uint8_t, 4> cfa;
    std::array<std::array<int, 2>, 2> codes;
    int w, h;
  };
  const Case cases[] = {
      {"RGGB", {0, 1, 1, 2}, {{{0, 1}, {1, 2}}}, 70, 46},
      {"GBRG, odd size", {1, 2, 0, 1}, {{{1, 2}, {0, 1}}}, 71, 47},
      {"BGGR", {2, 1, 1, 0}, {{{2, 1}, {1, 0}}}, 64, 48},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    OptionFlags[OptionRawUnscaled] = 1;
    TDngFixture dng;
    dng.Width = c.w;
    dng.Height = c.h;
    dng.Pattern = c.cfa;
    const std::string file = (dir / "Bild [1] ä.dng").string();
    ASSERT_TRUE(WriteDng(file, dng));
    ASSERT_TRUE(LoadCameraRaw(Raw, file, false, false, false));
    const int half = GenerateColorImage(Raw, Settings(DemosaicHalfSize, c.codes));
    ASSERT_GT(half, 0);
    // LibRaw: half size, raw colours, 16 bits linear, no black, no scaling, unit white balance.
    ASSERT_EQ(RunProgram({"dcraw_emu", "-h", "-4", "-o", "0", "-T", "-k", "0", "-S", "65535", "-r", "1", "1", "1", "1",
                          "-t", "0", file}),
              0)
        << "dcraw_emu (libraw-bin) must be installed";
    TOraclePicture oracle;
    ASSERT_TRUE(ReadTiff16(file + ".tiff", oracle));
    std::remove((file + ".tiff").c_str());
    const FIT &img = SlotImage[static_cast<std::size_t>(half)];
    // Both drop the last column and row of an odd size.
    ASSERT_EQ(img.Width, c.w / 2);
    ASSERT_EQ(img.Height, c.h / 2);
    ASSERT_EQ(oracle.Width, img.Width);
    ASSERT_EQ(oracle.Height, img.Height);
    ASSERT_GE(oracle.Samples, 3);
    int off = 0;
    for (int y = 0; y < img.Height; ++y)
      for (int x = 0; x < img.Width; ++x)
        for (int p = 1; p <= 3; ++p) {
          const std::size_t i =
              (static_cast<std::size_t>(y) * static_cast<std::size_t>(oracle.Width) + static_cast<std::size_t>(x)) *
                  static_cast<std::size_t>(oracle.Samples) +
              static_cast<std::size_t>(p - 1);
          // Ours keeps the half of a green mean; LibRaw's 16 bits drop it.
          off += std::fabs(At(half, p, x, y) + dng.Black - static_cast<float>(oracle.Data[i])) > 0.5f;
        }
    EXPECT_EQ(off, 0);
  }
}

// ---- User RAW files ----

TEST_F(DemosaicDriverTest, UserRawWithAMosaicFileLoadsAsRgbAndKeepsItsName) {
  // The program's services: the mosaic file reader and the driver.
  InstallMosaicDefinitionServices();
  InstallDemosaicDriver();
  CurrentDemosaicSettings() = DemosaicSettings{};
  DemosaicSettings definition = Settings(DemosaicVng);
  const std::string mosaic = (dir / "Maske (RGGB) ä.qcm").string();
  ASSERT_TRUE(WriteMosaicFile(mosaic, definition));
  RawFormats[1] = {};
  RawFormats[1].Use = true;
  RawFormats[1].Extension = ".rw8";
  RawFormats[1].Width = 16;
  RawFormats[1].Height = 12;
  RawFormats[1].BitsPerPixel = 8;
  RawFormats[1].ColorInterpolation = true;
  RawFormats[1].MosaicFile = mosaic;
  OptionFlags[OptionRawInterpolation] = 1;
  std::string bytes;
  for (int y = 0; y < 12; ++y)
    for (int x = 0; x < 16; ++x)
      bytes.push_back(static_cast<char>((x & 1) != (y & 1) ? 80 : (x & 1) == 0 ? 40 : 20));
  const std::string file = (dir / "Kamera [2] ü.rw8").string();
  {
    std::ofstream out(file, std::ios::binary);
    out << bytes;
  }
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail ? "preview" : "image");
    ResetAllSlots();
    SlotFileName[Raw] = file;
    ASSERT_TRUE(ReadUserRaw(Raw, file, thumbnail));
    const FIT &img = SlotImage[Raw];
    EXPECT_EQ(img.PlaneCount, 3);
    EXPECT_TRUE(img.IsColor);
    EXPECT_EQ(img.Width, thumbnail ? 8 : 16);
    EXPECT_EQ(SlotFileName[Raw], file);
    EXPECT_EQ(CountImages(), 1);
    EXPECT_NEAR(At(Raw, 1, 3, 3), 40.0f, 1e-3);
    EXPECT_NEAR(At(Raw, 2, 3, 3), 80.0f, 1e-3);
    EXPECT_NEAR(At(Raw, 3, 3, 3), 20.0f, 1e-3);
  }
  EXPECT_EQ(CurrentDemosaicSettings().Algorithm, DemosaicVng) << "the preview puts the choice back";
  CurrentDemosaicSettings() = DemosaicSettings{};
}

} // namespace
