#pragma once
// The Qt side of the engine's rasters: QImage views of a raster without copying, rasters
// from any QImage, and the text tool's glyph masks (rendered here with QPainter, stamped by
// the engine).
#include "display/Raster.h"
#include "formats/Stamp.h"

#include <QFont>
#include <QImage>
#include <QString>

namespace quenlith {

// A QImage over the raster's memory, valid while the raster keeps its buffer. The const
// form is read-only (Qt copies on write); the other paints straight into the raster.
// A null image for Rgb48, which Qt has no format for.
QImage WrapRaster(const Raster &raster);
QImage WrapRaster(Raster &raster);

// Any QImage as an Rgb24 raster, or as Indexed8 with its colour table for 8-bit indexed
// and grey images. Alpha is dropped. False for a null image.
bool RasterFromQImage(const QImage &image, Raster &raster);

// The text in white on black, as a mask for StampTextMask: at 4 x the font size and factor 4
// with FontOptionRounded (the size rounded down to multiples of 4), else at the font size
// and factor 1. The font size is fontOptions div 16 in points at 96 dpi; 0 keeps the font's
// own size. False for an empty text or one without extent.
bool RenderTextMask(const QString &text, const QFont &font, int fontOptions, Raster &mask, int &factor);

// The text tool's stamp: the text rendered and stamped with its bottom-right corner at the
// anchor. Nothing happens (false) for an empty text.
bool StampText(int slot, const QString &text, const QFont &font, int transparencyPercent, int fontOptions,
               TColor colour, int anchorX, int anchorY);

} // namespace quenlith
