#include "formats/Tiff.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/FileReplace.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/SampleRows.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ApplyStretch.h"
#include "display/Render.h"
#include "formats/FileDate.h"
#include "formats/PlaneAllocation.h"
#include "formats/SampleRows.h"
#include "core/Statistics.h"
#include "formats/TiffRows.h"

#include <tiffio.h>

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <numbers>
#include <vector>

namespace quenlith {
namespace {
// The own 16-bit palette while one is loaded, else nullptr.
const std::uint32_t *OwnPaletteEntries() {
  return OwnPaletteLoaded && OwnPalette.size() >= 65536 ? OwnPalette.data() : nullptr;
}
} // namespace
} // namespace quenlith

namespace quenlith {

namespace {

constexpr const char *ProgramVersionText = "0.1";

// One decoded band (strip or row of tiles) never needs more than this.
constexpr std::uint64_t MaxBandBytes = std::uint64_t{1} << 31;
// libtiff's own allocations for one strip, tile or directory array.
constexpr tmsize_t MaxLibtiffAlloc = tmsize_t{1} << 31;

std::string Quoted(const std::string &fileName) {
  return "'" + fileName + "'";
}

// ---- Opening with libtiff, its messages kept instead of printed ----

struct TTiffMessages {
  std::string FirstError;
};

int KeepError(TIFF *, void *user, const char *module, const char *fmt, va_list ap) {
  auto *messages = static_cast<TTiffMessages *>(user);
  if (messages && messages->FirstError.empty()) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, ap);
    messages->FirstError = module && *module ? std::string(module) + ": " + text : std::string(text);
  }
  return 1;
}

int DropWarning(TIFF *, void *, const char *, const char *, va_list) {
  return 1;
}

struct TiffCloser {
  void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

TIFFOpenOptions *MakeOptions(TTiffMessages &messages) {
  TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
  if (!opts)
    throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, KeepError, &messages);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, DropWarning, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, MaxLibtiffAlloc);
  return opts;
}

TiffPtr OpenTiff(const std::string &fileName, const char *mode, TTiffMessages &messages) {
  TIFFOpenOptions *opts = MakeOptions(messages);
  TIFF *tif = TIFFOpenExt(fileName.c_str(), mode, opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(tif);
}

TiffPtr OpenTiffFd(int fd, const std::string &fileName, TTiffMessages &messages) {
  TIFFOpenOptions *opts = MakeOptions(messages);
  TIFF *tif = TIFFFdOpenExt(fd, fileName.c_str(), "w", opts);
  TIFFOpenOptionsFree(opts);
  return TiffPtr(tif);
}

// ---- The layout of the first directory ----

struct TLayout {
  std::uint32_t Width = 0;
  std::uint32_t Height = 0;
  std::uint16_t Bits = 0;
  std::uint16_t Samples = 1;
  std::uint16_t Format = SAMPLEFORMAT_UINT;
  std::uint16_t Planar = PLANARCONFIG_CONTIG;
  std::uint16_t Photometric = PHOTOMETRIC_MINISBLACK;
  std::uint16_t Orientation = 0;
  bool Tiled = false;
  std::uint32_t RowsPerStrip = 0;
  std::uint32_t TileWidth = 0;
  std::uint32_t TileLength = 0;
  std::string Make, Model, DateTime, Artist;

  int BytesPerSample() const { return Bits / 8; }
  bool Separate() const { return Planar == PLANARCONFIG_SEPARATE && Samples > 1; }
  // Samples that become planes: R, G, B of colour files, the first sample of grey ones.
  int UsedSamples() const { return Samples > 2 ? 3 : 1; }
};

std::string TextTag(TIFF *tif, ttag_t tag) {
  const char *text = nullptr;
  if (TIFFGetField(tif, tag, &text) != 1 || !text)
    return {};
  return std::string(text, strnlen(text, 1024));
}

void ReadLayout(TIFF *tif, TLayout &l) {
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.Width);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.Height);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.Bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.Samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.Format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.Planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.Photometric);
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &l.Orientation);
  l.Tiled = TIFFIsTiled(tif) != 0;
  if (l.Tiled) {
    TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.TileWidth);
    TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.TileLength);
  } else {
    l.RowsPerStrip = l.Height;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.RowsPerStrip);
    l.RowsPerStrip = std::clamp<std::uint32_t>(l.RowsPerStrip, 1, std::max<std::uint32_t>(l.Height, 1));
  }
  l.Make = TextTag(tif, TIFFTAG_MAKE);
  l.Model = TextTag(tif, TIFFTAG_MODEL);
  l.DateTime = TextTag(tif, TIFFTAG_DATETIME);
  l.Artist = TextTag(tif, TIFFTAG_ARTIST);
}

// The most decoded bytes that one stored byte of a compression can give, measured on flat
// pictures and rounded up: what a file of that compression can hold at most. 0 for
// compressions the program does not read (libtiff has no decoder for them, or the program
// knows no bound). The fax codes are bounded by rows instead: every row costs a bit.
std::uint64_t LargestRatio(std::uint16_t compression) {
  switch (compression) {
  case COMPRESSION_NONE:
    return 1;
  case COMPRESSION_SGILOG24:
    return 8; // 3 bytes a pixel become three floats
  case COMPRESSION_THUNDERSCAN:
  case COMPRESSION_NEXT:
    return 64; // runs of at most 63 pixels of 4 or 2 bits a byte
  case COMPRESSION_PACKBITS:
    return 130; // 2 bytes repeat a byte 128 times
  case COMPRESSION_SGILOG:
    return 256;
  case COMPRESSION_JPEG:
  case COMPRESSION_OJPEG:
    return 1024; // a bit for each 8 x 8 block of 8- or 12-bit samples
  case COMPRESSION_DEFLATE:
  case COMPRESSION_ADOBE_DEFLATE:
    return 1100; // deflate reaches about 1032:1
  case COMPRESSION_LZW:
    return 4100;
  case COMPRESSION_PIXARLOG:
    return 4400; // deflate of 16-bit samples that may become floats
  case COMPRESSION_LZMA:
    return 16384; // measured about 6700:1
  case COMPRESSION_ZSTD:
  case COMPRESSION_WEBP:
  case COMPRESSION_LERC:
  case COMPRESSION_JBIG:
    return 65536; // a zstd block of 128 KB in 4 bytes; the others no worse outside flat pictures
  default:
    return 0;
  }
}

bool IsFaxCompression(std::uint16_t compression) {
  return compression == COMPRESSION_CCITTRLE || compression == COMPRESSION_CCITTRLEW ||
         compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4;
}

enum class DataCheck { Plausible, TooShort, UnknownCompression };

// Whether the file holds enough encoded bytes for the image it claims, by the largest ratio
// of its compression; compressions without a known ratio are not read at all.
DataCheck CheckDataSize(TIFF *tif, const TLayout &l) {
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool fax = IsFaxCompression(compression);
  std::uint64_t ratio = LargestRatio(compression);
  if ((!fax && ratio == 0) || !TIFFIsCODECConfigured(compression))
    return DataCheck::UnknownCompression;
  // Subsampled chroma holds fewer samples than the pixels: at most three times fewer.
  if (l.Photometric == PHOTOMETRIC_YCBCR)
    ratio *= 3;
  const std::uint64_t *counts = nullptr;
  const std::uint64_t *offsets = nullptr;
  struct stat st {};
  if (TIFFGetField(tif, l.Tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 || !counts ||
      TIFFGetField(tif, l.Tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) != 1 || !offsets ||
      fstat(TIFFFileno(tif), &st) != 0 || st.st_size < 0)
    return DataCheck::TooShort;
  // Only the bytes that lie inside the file count: libtiff replaces byte counts it finds
  // bogus by what the image would need.
  const auto fileSize = static_cast<std::uint64_t>(st.st_size);
  const std::uint32_t n = l.Tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  std::uint64_t stored = 0;
  for (std::uint32_t i = 0; i < n; ++i)
    if (offsets[i] < fileSize)
      stored += std::min(counts[i], fileSize - offsets[i]);
  if (fax) {
    // A fax row costs at least one bit whatever its width (a row equal to the one above).
    const std::uint64_t rows = std::uint64_t{l.Height} * (l.Separate() ? l.Samples : 1);
    return stored * 8 >= rows ? DataCheck::Plausible : DataCheck::TooShort;
  }
  // Rows are padded to whole bytes, so this is at most what the image needs.
  const std::uint64_t bytes = std::uint64_t{l.Width} * l.Height * l.Samples * std::max<std::uint16_t>(l.Bits, 1) / 8;
  return stored * ratio >= bytes ? DataCheck::Plausible : DataCheck::TooShort;
}

// Tiles are at most the image's size rounded up to the multiple of 16 the format asks for:
// a larger tile would only make a larger buffer.
bool TilesFitImage(const TLayout &l) {
  if (!l.Tiled)
    return true;
  const auto roundUp = [](std::uint64_t v) { return (v + 15) / 16 * 16; };
  return l.TileWidth >= 1 && l.TileLength >= 1 && l.TileWidth <= roundUp(l.Width) && l.TileLength <= roundUp(l.Height);
}

// Depths with a conversion: 16 and 32-bit integers (unsigned or signed), 32-bit floats.
bool SupportedDeepFormat(const TLayout &l) {
  if (l.Format == SAMPLEFORMAT_IEEEFP)
    return l.Bits == 32;
  if (l.Format == SAMPLEFORMAT_UINT || l.Format == SAMPLEFORMAT_INT)
    return l.Bits == 16 || l.Bits == 32;
  return false;
}

// ---- Bands of decoded samples: strips, or rows of tiles ----

// Reads the image band by band into buffers laid out like strips: interleaved samples in
// one buffer, or one buffer per used sample plane of a planar file.
class BandReader {
public:
  BandReader(TIFF *tif, const TLayout &l) : tif_(tif), l_(l) {}

  // False when the band buffers would be absurdly large.
  bool Init() {
    const std::uint64_t bps = static_cast<std::uint64_t>(l_.BytesPerSample());
    pixelSamples_ = l_.Separate() ? 1 : l_.Samples;
    bandRows_ = l_.Tiled ? l_.TileLength : l_.RowsPerStrip;
    if (l_.Tiled && (l_.TileWidth == 0 || l_.TileLength == 0))
      return false;
    rowBytes_ = static_cast<std::uint64_t>(l_.Width) * pixelSamples_ * bps;
    const std::uint64_t bandBytes = rowBytes_ * std::min<std::uint64_t>(bandRows_, l_.Height);
    tileBytes_ = l_.Tiled ? std::uint64_t{l_.TileWidth} * l_.TileLength * pixelSamples_ * bps : 0;
    const int buffers = l_.Separate() ? l_.UsedSamples() : 1;
    if (bandBytes == 0 || bandBytes > MaxBandBytes || tileBytes_ > MaxBandBytes ||
        bandBytes * static_cast<std::uint64_t>(buffers) + tileBytes_ > MaxBandBytes ||
        !FitsInMemory(bandBytes * static_cast<std::uint64_t>(buffers) + tileBytes_))
      return false;
    bands_.assign(static_cast<std::size_t>(buffers), std::vector<std::uint8_t>(static_cast<std::size_t>(bandBytes)));
    if (l_.Tiled)
      tile_.resize(static_cast<std::size_t>(tileBytes_));
    return true;
  }

  std::uint32_t BandRows() const { return bandRows_; }

  // Decodes rows y0..y0 + rows - 1 (one strip or one row of tiles). False when a strip or
  // tile does not decode in full.
  bool Read(std::uint32_t y0, std::uint32_t rows) {
    for (std::size_t b = 0; b < bands_.size(); ++b) {
      const auto sample = static_cast<std::uint16_t>(l_.Separate() ? b : 0);
      if (!Decode(y0, rows, sample, bands_[b].data()))
        return false;
    }
    return true;
  }

  // The same for interleaved samples, into rows of RowBytes() at band instead.
  bool ReadInto(std::uint32_t y0, std::uint32_t rows, std::uint8_t *band) { return Decode(y0, rows, 0, band); }
  std::uint64_t RowBytes() const { return rowBytes_; }

  // The first byte of used sample s (0..UsedSamples-1) in band row k, and the distance of
  // successive pixels in samples.
  const std::uint8_t *Row(int s, std::uint32_t k) const {
    const std::size_t b = l_.Separate() ? static_cast<std::size_t>(s) : 0;
    const std::size_t offset = l_.Separate() ? 0 : static_cast<std::size_t>(s) * l_.BytesPerSample();
    return bands_[b].data() + static_cast<std::size_t>(k) * rowBytes_ + offset;
  }
  std::size_t Step() const { return pixelSamples_; }

private:
  bool Decode(std::uint32_t y0, std::uint32_t rows, std::uint16_t sample, std::uint8_t *band) {
    return l_.Tiled ? ReadTiles(y0, rows, sample, band) : ReadStrip(y0, rows, sample, band);
  }

  bool ReadStrip(std::uint32_t y0, std::uint32_t rows, std::uint16_t sample, std::uint8_t *band) {
    const std::uint32_t strip = TIFFComputeStrip(tif_, y0, sample);
    if (strip >= TIFFNumberOfStrips(tif_))
      return false;
    const auto need = static_cast<tmsize_t>(rowBytes_ * rows);
    return TIFFReadEncodedStrip(tif_, strip, band, need) == need;
  }

  bool ReadTiles(std::uint32_t y0, std::uint32_t rows, std::uint16_t sample, std::uint8_t *band) {
    const std::size_t pixelBytes = pixelSamples_ * static_cast<std::size_t>(l_.BytesPerSample());
    for (std::uint32_t x0 = 0; x0 < l_.Width; x0 += l_.TileWidth) {
      const std::uint32_t tile = TIFFComputeTile(tif_, x0, y0, 0, sample);
      if (tile >= TIFFNumberOfTiles(tif_))
        return false;
      const auto need = static_cast<tmsize_t>(tileBytes_);
      if (TIFFReadEncodedTile(tif_, tile, tile_.data(), need) != need)
        return false;
      const std::size_t columns = std::min<std::uint32_t>(l_.TileWidth, l_.Width - x0);
      for (std::uint32_t k = 0; k < rows; ++k)
        std::memcpy(band + k * rowBytes_ + x0 * pixelBytes, tile_.data() + k * l_.TileWidth * pixelBytes,
                    columns * pixelBytes);
    }
    return true;
  }

  TIFF *tif_;
  const TLayout &l_;
  std::size_t pixelSamples_ = 1;
  std::uint32_t bandRows_ = 1;
  std::uint64_t rowBytes_ = 0;
  std::uint64_t tileBytes_ = 0;
  std::vector<std::vector<std::uint8_t>> bands_;
  std::vector<std::uint8_t> tile_;
};

// Calls row(y, reader, k) for every image row y (band row k), band after band; bands
// without a wanted row are not decoded. False when a band does not decode.
template <class Wanted, class RowFn>
bool ForEachRow(BandReader &reader, std::uint32_t height, Wanted wanted, RowFn row) {
  const std::uint32_t bandRows = reader.BandRows();
  for (std::uint32_t y0 = 0; y0 < height; y0 += bandRows) {
    const std::uint32_t rows = std::min(bandRows, height - y0);
    bool any = false;
    for (std::uint32_t k = 0; k < rows && !any; ++k)
      any = wanted(y0 + k);
    if (!any)
      continue;
    if (!reader.Read(y0, rows))
      return false;
    for (std::uint32_t k = 0; k < rows; ++k)
      if (wanted(y0 + k))
        row(y0 + k, k);
  }
  return true;
}

// ---- Sample conversion ----

template <class T> T LoadSample(const std::uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// A sample as a plane value: NaN floats are no data; every value is scaled.
template <class T> struct ScaledSampleAt {
  float Scale = 1.0f;
  float operator()(const std::uint8_t *p) const {
    if constexpr (std::is_floating_point_v<T>) {
      const float v = LoadSample<T>(p);
      return std::isnan(v) ? NoData : v * Scale;
    } else {
      return static_cast<float>(LoadSample<T>(p)) * Scale;
    }
  }
};

// One row appended to a reserved plane: written once, never cleared first.
template <class T>
void AppendRow(const std::uint8_t *src, std::size_t step, std::uint32_t width, float scale, Plane &plane) {
  const auto stride = static_cast<std::ptrdiff_t>(step * sizeof(T));
  PutRow(plane, plane.size(), SampleRow<ScaledSampleAt<T>>{src, stride, {scale}}, width);
}

using RowAppender = void (*)(const std::uint8_t *, std::size_t, std::uint32_t, float, Plane &);

RowAppender AppenderFor(const TLayout &l, float &scale) {
  if (l.Format == SAMPLEFORMAT_IEEEFP) {
    scale = 65536.0f;
    return AppendRow<float>;
  }
  if (l.Bits == 16) {
    scale = 1.0f;
    return l.Format == SAMPLEFORMAT_INT ? AppendRow<std::int16_t> : AppendRow<std::uint16_t>;
  }
  scale = 1.0f / 65536.0f;
  return l.Format == SAMPLEFORMAT_INT ? AppendRow<std::int32_t> : AppendRow<std::uint32_t>;
}

// ---- Reading ----

struct TDecoded {
  std::array<Plane, 3> Planes;
  int PlaneCount = 1;
  bool Color = false;
  TIntegerCounts Counts; // values of 8 and 16-bit files, counted as the rows arrive
};

// Room for the planes; every reader appends each row once, so nothing is cleared first.
void ReservePlanes(TDecoded &d, std::uint64_t pixels) {
  if (!FitsInMemory(pixels * sizeof(float) * static_cast<std::uint64_t>(d.PlaneCount)))
    throw std::bad_alloc();
  for (int p = 0; p < d.PlaneCount; ++p)
    ReservePlane(d.Planes[static_cast<std::size_t>(p)], static_cast<std::size_t>(pixels));
}

// Bytes of samples made or decoded at a time before they are converted or written: much
// for many workers, so that each gets a good share, and little for one, so that the bytes
// stay in the cache between the two steps.
std::uint64_t PassBytes() {
  return ParallelWorkerCount() > 1 ? std::uint64_t{16} << 20 : std::uint64_t{512} << 10;
}

// The common 16-bit files, unsigned samples of one or three channels interleaved: the
// bands of about PassBytes() are decoded one after the other, then converted and
// counted on every core by the plain-sample row kernels.
bool InterleavedSixteenBit(const TLayout &l) {
  return l.Bits == 16 && l.Format == SAMPLEFORMAT_UINT && !l.Separate() && (l.Samples == 1 || l.Samples == 3);
}

bool ReadInterleavedSixteenBit(BandReader &reader, const TLayout &l, TDecoded &d) {
  const std::uint64_t pixels = std::uint64_t{l.Width} * l.Height;
  if (!FitsInMemory(pixels * sizeof(float) * static_cast<std::uint64_t>(d.PlaneCount)))
    throw std::bad_alloc();
  float *planes[3] = {nullptr, nullptr, nullptr};
  for (int p = 0; p < d.PlaneCount; ++p) {
    AllocatePlane(d.Planes[static_cast<std::size_t>(p)], static_cast<std::size_t>(pixels));
    planes[p] = d.Planes[static_cast<std::size_t>(p)].data();
  }
  TSampleLayout layout;
  layout.Width = static_cast<int>(l.Width);
  layout.Height = static_cast<int>(l.Height);
  layout.Channels = l.Samples;
  layout.BytesPerSample = 2;
  layout.BigEndian = std::endian::native == std::endian::big; // libtiff hands samples over in the machine's order
  const std::uint64_t rowBytes = reader.RowBytes();
  const std::uint32_t bandRows = reader.BandRows();
  const std::uint64_t bandsPerPass = std::max<std::uint64_t>(1, PassBytes() / (rowBytes * bandRows));
  const auto passRows = static_cast<std::uint32_t>(std::min<std::uint64_t>(bandsPerPass * bandRows, l.Height));
  const std::unique_ptr<std::uint8_t[]> pass(new std::uint8_t[static_cast<std::size_t>(rowBytes * passRows)]);
  for (std::uint32_t first = 0; first < l.Height; first += passRows) {
    const std::uint32_t rows = std::min(passRows, l.Height - first);
    for (std::uint32_t y0 = first; y0 < first + rows; y0 += bandRows)
      if (!reader.ReadInto(y0, std::min(bandRows, l.Height - y0), pass.get() + (y0 - first) * rowBytes))
        return false;
    ConvertSampleBlock(pass.get(), layout, static_cast<int>(first), static_cast<int>(rows), planes, &d.Counts);
  }
  return true;
}

bool ReadDeep(TIFF *tif, const TLayout &l, TDecoded &d, const std::string &fileName, std::string &error) {
  BandReader reader(tif, l);
  if (!reader.Init()) {
    error = "Failed to read " + Quoted(fileName);
    return false;
  }
  if (InterleavedSixteenBit(l)) {
    const bool ok = ReadInterleavedSixteenBit(reader, l, d);
    if (!ok)
      error = "Failed to read " + Quoted(fileName);
    return ok;
  }
  ReservePlanes(d, std::uint64_t{l.Width} * l.Height);
  float scale = 1.0f;
  const RowAppender append = AppenderFor(l, scale);
  const bool ok = ForEachRow(
      reader, l.Height, [](std::uint32_t) { return true; },
      [&](std::uint32_t, std::uint32_t k) {
        for (int p = 0; p < d.PlaneCount; ++p) {
          Plane &plane = d.Planes[static_cast<std::size_t>(p)];
          append(reader.Row(p, k), reader.Step(), l.Width, scale, plane);
          d.Counts.AddRow(p + 1, plane.data() + plane.size() - l.Width, l.Width);
        }
      });
  if (!ok)
    error = "Failed to read " + Quoted(fileName);
  return ok;
}

// Channel R, G or B of a packed ABGR pixel (TIFFGetR, TIFFGetG, TIFFGetB).
struct ChannelAt {
  int Shift = 0;
  float operator()(const std::uint8_t *p) const {
    std::uint32_t c;
    std::memcpy(&c, p, sizeof c);
    return static_cast<float>((c >> Shift) & 0xFF);
  }
};

bool ReadRgba(TIFF *tif, const TLayout &l, TDecoded &d, const std::string &fileName, std::string &error) {
  const std::uint64_t pixels = std::uint64_t{l.Width} * l.Height;
  if (!FitsInMemory(pixels * (4 + sizeof(float) * static_cast<std::uint64_t>(d.PlaneCount))))
    throw std::bad_alloc();
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(pixels));
  // Top-left origin: raster row 0 is the picture's top row. A strip or tile that does not
  // decode stops the read: a damaged file is refused, never shown with holes.
  if (TIFFReadRGBAImageOriented(tif, l.Width, l.Height, raster.data(), ORIENTATION_TOPLEFT, 1) != 1) {
    error = "Failed to read " + Quoted(fileName);
    return false;
  }
  ReservePlanes(d, pixels);
  const auto *bytes = reinterpret_cast<const std::uint8_t *>(raster.data());
  const std::size_t rowBytes = std::size_t{l.Width} * sizeof(std::uint32_t);
  for (std::uint32_t y = 0; y < l.Height; ++y)
    for (int p = 0; p < d.PlaneCount; ++p) {
      Plane &plane = d.Planes[static_cast<std::size_t>(p)];
      PutRow(plane, plane.size(), SampleRow<ChannelAt>{bytes + y * rowBytes, 4, {8 * p}}, l.Width);
      d.Counts.AddRow(p + 1, plane.data() + plane.size() - l.Width, l.Width);
    }
  return true;
}

void ReleaseTiffSlot(int slot) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  for (Plane &p : img.Planes)
    Plane().swap(p);
  SlotUsed[static_cast<std::size_t>(slot)] = false;
}

// Everything of ReadTiff but the clean-up after a failure.
bool ReadTiffInto(int slot, const std::string &fileName, std::string &error) {
  TTiffMessages messages;
  TiffPtr tif = OpenTiff(fileName, "r", messages);
  if (!tif) {
    error = "Unable to open file " + Quoted(fileName);
    return false;
  }
  TLayout l;
  ReadLayout(tif.get(), l);
  const bool deep = l.Bits > 8;
  if (l.Format > SAMPLEFORMAT_IEEEFP || l.Format == 0 || (deep && !SupportedDeepFormat(l))) {
    error = "Not supported sampleformat: " + Quoted(fileName);
    return false;
  }
  // Plane elements are addressed as x + y * Width in 32-bit arithmetic.
  const std::uint64_t pixels = std::uint64_t{l.Width} * l.Height;
  if (l.Width == 0 || l.Height == 0 || l.Width > 0x7FFFFFFF || l.Height > 0x7FFFFFFF || pixels > 0x7FFFFFFF ||
      l.Samples == 0) {
    error = "Failed to read " + Quoted(fileName);
    return false;
  }

  const DataCheck data = CheckDataSize(tif.get(), l);
  if (data == DataCheck::UnknownCompression) {
    error = "Not supported compression: " + Quoted(fileName);
    return false;
  }
  if (data != DataCheck::Plausible || !TilesFitImage(l)) {
    error = "Failed to read " + Quoted(fileName);
    return false;
  }

  TDecoded d;
  d.Color = l.Samples > 2 || (!deep && l.Photometric == PHOTOMETRIC_PALETTE);
  d.PlaneCount = d.Color ? 3 : 1;
  // Samples of 8 and 16 bits are integers: their counts give the display statistics.
  const bool fullScale = !deep || l.Bits == 16;
  if (fullScale)
    d.Counts.Start(d.PlaneCount, deep ? 65535 : 255);
  if (!(deep ? ReadDeep(tif.get(), l, d, fileName, error) : ReadRgba(tif.get(), l, d, fileName, error))) {
    if (error.empty())
      error = "Failed to read " + Quoted(fileName);
    return false;
  }
  tif.reset();

  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Width = static_cast<std::int32_t>(l.Width);
  img.Height = static_cast<std::int32_t>(l.Height);
  img.IsColor = d.Color;
  img.PlaneCount = d.PlaneCount;
  img.ColorModel = 0;
  for (int p = 1; p <= 3; ++p) {
    Plane &dst = img.Planes[static_cast<std::size_t>(p)];
    if (p <= d.PlaneCount)
      dst.swap(d.Planes[static_cast<std::size_t>(p - 1)]);
    else
      Plane().swap(dst);
  }
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  img.Derived = false;
  SlotFileName[static_cast<std::size_t>(slot)] = fileName;

  // Full-scale levels and the histogram from the counts; the histogram is this image's
  // before the automatic gamma below reads it.
  if (fullScale) {
    d.Counts.ResetDisplayAndHistogram(slot, deep ? 65535 : 255);
  } else {
    UpdateMinMax(slot);
    AutoLevels(slot, false);
  }
  if (deep && OptionSet(OptionAutoGamma)) {
    TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
    const float gamma = AutoGamma(slot, ds.RangeHigh, ds.RangeLow);
    for (TChannelLevels &c : ds.Channels) {
      c.Gamma = gamma;
      c.Rounded = true;
    }
  }

  CreateBasicHeader(slot);
  TFitsCardList &cards = SlotHeader[static_cast<std::size_t>(slot)];
  if (deep && l.Format == SAMPLEFORMAT_IEEEFP)
    cards[1] = "BITPIX  =                  -32";
  else if (deep && l.Bits == 32)
    cards[1] = "BITPIX  =                   32";
  double date = -1;
  if (ParseDateText(l.DateTime, date) && date > 0)
    InsertDateTimeCards(slot, date);
  if (!l.Make.empty())
    InsertInstrumentCard(slot, l.Make + " " + l.Model);
  if (!l.Artist.empty())
    InsertAuthorCard(slot, l.Artist);

  if (!fullScale)
    ComputeHistogram(slot, false, false);
  return true;
}

} // namespace

bool ReadTiff(int slot, const std::string &fileName) {
  if (!IsSlotNumber(slot))
    return false;
  std::string error;
  bool ok = false;
  try {
    ok = ReadTiffInto(slot, fileName, error);
  } catch (...) {
    ReleaseTiffSlot(slot);
    throw;
  }
  if (!ok) {
    ReleaseTiffSlot(slot);
    MessageDialog(error, DialogKind::Error);
  }
  return ok;
}

// ---- Preview ----

namespace {

std::uint8_t ThumbnailByte(const std::uint8_t *p, const TLayout &l) {
  if (l.Format == SAMPLEFORMAT_IEEEFP)
    return UnitToByte(LoadSample<float>(p));
  if (l.Bits == 16)
    return static_cast<std::uint8_t>(LoadSample<std::uint16_t>(p) >> 8);
  return static_cast<std::uint8_t>(LoadSample<std::uint32_t>(p) >> 24);
}

bool ThumbnailInto(int maxWidth, int maxHeight, const std::string &fileName, int &width, int &height, Raster &bitmap) {
  TTiffMessages messages;
  TiffPtr tif = OpenTiff(fileName, "r", messages);
  if (!tif)
    return false;
  TLayout l;
  ReadLayout(tif.get(), l);
  const bool deep = l.Bits > 8;
  if (l.Format > SAMPLEFORMAT_IEEEFP || l.Format == 0 || (deep && !SupportedDeepFormat(l)) || l.Width == 0 ||
      l.Height == 0 || l.Width > 0x7FFFFFFF || l.Height > 0x7FFFFFFF || l.Samples == 0 || maxWidth < 1 || maxHeight < 1)
    return false;
  width = static_cast<int>(l.Width);
  height = static_cast<int>(l.Height);
  // Strips or tiles that the file cannot hold are not worth a buffer.
  if (CheckDataSize(tif.get(), l) != DataCheck::Plausible || !TilesFitImage(l))
    return false;

  const std::int64_t w = l.Width, h = l.Height;
  std::int64_t bw = w, bh = h;
  if (w > maxWidth || h > maxHeight) {
    if (std::int64_t{maxWidth} * h >= w * maxHeight) {
      bh = maxHeight;
      bw = std::max<std::int64_t>(1, w * maxHeight / h);
    } else {
      bw = maxWidth;
      bh = std::max<std::int64_t>(1, h * maxWidth / w);
    }
  }
  // The first file column (row) that maps onto each picture column (row).
  std::vector<std::uint32_t> columnOf(static_cast<std::size_t>(bw));
  for (std::int64_t j = 0; j < bw; ++j)
    columnOf[static_cast<std::size_t>(j)] = static_cast<std::uint32_t>((j * w + bw - 1) / bw);

  if (deep) {
    const bool colour = l.Samples > 2;
    if (!bitmap.Allocate(static_cast<int>(bw), static_cast<int>(bh),
                         colour ? RasterFormat::Rgbx32 : RasterFormat::Indexed8))
      return false;
    if (!colour)
      SetBitmapPalette(bitmap, GreyPalette);
    BandReader reader(tif.get(), l);
    if (!reader.Init())
      return false;
    const int bpsBytes = l.BytesPerSample();
    // File row y is wanted when it is the first one that maps onto its picture row.
    auto pictureRow = [&](std::uint32_t y) { return static_cast<std::int64_t>(y) * bh / h; };
    auto wanted = [&](std::uint32_t y) { return y == 0 || pictureRow(y) != pictureRow(y - 1); };
    return ForEachRow(reader, l.Height, wanted, [&](std::uint32_t y, std::uint32_t k) {
      std::int64_t r = pictureRow(y);
      if (l.Orientation >= 3)
        r = bh - 1 - r;
      std::uint8_t *out = bitmap.Row(static_cast<int>(r));
      const std::size_t stride = reader.Step() * static_cast<std::size_t>(bpsBytes);
      for (std::int64_t j = 0; j < bw; ++j) {
        const std::size_t x = columnOf[static_cast<std::size_t>(j)];
        if (colour) {
          for (int s = 0; s < 3; ++s)
            out[4 * j + s] = ThumbnailByte(reader.Row(s, k) + x * stride, l);
          out[4 * j + 3] = 255;
        } else {
          out[j] = ThumbnailByte(reader.Row(0, k) + x * stride, l);
        }
      }
    });
  }

  if (!bitmap.Allocate(static_cast<int>(bw), static_cast<int>(bh), RasterFormat::Rgbx32))
    return false;
  // libtiff's RGBA reads of strips (or tiles) come bottom row first within the band.
  std::uint32_t bandRows = 0, bandWidth = l.Width, bandTop = 0, bandHeight = 0;
  if (l.Tiled) {
    TIFFGetField(tif.get(), TIFFTAG_TILEWIDTH, &bandWidth);
    TIFFGetField(tif.get(), TIFFTAG_TILELENGTH, &bandRows);
  } else {
    bandRows = l.RowsPerStrip;
  }
  if (bandRows == 0 || bandWidth == 0 || std::uint64_t{bandRows} * bandWidth > MaxBandBytes / 4)
    return false;
  std::vector<std::uint32_t> tile(static_cast<std::size_t>(bandRows) * bandWidth);
  std::vector<std::uint32_t> band(static_cast<std::size_t>(l.Tiled ? std::uint64_t{bandRows} * l.Width : 0));
  if (l.Tiled && std::uint64_t{bandRows} * l.Width > MaxBandBytes / 4)
    return false;
  bool haveBand = false;
  for (std::int64_t r = 0; r < bh; ++r) {
    const auto y = static_cast<std::uint32_t>(std::min<std::int64_t>(r * h / bh, h - 1));
    if (!haveBand || y < bandTop || y >= bandTop + bandHeight) {
      bandTop = y / bandRows * bandRows;
      bandHeight = std::min(bandRows, l.Height - bandTop);
      if (!l.Tiled) {
        if (TIFFReadRGBAStripExt(tif.get(), bandTop, tile.data(), 1) != 1)
          return false;
      } else {
        for (std::uint32_t x0 = 0; x0 < l.Width; x0 += bandWidth) {
          if (TIFFReadRGBATileExt(tif.get(), x0, bandTop, tile.data(), 1) != 1)
            return false;
          const std::uint32_t columns = std::min(bandWidth, l.Width - x0);
          // Tiles come bottom row first over the whole tile length.
          for (std::uint32_t k = 0; k < bandHeight; ++k)
            std::memcpy(band.data() + std::size_t{k} * l.Width + x0,
                        tile.data() + std::size_t{bandRows - 1 - k} * bandWidth, columns * sizeof(std::uint32_t));
        }
      }
      haveBand = true;
    }
    const std::uint32_t k = y - bandTop;
    const std::uint32_t *src =
        l.Tiled ? band.data() + std::size_t{k} * l.Width : tile.data() + std::size_t{bandHeight - 1 - k} * l.Width;
    std::uint8_t *out = bitmap.Row(static_cast<int>(r));
    for (std::int64_t j = 0; j < bw; ++j) {
      const std::uint32_t c = src[columnOf[static_cast<std::size_t>(j)]];
      out[4 * j] = static_cast<std::uint8_t>(TIFFGetR(c));
      out[4 * j + 1] = static_cast<std::uint8_t>(TIFFGetG(c));
      out[4 * j + 2] = static_cast<std::uint8_t>(TIFFGetB(c));
      out[4 * j + 3] = 255;
    }
  }
  return true;
}

} // namespace

bool ReadTiffThumbnail(int maxWidth, int maxHeight, const std::string &fileName, int &width, int &height,
                       Raster &bitmap) {
  width = 0;
  height = 0;
  const bool ok = ThumbnailInto(maxWidth, maxHeight, fileName, width, height, bitmap);
  if (!ok) {
    width = 0;
    height = 0;
    bitmap.Release();
  }
  return ok;
}

// ---- Writing ----

std::uint16_t ClampToWord(double x) {
  if (!(x > 0))
    return 0;
  return x >= 65535.0 ? 65535 : static_cast<std::uint16_t>(RoundHalfEvenSmall(x));
}

std::uint32_t ClampToDWord(double x) {
  if (!(x > 0))
    return 0;
  return x >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(RoundHalfEvenSmall(x));
}

std::uint8_t UnitToByte(double x) {
  const double v = 255.0 * x;
  if (!(v > 0))
    return 0;
  return v >= 255.0 ? 255 : static_cast<std::uint8_t>(std::nearbyint(v));
}

std::string TiffSoftwareText() {
  std::string library = TIFFGetVersion();
  library.resize(std::min(library.find('\n'), library.size()));
  return std::string("Quenlith ") + ProgramVersionText + "  + " + library;
}

namespace {

std::string TrimBlanks(std::string s) {
  const std::size_t first = s.find_first_not_of(' ');
  if (first == std::string::npos)
    return {};
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

std::string CardValue(int slot, std::string_view key) {
  const int index = FindHeaderKey(slot, key);
  if (index < 1)
    return {};
  return TrimBlanks(DequoteHeaderValue(SlotHeader[static_cast<std::size_t>(slot)][static_cast<std::size_t>(index)]));
}

bool HasCard(int slot, std::string_view key) {
  return FindHeaderKey(slot, key) >= 1;
}

std::string MidText(const std::string &s, std::size_t first, std::size_t count) {
  return first < s.size() ? s.substr(first, count) : std::string();
}

} // namespace

std::string TiffDateTimeText(int slot) {
  // Without a date card there is no DateTime: a time alone is no valid tag value.
  if (!HasCard(slot, "DATE-OBS") && !HasCard(slot, "DATE    "))
    return {};
  std::string text = HasCard(slot, "DATE-OBS") ? CardValue(slot, "DATE-OBS") : CardValue(slot, "DATE    ");
  if (text.size() >= 3 && text[2] == '/') { // dd/mm/yy or dd/mm/yyyy
    text = MidText(text, 6, 4) + ":" + MidText(text, 3, 2) + ":" + MidText(text, 0, 2);
    if (text.size() < 9)
      text = (text[0] > '4' ? "19" : "20") + text;
  }
  if (text.size() < 18) {
    for (const char *key : {"TIME-OBS", "TIME    ", "UT      "})
      if (HasCard(slot, key)) {
        text.append(" ").append(CardValue(slot, key));
        break;
      }
  }
  text = TrimBlanks(text);
  if (!text.empty()) {
    const std::size_t dot = text.find('.');
    // Fractions of seconds: a "." after position 7 within the last five characters.
    if (dot != std::string::npos && dot + 1 > 7 && dot + 1 > text.size() - std::min<std::size_t>(text.size(), 5))
      text.resize(dot);
  }
  for (char &c : text) {
    if (c == 'T')
      c = ' ';
    else if (c == '-' || c == '/')
      c = ':';
  }
  return text;
}

namespace {

// Smallest and largest valid value of each plane (1..3), as a pass of UpdateMinMax finds them.
struct TWrittenExtremes {
  std::array<float, 4> Lo{1e20f, 1e20f, 1e20f, 1e20f};
  std::array<float, 4> Hi{-1e20f, -1e20f, -1e20f, -1e20f};
  bool Complete = false; // every row of every plane UpdateMinMax scans was scanned
};

// The extremes of a write as UpdateMinMax stores them; UpdateMinMax itself when the write
// did not scan every row it scans (a failed write, a plane longer than the image).
void StoreWrittenExtremes(int slot, const TWrittenExtremes &found) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int scanned = img.IsColor ? 3 : 1;
  const std::size_t pixels = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  bool whole = found.Complete && scanned == std::min(img.PlaneCount, 3);
  for (int p = 1; p <= scanned && whole; ++p)
    whole = img.Planes[static_cast<std::size_t>(p)].size() == pixels;
  if (!whole) {
    UpdateMinMax(slot);
    return;
  }
  std::array<TPlaneExtremes, 4> extremes{};
  for (std::size_t p = 1; p <= static_cast<std::size_t>(scanned); ++p) {
    TScanTotals t;
    t.Lo = found.Lo[p];
    t.Hi = found.Hi[p];
    extremes[p] = ExtremesOf(t);
  }
  StoreSlotExtremes(slot, extremes);
}

// The strips of the image. With extremes, each row is first scanned as UpdateMinMax scans
// it (values above MaxFloatValue lowered in the plane) while it is in the cache, and the
// extremes found are given back: the pass before the write is saved.
bool WriteTiffStrips(TIFF *tif, FIT &img, int planes, const TTiffLevels &levels, std::uint32_t rowsPerStrip,
                     TWrittenExtremes *extremes) {
  const std::size_t w = static_cast<std::size_t>(img.Width);
  const auto h = static_cast<std::uint32_t>(img.Height);
  const std::size_t bytesPerSample = levels.SampleType == 1 ? 2 : 4;
  const std::size_t rowSamples = w * static_cast<std::size_t>(planes);
  const std::size_t rowBytes = rowSamples * bytesPerSample;
  const std::size_t stripBytes = rowBytes * rowsPerStrip;
  const std::uint32_t stripsPerPass =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, PassBytes() / std::max<std::size_t>(stripBytes, 1)));
  const std::uint32_t passRows = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::uint64_t{stripsPerPass} * rowsPerStrip, std::uint64_t{h}));
  // libtiff may rewrite the buffer it is given (predictors, byte swapping): it always
  // gets this scratch copy, never the planes.
  // Not cleared: every byte is converted before it is written.
  const std::size_t bufferBytes = static_cast<std::size_t>(passRows) * rowBytes;
  const std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[bufferBytes]);
  AdviseHugePages(buffer.get(), bufferBytes);
  const auto map = UseSSE2 && !PlainPathsForced() ? MapTiffRowSse : MapTiffRowPlain;
  const auto scan = UseSSE2 && !PlainPathsForced() ? MinMaxRowSse : MinMaxRowPlain;
  const std::uint32_t strips = (h + rowsPerStrip - 1) / rowsPerStrip;
  const bool showPercent = strips > 20;
  std::uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  const bool raw = compression == COMPRESSION_NONE && !TIFFIsByteSwapped(tif);
  for (std::uint32_t first = 0; first < h; first += passRows) {
    const std::uint32_t rows = std::min(passRows, h - first);
    const TWrittenExtremes found = ParallelReduceRows(
        0, static_cast<int>(rows), TWrittenExtremes{},
        [&](int k0, int k1, TWrittenExtremes &band) {
          for (int k = k0; k < k1; ++k) {
            const std::size_t base = (first + static_cast<std::size_t>(k)) * w;
            std::uint8_t *out = buffer.get() + static_cast<std::size_t>(k) * rowBytes;
            for (int p = 0; p < planes; ++p) {
              float *row = img.Planes[static_cast<std::size_t>(p + 1)].data() + base;
              if (extremes)
                scan(row, w, band.Lo[static_cast<std::size_t>(p + 1)], band.Hi[static_cast<std::size_t>(p + 1)]);
              map(row, w, levels, out + static_cast<std::size_t>(p) * bytesPerSample, static_cast<std::size_t>(planes));
            }
          }
        },
        [](TWrittenExtremes &all, const TWrittenExtremes &band) {
          for (std::size_t p = 1; p <= 3; ++p) {
            all.Lo[p] = std::min(all.Lo[p], band.Lo[p]);
            all.Hi[p] = std::max(all.Hi[p], band.Hi[p]);
          }
        },
        std::max(1, static_cast<int>((std::size_t{1} << 16) / std::max<std::size_t>(rowSamples, 1))));
    if (extremes)
      for (std::size_t p = 1; p <= 3; ++p) {
        extremes->Lo[p] = std::min(extremes->Lo[p], found.Lo[p]);
        extremes->Hi[p] = std::max(extremes->Hi[p], found.Hi[p]);
      }
    for (std::uint32_t y0 = first; y0 < first + rows; y0 += rowsPerStrip) {
      const std::uint32_t stripRows = std::min(rowsPerStrip, h - y0);
      if (showPercent)
        ShowStatusText("  " + std::to_string(static_cast<std::uint64_t>(y0) * 100 / h) + " %");
      const auto bytes = static_cast<tmsize_t>(rowBytes * stripRows);
      std::uint8_t *strip = buffer.get() + (y0 - first) * rowBytes;
      // Uncompressed strips in the machine's byte order are stored as they are: libtiff's
      // encoder would only copy them once more.
      const tmsize_t written = raw ? TIFFWriteRawStrip(tif, y0 / rowsPerStrip, strip, bytes)
                                   : TIFFWriteEncodedStrip(tif, y0 / rowsPerStrip, strip, bytes);
      if (written != bytes)
        return false;
    }
  }
  if (showPercent)
    ShowStatusText("");
  if (extremes)
    extremes->Complete = true;
  return true;
}

} // namespace

namespace {

bool WriteTiffImage(int slot, int sampleType, bool compressed, double black, double white, const std::string &fileName,
                    std::string &error, TWrittenExtremes *extremes) {
  if (sampleType < 1 || sampleType > 3)
    sampleType = 1;
  const std::string failedWrite = "Failed to write " + Quoted(fileName);
  if (!IsUsedSlot(slot)) {
    error = failedWrite;
    return false;
  }
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int planes = img.IsColor ? 3 : 1;
  const std::uint64_t pixels =
      static_cast<std::uint64_t>(std::max(img.Width, 0)) * static_cast<std::uint64_t>(std::max(img.Height, 0));
  bool planesOk = pixels > 0;
  for (int p = 1; p <= planes && planesOk; ++p)
    planesOk = img.Planes[static_cast<std::size_t>(p)].size() >= pixels;
  if (!planesOk) {
    error = failedWrite;
    return false;
  }

  // Written under a temporary name beside the target; the target is replaced only when the
  // whole file is written. libtiff owns the descriptor from here and closes it.
  TFileReplacer out(fileName);
  if (!out.IsOpen()) {
    error = "Unable to create file " + Quoted(fileName);
    return false;
  }
  TTiffMessages messages;
  TiffPtr tif = OpenTiffFd(out.Fd(), out.TemporaryName(), messages);
  if (!tif) {
    error = "Unable to create file " + Quoted(fileName);
    return false;
  }
  out.HandOver();

  const int bytesPerSample = sampleType == 1 ? 2 : 4;
  const std::uint64_t rowBytes = static_cast<std::uint64_t>(img.Width) * planes * bytesPerSample;
  const auto rowsPerStrip = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(std::max<std::uint64_t>(65536 / rowBytes, 1), static_cast<std::uint64_t>(img.Height)));
  TIFF *t = tif.get();
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(img.Width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(img.Height));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, planes == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(planes));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, static_cast<std::uint16_t>(sampleType == 1 ? 16 : 32));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_COMPRESSION, compressed ? COMPRESSION_DEFLATE : COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sampleType == 3 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  const std::string software = TiffSoftwareText();
  TIFFSetField(t, TIFFTAG_SOFTWARE, software.c_str());
  const std::string dateTime = TiffDateTimeText(slot);
  if (!dateTime.empty())
    TIFFSetField(t, TIFFTAG_DATETIME, dateTime.c_str());
  if (HasCard(slot, "AUTHOR  ")) {
    const std::string artist = CardValue(slot, "AUTHOR  ");
    TIFFSetField(t, TIFFTAG_ARTIST, artist.c_str());
  }
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);

  const double range = white - black;
  const double full = sampleType == 1 ? 65535.0 : (sampleType == 2 ? 4294967295.0 : 1.0);
  const double scale = range > 0 ? full / range : 1.0;
  TTiffLevels levels;
  levels.SampleType = sampleType;
  levels.Black = black;
  levels.Scale = scale;
  bool ok = WriteTiffStrips(t, img, planes, levels, rowsPerStrip, extremes);
  // Closing flushes the directory; a failure there is a failed write too.
  ok = ok && TIFFFlush(t) == 1;
  tif.reset();
  if (!out.Commit(ok)) {
    error = failedWrite;
    return false;
  }
  return true;
}

} // namespace

bool WriteTiff(int slot, int sampleType, bool compressed, double black, double white, const std::string &fileName,
               std::string &error) {
  return WriteTiffImage(slot, sampleType, compressed, black, white, fileName, error, nullptr);
}

void ApplyPaletteToData(int slot) {
  if (!IsUsedSlot(slot))
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  const int palette = ds.PaletteMode;
  if (img.IsColor || img.Width < 1 || img.Height < 1)
    return;
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  Plane &grey = img.Planes[1];
  if (grey.size() < n)
    return;
  if (palette == 7)
    for (float &v : grey) {
      if (!IsValid(v))
        continue;
      const float x = 4.0f * v;
      v = x >= 65536.0f ? std::fmod(x, 65536.0f) : x;
    }
  if (palette < 2 || palette > 8)
    return;

  if (palette == 2) {
    // Contour lines at the tops of bands of 8192, drawn in place so that a line already
    // drawn (65535) does not draw its neighbour again.
    const int w = img.Width;
    auto rounded = [](float v) { return static_cast<std::int64_t>(std::nearbyint(std::clamp(v, -2.0e9f, 2.0e9f))); };
    for (int y = 1; y < img.Height - 1; ++y)
      for (int x = 1; x < w - 1; ++x) {
        float *p = grey.data() + static_cast<std::size_t>(y) * w + x;
        if (!IsValid(*p))
          continue;
        const std::int64_t m = rounded(*p) | 0x1FFF;
        const float left = p[-1], up = p[-w];
        if (rounded(p[1]) > m || rounded(p[w]) > m || (left < 65535.0f && rounded(left) > m) ||
            (up < 65535.0f && rounded(up) > m))
          *p = 65535.0f;
      }
    return;
  }

  const std::uint32_t *own = palette == 8 ? OwnPaletteEntries() : nullptr;
  Plane red(n), green(n), blue(n);
  constexpr double pi = std::numbers::pi;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = grey[i];
    double r = 0, g = 0, b = 0;
    if (!IsValid(grey[i])) {
      r = g = b = NoData;
    } else if (palette == 3) {
      const double f = (65535.0 - v) * pi;
      b = v > 32768 ? 0.0 : std::cos(f / 37888 + 0.2) * 32767 + 32767;
      g = 32767 - std::cos(f / 34304) * 32767;
      r = v < 11900 ? 0.0 : std::cos(f / 40448 - 1) * 32767 + 32767;
    } else if (palette == 4) {
      r = v;
    } else if (palette == 5) {
      g = v;
    } else if (palette == 6) {
      b = v;
    } else if (palette == 7) {
      const double f = pi * v / 32768;
      b = std::cos(f) * 32767 + 32767;
      g = 32767 - std::cos(f - 1.5) * 32767;
      r = std::sin(f - 1) * 32767 + 32767;
    } else if (own) { // palette 8
      const std::uint32_t e = own[std::clamp<long>(std::lrint(std::clamp(v, -1.0, 65536.0)), 0, 65535)];
      b = (e & 0xFF) * 256.0;
      g = ((e >> 8) & 0xFF) * 256.0;
      r = ((e >> 16) & 0xFF) * 256.0;
    } else {
      r = v; // no own palette loaded: the grey values stay in the red plane
    }
    red[i] = static_cast<float>(r);
    green[i] = static_cast<float>(g);
    blue[i] = static_cast<float>(b);
  }
  img.Planes[1].swap(red);
  img.Planes[2].swap(green);
  img.Planes[3].swap(blue);
  img.PlaneCount = 3;
  img.IsColor = true;
  img.ColorModel = 0;
  ds.PaletteMode = 9;
}

bool SaveTiff(int slot, int format, const std::string &fileName) {
  if (!IsUsedSlot(slot))
    return false;
  int written = slot;
  int copy = -1;
  double black = 0, white = 65535;
  const bool scaleOnSave = OptionSet(OptionTiffScale);
  // A batch run writes the planes as they are: the extremes are found in the writer's own
  // pass over the rows (a write that fails before it gets them from UpdateMinMax).
  const bool extremesWhileWriting = BatchRunning && !scaleOnSave;
  if (!extremesWhileWriting)
    UpdateMinMax(slot);
  if (scaleOnSave) {
    black = MinPlaneQuantile(slot, 0.05f);
    white = MaxPlaneQuantile(slot, 99.95f);
  } else if (!BatchRunning) {
    copy = FindFreeSlot();
    if (copy > 0) {
      if (!CopySlot(slot, copy)) {
        copy = -1;
      } else {
        written = copy;
      }
    }
  }
  std::string error;
  bool ok = false;
  try {
    if (copy > 0) {
      ApplyDisplayCurveToData(copy, 65535);
      ApplyPaletteToData(copy);
    }
    if (!scaleOnSave && !BatchRunning) {
      black = DisplayBlackPoint(written);
      white = DisplayWhitePoint(written);
    }
    // Low bits 3 name no number format; they are taken as 16-bit.
    const int numberFormat = (format & 3) == 3 ? 2 : (format & 3);
    if (extremesWhileWriting) {
      TWrittenExtremes found;
      ok = WriteTiffImage(written, 3 - numberFormat, (format & 4) != 0, black, white, fileName, error, &found);
      StoreWrittenExtremes(slot, found);
    } else {
      ok = WriteTiff(written, 3 - numberFormat, (format & 4) != 0, black, white, fileName, error);
    }
  } catch (...) {
    if (extremesWhileWriting)
      UpdateMinMax(slot);
    if (copy > 0)
      FreeSlot(copy);
    throw;
  }
  if (copy > 0)
    FreeSlot(copy);
  if (!ok)
    MessageDialog(error, DialogKind::Error);
  return ok;
}

} // namespace quenlith
