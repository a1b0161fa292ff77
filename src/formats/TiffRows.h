#pragma once
// Row kernels of the TIFF writer: plane values mapped onto the samples of a file,
// scale x (value - black) worked out in double, then as the writer's clamps have it:
// 16 and 32-bit integers rounded to nearest (ties to even) within their range with NaN
// and no data as 0, floats rounded to single precision. The vector kernel does whole
// vectors and hands the rest of a row to the plain one; both give the same samples
// (tests compare them).
#include <cstddef>
#include <cstdint>

namespace quenlith {

struct TTiffLevels {
  int SampleType = 1; // 1 16-bit integer, 2 32-bit integer, 3 32-bit float
  double Black = 0;
  double Scale = 1;
};

// Maps count values of src to samples of the levels' type at out, pixel after pixel
// `step` samples apart (1 for grey, 3 for the channels of an interleaved colour row).
void MapTiffRowPlain(const float *src, std::size_t count, const TTiffLevels &levels, void *out, std::size_t step);
void MapTiffRowSse(const float *src, std::size_t count, const TTiffLevels &levels, void *out, std::size_t step);

} // namespace quenlith
