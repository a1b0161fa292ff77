/*
 * Holds the byte pictures of the engine and converts them to and from the float planes of slots.
 * SlotToBitmap scales planes down to bytes for display. The other way runs through
 * PictureSlotFill: Begin reserves planes, AddBand converts rows and counts their values, and
 * Commit moves the planes into the slot and finishes its header and histogram; BitmapToSlot is the
 * same path with one band. Both directions work on the shared SlotImage and SlotUsed arrays, where
 * plane 1 is grey or red and planes 2 and 3 are green and blue. The rest are palettes, small edits
 * on rasters, and size checks for picture files.
 */
#include "display/Raster.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/PlaneScan.h"
#include "core/SampleRows.h"
#include "core/Slots.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace quenlith {

namespace {

constexpr TPalette MakeGreyPalette() {
  TPalette p{};
  for (int i = 0; i < 256; ++i)
    p[static_cast<std::size_t>(i)] = PaletteEntry(i, i, i);
  return p;
}

// Tables 0 to 5 start as grey ramps and 2 to 5 are then overwritten, so 0 and 1 stay grey; table 6
// is written by the loop alone.
std::array<TPalette, 7> MakePaletteTables() {
  std::array<TPalette, 7> t{};
  for (int m = 0; m <= 5; ++m)
    t[static_cast<std::size_t>(m)] = MakeGreyPalette();
  // The waves overshoot a byte slightly, so the value is limited before it is rounded: green at i
  // = 0 is 127 - 127.4 = -0.4 and becomes 0.
  const auto byte = [](double v) { return static_cast<int>(std::nearbyint(std::clamp(v, 0.0, 255.0))); };
  constexpr double pi = std::numbers::pi;
  for (int i = 0; i < 256; ++i) {
    // Colour ramp, written from white down so that the bright end is entry 255.
    const int r = i <= 212 ? byte(127 + 127.4 * std::cos(i * pi * 0.0063291139 - 1)) : 0;
    const int g = byte(127 - 127.4 * std::cos(i * pi * 0.0074626866));
    const int b = i >= 128 ? byte(127 + 127.4 * std::cos(i * pi * 0.0067567568 + 0.2)) : 0;
    // i = 0 goes to entry 255: red is 127 + 127.4 cos(-1) = 195.8, rounded to 196, with green and
    // blue 0.
    t[2][static_cast<std::size_t>(255 - i)] = PaletteEntry(r, g, b);
    const double a = i * pi / 128;
    t[6][static_cast<std::size_t>(i)] = PaletteEntry(
        byte(127 + 127 * std::sin(a - 1)), byte(127 - 127 * std::cos(a - 1.5)), byte(127 + 127 * std::cos(a)));
    t[3][static_cast<std::size_t>(i)] = PaletteEntry(i, 0, 0);
    t[4][static_cast<std::size_t>(i)] = PaletteEntry(0, i, 0);
    t[5][static_cast<std::size_t>(i)] = PaletteEntry(0, 0, i);
  }
  return t;
}

bool IsGreyEntry(std::uint32_t e) {
  return EntryRed(e) == EntryGreen(e) && EntryGreen(e) == EntryBlue(e);
}

// Byte offsets of red, green and blue inside a pixel of the 8-bit colour formats.
constexpr int RedByte = 0, GreenByte = 1, BlueByte = 2;

// Rounds the row up to a multiple of 4 bytes: 201 pixels of Rgb24 are 603 bytes and get a stride
// of 604.
std::size_t RowStride(int width, RasterFormat format) {
  const std::size_t bytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(BytesPerPixel(format));
  return (bytes + 3u) & ~static_cast<std::size_t>(3u);
}

} // namespace

// A constant initialiser, so the palette is ready before dynamic initialisation starts and a
// global Raster can copy it in its constructor. PaletteTables below needs run-time maths and has
// no such guarantee.
const TPalette GreyPalette = MakeGreyPalette();
std::array<TPalette, 7> PaletteTables = MakePaletteTables();

void BuildPaletteTables() {
  PaletteTables = MakePaletteTables();
}

int BytesPerPixel(RasterFormat format) {
  switch (format) {
  case RasterFormat::Indexed8:
    return 1;
  case RasterFormat::Rgb24:
    return 3;
  case RasterFormat::Rgbx32:
    return 4;
  case RasterFormat::Grey16:
    return 2;
  case RasterFormat::Rgb48:
    return 6;
  }
  return 1;
}

// ---- Raster ----

Raster::Raster() : Palette(GreyPalette) {}

// A deep copy, row padding included. An empty raster has no buffer to copy, and its copy is empty
// too.
Raster::Raster(const Raster &other)
    : Width(other.Width), Height(other.Height), Format(other.Format), Stride(other.Stride), Palette(other.Palette),
      Alpha(other.Alpha) {
  if (other.data_) {
    data_ = std::make_unique_for_overwrite<std::uint8_t[]>(other.ByteCount());
    std::memcpy(data_.get(), other.data_.get(), other.ByteCount());
  }
}

Raster &Raster::operator=(const Raster &other) {
  if (this != &other) {
    // The copy is made before this raster changes, so a failed allocation leaves the old picture
    // in place.
    Raster copy(other);
    *this = std::move(copy);
  }
  return *this;
}

// The old pixels are freed before the new buffer is requested, so the two never exist together.
// The size fields are set last: if the allocation throws, the raster is left empty with width and
// height 0.
bool Raster::Allocate(int width, int height, RasterFormat format, RasterInit init) {
  Release();
  if (width < 1 || height < 1 || static_cast<std::int64_t>(width) * height > MaxRasterPixels)
    return false;
  const std::size_t stride = RowStride(width, format);
  const std::size_t bytes = stride * static_cast<std::size_t>(height);
  data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
  AdviseHugePages(data_.get(), bytes);
  if (init == RasterInit::Zeroed)
    std::memset(data_.get(), 0, bytes);
  Width = width;
  Height = height;
  Format = format;
  Stride = stride;
  return true;
}

// Format and Palette survive. The swap gives the alpha memory back, which clear() would not do.
void Raster::Release() {
  data_.reset();
  Width = Height = 0;
  Stride = 0;
  std::vector<std::uint8_t>().swap(Alpha);
}

// ---- Slot to picture ----

namespace {
// Limits before converting, because a float outside the byte range has no defined conversion. A
// scaled 300 gives 255, 2.5 gives 2 and 3.5 gives 4.
std::uint8_t FloatToByte(float value, float scale) {
  float v = value * scale;
  v = v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f; // NaN fails the first test and gives 0
  return static_cast<std::uint8_t>(std::nearbyint(v));
}
} // namespace

// SlotToBitmap chooses between this and FloatsToBytesSse by UseSSE2, so a change of limits or
// rounding must be made in both. The same holds for the RGB pair.
void FloatsToBytesPlain(const float *src, std::uint8_t *dst, int count, float scale) {
  for (int i = 0; i < count; ++i)
    dst[i] = FloatToByte(src[i], scale);
}

void FloatsToRgbPlain(const float *r, const float *g, const float *b, std::uint8_t *dst, int count, float scale) {
  for (int i = 0; i < count; ++i, dst += 3) {
    dst[RedByte] = FloatToByte(r[i], scale);
    dst[GreenByte] = FloatToByte(g[i], scale);
    dst[BlueByte] = FloatToByte(b[i], scale);
  }
}

bool SlotToBitmap(int slot, Raster &bitmap, float whiteLevel) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.Width < 1 || img.Height < 1 || static_cast<std::int64_t>(img.Width) * img.Height > MaxRasterPixels)
    return false;
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  // A slot marked as colour but lacking a full green or blue plane is drawn as grey from plane 1.
  const bool colour = img.IsColor && img.Planes[2].size() >= n && img.Planes[3].size() >= n;
  if (img.Planes[1].size() < n)
    return false;
  // With whiteLevel 65535 the value 32768 becomes 127.502 and is stored as 128.
  const float scale = whiteLevel > 0.0f ? static_cast<float>(255.0 / whiteLevel) : 1.0f;
  const int w = img.Width;
  const RasterFormat format = colour ? RasterFormat::Rgb24 : RasterFormat::Indexed8;
  // A picture of the right size and format is drawn over (the renderer asks again and
  // again); any other is replaced.
  Raster fresh;
  // A replacement is built in fresh and moved over at the end, so if its allocation throws, the
  // caller's picture is still whole.
  const bool reuse = !bitmap.Empty() && bitmap.Width == w && bitmap.Height == img.Height && bitmap.Format == format;
  if (!reuse)
    fresh.Allocate(w, img.Height, format);
  Raster &out = reuse ? bitmap : fresh;
  // A reused picture may carry another palette or an alpha mask from earlier use; both would
  // falsify the new content.
  out.Palette = GreyPalette;
  std::vector<std::uint8_t>().swap(out.Alpha);
  const bool sse = UseSSE2;
  for (int y = 0; y < img.Height; ++y) {
    const std::size_t at = static_cast<std::size_t>(y) * w;
    const float *r = img.Planes[1].data() + at;
    if (!colour) {
      (sse ? FloatsToBytesSse : FloatsToBytesPlain)(r, out.Row(y), w, scale);
      continue;
    }
    const float *g = img.Planes[2].data() + at, *b = img.Planes[3].data() + at;
    (sse ? FloatsToRgbSse : FloatsToRgbPlain)(r, g, b, out.Row(y), w, scale);
  }
  if (!reuse)
    bitmap = std::move(fresh);
  return true;
}

// ---- Picture to slot ----

namespace {

// Whether every pixel of rows 0..rows-1 of an 8-bit picture has R = G = B; with
// honourAlpha, pixels whose alpha is below 128 do not count.
bool PictureIsGrey(const Raster &bm, bool honourAlpha, int rows) {
  // Works on bytes, so 16-bit formats must be kept out by the caller. With rows = 0 the answer is
  // true.
  const bool alpha = honourAlpha && !bm.Alpha.empty();
  const std::size_t w = static_cast<std::size_t>(bm.Width);
  if (bm.Format == RasterFormat::Indexed8) {
    std::array<bool, 256> grey{};
    bool allGrey = true;
    for (std::size_t i = 0; i < 256; ++i) {
      grey[i] = IsGreyEntry(bm.Palette[i]);
      allGrey = allGrey && grey[i];
    }
    // With a wholly grey palette no index can give a colour, so the pixels need not be read.
    if (allGrey)
      return true;
    for (int y = 0; y < rows; ++y) {
      const std::uint8_t *s = bm.Row(y);
      const std::uint8_t *a = alpha ? bm.Alpha.data() + y * w : nullptr;
      for (std::size_t x = 0; x < w; ++x)
        if (!grey[s[x]] && !(a && a[x] < 128))
          return false;
    }
    return true;
  }
  const int bpp = BytesPerPixel(bm.Format);
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t *s = bm.Row(y);
    const std::uint8_t *a = alpha ? bm.Alpha.data() + y * w : nullptr;
    for (std::size_t x = 0; x < w; ++x, s += bpp)
      if ((s[RedByte] != s[GreenByte] || s[GreenByte] != s[BlueByte]) && !(a && a[x] < 128))
        return false;
  }
  return true;
}

// The three readers turn the bytes at one sample position into a float and share a call signature,
// so the same SampleRow and PutRow code serves indexed, 8-bit and 16-bit rows.
struct ByteAt {
  float operator()(const std::uint8_t *p) const { return *p; }
};
struct PaletteAt {
  const float *Table = nullptr;
  float operator()(const std::uint8_t *p) const { return Table[*p]; }
};
struct WordAt {
  float operator()(const std::uint8_t *p) const {
    std::uint16_t v;
    // Copying the bytes avoids reading a 16-bit object through a byte pointer; the sample is taken
    // in the machine's byte order.
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};

// Pixels of band row y whose alpha is below 128 become NoData in the first `channels` planes.
void ApplyAlpha(const Raster &bm, int y, std::size_t at, int channels, std::array<Plane, 4> &planes) {
  // y counts rows in the band, while at is the plane index where that row starts; they differ for
  // later bands.
  if (bm.Alpha.empty())
    return;
  const std::size_t w = static_cast<std::size_t>(bm.Width);
  const std::uint8_t *a = bm.Alpha.data() + static_cast<std::size_t>(y) * w;
  for (std::size_t x = 0; x < w; ++x)
    if (a[x] < 128)
      for (int p = 1; p <= channels; ++p)
        planes[static_cast<std::size_t>(p)][at + x] = NoData;
}

// Rows 0..rows-1 of an 8-bit picture into rows firstRow.. of one (grey) or three planes.
// counts (may be null) takes the values of each finished row.
void Fill8Bit(const Raster &bm, int rows, int firstRow, bool grey, std::array<Plane, 4> &planes,
              TIntegerCounts *counts) {
  const std::size_t w = static_cast<std::size_t>(bm.Width);
  // The palette is split into float tables once, so that an indexed pixel costs one lookup per
  // channel.
  std::array<std::array<float, 256>, 3> palette{};
  for (std::size_t i = 0; i < 256; ++i) {
    palette[0][i] = static_cast<float>(EntryRed(bm.Palette[i]));
    palette[1][i] = static_cast<float>(EntryGreen(bm.Palette[i]));
    palette[2][i] = static_cast<float>(EntryBlue(bm.Palette[i]));
  }
  const int bpp = BytesPerPixel(bm.Format);
  // A grey picture takes its one plane from red, since green and blue are equal wherever the pixel
  // counts.
  const int channels = grey ? 1 : 3;
  const std::array<int, 3> offset{RedByte, GreenByte, BlueByte};
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t *s = bm.Row(y);
    const std::size_t at = static_cast<std::size_t>(firstRow + y) * w;
    for (int c = 0; c < channels; ++c) {
      Plane &plane = planes[static_cast<std::size_t>(c + 1)];
      if (bm.Format == RasterFormat::Indexed8)
        PutRow(plane, at, SampleRow<PaletteAt>{s, 1, {palette[static_cast<std::size_t>(c)].data()}}, w);
      else
        PutRow(plane, at, SampleRow<ByteAt>{s + offset[static_cast<std::size_t>(c)], bpp, {}}, w);
    }
    // Must come after the samples are written, which would overwrite NoData, and before counting,
    // so that the counts see the final plane values.
    ApplyAlpha(bm, y, at, channels, planes);
    if (counts)
      for (int c = 1; c <= channels; ++c)
        counts->AddRow(c, planes[static_cast<std::size_t>(c)].data() + at, w);
  }
}

void Fill16Bit(const Raster &bm, int rows, int firstRow, std::array<Plane, 4> &planes, TIntegerCounts *counts) {
  const std::size_t w = static_cast<std::size_t>(bm.Width);
  const int channels = bm.Format == RasterFormat::Grey16 ? 1 : 3;
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t *s = bm.Row(y);
    const std::size_t at = static_cast<std::size_t>(firstRow + y) * w;
    // Samples are 2 bytes wide: green of Rgb48 starts at byte 2 and advances by 6, while Grey16
    // starts at 0 and advances by 2.
    for (int c = 0; c < channels; ++c)
      PutRow(planes[static_cast<std::size_t>(c + 1)], at, SampleRow<WordAt>{s + 2 * c, 2 * channels, {}}, w);
    ApplyAlpha(bm, y, at, channels, planes);
    if (counts)
      for (int c = 1; c <= channels; ++c)
        counts->AddRow(c, planes[static_cast<std::size_t>(c)].data() + at, w);
  }
}

bool IsSixteenBit(RasterFormat f) {
  return f == RasterFormat::Grey16 || f == RasterFormat::Rgb48;
}

// The common last steps of every picture that became a slot image.
void FinishPictureSlot(int slot, int maxValue, const TIntegerCounts &counts) {
  // Expects the slot's size, planes and used mark to be set already, as Commit does.
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Derived = false;
  CreateBasicHeader(slot);
  counts.ResetDisplayAndHistogram(slot, maxValue);
}

} // namespace

// Starts from a fresh object, so one filler can serve several pictures and a refused size leaves
// it unusable.
bool PictureSlotFill::Begin(int width, int height, RasterFormat format, Colours colours) {
  *this = PictureSlotFill();
  if (width < 1 || height < 1 || static_cast<std::int64_t>(width) * height > MaxRasterPixels)
    return false;
  width_ = width;
  height_ = height;
  format_ = format;
  if (IsSixteenBit(format))
    grey_ = format == RasterFormat::Grey16;
  else
    grey_ = colours == Colours::Grey;
  checkGrey_ = !IsSixteenBit(format) && colours == Colours::Unknown;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  ReservePlane(planes_[1], n);
  // For Unknown colours grey_ is still false here, so three planes are reserved and three channels
  // counted. It may turn true only after that.
  if (!grey_) {
    ReservePlane(planes_[2], n);
    ReservePlane(planes_[3], n);
  }
  counts_.Start(grey_ ? 1 : 3, IsSixteenBit(format) ? 65535 : 255);
  // Unknown colours start as grey and lose it at the first coloured pixel.
  if (checkGrey_)
    grey_ = true;
  // Set last: if reserving a plane throws, AddBand does nothing and Commit returns false.
  ok_ = true;
  return true;
}

void PictureSlotFill::AddBand(const Raster &band, int firstRow, int rows) {
  if (!ok_)
    return;
  // Comparing firstRow with height_ - rows avoids the sum firstRow + rows, which could overflow an
  // int.
  if (band.Empty() || band.Width != width_ || band.Format != format_ || rows < 0 || rows > band.Height ||
      firstRow < 0 || firstRow > height_ - rows ||
      (!band.Alpha.empty() && band.Alpha.size() < static_cast<std::size_t>(width_) * static_cast<std::size_t>(rows))) {
    ok_ = false;
    return;
  }
  // Rows no band has filled stay 0, as in a cleared plane. The values are counted while
  // bands arrive in order, each row once.
  const std::size_t start = static_cast<std::size_t>(firstRow) * static_cast<std::size_t>(width_);
  // Plane 1 ends where the next band should start. With width 100, rows 0 to 9 leave 1000
  // elements; a band at row 20 starts at 2000, and a repeated one at 0, so either stops the
  // counting.
  if (planes_[1].size() != start)
    counts_.Drop();
  TIntegerCounts *counting = counts_.Usable() ? &counts_ : nullptr;
  // Capacity tells which planes Begin reserved. The gap is filled only after the test above, since
  // plane 1 would then have the expected size and the gap would go unnoticed.
  for (Plane &plane : planes_)
    if (plane.capacity() > 0 && plane.size() < start)
      plane.resize(start, 0.0f);
  if (IsSixteenBit(format_)) {
    Fill16Bit(band, rows, firstRow, planes_, counting);
    return;
  }
  // While the colours are unknown, grey bands fill three planes as well, because a later band may
  // bring colour and these rows then need their green and blue.
  Fill8Bit(band, rows, firstRow, grey_ && !checkGrey_, planes_, counting);
  if (checkGrey_ && grey_)
    grey_ = PictureIsGrey(band, true, rows);
}

bool PictureSlotFill::Commit(int slot) {
  if (!ok_ || !IsSlotNumber(slot))
    return false;
  // The planes are about to be moved away, so a second Commit fails until Begin is called again.
  ok_ = false;
  if (grey_) {
    Plane().swap(planes_[2]);
    Plane().swap(planes_[3]);
  }
  const std::size_t n = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  // Rows missing at the end become 0. The planes just released have no capacity and stay empty.
  // This is the last growth of the planes, and it comes before the slot is touched.
  for (Plane &plane : planes_)
    if (plane.capacity() > 0 && plane.size() < n)
      plane.resize(n, 0.0f);
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Width = width_;
  img.Height = height_;
  img.ColorModel = 0;
  img.IsColor = !grey_;
  img.PlaneCount = grey_ ? 1 : 3;
  img.Planes = std::move(planes_);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  FinishPictureSlot(slot, IsSixteenBit(format_) ? 65535 : 255, counts_);
  return true;
}

bool BitmapToSlot(const Raster &bitmap, int slot, bool keepColor) {
  if (!IsSlotNumber(slot))
    return false;
  const std::size_t s = static_cast<std::size_t>(slot);
  // Negative sizes count as 0; converted directly to an unsigned type they would become huge.
  const std::size_t n =
      static_cast<std::size_t>(std::max(bitmap.Width, 0)) * static_cast<std::size_t>(std::max(bitmap.Height, 0));
  if (bitmap.Empty() || n == 0 || (!bitmap.Alpha.empty() && bitmap.Alpha.size() < n)) {
    SlotUsed[s] = false;
    return false;
  }
  // A whole picture is checked for colour before the planes are allocated, so a grey one
  // never needs three.
  using Colours = PictureSlotFill::Colours;
  Colours colours = Colours::Colour;
  if (!IsSixteenBit(bitmap.Format) && !keepColor)
    colours = PictureIsGrey(bitmap, true, bitmap.Height) ? Colours::Grey : Colours::Colour;
  // The planes are allocated before the slot is touched, so running out of memory leaves it as it was.
  PictureSlotFill fill;
  if (!fill.Begin(bitmap.Width, bitmap.Height, bitmap.Format, colours)) {
    SlotUsed[s] = false;
    return false;
  }
  // One band from row 0 arrives in order by definition, so its values are counted on the way.
  fill.AddBand(bitmap, 0, bitmap.Height);
  return fill.Commit(slot);
}

// ---- Small picture operations ----

bool SetBitmapPalette(Raster &bitmap, const TPalette &palette) {
  if (bitmap.Format != RasterFormat::Indexed8)
    return false;
  bitmap.Palette = palette;
  return true;
}

void CopyBitmapChannel(const Raster &source, Raster &destination, int channel) {
  if (channel < 1 || channel > 3 || source.Empty() || destination.Empty())
    return;
  if (destination.Format != RasterFormat::Rgb24 && destination.Format != RasterFormat::Rgbx32)
    return;
  if (source.Format != RasterFormat::Indexed8 && source.Format != RasterFormat::Rgb24 &&
      source.Format != RasterFormat::Rgbx32)
    return;
  const int w = std::min(source.Width, destination.Width);
  const int h = std::min(source.Height, destination.Height);
  const int sb = BytesPerPixel(source.Format);
  const int db = BytesPerPixel(destination.Format);
  // The red byte of a colour source (offset 0) or the index of an 8-bit one.
  for (int y = 0; y < h; ++y) {
    const std::uint8_t *s = source.Row(y);
    // Channel 1 to 3 selects byte 0 to 2 of the pixel. The other bytes are left alone, so three
    // calls with three grey pictures compose a colour one.
    std::uint8_t *d = destination.Row(y) + (channel - 1);
    for (int x = 0; x < w; ++x, s += sb, d += db)
      *d = *s;
  }
}

bool IsColorBitmap(const Raster &bitmap) {
  if (bitmap.Empty() || bitmap.Height <= 1 || bitmap.Width == 0)
    return false;
  const std::size_t w = static_cast<std::size_t>(bitmap.Width);
  switch (bitmap.Format) {
  case RasterFormat::Grey16:
    return false;
  case RasterFormat::Rgb48:
    for (int y = 0; y < bitmap.Height; ++y) {
      // Allocate makes the stride a multiple of 4, so each row starts on an even address for the
      // 16-bit reads.
      const auto *s = reinterpret_cast<const std::uint16_t *>(bitmap.Row(y));
      for (std::size_t x = 0; x < w; ++x, s += 3)
        if (s[0] != s[1] || s[1] != s[2])
          return true;
    }
    return false;
  default:
    // Alpha is ignored here: a coloured pixel counts even if transparent, unlike in BitmapToSlot.
    return !PictureIsGrey(bitmap, false, bitmap.Height);
  }
}

// The sums are made in int, so 255 + 255 does not wrap; 255 and 0 give 127.
TColor AverageColor(TColor a, TColor b) {
  return MakeColor((ColorRed(a) + ColorRed(b)) / 2, (ColorGreen(a) + ColorGreen(b)) / 2,
                   (ColorBlue(a) + ColorBlue(b)) / 2);
}

void TintGlyph(Raster &glyph, TColor tint) {
  if (glyph.Empty() || (glyph.Format != RasterFormat::Rgb24 && glyph.Format != RasterFormat::Rgbx32))
    return;
  const int bpp = BytesPerPixel(glyph.Format);
  // Columns left over when the width is not a multiple of 4 are not touched.
  const int fw = glyph.Width / 4;
  if (fw < 1)
    return;
  const std::uint8_t *corner = glyph.Row(glyph.Height - 1);
  // Kept as copies, because the corner belongs to frame 1 and is itself overwritten by the tint
  // while the last row still needs comparing.
  const std::uint8_t tr = corner[RedByte], tg = corner[GreenByte], tb = corner[BlueByte];
  const std::uint8_t cr = static_cast<std::uint8_t>(ColorRed(tint));
  const std::uint8_t cg = static_cast<std::uint8_t>(ColorGreen(tint));
  const std::uint8_t cb = static_cast<std::uint8_t>(ColorBlue(tint));
  const auto isTransparent = [&](const std::uint8_t *p) {
    return p[RedByte] == tr && p[GreenByte] == tg && p[BlueByte] == tb;
  };
  for (int y = 0; y < glyph.Height; ++y) {
    std::uint8_t *row = glyph.Row(y);
    for (int x = 0; x < fw; ++x) {
      std::uint8_t *p1 = row + static_cast<std::size_t>(x) * bpp;
      std::uint8_t *p4 = row + static_cast<std::size_t>(x + 3 * fw) * bpp;
      if (isTransparent(p1)) {
        p1[RedByte] = cr;
        p1[GreenByte] = cg;
        p1[BlueByte] = cb;
      } else {
        // The original goes to frame 4 before it is darkened. Frame 4 keeps its own content where
        // frame 1 is transparent.
        std::memcpy(p4, p1, static_cast<std::size_t>(bpp));
        // Integer arithmetic: 200 becomes 1200 / 7 = 171.
        for (int c = 0; c < 3; ++c)
          p1[c] = static_cast<std::uint8_t>(p1[c] * 6 / 7);
        // A darkened pixel must not turn transparent.
        if (isTransparent(p1))
          p1[BlueByte] = static_cast<std::uint8_t>(p1[BlueByte] == 255 ? 254 : p1[BlueByte] + 1);
      }
    }
    // Frames 2 and 3 are made from the finished frame 1, so this pass must follow the one above.
    for (int x = 0; x < fw; ++x) {
      const std::uint8_t *p1 = row + static_cast<std::size_t>(x) * bpp;
      std::uint8_t *p2 = row + static_cast<std::size_t>(x + fw) * bpp;
      std::uint8_t *p3 = row + static_cast<std::size_t>(x + 2 * fw) * bpp;
      // Former transparent pixels now hold the tint. Blending the tint with itself gives the tint
      // again, so either branch yields the same background.
      if (isTransparent(p1)) {
        p2[RedByte] = cr;
        p2[GreenByte] = cg;
        p2[BlueByte] = cb;
      } else {
        // A value of 90 with tint 210 gives (90 + 420) / 3 = 170.
        p2[RedByte] = static_cast<std::uint8_t>((p1[RedByte] + 2 * cr) / 3);
        p2[GreenByte] = static_cast<std::uint8_t>((p1[GreenByte] + 2 * cg) / 3);
        p2[BlueByte] = static_cast<std::uint8_t>((p1[BlueByte] + 2 * cb) / 3);
      }
      std::memcpy(p3, p1, static_cast<std::size_t>(bpp));
    }
  }
}

// ---- Writing picture files ----

bool FileSizeOf(const std::string &fileName, std::uint64_t &size) {
  // stat follows symbolic links; directories and devices are refused. On failure size keeps its
  // old value.
  struct stat st {};
  if (stat(fileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0)
    return false;
  size = static_cast<std::uint64_t>(st.st_size);
  return true;
}

bool PictureFitsInMemory(std::int64_t width, std::int64_t height, std::int64_t rasterBytes, int planeCount) {
  if (width < 1 || height < 1 || width * height > MaxRasterPixels)
    return false;
  const std::uint64_t available = AvailableMemory();
  // 0 stands for an unknown amount, and the picture is then let through.
  if (available == 0)
    return true;
  // A float takes 4 bytes: 6000 x 4000 pixels with a 72,000,000-byte raster and 3 planes need 72 +
  // 288 = 360 million bytes.
  const std::uint64_t need = static_cast<std::uint64_t>(rasterBytes) +
                             static_cast<std::uint64_t>(width * height) * 4u * static_cast<std::uint64_t>(planeCount);
  return need <= available;
}

} // namespace quenlith
