// Dark subtraction: the common area and the no-data rules, the dark scale search on darks
// of known thermal factor, the pedestal kept out of the scaling, and the hot-pixel repair
// on grey and raw images; the same bits on any number of workers.
#include "core/BatchGlobals.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "measure/DarkFlat.h"
#include "support/plane_hash.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

class DarkFlatTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    BatchRunning = false;
    BatchStacksWithMarks = false;
    HotPixelSigma = 4.0;
  }
  void TearDown() override {
    BatchRunning = false;
    BatchStacksWithMarks = false;
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
};

Plane &P(int slot, int plane = 1) {
  return SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(plane)];
}
float &At(int slot, int x, int y, int plane = 1) {
  return P(slot, plane)[static_cast<size_t>(y) * static_cast<size_t>(SlotImage[static_cast<size_t>(slot)].Width) +
                        static_cast<size_t>(x)];
}

// Deterministic pseudo-random values in [0, 1) per pixel.
float Hash(int x, int y, int salt = 0) {
  unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
               static_cast<unsigned>(salt) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFFFF) / 16777216.0f;
}

} // namespace

// ---------------------------------------------------------------- plain subtraction

TEST_F(DarkFlatTest, SubtractionFollowsTheNoDataRules) {
  struct Case {
    const char *name;
    float image, dark, expected;
  };
  const Case cases[] = {
      {"both valid", 1500.0f, 300.0f, 1200.0f},
      {"negative result kept", 100.0f, 300.0f, -200.0f},
      {"valid pixel over no-data dark", 1500.0f, NoData, NoData},
      {"no-data pixel stays", NoData, 300.0f, NoData},
      {"no-data over no-data", NoData, NoData, NoData},
      {"just above the limit is valid", -0.9e9f, 0.0f, -0.9e9f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 6, 5, 1, [&](int x, int y, int) { return x == 3 && y == 2 ? c.image : 1000.0f; });
    MakeImage(2, 6, 5, 1, [&](int x, int y, int) { return x == 3 && y == 2 ? c.dark : 10.0f; });
    SubtractImage(1, 2, false, false);
    EXPECT_EQ(At(1, 3, 2), c.expected);
    EXPECT_EQ(At(1, 0, 0), 990.0f);
  }
}

TEST_F(DarkFlatTest, DarkOfAnotherSizeIsAppliedToTheCommonAreaOnly) {
  struct Case {
    const char *name;
    int darkW, darkH;
  };
  const Case cases[] = {{"smaller dark", 5, 3}, {"taller and wider dark", 12, 10}, {"narrow tall dark", 2, 20}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(1, 8, 6, 1, [](int x, int y, int) { return 100.0f + x + 10.0f * y; });
    MakeImage(2, c.darkW, c.darkH, 1, [](int, int, int) { return 7.0f; });
    SubtractImage(1, 2, false, false);
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 8; ++x) {
        const bool inside = x < c.darkW && y < c.darkH;
        EXPECT_EQ(At(1, x, y), 100.0f + x + 10.0f * y - (inside ? 7.0f : 0.0f)) << x << "," << y;
      }
  }
}

TEST_F(DarkFlatTest, ColourImageTakesThePlanesOfAColourDarkOrPlaneOneOfAGreyDark) {
  MakeImage(1, 4, 3, 3, [](int, int, int p) { return 100.0f * p; });
  MakeImage(2, 4, 3, 3, [](int, int, int p) { return 10.0f * p; });
  SubtractImage(1, 2, false, false);
  EXPECT_EQ(At(1, 1, 1, 1), 90.0f);
  EXPECT_EQ(At(1, 1, 1, 2), 180.0f);
  EXPECT_EQ(At(1, 1, 1, 3), 270.0f);

  MakeImage(1, 4, 3, 3, [](int, int, int p) { return 100.0f * p; });
  MakeImage(2, 4, 3, 1, [](int, int, int) { return 5.0f; });
  SubtractImage(1, 2, false, false);
  EXPECT_EQ(At(1, 2, 2, 1), 95.0f);
  EXPECT_EQ(At(1, 2, 2, 2), 195.0f);
  EXPECT_EQ(At(1, 2, 2, 3), 295.0f);
}

TEST_F(DarkFlatTest, NoDarkSlotChangesNothing) {
  MakeImage(1, 4, 3, 1, [](int x, int, int) { return 1.0f * x; });
  const Plane before = P(1);
  SubtractImage(1, 0, true, true);
  SubtractImage(1, -1, false, false);
  SubtractImage(1, 9, false, false); // free slot
  EXPECT_EQ(P(1), before);
}

// ---------------------------------------------------------------- dark scale

TEST_F(DarkFlatTest, DarkScaleFindsTheThermalFactor) {
  struct Case {
    const char *name;
    double factor;
  };
  const Case cases[] = {{"shorter exposure", 0.6}, {"equal", 1.0}, {"warmer sensor", 1.37}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Dark: pedestal 100 + thermal pattern; image: pedestal + factor * pattern + smooth sky.
    MakeImage(2, 120, 90, 1, [](int x, int y, int) { return 100.0f + 200.0f * Hash(x, y); });
    MakeImage(1, 120, 90, 1, [&](int x, int y, int) {
      return static_cast<float>(100.0 + c.factor * 200.0 * Hash(x, y) + 0.5 * x + 0.3 * y);
    });
    SlotImage[2].MasterDarkRms = 0.5;
    EXPECT_NEAR(FindDarkScale(1, 2, true), c.factor, 0.01);
    EXPECT_NEAR(FindDarkScale(1, 2, false), c.factor, 0.01);
  }
}

TEST_F(DarkFlatTest, DarkScaleIs08WhenNoPairExists) {
  MakeImage(1, 20, 10, 1, [](int, int, int) { return 500.0f; });
  MakeImage(2, 20, 10, 1, [](int, int, int) { return NoData; });
  EXPECT_EQ(FindDarkScale(1, 2, true), 0.8);
  // A dark of one column has no even-column pair either.
  MakeImage(2, 1, 10, 1, [](int, int, int) { return 3.0f; });
  EXPECT_EQ(FindDarkScale(1, 2, true), 0.8);
}

TEST_F(DarkFlatTest, ScaleToMatchSubtractsThePedestalUnscaled) {
  // 40 % of the dark sits at the pedestal 100, so its 30 % level is 100; the image holds
  // the pedestal plus 0.6 of the thermal signal. Scaling the whole dark would leave
  // 100 - 0.6 * 100 = 40; scaling only the part above the pedestal leaves 0.
  const auto thermal = [](int x, int y) { return Hash(x, y, 1) < 0.4f ? 0.0f : 200.0f * Hash(x, y, 2); };
  MakeImage(2, 100, 80, 1, [&](int x, int y, int) { return 100.0f + thermal(x, y); });
  MakeImage(1, 100, 80, 1, [&](int x, int y, int) { return 100.0f + 0.6f * thermal(x, y); });
  SlotImage[2].MasterDarkRms = 0.5;
  SubtractImage(1, 2, true, false);
  float worst = 0;
  for (float v : P(1))
    worst = std::max(worst, std::fabs(v));
  EXPECT_LT(worst, 1.5f);
}

// ---------------------------------------------------------------- hot pixels

namespace {

// A dark of level 10 with noise of about 1 and hot pixels; an image = dark + smooth signal.
void MakeDarkAndImage(int w, int h, const std::vector<std::pair<int, int>> &hot, float hotValue) {
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  MakeImage(2, w, h, 1, [&](int, int, int) { return 10.0f + dist(gen); });
  for (auto [x, y] : hot)
    At(2, x, y) = hotValue;
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return At(2, x, y) + 1000.0f + 3.0f * x + 7.0f * y; });
}

float Median(std::vector<float> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0f;
}

} // namespace

TEST_F(DarkFlatTest, HotPixelOfAGreyImageBecomesTheMedianOfItsFourNeighbours) {
  MakeDarkAndImage(30, 24, {{12, 9}}, 900.0f);
  At(1, 12, 8) += 50.0f; // make the four neighbours unequal, so the median is not a mean of all
  SubtractImage(1, 2, false, true);
  const float expected = Median({At(1, 12, 8), At(1, 11, 9), At(1, 13, 9), At(1, 12, 10)});
  EXPECT_FLOAT_EQ(At(1, 12, 9), expected);
  // Every other pixel is the plain difference.
  EXPECT_FLOAT_EQ(At(1, 20, 15), 1000.0f + 60.0f + 105.0f);
  EXPECT_FLOAT_EQ(At(1, 2, 2), 1000.0f + 6.0f + 14.0f);
}

TEST_F(DarkFlatTest, HotPixelsOfARawImageUseTheirOwnColour) {
  struct Case {
    const char *name;
    int x, y;
    bool green;
  };
  // RGGB (filter code 0x94949494): green where (x + y) is odd.
  const Case cases[] = {{"green pixel: diagonal greens", 13, 10, true},
                        {"red pixel: same colour at distance 2", 12, 10, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeDarkAndImage(30, 24, {{c.x, c.y}}, 900.0f);
    SlotImage[1].CfaPattern = 0x94949494u;
    At(1, c.x - 1, c.y - 1) += 40.0f;
    At(1, c.x + 2, c.y + 2) += 80.0f;
    SubtractImage(1, 2, false, true);
    std::vector<float> neighbours;
    if (c.green) {
      for (auto [dx, dy] : {std::pair{-1, -1}, {1, -1}, {-1, 1}, {1, 1}})
        neighbours.push_back(At(1, c.x + dx, c.y + dy));
    } else {
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i)
          if (i || j)
            neighbours.push_back(At(1, c.x + 2 * i, c.y + 2 * j));
    }
    EXPECT_FLOAT_EQ(At(1, c.x, c.y), Median(neighbours));
  }
}

TEST_F(DarkFlatTest, BatchStackingWithMarksTurnsHotPixelsIntoNoData) {
  MakeDarkAndImage(30, 24, {{12, 9}, {20, 15}}, 900.0f);
  BatchRunning = true;
  BatchStacksWithMarks = true;
  SubtractImage(1, 2, false, true);
  EXPECT_EQ(At(1, 12, 9), NoData);
  EXPECT_EQ(At(1, 20, 15), NoData);
  EXPECT_TRUE(IsValid(At(1, 13, 9)));
}

TEST_F(DarkFlatTest, HotPixelsNearTheBorderAndBelowTheSigmaStayAlone) {
  MakeDarkAndImage(30, 24, {{1, 9}, {15, 12}}, 900.0f);
  At(2, 8, 8) = 12.5f; // 2.5 above the level: below 1.5 * 4 * noise
  At(1, 8, 8) = 12.5f + 1000.0f + 24.0f + 56.0f;
  SubtractImage(1, 2, false, true);
  // Column 1 is inside the two-pixel border: left as the plain difference.
  EXPECT_FLOAT_EQ(At(1, 1, 9), 1000.0f + 3.0f + 63.0f);
  EXPECT_FLOAT_EQ(At(1, 8, 8), 1000.0f + 24.0f + 56.0f);
  // The hot pixel inside is repaired from its neighbours (about the plain signal).
  EXPECT_NEAR(At(1, 15, 12), 1000.0f + 45.0f + 84.0f, 5.0f);
}

TEST_F(DarkFlatTest, SameBitsOnOneTwoAndEightWorkers) {
  const auto run = [](int workers, bool scale, bool hot) {
    SetParallelWorkerCount(workers);
    std::vector<std::pair<int, int>> hotPixels;
    for (int i = 0; i < 40; ++i)
      hotPixels.push_back({3 + (i * 37) % 190, 3 + (i * 53) % 140});
    MakeDarkAndImage(197, 147, hotPixels, 700.0f);
    SubtractImage(1, 2, scale, hot);
    return P(1);
  };
  for (bool scale : {false, true})
    for (bool hot : {false, true}) {
      SCOPED_TRACE(std::string(scale ? "scaled" : "unscaled") + (hot ? ", hot pixels" : ""));
      const Plane one = run(1, scale, hot);
      EXPECT_EQ(run(2, scale, hot), one);
      EXPECT_EQ(run(8, scale, hot), one);
    }
}

TEST(SubtractDarkRowTwins, SameBitsForEveryWidthAndValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> image(40), dark(40);
  for (int i = 0; i < 40; ++i) {
    image[static_cast<size_t>(i)] = 1000.0f + 17.0f * static_cast<float>(i % 7);
    dark[static_cast<size_t>(i)] = 10.0f + 3.0f * static_cast<float>(i % 5);
  }
  image[2] = NoData;
  dark[5] = NoData;
  image[7] = nan;
  dark[8] = nan;
  image[10] = 0.0f;
  dark[11] = 3.4e38f;
  image[12] = 3.4e38f;
  dark[12] = -3.4e38f; // overflows to infinity in both
  image[14] = -1e9f;   // exactly the limit: not valid, stays
  for (int start : {0, 1})
    for (int width : {0, 1, 3, 4, 5, 11, 31}) {
      SCOPED_TRACE(::testing::Message() << "start " << start << " width " << width);
      std::vector<float> plain = image, vector = image;
      SubtractDarkRowPlain(plain.data() + start, dark.data() + start, width);
      SubtractDarkRowSse(vector.data() + start, dark.data() + start, width);
      EXPECT_EQ(std::memcmp(plain.data(), vector.data(), plain.size() * sizeof(float)), 0);
    }
}

// ---------------------------------------------------------------- flat division

namespace {

// A vignetted flat: level * (1 - 0.4 r^2) with r = 1 at the corners, plus offset.
float Vignette(int x, int y, int w, int h, float level, float offset = 0) {
  const double dx = (x - w / 2.0) / (w / 2.0), dy = (y - h / 2.0) / (h / 2.0);
  return static_cast<float>(level * (1.0 - 0.2 * (dx * dx + dy * dy)) + offset);
}

double Spread(int slot) {
  double lo = 1e30, hi = -1e30;
  for (float v : P(slot))
    if (IsValid(v)) {
      lo = std::min(lo, static_cast<double>(v));
      hi = std::max(hi, static_cast<double>(v));
    }
  return hi - lo;
}

} // namespace

TEST_F(DarkFlatTest, FlatDivisionKeepsTheLevelOrDividesPlainly) {
  const int w = 80, h = 60;
  MakeImage(3, w, h, 1, [&](int x, int y, int) { return Vignette(x, y, w, h, 2000.0f); });
  const double flatMean = PlaneMean(3, 1);
  for (bool keepLevel : {true, false}) {
    SCOPED_TRACE(keepLevel ? "keep level" : "plain");
    MakeImage(1, w, h, 1, [&](int x, int y, int) { return 0.5f * Vignette(x, y, w, h, 2000.0f); });
    SlotImage[2] = SlotImage[1];
    SlotUsed[2] = true;
    DivideByFlat(1, 2, 3, keepLevel, false);
    const double expected = keepLevel ? 0.5 * flatMean : 0.5;
    for (float v : P(2))
      EXPECT_NEAR(v, expected, expected * 1e-5);
  }
}

TEST_F(DarkFlatTest, FlatPixelsAtOrBelowAFifthOfTheMeanGiveNoData) {
  struct Case {
    const char *name;
    float flat, image, expected;
  };
  // Flat mean about 1000 (one odd pixel among 400).
  const Case cases[] = {
      {"15 % of the mean", 150.0f, 300.0f, NoData},
      {"no-data flat", NoData, 300.0f, NoData},
      {"30 % of the mean", 300.0f, 300.0f, 1.0f},
      {"no-data image pixel stays", 1000.0f, NoData, NoData},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(3, 20, 20, 1, [&](int x, int y, int) { return x == 5 && y == 6 ? c.flat : 1000.0f; });
    MakeImage(1, 20, 20, 1, [&](int x, int y, int) { return x == 5 && y == 6 ? c.image : 2000.0f; });
    SlotImage[2] = SlotImage[1];
    SlotUsed[2] = true;
    DivideByFlat(1, 2, 3, false, false);
    EXPECT_EQ(At(2, 5, 6), c.expected);
    EXPECT_FLOAT_EQ(At(2, 0, 0), 2.0f);
  }
}

TEST_F(DarkFlatTest, AFlatWithoutAPositiveMeanNeverDividesByZeroOrANegativeValue) {
  // Flat mostly -10 (mean negative): the cut-off stays positive, so 0 and negative flat
  // values give no-data and only the positive ones divide.
  struct Case {
    const char *name;
    float flat, expected;
  };
  const Case cases[] = {
      {"zero flat", 0.0f, NoData},
      {"negative flat", -10.0f, NoData},
      {"tiny positive flat", 1e-31f, NoData},
      {"positive flat", 4.0f, 500.0f},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(3, 20, 20, 1, [&](int x, int y, int) { return x == 5 && y == 6 ? c.flat : -10.0f; });
    MakeImage(1, 20, 20, 1, [&](int, int, int) { return 2000.0f; });
    SlotImage[2] = SlotImage[1];
    SlotUsed[2] = true;
    DivideByFlat(1, 2, 3, false, false);
    EXPECT_EQ(At(2, 5, 6), c.expected);
    EXPECT_EQ(At(2, 0, 0), NoData);
    for (float v : P(2))
      EXPECT_TRUE(std::isfinite(v));
  }
}

TEST_F(DarkFlatTest, FlatOptimisationRemovesAFlatOffsetThatPlainDivisionLeaves) {
  // The flat carries a stray-light offset of 300 that the image does not: plain division
  // leaves a ring; the fitted response takes it out.
  const int w = 160, h = 120;
  std::mt19937 gen(3);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  MakeImage(3, w, h, 1, [&](int x, int y, int) { return Vignette(x, y, w, h, 1500.0f, 300.0f); });
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return Vignette(x, y, w, h, 1000.0f) + noise(gen); });
  // A star: the histogram spans 0 .. the image's range, so the sky must lie well inside.
  At(1, 5, 5) = 6000.0f;
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
  DivideByFlat(1, 2, 3, true, false);
  At(2, 5, 5) = NoData;
  const double plain = Spread(2);
  SlotImage[2] = SlotImage[1];
  DivideByFlat(1, 2, 3, true, true);
  At(2, 5, 5) = NoData;
  const double optimised = Spread(2);
  EXPECT_LT(optimised, 0.5 * plain);
}

TEST_F(DarkFlatTest, RawFlatDivisionWorksPerColourClass) {
  // RGGB: green 2000, red 1000, blue 500 in the flat; the sky is 800 in every colour once
  // divided with the level kept.
  const int w = 64, h = 48;
  const auto colourLevel = [](int x, int y) {
    if ((x + y) % 2 == 1)
      return 2000.0f;
    return y % 2 == 0 ? 1000.0f : 500.0f;
  };
  MakeImage(3, w, h, 1, [&](int x, int y, int) { return colourLevel(x, y) * Vignette(x, y, w, h, 1.0f); });
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return 0.4f * colourLevel(x, y) * Vignette(x, y, w, h, 1.0f); });
  SlotImage[1].CfaPattern = 0x94949494u;
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
  DivideByFlat(1, 2, 3, false, true);
  // Each class divided by its own response: the result is the same in every colour.
  const float ref = At(2, 10, 10);
  for (int y = 4; y < h - 4; ++y)
    for (int x = 4; x < w - 4; ++x)
      EXPECT_NEAR(At(2, x, y), ref, 0.02f * std::fabs(ref)) << x << "," << y;
}

TEST(FlatSampleStep, WidthSetsTheStep) {
  EXPECT_EQ(FlatSampleStep(1000), 4);
  EXPECT_EQ(FlatSampleStep(767), 2);
  EXPECT_EQ(FlatSampleStep(1536), 6);
}

// ---------------------------------------------------------------- pinned results

namespace {

struct HotPinCase {
  const char *name;
  int w, h, darkW, darkH;
  int imagePlanes, darkPlanes;
  bool raw, scale, marks, specials;
  std::uint64_t hash;
};

// A noisy dark with hot pixels of several strengths (and, with specials, no-data and NaN in
// dark and image), and a light of structure plus the same dark signal.
void MakeHotPinFrames(const HotPinCase &c, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> noise(0.0f, 1.5f);
  MakeImage(2, c.darkW, c.darkH, c.darkPlanes, [&](int x, int y, int p) {
    const float h = Hash(x, y, 7 + p);
    float v = 20.0f + noise(gen);
    if (h < 0.01f)
      v += 40.0f + 2000.0f * Hash(x, y, 11);
    if (c.specials && h > 0.995f)
      v = h > 0.9975f ? NoData : std::numeric_limits<float>::quiet_NaN();
    return v;
  });
  if (c.darkPlanes == 3)
    SlotImage[2].IsColor = true;
  MakeImage(1, c.w, c.h, c.imagePlanes, [&](int x, int y, int p) {
    float v = 500.0f + 3.0f * x + 2.0f * y + 100.0f * std::sin(0.3f * x + p) + noise(gen);
    if (x < c.darkW && y < c.darkH && IsValid(At(2, x, y, c.darkPlanes == 3 ? p : 1)))
      v += At(2, x, y, c.darkPlanes == 3 ? p : 1);
    if (c.specials && Hash(x, y, 29 + p) > 0.996f)
      v = NoData;
    return v;
  });
  if (c.imagePlanes == 3)
    SlotImage[1].IsColor = true;
  if (c.raw)
    SlotImage[1].CfaPattern = 0x94949494u;
}

} // namespace

// Today's results of the subtraction with hot-pixel repair, bit for bit, on 1 and 8 workers;
// the same dark serves several lights in a row as in a batch run, and a dark changed in
// place between two lights is taken as it now is.
TEST_F(DarkFlatTest, HotPixelRepairIsPinned) {
  const HotPinCase cases[] = {
      {"grey", 203, 151, 203, 151, 1, 1, false, false, false, false, 0x379c2577370eea6dull},
      {"grey, scaled", 203, 151, 203, 151, 1, 1, false, true, false, false, 0xfb472216376d7975ull},
      {"raw", 204, 152, 204, 152, 1, 1, true, false, false, false, 0x86ec3cb9e8f39e7dull},
      {"raw, specials", 204, 152, 204, 152, 1, 1, true, false, false, true, 0x542595a812120c22ull},
      {"grey, marks make no data", 203, 151, 203, 151, 1, 1, false, false, true, false, 0xd67cebd0ef50e0a7ull},
      {"colour image, grey dark", 97, 83, 97, 83, 3, 1, false, false, false, true, 0x853c81ab9346092dull},
      {"colour image and dark", 97, 83, 97, 83, 3, 3, false, true, false, true, 0xae9944730f419f5aull},
      {"smaller dark", 120, 90, 77, 61, 1, 1, false, false, false, true, 0xc235d56054386c2cull},
      {"tiny", 5, 5, 5, 5, 1, 1, false, false, false, false, 0x2ce6884cc64f60f9ull},
  };
  for (const HotPinCase &c : cases) {
    SCOPED_TRACE(c.name);
    BatchRunning = c.marks;
    BatchStacksWithMarks = c.marks;
    std::vector<std::uint64_t> first;
    for (int workers : {1, 8}) {
      SetParallelWorkerCount(workers);
      std::vector<std::uint64_t> hashes;
      MakeHotPinFrames(c, 1);
      for (unsigned light = 0; light < 3; ++light) {
        // New light, same dark (the dark slot and its data stay).
        const FIT dark = SlotImage[2];
        MakeHotPinFrames(c, 100 + light);
        SlotImage[2] = dark;
        SubtractImage(1, 2, c.scale, true);
        hashes.push_back(quenlith::testing_support::SlotPixelHash(1));
      }
      // The dark changed in place: one more hot pixel, then the next light.
      At(2, c.darkW / 2, c.darkH / 2) += 3000.0f;
      const FIT dark = SlotImage[2];
      MakeHotPinFrames(c, 200);
      SlotImage[2] = dark;
      SubtractImage(1, 2, c.scale, true);
      hashes.push_back(quenlith::testing_support::SlotPixelHash(1));
      if (first.empty())
        first = hashes;
      else
        EXPECT_EQ(hashes, first);
    }
    std::uint64_t all = 1469598103934665603ull;
    for (std::uint64_t h : first)
      all = (all ^ h) * 1099511628211ull;
    EXPECT_EQ(all, c.hash);
  }
}

// The plain flat division pinned bit for bit (hashes recorded from the per-pixel loop before
// the row kernel took it over): odd widths past a vector, 1 x 1, a smaller flat, no-data
// and NaN in image and flat, flat values at the cut-off, negative, tiny and huge, grey and
// colour with a grey or a colour flat, the level kept or not; 1/2/8 workers, plain paths
// forced.
TEST_F(DarkFlatTest, PlainFlatDivisionIsPinned) {
  struct Case {
    const char *name;
    int w, h, fw, fh, planes, flatPlanes;
    bool keepLevel;
    testing_support::TPinned hash;
  };
  const Case cases[] = {
      {"1 x 1", 1, 1, 1, 1, 1, 1, false, 0x334453ab8942b1fbull},
      {"odd grey", 131, 37, 131, 37, 1, 1, false, 0x54a7b035919931e3ull},
      {"odd grey, level kept", 131, 37, 131, 37, 1, 1, true, 0xfe20470220fda243ull},
      {"smaller flat", 77, 41, 70, 33, 1, 1, true, 0x85974de4f8a3fc01ull},
      {"colour, grey flat", 45, 19, 45, 19, 3, 1, true, 0xc358a6648e602f4cull},
      {"colour, colour flat, wide rows", 1031, 5, 1031, 5, 3, 3, false, 0xcae6fc705145ef1eull},
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ForEveryPath(
        [&] {
          ResetAllSlots();
          MakeImage(3, c.fw, c.fh, c.flatPlanes, [&](int x, int y, int p) {
            const float h = Hash(x, y, 3 + p);
            if (h < 0.01f)
              return NoData;
            if (h < 0.02f)
              return nan;
            if (h < 0.03f)
              return -5.0f;
            if (h < 0.04f)
              return 1e-35f;
            if (h > 0.998f)
              return 60000.0f;
            return Vignette(x, y, c.fw, c.fh, 1500.0f) * (0.9f + 0.2f * h);
          });
          if (c.fw > 3)
            At(3, 3, 0) = 300.0f; // a fifth of the mean, give or take: next to the cut-off
          MakeImage(1, c.w, c.h, c.planes, [&](int x, int y, int p) {
            const float h = Hash(x, y, 17 + p);
            if (y == c.h / 2 && x >= 1 && x < 9)
              return NoData;
            if (h > 0.99f)
              return nan;
            if (h < 0.005f)
              return 3e38f;
            return 800.0f + 4000.0f * h;
          });
          SlotImage[2] = SlotImage[1];
          SlotUsed[2] = true;
          DivideByFlat(1, 2, 3, c.keepLevel, false);
          return testing_support::SlotPixelHash(2) * 31 + testing_support::SlotPixelHash(1);
        },
        c.hash);
  }
}

TEST(DivideFlatRowTwins, SameBitsForEveryWidthAndValue) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> image(40), flat(40);
  for (int i = 0; i < 40; ++i) {
    image[static_cast<size_t>(i)] = 1000.0f + 17.3f * static_cast<float>(i % 7);
    flat[static_cast<size_t>(i)] = 900.0f + 31.7f * static_cast<float>(i % 5);
  }
  image[2] = NoData;
  flat[5] = NoData;
  image[7] = nan;
  flat[8] = nan;
  image[10] = 0.0f;
  flat[11] = 3e38f;
  image[12] = 3.4e38f; // overflows to infinity in both
  flat[13] = 1e-35f;   // under the cut-off
  flat[14] = 200.0f;   // exactly the cut-off: not above it
  image[15] = -1e9f;   // exactly the limit: not valid, stays
  flat[16] = -3.0f;
  image[17] = -250.0f;
  for (const double scale : {1.0, 987.654321})
    for (int start : {0, 1})
      for (int width : {0, 1, 3, 4, 5, 11, 31}) {
        SCOPED_TRACE(::testing::Message() << "scale " << scale << " start " << start << " width " << width);
        std::vector<float> plain = image, vector = image;
        DivideFlatRowPlain(plain.data() + start, flat.data() + start, width, scale, 200.0);
        DivideFlatRowSse(vector.data() + start, flat.data() + start, width, scale, 200.0);
        EXPECT_EQ(std::memcmp(plain.data(), vector.data(), plain.size() * sizeof(float)), 0);
        if (scale != 1.0)
          continue;
        // Without a scale the float twins give the same bits.
        std::vector<float> unscaled = image, unscaledVector = image;
        DivideFlatRowUnscaledPlain(unscaled.data() + start, flat.data() + start, width, FlatCutOffBelow(200.0));
        DivideFlatRowUnscaledSse(unscaledVector.data() + start, flat.data() + start, width, FlatCutOffBelow(200.0));
        EXPECT_EQ(std::memcmp(plain.data(), unscaled.data(), plain.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(plain.data(), unscaledVector.data(), plain.size() * sizeof(float)), 0);
      }
}

// The division in float against the division in double rounded to float: random bit
// patterns (every exponent, subnormals, infinities and NaN among them), and flat values
// either side of cut-offs that float cannot hold.
TEST(DivideFlatRowTwins, FloatQuotientIsTheRoundedDoubleQuotient) {
  std::mt19937 rng(91);
  std::uniform_int_distribution<std::uint32_t> bits;
  constexpr int n = 1 << 16;
  std::vector<float> image(n), flat(n);
  for (int i = 0; i < n; ++i) {
    const std::uint32_t a = bits(rng), b = bits(rng);
    std::memcpy(&image[static_cast<size_t>(i)], &a, 4);
    std::memcpy(&flat[static_cast<size_t>(i)], &b, 4);
    if (i % 3 == 0) // ordinary values too, so that most quotients are neither huge nor tiny
      image[static_cast<size_t>(i)] = std::ldexp(static_cast<float>(a >> 8), -10);
    if (i % 3 == 1)
      flat[static_cast<size_t>(i)] = std::ldexp(static_cast<float>(b >> 8), -14);
  }
  for (const double cutOff : {1e-30, 200.0, 0.2 * 1234.56789, 1e-40, 3.5e38}) {
    SCOPED_TRACE(cutOff);
    const float below = FlatCutOffBelow(cutOff);
    EXPECT_LE(static_cast<double>(below), cutOff);
    EXPECT_GT(static_cast<double>(std::nextafter(below, std::numeric_limits<float>::infinity())), cutOff);
    std::vector<float> f = flat;
    f[0] = below;
    f[1] = std::nextafter(below, std::numeric_limits<float>::infinity());
    f[2] = static_cast<float>(cutOff);
    std::vector<float> expected = image, plain = image, vector = image;
    DivideFlatRowPlain(expected.data(), f.data(), n, 1.0, cutOff);
    DivideFlatRowUnscaledPlain(plain.data(), f.data(), n, below);
    DivideFlatRowUnscaledSse(vector.data(), f.data(), n, below);
    for (int i = 0; i < n; ++i) {
      const size_t k = static_cast<size_t>(i);
      ASSERT_EQ(std::memcmp(&expected[k], &plain[k], 4), 0) << image[k] << " / " << f[k];
      ASSERT_EQ(std::memcmp(&expected[k], &vector[k], 4), 0) << image[k] << " / " << f[k];
    }
  }
}
