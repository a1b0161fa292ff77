#pragma once
// Rows of plain binary samples - PPM files and user RAW dumps - into float planes: one or
// three interleaved channels of 8-bit or 16-bit unsigned samples (16-bit in either byte
// order), read straight from the file by every core, each band of rows with its own read.
#include "formats/InFile.h"

#include <cstdint>

namespace quenlith {

struct TSampleLayout {
  int Width = 0;
  int Height = 0;
  int Channels = 1;         // 1 or 3 (R, G, B interleaved)
  int BytesPerSample = 1;   // 1 or 2
  bool BigEndian = false;   // 16-bit samples stored high byte first
  std::uint64_t Offset = 0; // where row 0 begins in the file
  std::uint64_t RowBytes() const {
    return static_cast<std::uint64_t>(Width) * static_cast<std::uint64_t>(Channels) *
           static_cast<std::uint64_t>(BytesPerSample);
  }
};

// Reads rows 0..rows - 1 of the layout into planes[0..Channels - 1] (each Width x Height
// floats, already allocated; rows from `rows` on are left alone). differs receives whether
// any pixel has unequal channels (false for one channel). False when a read fails.
bool ReadSampleRows(const InFile &file, const TSampleLayout &layout, int rows, float *const planes[3], bool &differs);

// One row: count pixels of the layout's samples from src into the planes; true when a
// pixel of three channels has unequal samples.
bool ConvertSampleRow(const std::uint8_t *src, const TSampleLayout &layout, int count, float *const planes[3],
                      std::size_t offset);

} // namespace quenlith
