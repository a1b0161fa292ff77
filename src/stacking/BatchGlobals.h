#pragma once
// State of the batch engine that the image store and the shell read.

namespace quenlith {

struct TWindowPosition {
  int Left = 0;
  int Top = 0;
};

// True while a batch run is active; other parts then suppress dialogs and redraws.
extern bool BatchRunning;
// Stop the batch run after the current step.
extern bool BatchStop;
// Where the next image window of a batch run is placed.
extern TWindowPosition BatchWindowPosition;
// While set, new windows are not moved to BatchWindowPosition even during a batch run.
extern bool BatchPlacementFlag;

} // namespace quenlith
