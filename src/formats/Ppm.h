#pragma once
// Binary PPM and PGM files (types P6 and P5), as capture programs write them: the magic,
// a line end, the width, a blank and the height, a line end, the maximum value and one
// line end, then the samples (one byte each when the maximum is below 256, else two,
// high byte first; P6 interleaves R, G, B). Comments and the ASCII types P2/P3 are not
// read. Values keep the file's range (0..255 or 0..65535).
//
// A P6 file whose pixels are all grey becomes a one-plane image. A file that ends after a
// whole row has its missing rows marked as without data; one that ends inside a row or
// before its first row, and any header that cannot be read (bad numbers, width or height
// outside 1..32767, a maximum outside 1..65535), shows "Der Header konnte nicht erkannt
// werden!" and the file's name. Sizes are checked against memory before anything is
// allocated.
#include "display/Raster.h"

#include <string>

namespace quenlith {

inline constexpr int PpmMaxSide = 32767;

// Reads the file into the slot. False without a message when it cannot be opened.
bool ReadPpm(int slot, const std::string &fileName);

// The open dialog's preview: at most 280 x 186 pixels (small files are enlarged), Rgb24
// for P6, Indexed8 with the grey palette for P5, the high byte of 16-bit samples.
// PreviewSourceWidth/Height (formats/Fits.h) take the file's size. False, with no
// message, for anything that cannot be read.
bool ReadPpmThumbnail(Raster &bitmap, const std::string &fileName);

} // namespace quenlith
