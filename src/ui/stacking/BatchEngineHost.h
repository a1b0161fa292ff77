#pragma once
// The batch engine's host in the user interface: image windows, the status window, the
// video reader (FFmpeg layer) and the step editor's option box for the engine's ticks.
namespace quenlith {

// Installs the host into BatchEngine() and the engine's start into the batch dialog's
// hand-over (BatchRunHooks).
void InstallBatchEngineHost();

} // namespace quenlith
