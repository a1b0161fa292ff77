#include "formats/Png.h"

#include "core/FileReplace.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <png.h>

#include <algorithm>
#include <bit>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

namespace quenlith {

namespace {

// libpng reports errors by longjmp. Every function below that calls setjmp is small, holds
// no object with a destructor, and returns false straight after the jump; objects that own
// memory live in the callers, whose frames the jump never crosses.

// Deflate cannot shrink data by more than about 1032:1; a header that claims more pixels
// than its file could hold is refused before anything is allocated.
constexpr std::uint64_t MaxDeflateRatio = 1100;
// Rows decoded at a time when a file goes straight into a slot: small enough to stay in cache.
constexpr int BandRows = 32;

struct PngInput {
  std::FILE *file;
  const std::uint8_t *data;
  std::size_t size;
  std::size_t pos;
};

void ReadCallback(png_structp png, png_bytep out, png_size_t n) {
  auto *in = static_cast<PngInput *>(png_get_io_ptr(png));
  if (in->file) {
    if (std::fread(out, 1, n, in->file) != n)
      png_error(png, "truncated file");
    return;
  }
  if (n > in->size - in->pos)
    png_error(png, "truncated data");
  std::memcpy(out, in->data + in->pos, n);
  in->pos += n;
}

[[noreturn]] void ErrorCallback(png_structp png, png_const_charp) {
  png_longjmp(png, 1);
}
void WarningCallback(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int bitDepth = 0;
  int colourType = 0;
  int interlace = 0;
  std::size_t rowBytes = 0; // after the transforms
  png_colorp palette = nullptr;
  int paletteCount = 0;
};

// The header alone: png_read_info reads the chunks before the image data and allocates
// nothing sized by the picture.
bool ReadHeader(png_structp png, png_infop info, PngHeader *h) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_read_info(png, info);
  png_get_IHDR(png, info, &h->width, &h->height, &h->bitDepth, &h->colourType, &h->interlace, nullptr, nullptr);
  if (h->colourType == PNG_COLOR_TYPE_PALETTE && png_get_PLTE(png, info, &h->palette, &h->paletteCount) == 0) {
    h->palette = nullptr;
    h->paletteCount = 0;
  }
  return true;
}

// The transforms; png_read_update_info allocates libpng's row buffers from the width, so it
// runs only once the size has been checked against the file.
bool StartRows(png_structp png, png_infop info, PngHeader *h) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  if (h->bitDepth < 8)
    png_set_packing(png); // one byte per index or grey level; grey levels are scaled by the palette
  if (h->bitDepth == 16 && std::endian::native == std::endian::little)
    png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  h->rowBytes = png_get_rowbytes(png, info);
  return true;
}

bool ReadImage(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_read_image(png, rows);
  return true;
}

// Colour samples of an interleaved row with alpha into a picture row, alpha apart
// (its high byte for 16-bit samples).
void SplitAlpha(const std::uint8_t *src, std::uint8_t *pixels, std::uint8_t *alpha, std::size_t width, int channels,
                int sampleBytes) {
  const std::size_t colourBytes = static_cast<std::size_t>((channels - 1) * sampleBytes);
  const std::size_t pixelBytes = colourBytes + static_cast<std::size_t>(sampleBytes);
  for (std::size_t x = 0; x < width; ++x, src += pixelBytes, pixels += colourBytes) {
    std::memcpy(pixels, src, colourBytes);
    if (sampleBytes == 2) {
      std::uint16_t a;
      std::memcpy(&a, src + colourBytes, 2);
      alpha[x] = static_cast<std::uint8_t>(a >> 8);
    } else {
      alpha[x] = src[colourBytes];
    }
  }
}

bool ReadRowsSplit(png_structp png, png_bytep temp, std::uint8_t *pixels, std::size_t stride, std::uint8_t *alpha,
                   png_uint_32 width, png_uint_32 rows, int channels, int sampleBytes) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  for (png_uint_32 y = 0; y < rows; ++y) {
    png_read_row(png, temp, nullptr);
    SplitAlpha(temp, pixels + y * stride, alpha + static_cast<std::size_t>(y) * width, width, channels, sampleBytes);
  }
  return true;
}

bool ReadRows(png_structp png, png_bytepp rows, png_uint_32 count) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_read_rows(png, rows, nullptr, count);
  return true;
}

struct ReadStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ReadStructs() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorCallback, WarningCallback);
    if (png)
      info = png_create_info_struct(png);
  }
  ~ReadStructs() { png_destroy_read_struct(&png, &info, nullptr); }
  ReadStructs(const ReadStructs &) = delete;
  ReadStructs &operator=(const ReadStructs &) = delete;
};

int FileChannels(int colourType) {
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

// What the header says and how the picture will be laid out.
struct PngPlan {
  PngHeader h;
  int channels = 1;
  int sampleBytes = 1;
  bool alpha = false;
  bool colour = false;
  RasterFormat format = RasterFormat::Indexed8;
};

// Reads and checks the header: the size must be possible for the file (deflate cannot
// expand beyond MaxDeflateRatio).
bool ReadPlan(ReadStructs &s, PngInput &input, std::uint64_t inputSize, PngPlan &p) {
  png_set_read_fn(s.png, &input, ReadCallback);
  // libpng's limits stand at the program's own: a side may be as long as a picture may have
  // pixels (libpng's default is a million). What the file can hold is checked below.
  png_set_user_limits(s.png, static_cast<png_uint_32>(MaxRasterPixels), static_cast<png_uint_32>(MaxRasterPixels));
  PngHeader &h = p.h;
  if (!ReadHeader(s.png, s.info, &h))
    return false;
  const std::uint64_t w = h.width, ht = h.height;
  p.channels = FileChannels(h.colourType);
  p.sampleBytes = h.bitDepth == 16 ? 2 : 1;
  if (w < 1 || ht < 1 || w * ht > static_cast<std::uint64_t>(MaxRasterPixels))
    return false;
  // Each row holds a filter byte besides its samples.
  const std::uint64_t fileRowBytes = (w * static_cast<std::uint64_t>(p.channels) * h.bitDepth + 7) / 8 + 1;
  if (fileRowBytes * ht > inputSize * MaxDeflateRatio)
    return false;
  if (!StartRows(s.png, s.info, &h))
    return false;
  if (h.rowBytes != w * static_cast<std::uint64_t>(p.channels) * p.sampleBytes)
    return false;
  p.alpha = h.colourType == PNG_COLOR_TYPE_GRAY_ALPHA || h.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
  p.colour = h.colourType == PNG_COLOR_TYPE_RGB || h.colourType == PNG_COLOR_TYPE_RGB_ALPHA;
  if (h.colourType == PNG_COLOR_TYPE_PALETTE)
    p.format = RasterFormat::Indexed8;
  else if (p.colour)
    p.format = p.sampleBytes == 2 ? RasterFormat::Rgb48 : RasterFormat::Rgb24;
  else
    p.format = p.sampleBytes == 2 ? RasterFormat::Grey16 : RasterFormat::Indexed8;
  return true;
}

// Whether the buffers of a whole-picture decode, or those of a decode into a slot, fit in memory.
bool PlanFitsInMemory(const PngPlan &p, bool wholePicture) {
  const PngHeader &h = p.h;
  const std::uint64_t w = h.width, ht = h.height;
  const std::uint64_t pixelBytes = static_cast<std::uint64_t>(BytesPerPixel(p.format)) + (p.alpha ? 1 : 0);
  const std::uint64_t buffers =
      wholePicture ? w * ht * pixelBytes + (p.alpha && h.interlace ? h.rowBytes * ht : 0) : h.rowBytes * 2 * BandRows;
  const int planes = p.colour || h.colourType == PNG_COLOR_TYPE_PALETTE ? 3 : 1;
  return PictureFitsInMemory(static_cast<std::int64_t>(w), static_cast<std::int64_t>(ht),
                             static_cast<std::int64_t>(buffers), wholePicture ? 0 : planes);
}

// A picture of the plan's layout and palette with the given number of rows.
bool AllocatePicture(const PngPlan &p, int rows, Raster &out) {
  if (!out.Allocate(static_cast<int>(p.h.width), rows, p.format, RasterInit::Uninitialised))
    return false;
  if (p.h.colourType == PNG_COLOR_TYPE_PALETTE) {
    out.Palette.fill(PaletteEntry(0, 0, 0));
    for (int i = 0; i < std::min(p.h.paletteCount, 256); ++i)
      out.Palette[static_cast<std::size_t>(i)] =
          PaletteEntry(p.h.palette[i].red, p.h.palette[i].green, p.h.palette[i].blue);
  } else if (p.format == RasterFormat::Indexed8 && p.h.bitDepth < 8) {
    // Grey levels of 1, 2 or 4 bits arrive unscaled; the palette spreads them over 0..255.
    const int top = (1 << p.h.bitDepth) - 1;
    out.Palette.fill(PaletteEntry(0, 0, 0));
    for (int i = 0; i <= top; ++i)
      out.Palette[static_cast<std::size_t>(i)] = PaletteEntry(i * 255 / top, i * 255 / top, i * 255 / top);
  }
  if (p.alpha)
    out.Alpha.resize(static_cast<std::size_t>(out.Width) * static_cast<std::size_t>(rows));
  return true;
}

// Rows 0..count-1 of a picture from the next count rows of a non-interlaced file.
bool ReadBand(ReadStructs &s, const PngPlan &p, Raster &band, int count, std::vector<png_bytep> &rows,
              std::vector<std::uint8_t> &temp) {
  if (p.alpha) {
    temp.resize(p.h.rowBytes);
    return ReadRowsSplit(s.png, temp.data(), band.Data(), band.Stride, band.Alpha.data(), p.h.width,
                         static_cast<png_uint_32>(count), p.channels, p.sampleBytes);
  }
  rows.resize(static_cast<std::size_t>(count));
  for (int y = 0; y < count; ++y)
    rows[static_cast<std::size_t>(y)] = band.Row(y);
  return ReadRows(s.png, rows.data(), static_cast<png_uint_32>(count));
}

bool DecodeWhole(ReadStructs &s, const PngPlan &p, Raster &picture) {
  Raster out;
  if (!AllocatePicture(p, static_cast<int>(p.h.height), out))
    return false;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> temp;
  if (!p.alpha) {
    // libpng walks the interlace passes itself.
    rows.resize(p.h.height);
    for (std::size_t y = 0; y < rows.size(); ++y)
      rows[y] = out.Row(static_cast<int>(y));
    if (!ReadImage(s.png, rows.data()))
      return false;
  } else if (p.h.interlace == PNG_INTERLACE_NONE) {
    if (!ReadBand(s, p, out, out.Height, rows, temp))
      return false;
  } else {
    // Interlaced passes revisit every row, so alpha is split off once the whole picture is in.
    temp.resize(p.h.rowBytes * p.h.height);
    rows.resize(p.h.height);
    for (std::size_t y = 0; y < rows.size(); ++y)
      rows[y] = temp.data() + y * p.h.rowBytes;
    if (!ReadImage(s.png, rows.data()))
      return false;
    for (std::size_t y = 0; y < rows.size(); ++y)
      SplitAlpha(rows[y], out.Row(static_cast<int>(y)), out.Alpha.data() + y * p.h.width, p.h.width, p.channels,
                 p.sampleBytes);
  }
  picture = std::move(out);
  return true;
}

bool Decode(PngInput &input, std::uint64_t inputSize, Raster &picture) {
  ReadStructs s;
  PngPlan p;
  return s.png && s.info && ReadPlan(s, input, inputSize, p) && PlanFitsInMemory(p, true) && DecodeWhole(s, p, picture);
}

// Straight into a slot: a non-interlaced file band by band, with no buffer for the whole picture.
bool DecodeIntoSlot(PngInput &input, std::uint64_t inputSize, int slot) {
  ReadStructs s;
  PngPlan p;
  if (!s.png || !s.info)
    return false;
  if (!ReadPlan(s, input, inputSize, p) || !PlanFitsInMemory(p, p.h.interlace != PNG_INTERLACE_NONE))
    return false;
  if (p.h.interlace != PNG_INTERLACE_NONE) {
    Raster picture;
    return DecodeWhole(s, p, picture) && BitmapToSlot(picture, slot, false);
  }
  using Colours = PictureSlotFill::Colours;
  const bool grey = p.h.colourType == PNG_COLOR_TYPE_GRAY || p.h.colourType == PNG_COLOR_TYPE_GRAY_ALPHA;
  PictureSlotFill fill;
  if (!fill.Begin(static_cast<int>(p.h.width), static_cast<int>(p.h.height), p.format,
                  grey ? Colours::Grey : Colours::Unknown))
    return false;
  Raster band;
  if (!AllocatePicture(p, static_cast<int>(std::min<png_uint_32>(p.h.height, BandRows)), band))
    return false;
  std::vector<png_bytep> rows;
  std::vector<std::uint8_t> temp;
  for (int y = 0; y < static_cast<int>(p.h.height); y += BandRows) {
    const int count = std::min(BandRows, static_cast<int>(p.h.height) - y);
    if (!ReadBand(s, p, band, count, rows, temp))
      return false;
    fill.AddBand(band, y, count);
  }
  return fill.Commit(slot);
}

// ---- Writing ----

struct WriteStructs {
  png_structp png = nullptr;
  png_infop info = nullptr;
  WriteStructs() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorCallback, WarningCallback);
    if (png)
      info = png_create_info_struct(png);
  }
  ~WriteStructs() { png_destroy_write_struct(&png, &info); }
  WriteStructs(const WriteStructs &) = delete;
  WriteStructs &operator=(const WriteStructs &) = delete;
};

struct PngWriteSetup {
  png_uint_32 width;
  png_uint_32 height;
  int colourType;
  int interlace;
  int compression;
  bool stripFiller;
  png_colorp palette; // 256 entries for palette pictures
};

bool WriteRows(png_structp png, png_infop info, std::FILE *file, const PngWriteSetup *w, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png)))
    return false;
  png_init_io(png, file);
  png_set_IHDR(png, info, w->width, w->height, 8, w->colourType, w->interlace, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (w->colourType == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(png, info, w->palette, 256);
  png_set_compression_level(png, w->compression);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  if (w->stripFiller)
    png_set_filler(png, 0, PNG_FILLER_AFTER);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

bool IsGreyRamp(const TPalette &p) {
  for (int i = 0; i < 256; ++i)
    if ((p[static_cast<std::size_t>(i)] & 0xFFFFFFu) != (PaletteEntry(i, i, i) & 0xFFFFFFu))
      return false;
  return true;
}

} // namespace

bool DecodePng(const std::uint8_t *data, std::size_t size, Raster &picture) {
  if (!data)
    return false;
  PngInput input{nullptr, data, size, 0};
  return Decode(input, size, picture);
}

namespace {
// Runs a decode on an open file; the file is closed on every way out.
template <typename DecodeFn> bool DecodeFile(const std::string &fileName, DecodeFn decode) {
  std::uint64_t size = 0;
  if (!FileSizeOf(fileName, size))
    return false;
  std::FILE *f = std::fopen(fileName.c_str(), "rb");
  if (!f)
    return false;
  PngInput input{f, nullptr, 0, 0};
  bool ok = false;
  try {
    ok = decode(input, size);
  } catch (...) {
    std::fclose(f);
    throw;
  }
  std::fclose(f);
  return ok;
}
} // namespace

bool ReadPngFile(const std::string &fileName, Raster &picture) {
  return DecodeFile(fileName, [&](PngInput &input, std::uint64_t size) { return Decode(input, size, picture); });
}

bool ReadPng(int slot, const std::string &fileName) {
  if (!IsSlotNumber(slot))
    return false;
  if (!DecodeFile(fileName, [&](PngInput &input, std::uint64_t size) { return DecodeIntoSlot(input, size, slot); })) {
    MessageDialog("Die PNG Datei ist beschädigt oder wird nicht unterstützt: " + fileName, DialogKind::Error);
    return false;
  }
  return true;
}

bool WritePng(const Raster &picture, const std::string &fileName, const PngWriteOptions &options) {
  if (picture.Empty())
    return false;
  PngWriteSetup setup{};
  setup.width = static_cast<png_uint_32>(picture.Width);
  setup.height = static_cast<png_uint_32>(picture.Height);
  setup.interlace = options.Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  setup.compression = std::clamp(options.Compression, 0, 9);
  std::array<png_color, 256> palette{};
  switch (picture.Format) {
  case RasterFormat::Indexed8:
    if (IsGreyRamp(picture.Palette)) {
      setup.colourType = PNG_COLOR_TYPE_GRAY;
    } else {
      setup.colourType = PNG_COLOR_TYPE_PALETTE;
      for (std::size_t i = 0; i < 256; ++i)
        palette[i] = png_color{static_cast<png_byte>(EntryRed(picture.Palette[i])),
                               static_cast<png_byte>(EntryGreen(picture.Palette[i])),
                               static_cast<png_byte>(EntryBlue(picture.Palette[i]))};
      setup.palette = palette.data();
    }
    break;
  case RasterFormat::Rgb24:
    setup.colourType = PNG_COLOR_TYPE_RGB;
    break;
  case RasterFormat::Rgbx32:
    setup.colourType = PNG_COLOR_TYPE_RGB;
    setup.stripFiller = true;
    break;
  default:
    return false;
  }
  // png_write_image takes non-const rows but only reads them.
  std::vector<png_bytep> rows(static_cast<std::size_t>(picture.Height));
  for (std::size_t y = 0; y < rows.size(); ++y)
    rows[y] = const_cast<png_bytep>(picture.Row(static_cast<int>(y)));

  WriteStructs s;
  if (!s.png || !s.info)
    return false;
  TFileReplacer out(fileName);
  std::FILE *f = out.IsOpen() ? fdopen(out.Fd(), "wb") : nullptr;
  if (!f)
    return false;
  out.HandOver();
  bool ok = WriteRows(s.png, s.info, f, &setup, rows.data());
  ok = std::fflush(f) == 0 && std::ferror(f) == 0 && ok;
  ok = std::fclose(f) == 0 && ok;
  return out.Commit(ok);
}

} // namespace quenlith
