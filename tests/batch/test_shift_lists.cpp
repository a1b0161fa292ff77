// Shift lists: the .qvl writer and reader (round trips, the fixed columns against a Python
// reader, a hand-made fixture with "," separators, bad input), derived names on disk, and
// the quality window's rules for the threshold, the best count and the compaction.
#include "batch/BatchControl.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace quenlith {
namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

// Binary mode keeps "\r\n" as two characters, which the tests of line ends need. A file that
// cannot be opened gives an empty string, not an error.
std::string ReadBytes(const std::filesystem::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts only complete "\r\n" pairs: "a\r\nb\n" gives 1, as the lone '\n' is not counted. The
// bound is written i + 1 < size() because size() - 1 would wrap around for an empty text.
int CountLines(const std::string &text) {
  int n = 0;
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    n += text[i] == '\r' && text[i + 1] == '\n';
  return n;
}

// A copy of the list globals, taken so that a test can clear or overwrite them and still compare
// with what they held. The flags ShiftListLoaded, ShiftListChanged and AlignFirstListFile are not
// part of it; tests check those one by one.
struct TListState {
  std::vector<std::string> Names;
  int Count = 0;
  int Marks = 0;
  int StackCount = 0;
  std::vector<TShiftRecord> Records;
  std::vector<std::vector<TShiftPoint>> Points;
  std::vector<float> Quality;
};

// The result is built by position, so the globals must stand in the order of the fields of
// TListState. The three counts are all int: two of them exchanged would still compile.
TListState Snapshot() {
  return {StackFileList, ShiftListCount, ShiftListMarkCount, StackFileCount, ShiftRecords, ShiftPoints, ImageQuality};
}

// Compares exactly, without a tolerance: the text form has enough digits to give back the same
// float. A NaN in either record would make them differ.
bool SameRecord(const TShiftRecord &a, const TShiftRecord &b) {
  return a.RefX1 == b.RefX1 && a.RefY1 == b.RefY1 && a.RefX2 == b.RefX2 && a.RefY2 == b.RefY2 &&
         a.ImageX1 == b.ImageX1 && a.ImageY1 == b.ImageY1 && a.ImageX2 == b.ImageX2 && a.ImageY2 == b.ImageY2;
}

class ShiftListTest : public ::testing::Test {
protected:
  void SetUp() override { Clear(); }
  // Static and separate from SetUp so that a test can empty the list between two of its own cases,
  // above all between writing a file and reading it back. It touches neither the dialog controls
  // nor the batch steps, which tests reset with ResetBatchList or set themselves.
  static void Clear() {
    StackFileList.clear();
    ShiftListCount = 0;
    ShiftListMarkCount = 0;
    StackFileCount = 0;
    ShiftRecords.clear();
    ShiftPoints.clear();
    ImageQuality.clear();
    ShiftListLoaded = false;
    ShiftListChanged = false;
    AlignFirstListFile = false;
  }
  // A list of n files with m marks; values are exact in a float, some negative and long.
  static void MakeList(int n, int m, int points = 12) {
    // Fills the globals as a finished registration would, but leaves the three flags alone; a test
    // that depends on them sets them itself. The two counts are set together because reading and
    // compaction are expected to keep them equal.
    ShiftListCount = n;
    StackFileCount = n;
    ShiftListMarkCount = m;
    StackFileList.clear();
    ShiftRecords.assign(static_cast<std::size_t>(n), {});
    ShiftPoints.assign(static_cast<std::size_t>(n), {});
    ImageQuality.clear();
    for (int i = 0; i < n; ++i) {
      // The blanks, brackets, parentheses and the umlaut are there to show that a name passes
      // through the file unchanged. The index in brackets lets a test recognise a file after
      // compaction, as "[1]" does for the second one.
      StackFileList.push_back("/bilder/Orion Ä [" + std::to_string(i) + "] (neu).fit");
      const float f = static_cast<float>(i);
      // The magnitudes reach from 1e-45f, the smallest denormal float, to -2.5e30f, so that a
      // writer with too few digits or a reader that flushes tiny values to zero fails the round
      // trip.
      ShiftRecords[static_cast<std::size_t>(i)] = {-1234.5f - f, 0.0078125f, 3e-38f, -2.5e30f,
                                                   16.25f + f,   -0.5f,      1e-45f, 255.0f};
      // Only lists of three marks carry points; for smaller mark counts each file keeps an empty
      // inner vector. With points = 0 a list of three marks has no point at all, a state that the
      // writer must refuse.
      if (m == 3)
        for (int k = 0; k < points; ++k)
          ShiftPoints[static_cast<std::size_t>(i)].push_back(
              {f + k * 0.25f, -f - k * 0.125f, 1024.75f - k, -3.0517578125e-05f * static_cast<float>(k + 1)});
      // Gives 1.5, -0.75, 3.5, -2.25, 5.5 for the first five files: distinct values of both signs,
      // so that exchanged files show up in the quality too.
      ImageQuality.push_back(i % 2 ? -0.75f * f : 1.5f + f);
    }
  }
  // A folder of its own for each test, so a list written under a new name keeps that name instead
  // of taking a derived one.
  TempDir dir{"qvl_"};
};

TEST_F(ShiftListTest, NumbersAreFourteenDigitExponentsInFixedColumns) {
  // The digits of the non-representable values are Python's "%.13E" of struct's float32.
  const struct {
    float value;
    const char *text;
  } cases[] = {
      {123.5f, "1.2350000000000E+02"}, {-0.25f, "-2.5000000000000E-01"},  {0.0f, "0.0000000000000E+00"},
      {1e30f, "1.0000000150475E+30"},  {-3e-38f, "-3.0000000853966E-38"}, {1e-45f, "1.4012984643248E-45"},
  };
  // The denormal 1e-45f prints as 1.4012984643248E-45 because the float nearest to it is printed,
  // not the literal.
  for (const auto &c : cases)
    EXPECT_EQ(FormatShiftNumber(c.value), c.text);
  // A negative first number of full width (20 characters) is followed by two blanks; the
  // second starts at column 23 and the reader's fields 1-21 and 22-42 hold each one whole.
  const std::string line = FormatShiftLine(-1234.5f, -2.5e30f);
  EXPECT_EQ(line, "-1.2345000000000E+03  -2.4999999620608E+30");
  // A positive first number has only 19 characters and is followed by three blanks instead of two,
  // so the second one starts at column 23 here as well.
  EXPECT_EQ(FormatShiftLine(1.0f, 2.0f), "1.0000000000000E+00   2.0000000000000E+00");
}

TEST_F(ShiftListTest, LineCountsFollowTheMarkCount) {
  std::string text;
  MakeList(3, 2);
  ASSERT_TRUE(ShiftListText("", text));
  // Two head lines (file count and mark count), then for each file its name, four lines with two
  // coordinates each and the quality: 2 + 3 * 6 = 20. The video name adds one last line and makes
  // it 21.
  EXPECT_EQ(CountLines(text), 2 + 3 * (1 + 4 + 1));
  ASSERT_TRUE(ShiftListText("/filme/m42.avi", text));
  EXPECT_EQ(CountLines(text), 2 + 3 * (1 + 4 + 1) + 1);
  MakeList(2, 3, 12);
  ASSERT_TRUE(ShiftListText("", text));
  // With three marks a line with the number of points follows the name, and each point takes two
  // lines: 12 points give 24, so 2 + 2 * 27 = 56 lines.
  EXPECT_EQ(CountLines(text), 2 + 2 * (1 + 1 + 24 + 1));
  MakeList(4, 0);
  ASSERT_TRUE(ShiftListText("", text));
  // Without marks the two lines of the first mark are written all the same, so a file takes four
  // lines as it does with one mark: 2 + 4 * 4 = 18.
  EXPECT_EQ(CountLines(text), 2 + 4 * (1 + 2 + 1));
  EXPECT_EQ(text.find('\n'), text.find("\r\n") + 1);
  // CountLines sees only "\r\n" while std::count sees every '\n'; equal numbers prove that no line
  // ends in a bare '\n'.
  EXPECT_EQ(CountLines(text), static_cast<int>(std::count(text.begin(), text.end(), '\n')));
  // Globals shorter than the counts they name give no file rather than reading past them.
  ShiftRecords.resize(3);
  EXPECT_FALSE(ShiftListText("", text));
  // A point count of zero is refused when writing; the reader refuses the same in the case "K = 0"
  // further down.
  MakeList(2, 3, 0);
  EXPECT_FALSE(ShiftListText("", text));
}

TEST_F(ShiftListTest, RoundTripsEveryMarkCountWithTrailer) {
  for (int m = 0; m <= 3; ++m) {
    SCOPED_TRACE(m);
    Clear();
    // 256 points per file must pass; the reader's tests below show 300 being refused. The large
    // count also makes this the longest file of the test.
    MakeList(5, m, m == 3 ? 256 : 12);
    // Taken before Clear, because the reader fills the same globals that the writer took its
    // values from. Comparing with the copy shows that the values came from the file.
    const TListState written = Snapshot();
    const auto file = dir.path / ("Liste Ä (" + std::to_string(m) + ").qvl");
    std::string used;
    // Only one of the four lists gets a video line, so both forms of the file end are read back.
    // The extension in capitals must be recognised as a video too.
    ASSERT_TRUE(WriteShiftList(file.string(), m == 1 ? "/filme/Orion Ä.AVI" : "", &used));
    EXPECT_EQ(used, file.string());
    ShiftListChanged = true;
    AlignFirstListFile = true;
    Clear();
    const TShiftListReadResult r = ReadShiftList(file.string());
    ASSERT_TRUE(r.Loaded) << r.Message;
    EXPECT_TRUE(ShiftListLoaded);
    EXPECT_FALSE(ShiftListChanged);
    EXPECT_FALSE(AlignFirstListFile);
    EXPECT_EQ(r.MarkCount, m);
    EXPECT_EQ(r.AviFile, m == 1 ? "/filme/Orion Ä.AVI" : "");
    EXPECT_EQ(ShiftListCount, 5);
    EXPECT_EQ(StackFileCount, 5);
    EXPECT_EQ(ShiftListMarkCount, m);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(StackFileList[i], written.Names[i]);
      EXPECT_EQ(ImageQuality[i], written.Quality[i]);
      if (m < 3) {
        TShiftRecord expected = written.Records[i];
        // With fewer than two marks the file has no lines for the second mark, so its four values
        // come back as zero whatever the list held before writing.
        if (m < 2)
          expected.RefX2 = expected.RefY2 = expected.ImageX2 = expected.ImageY2 = 0;
        EXPECT_TRUE(SameRecord(ShiftRecords[i], expected)) << i;
      } else {
        // An assertion rather than an expectation, because the loop below indexes all 256 points.
        ASSERT_EQ(ShiftPoints[i].size(), 256u);
        for (std::size_t k = 0; k < 256; ++k) {
          EXPECT_EQ(ShiftPoints[i][k].RefX, written.Points[i][k].RefX);
          EXPECT_EQ(ShiftPoints[i][k].RefY, written.Points[i][k].RefY);
          EXPECT_EQ(ShiftPoints[i][k].ImageX, written.Points[i][k].ImageX);
          EXPECT_EQ(ShiftPoints[i][k].ImageY, written.Points[i][k].ImageY);
        }
      }
    }
  }
}

TEST_F(ShiftListTest, PythonReadsTheFixedColumnsToTheSameValues) {
  MakeList(3, 2);
  const auto file = dir.path / "VList_2Stars_3files.qvl";
  ASSERT_TRUE(WriteShiftList(file.string(), "/filme/m 42 (ü).avi"));
  std::vector<float> expected;
  for (std::size_t i = 0; i < 3; ++i) {
    const TShiftRecord &r = ShiftRecords[i];
    // The order in which the numbers stand in the file: each line pairs a reference coordinate
    // with the image coordinate of the same axis, X before Y, first mark before second. It differs
    // from the field order of TShiftRecord, where all reference values come first.
    for (float v : {r.RefX1, r.ImageX1, r.RefY1, r.ImageY1, r.RefX2, r.ImageX2, r.RefY2, r.ImageY2})
      expected.push_back(v);
    // The quality closes the block of each file, after its coordinates. The point count of a list
    // of three marks is not among the expected values.
    expected.push_back(ImageQuality[i]);
  }
  MakeList(2, 3, 3);
  const auto multi = dir.path / "VList_3Stars_2files.qvl";
  ASSERT_TRUE(WriteShiftList(multi.string(), ""));
  std::vector<float> expectedMulti;
  for (std::size_t i = 0; i < 2; ++i) {
    for (const TShiftPoint &p : ShiftPoints[i])
      for (float v : {p.RefX, p.ImageX, p.RefY, p.ImageY})
        expectedMulti.push_back(v);
    expectedMulti.push_back(ImageQuality[i]);
  }
  const std::string script =
      (std::filesystem::path(QUENLITH_TEST_DATA).parent_path() / "batch" / "qvl_columns.py").string();
  // The first list has two marks and a video line, the second three marks and none, so the script
  // sees both block layouts and both file ends.
  for (const auto &[path, values, trailer] : {std::tuple{file, expected, std::string("/filme/m 42 (ü).avi")},
                                              std::tuple{multi, expectedMulti, std::string()}}) {
    const std::string out =
        testing_support::ProgramOutput({"/usr/bin/python3", script, path.string()}, (dir.path / "values.txt").string());
    ASSERT_FALSE(out.empty()) << "the Python reader refused " << path;
    std::istringstream rows(out);
    std::string row;
    std::size_t k = 0;
    std::string seenTrailer;
    while (std::getline(rows, row)) {
      // The row "trailer" ends the numbers and the row after it holds the video name. If it does
      // not come, seenTrailer stays empty, which is what the second list expects.
      if (row == "trailer") {
        std::getline(rows, seenTrailer);
        break;
      }
      // Stops the test before an index beyond the end if the script prints more numbers than
      // expected; the comparison of k after the loop catches too few.
      ASSERT_LT(k, values.size());
      // Read as a double and then narrowed. The file gives 14 significant digits and nine are
      // enough to identify a float, so exact equality may be asked for.
      EXPECT_EQ(static_cast<float>(std::strtod(row.c_str(), nullptr)), values[k]) << "number " << k;
      ++k;
    }
    EXPECT_EQ(k, values.size());
    EXPECT_EQ(seenTrailer, trailer);
  }
}

TEST_F(ShiftListTest, ReadsCommaSeparatorsAndAnAviTrailerFromAHandMadeFile) {
  const std::string fixture = std::string(QUENLITH_TEST_DATA) + "/shiftlist/comma.qvl";
  const TShiftListReadResult r = ReadShiftList(fixture);
  ASSERT_TRUE(r.Loaded) << r.Message;
  EXPECT_EQ(r.MarkCount, 1);
  EXPECT_EQ(r.AviFile, "/daten/m42 Ä/film.avi");
  ASSERT_EQ(ShiftListCount, 2);
  EXPECT_EQ(StackFileList[0], "/daten/m42 Ä/bild_001.fit");
  EXPECT_EQ(StackFileList[1], "/daten/m42 Ä/bild (2).fit");
  // The initialiser gives the four reference values first and then the four image values. The list
  // has one mark, so the second mark's places, the third and fourth of each half, are zero.
  EXPECT_TRUE(SameRecord(ShiftRecords[0], {-123.456f, 0.75f, 0, 0, 32.5f, -2.0f, 0, 0}));
  EXPECT_TRUE(SameRecord(ShiftRecords[1], {1.0f, -3.0f, 0, 0, 0.25f, 4.0f, 0, 0}));
  EXPECT_EQ(ImageQuality[0], 0.5f);
  EXPECT_EQ(ImageQuality[1], -0.125f);
}

TEST_F(ShiftListTest, TrailerThatIsNoAviIsIgnoredAndLfEndsAreRead) {
  const auto file = dir.path / "lf.qvl";
  // Bare '\n' line ends must be accepted although the writer uses "\r\n".
  WriteBytes(file, "1\n1\nFrame0001\n1.0E+00 2.0E+00\n3.0E+00\n5.0E-01\n/filme/bild.fit\n");
  const TShiftListReadResult r = ReadShiftList(file.string());
  // "1.0E+00 2.0E+00" in characters 1-21 is no number: the second field starts at 22.
  EXPECT_FALSE(r.Loaded);
  // The first number is padded with blanks to 21 characters, so the second begins right at
  // character 22. The writer puts it at 23; the reader has to accept both. The last line names a
  // picture and not a video, so it is dropped and the list still loads.
  WriteBytes(file, "1\n1\nFrame0001\n1.0E+00              2.0E+00\n3.0E+00              4.0E+00\n5.0E-01\n/f/b.fit\n");
  const TShiftListReadResult ok = ReadShiftList(file.string());
  ASSERT_TRUE(ok.Loaded) << ok.Message;
  EXPECT_EQ(ok.AviFile, "");
  EXPECT_TRUE(SameRecord(ShiftRecords[0], {1.0f, 3.0f, 0, 0, 2.0f, 4.0f, 0, 0}));
}

TEST_F(ShiftListTest, LinesUpToTheLimitAndALastLineWithoutEnd) {
  // One line serves as both coordinate lines of the single mark, since only the name's length
  // matters here.
  const std::string pair = FormatShiftLine(1, 2) + "\r\n";
  const auto file = dir.path / "grenze.qvl";
  for (std::size_t length : {MaxShiftListLine - 1, MaxShiftListLine, MaxShiftListLine + 1}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    // The limit counts the characters of the line without its "\r\n": a name of exactly
    // MaxShiftListLine characters still loads. The quality "1.0" ends the file without a line end
    // and must be read like any other line.
    WriteBytes(file, "1\r\n1\r\n" + name + "\r\n" + pair + pair + "1.0");
    const TShiftListReadResult r = ReadShiftList(file.string());
    EXPECT_EQ(r.Loaded, length <= MaxShiftListLine) << r.Message;
    if (r.Loaded) {
      EXPECT_EQ(StackFileList[0], name);
      EXPECT_EQ(ImageQuality[0], 1.0f);
    }
  }
}

TEST_F(ShiftListTest, BadFilesLeaveTheListUnloadedAndUnchanged) {
  // An intact list of two files with one mark each, from which the truncated cases are cut. The
  // last quality takes 19 characters and "\r\n", 21 in all; cutting 30 also removes the line end
  // and seven characters of the number 8 before it. What is left, "8.0000000000", is still a
  // number, so it is the missing quality that makes the file bad. The case "quality missing" cuts
  // with rfind because the text of the number 2 also stands in the first file's coordinates.
  const std::string good = "2\r\n1\r\na.fit\r\n" + FormatShiftLine(1, 2) + "\r\n" + FormatShiftLine(3, 4) + "\r\n" +
                           FormatShiftNumber(1) + "\r\nb.fit\r\n" + FormatShiftLine(5, 6) + "\r\n" +
                           FormatShiftLine(7, 8) + "\r\n" + FormatShiftNumber(2) + "\r\n";
  // The head of a list of three marks up to the line where the point count is expected. In "points
  // cut short" two points need four lines and only three follow.
  const std::string multiHead = "1\r\n3\r\na.fit\r\n";
  const std::string pair = FormatShiftLine(1, 2) + "\r\n";
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"N = 0", "0\r\n1\r\n"},
      {"N negative", "-5\r\n1\r\n"},
      {"N = 10^9", "1000000000\r\n1\r\nx\r\n"},
      {"N above the limit", "100000\r\n1\r\n"},
      {"N not a number", "zwei\r\n1\r\n"},
      {"M = 7", "1\r\n7\r\n"},
      {"M = -1", "1\r\n-1\r\n"},
      {"K = 0", multiHead + "0\r\n"},
      {"K = 300", multiHead + "300\r\n"},
      {"K missing", multiHead},
      {"points cut short", multiHead + "2\r\n" + pair + pair + pair},
      {"truncated in the second file", good.substr(0, good.size() - 30)},
      {"quality missing", good.substr(0, good.rfind(FormatShiftNumber(2)))},
      {"second number missing", "1\r\n1\r\na.fit\r\n1.0E+00\r\n" + pair + "1\r\n"},
      {"bad number", "1\r\n1\r\na.fit\r\n1.0E+0x               2.0\r\n" + pair + "1\r\n"},
      {"number too large for a float", "1\r\n1\r\na.fit\r\n1.0E+39               2.0\r\n" + pair + "1\r\n"},
      {"overlong line", "1\r\n1\r\n" + std::string(MaxShiftListLine + 10, 'a') + "\r\n" + pair + pair + "1\r\n"},
  };
  // A list loaded before stays exactly as it was.
  MakeList(3, 3, 2);
  // The reader may change the globals only after the whole file has proved good. Cases that fail
  // late, such as a cut in the second file, would otherwise leave half of the new list behind.
  const TListState before = Snapshot();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = dir.path / "Kaputt (1) Ä.qvl";
    WriteBytes(file, c.bytes);
    // Set anew for each case, so that the flag found false afterwards was cleared by this failed
    // read and not by the one before.
    ShiftListLoaded = true;
    const TShiftListReadResult r = ReadShiftList(file.string());
    EXPECT_FALSE(r.Loaded);
    EXPECT_FALSE(ShiftListLoaded);
    // The message has to name the file with its full path, since it is what the user gets to see.
    EXPECT_NE(r.Message.find(file.string()), std::string::npos) << r.Message;
    const TListState after = Snapshot();
    EXPECT_EQ(after.Names, before.Names);
    EXPECT_EQ(after.Count, before.Count);
    EXPECT_EQ(after.Marks, before.Marks);
    EXPECT_EQ(after.StackCount, before.StackCount);
    EXPECT_EQ(after.Quality, before.Quality);
    EXPECT_EQ(after.Points.size(), before.Points.size());
  }
  const TShiftListReadResult missing = ReadShiftList((dir.path / "fehlt.qvl").string());
  EXPECT_FALSE(missing.Loaded);
  EXPECT_NE(missing.Message.find("fehlt.qvl"), std::string::npos);
  // The intact file itself loads.
  WriteBytes(dir.path / "gut.qvl", good);
  EXPECT_TRUE(ReadShiftList((dir.path / "gut.qvl").string()).Loaded);
}

TEST_F(ShiftListTest, DerivedNames) {
  // The rule behind the pairs: digits after the last underscore of the file name are counted up (9
  // to 10, 19 to 20), and anything else gets "_2" before the extension. An underscore with nothing
  // behind it becomes "_2". "_25files" is not a pure number and stays. Underscores and dots in the
  // folder part do not count, as "/d/a_b/c.fit" and "/d.x/ab" show.
  const struct {
    const char *name;
    const char *next;
  } cases[] = {
      {"/d/VList_3Stars_25files.qvl", "/d/VList_3Stars_25files_2.qvl"},
      {"/d/m31_2.qvl", "/d/m31_3.qvl"},
      {"/d/m31_5.fit", "/d/m31_6.fit"},
      {"/d/m31_9.fit", "/d/m31_10.fit"},
      {"/d/m31_19.fit", "/d/m31_20.fit"},
      {"/d/m31_.fit", "/d/m31_2.fit"},
      {"/d/a_b/c.fit", "/d/a_b/c_2.fit"},
      {"/d/liste", "/d/liste_2"},
      {"/d.x/ab", "/d.x/ab_2"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(NextDerivedFileName(c.name), c.next) << c.name;
  // The second argument answers whether a name is already taken. If the first one is free, it is
  // returned unchanged.
  EXPECT_EQ(DeriveFileName("/d/x.qvl", [](const std::string &) { return false; }), "/d/x.qvl");
  // A chain in which every name exists ends after a bounded number of tries.
  int asked = 0;
  EXPECT_EQ(DeriveFileName("/d/x.qvl",
                           [&asked](const std::string &) {
                             ++asked;
                             return true;
                           }),
            "");
  // The name asked for first counts as one of the tries. After the last one the result is the
  // empty string, which a caller must take as failure.
  EXPECT_EQ(asked, DerivedNameTries);
  // Every name tried is new, so the chain cannot cycle before the bound.
  std::set<std::string> seen;
  // Walks through x.qvl, x_2.qvl, x_3.qvl and so on up to x_2000.qvl; insert reports a repeated
  // name through its second value.
  std::string name = "/d/x.qvl";
  for (int i = 0; i < 2000; ++i) {
    EXPECT_TRUE(seen.insert(name).second) << name;
    name = NextDerivedFileName(name);
  }
  EXPECT_EQ(ShiftListFileName("/bilder/orion/", 3, 25), "/bilder/orion/VList_3Stars_25files.qvl");
}

TEST_F(ShiftListTest, WritingToAnExistingNameTakesTheNextDerivedName) {
  MakeList(2, 1);
  // The folder is given without a closing slash here and with one in the test before; both must
  // give a correct path.
  const std::string name = ShiftListFileName(dir.path.string(), 1, 2);
  WriteBytes(name, "alt");
  std::string used;
  ASSERT_TRUE(WriteShiftList(name, "", &used));
  EXPECT_EQ(used, (dir.path / "VList_1Stars_2files_2.qvl").string());
  // The same name is asked for again. Both it and "_2" now exist, so the search goes on to "_3";
  // the file that was there first keeps its content.
  ASSERT_TRUE(WriteShiftList(name, "", &used));
  EXPECT_EQ(used, (dir.path / "VList_1Stars_2files_3.qvl").string());
  EXPECT_EQ(ReadBytes(name), "alt");
  EXPECT_TRUE(ReadShiftList(used).Loaded);
}

TEST_F(ShiftListTest, ReaderSetsTheCheckBoxAndTheAviStartFile) {
  ResetBatchList();
  // The start file is kept in the first value of step 1, so that step must exist before it is
  // indexed.
  ASSERT_GT(BatchSteps.size(), 1u);
  BatchSteps[1].Values[0] = "/bilder/alt.fit";
  BatchDialogControls.ShiftListChecked = true;
  WriteBytes(dir.path / "kaputt.qvl", "0\r\n");
  // A failed read clears the check box but must leave the start file alone. Only a good list with
  // a video line replaces it, as the second half shows.
  EXPECT_FALSE(ReadShiftList((dir.path / "kaputt.qvl").string()).Loaded);
  EXPECT_FALSE(BatchDialogControls.ShiftListChecked);
  EXPECT_EQ(BatchSteps[1].Values[0], "/bilder/alt.fit");
  ASSERT_TRUE(ReadShiftList(std::string(QUENLITH_TEST_DATA) + "/shiftlist/comma.qvl").Loaded);
  EXPECT_TRUE(BatchDialogControls.ShiftListChecked);
  EXPECT_EQ(BatchSteps[1].Values[0], "/daten/m42 Ä/film.avi");
  ResetBatchList();
}

// ---- The comet drift per minute ----

class TimestampDriftTest : public ::testing::Test {
protected:
  // The hooks are reset first and then replaced by functions that record what they are called
  // with, so no real dialog opens. They hold a pointer to this fixture, which is why TearDown has
  // to remove them before the fixture is gone.
  void SetUp() override {
    ResetShellHooks();
    ResetBatchList();
    DriftComputed = false;
    CometDrift = {};
    BatchDialogControls.TimestampChecked = false;
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      return answer;
    };
    PageReady = true;
    // Adds 1 when the timer is switched on and 0 when it is switched off, so timerStarts counts
    // starts only.
    BatchTimerHooks().setEnabled = [this](bool on) { timerStarts += on; };
    BatchTimerHooks().isEnabled = [] { return true; };
  }
  void TearDown() override {
    ResetShellHooks();
    ResetBatchTimerHooks();
    PageReady = false;
    ResetBatchList();
    DriftComputed = false;
  }
  void StartFile(const std::string &name, const std::string &bytes) {
    const auto path = dir.path / name;
    WriteBytes(path, bytes);
    BatchSteps[1].Values[0] = path.string();
  }
  // Builds a single FITS header block: cards of 80 characters, then END, filled up with blanks to
  // 2880 = 36 * 80 characters. Cards beyond the 35th would push END out of the block and be cut
  // off. Three cards and END take 320 characters, and 2560 blanks follow.
  static std::string FitsHeader(const std::vector<std::string> &cards) {
    std::string text;
    for (std::string c : cards) {
      c.resize(80, ' ');
      text += c;
    }
    std::string end = "END";
    end.resize(80, ' ');
    text += end;
    text.resize(2880, ' ');
    return text;
  }
  std::vector<std::string> messages, questions;
  // What the question hook returns; a test changes it before the click to play the user's choice.
  DialogAnswer answer = DialogAnswer::Yes;
  int timerStarts = 0;
  TempDir dir{"drift_"};
};

const std::string PerMinute =
    "Komet/Asteroid:   Zusätzliche Verschiebung pro Minute, wenn auf Stern(en) nachgeführt wird:";
const std::string PerImage =
    "Komet/Asteroid:   Zusätzliche Verschiebung pro Serienbild, wenn auf Stern(en) nachgeführt wird:";

TEST_F(TimestampDriftTest, MeasuredDriftShowsPerMinuteOrPerImage) {
  DriftComputed = true;
  // The first two values are X and Y per minute, the last two X and Y per image. They all differ,
  // so a wrong pair shows. The last one, 6.25e-8, becomes "-0.00000006" because the edits show
  // eight decimals.
  CometDrift = {0.125, -2.5, 3.0, -0.0000000625};
  TTimestampDriftView v = TimestampDriftClick(true, true);
  EXPECT_TRUE(v.Checked);
  ASSERT_TRUE(v.EditsSet);
  EXPECT_EQ(v.XText, "0.12500000");
  EXPECT_EQ(v.YText, "-2.50000000");
  EXPECT_EQ(v.LabelText, PerMinute);
  EXPECT_TRUE(BatchDialogControls.TimestampChecked);
  v = TimestampDriftClick(false, true);
  EXPECT_FALSE(v.Checked);
  EXPECT_EQ(v.XText, "3.00000000");
  EXPECT_EQ(v.YText, "-0.00000006");
  EXPECT_EQ(v.LabelText, PerImage);
  EXPECT_FALSE(BatchDialogControls.TimestampChecked);
  // Outside the drift editing the edits stay as they are.
  EXPECT_FALSE(TimestampDriftClick(false, false).EditsSet);
  EXPECT_FALSE(TimestampDriftClick(true, false).EditsSet);
  // Each of the four clicks starts the timer once, including the two outside the drift editing
  // that set no edits.
  EXPECT_EQ(timerStarts, 4);
  EXPECT_TRUE(messages.empty());
  EXPECT_TRUE(questions.empty());
}

TEST_F(TimestampDriftTest, RecordingTimeOfTheStartFile) {
  // A FITS header with date and time is used without a question. The 100 zero bytes of the ".png"
  // hold no recording time, so only the file's modification time is left and the user is asked;
  // "No" unchecks the box and brings back the label per image.
  const struct {
    const char *what;
    const char *file;
    std::string bytes;
    DialogAnswer answer;
    bool checked;
    int questions, messages;
  } cases[] = {
      {"observation time", "m42 (1).fit",
       FitsHeader({"SIMPLE  =                    T", "DATE-OBS= '2005-03-14'", "TIME-OBS= '22:10:05'"}),
       DialogAnswer::Yes, true, 0, 0},
      {"modification time, Yes", "bild 1.png", std::string(100, '\0'), DialogAnswer::Yes, true, 1, 0},
      {"modification time, No", "bild 1.png", std::string(100, '\0'), DialogAnswer::No, false, 1, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    messages.clear();
    questions.clear();
    timerStarts = 0;
    answer = c.answer;
    StartFile(c.file, c.bytes);
    const TTimestampDriftView v = TimestampDriftClick(true, true);
    EXPECT_EQ(v.Checked, c.checked);
    EXPECT_EQ(BatchDialogControls.TimestampChecked, c.checked);
    EXPECT_EQ(v.LabelText, c.checked ? PerMinute : PerImage);
    // No drift has been measured in this test, so the label changes but the edits get no text.
    EXPECT_FALSE(v.EditsSet);
    ASSERT_EQ(static_cast<int>(questions.size()), c.questions);
    if (c.questions) {
      EXPECT_EQ(questions[0], "In der Anfangsdatei ist nur eine Dateiänderungszeit gefunden worden, soll diese "
                              "verwendet werden?");
    }
    EXPECT_EQ(static_cast<int>(messages.size()), c.messages);
    EXPECT_EQ(timerStarts, 1);
  }
  // No start file, or a missing one: no time at all.
  for (const std::string &start : {std::string(), (dir.path / "fehlt.fit").string()}) {
    // Without a file there is not even a modification time, so a message replaces the question and
    // the box is unchecked again.
    messages.clear();
    questions.clear();
    BatchSteps[1].Values[0] = start;
    const TTimestampDriftView v = TimestampDriftClick(true, true);
    EXPECT_FALSE(v.Checked);
    EXPECT_EQ(v.LabelText, PerImage);
    EXPECT_TRUE(questions.empty());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "In der Anfangsdatei ist leider keine Aufnahmezeit gefunden worden.");
  }
}

// ---- The quality window's rules ----

TEST_F(ShiftListTest, QualityStatisticsKeepAPositiveSpan) {
  // The expected tops follow from 1.1 times the second best, held between the minimum and the
  // maximum: 6 gives 6.6, and 7.5 would give 8.25 but stops at 8. For {-10, -5} it would be -11,
  // below the minimum, so it becomes the minimum plus 0.0001. Equal or single values raise the
  // maximum by the same 0.0001, as the plot would otherwise divide by a span of zero.
  const struct {
    const char *what;
    std::vector<float> q;
    float min, max, second, top;
  } cases[] = {
      {"ordinary", {2, 8, 4, 6}, 2, 8, 6, 6.6f},
      {"top at maximum", {2, 8, 4, 7.5f}, 2, 8, 7.5f, 8},
      {"all equal", {3, 3, 3}, 3, 3.0001f, 3, 3.0001f},
      {"negative", {-10, -5, -20}, -20, -5, -10, -11},
      {"negative, top below minimum", {-10, -5}, -10, -5, -10, -9.9999f},
      {"single", {4}, 4, 4.0001f, 4, 4.0001f},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const TQualityStatistics s = QualityStatistics(c.q, static_cast<int>(c.q.size()));
    EXPECT_EQ(s.QualityMin, c.min);
    EXPECT_FLOAT_EQ(s.QualityMax, c.max);
    EXPECT_EQ(s.SecondBest, c.second);
    EXPECT_FLOAT_EQ(s.PlotTop, c.top);
    EXPECT_GT(s.PlotTop, s.QualityMin);
    // Rows run from h - 16 (the minimum) up to 16 (the top); values above the top lie
    // higher (the painter draws them at its upper edge), clamped before conversion.
    for (int h : {40, 200, 1000}) {
      EXPECT_EQ(QualityPlotRow(s, s.QualityMin, h), h - 16);
      EXPECT_EQ(QualityPlotRow(s, s.PlotTop, h), 16);
      // No value may fall below the row of the minimum, and only values above the top may lie
      // above row 16. The lower bound of -1000000 is the clamp.
      for (float v : c.q) {
        const int y = QualityPlotRow(s, v, h);
        EXPECT_LE(y, h - 16);
        EXPECT_GE(y, -1000000);
        if (v <= s.PlotTop) {
          EXPECT_GE(y, 16);
        }
      }
    }
  }
  // The sorted order is stable for equal values.
  const std::vector<float> q{5, 1, 5, 3, 1};
  // The indices run from the worst file to the best: the two 1s (files 1 and 4), the 3, then the
  // two 5s (files 0 and 2).
  EXPECT_EQ(QualityStatistics(q, 5).SortedIndex, (std::vector<int>{1, 4, 3, 0, 2}));
  // A NaN is drawn in the row of the minimum, 100 - 16 = 84. Without the clamp, 1e38 would give a
  // row outside the range of int, and converting it would be undefined.
  EXPECT_EQ(QualityPlotRow(QualityStatistics(q, 5), std::nanf(""), 100), 84);
  EXPECT_EQ(QualityPlotRow(QualityStatistics(q, 5), 1e38f, 100), -1000000);
}

TEST_F(ShiftListTest, ThresholdAndBestCountLimits) {
  // Sorted these are 0.1, 0.3, 0.5, 0.7, 0.9, so the second best is 0.7 and the three best files
  // begin at 0.5.
  const std::vector<float> q{0.5f, 0.9f, 0.1f, 0.7f, 0.3f};
  const TQualityStatistics s = QualityStatistics(q, 5);
  // A count below 2 is raised to 2, one above the file number lowered to it.
  const struct {
    int count;
    float threshold;
  } counts[] = {{1, 0.7f}, {2, 0.7f}, {3, 0.5f}, {5, 0.1f}, {99, 0.1f}, {-4, 0.7f}};
  for (const auto &c : counts)
    EXPECT_EQ(ThresholdForBestCount(s, q, c.count), c.threshold) << c.count;
  // A threshold above the second best is lowered to it: at least two files remain.
  EXPECT_EQ(LimitKeepThreshold(s, 5.0f), 0.7f);
  // A threshold below the minimum is raised to it, which still keeps every file because a quality
  // equal to the threshold counts as good.
  EXPECT_EQ(LimitKeepThreshold(s, -1.0f), 0.1f);
  EXPECT_EQ(BestCountForThreshold(s, q, LimitKeepThreshold(s, 5.0f)), 2);
  EXPECT_EQ(BestCountForThreshold(s, q, 0.4f), 3);
  EXPECT_EQ(BestCountForThreshold(s, q, s.QualityMin), 5);
  // A click: the top row gives the second best, the bottom one the minimum less 0.001.
  EXPECT_EQ(ThresholdFromPlotRow(s, 0, 200), 0.7f);
  EXPECT_FLOAT_EQ(ThresholdFromPlotRow(s, 199, 200), 0.1f - 0.001f);
  // At a height of 200 the plot spans rows 184 to 16, which is 168 rows. Row 100 lies 84 above the
  // bottom, so it gives half of the span: with a top of 0.77 that is 0.435, below the second best
  // and therefore not limited.
  EXPECT_FLOAT_EQ(ThresholdFromPlotRow(s, 200 - 16 - 84, 200), 0.1f + 0.5f * (s.PlotTop - 0.1f));
  // All equal: every file is kept at the initial threshold.
  const std::vector<float> same{2, 2, 2};
  const TQualityStatistics e = QualityStatistics(same, 3);
  EXPECT_EQ(BestCountForThreshold(e, same, e.QualityMin), 3);
}

TEST_F(ShiftListTest, CompactionKeepsTheGoodFilesInListOrder) {
  // Two marks keep their coordinates in ShiftRecords and three in ShiftPoints, so both stores have
  // to be compacted in step with names and qualities.
  for (int m : {2, 3}) {
    SCOPED_TRACE(m);
    Clear();
    MakeList(6, m, 4);
    // A threshold of 0.5 keeps files 1, 2, 4 and 5; the two with exactly 0.5 stay. File 0 is
    // dropped, so another file now leads the list, and AlignFirstListFile asks for its
    // registration.
    ImageQuality = {0.2f, 0.9f, 0.5f, 0.1f, 0.8f, 0.5f};
    const TListState before = Snapshot();
    EXPECT_EQ(CompactShiftList(0.5f), 4);
    EXPECT_TRUE(AlignFirstListFile);
    EXPECT_TRUE(ShiftListLoaded);
    EXPECT_EQ(ShiftListCount, 4);
    EXPECT_EQ(StackFileCount, 4);
    const std::size_t keptFrom[] = {1, 2, 4, 5};
    for (std::size_t k = 0; k < 4; ++k) {
      EXPECT_EQ(StackFileList[k], before.Names[keptFrom[k]]);
      EXPECT_EQ(ImageQuality[k], before.Quality[keptFrom[k]]);
      if (m < 3)
        EXPECT_TRUE(SameRecord(ShiftRecords[k], before.Records[keptFrom[k]]));
      else
        EXPECT_EQ(ShiftPoints[k][3].ImageY, before.Points[keptFrom[k]][3].ImageY);
    }
  }
  // Keeping the first file does not ask for its registration; one kept file is no list.
  Clear();
  MakeList(3, 1);
  ImageQuality = {0.9f, 0.1f, 0.2f};
  EXPECT_EQ(CompactShiftList(0.5f), 1);
  EXPECT_FALSE(AlignFirstListFile);
  EXPECT_FALSE(ShiftListLoaded);
  // A single file is left alone.
  Clear();
  MakeList(1, 1);
  // Its quality of 1.5 is far below the threshold, yet the only file is not removed.
  EXPECT_EQ(CompactShiftList(100.0f), 1);
  EXPECT_EQ(ShiftListCount, 1);
}

// ---- The list box, the run's list, the marks and "&Ok" ----

class ShiftListFlowTest : public ShiftListTest {
protected:
  // The base class empties the list first; the hooks then record messages, the file count passed
  // to the quality window and each clearing of the input list.
  void SetUp() override {
    ShiftListTest::SetUp();
    ResetShellHooks();
    ResetShiftListHooks();
    ResetBatchList();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    ShiftListHooks().showQualityWindow = [this](int n) { shownWith.push_back(n); };
    ShiftListHooks().inputListCleared = [this] { ++inputCleared; };
  }
  // Resets what ShiftListTest::Clear does not know: the drift run, the star check and the mark
  // mode are globals and would reach into the next test. The hooks point to this fixture and must
  // go before it does.
  void TearDown() override {
    ResetShellHooks();
    ResetShiftListHooks();
    ResetBatchList();
    DriftMeasureRun = false;
    FirstMarkRunSize = 0;
    StarCheck = {};
    MultiShapeMode = false;
  }
  // Leaves the globals empty after writing, so that whatever a test finds afterwards was read from
  // the file. The name asked for is returned, which holds as long as each call in a test uses a
  // new one.
  std::string WriteList(const std::string &name, int n, int m) {
    MakeList(n, m, 3);
    const std::string file = (dir.path / name).string();
    EXPECT_TRUE(WriteShiftList(file, ""));
    Clear();
    return file;
  }
  std::vector<std::string> messages;
  std::vector<int> shownWith;
  int inputCleared = 0;
};

TEST_F(ShiftListFlowTest, TheBoxReadsTheListAndOpensTheQualityWindowForMoreThanTwoFiles) {
  // Both files are written before the first click, because WriteList clears the list that a click
  // has loaded.
  const std::string two = WriteList("zwei.qvl", 2, 2);
  const std::string five = WriteList("fünf (Ä).qvl", 5, 3);
  EXPECT_TRUE(ShiftListBoxClick(true, two).Loaded);
  EXPECT_TRUE(BatchDialogControls.ShiftListChecked);
  EXPECT_TRUE(shownWith.empty());
  const TShiftListReadResult r = ShiftListBoxClick(true, five);
  EXPECT_TRUE(r.Loaded);
  EXPECT_EQ(r.MarkCount, 3);
  EXPECT_EQ(shownWith, std::vector<int>{5});
  EXPECT_TRUE(messages.empty());
  // Unchecking, and a cancelled dialog, leave the list unloaded and the box unchecked.
  for (const bool checked : {false, true}) {
    // Both are set to true in each pass so that the click has something to undo. The empty name
    // stands for the cancelled dialog.
    ShiftListLoaded = true;
    BatchDialogControls.ShiftListChecked = true;
    EXPECT_FALSE(ShiftListBoxClick(checked, "").Loaded);
    EXPECT_FALSE(ShiftListLoaded);
    EXPECT_FALSE(BatchDialogControls.ShiftListChecked);
  }
  // A bad file: one message naming it, no window.
  WriteBytes(dir.path / "kaputt.qvl", "3\r\n7\r\n");
  EXPECT_FALSE(ShiftListBoxClick(true, (dir.path / "kaputt.qvl").string()).Loaded);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("kaputt.qvl"), std::string::npos);
  // Still the one opening from the list of five files; the bad file added none.
  EXPECT_EQ(shownWith.size(), 1u);
  EXPECT_FALSE(BatchDialogControls.ShiftListChecked);
}

TEST_F(ShiftListFlowTest, TheRunWritesItsListBesideTheStartFile) {
  const std::string folder = (dir.path / "Serie [M 42] ü").string();
  std::filesystem::create_directories(folder);
  MakeList(4, 1);
  // Nothing without a new list, without marks or after a drift measurement.
  EXPECT_FALSE(WriteRunShiftList(folder + "/bild0001.fit", 2, false));
  // Set once, and enough for all the writes below: writing the list leaves the flag as it is.
  ShiftListChanged = true;
  EXPECT_FALSE(WriteRunShiftList(folder + "/bild0001.fit", 0, false));
  DriftMeasureRun = true;
  EXPECT_FALSE(WriteRunShiftList(folder + "/bild0001.fit", 2, false));
  DriftMeasureRun = false;
  // With true as the third argument the first file's 0 is replaced by 1.01 * 0.5 = 0.505, which
  // puts it just above the best of the other three.
  ImageQuality = {0.0f, 0.5f, 0.25f, 0.125f};
  std::string written;
  BatchDialogControls.ShiftListDialogFolder.clear();
  BatchDialogControls.ShiftListDialogFileName.clear();
  ASSERT_TRUE(WriteRunShiftList(folder + "/bild0001.fit", 2, true, &written));
  EXPECT_EQ(written, folder + "/VList_2Stars_4files.qvl");
  // The shift-list dialog opens where the list went (it opened in the working folder).
  EXPECT_EQ(BatchDialogControls.ShiftListDialogFolder, folder);
  EXPECT_EQ(BatchDialogControls.ShiftListDialogFileName, written);
  // The list was made with one mark; the count passed to the run replaces it, both here and in the
  // file name.
  EXPECT_EQ(ShiftListMarkCount, 2);
  EXPECT_FLOAT_EQ(ImageQuality[0], 1.01f * 0.5f);
  // A second run goes to "_2"; AVI frames get the video as the last line.
  StackFileList[0] = "Frame0003";
  // From three marks on the writer takes the coordinates from ShiftPoints, which MakeList left
  // empty for one mark; without a point per file the write would fail.
  ShiftPoints.assign(4, {{1, 2, 3, 4}});
  // Five marks are written as three, the highest mark count the format knows. The next call, with
  // three, therefore meets the same name and goes on to "_2".
  ASSERT_TRUE(WriteRunShiftList(folder + "/film.AVI", 5, false, &written));
  EXPECT_EQ(written, folder + "/VList_3Stars_4files.qvl");
  ASSERT_TRUE(WriteRunShiftList(folder + "/film.AVI", 3, false, &written));
  EXPECT_EQ(written, folder + "/VList_3Stars_4files_2.qvl");
  EXPECT_EQ(BatchDialogControls.ShiftListDialogFileName, written);
  const std::string text = ReadBytes(written);
  EXPECT_TRUE(text.ends_with("/film.AVI\r\n")) << text.substr(text.size() - 30);
  ASSERT_TRUE(ReadShiftList(written).Loaded);
  EXPECT_EQ(ShiftListMarkCount, 3);
}

TEST_F(ShiftListFlowTest, MarkCountOfAWindow) {
  const int slot = 5;
  SlotHasWindow[slot] = false;
  SlotMarks[slot] = {};
  SlotMarks[slot].Shape1Visible = true;
  EXPECT_EQ(MarkCount(slot), 0); // no window
  SlotHasWindow[slot] = true;
  // A mark counts once whether its shape, its point or both are visible, and the second counts
  // even without the first.
  const struct {
    bool s1, p1, s2, p2;
    int count;
  } cases[] = {{false, false, false, false, 0}, {true, false, false, false, 1}, {false, true, false, false, 1},
               {true, true, false, false, 1},   {false, false, true, false, 1}, {false, true, false, true, 2},
               {true, true, true, true, 2}};
  for (const auto &c : cases) {
    SlotMarks[slot].Shape1Visible = c.s1;
    SlotMarks[slot].Point1Visible = c.p1;
    SlotMarks[slot].Shape2Visible = c.s2;
    SlotMarks[slot].Point2Visible = c.p2;
    EXPECT_EQ(MarkCount(slot), c.count);
  }
  // In this mode the number of extra marks is the result by itself: the two marks still visible
  // from the last case are not added to the 7.
  SlotMarks[slot].Extra.resize(7);
  MultiShapeMode = true;
  EXPECT_EQ(MarkCount(slot), 7);
  // Slot numbers outside the range must give 0 and not be used as an index.
  EXPECT_EQ(MarkCount(-1), 0);
  EXPECT_EQ(MarkCount(999), 0);
  SlotHasWindow[slot] = false;
  SlotMarks[slot] = {};
}

TEST_F(ShiftListFlowTest, DriftMeasurementNeedsAStartFileAndAPreparedRun) {
  int prepared = 0, started = 0;
  bool prepareSucceeds = false;
  // These hooks refer to local variables of the test, which is sound only because nothing calls
  // them after the body and TearDown removes them.
  ShiftListHooks().prepareRun = [&] {
    ++prepared;
    return prepareSucceeds;
  };
  ShiftListHooks().startRun = [&] { ++started; };
  BatchSteps[1].Values[0] = (dir.path / "fehlt.fit").string();
  EXPECT_FALSE(DriftMeasureClick());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Bitte zuerst im 1. Bearbeitungs Schritt die Anfangsdatei auswählen.");
  EXPECT_EQ(prepared, 0);
  WriteBytes(dir.path / "m 42.fit", "x");
  // The blanks around the name must be trimmed before the file is looked for, or this would end in
  // the message about the missing start file.
  BatchSteps[1].Values[0] = " " + (dir.path / "m 42.fit").string() + " ";
  // A preparation that fails ends the click without a message of its own and without marking the
  // run as a drift measurement.
  EXPECT_FALSE(DriftMeasureClick());
  EXPECT_EQ(prepared, 1);
  EXPECT_EQ(messages.size(), 1u);
  EXPECT_FALSE(DriftMeasureRun);
  prepareSucceeds = true;
  // Made visible beforehand so that the test can see the click hide it.
  StarCheck.NoMoreChecksVisible = true;
  EXPECT_TRUE(DriftMeasureClick());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1], "Es wird jetzt die Liste für 2 Bilder durchlaufen, bitte den Anweisungen folgen!");
  EXPECT_TRUE(DriftMeasureRun);
  EXPECT_FALSE(StarCheck.NoMoreChecksVisible);
  EXPECT_FALSE(StarCheck.SkipVisible);
  EXPECT_EQ(FirstMarkRunSize, 40);
  EXPECT_EQ(started, 1);
}

TEST_F(ShiftListFlowTest, OkMakesTheFirstKeptFileTheStartFileAndLeavesListMode) {
  MakeList(5, 1);
  ImageQuality = {0.1f, 0.7f, 0.9f, 0.2f, 0.8f};
  InputListActive = true;
  InputListEntries = {"/a.fit", "/b.fit"};
  BatchSteps[1].Values[0] = "/alt.fit";
  // Files 1, 2 and 4 reach 0.7, so the second file of the list becomes the first and its name goes
  // into the start step.
  EXPECT_EQ(AcceptQualitySelection(0.7f), 3);
  EXPECT_EQ(BatchSteps[1].Values[0], StackFileList[0]);
  EXPECT_NE(StackFileList[0].find("[1]"), std::string::npos);
  EXPECT_FALSE(InputListActive);
  EXPECT_TRUE(InputListEntries.empty());
  EXPECT_EQ(inputCleared, 1);
  EXPECT_TRUE(AlignFirstListFile);
  QualityWindowHidden();
  EXPECT_TRUE(BatchDialogControls.ShiftListChecked);
  // AVI frames keep the video as the start file.
  Clear();
  MakeList(3, 1);
  // Names of this form are frames of a video and not files on disk, so none of them can serve as
  // the start file.
  StackFileList = {"Frame0001", "Frame0002", "Frame0003"};
  BatchSteps[1].Values[0] = "/film.avi";
  // A threshold far below every quality keeps all three frames.
  EXPECT_EQ(AcceptQualitySelection(-1e30f), 3);
  EXPECT_EQ(BatchSteps[1].Values[0], "/film.avi");
  // One kept file is no list: the box unchecks when the window hides.
  Clear();
  MakeList(3, 1);
  ImageQuality = {0.1f, 0.2f, 0.9f};
  // Only the last file reaches 0.5, so the list is given up although the selection itself was
  // accepted.
  EXPECT_EQ(AcceptQualitySelection(0.5f), 1);
  QualityWindowHidden();
  EXPECT_FALSE(BatchDialogControls.ShiftListChecked);
  EXPECT_EQ(inputCleared, 2);
}

} // namespace
} // namespace quenlith
