#pragma once
// Calibration of an exposure with a dark frame and a flat frame: the factor that matches a
// dark to an exposure of another temperature or length, the subtraction with the optional
// hot-pixel repair, and the division by a flat with its optional optimisation. In place,
// UI thread.

namespace quenlith {

// The factor k by which the dark must be scaled to match the image; noLimit lets hot
// pixels of the dark take part.
double FindDarkScale(int imageSlot, int darkSlot, bool noLimit);

// slot := slot - dark over the common area, in place; a valid pixel over a no-data dark
// pixel becomes no-data (-1e11), no-data pixels stay. scaleToMatch scales the dark above
// its 30 % level by FindDarkScale; hotPixelRepair replaces the pixels that are hot in the
// dark. Nothing happens for darkSlot <= 0.
void SubtractImage(int slot, int darkSlot, bool scaleToMatch, bool hotPixelRepair);

// dstSlot (a copy of srcSlot made by the caller) := dstSlot / flat, in place; srcSlot gives
// the range (its extremes are updated). Pixels where the flat is no-data or at most 20 % of
// its mean become no-data. keepLevel scales by the flat's mean so that the brightness level
// stays; optimise first fits a response curve and a gradient of the flat that make the
// image's histogram peak as sharp as possible (one-plane raw images per colour class).
void DivideByFlat(int srcSlot, int dstSlot, int flatSlot, bool keepLevel, bool optimise);

// Every how many rows and columns the flat optimisation samples an image of this width.
inline int FlatSampleStep(int width) {
  return 2 * (width / 768) + 2;
}

// Row kernels of the unscaled subtraction (twins; tests and benchmarks compare them):
// row[i] -= dark[i] for valid row values, NoData where the dark is not valid.
void SubtractDarkRowPlain(float *row, const float *dark, int count);
void SubtractDarkRowSse(float *row, const float *dark, int count);

// Row kernels of the plain flat division (twins): row[i] := row[i] * scale / flat[i], worked
// in double and rounded once, for valid row values; NoData where the flat is not above
// cutOff (compared in double, so a flat of NaN or no-data gives NoData too).
void DivideFlatRowPlain(float *row, const float *flat, int count, double scale, double cutOff);
void DivideFlatRowSse(float *row, const float *flat, int count, double scale, double cutOff);
// The same for scale 1 in float: a quotient of two floats rounded to double and then to
// float is the float quotient (double holds more than twice float's digits), and
// f > cutOff in double is f > FlatCutOffBelow(cutOff) in float. Twins too.
float FlatCutOffBelow(double cutOff);
void DivideFlatRowUnscaledPlain(float *row, const float *flat, int count, float cutOff);
void DivideFlatRowUnscaledSse(float *row, const float *flat, int count, float cutOff);

} // namespace quenlith
