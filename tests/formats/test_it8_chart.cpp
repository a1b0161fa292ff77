// IT8 colour charts: where the patches land (the examples of the chart's layout and the
// names that would reach outside it), their colours from the published sRGB definition,
// which lines count as samples, the messages of bad files, the slot and window of the
// import, and the IT8 reference files ArgyllCMS ships (Debian package argyll-ref).
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/It8Chart.h"

#include <gtest/gtest.h>

#include "support/slot_images.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

constexpr int W = It8ChartWidth;

// A sample line by fixed columns: the name from column 1, X, Y, Z in columns 12-17, 20-25
// and 28-33.
std::string FixedLine(const std::string &name, double x, double y, double z) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%-11s%6.2f  %6.2f  %6.2f", name.c_str(), x, y, z);
  return buffer;
}

// Pixels of a plane that hold data.
int PaintedPixels(const Plane &p) {
  int n = 0;
  for (float v : p)
    n += IsValid(v);
  return n;
}

class It8ChartTest : public testing_support::FileTest {
protected:
  It8ChartTest() : FileTest("quenlith_it8_") {}
  void SetUp() override {
    FileTest::SetUp();
    Hooks().showImageWindow = [this](int slot) { shown.push_back(slot); };
  }

  std::string Write(const std::string &name, const std::vector<std::string> &lines) const {
    std::string text;
    for (const std::string &l : lines)
      text += l + "\r\n";
    const fs::path p = dir / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  // A chart file with the given sample lines inside the data block.
  std::string Chart(const std::vector<std::string> &samples, const std::string &name = "chart.txt") const {
    std::vector<std::string> lines = {"IT8.7/2", "ORIGINATOR \"test\"", "NUMBER_OF_SETS 1", "BEGIN_DATA"};
    lines.insert(lines.end(), samples.begin(), samples.end());
    lines.push_back("END_DATA");
    return Write(name, lines);
  }

  std::vector<int> shown;
};

TEST_F(It8ChartTest, PatchesLandWhereTheChartsLayoutPutsThem) {
  const struct {
    const char *Name;
    int X0, Y0, X1, Y1; // inclusive
  } cases[] = {
      {"A01", 80, 40, 109, 69},     {"L22", 920, 480, 949, 509},   {"GS00", 40, 560, 69, 629},
      {"GS23", 960, 560, 989, 629}, {"P24", 1000, 640, 1029, 669}, {"@00", 40, 0, 69, 29},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TIt8Chart chart;
    ASSERT_EQ(ReadIT8Chart(Chart({FixedLine(c.Name, 41.24, 21.26, 1.93)}), 65, chart), It8Status::Ok);
    for (const Plane &p : chart.Planes) {
      ASSERT_EQ(p.size(), static_cast<std::size_t>(W) * It8ChartHeight);
      EXPECT_EQ(PaintedPixels(p), (c.X1 - c.X0 + 1) * (c.Y1 - c.Y0 + 1));
      EXPECT_TRUE(IsValid(p[static_cast<std::size_t>(c.Y0 * W + c.X0)]));
      EXPECT_TRUE(IsValid(p[static_cast<std::size_t>(c.Y1 * W + c.X1)]));
    }
    EXPECT_EQ(chart.Planes[0][static_cast<std::size_t>(c.Y0 * W + c.X0 - 1)], NoData);
    EXPECT_EQ(chart.Planes[0][static_cast<std::size_t>((c.Y1 + 1) * W + c.X1)], NoData);
  }
}

TEST_F(It8ChartTest, NamesReachingOutsideTheImageAreClippedAndEmptyLinesSkipped) {
  const struct {
    const char *Name;
    int Painted; // pixels inside the image
  } cases[] = {
      {"Q01", 30 * 20},                    // rows 680..709: the first twenty
      {"R01", 0},                          // below the image
      {"a01", 0},                          // lower case: row 33
      {"A25", 0},                          // x 1040..1069
      {"A-1", 30 * 30},                    // column 0
      {"A-2", 0},                          // x -40..-11
      {"0-9", 0},                          // row letter below "A": above the image
      {"GS-1", 30 * 70},                   // x 0..29
      {"GS99", 0},       {"AXY", 30 * 30}, // a column that is no number counts as 0
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TIt8Chart chart;
    ASSERT_EQ(ReadIT8Chart(Chart({"", FixedLine(c.Name, 41.24, 21.26, 1.93), "   "}), 65, chart), It8Status::Ok);
    EXPECT_EQ(chart.Samples, 1);
    for (const Plane &p : chart.Planes)
      EXPECT_EQ(PaintedPixels(p), c.Painted);
  }
}

TEST_F(It8ChartTest, ColoursFollowTheSrgbDefinition) {
  const struct {
    const char *Name;
    double X, Y, Z;
    int Illuminant;
    float R, G, B;
    float Tolerance;
  } cases[] = {
      // D65 white: 255 in all planes (the matrix rows sum to 1 within their six decimals).
      {"D65 white", 95.047, 100, 108.883, 65, 255, 255, 255, 0.05f},
      // The same data read as D50: x scaled down, z up, so blue leads, above 255 (no upper
      // limit); worked by hand with the constants: linear 0.7836, 1.0236, 1.3691.
      {"D50 bluish", 95.047, 100, 108.883, 50, 228.89f, 258.07f, 292.44f, 0.05f},
      // D50 white read as D50 is D65 white.
      {"D50 white", 96.422, 100, 82.521, 50, 255, 255, 255, 0.05f},
      // Neutral 18.42 % (L* 50): 1.055 x 0.1842^(1 / 2.4) - 0.055 = 0.4663 -> 118.9.
      {"mid grey", 95.047 * 0.1842, 18.42, 108.883 * 0.1842, 65, 118.9f, 118.9f, 118.9f, 0.1f},
      // Deep shadow in the linear part: 12.92 x 0.002 x 255 = 6.59.
      {"shadow", 95.047 * 0.002, 0.2, 108.883 * 0.002, 65, 6.59f, 6.59f, 6.59f, 0.02f},
      // sRGB red primary (x 0.64, y 0.33, Y 21.26): green and blue negative -> 0.
      {"red", 41.24, 21.26, 1.93, 65, 255, 0, 0, 0.3f},
      {"black", 0, 0, 0, 65, 0, 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    const std::array<float, 3> rgb = It8PatchColour(c.X, c.Y, c.Z, c.Illuminant);
    EXPECT_NEAR(rgb[0], c.R, c.Tolerance);
    EXPECT_NEAR(rgb[1], c.G, c.Tolerance);
    EXPECT_NEAR(rgb[2], c.B, c.Tolerance);
    EXPECT_GE(std::min({rgb[0], rgb[1], rgb[2]}), 0.0f);
  }
  // Any illuminant other than 50 is D65.
  EXPECT_EQ(It8PatchColour(30, 40, 50, 0), It8PatchColour(30, 40, 50, 65));
  // The file's numbers reach the pixels, "," accepted as the decimal separator.
  TIt8Chart chart;
  ASSERT_EQ(ReadIT8Chart(Chart({"A01        95,047  100,00  108,88"}), 65, chart), It8Status::Ok);
  EXPECT_NEAR(chart.Planes[2][40 * W + 80], It8PatchColour(95.047, 100, 108.88, 65)[2], 1e-4);
}

TEST_F(It8ChartTest, OnlyTheLinesOfTheDataBlockAreSamples) {
  const std::string a = FixedLine("A01", 20, 20, 20);
  const std::string b = FixedLine("B01", 20, 20, 20);
  const struct {
    const char *Name;
    std::vector<std::string> Lines;
    int Samples;
  } cases[] = {
      {"no BEGIN_DATA", {"IT8.7/2", a, b, "END_DATA"}, 0},
      {"no END_DATA: the last line is not used", {"IT8.7/2", "BEGIN_DATA", a, b}, 1},
      {"lines after END_DATA", {"IT8.7/2", "BEGIN_DATA", a, "END_DATA", b, ""}, 1},
      {"BEGIN_DATA as the last line", {"IT8.7/2", a, "BEGIN_DATA"}, 0},
      {"a later sample for the same patch wins",
       {"IT8.7/2", "BEGIN_DATA", a, "A01        90.00   90.00   90.00", "END_DATA"},
       2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    TIt8Chart chart;
    ASSERT_EQ(ReadIT8Chart(Write("lines.txt", c.Lines), 65, chart), It8Status::Ok);
    EXPECT_EQ(chart.Samples, c.Samples);
    EXPECT_EQ(PaintedPixels(chart.Planes[0]), c.Samples > 0 ? 900 : 0);
  }
  TIt8Chart chart;
  ASSERT_EQ(ReadIT8Chart(Write("lines.txt", cases[4].Lines), 65, chart), It8Status::Ok);
  EXPECT_FLOAT_EQ(chart.Planes[1][40 * W + 80], It8PatchColour(90, 90, 90, 65)[1]);
}

TEST_F(It8ChartTest, DeclaredFieldsAreReadByNameAsXyzOrLab) {
  // The layout of ArgyllCMS's reference files: tab-separated fields in the declared order,
  // quoted names, and Lab (D50) where the file has no XYZ.
  const std::string xyz =
      Write("xyz.cie", {"IT8.7/2", "BEGIN_DATA_FORMAT", "SAMPLE_ID\tLAB_L XYZ_Z", "XYZ_Y XYZ_X", "END_DATA_FORMAT",
                        "BEGIN_DATA", "\"C3\"\t50\t108.883\t100\t95.047", "GS5 0 0 0 0", "END_DATA"});
  TIt8Chart chart;
  ASSERT_EQ(ReadIT8Chart(xyz, 65, chart), It8Status::Ok);
  EXPECT_EQ(chart.Samples, 2);
  EXPECT_NEAR(chart.Planes[0][120 * W + 160], 255, 0.05); // C3: x 160, y 120
  EXPECT_EQ(chart.Planes[0][560 * W + 240], 0);           // GS5: x 240
  const std::string lab = Write("lab.cie", {"IT8.7/2", "BEGIN_DATA_FORMAT", "SAMPLE_ID LAB_L LAB_A LAB_B",
                                            "END_DATA_FORMAT", "BEGIN_DATA", "A10 100 0 0", "END_DATA"});
  ASSERT_EQ(ReadIT8Chart(lab, 50, chart), It8Status::Ok);
  for (int p = 0; p < 3; ++p)
    EXPECT_NEAR(chart.Planes[static_cast<std::size_t>(p)][40 * W + 440], 255, 0.05) << p; // D50 white
}

TEST_F(It8ChartTest, ImportFillsAFreeSlotAndShowsIt) {
  FitsExtension = ".fts";
  const std::string file = Chart({FixedLine("A01", 95.047, 100, 108.883)});
  ASSERT_TRUE(ImportIT8Chart(65, file));
  ASSERT_EQ(shown, std::vector<int>{1});
  const FIT &img = SlotImage[1];
  EXPECT_TRUE(SlotUsed[1]);
  EXPECT_EQ(img.Width, 1040);
  EXPECT_EQ(img.Height, 700);
  EXPECT_TRUE(img.IsColor);
  EXPECT_EQ(img.PlaneCount, 3);
  EXPECT_EQ(SlotFileName[1], (dir / "chart.fts").string());
  EXPECT_NEAR(img.Planes[1][40 * W + 80], 255, 0.05);
  EXPECT_EQ(img.Planes[3][0], NoData);
  EXPECT_FLOAT_EQ(img.MaxValue, std::max({img.Planes[1][40 * W + 80], img.Planes[2][40 * W + 80],
                                           img.Planes[3][40 * W + 80]}));
  EXPECT_TRUE(messages.empty());
  FitsExtension = ".fit";
}

TEST_F(It8ChartTest, BadFilesGiveOneMessageNoWindowAndLeaveTheSlotFree) {
  const struct {
    const char *Name;
    std::string File;
    std::string Message;
  } cases[] = {
      {"not IT8", Write("a.txt", {"CGATS.17", "BEGIN_DATA", FixedLine("A01", 1, 1, 1), "END_DATA"}),
       "Das Format ist leider nicht bekannt."},
      {"empty", Write("b.txt", {}), "Das Format ist leider nicht bekannt."},
      {"X not a number", Chart({"A01        abc     10.00   10.00"}),
       "'abc' ist kein gültiger Gleitkommawert\nA01        abc     10.00   10.00"},
      {"Z missing", Write("c.txt", {"IT8", "BEGIN_DATA", "A01        10.00   10.00", "END_DATA"}),
       "'' ist kein gültiger Gleitkommawert\nA01        10.00   10.00"},
      {"declared field missing",
       Write("d.txt", {"IT8", "BEGIN_DATA_FORMAT", "SAMPLE_ID XYZ_X XYZ_Y XYZ_Z", "END_DATA_FORMAT", "BEGIN_DATA",
                       "A01 1 2", "END_DATA"}),
       "'' ist kein gültiger Gleitkommawert\nA01 1 2"},
      {"not finite", Chart({"A01        1e999   10.00   10.00"}, "inf.txt"),
       "'1e999' ist kein gültiger Gleitkommawert\nA01        1e999   10.00   10.00"},
      {"missing file", (dir / "none.txt").string(),
       "Die Datei kann nicht gelesen werden: " + (dir / "none.txt").string()},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.Name);
    messages.clear();
    EXPECT_FALSE(ImportIT8Chart(50, c.File));
    EXPECT_EQ(messages, std::vector<std::string>{c.Message});
    EXPECT_TRUE(shown.empty());
    EXPECT_FALSE(SlotUsed[1]);
    EXPECT_EQ(FindFreeSlot(), 1);
  }
}

TEST_F(It8ChartTest, NoFreeSlotStopsTheImport) {
  for (int s = 1; s <= SlotLimit; ++s)
    testing_support::MakeImage(s, 2, 2, 1, [](int, int, int) { return 1.0f; });
  EXPECT_FALSE(ImportIT8Chart(65, Chart({FixedLine("A01", 10, 10, 10)})));
  EXPECT_EQ(messages, std::vector<std::string>{"Es sind zu viele Bilder geöffnet"});
  EXPECT_TRUE(shown.empty());
}

TEST_F(It8ChartTest, ArgyllReferenceChartsLoadWithEveryPatchInsideTheImage) {
  const fs::path folder = "/usr/share/color/argyll/ref";
  ASSERT_TRUE(fs::is_directory(folder)) << "the Debian package argyll-ref ships the reference charts";
  int charts = 0;
  for (const fs::directory_entry &e : fs::directory_iterator(folder)) {
    std::ifstream in(e.path(), std::ios::binary);
    std::string first;
    std::getline(in, first);
    if (first.compare(0, 3, "IT8") != 0)
      continue;
    // The number of sets the file declares.
    int sets = -1;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("NUMBER_OF_SETS", 0) == 0)
        sets = std::stoi(line.substr(14));
    SCOPED_TRACE(e.path().filename().string());
    ++charts;
    TIt8Chart chart;
    ASSERT_EQ(ReadIT8Chart(e.path().string(), 50, chart), It8Status::Ok) << chart.BadText;
    EXPECT_EQ(chart.Samples, sets);
    // Patches do not overlap, so every one painted its whole 30 x 30 inside the image.
    EXPECT_EQ(PaintedPixels(chart.Planes[1]), sets * 900);
    EXPECT_TRUE(ImportIT8Chart(50, e.path().string()));
    EXPECT_TRUE(messages.empty());
    ResetAllSlots();
  }
  EXPECT_GE(charts, 5);
}

} // namespace
