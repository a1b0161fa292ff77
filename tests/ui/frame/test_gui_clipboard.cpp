// Pictures through the clipboard, QImage views of rasters, and the text tool's glyph masks,
// offscreen.
#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "ui/frame/Clipboard.h"
#include "ui/frame/RasterImage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <gtest/gtest.h>

#include <cmath>

using namespace quenlith;

namespace {

// Records what a paste asks of the shell: the slots to show, in order, and the number of histogram
// refreshes. The clipboard belongs to the whole process, so it is cleared before and after each
// test.
class ClipboardTest : public ::testing::Test {
protected:
  std::vector<int> shown;
  int histogramRefreshes = 0;
  void SetUp() override {
    ResetAllSlots();
    QGuiApplication::clipboard()->clear();
    Hooks().showImageWindow = [this](int slot) { shown.push_back(slot); };
    Hooks().refreshHistogramWindow = [this] { ++histogramRefreshes; };
  }
  void TearDown() override {
    // The hooks capture this fixture and must be gone before it is.
    ResetShellHooks();
    ResetAllSlots();
    QGuiApplication::clipboard()->clear();
  }
};

// The three channels follow different formulas, so swapped channels or axes show up: pixel (2, 1)
// is (21, 22, 33).
QImage ColourImage() {
  QImage image(3, 2, QImage::Format_RGB32);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      image.setPixel(x, y, qRgb(10 * x + 1, 20 * y + 2, 30 + x + y));
  return image;
}

} // namespace

TEST_F(ClipboardTest, APictureBecomesANewDerivedImage) {
  SlotUsed[1] = true; // the first free slot is 2
  QGuiApplication::clipboard()->setImage(ColourImage());
  ASSERT_TRUE(ClipboardHasPicture());
  const int slot = PasteClipboardImage();
  ASSERT_EQ(slot, 2);
  const FIT &img = SlotImage[2];
  EXPECT_TRUE(SlotUsed[2]);
  EXPECT_EQ(img.Width, 3);
  EXPECT_EQ(img.Height, 2);
  EXPECT_EQ(img.PlaneCount, 3);
  EXPECT_TRUE(img.Derived);
  EXPECT_EQ(SlotFileName[2], "ClpBrd1.bmp");
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) {
      // Planes 1 to 3 are red, green and blue, stored row by row from the top: pixel (2, 1) is at
      // index 5 with 21, 22 and 33.
      const std::size_t i = static_cast<std::size_t>(y * 3 + x);
      EXPECT_EQ(img.Planes[1][i], 10 * x + 1);
      EXPECT_EQ(img.Planes[2][i], 20 * y + 2);
      EXPECT_EQ(img.Planes[3][i], 30 + x + y);
    }
  EXPECT_EQ(shown, std::vector<int>{2});
  EXPECT_EQ(histogramRefreshes, 1);
}

TEST_F(ClipboardTest, AGreyPictureBecomesOnePlane) {
  QImage grey(4, 1, QImage::Format_Grayscale8);
  // Equal channels keep their value when turned into grey, so the plane holds the multiples of 60
  // exactly.
  for (int x = 0; x < 4; ++x)
    grey.setPixel(x, 0, qRgb(x * 60, x * 60, x * 60));
  QGuiApplication::clipboard()->setImage(grey);
  const int slot = PasteClipboardImage();
  ASSERT_EQ(slot, 1);
  EXPECT_EQ(SlotImage[1].PlaneCount, 1);
  EXPECT_EQ(std::vector<float>(SlotImage[1].Planes[1]), (std::vector<float>{0, 60, 120, 180}));
}

TEST_F(ClipboardTest, AnEmptyOrTextClipboardOrNoFreeSlotDoesNothing) {
  struct Case {
    const char *name;
    std::function<void()> prepare;
  };
  const Case cases[] = {
      {"empty clipboard", [] { QGuiApplication::clipboard()->clear(); }},
      {"text", [] { QGuiApplication::clipboard()->setText(QStringLiteral("kein Bild")); }},
      {"null image", [] { QGuiApplication::clipboard()->setImage(QImage()); }},
      {"no free slot",
       [] {
         QGuiApplication::clipboard()->setImage(ColourImage());
         for (int s = 1; s <= SlotLimit; ++s)
           SlotUsed[static_cast<std::size_t>(s)] = true;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The last case fills all slots, so each case starts from empty ones.
    ResetAllSlots();
    c.prepare();
    // Counted after the preparation, because the full case already has SlotLimit images in use.
    const int used = CountImages();
    EXPECT_EQ(PasteClipboardImage(), -1);
    EXPECT_EQ(CountImages(), used);
    EXPECT_TRUE(shown.empty());
    EXPECT_EQ(histogramRefreshes, 0);
  }
}

TEST_F(ClipboardTest, APictureGoesOutAsABitmapAndComesBack) {
  Raster picture;
  ASSERT_TRUE(picture.Allocate(5, 3, RasterFormat::Rgb24));
  // A row of 5 pixels has 15 bytes. The largest value, 14 * 16 + 2 = 226, still fits into one.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 15; ++x)
      picture.Row(y)[x] = static_cast<std::uint8_t>(x * 16 + y);
  ASSERT_TRUE(CopyPictureToClipboard(picture));
  picture.Row(0)[0] = 99; // the clipboard keeps its own copy
  const QImage out = QGuiApplication::clipboard()->image();
  ASSERT_EQ(out.size(), QSize(5, 3));
  // Pixel (1, 2) takes bytes 3 to 5 of row 2: 50, 66 and 82.
  EXPECT_EQ(out.pixel(1, 2), qRgb(3 * 16 + 2, 4 * 16 + 2, 5 * 16 + 2));
  EXPECT_EQ(out.pixel(0, 0), qRgb(0, 16, 32));
  // An empty raster is refused, and the earlier picture stays on the clipboard for the paste that
  // follows.
  EXPECT_FALSE(CopyPictureToClipboard(Raster()));

  const int slot = PasteClipboardImage();
  ASSERT_GE(slot, 1);
  // Index 7 is 1 * 5 + 2. Blue of pixel 2 is byte 2 * 3 + 2 = 8 of row 1, so the value is 129.
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(slot)].Planes[3][7], 8 * 16 + 1); // pixel (2, 1), blue
}

TEST_F(ClipboardTest, RasterViewsShareTheirMemory) {
  Raster indexed;
  ASSERT_TRUE(indexed.Allocate(3, 2, RasterFormat::Indexed8));
  indexed.Palette = PaletteTables[6];
  indexed.Row(1)[2] = 128;
  const QImage view = WrapRaster(static_cast<const Raster &>(indexed));
  // constBits() never detaches, whereas bits() may copy the data and give another address.
  EXPECT_EQ(view.constBits(), indexed.Data());
  EXPECT_EQ(view.format(), QImage::Format_Indexed8);
  EXPECT_EQ(view.pixel(2, 1), PaletteTables[6][128]);

  Raster rgb;
  ASSERT_TRUE(rgb.Allocate(3, 2, RasterFormat::Rgb24));
  QImage paint = WrapRaster(rgb);
  // Painting on the view writes into the raster: pixel 1 of row 1 starts at byte 3, so red is
  // there and blue at byte 5.
  paint.setPixel(1, 1, qRgb(7, 8, 9));
  EXPECT_EQ(rgb.Row(1)[3], 7);
  EXPECT_EQ(rgb.Row(1)[5], 9);

  Raster rgb48;
  ASSERT_TRUE(rgb48.Allocate(3, 2, RasterFormat::Rgb48));
  // There is no view for 48-bit rasters; the result is a null image.
  EXPECT_TRUE(WrapRaster(rgb48).isNull());
}

TEST_F(ClipboardTest, TextMasksAreRenderedAtTheirFactor) {
  QFont font(QStringLiteral("DejaVu Sans"));
  Raster mask;
  int factor = 0;
  EXPECT_FALSE(RenderTextMask(QString(), font, 12 * 16, mask, factor));
  ASSERT_TRUE(RenderTextMask(QStringLiteral("Mg"), font, 12 * 16, mask, factor));
  EXPECT_EQ(factor, 1);
  // Kept now, because the next call overwrites mask.
  const int plainWidth = mask.Width;
  int covered = 0;
  for (int y = 0; y < mask.Height; ++y)
    for (int x = 0; x < mask.Width; ++x)
      covered += mask.Row(y)[x] > 128;
  EXPECT_GT(covered, 10);

  ASSERT_TRUE(RenderTextMask(QStringLiteral("Mg"), font, 12 * 16 + FontOptionRounded, mask, factor));
  EXPECT_EQ(factor, 4);
  // Whole multiples of the factor, so that the mask divides into complete image pixels.
  EXPECT_EQ(mask.Width % 4, 0);
  EXPECT_EQ(mask.Height % 4, 0);
  EXPECT_NEAR(mask.Width / 4.0, plainWidth, 3); // four times the size, a quarter in image pixels
}

TEST_F(ClipboardTest, StampTextChangesTheImageAboveLeftOfTheAnchor) {
  for (int options :
       {12 * 16, 12 * 16 + FontOptionRounded + FontOptionShadow + FontOptionRelief, 0 + FontOptionRelief}) {
    SCOPED_TRACE(options);
    ResetAllSlots();
    FIT &img = SlotImage[3];
    img.Width = 80;
    img.Height = 40;
    img.PlaneCount = 1;
    img.Planes[1].assign(80 * 40, 0.0f);
    SlotUsed[3] = true;
    DisplaySettings[3].Channels[0].Black = 0;
    DisplaySettings[3].Channels[0].White = 255;
    // Empty text is refused; the call below then works on the untouched black image.
    EXPECT_FALSE(
        StampText(3, QString(), QFont(QStringLiteral("DejaVu Sans")), 0, options, MakeColor(255, 255, 255), 60, 30));
    ASSERT_TRUE(StampText(3, QStringLiteral("Ab"), QFont(QStringLiteral("DejaVu Sans")), 0, options,
                          MakeColor(255, 255, 255), 60, 30));
    int changedAbove = 0;
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 80; ++x) {
        const float v = img.Planes[1][static_cast<std::size_t>(y * 80 + x)];
        EXPECT_TRUE(std::isfinite(v));
        // The anchor (60, 30) is the lower right limit of the text: pixels left of and above it
        // must have changed.
        if (v > 0 && x < 60 && y < 30)
          ++changedAbove;
        // A shadow may reach past the anchor, so the strict limit is checked only without one.
        if (!(options & FontOptionShadow)) {
          EXPECT_TRUE(v == 0 || (x < 60 && y < 30)) << x << "," << y;
        }
      }
    EXPECT_GT(changedAbove, 5);
  }
}
