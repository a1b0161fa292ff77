#pragma once
// The batch engine's state as the program starts: slots free, no step or input list, no
// shift list, the shell's hooks and options at their defaults, FITS results in float.
#include "batch/BatchControl.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

namespace quenlith::testing_support {

inline void ResetBatchEngineState() {
  ResetAllSlots();
  ResetBatchList();
  ResetBatchControl();
  ResetBatchTimerHooks();
  ResetShellHooks();
  ShiftListLoaded = false;
  ShiftListCount = 0;
  StackFileCount = 0;
  DriftMeasureRun = false;
  FitsSaveFormat = -32;
  OptionFlags = DefaultOptionFlags;
}

} // namespace quenlith::testing_support
