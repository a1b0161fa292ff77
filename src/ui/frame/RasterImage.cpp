/*
 * Carries pixels between the engine's Raster and Qt's QImage and turns text into coverage masks
 * for stamping. WrapRaster shares the raster's memory, while RasterFromQImage copies. StampText
 * renders a mask with RenderTextMask and hands it to the engine together with its scale factor.
 * Results are built in a local raster and moved out only on success, so after a false return the
 * caller's raster is unchanged.
 */
#include "ui/frame/RasterImage.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QList>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quenlith {

namespace {

// Format_Invalid is the signal for "no Qt equivalent"; both WrapRaster forms turn it into a null
// image.
QImage::Format QtFormat(RasterFormat format) {
  switch (format) {
  case RasterFormat::Indexed8:
    return QImage::Format_Indexed8;
  case RasterFormat::Rgb24:
    return QImage::Format_RGB888;
  case RasterFormat::Rgbx32:
    return QImage::Format_RGBX8888;
  case RasterFormat::Grey16:
    return QImage::Format_Grayscale16;
  case RasterFormat::Rgb48:
    break;
  }
  return QImage::Format_Invalid;
}

// The image gets its own copy of the palette, so a later change to the raster's palette does not
// show in an image already wrapped.
void SetColourTable(QImage &image, const Raster &raster) {
  if (raster.Format == RasterFormat::Indexed8)
    image.setColorTable(QList<QRgb>(raster.Palette.begin(), raster.Palette.end()));
}

} // namespace

QImage WrapRaster(const Raster &raster) {
  const QImage::Format format = QtFormat(raster.Format);
  if (raster.Empty() || format == QImage::Format_Invalid)
    return QImage();
  // The stride is passed explicitly because Qt would otherwise assume rows aligned to 4 bytes. The
  // const data pointer selects the constructor whose image detaches before any write.
  QImage image(raster.Data(), raster.Width, raster.Height, static_cast<qsizetype>(raster.Stride), format);
  SetColourTable(image, raster);
  return image;
}

QImage WrapRaster(Raster &raster) {
  const QImage::Format format = QtFormat(raster.Format);
  if (raster.Empty() || format == QImage::Format_Invalid)
    return QImage();
  // Here the pointer is writable, so a QPainter on the image changes the raster itself.
  QImage image(raster.Data(), raster.Width, raster.Height, static_cast<qsizetype>(raster.Stride), format);
  SetColourTable(image, raster);
  return image;
}

bool RasterFromQImage(const QImage &image, Raster &raster) {
  if (image.isNull() || image.width() < 1 || image.height() < 1)
    return false;
  const bool grey = image.format() == QImage::Format_Grayscale8;
  const bool indexed = image.format() == QImage::Format_Indexed8 && image.colorCount() <= 256;
  Raster out;
  if (grey || indexed) {
    if (!out.Allocate(image.width(), image.height(), RasterFormat::Indexed8))
      return false;
    if (indexed) {
      // A colour table may be shorter than 256 entries: with 16 colours, entries 16 to 255 stay
      // black. A grey image skips this and keeps the palette that Allocate left.
      out.Palette.fill(PaletteEntry(0, 0, 0));
      const QList<QRgb> table = image.colorTable();
      for (qsizetype i = 0; i < table.size(); ++i)
        out.Palette[static_cast<std::size_t>(i)] = PaletteEntry(qRed(table[i]), qGreen(table[i]), qBlue(table[i]));
    }
    // Copied row by row, since the two sides may pad their rows differently; only the pixel bytes
    // are taken.
    for (int y = 0; y < out.Height; ++y)
      std::memcpy(out.Row(y), image.constScanLine(y), static_cast<std::size_t>(out.Width));
  } else {
    // Every other format passes through 8 bits per channel, so deeper images lose precision here.
    // A null result means the conversion failed.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
    if (rgb.isNull() || !out.Allocate(rgb.width(), rgb.height(), RasterFormat::Rgb24))
      return false;
    for (int y = 0; y < out.Height; ++y)
      std::memcpy(out.Row(y), rgb.constScanLine(y), static_cast<std::size_t>(out.Width) * 3);
  }
  raster = std::move(out);
  return true;
}

bool RenderTextMask(const QString &text, const QFont &font, int fontOptions, Raster &mask, int &factor) {
  if (text.isEmpty())
    return false;
  const bool rounded = (fontOptions & FontOptionRounded) != 0;
  // The size sits above the low four bits: 12 * 16 plus any remainder below 16 gives 12 again.
  const int size = fontOptions / 16;
  // Sizes are points at 96 dots per inch, as on the screens the settings were made for; a
  // size of 0 leaves the font at its own size.
  const double pixels = size > 0 ? size * 96.0 / 72.0 : QFontInfo(font).pixelSize();
  QFont f(font);
  // The factor is applied before rounding. 12 points are 16 pixels, or 64 when rounded; 10 points
  // are 13.33 pixels, which become 53 and not 4 * 13 = 52.
  f.setPixelSize(std::max(1, static_cast<int>(std::lrint(std::clamp(pixels * (rounded ? 4 : 1), 1.0, 10000.0)))));
  const QFontMetrics metrics(f);
  int width = metrics.horizontalAdvance(text);
  int height = metrics.height();
  if (rounded) {
    // Rounds up to a multiple of 4, so 61 becomes 64 and 64 stays, and the mask divides evenly
    // into 4 x 4 blocks.
    width = (width + 3) / 4 * 4;
    height = (height + 3) / 4 * 4;
  }
  if (width < 1 || height < 1)
    return false;
  Raster out;
  if (!out.Allocate(width, height, RasterFormat::Indexed8))
    return false;
  {
    // Painted straight into the mask's bytes: 0 is uncovered, 255 fully covered.
    QImage target(out.Data(), out.Width, out.Height, static_cast<qsizetype>(out.Stride), QImage::Format_Grayscale8);
    // Painter and image both use the buffer of out, so the enclosing block ends them before out is
    // moved into mask.
    QPainter painter(&target);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.setFont(f);
    painter.setPen(Qt::white);
    // drawText expects the baseline; the ascent as y puts the top of the font at row 0.
    painter.drawText(0, metrics.ascent(), text);
  }
  mask = std::move(out);
  factor = rounded ? 4 : 1;
  return true;
}

bool StampText(int slot, const QString &text, const QFont &font, int transparencyPercent, int fontOptions,
               TColor colour, int anchorX, int anchorY) {
  Raster mask;
  int factor = 1;
  if (!RenderTextMask(text, font, fontOptions, mask, factor))
    return false;
  TStampStyle style;
  style.TextColour = colour;
  // Stays 0 when the font was left at its own size.
  style.FontSize = fontOptions / 16;
  style.Bold = font.bold();
  return StampTextMask(slot, mask, factor, anchorX, anchorY, transparencyPercent, fontOptions, style);
}

} // namespace quenlith
