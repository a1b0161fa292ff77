#pragma once
// Row kernels of the median filter for windows that lie wholly inside the plane, as a plain
// and an SSE twin with the same results bit for bit.
//
// The plain kernel gathers the valid samples of each window and selects their median
// (WeightedMedian). The SSE kernel takes rows in pairs and four neighbouring pixels at once
// (eight for the three smallest windows) through a selection network of min/max steps,
// unrolled at compile time for each window: the samples both windows of a pair hold are
// sorted once (an odd-even merge sort), and each pixel merges them with its own sorted
// samples, keeping only the steps its median depends on. The k-th sample of four
// neighbouring windows is one unaligned load. Where a window holds no-data or NaN (tested per
// block of columns, and per sample only in blocks that hold any), or where the median is a
// zero (whose sign the network may pick differently from the plain selection), the pixel
// goes to the plain kernel; so do centre weights above one.
#include <cstddef>

namespace quenlith {

// Columns [x0, x1) of one row whose pixels start at src + rowAt: every window must lie inside
// the plane. flat: the count offsets of the window's samples from its centre. Pixels whose
// value is invalid are not written.
void MedianInnerRowPlain(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat,
                         int count, int centreWeight);

// Rows [y0, y1) (width floats a row), columns [x0, x1), of the window s (1..9) without a
// centre weight, every window inside the plane: two rows at a time, the samples both windows
// hold ordered once for the two pixels. The same results as MedianInnerRowPlain on each row.
void MedianInnerRowsSse(const float *src, float *dst, std::size_t width, int y0, int y1, int x0, int x1, int window);

} // namespace quenlith
