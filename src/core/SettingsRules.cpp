/*
 * Turns text typed into the settings dialog's eight edit fields into the global settings and back,
 * and maps radio items and option bytes to stored values. A text goes through SettingsFieldValue,
 * which parses it and clamps it by the field's rule; ApplySettingsFieldText then stores the result
 * in the matching global of core/Settings.h. Nothing is kept here besides constant tables, so a
 * change is in force as soon as the global is set.
 */
#include "core/SettingsRules.h"

#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/Settings.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quenlith {

namespace {
// Looked up by position, not by the Field member: entry n must describe the field whose enum value
// is n + 1, or a field gets another one's range.
constexpr std::array<TSettingsFieldRule, 8> Rules = {{
    {SettingsField::JpegQuality, true, 1, 100},
    {SettingsField::PngCompression, true, 0, 9},
    {SettingsField::HistoMinPercent, false, 0, 50},
    {SettingsField::HistoMaxPercent, false, 51, 100},
    {SettingsField::NetInitRandom, false, 0, 99},
    {SettingsField::AutoFilterSigma, false, 0.1, 15.9},
    {SettingsField::FFTOuterMargin, true, 0, 99},
    {SettingsField::HotPixelSigma, false, 1, 19},
}};

// Enum values start at 1, so HotPixelSigma (8) gives index 7; a value outside the enum falls to
// the first or last rule instead of reading past the table.
size_t IndexOf(SettingsField field) {
  const int i = static_cast<int>(field) - 1;
  return static_cast<size_t>(std::clamp(i, 0, static_cast<int>(Rules.size()) - 1));
}
} // namespace

const TSettingsFieldRule &SettingsFieldRule(SettingsField field) {
  return Rules[IndexOf(field)];
}

double SettingsFieldValue(SettingsField field, std::string_view text, double current) {
  const TSettingsFieldRule &rule = SettingsFieldRule(field);
  double v = current;
  if (rule.IsInteger) {
    v = StrToIntDef(text, 0);
  } else {
    double read = 0;
    // Infinities and NaN would only be clamped into a value nobody typed.
    if (TryStrToFloatAnySep(text, read) && std::isfinite(read))
      v = read;
  }
  // std::clamp would pass a NaN through, since its comparisons are false; one can still arrive
  // here through current.
  if (std::isnan(v))
    v = rule.Min;
  return std::clamp(v, rule.Min, rule.Max);
}

double CurrentSettingsFieldValue(SettingsField field) {
  switch (field) {
  case SettingsField::JpegQuality:
    return JpegQuality;
  case SettingsField::PngCompression:
    return PngCompression;
  case SettingsField::HistoMinPercent:
    return HistoMinPercent;
  case SettingsField::HistoMaxPercent:
    return HistoMaxPercent;
  case SettingsField::NetInitRandom:
    return NetInitRandom;
  case SettingsField::AutoFilterSigma:
    return AutoFilterSigma;
  case SettingsField::FFTOuterMargin:
    return FFTOuterMargin;
  case SettingsField::HotPixelSigma:
    return HotPixelSigma;
  }
  return 0;
}

void ApplySettingsFieldText(SettingsField field, std::string_view text) {
  const double v = SettingsFieldValue(field, text, CurrentSettingsFieldValue(field));
  const int i = static_cast<int>(v); // integer fields hold whole numbers already
  switch (field) {
  case SettingsField::JpegQuality:
    JpegQuality = i;
    break;
  case SettingsField::PngCompression:
    PngCompression = i;
    break;
  case SettingsField::HistoMinPercent:
    HistoMinPercent = v;
    break;
  case SettingsField::HistoMaxPercent:
    HistoMaxPercent = v;
    break;
  case SettingsField::NetInitRandom:
    NetInitRandom = v;
    break;
  case SettingsField::AutoFilterSigma:
    AutoFilterSigma = v;
    break;
  case SettingsField::FFTOuterMargin:
    FFTOuterMargin = i;
    break;
  case SettingsField::HotPixelSigma:
    HotPixelSigma = v;
    break;
  }
}

std::string SettingsFieldText(SettingsField field) {
  const double v = CurrentSettingsFieldValue(field);
  switch (field) {
  case SettingsField::NetInitRandom:
    return v == 1.0 ? "1.0" : FormatGeneral(v);
  case SettingsField::AutoFilterSigma:
    return v == 2.0 ? "2.0" : FormatGeneral(v);
  case SettingsField::HotPixelSigma:
    return v == 4.0 ? "4.0" : FormatGeneral(v);
  default:
    break;
  }
  return SettingsFieldRule(field).IsInteger ? std::to_string(static_cast<int>(v)) : FormatGeneral(v);
}

// Methods 3 and 4 share item 3, so method 3 shown in the dialog and stored back becomes 4.
int InterpolationItemOfMethod(int method) {
  return method < 4 ? std::max(method, 0) : std::min(method, MethodCount - 1) - 1;
}

// Item 3 gives method 4 and item 4 gives 5; a negative item gives method 0.
int MethodOfInterpolationItem(int item) {
  item = std::clamp(item, 0, 4);
  return item < 3 ? item : item + 1;
}

// An unlisted value such as 8 lands on item 2 and comes back from FitsFormatOfItem as 16.
int FitsFormatItem(int fitsSaveFormat) {
  if (fitsSaveFormat == -32)
    return 0;
  return fitsSaveFormat == 32 ? 1 : 2;
}

int FitsFormatOfItem(int item) {
  static constexpr int Formats[] = {-32, 32, 16};
  return Formats[std::clamp(item, 0, 2)];
}

int FitsExtensionItem(const std::string &extension) {
  return extension == ".fts" ? 1 : 0;
}

std::string FitsExtensionOfItem(int item) {
  return item == 1 ? ".fts" : ".fit";
}

int JpegQualityFromAnswer(std::string_view answer) {
  return std::clamp(StrToIntDef(answer, 0), 1, 100);
}

int SetOptionByTag(int tag, int value) {
  const int index = OptionIndexForTag(tag);
  // The clamp comes before the narrowing cast: 300 is stored as 255, where the bare cast would
  // wrap it to 44.
  if (index >= 0)
    OptionFlags[static_cast<size_t>(index)] = static_cast<std::uint8_t>(std::clamp(value, 0, 255));
  return index;
}

} // namespace quenlith
