#pragma once
// The rules of the settings dialog "Einstellungen": how its edit fields turn text into the
// settings in force, how its radio groups map to the settings, and the JPEG quality asked
// by the key short cut. The dialog reads its controls and calls these; nothing here knows
// a widget.
//
// Integer fields read a text that is not an integer (blanks trimmed) as 0; number fields
// accept "," or "." and keep their previous value when the text is not a finite number.
// Every value is then clamped to its field's range.
#include <string>
#include <string_view>

namespace quenlith {

// The eight edit fields, in the dialog's numbering (Edit1 .. Edit8).
enum class SettingsField {
  JpegQuality = 1, // integer 1..100
  PngCompression,  // integer 0..9
  HistoMinPercent, // number 0..50
  HistoMaxPercent, // number 51..100
  NetInitRandom,   // number 0..99
  AutoFilterSigma, // number 0.1..15.9
  FFTOuterMargin,  // integer 0..99
  HotPixelSigma,   // number 1..19
};

struct TSettingsFieldRule {
  SettingsField Field;
  bool IsInteger;
  double Min;
  double Max;
};
// One rule per field, in field order.
const TSettingsFieldRule &SettingsFieldRule(SettingsField field);

// The value a field takes from text, given the value it holds now.
double SettingsFieldValue(SettingsField field, std::string_view text, double current);
// The setting in force for the field.
double CurrentSettingsFieldValue(SettingsField field);
// Applies text to the field's setting (integer fields store an integer).
void ApplySettingsFieldText(SettingsField field, std::string_view text);
// The text the field shows when the dialog is first filled. NetInitRandom 1.0,
// AutoFilterSigma 2.0 and HotPixelSigma 4.0 keep the design texts "1.0", "2.0", "4.0".
std::string SettingsFieldText(SettingsField field);

// ---- Radio groups ----
// "Interpolation bei Rotation und Verschiebung:" lists five methods; method 3 has no item
// and shows as "Lanczos3" (item 3). Items 0..4 give the methods 0, 1, 2, 4, 5.
int InterpolationItemOfMethod(int method);
int MethodOfInterpolationItem(int item);
// "FITS Dateien speichern mit:": -32 item 0, 32 item 1, anything else item 2, and back.
int FitsFormatItem(int fitsSaveFormat);
int FitsFormatOfItem(int item);
// "Dateiendung:": ".fts" item 1, else item 0; item 1 gives ".fts", others ".fit".
int FitsExtensionItem(const std::string &extension);
std::string FitsExtensionOfItem(int item);

// The answer of the JPEG quality short cut: an integer (0 when it is not one) held in 1..100.
int JpegQualityFromAnswer(std::string_view answer);

// The option byte of a settings-dialog control's Tag set to value (nothing for a Tag that
// names no byte). Returns the byte index, -1 when none.
int SetOptionByTag(int tag, int value);

} // namespace quenlith
