#pragma once
// The tool dialogs that compute SourceSlot into ResultSlot with a live preview (the wavelet
// filter, and later the frequency filter and the deconvolution window). While one of them
// shows, a colour-model or layer change of its source or result made through the main tool
// bar keeps the two images in one model and layer set and tells the dialog, which enables its
// "&Berechnen" (the generic filter dialog has its own rule in TFilterRun).
//
// A dialog registers itself once, when it is made; the entry ends with the dialog.
#include <functional>

class QWidget;

namespace quenlith {

// Called with mode 1 (colour model) or 2 (worked-on layers) after the pair was brought in
// line; the dialog enables its "&Berechnen" (and may redo its own reference data).
using LivePreviewChanged = std::function<void(int mode)>;

// Registers the dialog of a tool-window number (replacing an earlier one of that number).
void RegisterLivePreviewDialog(int formNumber, QWidget *dialog, LivePreviewChanged changed);
// True when a registered dialog exists and is visible.
bool LivePreviewDialogVisible();
// The tool bar changed the colour model (mode 1) or the worked-on layers (mode 2) of a colour
// image in slot (mode 0: only the buttons were brought up to date). While a registered dialog
// shows and no generic filter dialog does (it keeps the pair in line itself): a change of the
// source is carried to the result and the other way round. When slot is the source or the
// result and mode > 0, every visible registered dialog is told.
void LivePreviewColourSpaceChanged(int slot, int mode, bool genericFilterVisible);

} // namespace quenlith
