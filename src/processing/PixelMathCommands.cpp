#include "processing/PixelMathCommands.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/PlaneNames.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "processing/PixelMath.h"

#include <cmath>
#include <optional>

namespace quenlith {

TPixelMathEntries PixelMathEntries;

namespace {

bool IsColourSlot(int slot) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return img.IsColor && img.PlaneCount == 3;
}

// One number through the input box: nullopt when cancelled; a text that is not a number
// throws ConversionError. text receives what was typed.
std::optional<double> AskNumber(const std::string &caption, const std::string &prompt, double shown,
                                std::string &text) {
  text = FormatGeneral(shown);
  if (!InputBoxAnswer(caption, prompt, text))
    return std::nullopt;
  return StrToFloatAnySep(text);
}

// The values of a per-channel command: one for a grey image (used for all three planes),
// three for a colour image. Fills the history suffix; false when cancelled.
template <class T>
bool AskChannelValues(int slot, const std::string &caption, const std::string &greyPrompt, bool prefixPrompt,
                      std::array<T, 3> &remembered, std::array<double, 3> &values, std::string &history) {
  std::string text;
  if (!IsColourSlot(slot)) {
    const auto v = AskNumber(caption, greyPrompt, static_cast<double>(remembered[0]), text);
    if (!v)
      return false;
    values = {*v, *v, *v};
    remembered[0] = static_cast<T>(*v);
    history = " " + text;
    return true;
  }
  std::array<T, 3> entered = remembered;
  history.clear();
  for (int k = 0; k < 3; ++k) {
    const std::string channel = ChannelPrompt(slot, k);
    const std::string prompt = prefixPrompt ? channel + "\n" + greyPrompt : channel;
    const auto v = AskNumber(caption, prompt, static_cast<double>(remembered[static_cast<size_t>(k)]), text);
    if (!v)
      return false;
    values[static_cast<size_t>(k)] = *v;
    entered[static_cast<size_t>(k)] = static_cast<T>(*v);
    history += " " + channel + text;
  }
  remembered = entered;
  return true;
}

void ConversionMessage(const ConversionError &e) {
  MessageDialog(e.what(), DialogKind::Error);
}

// Shows a finished result and hands the source and result slots back.
void FinishResult(int result) {
  ShowImageWindow(result);
  SourceSlot = -1;
  ResultSlot = -1;
}

// The copy of the active image and its region (the source window's first mark), or -1.
int CopyActiveImage() {
  if (!DuplicateActiveImage()) {
    if (ResultSlot > 0 && !SlotUsed[static_cast<size_t>(ResultSlot)])
      ResultSlot = -1;
    return -1;
  }
  RegionFromMarkers(SourceSlot, 1, false);
  return ResultSlot;
}

void DropResult(int result) {
  FreeSlot(result);
  SourceSlot = -1;
  ResultSlot = -1;
}

} // namespace

std::string ChannelPrompt(int slot, int k) {
  if (IsYuvImage(slot))
    return YuvPlaneLetters[static_cast<size_t>(k)] + ":";
  return PlaneColourNames[static_cast<size_t>(k)] + ":";
}

bool AddValueCommand(const std::string &caption) {
  const int slot = ActiveSlot();
  if (slot <= 0)
    return false;
  RegionFromMarkers(slot, 1, false);
  std::array<double, 3> values{};
  std::string history;
  try {
    if (!AskChannelValues(slot, caption, GetLangText(9 + (7 << 8), "Wert") + ":", false, PixelMathEntries.Add, values,
                          history))
      return false;
  } catch (const ConversionError &e) {
    ConversionMessage(e);
    return false;
  }
  const float first = static_cast<float>(values[0]);
  AddValueInRect(slot, first, static_cast<float>(values[1]), static_cast<float>(values[2]));
  if (!SlotMarks[static_cast<size_t>(slot)].Shape1Visible)
    for (TChannelLevels &c : DisplaySettings[static_cast<size_t>(slot)].Channels) {
      c.Black += first;
      c.White += first;
    }
  ComputeHistogram(slot, false, true);
  AddHistory(slot, caption + history, 1);
  DropUndoFrames(slot);
  RefreshHistogramWindow();
  RedrawImage(slot);
  return true;
}

bool MultiplyCommand(const std::string &caption, bool divide) {
  const int result = CopyActiveImage();
  if (result <= 0)
    return false;
  const std::string prompt =
      divide ? GetLangText(2313, "Divisor (Fließkomma):") : GetLangText(2057, "Faktor (Fließkomma):");
  std::array<double, 3> values{};
  std::string history;
  bool ok = false;
  try {
    ok = AskChannelValues(result, caption, prompt, true, divide ? PixelMathEntries.Divide : PixelMathEntries.Multiply,
                          values, history);
  } catch (const ConversionError &) {
    ok = false;
  }
  if (!ok) {
    DropResult(result);
    return false;
  }
  if (divide)
    for (double &v : values)
      v = 1.0 / v; // 1/0 is infinite and clamped to the factor limit
  MultiplyValueInRect(result, values[0], values[1], values[2]);
  ComputeHistogram(result, true, true);
  AutoLevels(result, false);
  AddHistory(result, caption + history, 1);
  FinishResult(result);
  return true;
}

bool ClampCommand(const std::string &caption, bool above) {
  if (ActiveSlot() <= 0)
    return false;
  std::string text;
  float limit = 0.0f;
  try {
    const auto v =
        above ? AskNumber(caption, GetLangText(14601, "(größere Werte -> Wert)"), PixelMathEntries.Upper, text)
              : AskNumber(caption, GetLangText(14345, "(kleinere Werte -> Wert)"), PixelMathEntries.Lower, text);
    if (!v)
      return false;
    limit = static_cast<float>(*v);
  } catch (const ConversionError &e) {
    ConversionMessage(e);
    return false;
  }
  (above ? PixelMathEntries.Upper : PixelMathEntries.Lower) = limit;
  const int result = CopyActiveImage();
  if (result <= 0)
    return false;
  if (above)
    ClampAbove(result, limit);
  else
    ClampBelow(result, limit);
  ComputeHistogram(result, true, true);
  AddHistory(result, caption + " " + text, 1);
  FinishResult(result);
  return true;
}

bool FormulaCommand(const std::string &caption, TPixelFormula formula) {
  const int result = CopyActiveImage();
  if (result <= 0)
    return false;
  TChannelLevels &levels = DisplaySettings[static_cast<size_t>(result)].Channels[0];
  switch (formula) {
  case TPixelFormula::Logarithm:
    LogarithmImage(result);
    ComputeHistogram(result, true, true);
    AutoLevels(result, false);
    break;
  case TPixelFormula::SquareRoot:
    SquareRootImage(result);
    if (levels.Black > 0.0f)
      levels.Black = std::sqrt(levels.Black);
    if (levels.White > 0.0f)
      levels.White = std::sqrt(levels.White);
    ComputeHistogram(result, false, true);
    break;
  case TPixelFormula::Square: {
    SquareImage(result);
    // The squares of the level interval: a black point below 0 under a white point above
    // it maps to 0, so that black stays below white.
    const float b = levels.Black, w = levels.White;
    levels.Black = (b < 0.0f && w > 0.0f) ? 0.0f : std::min(b * b, w * w);
    levels.White = std::max(b * b, w * w);
    ComputeHistogram(result, false, true);
    break;
  }
  case TPixelFormula::Round:
    RoundImage(result);
    ComputeHistogram(result, false, true);
    break;
  }
  AddHistory(result, caption, 0);
  FinishResult(result);
  return true;
}

bool MoveTowardsZeroCommand(const std::string &caption) {
  if (ActiveSlot() <= 0)
    return false;
  std::string text = "1.0";
  if (!InputBoxAnswer("Pixelwert nach 0 verschieben", "Um Wieviel:", text))
    return false;
  float amount = 0.0f;
  try {
    amount = static_cast<float>(StrToFloatAnySep(text));
  } catch (const ConversionError &e) {
    ConversionMessage(e);
    return false;
  }
  const int result = CopyActiveImage();
  if (result <= 0)
    return false;
  MoveTowardsZero(result, amount);
  AddHistory(result, caption, 0);
  ComputeHistogram(result, true, true);
  AutoLevels(result, false);
  FinishResult(result);
  return true;
}

int PsfTestImageCommand() {
  std::string text = "2.5";
  if (!InputBoxAnswer(GetLangText(519, "Radius"), "(<=50)", text))
    text = "2.5";
  double radius = 0.0;
  try {
    radius = StrToFloatAnySep(text);
  } catch (const ConversionError &e) {
    ConversionMessage(e);
    return -1;
  }
  const int slot = MakePsfTestImage(radius);
  if (slot > 0)
    ShowImageWindow(slot);
  return slot;
}

bool InvertCommand() {
  const int slot = ActiveSlot();
  if (slot <= 0)
    return false;
  RegionFromMarkers(slot, 1, false);
  InvertImage(slot);
  ComputeHistogram(slot, false, true);
  DropUndoFrames(slot);
  RefreshHistogramWindow();
  RedrawImage(slot);
  return true;
}

} // namespace quenlith
