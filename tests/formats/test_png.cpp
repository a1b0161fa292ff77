// PNG files: every bit depth and colour type, written here with libpng itself and read back
// through our reader; round trips through our writer; a table of corrupt and truncated files.
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Png.h"

#include "crafted_files.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

using testing_support::Bytes;

// One way of storing a PNG, which is what the tests vary. EncodeWithLibpng turns it into file
// bytes, with samples from SampleAt unless a test brings its own; DecodePng or ReadPng reads them,
// and PictureSample fetches the values for comparison. Expected values thus come from a formula
// and libpng, never from the program's own writer.
struct PngKind {
  const char *name;
  int depth;
  int colourType;
  bool interlaced;
};

// Grey and palette pictures fall to the default of one channel; for a palette that channel is the
// index.
int Channels(int colourType) {
  switch (colourType) {
  case PNG_COLOR_TYPE_GRAY_ALPHA:
    return 2;
  case PNG_COLOR_TYPE_RGB:
    return 3;
  case PNG_COLOR_TYPE_RGB_ALPHA:
    return 4;
  default:
    return 1;
  }
}

// The sample of channel c at (x, y) in the test pictures, spread over the depth's range.
unsigned SampleAt(const PngKind &s, int x, int y, int c) {
  // The largest sample value, 3 for depth 2 and 65535 for depth 16.
  const unsigned top = (1u << s.depth) - 1;
  // The large factors fill both bytes, so swapped or dropped bytes show. Sample (0, 0) of channel
  // 0 is 0x1234.
  if (s.depth == 16)
    return (static_cast<unsigned>(x) * 7919u + static_cast<unsigned>(y) * 104729u + static_cast<unsigned>(c) * 31337u +
            0x1234u) %
           65536u;
  // The remainder keeps the value inside the depth. Pixel (1, 0), channel 0 gives 7 + 3 = 10,
  // which stays 10 at depth 8 and becomes 2 at depth 2.
  return (static_cast<unsigned>(x) * 7u + static_cast<unsigned>(y) * 13u + static_cast<unsigned>(c) * 5u + 3u) %
         (top + 1);
}

// libpng calls this for each piece of output; the io pointer is the vector handed to
// png_set_write_fn.
void WriteToVector(png_structp png, png_bytep data, png_size_t n) {
  auto *out = static_cast<Bytes *>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Given no flush function, libpng would take its default, which treats the io pointer as a FILE;
// here it is a vector.
void FlushNothing(png_structp) {}

// The test's own encoder, straight on libpng: samples one per byte (depths below 8 packed by
// libpng), 16-bit samples big-endian as the format stores them.
using SampleFn = std::function<unsigned(int x, int y, int c)>;

// An empty sample function means the SampleAt pattern. On a libpng error the test is marked as
// failed and the result is empty.
Bytes EncodeWithLibpng(const PngKind &s, int w, int h, const SampleFn &sample = {}) {
  Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const int ch = Channels(s.colourType);
  const int sampleBytes = s.depth == 16 ? 2 : 1;
  // Rows are kept unpacked, at least one byte per sample even at depth 1.
  std::vector<Bytes> rows(static_cast<std::size_t>(h), Bytes(static_cast<std::size_t>(w * ch * sampleBytes)));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < ch; ++c) {
        const unsigned v = sample ? sample(x, y, c) : SampleAt(s, x, y, c);
        std::uint8_t *p = rows[static_cast<std::size_t>(y)].data() + (x * ch + c) * sampleBytes;
        if (sampleBytes == 2) {
          p[0] = static_cast<std::uint8_t>(v >> 8);
          p[1] = static_cast<std::uint8_t>(v);
        } else {
          p[0] = static_cast<std::uint8_t>(v);
        }
      }
  // png_write_image wants an array of row addresses, so rows must not be resized from here on.
  std::vector<png_bytep> pointers;
  for (auto &r : rows)
    pointers.push_back(r.data());
  // Entry i is (i, 255 - i, 3 * i modulo 256), so entry 1 is (1, 254, 3). The three channels
  // differ, which shows a wrong order when the palette is read back.
  std::vector<png_color> palette(256);
  for (int i = 0; i < 256; ++i)
    palette[static_cast<std::size_t>(i)] =
        png_color{static_cast<png_byte>(i), static_cast<png_byte>(255 - i), static_cast<png_byte>(i * 3)};
  // libpng reports errors by jumping back to here. The vectors are built before this point, so the
  // jump passes over none of their constructors or destructors.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test picture";
    return {};
  }
  png_set_write_fn(png, &out, WriteToVector, FlushNothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(w), static_cast<png_uint_32>(h), s.depth, s.colourType,
               s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette may not be longer than the depth can address: depth 4 writes 16 entries and depth
  // 1 writes 2.
  if (s.colourType == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, palette.data(), 1 << s.depth);
  png_write_info(png, info);
  // Write transformations are set after png_write_info. Without packing, libpng would take the
  // rows as already packed and read several samples from one byte.
  if (s.depth < 8)
    png_set_packing(png);
  // Writes the whole picture and runs the interlace passes itself, so both kinds share this call.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Shared by the decoding test and the slot test, so a new row is checked by both. The name appears
// in the trace when a case fails.
const PngKind Kinds[] = {
    {"grey 1", 1, PNG_COLOR_TYPE_GRAY, false},
    {"grey 2", 2, PNG_COLOR_TYPE_GRAY, false},
    {"grey 4 interlaced", 4, PNG_COLOR_TYPE_GRAY, true},
    {"grey 8", 8, PNG_COLOR_TYPE_GRAY, false},
    {"grey 16", 16, PNG_COLOR_TYPE_GRAY, false},
    {"grey 16 interlaced", 16, PNG_COLOR_TYPE_GRAY, true},
    {"grey-alpha 8", 8, PNG_COLOR_TYPE_GRAY_ALPHA, false},
    {"grey-alpha 16 interlaced", 16, PNG_COLOR_TYPE_GRAY_ALPHA, true},
    {"RGB 8", 8, PNG_COLOR_TYPE_RGB, false},
    {"RGB 8 interlaced", 8, PNG_COLOR_TYPE_RGB, true},
    {"RGB 16", 16, PNG_COLOR_TYPE_RGB, false},
    {"RGBA 8", 8, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"RGBA 8 interlaced", 8, PNG_COLOR_TYPE_RGB_ALPHA, true},
    {"RGBA 16", 16, PNG_COLOR_TYPE_RGB_ALPHA, false},
    {"palette 1", 1, PNG_COLOR_TYPE_PALETTE, false},
    {"palette 4", 4, PNG_COLOR_TYPE_PALETTE, false},
    {"palette 8 interlaced", 8, PNG_COLOR_TYPE_PALETTE, true},
};

// Channel c of pixel (x, y) of a picture in its own units (palette pictures by index).
unsigned PictureSample(const Raster &r, int x, int y, int c) {
  const std::uint8_t *row = r.Row(y);
  // Each format has its own step through the row. Indexed8 and Grey16 have a single channel and
  // ignore c.
  switch (r.Format) {
  case RasterFormat::Indexed8:
    return row[x];
  case RasterFormat::Grey16: {
    std::uint16_t v;
    // Copied instead of read through a cast pointer, because the row is a byte array; the value is
    // in the machine's byte order, not the file's.
    std::memcpy(&v, row + 2 * x, 2);
    return v;
  }
  case RasterFormat::Rgb48: {
    std::uint16_t v;
    std::memcpy(&v, row + 6 * x + 2 * c, 2);
    return v;
  }
  default:
    // The step comes from the format, so Rgb24 moves 3 bytes and Rgbx32 moves 4, passing over the
    // filler.
    return row[x * BytesPerPixel(r.Format) + c];
  }
}

// Recomputes the checksum of the chunk at chunkStart after a test has changed it, so the reader
// gets past the checksum and must judge the changed field. A chunk is 4 bytes of length, 4 of
// type, the data and 4 of checksum.
void PatchCrc(Bytes &file, std::size_t chunkStart) {
  const std::uint32_t length = static_cast<std::uint32_t>(file[chunkStart] << 24 | file[chunkStart + 1] << 16 |
                                                          file[chunkStart + 2] << 8 | file[chunkStart + 3]);
  // The checksum covers the type and the data but not the length, hence the start at + 4 and the 4
  // added to the length.
  const std::uint32_t crc =
      static_cast<std::uint32_t>(crc32(0, file.data() + chunkStart + 4, static_cast<uInt>(length + 4)));
  // For IHDR with its 13 data bytes this is 8 + 8 + 13 = 29.
  const std::size_t at = chunkStart + 8 + length;
  for (int i = 0; i < 4; ++i)
    file[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
}
// Most significant byte first, as PNG stores its numbers: 900 becomes 00 00 03 84.
void Put32BE(Bytes &b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
// Its data starts 8 bytes later: width at Ihdr + 8, height at + 12, depth at + 16, colour type at
// + 17 and interlace at + 20. The whole chunk takes 25 bytes, so the next one begins at Ihdr + 25.
constexpr std::size_t Ihdr = 8; // the IHDR chunk follows the signature

class PngTest : public testing_support::FileTest {
protected:
  PngTest() : FileTest("quenlith_png_") {}
};

} // namespace

TEST_F(PngTest, ReadsEveryDepthAndColourType) {
  constexpr int w = 11, h = 9; // odd sizes exercise the packing and every interlace pass
  for (const PngKind &s : Kinds) {
    SCOPED_TRACE(s.name);
    const Bytes file = EncodeWithLibpng(s, w, h);
    Raster r;
    ASSERT_TRUE(DecodePng(file.data(), file.size(), r));
    ASSERT_EQ(r.Width, w);
    ASSERT_EQ(r.Height, h);
    const bool alpha = s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA || s.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
    const bool colour = s.colourType == PNG_COLOR_TYPE_RGB || s.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
    // Sixteen-bit grey and RGB keep their depth, while palette pictures and grey up to 8 bits both
    // arrive as Indexed8 and differ in the palette.
    const RasterFormat expected = s.colourType == PNG_COLOR_TYPE_PALETTE ? RasterFormat::Indexed8
                                  : colour ? (s.depth == 16 ? RasterFormat::Rgb48 : RasterFormat::Rgb24)
                                           : (s.depth == 16 ? RasterFormat::Grey16 : RasterFormat::Indexed8);
    EXPECT_EQ(r.Format, expected);
    // Transparency is split off into a separate array of one byte per pixel, 99 for 11 x 9, and
    // stays empty for types without alpha.
    EXPECT_EQ(r.Alpha.size(), alpha ? static_cast<std::size_t>(w * h) : 0u);
    const int colourChannels = colour ? 3 : 1;
    const unsigned top = (1u << s.depth) - 1;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        for (int c = 0; c < colourChannels; ++c) {
          const unsigned want = SampleAt(s, x, y, c);
          const unsigned got = PictureSample(r, x, y, c);
          // The pixel keeps the stored level and the palette gives it its brightness: level 2 of
          // depth 2 is entry 2 with 2 * 255 / 3 = 170.
          if (s.colourType == PNG_COLOR_TYPE_GRAY && s.depth < 8) {
            // Low-depth grey arrives as the level, spread over 0..255 by the palette.
            EXPECT_EQ(got, want);
            EXPECT_EQ(r.Palette[got],
                      PaletteEntry(static_cast<int>(want * 255 / top), static_cast<int>(want * 255 / top),
                                   static_cast<int>(want * 255 / top)));
          } else {
            EXPECT_EQ(got, want) << x << "," << y << " channel " << c;
          }
        }
        if (alpha) {
          // Alpha is the channel after the colours. From 16 bits the high byte is kept: 0x8C9D at
          // (0, 0) of the grey-alpha picture becomes 0x8C.
          const unsigned a = SampleAt(s, x, y, colourChannels);
          EXPECT_EQ(r.Alpha[static_cast<std::size_t>(y * w + x)], s.depth == 16 ? a >> 8 : a);
        }
      }
    if (s.colourType == PNG_COLOR_TYPE_PALETTE) {
      EXPECT_EQ(r.Palette[1], PaletteEntry(1, 254, 3));
      if (s.depth < 8) {
        // The first index the file doesn't define, 2 at depth 1 and 16 at depth 4.
        EXPECT_EQ(r.Palette[1u << s.depth], PaletteEntry(0, 0, 0)); // entries the file lacks are black
      }
    } else if (s.colourType == PNG_COLOR_TYPE_GRAY && s.depth == 8) {
      EXPECT_EQ(r.Palette, GreyPalette);
    }
  }
}

TEST_F(PngTest, LoadingIntoASlotEqualsDecodingAndBitmapToSlot) {
  // 75 rows: the slot reader decodes non-interlaced files in bands of rows.
  constexpr int w = 11, h = 75;
  // Pixel (9, 70) has red and blue 97 but green 1. A reader that settled on grey after the first
  // bands would lose this pixel's colour, so the decision needs the whole file.
  const auto greyExceptOne = [](int x, int y, int c) -> unsigned {
    return x == 9 && y == 70 && c == 1 ? 1u : static_cast<unsigned>((x * 3 + y) % 256);
  };
  const auto allGrey = [](int x, int y, int) -> unsigned { return static_cast<unsigned>((x * 3 + y) % 256); };
  struct Case {
    const char *name;
    PngKind kind;
    SampleFn sample;
    int planes;
  };
  std::vector<Case> cases;
  // The SampleAt pattern shifts each channel by a different amount, so the RGB kinds are truly
  // coloured and need three planes.
  for (const PngKind &s : Kinds)
    cases.push_back(
        {s.name, s, {}, s.colourType == PNG_COLOR_TYPE_GRAY || s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA ? 1 : 3});
  cases.push_back(
      {"RGB 8, grey but for one pixel in the last band", {"", 8, PNG_COLOR_TYPE_RGB, false}, greyExceptOne, 3});
  // Equal channels throughout collapse to one plane at 8 bits; the next case shows that 16-bit RGB
  // keeps three.
  cases.push_back({"RGB 8, all grey", {"", 8, PNG_COLOR_TYPE_RGB, false}, allGrey, 1});
  cases.push_back({"RGB 16, all grey stays colour", {"", 16, PNG_COLOR_TYPE_RGB, false}, allGrey, 3});
  // Index 0 is (0, 255, 0) and index 255 is (255, 0, 253), so neither entry used is grey.
  cases.push_back({"palette of coloured entries",
                   {"", 8, PNG_COLOR_TYPE_PALETTE, false},
                   [](int x, int, int) -> unsigned { return x == 0 ? 0u : 255u; },
                   3});
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both slots start empty, so planes from the previous case can't hide a difference.
    ResetAllSlots();
    const Bytes file = EncodeWithLibpng(c.kind, w, h, c.sample);
    WriteFile(dir / "band.png", file);
    // Slot 1 is filled straight from the file; slot 2 gets the same bytes by way of a whole
    // decoded picture, and the two must agree.
    ASSERT_TRUE(ReadPng(1, (dir / "band.png").string()));
    Raster picture;
    ASSERT_TRUE(DecodePng(file.data(), file.size(), picture));
    ASSERT_TRUE(BitmapToSlot(picture, 2, false));
    EXPECT_EQ(SlotImage[1].PlaneCount, c.planes);
    EXPECT_EQ(SlotImage[2].PlaneCount, c.planes);
    EXPECT_EQ(SlotImage[1].IsColor, SlotImage[2].IsColor);
    // The three planes are compared even for grey pictures, so a leftover second or third plane in
    // one slot would be noticed.
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(SlotImage[1].Planes[static_cast<std::size_t>(p)], SlotImage[2].Planes[static_cast<std::size_t>(p)])
          << p;
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(PngTest, WriterRoundTripsEightBitPictures) {
  Raster grey, palette, rgb, rgbx;
  ASSERT_TRUE(grey.Allocate(13, 7, RasterFormat::Indexed8));
  ASSERT_TRUE(palette.Allocate(13, 7, RasterFormat::Indexed8));
  ASSERT_TRUE(rgb.Allocate(13, 7, RasterFormat::Rgb24));
  ASSERT_TRUE(rgbx.Allocate(13, 7, RasterFormat::Rgbx32));
  // From here on grey and palette differ in nothing but this table: same format, same pixels. The
  // writer must look at the palette's content to choose between the grey and the palette colour
  // type.
  palette.Palette = PaletteTables[6];
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 13; ++x) {
      grey.Row(y)[x] = palette.Row(y)[x] = static_cast<std::uint8_t>(x * 19 + y * 37);
      for (int c = 0; c < 3; ++c)
        rgb.Row(y)[x * 3 + c] = rgbx.Row(y)[x * 4 + c] = static_cast<std::uint8_t>(x * 17 + y * 29 + c * 71);
      // The fourth byte is filler and not opacity; the file must come out as RGB without alpha.
      rgbx.Row(y)[x * 4 + 3] = 255;
    }
  struct Case {
    const char *name;
    const Raster *picture;
    PngWriteOptions options;
    int colourType;
  };
  // The levels 42 and -3 lie outside zlib's 0 to 9, and the writer must still produce a readable
  // file.
  const Case cases[] = {
      {"grey", &grey, {5, false}, PNG_COLOR_TYPE_GRAY},
      {"grey, level 9, interlaced", &grey, {9, true}, PNG_COLOR_TYPE_GRAY},
      {"palette", &palette, {0, false}, PNG_COLOR_TYPE_PALETTE},
      {"RGB", &rgb, {5, false}, PNG_COLOR_TYPE_RGB},
      {"RGB interlaced, level above 9", &rgb, {42, true}, PNG_COLOR_TYPE_RGB},
      {"RGBX loses its filler", &rgbx, {-3, false}, PNG_COLOR_TYPE_RGB},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes to the same name, so from the second on an existing file is replaced.
    const fs::path path = dir / "Ergebnis ä.png";
    ASSERT_TRUE(WritePng(*c.picture, path.string(), c.options));
    const Bytes file = ReadFile(path);
    // 33 bytes are the signature and the complete IHDR chunk, which the next checks index into.
    ASSERT_GT(file.size(), 33u);
    EXPECT_EQ(file[Ihdr + 8 + 8], 8);                             // bit depth
    EXPECT_EQ(file[Ihdr + 8 + 9], c.colourType);                  // colour type
    EXPECT_EQ(file[Ihdr + 8 + 12], c.options.Interlaced ? 1 : 0); // interlace method
    Raster back;
    ASSERT_TRUE(ReadPngFile(path.string(), back));
    const bool indexed = c.picture->Format == RasterFormat::Indexed8;
    // Rgbx32 returns as Rgb24, so the pixels below are compared channel by channel and not as raw
    // rows.
    EXPECT_EQ(back.Format, indexed ? RasterFormat::Indexed8 : RasterFormat::Rgb24);
    if (indexed) {
      EXPECT_EQ(back.Palette, c.picture->Palette);
    }
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 13; ++x)
        for (int ch = 0; ch < (indexed ? 1 : 3); ++ch)
          EXPECT_EQ(PictureSample(back, x, y, ch), PictureSample(*c.picture, x, y, ch));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), {}), 1); // no temporary file left
  }
  Raster sixteen;
  // The writer takes no Grey16 picture and no empty one, and a refusal must not leave a file
  // behind.
  ASSERT_TRUE(sixteen.Allocate(2, 2, RasterFormat::Grey16));
  EXPECT_FALSE(WritePng(sixteen, (dir / "x.png").string(), {}));
  EXPECT_FALSE(WritePng(Raster(), (dir / "x.png").string(), {}));
  EXPECT_FALSE(fs::exists(dir / "x.png"));
  // A folder already holds the target name: the write has to fail and the folder has to stay.
  fs::create_directory(dir / "taken.png");
  EXPECT_FALSE(WritePng(grey, (dir / "taken.png").string(), {}));
  EXPECT_TRUE(fs::is_directory(dir / "taken.png"));
}

TEST_F(PngTest, RefusesCorruptAndTruncatedFilesWithoutCrashing) {
  const PngKind rgb8{"RGB 8", 8, PNG_COLOR_TYPE_RGB, false};
  const Bytes good = EncodeWithLibpng(rgb8, 11, 9);
  struct Bad {
    const char *name;
    std::function<void(Bytes &)> patch;
  };
  // Each entry damages one thing in a good file. Where a header field is changed the checksum is
  // recomputed, so the field itself must cause the refusal.
  const Bad bad[] = {
      {"empty", [](Bytes &b) { b.clear(); }},
      {"not a PNG signature", [](Bytes &b) { b[1] = 'Q'; }},
      {"IHDR checksum wrong", [](Bytes &b) { b[Ihdr + 8 + 12 + 1] ^= 0x40; }},
      {"zero width",
       [](Bytes &b) {
         // PNG allows no zero width or height.
         Put32BE(b, Ihdr + 8, 0);
         PatchCrc(b, Ihdr);
       }},
      {"bit depth 3",
       [](Bytes &b) {
         // Legal depths are 1, 2, 4, 8 and 16.
         b[Ihdr + 16] = 3;
         PatchCrc(b, Ihdr);
       }},
      {"colour type 5",
       [](Bytes &b) {
         // Type 5 isn't among PNG's colour types 0, 2, 3, 4 and 6.
         b[Ihdr + 17] = 5;
         PatchCrc(b, Ihdr);
       }},
      {"16-bit palette",
       [](Bytes &b) {
         // Both values are legal alone; the pair isn't, since palette indices end at 8 bits.
         b[Ihdr + 16] = 16;
         b[Ihdr + 17] = 3;
         PatchCrc(b, Ihdr);
       }},
      {"unknown interlace",
       [](Bytes &b) {
         // Interlace methods are 0 for none and 1 for Adam7.
         b[Ihdr + 20] = 2;
         PatchCrc(b, Ihdr);
       }},
      // More pixels than the file's few bytes could ever inflate to; refused before allocating 40 GB.
      {"100000 x 100000",
       [](Bytes &b) {
         Put32BE(b, Ihdr + 8, 100000);
         Put32BE(b, Ihdr + 12, 100000);
         PatchCrc(b, Ihdr);
       }},
      {"more rows than data",
       [](Bytes &b) {
         // The header promises 900 rows while the data holds 9, so decoding starts well and then
         // runs dry.
         Put32BE(b, Ihdr + 12, 900);
         PatchCrc(b, Ihdr);
       }},
      {"IDAT data damaged", [](Bytes &b) { b[Ihdr + 25 + 12] ^= 0xFF; }},
      {"IDAT data damaged, checksum fixed",
       [](Bytes &b) {
         // The fifth data byte of the IDAT chunk, past the two bytes of zlib header. With the
         // checksum made to fit, the damage can show only while inflating.
         b[Ihdr + 25 + 12] ^= 0xFF;
         PatchCrc(b, Ihdr + 25);
       }},
      {"IDAT length absurd", [](Bytes &b) { Put32BE(b, Ihdr + 25, 0x7FFFFFF0); }},
  };
  for (const Bad &c : bad) {
    SCOPED_TRACE(c.name);
    // Each patch works on a fresh copy, so damage never adds up from case to case.
    Bytes file = good;
    c.patch(file);
    Raster r;
    EXPECT_FALSE(DecodePng(file.data(), file.size(), r));
    // A refusal must also leave no half-filled picture behind.
    EXPECT_TRUE(r.Empty());
  }
  // Every truncation is refused, up to one that cuts only the closing IEND chunk.
  for (const PngKind &s : {rgb8, PngKind{"RGBA 16 interlaced", 16, PNG_COLOR_TYPE_RGB_ALPHA, true},
                           PngKind{"grey-alpha 8", 8, PNG_COLOR_TYPE_GRAY_ALPHA, false}}) {
    SCOPED_TRACE(s.name);
    const Bytes file = EncodeWithLibpng(s, 11, 9);
    // IEND takes 12 bytes, so the longest piece tried also lacks the last byte before it. Adding
    // 12 on the left avoids the huge number that size() - 12 would wrap to for a short file.
    for (std::size_t n = 0; n + 12 < file.size(); ++n) {
      Raster r;
      EXPECT_FALSE(DecodePng(file.data(), n, r)) << "length " << n;
    }
  }
}

TEST_F(PngTest, ReaderKeepsSixteenBitsAndTurnsTransparencyIntoNoData) {
  // One 16-bit grey pixel 0x1234 through libpng, then our reader into a slot.
  {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const fs::path path = dir / "sechzehn Bit.png";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (setjmp(png_jmpbuf(png)))
      FAIL();
    png_init_io(png, f);
    png_set_IHDR(png, info, 2, 1, 16, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Two pixels, high byte first: 0x1234 is 4660 and 0xFFFF is 65535. Neither would survive a
    // reduction to 8 bits.
    png_byte row[4] = {0x12, 0x34, 0xFF, 0xFF};
    png_write_row(png, row);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Closing writes out the buffered bytes; before this the reader could find an incomplete file.
    std::fclose(f);
    ASSERT_TRUE(ReadPng(2, path.string()));
    EXPECT_EQ(SlotImage[2].PlaneCount, 1);
    EXPECT_EQ(std::vector<float>(SlotImage[2].Planes[1]), (std::vector<float>{4660, 65535}));
  }
  {
    // RGBA 8: alpha 127 is transparent, 128 is not.
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    const fs::path path = dir / "alpha.png";
    std::FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (setjmp(png_jmpbuf(png)))
      FAIL();
    png_init_io(png, f);
    png_set_IHDR(png, info, 3, 1, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // Three pixels with alpha 127, 128 and 255, which puts the first two on either side of the
    // limit.
    png_byte row[12] = {10, 20, 30, 127, 40, 50, 60, 128, 70, 70, 70, 255};
    png_write_row(png, row);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    ASSERT_TRUE(ReadPng(3, path.string()));
    EXPECT_EQ(SlotImage[3].PlaneCount, 3);
    // A transparent pixel is NoData in the three planes alike, while the others keep their colour
    // unchanged and aren't blended with alpha. The comparison relies on NoData being equal to
    // itself.
    EXPECT_EQ(std::vector<float>(SlotImage[3].Planes[1]), (std::vector<float>{NoData, 40, 70}));
    EXPECT_EQ(std::vector<float>(SlotImage[3].Planes[2]), (std::vector<float>{NoData, 50, 70}));
    EXPECT_EQ(std::vector<float>(SlotImage[3].Planes[3]), (std::vector<float>{NoData, 60, 70}));
  }
  EXPECT_TRUE(messages.empty());

  const Bytes broken = EncodeWithLibpng(PngKind{"RGB 8", 8, PNG_COLOR_TYPE_RGB, false}, 4, 4);
  // 60 bytes hold the 33 of signature and IHDR and 27 more, so the size is readable and the
  // failure comes later.
  WriteFile(dir / "kaputt.png", Bytes(broken.begin(), broken.begin() + 60));
  EXPECT_FALSE(ReadPng(4, (dir / "kaputt.png").string()));
  // After a failure the slot is free, its plane is empty and the user has been told exactly once.
  EXPECT_FALSE(SlotUsed[4]);
  EXPECT_TRUE(SlotImage[4].Planes[1].empty());
  EXPECT_EQ(messages.size(), 1u);
}

// Runs without the PngTest fixture; the shared helper does the work and is limited here to the
// .png extension.
TEST(PngCraftedFiles, AreRefusedByLoaderAndPreviewWithinTheMemoryCeiling) {
  crafted::ExpectCraftedFilesRefused({".png"});
}
