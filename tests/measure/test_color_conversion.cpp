// Colour to grey and grey to colour: the weights over the valid channels, the YUV road, the
// gamma-linearised luminance, conversion in place and the refusals.
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Slots.h"
#include "measure/ColorConversion.h"

#include <gtest/gtest.h>

#include <cmath>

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
