#pragma once
// The engine's pictures (what a BMP, PNG or JPEG decodes into, what the renderer draws into,
// what goes to and comes from the clipboard) and the two routes between pictures and slots.
//
// Layout. Rows run top to bottom, each Stride bytes apart; Stride is a multiple of 4 and at
// least Width x bytes per pixel, the bytes in between are padding. The 8-bit formats are laid
// out as Qt expects them, so the UI wraps a raster in a QImage without copying:
//   Indexed8  one index per pixel into Palette        QImage::Format_Indexed8
//   Rgb24     bytes R, G, B                            QImage::Format_RGB888
//   Rgbx32    bytes R, G, B, 255                       QImage::Format_RGBX8888
//   Grey16    one native-endian 16-bit sample          QImage::Format_Grayscale16
//   Rgb48     native-endian 16-bit R, G, B             (readers only, never displayed)
// Palette entries are 0xAARRGGBB words (Qt's QRgb) with alpha 255. Alpha, when not empty,
// holds one coverage byte per pixel (Width x Height, no padding) of a picture with
// transparency; readers of formats without transparency leave it empty.
#include "core/Plane.h"
#include "core/PlaneScan.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace quenlith {

enum class RasterFormat : std::uint8_t { Indexed8, Rgb24, Rgbx32, Grey16, Rgb48 };

// A colour as the text tool keeps it: red in bits 0-7, green 8-15, blue 16-23.
using TColor = std::uint32_t;
constexpr int ColorRed(TColor c) {
  return static_cast<int>(c & 0xFF);
}
constexpr int ColorGreen(TColor c) {
  return static_cast<int>((c >> 8) & 0xFF);
}
constexpr int ColorBlue(TColor c) {
  return static_cast<int>((c >> 16) & 0xFF);
}
constexpr TColor MakeColor(int r, int g, int b) {
  return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}

using TPalette = std::array<std::uint32_t, 256>;
constexpr std::uint32_t PaletteEntry(int r, int g, int b) {
  return 0xFF000000u | static_cast<std::uint32_t>((r & 0xFF) << 16) | static_cast<std::uint32_t>((g & 0xFF) << 8) |
         static_cast<std::uint32_t>(b & 0xFF);
}
constexpr int EntryRed(std::uint32_t e) {
  return static_cast<int>((e >> 16) & 0xFF);
}
constexpr int EntryGreen(std::uint32_t e) {
  return static_cast<int>((e >> 8) & 0xFF);
}
constexpr int EntryBlue(std::uint32_t e) {
  return static_cast<int>(e & 0xFF);
}

// Pictures larger than this many pixels are refused: plane elements are addressed as
// x + y * Width in 32-bit arithmetic throughout the program.
inline constexpr std::int64_t MaxRasterPixels = 0x7FFFFFFF;

int BytesPerPixel(RasterFormat format);

enum class RasterInit { Zeroed, Uninitialised };

struct Raster {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  RasterFormat Format = RasterFormat::Indexed8;
  std::size_t Stride = 0;
  TPalette Palette{}; // a grey ramp until a reader or SetBitmapPalette replaces it
  std::vector<std::uint8_t> Alpha;

  Raster();
  Raster(const Raster &other);
  Raster &operator=(const Raster &other);
  Raster(Raster &&) noexcept = default;
  Raster &operator=(Raster &&) noexcept = default;

  // Gives the raster a new size and format (the palette is kept, Alpha is emptied).
  // False, and the raster emptied, for a size of 0, a negative one or more than
  // MaxRasterPixels; throws std::bad_alloc when memory runs out. Uninitialised is for
  // decoders that write every pixel of every row themselves.
  bool Allocate(int width, int height, RasterFormat format, RasterInit init = RasterInit::Zeroed);
  void Release();
  bool Empty() const { return !data_; }

  std::uint8_t *Data() { return data_.get(); }
  const std::uint8_t *Data() const { return data_.get(); }
  std::uint8_t *Row(int y) { return data_.get() + static_cast<std::size_t>(y) * Stride; }
  const std::uint8_t *Row(int y) const { return data_.get() + static_cast<std::size_t>(y) * Stride; }
  std::size_t ByteCount() const { return Stride * static_cast<std::size_t>(Height); }

private:
  std::unique_ptr<std::uint8_t[]> data_;
};

// ---- Palettes ----
// Entry i = grey level i: the palette of every 8-bit picture.
extern const TPalette GreyPalette;
// The seven display palettes; display palette code m (1..7) uses table m - 1; table 0 is
// the grey ramp. Filled at program start and again by BuildPaletteTables.
extern std::array<TPalette, 7> PaletteTables;
void BuildPaletteTables();

// ---- Slots and pictures ----
// SlotToBitmap: an 8-bit picture with the grey palette of a grey slot (plane 1), or a
// 24-bit picture of a colour slot (planes 1, 2, 3 as R, G, B). Each value is multiplied by
// 255 / whiteLevel (by 1 when whiteLevel <= 0), limited to 0..255 and rounded to nearest,
// ties to even; no-data and NaN give 0. False, the picture untouched, for an unused slot,
// an empty image or missing planes.
bool SlotToBitmap(int slot, Raster &bitmap, float whiteLevel);

// BitmapToSlot: the one way a picture becomes a slot image. 8-bit formats give R, G, B
// values 0..255 and a grey one-plane image when every pixel (transparent ones aside) has
// R = G = B and keepColor is false; 16-bit formats keep their samples 0..65535, Grey16 as
// a grey and Rgb48 as a colour image. Pixels whose Alpha byte is below 128 become NoData
// in every plane. The slot gets a basic header, display settings for 255 or 65535, and its
// histogram; Derived is cleared. False for an empty picture: the slot is then marked free.
// The slot is changed only once all its planes are allocated.
bool BitmapToSlot(const Raster &bitmap, int slot, bool keepColor);

// Fills a slot from a picture that arrives in bands of rows, for readers that decode row by
// row and so need no buffer for the whole picture; BitmapToSlot is Begin, one band, Commit.
// Nothing reaches the slot before Commit.
class PictureSlotFill {
public:
  // What is known of an 8-bit picture's colours: Unknown ones are checked band by band and
  // need three planes until Commit; Colour is also how keepColor is passed. 16-bit pictures
  // take their plane count from the format.
  enum class Colours { Unknown, Grey, Colour };
  // Room for the planes of a picture of this size and format; the planes grow as bands
  // arrive, so nothing is cleared or touched ahead of the decoder. False for an empty or
  // too large size; throws std::bad_alloc when memory runs out.
  bool Begin(int width, int height, RasterFormat format, Colours colours);
  // Rows 0..rows-1 of band (the picture's width and format, with its palette, and alpha
  // when it has one) become picture rows firstRow..firstRow+rows-1. A band that does not fit
  // makes Commit fail.
  void AddBand(const Raster &band, int firstRow, int rows);
  // Moves the planes into the slot (a grey picture keeps plane 1 only) and finishes it as
  // BitmapToSlot does. False when Begin failed or a band did not fit.
  bool Commit(int slot);

private:
  int width_ = 0;
  int height_ = 0;
  RasterFormat format_ = RasterFormat::Indexed8;
  bool grey_ = false;
  bool checkGrey_ = false;
  bool ok_ = false;
  std::array<Plane, 4> planes_;
  TIntegerCounts counts_;
};

// ---- Small picture operations ----
// Replaces the palette of an Indexed8 picture; other formats are left as they are.
// True when the palette was replaced.
bool SetBitmapPalette(Raster &bitmap, const TPalette &palette);
// Over the common width and height: the source's red byte (the index of an Indexed8
// source) into channel 1 (red), 2 (green) or 3 (blue) of an Rgb24 or Rgbx32 destination.
void CopyBitmapChannel(const Raster &source, Raster &destination, int channel);
// True when some pixel's red, green and blue differ; false for pictures of height 1 or
// less or width 0 (and for the 16-bit grey format).
bool IsColorBitmap(const Raster &bitmap);
// Per channel (a + b) div 2.
TColor AverageColor(TColor a, TColor b);
// A glyph strip of four equal frames (Rgb24 or Rgbx32) tinted for the tool buttons: the
// transparent colour (bottom-left pixel) of frame 1 becomes the tint, the other pixels of
// frame 1 are saved into frame 4 and darkened to 6/7; frame 2 is frame 1 blended 1:2 with
// the tint, frame 3 a copy of frame 1.
void TintGlyph(Raster &glyph, TColor tint);

// Conversion of one row of floats into bytes: clamp(v * scale, 0, 255) rounded to nearest,
// ties to even; NaN and no-data give 0. The twins behind SlotToBitmap.
void FloatsToBytesPlain(const float *src, std::uint8_t *dst, int count, float scale);
void FloatsToBytesSse(const float *src, std::uint8_t *dst, int count, float scale);
// The same for three rows into interleaved R, G, B bytes.
void FloatsToRgbPlain(const float *r, const float *g, const float *b, std::uint8_t *dst, int count, float scale);
void FloatsToRgbSse(const float *r, const float *g, const float *b, std::uint8_t *dst, int count, float scale);

// ---- Reading picture files ----
// True when a file exists and its size fits in 64 bits; size in bytes.
bool FileSizeOf(const std::string &fileName, std::uint64_t &size);
// True when a picture of this many bytes plus planeCount float planes of its pixels fits
// in the memory still available (true when the query fails).
bool PictureFitsInMemory(std::int64_t width, std::int64_t height, std::int64_t rasterBytes, int planeCount);

} // namespace quenlith
