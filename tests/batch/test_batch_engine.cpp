// The batch engine driven tick by tick with a scripted host: the simple step codes beside
// numpy (results read back with astropy), the result formats read back with PIL, the result
// names and the overwrite question, unreadable inputs, unwritable folders, the calibration
// cache, stopping and pausing, the split step, a conversion error inside a tick, and a run
// over many small files with the interface answering between ticks.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "support/batch_engine_fixture.h"
#include "support/run_program.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace quenlith;
namespace fs = std::filesystem;
using quenlith::testing_support::BatchEngineTest;
using quenlith::testing_support::MakeImage;
using quenlith::testing_support::RunProgram;
using quenlith::testing_support::Step;
using quenlith::testing_support::TempDir;

namespace {

// Drops the last component of QUENLITH_TEST_DATA and goes down into its sibling folder "batch".
// The macro must not end in a slash: parent_path would then strip only the slash, and the script
// would be looked for one level too deep.
std::string Oracle() {
  return (fs::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "batch_engine_oracle.py").string();
}

// Gives an empty string when the file cannot be opened, so a program that never got as far as
// writing its report still leads to a readable test failure.
std::string ReadText(const std::string &name) {
  std::ifstream in(name);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The plane argument is ignored, so colour planes come out equal. A column adds 10 and a row adds
// 1, which keeps every pixel distinct as long as the image has at most 10 rows. A shifted,
// mirrored or transposed result therefore shows up in a single value: Ramp(7, 0) is 70, Ramp(0, 7)
// is 7.
float Ramp(int x, int y, int) {
  return static_cast<float>(10 * x + y);
}

// ---- The step codes beside numpy ----

struct CodeCase {
  // Shown by SCOPED_TRACE only; it has no influence on the run.
  const char *name;
  const char *input; // grey, rgb or small (the oracle's frames)
  int code;
  // Exactly the text a user would type into the step's fields, including a decimal comma or a
  // sign.
  std::vector<std::string> values;
  const char *oracle;
  // Kept apart from values because the script gets plain numbers: "12,5" for the step is "12.5"
  // here, and a crop of "-4" is "4".
  std::vector<std::string> oracleParams;
};

// Each case runs one step through the whole engine, from loading to the saved file, and then lets
// the script compute the same operation from the same input and compare. The comparison works on
// the written FITS file, so it covers the saving as well as the arithmetic.
TEST_F(BatchEngineTest, SimpleCodesAgreeWithNumpyReadBackByAstropy) {
  const std::string folder = dir.path.string();
  // An ASSERT, because every case below reads one of these frames; without them each one would
  // fail for a reason that has nothing to do with its step.
  ASSERT_EQ(RunProgram({"/usr/bin/python3", Oracle(), "frames", folder, "23", "17"}), 0)
      << "astropy (python3-astropy) writes the frames";
  // Two rows also pin down how values are read. The first crop gives "-4" where the script gets
  // "4", so the sign of a margin must not matter. The add row gives "12,5", which has to be read
  // as 12.5 and not cut off at the comma.
  const std::vector<CodeCase> cases = {
      {"crop", "grey", 1, {"2", "3", "-4", "1"}, "crop", {"2", "3", "4", "1"}},
      {"crop rgb", "rgb", 1, {"0", "1", "5", "0"}, "crop", {"0", "1", "5", "0"}},
      {"border", "grey", 2, {"1", "2", "3", "4"}, "border", {"1", "2", "3", "4"}},
      {"add", "grey", 4, {"12,5"}, "add", {"12.5"}},
      {"multiply", "rgb", 5, {"0.75"}, "mul", {"0.75"}},
      {"below", "grey", 7, {"150"}, "below", {"150"}},
      {"above", "grey", 8, {"200"}, "above", {"200"}},
      {"add rgb", "rgb", 17, {"1", "-2", "3.5"}, "addrgb", {"1", "-2", "3.5"}},
      {"multiply rgb", "rgb", 18, {"2", "0.5", "1"}, "mulrgb", {"2", "0.5", "1"}},
      {"mirror", "rgb", 21, {}, "mirror", {}},
      {"background", "grey", 22, {"20.0"}, "background", {"20.0"}},
      {"square", "grey", 23, {}, "square", {}},
      {"root", "grey", 26, {}, "sqrt", {}},
      {"saturation", "rgb", 35, {"150"}, "saturation", {"150"}},
  };
  for (const CodeCase &c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so a message from an earlier case would otherwise be counted
    // against this one.
    messages.clear();
    const std::string input = folder + "/" + c.input + ".fits";
    const std::string target = folder + "/out/r.fit";
    fs::create_directories(folder + "/out");
    // Each case writes the same result name. A file left from the case before would bring up the
    // overwrite question and could also satisfy the existence check although this case wrote
    // nothing.
    fs::remove(folder + "/out/r_0001.fit");
    Run(input, target, {{c.code, c.values}});
    // The streamed text is evaluated only when the expectation fails, and then messages is not
    // empty; that is why front() may be called here.
    EXPECT_TRUE(messages.empty()) << messages.front();
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    ASSERT_TRUE(fs::exists(folder + "/out/r_0001.fit"));
    std::vector<std::string> args = {"/usr/bin/python3", Oracle(), "check",
                                     c.oracle,           input,    folder + "/out/r_0001.fit"};
    // The step's parameters come last because their number varies from none to four; operation,
    // input and result keep fixed positions in front of them.
    args.insert(args.end(), c.oracleParams.begin(), c.oracleParams.end());
    const std::string report = folder + "/oracle.txt";
    EXPECT_EQ(RunProgram(args, report), 0) << "numpy disagrees: " << ReadText(report);
  }
}

// Runs two steps on one image and looks for both titles in the HISTORY cards of the saved file.
// Reading the file back, and not the work slot, shows that the text survives the saving.
TEST_F(BatchEngineTest, EveryStepWritesItsSummaryBlockIntoTheHistory) {
  WriteFits(dir.path / "a.fit", 8, 6, 1, Ramp);
  Run((dir.path / "a.fit").string(), (dir.path / "h.fit").string(), {{4, {"5"}}, {21, {}}});
  ASSERT_TRUE(LoadImageFile(41, (dir.path / "h_0001.fit").string()));
  std::string history;
  // rfind with start position 0 can match only at the beginning, so this is a prefix test that
  // does not search the rest of the card.
  for (const auto &card : SlotHeader[41])
    if (std::string(card).rfind("HISTORY", 0) == 0)
      history += std::string(card) + "\n";
  EXPECT_NE(history.find("WERT ADDIEREN"), std::string::npos) << history;
  EXPECT_NE(history.find("Wert   5"), std::string::npos) << history;
  EXPECT_NE(history.find("BILD SPIEGELN"), std::string::npos) << history;
  // Plane numbers start at 1. The mirror brings the last of the 8 columns to the front, so index 0
  // holds the old pixel (7, 0): 70 + 5 = 75.
  EXPECT_FLOAT_EQ(SlotImage[41].Planes[1][0], Ramp(7, 0, 1) + 5.0f);
}

// ---- Result formats read back with PIL ----

TEST_F(BatchEngineTest, ResultFormatsFollowTheExtensionAndReadBackWithPil) {
  const std::string folder = dir.path.string();
  ASSERT_EQ(RunProgram({"/usr/bin/python3", Oracle(), "frames", folder, "23", "17"}), 0);
  struct Case {
    const char *target, *result, *format;
  };
  // The upper-case "c.PNG" checks two things at once: the format is recognised whatever the case,
  // and the file name still keeps the letters as typed.
  for (const Case c : {Case{"c.tif", "c_0001.tif", "tif"}, Case{"c.PNG", "c_0001.PNG", "png"},
                       Case{"c.bmp", "c_0001.bmp", "bmp"}, Case{"c.jpg", "c_0001.jpg", "jpg"}}) {
    SCOPED_TRACE(c.target);
    messages.clear();
    // An empty step list leaves only loading and saving, so a difference found by PIL comes from
    // the format conversion and from no step.
    Run(folder + "/small.fits", folder + "/" + c.target, {});
    EXPECT_TRUE(messages.empty());
    ASSERT_TRUE(fs::exists(folder + "/" + c.result)) << "the result keeps the extension as typed";
    EXPECT_EQ(RunProgram(
                  {"/usr/bin/python3", Oracle(), "picture", c.format, folder + "/small.fits", folder + "/" + c.result}),
              0)
        << "PIL (python3-pil) reads something else";
  }
}

// ---- Names ----

TEST(BatchResultNames, FollowTheTargetPattern) {
  struct Case {
    const char *base, *ext;
    int counter;
    const char *input, *expected;
  };
  // Without a star the counter is appended with at least four digits: 1 gives "_0001", while 12345
  // keeps all five. A star is replaced by the input's name without extension, and the counter is
  // then not used: "pre*.tif" and m31_001.fit give "prem31_001.tif". An empty pattern gives "QN_"
  // plus the input's name. Where the pattern has no extension, ".fit" is added. The ext column is
  // upper case, but the result keeps the spelling of the pattern, as "ä*.Tif" shows.
  const Case cases[] = {
      {"sum.tif", ".TIF", 1, "/d/m31_001.fit", "sum_0001.tif"},
      {"sum.fit", ".FIT", 12345, "/d/x.fit", "sum_12345.fit"},
      {"pre*.tif", ".TIF", 3, "/d/m31_001.fit", "prem31_001.tif"},
      {"*.png", ".PNG", 3, "/d/m31_001.fit", "m31_001.png"},
      {"", "", 1, "/d/m31_001.CR2", "QN_m31_001.fit"},
      {"", "", 2, "/d/a b (1).fit", "QN_a b (1).fit"},
      {"nur", "", 2, "/d/x.fit", "nur_0002.fit"},
      {"ä*.Tif", ".TIF", 1, "/d/Ölbild.fit", "äÖlbild.Tif"},
      {"x.f", ".F", 4, "/d/y.fit", "x_0004.fit"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.base);
    EXPECT_EQ(ResultFileName(c.base, c.ext, c.counter, c.input), c.expected);
  }
  // The extension is passed in upper case with its dot, and one letter stands for the whole
  // family, so ".JPE" and ".FTS" lead to the same writers as the usual spellings.
  EXPECT_EQ(ResultFormat(".TIF"), 'T');
  EXPECT_EQ(ResultFormat(".JPE"), 'J');
  EXPECT_EQ(ResultFormat(".FTS"), 'F');
}

// Only the first file is named; the engine finds s002 and s003 by counting on from s001. The
// hundreds digit of the pixels carries the file number, so a result made from the wrong input is
// noticed: k_0002.fit must hold 200 + 1 + 1 = 202 at (1, 1).
TEST_F(BatchEngineTest, OnlyStepOneConvertsASeriesUnderTheTargetPattern) {
  for (int i = 1; i <= 3; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 5, 4, 1,
              [i](int x, int y, int) { return static_cast<float>(i * 100 + x + y); });
  fs::create_directories(dir.path / "out");
  Run((dir.path / "s001.fit").string(), (dir.path / "out" / "k.fit").string(), {});
  for (int i = 1; i <= 3; ++i)
    EXPECT_FLOAT_EQ(ValueOf(dir.path / "out" / ("k_000" + std::to_string(i) + ".fit"), 1, 1), i * 100 + 2.0f);
  EXPECT_EQ(BatchEngine().BatchFileCounter, 3);
  EXPECT_EQ(BatchStatus.CountLine, "Keine weiteren Bilder gefunden.");
}

// Three runs over the same series, one for each answer. The fixture hands out the queued answers
// in order and counts the questions. The second run asks again although the first was answered
// with "Ja", so that answer holds for one run only.
TEST_F(BatchEngineTest, OverwriteQuestionYesOnceNoSkipsCancelStops) {
  for (int i = 1; i <= 3; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 5, 4, 1,
              [i](int, int, int) { return static_cast<float>(i); });
  // Puts back all three results with 99, a value no input has (they hold 1 to 3). A pixel of 99
  // after a run therefore means that the file was left alone.
  const auto existing = [&] {
    for (int i = 1; i <= 3; ++i)
      WriteFits(dir.path / ("k_000" + std::to_string(i) + ".fit"), 5, 4, 1, [](int, int, int) { return 99.0f; });
  };
  // "Ja" once: every later existing result is overwritten without asking.
  existing();
  answers = {DialogAnswer::Yes};
  Run((dir.path / "s001.fit").string(), (dir.path / "k.fit").string(), {});
  EXPECT_EQ(questions, 1);
  for (int i = 1; i <= 3; ++i)
    EXPECT_FLOAT_EQ(ValueOf(dir.path / ("k_000" + std::to_string(i) + ".fit"), 0, 0), static_cast<float>(i));
  // "Nein" skips that file only.
  existing();
  questions = 0;
  // The first question keeps k_0001; the second is answered with "Ja" and covers k_0003 too, hence
  // two questions for three files.
  answers = {DialogAnswer::No, DialogAnswer::Yes};
  Run((dir.path / "s001.fit").string(), (dir.path / "k.fit").string(), {});
  EXPECT_EQ(questions, 2);
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "k_0001.fit", 0, 0), 99.0f);
  // The file that was skipped still uses up its number: s002 lands in k_0002, not in k_0001 or a
  // number further on.
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "k_0002.fit", 0, 0), 2.0f);
  // "Abbrechen" ends the run after this file.
  existing();
  questions = 0;
  answers = {DialogAnswer::Cancel};
  Run((dir.path / "s001.fit").string(), (dir.path / "k.fit").string(), {});
  EXPECT_EQ(questions, 1);
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "k_0002.fit", 0, 0), 99.0f);
}

// ---- Bad input and failing output ----

TEST_F(BatchEngineTest, UnreadableFileMidSeriesIsReportedOnceSkippedAndNotSaved) {
  WriteFits(dir.path / "s001.fit", 6, 5, 1, [](int, int, int) { return 1.0f; });
  // Two kinds of damage: this file starts like a FITS header and breaks off, while s004 below has
  // no header at all. Both must be met in the middle of the series, with a good file after each,
  // to show that the run carries on.
  testing_support::WriteBytes(dir.path / "s002.fit", "SIMPLE  =                    T  truncated");
  WriteFits(dir.path / "s003.fit", 6, 5, 1, [](int, int, int) { return 3.0f; });
  testing_support::WriteBytes(dir.path / "s004.fit", std::string(4000, 'x'));
  WriteFits(dir.path / "s005.fit", 6, 5, 1, [](int, int, int) { return 5.0f; });
  Run((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(), {{4, {"10"}}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Fehler: \n" + (dir.path / "s002.fit").string() + "\n konnte nicht geladen werden.");
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "r_0001.fit", 0, 0), 11.0f);
  // Files that fail to load take no number, so s003 becomes the second result: 3 + 10 = 13. A
  // value of 11 here would mean that the image of s001 had been saved twice.
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "r_0002.fit", 0, 0), 13.0f) << "the previous image is never saved again";
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "r_0003.fit", 0, 0), 15.0f);
  EXPECT_FALSE(fs::exists(dir.path / "r_0004.fit"));
  EXPECT_EQ(BatchEngine().BatchFileCounter, 3);
  EXPECT_EQ(CountImages(), 0) << "no slot is left behind";
}

TEST_F(BatchEngineTest, UnwritableFolderAsksOnceAndTheRunGoesOn) {
  for (int i = 1; i <= 3; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 4, 4, 1, Ramp);
  // An ordinary file takes the name of the folder. Creating anything below it fails for every
  // user, while a folder without write permission would not hold back a test run as root.
  testing_support::WriteBytes(dir.path / "blocker", "a file where the folder should be");
  int asked = 0;
  // Replaces the fixture's scripted answers for this test, so that the question about going on can
  // be counted by itself and answered with yes each time.
  Hooks().messageQuestion = [&asked](const std::string &, DialogKind, DialogButtons) {
    ++asked;
    return DialogAnswer::Yes; // go on
  };
  // A FITS and a PNG target, so that both kinds of result have to report a failed save in the same
  // way.
  for (const char *target : {"blocker/r.fit", "blocker/r.png"}) {
    SCOPED_TRACE(target);
    messages.clear();
    asked = 0;
    Run((dir.path / "s001.fit").string(), (dir.path / target).string(), {});
    // The writer's words and ours alike: one question in the run, no box per file.
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(asked, 1);
    // One line per failed file: the details go into the report while the user is asked a single
    // time.
    EXPECT_EQ(BatchStatus.ReportLines.size(), 3u);
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    EXPECT_EQ(CountImages(), 0);
    // Nothing was written, so nothing is done; the end of the run says so.
    EXPECT_EQ(BatchEngine().BatchFileCounter, 0);
    EXPECT_EQ(BatchStatus.SpareLine, "3 Dateien konnten nicht gespeichert werden.");
  }
}

TEST_F(BatchEngineTest, OnlyWrittenResultsCountAndTheEndSaysHowManyFailed) {
  for (int i = 1; i <= 4; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 4, 4, 1, Ramp);
  // The second result's name is taken by a folder: that save fails, the others are written.
  fs::create_directories(dir.path / "r_0002.fit");
  answers = {DialogAnswer::Yes}; // overwrite: the folder stands where the file would go
  int asked = 0;
  Hooks().messageQuestion = [&asked](const std::string &, DialogKind, DialogButtons) {
    ++asked;
    return DialogAnswer::Yes; // go on
  };
  Run((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(), {{4, {"1"}}});
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(asked, 1);
  // The count and the numbers in the names part ways here. The failed second save keeps its
  // number, so the last file is r_0004 although only three were written.
  EXPECT_EQ(BatchEngine().BatchFileCounter, 3);
  EXPECT_EQ(BatchStatus.CountLine, "Keine weiteren Bilder gefunden.");
  EXPECT_EQ(BatchStatus.SpareLine, "1 Datei konnte nicht gespeichert werden.");
  for (const char *written : {"r_0001.fit", "r_0003.fit", "r_0004.fit"})
    EXPECT_TRUE(fs::is_regular_file(dir.path / written)) << written;
  // A run whose saves all succeed has nothing to report, also after one that failed.
  fs::remove(dir.path / "r_0002.fit");
  answers = {DialogAnswer::Yes};
  Run((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(), {{4, {"1"}}});
  EXPECT_EQ(BatchEngine().BatchFileCounter, 4);
  // The number of failed saves starts again with each run; otherwise the 1 from the run above
  // would still be shown.
  EXPECT_EQ(BatchStatus.SpareLine, "");
}

// Both steps would leave an empty image. The crop takes 3 + 2 = 5 rows from an image 5 rows high,
// and the resize to 0.1 leaves less than one pixel in each direction. Each is reported and passed
// over, and the add step after them must still see the full 6 by 5 image.
TEST_F(BatchEngineTest, CropOrResizeThatLeavesNoPixelIsLeftOutWithItsMessage) {
  WriteFits(dir.path / "a.fit", 6, 5, 1, Ramp);
  Run((dir.path / "a.fit").string(), (dir.path / "r.fit").string(),
      {{1, {"3", "2", "0", "0"}}, {3, {"0.1", "0.1"}}, {4, {"1"}}});
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Fehler: Ausschneiden");
  EXPECT_EQ(messages[1], "Fehler: Bildgröße ändern");
  ASSERT_TRUE(LoadImageFile(41, (dir.path / "r_0001.fit").string()));
  EXPECT_EQ(SlotImage[41].Width, 6);
  EXPECT_EQ(SlotImage[41].Height, 5);
  // Index 7 is row 1, column 1 at a width of 6 (1 * 6 + 1), so the expected value is 11 + 1 = 12.
  EXPECT_FLOAT_EQ(SlotImage[41].Planes[1][7], Ramp(1, 1, 1) + 1.0f);
}

// A value that is not a number is treated differently from a file that cannot be read: the run
// does not go on to the next input but rests, with BatchRunning still set and the timer off. That
// is why there is one message although two files are waiting. Drive returns the number of ticks it
// made, and exactly one is needed after the button to wind the run up.
TEST_F(BatchEngineTest, ValueThatDoesNotParseStopsTheTimerUntilAbbruch) {
  WriteFits(dir.path / "s001.fit", 4, 4, 1, Ramp);
  WriteFits(dir.path / "s002.fit", 4, 4, 1, Ramp);
  SetList((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(), {{4, {"zehn"}}});
  Start();
  Drive();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("zehn"), std::string::npos);
  EXPECT_TRUE(BatchRunning) << "the run rests";
  EXPECT_FALSE(BatchTimerEnabled());
  PressStatusRunButton(); // "&Abbruch" enables the timer once
  EXPECT_EQ(Drive(), 1);
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  EXPECT_FALSE(fs::exists(dir.path / "r_0001.fit"));
}

// ---- Calibration cache ----

TEST_F(BatchEngineTest, DarkIsLoadedOncePerRunAndSurvivesItsFileBeingDeleted) {
  // The dark holds the column number x, so subtracting it leaves 1000 + 10 * i + y. For file 3 at
  // (5, 2) that is 1037 - 5 = 1032. A file that went on without its dark would show 1037.
  for (int i = 1; i <= 4; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 8, 6, 1,
              [i](int x, int y, int) { return static_cast<float>(1000 + 10 * i + x + y); });
  WriteFits(dir.path / "dark.fit", 8, 6, 1, [](int x, int, int) { return static_cast<float>(x); });
  SetList((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(),
          {{11, {(dir.path / "dark.fit").string()}, false}});
  Start();
  // Stays at -1 if the callback never finds its moment, and then the check for a positive slot
  // fails instead of the test passing without having deleted anything.
  int cached = -1;
  // The engine calls this while it lets the interface answer. The existence test makes the body
  // run once: after the removal the condition is false, so the remembered slot is not overwritten.
  // The files that follow can get the dark from the cache only.
  onPump = [&] {
    if (BatchEngine().BatchFileCounter == 1 && fs::exists(dir.path / "dark.fit")) {
      cached = BatchEngine().CalibrationCache[2];
      fs::remove(dir.path / "dark.fit"); // a step file deleted mid-run
    }
  };
  Drive();
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_GT(cached, 0);
  for (int i = 1; i <= 4; ++i)
    EXPECT_FLOAT_EQ(ValueOf(dir.path / ("r_000" + std::to_string(i) + ".fit"), 5, 2), 1000.0f + 10 * i + 2)
        << "file " << i;
  EXPECT_EQ(BatchEngine().CalibrationCache[2], -1) << "the cache is emptied at the end";
  EXPECT_EQ(CountImages(), 0);
}

// The message names the step's file, not the input. The result is still saved, with the add step
// applied to the uncalibrated data: Ramp(2, 1) + 1 = 22.
TEST_F(BatchEngineTest, MissingFlatIsReportedAndTheFileGoesOnWithoutTheStep) {
  WriteFits(dir.path / "a.fit", 4, 4, 1, Ramp);
  Run((dir.path / "a.fit").string(), (dir.path / "r.fit").string(),
      {{12, {(dir.path / "none.fit").string()}}, {4, {"1"}}});
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Fehler: \n" + (dir.path / "none.fit").string() + "\n konnte nicht geladen werden.");
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "r_0001.fit", 2, 1), Ramp(2, 1, 1) + 1.0f);
}

// ---- Stopping, pausing, the split step ----

TEST_F(BatchEngineTest, StopAfterTwoFilesCountsAndSavesOnlyThose) {
  for (int i = 1; i <= 5; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 4, 4, 1, Ramp);
  SetList((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(), {{4, {"1"}}, {5, {"2"}}});
  Start();
  // The button is pressed from inside a tick, as a click during a running step would be. Testing
  // the counter and the current step picks the moment, and testing both flags keeps later pumps
  // from pressing again once the stop is under way.
  onPump = [&] {
    if (BatchEngine().BatchFileCounter == 2 && BatchCurrentStep == 2 && BatchRunning && !BatchStop)
      PressStatusRunButton();
  };
  Drive();
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  // A run that reaches the end of its series writes a closing text here; a stopped one leaves it
  // empty.
  EXPECT_TRUE(BatchStatus.CountLine.empty());
  EXPECT_TRUE(fs::exists(dir.path / "r_0001.fit"));
  EXPECT_TRUE(fs::exists(dir.path / "r_0002.fit"));
  EXPECT_FALSE(fs::exists(dir.path / "r_0003.fit")) << "the stopped file is not saved";
  // After a stop the counter is not the number of written results: it ends at 3 while two files
  // exist.
  EXPECT_EQ(BatchEngine().BatchFileCounter, 3);
  EXPECT_EQ(CountImages(), 0);
}

// Ticks are made by hand to halt at a known point. The list has two steps, so after loading and
// one step the file is still unfinished. Pausing only turns the timer off, which is why Drive
// makes no tick. The button then allows one last tick, and that one must end the run without doing
// the second step or saving.
TEST_F(BatchEngineTest, PauseDuringAFileThenAbbruchEndsWithoutFurtherSteps) {
  WriteFits(dir.path / "s001.fit", 4, 4, 1, Ramp);
  SetList((dir.path / "s001.fit").string(), (dir.path / "r.fit").string(), {{4, {"1"}}, {4, {"1"}}});
  Start();
  BatchEngine().Tick(); // loads
  BatchEngine().Tick(); // step 2
  PressStatusPauseButton();
  EXPECT_FALSE(BatchTimerEnabled());
  EXPECT_EQ(Drive(), 0) << "paused: no tick";
  PressStatusRunButton();
  EXPECT_EQ(Drive(), 1);
  EXPECT_FALSE(BatchRunning);
  EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
  EXPECT_FALSE(fs::exists(dir.path / "r_0001.fit"));
}

// The add step after the split must not run: the planes keep 100 * p + 3 at (2, 1), for example
// 203 for green, with no 1 added. The parts are named after the input and take only the extension
// from the target, so "c.fit" and "out.tif" give "Rot_von_c.tif".
TEST_F(BatchEngineTest, SplitSavesThreeGreyImagesAndEndsTheFilesSteps) {
  WriteFits(dir.path / "c.fit", 5, 4, 3, [](int x, int y, int p) { return static_cast<float>(100 * p + x + y); });
  Run((dir.path / "c.fit").string(), (dir.path / "out.tif").string(), {{33, {}}, {4, {"1"}}});
  EXPECT_TRUE(messages.empty());
  const char *prefixes[] = {"Rot_von_", "Gruen_von_", "Blau_von_"};
  for (int p = 1; p <= 3; ++p) {
    const fs::path part = dir.path / (std::string(prefixes[p - 1]) + "c.tif");
    ASSERT_TRUE(fs::exists(part)) << part;
    EXPECT_FLOAT_EQ(ValueOf(part, 2, 1), 100.0f * p + 3) << part;
  }
  EXPECT_FALSE(fs::exists(dir.path / "out_0001.tif")) << "the freed work image is not saved";
  EXPECT_EQ(CountImages(), 0);
}

// ---- The registration step's stand-in and the target ----

TEST_F(BatchEngineTest, ListEndingInStepTenSavesNoSingleFilesButTheTarget) {
  for (int i = 1; i <= 3; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 4, 4, 1, Ramp);
  // Step 10 at the end of the list adds each processed file to the target, so the file name is
  // used as it stands, without a counter. At (1, 1) three files of 11 + 1 give 36.
  Run((dir.path / "s001.fit").string(), (dir.path / "sum.fit").string(), {{4, {"1"}}, {10, {}, false}});
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(fs::exists(dir.path / "sum_0001.fit"));
  ASSERT_TRUE(fs::exists(dir.path / "sum.fit"));
  EXPECT_EQ(BatchStatus.FileLine, "3 Bilder Add");
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "sum.fit", 1, 1), 3 * (Ramp(1, 1, 1) + 1.0f)) << "the three files added";
  // Again: the existing target is not overwritten, the new one takes a derived name.
  const auto before = fs::last_write_time(dir.path / "sum.fit");
  // The target stays in its slot after the run so that it can be looked at; it is given back here
  // before the next run makes its own.
  FreeSlot(BatchEngine().BatchTargetSlot);
  Run((dir.path / "s001.fit").string(), (dir.path / "sum.fit").string(), {{4, {"2"}}, {10, {}, false}});
  // The unchanged time shows that the first sum was not touched. The engine leaves the name it
  // chose in TargetName, and the new sum must be there: 3 * (11 + 2) = 39.
  EXPECT_EQ(fs::last_write_time(dir.path / "sum.fit"), before);
  EXPECT_NE(BatchEngine().TargetName, (dir.path / "sum.fit").string());
  EXPECT_FLOAT_EQ(ValueOf(BatchEngine().TargetName, 1, 1), 3 * (Ramp(1, 1, 1) + 2.0f));
}

// When the sum cannot be written, the slot is the only place where it exists. It must therefore
// stay in use, have a window, and carry Derived as the mark for unsaved data. The failed target
// counts as one file in the closing line.
TEST_F(BatchEngineTest, TargetThatCannotBeSavedStaysInAWindowMarkedUnsaved) {
  WriteFits(dir.path / "s001.fit", 4, 4, 1, Ramp);
  testing_support::WriteBytes(dir.path / "blocker", "x");
  Run((dir.path / "s001.fit").string(), (dir.path / "blocker" / "sum.fit").string(), {{10, {}, false}});
  const int target = BatchEngine().BatchTargetSlot;
  // An ASSERT, because the slot number is used as an index in the next lines.
  ASSERT_TRUE(IsUsedSlot(target));
  EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(target)]);
  EXPECT_TRUE(SlotImage[static_cast<size_t>(target)].Derived);
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_EQ(BatchStatus.SpareLine, "1 Datei konnte nicht gespeichert werden.");
}

// ---- Many small files with the interface answering between ticks ----

TEST_F(BatchEngineTest, ThousandSmallFilesWithTheInterfaceAnsweringBetweenTicks) {
  const int n = 1000;
  for (int i = 1; i <= n; ++i) {
    char name[32];
    // Four digits hold every number up to 1000, so the names keep one length and the series can be
    // counted through without a gap.
    std::snprintf(name, sizeof name, "f%04d.fit", i);
    WriteFits(
        dir.path / name, 3, 2, 1, [i](int x, int, int) { return static_cast<float>(i + x); }, 16);
  }
  SetList((dir.path / "f0001.fit").string(), (dir.path / "out" / "g.fit").string(), {{4, {"0.5"}}});
  fs::create_directories(dir.path / "out");
  Start();
  int ticks = 0;
  // Written out in place of Drive so that the pending events are handled after every tick. Testing
  // the timer too ends the loop when a run rests on an error; BatchRunning alone would keep it
  // turning for ever.
  while (BatchRunning && BatchTimerEnabled()) {
    BatchEngine().Tick();
    ++ticks;
    ProcessPendingEvents(); // the interface between ticks
  }
  // One tick loads a file and one does its single step; saving takes no tick of its own. An extra
  // tick per file or at the end of the series would show up here.
  EXPECT_EQ(ticks, 2 * n);
  // The loop itself asks for events only twice per file, so most of these pumps have to come from
  // inside the ticks. That keeps the interface answering during a step as well as between steps.
  EXPECT_GT(pumps, 10 * n);
  EXPECT_EQ(BatchEngine().BatchFileCounter, n);
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "out" / "g_0777.fit", 1, 0), 777.0f + 1.0f + 0.5f);
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "out" / "g_1000.fit", 0, 1), 1000.5f);
}

// No Start comes first, so the tick finds no run. It must build the script again and turn the
// timer off without trying to load /x/a001.fit. The add step appears as number 2 because loading
// the input is step 1.
TEST_F(BatchEngineTest, IdleTickRewritesTheScriptOnly) {
  SetList("/x/a001.fit", "b.fit", {{4, {"3"}}});
  StepScript.clear();
  SetBatchTimerEnabled(true);
  BatchEngine().Tick();
  EXPECT_FALSE(BatchTimerEnabled());
  EXPECT_NE(std::find(StepScript.begin(), StepScript.end(), "2. WERT ADDIEREN"), StepScript.end());
}

} // namespace

namespace {

// Every code with its catalogue defaults on a small grey and a small colour image: the run
// ends, and each file is saved or its step reported. Files a step needs are missing here,
// so those steps give their message and the file goes on.
TEST_F(BatchEngineTest, EveryCodeWithItsDefaultsRunsOnGreyAndColourImages) {
  // Grey has to come before colour: Rot_von_in.fit is written in the colour pass and not removed,
  // so in the other order it would still be there when the grey pass checks that no split took
  // place.
  for (int planes : {1, 3}) {
    // The remainder term breaks up the even slope, so that steps working on neighbouring pixels or
    // on statistics have some structure to deal with.
    WriteFits(dir.path / "in.fit", 33, 24, planes, [](int x, int y, int p) {
      return static_cast<float>(100 + 5 * x + 3 * y + 40 * p + ((x * 7 + y * 13) % 11));
    });
    for (int code = 1; code <= StepCodeCount; ++code) {
      SCOPED_TRACE("planes " + std::to_string(planes) + ", code " + std::to_string(code));
      messages.clear();
      fs::remove(dir.path / "r_0001.fit");
      std::vector<std::string> values;
      const bmenuitem &c = CatalogueEntry(code);
      // A default that starts with "*." is a file pattern, not a usable name. It is replaced by a
      // path that does not exist, which makes the step report its file; other defaults are passed
      // on unchanged.
      for (const std::string &v : c.Values)
        values.push_back(v.rfind("*.", 0) == 0 ? (dir.path / "missing").string() : v);
      if (code == 32)
        values[0] = (dir.path / "missing.nnf").string();
      Run((dir.path / "in.fit").string(), (dir.path / "r.fit").string(), {{code, values, true}});
      EXPECT_FALSE(BatchRunning);
      EXPECT_FALSE(BatchTimerEnabled());
      const bool needsFile = code == 11 || code == 12 || code == 20 || code == 32 || code == 34 || code == 41 ||
                             code == 42 || code == 13 || code == 10 || code == 14;
      // The sum and its slot are cleared away at once. The slot would break the count at the end
      // of the loop, and the file would still be there for the colour pass.
      if (code == 10) {
        EXPECT_TRUE(messages.empty());
        EXPECT_TRUE(fs::exists(dir.path / "r.fit")) << "the target is saved at the end";
        fs::remove(dir.path / "r.fit");
        EXPECT_TRUE(IsUsedSlot(BatchEngine().BatchTargetSlot)) << "the target stays shown";
        FreeSlot(BatchEngine().BatchTargetSlot);
      } else if (code == 33) {
        EXPECT_EQ(fs::exists(dir.path / "Rot_von_in.fit"), planes == 3);
        EXPECT_FALSE(fs::exists(dir.path / "r_0001.fit"));
      } else {
        // Holds for steps that worked and for steps that gave a message: a step that cannot run is
        // passed over and the file is saved all the same.
        EXPECT_TRUE(fs::exists(dir.path / "r_0001.fit"));
        // Whether codes 24, 25, 14, 34, 41 and 42 give a message is left open by these two checks;
        // for them only the saved file and the freed slots count. The remaining codes must either
        // stay silent or, if their file is absent, report it.
        if (!needsFile && code != 24 && code != 25) {
          EXPECT_TRUE(messages.empty()) << messages.front();
        }
        if (needsFile && code != 34 && code != 41 && code != 42 && code != 14) {
          EXPECT_FALSE(messages.empty());
        }
      }
      EXPECT_EQ(CountImages(), 0) << "every slot a step took is freed";
    }
  }
}

TEST_F(BatchEngineTest, HistogramFunctionMapsTheLevelsOrTakesAutomaticOnes) {
  // Columns rise by 25 from 0 to 975, so a column number can be turned into its input value
  // directly.
  WriteFits(dir.path / "a.fit", 40, 3, 1, [](int x, int, int) { return static_cast<float>(25 * x); });
  ASSERT_TRUE(LoadImageFile(42, (dir.path / "a.fit").string()));
  DisplaySettings[42].Channels[0].Black = 100;
  DisplaySettings[42].Channels[0].White = 900;
  DisplaySettings[42].Channels[0].Gamma = 1.0f;
  CopyDisplayChannelSettings(42);
  ASSERT_TRUE(SaveDisplaySettings(42, (dir.path / "levels.qnh").string()));
  FreeSlot(42);
  // Black and white of the file become 0 and 510 and the curve is applied with maximum
  // 255: the data are halved (the file's own levels 100..900 no longer count).
  Run((dir.path / "a.fit").string(), (dir.path / "m.fit").string(),
      {{34, {(dir.path / "levels.qnh").string(), "0", "510", "255"}}});
  EXPECT_TRUE(messages.empty()) << messages.front();
  // Column 4 holds 100, and 100 * 255 / 510 = 50. If the black level of 100 from the file were
  // still in force, this pixel would come out as 0. Column 10 gives 250 * 255 / 510 = 125.
  EXPECT_NEAR(ValueOf(dir.path / "m_0001.fit", 4, 1), 50.0f, 0.05f);
  EXPECT_NEAR(ValueOf(dir.path / "m_0001.fit", 10, 1), 125.0f, 0.05f);
  // "A" (or "a"): automatic levels, the result spans 0 .. p4.
  for (const char *automatic : {"A", "auto"}) {
    SCOPED_TRACE(automatic);
    fs::remove(dir.path / "m_0001.fit");
    Run((dir.path / "a.fit").string(), (dir.path / "m.fit").string(),
        {{34, {(dir.path / "levels.qnh").string(), automatic, automatic, "1000"}}});
    ASSERT_TRUE(LoadImageFile(41, (dir.path / "m_0001.fit").string()));
    EXPECT_GE(SlotImage[41].MinValue, 0.0f);
    EXPECT_LE(SlotImage[41].MaxValue, 1000.0f);
    EXPECT_GT(SlotImage[41].MaxValue, 900.0f);
    FreeSlot(41);
  }
}

} // namespace

namespace {

// The double-size image of "Zur Zieldatei addieren" with its option: saved as "Swarp_" +
// the target's name beside it; when neither can be saved both stay, marked unsaved.
TEST_F(BatchEngineTest, SwarpImageIsSavedBesideTheTargetOrKeptWhenItCannotBe) {
  for (int i = 1; i <= 2; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 9, 7, 1, Ramp);
  // The last field is the step's option, here switched on; it is what makes the second, larger
  // image.
  Run((dir.path / "s001.fit").string(), (dir.path / "sum.fit").string(), {{10, {}, true}});
  ASSERT_TRUE(fs::exists(dir.path / "Swarp_sum.fit"));
  ASSERT_TRUE(LoadImageFile(41, (dir.path / "Swarp_sum.fit").string()));
  // The doubled grid runs from the first to the last pixel centre, so each side is twice the old
  // one less 1: 2 * 9 - 1 = 17 and 2 * 7 - 1 = 13.
  EXPECT_EQ(SlotImage[41].Width, 17);
  EXPECT_EQ(SlotImage[41].Height, 13);
  FreeSlot(41);
  FreeSlot(BatchEngine().BatchTargetSlot);
  EXPECT_EQ(CountImages(), 0) << "the saved double-size image is released";

  testing_support::WriteBytes(dir.path / "blocker", "x");
  messages.clear();
  Run((dir.path / "s001.fit").string(), (dir.path / "blocker" / "sum.fit").string(), {{10, {}, true}});
  EXPECT_EQ(CountImages(), 2) << "target and double-size image both stay";
  // BatchTargetSlot gives only one of the two images, so all slots are searched and whatever is in
  // use must be marked unsaved and have a window.
  for (int slot = 1; slot <= SlotLimit; ++slot)
    if (IsUsedSlot(slot)) {
      EXPECT_TRUE(SlotImage[static_cast<size_t>(slot)].Derived);
      EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(slot)]);
    }
}

} // namespace

namespace {

// An input list without a target folder: every result goes into its input's own folder,
// also after the first file (whose folder must not become the run's target folder).
TEST_F(BatchEngineTest, InputListWithoutTargetFolderSavesBesideEachInput) {
  fs::create_directories(dir.path / "a");
  fs::create_directories(dir.path / "b c");
  WriteFits(dir.path / "a" / "x.fit", 4, 3, 1, [](int, int, int) { return 1.0f; });
  WriteFits(dir.path / "b c" / "y.fit", 4, 3, 1, [](int, int, int) { return 2.0f; });
  WriteFits(dir.path / "a" / "z.fit", 4, 3, 1, [](int, int, int) { return 3.0f; });
  // The target is a bare name with no folder; this is what makes the engine fall back on the
  // folder of each input.
  SetList((dir.path / "a" / "x.fit").string(), "r.fit", {{4, {"10"}}});
  InputListActive = true;
  InputListEntries = {(dir.path / "a" / "x.fit").string(), (dir.path / "b c" / "y.fit").string(),
                      (dir.path / "a" / "z.fit").string()};
  // Has to follow the entries and come before Start, since it builds the run's file list from
  // them.
  BuildInputFileList();
  Start();
  Drive();
  EXPECT_TRUE(messages.empty());
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "a" / "r_0001.fit", 0, 0), 11.0f);
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "b c" / "r_0002.fit", 0, 0), 12.0f);
  // The counter runs on across the folders, so "a" gets numbers 1 and 3. This third file also
  // shows that the folder of the second was not kept.
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "a" / "r_0003.fit", 0, 0), 13.0f);
  // These are globals that outlive the test; left set, they would make a later run take its inputs
  // from this list.
  InputListActive = false;
  InputListEntries.clear();
}

// "Median" without marks: after the first file the remaining inputs are only collected,
// and the end of the run combines all files, the first one included, into the target.
TEST_F(BatchEngineTest, CollectingFunctionCollectsTheRestAndCombinesAtTheEnd) {
  // Same level everywhere; one pixel per file differs, so the median shows which files took part.
  const float marks[] = {0, 900, 10, 20, 30, 40};
  // The pixel (2, 1) is 100 plus the file's own mark and all others are 100. The first file has
  // the extreme mark of 900, which a median ignores but a sum or mean would not.
  for (int i = 1; i <= 5; ++i)
    WriteFits(dir.path / ("s00" + std::to_string(i) + ".fit"), 6, 4, 1,
              [&marks, i](int x, int y, int) { return x == 2 && y == 1 ? 100.0f + marks[i] : 100.0f; });
  SetList((dir.path / "s001.fit").string(), (dir.path / "med.fit").string(), {{10, {}, false}});
  StackFunction = 3;
  Start();
  StackFunction = 3; // the start keeps it for a list with step 10
  const int ticks = Drive();
  // Loading and the one step of s001 make two ticks. The other four files are entered in the list
  // without ticks of their own, yet they are included in both counts below.
  EXPECT_EQ(ticks, 2) << "one file processed, the rest collected";
  EXPECT_EQ(StackFileCount, 5);
  EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
  EXPECT_EQ(fs::path(StackFileList[0]).filename(), "s001.fit");
  EXPECT_TRUE(BatchStatus.CountLine.find("Keine") == std::string::npos);
  ASSERT_TRUE(fs::exists(dir.path / "med.fit"));
  // Median of 900, 10, 20, 30, 40 is 30; without the first file it would be 25.
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "med.fit", 2, 1), 130.0f);
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "med.fit", 0, 0), 100.0f);
  FreeSlot(BatchEngine().BatchTargetSlot);
  // StackFunction is global too; with 3 left in it, a later list ending in step 10 would collect
  // its files instead of adding them.
  StackFunction = 0;
}

} // namespace
