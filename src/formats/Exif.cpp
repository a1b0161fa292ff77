#include "formats/Exif.h"

#include "core/FitsHeader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace quenlith {

namespace {

constexpr std::uint16_t TagMake = 271;
constexpr std::uint16_t TagModel = 272;
constexpr std::uint16_t TagDateTime = 306;
constexpr std::uint16_t TagArtist = 315;
constexpr std::uint16_t TagExifIfd = 34665;
constexpr std::uint16_t TagExposureTime = 33434;
constexpr std::uint16_t TagIso = 34855;
constexpr std::uint16_t TagDateTimeOriginal = 36867;
constexpr std::uint16_t TagDateTimeDigitized = 36868;
constexpr std::uint16_t TagShutterSpeed = 37377;
constexpr std::uint16_t TagAperture = 37378;

constexpr std::uint16_t TypeShort = 3;
constexpr std::uint16_t TypeLong = 4;
constexpr std::uint16_t TypeSRational = 10;

// A JPEG file has few segments before its first scan; more than this is not a JPEG.
constexpr int MaxSegmentsWalked = 4096;

// The TIFF block inside the EXIF segment. Every read checks its range against the block.
class TiffBlock {
public:
  TiffBlock(const std::uint8_t *data, std::size_t size, bool bigEndian) : data_(data), size_(size), big_(bigEndian) {}

  bool Has(std::uint64_t offset, std::uint64_t count) const { return offset <= size_ && count <= size_ - offset; }

  bool U16(std::uint64_t offset, std::uint16_t &v) const {
    if (!Has(offset, 2))
      return false;
    const std::uint8_t *p = data_ + offset;
    v = big_ ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    return true;
  }

  bool U32(std::uint64_t offset, std::uint32_t &v) const {
    if (!Has(offset, 4))
      return false;
    const std::uint8_t *p = data_ + offset;
    v = big_ ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
             : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
    return true;
  }

  const std::uint8_t *At(std::uint64_t offset) const { return data_ + offset; }

private:
  const std::uint8_t *data_;
  std::size_t size_;
  bool big_;
};

struct TEntry {
  std::uint64_t Position = 0; // of the entry in the block
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  std::uint32_t Value = 0; // the value field read as an offset
};

// The data of an entry lies in its value field when it fits into four bytes.
std::uint64_t DataOffset(const TEntry &e, std::uint64_t bytes) {
  return bytes <= 4 ? e.Position + 8 : e.Value;
}

std::string ReadText(const TiffBlock &block, const TEntry &e) {
  // A count that reaches beyond the block is inconsistent as a whole.
  const std::uint64_t offset = DataOffset(e, e.Count);
  if (e.Count == 0 || !block.Has(offset, e.Count))
    return {};
  const std::uint64_t n = std::min<std::uint64_t>(e.Count, ExifMaxText);
  const char *p = reinterpret_cast<const char *>(block.At(offset));
  std::string text(p, static_cast<std::size_t>(n));
  if (const std::size_t zero = text.find('\0'); zero != std::string::npos)
    text.resize(zero);
  while (!text.empty() && text.back() == ' ')
    text.pop_back();
  return text;
}

// A rational as a double; false for a missing one or a zero denominator.
bool ReadRational(const TiffBlock &block, const TEntry &e, double &value) {
  std::uint32_t num = 0, den = 0;
  if (e.Count < 1 || !block.U32(e.Value, num) || !block.U32(std::uint64_t{e.Value} + 4, den) || den == 0)
    return false;
  if (e.Type == TypeSRational)
    value = static_cast<double>(static_cast<std::int32_t>(num)) / static_cast<std::int32_t>(den);
  else
    value = static_cast<double>(num) / den;
  return std::isfinite(value);
}

bool ReadShortOrLong(const TiffBlock &block, const TEntry &e, std::uint32_t &value) {
  if (e.Count < 1)
    return false;
  if (e.Type == TypeShort) {
    std::uint16_t v = 0;
    if (!block.U16(DataOffset(e, std::uint64_t{e.Count} * 2), v))
      return false;
    value = v;
    return true;
  }
  if (e.Type == TypeLong)
    return block.U32(DataOffset(e, std::uint64_t{e.Count} * 4), value);
  return false;
}

std::string ExponentText(double v) {
  return std::isfinite(v) ? FormatHeaderExponent(v) : std::string();
}

// Calls visit for each entry of the directory at offset until a tag of 0 or the end.
void WalkDirectory(const TiffBlock &block, std::uint64_t offset, const std::function<void(const TEntry &)> &visit) {
  std::uint16_t count = 0;
  if (!block.U16(offset, count))
    return;
  const int entries = std::min<int>(count, ExifMaxEntries);
  for (int i = 0; i < entries; ++i) {
    TEntry e;
    e.Position = offset + 2 + 12 * static_cast<std::uint64_t>(i);
    if (!block.U16(e.Position, e.Tag) || e.Tag == 0 || !block.U16(e.Position + 2, e.Type) ||
        !block.U32(e.Position + 4, e.Count) || !block.U32(e.Position + 8, e.Value))
      return;
    visit(e);
  }
}

// Reads count bytes at offset of a file or a memory block; false when they are not all there.
using ByteReader = std::function<bool(std::uint64_t offset, std::size_t count, std::uint8_t *out)>;

// The marker chain from the start of image to the first scan. True with the contents of
// the first APP1 segment that begins with "Exif\0".
bool WalkMarkers(const ByteReader &read, std::vector<std::uint8_t> &segment) {
  std::uint8_t b[4];
  if (!read(0, 2, b) || b[0] != 0xFF || b[1] != 0xD8)
    return false;
  std::uint64_t pos = 2;
  for (int n = 0; n < MaxSegmentsWalked; ++n) {
    if (!read(pos, 1, b) || b[0] != 0xFF)
      return false;
    std::uint8_t marker = 0xFF;
    while (marker == 0xFF) { // fill bytes before the marker
      if (!read(++pos, 1, &marker))
        return false;
    }
    ++pos;
    if (marker == 0xD9 || marker == 0xDA || marker == 0x00)
      return false; // end of image, start of scan, or not a marker
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8))
      continue; // markers without a length
    if (!read(pos, 2, b))
      return false;
    const std::size_t length = static_cast<std::size_t>(b[0] << 8 | b[1]);
    if (length < 2)
      return false;
    if (marker == 0xE1 && length >= 2 + 6) {
      std::uint8_t id[5];
      if (read(pos + 2, 5, id) && std::memcmp(id, "Exif\0", 5) == 0) {
        segment.resize(length - 2);
        return read(pos + 2, segment.size(), segment.data());
      }
    }
    pos += length;
  }
  return false;
}

} // namespace

void TExif::Clear() {
  *this = TExif{};
}

void TExif::ReadFromSegment(const std::uint8_t *segment, std::size_t size) {
  if (size < 6 || std::memcmp(segment, "Exif\0", 5) != 0)
    return;
  HasExif = true;
  const std::uint8_t *tiff = segment + 6;
  const std::size_t tiffSize = size - 6;
  if (tiffSize < 8)
    return;
  const bool big = tiff[0] == 'M' && tiff[1] == 'M';
  if (!big && !(tiff[0] == 'I' && tiff[1] == 'I'))
    return;
  const TiffBlock block(tiff, tiffSize, big);
  std::uint32_t ifd0 = 0;
  if (!block.U32(4, ifd0))
    return;

  std::uint64_t exifIfd = 0;
  bool haveExifIfd = false;
  WalkDirectory(block, ifd0, [&](const TEntry &e) {
    switch (e.Tag) {
    case TagMake:
      Make = ReadText(block, e);
      break;
    case TagModel:
      Model = ReadText(block, e);
      break;
    case TagDateTime:
      DateTime = ReadText(block, e);
      break;
    case TagArtist:
      Artist = ReadText(block, e);
      break;
    case TagExifIfd: {
      std::uint32_t v = 0;
      if (block.U32(e.Position + 8, v)) {
        exifIfd = v;
        haveExifIfd = true;
      }
      break;
    }
    default:
      break;
    }
  });
  // A sub-directory that points back at IFD0 would only repeat it.
  if (!haveExifIfd || exifIfd == ifd0)
    return;

  WalkDirectory(block, exifIfd, [&](const TEntry &e) {
    double v = 0;
    switch (e.Tag) {
    case TagDateTimeOriginal:
      DateTimeOriginal = ReadText(block, e);
      break;
    case TagDateTimeDigitized:
      DateTimeDigitized = ReadText(block, e);
      break;
    case TagExposureTime:
      ExposureTime = ReadRational(block, e, v) ? ExponentText(v) : std::string();
      break;
    case TagShutterSpeed:
      if (!ReadRational(block, e, v))
        ShutterSpeed.clear();
      else if (v >= 65535.0)
        ShutterSpeed.assign(1, '1'); // (a plain literal assignment trips a GCC 12 -Wrestrict false positive)
      else
        ShutterSpeed = ExponentText(std::pow(2.0, v));
      break;
    case TagAperture:
      ApertureValue = ReadRational(block, e, v) ? ExponentText(v) : std::string();
      break;
    case TagIso: {
      std::uint32_t iso = 0;
      ISO = ReadShortOrLong(block, e, iso) ? static_cast<std::uint16_t>(std::min<std::uint32_t>(iso, 65535)) : 0;
      break;
    }
    default:
      break;
    }
  });
}

void TExif::ReadFromBytes(const std::uint8_t *data, std::size_t size) {
  Clear();
  std::vector<std::uint8_t> segment;
  const ByteReader read = [&](std::uint64_t offset, std::size_t count, std::uint8_t *out) {
    if (offset > size || count > size - offset)
      return false;
    std::memcpy(out, data + offset, count);
    return true;
  };
  if (WalkMarkers(read, segment))
    ReadFromSegment(segment.data(), segment.size());
}

bool FindExifSegment(const std::string &fileName, std::vector<std::uint8_t> &segment) {
  std::unique_ptr<std::FILE, int (*)(std::FILE *)> file(std::fopen(fileName.c_str(), "rb"), std::fclose);
  if (!file)
    return false;
  const ByteReader read = [&](std::uint64_t offset, std::size_t count, std::uint8_t *out) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX) || fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) != 0)
      return false;
    return std::fread(out, 1, count, file.get()) == count;
  };
  return WalkMarkers(read, segment);
}

void TExif::ReadFromFile(const std::string &fileName) {
  Clear();
  std::vector<std::uint8_t> segment;
  if (FindExifSegment(fileName, segment))
    ReadFromSegment(segment.data(), segment.size());
}

} // namespace quenlith
