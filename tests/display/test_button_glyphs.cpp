// Tool-button pictures: the hover picture (and its hop), recolouring, and the palette
// button's glyph for every palette mode, the own palette with and without one loaded.
#include "display/ButtonGlyphs.h"
#include "display/Raster.h"
#include "display/Render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace quenlith;

namespace {

constexpr std::uint32_t Face = 0x00D4D0C8u;
constexpr std::uint32_t Opaque = 0xFF000000u;

std::uint32_t Argb(int a, int r, int g, int b) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(r) << 16 |
         static_cast<std::uint32_t>(g) << 8 | static_cast<std::uint32_t>(b);
}

TEST(MakeHoverImage, BrightensEveryColourByteAndKeepsAlpha) {
  struct Row {
    int In, Out;
  };
  // round(1.25 v - 30), ties to even, limited to 0..255.
  const Row rows[] = {{0, 0}, {20, 0}, {24, 0}, {26, 2}, {30, 8}, {100, 95}, {200, 220}, {228, 255}, {255, 255}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.In);
    TArgbPicture p(1, 1, Argb(77, r.In, r.In, r.In));
    MakeHoverImage(p, false);
    EXPECT_EQ(p.At(0, 0), Argb(77, r.Out, r.Out, r.Out));
  }
}

TEST(MakeHoverImage, HopMovesTheContentUpAndClearsTheLastRow) {
  // A 24 x 24 button picture: row y holds grey level 100 + y.
  TArgbPicture p(24, 24, 0);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 24; ++x)
      p.At(x, y) = Argb(255, 100 + y, 100 + y, 100 + y);
  TArgbPicture still = p;
  MakeHoverImage(still, false);
  MakeHoverImage(p, true);
  for (int y = 0; y < 23; ++y)
    for (int x = 0; x < 24; x += 7) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      EXPECT_EQ(p.At(x, y), still.At(x, y + 1)); // one pixel higher
    }
  for (int x = 0; x < 24; ++x)
    EXPECT_EQ(p.At(x, 23) >> 24, 0u); // transparent last row
  // A one-row picture hops onto itself and ends transparent.
  TArgbPicture line(3, 1, Argb(255, 200, 200, 200));
  MakeHoverImage(line, true);
  EXPECT_EQ(line.At(1, 0), Argb(0, 220, 220, 220));
}

TEST(ButtonColours, SwapRedBlueAndRecolor) {
  EXPECT_EQ(SwapRedBlue(0x00112233u), 0x00332211u);
  EXPECT_EQ(SwapRedBlue(SwapRedBlue(0x00ABCDEFu)), 0x00ABCDEFu);

  // The bottom-left colour is the transparent one, whatever its alpha.
  TArgbPicture g(3, 2, Argb(255, 1, 2, 3));
  g.At(1, 0) = Argb(128, 9, 9, 9);
  g.At(2, 1) = Argb(255, 50, 60, 70);
  g.At(0, 0) = Argb(0, 1, 2, 3);
  RecolorGlyph(g, 0x000000FFu); // red as the program keeps colours
  EXPECT_EQ(g.At(0, 1), Argb(255, 1, 2, 3));
  EXPECT_EQ(g.At(0, 0), Argb(0, 1, 2, 3));
  EXPECT_EQ(g.At(1, 0), Argb(128, 255, 0, 0));
  EXPECT_EQ(g.At(2, 1), Argb(255, 255, 0, 0));
}

class PaletteGlyphTest : public ::testing::Test {
protected:
  void SetUp() override {
    BuildPaletteTables();
    ClearOwnPalette();
  }
  void TearDown() override { ClearOwnPalette(); }
  static std::uint32_t Entry(int mode, int e) { return PaletteTables[static_cast<size_t>(mode - 1)][e] | Opaque; }
};

TEST_F(PaletteGlyphTest, BarsOfModesOneToEight) {
  // 28 x 24: a 23 x 23 bar centred (columns 2..24), rows 0..22, the last row face.
  for (int mode = 1; mode <= 8; ++mode) {
    SCOPED_TRACE(mode);
    const TArgbPicture g = PaletteButtonGlyph(mode, 28, 24, Face);
    ASSERT_EQ(g.Width, 28);
    ASSERT_EQ(g.Height, 24);
    EXPECT_EQ(g.At(1, 10), Face | Opaque);
    EXPECT_EQ(g.At(25, 10), Face | Opaque);
    EXPECT_EQ(g.At(12, 23), Face | Opaque);
    const int table = mode == 8 ? 1 : mode; // mode 8 without an own palette: the grey ramp
    EXPECT_EQ(g.At(2, 0), Entry(table, 255));
    EXPECT_EQ(g.At(24, 22), Entry(table, 0));
    if (mode != 2 && mode != 7) {
      EXPECT_EQ(g.At(10, 11), Entry(table, 255 - 11 * 255 / 22));
    }
  }
}

TEST_F(PaletteGlyphTest, IsophoteLinesAndFourRamps) {
  const TArgbPicture iso = PaletteButtonGlyph(2, 28, 24, Face);
  for (int r = 0; r <= 22; ++r) {
    SCOPED_TRACE(r);
    const bool line = r == 4 || r == 9 || r == 14 || r == 19; // (24 - 6) / 5 + 1 = 4 lines
    EXPECT_EQ(iso.At(12, r), line ? 0xFFFFFFFFu : Entry(2, 255 - r * 255 / 22));
  }
  // Mode 7 runs through its palette four times: three wraps from dark back to bright.
  const TArgbPicture four = PaletteButtonGlyph(7, 28, 24, Face);
  int wraps = 0, previous = 1023;
  for (int r = 0; r <= 22; ++r) {
    const int e = (1023 - r * 1023 / 22) % 256;
    EXPECT_EQ(four.At(12, r), Entry(7, e));
    if (e > previous)
      ++wraps;
    previous = e;
  }
  EXPECT_EQ(wraps, 3);
}

TEST_F(PaletteGlyphTest, NarrowGlyphTakesTheFullWidth) {
  const TArgbPicture g = PaletteButtonGlyph(1, 16, 24, Face);
  EXPECT_EQ(g.At(0, 0), Entry(1, 255));
  EXPECT_EQ(g.At(15, 22), Entry(1, 0));
}

TEST_F(PaletteGlyphTest, TextModesAndOthersKeepTheFace) {
  for (int mode : {0, 9, 10, 11, 12}) {
    SCOPED_TRACE(mode);
    const TArgbPicture g = PaletteButtonGlyph(mode, 28, 24, Face);
    for (std::uint32_t p : g.Pixels)
      ASSERT_EQ(p, Face | Opaque);
  }
  EXPECT_EQ(PaletteGlyphText(9), "RGB");
  EXPECT_EQ(PaletteGlyphText(10), "YUV");
  EXPECT_EQ(PaletteGlyphText(11), "YUV");
  EXPECT_TRUE(PaletteGlyphText(8).empty());
  // Too small to hold a bar: only the face.
  EXPECT_EQ(PaletteButtonGlyph(1, 5, 2, Face).At(2, 0), Face | Opaque);
}

TEST_F(PaletteGlyphTest, OwnPaletteGlyphWidenedWithTheFace) {
  std::vector<std::uint32_t> pixels(65536);
  for (int i = 0; i < 65536; ++i)
    pixels[static_cast<size_t>(i)] = static_cast<std::uint32_t>(i / 256) << 16; // red rises downwards
  ASSERT_TRUE(BuildOwnPalette(pixels.data(), 256, 256));
  BuildOwnPaletteGlyph(20, 24, Face);
  ASSERT_FALSE(OwnPaletteGlyph.Empty());
  const TArgbPicture g = PaletteButtonGlyph(8, 28, 24, Face);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 20; ++x) {
      const std::uint8_t *p = OwnPaletteGlyph.Row(y) + 3 * x;
      ASSERT_EQ(g.At(x, y), Argb(255, p[0], p[1], p[2]));
    }
  EXPECT_EQ(g.At(20, 5), Face | Opaque);
  EXPECT_EQ(g.At(27, 23), Face | Opaque);
}

} // namespace
