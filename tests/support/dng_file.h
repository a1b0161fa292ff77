#pragma once
// Small camera RAW files for the tests and benchmarks: uncompressed 16-bit DNG mosaics
// written with libtiff (colour-filter pattern, black and white level, white balance, colour
// matrix, Make, Model, Artist, date and the EXIF exposure data), and a way to make a
// written file lie about its size.
#include <tiffio.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace quenlith::testing_support {

struct TDngFixture {
  int Width = 64;
  int Height = 48;
  float Black = 512;
  std::vector<float> BlackPattern; // four levels of a 2 x 2 repeat in place of Black
  std::uint32_t White = 16383;
  std::array<std::uint8_t, 4> Pattern{0, 1, 1, 2}; // RGGB
  std::string Make = "Testmaker";
  std::string Model = "Model X";
  std::string Artist;
  std::string DateTime; // "yyyy:mm:dd hh:mm:ss"; empty: none
  double Exposure = 0;  // seconds; 0: none
  double FNumber = 0;
  double FocalLength = 0;
  std::uint16_t Iso = 0;
  std::array<float, 3> Neutral{0.5f, 1.0f, 0.7f}; // AsShotNeutral
  // ColorMatrix1 (XYZ to camera, row by row) and the illuminant it was made for (21: D65).
  std::array<float, 9> ColorMatrix{1.0f, -0.2f, -0.1f, -0.3f, 1.2f, 0.1f, 0.0f, 0.1f, 0.8f};
  std::uint16_t Illuminant = 21;
  // ColorMatrix2 and its illuminant; all 0: none.
  std::array<float, 9> ColorMatrix2{};
  std::uint16_t Illuminant2 = 0;
  int Orientation = 1;
  // The sensor area that holds the picture (top, left, bottom, right; all 0: the whole
  // sensor): the rows and columns outside are the sensor's masked margins.
  std::array<std::uint32_t, 4> ActiveArea{};
  // The sensor value at (x, y); the default is a smooth pattern with some texture.
  std::function<std::uint16_t(int x, int y)> Pixel;
};

inline std::uint16_t DefaultDngPixel(const TDngFixture &s, int x, int y) {
  const std::uint32_t range =
      s.White > static_cast<std::uint32_t>(s.Black) + 2 ? s.White - static_cast<std::uint32_t>(s.Black) : 1;
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(s.Black) +
                                    (static_cast<std::uint32_t>(x) * 37u + static_cast<std::uint32_t>(y) * 101u +
                                     static_cast<std::uint32_t>((x * y) % 13) * 59u) %
                                        range);
}

// Writes the DNG; false when libtiff refuses.
inline bool WriteDng(const std::string &path, const TDngFixture &s) {
  TIFF *t = TIFFOpen(path.c_str(), "w");
  if (!t)
    return false;
  const std::uint16_t dim[2] = {2, 2};
  TIFFSetField(t, TIFFTAG_SUBFILETYPE, 0);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(s.Width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(s.Height));
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(s.Height));
  TIFFSetField(t, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(s.Orientation));
  if (!s.Make.empty())
    TIFFSetField(t, TIFFTAG_MAKE, s.Make.c_str());
  if (!s.Model.empty())
    TIFFSetField(t, TIFFTAG_MODEL, s.Model.c_str());
  if (!s.Artist.empty())
    TIFFSetField(t, TIFFTAG_ARTIST, s.Artist.c_str());
  if (!s.DateTime.empty())
    TIFFSetField(t, TIFFTAG_DATETIME, s.DateTime.c_str());
  TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dim);
  TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, s.Pattern.data());
  const std::uint8_t version[4] = {1, 4, 0, 0};
  TIFFSetField(t, TIFFTAG_DNGVERSION, version);
  const std::string unique = s.Make + " " + s.Model;
  TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, unique.c_str());
  if (s.BlackPattern.size() == 4) {
    TIFFSetField(t, TIFFTAG_BLACKLEVELREPEATDIM, dim);
    TIFFSetField(t, TIFFTAG_BLACKLEVEL, 4, s.BlackPattern.data());
  } else {
    TIFFSetField(t, TIFFTAG_BLACKLEVEL, 1, &s.Black);
  }
  TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &s.White);
  if (s.ActiveArea[2] > 0)
    TIFFSetField(t, TIFFTAG_ACTIVEAREA, s.ActiveArea.data());
  TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, s.ColorMatrix.data());
  TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT1, s.Illuminant);
  if (s.Illuminant2 != 0) {
    TIFFSetField(t, TIFFTAG_COLORMATRIX2, 9, s.ColorMatrix2.data());
    TIFFSetField(t, TIFFTAG_CALIBRATIONILLUMINANT2, s.Illuminant2);
  }
  TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, s.Neutral.data());
  std::vector<std::uint16_t> row(static_cast<std::size_t>(s.Width));
  for (int y = 0; y < s.Height; ++y) {
    for (int x = 0; x < s.Width; ++x)
      row[static_cast<std::size_t>(x)] = s.Pixel ? s.Pixel(x, y) : DefaultDngPixel(s, x, y);
    if (TIFFWriteScanline(t, row.data(), static_cast<std::uint32_t>(y), 0) < 0) {
      TIFFClose(t);
      return false;
    }
  }
  const bool exif = s.Exposure > 0 || s.FNumber > 0 || s.FocalLength > 0 || s.Iso > 0 || !s.DateTime.empty();
  if (!exif) {
    TIFFClose(t);
    return true;
  }
  // The EXIF data go into their own directory that IFD0 points to.
  bool ok = TIFFWriteDirectory(t) && TIFFCreateEXIFDirectory(t) == 0;
  if (ok && s.Exposure > 0)
    TIFFSetField(t, EXIFTAG_EXPOSURETIME, s.Exposure);
  if (ok && s.FNumber > 0)
    TIFFSetField(t, EXIFTAG_FNUMBER, s.FNumber);
  if (ok && s.FocalLength > 0)
    TIFFSetField(t, EXIFTAG_FOCALLENGTH, s.FocalLength);
  if (ok && s.Iso > 0) {
    const std::uint16_t iso[1] = {s.Iso};
    TIFFSetField(t, EXIFTAG_ISOSPEEDRATINGS, 1, iso);
  }
  if (ok && !s.DateTime.empty())
    TIFFSetField(t, EXIFTAG_DATETIMEORIGINAL, s.DateTime.c_str());
  std::uint64_t exifOffset = 0;
  ok = ok && TIFFWriteCustomDirectory(t, &exifOffset) && TIFFSetDirectory(t, 0) &&
       TIFFSetField(t, TIFFTAG_EXIFIFD, exifOffset) && TIFFRewriteDirectory(t);
  TIFFClose(t);
  return ok;
}

// Rewrites the value of a SHORT or LONG tag of IFD0 in a little-endian TIFF in place (to
// make a file claim another size than its data have). False when the tag is not there.
inline bool PatchTiffTag(const std::string &path, std::uint16_t tag, std::uint32_t value) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  if (!f)
    return false;
  const auto read = [&f](std::uint64_t at, void *p, std::size_t n) {
    f.seekg(static_cast<std::streamoff>(at));
    f.read(static_cast<char *>(p), static_cast<std::streamsize>(n));
    return static_cast<bool>(f);
  };
  std::uint32_t ifd = 0;
  std::uint16_t count = 0;
  if (!read(4, &ifd, 4) || !read(ifd, &count, 2))
    return false;
  for (std::uint16_t i = 0; i < count; ++i) {
    const std::uint64_t entry = ifd + 2 + 12ull * i;
    std::uint16_t id = 0;
    std::uint16_t type = 0;
    if (!read(entry, &id, 2) || !read(entry + 2, &type, 2))
      return false;
    if (id != tag)
      continue;
    f.seekp(static_cast<std::streamoff>(entry + 8));
    if (type == 3) {
      const std::uint16_t v = static_cast<std::uint16_t>(value);
      f.write(reinterpret_cast<const char *>(&v), 2);
    } else {
      f.write(reinterpret_cast<const char *>(&value), 4);
    }
    return static_cast<bool>(f);
  }
  return false;
}

// A 16-bit picture as LibRaw's dcraw_emu writes it.
struct TOraclePicture {
  int Width = 0;
  int Height = 0;
  int Samples = 0;
  std::vector<std::uint16_t> Data;
  int At(int x, int y, int c) const {
    return Data[(static_cast<std::size_t>(y) * static_cast<std::size_t>(Width) + static_cast<std::size_t>(x)) *
                    static_cast<std::size_t>(Samples) +
                static_cast<std::size_t>(c)];
  }
  // The sensor value of a mosaic pixel: dcraw_emu writes it into its own colour, the
  // others stay 0.
  int Sum(int x, int y) const {
    int s = 0;
    for (int c = 0; c < Samples; ++c)
      s += At(x, y, c);
    return s;
  }
};

inline bool ReadTiff16(const std::string &path, TOraclePicture &p) {
  TIFF *t = TIFFOpen(path.c_str(), "r");
  if (!t)
    return false;
  std::uint32_t w = 0, h = 0;
  std::uint16_t spp = 0, bps = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bps);
  bool ok = bps == 16 && w > 0 && h > 0;
  p.Width = static_cast<int>(w);
  p.Height = static_cast<int>(h);
  p.Samples = spp;
  p.Data.assign(static_cast<std::size_t>(w) * h * spp, 0);
  for (std::uint32_t y = 0; ok && y < h; ++y)
    ok = TIFFReadScanline(t, p.Data.data() + static_cast<std::size_t>(y) * w * spp, y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

} // namespace quenlith::testing_support
