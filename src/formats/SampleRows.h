#pragma once
// Rows of plain binary samples - PPM files and user RAW dumps - into float planes: one or
// three interleaved channels of 8-bit or 16-bit unsigned samples (16-bit in either byte
// order), read straight from the file by every core, each band of rows with its own read.
#include "core/PlaneScan.h"
#include "formats/InFile.h"

#include <cstddef>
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
// floats, already allocated; rows from `rows` on are left alone), in bands on every core,
// each band reading its rows (pread) in pieces that stay in the cache while they are
// converted. differs receives whether any pixel has unequal channels (false for one
// channel). counts, when given (started with one plane a channel and the top sample
// 255 or 65535), gets how often each sample occurs and the rows from `rows` on as values
// without data. The vector kernel when UseSSE2 and no plain path is forced. False when a
// read fails.
bool ReadSampleRows(const InFile &file, const TSampleLayout &layout, int rows, float *const planes[3], bool &differs,
                    TIntegerCounts *counts = nullptr);

// Rows 0..rows - 1 of samples already in memory (layout.RowBytes() apart from src) into
// plane rows firstRow.. firstRow + rows - 1, on every core as ReadSampleRows converts them;
// counts, when given, gets their samples (no missing rows). True when a pixel of three
// channels has unequal samples.
bool ConvertSampleBlock(const std::uint8_t *src, const TSampleLayout &layout, int firstRow, int rows,
                        float *const planes[3], TIntegerCounts *counts);

// One row: count pixels of the layout's samples from src into the planes, element offset
// on; true when a pixel of three channels has unequal samples. counts[c] (each may be
// null) gets one more at each sample of channel c (index = the sample, 0..255 or
// 0..65535). The vector kernel does whole vectors and hands the rest of the row to the
// plain one; both give the same floats, flag and counts.
bool ConvertSampleRowPlain(const std::uint8_t *src, const TSampleLayout &layout, int count, float *const planes[3],
                           std::size_t offset, std::uint32_t *const counts[3]);
bool ConvertSampleRowSse(const std::uint8_t *src, const TSampleLayout &layout, int count, float *const planes[3],
                         std::size_t offset, std::uint32_t *const counts[3]);

} // namespace quenlith
