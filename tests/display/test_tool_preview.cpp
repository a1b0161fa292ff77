// The tool previews drawn over a rendered picture: the text at the mouse pixel, the arrow
// from its tail, the distortion circle, PreviewRect for each, and the picture restored
// from its clean copy when the mouse moves on.
#include "core/DisplaySettings.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/MouseTools.h"
#include "display/Render.h"
#include "display/ToolPreview.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

bool operator==(const TPreviewRect &a, const TPreviewRect &b) {
  return a.Left == b.Left && a.Top == b.Top && a.Right == b.Right && a.Bottom == b.Bottom;
}

std::vector<std::uint8_t> PixelBytes(const Raster &r, int x, int y) {
  const int bpp = BytesPerPixel(r.Format);
  const std::uint8_t *p = r.Row(y) + static_cast<size_t>(x) * static_cast<size_t>(bpp);
  return std::vector<std::uint8_t>(p, p + bpp);
}

bool SameBytes(const Raster &a, const Raster &b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format)
    return false;
  const size_t row = static_cast<size_t>(a.Width) * static_cast<size_t>(BytesPerPixel(a.Format));
  for (int y = 0; y < a.Height; ++y)
    if (!std::equal(a.Row(y), a.Row(y) + row, b.Row(y)))
      return false;
  return true;
}

class ToolPreviewTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    ToolPreviewHooks() = {};
    savedColour = TextColour;
    savedOptions = FontOptions;
  }
  void TearDown() override {
    ToolMode = ToolInfo;
    ToolSlot = -1;
    ToolBackupBitmap.Release();
    TextToolArmed = true;
    AwaitingFirstPoint = true;
    TextColour = savedColour;
    FontOptions = savedOptions;
    ToolPreviewHooks() = {};
    ReleaseSlotPicture(1);
    ResetAllSlots();
  }
  // A 100 x 60 image (grey or colour) in a window at the given zoom, rendered, and the tool
  // action begun in it.
  void Open(int planes, int zoom) {
    MakeImage(1, 100, 60, planes, [](int x, int y, int p) { return static_cast<float>((x + 2 * y + 40 * p) % 200); });
    SlotHasWindow[1] = true;
    TDisplaySettings &ds = DisplaySettings[1];
    ds.Zoom = zoom;
    ds.PaletteMode = planes == 3 ? 9 : 1;
    for (auto &b : ds.Channels) {
      b.Black = 0;
      b.White = 255;
      b.Gamma = 1;
    }
    ASSERT_TRUE(RedrawSlotImage(1));
    BeginToolAction(1);
    clean = SlotPicture(1);
  }
  int savedColour = 0;
  int savedOptions = 0;
  Raster clean;
};

// A 4 x 3 text: fully covered but for one half-covered pixel.
bool FixedText(const std::string &, int, Raster &mask) {
  if (!mask.Allocate(4, 3, RasterFormat::Indexed8))
    return false;
  for (int y = 0; y < 3; ++y)
    std::fill_n(mask.Row(y), 4, std::uint8_t{255});
  mask.Row(1)[1] = 128;
  return true;
}

// The text tool draws FixedText; askedSize receives the font size it asked for.
void UseFixedText(int &askedSize) {
  ToolPreviewHooks().renderText = [&askedSize](const std::string &text, int size, Raster &mask) {
    askedSize = size;
    return FixedText(text, size, mask);
  };
}

TEST_F(ToolPreviewTest, TextShowsAtTheMousePixelAndLeavesWhenItMoves) {
  Open(1, 100);
  int askedSize = 0;
  UseFixedText(askedSize);
  ToolMode = ToolText;
  TextToolArmed = false;
  TextColour = static_cast<int>(MakeColor(200, 100, 50)); // grey level round(124.5) = 124
  FontOptions = 12 * 16 + 3;
  MousePixelX = 20;
  MousePixelY = 15;
  ASSERT_TRUE(UpdateImageView(1));
  EXPECT_EQ(askedSize, 12);
  const Raster &pic = SlotPicture(1);
  EXPECT_TRUE(PreviewRect == (TPreviewRect{16, 12, 22, 17}));
  EXPECT_EQ(pic.Row(12)[16], 124);
  EXPECT_EQ(pic.Row(14)[19], 124);
  EXPECT_EQ(pic.Row(13)[17], (124 * 128 + clean.Row(13)[17] * 127 + 127) / 255);
  EXPECT_EQ(pic.Row(15)[20], clean.Row(15)[20]); // the mouse pixel itself stays free

  MousePixelX = 60;
  MousePixelY = 40;
  ASSERT_TRUE(UpdateImageView(1));
  Raster expected = clean;
  DrawTextPreview(
      expected,
      [] {
        Raster m;
        FixedText("", 0, m);
        return m;
      }(),
      56, 37, MakeColor(124, 124, 124));
  EXPECT_TRUE(SameBytes(SlotPicture(1), expected));
}

TEST_F(ToolPreviewTest, TextSizeAndPlaceFollowTheDisplayScale) {
  Open(1, 50); // a half-size picture
  int askedSize = 0;
  UseFixedText(askedSize);
  ToolMode = ToolText;
  TextToolArmed = false;
  FontOptions = 13 * 16;
  MousePixelX = 21;
  MousePixelY = 15;
  ASSERT_TRUE(UpdateImageView(1));
  EXPECT_EQ(askedSize, 6);                                 // round(6.5) to even
  EXPECT_TRUE(PreviewRect == (TPreviewRect{6, 4, 12, 9})); // trunc(10.5) - 4, trunc(7.5) - 3
}

TEST_F(ToolPreviewTest, ArrowRunsFromItsTailToTheMouse) {
  Open(3, 100);
  ToolMode = ToolArrow;
  AwaitingFirstPoint = false;
  ArrowPoints = {5, 5, -1, 0};
  TextColour = static_cast<int>(MakeColor(255, 0, 0));
  MousePixelX = 25;
  MousePixelY = 5;
  ASSERT_TRUE(UpdateImageView(1));
  const Raster &pic = SlotPicture(1);
  EXPECT_TRUE(PreviewRect == (TPreviewRect{4, 4, 28, 8}));
  for (int x = 5; x <= 25; ++x)
    ASSERT_EQ(PixelBytes(pic, x, 5), (std::vector<std::uint8_t>{255, 0, 0})) << x;
  EXPECT_EQ(PixelBytes(pic, 26, 5), PixelBytes(clean, 26, 5));
  EXPECT_EQ(PixelBytes(pic, 15, 6), PixelBytes(clean, 15, 6));
  // Up and to the left of the tail: the rectangle's left and top are never negative.
  MousePixelX = 0;
  MousePixelY = 0;
  ASSERT_TRUE(UpdateImageView(1));
  EXPECT_TRUE(PreviewRect == (TPreviewRect{0, 0, 8, 8}));
  EXPECT_EQ(PixelBytes(SlotPicture(1), 20, 5), PixelBytes(clean, 20, 5)); // the old line is gone
}

TEST_F(ToolPreviewTest, DistortionCircleFromItsCentreAndRadii) {
  const TPreviewRect c = EllipseCorners({0.5, 0.5, 0.2, 0.5}, 101, 51);
  // Centre (50, 25), half-widths 10.1 and 5.05.
  EXPECT_TRUE(c == (TPreviewRect{40, 20, 60, 30}));

  Open(3, 100);
  ToolPreviewHooks().distortionEllipse = [](TEllipsePreview &e) {
    e = {0.5, 0.5, 0.2, 0.5};
    return true;
  };
  ASSERT_TRUE(UpdateImageView(1));
  const Raster &pic = SlotPicture(1);
  // Picture 100 x 60: centre (49.5, 29.5), half-widths 10 and 5, corners rounded to even
  // (40, 24) .. (60, 34), so the outline runs round (50, 29).
  EXPECT_TRUE(PreviewRect == (TPreviewRect{39, 23, 61, 35}));
  const std::vector<std::uint8_t> yellow{255, 255, 0};
  for (auto [x, y] : {std::pair{40, 29}, std::pair{60, 29}, std::pair{50, 24}, std::pair{50, 34}})
    EXPECT_EQ(PixelBytes(pic, x, y), yellow) << x << "," << y;
  EXPECT_EQ(PixelBytes(pic, 50, 30), PixelBytes(clean, 50, 30)); // no fill
  EXPECT_EQ(PixelBytes(pic, 30, 30), PixelBytes(clean, 30, 30));
}

TEST_F(ToolPreviewTest, NoPreviewOutsideTheToolSlot) {
  Open(1, 100);
  ToolSlot = -1;
  ToolMode = ToolArrow;
  AwaitingFirstPoint = false;
  MousePixelX = 50;
  MousePixelY = 30;
  DisplaySettings[1].Dirty = true;
  ASSERT_TRUE(UpdateImageView(1));
  EXPECT_TRUE(SameBytes(SlotPicture(1), clean));
}

} // namespace
