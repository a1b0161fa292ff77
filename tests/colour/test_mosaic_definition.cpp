// The mosaic definition behind the demosaic dialog: .qcm files read with their defaults and
// bad lines, written byte for byte with CR LF under awkward names; the pattern shifts, the
// Bayer and generate-button rules and the algorithm rules on the settings record; the
// preparation for a raw (camera table, filter code, portrait raws, white balance 0); "!"
// on the raw in place; the RGGB mosaic of a colour image; and the installed services.
#include "colour/MosaicDefinition.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "formats/ColourSensorServices.h"
#include "formats/UserRaw.h"
#include "measure/MosaicPattern.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

using namespace quenlith;
using quenlith::testing_support::MakeImage;

namespace {

using Codes = std::array<std::array<int, 2>, 4>;
using Edits = std::array<const char *, 7>; // Rmul, Bmul, Bias, red ratio, blue ratio, G1mul, network

// The order here must match that of Edits, since the tests compare the two arrays by index and a
// swapped pair would report the wrong field.
std::array<std::string, 7> EditsOf(const DemosaicSettings &s) {
  return {s.RedMultiplier, s.BlueMultiplier,   s.Bias,       s.RedSizeRatio,
          s.BlueSizeRatio, s.Green1Multiplier, s.NetworkFile};
}

// Opened in binary mode so that CR LF arrives unchanged. A file that can't be opened gives an
// empty string, which then fails the comparison with the expected bytes.
std::string ReadAll(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A record far from the defaults, so that every field a file sets shows.
DemosaicSettings Unusual() {
  DemosaicSettings s;
  // The upper two rows hold codes outside red, green and blue (0, 1, 2), so the pattern is no
  // Bayer pattern. With FourRows set below, the file text of this record carries all eight codes.
  s.Codes = Codes{{{3, 4}, {5, 1}, {2, 0}, {1, 1}}};
  s.FourRows = true;
  s.Algorithm = 4;
  s.PixFilter = true;
  s.Highlights = true;
  s.CameraProfile = false;
  s.RedMultiplier = "7";
  s.BlueMultiplier = "8";
  s.Bias = "9";
  s.RedSizeRatio = "0.5";
  s.BlueSizeRatio = "0.25";
  s.Green1Multiplier = "3";
  s.NetworkFile = "old.nnb";
  return s;
}

// The settings record, the pattern, the row mode and the services are process-wide state, so each
// test has to start from known values and leave none behind. SetUp saves MosaicPattern and RowMode
// and resets the rest; TearDown puts the saved values back and clears the hook and the services. A
// new test that touches another global must add it here.
class MosaicDefinitionTest : public testing_support::FileTest {
protected:
  MosaicDefinitionTest() : FileTest("qcmtest") {}
  void SetUp() override {
    FileTest::SetUp();
    savedPattern = MosaicPattern;
    savedRowMode = RowMode;
    CurrentDemosaicSettings() = DemosaicSettings{};
    DebayerAlgorithm = -1;
    CameraPatternIndex = -1;
    MosaicRawSlot = -1;
  }
  void TearDown() override {
    MosaicPattern = savedPattern;
    RowMode = savedRowMode;
    CurrentDemosaicSettings() = DemosaicSettings{};
    // The hook may hold a lambda with a reference to a local variable of the test, so it must not
    // outlive that test.
    DemosaicSettingsChangedHook() = nullptr;
    // Clearing the services matters for the services test, which expects loading to fail until it
    // has installed them itself.
    ColourSensorServices().loadMosaicFile = nullptr;
    ColourSensorServices().demosaicAlgorithm = nullptr;
    ColourSensorServices().setDemosaicAlgorithm = nullptr;
    DebayerAlgorithm = -1;
    CameraPatternIndex = -1;
    MosaicRawSlot = -1;
    // Undoes the worker counts 1 and 3 that the multiplier test sets, so that later tests don't
    // inherit them.
    SetParallelWorkerCount(0);
    FileTest::TearDown();
  }
  std::array<std::array<std::int32_t, 2>, 4> savedPattern{};
  int savedRowMode = 1;
};

// ---- Reading ----

TEST_F(MosaicDefinitionTest, FilesReadWithTheirDefaults) {
  // The texts follow the line order of the format: four codes for rows 0 and 1, Ja or Nein for
  // four rows, with Ja four more codes, then the algorithm, the pixel filter, the seven edits in
  // the order of Edits, the highlights and the camera profile. A two-row file has 16 lines and a
  // four-row file 20.
  struct Case {
    const char *name;
    const char *text;
    Codes codes;
    bool fourRows;
    int algorithm;
    bool pixFilter, highlights, camera;
    Edits edits;
  };
  // Edits that the file doesn't reach take these texts and do not keep the record's old ones. That
  // includes the network name, which becomes "1.00", while a network line that is present but
  // empty gives an empty name.
  const Edits defaults = {"1.00", "1.00", "0", "1.00", "1.00", "1.00", "1.00"};
  // Rows 2 and 3 keep what the record had when the file has two rows.
  const Codes keep = {{{0, 1}, {1, 2}, {2, 0}, {1, 1}}};
  const Case cases[] = {
      {"only the first five lines", "0\r\n1\r\n1\r\n2\r\nNein\r\n", keep, false, 0, false, false, false, defaults},
      {"only four lines", "0\r\n1\r\n1\r\n2\r\n", keep, false, 0, false, false, false, defaults},
      {"algorithm 9 is the neural one",
       "1\r\n0\r\n2\r\n1\r\nNein\r\n9\r\n",
       {{{1, 0}, {2, 1}, {2, 0}, {1, 1}}},
       false,
       5,
       false,
       false,
       false,
       defaults},
      {"algorithm -1 is none", "0\r\n1\r\n1\r\n2\r\nNein\r\n-1\r\n", keep, false, -1, false, false, false, defaults},
      {"algorithm below -1 is none", "0\r\n1\r\n1\r\n2\r\nNein\r\n-7\r\n", keep, false, -1, false, false, false,
       defaults},
      {"codes outside -1..5 are none",
       "6\r\n-2\r\n1\r\n2147483647\r\nNein\r\n",
       {{{-1, -1}, {1, -1}, {2, 0}, {1, 1}}},
       false,
       0,
       false,
       false,
       false,
       defaults},
      {"four rows",
       "3\r\n4\r\n5\r\n1\r\nJa\r\n1\r\n5\r\n4\r\n3\r\n0\r\nJa\r\n",
       {{{3, 4}, {5, 1}, {1, 5}, {4, 3}}},
       true,
       0,
       true,
       false,
       false,
       defaults},
      {"'ja' is no yes", "0\r\n1\r\n1\r\n2\r\nja\r\n1\r\nja\r\n", keep, false, 1, false, false, false, defaults},
      {"bias missing keeps 0, later edits 1.00", "0\r\n1\r\n1\r\n2\r\nNein\r\n1\r\nJa\r\n2.5\r\n1.5\r\n", keep, false,
       1, true, false, false, Edits{"2.5", "1.5", "0", "1.00", "1.00", "1.00", "1.00"}},
      {"every line",
       "0\r\n1\r\n1\r\n2\r\nNein\r\n3\r\nNein\r\n1.9\r\n1.4\r\n128\r\n1.001\r\n0.999\r\n1.02\r\nä "
       "[1].nnb\r\nJa\r\nJa\r\n",
       keep, false, 3, false, true, true, Edits{"1.9", "1.4", "128", "1.001", "0.999", "1.02", "ä [1].nnb"}},
      {"an empty network line is an empty name",
       "0\r\n1\r\n1\r\n2\r\nNein\r\n1\r\nNein\r\n1\r\n1\r\n0\r\n1\r\n1\r\n1\r\n\r\nNein\r\nJa\r\n", keep, false, 1,
       false, false, true, Edits{"1", "1", "0", "1", "1", "1", ""}},
      {"LF line ends",
       "2\n1\n1\n0\nNein\n2\nJa\n",
       {{{2, 1}, {1, 0}, {2, 0}, {1, 1}}},
       false,
       2,
       true,
       false,
       false,
       defaults},
      {"CR line ends",
       "2\r1\r1\r0\rNein\r2\r",
       {{{2, 1}, {1, 0}, {2, 0}, {1, 1}}},
       false,
       2,
       false,
       false,
       false,
       defaults},
      {"blanks around a code",
       " 1 \r\n0\r\n2\r\n1\r\nNein\r\n",
       {{{1, 0}, {2, 1}, {2, 0}, {1, 1}}},
       false,
       0,
       false,
       false,
       false,
       defaults},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Starting from the unusual record shows a field that the parser forgot to set: its old value,
    // such as "7" for the red multiplier, would remain and differ from the expected default.
    DemosaicSettings s = Unusual();
    s.Codes = keep;
    std::string problem;
    ASSERT_TRUE(ParseMosaicFile(c.text, s, &problem)) << problem;
    EXPECT_EQ(s.Codes, c.codes);
    EXPECT_EQ(s.FourRows, c.fourRows);
    EXPECT_EQ(s.Algorithm, c.algorithm);
    EXPECT_EQ(s.PixFilter, c.pixFilter);
    EXPECT_EQ(s.Highlights, c.highlights);
    EXPECT_EQ(s.CameraProfile, c.camera);
    const auto edits = EditsOf(s);
    for (std::size_t i = 0; i < 7; ++i)
      EXPECT_EQ(edits[i], c.edits[i]) << "edit " << i;
  }
}

// Integer lines are strict where the Ja/Nein lines and the edits are lenient. One bad integer
// rejects the whole file, even when the lines before it were good, and the record must not be half
// filled.
TEST_F(MosaicDefinitionTest, NonIntegerLinesLeaveTheRecordAsItWas) {
  struct Case {
    const char *name;
    const char *text;
    const char *problem; // a part of the message
  };
  const Case cases[] = {
      {"a word as code", "0\r\nRot\r\n1\r\n2\r\nNein\r\n", "Zeile 2: 'Rot'"},
      {"a decimal code", "0.5\r\n1\r\n1\r\n2\r\nNein\r\n", "Zeile 1: '0.5'"},
      {"a decimal algorithm", "0\r\n1\r\n1\r\n2\r\nNein\r\n1.5\r\n", "Zeile 6: '1.5'"},
      {"an empty algorithm line", "0\r\n1\r\n1\r\n2\r\nNein\r\n\r\nJa\r\n", "Zeile 6: ''"},
      {"a code beyond int", "0\r\n1\r\n1\r\n99999999999\r\nNein\r\n", "Zeile 4"},
      {"the fourth row missing", "0\r\n1\r\n1\r\n2\r\nJa\r\n1\r\n2\r\n3\r\n", "Zeile 9: ''"},
      {"three lines", "0\r\n1\r\n1\r\n", "Zeile 4: ''"},
      {"an empty file", "", "Zeile 1: ''"},
      {"binary bytes", "\x01\xff\r\n", "Zeile 1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const DemosaicSettings before = Unusual();
    DemosaicSettings s = before;
    std::string problem;
    EXPECT_FALSE(ParseMosaicFile(c.text, s, &problem));
    EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    // Comparing the file texts compares the fields that a file holds in one step. This covers rows
    // 2 and 3 as well, because the record has four rows; the text of a two-row record leaves them
    // out.
    EXPECT_EQ(MosaicFileText(s), MosaicFileText(before));
    EXPECT_EQ(s.Algorithm, before.Algorithm);
  }
}

TEST_F(MosaicDefinitionTest, ArbitraryLinesEitherParseWhollyOrChangeNothing) {
  // Fixed-seed files of lines a .qcm may hold and lines it may not, with any line ends.
  const char *const tokens[] = {"0", "1", "2", "5", "-1", "9", "-7", "Ja", "Nein", "x", "", "1.5", " 3", "\xff\x01"};
  const char *const ends[] = {"\r\n", "\n", "\r"};
  // A fixed seed makes a failing round repeatable, and the failure output of the code check
  // includes the file's bytes.
  std::uint32_t state = 12345;
  // A linear congruential generator: the unsigned product wraps modulo 2^32, which is well
  // defined. The shift drops the low eight bits, which repeat after short periods and would make
  // the small remainders taken below follow a pattern.
  const auto next = [&state] { return (state = state * 1664525u + 1013904223u) >> 8; };
  int parsed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes;
    // The line count is drawn once, from 0 to 19, so empty files, files cut off early and files
    // longer than the 16 lines of a two-row definition can occur.
    for (std::uint32_t line = next() % 20; line > 0; --line)
      bytes.append(tokens[next() % std::size(tokens)]).append(ends[next() % std::size(ends)]);
    const DemosaicSettings before = Unusual();
    DemosaicSettings s = before;
    if (ParseMosaicFile(bytes, s)) {
      ++parsed;
      for (const auto &row : s.Codes)
        for (int code : row)
          EXPECT_TRUE(IsPatternCode(code)) << bytes;
      EXPECT_GE(s.Algorithm, -1);
      EXPECT_LE(s.Algorithm, 5);
      // What was read writes and reads back to the same record.
      DemosaicSettings again = Unusual();
      // The second record starts from different values. For a two-row file its rows 2 and 3 may
      // therefore differ from those of s, which is why the texts are compared below and not the
      // records.
      ASSERT_TRUE(ParseMosaicFile(MosaicFileText(s), again));
      EXPECT_EQ(MosaicFileText(again), MosaicFileText(s));
    } else {
      EXPECT_EQ(MosaicFileText(s), MosaicFileText(before));
    }
  }
  EXPECT_GT(parsed, 0); // some files reach their later lines
}

TEST_F(MosaicDefinitionTest, ReadingAFileReportsWhatIsWrongAndChangesNothing) {
  const DemosaicSettings before = Unusual();
  DemosaicSettings s = before;
  // A missing file is no error: false without a message.
  EXPECT_FALSE(ReadMosaicFile((dir / "fehlt.qcm").string(), s));
  // An empty name counts as a missing file, so it stays silent as well.
  EXPECT_FALSE(ReadMosaicFile("", s));
  EXPECT_TRUE(messages.empty());

  const std::filesystem::path bad = dir / "Mosaik [kaputt] ü.qcm";
  testing_support::WriteBytes(bad, "0\r\nx\r\n1\r\n2\r\nNein\r\n");
  EXPECT_FALSE(ReadMosaicFile(bad.string(), s));
  // Must hold before messages[0] is read. The message names both the file and the line, so the
  // user can find the bad entry.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(bad.string()), std::string::npos);
  EXPECT_NE(messages[0].find("Zeile 2"), std::string::npos);

  // A folder that bears the name of a definition exists, so unlike a missing file it is reported.
  std::filesystem::create_directories(dir / "ordner.qcm");
  EXPECT_FALSE(ReadMosaicFile((dir / "ordner.qcm").string(), s));
  const std::filesystem::path huge = dir / "gross.qcm";
  // One byte more than the limit, the smallest size that is too large.
  testing_support::WriteBytes(huge, std::string(MosaicFileMaxBytes + 1, '1'));
  EXPECT_FALSE(ReadMosaicFile(huge.string(), s));
  // One message each for the bad line, the folder and the oversized file; the two missing names
  // added none.
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(MosaicFileText(s), MosaicFileText(before));
}

// ---- Writing ----

TEST_F(MosaicDefinitionTest, FilesRoundTripByteForByteWithCrLf) {
  struct Case {
    const char *name;
    DemosaicSettings settings;
    const char *bytes;
  };
  // A new record holds "1.000" for the two size ratios, while the parser's default for missing
  // lines is "1.00". The expected bytes below therefore show 1.000 in the ratio lines, and the
  // texts must be written as they stand, without reformatting them as numbers.
  DemosaicSettings two;
  two.Algorithm = 1;
  two.PixFilter = true;
  two.Bias = "256";
  two.NetworkFile = "/tmp/Netz [2] ä€.nnb";
  // Its algorithm isn't set here and is written as -1, so a new record starts without an
  // algorithm. Unset codes are written as -1 too and read back as such.
  DemosaicSettings none;
  none.Codes = Codes{{{-1, 1}, {1, -1}, {-1, -1}, {-1, -1}}};
  none.CameraProfile = false;
  none.Highlights = true;
  const Case cases[] = {
      {"four rows", Unusual(),
       "3\r\n4\r\n5\r\n1\r\nJa\r\n2\r\n0\r\n1\r\n1\r\n4\r\nJa\r\n7\r\n8\r\n9\r\n0.5\r\n0.25\r\n3\r\nold.nnb\r\nJa\r\n"
       "Nein\r\n"},
      {"two rows, a network name with umlauts", two,
       "0\r\n1\r\n1\r\n2\r\nNein\r\n1\r\nJa\r\n1.00\r\n1.00\r\n256\r\n1.000\r\n1.000\r\n1.00\r\n/tmp/Netz [2] "
       "ä€.nnb\r\n"
       "Nein\r\nJa\r\n"},
      {"no algorithm, unset codes", none,
       "-1\r\n1\r\n1\r\n-1\r\nNein\r\n-1\r\nNein\r\n1.00\r\n1.00\r\n0\r\n1.000\r\n1.000\r\n1.00\r\n\r\nJa\r\nNein\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file name, so from the second case on the write also has to replace an
    // existing file, including a longer one: the four-row text comes first.
    const std::filesystem::path file = dir / "Mosaik [α] äöü (1).qcm";
    messages.clear();
    ASSERT_TRUE(WriteMosaicFile(file.string(), c.settings));
    EXPECT_EQ(ReadAll(file), c.bytes);
    // Starts from other values, so a match with the settings must come from the file and not from
    // defaults.
    DemosaicSettings back = Unusual();
    ASSERT_TRUE(ReadMosaicFile(file.string(), back));
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(EditsOf(back), EditsOf(c.settings));
    EXPECT_EQ(back.Algorithm, c.settings.Algorithm);
    // Written again, the file is the same to the byte.
    ASSERT_TRUE(WriteMosaicFile(file.string(), back));
    EXPECT_EQ(ReadAll(file), c.bytes);
  }
}

// Each line has its meaning by position alone, so a break inside an edit would push the later
// fields down. Each break character becomes one blank: CR LF in the name gives two, the single LF
// in the bias gives one. The camera profile stands in the last line and would show a shift.
TEST_F(MosaicDefinitionTest, LineBreaksInAnEditDoNotShiftTheLines) {
  DemosaicSettings s;
  s.NetworkFile = "a\r\nb";
  s.Bias = "1\n2";
  DemosaicSettings back;
  ASSERT_TRUE(ParseMosaicFile(MosaicFileText(s), back));
  EXPECT_EQ(back.NetworkFile, "a  b");
  EXPECT_EQ(back.Bias, "1 2");
  EXPECT_EQ(back.CameraProfile, s.CameraProfile);
}

TEST_F(MosaicDefinitionTest, AFailedWriteKeepsTheOldFileAndSays) {
  const std::filesystem::path file = dir / "alt.qcm";
  testing_support::WriteBytes(file, "alt");
  // The folder loses its write permission while the permissions of alt.qcm stay as they are. The
  // write is expected to fail all the same, so it depends on being able to change the folder and
  // not just the file.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const bool writable = ::access(dir.c_str(), W_OK) == 0; // root writes anyway
  if (!writable) {
    EXPECT_FALSE(WriteMosaicFile(file.string(), DemosaicSettings{}));
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(ReadAll(file), "alt");
  }
  // Needed before the next check, which has to fail because its parent folder doesn't exist and
  // not because dir is read-only.
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  EXPECT_FALSE(WriteMosaicFile((dir / "kein Ordner" / "x.qcm").string(), DemosaicSettings{}));
  // The number of messages depends on whether the block above ran, so an exact count can't be
  // expected here.
  EXPECT_FALSE(messages.empty());
}

// The last extension of the file name is replaced, not appended to: "x.y.z" gives "x.y.qcm". A dot
// in a folder name is no extension, so "/a/b.c/mosaik" must not be cut at "b".
TEST_F(MosaicDefinitionTest, TheSavedNameEndsInQcm) {
  struct Case {
    const char *name;
    const char *in;
    const char *out;
  };
  const Case cases[] = {
      {"other extension", "/a/b/mosaik.txt", "/a/b/mosaik.qcm"},
      {"no extension", "/a/b/mosaik", "/a/b/mosaik.qcm"},
      {"dot in a folder", "/a/b.c/mosaik", "/a/b.c/mosaik.qcm"},
      {"already .qcm", "/a/Mosaik [1] ä.qcm", "/a/Mosaik [1] ä.qcm"},
      {"two dots", "x.y.z", "x.y.qcm"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MosaicFileName(c.in), c.out);
  }
}

// ---- The pattern rules ----

TEST_F(MosaicDefinitionTest, ShiftsMoveTheUsedRowsAndFourDownShiftsRestore) {
  DemosaicSettings s;
  s.Codes = Codes{{{0, 1}, {2, 3}, {4, 5}, {1, 0}}};
  ShiftPatternDown(s);
  EXPECT_EQ(s.Codes, (Codes{{{2, 3}, {0, 1}, {4, 5}, {1, 0}}})); // two rows: rows 0 and 1 swap
  ShiftPatternRight(s);
  EXPECT_EQ(s.Codes, (Codes{{{3, 2}, {1, 0}, {4, 5}, {1, 0}}})); // rows 2 and 3 unused
  s.FourRows = true;
  // Kept after the two-row shifts, as the state to which four shifts down must return: one follows
  // at once and three come from the loop.
  const Codes start = s.Codes;
  ShiftPatternDown(s);
  EXPECT_EQ(s.Codes, (Codes{{{1, 0}, {3, 2}, {1, 0}, {4, 5}}})); // row 3 becomes row 0
  for (int i = 0; i < 3; ++i)
    ShiftPatternDown(s);
  EXPECT_EQ(s.Codes, start);
  // A shift to the right swaps the two columns. With four rows it reaches rows 2 and 3 as well, so
  // {4, 5} becomes {5, 4}, which the two-row shift above left alone.
  ShiftPatternRight(s);
  EXPECT_EQ(s.Codes, (Codes{{{2, 3}, {0, 1}, {5, 4}, {0, 1}}}));
}

TEST_F(MosaicDefinitionTest, BayerTestAndGenerateButtonFollowThePatternAndAlgorithm) {
  struct Case {
    const char *name;
    Codes codes;
    bool fourRows;
    int algorithm;
    bool bayer, generate;
  };
  // A pattern counts as Bayer with two rows and one of the red, green and blue layouts; RGGB
  // repeated over four rows does not. The button needs a code in each used box, and a pattern that
  // is no Bayer pattern has it with the linear algorithm 0 but not with 2 or 4. Boxes in rows 2
  // and 3 don't matter while two rows are used.
  const Case cases[] = {
      {"RGGB linear", {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}}, false, 0, true, true},
      {"BGGR VNG", {{{2, 1}, {1, 0}, {-1, -1}, {-1, -1}}}, false, 1, true, true},
      {"CMYG linear", {{{3, 4}, {5, 1}, {-1, -1}, {-1, -1}}}, false, 0, false, true},
      {"CMYG astro", {{{3, 4}, {5, 1}, {-1, -1}, {-1, -1}}}, false, 4, false, false},
      {"a box without choice, none", {{{0, 1}, {1, -1}, {0, 0}, {0, 0}}}, false, -1, false, false},
      {"RGGB four rows, linear, rows 2/3 set", {{{0, 1}, {1, 2}, {0, 1}, {1, 2}}}, true, 0, false, true},
      {"four rows, a lower box empty", {{{0, 1}, {1, 2}, {0, 1}, {1, -1}}}, true, 0, false, false},
      {"RGGB four rows, half size", {{{0, 1}, {1, 2}, {0, 1}, {1, 2}}}, true, 2, false, false},
      {"two rows ignore empty lower boxes", {{{1, 2}, {0, 1}, {-1, -1}, {-1, -1}}}, false, 5, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DemosaicSettings s;
    s.Codes = c.codes;
    s.FourRows = c.fourRows;
    s.Algorithm = c.algorithm;
    EXPECT_EQ(PatternIsBayer(s), c.bayer);
    EXPECT_EQ(GenerateButtonEnabled(s), c.generate);
  }
}

TEST_F(MosaicDefinitionTest, StoringThePatternWritesAllEightCodesAndTheRowMode) {
  DemosaicSettings s;
  s.Codes = Codes{{{3, 4}, {5, 1}, {2, 0}, {1, 1}}};
  s.FourRows = true;
  StoreMosaicPattern(s);
  // The row mode is 3 for four rows and 1 for two. The second store below shows that it also goes
  // back.
  EXPECT_EQ(RowMode, 3);
  for (std::size_t y = 0; y < 4; ++y)
    for (std::size_t x = 0; x < 2; ++x)
      EXPECT_EQ(MosaicPattern[y][x], s.Codes[y][x]);
  s.FourRows = false;
  StoreMosaicPattern(s);
  EXPECT_EQ(RowMode, 1);
}

TEST_F(MosaicDefinitionTest, AlgorithmRulesAndTheKeptChoice) {
  DemosaicSettings s;
  // Starts with four rows and a pattern that is no Bayer pattern, so selecting algorithm 3 has to
  // change both.
  s.Codes = Codes{{{3, 4}, {5, 1}, {2, 0}, {1, 1}}};
  s.FourRows = true;
  s.PixFilter = true;
  // A Bayer algorithm ends four rows and resets a pattern that is none to RGGB.
  SelectAlgorithm(s, 3);
  EXPECT_EQ(s.Algorithm, 3);
  EXPECT_FALSE(s.FourRows);
  EXPECT_EQ(s.Codes[0], (std::array<int, 2>{0, 1}));
  EXPECT_EQ(s.Codes[1], (std::array<int, 2>{1, 2}));
  EXPECT_TRUE(s.PixFilter);
  EXPECT_TRUE(s.PixFilterEnabled);
  EXPECT_TRUE(s.HighlightsEnabled);
  // SelectAlgorithm also keeps the choice in DebayerAlgorithm, from which a later showing of the
  // dialog picks its algorithm.
  EXPECT_EQ(DebayerAlgorithm, 3);
  // A Bayer pattern stays as it is.
  s.Codes[0] = {1, 0};
  s.Codes[1] = {2, 1};
  SelectAlgorithm(s, 1);
  EXPECT_EQ(s.Codes[0], (std::array<int, 2>{1, 0}));
  // Linear: pixFilter off and disabled, highlights disabled.
  SelectAlgorithm(s, 0);
  EXPECT_FALSE(s.PixFilter);
  EXPECT_FALSE(s.PixFilterEnabled);
  EXPECT_FALSE(s.HighlightsEnabled);
  EXPECT_EQ(DebayerAlgorithm, 0);
  // Four rows take a Bayer algorithm back to linear.
  SelectAlgorithm(s, 4);
  // The two setters keep one rule from both sides: four rows and a Bayer algorithm exclude each
  // other, and the setting changed last wins. The fall back to linear also replaces the kept
  // choice 4 by 0.
  SetFourRows(s, true);
  EXPECT_TRUE(s.FourRows);
  EXPECT_EQ(s.Algorithm, 0);
  EXPECT_EQ(DebayerAlgorithm, 0);
  // Returning to two rows doesn't bring the earlier algorithm 4 back.
  SetFourRows(s, false);
  EXPECT_EQ(s.Algorithm, 0);
  // Out of the list's range.
  SelectAlgorithm(s, 17);
  EXPECT_EQ(s.Algorithm, 5);
  SelectAlgorithm(s, -4);
  EXPECT_EQ(s.Algorithm, -1);
  EXPECT_EQ(DebayerAlgorithm, -1);
}

TEST_F(MosaicDefinitionTest, AShowingChoosesTheKeptAlgorithmForABayerPattern) {
  struct Case {
    const char *name;
    int algorithm, kept;
    bool bayer;
    int expected;
  };
  const Case cases[] = {
      {"none kept: VNG", -1, -1, true, 1}, {"kept astro", -1, 4, true, 4},  {"no Bayer pattern", -1, 4, false, -1},
      {"a choice stays", 0, 4, true, 0},   {"kept neural", -1, 5, true, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DemosaicSettings s;
    // The default pattern is RGGB. With {2, 1} as its second row the greens share a column instead
    // of lying on a diagonal, so this is no Bayer pattern although it holds the same colours.
    if (!c.bayer)
      s.Codes[1] = {2, 1};
    s.Algorithm = c.algorithm;
    DebayerAlgorithm = c.kept;
    // The kept algorithm fills in for a record that has none (-1) and whose pattern is Bayer.
    // Without a kept one, algorithm 1 is taken; a record that already has a choice, even 0, is
    // left as it is.
    PrepareSettingsForShowing(s);
    EXPECT_EQ(s.Algorithm, c.expected);
    EXPECT_EQ(s.PixFilterEnabled, c.expected > 0);
    EXPECT_EQ(s.HighlightsEnabled, c.expected > 0);
    // Showing the dialog reads the kept choice but doesn't write it: when 1 is taken for want of a
    // kept one, DebayerAlgorithm stays -1.
    EXPECT_EQ(DebayerAlgorithm, c.kept);
  }
}

// ---- Services ----

TEST_F(MosaicDefinitionTest, ServicesLoadIntoTheRecordAndTellTheDialog) {
  int told = 0;
  DemosaicSettingsChangedHook() = [&told] { ++told; };
  EXPECT_FALSE(LoadMosaicFile((dir / "x.qcm").string())); // nothing installed yet
  InstallMosaicDefinitionServices();
  const std::filesystem::path file = dir / "Kamera [ä].qcm";
  testing_support::WriteBytes(file, "2\r\n1\r\n1\r\n0\r\nNein\r\n3\r\nJa\r\n1.5\r\n");
  EXPECT_FALSE(LoadMosaicFile((dir / "fehlt.qcm").string()));
  // A failed load must not make the dialog refresh, so neither call so far has counted.
  EXPECT_EQ(told, 0);
  ASSERT_TRUE(LoadMosaicFile(file.string()));
  EXPECT_EQ(told, 1);
  const DemosaicSettings &s = CurrentDemosaicSettings();
  EXPECT_EQ(s.Codes[0], (std::array<int, 2>{2, 1}));
  EXPECT_EQ(s.Algorithm, 3);
  EXPECT_TRUE(s.PixFilter);
  // This flag isn't in the file. Loading has to derive it from algorithm 3, as a selection in the
  // dialog does.
  EXPECT_TRUE(s.HighlightsEnabled);
  EXPECT_EQ(s.RedMultiplier, "1.5");
  EXPECT_EQ(DemosaicAlgorithm(), 3);
  // The preview switch is no choice of the user.
  SetDemosaicAlgorithm(DemosaicFastPreviewItem);
  EXPECT_EQ(DemosaicAlgorithm(), 2);
  // Neither the load of algorithm 3 nor the switch to the preview entry is stored as the kept
  // choice, but the hook is called for both.
  EXPECT_EQ(DebayerAlgorithm, -1);
  EXPECT_EQ(told, 2);
  // The service clamps to the range of the list, as SelectAlgorithm does.
  SetDemosaicAlgorithm(40);
  EXPECT_EQ(DemosaicAlgorithm(), 5);
}

// ---- Preparing a raw ----

TEST_F(MosaicDefinitionTest, ARawGetsThePatternOfItsCameraOrFilterCode) {
  struct Case {
    const char *name;
    const char *model;
    std::uint32_t filters;
    int w, h;
    Codes codes;
    int patternIndex;
    bool profile;
  };
  // These codes occur in no expected pattern, so a box that wasn't written shows at once, and the
  // unknown filter code can be seen to leave them alone.
  const Codes start = {{{3, 3}, {3, 3}, {-1, -1}, {-1, -1}}};
  // An image higher than wide gets its pattern with the columns swapped: RGGB (index 0) becomes
  // GRBG (1) and BGGR (3) becomes GBRG (2). A square image isn't swapped. A camera found in the
  // table goes before the filter code: the portrait case of the table carries the RGGB code but
  // still ends at 2, derived from BGGR.
  const Case cases[] = {
      {"filter RGGB, landscape", "", 0x94949494u, 6, 4, {{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}}, 0, false},
      {"filter RGGB, portrait gets GRBG", "", 0x94949494u, 4, 6, {{{1, 0}, {2, 1}, {-1, -1}, {-1, -1}}}, 1, false},
      {"filter GBRG", "", 0x49494949u, 6, 6, {{{1, 2}, {0, 1}, {-1, -1}, {-1, -1}}}, 2, false},
      {"filter BGGR, portrait gets GBRG", "", 0x16161616u, 4, 6, {{{1, 2}, {0, 1}, {-1, -1}, {-1, -1}}}, 2, false},
      {"unknown filter keeps the boxes", "", 0x12345678u, 6, 4, start, -1, false},
      {"camera table BGGR", "KODAK P880", 0u, 6, 4, {{{2, 1}, {1, 0}, {-1, -1}, {-1, -1}}}, 3, true},
      {"camera table BGGR, portrait", "KODAK P880", 0x94949494u, 4, 6, {{{1, 2}, {0, 1}, {-1, -1}, {-1, -1}}}, 2, true},
      // The table's pattern column holds a white level here: the filter code decides.
      {"camera with a white level", "Canon EOS 6D", 0x61616161u, 6, 4, {{{1, 0}, {2, 1}, {-1, -1}, {-1, -1}}}, 1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(2, c.w, c.h, 1, [](int x, int y, int) { return static_cast<float>(x + y); });
    CreateBasicHeader(2);
    if (*c.model)
      InsertInstrumentCard(2, c.model);
    SlotImage[2].CfaPattern = c.filters;
    SlotImage[2].WhiteBalance = {2.0f, 1.0f, 1.5f, 1.0f};
    DemosaicSettings s;
    s.Codes = start;
    // Neither value is a slot used here, so the checks below prove that the preparation sets the
    // source to the raw and clears an earlier result.
    SourceSlot = 7;
    ResultSlot = 8;
    ASSERT_EQ(PrepareMosaicRaw(2, s), TMosaicStart::Ready);
    EXPECT_EQ(MosaicRawSlot, 2);
    EXPECT_EQ(SourceSlot, 2);
    EXPECT_EQ(ResultSlot, -1);
    EXPECT_EQ(s.Codes, c.codes);
    // The index from the previous case is still set when a case starts. The unknown filter follows
    // one that left 2 and expects -1, so the index must be reset when no pattern is found.
    EXPECT_EQ(CameraPatternIndex, c.patternIndex);
    EXPECT_EQ(s.CameraProfileVisible, c.profile);
    // The multipliers are the white balance divided by its green value, written with four
    // decimals: 2.0 / 1.0 gives "2.0000" and 1.5 / 1.0 gives "1.5000". They are filled in for a
    // camera from the table; otherwise the fields keep their texts.
    EXPECT_EQ(s.RedMultiplier, c.profile ? "2.0000" : "1.00");
    EXPECT_EQ(s.BlueMultiplier, c.profile ? "1.5000" : "1.00");
    EXPECT_EQ(s.Green1Multiplier, c.profile ? "1" : "1.00");
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(MosaicDefinitionTest, AGreenMultiplierOfZeroLeavesTheFieldsAlone) {
  struct Case {
    const char *name;
    std::array<float, 4> balance;
    bool set;
  };
  // The second value is the green divisor, so 0 can't be used, and quotients that are infinite or
  // not a number are refused. The tiny green is still accepted, because 2 / 1e-38 is about 2e38
  // and below the largest float of about 3.4e38.
  const Case cases[] = {
      {"green 0", {2.0f, 0.0f, 1.5f, 0.0f}, false},          {"all 0", {0.0f, 0.0f, 0.0f, 0.0f}, false},
      {"infinite red", {INFINITY, 1.0f, 1.5f, 1.0f}, false}, {"NaN blue", {2.0f, 1.0f, NAN, 1.0f}, false},
      {"tiny green", {2.0f, 1e-38f, 1.0f, 1.0f}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string red = "r", blue = "b";
    EXPECT_EQ(CameraMultiplierTexts(c.balance, red, blue), c.set);
    // Both texts stay when just one quotient is unusable, so a red value is never combined with a
    // stale blue one.
    if (!c.set) {
      EXPECT_EQ(red, "r");
      EXPECT_EQ(blue, "b");
    }
  }
  MakeImage(2, 6, 4, 1, [](int, int, int) { return 1.0f; });
  CreateBasicHeader(2);
  InsertInstrumentCard(2, "KODAK P880");
  SlotImage[2].WhiteBalance = {2.0f, 0.0f, 1.5f, 0.0f};
  DemosaicSettings s;
  s.RedMultiplier = "1.7";
  // An unusable white balance doesn't stop the preparation: the raw is ready, the camera profile
  // is offered, and the three multiplier fields keep what the record held.
  ASSERT_EQ(PrepareMosaicRaw(2, s), TMosaicStart::Ready);
  EXPECT_TRUE(s.CameraProfileVisible);
  EXPECT_EQ(s.RedMultiplier, "1.7");
  EXPECT_EQ(s.BlueMultiplier, "1.00");
  EXPECT_EQ(s.Green1Multiplier, "1.00");
}

TEST_F(MosaicDefinitionTest, AColourImageIsRefused) {
  MakeImage(3, 4, 4, 3, [](int, int, int) { return 1.0f; });
  DemosaicSettings s;
  SourceSlot = -1;
  EXPECT_EQ(PrepareMosaicRaw(3, s), TMosaicStart::Colour);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Das Bild muß s/w sein");
  EXPECT_EQ(MosaicRawSlot, -1);
  // The refusal comes before the shared slots are set, so a raw prepared earlier would stay
  // selected.
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(PrepareMosaicRaw(9, s), TMosaicStart::NoImage);
}

// ---- "!" ----

TEST_F(MosaicDefinitionTest, BiasAndMultipliersChangeTheRawInPlace) {
  // 5 x 5 RGGB with values 100 + x + 10 y; bias 10, Rmul 2, Bmul 3, G1mul 0.5.
  const auto value = [](int x, int y) { return 100.0f + static_cast<float>(x) + 10.0f * static_cast<float>(y); };
  // One worker and three must give the same pixels: the colour of a pixel depends on its row in
  // the image, not on its row within a worker's share.
  for (int workers : {1, 3}) {
    SCOPED_TRACE(workers);
    SetParallelWorkerCount(workers);
    MakeImage(1, 5, 5, 1, [&](int x, int y, int) { return value(x, y); });
    // Index 7 is 1 * 5 + 2 in a row-by-row plane. The marker must pass through unchanged, since
    // subtracting the bias or multiplying would turn it into an ordinary value.
    SlotImage[1].Planes[1][7] = NoData; // (2,1)
    SlotImage[1].WhiteBalance = {2.0f, 1.0f, 1.5f, 1.0f};
    DemosaicSettings s;
    s.Bias = "10";
    s.RedMultiplier = "2";
    s.BlueMultiplier = "3,0"; // a comma is a decimal point too
    s.Green1Multiplier = "0.5";
    ASSERT_TRUE(ApplyRawMultipliers(1, s));
    const Plane &p = SlotImage[1].Planes[1];
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 5; ++x) {
        const float v = p[static_cast<std::size_t>(y * 5 + x)];
        if (x == 2 && y == 1) {
          EXPECT_EQ(v, NoData);
          continue;
        }
        const bool evenX = x % 2 == 0, evenY = y % 2 == 0;
        // Red lies on even columns and rows, blue on odd ones, and the first green on the even
        // rows. The bias goes off before the multiplication: (1,0) gives (101 - 10) * 0.5 = 45.5
        // and (1,1) gives (111 - 10) * 3 = 303. The green on odd rows has just the bias removed.
        const double factor = evenX && evenY ? 2.0 : !evenX && !evenY ? 3.0 : evenY ? 0.5 : 1.0;
        EXPECT_FLOAT_EQ(v, static_cast<float>((value(x, y) - 10.0) * factor)) << x << "," << y;
      }
    // The multipliers are now part of the pixel values, so the stored white balance becomes
    // neutral.
    EXPECT_EQ(SlotImage[1].WhiteBalance, (std::array<float, 4>{1, 1, 1, 1}));
    EXPECT_EQ(RowMode, 1);
  }
}

TEST_F(MosaicDefinitionTest, MultipliersThatAreNoNumbersChangeNothing) {
  struct Case {
    const char *name;
    const char *bias, *red;
  };
  // The number 1e999 is well formed but exceeds the range of a double, so it counts as infinite
  // and is refused like a word or an empty text.
  const Case cases[] = {{"word", "10", "zwei"}, {"empty bias", "", "2"}, {"infinite", "10", "1e999"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    messages.clear();
    MakeImage(1, 4, 4, 1, [](int x, int y, int) { return static_cast<float>(x * y); });
    SlotImage[1].WhiteBalance = {2.0f, 1.0f, 1.5f, 1.0f};
    const Plane before = SlotImage[1].Planes[1];
    DemosaicSettings s;
    s.Bias = c.bias;
    s.RedMultiplier = c.red;
    EXPECT_FALSE(ApplyRawMultipliers(1, s));
    EXPECT_EQ(messages.size(), 1u);
    // The texts have to be checked before the first pixel is changed, because the work is done in
    // place and can't be undone halfway.
    EXPECT_EQ(SlotImage[1].Planes[1], before);
    EXPECT_EQ(SlotImage[1].WhiteBalance[0], 2.0f);
  }
  // A colour image or an empty slot is no raw.
  MakeImage(2, 4, 4, 3, [](int, int, int) { return 5.0f; });
  EXPECT_FALSE(ApplyRawMultipliers(2, DemosaicSettings{}));
  EXPECT_FALSE(ApplyRawMultipliers(12, DemosaicSettings{}));
  // A negative slot must be turned away before it is used as an index.
  EXPECT_FALSE(ApplyRawMultipliers(-1, DemosaicSettings{}));
}

TEST_F(MosaicDefinitionTest, UnsetCodesCountAsGreen) {
  MakeImage(1, 2, 2, 1, [](int, int, int) { return 11.0f; });
  DemosaicSettings s;
  s.Codes = Codes{{{-1, 2}, {-1, 0}, {-1, -1}, {-1, -1}}};
  s.Bias = "1";
  s.RedMultiplier = "2";
  s.BlueMultiplier = "3";
  s.Green1Multiplier = "4";
  ASSERT_TRUE(ApplyRawMultipliers(1, s));
  // Each pixel is 11 - 1 = 10 before its factor. The unset box in row 0 takes the first green
  // multiplier (40), the one in row 1 takes none (10); blue gives 30 and red 20. The first green
  // is thus the one in the upper row, even though that row holds blue here and not red.
  EXPECT_EQ(SlotImage[1].Planes[1], (Plane{40, 30, 10, 20}));
}

// ---- "&RGB zu Bayer-Pattern" ----

TEST_F(MosaicDefinitionTest, RgbToBayerPatternOnThreeByThree) {
  // Plane p holds p * 100 + index, so each pixel shows which plane it came from.
  MakeImage(1, 3, 3, 3, [](int x, int y, int p) { return static_cast<float>(p * 100 + y * 3 + x); });
  CreateBasicHeader(1);
  // Gives the source the header of a three-plane image, so that the NAXIS check below shows the
  // result getting a two-dimensional header of its own.
  MakeHeader3D(1);
  SlotFileName[1] = "/tmp/Farbe [1] ä.fit";
  ResetDisplaySettings(1, 0);
  int shown = -1;
  Hooks().showImageWindow = [&shown](int slot) { shown = slot; };
  const int result = MakeBayerFromRgb(1);
  // The result must lie in another slot than the source, and the assertion also keeps a -1 from
  // being used as an index below.
  ASSERT_GT(result, 1);
  EXPECT_EQ(shown, result);
  const FIT &m = SlotImage[static_cast<std::size_t>(result)];
  EXPECT_EQ(m.Width, 3);
  EXPECT_EQ(m.Height, 3);
  EXPECT_EQ(m.PlaneCount, 1);
  EXPECT_FALSE(m.IsColor);
  // The planes are picked in an RGGB layout: 100 is red at index 0, 201 green at index 1 and 304
  // blue at index 4. The odd size ends the pattern in the middle of a cell, so the last column and
  // row hold no blue.
  const Plane expected = {100, 201, 102, //
                          203, 304, 205, //
                          106, 207, 108};
  EXPECT_EQ(m.Planes[1], expected);
  EXPECT_EQ(DisplaySettings[static_cast<std::size_t>(result)].PaletteMode, PaletteGrey);
  EXPECT_EQ(GetHeaderValue(result, "NAXIS"), "2");
  EXPECT_NE(SlotFileName[static_cast<std::size_t>(result)], SlotFileName[1]);
  // The source is untouched.
  EXPECT_EQ(SlotImage[1].Planes[1][4], 104.0f);
}

TEST_F(MosaicDefinitionTest, RgbToBayerPatternRefusesGreyAndAFullStore) {
  MakeImage(1, 3, 3, 1, [](int, int, int) { return 1.0f; });
  EXPECT_EQ(MakeBayerFromRgb(1), -1);
  EXPECT_EQ(CountImages(), 1);
  MakeImage(1, 3, 3, 3, [](int, int, int) { return 1.0f; });
  // Together with the colour image in slot 1 this occupies the slots up to the limit, so there is
  // no room for the result.
  for (int s = 2; s <= SlotLimit; ++s)
    MakeImage(s, 1, 1, 1, [](int, int, int) { return 0.0f; });
  EXPECT_EQ(MakeBayerFromRgb(1), -1);
  // The single message belongs to the full store; refusing the grey image above was silent.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Es sind zu viele Bilder geöffnet");
}

} // namespace

// ---- A user RAW through the installed services ----

namespace {

class UserRawMosaicTest : public MosaicDefinitionTest {
protected:
  void SetUp() override {
    // Comes first because the raw file below is written into the test folder, and because the base
    // resets the settings record.
    MosaicDefinitionTest::SetUp();
    OptionFlags = DefaultOptionFlags;
    OptionFlags[OptionRawInterpolation] = 1;
    RawFormats = {};
    RawFormats[1].Use = true;
    RawFormats[1].Extension = ".roh";
    RawFormats[1].Width = 4;
    RawFormats[1].Height = 4;
    RawFormats[1].BitsPerPixel = 8;
    RawFormats[1].ColorInterpolation = true;
    // The extension list is derived from RawFormats, so it has to be rebuilt after each change of
    // the formats, here and again in TearDown.
    RebuildRawExtensionList();
    InstallMosaicDefinitionServices();
    // A driver that records what it was given and makes a colour image.
    ColourSensorServices().generateColorImage = [this](int raw) {
      // Stores a copy of the record at the moment of the call. The thumbnail path changes the
      // algorithm for just this call, so looking at the record afterwards would miss it.
      seen.push_back(CurrentDemosaicSettings());
      const int out = FindFreeSlot();
      MakeImage(out, SlotImage[static_cast<std::size_t>(raw)].Width, SlotImage[static_cast<std::size_t>(raw)].Height, 3,
                [](int x, int, int p) { return static_cast<float>(x + p); });
      return out;
    };
    raw = (dir / "Aufnahme [1] ä.roh").string();
    // 4 x 4 pixels of 8 bits need exactly 16 bytes.
    testing_support::WriteBytes(raw, std::string(16, '\x40'));
  }
  void TearDown() override {
    RawFormats = {};
    RebuildRawExtensionList();
    OptionFlags = DefaultOptionFlags;
    // The lambda holds a pointer to this fixture, so it has to be removed before the fixture is
    // destroyed.
    ColourSensorServices().generateColorImage = nullptr;
    MosaicDefinitionTest::TearDown();
  }
  std::vector<DemosaicSettings> seen;
  std::string raw;
};

TEST_F(UserRawMosaicTest, AUserRawWithAMosaicFileLoadsAsRgb) {
  const std::filesystem::path qcm = dir / "Maske [BGGR] ö.qcm";
  testing_support::WriteBytes(qcm, "2\r\n1\r\n1\r\n0\r\nNein\r\n4\r\nNein\r\n1.5\r\n");
  RawFormats[1].MosaicFile = qcm.string();
  for (bool thumbnail : {false, true}) {
    SCOPED_TRACE(thumbnail ? "thumbnail" : "image");
    ResetAllSlots();
    seen.clear();
    SlotFileName[3] = raw; // as the loader names the slot before it reads
    ASSERT_TRUE(ReadUserRaw(3, raw, thumbnail));
    // The generator put its image into a free slot, yet the caller finds the colour image in the
    // slot it asked for, still under the name of the raw.
    EXPECT_EQ(SlotImage[3].PlaneCount, 3);
    EXPECT_EQ(SlotFileName[3], raw);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Codes[0], (std::array<int, 2>{2, 1}));
    EXPECT_EQ(seen[0].RedMultiplier, "1.5");
    // The thumbnail runs the fast half-size entry and puts the file's algorithm back.
    EXPECT_EQ(seen[0].Algorithm, thumbnail ? DemosaicFastPreviewItem : 4);
    EXPECT_EQ(CurrentDemosaicSettings().Algorithm, 4);
  }
  EXPECT_TRUE(messages.empty());
}

TEST_F(UserRawMosaicTest, AThumbnailPutsBackNoChoiceToo) {
  const std::filesystem::path qcm = dir / "ohne.qcm";
  testing_support::WriteBytes(qcm, "0\r\n1\r\n1\r\n2\r\nNein\r\n-1\r\n");
  RawFormats[1].MosaicFile = qcm.string();
  SlotFileName[3] = raw;
  ASSERT_TRUE(ReadUserRaw(3, raw, true));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Algorithm, DemosaicFastPreviewItem);
  // The algorithm -1 is a value to be restored like the others. Treating it as nothing to put back
  // would leave the preview entry in the record.
  EXPECT_EQ(CurrentDemosaicSettings().Algorithm, -1);
}

TEST_F(UserRawMosaicTest, AMissingOrBadMosaicFileLeavesTheMosaic) {
  RawFormats[1].MosaicFile = (dir / "fehlt.qcm").string();
  // Reading still succeeds without the definition: the raw stays a mosaic with one plane, and the
  // missing file causes no message.
  ASSERT_TRUE(ReadUserRaw(3, raw, false));
  EXPECT_EQ(SlotImage[3].PlaneCount, 1);
  EXPECT_TRUE(messages.empty());
  const std::filesystem::path bad = dir / "kaputt.qcm";
  testing_support::WriteBytes(bad, "2\r\nBlau\r\n");
  RawFormats[1].MosaicFile = bad.string();
  // Marks the record, so that the check below shows the failed read of the bad file leaving the
  // current settings alone.
  CurrentDemosaicSettings().Bias = "17";
  ASSERT_TRUE(ReadUserRaw(3, raw, false));
  EXPECT_EQ(SlotImage[3].PlaneCount, 1);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_EQ(CurrentDemosaicSettings().Bias, "17");
  // Covers both reads: without a usable definition the colour generator isn't called at all.
  EXPECT_TRUE(seen.empty());
}

} // namespace
