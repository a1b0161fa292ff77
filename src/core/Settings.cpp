/*
 * Holds the program's settings as global variables and converts them to and from a text file of
 * "key: value" lines. Reading turns the file's bytes into UTF-8 lines, and ApplySettingsLines
 * hands each value that differs from its default text to ApplyValue; FinishSettingsAfterRead then
 * unpacks the variables stored inside Fparam3Text. Writing goes the other way: the packed text is
 * refreshed first, ValueOf gives the text for each key, and the kept lines of other keys follow.
 * The key table, the default table, ApplyValue and ValueOf share one numbering, so a key's
 * position must agree in all four.
 */
#include "core/Settings.h"

#include "core/ProgramFiles.h"
#include "core/TextLines.h"

#include "core/Encoding.h"
#include "core/FileReplace.h"
#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/ProgramInfo.h"
#include "core/TextDialogRules.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace quenlith {

namespace fs = std::filesystem;

// Three keys had start values that differed from their default texts, so that a stored
// start value was skipped on reading and never took effect; here the default text of
// "Farbe", "BlinkzeitM10" and "Netzwerkini" is the start value.
const std::array<std::string_view, SettingsKeyCount> SettingsKeys = {"Fits Speicherformat",
                                                                     "JPEG Qualitaet in %",
                                                                     "Histogramm",
                                                                     "Fits Header",
                                                                     "Letzte Datei 1",
                                                                     "Letzte Datei 2",
                                                                     "Letzte Datei 3",
                                                                     "Letzte Datei 4",
                                                                     "Letzte Datei 5",
                                                                     "Letzte Datei 6",
                                                                     "Letzte Datei 7",
                                                                     "Letzte Datei 8",
                                                                     "Links",
                                                                     "Oben",
                                                                     "Breite",
                                                                     "Hoehe",
                                                                     "Hlinks",
                                                                     "Hoben",
                                                                     "Hbreite",
                                                                     "Hhoehe",
                                                                     "Skalieren",
                                                                     "Fits Dateiendung",
                                                                     "Interpolation",
                                                                     "Preview",
                                                                     "Histo Min%",
                                                                     "Histo Max%",
                                                                     "Panel",
                                                                     "Fits umdrehen",
                                                                     "Font",
                                                                     "Foptions",
                                                                     "Farbe",
                                                                     "Text",
                                                                     "Fstyle",
                                                                     "Rawinterpolation",
                                                                     "Schwarzwert auf 0",
                                                                     "Ganzer Pfad",
                                                                     "PSF skalieren",
                                                                     "PNG Kompression",
                                                                     "PNG interlaced",
                                                                     "FFTKurve beibehalten",
                                                                     "TIFF skalieren",
                                                                     "NNordner",
                                                                     "Zoom",
                                                                     "BlinkzeitM10",
                                                                     "RawWB",
                                                                     "RScale",
                                                                     "Ttrans",
                                                                     "Highlight",
                                                                     "Bildpuffern",
                                                                     "Letzte Funktion 1",
                                                                     "Letzte Funktion 2",
                                                                     "Letzte Funktion 3",
                                                                     "Debayerfunktion",
                                                                     "MMXundSSE",
                                                                     "Gammaanpassung",
                                                                     "Multicores",
                                                                     "Fparam1",
                                                                     "Fparam2",
                                                                     "Fparam3",
                                                                     "Palette",
                                                                     "HTransp",
                                                                     "Netzwerkini",
                                                                     "Letzte Funktion 4",
                                                                     "Letzte Funktion 5",
                                                                     "Letzte Funktion 6",
                                                                     "YUV Laden",
                                                                     "Pfeiltasten",
                                                                     "Ausschnittbreite",
                                                                     "Ausschnitthoehe",
                                                                     "Hotpixel Sigma",
                                                                     "Tiff Speicherformat",
                                                                     "BildGrVal1",
                                                                     "BildGrVal2"};

// Parallel to SettingsKeys. A stored value equal to its entry here is skipped on reading, so the
// variable's start value must mean the same as this text: 16777215 is the 0xFFFFFF of TextColour.
// "Zoom" is written as a number and so differs from its entry "Ja"; its stored number is therefore
// passed on each time.
const std::array<std::string_view, SettingsKeyCount> SettingsDefaults = {
    "-32",  "90",   "Ja",    "Nein", "",         "",       "",    "",     "",     "",    "",   "",    "0",
    "0",    "640",  "480",   "",     "",         "",       "",    "Ja",   ".fit", "2",   "Ja", "0.2", "99.95",
    "Ja",   "Ja",   "Arial", "165",  "16777215", "",       "0",   "Nein", "Nein", "Ja",  "Ja", "5",   "Nein",
    "Nein", "Nein", "",      "Ja",   "10",       "Kamera", "Ja",  "50",   "Nein", "Ja",  "",   "",    "",
    "-1",   "Ja",   "Ja",    "Ja",   "",         "",       "",    "",     "Nein", "0.5", "",   "",    "",
    "Nein", "Ja",   "640",   "4:3",  "4.0",      "2",      "1.0", "1.0"};

// Flags whose key has the default text "Ja" start at 1, because reading skips that text and leaves
// the flag alone. Flag 3 is the exception: "RScale" is stored inverted, so its "Ja" goes with 0.
// Flag 44 comes from Fparam3Text and flag 16 from the interpolation method.
const std::array<std::uint8_t, OptionFlagCount> DefaultOptionFlags = [] {
  std::array<std::uint8_t, OptionFlagCount> f{};
  for (int i : {0, 1, 17, 18, 25, 32, 34, 40, 41, 42, 44})
    f[static_cast<size_t>(i)] = 1;
  f[16] = 2;
  return f;
}();

// Must stay below DefaultOptionFlags: globals of one source file are initialised in the order of
// their definitions.
std::array<std::uint8_t, OptionFlagCount> OptionFlags = DefaultOptionFlags;

// The default text of the key "Fparam3" is empty, so an empty stored value leaves this start value
// in force.
std::string Fparam3Text(Fparam3Default);

std::string ProgramDir;
bool SaveSettingsOnClose = false;
int FitsSaveFormat = -32;
int JpegQuality = 90;
bool HistogramItemChecked = true;
bool FitsHeaderItemChecked = false;
// Elements 1 to 8 belong to the keys "Letzte Datei 1" to "Letzte Datei 8"; element 0 is neither
// read from the settings file nor written to it.
std::array<std::string, 9> RecentFiles;
TBounds MainWindowBounds{0, 0, 640, 480};
// The default texts of these four keys are empty, so a -1 written to the file is read back and
// applied like any other number.
TBounds HistWinBounds{-1, -1, -1, -1};
std::string FitsExtension = ".fit";
double HistoMinPercent = 0.2;
double HistoMaxPercent = 99.95;
bool InfoPanelItemChecked = true;
std::string TextFontName = "Arial";
int FontOptions = 165;
// Becomes true when a file holds a "Foptions" value other than the default text, even one that is
// not a number. A stored 165 leaves it false.
bool FontOptionsRead = false;
int TextColour = 0xFFFFFF;
std::string TextToolText;
int TextFontStyle = 0;
int PngCompression = 5;
bool KeepFrequencyCurve = false;
std::string NNFolder;
// A stored code from -3 to 8, the index range of ZoomPercents, not a percentage.
int ZoomSetting = 6;
int BlinkTime = 10;
int TextTransparency = 50;
// Elements 1 to 6 belong to the keys "Letzte Funktion 1" to "Letzte Funktion 6"; element 0 is not
// stored.
std::array<std::string, 7> LastFunctionNames;
int DebayerAlgorithm = -1;
std::string Fparam1Text;
std::string Fparam2Text;
std::string PaletteFileName;
bool HistWindowTransparent = false;
double NetInitRandom = 0.5;
int CropWidth = 640;
std::string CropHeightText = "4:3";
double HotPixelSigma = 4.0;
int TiffSaveFormat = 2;
double ResizeValue1 = 1.0;
double ResizeValue2 = 1.0;
// Lines of the file that begin with no key of SettingsKeys. They keep their order and are written
// back after the known keys, so that a save does not lose them.
std::vector<std::string> ExtraSettingsLines;

namespace {
// The colon and the blank are part of the test, so a key does not match a longer one that begins
// with it: "Net" does not find "Network: 1". The length is tested first because the two index
// accesses rely on it.
bool IsExtraSettingLine(const std::string &line, std::string_view key) {
  return line.size() >= key.size() + 2 && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':' &&
         line[key.size() + 1] == ' ';
}
} // namespace

// A missing key and a key with an empty value both give an empty string. Of several lines with the
// same key the first counts, the same one that SetExtraSetting replaces.
std::string ExtraSetting(std::string_view key) {
  for (const std::string &line : ExtraSettingsLines)
    if (IsExtraSettingLine(line, key))
      return line.substr(key.size() + 2);
  return std::string();
}

void SetExtraSetting(std::string_view key, const std::string &value) {
  std::string line(key);
  line.append(": ").append(value);
  for (std::string &l : ExtraSettingsLines)
    if (IsExtraSettingLine(l, key)) {
      // Replaced in place, so the order of the lines stays the same from save to save; a new key
      // goes to the end.
      l = line;
      return;
    }
  ExtraSettingsLines.push_back(line);
}

// These seven variables have no key of their own. StoreFparam3Fields packs them into Fparam3Text
// and TakeFparam3Fields unpacks them, so a new one needs a position in the text and a line in both
// functions.
int PsfBackgroundOffset = 0;
int PsfOverexposureOffset = 0;
double AutoFilterSigma = 2.0;
int FFTOuterMargin = 8;
int ShiftMethodChoice = 0;
int ResizeKernelChoice = 2;
int ResizeModeBits = 0;

int OptionIndexForTag(int tag) {
  if (tag < 0)
    return -1;
  // The tens select a group of eight flags and the ones the place in it: tag 21 gives 1 + 2 * 8 =
  // 17. An index past the flags gives -1, so callers must test the result before using it.
  const long index = static_cast<long>(tag % 10) + static_cast<long>(tag / 10) * 8;
  return index < OptionFlagCount ? static_cast<int>(index) : -1;
}

// ---- Fparam3 ----

namespace {
// Positions (1-based) of the single-digit fields, the two-digit fields and the hexadecimal
// pairs of Fparam3Text.
constexpr int DigitFields[] = {14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 32, 33, 34};
// Each entry is the first position of a pair, so the pairs fill 24 to 31, between the digit fields
// 14 to 23 and 32 to 34.
constexpr int HexFields[] = {24, 26, 28, 30};

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The character at a 1-based position, or 0 outside.
char CharAt(std::string_view s, int position) {
  if (position < 1 || static_cast<size_t>(position) > s.size())
    return 0;
  return s[static_cast<size_t>(position - 1)];
}

// "C8" gives 12 * 16 + 8 = 200. A valid pair lies in 0..255, so -1 can stand for a damaged one.
int HexPair(std::string_view s, int position) {
  const int hi = HexDigitValue(CharAt(s, position));
  const int lo = HexDigitValue(CharAt(s, position + 1));
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// A position outside the text is ignored, not appended. Fields can therefore get lost in a text
// that is too short, which is why StoreFparam3Fields completes it first.
void PutChar(int position, char c) {
  if (position >= 1 && static_cast<size_t>(position) <= Fparam3Text.size())
    Fparam3Text[static_cast<size_t>(position - 1)] = c;
}

void PutHex(int position, int value) {
  static constexpr char digits[] = "0123456789ABCDEF";
  // Without the clamp the digit index could leave the table: 300 is stored as FF, 20 as 14.
  value = std::clamp(value, 0, 255);
  PutChar(position, digits[value / 16]);
  PutChar(position + 1, digits[value % 16]);
}

// The clamp guarantees a single digit character: 12 becomes '9' and -1 becomes '0'.
char Digit(int value) {
  return static_cast<char>('0' + std::clamp(value, 0, 9));
}
} // namespace

void SetFparam3Digits(int position, int value) {
  // The field takes two characters, so the last position of the text is no valid start.
  if (position < 1 || static_cast<size_t>(position) >= Fparam3Text.size())
    return;
  // A value below 10 gets a leading zero, 7 becoming "07"; anything above 99 is stored as 99.
  value = std::clamp(value, 0, 99);
  PutChar(position, Digit(value / 10));
  PutChar(position + 1, Digit(value % 10));
}

int GetFparam3Digits(int position) {
  if (position < 1 || static_cast<size_t>(position) >= Fparam3Text.size())
    return 0;
  const char a = CharAt(Fparam3Text, position);
  const char b = CharAt(Fparam3Text, position + 1);
  // One damaged character does not discard the field: the remaining digit counts as ones, so "4x"
  // and "x4" both give 4. With no digit at all the result is 0.
  if (IsDigit(a) && IsDigit(b))
    return (a - '0') * 10 + (b - '0');
  if (IsDigit(b))
    return b - '0';
  if (IsDigit(a))
    return a - '0';
  return 0;
}

int GetFparam3Hex(int position) {
  const int v = HexPair(Fparam3Text, position);
  if (v >= 0)
    return v;
  // A damaged pair takes the value at the same position of Fparam3Default, and 0 if there is none
  // there either, so the result stays within 0..255.
  return std::max(HexPair(Fparam3Default, position), 0);
}

// Makes the text readable for the field functions in three steps: cut, fill up, repair. The
// missing tail is taken from the same positions of the default, which keeps the fields aligned: a
// text of 20 characters keeps them and gets the default from position 21 on. Positions outside the
// two field lists are not checked.
void CompleteFparam3Text() {
  if (Fparam3Text.size() > Fparam3MaxLength)
    Fparam3Text.resize(Fparam3MaxLength);
  if (Fparam3Text.size() < Fparam3Default.size())
    Fparam3Text += Fparam3Default.substr(Fparam3Text.size());
  // A damaged field would otherwise give its owner an arbitrary number.
  for (int p : DigitFields)
    if (!IsDigit(CharAt(Fparam3Text, p)))
      PutChar(p, CharAt(Fparam3Default, p));
  // A pair is replaced as a whole even when one digit is good; mixing half of the old value with
  // half of the default would give a third number that nobody chose.
  for (int p : HexFields)
    if (HexPair(Fparam3Text, p) < 0) {
      PutChar(p, CharAt(Fparam3Default, p));
      PutChar(p + 1, CharAt(Fparam3Default, p + 1));
    }
}

void TakeFparam3Fields() {
  // Has to come first, because the subtractions of '0' below do not test whether the character is
  // a digit.
  CompleteFparam3Text();
  OptionFlags[44] = static_cast<std::uint8_t>(CharAt(Fparam3Text, 14) - '0');
  OptionFlags[33] = static_cast<std::uint8_t>(CharAt(Fparam3Text, 23) - '0');
  ShiftMethodChoice = CharAt(Fparam3Text, 32) - '0';
  // The resize dialog has six kernels and two mode bits: a digit beyond them (6..9 would
  // index past the kernel list) keeps the choice in force.
  if (const int kernel = CharAt(Fparam3Text, 33) - '0'; kernel >= 0 && kernel <= 5)
    ResizeKernelChoice = kernel;
  if (const int bits = CharAt(Fparam3Text, 34) - '0'; bits >= 0 && bits <= 3)
    ResizeModeBits = bits;
  // Both offsets are stored with 128 added, so that one byte covers -128..127; 80 hexadecimal
  // means 0.
  PsfBackgroundOffset = GetFparam3Hex(24) - 128;
  PsfOverexposureOffset = GetFparam3Hex(26) - 128;
  // Stored in tenths: 14 hexadecimal is 20 and gives 2.0. The largest value a pair can hold is
  // 25.5.
  AutoFilterSigma = GetFparam3Hex(28) * 0.1;
  FFTOuterMargin = GetFparam3Hex(30);
}

// The inverse of TakeFparam3Fields; a position or scale changed in one must be changed in the
// other. Values too large for their field are clamped and come back changed: an offset of 200 is
// stored as FF and read as 127. Characters outside these fields stay as they are.
void StoreFparam3Fields() {
  CompleteFparam3Text();
  PutChar(14, Digit(OptionFlags[44]));
  PutChar(23, Digit(OptionFlags[33]));
  PutHex(24, PsfBackgroundOffset + 128);
  PutHex(26, PsfOverexposureOffset + 128);
  PutHex(28, SafeRoundToInt(AutoFilterSigma * 10.0, 0, 255));
  PutHex(30, FFTOuterMargin);
  PutChar(32, Digit(ShiftMethodChoice));
  PutChar(33, Digit(ResizeKernelChoice));
  PutChar(34, Digit(ResizeModeBits));
}

// ---- Zoom presets ----

namespace {
// Percentages of the stored values -3..8 (0 = Autozoom).
constexpr int ZoomPercents[12] = {17, 35, 70, 0, 25, 50, 100, 200, 400, 0, 140, 280};
} // namespace

int ZoomPresetPercent(int storedValue) {
  if (storedValue < -3 || storedValue > 8)
    return -1;
  // Adding 3 moves the stored range -3..8 to the indices 0..11: 8 reads index 11, which is 280.
  // The -1 above cannot be mistaken for an entry, as no percentage is negative.
  return ZoomPercents[storedValue + 3];
}

int ZoomStoredValue(int percent) {
  // 0 stands in the table twice, for the stored values 0 and 6. The search would stop at 0, so 6,
  // which is also the start value of ZoomSetting, is given directly.
  if (percent == 0)
    return 6;
  for (int v = -3; v <= 8; ++v)
    if (ZoomPercents[v + 3] == percent)
      return v;
  return -1;
}

// ---- Reading ----

void ResetSettings() {
  // The values repeat the initialisers of the variables above and must agree with
  // SettingsDefaults, so a new start value has to be entered in all these places. ProgramDir keeps
  // its value.
  OptionFlags = DefaultOptionFlags;
  Fparam3Text = std::string(Fparam3Default);
  SaveSettingsOnClose = false;
  FitsSaveFormat = -32;
  JpegQuality = 90;
  HistogramItemChecked = true;
  FitsHeaderItemChecked = false;
  RecentFiles = {};
  MainWindowBounds = {0, 0, 640, 480};
  HistWinBounds = {-1, -1, -1, -1};
  FitsExtension = ".fit";
  SetInterpolationMethod(MethodBicubic);
  HistoMinPercent = 0.2;
  HistoMaxPercent = 99.95;
  InfoPanelItemChecked = true;
  TextFontName = "Arial";
  FontOptions = 165;
  FontOptionsRead = false;
  TextColour = 0xFFFFFF;
  TextToolText.clear();
  TextFontStyle = 0;
  PngCompression = 5;
  KeepFrequencyCurve = false;
  NNFolder.clear();
  ZoomSetting = 6;
  BlinkTime = 10;
  TextTransparency = 50;
  LastFunctionNames = {};
  DebayerAlgorithm = -1;
  Fparam1Text.clear();
  Fparam2Text.clear();
  PaletteFileName.clear();
  HistWindowTransparent = false;
  NetInitRandom = 0.5;
  CropWidth = 640;
  CropHeightText = "4:3";
  HotPixelSigma = 4.0;
  TiffSaveFormat = 2;
  ResizeValue1 = 1.0;
  ResizeValue2 = 1.0;
  ExtraSettingsLines.clear();
  ResetProgramInfo();
  // Comes after Fparam3Text has its default again, and through it resets the PSF offsets, the
  // filter sigma and the other packed variables, which have no line of their own above.
  TakeFparam3Fields();
}

namespace {
// Changes the letters a to z and nothing else, so the bytes of UTF-8 sequences stay intact and the
// locale plays no part.
std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char &c : r)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return r;
}

// UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so an umlaut of two bytes
// counts once.
size_t CodePointCount(std::string_view s) {
  size_t n = 0;
  for (char c : s)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80)
      ++n;
  return n;
}

bool ReadInt(std::string_view v, int &out) {
  return TryStrToInt(v, out);
}

// Numbers that are not finite would poison every computation that uses them.
bool ReadNumber(std::string_view v, double &out) {
  // Parsed into a local variable first, so that out keeps its value when the text is refused.
  double d = 0;
  if (!TryStrToFloatAnySep(v, d) || !std::isfinite(d))
    return false;
  // An exponent beyond the range of a double can come back as 0; a zero must be written
  // with zero digits only.
  if (d == 0) {
    // Looks at the digits before the exponent: a text such as 1e-999 that came back as 0 is
    // refused for its 1, while 0.00 and 0e5 are real zeros and pass.
    for (char c : v) {
      if (c == 'e' || c == 'E')
        break;
      if (c >= '1' && c <= '9')
        return false;
    }
  }
  out = d;
  return true;
}

void SetOption(int index, std::uint8_t value) {
  OptionFlags[static_cast<size_t>(index)] = value;
}

// The effect of one key whose value differs from its default text; key is the 0-based
// position in SettingsKeys (0 "Fits Speicherformat" ... 72 "BildGrVal2").
void ApplyValue(int key, const std::string &value) {
  // The yes/no keys do not look at the value: the caller has filtered out the default text, so
  // whatever arrives means the opposite, an empty or misspelt value included. A number that does
  // not parse leaves its variable unchanged, except for the JPEG quality, which goes to 90.
  int i = 0;
  double d = 0;
  switch (key) {
  case 0:
    // The text "-32" equals the default and does not get here; 32 is kept and any other number
    // becomes 16.
    if (ReadInt(value, i))
      FitsSaveFormat = i == 32 ? 32 : 16;
    break;
  case 1:
    // Numbers out of range go to the nearer limit: 0 becomes 1 and 250 becomes 100.
    JpegQuality = ReadInt(value, i) ? std::clamp(i, 1, 100) : 90;
    break;
  case 2:
    HistogramItemChecked = false;
    break;
  case 3:
    FitsHeaderItemChecked = true;
    break;
  case 4:
  case 5:
  case 6:
  case 7:
  case 8:
  case 9:
  case 10:
  case 11:
    RecentFiles[static_cast<size_t>(key - 3)] = value;
    break;
  case 12:
  case 13:
  case 14:
  case 15:
    if (ReadInt(value, i)) {
      // The order of the pointers must follow the order of the keys "Links", "Oben", "Breite" and
      // "Hoehe", since key - 12 selects among them.
      int *f[] = {&MainWindowBounds.Left, &MainWindowBounds.Top, &MainWindowBounds.Width, &MainWindowBounds.Height};
      *f[key - 12] = i;
    }
    break;
  case 16:
  case 17:
  case 18:
  case 19:
    if (ReadInt(value, i)) {
      int *f[] = {&HistWinBounds.Left, &HistWinBounds.Top, &HistWinBounds.Width, &HistWinBounds.Height};
      *f[key - 16] = i;
    }
    break;
  case 20:
    SetOption(17, 0);
    break;
  case 21:
    // Any text other than ".fts" falls back to ".fit". Flag 9 is set along with the extension and
    // is not written under a key of its own.
    if (value == ".fts") {
      FitsExtension = ".fts";
      SetOption(9, 1);
    } else {
      FitsExtension = ".fit";
    }
    break;
  case 22:
    if (ReadInt(value, i) && i >= 0 && i <= 5)
      SetInterpolationMethod(i);
    break;
  case 23:
    SetOption(0, 0);
    break;
  case 24:
    if (ReadNumber(value, d))
      HistoMinPercent = d;
    break;
  case 25:
    if (ReadNumber(value, d))
      HistoMaxPercent = d;
    break;
  case 26:
    InfoPanelItemChecked = false;
    break;
  case 27:
    SetOption(1, 0);
    break;
  case 28:
    TextFontName = value;
    break;
  case 29:
    FontOptionsRead = true;
    if (ReadInt(value, i))
      FontOptions = i;
    break;
  case 30:
    if (ReadInt(value, i))
      TextColour = i;
    break;
  case 31:
    TextToolText = value;
    break;
  case 32:
    // Keeps the low four bits, so 18 becomes 2; ValueOf applies the same mask on writing.
    if (ReadInt(value, i))
      TextFontStyle = i & 15;
    break;
  case 33:
    SetOption(2, 1);
    break;
  case 34:
    SetOption(24, 1);
    break;
  case 35:
    SetOption(32, 0);
    break;
  case 36:
    SetOption(18, 0);
    break;
  case 37:
    // The first character alone decides, so the result is one digit: "12" is taken as 1.
    if (!value.empty() && IsDigit(value[0]))
      PngCompression = value[0] - '0';
    break;
  case 38:
    SetOption(10, 1);
    break;
  case 39:
    KeepFrequencyCurve = true;
    break;
  case 40:
    SetOption(11, 1);
    break;
  case 41:
    NNFolder = value;
    break;
  case 42:
    // A code outside this range has no entry in ZoomPercents, so the present setting stays.
    if (ReadInt(value, i) && i >= -3 && i <= 8)
      ZoomSetting = i;
    break;
  case 43:
    if (ReadInt(value, i))
      BlinkTime = i;
    break;
  case 44: // "RawWB" is kept for older files only
    break;
  // The flag has the opposite sense of its key: "Ja" leaves it at 0 and any other text sets it to
  // 1. ValueOf inverts it back.
  case 45:
    SetOption(3, 1);
    break;
  case 46:
    // Outside 0..100 the stamped text would come out inverted or overshooting.
    if (ReadInt(value, i))
      TextTransparency = ClampTextTransparency(i);
    break;
  case 47:
    SetOption(4, 1);
    break;
  case 48:
    SetOption(42, 0);
    break;
  case 49:
  case 50:
  case 51:
    // Keys 49 to 51 go to elements 1 to 3; the later keys 62 to 64 subtract 58 and so continue
    // with 4 to 6.
    LastFunctionNames[static_cast<size_t>(key - 48)] = value;
    break;
  case 52:
    // Other numbers would index past the algorithm list.
    if (ReadInt(value, i) && i >= -1 && i <= 5)
      DebayerAlgorithm = i;
    break;
  case 53:
    SetOption(40, 0);
    break;
  case 54:
    SetOption(25, 0);
    break;
  case 55:
    SetOption(41, 0);
    break;
  case 56:
    Fparam1Text = value;
    break;
  case 57:
    Fparam2Text = value;
    break;
  case 58:
    // Takes over the text alone. Its fields are unpacked by FinishSettingsAfterRead once the last
    // line is read; until then the variables hold their earlier values.
    Fparam3Text = value.substr(0, Fparam3MaxLength);
    break;
  case 59:
    PaletteFileName = value;
    break;
  case 60:
    HistWindowTransparent = true;
    break;
  case 61:
    if (ReadNumber(value, d))
      NetInitRandom = d;
    break;
  case 62:
  case 63:
  case 64:
    LastFunctionNames[static_cast<size_t>(key - 58)] = value;
    break;
  case 65:
    SetOption(5, 1);
    break;
  case 66:
    SetOption(34, 0);
    break;
  case 67:
    if (ReadInt(value, i))
      CropWidth = i;
    break;
  case 68:
    CropHeightText = value;
    break;
  case 69:
    if (ReadNumber(value, d))
      HotPixelSigma = d;
    break;
  case 70:
    if (ReadInt(value, i))
      TiffSaveFormat = i;
    break;
  case 71:
    if (ReadNumber(value, d))
      ResizeValue1 = d;
    break;
  case 72:
    if (ReadNumber(value, d))
      ResizeValue2 = d;
    break;
  default:
    break;
  }
}

// A settings file is a few kilobytes; anything this large is not one.
constexpr std::uintmax_t MaxSettingsFileSize = 16u << 20;

bool ReadWholeFile(const std::string &path, std::string &bytes) {
  std::error_code ec;
  // Refuses a missing path, a directory or a pipe before anything is opened. The error_code
  // overloads report a failure through their result instead of throwing.
  if (!fs::is_regular_file(path, ec))
    return false;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec || size > MaxSettingsFileSize)
    return false;
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  bytes.assign(static_cast<size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  // If the file became shorter after its size was taken, the unread rest is cut off; if it grew,
  // it is read up to the old size. A short read counts as success, because the return tests bad()
  // alone.
  bytes.resize(static_cast<size_t>(in.gcount()));
  return !in.bad();
}
} // namespace

// Works on top of the values in force. A default text is skipped, not assigned, so it does not
// undo an earlier change; ResetSettings has to run first when the variables may have been altered.
// If a key occurs on several lines, the last value that differs from the default wins.
void ApplySettingsLines(const std::vector<std::string> &lines) {
  for (const std::string &line : lines) {
    int key = -1;
    // Upper and lower case matter, and the first key in table order that the line begins with is
    // taken. A new key that begins with the text of another one would have to stand before it.
    for (int k = 0; k < SettingsKeyCount; ++k) {
      const std::string_view name = SettingsKeys[static_cast<size_t>(k)];
      if (line.compare(0, name.size(), name) == 0 && line.size() >= name.size()) {
        key = k;
        break;
      }
    }
    if (key < 0) {
      // Drops blank and very short lines, among them the single blank that BuildSettingsLines puts
      // at the end; kept as extra lines, they would grow by one with every read and save.
      if (CodePointCount(line) >= 4)
        ExtraSettingsLines.push_back(line);
      continue;
    }
    // The value follows the key, the colon and one blank.
    const size_t skip = SettingsKeys[static_cast<size_t>(key)].size() + 2;
    // For "Zoom: 3" skip is 4 + 2 = 6 and the value is "3". A line that ends at the colon gives an
    // empty value, which still differs from a default such as "Ja" and is applied.
    const std::string value = line.size() > skip ? line.substr(skip) : std::string();
    // Compares texts without regard to ASCII case, not numbers: "ja" is skipped like "Ja", while
    // "4" for "4.0" goes on to ApplyValue and yields the same number.
    if (UpperAscii(value) == UpperAscii(SettingsDefaults[static_cast<size_t>(key)]))
      continue;
    ApplyValue(key, value);
  }
}

bool ReadSettingsFile(const std::string &path) {
  std::string bytes;
  if (!ReadWholeFile(path, bytes))
    return false;
  // Files of older versions are Windows-1252; this version writes UTF-8.
  if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    bytes.erase(0, 3);
  // The test covers the whole file, so a single invalid byte makes all of it count as
  // Windows-1252. The byte order mark has to be gone by now, or the first line would not begin
  // with its key.
  const std::string text = IsValidUtf8(bytes) ? bytes : Cp1252ToUtf8(bytes);
  ApplySettingsLines(SplitLines(text));
  return true;
}

// Must follow the last ApplySettingsLines call: it derives variables from Fparam3Text, from the
// extra lines and from the interpolation method, which have their final values only then.
void FinishSettingsAfterRead() {
  TakeFparam3Fields();
  ApplyProgramInfoLines(ExtraSettingsLines);
  // ApplyValue lets a stored 5 through; here it is replaced by the default -1.
  if (DebayerAlgorithm == 5)
    DebayerAlgorithm = -1;
  // The settings dialog has no item for method 3; method 4 sits in its place.
  OptionFlags[16] =
      static_cast<std::uint8_t>(InterpolationMethod == MethodLanczos3 ? 3 : std::clamp(InterpolationMethod, 0, 5));
}

// ---- Writing ----

namespace {
// The two words are those used in SettingsDefaults; with another word for the default state,
// reading would take the value as changed and switch the setting over.
const char *JaNein(bool ja) {
  return ja ? "Ja" : "Nein";
}
bool Opt(int index) {
  return OptionFlags[static_cast<size_t>(index)] != 0;
}

// The value written for a key (0-based position in SettingsKeys).
std::string ValueOf(int key) {
  // The numbers are the same as in ApplyValue, and a text written here has to lead to the same
  // state there or be skipped there as the default.
  switch (key) {
  case 0:
    return std::to_string(FitsSaveFormat);
  case 1:
    return std::to_string(JpegQuality);
  case 2:
    return JaNein(HistogramItemChecked);
  case 3:
    return JaNein(FitsHeaderItemChecked);
  case 4:
  case 5:
  case 6:
  case 7:
  case 8:
  case 9:
  case 10:
  case 11:
    return RecentFiles[static_cast<size_t>(key - 3)];
  case 12:
    return std::to_string(MainWindowBounds.Left);
  case 13:
    return std::to_string(MainWindowBounds.Top);
  case 14:
    return std::to_string(MainWindowBounds.Width);
  case 15:
    return std::to_string(MainWindowBounds.Height);
  // The histogram window's width is kept as held, so that it opens at the same size.
  case 16:
    return std::to_string(HistWinBounds.Left);
  case 17:
    return std::to_string(HistWinBounds.Top);
  case 18:
    return std::to_string(HistWinBounds.Width);
  case 19:
    return std::to_string(HistWinBounds.Height);
  case 20:
    return JaNein(Opt(17));
  case 21:
    return FitsExtension;
  case 22:
    return std::to_string(InterpolationMethod);
  case 23:
    return JaNein(Opt(0));
  case 24:
    return FormatGeneral(HistoMinPercent);
  case 25:
    return FormatGeneral(HistoMaxPercent);
  case 26:
    return JaNein(InfoPanelItemChecked);
  case 27:
    return JaNein(Opt(1));
  case 28:
    return TextFontName;
  case 29:
    return std::to_string(FontOptions);
  case 30:
    return std::to_string(TextColour);
  case 31:
    return TextToolText;
  case 32:
    return std::to_string(TextFontStyle & 15);
  case 33:
    return JaNein(Opt(2));
  case 34:
    return JaNein(Opt(24));
  case 35:
    return JaNein(Opt(32));
  case 36:
    return JaNein(Opt(18));
  case 37:
    return std::to_string(PngCompression);
  case 38:
    return JaNein(Opt(10));
  case 39:
    return JaNein(KeepFrequencyCurve);
  case 40:
    return JaNein(Opt(11));
  case 41:
    return NNFolder;
  case 42:
    return std::to_string(ZoomSetting);
  case 43:
    return std::to_string(BlinkTime);
  // No variable stands behind this key. The constant equals the default text, so that reading
  // skips it.
  case 44:
    return "Kamera";
  case 45:
    // Inverted like the reading side: flag 3 at 0 is written as "Ja".
    return JaNein(!Opt(3));
  case 46:
    return std::to_string(TextTransparency);
  case 47:
    return JaNein(Opt(4));
  case 48:
    return JaNein(Opt(42));
  case 49:
  case 50:
  case 51:
    return LastFunctionNames[static_cast<size_t>(key - 48)];
  case 52:
    return std::to_string(DebayerAlgorithm);
  case 53:
    return JaNein(Opt(40));
  case 54:
    return JaNein(Opt(25));
  case 55:
    return JaNein(Opt(41));
  case 56:
    return Fparam1Text;
  case 57:
    return Fparam2Text;
  case 58:
    return Fparam3Text;
  case 59:
    return PaletteFileName;
  case 60:
    return JaNein(HistWindowTransparent);
  case 61:
    return FormatGeneral(NetInitRandom);
  case 62:
  case 63:
  case 64:
    return LastFunctionNames[static_cast<size_t>(key - 58)];
  case 65:
    // The value 1 alone is written as "Ja". Any other value, even a nonzero one, becomes "Nein",
    // which reading skips, so the flag then starts from its default 0.
    return JaNein(OptionFlags[5] == 1);
  case 66:
    return JaNein(Opt(34));
  case 67:
    return std::to_string(CropWidth);
  case 68:
    return CropHeightText;
  case 69:
    return FormatGeneral(HotPixelSigma);
  case 70:
    return std::to_string(TiffSaveFormat);
  case 71:
    return FormatGeneral(ResizeValue1);
  case 72:
    return FormatGeneral(ResizeValue2);
  default:
    return std::string();
  }
}

// A line break inside a value would split its line and turn the rest into a stray line.
std::string OneLine(std::string s) {
  // Each character is replaced on its own, so a CR LF pair becomes two blanks.
  std::replace(s.begin(), s.end(), '\r', ' ');
  std::replace(s.begin(), s.end(), '\n', ' ');
  return s;
}

} // namespace

std::vector<std::string> BuildSettingsLines() {
  // Comes before the loop because ValueOf returns Fparam3Text as it stands; otherwise changes to
  // the packed variables would be missing from the file. Building the lines therefore also updates
  // that global text.
  StoreFparam3Fields();
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(SettingsKeyCount) + ExtraSettingsLines.size() + 1);
  for (int k = 0; k < SettingsKeyCount; ++k)
    lines.push_back(std::string(SettingsKeys[static_cast<size_t>(k)]) + ": " + OneLine(ValueOf(k)));
  for (const std::string &extra : ExtraSettingsLines)
    lines.push_back(OneLine(extra));
  lines.emplace_back(" ");
  return lines;
}

namespace {
// Joins the lines with CR LF, the last one included. WriteSettingsFile and SaveSettings both take
// their text from here, so the two write the same content.
std::string SettingsText() {
  std::string text;
  for (const std::string &line : BuildSettingsLines()) {
    text += line;
    text += "\r\n";
  }
  return text;
}
} // namespace

bool WriteSettingsFile(const std::string &path) {
  return WriteFileReplacing(path, SettingsText(), true);
}

// ---- Location ----

std::string SettingsConfigDir() {
  const char *xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative path is ignored, as the XDG base directory rules ask, and HOME is tried next.
  if (xdg && xdg[0] == '/')
    return std::string(xdg) + "/quenlith";
  const char *home = std::getenv("HOME");
  if (home && home[0] != '\0')
    return std::string(home) + "/.config/quenlith";
  // With neither variable usable there is no directory; callers have to test for the empty string.
  return std::string();
}

std::string FindSettingsFile(const std::string &programDir) {
  return FindProgramFile(programDir, SettingsFileName);
}

bool LoadSettings(const std::string &programDir) {
  const std::string path = FindSettingsFile(programDir);
  const bool read = !path.empty() && ReadSettingsFile(path);
  // Runs even when no file was found or read, so that the unpacked and derived variables agree
  // with the values in force. The result tells whether a file was read, not whether its values
  // were accepted.
  FinishSettingsAfterRead();
  return read;
}

// SettingsText is built before the write starts, so Fparam3Text is brought up to date even if
// writing fails.
std::string SaveSettings(const std::string &programDir) {
  return WriteProgramFile(programDir, SettingsFileName, SettingsText());
}

} // namespace quenlith
