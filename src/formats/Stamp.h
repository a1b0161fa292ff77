#pragma once
// Stamping 8-bit masks (rendered text, arrows) into a slot's planes in the text colour, with
// optional transparency, drop shadow and embossed relief, and the small drawing routines that
// make such masks: anti-aliased thick lines, and soft dots for charts.
//
// A mask is an Indexed8 raster: 0 leaves the image, 255 covers it fully. It may be drawn at
// 2 or 4 times the image resolution (Factor); blocks of Factor x Factor mask pixels then make
// one image pixel. The colour is taken between the slot's display black and white points, so
// white text is stamped at the white point; grey images take the colour's luminance. Pixels
// without data are blended as if they held the black point. Masks partly outside the image
// are clipped. Before it changes anything the stamp saves an undo frame of the rectangle it
// may change (the shadow reaches 12 pixels left and below, 7 right and above).
#include "display/Raster.h"

namespace quenlith {

// Option bits of FontOptions below the font size (FontOptions = size x 16 + bits).
inline constexpr int FontOptionRounded = 1;     // "Text abgerundet": rendered at 4 x size
inline constexpr int FontOptionShadow = 2;      // "Schatten"
inline constexpr int FontOptionRelief = 4;      // "3D Effekt"
inline constexpr int FontOptionTransparent = 8; // "Transparenz": the text itself takes the transparency

// What the text tool's settings contribute to every stamp.
struct TStampStyle {
  TColor TextColour = MakeColor(255, 255, 255);
  int FontSize = 0;  // FontOptions div 16; sizes the relief and the shadow
  bool Bold = false; // the text-tool font is bold (a wider relief)
};

struct TStampOptions {
  int Left = 0; // image position of the mask's top-left image pixel
  int Top = 0;
  float Opacity = 1.0f; // darkening of the shadow; of the text too with Transparency
  bool Transparency = false;
  bool Shadow = false;
  bool Relief = false;
  int Factor = 1; // mask pixels per image pixel: 1, 2 or 4
};

// The mask into the planes (RGB, grey or YUV slots); sets EditFlag. False, and nothing
// changed, for an unused slot, a mask that is not Indexed8, a factor other than 1, 2 or 4,
// a mask smaller than one image pixel, or a stamp that lies wholly outside the image.
bool StampMask(int slot, const Raster &mask, const TStampOptions &options, const TStampStyle &style);

// A text mask rendered by the UI at factor 1 or 4 (FontOptionRounded), stamped so that its
// bottom-right corner lies at the anchor; transparencyPercent 0..100 gives the opacity.
bool StampTextMask(int slot, const Raster &mask, int factor, int anchorX, int anchorY, int transparencyPercent,
                   int fontOptions, const TStampStyle &style);

// An arrow from the tail to the tip, drawn at twice the image resolution and stamped opaque
// without shadow or relief. Arrows of length 5 or less are not drawn (false, no undo frame).
bool StampArrow(int slot, int tailX, int tailY, int tipX, int tipY, const TStampStyle &style);

// An anti-aliased line of the given width into an Indexed8 mask; each pixel keeps the larger
// of its old and new coverage.
void DrawThickLine(Raster &mask, double startX, double startY, double endX, double endY, double width);

// A soft round dot into an Rgb24 or Rgbx32 picture: with lighten each byte rises to the dot's
// colour scaled by its coverage, otherwise it falls to the complement of that.
void DrawSoftDot(Raster &bitmap, bool lighten, TColor colour, double diameter, double centreX, double centreY);

} // namespace quenlith
