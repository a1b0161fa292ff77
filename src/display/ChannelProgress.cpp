/*
 * Turns a filter's position within one channel into a percentage for the whole job and passes it,
 * with a label, to the image window. ShowChannelProgress combines the percent and label functions,
 * which can also be called alone, and then lets pending events run. The percentage depends on
 * shared state, the region's rows and the slot's work channels, so these should stay the same
 * during a run or the bar will jump.
 */
#include "display/ChannelProgress.h"

#include "core/PlaneNames.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

// Clamped before the conversion: a NaN or absurd position must not reach the integer.
int RoundPercent(double v) {
  // Tested separately because std::clamp passes NaN through.
  if (std::isnan(v))
    return 0;
  return static_cast<int>(std::nearbyint(std::clamp(v, -1e6, 1e6)));
}

bool WindowOf(int slot) {
  return slot >= 1 && IsSlotNumber(slot) && SlotHasWindow[static_cast<size_t>(slot)];
}

} // namespace

int ChannelProgressPercent(int slot, int channel, bool regionRows, float position, bool fixedThirds, bool isPercent,
                           bool singleChannel) {
  if (channel < 1 || channel > 3 || slot < 1 || !IsUsedSlot(slot))
    return 0;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  const double v = position, y0 = RegionY0, y1 = RegionY1, h = img.Height;
  if (isPercent)
    return RoundPercent(v);
  if (h < 1)
    return 0;
  if (!img.IsColor || singleChannel) {
    // The small addend keeps the divisor above zero for a region of one row. Rows 100..199 at
    // position 199 give 99.99, rounded to 100.
    if (regionRows)
      return RoundPercent((v - y0) * 100.0 / (y1 - y0 + 0.01));
    // The integer division truncates, so row 999 of 1000 shows 99.
    return RoundPercent(100.0 * v) / static_cast<int>(h);
  }
  if (fixedThirds) {
    if (regionRows)
      return RoundPercent((v - y0) * 33.3 / (y1 - y0 + 0.1) + (channel - 1) * 33.3);
    // Channel 2 at row 50 of 100 gives 16.65 + 33.3, rounded to 50.
    return RoundPercent(v * 33.3 / h + (channel - 1) * 33.3);
  }
  // n counts the channels being worked on and k those up to the current one. If only 1 and 3 are
  // worked on, channel 3 has k = 2 and n = 2, so it starts at 50 and stands at 75 halfway down.
  int n = 0, k = 0;
  for (int p = FirstWorkChannel(slot); p <= 3; NextWorkChannel(slot, p)) {
    ++n;
    if (p <= channel)
      ++k;
  }
  // Without work channels the divisions below would be by zero.
  if (n < 1)
    return 0;
  if (regionRows)
    return RoundPercent((k - 1) * 100.0 / n + (v - y0) * 100.0 / (n * (y1 - y0 + 0.01)));
  return RoundPercent((k - 1) * 100.0 / n + 100.0 * v / (h * n));
}

std::string ChannelProgressLabel(int slot, int channel, bool singleChannel, const std::string &caption) {
  // The slot is tested first, so SlotImage is not indexed with an unused number.
  if (!IsUsedSlot(slot) || !SlotImage[static_cast<size_t>(slot)].IsColor || singleChannel || channel < 1 || channel > 3)
    return caption;
  const bool yuv = SlotImage[static_cast<size_t>(slot)].ColorModel == 1;
  return caption + " " + (yuv ? YuvPlaneLetters : PlaneColourNames)[static_cast<size_t>(channel - 1)];
}

void ShowChannelProgress(int slot, int windowSlot, int channel, float position, bool regionRows, bool fixedThirds,
                         bool isPercent, bool singleChannel, const std::string &caption) {
  if (WindowOf(windowSlot)) {
    // The four-argument calls go to another overload, not back into this function. Channel 0 with
    // HiddenProgress hides the display.
    if (channel < 1 || channel > 3 || slot < 1)
      ShowChannelProgress(windowSlot, 0, HiddenProgress, std::string());
    else
      ShowChannelProgress(
          windowSlot, channel,
          ChannelProgressPercent(slot, channel, regionRows, position, fixedThirds, isPercent, singleChannel),
          ChannelProgressLabel(slot, channel, singleChannel, caption));
  }
  ProcessPendingEvents();
}

// Unlike ShowChannelProgress, this does not process pending events.
void HideChannelProgress(int windowSlot) {
  if (WindowOf(windowSlot))
    ShowChannelProgress(windowSlot, 0, HiddenProgress, std::string());
}

} // namespace quenlith
