#pragma once
// The phase of the green checkerboard of a one-plane Bayer mosaic: (x + y) mod 2 of its
// green pixels, 1 for RGGB and BGGR, 0 for GRBG and GBRG. Taken from the raw decoder's
// filter code when the slot has one, else measured: on the green diagonal neighbouring
// pixels differ less than on the red/blue one.
#include <cstdint>

namespace quenlith {

// 1 or 0 from the slot's filter code; -1 for a colour image; -2 when the code is unknown.
int GreenPhaseFromFilterCode(int slot);
// The phase a raw decoder's 32-bit filter code names: 1 for RGGB and BGGR ($94949494,
// $16161616), 0 for GRBG and GBRG ($61616161, $49494949), also with the second green
// numbered 3; -2 for any other code.
int GreenPhaseOfFilterCode(std::uint32_t code);
// Mean |difference| of the diagonal pairs (x, y), (x + 1, y + 1) inside plane 1 with both
// values valid, for x + y even (phase0) and odd (phase1); 0 for a class without pairs. The
// same bits on any number of workers and on the SSE2 and the plain path.
void MeasureCheckerboardDiagonals(int slot, double &phase0, double &phase1);
// The filter code's phase, else the measured one when one class differs by half again as
// much as the other; -1 when undecided, for colour images and for slots without an image.
int DetectGreenPhase(int slot);
// Always a phase, never -1: the filter code's when it names one, else 1 when the diagonals
// of x + y even differ more than those of x + y odd, else 0 (a flat mosaic, a colour image
// or a slot without an image give 0). For callers that must treat the raw as Bayer.
int DetectGreenPhaseForced(int slot);

// Row kernels of the measurement: the pairs (a[x], b[x + 1]) for x = first .. count - 1 with
// both values valid. Sum[j][e] adds |a - b| in double for the pairs with x & 1 = e and
// (x >> 1) & 3 = j, each in increasing x (four sums per parity keep the vector path's adds
// apart); Count[e] counts the pairs of parity e. b must hold count + 1 values. The SSE2
// twin gives the same bits (its invalid pairs add +0.0 to sums that are never -0.0) and
// hands the pairs it does not do in whole vectors to the plain kernel.
struct TDiagonalRow {
  double Sum[4][2]{};
  std::int64_t Count[2]{};
};
void CheckerboardDiagonalRowPlain(const float *a, const float *b, int first, int count, TDiagonalRow &row);
void CheckerboardDiagonalRowSse(const float *a, const float *b, int first, int count, TDiagonalRow &row);

} // namespace quenlith
