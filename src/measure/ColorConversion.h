#pragma once
// Colour image to one grey plane and grey image to three equal planes, shared by the
// filters, the enlargements, the batch engine and the colour commands.

#include "core/Slots.h"

namespace quenlith {

// dst (which may be src) becomes a one-plane grey image of the colour slot src. Without
// luminance: 0.299 R + 0.587 G + 0.114 B over the valid channels (a YUV image keeps its Y);
// with luminance: the gamma-linearised luminance 0.2126/0.7152/0.0722 between the image's
// range and its display levels. False, with nothing changed, when dst < 1 or src is not a
// colour image.
bool ColorToGray(int src, int dst, bool luminance);
// The grey plane ColorToGray would write, into a buffer of the caller (no slot is taken).
bool GrayPlaneOf(int src, bool luminance, Plane &grey);

// The luma row of RGB planes: 0.299 R + 0.587 G + 0.114 B over the valid channels in
// double precision, NoData where none is valid. The twins give the same bits.
void LumaRowPlain(const float *r, const float *g, const float *b, float *out, std::size_t n);
void LumaRowSse(const float *r, const float *g, const float *b, float *out, std::size_t n);
void LumaRowAvx2(const float *r, const float *g, const float *b, float *out, std::size_t n);
// sum / (0.299 + 0.587 + 0.114) with the weights added in double as the luma row adds them,
// without a division.
double DivideByAllLumaWeights(double sum);

// A grey slot becomes an RGB slot in place; nothing for a slot below 1 or a colour slot.
void GrayToColor(int slot);

} // namespace quenlith
