#include "core/BatchGlobals.h"

namespace quenlith {

bool BatchRunning = false;
bool BatchStop = false;
TWindowPosition BatchWindowPosition{};
bool BatchPlacementFlag = false;

bool MultiShapeMode = false;
bool MarkersChanged = false;
std::vector<std::uint16_t> MultiShapeOrder;
std::array<std::vector<TShapePoint>, 51> MultiShapePoints;
std::array<std::vector<int>, 51> MultiShapeFlags;

} // namespace quenlith
