/*
 * Converts colour slots between RGB and YUV in place, after checking that the slot is in use,
 * coloured and in the expected model. A conversion runs one of two pixel kernels chosen by UseSSE,
 * then flips ColorModel and brings palette, channel settings, histogram, header card and undo
 * frames into line. The toggle, pair and match functions go through the two conversion functions
 * and so inherit those checks.
 */
#include "core/ColourModels.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"

#include <cstddef>

namespace quenlith {

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

bool IsColourSlot(int slot) {
  return slot >= 1 && IsUsedSlot(slot) && Img(slot).IsColor;
}

// The three planes of a colour slot; false when they do not all hold the same count.
bool ColourPlanes(int slot, float *&p1, float *&p2, float *&p3, std::size_t &count) {
  FIT &img = Img(slot);
  count = img.Planes[3].size();
  // The kernels index all three planes with one count, so a shorter plane would be overrun; an
  // empty image is refused too.
  if (count == 0 || img.Planes[1].size() != count || img.Planes[2].size() != count)
    return false;
  p1 = img.Planes[1].data();
  p2 = img.Planes[2].data();
  p3 = img.Planes[3].data();
  return true;
}

// The header side of a conversion: the CTYPE3 card follows the model and the history
// names the conversion; the slot's undo frames no longer fit its planes.
void NoteConversion(int slot, const char *historyText) {
  // The callers set ColorModel before this, because the card is derived from the slot alone.
  UpdateCtype3Card(slot);
  AddHistory(slot, historyText, 0);
  DropUndoFrames(slot);
}

} // namespace

void RgbToYuvPlain(float *p1, float *p2, float *p3, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    // The inputs are copied first because the planes are overwritten in place. R 100, G 50, B 0
    // gives Y 59.25, U about -29.2 and V about 35.7.
    const float r = p1[i], g = p2[i], b = p3[i];
    if (r > NoDataLimit && g > NoDataLimit && b > NoDataLimit) {
      const float y = YuvKr * r + YuvKg * g + YuvKb * b;
      p1[i] = y;
      p2[i] = YuvKu * (b - y);
      p3[i] = YuvKv * (r - y);
    } else {
      p1[i] = p2[i] = p3[i] = NoData;
    }
  }
}

void YuvToRgbPlain(float *p1, float *p2, float *p3, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float y = p1[i], u = p2[i], v = p3[i];
    if (y > NoDataLimit && u > NoDataLimit && v > NoDataLimit) {
      // Y 59.25, U -29.21 and V 35.74 lead back to about 100, 50 and 0.
      p1[i] = y + YuvVtoR * v;
      p2[i] = y - YuvVtoG * v - YuvUtoG * u;
      p3[i] = y + YuvUtoB * u;
    } else {
      p1[i] = p2[i] = p3[i] = NoData;
    }
  }
}

bool IsYuvImage(int slot) {
  return IsUsedSlot(slot) && Img(slot).IsColor && Img(slot).ColorModel == 1;
}

bool ColorModelsDiffer(int slotA, int slotB) {
  return IsUsedSlot(slotA) && IsUsedSlot(slotB) && Img(slotA).IsColor && Img(slotB).IsColor &&
         Img(slotA).ColorModel != Img(slotB).ColorModel;
}

bool RgbToYuv(int slot) {
  if (!IsColourSlot(slot) || Img(slot).ColorModel != 0)
    return false;
  float *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  std::size_t count = 0;
  if (!ColourPlanes(slot, p1, p2, p3, count))
    return false;
  const TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  // The question comes before any pixel changes, and only when the channels really differ, so a
  // refusal leaves the slot as it was.
  if (ds.SeparateChannel != 0 && !DisplayChannelsEqual(slot) &&
      YesNoCancelBox("Bestätigung", "Die separaten Histogramm Einstellungen gehen verloren, weiter machen?") !=
          DialogAnswer::Yes)
    return false;

  if (UseSSE)
    RgbToYuvSse(p1, p2, p3, count);
  else
    RgbToYuvPlain(p1, p2, p3, count);
  Img(slot).ColorModel = 1;
  DisplaySettings[static_cast<std::size_t>(slot)].PaletteMode = PaletteYuv;
  DropSeparateChannelSettings(slot);
  ComputeHistogram(slot, false, true);
  NoteConversion(slot, "RGBtoYUV");
  return true;
}

bool YuvToRgb(int slot) {
  if (!IsColourSlot(slot) || Img(slot).ColorModel != 1)
    return false;
  float *p1 = nullptr, *p2 = nullptr, *p3 = nullptr;
  std::size_t count = 0;
  if (!ColourPlanes(slot, p1, p2, p3, count))
    return false;
  if (UseSSE)
    YuvToRgbSse(p1, p2, p3, count);
  else
    YuvToRgbPlain(p1, p2, p3, count);
  Img(slot).ColorModel = 0;
  DisplaySettings[static_cast<std::size_t>(slot)].PaletteMode = PaletteRgb;
  // The first channel's settings go to all three here, without the question the other direction
  // asks.
  CopyDisplayChannelSettings(slot);
  ComputeHistogram(slot, false, true);
  NoteConversion(slot, "YUVtoRGB");
  return true;
}

void ToggleColorModel(int slot) {
  if (!IsColourSlot(slot))
    return;
  if (Img(slot).ColorModel == 1)
    YuvToRgb(slot);
  else
    RgbToYuv(slot);
}

void ConvertPairToRgb(int slotA, int slotB) {
  YuvToRgb(slotA);
  YuvToRgb(slotB);
}

void MatchColorModel(int refSlot, int slot) {
  // Only slot is converted, never refSlot. A match towards YUV can bring up the question of
  // RgbToYuv, and a refusal leaves the models different.
  if (ColorModelsDiffer(refSlot, slot))
    ToggleColorModel(slot);
}

} // namespace quenlith
