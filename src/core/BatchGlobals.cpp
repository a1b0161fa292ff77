/*
 * Holds the shared state of batch runs, picture marks and blink positions as plain globals with
 * their start values, and fills the blink positions from the slots that have windows.
 */
#include "core/BatchGlobals.h"

#include "core/Slots.h"

namespace quenlith {

bool BatchRunning = false;
bool BatchStop = false;
TWindowPosition BatchWindowPosition{};
bool BatchPlacementFlag = false;
bool BatchPlanetMode = false;
std::string BatchEdgePercentText = "30.0";
bool BatchStacksWithMarks = false;

bool MultiShapeMode = false;
bool MarkersChanged = false;
std::vector<std::uint16_t> MultiShapeOrder;
std::array<std::vector<TShapePoint>, 51> MultiShapePoints;
std::array<std::vector<int>, 51> MultiShapeFlags;
std::array<std::vector<std::uint8_t>, 51> MultiShapeLocated;

bool MultifocusMode = false;
std::array<int, BlinkPositionCount> BlinkSlots = [] {
  std::array<int, BlinkPositionCount> a{};
  a.fill(-1);
  return a;
}();
std::array<bool, BlinkPositionCount> BlinkShown{};

void PrepareBlinkPositions(int activeSlot) {
  BlinkSlots.fill(-1);
  BlinkShown.fill(false);
  BlinkSlots[0] = activeSlot;
  int windows = 0, other = -1;
  for (int s = 1; s <= SlotLimit; ++s)
    if (SlotHasWindow[static_cast<size_t>(s)]) {
      ++windows;
      if (s != activeSlot)
        other = s;
    }
  // With windows in slots 2 and 5 and activeSlot 5, other ends as 2; with three windows only the
  // first position is filled.
  if (windows == 2)
    BlinkSlots[1] = other;
}

} // namespace quenlith
