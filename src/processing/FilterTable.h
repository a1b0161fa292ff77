#pragma once
// The generic filter table: the 21 functions of the generic filter dialog with their
// sliders, check boxes and radio-group descriptions, the mapping of a knob position to a
// value and its text, the two settings strings that keep positions and check states
// between runs ("Fparam1" for functions 1..11, "Fparam2" for 12..21), and the translation
// of the captions from the language file.
//
// Positions are 0..1 with a resolution of 1/160; a settings string stores each slider as
// two upper-case hex digits of round(position * 160) and one flag digit per function.
#include <array>
#include <string>
#include <string_view>

namespace quenlith {

struct FTrackbar {
  std::string Caption; // empty: the function has no such slider
  float Position = 0.0f;
  float Minimum = 0.0f;
  float Maximum = 0.0f;
  bool Quadratic = false;
  bool Integer = false;
};

struct FCheckBox {
  std::string Caption; // empty: no such check box
  bool Checked = false;
};

// Carried for functions 9, 15 and 18; the dialog shows radio groups of its own.
struct FRadiogroup {
  std::string Caption;
  int ItemCount = 0;
  int ItemIndex = 0;
  std::array<std::string, 4> Items;
};

struct TFunktionDef {
  std::string Name;
  std::array<FTrackbar, 3> Trackbars;
  std::array<FCheckBox, 2> CheckBoxes;
  FRadiogroup RadioGroup;
  bool Manual = false; // computed only on "Berechnen"
};

inline constexpr int FilterFunctionCount = 21;
// The knob's resolution: positions are multiples of 1/TrackbarSteps when set by the mouse.
inline constexpr int TrackbarSteps = 160;

// Rows 1..21; row 0 is unused.
extern std::array<TFunktionDef, FilterFunctionCount + 1> FunktionDefTable;
// The row the dialog serves (1..21).
extern int CurrentFilterFunction;
// Captions were translated from the language file in this run.
extern bool FilterCaptionsTranslated;

inline bool IsFilterFunction(int n) {
  return n >= 1 && n <= FilterFunctionCount;
}
inline bool IsFilterSlider(int k) {
  return k >= 1 && k <= 3;
}

// The table with its initial values (positions, check states, German captions).
void ResetFunktionDefTable();

// The slider's value: minimum + position (or position squared) * range, in extended
// precision, as a 32-bit float; function 14's first slider snaps to a median window size.
// 0 for a function or slider number out of range.
float GetTrackbarValue(int n, int k);
// The median window size nearest below v + 1 of 5, 9, 13, 21, 29, 37, 45, 57, 69.
int SnapMedianPixelCount(double v);
// Digits after the point of a value text: 0 from 100, 1 from 10, else 2.
int GetTrackbarDecimals(double v);
// The value as the dialog shows it: integer sliders rounded half to even, others with at
// most three significant digits ("1.50", "15.0", "100").
std::string GetTrackbarValueText(int n, int k);

// ---- Settings strings ----
inline constexpr std::size_t Fparam1Length = 77; // functions 1..11
inline constexpr std::size_t Fparam2Length = 70; // functions 12..21
// The seven-character groups of functions first..last from the table.
std::string FilterPresetGroups(int first, int last);
// Reads groups of functions first..last from text (the flag digit, then the three pairs of
// each function) and stops silently at the first character that is no hex digit.
void ReadFilterPresetGroups(std::string_view text, int first, int last);
// "Fparam1" and "Fparam2" into the table; a text not longer than 76 (69) characters is
// ignored as a whole.
void RestoreFilterPresets(std::string_view fparam1, std::string_view fparam2);
// The table's positions and check states as "Fparam1" and "Fparam2".
void StoreFilterPresets(std::string &fparam1, std::string &fparam2);

// Replaces the captions by the language file's texts (section 7 and a few special cases).
// Does nothing without a language file or when done before in this run.
void TranslateFilterCaptions();

} // namespace quenlith
