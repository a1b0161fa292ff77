// Colour to grey and grey to colour: the weights over the valid channels, the YUV road, the
// gamma-linearised luminance, conversion in place and the refusals.
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "measure/ColorConversion.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

class ColorConversionTest : public ::testing::Test {
protected:
  void SetUp() override { ResetAllSlots(); }
  void TearDown() override { ResetAllSlots(); }

  // A 2 x 1 colour image in slot with the given pixel triples.
  void MakeColour(int slot, std::array<float, 3> a, std::array<float, 3> b, int model = 0) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 2;
    img.Height = 1;
    img.PlaneCount = 3;
    img.IsColor = true;
    img.ColorModel = model;
    for (int p = 1; p <= 3; ++p)
      img.Planes[static_cast<size_t>(p)] = {a[static_cast<size_t>(p - 1)], b[static_cast<size_t>(p - 1)]};
    SlotUsed[static_cast<size_t>(slot)] = true;
    CreateBasicHeader(slot);
    MakeHeader3D(slot);
    UpdateMinMax(slot);
    ResetDisplaySettings(slot, 1000);
  }
  const Plane &Grey(int slot) { return SlotImage[static_cast<size_t>(slot)].Planes[1]; }
};

TEST_F(ColorConversionTest, PlainWeightsOverTheValidChannels) {
  MakeColour(1, {100, 200, 50}, {100, -1e11f, 50});
  ASSERT_TRUE(ColorToGray(1, 2, false));
  const FIT &out = SlotImage[2];
  EXPECT_FALSE(out.IsColor);
  EXPECT_EQ(out.PlaneCount, 1);
  EXPECT_TRUE(out.Planes[2].empty());
  EXPECT_NEAR(Grey(2)[0], 0.299 * 100 + 0.587 * 200 + 0.114 * 50, 1e-3);
  EXPECT_NEAR(Grey(2)[1], (0.299 * 100 + 0.114 * 50) / (0.299 + 0.114), 1e-3);
  EXPECT_EQ(GetHeaderValue(2, "NAXIS"), "2");
  EXPECT_EQ(DisplaySettings[2].PaletteMode, PaletteGrey);
  EXPECT_TRUE(SlotImage[1].IsColor); // the source stays as it was
}

TEST_F(ColorConversionTest, NoValidChannelGivesNoData) {
  MakeColour(1, {-1e11f, -1e11f, -1e11f}, {1, 2, 3});
  ASSERT_TRUE(ColorToGray(1, 2, false));
  EXPECT_FLOAT_EQ(Grey(2)[0], -1e11f);
  ASSERT_TRUE(ColorToGray(1, 3, true));
  EXPECT_FLOAT_EQ(Grey(3)[0], -1e11f);
}

TEST_F(ColorConversionTest, YuvKeepsItsLuma) {
  MakeColour(1, {120, 7, -9}, {30, 1, 2}, 1);
  ASSERT_TRUE(ColorToGray(1, 2, false));
  EXPECT_FLOAT_EQ(Grey(2)[0], 120.0f);
  EXPECT_FLOAT_EQ(Grey(2)[1], 30.0f);
}

TEST_F(ColorConversionTest, LuminanceIsGammaLinearisedBetweenRangeAndLevels) {
  MakeColour(1, {0, 0, 0}, {400, 100, 1000});
  const double low = std::min<double>(SlotImage[1].MinValue, DisplayBlackPoint(1));
  const double high = std::max<double>(SlotImage[1].MaxValue, DisplayWhitePoint(1));
  const double range = std::max(high - low, 0.01);
  const auto lin = [&](double c) { return std::pow((c - low) / range, 2.2); };
  const double expected = low + range * std::pow(0.2126 * lin(400) + 0.7152 * lin(100) + 0.0722 * lin(1000), 1.0 / 2.2);
  ASSERT_TRUE(ColorToGray(1, 1, true)); // in place
  EXPECT_EQ(SlotImage[1].PlaneCount, 1);
  EXPECT_NEAR(Grey(1)[1], expected, 1e-2);
  EXPECT_NEAR(Grey(1)[0], low, 1e-3);
}

TEST_F(ColorConversionTest, RefusesGreySourcesAndTheLiveSlot) {
  MakeColour(1, {1, 2, 3}, {4, 5, 6});
  EXPECT_FALSE(ColorToGray(1, 0, false));
  GrayToColor(1); // a colour slot stays as it is
  EXPECT_EQ(SlotImage[1].PlaneCount, 3);
  ASSERT_TRUE(ColorToGray(1, 2, false));
  const Plane before = Grey(2);
  EXPECT_FALSE(ColorToGray(2, 3, false));
  EXPECT_FALSE(SlotUsed[3]);

  GrayToColor(2);
  const FIT &rgb = SlotImage[2];
  EXPECT_TRUE(rgb.IsColor);
  EXPECT_EQ(rgb.PlaneCount, 3);
  EXPECT_EQ(rgb.Planes[2], before);
  EXPECT_EQ(rgb.Planes[3], before);
  EXPECT_EQ(GetHeaderValue(2, "NAXIS"), "3");
  EXPECT_EQ(DisplaySettings[2].PaletteMode, PaletteRgb);
}

} // namespace

namespace {
// The luma of a pixel as its definition reads: the weighted sum over the valid channels,
// divided by their weight sum, both in double.
float LumaByDivision(float r, float g, float b) {
  static constexpr double W[3] = {0.299, 0.587, 0.114};
  const double c[3] = {r, g, b};
  double sum = 0.0, weights = 0.0;
  for (int k = 0; k < 3; ++k)
    if (c[k] > -1e9) {
      sum += W[k] * c[k];
      weights += W[k];
    }
  return weights > 0.0 ? static_cast<float>(sum / weights) : -1e11f;
}
} // namespace

// The row kernels skip the division where every channel is valid: random bit patterns of
// every exponent (subnormal, huge, infinite, negative down to the no-data limit) and sums
// that cancel to zero give the bits of the division, on both twins.
TEST(LumaRowKernels, EveryChannelValidGivesTheBitsOfTheDivision) {
  std::mt19937 rng(113);
  std::uniform_int_distribution<std::uint32_t> bits;
  constexpr std::size_t n = 1 << 17;
  std::vector<float> c[3];
  for (auto &v : c)
    v.resize(n);
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      const std::uint32_t u = bits(rng);
      float x = std::bit_cast<float>(u);
      if (i % 4 == 1) // ordinary pixel values
        x = static_cast<float>(u % 6553500u) / 100.0f;
      if (i % 4 == 2 && !(x > -1e9f)) // valid, of any magnitude
        x = std::fabs(x);
      c[k][i] = x;
    }
  // Sums of zero and of the largest and smallest magnitudes.
  c[0][0] = c[1][0] = c[2][0] = 0.0f;
  c[0][4] = 0.587f * 0.114f, c[1][4] = -0.299f * 0.114f * 0.5f, c[2][4] = -0.299f * 0.587f * 0.5f;
  c[0][8] = c[1][8] = c[2][8] = 3.4028235e38f;
  c[0][12] = c[1][12] = c[2][12] = 1e-45f;
  c[0][16] = std::numeric_limits<float>::infinity();
  c[0][20] = -9.99e8f;
  std::vector<float> plain(n), vector(n), avx2(n);
  LumaRowPlain(c[0].data(), c[1].data(), c[2].data(), plain.data(), n);
  LumaRowSse(c[0].data(), c[1].data(), c[2].data(), vector.data(), n);
  if (CpuHasAVX2)
    LumaRowAvx2(c[0].data(), c[1].data(), c[2].data(), avx2.data(), n);
  int allValid = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float expected = LumaByDivision(c[0][i], c[1][i], c[2][i]);
    ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[i]), std::bit_cast<std::uint32_t>(expected))
        << c[0][i] << " " << c[1][i] << " " << c[2][i];
    ASSERT_EQ(std::bit_cast<std::uint32_t>(vector[i]), std::bit_cast<std::uint32_t>(expected))
        << c[0][i] << " " << c[1][i] << " " << c[2][i];
    if (CpuHasAVX2) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(avx2[i]), std::bit_cast<std::uint32_t>(expected))
          << c[0][i] << " " << c[1][i] << " " << c[2][i];
    }
    allValid += c[0][i] > -1e9f && c[1][i] > -1e9f && c[2][i] > -1e9f ? 1 : 0;
  }
  EXPECT_GT(allValid, static_cast<int>(n / 3));
  // Long stretches with every channel valid, of every magnitude and sign above the limit,
  // so that the wide steps are taken.
  for (std::size_t i = 0; i < n; ++i)
    for (int k = 0; k < 3; ++k) {
      float x = std::bit_cast<float>(bits(rng));
      if (std::isnan(x) || !(x > -1e9f))
        x = i % 2 == 0 ? std::fabs(x) : -static_cast<float>(i % 1000);
      if (std::isnan(x))
        x = 1.0f;
      c[k][i] = x;
    }
  LumaRowPlain(c[0].data(), c[1].data(), c[2].data(), plain.data(), n);
  LumaRowSse(c[0].data(), c[1].data(), c[2].data(), vector.data(), n);
  if (CpuHasAVX2)
    LumaRowAvx2(c[0].data(), c[1].data(), c[2].data(), avx2.data(), n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t expected = std::bit_cast<std::uint32_t>(LumaByDivision(c[0][i], c[1][i], c[2][i]));
    ASSERT_EQ(std::bit_cast<std::uint32_t>(plain[i]), expected) << i;
    ASSERT_EQ(std::bit_cast<std::uint32_t>(vector[i]), expected) << i;
    if (CpuHasAVX2) {
      ASSERT_EQ(std::bit_cast<std::uint32_t>(avx2[i]), expected) << i;
    }
  }
  // The identity itself on doubles of every exponent, beside the division.
  constexpr double weights = 0.0 + 0.299 + 0.587 + 0.114;
  std::uniform_int_distribution<std::uint64_t> wide;
  for (int i = 0; i < 200000; ++i) {
    const double s = std::bit_cast<double>(wide(rng));
    if (std::isnan(s))
      continue;
    ASSERT_EQ(std::bit_cast<std::uint64_t>(DivideByAllLumaWeights(s)), std::bit_cast<std::uint64_t>(s / weights)) << s;
  }
  for (const double s : {0.0, -0.0, 1.0, -1.0, std::nextafter(2.0, 0.0), 4.9e-324, -4.9e-324, 2.2250738585072014e-308,
                         std::numeric_limits<double>::max(), std::numeric_limits<double>::infinity()})
    EXPECT_EQ(std::bit_cast<std::uint64_t>(DivideByAllLumaWeights(s)), std::bit_cast<std::uint64_t>(s / weights)) << s;
}
