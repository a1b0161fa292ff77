#pragma once
// JPEG files through libjpeg(-turbo): decoding at full or half size into an 8-bit picture,
// the loader's JPEG road with its EXIF cards, the date search of ScanFileDate, and
// encoding of an 8-bit picture at a quality (saving and the save dialog's size estimate).
//
// libjpeg reports errors by a jump out of one small function that holds no C++ objects;
// it never ends the program and never prints. A file that ends before its last scan is
// refused, not padded with grey.
#include "display/Raster.h"

#include <cstdint>
#include <string>
#include <vector>

struct jpeg_decompress_struct;

namespace quenlith {

// The fewest bytes of data a JPEG of the header's size needs (the header read, nothing
// decoded): every 8 x 8 block of every component costs at least one bit with Huffman
// coding (two in practice: the DC difference and the end of block). Arithmetic coding
// packs a flat picture into far less, so it is allowed one byte per 16384 blocks. A file
// smaller than this claims a picture it cannot hold and is refused before anything is
// allocated.
std::uint64_t JpegLeastDataBytes(const jpeg_decompress_struct &cinfo);
// What libjpeg may allocate itself for one decode (its coefficient buffers of progressive
// files): the memory still available; nothing when that is unknown.
void LimitJpegMemory(jpeg_decompress_struct &cinfo);

// Above this many KB of float planes the loader asks whether to load at half size.
inline constexpr std::int64_t JpegHalfSizeQuestionKB = 500000;

struct TJpegInfo {
  int Width = 0; // of the file
  int Height = 0;
  int Components = 0; // 1 grey, 3 colour, 4 CMYK
};

// The size and components of a JPEG held in memory; false when it is no readable JPEG.
bool ReadJpegInfo(const std::uint8_t *data, std::size_t size, TJpegInfo &info);

// Decodes a JPEG held in memory: grey files into Indexed8 with the grey palette, others
// into Rgb24; halfSize decodes at scale 1/2 (sizes rounded up). False with libjpeg's
// message in error when the data do not decode in full. A picture that already has the
// result's size and format is decoded over without new memory.
bool DecodeJpeg(const std::uint8_t *data, std::size_t size, bool halfSize, Raster &picture, std::string &error);
// The same for a file.
bool DecodeJpegFile(const std::string &fileName, bool halfSize, Raster &picture, std::string &error);

// The loader's JPEG road: the half-size question for pictures of more than
// JpegHalfSizeQuestionKB of planes (Yes half, No full, Cancel ends the load), decoding,
// the file size into SourceFileSize, the slot filled through BitmapToSlot, and the EXIF
// cards (DATE-OBS/TIME-OBS, INSTRUME, EXPTIME, SHUTTER, ISO, Aperture, AUTHOR).
// observationDate receives the date the loader's date step uses (-1 when none). A file
// that does not decode is handed to the camera-RAW reader. False when cancelled or when
// nothing could load the file (the slot is then free).
bool LoadJpegFile(int slot, const std::string &fileName, double &observationDate);

// fileSize := the file's size; for files of more than 1050 bytes the first 1024 bytes are
// searched for a text "yyyy:mm:dd hh:mm:ss" between zero bytes, which becomes dateTime
// (-1 when none). False when the file cannot be opened or holds no such date.
bool ScanFileDate(const std::string &fileName, double &dateTime, std::int64_t &fileSize);

// Encodes an 8-bit picture (Indexed8 through its palette, Rgb24, Rgbx32) as a baseline
// JPEG of quality 1..100 (clamped); greyscale writes one component (an Indexed8 picture's
// indices pass through its palette's red channel). False for 16-bit pictures or an empty one.
bool EncodeJpeg(const Raster &picture, int quality, bool greyscale, std::vector<std::uint8_t> &out);
// Encodes and writes through a temporary file beside the target; false (with a message
// naming the file) when it cannot be written.
bool WriteJpegFile(const Raster &picture, int quality, bool greyscale, const std::string &fileName);
// Whole kilobytes of the picture shown in an image window as a JPEG of this quality:
// greyscale for an 8-bit picture shown with a grey palette (paletteMode below 3). -1 when
// the picture cannot be encoded.
int EstimateJpegSize(const Raster &picture, int paletteMode, int quality);
// The same for the picture of the slot's image window and the slot's palette.
int EstimateJpegSize(int slot, int quality);

} // namespace quenlith
