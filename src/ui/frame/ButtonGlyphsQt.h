#pragma once
// The Qt side of the tool-button pictures: a button's glyph is the picture its icon shows
// (kept in its "Glyph" property), its hover picture the icon's Active image; the texts on
// glyphs (the palette button's "RGB"/"YUV", the layer button's label) are drawn here.
#include "display/ButtonGlyphs.h"
#include "display/Raster.h"

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

class QAbstractButton;

namespace quenlith {

QImage ToQImage(const TArgbPicture &picture);
TArgbPicture ToArgbPicture(const QImage &image);

// The normal picture with its hover picture (MakeHoverImage of a copy) as the icon's
// Active image, which a flat tool button shows under the mouse.
QIcon HoverIcon(const QImage &normal, bool hop);

// The button's glyph (null before one was set) and setting it (icon and icon size).
QImage ButtonGlyph(const QAbstractButton *button);
void SetButtonGlyph(QAbstractButton *button, const QImage &glyph);

// The bitmap filled with the button face colour, the text centred on it in
// "Microsoft Sans Serif" 8 points in fontColour.
void DrawTextGlyph(QImage &bitmap, const QString &text, const QColor &fontColour);
// On a glyph of more than 3 x 3 pixels: a rounded rectangle (corners height / 4) in fill
// colour over the whole glyph and the text centred on it in the button's font and
// fontColour. Nothing for a button without such a glyph.
void DrawButtonLabel(QAbstractButton *button, const QString &text, const QColor &fontColour, const QColor &fill);
// The palette button's glyph of palette mode m at the size of its present glyph: the
// palette bar, the own palette, or the colour model's name (PaletteButtonGlyph).
void DrawPaletteButtonGlyph(QAbstractButton *button, int mode);
// Every pixel of the glyph that differs from its bottom-left colour takes colour (as the
// program keeps colours, 0x00BBGGRR).
void RecolorButtonGlyph(QAbstractButton *button, TColor colour);

} // namespace quenlith
