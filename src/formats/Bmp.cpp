/*
 * Converts between the bytes of a BMP file and a Raster. Decoding has two stages: ParseHeaders
 * validates the headers, fills a BmpLayout and puts the colour table into the picture, then
 * DecodeRle8 or DecodeUncompressed allocates the pixels and stores each file row where OutRow
 * says. The pixel decoders rely on the ranges ParseHeaders has established, so they must not run
 * on a layout it refused. DecodeBmp works on a local Raster and moves it out only on success.
 * Encoding builds the complete file in memory before WriteFileReplacing gets it.
 */
#include "formats/Bmp.h"

#include "core/FileReplace.h"
#include "core/ShellHooks.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

namespace quenlith {

namespace {

constexpr std::uint32_t BiRgb = 0, BiRle8 = 1, BiBitfields = 3;

// Puts the little-endian value together byte by byte, so odd addresses and the host's byte order
// do not matter. There is no bounds check: callers compare the offset with the file size first.
std::uint16_t U16(const std::uint8_t *p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t U32(const std::uint8_t *p) {
  // Each byte is widened before the shift; as an int, a top byte of 0x80 or more would be shifted
  // into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
// Reads the same bits as two's complement: FF FF FF FF gives -1. Negative heights reach
// ParseHeaders this way.
std::int32_t I32(const std::uint8_t *p) {
  return static_cast<std::int32_t>(U32(p));
}

// Stores only the low 16 bits of v; PutU32 depends on this when it passes its whole value for the
// lower half.
void PutU16(std::uint8_t *p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void PutU32(std::uint8_t *p, std::uint32_t v) {
  PutU16(p, v);
  PutU16(p + 2, v >> 16);
}

// What the headers say about the pixels. Sizes are 64-bit so that the product of two 32-bit fields
// cannot overflow. After a false result from ParseHeaders the fields may be only partly filled.
struct BmpLayout {
  std::int64_t width = 0;
  std::int64_t height = 0; // rows, always positive
  bool topDown = false;
  int bits = 0;
  std::uint32_t compression = BiRgb;
  std::uint64_t pixelOffset = 0;
  std::uint64_t pixelEnd = 0;           // end of the pixel data inside the file
  std::array<std::uint32_t, 3> masks{}; // red, green, blue of 16- and 32-bit pictures
};

// One channel of a bit-field pixel scaled to 0..255.
struct MaskChannel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;
  // For the mask 0x03E0 shift becomes 5 and max 31. A mask of 0 leaves max at 0, and the channel
  // then gives 0 instead of dividing by it.
  explicit MaskChannel(std::uint32_t m) : mask(m) {
    if (m != 0) {
      shift = std::countr_zero(m);
      max = m >> shift;
    }
  }
  std::uint8_t operator()(std::uint32_t pixel) const {
    if (max == 0)
      return 0;
    const std::uint64_t v = (pixel & mask) >> shift;
    // Adding max / 2 rounds to the nearest value: 16 of 31 gives (4080 + 15) / 31 = 132. The
    // 64-bit v leaves room for a mask that covers all 32 bits.
    return static_cast<std::uint8_t>((v * 255u + max / 2) / max);
  }
};

// The most pixels an RLE8 stream of this length can write: a two-byte run gives at most
// 255. Pixels that a delta or an early end of the picture skips keep index 0; a picture
// whose size the stream could not fill with runs is refused, so that a few bytes cannot
// make a picture of gigabytes. Small pictures pass whatever their stream.
constexpr std::uint64_t Rle8SmallPicture = 65536;
// A stream of 1000 bytes allows 500 x 255 = 127500 pixels. pixelEnd must not lie before
// pixelOffset, or the unsigned difference would wrap; ParseHeaders sets both before it calls this.
std::uint64_t Rle8PixelLimit(const BmpLayout &l) {
  return std::max(Rle8SmallPicture, (l.pixelEnd - l.pixelOffset) / 2 * 255);
}

// Every range is compared with size before its bytes are read, so the order of the checks matters.
bool ParseHeaders(const std::uint8_t *d, std::uint64_t size, BmpLayout &l, Raster &picture) {
  if (size < 14 + 12 || d[0] != 'B' || d[1] != 'M')
    return false;
  const std::uint64_t offBits = U32(d + 10);
  const std::uint64_t infoSize = U32(d + 14);
  // The 12-byte header has 16-bit sizes, no compression field and palette entries of 3 bytes, so
  // it is told apart in several places below.
  const bool core = infoSize == 12;
  if (!(core || infoSize == 40 || infoSize == 52 || infoSize == 56 || infoSize == 64 || infoSize == 108 ||
        infoSize == 124))
    return false;
  if (14 + infoSize > size)
    return false;
  const std::uint8_t *h = d + 14;
  std::int64_t height;
  int planes;
  if (core) {
    l.width = U16(h + 4);
    height = U16(h + 6);
    planes = U16(h + 8);
    l.bits = U16(h + 10);
  } else {
    l.width = I32(h + 4);
    height = I32(h + 8);
    planes = U16(h + 12);
    l.bits = U16(h + 14);
    l.compression = U32(h + 16);
  }
  if (planes != 1 || l.width < 1 || height == 0)
    return false;
  // A negative height marks rows stored from the top. The sign is turned in 64 bits, so even
  // -2147483648 has a positive counterpart.
  l.topDown = height < 0;
  l.height = height < 0 ? -height : height;
  if (l.bits != 1 && l.bits != 4 && l.bits != 8 && l.bits != 16 && l.bits != 24 && l.bits != 32)
    return false;
  // RLE8 passes only for bottom-up 8-bit pictures and bit fields only for 16 and 32 bits.
  // Afterwards DecodeBmp needs to tell only RLE8 from the rest.
  if (!(l.compression == BiRgb || (l.compression == BiRle8 && l.bits == 8 && !l.topDown) ||
        (l.compression == BiBitfields && (l.bits == 16 || l.bits == 32))))
    return false;
  if (l.width * l.height > MaxRasterPixels)
    return false;

  std::uint64_t tableStart = 14 + infoSize;
  // Without bit fields a 16-bit pixel has five bits a channel and a 32-bit pixel eight; the
  // remaining top bits are ignored.
  if (l.bits == 16)
    l.masks = {0x7C00, 0x03E0, 0x001F};
  else if (l.bits == 32)
    l.masks = {0xFF0000, 0x00FF00, 0x0000FF};
  if (l.compression == BiBitfields) {
    // A 40-byte header is followed by the three masks; the longer ones hold them.
    const std::uint64_t at = 14 + 40;
    if (at + 12 > size)
      return false;
    l.masks = {U32(d + at), U32(d + at + 4), U32(d + at + 8)};
    // Only behind a 40-byte header do the masks take up space of their own. Moving tableStart also
    // moves the pixel position assumed when the file gives none.
    if (infoSize == 40)
      tableStart += 12;
  }

  picture.Palette.fill(PaletteEntry(0, 0, 0));
  if (l.bits <= 8) {
    // A count of 0 stands for the full table of the depth, 16 entries for 4 bits. The 12-byte
    // header has no such field.
    const std::uint64_t used = core ? 0 : U32(h + 32);
    // Behind a 12-byte header the table starts at 26, so pixels at 74 leave (74 - 26) / 3 = 16
    // entries even if the depth implies 256.
    std::uint64_t count = used == 0 ? (1u << l.bits) : used;
    // OS/2 files often carry a shorter table than their depth implies; the pixel offset tells.
    if (core && offBits > tableStart)
      count = std::min<std::uint64_t>(count, (offBits - tableStart) / 3);
    if (count > 256)
      return false;
    const std::uint64_t entrySize = core ? 3 : 4;
    if (tableStart + count * entrySize > size)
      return false;
    // Entries beyond what the depth can address are not kept, but tableStart still moves past all
    // of them because the pixels may follow directly.
    const std::uint64_t kept = std::min<std::uint64_t>(count, 1u << l.bits);
    for (std::uint64_t i = 0; i < kept; ++i) {
      const std::uint8_t *e = d + tableStart + i * entrySize;
      picture.Palette[i] = PaletteEntry(e[2], e[1], e[0]);
    }
    tableStart += count * entrySize;
  }
  // Some writers leave the pixel offset 0; the data then follows the colour table.
  l.pixelOffset = offBits == 0 ? tableStart : offBits;
  // An offset equal to the file size passes here; the decoders' own length checks then refuse it.
  if (l.pixelOffset < 14 + infoSize || l.pixelOffset > size)
    return false;
  l.pixelEnd = size;
  if (l.compression == BiRle8 && !core) {
    // The stated length can only shorten the stream, and 0 leaves it running to the end of the
    // file. This has to come before the pixel limit, which is computed from pixelEnd.
    const std::uint64_t imageSize = U32(h + 20);
    if (imageSize != 0)
      l.pixelEnd = std::min<std::uint64_t>(size, l.pixelOffset + imageSize);
  }
  if (l.compression == BiRle8 && static_cast<std::uint64_t>(l.width * l.height) > Rle8PixelLimit(l))
    return false;
  return true;
}

// Row r of the file (in file order) is picture row OutRow(r).
int OutRow(const BmpLayout &l, std::int64_t r) {
  // With 10 rows stored bottom-up, file row 0 becomes picture row 9.
  return static_cast<int>(l.topDown ? r : l.height - 1 - r);
}

bool DecodeUncompressed(const std::uint8_t *d, const BmpLayout &l, Raster &picture) {
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, so stride is 16 while rowBytes
  // is 15.
  const std::uint64_t stride = ((static_cast<std::uint64_t>(l.width) * l.bits + 31) / 32) * 4;
  const std::uint64_t rowBytes = (static_cast<std::uint64_t>(l.width) * l.bits + 7) / 8;
  // The last row may lack its padding.
  if (l.pixelOffset + stride * static_cast<std::uint64_t>(l.height - 1) + rowBytes > l.pixelEnd)
    return false;
  const bool indexed = l.bits <= 8;
  if (!picture.Allocate(static_cast<int>(l.width), static_cast<int>(l.height),
                        indexed ? RasterFormat::Indexed8 : RasterFormat::Rgb24))
    return false;
  // Depths other than 16 and 32 leave the masks at 0 and do not use these channels.
  const MaskChannel red(l.masks[0]), green(l.masks[1]), blue(l.masks[2]);
  const int w = static_cast<int>(l.width);
  for (std::int64_t r = 0; r < l.height; ++r) {
    const std::uint8_t *s = d + l.pixelOffset + stride * static_cast<std::uint64_t>(r);
    std::uint8_t *o = picture.Row(OutRow(l, r));
    switch (l.bits) {
    case 1:
      // The leftmost pixel is the highest bit: x = 9 reads bit 6 of byte 1.
      for (int x = 0; x < w; ++x)
        o[x] = static_cast<std::uint8_t>((s[x >> 3] >> (7 - (x & 7))) & 1);
      break;
    case 4:
      for (int x = 0; x < w; ++x)
        o[x] = static_cast<std::uint8_t>((x & 1) ? (s[x >> 1] & 0x0F) : (s[x >> 1] >> 4));
      break;
    case 8:
      std::memcpy(o, s, static_cast<std::size_t>(w));
      break;
    case 24:
      for (int x = 0; x < w; ++x, s += 3, o += 3) {
        o[0] = s[2];
        o[1] = s[1];
        o[2] = s[0];
      }
      break;
    default: // 16 and 32 through the masks
      for (int x = 0; x < w; ++x, o += 3) {
        const std::uint32_t px = l.bits == 16 ? U16(s + 2 * x) : U32(s + 4 * x);
        o[0] = red(px);
        o[1] = green(px);
        o[2] = blue(px);
      }
      break;
    }
  }
  return true;
}

// RLE8 of a bottom-up picture. Pixels the stream skips keep index 0. A stream that ends
// before its end-of-picture mark while rows are still missing counts as truncated.
bool DecodeRle8(const std::uint8_t *d, const BmpLayout &l, Raster &picture) {
  if (!picture.Allocate(static_cast<int>(l.width), static_cast<int>(l.height), RasterFormat::Indexed8))
    return false;
  std::uint64_t p = l.pixelOffset;
  const std::uint64_t end = l.pixelEnd;
  std::int64_t x = 0, y = 0;
  // x goes on counting past the right edge, so an overlong run is cut off there and does not spill
  // into the next row; only an end-of-line code sets x back to 0.
  const auto put = [&](std::uint8_t v) {
    if (x < l.width && y < l.height)
      picture.Row(OutRow(l, y))[x] = v;
    ++x;
  };
  // Closing the last line ends the loop too, so the end-of-picture mark may be absent. A delta
  // that moves y past the last row has the same effect.
  while (y < l.height) {
    if (p + 2 > end)
      return false;
    const std::uint8_t count = d[p], value = d[p + 1];
    p += 2;
    if (count > 0) {
      for (int i = 0; i < count; ++i)
        put(value);
      continue;
    }
    if (value == 0) { // end of line
      x = 0;
      ++y;
    } else if (value == 1) { // end of picture
      break;
    } else if (value == 2) { // delta
      if (p + 2 > end)
        return false;
      // The move is relative: a delta of 5, 2 at x = 10 continues at x = 15, two file rows further
      // on.
      x += d[p];
      y += d[p + 1];
      p += 2;
    } else { // absolute run, padded to an even length
      const std::uint64_t n = value;
      // Three literal pixels take 4 bytes, but only the 3 are checked here; if the padding byte is
      // absent, the check at the top of the next pass fails.
      if (p + n > end)
        return false;
      for (std::uint64_t i = 0; i < n; ++i)
        put(d[p + i]);
      p += n + (n & 1);
    }
  }
  return true;
}

bool ReadWholeFile(const std::string &fileName, std::vector<std::uint8_t> &bytes) {
  std::uint64_t size = 0;
  if (!FileSizeOf(fileName, size) || size > (std::uint64_t{1} << 40))
    return false;
  std::FILE *f = std::fopen(fileName.c_str(), "rb");
  if (!f)
    return false;
  bool ok = true;
  // resize throws when memory is short; the file is closed before the exception goes on to the
  // caller.
  try {
    bytes.resize(static_cast<std::size_t>(size));
  } catch (...) {
    std::fclose(f);
    throw;
  }
  // An empty file counts as read, with no bytes; DecodeBmp then refuses it for its size.
  ok = std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
  std::fclose(f);
  return ok;
}

} // namespace

bool DecodeBmp(const std::uint8_t *data, std::size_t size, Raster &picture) {
  Raster out;
  BmpLayout l;
  if (!data || !ParseHeaders(data, size, l, out))
    return false;
  const bool indexed = l.bits <= 8;
  if (!PictureFitsInMemory(l.width, l.height, l.width * l.height * (indexed ? 1 : 3), indexed ? 1 : 3))
    return false;
  const bool ok = l.compression == BiRle8 ? DecodeRle8(data, l, out) : DecodeUncompressed(data, l, out);
  if (!ok)
    return false;
  picture = std::move(out);
  return true;
}

bool ReadBmpFile(const std::string &fileName, Raster &picture) {
  std::vector<std::uint8_t> bytes;
  return ReadWholeFile(fileName, bytes) && DecodeBmp(bytes.data(), bytes.size(), picture);
}

bool ReadBmp(int slot, const std::string &fileName) {
  Raster picture;
  if (!ReadBmpFile(fileName, picture)) {
    MessageDialog("Die BMP Datei ist beschädigt oder wird nicht unterstützt: " + fileName, DialogKind::Error);
    return false;
  }
  return BitmapToSlot(picture, slot, false);
}

bool EncodeBmp(const Raster &picture, std::vector<std::uint8_t> &file) {
  if (picture.Empty())
    return false;
  const bool indexed = picture.Format == RasterFormat::Indexed8;
  if (!indexed && picture.Format != RasterFormat::Rgb24 && picture.Format != RasterFormat::Rgbx32)
    return false;
  const int bits = indexed ? 8 : 24;
  const std::uint64_t stride = ((static_cast<std::uint64_t>(picture.Width) * bits + 31) / 32) * 4;
  const std::uint64_t table = indexed ? 256 * 4 : 0;
  const std::uint64_t offset = 14 + 40 + table;
  const std::uint64_t total = offset + stride * static_cast<std::uint64_t>(picture.Height);
  // The size field has 32 bits, so a larger file is refused instead of carrying a cut-off length.
  // All refusals come before file is changed.
  if (total > 0xFFFFFFFFu)
    return false;
  // The zero fill is needed: the compression field, the fourth byte of each palette entry and the
  // row padding are not written below.
  file.assign(static_cast<std::size_t>(total), 0);
  std::uint8_t *d = file.data();
  d[0] = 'B';
  d[1] = 'M';
  PutU32(d + 2, static_cast<std::uint32_t>(total));
  PutU32(d + 10, static_cast<std::uint32_t>(offset));
  std::uint8_t *h = d + 14;
  PutU32(h, 40);
  PutU32(h + 4, static_cast<std::uint32_t>(picture.Width));
  // The positive height declares bottom-up rows and must agree with the flipped row order used for
  // the pixels.
  PutU32(h + 8, static_cast<std::uint32_t>(picture.Height));
  PutU16(h + 12, 1);
  PutU16(h + 14, static_cast<std::uint32_t>(bits));
  PutU32(h + 20, static_cast<std::uint32_t>(total - offset));
  if (indexed) {
    PutU32(h + 32, 256);
    for (std::size_t i = 0; i < 256; ++i) {
      std::uint8_t *e = d + 54 + i * 4;
      e[0] = static_cast<std::uint8_t>(EntryBlue(picture.Palette[i]));
      e[1] = static_cast<std::uint8_t>(EntryGreen(picture.Palette[i]));
      e[2] = static_cast<std::uint8_t>(EntryRed(picture.Palette[i]));
    }
  }
  // The source advances by the picture's own pixel size, the output by 3 bytes, which drops the
  // extra byte of Rgbx32.
  const int bpp = BytesPerPixel(picture.Format);
  for (int y = 0; y < picture.Height; ++y) {
    const std::uint8_t *s = picture.Row(y);
    std::uint8_t *o = d + offset + stride * static_cast<std::uint64_t>(picture.Height - 1 - y);
    if (indexed) {
      std::memcpy(o, s, static_cast<std::size_t>(picture.Width));
      continue;
    }
    for (int x = 0; x < picture.Width; ++x, s += bpp, o += 3) {
      o[0] = s[2];
      o[1] = s[1];
      o[2] = s[0];
    }
  }
  return true;
}

bool WriteBmp(const Raster &picture, const std::string &fileName) {
  std::vector<std::uint8_t> bytes;
  if (!EncodeBmp(picture, bytes))
    return false;
  return WriteFileReplacing(fileName, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
}

} // namespace quenlith
