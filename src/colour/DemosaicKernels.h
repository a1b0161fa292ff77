#pragma once
// Row kernels of the demosaic passes with a plain and an SSE twin each. The twins keep the
// same order of float operations, so they give the same bits; the SSE kernels do whole
// groups of four pixels and hand the rest of the span to the plain kernel.
#include "core/Interpolation.h"

#include <cstddef>

namespace quenlith {

// VNG green at the pixels x = x0, x0 + 2, ... < x1 of one row (2 <= x0, x1 <= width - 2):
// red points at the row's start in the mosaic, rows of width
// values, two rows above and below readable; green the row's start in the green plane.
void VngGreenRowPlain(const float *red, float *green, int width, int x0, int x1, float noise, float offset);
void VngGreenRowSse(const float *red, float *green, int width, int x0, int x1, float noise, float offset);

// Astro green at x = x0, x0 + 2, ... <= x1 (3 <= x0, x1 <= width - 4) of one row of the green
// plane, three rows above and below readable; returns the smallest of minimum and the values
// written.
float AstroGreenRowPlain(float *green, int width, int x0, int x1, float e3, float minimum);
float AstroGreenRowSse(float *green, int width, int x0, int x1, float e3, float minimum);

// Linear interpolation of the columns x0 .. x1 - 1 (1 <= x0, x1 <= width - 1) of one Bayer row:
// m points at the row's start in the mosaic (the rows above and below readable), the columns
// of the row's green pixels have the parity greenColumn, and green, own (the row's non-green
// colour) and other (the other non-green colour) point at the row's start in the result.
// The SSE kernel writes spans of at least StreamingRowWidth columns with stores that bypass
// the caches (the rows of a large image are not read again before they have left them).
inline constexpr int StreamingRowWidth = 1024;
void BayerLinearRowPlain(const float *m, int width, int greenColumn, float *green, float *own, float *other, int x0,
                         int x1);
void BayerLinearRowSse(const float *m, int width, int greenColumn, float *green, float *own, float *other, int x0,
                       int x1);
void BayerLinearRowAvx2(const float *m, int width, int greenColumn, float *green, float *own, float *other, int x0,
                        int x1);

// The red/blue magnification's passes, plain and AVX2 twins (same bits): out[x] for x in
// [x0, x1) is the sum of weight x value over the valid taps of x, in double and in tap order,
// over their weight sum, NoData when that is not above LineWeightLimit or x has no taps.
// Along a row: line is a copy of the row, taps[x] the taps of column x. Along the columns:
// tap holds the taps of the output row, rows[(tap.First + k) * stride + x] the values.
// The AVX2 row kernel takes the taps of the columns 4q .. 4q + 3 made ready once for all rows
// (MagnifyQuads, quads[q] for 4q + 3 < count): the weights as doubles, tap k of the four
// columns side by side, and the weight sums as the plain kernel makes them when all four taps
// are valid. Where the four columns' first taps are neighbours on the line, tap k of the four
// is one load.
struct TMagnifyQuad {
  double Weights[4][4];
  double WeightSums[4];
  int First[4];
  int Kind; // 0: a column without four taps (the plain kernel), 1: four taps each, 2: and neighbours
};
void MagnifyQuads(const TLineTaps *taps, int count, TMagnifyQuad *quads);
void MagnifyRowPlain(const float *line, const TLineTaps *taps, float *out, int x0, int x1);
void MagnifyRowAvx2(const float *line, const TLineTaps *taps, const TMagnifyQuad *quads, float *out, int x0, int x1);
void MagnifyColumnsPlain(const float *rows, std::size_t stride, const TLineTaps &tap, float *out, int x0, int x1);
void MagnifyColumnsAvx2(const float *rows, std::size_t stride, const TLineTaps &tap, float *out, int x0, int x1);

// Four estimates of modified Kimmel's colour steps at once. Lane j: the centre's green
// Gc[j] and four samples i of the colour C[i][j] with their greens G[i][j]; samples 0, 1 and
// 2, 3 are the pairs, whose disagreement is that of the colour values (fromValues) or of
// the differences to green. out[j] = Gc + sum w d / sum w (d = C - G) with w = 1 / a,
// a = (Gc - G)^2 + 0.1 + the pair's squared disagreement, in double.
struct TKimmelSamples {
  float Gc[4];
  float C[4][4];
  float G[4][4];
};
void KimmelEstimatesPlain(const TKimmelSamples &s, bool fromValues, float out[4]);
void KimmelEstimatesAvx2(const TKimmelSamples &s, bool fromValues, float out[4]);

} // namespace quenlith
