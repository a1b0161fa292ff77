#pragma once
// PNG files through libpng. The reader takes every bit depth and colour type: grey (1..16
// bits) arrives as Indexed8 with the grey palette or as Grey16, RGB as Rgb24 or Rgb48,
// palette pictures as Indexed8 with the file's palette (missing entries black); the alpha
// channel of grey-alpha and RGBA pictures is kept in Alpha (the high byte of 16-bit alpha);
// palette and colour-key transparency (tRNS) are ignored. 16-bit samples keep their full
// value. The image size is checked against the file (deflate cannot shrink more than about
// 1032:1) and against memory before anything is allocated; any libpng error - a corrupt,
// truncated or unsupported file - gives false and leaves the picture as it was.
// The writer stores 8-bit pictures only: Indexed8 as grey when its palette is the grey ramp,
// else as a palette picture; Rgb24 and Rgbx32 as RGB; alpha is not written.
#include "display/Raster.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlith {

struct PngWriteOptions {
  int Compression = 5;     // "PNG Kompression" 0..9 (values outside are limited)
  bool Interlaced = false; // "PNG interlaced"
};

bool DecodePng(const std::uint8_t *data, std::size_t size, Raster &picture);
bool ReadPngFile(const std::string &fileName, Raster &picture);
// The reader of ".PNG" files: the picture through BitmapToSlot (colour not forced). A file
// that cannot be read shows one message and leaves the slot as it was.
bool ReadPng(int slot, const std::string &fileName);

// All five row filters are allowed. Writes under a temporary name beside the target and
// renames it over the target when complete.
bool WritePng(const Raster &picture, const std::string &fileName, const PngWriteOptions &options);

} // namespace quenlith
