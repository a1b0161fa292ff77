/*
 * Exercises the pixel interpolation code from single kernel weights up to whole-image hole
 * filling. The samplers read global state (the slot images, the current method with its tap
 * window, the plain-path switch, the abort flag), so each test builds its images with MakeImage,
 * selects a method and only then samples. Results are held against hand-worked numbers, slow
 * references written from the definitions, or a second implementation. Plain and SSE twins must
 * agree bit for bit, while comparisons with references allow a small tolerance.
 */
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <random>
#include <utility>
#include <vector>

using namespace quenlith;

namespace {

constexpr float Nan = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

using testing_support::MakeImage;

// Planes are indexed from 1, so a one-plane image lives in Planes[1], and pixels are stored row by
// row: (x, y) is element y * Width + x. Nothing is range-checked here; callers must stay inside
// the image.
float Pixel(int slot, int plane, int x, int y) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.Planes[static_cast<size_t>(plane)]
                   [static_cast<size_t>(y) * static_cast<size_t>(img.Width) + static_cast<size_t>(x)];
}

// Stricter than ==: 0.0f and -0.0f differ, and two NaNs match only with the same payload. Tests in
// which a NaN may legitimately come out therefore also accept the case where both sides are NaN.
bool SameBits(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The method, the hooks, the path switch, the abort flag and the slots are all global and outlive
// a test. They are reset before and after each one, so that a test which stops half way on an
// ASSERT cannot change the result of the next.
class Interpolation : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    ForcePlainPaths(false);
    SetInterpolationMethod(MethodLinear);
    AbortRequested = false;
  }
  void TearDown() override {
    ForcePlainPaths(false);
    SetInterpolationMethod(MethodLinear);
    ResetShellHooks();
    AbortRequested = false;
    ResetAllSlots();
  }
};

// ---------------------------------------------------------------------------------------
// Kernels and the method setting

TEST_F(Interpolation, KernelWeightsFollowTheirDefinitions) {
  const double pi = std::acos(-1.0);
  // The cubic convolution kernel with free parameter a, for x >= 0 only, which is why the case at
  // -1.25 passes 1.25. With a = -0.8 and x = 0.5 the first branch gives 1.2 * 0.125 - 2.2 * 0.25 +
  // 1 = 0.6; at x = 1 both branches give 0, so the pieces join.
  const auto cubic = [](double a, double x) {
    return x <= 1 ? (a + 2) * x * x * x - (a + 3) * x * x + 1 : a * x * x * x - 5 * a * x * x + 8 * a * x - 4 * a;
  };
  // A sinc windowed by a wider sinc that reaches zero at L. At x = 0 this is 0 / 0, so the table
  // below states the value 1.0 for that position directly instead of calling the lambda.
  const auto sinc = [&](double x, double L) {
    return std::sin(pi * x) / (pi * x) * std::sin(pi * x / L) / (pi * x / L);
  };
  struct Case {
    const char *name;
    int kernel;
    float x;
    double expected;
  };
  const Case cases[] = {
      {"linear 0.25", 0, 0.25f, 0.75},
      {"linear beyond 1", 0, 1.5f, 0.0},
      {"cubic -0.375 at 1", 1, 1.0f, 0.0},
      {"cubic -0.375 at 1.5", 1, 1.5f, cubic(-0.375, 1.5)},
      {"cubic -0.8 at 0", 2, 0.0f, 1.0},
      {"cubic -0.8 at 0.5", 2, 0.5f, cubic(-0.8, 0.5)},
      {"cubic -0.8 at -1.25", 2, -1.25f, cubic(-0.8, 1.25)},
      {"cubic beyond 2", 2, 2.0f, 0.0},
      {"lanczos3 at 0.5", 4, 0.5f, sinc(0.5, 3)},
      {"lanczos3 at 0", 4, 0.0f, 1.0},
      {"lanczos3 at 3", 4, 3.0f, 0.0},
      {"kernel above 4 is lanczos3", 7, 1.3f, sinc(1.3, 3)},
      {"dsinc at 2.5", 3, 2.5f, sinc(2.5, 8)},
      {"dsinc at 8", 3, 8.0f, 0.0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(KernelWeight(c.kernel, c.x), c.expected, 1e-6);
  }
  // An independent number in case the formula above is mistaken in the same way as the code:
  // sin(pi/2) / (pi/2) = 0.6366 times sin(pi/6) / (pi/6) = 0.9549 gives 0.6079.
  EXPECT_NEAR(KernelWeight(4, 0.5f), 0.6079, 1e-4);
}

TEST_F(Interpolation, KernelTableSamplesEveryHundredthFromMinusEightToEightPointZeroOne) {
  // Index i stands for the distance (i - 800) / 100: 0 is -8, 450 is -3.5, 800 is 0 and 1601 is
  // 8.01. The indices chosen cover both ends, the centre with its neighbours and some points
  // between.
  for (int k = 0; k < KernelCount; ++k)
    for (int i : {0, 1, 450, 799, 800, 801, 1234, 1600, 1601}) {
      SCOPED_TRACE(testing::Message() << "kernel " << k << " index " << i);
      // Exact equality works only because the argument is formed by the same double expression and
      // then narrowed to float; adding up steps of 0.01f would drift away from the stored entries.
      EXPECT_EQ(KernelTable[static_cast<size_t>(k)][static_cast<size_t>(i)],
                KernelWeight(k, static_cast<float>((i - 800) * 0.01)));
    }
  EXPECT_EQ(KernelTable[0][800], 1.0f);
  // The extra entry past 8 must be zero even for the widest kernel, so a distance that rounds up
  // to 8.01 adds nothing.
  EXPECT_EQ(KernelTable[3][1601], 0.0f);
}

TEST_F(Interpolation, SetInterpolationMethodClampsAndSetsTheTapWindow) {
  struct Case {
    int method, stored, first, last;
  };
  // Columns are the requested method, the stored one, and the first and last tap relative to the
  // truncated position. Method 3 thus reads 16 taps from -7 to 8, method 4 six. 9 is clamped to 5
  // and -3 to 0, and the tap window must follow the clamped value, not the requested one.
  const Case cases[] = {{0, 0, 0, 1},  {1, 1, -1, 2}, {2, 2, -1, 2}, {3, 3, -7, 8},
                        {4, 4, -2, 3}, {5, 5, 0, 1},  {9, 5, 0, 1},  {-3, 0, 0, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.method);
    SetInterpolationMethod(c.method);
    EXPECT_EQ(InterpolationMethod, c.stored);
    EXPECT_EQ(KernelFirstTap, c.first);
    EXPECT_EQ(KernelLastTap, c.last);
  }
  EXPECT_STREQ(InterpolationMethodNames[3], "dSinc");
  EXPECT_STREQ(InterpolationMethodNames[5], "NoHalo");
}

// The throw leaves the guard's scope by stack unwinding, the path a failed allocation inside a
// sampler's caller would take. The tap window is checked as well as the method number, since
// restoring the number alone would leave the samplers reading the wrong taps.
TEST_F(Interpolation, MethodGuardRestoresOnEveryExit) {
  SetInterpolationMethod(MethodLanczos3);
  try {
    InterpolationMethodGuard guard(MethodNeuro);
    EXPECT_EQ(InterpolationMethod, MethodNeuro);
    throw std::bad_alloc();
  } catch (const std::bad_alloc &) {
  }
  EXPECT_EQ(InterpolationMethod, MethodLanczos3);
  EXPECT_EQ(KernelFirstTap, -2);
}

// Entry i holds tanh(i / 1000), so the 2001 entries span 0 to 2. The integer table is the same
// curve scaled by 16384 and rounded: tanh(2) * 16384 = 15794.6 gives 15795 in the last entry.
TEST_F(Interpolation, TanhTablesHoldTanhOfThousandths) {
  BuildTanhTable();
  for (int i : {0, 1, 500, 1000, 1999, 2000}) {
    EXPECT_FLOAT_EQ(TanhTable[static_cast<size_t>(i)], static_cast<float>(std::tanh(i / 1000.0)));
    EXPECT_EQ(TanhTable16[static_cast<size_t>(i)], static_cast<int>(std::nearbyint(std::tanh(i / 1000.0) * 16384)));
  }
  EXPECT_EQ(TanhTable16[2000], 15795);
}

// ---------------------------------------------------------------------------------------
// Two-dimensional sampling

TEST_F(Interpolation, BilinearNeedsMoreThanThirtyPercentValidWeight) {
  // Only column 0 is valid, so the valid weight at x is 1 - x. At 0.5 it is 0.5 and the sum
  // divided by it gives back 10; at 0.8 only 0.2 is left, below the limit of 0.3, and the sampler
  // declines to answer.
  MakeImage(1, 3, 2, 1, [](int x, int, int) { return x == 0 ? 10.0f : NoData; });
  EXPECT_EQ(SamplePixel(1, 1, 0.5f, 0.0f), 10.0f);
  EXPECT_EQ(SamplePixel(1, 1, 0.8f, 0.0f), NoData);
}

TEST_F(Interpolation, PositionsPastTheImageOrNotANumberGiveNoData) {
  const int w = 9, h = 7;
  MakeImage(1, w, h, 1, [](int x, int y, int) { return 1.0f + x + 10.0f * y; });
  struct Case {
    const char *name;
    float x, y;
  };
  // The first positions outside are x = width and y = height themselves, not the last pixel
  // centres. The huge and non-finite values matter because converting them to int before the range
  // check would be undefined behaviour.
  const Case outside[] = {{"x at width", 9.0f, 3.0f},  {"x far right", 1e6f, 3.0f}, {"y at height", 4.0f, 7.0f},
                          {"y far below", 4.0f, 3e9f}, {"x NaN", Nan, 3.0f},        {"y NaN", 4.0f, Nan},
                          {"x infinite", Inf, 3.0f},   {"y infinite", 4.0f, Inf}};
  for (int m = 0; m < MethodCount; ++m) {
    SetInterpolationMethod(m);
    for (const Case &c : outside) {
      SCOPED_TRACE(testing::Message() << InterpolationMethodNames[static_cast<size_t>(m)] << " " << c.name);
      EXPECT_EQ(SamplePixel(1, 1, c.x, c.y), NoData);
      // Starts at a value no refusal would return, so the check for 0 below shows that the sampler
      // wrote the weight and did not just leave it alone.
      float weight = 7.0f;
      EXPECT_EQ(SamplePixelThreadSafe(1, 1, weight, c.x, c.y), NoData);
      EXPECT_EQ(weight, 0.0f);
    }
    SCOPED_TRACE(InterpolationMethodNames[static_cast<size_t>(m)]);
    // Inside the last pixel the sampler still answers; negative positions count as 0.
    EXPECT_TRUE(IsValid(SamplePixel(1, 1, 8.2f, 6.2f)));
    EXPECT_EQ(SamplePixel(1, 1, -3.0f, -0.5f), SamplePixel(1, 1, 0.0f, 0.0f));
  }
  EXPECT_EQ(SampleNoHalo(1, 1, 9.5f, 2.0f), NoData);
  EXPECT_EQ(SampleNoHalo(1, 1, 4.0f, Nan), NoData);
}

// At a whole position these kernels weigh their own pixel 1 and the other taps 0, so the pixel
// must come back. On a constant image dividing by the summed weight must cancel the kernel, even
// where taps are cut off at the border.
TEST_F(Interpolation, EveryMethodKeepsPixelsAndConstants) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.0f, 1000.0f);
  MakeImage(1, 16, 12, 1, [&](int, int, int) { return value(rng); });
  MakeImage(2, 16, 12, 1, [](int, int, int) { return 1234.5f; });
  for (int m = 0; m < MethodCount; ++m) {
    SCOPED_TRACE(InterpolationMethodNames[static_cast<size_t>(m)]);
    SetInterpolationMethod(m);
    // The network adds its own correction to the base pixel even at whole positions.
    if (m != MethodNeuro) {
      for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x)
          EXPECT_NEAR(SamplePixel(1, 1, static_cast<float>(x), static_cast<float>(y)), Pixel(1, 1, x, y), 2e-3f);
    }
    // Up to the last pixel centre; beyond it the valid weight soon drops below 0.3.
    for (float y = 0.0f; y <= 11.0f; y += 0.37f)
      for (float x = 0.0f; x <= 15.0f; x += 0.53f)
        EXPECT_NEAR(SamplePixel(2, 1, x, y), 1234.5f, m == MethodNeuro ? 0.05f : 2e-3f);
  }
}

TEST_F(Interpolation, SeparableKernelsMatchASlowReference) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(-50.0f, 200.0f);
  const int w = 23, h = 19;
  // About one pixel in eleven is a hole, spread so that the windows lose varying taps and the
  // renormalisation is tested along with the plain sum.
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return (x * 7 + y * 3) % 11 == 0 ? NoData : value(rng); });
  // Positions on the 0.01 grid, so the table holds the exact kernel values.
  const float xs[] = {0.0f, 0.25f, 1.5f, 6.37f, 11.01f, 21.99f, 22.5f};
  const float ys[] = {0.0f, 0.75f, 3.12f, 9.5f, 17.86f, 18.25f};
  for (int m : {MethodBicubic, MethodDSinc, MethodLanczos3}) {
    SetInterpolationMethod(m);
    for (float x : xs)
      for (float y : ys) {
        SCOPED_TRACE(testing::Message() << InterpolationMethodNames[static_cast<size_t>(m)] << " " << x << "," << y);
        // Truncation equals floor here because the positions are not negative. The taps then count
        // from this pixel: for x = 22.5 the base is 22, the last column, and every tap to its
        // right drops out.
        const int ix = static_cast<int>(x), iy = static_cast<int>(y);
        double sum = 0, weight = 0;
        for (int r = KernelFirstTap; r <= KernelLastTap; ++r)
          for (int c = KernelFirstTap; c <= KernelLastTap; ++c) {
            const int px = ix + c, py = iy + r;
            if (px < 0 || py < 0 || px >= w || py >= h || !IsValid(Pixel(1, 1, px, py)))
              continue;
            // The two-dimensional weight is the product of a column and a row weight, each taken
            // at the signed distance from the position to the tap. Summing in double keeps the
            // reference's own rounding well below the tolerance.
            const double wk = static_cast<double>(KernelWeight(m, px - x)) * KernelWeight(m, py - y);
            sum += wk * Pixel(1, 1, px, py);
            weight += wk;
          }
        const float got = SamplePixel(1, 1, x, y);
        // Weights within 1e-4 of 0.3 are not judged at all: the sampler sums in float and may land
        // on either side of the limit there without being wrong.
        if (weight > 0.3 + 1e-4) {
          EXPECT_NEAR(got, sum / weight, 1e-3 * (1 + std::fabs(sum / weight)));
        } else if (weight < 0.3 - 1e-4) {
          EXPECT_EQ(got, NoData);
        }
      }
  }
}

TEST_F(Interpolation, NoHaloEqualsBilinearNearEdgesAndPixelsAtIntegers) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(0.0f, 100.0f);
  MakeImage(1, 12, 10, 1, [&](int, int, int) { return value(rng); });
  MakeImage(2, 12, 10, 1, [](int x, int y, int) { return x == 5 && y == 5 ? NoData : 1.0f * x * y; });
  // The reference changes the global method through the guard, so it can be called in the middle
  // of a test of another method without disturbing the sampler under test.
  const auto bilinear = [](int slot, float x, float y) {
    InterpolationMethodGuard guard(MethodLinear);
    return SamplePixel(slot, 1, x, y);
  };
  // Nearest pixel closer than 2 to an edge.
  for (auto [x, y] : {std::pair{0.3f, 4.0f}, {1.4f, 5.2f}, {4.2f, 1.49f}, {9.6f, 4.5f}, {5.0f, 7.51f}}) {
    SCOPED_TRACE(testing::Message() << x << "," << y);
    EXPECT_EQ(SampleNoHalo(1, 1, x, y), bilinear(1, x, y));
  }
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 12; ++x)
      EXPECT_EQ(SampleNoHalo(1, 1, static_cast<float>(x), static_cast<float>(y)), Pixel(1, 1, x, y));
  // A no-data pixel in the central 2 x 2 falls back to bilinear for that sample only.
  SetInterpolationMethod(MethodNoHalo);
  // The central cell is (5,4) to (6,5) and its hole at (5,5) carries 0.7 * 0.6 = 0.42 of the
  // bilinear weight. The remaining 0.58 is above 0.3, so the fallback yields a real value and not
  // merely NoData on both sides.
  EXPECT_EQ(SamplePixel(2, 1, 5.3f, 4.6f), bilinear(2, 5.3f, 4.6f));
  // The fallback must not be made by switching the global method, or later samples would silently
  // stay bilinear.
  EXPECT_EQ(InterpolationMethod, MethodNoHalo);
}

TEST_F(Interpolation, NoHaloOnConstantAndLinearImages) {
  MakeImage(1, 12, 10, 1, [](int, int, int) { return 77.25f; });
  MakeImage(2, 12, 10, 1, [](int x, int y, int) { return 3.0f * x + 2.0f * y; });
  // The ranges keep the nearest pixel at least 2 away from each edge (2 to 9 of 0 to 11, 2 to 7 of
  // 0 to 9), so the full NoHalo path runs here and not its bilinear edge case.
  for (float y = 2.0f; y <= 7.0f; y += 0.21f)
    for (float x = 2.0f; x <= 9.0f; x += 0.29f) {
      EXPECT_EQ(SampleNoHalo(1, 1, x, y), 77.25f);
      EXPECT_NEAR(SampleNoHalo(2, 1, x, y), 3.0f * x + 2.0f * y, 1e-4f);
    }
}

// This sampler leaves the division to the caller and has a lower limit: it answers from a weight
// above 0.1, where SamplePixel needs more than 0.3. A position with weight 0.2 therefore gives a
// sum here but NoData there, and such pairs are not compared.
TEST_F(Interpolation, ThreadSafeSamplerReturnsSumAndWeight) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> value(0.0f, 100.0f);
  MakeImage(1, 14, 11, 1, [&](int x, int y, int) { return (x + y) % 7 == 0 ? NoData : value(rng); });
  for (int m = 0; m < MethodCount; ++m) {
    SetInterpolationMethod(m);
    for (auto [x, y] : {std::pair{3.3f, 4.6f}, {0.0f, 0.0f}, {12.7f, 9.2f}, {6.5f, 5.5f}}) {
      SCOPED_TRACE(testing::Message() << InterpolationMethodNames[static_cast<size_t>(m)] << " " << x << "," << y);
      float weight = 0;
      const float sum = SamplePixelThreadSafe(1, 1, weight, x, y);
      const float single = SamplePixel(1, 1, x, y);
      if (!IsValid(sum)) {
        // NoData always comes with weight 0 here, so a caller that adds up weights gets no
        // contribution from a refused sample.
        EXPECT_EQ(weight, 0.0f);
        continue;
      }
      EXPECT_GT(weight, 0.1f);
      if (IsValid(single) && weight > 0.3f) {
        EXPECT_NEAR(sum / weight, single, 1e-3f * (1 + std::fabs(single)));
      }
    }
    float weight = 5;
    // Unlike SamplePixel, which counts negative positions as 0, this sampler refuses them.
    EXPECT_EQ(SamplePixelThreadSafe(1, 1, weight, -0.1f, 2.0f), NoData);
    EXPECT_EQ(weight, 0.0f);
  }
}

TEST_F(Interpolation, ColourSamplingUsesOneWeightSetWithPerPlaneValidity) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> value(0.0f, 500.0f);
  // The hole pattern depends on p, so the three planes miss different pixels around one position.
  // A validity or weight shared between planes would then differ from the single-plane sampler.
  MakeImage(1, 15, 13, 3, [&](int x, int y, int p) { return (x * p + y) % 9 == 0 ? NoData : value(rng); });
  MakeImage(2, 15, 13, 3, [](int, int, int) { return 0.0f; });
  const float positions[][2] = {{0.0f, 0.0f}, {2.25f, 3.5f}, {7.01f, 6.99f}, {13.5f, 12.25f}, {14.0f, 0.5f}};
  for (int m = 0; m < MethodCount; ++m) {
    SetInterpolationMethod(m);
    for (const auto &pos : positions) {
      SCOPED_TRACE(testing::Message() << InterpolationMethodNames[static_cast<size_t>(m)] << " " << pos[0] << ","
                                      << pos[1]);
      // Reads slot 1 at the position and writes element 17 of each plane of slot 2. The element is
      // a plain index, here row 1, column 2 of the 15 wide image, and has no relation to the
      // sampled position.
      SampleColorPixel(1, 2, 17, pos[0], pos[1]);
      for (int p = 1; p <= 3; ++p) {
        const float single = SamplePixel(1, p, pos[0], pos[1]);
        const float colour = SlotImage[2].Planes[static_cast<size_t>(p)][17];
        if (IsValid(single))
          EXPECT_NEAR(colour, single, 1e-3f * (1 + std::fabs(single)));
        else
          EXPECT_EQ(colour, NoData);
      }
    }
  }
  // An element outside the destination is not written.
  SampleColorPixel(1, 2, 15 * 13, 1.0f, 1.0f);
  SampleColorPixel(1, 2, -1, 1.0f, 1.0f);
}

TEST_F(Interpolation, RowAndColumnSamplers) {
  // The value shows its own coordinates: row 3 at x = 6 is 60 + 300 = 360, and column 6 at y = 5
  // is 60 + 500 = 560. A mix-up of row and column would give another number.
  MakeImage(1, 10, 8, 1, [](int x, int y, int) { return x == 4 && y == 2 ? NoData : 10.0f * x + 100.0f * y; });
  for (int m = 0; m < MethodCount; ++m) {
    SCOPED_TRACE(InterpolationMethodNames[static_cast<size_t>(m)]);
    SetInterpolationMethod(m);
    EXPECT_NEAR(SampleAlongRow(1, 1, 3, 6.0f), 360.0f, 1e-3f);
    EXPECT_NEAR(SampleAlongColumn(1, 1, 6, 5.0f), 560.0f, 1e-3f);
    // A negative position along the line counts as 0 and gives pixel (0, 3), whereas a line index
    // outside the image (row 8 of 8, column -1) gives NoData.
    EXPECT_NEAR(SampleAlongRow(1, 1, 3, -2.0f), 300.0f, 1e-3f);
    EXPECT_EQ(SampleAlongRow(1, 1, 3, 10.0f), NoData);
    EXPECT_EQ(SampleAlongRow(1, 1, 3, Nan), NoData);
    EXPECT_EQ(SampleAlongRow(1, 1, 8, 1.0f), NoData);
    EXPECT_EQ(SampleAlongColumn(1, 1, -1, 1.0f), NoData);
    EXPECT_EQ(SampleAlongColumn(1, 1, 2, 8.0f), NoData);
  }
  SetInterpolationMethod(MethodLinear);
  EXPECT_NEAR(SampleAlongRow(1, 1, 2, 3.5f), 230.0f, 1e-3f); // the no-data neighbour drops out
  // Only the valid pixel at x = 3 counts, with weight 0.2, which is below 0.3; at 3.5 above it had
  // 0.5.
  EXPECT_EQ(SampleAlongRow(1, 1, 2, 3.8f), NoData);
  EXPECT_NEAR(SampleAlongRowLinear(1, 1, 1, 2.25f), 122.5f, 1e-3f);
  // The linear row sampler does not move negative positions to 0 but lets the weight fall off past
  // the edge: at -0.5 pixel 0 still has 0.5 and answers, at -0.8 only 0.2 and the result is
  // NoData. The right edge at 9.5 works the same way.
  EXPECT_NEAR(SampleAlongRowLinear(1, 1, 1, -0.5f), 100.0f, 1e-3f);
  EXPECT_EQ(SampleAlongRowLinear(1, 1, 1, -0.8f), NoData);
  EXPECT_NEAR(SampleAlongRowLinear(1, 1, 1, 9.5f), 190.0f, 1e-3f);
  EXPECT_EQ(SampleAlongRowLinear(1, 1, 1, 10.0f), NoData);
}

// ---------------------------------------------------------------------------------------
// One-dimensional resampling

// ResampleRow by its definition, the table read through KernelWeight at 0.01 steps and
// zero beyond it.
std::vector<double> ResampleReference(const std::vector<double> &src, int m, int kernel) {
  const int n = static_cast<int>(src.size());
  const auto table = [&](long index) {
    return index < 0 || index > 1601
               ? 0.0
               : static_cast<double>(KernelWeight(kernel, static_cast<float>((index - 800) * 0.01)));
  };
  std::vector<double> out(static_cast<size_t>(m));
  for (int i = 0; i < m; ++i) {
    // Maps the first output to the first source pixel and the last to the last. For 3 to 5 the
    // positions are 0, 0.5, 1, 1.5 and 2. A single output would divide by zero, so it sits at 0.
    const double p = m == 1 ? 0.0 : i * static_cast<double>(n - 1) / (m - 1);
    const long b = static_cast<long>(p);
    // Shrinking widens the window by n / m so that no source pixel is skipped; a support of 8 for
    // 10 to 9 becomes lrint(8 * 10 / 9 + 0.4) = 9. Enlarging keeps the kernel's own support.
    const long r = m < n ? std::lrint(KernelSupport[static_cast<size_t>(kernel)] * static_cast<double>(n) / m + 0.4)
                         : KernelSupport[static_cast<size_t>(kernel)];
    double sum = 0, weight = 0;
    for (long j = 1 - r; j <= r; ++j) {
      const long s = b + j;
      // Written as a negated comparison so that a NaN source value is left out too; src <= -1e9
      // would let it through.
      if (s < 0 || s >= n || !(src[static_cast<size_t>(s)] > -1e9))
        continue;
      // When shrinking, distances are scaled by m / n, which stretches the kernel over the widened
      // window. Indices are rounded to the nearest hundredth, as in the table; without the same
      // rounding the tolerance of 1e-9 could not hold.
      const double wk =
          m < n ? table(800 + std::lrint((s - p) * 100.0 * m / n)) : table(800 + std::lrint((s - p) * 100.0));
      sum += wk * src[static_cast<size_t>(s)];
      weight += wk;
    }
    // Row resampling asks for a valid weight above 0.1, not the 0.3 of SamplePixel. The test on
    // the sum of weights also keeps a run of holes from dividing by zero.
    out[static_cast<size_t>(i)] = weight > 0.1 ? sum / weight : -1e11;
  }
  return out;
}

TEST_F(Interpolation, ResampleRowMatchesItsDefinition) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> value(-10.0, 90.0);
  struct Case {
    int n, m;
  };
  // 10 -> 9 with dSinc already reaches taps beyond the table.
  const Case cases[] = {{10, 9}, {3, 5}, {7, 7}, {100, 37}, {40, 3}, {5, 1}, {1, 6}, {12, 31}};
  for (int k = 0; k < KernelCount; ++k)
    for (const Case &c : cases) {
      SCOPED_TRACE(testing::Message() << "kernel " << k << " " << c.n << " -> " << c.m);
      std::vector<double> src(static_cast<size_t>(c.n));
      // Elements 3, 8, 13 and so on are holes. Sources shorter than four elements, such as 3 to 5
      // and 1 to 6, stay complete.
      for (size_t i = 0; i < src.size(); ++i)
        src[i] = i % 5 == 3 ? -1e11 : value(rng);
      // The filler value lies far outside the data and is not the NoData number, so an output
      // element that was never written fails the comparison.
      std::vector<double> dst(static_cast<size_t>(c.m), 12345.0);
      // ResampleRow takes the last index of both rows, not their lengths, hence the - 1 on each.
      ResampleRow(src.data(), c.n - 1, dst.data(), c.m - 1, k);
      const std::vector<double> expected = ResampleReference(src, c.m, k);
      for (int i = 0; i < c.m; ++i)
        EXPECT_NEAR(dst[static_cast<size_t>(i)], expected[static_cast<size_t>(i)],
                    1e-9 * (1 + std::fabs(expected[static_cast<size_t>(i)])));
    }
}

TEST_F(Interpolation, ResampleRowKeepsEndsAndConstants) {
  const std::vector<double> three = {4.0, 9.0, -2.0};
  for (int k = 0; k < KernelCount; ++k) {
    SCOPED_TRACE(k);
    std::vector<double> five(5);
    // Outputs 0, 2 and 4 fall exactly on the three source pixels, where the kernels have weight 1
    // on the pixel and 0 on the others, so the values must come through unchanged.
    ResampleRow(three.data(), 2, five.data(), 4, k);
    EXPECT_DOUBLE_EQ(five[0], 4.0);
    EXPECT_DOUBLE_EQ(five[2], 9.0);
    EXPECT_DOUBLE_EQ(five[4], -2.0);
    const std::vector<double> flat(50, 6.5);
    for (int m : {1, 9, 49, 50, 51, 173}) {
      std::vector<double> out(static_cast<size_t>(m));
      ResampleRow(flat.data(), 49, out.data(), m - 1, k);
      for (double v : out)
        EXPECT_NEAR(v, 6.5, 1e-12);
    }
  }
  std::vector<double> untouched = {1.0, 2.0};
  // A last index of -1 means an empty source row; the destination must be left as it was, not
  // filled with NoData.
  ResampleRow(three.data(), -1, untouched.data(), 1, 2);
  EXPECT_EQ(untouched[0], 1.0);
}

// ---------------------------------------------------------------------------------------
// Neural kernel

TEST_F(Interpolation, NeuralActivationFollowsTheTableAndItsSaturation) {
  struct Case {
    std::int32_t acc;
    int expected;
  };
  // The accumulator divided by 16384 is the index into the tanh table, truncated: 16383 still
  // gives entry 0, and 32768000 = 2000 * 16384 is the last one that uses the table. One more gives
  // the fixed value 13501. Negative input mirrors this, and the smallest 32-bit integer is listed
  // because it cannot be negated in 32 bits.
  const Case cases[] = {{0, 0},
                        {16383, 0},
                        {16384, TanhTable16[1]},
                        {16384 * 1000 + 5, TanhTable16[1000]},
                        {32768000, TanhTable16[2000]},
                        {32768001, 13501},
                        {-16384 * 700, -TanhTable16[700]},
                        {-32768000, -TanhTable16[2000]},
                        {-32768001, -13501},
                        {std::numeric_limits<std::int32_t>::min(), -13501},
                        {std::numeric_limits<std::int32_t>::max(), 13501}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.acc);
    EXPECT_EQ(NeuralActivation(c.acc), c.expected);
  }
}

// With inputs of at most 16384 in size, no partial sum of a row can exceed the sum of its absolute
// weights times 16384, whatever the order of adding. The row total must therefore stay below 2^31
// / 16384 = 131072; changed weights that break this would overflow the accumulator.
TEST_F(Interpolation, NeuralWeightsKeepAccumulatorsInside32Bits) {
  for (int j = 0; j < NeuralHidden; ++j) {
    // 64 bits, so that the check itself cannot wrap when a row is over the limit.
    std::int64_t total = 0;
    for (int k = 0; k < NeuralInputs; ++k)
      total += std::abs(static_cast<int>(NeuralKernelHiddenWeights[j][k]));
    EXPECT_LT(total * 16384, std::int64_t{1} << 31) << "row " << j;
  }
  EXPECT_EQ(NeuralKernelHiddenWeights[0][10], 15457);
  EXPECT_EQ(NeuralKernelOutputWeights[10], -1674);
}

// Modes 0 to 5 give ordinary pixels only, modes 6 to 8 replace about three in ten by special
// values, and mode 9 ends with a flat neighbourhood that has no spread at all. The specials
// include -1e9 and -0.99e9, on either side of the validity limit used in ResampleReference.
NeuralNeighbourhood RandomNeighbourhood(std::mt19937 &rng) {
  const float specials[] = {0.0f, -0.0f, NoData, Nan, 3e38f, -3e38f, Inf, 1e-30f, -1e9f, -0.99e9f};
  std::uniform_int_distribution<int> pick(0, 9);
  std::uniform_real_distribution<float> value(-100.0f, 1000.0f);
  std::uniform_real_distribution<float> fraction(0.0f, 1.0f);
  NeuralNeighbourhood n;
  const int mode = pick(rng);
  for (float &p : n.Pixels)
    p = mode < 6 || pick(rng) < 7 ? value(rng) : specials[pick(rng)];
  if (mode == 9)
    for (float &p : n.Pixels)
      p = 250.0f;
  n.Fx = fraction(rng);
  n.Fy = fraction(rng);
  return n;
}

TEST_F(Interpolation, NeuralVectorAndPlainPathsGiveTheSameBits) {
  // The vector functions are called directly below, which a processor without SSE2 could not
  // execute, so the test is skipped there.
  if (!CpuHasSSE2)
    GTEST_SKIP() << "no SSE2 on this processor";
  std::mt19937 rng(123);
  for (int i = 0; i < 20000; ++i) {
    const NeuralNeighbourhood n = RandomNeighbourhood(rng);
    float vector = 0, plain = 0;
    ForcePlainPaths(false);
    InterpolateNeural(vector, n);
    ForcePlainPaths(true);
    InterpolateNeural(plain, n);
    // When both results are NaN their bits may differ, since the payload can depend on the order
    // of the operands. All other results must match exactly, including the sign of zero.
    ASSERT_TRUE(SameBits(vector, plain) || (std::isnan(vector) && std::isnan(plain))) << "case " << i;

    // The twins on their own, with random bases (NaN and infinities included).
    const float bases[] = {0.0f, 500.0f, Nan, Inf, -1e11f};
    const float base = bases[static_cast<size_t>(i % 5)];
    // Three full vectors of eight 16-bit words, aligned for SSE. Both arrays start as zeros and
    // are compared over all 24 words, so a twin that leaves something behind in the padding after
    // the inputs is noticed.
    alignas(16) std::int16_t qa[24] = {}, qb[24] = {};
    const float ra = NeuralInputsPlain(n, base, 0.7f, qa);
    const float rb = NeuralInputsSse(n, base, 0.7f, qb);
    ASSERT_TRUE(SameBits(ra, rb) || (std::isnan(ra) && std::isnan(rb))) << "case " << i;
    ASSERT_EQ(0, std::memcmp(qa, qb, sizeof qa)) << "case " << i;
    std::uniform_int_distribution<int> word(-16384, 16384);
    // Every seventh round uses the extremes -16384 and 16384 in turn, which random words would
    // hardly ever produce together and which push the sums furthest.
    for (int k = 0; k < 18; ++k)
      qa[k] = static_cast<std::int16_t>(i % 7 == 0 ? (k % 2 ? 16384 : -16384) : word(rng));
    ASSERT_EQ(NeuralOutputPlain(qa), NeuralOutputSse(qa)) << "case " << i;
  }
}

TEST_F(Interpolation, NeuralKernelNeedsACentralWeightAboveATenth) {
  NeuralNeighbourhood n;
  for (float &p : n.Pixels)
    p = 5.0f;
  // Pixels are numbered 4 * row + column, so the cell around the position is 5, 6, 9 and 10. Pixel
  // 10 is its lower right corner with weight Fx * Fy. The twelve outer pixels stay valid, which
  // shows that they do not count towards the limit.
  n.Pixels[5] = n.Pixels[6] = n.Pixels[9] = NoData;
  n.Fx = 0.95f;
  n.Fy = 0.05f; // only pixel 10 valid, weight 0.0475
  float value = 0;
  InterpolateNeural(value, n);
  EXPECT_EQ(value, NoData);
  n.Fy = 0.95f; // weight 0.9025
  InterpolateNeural(value, n);
  EXPECT_NEAR(value, 5.0f, 0.05f);
}

// ---------------------------------------------------------------------------------------
// Vector twins of the four-column window

TEST_F(Interpolation, FourColumnWindowTwinsGiveTheSameBits) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
  std::uniform_real_distribution<float> wdist(-0.3f, 1.0f);
  const float specials[] = {0.0f, -0.0f, 3.4e38f, NoData, Nan, -Inf, 1e-40f};
  const int stride = 9;
  // Leaves room for the furthest read: start 3, colour offset 2, row 16 of stride 9 and column 3
  // make index 152, against 188 elements.
  std::vector<float> data(static_cast<size_t>(stride * 20 + 8));
  // Row counts from 0 to 17 include the empty window and sizes that are no multiple of four. The
  // four starts shift the data against the 16-byte boundary, so a load that needs alignment would
  // show up.
  for (int rows = 0; rows <= 17; ++rows)
    for (int start = 0; start < 4; ++start)
      for (int round = 0; round < 40; ++round) {
        // Every fifth element is a special value, and the round number moves both the places and
        // the choice, so each column of the window meets them in turn.
        for (size_t i = 0; i < data.size(); ++i)
          data[i] =
              (round + static_cast<int>(i)) % 5 == 0 ? specials[(i + static_cast<size_t>(round)) % 7] : value(rng);
        float rw[17], cw[4];
        for (float &w : rw)
          w = wdist(rng);
        for (float &w : cw)
          w = wdist(rng);
        SCOPED_TRACE(testing::Message() << "rows " << rows << " start " << start << " round " << round);
        const float *p = data.data() + start;
        float wa = 0, wb = 0;
        const float a = Window4Plain(p, stride, rows, rw, cw, wa);
        const float b = Window4Sse(p, stride, rows, rw, cw, wb);
        ASSERT_TRUE(SameBits(a, b) || (std::isnan(a) && std::isnan(b)));
        // No NaN exception for the weights: they are sums of finite kernel weights, and pixel
        // values only decide whether a weight is counted.
        ASSERT_TRUE(SameBits(wa, wb));
        const float *starts[3] = {p, p + 1, p + 2};
        float sa[3], sb[3], ca[3], cb[3];
        Window4ColorPlain(starts, stride, rows, rw, cw, sa, ca);
        Window4ColorSse(starts, stride, rows, rw, cw, sb, cb);
        for (int c = 0; c < 3; ++c) {
          ASSERT_TRUE(SameBits(sa[c], sb[c]) || (std::isnan(sa[c]) && std::isnan(sb[c])));
          ASSERT_TRUE(SameBits(ca[c], cb[c]));
        }
      }
}

TEST_F(Interpolation, SamplersGiveTheSameBitsOnBothPaths) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> value(0.0f, 65535.0f);
  // A third of the draws per axis are negative, so positions the samplers clamp or refuse are
  // compared as well as the ordinary ones.
  std::uniform_real_distribution<float> pos(-0.5f, 1.0f);
  const int w = 37, h = 29;
  MakeImage(1, w, h, 3, [&](int x, int y, int p) { return (x * 3 + y * p) % 13 == 0 ? NoData : value(rng); });
  MakeImage(2, w, h, 3, [](int, int, int) { return 0.0f; });
  MakeImage(3, w, h, 3, [](int, int, int) { return 0.0f; });
  for (int m = 0; m < MethodCount; ++m) {
    SetInterpolationMethod(m);
    for (int i = 0; i < 3000; ++i) {
      const float x = pos(rng) * w, y = pos(rng) * h;
      ForcePlainPaths(false);
      const float a = SamplePixel(1, 2, x, y);
      float wa = 0;
      const float ta = SamplePixelThreadSafe(1, 2, wa, x, y);
      // The vector path writes its colours to slot 2 and the plain path to slot 3, at the same
      // element. With 37 * 29 = 1073 elements, 3000 positions write each one at least twice; the
      // memcmp below compares what the last write left.
      SampleColorPixel(1, 2, i % (w * h), x, y);
      ForcePlainPaths(true);
      const float b = SamplePixel(1, 2, x, y);
      float wb = 0;
      const float tb = SamplePixelThreadSafe(1, 2, wb, x, y);
      SampleColorPixel(1, 3, i % (w * h), x, y);
      ASSERT_TRUE(SameBits(a, b)) << InterpolationMethodNames[static_cast<size_t>(m)] << " at " << x << "," << y;
      ASSERT_TRUE(SameBits(ta, tb) && SameBits(wa, wb));
    }
    for (int p = 1; p <= 3; ++p)
      ASSERT_EQ(0, std::memcmp(SlotImage[2].Planes[static_cast<size_t>(p)].data(),
                               SlotImage[3].Planes[static_cast<size_t>(p)].data(), sizeof(float) * w * h));
  }
}

// SampleMany takes shortcuts for positions well inside the plane; every position, inside,
// on the border rows and columns, past them, negative or no number, gives what Sample
// gives, holes included, on both paths.
TEST_F(Interpolation, SampleManyGivesTheBitsOfSample) {
  std::mt19937 rng(47);
  std::uniform_real_distribution<float> value(0.0f, 65535.0f);
  std::uniform_real_distribution<float> pos(-0.1f, 1.1f);
  // The larger plane has room for the shortcuts; in the 3 x 2 plane a four-tap window never fits,
  // so every position there needs the general way.
  for (const auto &[w, h] : {std::pair{41, 33}, std::pair{4, 5}, std::pair{3, 2}}) {
    MakeImage(1, w, h, 1, [&](int x, int y, int) { return (x * 5 + y * 3) % 11 == 0 ? NoData : value(rng); });
    TPixelSampler sampler;
    // Bound once, before the methods and paths change in the loop. The weighted results are
    // compared with SamplePixelThreadSafe, which reads the current method, so the sampler has to
    // follow the setting without a new Bind.
    ASSERT_TRUE(sampler.Bind(1, 1));
    std::vector<float> xs, ys;
    for (int i = 0; i < 4000; ++i) {
      xs.push_back(pos(rng) * static_cast<float>(w));
      ys.push_back(pos(rng) * static_cast<float>(h));
    }
    // Whole pixels and the last positions before each border.
    for (const float x :
         {0.0f, 1.0f, 0.999f, static_cast<float>(w) - 2.0f, std::nextafter(w - 2.0f, 0.0f),
          static_cast<float>(w) - 1.0f, std::nextafter(w - 1.0f, 0.0f), std::nextafter(static_cast<float>(w), 0.0f)})
      for (const float y : {0.0f, 1.0f, std::nextafter(h - 2.0f, 0.0f), static_cast<float>(h) - 2.0f,
                            static_cast<float>(h) - 1.5f, std::nextafter(static_cast<float>(h), 0.0f)}) {
        xs.push_back(x);
        ys.push_back(y);
      }
    // Each odd value is paired with an ordinary coordinate, once as x and once as y, so both range
    // checks are met separately.
    for (const float odd : {Nan, Inf, -Inf, -3.0f}) {
      xs.push_back(odd);
      ys.push_back(1.5f);
      xs.push_back(1.5f);
      ys.push_back(odd);
    }
    std::vector<float> many(xs.size()), weights(xs.size());
    for (int m = 0; m < MethodCount; ++m) {
      SetInterpolationMethod(m);
      for (const bool plain : {false, true}) {
        ForcePlainPaths(plain);
        sampler.SampleMany(xs.data(), ys.data(), xs.size(), many.data());
        for (std::size_t i = 0; i < xs.size(); ++i)
          ASSERT_TRUE(SameBits(many[i], sampler.Sample(xs[i], ys[i])))
              << InterpolationMethodNames[static_cast<size_t>(m)] << (plain ? " plain" : " vector") << " " << w << "x"
              << h << " at " << xs[i] << "," << ys[i];
        // The undivided sums and weights of the worker-thread sampler likewise.
        sampler.SampleWeightedMany(xs.data(), ys.data(), xs.size(), many.data(), weights.data());
        for (std::size_t i = 0; i < xs.size(); ++i) {
          float weight = -1.0f;
          const float sum = SamplePixelThreadSafe(1, 1, weight, xs[i], ys[i]);
          ASSERT_TRUE(SameBits(many[i], sum) && SameBits(weights[i], weight))
              << InterpolationMethodNames[static_cast<size_t>(m)] << (plain ? " plain" : " vector") << " " << w << "x"
              << h << " weighted at " << xs[i] << "," << ys[i];
        }
      }
    }
  }
}

// The end of a run of positions inside the kernel's margins: both twins stop at the first
// position outside, whichever lane of four it falls in, and at a bound itself, NaN and
// infinities; a run may reach the last position.
TEST_F(Interpolation, WithinRunTwinsStopAtTheFirstPositionOutside) {
  // The accepted range is half open: left <= x < right and left <= y < bottom. The one value left
  // bounds both axes from below, as the second entry of the table shows with a y just under it.
  constexpr float left = 1.0f, right = 9.0f, bottom = 6.0f;
  const float outside[][2] = {{0.999f, 2.0f}, {2.0f, std::nextafter(left, 0.0f)},
                              {right, 2.0f},  {2.0f, bottom},
                              {Nan, 2.0f},    {2.0f, Nan},
                              {Inf, 2.0f},    {2.0f, -Inf}};
  // Counts below, at and just above four, and 13 with three full groups and a rest, so a bad
  // position falls in each lane and in the scalar tail. bad == count stands for a run with nothing
  // outside.
  for (const std::size_t count : {1u, 3u, 4u, 5u, 13u})
    for (std::size_t bad = 0; bad <= count; ++bad)
      for (const auto &o : outside)
        for (const std::size_t first : {std::size_t{0}, std::size_t{2}}) {
          if (first >= count)
            continue;
          // The good positions sit on the limits themselves, x at left and y just below bottom,
          // and the last x just below right. A twin with < in place of <=, or the reverse, would
          // stop too early or too late.
          std::vector<float> xs(count, left), ys(count, std::nextafter(bottom, 0.0f));
          xs[count - 1] = std::nextafter(right, 0.0f);
          if (bad < count) {
            xs[bad] = o[0];
            ys[bad] = o[1];
          }
          // A bad position before first is not part of the run and must not be seen; with none at
          // or after first the run ends at count.
          const std::size_t expected = bad < count && bad >= first ? bad : count;
          EXPECT_EQ(WithinRunEndPlain(xs.data(), ys.data(), first, count, left, right, bottom), expected);
          EXPECT_EQ(WithinRunEndSse(xs.data(), ys.data(), first, count, left, right, bottom), expected)
              << count << " " << bad << " " << first;
        }
}

TEST_F(Interpolation, BicubicInsideTwinsGiveTheSameBits) {
  std::mt19937 rng(53);
  std::uniform_real_distribution<float> value(-100.0f, 65535.0f);
  const int w = 64, h = 48;
  std::vector<float> data(static_cast<size_t>(w) * h);
  for (size_t i = 0; i < data.size(); ++i)
    data[i] = i % 17 == 0 ? NoData : value(rng);
  // Row i holds the four table weights at -2, -1, 0 and 1 plus i / 100; for i = 30 these are -1.7,
  // -0.7, 0.3 and 1.3. There are 101 rows and not 100 because a fraction just below 1 rounds to a
  // full hundred.
  alignas(16) float packed[101][4];
  for (int i = 0; i <= 100; ++i)
    for (int k = 0; k < 4; ++k)
      packed[i][k] = KernelTable[MethodBicubic][static_cast<size_t>(600 + i + 100 * k)];
  // Random positions and every hundredth of a pixel across one cell, whole pixels included.
  std::uniform_real_distribution<float> px(1.0f, w - 2.0f), py(1.0f, h - 2.0f);
  std::vector<float> xs, ys;
  for (int i = 0; i < 5000; ++i) {
    // Rounding in the float distribution can return the upper limit itself, which would read one
    // column too far; the minimum pulls it just below.
    xs.push_back(std::min(px(rng), std::nextafter(w - 2.0f, 0.0f)));
    ys.push_back(std::min(py(rng), std::nextafter(h - 2.0f, 0.0f)));
  }
  for (int i = 0; i <= 100; ++i) {
    xs.push_back(5.0f + i * 0.01f);
    ys.push_back(std::nextafter(7.0f - i * 0.01f, 0.0f));
  }
  // Rows of a shift: neighbouring columns at one fraction, some windows all valid, some
  // with no-data or NaN; runs starting at every lane, and a fraction that rounds to the
  // next table entry part way along the row.
  data[static_cast<size_t>(30) * w + 20] = std::numeric_limits<float>::quiet_NaN();
  for (int y = 1; y < h - 2; y += 3)
    for (const float f : {0.3f, 0.6f, 0.0f, 0.995f})
      for (int x = 1 + y % 4; x < w - 2; ++x) {
        xs.push_back(static_cast<float>(x) + f);
        ys.push_back(static_cast<float>(y) + 0.6f);
      }
  for (int x = 1; x < w - 2; ++x) {
    xs.push_back(static_cast<float>(x) + 0.005f + 1e-4f * static_cast<float>(x));
    ys.push_back(20.25f);
  }
  // A hole where windows keep a weight of 0.1 or less, and one pixel past 0.1.
  for (int y = 36; y < 44; ++y)
    for (int x = 40; x < 52; ++x)
      data[static_cast<size_t>(y) * w + static_cast<size_t>(x)] = NoData;
  data[static_cast<size_t>(40) * w + 45] = 1000.0f;
  for (int y = 35; y < 45; ++y)
    for (int x = 39; x < 53; ++x) {
      xs.push_back(static_cast<float>(x) + 0.5f);
      ys.push_back(static_cast<float>(y) + 0.25f);
    }
  std::vector<float> a(xs.size()), b(xs.size());
  BicubicInsidePlain(data.data(), w, packed, xs.data(), ys.data(), xs.size(), a.data());
  BicubicInsideSse(data.data(), w, packed, xs.data(), ys.data(), xs.size(), b.data());
  int valid = 0;
  for (size_t i = 0; i < xs.size(); ++i) {
    // No NaN exception here: NaN pixels are left out like no-data, so a NaN in either output is a
    // failure unless its bits agree.
    ASSERT_TRUE(SameBits(a[i], b[i])) << xs[i] << "," << ys[i];
    valid += IsValid(a[i]) ? 1 : 0;
  }
  // Two functions that returned NoData everywhere would also agree, so more than half of the
  // results must be real values.
  EXPECT_GT(valid, static_cast<int>(xs.size()) / 2);
  // The undivided twins: the same sums and weights, from every start lane; some windows
  // below the worker-thread limit.
  std::vector<float> sa(xs.size()), wa(xs.size()), sb(xs.size()), wb(xs.size());
  int below = 0;
  // Starting later in the list shifts which positions share a group of four, so each is computed
  // in different lanes and neighbours.
  for (const size_t start : {size_t{0}, size_t{1}, size_t{3}}) {
    const size_t n = xs.size() - start;
    BicubicWeightedInsidePlain(data.data(), w, packed, xs.data() + start, ys.data() + start, n, sa.data(), wa.data());
    BicubicWeightedInsideSse(data.data(), w, packed, xs.data() + start, ys.data() + start, n, sb.data(), wb.data());
    for (size_t i = 0; i < n; ++i) {
      ASSERT_TRUE(SameBits(sa[i], sb[i]) && SameBits(wa[i], wb[i])) << xs[start + i] << "," << ys[start + i];
      // A weight of exactly 0 marks a refused window, so this counts the windows the hole has
      // pushed under the limit.
      below += wa[i] == 0.0f ? 1 : 0;
    }
  }
  EXPECT_GT(below, 0);
}

// A 64 x 48 plane with no-data and NaN pixels and a no-data hole wider than any window, and
// positions whose window lies inside it (lo <= x < 64 - hi): random ones, then every
// hundredth of a pixel across one cell, whole pixels included.
struct InsideCase {
  static constexpr int w = 64, h = 48;
  std::vector<float> data, xs, ys;
  InsideCase(float lo, float hi) : data(static_cast<size_t>(w) * h) {
    std::mt19937 rng(59);
    std::uniform_real_distribution<float> value(-100.0f, 65535.0f);
    // Two coprime periods scatter the holes, and NoData wins where both fall on one pixel. A run
    // of 17 always has one hole, so many windows are incomplete while most still have enough
    // weight.
    for (size_t i = 0; i < data.size(); ++i)
      data[i] = i % 17 == 0 ? NoData : i % 23 == 0 ? std::numeric_limits<float>::quiet_NaN() : value(rng);
    for (int y = 20; y < 30; ++y)
      for (int x = 30; x < 40; ++x)
        data[static_cast<size_t>(y) * w + static_cast<size_t>(x)] = NoData;
    std::uniform_real_distribution<float> px(lo, w - hi), py(lo, h - hi);
    for (int i = 0; i < 5000; ++i) {
      xs.push_back(std::min(px(rng), std::nextafter(w - hi, 0.0f)));
      ys.push_back(std::min(py(rng), std::nextafter(h - hi, 0.0f)));
    }
    for (int i = 0; i <= 100; ++i) {
      xs.push_back(5.0f + i * 0.01f);
      ys.push_back(std::nextafter(7.0f - i * 0.01f, 0.0f));
    }
  }
  // Both twins' outputs agree bit for bit; most are valid and some are NoData.
  void Compare(const std::vector<float> &a, const std::vector<float> &b) const {
    int valid = 0, missing = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
      ASSERT_TRUE(SameBits(a[i], b[i])) << xs[i] << "," << ys[i];
      valid += IsValid(a[i]) ? 1 : 0;
      missing += a[i] == NoData ? 1 : 0;
    }
    EXPECT_GT(valid, static_cast<int>(xs.size()) / 2);
    EXPECT_GT(missing, 0);
  }
};

TEST_F(Interpolation, BilinearInsideTwinsGiveTheSameBits) {
  // Two taps, x and x + 1: no margin in front and one behind.
  const InsideCase c(0.0f, 1.0f);
  std::vector<float> a(c.xs.size()), b(c.xs.size());
  BilinearInsidePlain(c.data.data(), c.w, c.xs.data(), c.ys.data(), c.xs.size(), a.data());
  BilinearInsideSse(c.data.data(), c.w, c.xs.data(), c.ys.data(), c.xs.size(), b.data());
  c.Compare(a, b);
}

TEST_F(Interpolation, Lanczos3InsideTwinsGiveTheSameBits) {
  // Six taps from x - 2 to x + 3, hence the margins 2 and 3.
  const InsideCase c(2.0f, 3.0f);
  // Six weights per row, at -3 to 2 plus i / 100, with the row padded to eight by zeros so that it
  // fills two vectors of four.
  alignas(16) float packed[101][8] = {};
  for (int i = 0; i <= 100; ++i)
    for (int k = 0; k < 6; ++k)
      packed[i][k] = KernelTable[MethodLanczos3][static_cast<size_t>(500 + i + 100 * k)];
  std::vector<float> a(c.xs.size()), b(c.xs.size());
  Lanczos3InsidePlain(c.data.data(), c.w, packed, c.xs.data(), c.ys.data(), c.xs.size(), a.data());
  Lanczos3InsideSse(c.data.data(), c.w, packed, c.xs.data(), c.ys.data(), c.xs.size(), b.data());
  c.Compare(a, b);
}

// ---------------------------------------------------------------------------------------
// Quality on synthetic images: every method against the continuous image it was sampled
// from, at random positions away from the border.

struct Scene {
  const char *name;
  std::function<double(double, double)> f;
  double peak; // value range for the PSNR
};

// Samples the scene at whole pixels into slot 1, replacing what was there, then measures the error
// at positions between them. The fixed seed gives each method the same 20000 positions, so the
// figures can be compared directly.
double Psnr(int method, const Scene &scene) {
  const int w = 96, h = 80;
  MakeImage(1, w, h, 1, [&](int x, int y, int) { return static_cast<float>(scene.f(x, y)); });
  InterpolationMethodGuard guard(method);
  std::mt19937 rng(2024);
  std::uniform_real_distribution<double> px(3.0, w - 4.0), py(3.0, h - 4.0);
  double se = 0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double x = px(rng), y = py(rng);
    const double e = SamplePixel(1, 1, static_cast<float>(x), static_cast<float>(y)) - scene.f(x, y);
    se += e * e;
  }
  // The ratio of the squared peak to the mean squared error in decibels: an error of 1 % of the
  // peak gives 40 dB. An error of exactly zero would make it infinite.
  return 10 * std::log10(scene.peak * scene.peak / (se / n));
}

std::vector<Scene> Scenes() {
  std::vector<Scene> scenes;
  // Stars: Gaussian profiles of FWHM 2.4..4.7 pixels on a sky of 1000.
  std::mt19937 rng(8);
  std::uniform_real_distribution<double> ux(0, 96), uy(0, 80), ua(500, 20000), us(1.0, 2.0);
  struct Star {
    double x, y, a, s;
  };
  std::vector<Star> stars;
  for (int i = 0; i < 60; ++i)
    stars.push_back({ux(rng), uy(rng), ua(rng), us(rng)});
  // The stars are captured by value because the function object outlives this function; a
  // reference to the local vector would dangle once the scenes are returned.
  scenes.push_back({"stars",
                    [stars](double x, double y) {
                      double v = 1000;
                      for (const Star &s : stars)
                        v += s.a * std::exp(-((x - s.x) * (x - s.x) + (y - s.y) * (y - s.y)) / (2 * s.s * s.s));
                      return v;
                    },
                    21000});
  // The amplitudes add up to 120 around 128, so the values stay within 8 to 248. The last wave has
  // a period of about 3.1 pixels, close to the limit of 2 that sampling can hold, and is the hard
  // part.
  scenes.push_back({"waves",
                    [](double x, double y) {
                      return 128 + 60 * std::sin(0.9 * x + 0.4 * y) + 40 * std::cos(0.3 * x - 1.1 * y + 1) +
                             20 * std::sin(1.9 * x + 0.7 * y);
                    },
                    255});
  scenes.push_back({"soft disc",
                    [](double x, double y) {
                      // erfc runs from 2 far inside to 0 far outside, so the disc goes from 0.9
                      // through 0.5 at radius 25 down to 0.1, with a soft edge about a pixel wide.
                      const double r = std::hypot(x - 47.3, y - 38.6);
                      return 0.1 + 0.8 * 0.5 * std::erfc((r - 25) / 1.2);
                    },
                    1.0});
  scenes.push_back({"planet",
                    [](double x, double y) {
                      const double r = std::hypot(x - 40.0, y - 41.0);
                      const double disc = 0.5 * std::erfc((r - 30) / 0.9);
                      // The largest value is 50 + 3000 + 400 = 3450, which is the peak given
                      // below.
                      return 50 + disc * (3000 + 400 * std::sin(0.8 * y) * std::cos(0.5 * x));
                    },
                    3450});
  return scenes;
}

TEST_F(Interpolation, NeuralKernelInterpolatesBetterThanBilinear) {
  std::cout << "PSNR (dB)";
  for (const char *name : InterpolationMethodNames)
    std::cout << "  " << name;
  std::cout << "\n";
  for (const Scene &scene : Scenes()) {
    SCOPED_TRACE(scene.name);
    double psnr[MethodCount];
    std::cout << scene.name;
    for (int m = 0; m < MethodCount; ++m) {
      psnr[m] = Psnr(m, scene);
      std::cout << "  " << std::round(psnr[m] * 100) / 100;
    }
    std::cout << "\n";
    // The other methods are printed for comparison only. A lead of 1 dB means that bilinear has at
    // least 1.26 times the mean squared error.
    EXPECT_GT(psnr[MethodNeuro], psnr[MethodLinear] + 1.0);
  }
}

// ---------------------------------------------------------------------------------------
// Hole filling

TEST_F(Interpolation, SingleHoleGetsTheMeanOfItsFourNeighbours) {
  // y enters squared so that the mean differs from the value the formula would have at the hole:
  // the neighbours 41, 43, 12 and 92 average to 47, not 42.
  MakeImage(1, 5, 5, 1, [](int x, int y, int) { return x == 2 && y == 2 ? NoData : 1.0f * x + 10.0f * y * y; });
  ASSERT_TRUE(InterpolateMissingPixels(1, 1, true, false));
  EXPECT_FLOAT_EQ(Pixel(1, 1, 2, 2), (41.0f + 43.0f + 12.0f + 92.0f) / 4.0f);
}

TEST_F(Interpolation, BorderAndCornerHolesAreFilledFromTheirSurroundings) {
  struct Case {
    const char *name;
    std::vector<std::pair<int, int>> holes;
  };
  const Case cases[] = {
      {"corner (0,0)", {{0, 0}}},
      {"corner block", {{0, 0}, {1, 0}, {0, 1}, {1, 1}}},
      {"top row run", {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0}, {6, 0}, {7, 0}, {8, 0}, {0, 1}}},
      {"right edge", {{8, 3}, {8, 4}, {7, 4}}},
      {"bottom right corner", {{8, 6}}},
      {"large middle hole", {{3, 2}, {4, 2}, {5, 2}, {3, 3}, {4, 3}, {5, 3}, {3, 4}, {4, 4}, {5, 4}, {4, 5}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Rebuilt for each case, since the previous one left its holes filled. The ramp runs from 100
    // at the top left to 100 + 24 + 42 = 166 at the bottom right.
    MakeImage(1, 9, 7, 1, [](int x, int y, int) { return 100.0f + 3.0f * x + 7.0f * y; });
    for (auto [x, y] : c.holes)
      SlotImage[1].Planes[1][static_cast<size_t>(y * 9 + x)] = NoData;
    ASSERT_TRUE(InterpolateMissingPixels(1, 1, true, false));
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 9; ++x) {
        const float v = Pixel(1, 1, x, y);
        // Weighted means of the valid data stay inside its range, near the true ramp.
        EXPECT_GE(v, 100.0f);
        EXPECT_LE(v, 100.0f + 24.0f + 42.0f);
        EXPECT_NEAR(v, 100.0f + 3.0f * x + 7.0f * y, 25.0f) << x << "," << y;
      }
  }
}

TEST_F(Interpolation, HolesOnlyWhereTheReferenceIsValidUnlessFillAll) {
  MakeImage(1, 6, 5, 1, [](int x, int, int) { return x == 4 ? NoData : 1.0f; });            // reference
  MakeImage(2, 6, 5, 1, [](int x, int, int) { return x == 4 || x == 1 ? NoData : 50.0f; }); // target
  // The first slot is the reference, the second the one filled. With fill-all off, column 1 is
  // filled because the reference is valid there, while column 4 is missing in both and stays a
  // hole until the second call turns the flag on.
  ASSERT_TRUE(InterpolateMissingPixels(1, 2, false, false));
  for (int y = 0; y < 5; ++y) {
    EXPECT_FLOAT_EQ(Pixel(2, 1, 1, y), 50.0f);
    EXPECT_EQ(Pixel(2, 1, 4, y), NoData);
  }
  ASSERT_TRUE(InterpolateMissingPixels(1, 2, true, false));
  for (int y = 0; y < 5; ++y)
    EXPECT_FLOAT_EQ(Pixel(2, 1, 4, y), 50.0f);
}

TEST_F(Interpolation, HoleFillingRefusesSlotsOfDifferentShape) {
  MakeImage(1, 6, 5, 1, [](int, int, int) { return 1.0f; });
  // 5 x 6 has as many pixels as 6 x 5, so comparing the pixel count alone would accept it. Slot 3
  // has the right size but three planes against one.
  MakeImage(2, 5, 6, 1, [](int x, int, int) { return x == 2 ? NoData : 3.0f; });
  MakeImage(3, 6, 5, 3, [](int x, int, int) { return x == 2 ? NoData : 3.0f; });
  // Copies taken before the calls. They hold NoData pixels, so equality afterwards shows that no
  // hole was filled before the refusal.
  const Plane before2 = SlotImage[2].Planes[1];
  const Plane before3 = SlotImage[3].Planes[1];
  EXPECT_FALSE(InterpolateMissingPixels(1, 2, true, false));
  EXPECT_FALSE(InterpolateMissingPixels(1, 3, true, false));
  EXPECT_FALSE(InterpolateMissingPixels(1, 60, true, false));
  EXPECT_EQ(SlotImage[2].Planes[1], before2);
  EXPECT_EQ(SlotImage[3].Planes[1], before3);
}

TEST_F(Interpolation, HoleFillingOfAColourImageAndAnEmptyPlane) {
  MakeImage(1, 12, 9, 3, [](int x, int y, int p) {
    if (p == 3)
      return NoData; // nothing valid at all
    // A disc of 21 holes around (5, 4). Each plane is constant apart from it, so any weighted mean
    // of valid neighbours must give exactly the plane's value, and a value taken from another
    // plane would stand out.
    return (x - 5) * (x - 5) + (y - 4) * (y - 4) < 6 ? NoData : 10.0f * p;
  });
  ASSERT_TRUE(InterpolateMissingPixels(1, 1, true, false));
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 12; ++x) {
      EXPECT_FLOAT_EQ(Pixel(1, 1, x, y), 10.0f);
      EXPECT_FLOAT_EQ(Pixel(1, 2, x, y), 20.0f);
      // With no valid pixel there is nothing to average; only that some valid value is put in is
      // required, not which one.
      EXPECT_TRUE(IsValid(Pixel(1, 3, x, y)));
    }
}

TEST_F(Interpolation, HoleFillingReportsProgressAndStopsOnAbort) {
  std::vector<std::pair<int, int>> calls;
  // The hook writes to a local vector by reference, so it must not be called once the test body
  // has ended; TearDown removes it.
  Hooks().showChannelProgress = [&](int slot, int plane, int percent, const std::string &caption) {
    EXPECT_EQ(slot, 1);
    // A plane of -1 is the call that hides the display, and its caption is not checked. Real
    // planes are counted from 0 in this hook, unlike the plane numbers of the samplers.
    if (plane >= 0) {
      EXPECT_EQ(caption, "Interpolation");
    }
    calls.push_back({plane, percent});
  };
  // A hole of 32 x 22 pixels inside a frame four pixels wide, large enough that the filling takes
  // many steps and its centre is reached late.
  const auto image = [](int x, int y, int) { return x > 3 && x < 36 && y > 3 && y < 26 ? NoData : 1.0f * x; };
  MakeImage(1, 40, 30, 1, image);
  ASSERT_TRUE(InterpolateMissingPixels(1, 1, true, true));
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.back().first, -1); // hidden at the end
  int last = 0;
  // i + 1 < size leaves out the final hiding call and, unlike size - 1, cannot wrap around for an
  // empty list.
  for (size_t i = 0; i + 1 < calls.size(); ++i) {
    EXPECT_EQ(calls[i].first, 0);
    EXPECT_GE(calls[i].second, last);
    EXPECT_LE(calls[i].second, 100);
    last = calls[i].second;
  }
  EXPECT_EQ(last, 100);

  calls.clear();
  MakeImage(1, 40, 30, 1, image);
  // Set before the call, so the filling has to stop at its first look at the flag. It still
  // returns true; an abort shows only in the holes that remain, and the progress display must be
  // hidden in this case too.
  AbortRequested = true;
  ASSERT_TRUE(InterpolateMissingPixels(1, 1, true, true));
  EXPECT_EQ(Pixel(1, 1, 20, 15), NoData);
  EXPECT_EQ(calls.back().first, -1);
}

} // namespace
