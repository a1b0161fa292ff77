/*
 * Bakes a slot's display levels and gamma into its pixel values, then resets the levels to
 * 0..maxValue so that the stretch is not applied twice.
 */
#include "formats/TiffJpegInterim.h"

#include "core/NoData.h"
#include "core/Slots.h"
#include "display/DisplaySettings.h"

#include <algorithm>
#include <cmath>

namespace quenlith::interim {

bool ApplyDisplayCurveToData(int slot, double maxValue) {
  if (slot < 1 || !IsUsedSlot(slot) || !(maxValue > 0))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  for (int p = 1; p <= std::min(img.PlaneCount, 3); ++p) {
    const TChannelLevels &c = ds.Channels[static_cast<std::size_t>(ds.SeparateChannel == 0 ? 0 : p - 1)];
    const double span = std::max(static_cast<double>(c.White) - c.Black, 0.001);
    // The floor of 0.2 on gamma keeps the exponent at 5 or less.
    const double e = c.Gamma > 0 ? 1.0 / std::max(c.Gamma, 0.2f) : 1.0;
    for (float &v : img.Planes[static_cast<std::size_t>(p)]) {
      if (!IsValid(v))
        continue;
      const double u = (v - c.Black) / span;
      // Only u between 0 and 1 is bent, so pow never gets a negative base: black 100, white 300,
      // gamma 2 take 150 to u = 0.25, then 0.5 x maxValue.
      v = static_cast<float>(maxValue * (u <= 0 ? u : (u >= 1 ? u : std::pow(u, e))));
    }
  }
  for (TChannelLevels &c : ds.Channels) {
    c.Black = 0.0f;
    c.White = static_cast<float>(maxValue);
    c.Gamma = 1.0f;
  }
  UpdateMinMax(slot);
  return true;
}

const std::uint32_t *OwnPaletteEntries() {
  return nullptr;
}

} // namespace quenlith::interim
