// Combining a list of image files: the three methods against a numpy oracle on frames
// written with astropy, the same bytes for any band height and worker count, the
// registration paths, flats, missing and unreadable files, and stopping.
#include "batch/BatchSeries.h"
#include "batch/MasterFrames.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "core/BatchGlobals.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "measure/RegistrationTransforms.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

namespace quenlith {
namespace {

using testing_support::MakeImage;

constexpr int Target = 1;
constexpr int Scratch = 40;

class StackFilesTest : public testing_support::FileTest {
protected:
  StackFilesTest() : FileTest("stackfiles_") {}
  void SetUp() override {
    FileTest::SetUp();
    Reset();
  }
  void TearDown() override {
    Reset();
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  static void Reset() {
    StackFileList.clear();
    ShiftRecords.clear();
    ShiftPoints.clear();
    BatchMarkCount = 0;
    FlatDarkSlot = -1;
    BatchStop = false;
    BatchRunning = false;
    CombineStripRowsOverride = 0;
    CcdTempSum = 0;
    CcdTempCount = 0;
    CometOffset = {};
  }
  // A frame f(x, y, plane) saved as 32-bit FITS; its name goes to StackFileList.
  std::string Frame(const std::string &name, int w, int h, int planes, const std::function<float(int, int, int)> &f) {
    MakeImage(Scratch, w, h, planes, f);
    const std::string file = (dir / name).string();
    EXPECT_TRUE(SaveFits(Scratch, -32, file, false, false));
    FreeSlot(Scratch);
    StackFileList.push_back(file);
    return file;
  }
  // n frames of a noisy pattern with a level offset each.
  void Frames(int n, int w, int h, int planes = 1) {
    for (int r = 0; r < n; ++r) {
      std::mt19937 rng(static_cast<unsigned>(r + 1));
      std::normal_distribution<float> noise(0, 5);
      Frame("bild " + std::to_string(r) + ".fit", w, h, planes, [&](int x, int y, int p) {
        return 500.0f + 40.0f * std::sin(0.37f * x + 0.2f * p) * std::cos(0.23f * y) + 11.0f * r + noise(rng);
      });
    }
  }
  static std::vector<float> Result(int plane = 1) { return SlotImage[Target].Planes[static_cast<std::size_t>(plane)]; }
  static std::vector<std::string> History() {
    std::vector<std::string> cards;
    for (const std::string &c : SlotHeader[Target])
      if (c.starts_with("HISTORY"))
        cards.push_back(c);
    return cards;
  }
};

TEST(StackFileLimits, FileCountAndBandHeight) {
  EXPECT_EQ(CombineFileLimit(2), -1);
  EXPECT_EQ(CombineFileLimit(3), 3);
  EXPECT_EQ(CombineFileLimit(99999), 99999);
  EXPECT_EQ(CombineFileLimit(100000), 99999);
  const std::uint64_t gb = std::uint64_t{1} << 30;
  const struct {
    const char *what;
    std::uint64_t available;
    int w, h, planes, files, rows;
  } cases[] = {
      {"plenty of memory: the whole image", 64 * gb, 1000, 800, 1, 10, 800},
      {"memory for some rows", 1000 * 800 * 4 + 1000 * 10 * 7 * 50, 1000, 800, 1, 10, 50},
      {"no memory figure: h x 4 / (files x planes)", 0, 1000, 800, 3, 10, 106},
      {"less than the target: the cap decides", 1000, 4000, 3000, 1, 30, 1666},
      {"the value cap", 64 * gb, 4656, 3520, 1, 30, 1431},
      {"one row exceeds the cap: still one row", 64 * gb, 100000, 100, 3, 99999, 1},
      {"no memory, many files: at least one row", 0, 100, 100, 3, 5000, 1},
  };
  for (const auto &c : cases)
    EXPECT_EQ(CombineStripRows(c.available, c.w, c.h, c.planes, c.files), c.rows) << c.what;
}

TEST(StackFileLimits, FlatFactors) {
  double f = 0;
  EXPECT_TRUE(FlatFactor(1000, 500, false, 0, f));
  EXPECT_DOUBLE_EQ(f, 2.0);
  EXPECT_TRUE(FlatFactor(1000, 600, true, 100, f));
  EXPECT_DOUBLE_EQ(f, 900.0 / 500.0);
  // A dark level equal to the flat's: target level / file level.
  EXPECT_TRUE(FlatFactor(1000, 500, true, 500, f));
  EXPECT_DOUBLE_EQ(f, 2.0);
  // A file level of 0 has no factor.
  EXPECT_FALSE(FlatFactor(1000, 0, false, 0, f));
  EXPECT_FALSE(FlatFactor(1000, 0, true, 0, f));
}

TEST_F(StackFilesTest, MethodsMatchTheNumpyOracle) {
  constexpr int n = 9, w = 23, h = 17;
  const std::string script =
      (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "stack_oracle.py").string();
  const std::string folder = dir.string();
  const auto args = [&](const char *mode) {
    return std::vector<std::string>{"/usr/bin/python3", script,           mode, folder, std::to_string(n),
                                    std::to_string(w),  std::to_string(h)};
  };
  ASSERT_EQ(testing_support::RunProgram(args("frames")), 0) << "astropy could not write the frames";
  // The frames as the program reads them, and their 30 % levels.
  std::string levels;
  char buf[64];
  for (int r = 0; r < n; ++r) {
    const std::string file = folder + "/frame " + std::to_string(r) + " (ä).fit";
    StackFileList.push_back(file);
    ASSERT_TRUE(LoadImageFile(Scratch, file));
    ASSERT_EQ(SlotImage[Scratch].Width, w);
    const Plane &p = SlotImage[Scratch].Planes[1];
    std::ofstream(folder + "/plane_" + std::to_string(r) + ".raw", std::ios::binary)
        .write(reinterpret_cast<const char *>(p.data()), static_cast<std::streamsize>(p.size() * sizeof(float)));
    TQuantileLevels q;
    RegionQuantiles(Scratch, 1, 0, w - 1, 0, h - 1, 30, 30, q);
    if (r == 0) {
      std::snprintf(buf, sizeof buf, "%.17g\n", q.LowLevel);
      levels += buf;
    }
    std::snprintf(buf, sizeof buf, "%.17g\n", q.LowLevel);
    levels += buf;
    FreeSlot(Scratch);
  }
  std::ofstream(folder + "/levels.txt") << levels;
  ASSERT_EQ(testing_support::RunProgram(args("stack")), 0) << "the numpy oracle failed";
  for (int method = 1; method <= 3; ++method) {
    SCOPED_TRACE(method);
    SlotFileName[Target] = "/ziel/Summe.fit";
    ASSERT_EQ(CombineImageFiles(Target, n, method, false, false), n);
    EXPECT_EQ(SlotFileName[Target], "/ziel/Summe.fit");
    std::vector<float> expect(static_cast<std::size_t>(w) * h);
    std::ifstream(folder + "/expect_" + std::to_string(method) + ".raw", std::ios::binary)
        .read(reinterpret_cast<char *>(expect.data()), static_cast<std::streamsize>(expect.size() * sizeof(float)));
    const std::vector<float> got = Result();
    ASSERT_EQ(got.size(), expect.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (method == 1)
        EXPECT_NEAR(got[i], expect[i], 1e-4f * std::fabs(expect[i])) << i;
      else
        EXPECT_EQ(got[i], expect[i]) << i;
    }
    // The satellite trail of frame 3 (y = 0.4 x + 2) is gone from the robust stacks.
    double trail = 0, beside = 0;
    for (int x = 0; x < w; ++x) {
      const int y = static_cast<int>(std::lround(0.4 * x + 2));
      if (y + 3 >= h)
        continue;
      trail += std::fabs(got[static_cast<std::size_t>(y) * w + x] - got[static_cast<std::size_t>(y + 3) * w + x]);
      beside += 1;
    }
    EXPECT_LT(trail / beside, 300.0) << "the trail is still there";
    const std::vector<std::string> history = History();
    ASSERT_FALSE(history.empty());
    EXPECT_NE(history.back().find("9 Bilder " + CombineMethodNames[static_cast<std::size_t>(method)]),
              std::string::npos);
  }
}

TEST_F(StackFilesTest, BandsAndWorkersGiveTheSameBytes) {
  constexpr int n = 5, w = 37, h = 29;
  Frames(n, w, h, 3);
  // Two marks with rotation and scale, one mark, and none.
  ShiftRecords.assign(n, {});
  for (int r = 0; r < n; ++r)
    ShiftRecords[static_cast<std::size_t>(r)] = {
        5.0f, 6.0f, 30.0f, 20.0f, 5.0f + 0.3f * r, 6.0f - 0.2f * r, 30.2f + 0.1f * r, 20.4f - 0.15f * r};
  for (int marks : {0, 1, 2}) {
    for (int method : {1, 2, 3}) {
      SCOPED_TRACE(testing::Message() << "marks " << marks << " method " << method);
      BatchMarkCount = marks;
      std::vector<std::vector<float>> runs;
      for (const auto &[rows, workers] : {std::pair{0, 1}, std::pair{1, 4}, std::pair{7, 1}, std::pair{7, 4}}) {
        CombineStripRowsOverride = rows;
        SetParallelWorkerCount(workers);
        ASSERT_EQ(CombineImageFiles(Target, n, method, false, false), n);
        std::vector<float> all;
        for (int p = 1; p <= 3; ++p) {
          const std::vector<float> r = Result(p);
          all.insert(all.end(), r.begin(), r.end());
        }
        runs.push_back(std::move(all));
      }
      for (std::size_t k = 1; k < runs.size(); ++k)
        EXPECT_EQ(std::memcmp(runs[0].data(), runs[k].data(), runs[0].size() * sizeof(float)), 0) << "run " << k;
    }
  }
}

// The bytes of today's stacks, pinned before the combine learns to read ahead: every method,
// the three registration paths, flats with a flat dark, colour, a 1 x 1 list, no-data runs
// and single no-data pixels, one band or bands of 7 rows; 1, 2 and 8 workers give the pinned
// hash. The counted mean of the master window is pinned beside them. The hashes were taken
// from the combine as it stood before that change.
std::uint64_t HashOf(int slot) {
  std::uint64_t h = 1469598103934665603ull; // FNV-1a over the planes' bytes and the size
  const auto add = [&h](const void *data, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i)
      h = (h ^ b[i]) * 1099511628211ull;
  };
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  add(&img.Width, sizeof img.Width);
  add(&img.Height, sizeof img.Height);
  for (int p = 1; p <= img.PlaneCount; ++p)
    add(img.Planes[static_cast<std::size_t>(p)].data(), img.Planes[static_cast<std::size_t>(p)].size() * sizeof(float));
  return h;
}

TEST_F(StackFilesTest, OutputsArePinned) {
  struct Case {
    const char *name;
    int w, h, planes, files;
    int method;     // 0: the counted mean of the master window
    int marks;      // 0 none, 1 one mark, 2 two marks
    bool flat;      // flat mode with a flat dark
    int stripRows;  // 0: as the memory allows
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"sigma, grey, odd size", 37, 29, 1, 7, 1, 0, false, 0, 0xbbbe18ecdd7444bbull},
      {"mittelmed, grey, bands of 7", 37, 29, 1, 7, 2, 0, false, 7, 0x2ecd5edf4984fbdbull},
      {"median, colour", 23, 17, 3, 5, 3, 0, false, 0, 0x725086cb9f934d61ull},
      {"median, one mark", 31, 19, 1, 5, 3, 1, false, 0, 0x6b441513e4d12acdull},
      {"sigma, two marks turned, bands of 7", 31, 19, 1, 5, 1, 2, false, 7, 0x51c9713b2cd2de59ull},
      {"sigma, flats with a flat dark", 29, 21, 1, 6, 1, 0, true, 0, 0xded8d41f3edd3bbeull},
      {"median, flats with a flat dark, colour", 29, 21, 3, 5, 3, 0, true, 0, 0xe75ff96b88aa24eaull},
      {"median, 1 x 1", 1, 1, 1, 4, 3, 0, false, 0, 0x004f5c8f8ada0fc8ull},
      {"counted mean, grey", 37, 29, 1, 6, 0, 0, false, 0, 0x8d6bea0471ee95b8ull},
      {"counted mean, colour, flat dark", 23, 17, 3, 4, 0, 0, true, 0, 0xb121dacf6b7e9f09ull},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    StackFileList.clear();
    ShiftRecords.clear();
    for (int r = 0; r < c.files; ++r) {
      std::mt19937 rng(static_cast<unsigned>(97 * r + c.w));
      std::normal_distribution<float> noise(0, 6);
      const float level = c.flat ? 1.0f + 0.03f * static_cast<float>(r % 3) : 1.0f;
      Frame("pin " + std::to_string(r) + ".fit", c.w, c.h, c.planes, [&](int x, int y, int p) {
        if ((x + 3 * y + r) % 41 == 0 || (y == 5 && x >= 4 && x < 9 && r == 1))
          return NoData; // single no-data pixels and a run of them
        float v = level * (800.0f + 30.0f * std::sin(0.4f * x + p) * std::cos(0.3f * y)) + 9.0f * r + noise(rng);
        if ((x * 7 + y * 13 + r) % 53 == 0)
          v += 25000.0f; // hot pixels
        return v;
      });
      ShiftRecords.push_back({6.0f, 5.0f, 25.0f, 14.0f, 6.0f + 0.4f * r, 5.0f - 0.3f * r, 25.1f + 0.35f * r,
                              14.2f - 0.2f * r});
    }
    if (c.flat)
      MakeImage(30, c.w, c.h, 1, [](int x, int y, int) { return x == 2 && y == 3 ? NoData : 40.0f + 0.1f * x; });
    FlatDarkSlot = c.flat ? 30 : -1;
    BatchMarkCount = c.marks;
    CombineStripRowsOverride = c.stripRows;
    std::vector<std::uint64_t> hashes;
    for (int workers : {1, 2, 8}) {
      SetParallelWorkerCount(workers);
      if (c.method == 0) {
        ASSERT_EQ(CountedMeanOfFiles(StackFileList, Target, false, FlatDarkSlot), c.files);
      } else {
        ASSERT_EQ(CombineImageFiles(Target, c.files, c.method, false, c.flat), c.files);
      }
      hashes.push_back(HashOf(Target));
      FreeSlot(Target);
    }
    if (c.flat)
      FreeSlot(30);
    for (std::size_t k = 0; k < hashes.size(); ++k)
      EXPECT_EQ(hashes[k], c.hash) << "workers " << (k == 0 ? 1 : k == 1 ? 2 : 8) << " hash 0x" << std::hex
                                   << hashes[k];
    StackFileList.clear();
  }
}

TEST_F(StackFilesTest, OneMarkShiftsAndNeverSamplesTheLastColumnAndRow) {
  constexpr int n = 3, w = 12, h = 10;
  // Each file holds x + 100 y; file r lies one pixel further right.
  for (int r = 0; r < n; ++r)
    Frame("f" + std::to_string(r) + ".fit", w, h, 1, [r](int x, int y, int) {
      return static_cast<float>((x - r) + 100 * y) + (x == w - 1 || y == h - 1 ? 1e6f : 0.0f);
    });
  ShiftRecords.assign(n, {});
  for (int r = 0; r < n; ++r) {
    ShiftRecords[static_cast<std::size_t>(r)].RefX1 = 4;
    ShiftRecords[static_cast<std::size_t>(r)].ImageX1 = 4.0f + r;
  }
  BatchMarkCount = 1;
  SetInterpolationMethod(0);
  ASSERT_EQ(CombineImageFiles(Target, n, 3, false, false), n);
  const std::vector<float> got = Result();
  // Inside the overlap the median of the aligned files is the reference's value (the levels
  // differ by the shift, and the median level difference is added back).
  for (int y = 0; y < h - 1; ++y)
    for (int x = 0; x < w - 3; ++x)
      EXPECT_LT(std::fabs(got[static_cast<std::size_t>(y) * w + x] - got[static_cast<std::size_t>(y) * w] - x), 1e-3)
          << x << "," << y;
  // The 1e6 of the last column and row never enters through a shifted file.
  for (int y = 0; y < h - 1; ++y)
    EXPECT_LT(got[static_cast<std::size_t>(y) * w + w - 3], 1e5f);
}

TEST_F(StackFilesTest, CoincidentTwoMarksKeepTheScaleFinite) {
  Frames(3, 16, 12);
  ShiftRecords.assign(3, {7, 7, 7.2f, 7.1f, 8, 7, 8, 7});
  BatchMarkCount = 2;
  ASSERT_EQ(CombineImageFiles(Target, 3, 2, false, false), 3);
  for (float v : Result())
    EXPECT_TRUE(std::isfinite(v));
}

TEST_F(StackFilesTest, MissingAndUnreadableFilesAreSkipped) {
  Frames(4, 10, 8);
  StackFileList[1] = (dir / "fehlt [1].fit").string();
  std::ofstream(dir / "kaputt.fit") << "SIMPLE  = kaputt";
  StackFileList[2] = (dir / "kaputt.fit").string();
  CombineStripRowsOverride = 3; // three bands: the message comes once
  ASSERT_EQ(CombineImageFiles(Target, 4, 3, false, false), 4);
  // The missing file is named once; the unreadable one is not read again in later bands (the
  // reader's own message comes once).
  EXPECT_EQ(std::count(messages.begin(), messages.end(), StackFileList[1] + "\n ist nicht vorhanden."), 1);
  EXPECT_LE(messages.size(), 2u);
  EXPECT_NE(History().back().find("4 Bilder Median"), std::string::npos);
  for (float v : Result())
    EXPECT_TRUE(IsValid(v));
}

TEST_F(StackFilesTest, TooFewFilesOrNoFirstFileChangeNothing) {
  Frames(3, 10, 8);
  MakeImage(Target, 2, 2, 1, [](int, int, int) { return 7.0f; });
  SlotFileName[Target] = "ziel.fit";
  EXPECT_EQ(CombineImageFiles(Target, 2, 1, false, false), -1);
  EXPECT_EQ(SlotImage[Target].Width, 2);
  EXPECT_EQ(CombineImageFiles(0, 3, 1, false, false), -1);
  StackFileList[0] = (dir / "fehlt.fit").string();
  EXPECT_EQ(CombineImageFiles(Target, 3, 1, false, false), -1);
  EXPECT_EQ(SlotFileName[Target], "ziel.fit");
  EXPECT_TRUE(messages.empty());
}

TEST_F(StackFilesTest, AColourTargetTakesAGreyFileInPlaneOneOnly) {
  Frame("farbe0.fit", 8, 6, 3, [](int, int, int p) { return 100.0f * p; });
  Frame("farbe1.fit", 8, 6, 3, [](int, int, int p) { return 100.0f * p; });
  Frame("grau.fit", 8, 6, 1, [](int, int, int) { return 5000.0f; });
  Frame("farbe2.fit", 8, 6, 3, [](int, int, int p) { return 100.0f * p + 4; });
  ASSERT_EQ(CombineImageFiles(Target, 4, 3, false, false), 4);
  // Plane 1 has four samples (all levelled to 100), planes 2 and 3 three; the median level
  // difference of plane 1 (0, 0, 4900, 4) is 2, of planes 2 and 3 (the grey file counts 0) 0.
  EXPECT_FLOAT_EQ(Result(1)[0], 102.0f);
  EXPECT_FLOAT_EQ(Result(2)[0], 200.0f);
  EXPECT_FLOAT_EQ(Result(3)[0], 300.0f);
}

TEST_F(StackFilesTest, FlatsAreScaledAndAFlatAtLevelZeroIsLeftOut) {
  Frame("flat0.fit", 8, 6, 1, [](int x, int, int) { return 1000.0f + x; });
  Frame("flat1.fit", 8, 6, 1, [](int x, int, int) { return 2.0f * (1000.0f + x); });
  Frame("null.fit", 8, 6, 1, [](int, int, int) { return 0.0f; });
  Frame("flat3.fit", 8, 6, 1, [](int x, int, int) { return 0.5f * (1000.0f + x); });
  ASSERT_EQ(CombineImageFiles(Target, 4, 2, false, true), 4);
  for (float v : Result())
    EXPECT_TRUE(std::isfinite(v) && v > 900 && v < 1e5) << v;
  // The levelled flats agree: the result is the first flat times the median level factor;
  // its shape (x) survives exactly.
  const std::vector<float> r = Result();
  EXPECT_NEAR(r[7] - r[0], (r[0] / 1000.0f) * 7.0f, 0.05f);
}

TEST_F(StackFilesTest, FlatDarkIsSubtractedWithoutShifts) {
  Frame("flat0.fit", 6, 4, 1, [](int, int, int) { return 1100.0f; });
  Frame("flat1.fit", 6, 4, 1, [](int, int, int) { return 2100.0f; });
  Frame("flat2.fit", 6, 4, 1, [](int, int, int) { return 600.0f; });
  MakeImage(30, 6, 4, 1, [](int x, int, int) { return x == 0 ? NoData : 100.0f; });
  FlatDarkSlot = 30;
  ASSERT_EQ(CombineImageFiles(Target, 3, 3, false, true), 3);
  const std::vector<float> r = Result();
  EXPECT_EQ(r[0], NoData); // the dark has no value there
  // (flat - dark) x (1100 - 100) / (level - 100) = 1000 for every flat, times the median
  // level factor (the files above the dark at 1000, 2000, 500 against 1000: median 1).
  EXPECT_FLOAT_EQ(r[1], 1000.0f);
}

TEST_F(StackFilesTest, StopInTheSecondBandKeepsTheFirstBand) {
  Frames(3, 10, 8);
  CombineStripRowsOverride = 4;
  int events = 0;
  Hooks().processPendingEvents = [&] {
    // Three files and the combine of band 1, then the first file of band 2.
    if (++events == 5)
      BatchStop = true;
  };
  SlotFileName[Target] = "ziel.fit";
  EXPECT_EQ(CombineImageFiles(Target, 3, 2, false, false), -1);
  const std::vector<float> r = Result();
  // Band 1 combined (the three frames differ by their level only); band 2 still the first file.
  ASSERT_TRUE(LoadImageFile(Scratch, StackFileList[0]));
  const Plane &first = SlotImage[Scratch].Planes[1];
  int differ = 0;
  for (std::size_t i = 0; i < 40; ++i)
    differ += r[i] != first[i];
  EXPECT_GT(differ, 0);
  for (std::size_t i = 40; i < 80; ++i)
    EXPECT_EQ(r[i], first[i]);
  EXPECT_NE(History().back().find("3 Bilder Mittelmed"), std::string::npos);
  EXPECT_EQ(SlotFileName[Target], "ziel.fit");
}

TEST_F(StackFilesTest, CcdTemperatureOfTheFirstFile) {
  MakeImage(Scratch, 6, 4, 1, [](int, int, int) { return 10.0f; });
  InsertHeaderCard(Scratch, "CCD-TEMP=                -12.5");
  ASSERT_TRUE(SaveFits(Scratch, -32, (dir / "warm.fit").string(), false, false));
  FreeSlot(Scratch);
  StackFileList = {(dir / "warm.fit").string()};
  Frames(2, 6, 4);
  ASSERT_EQ(CombineImageFiles(Target, 3, 3, false, false), 3);
  EXPECT_EQ(CcdTempCount, 1);
  EXPECT_DOUBLE_EQ(CcdTempSum, -12.5);
}

} // namespace
} // namespace quenlith
