/*
 * Defines the four shared flags in their idle state: nothing requested, nothing running.
 */
#include "core/StopFlags.h"

namespace quenlith {

std::atomic<bool> AbortRequested{false};
std::atomic<bool> StopRequested{false};
std::atomic<bool> OperationFinished{true};
std::atomic<bool> OperationRunning{false};

} // namespace quenlith
