#pragma once
// Pictures between the clipboard and the slots: a picture on the clipboard becomes a new
// image; an image window's picture goes out as a bitmap.
#include "display/Raster.h"

namespace quenlith {

// True when the clipboard holds a picture.
bool ClipboardHasPicture();

// The clipboard picture into the first free slot, named "ClpBrd0.bmp" made derived, with
// its window shown. Returns the slot, or -1 when no slot is free or the clipboard holds no
// picture (nothing changes then).
int PasteClipboardImage();

// The picture onto the clipboard as a bitmap. False for an empty picture.
bool CopyPictureToClipboard(const Raster &picture);

} // namespace quenlith
