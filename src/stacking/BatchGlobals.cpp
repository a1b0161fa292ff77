/*
 * Defines the batch run's shared state, with flags off and position zero.
 */
#include "stacking/BatchGlobals.h"

namespace quenlith {

bool BatchRunning = false;
bool BatchStop = false;
TWindowPosition BatchWindowPosition{};
bool BatchPlacementFlag = false;

} // namespace quenlith
