// TIFF files: round trips of every written number format, files in the layouts libtiff's
// own tools write (strips, tiles, planar, alpha, predictors), the read scalings and cards,
// the save road's level mapping and palettes, the DateTime tag, previews, and damaged
// files that must be refused without a crash.
#include "formats/Tiff.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "image_file_fixtures.h"

#include "crafted_files.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using fixtures::Bytes;
using fixtures::TempFolder;

namespace {

// Slot 1 holds the source images of these tests, slot 2 is the one the save road's copy must leave
// free again, and slot 4 is used for recomputed statistics. Reading into slot 3 therefore leaves
// the original in place for comparison.
constexpr int S = 3; // the slot the tests read into

// Slots, option flags, shell hooks and the batch flag are globals shared by every test in the
// program, so the fixture puts them into a known state before a test and restores them after it. A
// test that changes other global switches has to put those back itself.
class TiffTest : public ::testing::Test {
protected:
  // The hooks are reset before the two recorders go in, and the default flags are copied before
  // single options are overridden. In the other order the resets would wipe out the test's own
  // choices.
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    OptionFlags = DefaultOptionFlags;
    // Without this scaling a save uses the display levels, or the full range in a batch run. The
    // quantile test turns the option on for itself.
    OptionFlags[OptionTiffScale] = 0;
    OptionFlags[25] = 0; // no automatic gamma: levels stay predictable
    BatchRunning = false;
    // Every dialog text is recorded and answered with Ok at once, so a refused file cannot stall
    // the run. The tests count the entries as well as compare them, which catches a failure that
    // is reported twice.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    // Empty texts are recorded too, because the last status of a long write is the empty one that
    // clears the bar.
    Hooks().showStatus = [this](const std::string &text) { status.push_back(text); };
  }
  // Both recorders hold a pointer to this fixture object. They must be gone before it is
  // destroyed, or a later dialog or status call would write into dead vectors.
  void TearDown() override {
    ResetShellHooks();
    ResetAllSlots();
    OptionFlags = DefaultOptionFlags;
    BatchRunning = false;
  }

  // Dialog texts in the order they were shown. The list grows over the whole test, so loops that
  // expect exactly one message clear it before each read.
  std::vector<std::string> messages;
  std::vector<std::string> status;
  // Files written by a test go here. Loops over several cases mostly give each file its own name,
  // so that one case does not read what another wrote.
  TempFolder folder;
};

// Fills slot s with a w x h image (colour: three planes) whose pixels come from value.
void MakeImage(int s, int w, int h, bool colour, const std::function<float(int p, int x, int y)> &value) {
  FIT &img = SlotImage[static_cast<std::size_t>(s)];
  img.Width = w;
  img.Height = h;
  img.IsColor = colour;
  img.PlaneCount = colour ? 3 : 1;
  // Planes are counted from 1: a grey image uses Planes[1], a colour image Planes[1] to Planes[3].
  // The callback gets the same number, so its p starts at 1, whereas the sample index of
  // SampleValue starts at 0.
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    // Rows lie one after the other without padding: pixel (x, y) is at y * w + x, the same formula
    // that Pixel uses to read it back. In a 41 pixel wide image, (2, 1) is element 43.
    plane.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        plane[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = value(p, x, y);
  }
  // The header and the extremes are made last, once size, plane count and pixels are in the slot.
  // Tests that change pixels or stored extremes afterwards have to do so knowing that nothing here
  // runs again.
  SlotUsed[static_cast<std::size_t>(s)] = true;
  CreateBasicHeader(s);
  UpdateMinMax(s);
}

// Takes the plane number counted from 1 and checks no range, so callers test the size and plane
// count with ASSERT first. A wrong size then ends the test instead of reading past the plane.
float Pixel(int s, int p, int x, int y) {
  const FIT &img = SlotImage[static_cast<std::size_t>(s)];
  return img.Planes[static_cast<std::size_t>(p)]
                   [static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(x)];
}

// ---- Files written with libtiff in the test ----

struct TestTiffLayout {
  // The default size fits neither the strips nor the tiles evenly: 23 rows in strips of 5 leave a
  // last strip of 3, and 37 columns in tiles of 16 leave a last tile with 5 used columns. The
  // partial pieces at the edges are so tested without extra cases.
  std::uint32_t Width = 37;
  std::uint32_t Height = 23;
  std::uint16_t Samples = 3;
  std::uint16_t Bits = 16;
  std::uint16_t Format = SAMPLEFORMAT_UINT;
  std::uint16_t Photometric = PHOTOMETRIC_RGB;
  // Samples counts the alpha sample as well: RGB with alpha is Samples = 4 and ExtraSamples = 1.
  // Only the values 0 and 1 make sense, since the writer always declares one extra sample.
  std::uint16_t ExtraSamples = 0; // the last sample is unassociated alpha when 1
  std::uint32_t RowsPerStrip = 5;
  // An empty text leaves its tag out of the file altogether.
  std::string DateTime, Make, Model, Artist;
  // 0 writes no orientation tag; other values go into the tag as they are and do not change the
  // order in which the rows are written.
  int Orientation = 0;
  bool Planar = false;    // samples plane after plane
  std::uint32_t Tile = 0; // tiles of Tile x Tile pixels; 0 = strips
};

// Sample s of pixel (x, y) in a test file: distinct in every sample and position.
std::uint32_t SampleValue(int s, std::uint32_t x, std::uint32_t y, int bits) {
  // Unsigned arithmetic wraps modulo 2^32, so large products are well defined. The odd multiplier
  // spreads neighbouring positions over the high bits, which makes a swapped row, column or sample
  // show up as a wrong value.
  const std::uint32_t v = (x * 131u + y * 977u + static_cast<std::uint32_t>(s) * 7919u) * 2654435761u;
  // Smaller depths take the top bits of the same word. The 8-bit value is therefore the high byte
  // of the 16-bit value at that position, a relation the preview test relies on.
  return bits >= 32 ? v : v >> (32 - bits);
}

// Writes an interleaved file with raw samples from fill(bytes of one row, y).
bool WriteTestTiff(const std::string &name, const TestTiffLayout &layout,
                   const std::function<void(std::vector<std::uint8_t> &, std::uint32_t)> &fill) {
  // The fill callback delivers interleaved rows for every layout; the tile and planar branches
  // below pick the samples apart. They ask for the same row several times, so fill must depend on
  // y alone and overwrite the whole row.
  TIFF *tif = TIFFOpen(name.c_str(), "w");
  if (!tif)
    return false;
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, layout.Width);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, layout.Height);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, layout.Samples);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, layout.Bits);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, layout.Format);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, layout.Photometric);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, layout.Planar ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, layout.RowsPerStrip);
  // libtiff takes a count and a pointer for this tag. Here it marks one sample beyond the colour
  // samples as alpha, and the reader is expected to drop it.
  if (layout.ExtraSamples) {
    const std::uint16_t kind = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  if (layout.Orientation)
    TIFFSetField(tif, TIFFTAG_ORIENTATION, static_cast<std::uint16_t>(layout.Orientation));
  if (!layout.DateTime.empty())
    TIFFSetField(tif, TIFFTAG_DATETIME, layout.DateTime.c_str());
  if (!layout.Make.empty())
    TIFFSetField(tif, TIFFTAG_MAKE, layout.Make.c_str());
  if (!layout.Model.empty())
    TIFFSetField(tif, TIFFTAG_MODEL, layout.Model.c_str());
  if (!layout.Artist.empty())
    TIFFSetField(tif, TIFFTAG_ARTIST, layout.Artist.c_str());
  // Colour map entries are 16-bit, and 257 stretches 0..255 exactly to 0..65535. The three curves
  // differ so that exchanged channels are noticed: index 100 gives 100, 155 and 700 % 256 = 188,
  // each times 257. The 256 entries fit 8-bit indices.
  if (layout.Photometric == PHOTOMETRIC_PALETTE) {
    std::vector<std::uint16_t> r(256), g(256), b(256);
    for (int i = 0; i < 256; ++i) {
      r[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i * 257);
      g[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((255 - i) * 257);
      b[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>((i * 7 % 256) * 257);
    }
    TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data());
  }
  // The product is formed before the division by 8, which lets depths that are not whole bytes
  // work when the row as a whole is: 16 columns of 12 bits give 24 bytes.
  std::vector<std::uint8_t> row(static_cast<std::size_t>(layout.Width) * layout.Samples * layout.Bits / 8);
  bool ok = true;
  if (layout.Tile) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, layout.Tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, layout.Tile);
    // Tiles and planar rows are put together from whole bytes per sample, so these two branches
    // need a depth divisible by 8. Other depths have to take the plain strip branch at the end.
    const std::size_t bytes = static_cast<std::size_t>(layout.Bits / 8);
    const std::size_t pixelSamples = layout.Planar ? 1 : layout.Samples;
    std::vector<std::uint8_t> tile(layout.Tile * layout.Tile * pixelSamples * bytes);
    // Planar files store a complete set of tiles for each sample, hence one pass per sample.
    // Interleaved files need a single pass with s = 0, in which the innermost loop copies all
    // samples of a pixel.
    for (std::uint16_t s = 0; s < (layout.Planar ? layout.Samples : 1) && ok; ++s)
      for (std::uint32_t y0 = 0; y0 < layout.Height && ok; y0 += layout.Tile)
        for (std::uint32_t x0 = 0; x0 < layout.Width && ok; x0 += layout.Tile) {
          // Edge tiles are filled just partly. Clearing the buffer keeps pixels of the previous
          // tile out of the part that lies beyond the image.
          std::fill(tile.begin(), tile.end(), std::uint8_t{0});
          for (std::uint32_t k = 0; k < layout.Tile && y0 + k < layout.Height; ++k) {
            fill(row, y0 + k);
            // The source offset counts all samples of the interleaved row, the target offset only
            // those the tile holds. For 16-bit planar RGB with x0 = 32, j = 4 and s = 2, the
            // source is byte (36 * 3 + 2) * 2 = 220, and the target in the first tile row is byte
            // 8.
            for (std::uint32_t j = 0; j < layout.Tile && x0 + j < layout.Width; ++j)
              for (std::size_t c = 0; c < pixelSamples; ++c)
                std::memcpy(tile.data() + ((k * layout.Tile + j) * pixelSamples + c) * bytes,
                            row.data() + ((x0 + j) * layout.Samples + (layout.Planar ? s : c)) * bytes, bytes);
          }
          // TIFFWriteTile returns a byte count or -1, unlike TIFFWriteScanline, whose success
          // value is 1. The tests for success differ for that reason.
          ok = TIFFWriteTile(tif, tile.data(), x0, y0, 0, s) > 0;
        }
    // Closing writes the pending directory and frees the handle, so each way out of this function
    // after the open passes through TIFFClose, including the one after a failed write.
    TIFFClose(tif);
    return ok;
  }
  if (layout.Planar) {
    // The interleaved rows of fill, written one sample plane after the other.
    const std::size_t bytes = static_cast<std::size_t>(layout.Bits / 8);
    std::vector<std::uint8_t> planeRow(static_cast<std::size_t>(layout.Width) * bytes);
    // The plane is the outer loop, so all rows of one sample are written before the next sample
    // begins. Each row is generated again for every plane, and one sample out of each pixel is
    // picked from it.
    for (std::uint16_t s = 0; s < layout.Samples && ok; ++s)
      for (std::uint32_t y = 0; y < layout.Height && ok; ++y) {
        fill(row, y);
        for (std::uint32_t x = 0; x < layout.Width; ++x)
          std::memcpy(planeRow.data() + x * bytes, row.data() + (x * layout.Samples + s) * bytes, bytes);
        ok = TIFFWriteScanline(tif, planeRow.data(), y, s) == 1;
      }
    TIFFClose(tif);
    return ok;
  }
  // Interleaved rows go out as they are, from top to bottom. This is the one branch that never
  // looks at single samples, and so the one that also takes 12-bit data.
  for (std::uint32_t y = 0; y < layout.Height && ok; ++y) {
    fill(row, y);
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  TIFFClose(tif);
  return ok;
}

// Rows of SampleValue samples for 8, 16 or 32-bit integer files.
void FillSamples(const TestTiffLayout &layout, std::vector<std::uint8_t> &row, std::uint32_t y) {
  // Samples are stored in the machine's own byte order, which is what libtiff expects from its
  // callers. The index i counts samples, not bytes, and is scaled by the sample size at each
  // store.
  for (std::uint32_t x = 0; x < layout.Width; ++x)
    for (int s = 0; s < layout.Samples; ++s) {
      const std::size_t i = static_cast<std::size_t>(x) * layout.Samples + static_cast<std::size_t>(s);
      const std::uint32_t v = SampleValue(s, x, y, layout.Bits);
      if (layout.Bits == 8) {
        row[i] = static_cast<std::uint8_t>(v);
      } else if (layout.Bits == 16) {
        // The row is a byte vector, so wider samples are copied in with memcpy instead of being
        // written through a cast pointer, which would break the aliasing rules.
        const auto w = static_cast<std::uint16_t>(v);
        std::memcpy(row.data() + 2 * i, &w, 2);
      } else {
        std::memcpy(row.data() + 4 * i, &v, 4);
      }
    }
}

// The layout is captured by reference, which is enough because WriteTestTiff calls the lambda only
// while it runs itself.
bool WriteSampleTiff(const std::string &name, const TestTiffLayout &layout) {
  return WriteTestTiff(name, layout,
                       [&](std::vector<std::uint8_t> &row, std::uint32_t y) { FillSamples(layout, row, y); });
}

// Expected plane value of a deep (16/32-bit integer) sample as the reader defines it.
float ExpectedDeep(int s, std::uint32_t x, std::uint32_t y, int bits) {
  // A 16-bit value is exact in a float. A 32-bit value is rounded once on conversion and then
  // scaled by a power of two, which adds no further rounding, so the tests can compare for
  // equality: 0x80000000 becomes 32768.
  const std::uint32_t v = SampleValue(s, x, y, bits);
  return bits == 16 ? static_cast<float>(v) : static_cast<float>(v) * (1.0f / 65536.0f);
}

// Returns 0 when the command succeeded. Its output is thrown away, and the redirection needs a
// POSIX shell.
int RunTool(const std::string &command) {
  return std::system((command + " >/dev/null 2>&1").c_str());
}

// File names made from case names contain spaces, as in "rgb16 planar.tif", and would fall apart
// into several arguments without the quotes. The path itself must not contain a single quote.
std::string Shell(const std::string &path) {
  return "'" + path + "'";
}

// ---- Round trips of every written format ----

TEST_F(TiffTest, RoundTripsEveryNumberFormatWithAndWithoutDeflate) {
  struct Case {
    const char *name;
    // The number WriteTiff takes for the format: 1 is 16-bit integer, 2 is 32-bit integer and 3 is
    // 32-bit float.
    int sampleType;
    bool compressed;
    bool colour;
  };
  const Case cases[] = {
      {"16-bit grey", 1, false, false}, {"16-bit grey deflate", 1, true, false},
      {"16-bit rgb", 1, false, true},   {"16-bit rgb deflate", 1, true, true},
      {"32-bit grey", 2, false, false}, {"32-bit rgb deflate", 2, true, true},
      {"float grey", 3, false, false},  {"float rgb deflate", 3, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    // Whole numbers 0..65535 with no-data pixels on the diagonal.
    MakeImage(1, 41, 29, c.colour, [](int p, int x, int y) {
      // The terms reach beyond 65535 at the right side of the image and wrap there, so the values
      // cover the range and each plane has its own pattern. Plane 1 at (1, 0), for example, holds
      // 1601 + 5003 = 6604.
      return x == y ? NoData : static_cast<float>((x * 1601 + y * 37 + p * 5003) % 65536);
    });
    const std::string name = folder.File(std::string(c.name) + ".tif");
    std::string error;
    // black 0, white 65535: 16-bit keeps the values; 32-bit stores v * 65537 and reads
    // v * 65537 / 65536; float stores v / 65535 and reads v * 65536 / 65535.
    ASSERT_TRUE(WriteTiff(1, c.sampleType, c.compressed, 0, 65535, name, error)) << error;
    // The file is read into another slot than the one it came from, so both images are there for
    // the comparison below.
    ASSERT_TRUE(ReadTiff(S, name));
    const FIT &img = SlotImage[S];
    ASSERT_EQ(img.Width, 41);
    ASSERT_EQ(img.Height, 29);
    ASSERT_EQ(img.IsColor, c.colour);
    ASSERT_EQ(img.PlaneCount, c.colour ? 3 : 1);
    for (int p = 1; p <= img.PlaneCount; ++p)
      for (int y = 0; y < 29; ++y)
        for (int x = 0; x < 41; ++x) {
          const double v = Pixel(1, p, x, y);
          // The expected value repeats the conversions of writer and reader, with the casts to
          // float at the same steps, because the comparison is exact. A no-data pixel becomes 0 in
          // integer files but is scaled like any number in float files. 6604 comes back as 6604
          // from 16-bit and as about 6604.1008 from the other two.
          double expected = 0;
          if (!IsValid(static_cast<float>(v)))
            expected = c.sampleType == 3 ? static_cast<float>(static_cast<float>(v / 65535.0) * 65536.0f) : 0.0;
          else if (c.sampleType == 1)
            expected = v;
          else if (c.sampleType == 2)
            expected = static_cast<float>(static_cast<double>(static_cast<std::uint32_t>(v * 65537.0)) / 65536.0);
          else
            expected = static_cast<float>(static_cast<float>(v / 65535.0) * 65536.0f);
          ASSERT_EQ(Pixel(S, p, x, y), static_cast<float>(expected)) << p << " " << x << " " << y;
        }
    EXPECT_TRUE(messages.empty());
  }
}

// The display statistics of a read come from the values counted as the rows arrive; they
// are what the reset for the full scale and a count of the planes give.
TEST_F(TiffTest, ReadStatisticsEqualTheSeparateSteps) {
  struct Case {
    const char *name;
    int sampleType;
    bool colour;
  };
  const Case cases[] = {{"16-bit grey", 1, false}, {"16-bit rgb", 1, true}, {"32-bit grey", 2, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    // Columns below 20 stay under 3000 while the others reach up to 40000, so the histogram has a
    // dense low part and a long thin one.
    MakeImage(1, 53, 31, c.colour, [](int p, int x, int y) {
      return static_cast<float>((x * 37 + y * y * 11 + p * 999) % (x < 20 ? 3000 : 40000));
    });
    const std::string name = folder.File(std::string(c.name) + ".tif");
    std::string error;
    ASSERT_TRUE(WriteTiff(1, c.sampleType, false, 0, 65535, name, error)) << error;
    ASSERT_TRUE(ReadTiff(S, name));
    // Slot 4 gets the pixels just read, and its statistics are then computed step by step through
    // the public functions. Slot 3 must already have the same results from the read alone.
    SlotImage[4] = SlotImage[S];
    SlotUsed[4] = true;
    SlotFileName[4] = SlotFileName[S];
    // 16-bit files get the fixed full scale of 65535, while 32-bit files get levels derived from
    // their extremes. The reference has to follow the same choice as the reader.
    if (c.sampleType == 1) {
      ResetDisplaySettings(4, 65535);
    } else {
      UpdateMinMax(4);
      AutoLevels(4, false);
    }
    ComputeHistogram(4, false, false);
    // The record is compared as raw bytes, so its histograms and any field added later are covered
    // as well. Both ways of filling it must then set that field alike.
    EXPECT_EQ(std::memcmp(&DisplaySettings[S], &DisplaySettings[4], sizeof(TDisplaySettings)), 0);
    EXPECT_EQ(SlotImage[S].PlaneMin, SlotImage[4].PlaneMin);
    EXPECT_EQ(SlotImage[S].PlaneMax, SlotImage[4].PlaneMax);
  }
}

// The automatic gamma of a 16-bit file reads the file's own histogram, not the one the
// slot kept from the image it held before.
TEST_F(TiffTest, AutomaticGammaDoesNotDependOnTheSlotsLastImage) {
  // SetUp turned this option off; here the automatic gamma is the subject. It must be on before
  // the first read, since the gamma is chosen during the read.
  OptionFlags[25] = 1;
  MakeImage(1, 64, 48, false, [](int, int x, int y) { return static_cast<float>((x * y * 97) % 9000 + 100); });
  const std::string name = folder.File("gamma.tif");
  std::string error;
  ASSERT_TRUE(WriteTiff(1, 1, false, 0, 65535, name, error)) << error;
  ASSERT_TRUE(ReadTiff(S, name));
  // The gamma of a read into a slot that held nothing is the value the second read has to
  // reproduce.
  const float fresh = DisplaySettings[S].Channels[0].Gamma;
  // The same slot after another image: its histogram is left in the record.
  DisplaySettings[S].Histogram[1].fill(0);
  // One huge peak in an otherwise empty histogram is far from the image's own distribution. Should
  // the next read take its gamma from this leftover, the result would be based on level 400 alone.
  DisplaySettings[S].Histogram[1][400] = 1000000;
  ReleaseSlot(S);
  ASSERT_TRUE(ReadTiff(S, name));
  EXPECT_EQ(DisplaySettings[S].Channels[0].Gamma, fresh);
  // The second check ties the stored gamma to what AutoGamma gives once the read is complete. The
  // first one alone would also accept a gamma that was wrong in the same way both times.
  EXPECT_EQ(DisplaySettings[S].Channels[0].Gamma,
            AutoGamma(S, DisplaySettings[S].RangeHigh, DisplaySettings[S].RangeLow));
}

// The file is opened with libtiff directly instead of with ReadTiff, so the tags are checked
// independently of the program's own reader.
TEST_F(TiffTest, WrittenTagsNameTheFormatAndTheProgram) {
  MakeImage(1, 5, 4, true, [](int, int x, int) { return static_cast<float>(x); });
  SetHeaderValue(1, "AUTHOR", "A. Nonymous", 0, false, false, false);
  InsertHeaderCard(1, "DATE-OBS= '2005-03-14T22:10:05.25'");
  const std::string name = folder.File("tags.tif");
  std::string error;
  ASSERT_TRUE(WriteTiff(1, 3, true, 0, 1, name, error)) << error;
  TIFF *tif = TIFFOpen(name.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint16_t bits = 0, samples = 0, format = 0, compression = 0, photometric = 0, planar = 0;
  // These pointers refer to memory owned by the TIFF handle. They are valid until TIFFClose, which
  // is why the close comes after the last text comparison. Starting from null and 0 lets an absent
  // tag fail the checks.
  char *software = nullptr, *dateTime = nullptr, *artist = nullptr;
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetField(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_SOFTWARE, &software);
  TIFFGetField(tif, TIFFTAG_DATETIME, &dateTime);
  TIFFGetField(tif, TIFFTAG_ARTIST, &artist);
  EXPECT_EQ(bits, 32);
  EXPECT_EQ(samples, 3);
  EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
  EXPECT_EQ(compression, 32946);
  EXPECT_EQ(photometric, PHOTOMETRIC_RGB);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
  ASSERT_NE(software, nullptr);
  // rfind with start position 0 can match at the very beginning only, so this is a test for a
  // prefix; the text after it may change freely.
  EXPECT_EQ(std::string(software).rfind("Quenlith ", 0), 0u);
  EXPECT_NE(std::string(software).find("  + LIBTIFF"), std::string::npos);
  ASSERT_NE(dateTime, nullptr);
  // The TIFF tag has whole seconds, so the fraction .25 of the card is cut off. Dashes become
  // colons and the T becomes a space.
  EXPECT_STREQ(dateTime, "2005:03:14 22:10:05");
  ASSERT_NE(artist, nullptr);
  EXPECT_STREQ(artist, "A. Nonymous");
  TIFFClose(tif);
}

// The time may stand in the date card itself or in a card of its own, and two-digit years are
// placed in a century: 85 becomes 1985 and 05 becomes 2005. A time without any date gives an empty
// text.
TEST_F(TiffTest, DateTimeTagFromTheHeaderCards) {
  struct Case {
    const char *name;
    std::vector<std::string> cards;
    const char *expected;
  };
  const Case cases[] = {
      {"fits date with fraction", {"DATE-OBS= '2005-03-14T22:10:05.25'"}, "2005:03:14 22:10:05"},
      {"dd/mm/yy with TIME", {"DATE    = '14/03/05'", "TIME    = '22:10:05'"}, "2005:03:14 22:10:05"},
      {"dd/mm/yy of the last century", {"DATE    = '14/03/85'", "TIME    = '01:02:03'"}, "1985:03:14 01:02:03"},
      {"dd/mm/yyyy with UT", {"DATE    = '14/03/1999'", "UT      = '01:02:03'"}, "1999:03:14 01:02:03"},
      {"date with TIME-OBS", {"DATE-OBS= '2005-03-14'", "TIME-OBS= '22:10:05'"}, "2005:03:14 22:10:05"},
      {"DATE-OBS before DATE", {"DATE    = '2001-01-01'", "DATE-OBS= '2005-03-14T22:10:05'"}, "2005:03:14 22:10:05"},
      {"time with fraction", {"DATE-OBS= '2005-03-14'", "TIME-OBS= '22:10:05.123'"}, "2005:03:14 22:10:05"},
      {"no date card", {"TIME-OBS= '22:10:05'"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    // The image is there for its basic header, into which the case's cards are inserted; its
    // pixels play no part.
    MakeImage(1, 2, 2, false, [](int, int, int) { return 1.0f; });
    for (const std::string &card : c.cards)
      InsertHeaderCard(1, card);
    EXPECT_EQ(TiffDateTimeText(1), c.expected);
  }
}

TEST_F(TiffTest, StatusBarShowsThePercentageOfLongWrites) {
  // 1000 columns of 16-bit grey: 32 rows a strip, 705 rows give 23 strips.
  MakeImage(1, 1000, 705, false, [](int, int x, int) { return static_cast<float>(x); });
  std::string error;
  ASSERT_TRUE(WriteTiff(1, 1, false, 0, 65535, folder.File("long.tif"), error));
  // 705 rows in strips of 32 are 22 full strips and one with a single row, so 23 percentages are
  // shown, followed by one empty text that clears the bar.
  ASSERT_EQ(status.size(), 24u);
  EXPECT_EQ(status.front(), "  0 %");
  // The second strip starts at row 32, and 3200 / 705 is 4 in whole numbers, padded to three
  // places: "  4 %".
  EXPECT_EQ(status[1], "  " + std::to_string(32 * 100 / 705) + " %");
  EXPECT_EQ(status.back(), "");
  status.clear();
  // The earlier texts are cleared first, so that an empty list proves that 20 strips show no
  // progress at all. Together the two writes place the limit between 20 and 23 strips.
  MakeImage(1, 1000, 640, false, [](int, int x, int) { return static_cast<float>(x); }); // 20 strips
  ASSERT_TRUE(WriteTiff(1, 1, false, 0, 65535, folder.File("short.tif"), error));
  EXPECT_TRUE(status.empty());
}

// A write must either replace the whole target or leave it alone. The name with an umlaut and
// spaces also checks that such paths survive the writing, the replacing and the reading.
TEST_F(TiffTest, WritesReplaceTheTargetOnlyWhenComplete) {
  MakeImage(1, 3, 3, false, [](int, int x, int y) { return static_cast<float>(x + 3 * y); });
  const std::string target = folder.File("Bild mit Ümlaut und Leerzeichen.tif");
  // Three bytes that are no TIFF stand for an older file. If they were still there after the
  // write, the read below would fail.
  fixtures::WriteBytes(target, Bytes{'o', 'l', 'd'});
  std::string error;
  ASSERT_TRUE(WriteTiff(1, 1, false, 0, 65535, target, error));
  ASSERT_TRUE(ReadTiff(S, target));
  EXPECT_EQ(Pixel(S, 1, 2, 2), 8.0f);
  EXPECT_EQ(SlotFileName[S], target);
  // Only the target is left in the folder: no temporary file stays behind.
  int files = 0;
  for (const auto &entry : std::filesystem::directory_iterator(folder.Path()))
    files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);

  // A slot without planes fails and leaves the old file as it was.
  fixtures::WriteBytes(target, Bytes{'o', 'l', 'd'});
  // The slot still claims a 3 x 3 image with one plane, but the plane holds no pixels. The writer
  // has to notice this from the plane itself, and the message is the one for a failed write.
  SlotImage[1].Planes[1].clear();
  EXPECT_FALSE(WriteTiff(1, 1, false, 0, 65535, target, error));
  EXPECT_EQ(error, "Failed to write '" + target + "'");
  EXPECT_EQ(fixtures::ReadBytes(target), (Bytes{'o', 'l', 'd'}));

  // The folder does not exist, so the file cannot even be created. That has its own message,
  // distinct from the one for a write that fails later. The image is made anew because its plane
  // was emptied above.
  const std::string nowhere = folder.File("missing/x.tif");
  MakeImage(1, 3, 3, false, [](int, int, int) { return 1.0f; });
  EXPECT_FALSE(WriteTiff(1, 1, false, 0, 65535, nowhere, error));
  EXPECT_EQ(error, "Unable to create file '" + nowhere + "'");
}

// ---- Reading ----

TEST_F(TiffTest, FloatFilesScaleToTheSixteenBitRangeAndSayBitpixMinus32) {
  // Floats are scaled by 65536, not 65535: 0.25 becomes 16384 and 1.0 becomes 65536. NaN is turned
  // into the program's no-data value.
  TestTiffLayout layout;
  layout.Samples = 1;
  layout.Bits = 32;
  layout.Format = SAMPLEFORMAT_IEEEFP;
  layout.Photometric = PHOTOMETRIC_MINISBLACK;
  layout.Width = 4;
  layout.Height = 1;
  const float values[4] = {0.0f, 0.25f, 1.0f, std::nanf("")};
  const std::string name = folder.File("float.tif");
  // Four floats are exactly the 16 bytes of the one row, so the copy fills the buffer without
  // going over its end.
  ASSERT_TRUE(WriteTestTiff(name, layout, [&](std::vector<std::uint8_t> &row, std::uint32_t) {
    std::memcpy(row.data(), values, sizeof values);
  }));
  ASSERT_TRUE(ReadTiff(S, name));
  EXPECT_EQ(Pixel(S, 1, 0, 0), 0.0f);
  EXPECT_EQ(Pixel(S, 1, 1, 0), 16384.0f);
  EXPECT_EQ(Pixel(S, 1, 2, 0), 65536.0f);
  EXPECT_EQ(Pixel(S, 1, 3, 0), NoData);
  // The header lists count from 0, so this is the second card. It tells the depth of the file that
  // was read, negative for floating point as FITS prescribes.
  EXPECT_EQ(SlotHeader[S][1], "BITPIX  =                  -32");
  EXPECT_TRUE(SlotUsed[S]);
  EXPECT_FALSE(SlotImage[S].Derived);
}

// One TIFF date is split into two cards and its colons become dashes in the date part, while maker
// and model are joined by a space. The artist has an apostrophe because FITS strings write it
// doubled, and it must come back single.
TEST_F(TiffTest, CardsFromTheFileTags) {
  TestTiffLayout layout;
  layout.Bits = 32;
  layout.DateTime = "2006:08:14 21:05:30";
  layout.Make = "Maker";
  layout.Model = "Model 7";
  layout.Artist = "Jane O'Hara";
  const std::string name = folder.File("cards.tif");
  ASSERT_TRUE(WriteSampleTiff(name, layout));
  ASSERT_TRUE(ReadTiff(S, name));
  EXPECT_EQ(SlotHeader[S][1], "BITPIX  =                   32");
  EXPECT_EQ(GetHeaderValue(S, "DATE-OBS"), "2006-08-14");
  EXPECT_EQ(GetHeaderValue(S, "TIME-OBS"), "21:05:30");
  EXPECT_EQ(GetHeaderValue(S, "INSTRUME"), "Maker Model 7");
  EXPECT_EQ(GetHeaderValue(S, "AUTHOR"), "Jane O'Hara");
  EXPECT_EQ(GetHeaderValue(S, "NAXIS3", true), "3");
  EXPECT_EQ(SlotImage[S].Planes[1][0], ExpectedDeep(0, 0, 0, 32));
}

// The three values are the two limits and -1. Read as unsigned, -32768 would become 32768 and -1
// would become 65535, so a lost sign cannot pass unnoticed.
TEST_F(TiffTest, SignedSamplesKeepTheirSign) {
  TestTiffLayout layout;
  layout.Samples = 1;
  layout.Photometric = PHOTOMETRIC_MINISBLACK;
  layout.Format = SAMPLEFORMAT_INT;
  layout.Width = 3;
  layout.Height = 1;
  const std::int16_t values[3] = {-32768, -1, 32767};
  const std::string name = folder.File("signed.tif");
  ASSERT_TRUE(WriteTestTiff(name, layout, [&](std::vector<std::uint8_t> &row, std::uint32_t) {
    std::memcpy(row.data(), values, sizeof values);
  }));
  ASSERT_TRUE(ReadTiff(S, name));
  EXPECT_EQ(Pixel(S, 1, 0, 0), -32768.0f);
  EXPECT_EQ(Pixel(S, 1, 1, 0), -1.0f);
  EXPECT_EQ(Pixel(S, 1, 2, 0), 32767.0f);
}

// The layouts libtiff's own tools write, made from one base file by tiffcp.
TEST_F(TiffTest, ReadsFilesInEveryLayoutThatTiffcpWrites) {
  // The layouts below come from an outside program. Its absence fails the test with a clear
  // message; skipping it quietly would hide that the layouts were not tested.
  ASSERT_EQ(RunTool("command -v tiffcp"), 0) << "tiffcp (libtiff-tools) is missing";
  struct Base {
    const char *name;
    TestTiffLayout layout;
  };
  // tiffcp changes the planar layout of 8-bit files only, and scrambles the planes of
  // deeper planar files whenever tiles are involved (libtiff 4.5): the planar bases
  // (strips and tiles) are written here; tiffcp makes the variants of planar strips.
  std::vector<Base> bases;
  {
    TestTiffLayout rgb16;
    TestTiffLayout rgba16 = rgb16;
    rgba16.Samples = 4;
    rgba16.ExtraSamples = 1;
    TestTiffLayout greyAlpha32 = rgb16;
    greyAlpha32.Samples = 2;
    greyAlpha32.ExtraSamples = 1;
    // With 32 bits and alpha, this base covers two things at once: the scaling of deep integers by
    // 1/65536 and an alpha sample that directly follows a single grey one.
    greyAlpha32.Bits = 32;
    greyAlpha32.Photometric = PHOTOMETRIC_MINISBLACK;
    TestTiffLayout grey16 = rgb16;
    grey16.Samples = 1;
    grey16.Photometric = PHOTOMETRIC_MINISBLACK;
    // Each of the three layouts is added interleaved, as planar strips and as planar tiles. With
    // the plain grey base below that makes ten bases. The names are compared as std::string, so
    // the text counts and not the pointer.
    for (const Base &b : {Base{"rgb16", rgb16}, Base{"rgba16", rgba16}, Base{"greyalpha32", greyAlpha32}}) {
      bases.push_back(b);
      Base planar{b.name == std::string("rgb16")    ? "rgb16 planar"
                  : b.name == std::string("rgba16") ? "rgba16 planar"
                                                    : "greyalpha32 planar",
                  b.layout};
      planar.layout.Planar = true;
      bases.push_back(planar);
      Base tiled{b.name == std::string("rgb16")    ? "rgb16 planar tiles"
                 : b.name == std::string("rgba16") ? "rgba16 planar tiles"
                                                   : "greyalpha32 planar tiles",
                 planar.layout};
      tiled.layout.Tile = 16;
      bases.push_back(tiled);
    }
    bases.push_back({"grey16", grey16});
  }
  // A null pointer means that the base is read directly, an empty string that tiffcp copies it
  // without options. The two must stay distinct, since the code below tests the pointer and not
  // the text.
  const char *variants[][2] = {
      {"as written", nullptr}, // the base itself
      {"copied", ""},
      {"tiles", "-t -w 16 -l 16"},
      {"one row strips", "-r 1"},
      {"deflate with predictor", "-c zip:2 -r 7"},
      {"lzw with predictor", "-c lzw:2"},
      {"packbits tiles", "-c packbits -t -w 32 -l 16"},
      {"big-endian", "-B"},
  };
  for (const Base &b : bases) {
    const std::string base = folder.File(std::string(b.name) + ".tif");
    ASSERT_TRUE(WriteSampleTiff(base, b.layout));
    // The number of planes the reader makes, not the samples in the file: four samples give three
    // planes and two give one, because alpha is left out.
    const int used = b.layout.Samples > 2 ? 3 : 1;
    for (const auto &v : variants) {
      // Planar tiles are read just as written here, and planar strips skip the two variants with
      // -t. That leaves 8 variants for each of the four interleaved bases, 6 for each of the
      // planar strip files and 1 for each planar tile file, 53 reads in all.
      if (v[1] && b.layout.Planar && (b.layout.Tile || std::string(v[1]).find("-t") != std::string::npos))
        continue;
      SCOPED_TRACE(std::string(b.name) + ", " + v[0]);
      const std::string copy = v[1] ? folder.File(std::string(b.name) + " " + v[0] + ".tif") : base;
      if (v[1]) {
        ASSERT_EQ(RunTool("tiffcp " + std::string(v[1]) + " " + Shell(base) + " " + Shell(copy)), 0);
      }
      ASSERT_TRUE(ReadTiff(S, copy)) << (messages.empty() ? "" : messages.back());
      const FIT &img = SlotImage[S];
      ASSERT_EQ(img.PlaneCount, used);
      // Each variant is compared with the values computed from SampleValue, not with the read of
      // the base, so an error common to all layouts is found too.
      for (int p = 0; p < used; ++p)
        for (std::uint32_t y = 0; y < b.layout.Height; ++y)
          for (std::uint32_t x = 0; x < b.layout.Width; ++x)
            ASSERT_EQ(Pixel(S, p + 1, static_cast<int>(x), static_cast<int>(y)), ExpectedDeep(p, x, y, b.layout.Bits))
                << "plane " << p + 1 << " at " << x << "," << y;
    }
  }
  EXPECT_TRUE(messages.empty());
}

// 8-bit samples keep their values 0..255 and are not stretched to 16 bits. Palette files come in
// as colour, with the three planes taken from the colour map that WriteTestTiff stored.
TEST_F(TiffTest, EightBitFilesArriveThroughTheirRgbaRendering) {
  ASSERT_EQ(RunTool("command -v tiffcp"), 0) << "tiffcp (libtiff-tools) is missing";
  TestTiffLayout rgb8;
  rgb8.Bits = 8;
  TestTiffLayout grey8 = rgb8;
  grey8.Samples = 1;
  grey8.Photometric = PHOTOMETRIC_MINISBLACK;
  TestTiffLayout palette8 = grey8;
  palette8.Photometric = PHOTOMETRIC_PALETTE;
  struct Case {
    const char *name;
    TestTiffLayout layout;
    const char *tiffcp;
  };
  const Case cases[] = {{"rgb", rgb8, ""},
                        {"rgb tiles", rgb8, "-t -w 16 -l 16"},
                        {"rgb planar", rgb8, "-p separate"},
                        {"grey", grey8, "-c zip"},
                        {"palette", palette8, ""}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string base = folder.File(std::string(c.name) + " base.tif");
    const std::string file = folder.File(std::string(c.name) + ".tif");
    ASSERT_TRUE(WriteSampleTiff(base, c.layout));
    // Even the cases without options pass through tiffcp, so the files that are read here were all
    // written by the outside program.
    ASSERT_EQ(RunTool("tiffcp " + std::string(c.tiffcp) + " " + Shell(base) + " " + Shell(file)), 0);
    ASSERT_TRUE(ReadTiff(S, file));
    const bool palette = c.layout.Photometric == PHOTOMETRIC_PALETTE;
    const bool colour = c.layout.Samples == 3 || palette;
    ASSERT_EQ(SlotImage[S].IsColor, colour);
    for (std::uint32_t y = 0; y < c.layout.Height; ++y)
      for (std::uint32_t x = 0; x < c.layout.Width; ++x) {
        // For a palette file the sample is an index into the colour map. The three expected planes
        // undo the factor 257 of the map: index 10 must give 10, 245 and 70.
        const std::uint32_t i = SampleValue(0, x, y, 8);
        if (palette) {
          ASSERT_EQ(Pixel(S, 1, static_cast<int>(x), static_cast<int>(y)), static_cast<float>(i));
          ASSERT_EQ(Pixel(S, 2, static_cast<int>(x), static_cast<int>(y)), static_cast<float>(255 - i));
          ASSERT_EQ(Pixel(S, 3, static_cast<int>(x), static_cast<int>(y)), static_cast<float>(i * 7 % 256));
        } else {
          for (int p = 0; p < (colour ? 3 : 1); ++p)
            ASSERT_EQ(Pixel(S, p + 1, static_cast<int>(x), static_cast<int>(y)),
                      static_cast<float>(SampleValue(p, x, y, 8)));
        }
      }
    EXPECT_EQ(DisplaySettings[S].Channels[0].White, 255.0f);
  }
}

// The format counts together with the depth: 16 bits are accepted as integers but refused as
// float, and 32 bits are refused as complex. All of them end in the same message.
TEST_F(TiffTest, UnsupportedDepthsAndFormatsAreRefusedWithTheirMessage) {
  struct Case {
    const char *name;
    std::uint16_t bits;
    std::uint16_t format;
  };
  const Case cases[] = {{"12-bit", 12, SAMPLEFORMAT_UINT},          {"24-bit", 24, SAMPLEFORMAT_UINT},
                        {"64-bit float", 64, SAMPLEFORMAT_IEEEFP},  {"16-bit float", 16, SAMPLEFORMAT_IEEEFP},
                        {"sample format 4", 16, SAMPLEFORMAT_VOID}, {"complex", 32, SAMPLEFORMAT_COMPLEXINT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TestTiffLayout layout;
    layout.Samples = 1;
    layout.Photometric = PHOTOMETRIC_MINISBLACK;
    layout.Bits = c.bits;
    layout.Format = c.format;
    // 16 columns keep the 12-bit row at a whole number of bytes, 24, as WriteTestTiff needs for
    // its row buffer.
    layout.Width = 16;
    layout.Height = 4;
    const std::string name = folder.File(std::string(c.name) + ".tif");
    ASSERT_TRUE(WriteTestTiff(name, layout, [](std::vector<std::uint8_t> &row, std::uint32_t) {
      std::fill(row.begin(), row.end(), std::uint8_t{7});
    }));
    messages.clear();
    // The slot is made to look occupied before the read. A refused file must leave it free and
    // without pixels, not with the earlier image still in it.
    SlotUsed[S] = true;
    SlotImage[S].Planes[1].assign(4, 1.0f);
    EXPECT_FALSE(ReadTiff(S, name));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Not supported sampleformat: '" + name + "'");
    EXPECT_FALSE(SlotUsed[S]);
    EXPECT_TRUE(SlotImage[S].Planes[1].empty());
  }
}

TEST_F(TiffTest, AShortStripIsAFailedRead) {
  const std::string name = folder.File("short strip.tif");
  TIFF *tif = TIFFOpen(name.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  // TIFFSetField takes variable arguments and reads each with the type of its tag. The sizes are
  // 32-bit unsigned, hence the u suffix.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 8u);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 8u);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 4u);
  std::vector<std::uint8_t> data(64, 9);
  // A raw write stores the bytes as given and does not check them against the strip size. A full
  // strip is 8 columns * 2 bytes * 4 rows = 64 bytes; the second one holds just two and a half
  // rows.
  ASSERT_EQ(TIFFWriteRawStrip(tif, 0, data.data(), 64), 64);
  ASSERT_EQ(TIFFWriteRawStrip(tif, 1, data.data(), 40), 40); // needs 64
  TIFFClose(tif);
  EXPECT_FALSE(ReadTiff(S, name));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Failed to read '" + name + "'");
  EXPECT_FALSE(SlotUsed[S]);
}

TEST_F(TiffTest, ADamagedStripOrTileOfAnEightBitFileIsAFailedRead) {
  // 8-bit files go through libtiff's RGBA rendering, which left damaged strips as holes.
  for (bool tiled : {false, true}) {
    SCOPED_TRACE(tiled ? "tiles" : "strips");
    const std::string name = folder.File(tiled ? "damaged tile.tif" : "damaged strip.tif");
    TIFF *tif = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 64u);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 64u);
    // Tiles are written as RGB and strips as grey, so the two passes also differ in the number of
    // samples.
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, tiled ? 3 : 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, tiled ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
    if (tiled) {
      TIFFSetField(tif, TIFFTAG_TILEWIDTH, 32u);
      TIFFSetField(tif, TIFFTAG_TILELENGTH, 32u);
    } else {
      TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16u);
    }
    // Both layouts cut the 64 x 64 image into four pieces: tiles of 32 * 32 * 3 = 3072 bytes or
    // strips of 64 * 16 = 1024 bytes. The loop below writes these four, and the damage then hits
    // the third.
    const std::size_t pieceBytes = tiled ? 32 * 32 * 3 : 64 * 16;
    std::vector<std::uint8_t> piece(pieceBytes);
    for (std::size_t i = 0; i < piece.size(); ++i)
      piece[i] = static_cast<std::uint8_t>(i * 13);
    for (std::uint32_t k = 0; k < 4; ++k) {
      const auto n = static_cast<tmsize_t>(pieceBytes);
      ASSERT_EQ(tiled ? TIFFWriteEncodedTile(tif, k, piece.data(), n) : TIFFWriteEncodedStrip(tif, k, piece.data(), n),
                n);
    }
    TIFFClose(tif);
    // The third piece's deflate data become garbage.
    tif = TIFFOpen(name.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // The offset array belongs to the TIFF handle, so the one value needed is copied out before
    // the file is closed.
    const std::uint64_t *offsets = nullptr;
    ASSERT_EQ(TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets), 1);
    const std::uint64_t at = offsets[2];
    TIFFClose(tif);
    Bytes file = fixtures::ReadBytes(name);
    // Overwriting the first bytes of the piece ruins the header of its deflate stream, so the
    // decoder fails there with certainty. The directory and the other three pieces stay intact,
    // which makes this a test of a single bad piece.
    for (std::size_t i = at; i < at + 8 && i < file.size(); ++i)
      file[i] = 0xFF;
    fixtures::WriteBytes(name, file);

    messages.clear();
    EXPECT_FALSE(ReadTiff(S, name));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Failed to read '" + name + "'");
    EXPECT_FALSE(SlotUsed[S]);
    // Starting at -1 shows that the failed preview really sets the size to 0 and does not merely
    // leave the variables alone.
    int w = -1, h = -1;
    Raster preview;
    EXPECT_FALSE(ReadTiffThumbnail(280, 186, name, w, h, preview));
    EXPECT_EQ(w, 0);
  }
}

// 100000 * 100000 pixels exceed 2^31. The other two have 1.6 billion pixels, below that limit, but
// would need 6.4 GB as floats and 3.2 GB as file samples, while the file holds 100 bytes. Deflate
// reaches about 1000 to 1, so those bytes could not give more than some 100 KB.
TEST_F(TiffTest, AbsurdSizesAreRefusedBeforeAnyAllocation) {
  struct Case {
    const char *name;
    std::uint32_t width, height;
    std::uint16_t compression;
  };
  // Planes beyond 32-bit addressing, and 6.4 GB of planes behind a few encoded bytes.
  const Case cases[] = {{"over 2^31 pixels", 100000, 100000, COMPRESSION_NONE},
                        {"deflate far beyond its ratio", 40000, 40000, COMPRESSION_ADOBE_DEFLATE},
                        {"uncompressed beyond the file", 40000, 40000, COMPRESSION_NONE}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder.File(std::string(c.name) + ".tif");
    TIFF *tif = TIFFOpen(name.c_str(), "w");
    ASSERT_NE(tif, nullptr);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, c.width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, c.height);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, c.compression);
    // The whole image is declared as a single strip, so one short raw write is enough and the file
    // stays tiny.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, c.height);
    std::vector<std::uint8_t> data(100, 0);
    TIFFWriteRawStrip(tif, 0, data.data(), 100);
    TIFFClose(tif);
    messages.clear();
    EXPECT_FALSE(ReadTiff(S, name));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "Failed to read '" + name + "'");
    int w = -1, h = -1;
    Raster preview;
    EXPECT_FALSE(ReadTiffThumbnail(280, 186, name, w, h, preview));
    EXPECT_EQ(w, 0);
    EXPECT_EQ(h, 0);
  }
}

// Two kinds of damage are mixed: cut or malformed files, and random changes that may well leave a
// readable image. The loop therefore accepts either outcome and checks what must hold for each.
TEST_F(TiffTest, TruncatedAndCorruptedFilesAreRefusedWithoutACrash) {
  TestTiffLayout layout;
  layout.Width = 33;
  layout.Height = 19;
  const std::string good = folder.File("good.tif");
  ASSERT_TRUE(WriteSampleTiff(good, layout));
  const Bytes bytes = fixtures::ReadBytes(good);
  // The samples alone are 33 * 19 * 6 = 3762 bytes. The check makes sure that the cut at 100 bytes
  // really shortens the file.
  ASSERT_GT(bytes.size(), 1000u);

  struct Case {
    std::string name;
    Bytes data;
  };
  std::vector<Case> cases;
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{100}, bytes.size() / 2, bytes.size() - 1})
    cases.push_back({"cut at " + std::to_string(cut), Bytes(bytes.begin(), bytes.begin() + static_cast<long>(cut))});
  // Both headers are little-endian. The first places the directory at 0x7FFFFFFF, far behind the
  // eight bytes present; the second places it at 8 and claims 65535 entries where the file ends
  // two bytes later.
  cases.push_back({"header only, IFD beyond the end", Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F}});
  cases.push_back({"IFD with absurd entry count", Bytes{'I', 'I', 42, 0, 8, 0, 0, 0, 0xFF, 0xFF, 0, 0}});
  cases.push_back({"not a TIFF", Bytes(64, 'x')});
  // The fixed seed gives the same sixty files on every run, so a failing case can be found again
  // by its number.
  std::mt19937 rng(20240614);
  for (int i = 0; i < 60; ++i) {
    // Every case starts from the good file, which keeps the damage to at most eight bytes instead
    // of letting it add up from case to case.
    Bytes d = bytes;
    for (int k = 0; k < 8; ++k)
      d[rng() % d.size()] = static_cast<std::uint8_t>(rng());
    cases.push_back({"corrupted " + std::to_string(i), d});
  }
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = folder.File("damaged.tif");
    fixtures::WriteBytes(name, c.data);
    messages.clear();
    // The slot is not reset between cases and may still hold the image of an earlier successful
    // read. A failure must report exactly once and free it; a success must leave a plane that
    // matches its width and height.
    const bool ok = ReadTiff(S, name);
    if (!ok) {
      EXPECT_EQ(messages.size(), 1u);
      EXPECT_FALSE(SlotUsed[S]);
    } else {
      // A flipped byte in the samples still gives a whole image.
      EXPECT_EQ(SlotImage[S].Planes[1].size(),
                static_cast<std::size_t>(SlotImage[S].Width) * static_cast<std::size_t>(SlotImage[S].Height));
    }
    int w = -1, h = -1;
    Raster preview;
    if (!ReadTiffThumbnail(280, 186, name, w, h, preview)) {
      EXPECT_EQ(w + h, 0);
    }
  }
  // A file that does not exist has a message of its own, different from that of a file that opens
  // but cannot be read.
  const std::string missing = folder.File("missing.tif");
  messages.clear();
  EXPECT_FALSE(ReadTiff(S, missing));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Unable to open file '" + missing + "'");
}

// ---- Previews ----

TEST_F(TiffTest, ThumbnailsFitThePreviewAndFollowTheOrientation) {
  TestTiffLayout layout;
  layout.Width = 560;
  // 558 rows are exactly three times the preview height, so the rows step evenly by 3, while the
  // columns step by the uneven ratio 560 / 186.
  layout.Height = 186 * 3;
  layout.Samples = 1;
  layout.Photometric = PHOTOMETRIC_MINISBLACK;
  layout.RowsPerStrip = 16;
  const std::string name = folder.File("preview.tif");
  ASSERT_TRUE(WriteSampleTiff(name, layout));
  int w = 0, h = 0;
  Raster preview;
  ASSERT_TRUE(ReadTiffThumbnail(280, 186, name, w, h, preview));
  EXPECT_EQ(w, 560);
  EXPECT_EQ(h, 558);
  // 280/186 is relatively wider than 560/558: height 186, width 560 * 186 / 558.
  ASSERT_EQ(preview.Width, 186 * 560 / 558);
  ASSERT_EQ(preview.Height, 186);
  ASSERT_EQ(preview.Format, RasterFormat::Indexed8);
  // Picture pixel (j, r) shows the first file pixel that maps onto it: the high byte.
  for (int r : {0, 1, 100, 185})
    for (int j : {0, 1, 50, preview.Width - 1}) {
      // Adding the divisor less one rounds the division up. Preview column 50 maps to 28000 / 186
      // = 150.5 and so shows file column 151; preview row 100 shows file row 300.
      const std::uint32_t y = static_cast<std::uint32_t>((r * 558 + 185) / 186);
      const std::uint32_t x = static_cast<std::uint32_t>((j * 560 + preview.Width - 1) / preview.Width);
      EXPECT_EQ(preview.Row(r)[j], SampleValue(0, x, y, 16) >> 8) << j << "," << r;
    }

  TestTiffLayout flipped = layout;
  // Orientation 4 says that the first stored row is the bottom one. The stored pixels are the same
  // as before, so the preview has to be the earlier one turned upside down, row r against row 185
  // - r.
  flipped.Orientation = 4;
  const std::string flippedName = folder.File("preview flipped.tif");
  ASSERT_TRUE(WriteSampleTiff(flippedName, flipped));
  Raster upside;
  ASSERT_TRUE(ReadTiffThumbnail(280, 186, flippedName, w, h, upside));
  for (int r = 0; r < 186; ++r)
    ASSERT_EQ(std::memcmp(upside.Row(r), preview.Row(185 - r), static_cast<std::size_t>(preview.Width)), 0);

  TestTiffLayout rgb8;
  rgb8.Bits = 8;
  // 20 x 10 is smaller than the preview area, and the expected size shows that small images are
  // not enlarged. Each pixel takes four bytes, of which the first three are red, green and blue.
  rgb8.Width = 20;
  rgb8.Height = 10;
  const std::string small = folder.File("small rgb8.tif");
  ASSERT_TRUE(WriteSampleTiff(small, rgb8));
  Raster colour;
  ASSERT_TRUE(ReadTiffThumbnail(280, 186, small, w, h, colour));
  ASSERT_EQ(colour.Format, RasterFormat::Rgbx32);
  ASSERT_EQ(colour.Width, 20);
  ASSERT_EQ(colour.Height, 10);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 20; ++x)
      for (int s = 0; s < 3; ++s)
        ASSERT_EQ(colour.Row(y)[4 * x + s],
                  SampleValue(s, static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y), 8));

  // Tiles, planar samples and compression give the same previews.
  ASSERT_EQ(RunTool("command -v tiffcp"), 0) << "tiffcp (libtiff-tools) is missing";
  // Base and expected preview are pointers to the locals above, so a variant carries no copy of
  // the picture and must not outlive them.
  struct Variant {
    const std::string *base;
    const Raster *expected;
    const char *options;
  };
  const Variant variants[] = {{&name, &preview, "-t -w 32 -l 32"},
                              {&name, &preview, "-c zip:2 -r 3"},
                              {&small, &colour, "-t -w 16 -l 16"},
                              {&small, &colour, "-p separate"},
                              {&small, &colour, "-p separate -t -w 16 -l 16"}};
  // The number makes the file names distinct, since the options themselves would make awkward
  // ones.
  int index = 0;
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.options);
    const std::string copy = folder.File("variant " + std::to_string(index++) + ".tif");
    ASSERT_EQ(RunTool("tiffcp " + std::string(v.options) + " " + Shell(*v.base) + " " + Shell(copy)), 0);
    Raster again;
    ASSERT_TRUE(ReadTiffThumbnail(280, 186, copy, w, h, again));
    ASSERT_EQ(again.Format, v.expected->Format);
    ASSERT_EQ(again.Width, v.expected->Width);
    ASSERT_EQ(again.Height, v.expected->Height);
    // Whole pixels are compared, so for colour previews the fourth byte has to agree as well. The
    // bytes behind the last pixel of a row are left out.
    const std::size_t rowBytes =
        static_cast<std::size_t>(again.Width) * static_cast<std::size_t>(BytesPerPixel(again.Format));
    for (int y = 0; y < again.Height; ++y)
      ASSERT_EQ(std::memcmp(again.Row(y), v.expected->Row(y), rowBytes), 0) << "row " << y;
  }

  EXPECT_FALSE(ReadTiffThumbnail(280, 186, folder.File("none.tif"), w, h, colour));
  EXPECT_EQ(w, 0);
  EXPECT_EQ(h, 0);
  // Previews fail silently: even the file that does not exist, tried just above, has opened no
  // dialog.
  EXPECT_TRUE(messages.empty());
}

// ---- The save road ----

TEST_F(TiffTest, SavingWritesTheDisplayStretchOutsideABatch) {
  MakeImage(1, 4, 1, false, [](int, int x, int) { return 1000.0f + 1000.0f * static_cast<float>(x) - 500.0f; });
  // 500, 1500, 2500, 3500 shown with black 1000 and white 3000.
  ResetDisplaySettings(1, 65535);
  // Black 1000 and white 3000 are set for every channel with gamma 1, so the stretch is linear:
  // 1500 lies a quarter and 2500 three quarters of the way. 500 and 3500 lie outside and must be
  // clamped to 0 and 65535.
  for (TChannelLevels &c : DisplaySettings[1].Channels) {
    c.Black = 1000;
    c.White = 3000;
    c.Gamma = 1;
  }
  const std::string name = folder.File("stretched.tif");
  // Outside a batch the save works on a copy, which explains the two checks that follow: the slot
  // used for the copy is free again, and the source pixels keep their values.
  ASSERT_TRUE(SaveTiff(1, 2, name));
  EXPECT_FALSE(SlotUsed[2]) << "the copy is freed";
  ASSERT_TRUE(ReadTiff(S, name));
  EXPECT_EQ(Pixel(S, 1, 0, 0), 0.0f);
  EXPECT_EQ(Pixel(S, 1, 1, 0), 16384.0f); // 65535 / 4 = 16383.75
  EXPECT_EQ(Pixel(S, 1, 2, 0), 49151.0f); // 65535 * 3 / 4 = 49151.25
  EXPECT_EQ(Pixel(S, 1, 3, 0), 65535.0f);
  EXPECT_EQ(Pixel(1, 1, 1, 0), 1500.0f) << "the image itself is unchanged";
}

// Three mappings exist for a save: display levels, the full range in a batch run, and quantiles
// when the option is set. This test covers the last two; pixel (37, 12) holds 37 + 1200 = 1237 and
// must pass the batch save unchanged.
TEST_F(TiffTest, SavingMapsQuantilesOrTheFullRange) {
  MakeImage(1, 100, 100, false, [](int, int x, int y) { return static_cast<float>(x + 100 * y); });
  // Batch run: 0..65535 as they are.
  BatchRunning = true;
  const std::string batch = folder.File("batch.tif");
  ASSERT_TRUE(SaveTiff(1, 2 + 4, batch));
  ASSERT_TRUE(ReadTiff(S, batch));
  EXPECT_EQ(Pixel(S, 1, 37, 12), 1237.0f);
  BatchRunning = false;

  // "TIFF skalieren": black and white are the 0.05 % and 99.95 % quantiles.
  OptionFlags[OptionTiffScale] = 1;
  // The quantiles are taken before the save from the same untouched image, so they are the limits
  // the save itself has to arrive at.
  const double black = MinPlaneQuantile(1, 0.05f), white = MaxPlaneQuantile(1, 99.95f);
  const std::string scaled = folder.File("scaled.tif");
  ASSERT_TRUE(SaveTiff(1, 2, scaled));
  ASSERT_TRUE(ReadTiff(S, scaled));
  // Row 99 holds 9900 to 9999, the bright end of the ramp, where values can lie above white.
  // ClampToWord limits and rounds the expected value for the 16-bit file.
  for (int x : {0, 5, 50, 99})
    EXPECT_EQ(Pixel(S, 1, x, 99), ClampToWord(65535.0 / (white - black) * (x + 9900 - black)));
}

// A batch run finds the extremes in the writer's pass over the rows: the slot ends as
// UpdateMinMax and the write would leave it (values above the largest float lowered,
// extremes stored) and the file holds the same bytes, on either kernel and any number of
// workers, also when the write fails.
TEST_F(TiffTest, ABatchSaveLeavesTheSlotAndFileAsUpdateMinMaxAndTheWrite) {
  // These cover no-data, negative zero, numbers too large for a picture, and values just outside
  // the 16-bit range on both sides.
  const float specials[] = {NoData, -0.0f, 2e18f, 1e30f, -5.5f, 65535.5f, 70000.0f, 0.5f};
  const auto value = [&](int p, int x, int y) {
    // With a width of 37, k runs on from one row to the next, so every seventh pixel takes a
    // special value and the eight of them come round in turn. The others run from -3000 to 86999
    // and so also leave the 16-bit range at both ends.
    const int k = x + 37 * y + 5 * p;
    return k % 7 == 0 ? specials[static_cast<std::size_t>(k / 7) % std::size(specials)]
                      : static_cast<float>((k * 7919) % 90000) - 3000.0f;
  };
  struct Case {
    // plain selects the plain kernel and failing sends the file to a folder that does not exist.
    // The slot must come out the same in all of these cases.
    bool colour, plain, failing;
    int workers;
  };
  const Case cases[] = {{false, false, false, 1},
                        {false, true, false, 4},
                        {true, false, false, 4},
                        {true, true, false, 1},
                        {false, false, true, 4}};
  BatchRunning = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(::testing::Message() << "colour " << c.colour << " plain " << c.plain << " workers " << c.workers
                                      << " failing " << c.failing);
    ForcePlainPaths(c.plain);
    SetParallelWorkerCount(c.workers);
    // Slots 1 and 2 start out identical. Slot 1 goes through the combined pass of SaveTiff, slot 2
    // through UpdateMinMax followed by WriteTiff, and the results are then compared.
    MakeImage(1, 37, 300, c.colour, value);
    MakeImage(2, 37, 300, c.colour, value);
    FIT &img = SlotImage[1];
    img.MinValue = img.MaxValue = 12345.0f; // stale: the save must bring them up to date
    // The extremes of the planes are made stale as well. They are plausible numbers, so a save
    // that skipped the update would be found by the comparisons with slot 2.
    for (int p = 1; p <= img.PlaneCount; ++p) {
      img.PlaneMin[p] = -7.0f;
      img.PlaneMax[p] = 7.0f;
    }
    const std::string name = c.failing ? folder.File("missing/ours.tif") : folder.File("ours.tif");
    const std::string reference = folder.File("reference.tif");
    EXPECT_EQ(SaveTiff(1, 2, name), !c.failing);
    UpdateMinMax(2);
    std::string error;
    ASSERT_TRUE(WriteTiff(2, 1, false, 0, 65535, reference, error));
    const FIT &want = SlotImage[2];
    EXPECT_EQ(img.MinValue, want.MinValue);
    EXPECT_EQ(img.MaxValue, want.MaxValue);
    EXPECT_EQ(img.PlaneMin, want.PlaneMin);
    EXPECT_EQ(img.PlaneMax, want.PlaneMax);
    // The pixels are compared as bits, since the pass may change them and an ordinary comparison
    // would take -0 and 0 for equal.
    for (int p = 1; p <= img.PlaneCount; ++p)
      EXPECT_EQ(std::memcmp(img.Planes[p].data(), want.Planes[p].data(), want.Planes[p].size() * sizeof(float)), 0);
    if (!c.failing) {
      EXPECT_EQ(fixtures::ReadBytes(name), fixtures::ReadBytes(reference));
    }
  }
  // The fixture does not reset these two switches, so the test does it itself; otherwise the last
  // case's four workers would stay set for the tests that follow.
  ForcePlainPaths(false);
  SetParallelWorkerCount(0);
}

TEST_F(TiffTest, FormatThreeIsWrittenAsSixteenBit) {
  BatchRunning = true;
  MakeImage(1, 2, 2, false, [](int, int x, int) { return 7.0f + static_cast<float>(x); });
  const std::string name = folder.File("format3.tif");
  ASSERT_TRUE(SaveTiff(1, 3, name));
  TIFF *tif = TIFFOpen(name.c_str(), "r");
  ASSERT_NE(tif, nullptr);
  std::uint16_t bits = 0, format = 0;
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  // The defaulted getter returns the value the TIFF standard assumes for an absent tag, so a
  // 16-bit file without this tag passes as unsigned integers too.
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFClose(tif);
  EXPECT_EQ(bits, 16);
  EXPECT_EQ(format, SAMPLEFORMAT_UINT);
  ASSERT_TRUE(ReadTiff(S, name));
  EXPECT_EQ(Pixel(S, 1, 1, 1), 8.0f);
}

TEST_F(TiffTest, GreyPalettesBecomeColourInTheSavedFile) {
  // The three levels are 0, 20000 and 40000. Palette 4 must put them unchanged into red and leave
  // green and blue at 0, so a grey image comes back with three planes.
  MakeImage(1, 3, 1, false, [](int, int x, int) { return 20000.0f * static_cast<float>(x); });
  ResetDisplaySettings(1, 65535); // shown as it is: black 0, white 65535, gamma 1
  DisplaySettings[1].PaletteMode = 4;
  const std::string name = folder.File("palette4.tif");
  ASSERT_TRUE(SaveTiff(1, 2, name));
  ASSERT_TRUE(ReadTiff(S, name));
  ASSERT_TRUE(SlotImage[S].IsColor);
  for (int x = 0; x < 3; ++x) {
    EXPECT_EQ(Pixel(S, 1, x, 0), 20000.0f * static_cast<float>(x));
    EXPECT_EQ(Pixel(S, 2, x, 0), 0.0f);
    EXPECT_EQ(Pixel(S, 3, x, 0), 0.0f);
  }
  EXPECT_EQ(DisplaySettings[1].PaletteMode, 4) << "the shown image keeps its palette";
}

TEST_F(TiffTest, PaletteFormulasOnSingleValues) {
  constexpr double pi = 3.14159265358979323846;
  struct Case {
    int palette;
    float v;
    double r, g, b;
  };
  // Palette 3 is tried on both sides of its range, because at 40000 the blue part is 0 and at
  // 10000 the red one. Palettes 5 and 6 pass the value on to green or blue alone.
  const Case cases[] = {
      {3, 40000.0f, std::cos((65535.0 - 40000) * pi / 40448 - 1) * 32767 + 32767,
       32767 - std::cos((65535.0 - 40000) * pi / 34304) * 32767, 0.0},
      {3, 10000.0f, 0.0, 32767 - std::cos((65535.0 - 10000) * pi / 34304) * 32767,
       std::cos((65535.0 - 10000) * pi / 37888 + 0.2) * 32767 + 32767},
      {5, 123.0f, 0, 123, 0},
      {6, 123.0f, 0, 0, 123},
      // Palette 7 first folds 4 v into 0..65535: 4 * 20000 - 65536 = 14464.
      {7, 20000.0f, std::sin(pi * 14464 / 32768 - 1) * 32767 + 32767,
       32767 - std::cos(pi * 14464 / 32768 - 1.5) * 32767, std::cos(pi * 14464 / 32768) * 32767 + 32767},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.palette);
    ResetAllSlots();
    // The second row is a no-data pixel, which the formulas must not touch: it has to stay no-data
    // in all three planes.
    MakeImage(1, 1, 2, false, [&](int, int, int y) { return y == 0 ? c.v : NoData; });
    DisplaySettings[1].PaletteMode = c.palette;
    ApplyPaletteToData(1);
    ASSERT_TRUE(SlotImage[1].IsColor);
    EXPECT_EQ(DisplaySettings[1].PaletteMode, 9);
    // The comparison allows a few units in the last place, since the sines and cosines may be
    // computed with another precision than here.
    EXPECT_FLOAT_EQ(Pixel(1, 1, 0, 0), static_cast<float>(c.r));
    EXPECT_FLOAT_EQ(Pixel(1, 2, 0, 0), static_cast<float>(c.g));
    EXPECT_FLOAT_EQ(Pixel(1, 3, 0, 0), static_cast<float>(c.b));
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(Pixel(1, p, 0, 1), NoData) << "no data stays no data";
  }
}

TEST_F(TiffTest, ContourPaletteMarksBandTopsInPlace) {
  // A ramp across the band boundary 8191/8192: only pixels whose right or lower neighbour
  // lies in a higher band become 65535.
  MakeImage(1, 6, 3, false, [](int, int x, int) { return 8189.0f + static_cast<float>(x); });
  // Unlike the palettes above, this one keeps the image grey and writes its marks into the
  // existing plane.
  DisplaySettings[1].PaletteMode = 2;
  ApplyPaletteToData(1);
  EXPECT_FALSE(SlotImage[1].IsColor);
  // Pixel 2 holds 8191 and its right neighbour 8192, so it is marked. Pixel 1 stays 8190 although
  // its neighbour ends up as 65535: the comparison has to see the values from before the marking.
  const float expected[6] = {8189, 8190, 65535, 8192, 8193, 8194};
  // With three rows, the middle one is the only row that is not a border, so the marks are checked
  // there.
  for (int x = 0; x < 6; ++x)
    EXPECT_EQ(Pixel(1, 1, x, 1), expected[x]) << x;
  EXPECT_EQ(Pixel(1, 1, 2, 0), 8191.0f) << "border rows stay";
}

} // namespace

// This is a plain TEST without the fixture, so neither the recorders nor the option overrides of
// TiffTest are in place. The checks lie in a helper that is told by extension which files to use.
TEST(TiffCraftedFiles, AreRefusedByLoaderAndPreviewWithinTheMemoryCeiling) {
  crafted::ExpectCraftedFilesRefused({".tif"});
}
