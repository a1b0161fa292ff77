#pragma once
// Calibration of an exposure with a dark frame: the factor that matches a dark to an
// exposure of another temperature or length, and the subtraction with the optional
// hot-pixel repair. In place, UI thread.

namespace quenlith {

// The factor k by which the dark must be scaled to match the image; noLimit lets hot
// pixels of the dark take part.
double FindDarkScale(int imageSlot, int darkSlot, bool noLimit);

// slot := slot - dark over the common area, in place; a valid pixel over a no-data dark
// pixel becomes no-data (-1e11), no-data pixels stay. scaleToMatch scales the dark above
// its 30 % level by FindDarkScale; hotPixelRepair replaces the pixels that are hot in the
// dark. Nothing happens for darkSlot <= 0.
void SubtractImage(int slot, int darkSlot, bool scaleToMatch, bool hotPixelRepair);

// Row kernels of the unscaled subtraction (twins; tests and benchmarks compare them):
// row[i] -= dark[i] for valid row values, NoData where the dark is not valid.
void SubtractDarkRowPlain(float *row, const float *dark, int count);
void SubtractDarkRowSse(float *row, const float *dark, int count);

} // namespace quenlith
