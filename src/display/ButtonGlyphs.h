#pragma once
// The pictures of the main window's tool buttons: the brightened hover picture (which can
// "hop" one pixel up), a glyph recoloured to one colour, and the palette button's glyph,
// a vertical bar of the display palette. Pictures are 32-bit 0xAARRGGBB pixels, rows top
// first, the layout of a Qt ARGB32 image. Drawing text is left to the widgets.
#include <cstdint>
#include <string_view>
#include <vector>

namespace quenlith {

struct TArgbPicture {
  int Width = 0;
  int Height = 0;
  std::vector<std::uint32_t> Pixels; // Width x Height

  TArgbPicture() = default;
  TArgbPicture(int width, int height, std::uint32_t fill);
  std::uint32_t &At(int x, int y) { return Pixels[static_cast<size_t>(y) * static_cast<size_t>(Width) + x]; }
  std::uint32_t At(int x, int y) const { return Pixels[static_cast<size_t>(y) * static_cast<size_t>(Width) + x]; }
};

// The hover picture, in place: every colour byte v becomes round(1.25 v - 30) limited to
// 0..255, alpha is kept. With hop the picture also moves one row up (row 0 takes row 1's
// result) and the last row becomes transparent.
void MakeHoverImage(TArgbPicture &picture, bool hop);

// A colour as the program keeps it (0x00BBGGRR, red in the low byte) in a picture's
// 0x00RRGGBB order, and back: red and blue exchanged.
std::uint32_t SwapRedBlue(std::uint32_t colour);

// Every pixel whose colour (alpha aside) differs from the transparent colour, that of the
// first pixel of the bottom row, takes colour (0x00BBGGRR); alpha is kept.
void RecolorGlyph(TArgbPicture &glyph, std::uint32_t colour);

// The palette button's glyph for palette mode m, width x height filled with face
// (0x00RRGGBB): modes 1..8 a vertical bar of the palette (d x (height - 1), d = height - 1
// centred when the glyph is at least as wide as high, else the full width), bright at the
// top; mode 7 shows its palette four times, mode 2 has white lines across every fifth row
// from row 4. Mode 8 shows OwnPaletteGlyph when an own palette is loaded (widened with the
// face colour when narrower), else the grey ramp: there is no table of its own. Other
// modes leave the face alone (their glyph is a text, PaletteGlyphText).
TArgbPicture PaletteButtonGlyph(int mode, int width, int height, std::uint32_t face);
// The text the palette button shows for a colour image: "RGB" for mode 9, "YUV" for modes
// 10 and 11 (11 is the YUV display); empty for the palette modes.
std::string_view PaletteGlyphText(int mode);

} // namespace quenlith
