#pragma once
// BMP files. The reader takes the Windows and OS/2 headers (12, 40, 52, 56, 64, 108 and 124
// bytes), 1-, 4- and 8-bit palette pictures (uncompressed or RLE8), 16- and 32-bit pictures
// (plain or with bit-field masks) and 24-bit ones, stored bottom-up or top-down. Palette
// pictures arrive as Indexed8 with the file's palette (entries the file does not have are
// black), the others as Rgb24; row 0 is the top row. Every size, offset and palette count is
// checked against the file in 64-bit arithmetic before anything is allocated (an RLE8
// picture may not have more pixels than its stream's runs can write, 255 per two bytes,
// unless it is small); a corrupt, truncated or unsupported file gives false and leaves the
// picture as it was.
// The writer stores Indexed8 pictures as 8-bit with their palette and Rgb24 and Rgbx32 as
// 24-bit, bottom-up and uncompressed; 16-bit pictures are refused.
#include "display/Raster.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

bool DecodeBmp(const std::uint8_t *data, std::size_t size, Raster &picture);
bool ReadBmpFile(const std::string &fileName, Raster &picture);
// The reader of ".BMP" files: the picture through BitmapToSlot (colour not forced). A file
// that cannot be read shows one message and leaves the slot as it was.
bool ReadBmp(int slot, const std::string &fileName);

bool EncodeBmp(const Raster &picture, std::vector<std::uint8_t> &file);
// Writes under a temporary name beside the target and renames it over the target when complete.
bool WriteBmp(const Raster &picture, const std::string &fileName);

} // namespace quenlith
