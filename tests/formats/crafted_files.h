#pragma once
// Crafted files: tiny files whose headers claim pictures of gigabytes, or carry what the
// program cannot bound. Every reader must refuse each one with its message, and neither
// the loader nor the open dialog's preview may allocate what the header claims. The peak
// resident memory of the process (getrusage) shows whether anything large was touched;
// ctest runs every test in a process of its own, so the peak starts small.
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/LoadSave.h"
#include "formats/OpenPreview.h"
#include "image_file_fixtures.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace crafted {

using Bytes = std::vector<std::uint8_t>;

// What a crafted file may make the process grow by: far below any claimed picture, far
// above what refusing a file needs (the sanitizers' own bookkeeping included).
inline constexpr std::int64_t MemoryCeilingBytes = std::int64_t{256} << 20;

inline std::int64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

struct CraftedFile {
  std::string Name; // with the extension that picks the reader
  Bytes Data;
  std::string Message; // the reader's text before the file name ("" when the road may vary)
};

// ---- bytes ----

inline void PutBe32(Bytes &b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8)
    b.push_back(static_cast<std::uint8_t>(v >> s));
}
inline void PutLe16(Bytes &b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void PutLe32(Bytes &b, std::uint32_t v) {
  PutLe16(b, v & 0xFFFF);
  PutLe16(b, v >> 16);
}

// ---- PNG ----

inline std::uint32_t Crc32(const std::uint8_t *p, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= p[i];
    for (int k = 0; k < 8; ++k)
      c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

inline void PngChunk(Bytes &png, const char *type, const Bytes &data) {
  PutBe32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t start = png.size();
  png.insert(png.end(), type, type + 4);
  png.insert(png.end(), data.begin(), data.end());
  PutBe32(png, Crc32(png.data() + start, png.size() - start));
}

// A PNG whose header claims width x height; its image data are a short zlib stream of
// zeros padded to about fileSize bytes.
inline Bytes CraftedPng(std::uint32_t width, std::uint32_t height, int bitDepth, int colourType, std::size_t fileSize) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  PutBe32(ihdr, width);
  PutBe32(ihdr, height);
  ihdr.push_back(static_cast<std::uint8_t>(bitDepth));
  ihdr.push_back(static_cast<std::uint8_t>(colourType));
  ihdr.push_back(0);
  ihdr.push_back(0);
  ihdr.push_back(0);
  PngChunk(png, "IHDR", ihdr);
  // zlib header, then stored blocks of zeros (no final block: the stream simply ends).
  Bytes idat = {0x78, 0x01};
  while (png.size() + idat.size() + 5 + 12 + 12 < fileSize) {
    const std::size_t n = std::min<std::size_t>(fileSize - png.size() - idat.size() - 5 - 24, 1000);
    idat.push_back(0);
    PutLe16(idat, static_cast<std::uint32_t>(n));
    PutLe16(idat, static_cast<std::uint32_t>(~n & 0xFFFF));
    idat.insert(idat.end(), n, 0);
  }
  PngChunk(png, "IDAT", idat);
  PngChunk(png, "IEND", {});
  return png;
}

// ---- BMP ----

// An 8-bit RLE8 BMP (40-byte header, 256 palette entries) with the given stream.
inline Bytes CraftedBmpRle8(std::int32_t width, std::int32_t height, const Bytes &stream) {
  Bytes b = {'B', 'M'};
  const std::uint32_t offset = 14 + 40 + 1024;
  PutLe32(b, offset + static_cast<std::uint32_t>(stream.size()));
  PutLe32(b, 0);
  PutLe32(b, offset);
  PutLe32(b, 40);
  PutLe32(b, static_cast<std::uint32_t>(width));
  PutLe32(b, static_cast<std::uint32_t>(height));
  PutLe16(b, 1);
  PutLe16(b, 8);
  PutLe32(b, 1); // BI_RLE8
  PutLe32(b, static_cast<std::uint32_t>(stream.size()));
  PutLe32(b, 2835);
  PutLe32(b, 2835);
  PutLe32(b, 256);
  PutLe32(b, 0);
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < 3; ++k)
      b.push_back(static_cast<std::uint8_t>(i));
    b.push_back(0);
  }
  b.insert(b.end(), stream.begin(), stream.end());
  return b;
}

// ---- TIFF ----

struct TiffEntry {
  std::uint16_t Tag;
  std::uint16_t Type; // 3 SHORT, 4 LONG
  std::uint32_t Value;
};

// A little-endian TIFF: one directory of the given entries (sorted by tag), and for the
// strip or tile offsets and byte counts (tags 273/279 or 324/325) one piece of data of
// dataSize bytes of 0x55 right behind the directory.
inline Bytes CraftedTiff(std::vector<TiffEntry> entries, std::size_t dataSize) {
  Bytes b = {'I', 'I', 42, 0};
  PutLe32(b, 8);
  const std::uint32_t dataOffset = 8 + 2 + static_cast<std::uint32_t>(entries.size()) * 12 + 4;
  PutLe16(b, static_cast<std::uint32_t>(entries.size()));
  for (TiffEntry &e : entries) {
    if (e.Tag == 273 || e.Tag == 324)
      e.Value = dataOffset;
    if (e.Tag == 279 || e.Tag == 325)
      e.Value = static_cast<std::uint32_t>(dataSize);
    PutLe16(b, e.Tag);
    PutLe16(b, e.Type);
    PutLe32(b, 1);
    if (e.Type == 3) {
      PutLe16(b, e.Value);
      PutLe16(b, 0);
    } else {
      PutLe32(b, e.Value);
    }
  }
  PutLe32(b, 0);
  b.insert(b.end(), dataSize, 0x55);
  return b;
}

// A striped grey TIFF of width x height with the given compression and bits.
inline Bytes CraftedStripTiff(std::uint32_t width, std::uint32_t height, std::uint32_t compression, int bits,
                              int photometric, std::size_t dataSize) {
  return CraftedTiff({{256, 4, width},
                      {257, 4, height},
                      {258, 3, static_cast<std::uint32_t>(bits)},
                      {259, 3, compression},
                      {262, 3, static_cast<std::uint32_t>(photometric)},
                      {273, 4, 0},
                      {277, 3, 1},
                      {278, 4, height},
                      {279, 4, 0}},
                     dataSize);
}

// ---- JPEG ----

// The frame header (any SOFn) made to claim width x height.
inline void ClaimJpegSize(Bytes &jpeg, int width, int height) {
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const std::uint8_t m = jpeg[i + 1];
    if (jpeg[i] == 0xFF && m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) {
      jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
      jpeg[i + 6] = static_cast<std::uint8_t>(height);
      jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
      jpeg[i + 8] = static_cast<std::uint8_t>(width);
      return;
    }
  }
  ADD_FAILURE() << "no frame header";
}

// The first bytes up to the start of the scan data and `extra` bytes of it.
inline Bytes CutAfterScanHeader(const Bytes &jpeg, std::size_t extra) {
  for (std::size_t i = 2; i + 3 < jpeg.size(); ++i)
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      const std::size_t length = static_cast<std::size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
      const std::size_t end = std::min(jpeg.size(), i + 2 + length + extra);
      return Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(end));
    }
  ADD_FAILURE() << "no scan header";
  return jpeg;
}

// ---- FITS ----

inline Bytes CraftedFits(const std::vector<std::string> &cards, std::size_t dataSize) {
  Bytes b;
  for (std::string card : cards) {
    card.resize(80, ' ');
    b.insert(b.end(), card.begin(), card.end());
  }
  std::string end = "END";
  end.resize(80, ' ');
  b.insert(b.end(), end.begin(), end.end());
  b.resize((b.size() + 2879) / 2880 * 2880, ' ');
  b.insert(b.end(), dataSize, 0);
  return b;
}

// ---- PPM ----

// A binary PPM whose header claims width x height and whose samples end after `rows` rows
// (8-bit samples of value 7).
inline Bytes CraftedPpm(bool colour, int width, int height, int rows) {
  const std::string header =
      std::string(colour ? "P6" : "P5") + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
  Bytes b(header.begin(), header.end());
  b.insert(b.end(), static_cast<std::size_t>(width) * static_cast<std::size_t>(rows) * (colour ? 3u : 1u), 7);
  return b;
}

// ---- the table ----

inline std::vector<CraftedFile> AllCraftedFiles() {
  std::vector<CraftedFile> files;
  const std::string png = "Die PNG Datei ist beschädigt oder wird nicht unterstützt: ";
  files.push_back({"side of 2^31 - 1.png", CraftedPng(0x7FFFFFFF, 1, 16, 6, 516), png});
  // A row of 1 GB: libpng's row buffers would be allocated (and cleared) from the width.
  files.push_back({"row of 1 GB.png", CraftedPng(1u << 27, 1, 16, 6, 516), png});
  files.push_back({"40000 squared grey.png", CraftedPng(40000, 40000, 8, 0, 600), png});
  files.push_back({"46000 squared rgba16.png", CraftedPng(46000, 46000, 16, 6, 4000), png});
  files.push_back({"100000 squared.png", CraftedPng(100000, 100000, 8, 2, 600), png});

  const std::string bmp = "Die BMP Datei ist beschädigt oder wird nicht unterstützt: ";
  Bytes endOfPicture = {0, 1};
  endOfPicture.resize(1080 - 14 - 40 - 1024, 0);
  files.push_back({"rle8 40000 squared.bmp", CraftedBmpRle8(40000, 40000, endOfPicture), bmp});
  files.push_back({"rle8 20000 squared.bmp", CraftedBmpRle8(20000, 20000, endOfPicture), bmp});
  Bytes deltas;
  for (int i = 0; i < 200; ++i)
    deltas.insert(deltas.end(), {0, 2, 255, 255});
  deltas.insert(deltas.end(), {0, 1});
  files.push_back({"rle8 deltas 50000 squared.bmp", CraftedBmpRle8(50000, 50000, deltas), bmp});

  // JPEG: the header's claim against the bytes that follow it. A JPEG the decoder refuses
  // goes on to the camera-RAW road, so its message is not fixed here.
  for (int components : {1, 3})
    for (int kind = 0; kind < 3; ++kind) {
      Bytes jpeg = fixtures::MakeJpeg(64, 64, components, kind == 1, kind == 2);
      ClaimJpegSize(jpeg, 65304, 33014);
      const char *names[] = {"baseline", "progressive", "arithmetic"};
      files.push_back({std::string("truncated ") + names[kind] + (components == 1 ? " grey" : " colour") + ".jpg",
                       CutAfterScanHeader(jpeg, 20), ""});
    }

  const std::string tiffRead = "Failed to read '";
  files.push_back({"g4 20000 squared.tif", CraftedStripTiff(20000, 20000, 4, 1, 0, 10), tiffRead});
  files.push_back({"g3 30000 squared.tif", CraftedStripTiff(30000, 30000, 3, 1, 0, 64), tiffRead});
  files.push_back(
      {"unknown compression.tif", CraftedStripTiff(100663545, 6, 60000, 8, 1, 4), "Not supported compression: '"});
  files.push_back({"jpeg compressed 30000 squared.tif", CraftedStripTiff(30000, 30000, 7, 8, 1, 200), tiffRead});
  files.push_back({"lzw 40000 squared.tif", CraftedStripTiff(40000, 40000, 5, 16, 1, 200), tiffRead});
  files.push_back({"ycbcr 20000 squared.tif",
                   CraftedTiff({{256, 4, 20000},
                                {257, 4, 20000},
                                {258, 3, 8},
                                {259, 3, 1},
                                {262, 3, 6},
                                {273, 4, 0},
                                {277, 3, 3},
                                {278, 4, 20000},
                                {279, 4, 0}},
                               300),
                   tiffRead});
  files.push_back({"tile far larger than the image.tif",
                   CraftedTiff({{256, 4, 16},
                                {257, 4, 16},
                                {258, 3, 8},
                                {259, 3, 1},
                                {262, 3, 1},
                                {277, 3, 1},
                                {322, 4, 65536},
                                {323, 4, 8192},
                                {324, 4, 0},
                                {325, 4, 0}},
                               512),
                   tiffRead});

  const std::string fits = "Der Header konnte nicht erkannt werden!\n";
  files.push_back({"20000 squared.fits",
                   CraftedFits({"SIMPLE  =                    T", "BITPIX  =                  -32",
                                "NAXIS   =                    2", "NAXIS1  =                20000",
                                "NAXIS2  =                20000"},
                               2880),
                   fits});

  // A cut PPM loads with its missing rows as no-data, but not when those rows would make the
  // planes larger than 64 times the file plus 64 MB.
  files.push_back({"one row of 1900 x 32767.ppm", CraftedPpm(false, 1900, 32767, 1), fits});
  files.push_back({"one row of 32767 squared.ppm", CraftedPpm(false, 32767, 32767, 1), fits});
  files.push_back({"one row of 32767 squared colour.ppm", CraftedPpm(true, 32767, 32767, 1), fits});
  return files;
}

// The crafted files whose name ends in one of the extensions.
inline std::vector<CraftedFile> CraftedFilesFor(std::initializer_list<const char *> extensions) {
  std::vector<CraftedFile> out;
  for (CraftedFile &f : AllCraftedFiles())
    for (const char *ext : extensions) {
      const std::string e = ext;
      if (f.Name.size() > e.size() && f.Name.compare(f.Name.size() - e.size(), e.size(), e) == 0) {
        out.push_back(f);
        break;
      }
    }
  return out;
}

// Loads every crafted file of these extensions through the loader and the open dialog's
// preview: each is refused, the loader shows one message naming the file (the reader's
// text, then the name, with or without its folder), nobody is asked whether to load at half size, the slot stays
// free, and the peak memory stays under the ceiling.
inline void ExpectCraftedFilesRefused(std::initializer_list<const char *> extensions) {
  using namespace quenlith;
  const std::vector<CraftedFile> files = CraftedFilesFor(extensions);
  ASSERT_FALSE(files.empty());
  testing_support::TempDir dir("quenlith_crafted_");
  ResetAllSlots();
  std::vector<std::string> messages, questions;
  Hooks().messageDialog = [&](const std::string &text, DialogKind) {
    messages.push_back(text);
    return DialogAnswer::Ok;
  };
  Hooks().messageQuestion = [&](const std::string &text, DialogKind, DialogButtons) {
    questions.push_back(text);
    return DialogAnswer::Yes;
  };
  const std::int64_t start = PeakResidentBytes();
  for (const CraftedFile &f : files) {
    SCOPED_TRACE(f.Name);
    const std::string path = (dir.path / f.Name).string();
    testing_support::WriteBytes(path, std::string_view(reinterpret_cast<const char *>(f.Data.data()), f.Data.size()));
    messages.clear();
    EXPECT_FALSE(LoadImageFile(3, path));
    EXPECT_FALSE(SlotUsed[3]);
    EXPECT_TRUE(questions.empty());
    ASSERT_EQ(messages.size(), 1u);
    std::size_t at = messages[0].find(path);
    // The camera-RAW decoder names the file without its folder.
    if (at == std::string::npos)
      at = messages[0].find(f.Name);
    EXPECT_NE(at, std::string::npos) << messages[0];
    if (!f.Message.empty()) {
      EXPECT_EQ(messages[0].substr(0, at), f.Message);
    }
    TOpenPreview preview;
    EXPECT_FALSE(MakeFilePreview(path, preview));
    EXPECT_EQ(preview.Width, 0);
    EXPECT_LT(PeakResidentBytes() - start, MemoryCeilingBytes)
        << "the peak memory grew by " << (PeakResidentBytes() - start) / (1 << 20) << " MB";
  }
  ResetShellHooks();
  ResetAllSlots();
}

} // namespace crafted
