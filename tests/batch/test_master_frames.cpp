// Master darks and flats against a numpy counted mean of frames read with astropy (history,
// CCD-TEMP, the master-dark noise card, fitsverify), their edge cases and bad input, and
// the focus stack.
#include "batch/MasterFrames.h"

#include "batch/BatchControl.h"
#include "batch/BatchSeries.h"
#include "batch/StackFiles.h"
#include "core/BatchGlobals.h"
#include "core/FitsHeader.h"
#include "core/RecentFiles.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "measure/DarkFlat.h"
#include "support/run_program.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>

namespace quenlith {
namespace {

using testing_support::MakeImage;

constexpr int Scratch = 45;

struct OracleReport {
  std::string size;
  std::string maxdiff;
  std::vector<std::string> history;
  std::string ccdtemp;
  std::string mdarkrms;
};

class MasterFramesTest : public testing_support::FileTest {
protected:
  MasterFramesTest() : FileTest("masters_") {}
  void SetUp() override {
    FileTest::SetUp();
    Reset();
    FitsSaveFormat = -32;
    // File row 0 is plane row 0, as astropy reads it.
    savedFlip = OptionFlags[OptionFitsFlipRows];
    OptionFlags[OptionFitsFlipRows] = 1;
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      return answerYes ? DialogAnswer::Yes : DialogAnswer::No;
    };
    Hooks().inputBox = [this](const std::string &caption, const std::string &, std::string &value) {
      boxes.push_back(caption);
      if (renameTo.empty())
        return false;
      value = renameTo;
      return true;
    };
    BatchWindowHooks().statusChanged = [this] {
      if (phases.empty() || phases.back() != BatchStatus.StatusLine)
        phases.push_back(BatchStatus.StatusLine);
    };
  }
  void TearDown() override {
    Reset();
    ResetBatchWindowHooks();
    ResetMasterHooks();
    OptionFlags[OptionFitsFlipRows] = savedFlip;
    FileTest::TearDown();
  }
  void Reset() {
    BatchStop = false;
    FlatDarkSlot = -1;
    CcdTempSum = 0;
    CcdTempCount = 0;
    MasterFileName = {(dir / "Masterdark.fit").string(), (dir / "Masterflat.fit").string(), ""};
    MultifocusFileName = (dir / "Multifokus.fit").string();
    ResetBatchControl();
  }

  // A frame f(x, y, plane) saved as 32-bit float FITS, with a CCD-TEMP card unless the
  // temperature is below -300.
  std::string Frame(const std::string &name, int w, int h, int planes, double temperature,
                    const std::function<float(int, int, int)> &f) {
    MakeImage(Scratch, w, h, planes, f);
    CreateBasicHeader(Scratch);
    if (temperature > -300)
      SetHeaderValue(Scratch, "CCD-TEMP", "", temperature, true, false, false);
    const std::string file = (dir / name).string();
    EXPECT_TRUE(SaveFits(Scratch, -32, file, false, false));
    FreeSlot(Scratch);
    return file;
  }
  // n noisy frames around level, seeded by index.
  std::vector<std::string> Frames(const std::string &stem, int n, int w, int h, float level, float sigma,
                                  const std::vector<double> &temperatures = {}) {
    std::vector<std::string> files;
    for (int r = 0; r < n; ++r) {
      std::mt19937 rng(static_cast<unsigned>(r * 7 + 3));
      std::normal_distribution<float> noise(0, sigma);
      const double t = r < static_cast<int>(temperatures.size()) ? temperatures[static_cast<std::size_t>(r)] : -999;
      files.push_back(Frame(stem + " " + std::to_string(r) + " (ä).fit", w, h, 1, t,
                            [&](int x, int y, int) { return level + 0.5f * x + 0.25f * y + noise(rng); }));
    }
    return files;
  }

  OracleReport Oracle(const std::string &master, const std::string &flatDark, const std::vector<std::string> &frames) {
    const std::string script =
        (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "master_oracle.py").string();
    std::vector<std::string> args = {"/usr/bin/python3", script, master, flatDark.empty() ? "-" : flatDark};
    args.insert(args.end(), frames.begin(), frames.end());
    const std::string out = testing_support::ProgramOutput(args, (dir / "oracle.txt").string());
    if (out.find("worst") != std::string::npos)
      ADD_FAILURE() << out;
    OracleReport r;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      const auto space = line.find(' ');
      const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
      if (key == "size")
        r.size = value;
      else if (key == "maxdiff")
        r.maxdiff = value;
      else if (key == "history")
        r.history.push_back(value);
      else if (key == "ccdtemp")
        r.ccdtemp = value;
      else if (key == "mdarkrms")
        r.mdarkrms = value;
    }
    return r;
  }

  static std::string FitsVerify(const std::string &path) {
    const std::string out = testing_support::ProgramOutput({"fitsverify", path}, path + ".verify.txt");
    const std::size_t at = out.find("**** Verification found");
    return at == std::string::npos ? out : out.substr(at, out.find('\n', at) - at);
  }

  std::vector<std::string> questions;
  std::vector<std::string> boxes;
  std::vector<std::string> phases;
  bool answerYes = true;
  std::string renameTo;
  std::uint8_t savedFlip = 0;
};

const std::string VerifyClean = "**** Verification found 0 warning(s) and 0 error(s). ****";

TEST(MasterFrameTexts, MaskNamesAndStatusLine) {
  EXPECT_EQ(ExtensionsToMask(".FIT.FTS"), "*.FIT;*.FTS");
  EXPECT_EQ(ExtensionsToMask(".FIT"), "*.FIT");
  EXPECT_EQ(ExtensionsToMask(""), "*");
  EXPECT_EQ(WithFitExtension("/a/Masterdark"), "/a/Masterdark.fit");
  EXPECT_EQ(WithFitExtension("/a/Master.dark.fts"), "/a/Master.dark.fit");
  EXPECT_EQ(NameInFolder("/data/night 1", "/old/place/Masterdark.fit"), "/data/night 1/Masterdark.fit");
  EXPECT_EQ(NameInFolder("/data/", "Masterflat.fit"), "/data/Masterflat.fit");
  EXPECT_EQ(NameInFolder("/", "x.fit"), "/x.fit");
  EXPECT_EQ(ShortStatusName("short.fit"), "short.fit");
  EXPECT_EQ(ShortStatusName(std::string(40, 'a') + "123456789.fit"), "..." + std::string(17, 'a') + "123456789.fit");
  // A cut inside a multi-byte character moves to the next whole one.
  const std::string umlauts = "/x/" + std::string(20, 'b') + "ääää" + "123456.fit";
  EXPECT_EQ(ShortStatusName(umlauts).substr(0, 3), "...");
  EXPECT_NE(static_cast<unsigned char>(ShortStatusName(umlauts)[3]) & 0xC0, 0x80);
  const TFocusKernel &k = FocusKernel();
  EXPECT_FLOAT_EQ(k[10][10], 1.0f);
  EXPECT_FLOAT_EQ(k[0][0], 1.0f / 201.0f);
  EXPECT_FLOAT_EQ(k[10][13], 1.0f / 10.0f);
}

TEST_F(MasterFramesTest, MasterDarkMatchesNumpyCountedMean) {
  constexpr int w = 37, h = 23;
  // Eight darks: CCD-TEMP on six of them (two read as missing, -999), pixel (3, 4) no-data in
  // every frame, pixel (5, 6) valid only in frame 2, a smaller frame 4.
  const std::vector<double> temps = {-10.0, -12.0, -999, -11.0, -13.0, -999, -10.5, -9.5};
  std::vector<std::string> darks;
  for (int r = 0; r < 8; ++r) {
    std::mt19937 rng(static_cast<unsigned>(r + 11));
    std::normal_distribution<float> noise(0, 10);
    const int fw = r == 4 ? 20 : w, fh = r == 4 ? 15 : h;
    darks.push_back(Frame("dark " + std::to_string(r) + " [x].fit", fw, fh, 1, temps[static_cast<std::size_t>(r)],
                          [&](int x, int y, int) {
                            const float v = 100.0f + 0.3f * x + noise(rng);
                            if (x == 3 && y == 4)
                              return NoData;
                            if (x == 5 && y == 6)
                              return r == 2 ? 777.0f : NoData;
                            return v;
                          }));
  }
  // The noise the run must measure: the second dark taken off the first.
  ASSERT_TRUE(LoadImageFile(1, darks[0]));
  ASSERT_TRUE(LoadImageFile(2, darks[1]));
  SubtractImage(1, 2, false, false);
  const double noise = EstimatePlaneNoise(1, 1);
  FreeSlot(1);
  FreeSlot(2);
  ASSERT_GT(noise, 5);

  TMasterLists lists;
  lists.Darks = darks;
  ASSERT_TRUE(CreateMasterFrames(lists));
  EXPECT_TRUE(messages.empty()) << messages.front();
  const std::string master = (dir / "Masterdark.fit").string();
  ASSERT_TRUE(std::filesystem::exists(master));
  EXPECT_FALSE(std::filesystem::exists(dir / "Masterflat.fit"));

  const OracleReport r = Oracle(master, "", darks);
  EXPECT_EQ(r.size, "37 23 1");
  EXPECT_EQ(r.maxdiff, "0.0");
  ASSERT_FALSE(r.history.empty());
  EXPECT_NE(r.history.back().find("8 Bilder gemittelt"), std::string::npos) << r.history.back();
  EXPECT_NEAR(std::stod(r.ccdtemp), (-10.0 - 12.0 - 11.0 - 13.0 - 10.5 - 9.5) / 6, 1e-9);
  ASSERT_NE(r.mdarkrms, "none");
  EXPECT_NEAR(std::stod(r.mdarkrms), noise / 4.0, 1e-9 * noise);
  EXPECT_EQ(FitsVerify(master), VerifyClean);

  // The pixel without data keeps it; the one valid in one frame keeps its value.
  ASSERT_TRUE(LoadImageFile(1, master));
  EXPECT_FALSE(IsValid(GetPixelValue(1, 1, 3, 4)));
  EXPECT_EQ(GetPixelValue(1, 1, 5, 6), 777.0f);
  EXPECT_NEAR(SlotImage[1].MasterDarkRms, noise / 4.0, 1e-9 * noise);
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig");
  EXPECT_FALSE(BatchStatus.RunActive);
  EXPECT_EQ(phases.front(), "Masterdark erstellen");
  EXPECT_EQ(FlatDarkSlot, -1);
  EXPECT_EQ(CountImages(), 1); // only the slot this test loaded
}

TEST_F(MasterFramesTest, NoTemperaturesGiveNoCard) {
  TMasterLists lists;
  lists.Darks = Frames("dark", 3, 9, 7, 50, 2);
  ASSERT_TRUE(CreateMasterFrames(lists));
  const OracleReport r = Oracle((dir / "Masterdark.fit").string(), "", lists.Darks);
  EXPECT_EQ(r.maxdiff, "0.0");
  EXPECT_EQ(r.ccdtemp, "none");
}

TEST_F(MasterFramesTest, CountsBeyond16Bits) {
  // 32770 samples, 2 and 4 by turns, whose mean is 3: 16-bit counts would wrap after 32767
  // and leave the last sample in place of the mean.
  MakeImage(2, 2, 1, 1, [](int, int, int) { return 2.0f; });
  MakeImage(3, 2, 1, 1, [](int, int, int) { return 4.0f; });
  TCountedMean mean;
  mean.Start(2, 1);
  for (int i = 0; i < 32770; ++i)
    mean.Add(i % 2 == 0 ? 2 : 3);
  mean.Finish(-1);
  EXPECT_EQ(GetPixelValue(1, 1, 0, 0), 3.0f);
  EXPECT_EQ(GetPixelValue(1, 1, 1, 0), 3.0f);
  // The same through the file list, with a few frames.
  const std::string file = Frame("drei.fit", 2, 1, 1, -999, [](int, int, int) { return 3.0f; });
  FreeSlot(1);
  ASSERT_EQ(CountedMeanOfFiles(std::vector<std::string>(5, file), 1, false, -1), 5);
  EXPECT_EQ(GetPixelValue(1, 1, 0, 0), 3.0f);
}

TEST_F(MasterFramesTest, NoiseOfAColourAndAGreyDarkIsMeasuredOnPlaneOne) {
  const auto level = [](float base) {
    return [base](int x, int y, int p) { return base + 10.0f * p + static_cast<float>((x * 13 + y * 7) % 17); };
  };
  const std::vector<std::string> pair = {Frame("farbig.fit", 30, 20, 3, -999, level(100)),
                                         Frame("grau.fit", 30, 20, 1, -999, [](int x, int y, int) {
                                           return 90.0f + static_cast<float>((x * 5 + y * 11) % 23);
                                         })};
  ASSERT_TRUE(LoadImageFile(1, pair[0]));
  ASSERT_TRUE(LoadImageFile(2, pair[1]));
  SubtractImage(1, 2, false, false);
  const double plane1 = EstimatePlaneNoise(1, 1);
  ResetAllSlots();
  EXPECT_GT(plane1, 0);
  EXPECT_EQ(DarkNoiseOfFirstPair(pair), plane1);
  EXPECT_EQ(DarkNoiseOfFirstPair({pair[0]}), 0);
  EXPECT_EQ(DarkNoiseOfFirstPair({pair[0], (dir / "fehlt.fit").string()}), 0);
  EXPECT_EQ(CountImages(), 0);
}

TEST_F(MasterFramesTest, CountedMeanIsTheSameOnAnyNumberOfWorkers) {
  const std::vector<std::string> files = Frames("dark", 4, 301, 97, 100, 9);
  std::vector<Plane> results;
  for (const int workers : {1, 2, 8}) {
    SetParallelWorkerCount(workers);
    ASSERT_EQ(CountedMeanOfFiles(files, 1, false, -1), 4);
    results.push_back(SlotImage[1].Planes[1]);
    FreeSlot(1);
  }
  SetParallelWorkerCount(0);
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

TEST_F(MasterFramesTest, OneDarkThreeFlatsAndASmallerFlatDarkWithoutData) {
  constexpr int w = 31, h = 19;
  // Flat dark: smaller than the flats, one pixel without data.
  const std::string flatDark = Frame("flatdark.fit", 20, 12, 1, -999,
                                     [](int x, int y, int) { return x == 7 && y == 5 ? NoData : 30.0f + 0.1f * x; });
  TMasterLists lists;
  lists.Darks = Frames("dark", 1, w, h, 100, 3);
  lists.Flats = Frames("flat", 3, w, h, 5000, 40, {5.0, 7.0, -999});
  lists.FlatDarks = {flatDark};
  ASSERT_TRUE(CreateMasterFrames(lists));
  EXPECT_FALSE(std::filesystem::exists(dir / "Masterdark.fit"));
  const std::string master = (dir / "Masterflat.fit").string();
  ASSERT_TRUE(std::filesystem::exists(master));
  const OracleReport r = Oracle(master, flatDark, lists.Flats);
  EXPECT_EQ(r.maxdiff, "0.0");
  EXPECT_EQ(r.ccdtemp, "6.0");
  EXPECT_EQ(r.mdarkrms, "none");
  EXPECT_EQ(FitsVerify(master), VerifyClean);
  ASSERT_TRUE(LoadImageFile(1, master));
  // Where the flat dark has no data the master flat has none either (not sum/count + 1e11).
  EXPECT_FALSE(IsValid(GetPixelValue(1, 1, 7, 5)));
  EXPECT_TRUE(IsValid(GetPixelValue(1, 1, 8, 5)));
  EXPECT_EQ(phases, (std::vector<std::string>{"Masterdark erstellen", "Masterflat erstellen", "Bearbeitung fertig"}));
  EXPECT_EQ(FlatDarkSlot, -1);
  EXPECT_EQ(CountImages(), 1);
}

TEST_F(MasterFramesTest, FlatDarkListIsAveragedFirst) {
  TMasterLists lists;
  lists.Flats = Frames("flat", 2, 12, 9, 3000, 20);
  lists.FlatDarks = Frames("fdark", 2, 12, 9, 40, 2);
  ASSERT_TRUE(CreateMasterFrames(lists));
  // The oracle's flat dark: the counted mean of the two, which the run keeps unsaved.
  ASSERT_EQ(CountedMeanOfFiles(lists.FlatDarks, 1, false, -1), 2);
  ASSERT_TRUE(SaveFits(1, -32, (dir / "fd_mean.fit").string(), false, false));
  EXPECT_EQ(Oracle((dir / "Masterflat.fit").string(), (dir / "fd_mean.fit").string(), lists.Flats).maxdiff, "0.0");
  EXPECT_EQ(phases, (std::vector<std::string>{"Masterdark erstellen", "Flatdark erstellen", "Masterflat erstellen",
                                              "Bearbeitung fertig"}));
}

TEST_F(MasterFramesTest, CombinedDarkByMedian) {
  TMasterLists lists;
  lists.Darks = Frames("dark", 3, 11, 8, 200, 5, {-5, -6, -7});
  lists.Methods[MasterTabDarks] = 3;
  ASSERT_TRUE(CreateMasterFrames(lists));
  ASSERT_TRUE(LoadImageFile(1, (dir / "Masterdark.fit").string()));
  EXPECT_GT(SlotImage[1].MasterDarkRms, 0);
  // The master is CombineImageFiles' median of the list, saved as it is.
  StackFileList = lists.Darks;
  ASSERT_EQ(CombineImageFiles(2, 3, 3, false, false), 3);
  EXPECT_EQ(SlotImage[1].Planes[1], SlotImage[2].Planes[1]);
  EXPECT_EQ(GetHeaderValue(1, "CCD-TEMP").empty(), false);
}

// Twilight flats are the flat field S times a level that changes from flat to flat. Every
// method must give a master proportional to S: a master matched by an added level keeps the
// vignetting in the divided lights. The first flat lies at the end of the level range, so
// that the median level differs from it; the vignetting and a dust donut make S vary by a
// third across the frame.
TEST_F(MasterFramesTest, FlatsOfDifferentLevelsGiveTheFlatShapeWithEveryMethod) {
  constexpr int w = 64, h = 48, n = 9;
  const auto shape = [](int x, int y) {
    const double rx = (x - 31.5) / 32.0, ry = (y - 23.5) / 32.0;
    const double donut = std::hypot(x - 44.0, y - 15.0);
    return 20000.0 * (1.0 - 0.3 * (rx * rx + ry * ry)) * (donut > 3 && donut < 6 ? 0.93 : 1.0);
  };
  struct Case {
    const char *name;
    double span;  // levels 1 - span .. 1 + span
    float noise;  // sigma of the noise, ADU
    float dark;   // a flat dark of this constant level (0: none)
    double limit; // largest relative departure of master / S from its mean
  };
  const Case cases[] = {
      {"levels +-0.8 %, no noise", 0.008, 0, 0, 1e-4},
      {"levels +-8 %, no noise", 0.08, 0, 0, 1e-4},
      {"levels +-8 %, no noise, flat dark", 0.08, 0, 150, 1e-4},
      // 1 to 1.8 % noise per flat: up to 0.75 % in a median of 9; more than 6 sigma. A lost
      // sample set gives no value or half of one.
      {"levels +-0.8 %, noise", 0.008, 200, 0, 0.05},
      {"equal levels, noise", 0.0, 200, 0, 0.05},
  };
  const char *methods[] = {"Mitteln", "Sigma", "Mittelmed", "Median"};
  for (const Case &c : cases) {
    std::vector<std::string> flats;
    for (int r = 0; r < n; ++r) {
      // Levels from the top of the range down: the first flat is the brightest.
      const double level = 1.0 + c.span - 2.0 * c.span * r / (n - 1);
      std::mt19937 rng(static_cast<unsigned>(r + 11));
      std::normal_distribution<float> noise(0, c.noise > 0 ? c.noise : 1.0f);
      flats.push_back(Frame("flat " + std::to_string(r) + ".fit", w, h, 1, -999, [&](int x, int y, int) {
        return static_cast<float>(shape(x, y) * level + c.dark) + (c.noise > 0 ? noise(rng) : 0.0f);
      }));
    }
    std::string flatDark;
    if (c.dark > 0)
      flatDark = Frame("flatdark.fit", w, h, 1, -999, [&](int, int, int) { return c.dark; });
    for (int method = 0; method < MasterMethodCount; ++method) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << methods[method]);
      std::filesystem::remove(dir / "Masterflat.fit");
      TMasterLists lists;
      lists.Flats = flats;
      if (!flatDark.empty())
        lists.FlatDarks = {flatDark};
      lists.Methods[MasterTabFlats] = method;
      ASSERT_TRUE(CreateMasterFrames(lists));
      ASSERT_TRUE(LoadImageFile(1, (dir / "Masterflat.fit").string()));
      std::vector<double> ratio;
      double dim = 0, bright = 0;
      int dimCount = 0, brightCount = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const float v = GetPixelValue(1, 1, x, y);
          ASSERT_TRUE(IsValid(v)) << x << "," << y;
          const double q = v / shape(x, y);
          ratio.push_back(q);
          if (shape(x, y) < 14000) {
            dim += q;
            ++dimCount;
          } else if (shape(x, y) > 19000) {
            bright += q;
            ++brightCount;
          }
        }
      FreeSlot(1);
      // The vignetting divides out: the corners and the centre of master / S agree (an added
      // level of 0.8 % of the flats parts them by about 0.5 %).
      ASSERT_GT(dimCount, 50);
      ASSERT_GT(brightCount, 50);
      EXPECT_NEAR((dim / dimCount) / (bright / brightCount), 1.0, 0.002);
      double mean = 0;
      for (double q : ratio)
        mean += q / static_cast<double>(ratio.size());
      double worst = 0;
      for (double q : ratio)
        worst = std::max(worst, std::fabs(q / mean - 1));
      EXPECT_LT(worst, c.limit);
      // The master keeps the flats' level: between the lowest and the highest.
      EXPECT_GT(mean, 1 - c.span - 0.01);
      EXPECT_LT(mean, 1 + c.span + 0.01);
    }
  }
}

TEST_F(MasterFramesTest, ExistingFileAndTheRenameBox) {
  TMasterLists lists;
  lists.Darks = Frames("dark", 2, 6, 5, 10, 1);
  lists.Flats = Frames("flat", 2, 6, 5, 900, 10);
  const std::string dark = (dir / "Masterdark.fit").string();
  WriteFile(dark, {'o', 'l', 'd'});
  // Cancel: the old file stays as it was; the flat is still made.
  ASSERT_TRUE(CreateMasterFrames(lists));
  EXPECT_EQ(ReadFile(dark), (testing_support::Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(boxes, (std::vector<std::string>{"Die Masterdark-Datei existiert schon"}));
  EXPECT_TRUE(std::filesystem::exists(dir / "Masterflat.fit"));
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig");
  // Ok with a new name: written there, and the name is kept.
  std::filesystem::remove(dir / "Masterflat.fit");
  renameTo = (dir / "Dunkel neu.fit").string();
  ASSERT_TRUE(CreateMasterFrames(lists));
  EXPECT_EQ(ReadFile(dark), (testing_support::Bytes{'o', 'l', 'd'}));
  EXPECT_TRUE(std::filesystem::exists(renameTo));
  EXPECT_EQ(MasterFileName[0], renameTo);
  EXPECT_EQ(Oracle(renameTo, "", lists.Darks).maxdiff, "0.0");
  EXPECT_EQ(Oracle((dir / "Masterflat.fit").string(), "", lists.Flats).maxdiff, "0.0");
}

TEST_F(MasterFramesTest, UnreadableAndMissingFramesAreSkipped) {
  TMasterLists lists;
  lists.Darks = Frames("dark", 3, 8, 6, 100, 4);
  const std::string broken = (dir / "kaputt.fit").string();
  WriteFile(broken, testing_support::Bytes(100, 'x'));
  std::vector<std::string> good = lists.Darks;
  lists.Darks.insert(lists.Darks.begin() + 1, broken);
  lists.Darks.push_back((dir / "fehlt.fit").string());
  ASSERT_TRUE(CreateMasterFrames(lists));
  const OracleReport r = Oracle((dir / "Masterdark.fit").string(), "", good);
  EXPECT_EQ(r.maxdiff, "0.0");
  ASSERT_FALSE(r.history.empty());
  EXPECT_NE(r.history.back().find("3 Bilder gemittelt"), std::string::npos);
}

TEST_F(MasterFramesTest, FailuresWriteNothing) {
  const struct {
    const char *name;
    bool fillSlots;
  } cases[] = {{"no frame loads", false}, {"no free slot", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    TMasterLists lists;
    lists.Flats = Frames("flat", 2, 5, 5, 100, 1);
    if (c.fillSlots) {
      lists.Darks = Frames("dark", 2, 5, 5, 10, 1);
      for (int s = 1; s <= SlotLimit; ++s)
        MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
    } else {
      lists.Darks = {(dir / "a.fit").string(), (dir / "b.fit").string()};
    }
    ASSERT_TRUE(CreateMasterFrames(lists));
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "Die Masterdark-Datei konnte nicht erstellt werden");
    if (c.fillSlots) {
      EXPECT_EQ(messages.front(), "Es sind zu viele Bilder geöffnet.") << messages.size();
    }
    EXPECT_TRUE(BatchStop);
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung abgebrochen");
    // The stop skips the flat too; nothing at all is written.
    EXPECT_FALSE(std::filesystem::exists(dir / "Masterdark.fit"));
    EXPECT_FALSE(std::filesystem::exists(dir / "Masterflat.fit"));
    ResetAllSlots();
  }
}

TEST_F(MasterFramesTest, FlatDarkThatCannotBeLoaded) {
  for (const bool yes : {false, true}) {
    SCOPED_TRACE(yes);
    questions.clear();
    answerYes = yes;
    std::filesystem::remove(dir / "Masterflat.fit");
    TMasterLists lists;
    lists.Flats = Frames("flat", 2, 6, 4, 700, 5);
    lists.FlatDarks = {(dir / "fehlt.fit").string()};
    ASSERT_TRUE(CreateMasterFrames(lists));
    EXPECT_EQ(questions, (std::vector<std::string>{
                             "Die Flatdark-Datei konnte nicht geladen werden. Wollen Sie ohne diese weitermachen?"}));
    EXPECT_EQ(std::filesystem::exists(dir / "Masterflat.fit"), yes);
    EXPECT_EQ(BatchStatus.StatusLine, yes ? "Bearbeitung fertig" : "Bearbeitung abgebrochen");
    if (yes) {
      EXPECT_EQ(Oracle((dir / "Masterflat.fit").string(), "", lists.Flats).maxdiff, "0.0");
    }
    // A list of flat darks none of which loads asks the other question.
    questions.clear();
    lists.FlatDarks = {(dir / "x.fit").string(), (dir / "y.fit").string()};
    ASSERT_TRUE(CreateMasterFrames(lists));
    EXPECT_EQ(questions, (std::vector<std::string>{
                             "Die Flatdark-Datei konnte nicht erstellt werden. Wollen Sie ohne diese weitermachen?"}));
  }
}

TEST_F(MasterFramesTest, TooFewFilesAndStopping) {
  TMasterLists lists;
  lists.Darks = Frames("dark", 1, 4, 4, 10, 1);
  lists.Flats = Frames("flat", 1, 4, 4, 10, 1);
  EXPECT_FALSE(CreateMasterFrames(lists));
  EXPECT_EQ(messages, (std::vector<std::string>{"Es sind nicht genug Dateien zur Bearbeitung ausgewählt worden."}));
  EXPECT_FALSE(BatchStatus.Visible);
  EXPECT_EQ(CreateFocusStack(lists.Darks), -1);
  EXPECT_EQ(messages.size(), 2u);

  // "&Abbruch" during the first dark: nothing is saved, later phases are skipped.
  lists.Darks = Frames("dark", 4, 4, 4, 10, 1);
  lists.Flats = Frames("flat", 3, 4, 4, 10, 1);
  Hooks().processPendingEvents = [] {
    if (!BatchStatus.FileLine.empty() && BatchStatus.FileLine.find("dark 1") != std::string::npos)
      PressStatusRunButton();
  };
  ASSERT_TRUE(CreateMasterFrames(lists));
  EXPECT_TRUE(BatchStop);
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung abgebrochen");
  EXPECT_FALSE(std::filesystem::exists(dir / "Masterdark.fit"));
  EXPECT_FALSE(std::filesystem::exists(dir / "Masterflat.fit"));
  EXPECT_EQ(CountImages(), 0);
}

// ---- Focus stacking ----

// A scene of two halves: image "left" is sharp (a grid of bright points) on the left half and
// blurred (flat at the grid's mean) on the right; "right" the other way round.
float Pattern(int x, int y) {
  return x % 6 == 0 && y % 6 == 0 ? 5000.0f : 1000.0f;
}
constexpr float Blurred = 1000.0f + 4000.0f / 36.0f;

TEST_F(MasterFramesTest, FocusStackTakesTheSharpHalves) {
  constexpr int w = 80, h = 40;
  const auto image = [](bool sharpLeft) {
    return [sharpLeft](int x, int y, int) {
      const bool sharp = (x < 40) == sharpLeft;
      if (x == 70 && y == 20)
        return NoData; // no data in either image
      return sharp ? Pattern(x, y) : Blurred;
    };
  };
  const std::vector<std::string> files = {Frame("links.fit", w, h, 1, -999, image(true)),
                                          Frame("rechts.fit", w, h, 1, -999, image(false))};
  const int slot = CreateFocusStack(files);
  ASSERT_GT(slot, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "Multifokus.fit"));
  EXPECT_FALSE(SlotImage[static_cast<std::size_t>(slot)].Derived);
  // Farther than the blend radius from the border, each side is the sharp image's.
  for (int y = 12; y < 28; ++y)
    for (const int x : {10, 11, 12, 13, 60, 61, 62, 63}) {
      EXPECT_NEAR(GetPixelValue(slot, 1, x, y), Pattern(x, y), 0.5f) << x << "," << y;
    }
  EXPECT_FALSE(IsValid(GetPixelValue(slot, 1, 70, 20)));
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig");
  EXPECT_EQ(CountImages(), 1);
  EXPECT_EQ(FitsVerify((dir / "Multifokus.fit").string()), VerifyClean);
}

TEST_F(MasterFramesTest, FocusStackRenameCancelledKeepsTheFileAndTheResult) {
  const std::vector<std::string> files = {
      Frame("a.fit", 20, 20, 1, -999, [](int x, int y, int) { return Pattern(x, y); }),
      Frame("b.fit", 20, 20, 1, -999, [](int, int, int) { return Blurred; })};
  const std::string target = (dir / "Multifokus.fit").string();
  WriteFile(target, {'a', 'l', 't'});
  const int slot = CreateFocusStack(files);
  ASSERT_GT(slot, 0);
  EXPECT_EQ(boxes, (std::vector<std::string>{"Die Multifokus-Datei existiert schon"}));
  EXPECT_EQ(ReadFile(target), (testing_support::Bytes{'a', 'l', 't'}));
  // The stack stays in its slot, unsaved.
  EXPECT_TRUE(SlotUsed[static_cast<std::size_t>(slot)]);
  EXPECT_TRUE(SlotImage[static_cast<std::size_t>(slot)].Derived);
  EXPECT_EQ(SlotImage[static_cast<std::size_t>(slot)].Width, 20);
}

TEST_F(MasterFramesTest, FocusStackGreyAfterColourReadsItsOnePlane) {
  const auto colour = [](int x, int y, int p) { return Pattern(x, y) + 100.0f * p; };
  const auto grey = [](int x, int y, int) { return 900.0f + 3.0f * static_cast<float>((x * 7 + y * 3) % 11); };
  const std::string first = Frame("farbe.fit", 24, 18, 3, -999, colour);
  const std::string greyFile = Frame("grau.fit", 24, 18, 1, -999, grey);
  const std::string asColour = Frame("grau als farbe.fit", 24, 18, 3, -999, grey);
  renameTo = (dir / "zwei.fit").string();
  const int a = CreateFocusStack({first, greyFile});
  ASSERT_GT(a, 0);
  const int b = CreateFocusStack({first, asColour});
  ASSERT_GT(b, 0);
  ASSERT_EQ(SlotImage[static_cast<std::size_t>(a)].PlaneCount, 3);
  for (int p = 1; p <= 3; ++p)
    EXPECT_EQ(SlotImage[static_cast<std::size_t>(a)].Planes[static_cast<std::size_t>(p)],
              SlotImage[static_cast<std::size_t>(b)].Planes[static_cast<std::size_t>(p)])
        << "plane " << p;
}

} // namespace
} // namespace quenlith
