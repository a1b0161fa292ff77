// The settings file: its lines, the reading rules, option bytes, the packed parameter
// string, robustness against damaged files and safe writing.
#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/Settings.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include <sys/resource.h>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

// Every temporary folder of these tests is named after them.
struct TempDir : testing_support::TempDir {
  TempDir() : testing_support::TempDir("quenlith_settings_") {}
};

// Binary mode keeps the line ends as they are in the file, which the byte comparisons rely on. A
// file that cannot be opened gives an empty string.
std::string ReadBytes(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using testing_support::WriteBytes;

int KeyIndex(std::string_view key) {
  for (int k = 0; k < SettingsKeyCount; ++k)
    if (SettingsKeys[static_cast<size_t>(k)] == key)
      return k;
  return -1;
}

// Line k of the built text belongs to key k, so the key's index finds its line. An unknown key
// records a failure and returns an empty string instead of reading outside the vector.
std::string LineOf(std::string_view key) {
  const int k = KeyIndex(key);
  EXPECT_GE(k, 0) << key;
  return k < 0 ? std::string() : BuildSettingsLines()[static_cast<size_t>(k)];
}

// Reading takes two steps: the lines are applied first, then the finishing step runs over the
// values. Tests of option bytes and of the completed Fparam3 text look at the state after both.
void ApplyOne(const std::string &line) {
  ApplySettingsLines({line});
  FinishSettingsAfterRead();
}

// The settings are global variables. Resetting them on both sides of a test keeps its values out
// of the next one, even when an expectation fails halfway.
class Settings : public ::testing::Test {
protected:
  void SetUp() override { ResetSettings(); }
  void TearDown() override { ResetSettings(); }
};

} // namespace

TEST_F(Settings, FreshFileHoldsEveryKeyWithItsDefaultInOrderAndEndsWithABlankLine) {
  const std::vector<std::string> lines = BuildSettingsLines();
  // One line per key, plus the closing blank line.
  ASSERT_EQ(lines.size(), static_cast<size_t>(SettingsKeyCount) + 1);
  for (int k = 0; k < SettingsKeyCount; ++k) {
    const std::string key(SettingsKeys[static_cast<size_t>(k)]);
    const std::string def(SettingsDefaults[static_cast<size_t>(k)]);
    SCOPED_TRACE(key);
    const std::string &line = lines[static_cast<size_t>(k)];
    // Searching backwards from position 0 can only match at the very start, so this tests for the
    // prefix.
    ASSERT_EQ(line.rfind(key + ": ", 0), 0u);
    // The value starts behind the colon and the blank, two characters after the key.
    const std::string value = line.substr(key.size() + 2);
    // Keys whose start value is not their default text, by definition of the file.
    if (key == "Hlinks" || key == "Hoben" || key == "Hbreite" || key == "Hhoehe")
      EXPECT_EQ(value, "-1"); // not yet known
    else if (key == "Zoom")
      EXPECT_EQ(value, "6"); // Autozoom
    else if (key == "Fparam3")
      EXPECT_EQ(value, Fparam3Default);
    else if (double a = 0, b = 0; TryStrToFloatAnySep(def, a) && TryStrToFloatAnySep(value, b))
      EXPECT_EQ(a, b); // numbers are written in their shortest form ("4" for "4.0")
    else
      EXPECT_EQ(value, def);
  }
  EXPECT_EQ(lines.back(), " ");
}

TEST_F(Settings, StartValuesEqualTheDefaultTextsOfFarbeBlinkzeitAndNetzwerkini) {
  // A stored start value is skipped on reading; it must therefore be the start value.
  EXPECT_EQ(LineOf("Farbe"), "Farbe: 16777215");
  // 16777215 is 0xFFFFFF, the same number in the decimal form used by the file.
  EXPECT_EQ(TextColour, 0xFFFFFF);
  EXPECT_EQ(LineOf("BlinkzeitM10"), "BlinkzeitM10: 10");
  EXPECT_EQ(BlinkTime, 10);
  EXPECT_EQ(LineOf("Netzwerkini"), "Netzwerkini: 0.5");
  EXPECT_EQ(NetInitRandom, 0.5);
  // And a file holding another value changes them.
  ApplySettingsLines({"Farbe: 255", "BlinkzeitM10: 5", "Netzwerkini: 1.0"});
  EXPECT_EQ(TextColour, 255);
  EXPECT_EQ(BlinkTime, 5);
  EXPECT_EQ(NetInitRandom, 1.0);
}

TEST_F(Settings, DefaultOptionBytesAndTagIndexes) {
  for (int i = 0; i < OptionFlagCount; ++i) {
    // Byte 16 is not an on/off flag but the item number of the interpolation choice, 2 at the
    // start, and is therefore compared separately.
    const bool one = i == 0 || i == 1 || i == 17 || i == 18 || i == 25 || i == 32 || i == 34 || i == 40 || i == 41 ||
                     i == 42 || i == 44;
    EXPECT_EQ(DefaultOptionFlags[static_cast<size_t>(i)], i == 16 ? 2 : (one ? 1 : 0)) << i;
  }
  // The settings dialog's controls and the bytes they edit.
  struct Case {
    int tag;
    int index;
  };
  // The tens digit of a tag counts groups of eight bytes and the last digit is the place in the
  // group: tag 21 gives 2 * 8 + 1 = 17 and tag 54 gives 5 * 8 + 4 = 44. Tags without a byte give
  // -1.
  constexpr Case cases[] = {{0, 0},   {1, 1},   {5, 5},   {10, 8},  {11, 9},  {12, 10}, {13, 11}, {20, 16},
                            {21, 17}, {22, 18}, {30, 24}, {31, 25}, {40, 32}, {41, 33}, {42, 34}, {50, 40},
                            {51, 41}, {52, 42}, {53, 43}, {54, 44}, {-1, -1}, {59, -1}, {60, -1}, {1000000, -1}};
  for (const Case &c : cases)
    EXPECT_EQ(OptionIndexForTag(c.tag), c.index) << "Tag " << c.tag;
}

TEST_F(Settings, RoundTripKeepsEveryValueLineForLine) {
  // The values differ from the start values where it matters: a line that was written but not read
  // back would otherwise go unnoticed after the reset.
  FitsSaveFormat = 16;
  JpegQuality = 77;
  HistogramItemChecked = false;
  FitsHeaderItemChecked = true;
  for (int i = 1; i <= 8; ++i)
    RecentFiles[static_cast<size_t>(i)] = "/bilder/Mond Ä " + std::to_string(i) + ".fit";
  // A window can lie partly outside the screen, so a negative position has to survive the trip.
  MainWindowBounds = {-20, 30, 1024, 700};
  HistWinBounds = {5, 6, 300, 170};
  FitsExtension = ".fts";
  SetInterpolationMethod(MethodLanczos3);
  HistoMinPercent = 0.05;
  HistoMaxPercent = 99.5;
  InfoPanelItemChecked = false;
  TextFontName = "DejaVu Sans";
  FontOptions = 200;
  TextColour = 0x123456;
  TextToolText = "M 42: Orionnebel";
  TextFontStyle = 5;
  PngCompression = 9;
  KeepFrequencyCurve = true;
  NNFolder = "/home/ich/Netze";
  ZoomSetting = -2;
  BlinkTime = 7;
  TextTransparency = 30;
  for (int i = 1; i <= 6; ++i)
    LastFunctionNames[static_cast<size_t>(i)] = "Funktion " + std::to_string(i);
  DebayerAlgorithm = 3;
  Fparam1Text = "1;2;3";
  Fparam2Text = "4;5;6";
  PaletteFileName = "/p/eigene.pal";
  HistWindowTransparent = true;
  NetInitRandom = 0.25;
  CropWidth = 800;
  CropHeightText = "16:9";
  HotPixelSigma = 3.5;
  TiffSaveFormat = 1;
  ResizeValue1 = 1.5;
  ResizeValue2 = 0.75;
  PsfBackgroundOffset = -7;
  PsfOverexposureOffset = 12;
  AutoFilterSigma = 3.4;
  FFTOuterMargin = 20;
  ShiftMethodChoice = 1;
  ResizeKernelChoice = 4;
  ResizeModeBits = 3;
  // Flipping the bytes takes them away from their defaults. Bytes 9 and 16 are left out because
  // the FITS extension and the interpolation method determine them on reading.
  for (int i : {0, 1, 2, 3, 4, 5, 10, 11, 17, 18, 24, 25, 32, 33, 34, 40, 41, 42, 44})
    OptionFlags[static_cast<size_t>(i)] ^= 1;
  ExtraSettingsLines = {"Unbekannt: 1", "Noch eine Zeile"};
  // A copy is needed here, since the reset below overwrites the global bytes.
  const auto flags = OptionFlags;
  const std::vector<std::string> written = BuildSettingsLines();

  // After the reset, whatever the settings hold can only come from the written lines.
  ResetSettings();
  ApplySettingsLines(written);
  FinishSettingsAfterRead();
  // This comparison covers the text of all lines at once. A value missing from the text would
  // leave both sides alike, so the variables are checked individually as well.
  EXPECT_EQ(BuildSettingsLines(), written);
  EXPECT_EQ(JpegQuality, 77);
  EXPECT_EQ(RecentFiles[3], "/bilder/Mond Ä 3.fit");
  EXPECT_EQ(MainWindowBounds, (TBounds{-20, 30, 1024, 700}));
  EXPECT_EQ(HistWinBounds, (TBounds{5, 6, 300, 170})); // width as held
  // The two offsets are stored as a hexadecimal pair with 128 added, which keeps them positive: -7
  // becomes 121, written 79, and 12 becomes 140, written 8C.
  EXPECT_EQ(PsfBackgroundOffset, -7);
  EXPECT_EQ(PsfOverexposureOffset, 12);
  // The sigma is stored in tenths: 3.4 becomes 34, written 22 in hexadecimal, and is divided again
  // on reading.
  EXPECT_DOUBLE_EQ(AutoFilterSigma, 3.4);
  EXPECT_EQ(FFTOuterMargin, 20);
  EXPECT_EQ(ResizeKernelChoice, 4);
  EXPECT_EQ(OptionFlags[16], 3); // method 4 sits at item 3 of the dialog
  for (int i : {0, 1, 2, 3, 4, 5, 10, 11, 17, 18, 24, 25, 32, 33, 34, 40, 41, 42, 44})
    EXPECT_EQ(OptionFlags[static_cast<size_t>(i)], flags[static_cast<size_t>(i)]) << "byte " << i;
  EXPECT_EQ(OptionFlags[9], 1); // ".fts" sets its radio item
}

TEST_F(Settings, FileRoundTripExactBytesUnknownLinesKeptInOrder) {
  TempDir dir;
  const fs::path file = dir.path / "quenlith.ini";
  // The text mixes CR LF, a single LF and a single CR, and each of them must end a line. Known and
  // unknown lines alternate, so the order of the unknown ones can be checked.
  std::string old;
  old += "Unbekannt A: 1\r\n";
  old += "Histogramm: Nein\r\n";
  old += "abc\r\n";  // three characters: dropped
  old += "abcd\r\n"; // four: kept
  old += "Breite: 900\n";
  old += "Zweite Unbekannte\r";
  old += "Letzte Datei 1: /daten/Bild 1.fits\r\n";
  WriteBytes(file, old);
  ASSERT_TRUE(ReadSettingsFile(file.string()));
  FinishSettingsAfterRead();
  // Known lines go into their variables, and only the rest is collected. The file order is kept.
  EXPECT_EQ(ExtraSettingsLines, (std::vector<std::string>{"Unbekannt A: 1", "abcd", "Zweite Unbekannte"}));
  ASSERT_TRUE(WriteSettingsFile(file.string()));

  std::string expected;
  for (const std::string &line : BuildSettingsLines())
    expected += line + "\r\n";
  const std::string bytes = ReadBytes(file);
  // Whatever line ends the old file had, the new one uses CR LF throughout.
  EXPECT_EQ(bytes, expected);
  EXPECT_NE(bytes.find("\r\nHistogramm: Nein\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\r\nBreite: 900\r\n"), std::string::npos);
  EXPECT_NE(bytes.find("\r\nLetzte Datei 1: /daten/Bild 1.fits\r\n"), std::string::npos);
  // Unknown lines follow the last known key, and the line with the single blank closes the file.
  const std::string tail = "BildGrVal2: 1\r\nUnbekannt A: 1\r\nabcd\r\nZweite Unbekannte\r\n \r\n";
  ASSERT_GE(bytes.size(), tail.size());
  EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);
  EXPECT_EQ(bytes.find("abc\r"), std::string::npos);

  // Reading the written file again keeps the unknown lines once, not twice.
  ResetSettings();
  ASSERT_TRUE(ReadSettingsFile(file.string()));
  // The closing blank line is shorter than four characters and is therefore not collected as an
  // unknown line either.
  EXPECT_EQ(ExtraSettingsLines.size(), 3u);
}

TEST_F(Settings, ReadingRulesOfSingleLines) {
  struct Case {
    const char *name;
    const char *line;
    // Runs after the reset and before the line is applied. It sets a value that the line must
    // change or must leave alone, where the start value alone would not show the difference.
    std::function<void()> before;
    std::function<bool()> check;
  };
  // A value is cut at a fixed place, two characters behind the key, so "Links:123" yields 23. The
  // short Fparam3 keeps its 20 characters and takes characters 21 to 34 from the default; its 14th
  // character, the 9, ends up in option byte 44.
  const Case cases[] = {
      {"ja in lower case keeps the histogram", "Histogramm: ja", [] {}, [] { return HistogramItemChecked; }},
      {"Nein switches it off", "Histogramm: Nein", [] {}, [] { return !HistogramItemChecked; }},
      {"any other text too", "Histogramm: vielleicht", [] {}, [] { return !HistogramItemChecked; }},
      {"JPEG not a number gives 90", "JPEG Qualitaet in %: gut", [] { JpegQuality = 40; },
       [] { return JpegQuality == 90; }},
      {"JPEG 0 gives 1", "JPEG Qualitaet in %: 0", [] {}, [] { return JpegQuality == 1; }},
      {"JPEG 250 gives 100", "JPEG Qualitaet in %: 250", [] {}, [] { return JpegQuality == 100; }},
      {"PNG two digits use the first", "PNG Kompression: 73", [] {}, [] { return PngCompression == 7; }},
      {"PNG no digit changes nothing", "PNG Kompression: x", [] {}, [] { return PngCompression == 5; }},
      {"FITS 8 gives 16", "Fits Speicherformat: 8", [] {}, [] { return FitsSaveFormat == 16; }},
      {"FITS 32 gives 32", "Fits Speicherformat: 32", [] {}, [] { return FitsSaveFormat == 32; }},
      {"FITS not a number", "Fits Speicherformat: viel", [] {}, [] { return FitsSaveFormat == -32; }},
      {"Zoom 9 selects nothing", "Zoom: 9", [] { ZoomSetting = 2; }, [] { return ZoomSetting == 2; }},
      {"Zoom 0 is Autozoom", "Zoom: 0", [] {}, [] { return ZoomPresetPercent(ZoomSetting) == 0; }},
      {"Zoom 6 is Autozoom", "Zoom: 6", [] { ZoomSetting = 2; }, [] { return ZoomPresetPercent(ZoomSetting) == 0; }},
      {"Zoom -3 is 17 %", "Zoom: -3", [] {}, [] { return ZoomPresetPercent(ZoomSetting) == 17; }},
      {"Links without the blank loses its first digit", "Links:123", [] { MainWindowBounds.Left = 55; },
       [] { return MainWindowBounds.Left == 23; }},
      {"Links with the blank", "Links: 123", [] {}, [] { return MainWindowBounds.Left == 123; }},
      {"Fits extension .fts", "Fits Dateiendung: .fts", [] {},
       [] { return FitsExtension == ".fts" && OptionFlags[9] == 1; }},
      {"Fits extension other", "Fits Dateiendung: .fits", [] { FitsExtension = ".fts"; },
       [] { return FitsExtension == ".fit"; }},
      {"Interpolation 7 ignored", "Interpolation: 7", [] {}, [] { return InterpolationMethod == 2; }},
      {"Interpolation 4 is dialog item 3", "Interpolation: 4", [] {},
       [] { return InterpolationMethod == 4 && OptionFlags[16] == 3; }},
      {"number with comma", "Histo Min%: 0,5", [] {}, [] { return HistoMinPercent == 0.5; }},
      {"not-a-number is refused", "Histo Max%: nan", [] {}, [] { return HistoMaxPercent == 99.95; }},
      {"infinity is refused", "Hotpixel Sigma: inf", [] {}, [] { return HotPixelSigma == 4.0; }},
      {"stored demosaic 5 becomes -1", "Debayerfunktion: 5", [] {}, [] { return DebayerAlgorithm == -1; }},
      {"demosaic 2", "Debayerfunktion: 2", [] {}, [] { return DebayerAlgorithm == 2; }},
      {"demosaic out of range", "Debayerfunktion: 99", [] {}, [] { return DebayerAlgorithm == -1; }},
      {"font style bits", "Fstyle: 6", [] {}, [] { return TextFontStyle == 6; }},
      {"Foptions sets the read flag", "Foptions: 180", [] {}, [] { return FontOptions == 180 && FontOptionsRead; }},
      {"Rawinterpolation Ja", "Rawinterpolation: Ja", [] {}, [] { return OptionFlags[2] == 1; }},
      {"RScale Nein sets byte 3", "RScale: Nein", [] {}, [] { return OptionFlags[3] == 1; }},
      {"MMXundSSE Nein", "MMXundSSE: Nein", [] {}, [] { return OptionFlags[40] == 0; }},
      {"Bildpuffern nein", "Bildpuffern: nein", [] {}, [] { return OptionFlags[42] == 0; }},
      {"YUV Laden", "YUV Laden: Ja", [] {}, [] { return OptionFlags[5] == 1; }},
      {"Netzwerkini", "Netzwerkini: 0.125", [] {}, [] { return NetInitRandom == 0.125; }},
      {"NNordner", "NNordner: /netze/", [] {}, [] { return NNFolder == "/netze/"; }},
      {"Letzte Funktion 5", "Letzte Funktion 5: Schärfen", [] {}, [] { return LastFunctionNames[5] == "Schärfen"; }},
      {"key matched case-sensitively", "histogramm: Nein", [] {},
       [] { return HistogramItemChecked && ExtraSettingsLines.size() == 1; }},
      {"Fparam3 of 20 characters is completed from the default", "Fparam3: ABCDEFGHIJKLM9876543", [] {},
       [] { return Fparam3Text == "ABCDEFGHIJKLM987654315080801408020" && OptionFlags[44] == 9; }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: reset first, so that no case inherits a value, then the preparation, then
    // the line.
    ResetSettings();
    c.before();
    ApplyOne(c.line);
    EXPECT_TRUE(c.check());
  }
}

TEST_F(Settings, NonNumbersLeaveEveryNumericKeyAtItsStartValue) {
  // These lines of the untouched start state are the reference for each key below.
  const std::vector<std::string> fresh = BuildSettingsLines();
  for (int k = 0; k < SettingsKeyCount; ++k) {
    const std::string key(SettingsKeys[static_cast<size_t>(k)]);
    double dummy = 0;
    // Whether a key is numeric is read from its default text. The five keys added by name have a
    // start value that differs from that text.
    const bool numeric = TryStrToFloatAnySep(SettingsDefaults[static_cast<size_t>(k)], dummy) || key == "Zoom" ||
                         key == "Hlinks" || key == "Hoben" || key == "Hbreite" || key == "Hhoehe";
    // "PNG Kompression" takes any leading digit by definition.
    if (!numeric || key == "PNG Kompression")
      continue;
    int whole = 0;
    const bool integer = TryStrToInt(SettingsDefaults[static_cast<size_t>(k)], whole) || key == "Zoom";
    // Each text fails in its own way: no digits, digits followed by letters, a number too large
    // for a double, one too large for an int, a double sign, and control characters. In
    // particular, "12abc" must not be read as 12.
    for (const char *junk : {"zwölf", "12abc", "1e999", "99999999999999999999", "--3", "\x01\x02"}) {
      // Beyond the range of an integer, but a number where a real number is stored.
      if (!integer && std::string_view(junk) == "99999999999999999999")
        continue;
      SCOPED_TRACE(key + ": " + junk);
      ResetSettings();
      ApplyOne(key + ": " + junk);
      // The written line is compared rather than the variable, so one check serves all types of
      // value.
      EXPECT_EQ(BuildSettingsLines()[static_cast<size_t>(k)], fresh[static_cast<size_t>(k)]);
    }
  }
}

TEST_F(Settings, Fparam3DigitAndHexAccessors) {
  // Positions 1..12 of "12x45yzzG17f".
  Fparam3Text = "12x45yzzG17f";
  struct Case {
    int position;
    int expected;
  };
  // Positions count from 1, and a character that is no digit is skipped: position 2 sees "2x" and
  // gives 2, position 3 sees "x4" and gives 4. Position 12 has only the f and gives 0, as do
  // positions outside the text.
  constexpr Case digits[] = {{1, 12}, {2, 2},   {3, 4},  {4, 45}, {5, 5}, {6, 0},
                             {7, 0},  {10, 17}, {11, 7}, {12, 0}, {0, 0}, {-4, 0}};
  for (const Case &c : digits)
    EXPECT_EQ(GetFparam3Digits(c.position), c.expected) << "digits at " << c.position;
  // Unlike the decimal reading, one bad character discards the whole pair. At 7 stands "zz", so
  // the default's 45 is used; at 12 the pair is cut off by the end of the text, so the default's
  // 20 is used. Position 40 lies beyond the default too and gives 0.
  constexpr Case hex[] = {{10, 0x17},
                          {11, 0x7F},
                          {1, 0x12},
                          // not hexadecimal: the default's pair at that place
                          {7, 0x45},
                          {8, 0x51},
                          {12, 0x20},
                          {40, 0}};
  for (const Case &c : hex)
    EXPECT_EQ(GetFparam3Hex(c.position), c.expected) << "hex at " << c.position;

  Fparam3Text = std::string(Fparam3Default);
  // A field is two characters wide, so 7 is written with a leading zero; position 15 is index 14
  // of the string. Values are limited to 0 to 99, as the next two calls show.
  SetFparam3Digits(15, 7);
  EXPECT_EQ(Fparam3Text.substr(14, 2), "07");
  SetFparam3Digits(15, 150);
  EXPECT_EQ(GetFparam3Digits(15), 99);
  SetFparam3Digits(15, -3);
  EXPECT_EQ(GetFparam3Digits(15), 0);
  // The default has 34 characters, so a pair at 34 would need a 35th. Such calls must change
  // nothing, not even the length.
  SetFparam3Digits(34, 55); // position not below the length
  SetFparam3Digits(99, 55);
  EXPECT_EQ(Fparam3Text.size(), Fparam3Default.size());
  // Index 15 is the second digit of the field just written, now 0 as in the default. The
  // characters behind it must be untouched.
  EXPECT_EQ(Fparam3Text.substr(15), std::string(Fparam3Default.substr(15)));
}

TEST_F(Settings, DamagedFparam3FieldsTakeTheDefaultsCharacters) {
  // Character 14 not a digit, 24-25 not hexadecimal, 30 half a pair, 33 a letter.
  std::string s(Fparam3Default);
  // String indexes count from 0, so index 13 is character 14. Only the damaged fields are
  // replaced, but as the rest already equals the default, the whole text must equal it again.
  s[13] = 'x';
  s[23] = 'Z';
  s[24] = 'Z';
  s[29] = 'g';
  s[32] = '?';
  ApplyOne("Fparam3: " + s);
  EXPECT_EQ(Fparam3Text, Fparam3Default);
  EXPECT_EQ(OptionFlags[44], 1);
  // The default pair is 80 in hexadecimal, 128 in decimal, which stands for an offset of 0.
  EXPECT_EQ(PsfBackgroundOffset, 0);
  EXPECT_EQ(FFTOuterMargin, 8);
  EXPECT_EQ(ResizeKernelChoice, 2);
  // An over-long value is cut to 255 characters.
  ApplyOne("Fparam3: " + std::string(Fparam3Default) + std::string(400, '7'));
  EXPECT_EQ(Fparam3Text.size(), Fparam3MaxLength);
}

TEST_F(Settings, Fparam3FieldsAreWrittenBack) {
  // Byte 44 goes to character 14 of the text and byte 33 to character 23, so both must appear in
  // the line expected below.
  OptionFlags[44] = 0;
  OptionFlags[33] = 1;
  PsfBackgroundOffset = -5;    // 123 = 7B
  PsfOverexposureOffset = 127; // 255 = FF
  AutoFilterSigma = 1.25;      // 12.5 rounds to even: 12 = 0C
  FFTOuterMargin = 300;        // beyond two hexadecimal digits: FF
  ShiftMethodChoice = 1;
  ResizeKernelChoice = 12; // one digit: 9
  ResizeModeBits = 3;
  const std::string line = LineOf("Fparam3");
  // The pieces of the literal follow the fields: the first ends with the 1 of byte 33, the second
  // holds the four hexadecimal pairs 7B, FF, 0C and FF, and the third the digits 1, 9 and 3 for
  // shift method, resize kernel and resize mode.
  EXPECT_EQ(line, "Fparam3: 0A321045110200100725151"
                  "7BFF0CFF"
                  "193");
}

TEST_F(Settings, LineBreaksInsideValuesDoNotSplitTheFile) {
  TextToolText = "erste\r\nzweite\nZeile";
  const std::vector<std::string> lines = BuildSettingsLines();
  // If a line break got through, "zweite" would stand on a line of its own and be taken for an
  // unknown line at the next reading.
  EXPECT_EQ(lines.size(), static_cast<size_t>(SettingsKeyCount) + 1);
  // Each break character becomes one blank, so CR LF leaves two and the single LF leaves one.
  EXPECT_EQ(LineOf("Text"), "Text: erste  zweite Zeile");
}

TEST_F(Settings, Windows1252AndUtf8FilesAreRead) {
  TempDir dir;
  const fs::path file = dir.path / "quenlith.ini";
  // The bytes F6, FC and DF standing alone are not valid UTF-8, so the file has to be read as
  // Windows-1252. The literal is divided before the e because e is a hexadecimal digit and would
  // be drawn into the escape.
  WriteBytes(file, "Letzte Datei 1: C:\\Bilder\\M\xF6nd.fit\r\nText: Gr\xFC\xDF"
                   "e\r\n");
  ASSERT_TRUE(ReadSettingsFile(file.string()));
  EXPECT_EQ(RecentFiles[1], "C:\\Bilder\\Mönd.fit");
  EXPECT_EQ(TextToolText, "Grüße");
  // The program writes UTF-8, so names outside Windows-1252 survive.
  RecentFiles[2] = "/bilder/月 €.fits";
  ASSERT_TRUE(WriteSettingsFile(file.string()));
  ResetSettings();
  ASSERT_TRUE(ReadSettingsFile(file.string()));
  // The name was converted at the first reading and is now stored as UTF-8; converting it a second
  // time would garble the umlaut.
  EXPECT_EQ(RecentFiles[1], "C:\\Bilder\\Mönd.fit");
  EXPECT_EQ(RecentFiles[2], "/bilder/月 €.fits");
  // A byte-order mark is not part of the first key.
  WriteBytes(file, "\xEF\xBB\xBFHistogramm: Nein\r\n");
  ResetSettings();
  ASSERT_TRUE(ReadSettingsFile(file.string()));
  // With the mark still attached, the key would not match, the line would count as unknown, and
  // the histogram would stay switched on.
  EXPECT_FALSE(HistogramItemChecked);
}

TEST_F(Settings, GarbageAndHugeLinesReadWithoutHarm) {
  TempDir dir;
  const fs::path file = dir.path / "quenlith.ini";
  // The fixed seed produces the same garbage on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  std::string garbage(256 * 1024, '\0');
  for (char &c : garbage)
    c = static_cast<char>(rng() & 0xFF);
  WriteBytes(file, garbage);
  EXPECT_TRUE(ReadSettingsFile(file.string()));
  FinishSettingsAfterRead();
  // However much of the garbage ends up as unknown lines, the known keys must still have one line
  // each, followed by the unknown lines and the blank one.
  EXPECT_EQ(BuildSettingsLines().size(), static_cast<size_t>(SettingsKeyCount) + 1 + ExtraSettingsLines.size());
  EXPECT_TRUE(WriteSettingsFile(file.string()));

  ResetSettings();
  // The lines are 1 to 3 MiB long. The name must be kept whole, the million nines do not fit an
  // integer, and the line of x is an unknown line.
  const std::string longName(2 << 20, 'a');
  WriteBytes(file, "Letzte Datei 1: " + longName + "\r\nJPEG Qualitaet in %: " + std::string(1 << 20, '9') + "\r\n" +
                       std::string(3 << 20, 'x') + "\r\nPNG Kompression: 3");
  EXPECT_TRUE(ReadSettingsFile(file.string()));
  EXPECT_EQ(RecentFiles[1], longName);
  EXPECT_EQ(JpegQuality, 90);   // no integer: the default
  EXPECT_EQ(PngCompression, 3); // last line without a line end
  ASSERT_EQ(ExtraSettingsLines.size(), 1u);
  // An unknown line is kept at its full length, here 3 MiB, and not cut.
  EXPECT_EQ(ExtraSettingsLines[0].size(), size_t{3} << 20);

  // Absurdly large files are not settings files: nothing is read.
  ResetSettings();
  // Enlarging the file leaves its valid lines at the front. That the name stays empty shows that
  // the size is checked before any line is applied.
  fs::resize_file(file, 40u << 20);
  EXPECT_FALSE(ReadSettingsFile(file.string()));
  EXPECT_EQ(RecentFiles[1], "");
  EXPECT_FALSE(ReadSettingsFile((dir.path / "missing.ini").string()));
  EXPECT_FALSE(ReadSettingsFile(dir.path.string())); // a folder
}

TEST_F(Settings, FailedWriteKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir dir;
  const fs::path file = dir.path / "quenlith.ini";
  const std::string old = "Histogramm: Nein\r\nalter Inhalt\r\n \r\n";
  WriteBytes(file, old);

  // A file-size limit makes the write fail after its first bytes, as a full disk would.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process when the limit is exceeded. When it is ignored, the
  // write call returns an error instead, which is what the test needs.
  const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
  // soft one again afterwards.
  small.rlim_cur = 100;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = WriteSettingsFile(file.string());
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // The limit and the signal handler apply to the whole process, so both are put back before
  // anything is checked.
  std::signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(written);
  // The old content must survive unchanged, so the target may not be emptied or overwritten before
  // the new text has been written completely.
  EXPECT_EQ(ReadBytes(file), old);
  int entries = 0;
  for ([[maybe_unused]] const auto &e : fs::directory_iterator(dir.path))
    ++entries;
  // The one entry is the old file; a temporary file left behind by the failed write would make it
  // two.
  EXPECT_EQ(entries, 1);

  // A folder that does not exist cannot take the file.
  EXPECT_FALSE(WriteSettingsFile((dir.path / "fehlt" / "quenlith.ini").string()));
  // The target is a folder: the write fails and the folder stays.
  fs::create_directory(dir.path / "ordner.ini");
  EXPECT_FALSE(WriteSettingsFile((dir.path / "ordner.ini").string()));
  EXPECT_TRUE(fs::is_directory(dir.path / "ordner.ini"));
}

TEST_F(Settings, ProgramFolderFirstThenConfigFolder) {
  TempDir dir;
  const fs::path program = dir.path / "programm ordner";
  const fs::path config = dir.path / "config";
  fs::create_directories(program);
  const char *oldXdg = std::getenv("XDG_CONFIG_HOME");
  // The text is copied because setenv may invalidate the pointer. Afterwards the pointer only
  // tells whether the variable was set at all.
  const std::string savedXdg = oldXdg ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  EXPECT_EQ(SettingsConfigDir(), (config / "quenlith").string());

  // With no file in either folder, the search gives an empty path and loading reports false.
  EXPECT_EQ(FindSettingsFile(program.string()), "");
  EXPECT_FALSE(LoadSettings(program.string()));

  // Only the config folder has a file: it is read.
  fs::create_directories(config / "quenlith");
  WriteBytes(config / "quenlith" / "quenlith.ini", "JPEG Qualitaet in %: 55\r\n");
  EXPECT_EQ(FindSettingsFile(program.string()), (config / "quenlith" / "quenlith.ini").string());
  EXPECT_TRUE(LoadSettings(program.string()));
  EXPECT_EQ(JpegQuality, 55);

  // A writable program folder takes the file, and is read first from then on.
  EXPECT_EQ(SaveSettings(program.string()), (program / "quenlith.ini").string());
  // The config folder still holds 55, so reading 60 below proves that the file in the program
  // folder was used.
  JpegQuality = 60;
  EXPECT_EQ(SaveSettings(program.string()), (program / "quenlith.ini").string());
  ResetSettings();
  EXPECT_TRUE(LoadSettings(program.string()));
  EXPECT_EQ(JpegQuality, 60);

  // Without a usable program folder the file goes to the config folder (created when needed).
  fs::remove_all(config);
  // A third value, so that neither of the files written earlier could satisfy the check.
  JpegQuality = 61;
  EXPECT_EQ(SaveSettings((dir.path / "gibt es nicht").string()), (config / "quenlith" / "quenlith.ini").string());
  ResetSettings();
  EXPECT_TRUE(LoadSettings((dir.path / "gibt es nicht").string()));
  EXPECT_EQ(JpegQuality, 61);

  // An unset variable is not the same as an empty one, so it is removed again if it did not exist
  // before the test.
  if (oldXdg)
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(SettingsZoom, PresetTableBothWays) {
  struct Case {
    int stored;
    int percent;
  };
  // Stored 0 and 6 both mean Autozoom, shown as 0 percent. Values outside -3 to 8 give -1.
  constexpr Case cases[] = {{-3, 17}, {-2, 35}, {-1, 70}, {0, 0},   {1, 25},  {2, 50}, {3, 100},
                            {4, 200}, {5, 400}, {6, 0},   {7, 140}, {8, 280}, {9, -1}, {-4, -1}};
  for (const Case &c : cases) {
    EXPECT_EQ(ZoomPresetPercent(c.stored), c.percent) << c.stored;
    // The way back is checked only for real percentages: 0 belongs to two stored values, and -1 is
    // no percentage.
    if (c.percent > 0) {
      EXPECT_EQ(ZoomStoredValue(c.percent), c.stored);
    }
  }
  // Of the two stored values for Autozoom, 6 is the one that is written, in agreement with the
  // start value of the Zoom line.
  EXPECT_EQ(ZoomStoredValue(0), 6);
  EXPECT_EQ(ZoomStoredValue(33), -1);
}
