/*
 * Holds the display records of the slots; a copy assigns the whole record, then sets Dirty, and
 * skips equal or out-of-range slots.
 */
#include "display/DisplaySettings.h"

#include <cstddef>

using std::size_t;

namespace quenlith {

std::array<TDisplaySettings, 51> DisplaySettings{};

void CopyDisplaySettings(int srcSlot, int dstSlot) {
  if (srcSlot < 0 || srcSlot > 50 || dstSlot < 0 || dstSlot > 50 || srcSlot == dstSlot)
    return;
  DisplaySettings[static_cast<size_t>(dstSlot)] = DisplaySettings[static_cast<size_t>(srcSlot)];
  DisplaySettings[static_cast<size_t>(dstSlot)].Dirty = true;
}

} // namespace quenlith
