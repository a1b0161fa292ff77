/*
 * Computes button pictures directly on 32-bit pixels: hover variants and recoloured glyphs are
 * made in place, and the palette button's glyph is drawn into a new picture from the display's
 * palette tables. The functions keep no state of their own; the palette glyph reads the shared
 * palette data at the time of the call, so it has to be made again when an own palette changes.
 */
#include "display/ButtonGlyphs.h"

#include "display/Raster.h"
#include "display/Render.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

constexpr std::uint32_t AlphaMask = 0xFF000000u;

// 120 maps to itself, brighter bytes rise (200 becomes 220) and darker ones fall (20 becomes 0),
// so contrast grows too.
std::uint8_t Brighten(std::uint32_t v) {
  return static_cast<std::uint8_t>(std::clamp(std::nearbyint(v * 1.25 - 30.0), 0.0, 255.0));
}

std::uint32_t HoverPixel(std::uint32_t p) {
  return (p & AlphaMask) | static_cast<std::uint32_t>(Brighten((p >> 16) & 0xFF)) << 16 |
         static_cast<std::uint32_t>(Brighten((p >> 8) & 0xFF)) << 8 | Brighten(p & 0xFF);
}

// The palette entry (0xAARRGGBB) shown in bar row r of a bar spanning rows 0..last.
std::uint32_t BarEntry(int mode, int r, int last) {
  // Entry 255 is at the top and 0 at the bottom. In mode 7 with last = 20, row 5 reaches entry 0
  // and row 6 restarts at 205. last must be at least 1.
  const int e = mode == 7 ? (1023 - r * 1023 / last) % 256 : 255 - r * 255 / last;
  // Mode 8 without an own palette shows the grey ramp of table 0.
  const int table = mode >= 1 && mode <= 7 ? mode - 1 : 0;
  return PaletteTables[static_cast<size_t>(table)][static_cast<size_t>(e)] | AlphaMask;
}

} // namespace

// Pixels is sized from the members Width and Height, already limited to 0, which works because
// they are declared before it.
TArgbPicture::TArgbPicture(int width, int height, std::uint32_t fill)
    : Width(std::max(width, 0)), Height(std::max(height, 0)),
      Pixels(static_cast<size_t>(Width) * static_cast<size_t>(Height), fill) {}

void MakeHoverImage(TArgbPicture &picture, bool hop) {
  const int w = picture.Width, h = picture.Height;
  if (w < 1 || h < 1)
    return;
  // Top down: with hop, row r's result lands on row r - 1, which has been read already.
  for (int r = 0; r < h; ++r) {
    // With hop, rows 0 and 1 both write row 0 and row 1's result remains.
    const int target = hop ? std::max(r - 1, 0) : r;
    for (int x = 0; x < w; ++x)
      picture.At(x, target) = HoverPixel(picture.At(x, r));
  }
  if (hop)
    for (int x = 0; x < w; ++x)
      picture.At(x, h - 1) &= ~AlphaMask;
}

std::uint32_t SwapRedBlue(std::uint32_t colour) {
  // The exchange is its own inverse: 0x00112233 becomes 0x00332211 and back.
  return (colour & 0xFF00FF00u) | (colour & 0xFFu) << 16 | (colour >> 16 & 0xFFu);
}

void RecolorGlyph(TArgbPicture &glyph, std::uint32_t colour) {
  if (glyph.Width < 1 || glyph.Height < 1)
    return;
  // Read before the loop, which may change pixels. Alpha is masked out so that it does not affect
  // the comparison.
  const std::uint32_t transparent = glyph.At(0, glyph.Height - 1) & ~AlphaMask;
  const std::uint32_t rgb = SwapRedBlue(colour) & ~AlphaMask;
  for (std::uint32_t &p : glyph.Pixels)
    if ((p & ~AlphaMask) != transparent)
      p = (p & AlphaMask) | rgb;
}

TArgbPicture PaletteButtonGlyph(int mode, int width, int height, std::uint32_t face) {
  TArgbPicture glyph(width, height, face | AlphaMask);
  // A height of at least 3 keeps last at 1 or more, which BarEntry divides by.
  if (width < 1 || height < 3)
    return glyph;
  if (mode == 8 && OwnPaletteLoaded && !OwnPaletteGlyph.Empty() && OwnPaletteGlyph.Format == RasterFormat::Rgb24) {
    // A larger own glyph is cropped and a smaller one sits at the top left, with the face colour
    // around it.
    const int w = std::min(width, static_cast<int>(OwnPaletteGlyph.Width));
    const int h = std::min(height, static_cast<int>(OwnPaletteGlyph.Height));
    for (int y = 0; y < h; ++y) {
      const std::uint8_t *row = OwnPaletteGlyph.Row(y);
      for (int x = 0; x < w; ++x)
        glyph.At(x, y) = AlphaMask | PaletteEntry(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
    }
    return glyph;
  }
  if (mode < 1 || mode > 8)
    return glyph;
  // A 24 x 20 glyph gets a bar 19 wide from column 2, in rows 0..18; the bottom row keeps the face
  // colour.
  const int d = width >= height ? height - 1 : width;
  const int left = (width - d) / 2;
  const int last = height - 2;
  for (int r = 0; r <= last; ++r) {
    const std::uint32_t entry = BarEntry(mode, r, last);
    for (int x = left; x < left + d; ++x)
      glyph.At(x, r) = entry;
  }
  if (mode == 2) {
    // Height 20 gives three lines, in rows 4, 9 and 14. The break below covers glyphs too low for
    // row 4.
    const int lines = (height - 6) / 5 + 1;
    for (int i = 0; i < lines; ++i) {
      const int r = 4 + 5 * i;
      if (r > last)
        break;
      for (int x = left; x < left + d; ++x)
        glyph.At(x, r) = 0xFFFFFFFFu;
    }
  }
  return glyph;
}

std::string_view PaletteGlyphText(int mode) {
  if (mode == 9)
    return "RGB";
  if (mode == 10 || mode == 11)
    return "YUV";
  return {};
}

} // namespace quenlith
