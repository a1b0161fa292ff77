#pragma once
// Edge maps and two small filters that the x2 enlargements and the test commands build on:
// the Sobel and cross edge magnitudes into a result slot, the 5 x 5 weighted mean with
// four ring weights and the windowed-sinc line low pass, both in place on every plane.
// Only valid pixels take part; no-data pixels keep their value.

namespace quenlith {

// Every valid pixel of result := 0, then the Sobel magnitude of every inner pixel whose nine
// source values are valid; the outermost rows and columns stay 0. result must have the
// source's size and plane count.
void SobelEdges(int srcSlot, int dstSlot);

// Every valid pixel of result := 0, then sqrt((a - d)^2 + (b - c)^2) of the 2 x 2 block
// starting at each pixel whose four values are valid; the last row and column stay 0.
void CrossEdges(int srcSlot, int dstSlot);

// 5 x 5 weighted mean, centre weight 1, c0 the direct neighbours, c1 the diagonal ones, c2
// the pixels two steps away on the axes, c3 the knight-move pixels; corners unused. A
// two-pixel border and images of fewer than 5 rows stay unchanged; a result comes from
// unfiltered values only.
void ApplyCFilter(int slot, double c0, double c1, double c2, double c3);

// Windowed-sinc low pass along rows (horizontal) or columns: q = steepness / cutoff,
// half-width n = min(trunc(q) + 1, 15), taps sinc(t) sinc(t / q) with
// t = pi cutoff (g + shift), cut at the line ends, valid samples only.
void LowPass2Pass(int slot, bool horizontal, double shift, double steepness, double cutoff);

enum class TEdgeMap { Sobel, Cross };
// The two edge-map commands: a copy of the active image (a new window) becomes the map of
// the active image; its histogram is counted over a new range and its levels set
// automatically. No history card. False, with nothing made, when there is no active image
// or no free slot.
bool EdgeMapCommand(TEdgeMap kind);

} // namespace quenlith
