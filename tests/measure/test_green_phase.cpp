// The green phase of a mosaic: the filter code's answer and the measured one (undecided and
// forced), the diagonal measurement against a direct double-precision sum, and its SSE2
// twin bit for bit on odd widths with no data, NaN and infinities, on 1, 2 and 8 workers.
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/GreenPhase.h"

#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

using namespace quenlith;
using testing_support::MakeImage;

namespace {

constexpr int S = 3;

class GreenPhaseTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    DetectCpuFeatures();
    ApplyVectorOption(true);
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
    ResetAllSlots();
  }
};

// A Bayer mosaic of a smooth scene: green (x + y + phase even) near 1000 with a slow
// gradient, red and blue far from it, so that the green diagonal is the quiet one.
// contrast scales the red/blue distance (0: a flat grey mosaic).
std::function<float(int, int, int)> Mosaic(int phase, float contrast) {
  return [phase, contrast](int x, int y, int) {
    const float base = 1000.0f + 3.0f * static_cast<float>(x) + 2.0f * static_cast<float>(y);
    if (((x + y + phase) & 1) == 0)
      return base;
    return base + ((y & 1) ? -contrast : 0.6f * contrast);
  };
}

// Values with no data, NaN and infinities sprinkled in.
float Rough(int x, int y) {
  const unsigned h = (static_cast<unsigned>(x) * 73856093u) ^ (static_cast<unsigned>(y) * 19349663u);
  const unsigned r = h * 2654435761u;
  switch (r % 29) {
  case 0:
    return NoData;
  case 1:
    return std::numeric_limits<float>::quiet_NaN();
  case 2:
    return -5e9f; // between the two no-data limits: not valid
  case 3:
    return (r >> 8) % 2 ? 3e38f : -7.25f;
  default:
    return static_cast<float>(r % 65536) * 0.37f - 1000.0f;
  }
}

} // namespace

TEST_F(GreenPhaseTest, FilterCodeMeasuredAndForcedPhases) {
  struct Case {
    const char *name;
    int w, h, planes;
    std::function<float(int, int, int)> pixel;
    std::uint32_t code;
    int detected, forced;
  };
  const Case cases[] = {
      {"RGGB by its code, without measuring", 8, 8, 1, Mosaic(0, 400), 0x94949494u, 1, 1},
      {"GBRG by its code", 8, 8, 1, Mosaic(1, 400), 0x49494949u, 0, 0},
      {"measured phase 1", 12, 9, 1, Mosaic(1, 400), 0, 1, 1},
      {"measured phase 0", 12, 9, 1, Mosaic(0, 400), 0, 0, 0},
      {"RGGB with the second green numbered 3, as LibRaw names DNG mosaics", 8, 8, 1, Mosaic(0, 400), 0xB4B4B4B4u, 1,
       1},
      {"a code of no Bayer pattern is measured", 12, 9, 1, Mosaic(1, 400), 0x12345678u, 1, 1},
      {"flat grey mosaic: undecided, forced 0", 12, 9, 1, Mosaic(0, 0), 0, -1, 0},
      {"one column: no pair, undecided, forced 0", 1, 9, 1, Mosaic(1, 400), 0, -1, 0},
      {"one row: no pair", 9, 1, 1, Mosaic(1, 400), 0, -1, 0},
      {"weak difference: undecided, forced by the larger class", 12, 9, 1,
       // Diagonal differences 12 for x + y even and 10 for x + y odd: less than half again.
       [](int x, int y, int) { return static_cast<float>((((x + y) & 1) ? 10 : 12) * (y & 1)); }, 0, -1, 1},
      {"colour image", 8, 8, 3, Mosaic(1, 400), 0x94949494u, -1, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(S, c.w, c.h, c.planes, c.pixel);
    SlotImage[S].CfaPattern = c.code;
    EXPECT_EQ(DetectGreenPhase(S), c.detected);
    EXPECT_EQ(DetectGreenPhaseForced(S), c.forced);
  }
  // No image at all: undecided, forced 0.
  ResetAllSlots();
  EXPECT_EQ(DetectGreenPhase(S), -1);
  EXPECT_EQ(DetectGreenPhaseForced(S), 0);
  EXPECT_EQ(DetectGreenPhaseForced(-1), 0);
  EXPECT_EQ(DetectGreenPhaseForced(SlotTableSize), 0);
}

TEST(GreenPhaseCodes, FilterCodesOfTheFourBayerOrders) {
  struct Case {
    std::uint32_t code;
    int phase;
  };
  const Case cases[] = {
      {0x94949494u, 1},  {0x16161616u, 1},  {0x49494949u, 0}, {0x61616161u, 0}, // RGGB, BGGR, GBRG, GRBG
      {0xB4B4B4B4u, 1},  {0x1E1E1E1Eu, 1},  {0x4B4B4B4Bu, 0}, {0xE1E1E1E1u, 0}, // second green numbered 3
      {0x00000000u, -2}, {0xFFFFFFFFu, -2},                                     // one colour
      {0x5A5A5A5Au, -2},                                                        // no two greens
      {0x94949449u, -2}, {0x94009494u, -2},                                     // rows that differ
  };
  for (const Case &c : cases)
    EXPECT_EQ(GreenPhaseOfFilterCode(c.code), c.phase) << std::hex << c.code;
}

TEST_F(GreenPhaseTest, DiagonalsMatchADirectSumAndOnlyPairsInsideThePlane) {
  MakeImage(S, 37, 23, 1, [](int x, int y, int) { return Rough(x, y); });
  // A direct sum in long double over every pair inside the plane with both values valid.
  long double sum[2] = {0, 0};
  std::int64_t count[2] = {0, 0};
  const Plane &p = SlotImage[S].Planes[1];
  for (int y = 0; y + 1 < 23; ++y)
    for (int x = 0; x + 1 < 37; ++x) {
      const float a = p[static_cast<std::size_t>(y * 37 + x)], b = p[static_cast<std::size_t>((y + 1) * 37 + x + 1)];
      if (a > -1e9f && b > -1e9f) {
        sum[(x + y) & 1] += std::fabs(static_cast<long double>(a) - b);
        ++count[(x + y) & 1];
      }
    }
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain" : "SSE2");
    ForcePlainPaths(plain);
    double phase0 = -1, phase1 = -1;
    MeasureCheckerboardDiagonals(S, phase0, phase1);
    EXPECT_NEAR(phase0, static_cast<double>(sum[0] / count[0]), 1e-9 * static_cast<double>(sum[0] / count[0]));
    EXPECT_NEAR(phase1, static_cast<double>(sum[1] / count[1]), 1e-9 * static_cast<double>(sum[1] / count[1]));
  }
}

TEST_F(GreenPhaseTest, SseRowKernelEqualsPlainBitForBit) {
  // Widths around the step of eight pairs, starts inside and at a step, rows carried on.
  std::vector<float> a(64), b(65);
  for (int i = 0; i < 65; ++i) {
    if (i < 64)
      a[static_cast<std::size_t>(i)] = Rough(i, 3);
    b[static_cast<std::size_t>(i)] = Rough(i + 7, 4);
  }
  for (const int count : {0, 1, 2, 3, 4, 5, 7, 8, 9, 11, 15, 16, 17, 19, 24, 31, 64})
    for (const int first : {0, 1, 2, 3, 7, 8, 9}) {
      SCOPED_TRACE(::testing::Message() << "count " << count << " first " << first);
      // Sums carried in from an earlier call.
      TDiagonalRow plain, sse;
      plain.Sum[1][0] = sse.Sum[1][0] = 12.5;
      plain.Count[0] = sse.Count[0] = 3;
      CheckerboardDiagonalRowPlain(a.data(), b.data(), first, count, plain);
      CheckerboardDiagonalRowSse(a.data(), b.data(), first, count, sse);
      EXPECT_EQ(std::memcmp(plain.Sum, sse.Sum, sizeof plain.Sum), 0) << plain.Sum[0][0] << " " << sse.Sum[0][0];
      EXPECT_EQ(plain.Count[0], sse.Count[0]);
      EXPECT_EQ(plain.Count[1], sse.Count[1]);
    }
}

TEST_F(GreenPhaseTest, SameBitsOnBothPathsAndAnyNumberOfWorkers) {
  struct Size {
    int w, h;
  };
  for (const Size s : {Size{2, 2}, Size{3, 2}, Size{5, 7}, Size{17, 40}, Size{1001, 97}}) {
    SCOPED_TRACE(::testing::Message() << s.w << " x " << s.h);
    MakeImage(S, s.w, s.h, 1, [](int x, int y, int) { return Rough(x, y); });
    ForcePlainPaths(true);
    SetParallelWorkerCount(1);
    double ref0 = 0, ref1 = 0;
    MeasureCheckerboardDiagonals(S, ref0, ref1);
    for (const bool plain : {true, false})
      for (const int workers : {1, 2, 8}) {
        ForcePlainPaths(plain);
        SetParallelWorkerCount(workers);
        double phase0 = -1, phase1 = -1;
        MeasureCheckerboardDiagonals(S, phase0, phase1);
        EXPECT_EQ(std::memcmp(&phase0, &ref0, sizeof ref0), 0) << plain << " " << workers;
        EXPECT_EQ(std::memcmp(&phase1, &ref1, sizeof ref1), 0) << plain << " " << workers;
      }
  }
}
