// The Qt side of the button pictures, offscreen: hover icons, glyph texts and labels, the
// palette button's glyph and recolouring.
#include "display/ButtonGlyphs.h"
#include "display/Raster.h"
#include "display/Render.h"
#include "ui/frame/ButtonGlyphsQt.h"

#include <QToolButton>
#include <gtest/gtest.h>

using namespace quenlith;

namespace {

// The colour tells the position: pixel (3, 5) is (105, 53, 200), so a shifted or mirrored copy
// would not compare equal. All pixels are opaque, so their colours count in the comparison below.
QImage Picture24() {
  QImage image(24, 24, QImage::Format_ARGB32);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x)
      image.setPixel(x, y, qRgba(100 + y, 50 + x, 200, 255));
  return image;
}

// Equal where a pixel shows: same alpha, and the same colour where it is opaque (a
// transparent pixel's colour does not survive the pixmap).
bool SameVisiblePixels(const QImage &a, const QImage &b) {
  if (a.size() != b.size())
    return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
      if (qAlpha(p) != qAlpha(q) || (qAlpha(p) == 255 && p != q))
        return false;
    }
  return true;
}

// Counts pixels whose colour differs; the mask drops the alpha byte, and each comparison adds 0 or
// 1.
int ColoursOtherThan(const QImage &image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      n += (image.pixel(x, y) & 0xFFFFFF) != (colour & 0xFFFFFF);
  return n;
}

TEST(ButtonGlyphsQt, HoverIconHoldsTheEnginesHoverPicture) {
  const QImage normal = Picture24();
  for (bool hop : {false, true}) {
    SCOPED_TRACE(hop);
    const QIcon icon = HoverIcon(normal, hop);
    // MakeHoverImage changes the picture in place, so it works on a converted copy and normal
    // stays usable for the second comparison.
    TArgbPicture expected = ToArgbPicture(normal);
    MakeHoverImage(expected, hop);
    EXPECT_TRUE(SameVisiblePixels(icon.pixmap(QSize(24, 24), QIcon::Active).toImage(), ToQImage(expected)));
    EXPECT_TRUE(SameVisiblePixels(icon.pixmap(QSize(24, 24), QIcon::Normal).toImage(), normal));
  }
}

TEST(ButtonGlyphsQt, TextGlyphAndLabel) {
  // A new QImage has undefined pixels, so the face colour at (0, 0) shows that the background was
  // painted too.
  QImage bitmap(28, 24, QImage::Format_ARGB32);
  DrawTextGlyph(bitmap, QStringLiteral("RGB"), Qt::black);
  const QRgb face = QPalette().color(QPalette::Button).rgb();
  EXPECT_EQ(bitmap.pixel(0, 0), face);
  EXPECT_GT(ColoursOtherThan(bitmap, face), 10); // the text

  QToolButton button;
  DrawButtonLabel(&button, QStringLiteral("R"), Qt::black, Qt::red); // no glyph: nothing
  EXPECT_TRUE(ButtonGlyph(&button).isNull());
  QImage blank(28, 24, QImage::Format_ARGB32);
  blank.fill(face);
  // The label is drawn onto an existing glyph and takes its size from there, so a blank one is set
  // first.
  SetButtonGlyph(&button, blank);
  DrawButtonLabel(&button, QStringLiteral("R"), Qt::black, QColor(0xFF, 0xA0, 0xA0));
  const QImage label = ButtonGlyph(&button);
  EXPECT_EQ(label.size(), QSize(28, 24));
  EXPECT_EQ(label.pixel(14, 3) & 0xFFFFFF, 0xFFA0A0u); // filled inside the rounded frame
  EXPECT_GT(ColoursOtherThan(label, qRgb(0xFF, 0xA0, 0xA0)), 10);
  EXPECT_EQ(button.iconSize(), QSize(28, 24));
}

TEST(ButtonGlyphsQt, PaletteButtonGlyphForEveryMode) {
  // The palettes are kept outside the button, so they are brought to a known state before anything
  // is drawn.
  BuildPaletteTables();
  ClearOwnPalette();
  QToolButton button;
  button.setIconSize(QSize(28, 24));
  const QRgb face = button.palette().color(QPalette::Button).rgb();
  for (int mode = 1; mode <= 8; ++mode) {
    SCOPED_TRACE(mode);
    DrawPaletteButtonGlyph(&button, mode);
    const QImage g = ButtonGlyph(&button);
    ASSERT_EQ(g.size(), QSize(28, 24));
    // The engine gets the face colour without its alpha byte; the button's glyph must match its
    // picture exactly.
    const TArgbPicture engine = PaletteButtonGlyph(mode, 28, 24, face & 0xFFFFFF);
    EXPECT_EQ(g, ToQImage(engine));
  }
  // 9 and 10 (and 11, the YUV display) show their names as text.
  for (int mode : {9, 10, 11}) {
    SCOPED_TRACE(mode);
    DrawPaletteButtonGlyph(&button, mode);
    EXPECT_GT(ColoursOtherThan(ButtonGlyph(&button), face), 10);
  }
}

TEST(ButtonGlyphsQt, RecolorKeepsTheTransparentColour) {
  QToolButton button;
  QImage glyph(4, 4, QImage::Format_ARGB32);
  // The fill colour, also found in the bottom left pixel (0, 3), has to stay; only the differing
  // pixel (2, 1) turns blue.
  glyph.fill(qRgb(1, 2, 3));
  glyph.setPixel(2, 1, qRgb(9, 9, 9));
  SetButtonGlyph(&button, glyph);
  RecolorButtonGlyph(&button, MakeColor(0, 0, 255)); // blue
  const QImage g = ButtonGlyph(&button);
  EXPECT_EQ(g.pixel(2, 1), qRgb(0, 0, 255));
  EXPECT_EQ(g.pixel(0, 3), qRgb(1, 2, 3));
}

} // namespace
