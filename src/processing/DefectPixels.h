#pragma once
// Smoothing of defect pixels: a pixel that stands out from the mean of its eight
// neighbours by more than the local roughness (the steps between the neighbours
// themselves) is clipped to the mean plus that roughness plus the neighbourhood's
// curvature.
//
// Works in place on every plane of the slot, inside the inclusive rectangle shrunk to
// leave out the outermost rows and columns. Pixels are visited row by row, left to right:
// the row above enters with its corrected values, the left neighbour with its value from
// before its own correction. NoData takes part in the sums like any value.
namespace quenlith {

// One plane.
void SmoothDefectPixelsPlane(float *plane, int width, int height, int left, int top, int right, int bottom);

// Every plane of the slot. False when the slot is unused or the rectangle leaves nothing.
bool SmoothDefectPixels(int slot, int left, int top, int right, int bottom);

} // namespace quenlith
