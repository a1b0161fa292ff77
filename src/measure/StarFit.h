#pragma once
// The star-profile fit and the star measurement built on it: the measuring core of the
// info panel's star box, the PSF windows and the star registration. The fit works only on
// the 32 x 32 pixels already cut into a TLockedpart; MeasureStar cuts them from a slot.
// Both run on the UI thread only: the fit's pixel marks are one program-wide array.
#include "display/StarBox.h"

#include <array>
#include <cstdint>

namespace quenlith {

// What the last fit did with each box pixel (row-major, 32 x 32): 0 not used, 1 fitted,
// 2 saturated inside the star (left out of the error, counted in the flux with the model).
// The star-box picture and the PSF plot read it.
inline constexpr std::uint8_t FitMarkUnused = 0;
inline constexpr std::uint8_t FitMarkFitted = 1;
inline constexpr std::uint8_t FitMarkSaturated = 2;
extern std::array<std::uint8_t, StarBoxSize * StarBoxSize> FitMarks;

// Fits a bell-shaped profile (circular for the first four rounds, then elliptical) to one
// plane (1-based; beyond PlaneCount plane 1) of the box and writes the centre (box
// coordinates), Background, Amplitude, SigmaA >= SigmaB for a settled fit, Angle (radians),
// FwhmA/FwhmB = 2.35482 sigma, FitAux = signal-to-noise and, for a full fit, Flux (not
// negative); sets Changed. quick: the registration's fit (no flux, wider window, looser
// stop rule). spiral: the peak is searched outwards from the centre. DisplaySize 16 looks
// for the peak in the central 16 x 16 only. No star (fewer than 6 valid pixels on the
// outer frame, a peak of 1e10 or more, a signal-to-noise ratio not above 1.5, NaN) leaves
// FWHM 0. Reads the settings PsfBackgroundOffset and PsfOverexposureOffset.
void FitStarProfile(int plane, TLockedpart &box, bool quick, bool spiral);

// Cuts the box around image pixel (x, y) of the slot (plane <= 0: automatic, see
// CutStarBox); with fit and valid data it fits, cuts again centred on the fitted centre
// and, unless quick, fits again; DisplaySize becomes 32 when the wider FWHM exceeds 6 (a
// quick measurement then fits once more), else 16. Without fit FWHM A and B are 0.
// Measured is set. False, the box untouched, when the slot cannot be cut.
bool MeasureStar(int slot, int x, int y, int plane, TLockedpart &box, bool quick, bool fit, bool spiral);

} // namespace quenlith
