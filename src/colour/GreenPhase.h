#pragma once
// The phase of the green checkerboard of a one-plane Bayer mosaic: (x + y) mod 2 of its
// green pixels, 1 for RGGB and BGGR, 0 for GRBG and GBRG. Taken from the raw decoder's
// filter code when the slot has one, else measured: on the green diagonal neighbouring
// pixels differ less than on the red/blue one.

namespace quenlith {

// 1 or 0 from the slot's filter code; -1 for a colour image; -2 when the code is unknown.
int GreenPhaseFromFilterCode(int slot);
// Mean |difference| of the diagonal pairs (x, y), (x + 1, y + 1) inside plane 1 with both
// values valid, for x + y even (phase0) and odd (phase1); 0 for a class without pairs. The
// same bits on any number of workers.
void MeasureCheckerboardDiagonals(int slot, double &phase0, double &phase1);
// The filter code's phase, else the measured one when one class differs by half again as
// much as the other; -1 when undecided, for colour images and for slots without an image.
int DetectGreenPhase(int slot);

} // namespace quenlith
