// Pinned outputs of the file readers and writers: FITS, TIFF and JPEG files read through
// LoadImageFile, and the TIFF writer's strips, over a table of sample types, scalings,
// sizes (1 x 1 and odd ones, several strips and read bands), no-data and NaN samples,
// byte orders, strips, tiles and planar files, grey and colour. Every case gives the same
// planes (a hash of their bits) or the same strips on 1, 2 and 8 workers, with the vector
// kernels and with plain paths forced, and the hash recorded when these routines were
// last reworked: faster code must keep every bit.
#include "core/Cpu.h"
#include "core/DisplayOptions.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "formats/Fits.h"
#include "formats/Jpeg.h"
#include "formats/LoadSave.h"
#include "formats/Tiff.h"

#include "image_file_fixtures.h"
#include "support/plane_hash.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

using namespace quenlith;
using fixtures::Bytes;
using fixtures::TempFolder;

namespace {

constexpr int S = 4; // the slot files are read into

// A deterministic generator (fixed seed) for the samples.
struct Lcg {
  std::uint64_t state;
  // The multiplication spreads neighbouring seeds far apart, and the added 1 makes seed 0 start
  // from state 1.
  explicit Lcg(std::uint64_t seed) : state(seed * 2654435761u + 1) {}
  std::uint32_t Next() {
    // The product wraps modulo 2^64, which is defined for unsigned numbers and part of the
    // generator. The low bits of such a sequence repeat after short periods, so the top 31 are
    // handed out.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>(state >> 33);
  }
  // Dividing the 31 bits by 2^31 gives values from 0 up to but not including 1.
  double Unit() { return Next() / 2147483648.0; }
};

// A case's fingerprints: of what must be the same on every road (pixels, files), and of
// everything, the display levels included. The levels' quantiles follow the processor's
// rule (rounding bins with the vector paths, truncating with plain paths forced), so the
// whole fingerprint is compared between runs on the same road only.
struct Prints {
  // Zeros stand for a load or write that failed. Two failures agree with each other, so it is the
  // comparison with the pinned hash that reports them.
  std::uint64_t Same = 0, All = 0;
};

// Runs body on 1, 2 and 8 workers, each with the vector kernels and with plain paths
// forced; the fingerprints must agree, and the vector road's whole one is pinned.
void ExpectSameOnEveryRoad(const std::function<Prints()> &body, std::uint64_t pinned) {
  // Index 0 is the vector road, index 1 the plain one. One worker comes first in the loop, so both
  // references are set before the runs on 2 and 8 workers are compared with them.
  Prints first[2];
  for (const int workers : {1, 2, 8})
    for (const bool plain : {false, true}) {
      SetParallelWorkerCount(workers);
      ForcePlainPaths(plain);
      const Prints now = body();
      // Both switches are global, so they are put back before anything is compared; code after
      // this run then works with the normal settings.
      ForcePlainPaths(false);
      SetParallelWorkerCount(0);
      if (workers == 1)
        first[plain] = now;
      const std::string road = "workers " + std::to_string(workers) + (plain ? ", plain paths" : "");
      // Pixels are held against the vector road even for plain runs, so the two kinds of kernel
      // must agree bit for bit. The whole print is held against the first run of its own road.
      EXPECT_EQ(now.Same, first[0].Same) << road;
      EXPECT_EQ(now.All, first[plain].All) << road;
    }
  // The message shows the hash in the form the tables use, so a wanted change of output can be
  // pinned again by copying it.
  EXPECT_EQ(first[0].All, pinned) << "now 0x" << std::hex << first[0].All << "ull (pixels 0x" << first[0].Same << ")";
}

// The fingerprints of a loaded slot: its planes' bits with the size and extremes, and
// with them the display record's levels, which the readers derive from what they convert.
Prints LoadedPrints(int slot) {
  std::uint64_t h = testing_support::SlotPixelHash(slot);
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const TDisplaySettings &d = DisplaySettings[static_cast<std::size_t>(slot)];
  // An FNV-like step over the bits of the float and not its value: 0.0 and -0.0 give different
  // hashes, and a NaN can be mixed in like any other number.
  const auto mix = [&h](float v) {
    h ^= std::bit_cast<std::uint32_t>(v);
    h *= 1099511628211ull;
  };
  for (int p = 1; p <= img.PlaneCount; ++p) {
    mix(img.PlaneMin[static_cast<std::size_t>(p)]);
    mix(img.PlaneMax[static_cast<std::size_t>(p)]);
  }
  mix(static_cast<float>(img.PlaneCount));
  Prints prints;
  // Taken before the levels are mixed in. The hash then runs on, so the second print covers
  // everything in the first plus the levels.
  prints.Same = h;
  for (const TChannelLevels &c : d.Channels) {
    mix(c.Black);
    mix(c.White);
    mix(c.Gamma);
  }
  mix(d.SqrtAxis ? 1.0f : 0.0f);
  prints.All = h;
  return prints;
}

class FilePinTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    OptionFlags = DefaultOptionFlags;
    // Message boxes are collected in place of being shown, so a test can demand at the end that no
    // load complained. The hook holds a pointer to this fixture, which is why TearDown has to
    // remove it.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    OptionFlags = DefaultOptionFlags;
    // The helper already puts these two back itself; this covers a test that leaves it early
    // through an exception.
    ForcePlainPaths(false);
    SetParallelWorkerCount(0);
  }

  // Slot and display record are cleared first, so a road cannot pass on planes or levels left by
  // the one before.
  Prints Load(const std::string &file) {
    ReleaseSlot(S);
    DisplaySettings[S] = TDisplaySettings{};
    if (!LoadImageFile(S, file))
      return {};
    return LoadedPrints(S);
  }

  std::vector<std::string> messages;
  TempFolder folder;
};

// ---------------------------------------------------------------- FITS

// One FITS card of 80 columns.
std::string Card(const std::string &key, const std::string &value) {
  std::string c = key;
  c.resize(8, ' ');
  c += "= ";
  // The value is set flush right to column 30, where FITS expects fixed-format numbers: "16" gets
  // 18 blanks in front. The limit of 20 keeps the unsigned subtraction from wrapping for longer
  // values.
  c += std::string(20 - std::min<std::size_t>(20, value.size()), ' ') + value;
  c.resize(80, ' ');
  return c;
}

std::string Number(double v) {
  char text[40];
  // 17 significant digits bring back exactly the same double when read. A whole number such as
  // 32768 comes out without a point and gets one below, so that it reads as a real number.
  std::snprintf(text, sizeof text, "%.17G", v);
  std::string s = text;
  if (s.find_first_of(".E") == std::string::npos)
    s += ".";
  return s;
}

// A negative bitpix means floating-point samples, as in FITS. The blank value counts only when the
// flag before it is set, and planes is 1 or 3.
struct FitsCase {
  const char *name;
  int bitpix;
  int width, height, planes;
  double bscale, bzero;
  bool blank;
  std::int64_t blankValue;
  bool flip; // "Fits umdrehen"
  std::uint64_t pinned;
};

// A FITS file of the case with samples from the generator; integer files get their
// blank every 11th sample, float files NaN, infinities and huge values among them.
Bytes MakeFits(const FitsCase &c) {
  std::string header = "SIMPLE  =                    T";
  header.resize(80, ' ');
  header += Card("BITPIX", std::to_string(c.bitpix));
  header += Card("NAXIS", c.planes == 3 ? "3" : "2");
  header += Card("NAXIS1", std::to_string(c.width));
  header += Card("NAXIS2", std::to_string(c.height));
  if (c.planes == 3)
    header += Card("NAXIS3", "3");
  // Scale and zero point are written only when they differ from 1 and 0, so the plain cases also
  // check the defaults used for missing cards.
  if (c.bscale != 1)
    header += Card("BSCALE", Number(c.bscale));
  if (c.bzero != 0)
    header += Card("BZERO", Number(c.bzero));
  if (c.blank)
    header += Card("BLANK", std::to_string(c.blankValue));
  std::string end = "END";
  end.resize(80, ' ');
  header += end;
  header.resize((header.size() + 2879) / 2880 * 2880, ' ');
  Bytes file(header.begin(), header.end());

  // The seed depends on the shape alone, so each case gets the same samples in each run. For the 1
  // x 1 float case the sum is -191; the cast wraps it to a large number, which is well defined.
  Lcg rng(static_cast<std::uint64_t>(c.width * 31 + c.height + c.bitpix * 7 + c.planes));
  const int bytes = std::abs(c.bitpix) / 8;
  const std::size_t count = static_cast<std::size_t>(c.width) * c.height * c.planes;
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            3e20f,
                            -1e30f,
                            -0.0f,
                            1e17f,
                            -1e9f};
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t stored = 0;
    if (c.bitpix > 0) {
      // The shift needs fewer than 64 bits; the integer cases here have at most 32.
      const std::uint64_t mask = (std::uint64_t{1} << c.bitpix) - 1;
      // A smooth base with noise: runs of equal and nearby samples, as in real frames.
      const std::uint64_t base = (i % static_cast<std::size_t>(c.width)) * 97 + (i / c.width) * 13;
      // The factor fits the base to the sample width: 1 for 8 bits, 65535 / 4000 + 1 = 17 for 16
      // bits. The mask then lets larger values wrap round. It also turns a negative blank into its
      // stored bits, so -32768 becomes 0x8000.
      stored = (c.blank && i % 11 == 4) ? static_cast<std::uint64_t>(c.blankValue) & mask
                                        : (base * (mask / 4000 + 1) + rng.Next() % 600) & mask;
    } else if (c.bitpix == -32) {
      // Ordinary samples run from -2000 to just under 68000, so some lie below 0 and some above
      // the 16-bit range.
      const float f = i % 9 == 2 ? specials[rng.Next() % 8] : static_cast<float>(rng.Unit() * 70000.0 - 2000.0);
      stored = std::bit_cast<std::uint32_t>(f);
    } else {
      const double d = i % 9 == 2 ? static_cast<double>(specials[rng.Next() % 8]) : rng.Unit() * 1e5 - 3e4;
      stored = std::bit_cast<std::uint64_t>(d);
    }
    // FITS stores the highest byte first, so the shifts begin there, whatever the byte order of
    // the machine.
    for (int b = bytes - 1; b >= 0; --b)
      file.push_back(static_cast<std::uint8_t>(stored >> (8 * b)));
  }
  // Data also fill whole blocks of 2880 bytes, but are padded with zeros where the header takes
  // blanks.
  file.resize((file.size() + 2879) / 2880 * 2880, 0);
  return file;
}

TEST_F(FilePinTest, FitsReadsKeepTheirPlanes) {
  // A zero point of 32768 is the FITS way to keep unsigned 16-bit samples in a signed type: stored
  // -32768 means 0 and stored 32767 means 65535. Sizes such as 61 x 43 are odd, so rows do not end
  // on a full vector.
  const FitsCase cases[] = {
      {"8 bit 1 x 1", 8, 1, 1, 1, 1, 0, false, 0, true, 0xb4598662d421cd8aull},
      {"8 bit scaled with blank", 8, 61, 43, 1, 0.5, -3, true, 7, true, 0x56fe4313e6945e1bull},
      {"16 bit unsigned camera frame", 16, 61, 43, 1, 1, 32768, false, 0, true, 0xffbaa59f68f916a2ull},
      {"16 bit signed, bottom row first", 16, 257, 3, 1, 1, 0, false, 0, false, 0x4765ccef5144e54dull},
      {"16 bit colour scaled with blank", 16, 33, 17, 3, 0.25, -12.5, true, -32768, true, 0xbeb17cb1497d91c1ull},
      {"16 bit unsigned, many bands", 16, 1031, 131, 1, 1, 32768, true, 0, true, 0x51de30ab4619fc33ull},
      {"float colour, many bands", -32, 515, 263, 3, 1, 0, false, 0, false, 0x7e918cc56f0b862cull},
      {"32 bit scaled with blank", 32, 45, 7, 1, 0.001, 1000, true, -5, true, 0xd427b459c824a30aull},
      {"float colour with NaN and huge values", -32, 37, 29, 3, 1, 0, false, 0, true, 0x6b72f74720f42ccull},
      {"float 1 x 1", -32, 1, 1, 1, 1, 0, false, 0, true, 0xd171e53b9823d4dbull},
      {"float scaled", -32, 23, 19, 1, 2, 1, false, 0, true, 0x5e540b68d4c6fd5cull},
      {"double grey", -64, 19, 11, 1, 1, 0, false, 0, true, 0x6f5836c7fd3132e6ull},
  };
  for (const FitsCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.File(std::string(c.name) + ".fit");
    fixtures::WriteBytes(file, MakeFits(c));
    // Row order is an option and not part of the file, so it has to be set before the loads.
    OptionFlags[OptionFitsFlipRows] = c.flip ? 1 : 0;
    ExpectSameOnEveryRoad([&] { return Load(file); }, c.pinned);
    OptionFlags[OptionFitsFlipRows] = 1;
  }
  EXPECT_TRUE(messages.empty());
}

// ---------------------------------------------------------------- TIFF

struct TiffReadCase {
  const char *name;
  std::uint32_t width, height;
  std::uint16_t samples, bits, format;
  bool planar, bigEndian;
  std::uint32_t rowsPerStrip;
  std::uint32_t tile; // tiles of tile x tile pixels, 0: strips
  std::uint64_t pinned;
};

// Writes the case with samples from the generator (floats with NaN among them).
bool WriteTiffCase(const std::string &name, const TiffReadCase &c) {
  // The mode letter picks the byte order of the file. Samples are handed over in the order of the
  // machine, and libtiff swaps them where needed.
  TIFF *tif = TIFFOpen(name.c_str(), c.bigEndian ? "wb" : "wl");
  if (!tif)
    return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, c.samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, c.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, c.format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, c.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, c.planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  const std::size_t bytes = c.bits / 8;
  // In a planar file each pass writes one plane with one sample per pixel. Otherwise a single pass
  // writes all samples of a pixel side by side.
  const std::size_t pixelSamples = c.planar ? 1 : c.samples;
  const int passes = c.planar ? c.samples : 1;
  // Sample of plane s at (x, y).
  const auto sample = [&](int s, std::uint32_t x, std::uint32_t y, std::uint8_t *out) {
    // The generator is seeded from plane and position, not carried on from sample to sample, so a
    // pixel has the same value whether strips, tiles or planes are written, and in whatever order.
    Lcg rng(static_cast<std::uint64_t>(s) * 1000003u + y * 7919u + x);
    const std::uint32_t v = rng.Next() ^ rng.Next() << 1;
    if (c.format == SAMPLEFORMAT_IEEEFP) {
      // The NaNs lie on diagonals, so they meet different positions within a vector from row to
      // row. The other values run from 0 to about 1.53.
      const float f =
          (x + y) % 7 == 3 ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v % 100000) / 65536.0f;
      std::memcpy(out, &f, 4);
    } else if (bytes == 1) {
      out[0] = static_cast<std::uint8_t>(v);
    } else if (bytes == 2) {
      // The largest result is 16383 * 3 + 255 = 49404, so nothing is lost in the cast to 16 bits.
      const auto w = static_cast<std::uint16_t>(((x * 37 + y * 11) & 0x3FFF) * 3 + (v & 255));
      std::memcpy(out, &w, 2);
    } else {
      std::memcpy(out, &v, 4);
    }
  };
  bool ok = true;
  if (c.tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, c.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, c.tile);
    std::vector<std::uint8_t> tile(static_cast<std::size_t>(c.tile) * c.tile * pixelSamples * bytes);
    for (int pass = 0; pass < passes && ok; ++pass)
      for (std::uint32_t y0 = 0; y0 < c.height && ok; y0 += c.tile)
        for (std::uint32_t x0 = 0; x0 < c.width && ok; x0 += c.tile) {
          // Tiles on the right and lower edge are filled only in part, and without this they would
          // carry samples of the tile before. At 45 x 35 with tiles of 16, the last column of
          // tiles has 13 used pixels per row and the last row of tiles 3 used rows.
          std::fill(tile.begin(), tile.end(), std::uint8_t{0});
          for (std::uint32_t k = 0; k < c.tile && y0 + k < c.height; ++k)
            for (std::uint32_t j = 0; j < c.tile && x0 + j < c.width; ++j)
              for (std::size_t s = 0; s < pixelSamples; ++s)
                sample(c.planar ? pass : static_cast<int>(s), x0 + j, y0 + k,
                       tile.data() + ((k * c.tile + j) * pixelSamples + s) * bytes);
          // libtiff returns the number of bytes written here, or -1, while the scanline call
          // further down returns 1 for success. Hence the two different tests.
          ok = TIFFWriteTile(tif, tile.data(), x0, y0, 0, static_cast<std::uint16_t>(pass)) > 0;
        }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.rowsPerStrip);
    std::vector<std::uint8_t> row(static_cast<std::size_t>(c.width) * pixelSamples * bytes);
    // The plane is the outer loop: a separate-plane file gets all rows of one plane before the
    // next begins.
    for (int pass = 0; pass < passes && ok; ++pass)
      for (std::uint32_t y = 0; y < c.height && ok; ++y) {
        for (std::uint32_t x = 0; x < c.width; ++x)
          for (std::size_t s = 0; s < pixelSamples; ++s)
            sample(c.planar ? pass : static_cast<int>(s), x, y, row.data() + (x * pixelSamples + s) * bytes);
        ok = TIFFWriteScanline(tif, row.data(), y, static_cast<std::uint16_t>(pass)) == 1;
      }
  }
  TIFFClose(tif);
  return ok;
}

TEST_F(FilePinTest, TiffReadsKeepTheirPlanes) {
  OptionFlags[OptionAutoGamma] = 1;
  constexpr auto U = SAMPLEFORMAT_UINT, I = SAMPLEFORMAT_INT, F = SAMPLEFORMAT_IEEEFP;
  // The little-endian and the big-endian file of 37 x 23 share one hash although their strips
  // differ too (7 and 4 rows): neither byte order nor strip height may show in the planes.
  const TiffReadCase cases[] = {
      {"16 bit grey 1 x 1", 1, 1, 1, 16, U, false, false, 1, 0, 0x3f4977e9344af2f0ull},
      {"16 bit grey strips", 61, 43, 1, 16, U, false, false, 5, 0, 0x55d577341ddac64cull},
      {"16 bit colour strips", 37, 23, 3, 16, U, false, false, 7, 0, 0x26be29cd1b3f113cull},
      {"16 bit colour, many strips", 1001, 97, 3, 16, U, false, false, 3, 0, 0x2a4297df443620c6ull},
      {"16 bit colour, two passes of bands", 2900, 1001, 3, 16, U, false, false, 7, 0, 0x10cf9196ca344972ull},
      {"16 bit grey tiles, two passes of bands", 3001, 2900, 1, 16, U, false, false, 0, 64, 0x774f34a458ce57f6ull},
      {"16 bit colour big-endian", 37, 23, 3, 16, U, false, true, 4, 0, 0x26be29cd1b3f113cull},
      {"16 bit colour planar", 29, 17, 3, 16, U, true, false, 3, 0, 0xcffd1ff4887ce1b3ull},
      {"16 bit colour tiles", 45, 35, 3, 16, U, false, false, 0, 16, 0xa75ac5de2a65e3bdull},
      {"16 bit colour with alpha", 21, 13, 4, 16, U, false, true, 2, 0, 0xa9c9039fd84ebe75ull},
      {"16 bit signed grey", 33, 9, 1, 16, I, false, false, 9, 0, 0xb29e6d3a98e6095eull},
      {"32 bit grey big-endian", 19, 11, 1, 32, U, false, true, 3, 0, 0xe2bc2606f252c8f4ull},
      {"float colour with NaN", 23, 15, 3, 32, F, false, false, 4, 0, 0x3c3b334951114fe5ull},
      {"8 bit colour", 31, 7, 3, 8, U, false, false, 2, 0, 0xa8111cec2f503c42ull},
  };
  for (const TiffReadCase &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = folder.File(std::string(c.name) + ".tif");
    // A file that could not be written stops the test here, so it is not mistaken for a reader
    // that changed.
    ASSERT_TRUE(WriteTiffCase(file, c));
    ExpectSameOnEveryRoad([&] { return Load(file); }, c.pinned);
  }
  EXPECT_TRUE(messages.empty());
}

// The written strips as libtiff decodes them, with the strip layout, as a fingerprint.
std::uint64_t StripHash(const std::string &file) {
  TIFF *tif = TIFFOpen(file.c_str(), "r");
  if (!tif)
    return 0;
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&h](std::uint64_t v) {
    h ^= v;
    h *= 1099511628211ull;
  };
  std::uint32_t rows = 0;
  std::uint16_t bits = 0, format = 0, samples = 0;
  TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  // The sample format tag may be absent. This call then supplies the default, unsigned integer,
  // where the plain one would leave the variable as it is.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  mix(rows);
  mix(bits);
  mix(format);
  mix(samples);
  const std::uint32_t strips = TIFFNumberOfStrips(tif);
  mix(strips);
  // Sized for a full strip. The last strip may hold fewer rows, so the loop below goes by the
  // count returned and not by the buffer.
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFStripSize(tif)));
  for (std::uint32_t s = 0; s < strips; ++s) {
    // Hashing decoded samples keeps the pins independent of how the deflate stream was packed. A
    // strip that fails gives -1, which goes into the hash and changes it, and the loop over its
    // bytes is then skipped.
    const tmsize_t got = TIFFReadEncodedStrip(tif, s, buffer.data(), static_cast<tmsize_t>(buffer.size()));
    mix(static_cast<std::uint64_t>(got));
    for (tmsize_t i = 0; i < got; ++i)
      mix(buffer[static_cast<std::size_t>(i)]);
  }
  TIFFClose(tif);
  return h;
}

struct TiffWriteCase {
  const char *name;
  int width, height;
  bool colour;
  int sampleType; // 1 16-bit, 2 32-bit integer, 3 float
  bool compressed;
  double black, white;
  std::uint64_t pinned;
};

TEST_F(FilePinTest, TiffWritesKeepTheirStrips) {
  // Most cases map 0 to 65535. The one with black and white both at 500 has a range of width 0,
  // where a stretch that divides by the width would divide by zero.
  const TiffWriteCase cases[] = {
      {"16 bit grey 1 x 1", 1, 1, false, 1, false, 0, 65535, 0xdc10272b7e53b708ull},
      {"16 bit grey full range", 61, 43, false, 1, false, 0, 65535, 0xc981319f81417eceull},
      {"16 bit grey several strips", 3001, 25, false, 1, false, 0, 65535, 0x4e6c47e1b8ca6b97ull},
      {"16 bit colour stretched", 37, 23, true, 1, false, -100.5, 30000.25, 0x6dacd020eba88ec5ull},
      {"16 bit colour several strips", 1203, 29, true, 1, false, 0, 65535, 0x4b776574ddc7c91ull},
      {"16 bit grey without a range", 17, 5, false, 1, false, 500, 500, 0x88c5610738f3736ull},
      {"16 bit grey deflate", 45, 31, false, 1, true, 10, 50000, 0xf3e3a11c17162b62ull},
      {"32 bit colour", 33, 9, true, 2, false, -3, 70000, 0x6cdbe378ea5db97full},
      {"float grey", 29, 13, false, 3, false, 0, 65535, 0xadd59de52f4e043aull},
      {"float colour stretched", 19, 7, true, 3, false, 12.5, 4000, 0x61d712d5bc958f50ull},
  };
  // Values on the edges of the conversion. 0.5 and 2.5 tell rounding to even (0 and 2) from
  // rounding up (1 and 3), those near 65535 test the upper limit, and -100.5 and 30000.25 are
  // exactly black and white of the stretched colour case.
  const float specials[] = {NoData,    std::numeric_limits<float>::quiet_NaN(),
                            -1e30f,    1e30f,
                            0.5f,      1.5f,
                            2.5f,      65534.5f,
                            65535.49f, 65535.5f,
                            -0.49f,    -100.5f,
                            30000.25f, 1e9f};
  for (const TiffWriteCase &c : cases) {
    SCOPED_TRACE(c.name);
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = c.width;
    img.Height = c.height;
    img.IsColor = c.colour;
    img.PlaneCount = c.colour ? 3 : 1;
    Lcg rng(static_cast<std::uint64_t>(c.width + 7 * c.height));
    // Planes are numbered from 1, so element 0 stays unused.
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane &plane = img.Planes[static_cast<std::size_t>(p)];
      plane.resize(static_cast<std::size_t>(c.width) * static_cast<std::size_t>(c.height));
      // Ordinary samples run from -5000 to just under 75000 and leave the range 0 to 65535 at both
      // ends, so clipping is tested as well. The 1 x 1 case has index 0 alone and so holds no
      // special value.
      for (std::size_t i = 0; i < plane.size(); ++i)
        plane[i] =
            i % 7 == 3 ? specials[rng.Next() % std::size(specials)] : static_cast<float>(rng.Unit() * 80000.0 - 5000.0);
    }
    // No reader has filled this slot, so it is marked as used and given a header by hand before it
    // is written.
    SlotUsed[1] = true;
    CreateBasicHeader(1);
    const std::string file = folder.File(std::string(c.name) + ".tif");
    ExpectSameOnEveryRoad(
        [&] {
          std::string error;
          // Each road writes the same path again, and the strips are read back right after, before
          // the next road replaces the file.
          if (!WriteTiff(1, c.sampleType, c.compressed, c.black, c.white, file, error))
            return Prints{};
          const std::uint64_t h = StripHash(file);
          // A written file has no display levels, so both prints are the same hash, and the plain
          // road too has to meet the pinned value.
          return Prints{h, h};
        },
        c.pinned);
  }
}

// ---------------------------------------------------------------- JPEG

TEST_F(FilePinTest, JpegReadsKeepTheirPlanes) {
  struct Case {
    const char *name;
    int width, height;
    bool grey;    // a grey JPEG
    bool neutral; // a colour JPEG of grey pixels
    std::uint64_t pinned;
  };
  const Case cases[] = {
      {"colour 1 x 1", 1, 1, false, false, 0x5aaca688d4ff4ccfull},
      {"colour odd size", 45, 37, false, false, 0x58738732727cc9edull},
      {"colour several bands", 21, 149, false, false, 0x9afbda8e99304cb5ull},
      {"grey odd size", 33, 19, true, false, 0xdf84f4d9eda7c71bull},
      {"colour, bands of many rows", 3001, 1000, false, false, 0xff984a42472ff024ull},
      {"colour of grey pixels, bands of many rows", 2001, 1500, false, true, 0x3e9e76ecc5556e71ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Raster picture;
    ASSERT_TRUE(picture.Allocate(c.width, c.height, RasterFormat::Rgb24));
    Lcg rng(static_cast<std::uint64_t>(c.width * c.height));
    // The sum is at most 199 + 49 = 248 and fits a byte. For neutral pictures x / 3 is the pixel,
    // so its three channels agree: bytes 6, 7 and 8 of row 0 are each 10 + 14 = 24. The noise then
    // comes from the position, as the generator would give each channel another value.
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < 3 * c.width; ++x)
        picture.Row(y)[x] = static_cast<std::uint8_t>(((c.neutral ? x / 3 : x) * 5 + y * 3) % 200 +
                                                      (c.neutral ? (x / 3 * 7 + y) % 50 : rng.Next() % 50));
    std::vector<std::uint8_t> data;
    // The picture is encoded once, before the roads are run, so they all read the same bytes and
    // differ in the reading alone. As JPEG is lossy, the pinned hashes also depend on what this
    // encoder produces.
    ASSERT_TRUE(EncodeJpeg(picture, 90, c.grey, data));
    const std::string file = folder.File(std::string(c.name) + ".jpg");
    fixtures::WriteBytes(file, data);
    ExpectSameOnEveryRoad([&] { return Load(file); }, c.pinned);
    // A colour JPEG whose pixels are all grey is loaded as a single plane, like a true grey one.
    EXPECT_EQ(SlotImage[S].PlaneCount, c.grey || c.neutral ? 1 : 3);
  }
  EXPECT_TRUE(messages.empty());
}

} // namespace
