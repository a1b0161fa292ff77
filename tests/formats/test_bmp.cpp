// BMP files: every depth and header the reader takes, built byte by byte here; round trips
// through the writer; and a table of corrupt and truncated files that must be refused.
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Bmp.h"

#include "crafted_files.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

using testing_support::Bytes;

// Stores the low byte first and lets the casts drop the bits above 16. Put32 relies on that when
// it hands over its whole value, and so does BuildBmp when it passes a negative size cast to
// unsigned. The index is not checked, so b must already reach at + 1.
void Put16(Bytes &b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Low half first, then the high half: 0x11223344 ends up as 44 33 22 11.
void Put32(Bytes &b, std::size_t at, std::uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

// A BMP file from its parts, laid out as the format describes (file header, info header,
// masks, colour table, pixel rows in file order).
struct BmpParts {
  // The defaults describe a 3 x 2 picture with 8 bits per pixel; four colours and 8 pixel bytes
  // make it complete, so a test sets only the parts it is about.
  std::uint32_t infoSize = 40;
  std::int32_t width = 3;
  std::int32_t height = 2; // negative: top-down
  int bits = 8;
  std::uint32_t compression = 0;
  std::vector<std::array<int, 3>> palette; // r, g, b
  // Written as it stands, whatever the size of palette, so a file can claim 256 colours and carry
  // 4.
  std::uint32_t clrUsed = 0;
  std::vector<std::uint32_t> masks; // written after a 40-byte header
  Bytes pixels;
  // 64 bits wide so that both the -1 mark and offsets up to 0xFFFFFFF0 fit.
  std::int64_t offBits = -1; // -1: right after the table
  int planes = 1;
};

// Checks nothing, on purpose: contradictory parts give a contradictory file, which the refusal
// test needs. Only the file size, and the pixel offset when offBits is negative, are worked out
// from the parts.
Bytes BuildBmp(const BmpParts &p) {
  const bool core = p.infoSize == 12;
  const std::size_t entry = core ? 3 : 4;
  // With a 40-byte header the table starts at 54; four colours put the pixels at 70, and 8 pixel
  // bytes make a file of 78. Three masks push the table to 66. In a longer header offset 54 still
  // lies inside the header, so masks need no extra room there.
  const std::size_t table = 14 + p.infoSize + (p.infoSize == 40 ? p.masks.size() * 4 : 0);
  const std::size_t data = table + p.palette.size() * entry;
  // Starting from zeros covers each field not set below: reserved bytes, the tail of a longer
  // header and the fourth byte of a table entry.
  Bytes b(data + p.pixels.size(), 0);
  b[0] = 'B';
  b[1] = 'M';
  Put32(b, 2, static_cast<std::uint32_t>(b.size()));
  // Only the claimed offset changes with offBits; the pixels themselves are still copied to data.
  Put32(b, 10, static_cast<std::uint32_t>(p.offBits >= 0 ? p.offBits : static_cast<std::int64_t>(data)));
  Put32(b, 14, p.infoSize);
  if (core) {
    // The 12-byte header has 16-bit sizes and no fields for compression or colour count, so those
    // two parts are ignored here.
    Put16(b, 18, static_cast<std::uint32_t>(p.width));
    Put16(b, 20, static_cast<std::uint32_t>(p.height));
    Put16(b, 22, static_cast<std::uint32_t>(p.planes));
    Put16(b, 24, static_cast<std::uint32_t>(p.bits));
  } else {
    Put32(b, 18, static_cast<std::uint32_t>(p.width));
    // The cast keeps the two's complement bits: a height of -2 is stored as FE FF FF FF.
    Put32(b, 22, static_cast<std::uint32_t>(p.height));
    Put16(b, 26, static_cast<std::uint32_t>(p.planes));
    Put16(b, 28, static_cast<std::uint32_t>(p.bits));
    Put32(b, 30, p.compression);
    Put32(b, 46, p.clrUsed);
    for (std::size_t i = 0; i < p.masks.size(); ++i)
      Put32(b, 54 + 4 * i, p.masks[i]);
  }
  for (std::size_t i = 0; i < p.palette.size(); ++i) {
    // Table entries are blue, green, red in the file, while palette holds red first.
    b[table + i * entry] = static_cast<std::uint8_t>(p.palette[i][2]);
    b[table + i * entry + 1] = static_cast<std::uint8_t>(p.palette[i][1]);
    b[table + i * entry + 2] = static_cast<std::uint8_t>(p.palette[i][0]);
  }
  std::copy(p.pixels.begin(), p.pixels.end(), b.begin() + static_cast<std::ptrdiff_t>(data));
  return b;
}

// The picture as R, G, B per pixel, row 0 at the top.
std::vector<std::array<int, 3>> Colours(const Raster &r) {
  // Brings indexed and direct pictures to one form, so the tests can compare them whatever the
  // raster format is.
  std::vector<std::array<int, 3>> out;
  for (int y = 0; y < r.Height; ++y)
    for (int x = 0; x < r.Width; ++x) {
      if (r.Format == RasterFormat::Indexed8) {
        const std::uint32_t e = r.Palette[r.Row(y)[x]];
        out.push_back({EntryRed(e), EntryGreen(e), EntryBlue(e)});
      } else {
        // Stepping by the format's own pixel size skips the fourth byte of Rgbx32, so such a
        // picture compares equal to its Rgb24 twin.
        const std::uint8_t *p = r.Row(y) + x * BytesPerPixel(r.Format);
        out.push_back({p[0], p[1], p[2]});
      }
    }
  return out;
}

// Red and blue differ in all four, so a swapped channel order shows up in the comparison.
const std::array<int, 3> A{10, 20, 30}, B{200, 100, 50}, C{1, 2, 3}, D{255, 255, 0};

struct Case {
  const char *name;
  BmpParts parts;
  RasterFormat format;
  std::vector<std::array<int, 3>> expected; // 3 x 2, top row first
};

// push_back copies p, so a block can go on changing the same parts for its next case. Fields carry
// over from case to case, which makes the order of the statements matter.
std::vector<Case> GoodFiles() {
  std::vector<Case> cases;
  {
    BmpParts p;
    p.bits = 1;
    p.palette = {A, B};
    // Top row indices 1 0 1, bottom row 0 1 1; bottom row first, rows padded to 4 bytes.
    p.pixels = {0x60, 0, 0, 0, 0xA0, 0, 0, 0};
    // The leftmost pixel is the highest bit: 1 0 1 is 1010 0000, or 0xA0, and 0 1 1 is 0x60.
    cases.push_back({"1-bit", p, RasterFormat::Indexed8, {B, A, B, A, B, B}});
    p.height = -2;
    p.pixels = {0xA0, 0, 0, 0, 0x60, 0, 0, 0};
    cases.push_back({"1-bit top-down", p, RasterFormat::Indexed8, {B, A, B, A, B, B}});
  }
  {
    BmpParts p;
    p.bits = 4;
    p.palette = {A, B, C, D};
    p.clrUsed = 4;
    // The high half of a byte is the left pixel. The second byte's low half and the two zeros
    // after it are padding.
    p.pixels = {0x30, 0x10, 0, 0, 0x12, 0x30, 0, 0}; // top 1 2 3, bottom 3 0 1
    cases.push_back({"4-bit with 4 colours", p, RasterFormat::Indexed8, {B, C, D, D, A, B}});
  }
  {
    BmpParts p;
    p.palette = {A, B, C, D};
    p.clrUsed = 4;
    p.pixels = {3, 0, 1, 0, 1, 2, 3, 0};
    cases.push_back({"8-bit", p, RasterFormat::Indexed8, {B, C, D, D, A, B}});
    p.pixels = {3, 0, 9, 0, 1, 2, 3, 0}; // index 9 lies beyond the 4 colours
    cases.push_back({"8-bit index past the table is black", p, RasterFormat::Indexed8, {B, C, D, D, A, {0, 0, 0}}});
    p.infoSize = 124;
    p.pixels = {3, 0, 1, 0, 1, 2, 3, 0};
    cases.push_back({"8-bit with a 124-byte header", p, RasterFormat::Indexed8, {B, C, D, D, A, B}});
    // The table now starts at 26 and the pixels at 38. No colour count is stored, so only the
    // pixel offset tells that (38 - 26) / 3 = 4 entries are there.
    p.infoSize = 12;
    cases.push_back({"8-bit OS/2 header, 3-byte entries", p, RasterFormat::Indexed8, {B, C, D, D, A, B}});
  }
  {
    BmpParts p;
    p.bits = 24;
    // Pixels are blue, green, red; a row of 9 bytes is padded to 12.
    p.pixels = {30, 20, 10, 50, 100, 200, 3, 2, 1, 0, 0, 0, 0, 255, 255, 3, 2, 1, 30, 20, 10, 0, 0, 0};
    cases.push_back({"24-bit", p, RasterFormat::Rgb24, {D, C, A, A, B, C}});
    p.height = -2;
    cases.push_back({"24-bit top-down", p, RasterFormat::Rgb24, {A, B, C, D, C, A}});
  }
  {
    BmpParts p;
    p.bits = 32;
    p.height = -2;
    p.pixels = {30, 20, 10, 99, 50, 100, 200, 99, 3, 2, 1, 99, 0, 255, 255, 0, 3, 2, 1, 0, 30, 20, 10, 0};
    cases.push_back({"32-bit, fourth byte ignored", p, RasterFormat::Rgb24, {A, B, C, D, C, A}});
    p.compression = 3;
    // The pixel bytes stay the same, so the expected colours are those of the case before with red
    // and blue exchanged.
    p.masks = {0x000000FF, 0x0000FF00, 0x00FF0000}; // red in the first byte
    cases.push_back({"32-bit bit fields",
                     p,
                     RasterFormat::Rgb24,
                     {{30, 20, 10}, {50, 100, 200}, {3, 2, 1}, {0, 255, 255}, {3, 2, 1}, {30, 20, 10}}});
  }
  {
    // 5-5-5: (31, 0, 16) and (1, 2, 3) on top, (0, 31, 0) and three zeros below.
    const auto px = [](int r, int g, int b) { return static_cast<std::uint32_t>(r << 10 | g << 5 | b); };
    // Stretches a channel to 0..255 with rounding: 16 of 31 gives 131.6, so 132.
    const auto scale = [](int v, int top) { return static_cast<int>(std::lround(v * 255.0 / top)); };
    BmpParts p;
    p.bits = 16;
    p.width = 2;
    p.height = -2;
    p.pixels.resize(8);
    std::uint32_t v[4] = {px(31, 0, 16), px(1, 2, 3), px(0, 31, 0), 0};
    for (int i = 0; i < 4; ++i) {
      p.pixels[static_cast<std::size_t>(2 * i)] = static_cast<std::uint8_t>(v[i]);
      p.pixels[static_cast<std::size_t>(2 * i + 1)] = static_cast<std::uint8_t>(v[i] >> 8);
    }
    cases.push_back({"16-bit 5-5-5",
                     p,
                     RasterFormat::Rgb24,
                     {{255, 0, scale(16, 31)}, {scale(1, 31), scale(2, 31), scale(3, 31)}, {0, 255, 0}, {0, 0, 0}}});
    // The same 16-bit values are split differently: 31, 0, 16 was stored as 0x7C10, which reads as
    // 15, 32, 16 in 5-6-5. That is why green is scaled by 63 below.
    p.compression = 3;
    p.masks = {0xF800, 0x07E0, 0x001F}; // 5-6-5
    cases.push_back({"16-bit 5-6-5 bit fields",
                     p,
                     RasterFormat::Rgb24,
                     {{scale(15, 31), scale(32, 63), scale(16, 31)},
                      {0, scale(34, 63), scale(3, 31)},
                      {0, scale(31, 63), 0},
                      {0, 0, 0}}});
  }
  {
    BmpParts p;
    p.compression = 1;
    p.palette = {A, B, C, D};
    p.clrUsed = 4;
    // Bottom row: run of two 3s, run of one 1, end of line; top row: absolute 2 0 1 (padded), end.
    p.pixels = {2, 3, 1, 1, 0, 0, 0, 3, 2, 0, 1, 0, 0, 1};
    cases.push_back({"RLE8 runs and an absolute run", p, RasterFormat::Indexed8, {C, A, B, D, D, B}});
    // A delta from (0, 0) to (1, 1) leaves the rest at index 0.
    p.pixels = {0, 2, 1, 1, 1, 2, 0, 1};
    // The delta moves one pixel right and one row up, since the stream starts at the bottom row.
    // The single 2 therefore lands in the middle of the top row.
    cases.push_back({"RLE8 delta", p, RasterFormat::Indexed8, {A, C, A, A, A, A}});
  }
  return cases;
}

class BmpTest : public testing_support::FileTest {
protected:
  BmpTest() : FileTest("quenlith_bmp_") {}
};

} // namespace

TEST_F(BmpTest, ReadsEveryDepthAndLayout) {
  for (const Case &c : GoodFiles()) {
    SCOPED_TRACE(c.name);
    const Bytes file = BuildBmp(c.parts);
    Raster r;
    ASSERT_TRUE(DecodeBmp(file.data(), file.size(), r));
    EXPECT_EQ(r.Format, c.format);
    EXPECT_EQ(r.Width, c.parts.width);
    // A raster has a positive height and its top row first in either file order; the sign only
    // tells how the rows were stored.
    EXPECT_EQ(r.Height, std::abs(c.parts.height));
    // Holds for the 32-bit cases too: a fourth byte of 99 must not turn into alpha.
    EXPECT_TRUE(r.Alpha.empty());
    EXPECT_EQ(Colours(r), c.expected);
  }
}

TEST_F(BmpTest, RefusesCorruptAndTruncatedFilesWithoutCrashing) {
  // change edits the parts before the file is built, patch edits the finished bytes for damage
  // that the parts cannot express.
  struct Bad {
    const char *name;
    std::function<void(BmpParts &)> change;
    std::function<void(Bytes &)> patch;
  };
  // Both steps are called for each case, and calling an empty std::function would throw, so the
  // unused one is a function that does nothing.
  const auto none = [](Bytes &) {};
  const auto keep = [](BmpParts &) {};
  const Bad bad[] = {
      {"zero width", [](BmpParts &p) { p.width = 0; }, none},
      {"negative width", [](BmpParts &p) { p.width = -3; }, none},
      {"zero height", [](BmpParts &p) { p.height = 0; }, none},
      {"two planes", [](BmpParts &p) { p.planes = 2; }, none},
      {"7 bits", [](BmpParts &p) { p.bits = 7; }, none},
      {"RLE4", [](BmpParts &p) { p.compression = 2; }, none},
      {"RLE8 top-down",
       [](BmpParts &p) {
         p.compression = 1;
         p.height = -2;
       },
       none},
      {"bit fields on 8 bits", [](BmpParts &p) { p.compression = 3; }, none},
      {"300 colours", [](BmpParts &p) { p.clrUsed = 300; }, none},
      {"256 colours claimed, 4 present", [](BmpParts &p) { p.clrUsed = 256; }, none},
      {"pixel offset past the end", [](BmpParts &p) { p.offBits = 5000; }, none},
      {"pixel offset inside the header", [](BmpParts &p) { p.offBits = 20; }, none},
      {"pixel offset near 4 GB", [](BmpParts &p) { p.offBits = 0xFFFFFFF0; }, none},
      {"rows missing", [](BmpParts &p) { p.height = 3; }, none},
      {"huge width", [](BmpParts &p) { p.width = 0x7FFFFFFF; }, none},
      {"huge height",
       [](BmpParts &p) {
         // About 2^47 pixels, a product that does not fit in 32 bits. This height can still be
         // negated, unlike INT32_MIN in the next case.
         p.width = 65536;
         p.height = -0x7FFFFFFF;
       },
       none},
      {"most negative height", [](BmpParts &p) { p.height = INT32_MIN; }, none},
      {"unknown header size", [](BmpParts &p) { p.infoSize = 41; }, none},
      {"header longer than the file", keep,
       [](Bytes &b) {
         // The header would end at 138, but the file stops at 60.
         Put32(b, 14, 124);
         b.resize(60);
       }},
      {"not BM", keep, [](Bytes &b) { b[1] = 'A'; }},
      {"empty", keep, [](Bytes &b) { b.clear(); }},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.name);
    // Without a change this is the "8-bit" file that GoodFiles expects to be read, so a refusal
    // comes from the one change made.
    BmpParts p;
    p.palette = {A, B, C, D};
    p.clrUsed = 4;
    p.pixels = {3, 0, 1, 0, 1, 2, 3, 0};
    c.change(p);
    Bytes file = BuildBmp(p);
    c.patch(file);
    Raster r;
    EXPECT_FALSE(DecodeBmp(file.data(), file.size(), r));
    EXPECT_TRUE(r.Empty());
  }
  // Every truncation of every good file is refused, except one that cuts only the padding
  // of the last row.
  for (const Case &c : GoodFiles()) {
    SCOPED_TRACE(c.name);
    const Bytes file = BuildBmp(c.parts);
    const std::size_t rowBits = static_cast<std::size_t>(c.parts.width) * static_cast<std::size_t>(c.parts.bits);
    // A 24-bit row of 3 pixels has 72 bits: 12 bytes stored, 9 used, 3 of padding. RLE data has no
    // row padding, so there even the loss of the last byte, part of the end mark, must be refused.
    const std::size_t lastRowPadding = c.parts.compression == 1 ? 0 : (rowBits + 31) / 32 * 4 - (rowBits + 7) / 8;
    for (std::size_t n = 0; n + lastRowPadding < file.size(); ++n) {
      Bytes cut(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n));
      Raster r;
      EXPECT_FALSE(DecodeBmp(cut.data(), cut.size(), r)) << "length " << n;
    }
  }
}

TEST_F(BmpTest, WriterRoundTripsPaletteAndColourPictures) {
  Raster indexed;
  // Five pixels make rows of 5 or 15 bytes, neither a multiple of 4, so the writer has to pad.
  ASSERT_TRUE(indexed.Allocate(5, 3, RasterFormat::Indexed8));
  for (int i = 0; i < 256; ++i)
    indexed.Palette[static_cast<std::size_t>(i)] = PaletteEntry(i, 255 - i, i / 2);
  Raster rgb;
  ASSERT_TRUE(rgb.Allocate(5, 3, RasterFormat::Rgb24));
  Raster rgbx;
  ASSERT_TRUE(rgbx.Allocate(5, 3, RasterFormat::Rgbx32));
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) {
      indexed.Row(y)[x] = static_cast<std::uint8_t>(y * 70 + x * 13);
      for (int c = 0; c < 3; ++c) {
        rgb.Row(y)[x * 3 + c] = static_cast<std::uint8_t>(y * 80 + x * 11 + c * 3);
        rgbx.Row(y)[x * 4 + c] = rgb.Row(y)[x * 3 + c];
      }
      // The file does not keep this byte: the Rgbx32 picture is expected back as Rgb24.
      rgbx.Row(y)[x * 4 + 3] = 255;
    }
  for (const Raster *source : {&indexed, &rgb, &rgbx}) {
    // All three pictures go to the same name, so the second and third write also replace an
    // existing file.
    const fs::path path = dir / "round trip ü.bmp";
    ASSERT_TRUE(WriteBmp(*source, path.string()));
    Raster back;
    ASSERT_TRUE(ReadBmpFile(path.string(), back));
    EXPECT_EQ(back.Format, source->Format == RasterFormat::Indexed8 ? RasterFormat::Indexed8 : RasterFormat::Rgb24);
    EXPECT_EQ(Colours(back), Colours(*source));
    EXPECT_EQ(FilesInDir(), 1u); // no temporary file left behind
  }
  Raster grey16;
  ASSERT_TRUE(grey16.Allocate(2, 2, RasterFormat::Grey16));
  Bytes out;
  EXPECT_FALSE(EncodeBmp(grey16, out));
  EXPECT_FALSE(EncodeBmp(Raster(), out));
}

TEST_F(BmpTest, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  Raster rgb;
  ASSERT_TRUE(rgb.Allocate(2, 2, RasterFormat::Rgb24));
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(dir / "taken.bmp");
  EXPECT_FALSE(WriteBmp(rgb, (dir / "taken.bmp").string()));
  EXPECT_TRUE(fs::is_directory(dir / "taken.bmp"));
  // The one entry counted is the folder itself.
  EXPECT_EQ(FilesInDir(), 1u);
  EXPECT_FALSE(WriteBmp(rgb, (dir / "no such folder" / "x.bmp").string()));
}

TEST_F(BmpTest, ReaderFillsTheSlotOrLeavesItFree) {
  BmpParts grey;
  // Equal red, green and blue in each entry make the picture grey, hence the single plane below.
  grey.palette = {{0, 0, 0}, {7, 7, 7}, {250, 250, 250}};
  grey.clrUsed = 3;
  grey.pixels = {2, 0, 1, 0, 1, 1, 0, 0};
  const fs::path path = dir / "Grau Bild äöü.bmp";
  WriteFile(path, BuildBmp(grey));
  ASSERT_TRUE(ReadBmp(3, path.string()));
  EXPECT_TRUE(SlotUsed[3]);
  EXPECT_EQ(SlotImage[3].PlaneCount, 1);
  // The file's second row, 1 1 0, is the top one and gives 7 7 0; the first row, 2 0 1, gives 250
  // 0 7.
  EXPECT_EQ(std::vector<float>(SlotImage[3].Planes[1]), (std::vector<float>{7, 7, 0, 250, 0, 7}));
  EXPECT_TRUE(messages.empty());

  Bytes broken = BuildBmp(grey);
  // Takes the whole last row and the padding byte of the row before it, more than the padding that
  // a reader may do without.
  broken.resize(broken.size() - 5);
  WriteFile(dir / "broken.bmp", broken);
  EXPECT_FALSE(ReadBmp(4, (dir / "broken.bmp").string()));
  EXPECT_FALSE(SlotUsed[4]);
  EXPECT_TRUE(SlotImage[4].Planes[1].empty());
  // The damaged file is reported with exactly one message; the good one before it left none.
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_FALSE(ReadBmp(4, (dir / "missing.bmp").string()));
  EXPECT_FALSE(SlotUsed[4]);
}

TEST(BmpCraftedFiles, AreRefusedByLoaderAndPreviewWithinTheMemoryCeiling) {
  crafted::ExpectCraftedFilesRefused({".bmp"});
}
