#pragma once
// Row kernels of the median filter for windows that lie wholly inside the plane, as a plain
// and an SSE twin with the same results bit for bit.
//
// The plain kernel gathers the valid samples of each window and selects their median
// (WeightedMedian). The SSE kernel takes sixteen neighbouring pixels at once through a
// selection network of min/max steps (a pruned odd-even merge sort): the k-th sample of
// four neighbouring windows is one unaligned load. Where a window holds no-data or NaN,
// where the centre weight counts, or where the median is a zero (whose sign the network
// may pick differently from the plain selection), the pixel goes to the plain kernel.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

// One step of a selection network over the wires 0..n-1.
struct TMedianStep {
  std::uint8_t A, B; // A < B
  std::uint8_t Kind; // MedianStepSwap: A = min, B = max; MedianStepMin: A = min; MedianStepMax: B = max
};
inline constexpr std::uint8_t MedianStepSwap = 0, MedianStepMin = 1, MedianStepMax = 2;

// The steps that leave the median (wire (n - 1) / 2) of n values (1 <= n <= 69, n odd) on its
// wire; built once per n.
const std::vector<TMedianStep> &MedianNetwork(int n);

// Columns [x0, x1) of one row whose pixels start at src + rowAt: every window must lie inside
// the plane. flat: the count offsets of the window's samples from its centre. Pixels whose
// value is invalid are not written.
void MedianInnerRowPlain(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat,
                         int count, int centreWeight);
void MedianInnerRowSse(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat,
                       int count, int centreWeight);

} // namespace quenlith
