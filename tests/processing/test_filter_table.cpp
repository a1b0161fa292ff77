/*
 * Checks the table of filter functions: how slider positions and check boxes are packed into two
 * preset strings and read back, how a position becomes a value and a text, and how captions are
 * translated. A slider keeps a position between 0 and 1, which the presets store as two hex digits
 * counting steps of 1/160. The table and the loaded language are global, so the fixture resets the
 * table around each test and unloads the language afterwards.
 */
#include "processing/FilterTable.h"

#include "core/Language.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace quenlith {
namespace {

class FilterTable : public ::testing::Test {
protected:
  void SetUp() override { ResetFunktionDefTable(); }
  void TearDown() override {
    UnloadLanguageFile();
    ResetFunktionDefTable();
  }
  // Slider numbers count from 1, as in GetTrackbarValue; the function number is the table index
  // itself.
  FTrackbar &Slider(int n, int k) {
    return FunktionDefTable[static_cast<size_t>(n)].Trackbars[static_cast<size_t>(k - 1)];
  }
};

TEST_F(FilterTable, InitialPresetStrings) {
  std::string f1, f2;
  StoreFilterPresets(f1, f2);
  ASSERT_EQ(f1.size(), 77u);
  ASSERT_EQ(f2.size(), 70u);
  EXPECT_EQ(f1.substr(0, 21), "000000050500002500100");
  EXPECT_EQ(f2.substr(0, 7), "2851000");
  // Function 9: sliders 50% (80 = 0x50), check box 1 on.
  EXPECT_EQ(f1.substr(56, 7), "5050001");
}

TEST_F(FilterTable, PositionsAndChecksSurviveARestart) {
  // A multiple of 1/160 survives storing unchanged, while other positions move to the nearest step
  // once.
  Slider(5, 2).Position = 37.0f / 160;
  FunktionDefTable[9].CheckBoxes[0].Checked = false;
  FunktionDefTable[9].CheckBoxes[1].Checked = true;
  FunktionDefTable[20].CheckBoxes[0].Checked = true;
  // The track end is step 160, stored as A0.
  Slider(21, 2).Position = 1.0f;
  std::string f1, f2;
  StoreFilterPresets(f1, f2);
  ResetFunktionDefTable();
  RestoreFilterPresets(f1, f2);
  EXPECT_EQ(Slider(3, 1).Position, 37.0f / 160); // 0.23 comes back on the 1/160 grid
  EXPECT_EQ(Slider(5, 2).Position, 37.0f / 160);
  EXPECT_FALSE(FunktionDefTable[9].CheckBoxes[0].Checked);
  EXPECT_TRUE(FunktionDefTable[9].CheckBoxes[1].Checked);
  EXPECT_TRUE(FunktionDefTable[20].CheckBoxes[0].Checked);
  EXPECT_EQ(Slider(21, 2).Position, 1.0f);
  std::string g1, g2;
  // Storing what was just read must give the same strings, so repeated restarts cannot make the
  // sliders drift.
  StoreFilterPresets(g1, g2);
  EXPECT_EQ(g1, f1);
  EXPECT_EQ(g2, f2);
}

TEST_F(FilterTable, KeyLengthThresholds) {
  struct Case {
    const char *name;
    std::size_t length1, length2;
    bool read1, read2;
  } const cases[] = {
      {"both too short by one", 76, 69, false, false},
      {"exact lengths", 77, 70, true, true},
      {"longer texts, tail ignored", 90, 80, true, true},
      {"empty", 0, 0, false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetFunktionDefTable();
    // Every slider at 0x10, every flag 3.
    std::string groups;
    // Thirteen groups make 91 characters, enough for the longest case of 90.
    for (int i = 0; i < 13; ++i)
      groups += "1010103";
    const std::string t1 = groups.substr(0, c.length1), t2 = groups.substr(0, c.length2);
    RestoreFilterPresets(t1, t2);
    // A length one short rejects that whole string, even the functions it still covers, and the
    // defaults stay. Each string is judged by its own length.
    EXPECT_EQ(Slider(1, 1).Position, c.read1 ? 16.0f / 160 : 0.0f);
    EXPECT_EQ(FunktionDefTable[11].CheckBoxes[1].Checked, c.read1);
    EXPECT_EQ(Slider(21, 2).Position, c.read2 ? 16.0f / 160 : 0.5f);
    EXPECT_EQ(FunktionDefTable[12].CheckBoxes[0].Checked, c.read2);
  }
}

TEST_F(FilterTable, MalformedDigitEndsTheKeySilently) {
  // The expected values show the reading order within a function: the flag first, then the pairs.
  // A bad flag at 13 thus leaves all of function 2 at its defaults, while a bad pair at 9 comes
  // after the flag and the first pair have been applied.
  struct Case {
    const char *name;
    std::size_t badAt; // 0-based index of the bad character
    float f1s1, f2s1, f2s2, f2s3;
    bool f2check1;
  } const cases[] = {
      // Function 2 is characters 7..13: pairs at 7, 9, 11, flag at 13.
      {"bad flag of function 2: its positions stay", 13, 16.0f / 160, 0.5f, 0.5f, 0.0f, false},
      {"bad second pair of function 2", 9, 16.0f / 160, 16.0f / 160, 0.5f, 0.0f, true},
      {"bad low digit of the first pair", 8, 16.0f / 160, 0.5f, 0.5f, 0.0f, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ResetFunktionDefTable();
    std::string t1;
    for (int i = 0; i < 11; ++i)
      t1 += "1010101";
    // The first letter beyond the hex digits.
    t1[c.badAt] = 'g';
    RestoreFilterPresets(t1, "");
    EXPECT_EQ(Slider(1, 1).Position, c.f1s1);
    EXPECT_EQ(Slider(2, 1).Position, c.f2s1);
    EXPECT_EQ(Slider(2, 2).Position, c.f2s2);
    EXPECT_EQ(FunktionDefTable[2].CheckBoxes[0].Checked, c.f2check1);
    EXPECT_EQ(Slider(3, 1).Position, 0.23f) << "functions after the bad digit keep their values";
  }
}

// FF is 255, and 255/160 would lie at about 1.59, beyond the end of the track.
TEST_F(FilterTable, PairAboveTheTrackEndStopsAtTheEnd) {
  std::string t1(77, '0');
  t1[0] = 'F';
  t1[1] = 'F';
  RestoreFilterPresets(t1, "");
  EXPECT_EQ(Slider(1, 1).Position, 1.0f);
  EXPECT_EQ(GetTrackbarValue(1, 1), 100.0f);
}

TEST_F(FilterTable, MedianPixelCountSnapsToWindowSizes) {
  const std::set<int> sizes = {5, 9, 13, 21, 29, 37, 45, 57, 69};
  struct Case {
    double v;
    // This is not rounding to the nearest size: 14.9 drops to 13 but 15 already climbs to 21, and
    // likewise 46 gives 45 and 47 gives 57. Values outside the range end at 5 or 69.
    int expected;
  } const cases[] = {{14.9, 13}, {15, 21}, {46, 45}, {47, 57}, {5, 5}, {69, 69}, {-3, 5}, {500, 69}, {2.0, 5}};
  for (const Case &c : cases)
    EXPECT_EQ(SnapMedianPixelCount(c.v), c.expected) << c.v;
  for (int step = 0; step <= 160; ++step) {
    Slider(14, 1).Position = static_cast<float>(step) / 160;
    const float v = GetTrackbarValue(14, 1);
    EXPECT_TRUE(sizes.count(static_cast<int>(v))) << "position " << step << " gives " << v;
    // The lookup above cuts off fractions, so 13.4 would pass it; this line demands a whole
    // number.
    EXPECT_EQ(v, static_cast<float>(static_cast<int>(v)));
  }
}

TEST_F(FilterTable, DefaultValueTexts) {
  struct Case {
    int n, k;
    // Slider 1 of function 3 stands at 0.23, giving 0.5 + 0.0529 * 9.5 = 1.0026 and the text 1.00.
    const char *text;
  } const cases[] = {
      {1, 1, "0.00"},  {2, 1, "0.00"},  {3, 1, "1.00"},  {3, 3, "50"},  {4, 1, "15.0"},  {4, 2, "3.25"},
      {5, 1, "1.50"},  {5, 2, "100"},   {6, 1, "30.5"},  {7, 1, "100"}, {8, 1, "1.40"},  {8, 2, "0.99"},
      {9, 2, "16"},    {10, 1, "1.60"}, {12, 2, "5.50"}, {14, 1, "5"},  {17, 1, "1.00"}, {18, 1, "1.16"},
      {19, 2, "1.01"}, {19, 3, "100"},  {20, 1, "2"},    {21, 1, "3"},  {21, 2, "1.00"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(GetTrackbarValueText(c.n, c.k), c.text) << "function " << c.n << " slider " << c.k;
}

TEST_F(FilterTable, ValueTextRounding) {
  // Ties of whole-number sliders go to the even neighbour, and other values show three significant
  // digits.
  struct Case {
    const char *name;
    float value;
    bool integer;
    const char *text;
  } const cases[] = {
      {"integer tie up to even", 15.5f, true, "16"},
      {"integer tie down to even", 20.5f, true, "20"},
      {"three digits below 1", 0.9937f, false, "0.99"},
      {"float 1.495 lies above the tie", 1.495f, false, "1.50"},
      {"one decimal from 10", 30.5f, false, "30.5"},
      {"no decimals from 100", 100.0f, false, "100"},
      {"negative", -5.5f, false, "-5.50"},
      {"tiny negative shows no sign", -0.001f, false, "0.00"},
      {"three significant digits from 1000", 1234.0f, false, "1230"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FTrackbar &t = Slider(11, 1);
    // Equal ends make the slider yield exactly this value, so the test controls the number being
    // formatted.
    t.Minimum = t.Maximum = c.value;
    t.Position = 0;
    t.Integer = c.integer;
    EXPECT_EQ(GetTrackbarValueText(11, 1), c.text);
  }
  // The decimals follow the magnitude before rounding, so 99.99 still gets one; the sign does not
  // count.
  EXPECT_EQ(GetTrackbarDecimals(99.99), 1);
  EXPECT_EQ(GetTrackbarDecimals(-100), 0);
  EXPECT_EQ(GetTrackbarDecimals(9.999), 2);
}

TEST_F(FilterTable, QuadraticValueIsExtendedPrecisionFloat) {
  Slider(3, 1).Position = 0.23f;
  // Starts from the float 0.23f, not from 0.23L, because the slider stores a float and the two
  // differ slightly.
  const long double p = 0.23f;
  EXPECT_EQ(GetTrackbarValue(3, 1), static_cast<float>(0.5L + p * p * 9.5L));
  // Numbers that name no function or no slider give 0.
  EXPECT_EQ(GetTrackbarValue(0, 1), 0.0f);
  EXPECT_EQ(GetTrackbarValue(3, 4), 0.0f);
}

TEST_F(FilterTable, CaptionTranslation) {
  testing_support::TempDir dir("quenlith_filtertable_");
  const std::string file = (dir.path / "QNlang_Test.txt").string();
  {
    // Binary mode keeps the line ends as written, and the enclosing block closes the file before
    // it is loaded.
    std::ofstream out(file, std::ios::binary);
    // Section 7 lacks entry 2 and entry 18; entry 35 is there.
    out << "[0_V\r\n[1]1.0\r\n[1_M\r\n[2.9.2]&Colour "
           "sat&uration\r\n[2_A\r\n[3_B\r\n[4_C\r\n[5_D\r\n[6_E\r\n[7_Filter\r\n[1]Strength\r\n[3]Threshold\r\n"
           "[16]Only horizontal\r\n[19]Surround threshold\r\n[33]Amount\r\n[35]Smooth gradients\r\n";
  }
  ASSERT_TRUE(LoadLanguageFile(file));
  TranslateFilterCaptions();
  struct Case {
    int n, k;
    const char *caption;
  } const cases[] = {
      {1, 1, "Strength"}, {3, 1, "Radius"},           {3, 2, "Threshold"}, {3, 3, "Amount"},
      {20, 1, "Radius"},  {20, 2, "Such-Umgebung 2"}, {20, 3, "Amount"},   {19, 3, "Colour saturation"},
      {2, 1, "Vertikal"},
  };
  // A slider without an entry keeps its built-in caption, as "Radius" shows. "Colour saturation"
  // comes from the menu section, with the & marks removed.
  for (const Case &c : cases)
    EXPECT_EQ(Slider(c.n, c.k).Caption, c.caption) << c.n << "/" << c.k;
  EXPECT_EQ(FunktionDefTable[20].CheckBoxes[0].Caption, "Smooth gradients");
  EXPECT_EQ(FunktionDefTable[8].CheckBoxes[0].Caption, "Only horizontal");
  EXPECT_EQ(FunktionDefTable[9].CheckBoxes[1].Caption, "Surround threshold");
  // Unlike a slider caption, this one is overwritten although entry 18 is missing.
  EXPECT_EQ(FunktionDefTable[9].CheckBoxes[0].Caption, "") << "assigned even when empty";
  EXPECT_EQ(FunktionDefTable[7].CheckBoxes[0].Caption, "No gamma");
  // Only once per run.
  TranslateFilterCaptions();
  // A repeated pass would otherwise be able to append a second " 2".
  EXPECT_EQ(Slider(20, 2).Caption, "Such-Umgebung 2");
}

TEST_F(FilterTable, NoTranslationWithoutLanguageFile) {
  TranslateFilterCaptions();
  // The built-in German captions stay, without the added number.
  EXPECT_EQ(Slider(20, 2).Caption, "Such-Umgebung");
  EXPECT_EQ(FunktionDefTable[7].CheckBoxes[0].Caption, "Kein Gamma");
}

} // namespace
} // namespace quenlith
