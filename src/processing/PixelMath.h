#pragma once
// Pixel maths on the planes of one slot: add, multiply, clamp, invert, logarithm, root,
// square, rounding, moving towards 0, and the Gaussian PSF test image.
//
// Every routine works in place on the rectangle RegionX0..RegionX1 x RegionY0..RegionY1
// (both ends included; the caller sets it, the routine keeps to the image) and changes only
// valid pixels (above -1e9): no-data and NaN pixels stay as they are. None of them recomputes
// extremes, histogram or display; the caller does. They return false, changing nothing,
// for a slot that holds no image. Results are the same on any number of threads.
#include <string>

namespace quenlith {

// Planes 1..plane count: v + value_k on plane k.
bool AddValueInRect(int slot, float value1, float value2, float value3);

// Largest factor magnitude MultiplyValueInRect applies; a NaN factor counts as -limit.
inline constexpr double MultiplyFactorLimit = 1e8;
// Planes 1..plane count: v * factor_k on plane k, the product taken in double, with each
// factor first clamped to +-MultiplyFactorLimit (so 1/0 multiplies by 1e8).
bool MultiplyValueInRect(int slot, double factor1, double factor2, double factor3);

// Worked-on layers: values below (above) limit become limit.
bool ClampBelow(int slot, float limit);
bool ClampAbove(int slot, float limit);

// Worked-on layers: v := B + W - v with the slot's display black and white points; in a
// YUV image the colour-difference planes U and V are negated instead.
bool InvertImage(int slot);

// The logarithm that keeps the range: with L and H the extremes over the worked-on planes,
// R = H - L, every valid v of the worked-on layers becomes log10(v - L + 1) * R / log10(R + 1),
// so L maps to 0 and H to R. Planes of one value (R = 0) take the limit of that scale: every
// pixel becomes 0. Updates the slot's extremes first.
bool LogarithmImage(int slot);
// Worked-on layers: v > 0 -> sqrt(v), other valid v -> 0.
bool SquareRootImage(int slot);
// Worked-on layers: v * v.
bool SquareImage(int slot);
// Worked-on layers: the nearest integer, halves to the even neighbour.
bool RoundImage(int slot);
// Every plane, the whole image: values move by amount towards 0 and stop at 0.
bool MoveTowardsZero(int slot, float amount);

// The PSF test image for a radius: 0.099 < radius <= 50, else nothing.
inline constexpr double PsfRadiusLow = 0.099;
inline constexpr double PsfRadiusHigh = 50.0;
// Side of the square image for a radius: nint(7.95 r) + 5, at least 15, odd.
int PsfImageSide(double radius);
// A new grey image of PsfImageSide(radius)^2 pixels in the first free slot, holding one
// Gaussian star exp(-d^2/r^2) of peak 10000 at its centre, named "PSFGauss0" plus the
// derived-name number, display 0..10000. Returns the slot, or -1 when the radius is out of
// range or no slot is free (then nothing is made). Shows no window.
int MakePsfTestImage(double radius);

// ---- Row kernels (plain and SSE twins, bit for bit the same) ----
enum class TPixelOp { Add, Multiply, ClampBelow, ClampAbove, Reflect, Negate, Root, Square, Round };
struct TPixelOpArgs {
  TPixelOp Op = TPixelOp::Add;
  float Value = 0.0f;  // Add: the summand; ClampBelow/Above: the limit
  double Factor = 1.0; // Multiply: the factor; Reflect: the sum B + W
};
void PixelOpRowPlain(float *row, int count, const TPixelOpArgs &args);
void PixelOpRowSse(float *row, int count, const TPixelOpArgs &args);
// The logarithm's row: each valid pixel v becomes float(log10(max(v - low + 1, 1)) * scale)
// with the library's log10 in double. The SSE twin evaluates the logarithm itself, two
// pixels at a time, and keeps its value only where every number within 1e-12 of it rounds
// to the same float (its error is some thousand times smaller); the rest, and every value
// it cannot take, go through the plain twin: the same bits.
void LogRowPlain(float *row, int count, double low, double scale);
void LogRowSse(float *row, int count, double low, double scale);

} // namespace quenlith
