#pragma once
// Small file fixtures built inside the tests: a temporary folder, byte files, EXIF blocks
// in either byte order, JPEG files of a ramp made with libjpeg, and JPEG files with an
// APP1 segment spliced in.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace fixtures {

using Bytes = std::vector<std::uint8_t>;

// A fresh folder below the system's temporary folder, removed with its contents.
class TempFolder {
public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenlith-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
      ADD_FAILURE() << "no temporary folder";
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;
  std::string File(const std::string &name) const { return (path_ / name).string(); }
  const std::filesystem::path &Path() const { return path_; }

private:
  std::filesystem::path path_;
};

inline void WriteBytes(const std::string &fileName, const Bytes &bytes) {
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << fileName;
}

inline Bytes ReadBytes(const std::string &fileName) {
  std::ifstream in(fileName, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A grey or colour JPEG of a horizontal ramp made with libjpeg (quality 75): baseline,
// progressive or arithmetic-coded.
inline Bytes MakeJpeg(int width, int height, int components, bool progressive = false, bool arithmetic = false) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char *buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = static_cast<JDIMENSION>(width);
  c.image_height = static_cast<JDIMENSION>(height);
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 75, TRUE);
  c.arith_code = arithmetic ? TRUE : FALSE;
  if (progressive)
    jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  Bytes row(static_cast<std::size_t>(width) * static_cast<std::size_t>(components));
  for (int x = 0; x < width; ++x)
    for (int k = 0; k < components; ++k)
      row[static_cast<std::size_t>(x * components + k)] = static_cast<std::uint8_t>(x * 255 / std::max(1, width - 1));
  while (c.next_scanline < c.image_height) {
    JSAMPROW r = row.data();
    jpeg_write_scanlines(&c, &r, 1);
  }
  jpeg_finish_compress(&c);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&c);
  std::free(buffer);
  return out;
}

// ---- EXIF blocks ----

// One directory entry; data longer than four bytes goes behind the directories.
struct ExifEntry {
  std::uint16_t Tag = 0;
  std::uint16_t Type = 0;
  std::uint32_t Count = 0;
  Bytes Data; // already in the block's byte order; empty: Value is the value field
  std::uint32_t Value = 0;
};

class ExifBuilder {
public:
  explicit ExifBuilder(bool bigEndian) : big_(bigEndian) {}

  Bytes U16(std::uint16_t v) const {
    return big_ ? Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}
                : Bytes{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)};
  }
  Bytes U32(std::uint32_t v) const {
    Bytes b(4);
    for (int i = 0; i < 4; ++i)
      b[static_cast<std::size_t>(big_ ? 3 - i : i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
  }

  ExifEntry Text(std::uint16_t tag, const std::string &text) const {
    Bytes data(text.begin(), text.end());
    data.push_back(0);
    return ExifEntry{tag, 2, static_cast<std::uint32_t>(data.size()), data, 0};
  }
  ExifEntry Rational(std::uint16_t tag, std::uint32_t num, std::uint32_t den, bool isSigned = false) const {
    Bytes data = U32(num);
    const Bytes d = U32(den);
    data.insert(data.end(), d.begin(), d.end());
    return ExifEntry{tag, static_cast<std::uint16_t>(isSigned ? 10 : 5), 1, data, 0};
  }
  ExifEntry Short(std::uint16_t tag, std::uint16_t v) const {
    // A SHORT sits in the first two bytes of the value field.
    Bytes data = U16(v);
    data.resize(4, 0);
    return ExifEntry{tag, 3, 1, data, 0};
  }

  // "Exif\0\0" + the TIFF block with IFD0 (ifd0) and, when exif is not empty, an Exif IFD
  // that IFD0 points to with tag 34665.
  Bytes Segment(std::vector<ExifEntry> ifd0, const std::vector<ExifEntry> &exif) const {
    const std::size_t ifd0Size = 2 + 12 * (ifd0.size() + (exif.empty() ? 0 : 1)) + 4;
    const std::size_t exifOffset = 8 + ifd0Size;
    if (!exif.empty())
      ifd0.push_back(ExifEntry{34665, 4, 1, {}, static_cast<std::uint32_t>(exifOffset)});
    const std::size_t exifSize = exif.empty() ? 0 : 2 + 12 * exif.size() + 4;
    std::size_t dataOffset = exifOffset + exifSize;

    Bytes tiff = big_ ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    Append(tiff, U32(8));
    Bytes data;
    auto directory = [&](const std::vector<ExifEntry> &entries) {
      Append(tiff, U16(static_cast<std::uint16_t>(entries.size())));
      for (const ExifEntry &e : entries) {
        Append(tiff, U16(e.Tag));
        Append(tiff, U16(e.Type));
        Append(tiff, U32(e.Count));
        if (e.Data.empty()) {
          Append(tiff, U32(e.Value));
        } else if (e.Data.size() <= 4) {
          Bytes inl = e.Data;
          inl.resize(4, 0);
          Append(tiff, inl);
        } else {
          Append(tiff, U32(static_cast<std::uint32_t>(dataOffset + data.size())));
          Append(data, e.Data);
          if (data.size() % 2)
            data.push_back(0);
        }
      }
      Append(tiff, U32(0));
    };
    directory(ifd0);
    if (!exif.empty())
      directory(exif);
    Append(tiff, data);
    Bytes segment{'E', 'x', 'i', 'f', 0, 0};
    Append(segment, tiff);
    return segment;
  }

  static void Append(Bytes &to, const Bytes &from) { to.insert(to.end(), from.begin(), from.end()); }

private:
  bool big_;
};

// A marker segment: FF marker, the big-endian length (contents + 2), the contents.
inline Bytes MarkerSegment(std::uint8_t marker, const Bytes &contents) {
  const std::size_t length = contents.size() + 2;
  Bytes b{0xFF, marker, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  b.insert(b.end(), contents.begin(), contents.end());
  return b;
}

inline Bytes JfifContents() {
  return Bytes{'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
}

// The JPEG with the given segments inserted right after its start-of-image marker.
inline Bytes InsertAfterSoi(const Bytes &jpeg, const std::vector<Bytes> &segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes &s : segments)
    out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// The JPEG without the JFIF APP0 segment libjpeg writes first.
inline Bytes WithoutApp0(const Bytes &jpeg) {
  if (jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) {
    const std::size_t length = static_cast<std::size_t>(jpeg[4] << 8 | jpeg[5]);
    Bytes out(jpeg.begin(), jpeg.begin() + 2);
    out.insert(out.end(), jpeg.begin() + 4 + static_cast<std::ptrdiff_t>(length), jpeg.end());
    return out;
  }
  return jpeg;
}

} // namespace fixtures
