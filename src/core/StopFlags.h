#pragma once
// The program-wide stop flags. AbortRequested and StopRequested are both set by Esc in the
// main and image windows, the stop buttons and shutdown; long loops poll AbortRequested,
// neural training and filtering and the batch engine also StopRequested. OperationFinished
// is false while a long operation runs; OperationRunning is set while a tool dialog holds
// the busy lock on its source and result windows. Set and cleared on the user-interface
// thread; worker threads only read them.
#include <atomic>

namespace quenlith {

extern std::atomic<bool> AbortRequested;
extern std::atomic<bool> StopRequested;
extern std::atomic<bool> OperationFinished;
extern std::atomic<bool> OperationRunning;

} // namespace quenlith
