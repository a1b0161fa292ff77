#pragma once
// The batch engine's host in the user interface: image windows, the status window, the
// video reader (FFmpeg layer) and the step editor's option box for the engine's ticks.
#include "display/Raster.h"

#include <QString>

namespace quenlith {

// Installs the host into BatchEngine() and the engine's start into the batch dialog's
// hand-over (BatchRunHooks).
void InstallBatchEngineHost();

// Draws a note in white onto a window picture: font height 15 x scale pixels, its top left
// corner 110 x scale left of and 8 x scale above the centre, scale being picture pixels per
// shown pixel. False when nothing could be drawn.
bool DrawPictureNote(Raster &picture, const QString &text, double scale);

} // namespace quenlith
