/*
 * Converts pictures between the program's own pixel arrays and Qt images, and draws and stores the
 * glyphs of tool buttons. A button's "Glyph" property holds the current picture, and the drawing
 * functions read it, change a copy and hand the result to SetButtonGlyph, which renews property,
 * icon and icon size together. A palette button's glyph is made afresh instead, with only its size
 * taken from the old one.
 */
#include "ui/frame/ButtonGlyphsQt.h"

#include "display/Render.h"

#include <QAbstractButton>
#include <QFont>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>

#include <algorithm>
#include <cstring>

namespace quenlith {

namespace {
QColor FaceColour(const QWidget *w) {
  return w ? w->palette().color(QPalette::Button) : QPalette().color(QPalette::Button);
}
} // namespace

// Copies row by row because a QImage row is addressed through scanLine, while Pixels holds the
// rows without gaps: in a picture 16 wide, row 2 starts at element 32 and 64 bytes are copied.
QImage ToQImage(const TArgbPicture &picture) {
  QImage image(picture.Width, picture.Height, QImage::Format_ARGB32);
  if (image.isNull())
    return image;
  for (int y = 0; y < picture.Height; ++y)
    std::memcpy(image.scanLine(y), picture.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(picture.Width),
                static_cast<size_t>(picture.Width) * 4);
  return image;
}

TArgbPicture ToArgbPicture(const QImage &image) {
  // Fixes the layout at 4 bytes per pixel, whatever format came in; the row copy below relies on
  // it.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  TArgbPicture picture(argb.width(), argb.height(), 0);
  for (int y = 0; y < argb.height(); ++y)
    std::memcpy(picture.Pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(argb.width()),
                argb.constScanLine(y), static_cast<size_t>(argb.width()) * 4);
  return picture;
}

QIcon HoverIcon(const QImage &normal, bool hop) {
  TArgbPicture hover = ToArgbPicture(normal);
  MakeHoverImage(hover, hop);
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(normal), QIcon::Normal);
  icon.addPixmap(QPixmap::fromImage(ToQImage(hover)), QIcon::Active);
  return icon;
}

QImage ButtonGlyph(const QAbstractButton *button) {
  return button ? button->property("Glyph").value<QImage>() : QImage();
}

void SetButtonGlyph(QAbstractButton *button, const QImage &glyph) {
  if (!button)
    return;
  button->setProperty("Glyph", glyph);
  button->setIcon(QIcon(QPixmap::fromImage(glyph)));
  button->setIconSize(glyph.size());
}

void DrawTextGlyph(QImage &bitmap, const QString &text, const QColor &fontColour) {
  if (bitmap.isNull())
    return;
  bitmap.fill(FaceColour(nullptr));
  QPainter p(&bitmap);
  QFont font(QStringLiteral("Microsoft Sans Serif"));
  font.setPointSize(8);
  p.setFont(font);
  p.setPen(fontColour);
  p.drawText(bitmap.rect(), Qt::AlignCenter, text);
}

void DrawButtonLabel(QAbstractButton *button, const QString &text, const QColor &fontColour, const QColor &fill) {
  QImage glyph = ButtonGlyph(button);
  // A null button or a missing glyph gives a 0 x 0 image and ends here, so button can be used
  // below.
  if (glyph.width() <= 3 || glyph.height() <= 3)
    return;
  glyph = glyph.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  {
    QPainter p(&glyph);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font(button->font().family());
    font.setPointSizeF(button->font().pointSizeF());
    p.setFont(font);
    // A glyph 24 high gives corner 6 and thus radii of 3, on a rectangle 23 high.
    const qreal corner = glyph.height() / 4.0;
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(0, 0, glyph.width(), glyph.height() - 1), corner / 2, corner / 2);
    p.setPen(fontColour);
    p.drawText(QRect(0, 0, glyph.width(), glyph.height() - 1), Qt::AlignCenter, text);
  }
  SetButtonGlyph(button, glyph.convertToFormat(QImage::Format_ARGB32));
}

void DrawPaletteButtonGlyph(QAbstractButton *button, int mode) {
  if (!button)
    return;
  QSize size = ButtonGlyph(button).size();
  if (size.isEmpty())
    size = button->iconSize();
  const QColor face = FaceColour(button);
  const std::uint32_t faceRgb = face.rgb() & 0x00FFFFFFu;
  // The own palette's picture is as wide as the bars are (it is widened with the face).
  const int ownWidth = std::min(size.width(), size.height());
  // The own palette's picture is kept between calls and rebuilt only when missing or of another
  // size; a 40 x 20 button needs it 20 x 20.
  if (mode == 8 && OwnPaletteLoaded &&
      (OwnPaletteGlyph.Empty() || OwnPaletteGlyph.Width != ownWidth || OwnPaletteGlyph.Height != size.height()))
    BuildOwnPaletteGlyph(ownWidth, size.height(), faceRgb);
  QImage glyph = ToQImage(PaletteButtonGlyph(mode, size.width(), size.height(), faceRgb));
  const std::string_view text = PaletteGlyphText(mode);
  // A mode with a text loses the picture drawn above, as DrawTextGlyph fills the whole bitmap
  // first.
  if (!text.empty())
    DrawTextGlyph(glyph, QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())),
                  button->palette().color(QPalette::ButtonText));
  SetButtonGlyph(button, glyph);
}

void RecolorButtonGlyph(QAbstractButton *button, TColor colour) {
  const QImage glyph = ButtonGlyph(button);
  // Also covers a null button, for which ButtonGlyph returns a null image.
  if (glyph.isNull())
    return;
  TArgbPicture picture = ToArgbPicture(glyph);
  RecolorGlyph(picture, colour);
  SetButtonGlyph(button, ToQImage(picture));
}

} // namespace quenlith
