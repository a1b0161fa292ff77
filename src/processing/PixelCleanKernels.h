#pragma once
// The first-pass verdicts of the two bad-pixel scans (outlier pixels, defect pixels) over
// one row, as a plain and an SSE twin with the same flags bit for bit.
//
// row points at column 0 of a row that has a row above and below (stride floats apart);
// the verdicts of columns [x0, x1) go to flags[x - x0] (1: the pixel is to be replaced),
// and columns x0 - 1 .. x1 are read. The SSE twins take four pixels at once, in the same
// double-precision operations in the same order as the plain ones; outlier windows that
// hold no-data or NaN go to the plain judge, which takes the valid neighbours only.
#include <cstddef>
#include <cstdint>

namespace quenlith {

// Outlier pixels: k is the factor / 1.5, noise the plane's noise.
void OutlierFlagsRowPlain(const float *row, std::ptrdiff_t stride, int x0, int x1, double k, double noise,
                          std::uint8_t *flags);
void OutlierFlagsRowSse(const float *row, std::ptrdiff_t stride, int x0, int x1, double k, double noise,
                        std::uint8_t *flags);

// Defect pixels.
void DefectFlagsRowPlain(const float *row, std::ptrdiff_t stride, int x0, int x1, std::uint8_t *flags);
void DefectFlagsRowSse(const float *row, std::ptrdiff_t stride, int x0, int x1, std::uint8_t *flags);

} // namespace quenlith
