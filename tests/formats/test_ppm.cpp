// PPM files: P5 and P6 files of 8 and 16 bits made by netpbm and compared with netpbm's
// own reading (pamtopnm -plain), grey P6 files, files cut after and inside a row, headers
// the reader refuses, and the open dialog's preview.
#include "formats/Ppm.h"

#include "crafted_files.h"

#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "formats/OpenPreview.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Loops that load into this slot call ResetAllSlots first, so a load that fails cannot pass on the
// picture the previous case left behind.
constexpr int S = 4;
// Compared as a whole string, with a line break and the file's path appended, so any change to the
// reader's wording must be made here too.
const std::string HeaderMessage = "Der Header konnte nicht erkannt werden!";

// A picture as netpbm reads it: the text of pamtopnm -plain.
struct TNetpbm {
  // A default object stands for a picture that could not be read: size 0 x 0 and no values.
  int Width = 0;
  int Height = 0;
  int Samples = 1;
  std::vector<int> Values;
  // Values hold the pixels row by row with the samples of one pixel side by side. In a colour
  // picture 5 wide, At(4, 1, 2) is Values[(5 + 4) * 3 + 2] = Values[29]. Nothing checks the range,
  // which is why the tests assert that Values is not empty before they index it.
  int At(int x, int y, int c) const {
    return Values[(static_cast<std::size_t>(y) * Width + static_cast<std::size_t>(x)) * Samples + c];
  }
};

TNetpbm NetpbmReading(const std::string &file) {
  const std::string text = ProgramOutput({"pamtopnm", "-plain", file}, file + ".plain");
  // The text is already in memory, so the helper file can go before anything is checked.
  std::remove((file + ".plain").c_str());
  EXPECT_FALSE(text.empty()) << "pamtopnm (netpbm) must be installed";
  std::istringstream in(text);
  std::string magic;
  int maxval = 0;
  TNetpbm p;
  in >> magic >> p.Width >> p.Height >> maxval;
  // The plain form of a colour picture starts with P3; whatever else comes back counts as one
  // sample per pixel.
  p.Samples = magic == "P3" ? 3 : 1;
  int v = 0;
  while (in >> v)
    p.Values.push_back(v);
  // If the tool gave no text, the extractions fail, the size stays 0 x 0 and this check passes
  // with 0 = 0. The earlier check on the text is the one that reports that case.
  EXPECT_EQ(p.Values.size(), static_cast<std::size_t>(p.Width) * p.Height * p.Samples);
  return p;
}

class PpmTest : public FileTest {
protected:
  PpmTest() : FileTest("quenlith_ppm_") {}

  // Noise from netpbm: a P5 file, or a P6 file of three (or one repeated) grey files.
  std::string Noise(const std::string &name, int maxval, bool colour, int w, int h, bool grey = false) {
    const std::string path = (dir / name).string();
    // The seed picks both the noise and the name of the helper file, so seeds 1, 2 and 3 give
    // three separate planes. EXPECT is used because ASSERT needs a function that returns void.
    const auto plane = [&](int seed) {
      const std::string p = (dir / ("plane" + std::to_string(seed) + ".pgm")).string();
      EXPECT_EQ(RunProgram({"pgmnoise", "-maxval=" + std::to_string(maxval), "-randomseed=" + std::to_string(seed),
                            std::to_string(w), std::to_string(h)},
                           p),
                0)
          << "pgmnoise (netpbm) must be installed";
      return p;
    };
    if (!colour) {
      // A grey file needs no assembly: the helper file itself becomes the result.
      std::filesystem::rename(plane(1), path);
      return path;
    }
    const std::string r = plane(1);
    // With grey set, one file serves as all three channels. The result is still a P6 file, but
    // each pixel has equal red, green and blue.
    const std::string g = grey ? r : plane(2);
    const std::string b = grey ? r : plane(3);
    EXPECT_EQ(RunProgram({"rgb3toppm", r, g, b}, path), 0);
    return path;
  }
  // Planes are counted from 1 here while TNetpbm counts channels from 0, so callers compare plane
  // p with channel p - 1.
  static float Pixel(int plane, int x, int y) {
    const FIT &img = SlotImage[S];
    return img.Planes[static_cast<std::size_t>(plane)][static_cast<std::size_t>(y) * img.Width + x];
  }
  // Finds the first sample byte as the one after the third line end: magic, size and maximum each
  // take a line. "P6\n5 4\n65535\n" gives 13. It holds only for headers laid out this way, without
  // comment lines, and returns 0 when there are fewer than three line ends.
  static std::size_t HeaderBytes(const Bytes &file) {
    std::size_t lineEnds = 0;
    for (std::size_t i = 0; i < file.size(); ++i)
      if (file[i] == '\n' && ++lineEnds == 3)
        return i + 1;
    return 0;
  }
};

TEST_F(PpmTest, NetpbmFilesReadAsNetpbmReadsThem) {
  struct Case {
    const char *name;
    int maxval;
    bool colour;
    int width, height;
  };
  // A maximum of 256 is the smallest that needs two bytes per sample, and 1000 is a two-byte
  // maximum far below 65535; both must load unscaled.
  const Case cases[] = {
      {"p5 8 bit.ppm", 255, false, 9, 7},        {"p5 16 bit.ppm", 65535, false, 9, 7},
      {"p6 8 bit.ppm", 255, true, 11, 5},        {"p6 16 bit.ppm", 65535, true, 11, 5},
      {"p5 maxval 1000.ppm", 1000, false, 3, 4}, {"p6 maxval 256.ppm", 256, true, 640, 480},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    const std::string file = Noise(c.name, c.maxval, c.colour, c.width, c.height);
    const TNetpbm expected = NetpbmReading(file);
    ASSERT_FALSE(expected.Values.empty());
    ASSERT_TRUE(LoadImageFile(S, file));
    const FIT &img = SlotImage[S];
    ASSERT_EQ(img.Width, c.width);
    ASSERT_EQ(img.Height, c.height);
    EXPECT_EQ(img.PlaneCount, c.colour ? 3 : 1);
    EXPECT_EQ(img.IsColor, c.colour);
    // Counting keeps a broken reader to one failure line; the 640 x 480 colour case alone compares
    // 921,600 samples.
    int mismatches = 0;
    for (int p = 0; p < expected.Samples; ++p)
      for (int y = 0; y < c.height; ++y)
        for (int x = 0; x < c.width; ++x)
          mismatches += Pixel(p + 1, x, y) != static_cast<float>(expected.At(x, y, p));
    EXPECT_EQ(mismatches, 0);
    // The display starts at the file's own range.
    EXPECT_FLOAT_EQ(DisplaySettings[S].Channels[0].White, static_cast<float>(c.maxval));
    EXPECT_EQ(SlotFileName[S], file);
    EXPECT_TRUE(messages.empty());
  }
}

TEST_F(PpmTest, GreyP6BecomesOnePlane) {
  const std::string file = Noise("grey.ppm", 65535, true, 8, 6, true);
  const TNetpbm expected = NetpbmReading(file);
  ASSERT_FALSE(expected.Values.empty());
  ASSERT_TRUE(LoadImageFile(S, file));
  EXPECT_EQ(SlotImage[S].PlaneCount, 1);
  EXPECT_FALSE(SlotImage[S].IsColor);
  EXPECT_TRUE(SlotImage[S].Planes[2].empty());
  EXPECT_EQ(Pixel(1, 7, 5), static_cast<float>(expected.At(7, 5, 0)));
}

TEST_F(PpmTest, FileCutAfterARowHasRowsWithoutData) {
  const std::string file = Noise("cut.ppm", 65535, true, 5, 4);
  const TNetpbm expected = NetpbmReading(file);
  ASSERT_FALSE(expected.Values.empty());
  Bytes bytes = ReadFile(file);
  const std::size_t header = HeaderBytes(bytes);
  // Two rows of 5 pixels, 3 samples and 2 bytes each are 60 bytes, so the cut falls exactly
  // between rows 1 and 2.
  bytes.resize(header + 2 * 5 * 3 * 2);
  WriteFile(file, bytes);
  ASSERT_TRUE(LoadImageFile(S, file));
  ASSERT_EQ(SlotImage[S].Height, 4);
  for (int p = 1; p <= 3; ++p) {
    // Pixel (4, 1) is the last one still in the file, so an early stop in the reader would show
    // here.
    EXPECT_EQ(Pixel(p, 4, 1), static_cast<float>(expected.At(4, 1, p - 1)));
    for (int y = 2; y < 4; ++y)
      for (int x = 0; x < 5; ++x)
        EXPECT_EQ(Pixel(p, x, y), NoData);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(PpmTest, RefusedFilesShowTheHeaderMessage) {
  struct Case {
    const char *name;
    std::string bytes;
  };
  // Ten bytes: one full row of five 16-bit samples.
  std::string row16(5 * 2, '\x11');
  // The oversized and bad-maximum cases carry a full row or more of data, so a lack of samples
  // cannot be why they are refused. The last case has 19 of its 20 sample bytes: one byte short
  // inside a row refuses the whole file, whereas a cut between rows loads.
  const std::vector<Case> cases = {
      {"comment", "P5\n# made by hand\n5 1\n255\n12345"},
      {"width 0", "P5\n0 1\n255\n"},
      {"width 32768", "P5\n32768 1\n255\n" + std::string(32768, 'a')},
      {"height 32768", "P5\n1 32768\n255\n" + std::string(32768, 'a')},
      {"maximum 0", "P5\n5 1\n0\n12345"},
      {"maximum 65536", "P5\n5 1\n65536\n" + row16},
      {"letters for the height", "P5\n5 x\n255\n12345"},
      {"header cut", "P5\n5 1\n25"},
      {"only a header", "P5\n5 1\n255\n"},
      {"cut inside the first row", "P5\n5 2\n65535\n" + row16.substr(0, 7)},
      {"cut inside a later row", "P5\n5 2\n65535\n" + row16 + row16.substr(0, 9)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    const std::string file = (dir / (std::string(c.name) + ".ppm")).string();
    WriteFile(file, Bytes(c.bytes.begin(), c.bytes.end()));
    EXPECT_FALSE(LoadImageFile(S, file));
    EXPECT_FALSE(SlotUsed[S]);
    EXPECT_EQ(messages, std::vector<std::string>{HeaderMessage + "\n" + file});
  }
}

// Rows missing at the end load as no-data while the planes stay within 64 times the file's
// size plus 64 MB; beyond that the file is refused with the header message. A 6000 x 1000
// P6 needs 72,000,000 bytes of planes, so at least 76,424 bytes of file: 5 rows (90,017
// bytes) load, 4 rows (72,017 bytes) do not. A 24 MP P6 needs 3,451,424 bytes: 200 rows.
TEST_F(PpmTest, CutFilesLoadWhileTheirMissingRowsStayBounded) {
  struct Case {
    const char *name;
    int width, height, rows;
    bool loads;
  };
  // At 18,000 bytes a row, 190 rows with the 17-byte header make 3,420,017 bytes, 31,407 too few;
  // 192 would be the first whole number of rows to pass.
  constexpr Case cases[] = {
      {"6000 x 1000 cut after 5 rows", 6000, 1000, 5, true}, {"6000 x 1000 cut after 4 rows", 6000, 1000, 4, false},
      {"24 MP cut after 200 rows", 6000, 4000, 200, true},   {"24 MP cut after 190 rows", 6000, 4000, 190, false},
      {"24 MP cut after 2000 rows", 6000, 4000, 2000, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetAllSlots();
    messages.clear();
    const std::string file = (dir / (std::string(c.name) + ".ppm")).string();
    WriteFile(file, crafted::CraftedPpm(true, c.width, c.height, c.rows));
    ASSERT_EQ(LoadImageFile(S, file), c.loads);
    TOpenPreview preview;
    // The preview must draw the same line as the loader. It also adds no message of its own, since
    // the list below still holds exactly one entry.
    EXPECT_EQ(MakeFilePreview(file, preview), c.loads);
    if (!c.loads) {
      EXPECT_EQ(messages, std::vector<std::string>{HeaderMessage + "\n" + file});
      EXPECT_FALSE(SlotUsed[S]);
      continue;
    }
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(SlotImage[S].Height, c.height);
    // The last pixel of the last row present, then the first pixel after it: the two sides of the
    // cut.
    EXPECT_EQ(Pixel(1, c.width - 1, c.rows - 1), 7.0f);
    EXPECT_EQ(Pixel(1, 0, c.rows), NoData);
    EXPECT_EQ(Pixel(1, c.width - 1, c.height - 1), NoData);
  }
}

TEST(PpmCraftedFiles, AreRefusedByLoaderAndPreviewWithinTheMemoryCeiling) {
  crafted::ExpectCraftedFilesRefused({".ppm"});
}

TEST_F(PpmTest, AsciiP2AndP3ShowTheHeaderMessage) {
  for (bool colour : {false, true}) {
    SCOPED_TRACE(colour ? "P3" : "P2");
    ResetAllSlots();
    messages.clear();
    const std::string binary = Noise(colour ? "b6.ppm" : "b5.ppm", 255, colour, 4, 3);
    const std::string plain = (dir / (colour ? "plain3.ppm" : "plain2.ppm")).string();
    // The text file holds the same picture as a binary file of a kind that loads, so the plain
    // format is what gets it refused.
    ASSERT_EQ(RunProgram({"pamtopnm", "-plain", binary}, plain), 0);
    EXPECT_FALSE(LoadImageFile(S, plain));
    EXPECT_EQ(messages, std::vector<std::string>{HeaderMessage + "\n" + plain});
  }
}

TEST_F(PpmTest, MissingFileFailsQuietly) {
  // The reader is called directly, so the result is its own. A path that cannot be read as a file,
  // missing or a directory, returns false without the message a bad header brings.
  EXPECT_FALSE(ReadPpm(S, (dir / "missing.ppm").string()));
  EXPECT_FALSE(ReadPpm(S, dir.string()));
  EXPECT_TRUE(messages.empty());
}

TEST_F(PpmTest, ThumbnailSamplesTheFileIntoThePreviewBox) {
  struct Case {
    const char *name;
    int maxval;
    bool colour;
    int width, height;
    int thumbWidth, thumbHeight;
  };
  // The box is 280 x 186. 700 x 400 is wider in shape than the box, so the width fills it: 280 /
  // 700 = 0.4 and 400 * 0.4 = 160. 20 x 60 is narrower, so the height does: 186 / 60 = 3.1 and 20
  // * 3.1 = 62.
  const Case cases[] = {
      {"large 16-bit colour", 65535, true, 700, 400, 280, 160},
      {"small grey enlarged", 255, false, 5, 3, 280, 168},
      {"tall grey", 65535, false, 20, 60, 62, 186},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Noise(std::string(c.name) + ".ppm", c.maxval, c.colour, c.width, c.height);
    const TNetpbm expected = NetpbmReading(file);
    ASSERT_FALSE(expected.Values.empty());
    Raster thumb;
    ASSERT_TRUE(ReadPpmThumbnail(thumb, file));
    EXPECT_EQ(PreviewSourceWidth, c.width);
    EXPECT_EQ(PreviewSourceHeight, c.height);
    ASSERT_EQ(thumb.Width, c.thumbWidth);
    ASSERT_EQ(thumb.Height, c.thumbHeight);
    EXPECT_EQ(thumb.Format, c.colour ? RasterFormat::Rgb24 : RasterFormat::Indexed8);
    const double factor = static_cast<double>(c.thumbHeight) / c.height;
    // The step is the number of file pixels per thumbnail pixel, shortened a little so that the
    // last one stays inside the picture. For 700 x 400 it is 0.999 / 0.4 = 2.4975, and column 279
    // reads file column 696.
    const double step = 0.999 / (static_cast<double>(c.width) / c.height <= 280.0 / 186.0
                                     ? factor
                                     : static_cast<double>(c.thumbWidth) / c.width);
    // Two-byte samples keep only their high byte, so 51966 becomes 202.
    const int shift = c.maxval > 255 ? 8 : 0;
    for (int r : {0, c.thumbHeight / 2, c.thumbHeight - 1})
      for (int col : {0, c.thumbWidth / 3, c.thumbWidth - 1}) {
        const int x = std::min(static_cast<int>(col * step), c.width - 1);
        const int y = std::min(static_cast<int>(r * step), c.height - 1);
        for (int k = 0; k < (c.colour ? 3 : 1); ++k)
          EXPECT_EQ(thumb.Row(r)[(c.colour ? 3 : 1) * col + k], expected.At(x, y, k) >> shift)
              << "row " << r << " column " << col;
      }
    TOpenPreview preview;
    ASSERT_TRUE(MakeFilePreview(file, preview));
    EXPECT_EQ(preview.Width, c.width);
    EXPECT_EQ(preview.Height, c.height);
  }
}

} // namespace
