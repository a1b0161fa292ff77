/*
 * Keeps one table row for each filter function and turns knob positions into values, display text
 * and settings strings. Constant tables fill the rows before main runs. After that, restoring
 * presets changes only positions and check states, and translating changes only captions. Values
 * are not stored: they are computed from position, range and curve on each request, so a changed
 * position shows at the next call. Function and slider numbers count from 1, while the constant
 * tables and the trackbar arrays count from 0.
 */
#include "processing/FilterTable.h"

#include "core/Language.h"
#include "core/NumberText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quenlith {

// Must stay defined above TableInitialised: objects of one source file are initialised in the
// order of their definitions, and that initialiser writes into these rows.
std::array<TFunktionDef, FilterFunctionCount + 1> FunktionDefTable;
int CurrentFilterFunction = 1;
bool FilterCaptionsTranslated = false;

namespace {

struct SliderInit {
  int N, K;
  const char *Caption;
  float Min, Max;
  bool Q, I;
  // The knob position from 0 to 1, not the value. Function 4's Radius at 0.5 with Q set stands for
  // 1 + 0.25 * 9 = 3.25.
  float Position;
};

// Each line names its own target, so the order of lines is free. A slider without a line keeps an
// empty caption, which marks it as absent.
constexpr SliderInit Sliders[] = {
    {1, 1, "Stärke", 0, 100, false, false, 0},
    {2, 1, "Vertikal", -10, 10, false, false, 0.5f},
    {2, 2, "Horizontal", -10, 10, false, false, 0.5f},
    {3, 1, "Radius", 0.5f, 10, true, false, 0.23f},
    {3, 2, "Schwelle", 0, 100, true, false, 0},
    {3, 3, "Stärke", 0, 500, false, true, 0.1f},
    {4, 1, "Schwelle", 0, 100, false, false, 0.15f},
    {4, 2, "Radius", 1, 10, true, false, 0.5f},
    {4, 3, "Gauss -> Cauchy", 0, 100, false, false, 0.25f},
    {5, 1, "Radius", 0.5f, 100, true, false, 0.1f},
    {5, 2, "Stärke in %", 0, 100, false, false, 1},
    {6, 1, "Radius", 1, 60, false, false, 0.5f},
    {6, 2, "Stärke", 0, 100, false, false, 1},
    {7, 1, "Stärke", 0, 400, false, true, 0.25f},
    {8, 1, "Radius", 0.2f, 5, false, false, 0.25f},
    {8, 2, "Untere Schwelle", 0.01f, 5, true, false, 0.444f},
    {8, 3, "Sterne ausblenden", 0, 100, false, false, 0.1f},
    {9, 1, "Stärke", 0, 2, false, false, 0.5f},
    {9, 2, "Iterationen", 1, 30, false, true, 0.5f},
    {10, 1, "Radius", 0.5f, 20, true, false, 0.2375f},
    {10, 2, "Iterationen", 1, 40, false, true, 0.5f},
    {10, 3, "Stärke", 0, 400, false, true, 0.25f},
    {11, 1, "Stärke", 0, 400, false, true, 0.25f},
    {12, 1, "Schwelle", 0, 100, false, false, 0.25f},
    {12, 2, "Radius", 0.5f, 20, true, false, 0.50625f},
    {13, 1, "Horizontal", -4, 4, false, false, 0.5f},
    {13, 2, "Vertikal", -4, 4, false, false, 0.5f},
    {14, 1, "Pixelanzahl", 5, 69, false, true, 0},
    {14, 2, "Gewichtung Mitte", 1, 60, false, true, 0},
    {15, 1, "Richtwert", 0, 100, false, false, 0.5f},
    {16, 1, "Radius in Pixel", 0, 10, false, false, 0.4f},
    {16, 2, "Drehung in Grad", 0, 30, false, false, 0.5f},
    {17, 1, "Skalierung", 0.26f, 4, true, false, 0.44375f},
    {18, 1, "Gain", 1, 5, true, false, 0.2f},
    {18, 2, "Offset %", 0, 50, false, false, 0.2f},
    {19, 1, "Helligkeit", -90, 90, false, false, 0.5f},
    {19, 2, "Kontrast", 0.25f, 5, true, false, 0.4f},
    {19, 3, "Farbsättigung", 0, 200, false, false, 0.5f},
    {20, 1, "Radius", 1, 5, false, true, 0.1875f},
    {20, 2, "Such-Umgebung", 2, 12, false, true, 0.5f},
    {20, 3, "Stärke", 0, 200, false, true, 0.5f},
    {21, 1, "Horizontale Breite", 1, 80, false, true, 0.03125f},
    {21, 2, "Schwelle", 0, 4, true, false, 0.5f},
};

struct FunctionInit {
  const char *Name;
  bool Manual;
  const char *Check1;
  bool Checked1;
  const char *Check2;
  bool Checked2;
};

// Function n stands at index n - 1, so the order of lines is the function numbering that the
// settings strings rely on.
constexpr FunctionInit Functions[FilterFunctionCount] = {
    {"Unsmear", false, "", false, "", false},
    {"Hintergrund ebnen", false, "", false, "", false},
    {"Gauss schärfen", true, "", false, "", false},
    {"Rauschfilter", true, "", false, "", false},
    {"Gauss glätten", true, "", false, "", false},
    {"Unscharfe Maskierung", true, "", false, "", false},
    {"Farbsättigung", false, "Kein Gamma", false, "", false},
    {"Sternradius verkleinern", true, "Nur horizontal", false, "", false},
    {"PSF schärfen", true, "Schwarzschwelle", true, "Umgebungsschwelle", false},
    {"Iteratives Gauss schärfen", true, "Schwarzschwelle", true, "", false},
    {"Funk11 frei", false, "", false, "", false},
    {"Farbrauschen filtern", true, "", false, "", false},
    {"Deinterlace", false, "", false, "", false},
    {"Medianfilter", true, "", false, "", false},
    {"Zeilen gleichhell", false, "", false, "", false},
    {"Larson Sekanina", true, "Winkel glätten (langsam)", false, "", false},
    {"Universeller NN-Filter", true, "", false, "", false},
    {"Farbhöfe verringern", false, "", false, "", false},
    {"CIELAB Helligkeit + Kontrast", false, "", false, "", false},
    {"NLM Rauschfilter", true, "Glatte Verläufe", false, "", false},
    {"Strichspur zurückrechnen", true, "", false, "", false},
};

// Language section 7 entries of the slider captions (0 keeps the caption).
constexpr std::uint8_t CaptionEntries[FilterFunctionCount][3] = {
    {1, 0, 0},  {5, 4, 0}, {2, 3, 33}, {3, 2, 0},  {2, 1, 0},   {2, 1, 0},  {1, 0, 0},
    {2, 6, 15}, {1, 7, 0}, {2, 7, 33}, {2, 0, 0},  {3, 2, 0},   {4, 5, 0},  {11, 34, 0},
    {14, 0, 0}, {2, 8, 0}, {30, 0, 0}, {9, 10, 0}, {12, 13, 0}, {2, 2, 33}, {11, 3, 0},
};

// Packs a text number with the section in the lowest byte and the entry in the next one: entry 4
// gives 0x407.
constexpr std::uint32_t Section7(int entry) {
  return 7u | (static_cast<std::uint32_t>(entry) << 8);
}

constexpr char HexChars[] = "0123456789ABCDEF";

// Menu texts mark their access key with an ampersand, which does not belong in a slider caption.
std::string RemoveAmpersands(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
  return s;
}

} // namespace

void ResetFunktionDefTable() {
  for (int n = 1; n <= FilterFunctionCount; ++n) {
    const FunctionInit &f = Functions[n - 1];
    TFunktionDef &d = FunktionDefTable[static_cast<std::size_t>(n)];
    // Clears the whole row first, so sliders, check boxes and radio groups from earlier use are
    // gone. The slider and radio group assignments must therefore come after this loop.
    d = TFunktionDef{};
    d.Name = f.Name;
    d.Manual = f.Manual;
    d.CheckBoxes[0] = {f.Check1, f.Checked1};
    d.CheckBoxes[1] = {f.Check2, f.Checked2};
  }
  FunktionDefTable[0] = TFunktionDef{};
  for (const SliderInit &s : Sliders)
    FunktionDefTable[static_cast<std::size_t>(s.N)].Trackbars[static_cast<std::size_t>(s.K - 1)] = {
        s.Caption, s.Position, s.Min, s.Max, s.Q, s.I};
  FunktionDefTable[9].RadioGroup = {"Funktion:", 2, 0, {"Lin", "Sqr", "", ""}};
  FunktionDefTable[15].RadioGroup = {"Funktion:", 2, 0, {"Absolut", "Relativ", "", ""}};
  FunktionDefTable[18].RadioGroup = {"Farbe der Höfe", 6, 0, {"Rot", "Grün", "Blau", "Gelb"}};
  CurrentFilterFunction = 1;
  // The captions are German again, so the next TranslateFilterCaptions call has to be let through.
  FilterCaptionsTranslated = false;
}

namespace {
// Filled before main runs, so that the settings can be read into it at start-up.
const bool TableInitialised = (ResetFunktionDefTable(), true);
} // namespace

// Three step widths cover the range: 4 below 15, 8 up to 46 and 12 above. For example 10 gives 4 *
// 2 + 1 = 9, 20 gives 8 * 2 + 5 = 21, and 50 gives 12 * 4 + 9 = 57. Inputs under 3 would yield 1
// or less and are raised to 5.
int SnapMedianPixelCount(double v) {
  const double t = v + 1.0;
  int r;
  if (v > 46.0)
    r = 12 * SafeTruncToInt(t / 12.0, -1000000, 1000000) + 9;
  else if (v >= 15.0)
    r = 8 * SafeTruncToInt(t / 8.0, -1000000, 1000000) + 5;
  else
    r = 4 * SafeTruncToInt(t / 4.0, -1000000, 1000000) + 1;
  return std::clamp(r, 5, 69);
}

float GetTrackbarValue(int n, int k) {
  if (!IsFilterFunction(n) || !IsFilterSlider(k))
    return 0.0f;
  const FTrackbar &t = FunktionDefTable[static_cast<std::size_t>(n)].Trackbars[static_cast<std::size_t>(k - 1)];
  long double p = t.Position;
  // Squaring gives small values more of the knob's travel. Function 3's Radius at 0.23 becomes 0.5
  // + 0.0529 * 9.5, about 1.0.
  if (t.Quadratic)
    p *= p;
  const long double v = static_cast<long double>(t.Minimum) + p * (static_cast<long double>(t.Maximum) - t.Minimum);
  const float result = static_cast<float>(v);
  // Snapping happens here, so the computed value and the displayed text agree on the same window
  // size.
  if (n == 14 && k == 1)
    return static_cast<float>(SnapMedianPixelCount(result));
  return result;
}

int GetTrackbarDecimals(double v) {
  // The magnitude decides, so -45 and 45 both get one decimal.
  const double a = std::fabs(v);
  if (a >= 100.0)
    return 0;
  if (a >= 10.0)
    return 1;
  return 2;
}

std::string GetTrackbarValueText(int n, int k) {
  if (!IsFilterFunction(n) || !IsFilterSlider(k))
    return "0";
  const FTrackbar &t = FunktionDefTable[static_cast<std::size_t>(n)].Trackbars[static_cast<std::size_t>(k - 1)];
  double v = GetTrackbarValue(n, k);
  // The logarithm and the rounding below need a finite number.
  if (!std::isfinite(v))
    v = 0.0;
  if (t.Integer)
    return std::to_string(SafeRoundToInt(v, -2000000000, 2000000000));
  const int decimals = GetTrackbarDecimals(v);
  // Three significant digits: from 1000 on the last integer digits are rounded away too.
  const double a = std::fabs(v);
  if (a >= 1000.0) {
    // The scale is the place value of the third digit: 1234 gives 10, so 123.4 is rounded to 123
    // and shown as 1230.
    const double scale = std::pow(10.0, std::floor(std::log10(a)) - 2.0);
    v = RoundHalfEven(v / scale) * scale;
  }
  std::string s = FormatFixed(v, decimals);
  // A value that rounds to zero shows without a sign.
  if (s.front() == '-' && s.find_first_not_of("-0.") == std::string::npos)
    s.erase(0, 1);
  return s;
}

// Each function gives three hex pairs and a flag digit. Function 9 in its initial state gives
// "5050001": two knobs at 80 of 160 steps, no third slider, first box checked. The range is not
// checked here, so first and last must lie within 1..21.
std::string FilterPresetGroups(int first, int last) {
  std::string s;
  for (int n = first; n <= last; ++n) {
    const TFunktionDef &d = FunktionDefTable[static_cast<std::size_t>(n)];
    for (const FTrackbar &t : d.Trackbars) {
      // An absent slider still writes 00, which keeps every group seven characters long.
      int steps = 0;
      // The upper bound 255 keeps the number within two hex digits. Rounding to steps loses finer
      // positions: 0.444 is stored as 71 and comes back as 0.44375.
      if (!t.Caption.empty())
        steps = SafeRoundToInt(static_cast<double>(t.Position) * TrackbarSteps, 0, 255);
      s += HexChars[steps >> 4];
      s += HexChars[steps & 15];
    }
    // Bit 0 is the first check box and bit 1 the second, so the digit runs from 0 to 3.
    s += HexChars[(d.CheckBoxes[0].Checked ? 1 : 0) + (d.CheckBoxes[1].Checked ? 2 : 0)];
  }
  return s;
}

void ReadFilterPresetGroups(std::string_view text, int first, int last) {
  for (int n = first; n <= last; ++n) {
    // Offsets count from the first requested function, so function 12 starts at character 0 of its
    // own string.
    const std::size_t base = static_cast<std::size_t>(n - first) * 7;
    if (base + 7 > text.size())
      return;
    TFunktionDef &d = FunktionDefTable[static_cast<std::size_t>(n)];
    // The flag digit is tested before anything is written, so a bad one leaves this row untouched.
    // A bad slider pair found later leaves the check states and the earlier sliders of the row
    // already changed. Either way the following functions keep their values.
    const int flags = HexDigitValue(text[base + 6]);
    if (flags < 0)
      return;
    d.CheckBoxes[0].Checked = (flags & 1) != 0;
    d.CheckBoxes[1].Checked = (flags & 2) != 0;
    for (std::size_t k = 0; k < 3; ++k) {
      const int hi = HexDigitValue(text[base + 2 * k]);
      const int lo = HexDigitValue(text[base + 2 * k + 1]);
      if (hi < 0 || lo < 0)
        return;
      // A hand-edited pair above A0 would put the knob beyond its track.
      d.Trackbars[k].Position = std::min(1.0f, static_cast<float>(hi * 16 + lo) / TrackbarSteps);
    }
  }
}

// The strings are handled independently: if one is too short, its functions keep their current
// state while the other is still read. The function ranges must match those in StoreFilterPresets
// and the lengths, 11 * 7 and 10 * 7.
void RestoreFilterPresets(std::string_view fparam1, std::string_view fparam2) {
  if (fparam1.size() >= Fparam1Length)
    ReadFilterPresetGroups(fparam1.substr(0, Fparam1Length), 1, 11);
  if (fparam2.size() >= Fparam2Length)
    ReadFilterPresetGroups(fparam2.substr(0, Fparam2Length), 12, 21);
}

void StoreFilterPresets(std::string &fparam1, std::string &fparam2) {
  fparam1 = FilterPresetGroups(1, 11);
  fparam2 = FilterPresetGroups(12, 21);
}

void TranslateFilterCaptions() {
  if (!LangActive || FilterCaptionsTranslated)
    return;
  // Set before the work starts; a second run would append another " 2" to a caption below.
  FilterCaptionsTranslated = true;
  for (int n = 1; n <= FilterFunctionCount; ++n)
    for (int k = 0; k < 3; ++k) {
      const int e = CaptionEntries[n - 1][k];
      if (e == 0)
        continue;
      // An empty result keeps the caption already in the table.
      std::string text = LookupLangText(Section7(e));
      if (!text.empty())
        FunktionDefTable[static_cast<std::size_t>(n)].Trackbars[static_cast<std::size_t>(k)].Caption = std::move(text);
    }
  // Both the first and second slider of function 20 use entry 2, so the suffix tells them apart.
  FunktionDefTable[20].Trackbars[1].Caption += " 2";
  FunktionDefTable[20].CheckBoxes[0].Caption = LookupLangText(Section7(35));
  // Four numbers packed one per byte from the lowest up, 1, 2, 9, 2, which makes 0x02090201. This
  // slider has 0 in CaptionEntries because its text comes from here.
  constexpr std::uint32_t mainMenuSaturation = 1u | (2u << 8) | (9u << 16) | (2u << 24);
  FunktionDefTable[19].Trackbars[2].Caption = RemoveAmpersands(LookupLangText(mainMenuSaturation));
  FunktionDefTable[16].CheckBoxes[0].Caption = LookupLangText(Section7(36));
  FunktionDefTable[8].CheckBoxes[0].Caption = LookupLangText(Section7(16));
  FunktionDefTable[10].CheckBoxes[0].Caption = LookupLangText(Section7(18));
  FunktionDefTable[9].CheckBoxes[0].Caption = LookupLangText(Section7(18));
  FunktionDefTable[9].CheckBoxes[1].Caption = LookupLangText(Section7(19));
  FunktionDefTable[7].CheckBoxes[0].Caption = "No gamma";
}

} // namespace quenlith
