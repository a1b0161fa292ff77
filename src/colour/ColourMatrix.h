#pragma once
// A 3 x 3 matrix applied to the three planes of a colour image: the kernel shared by the
// camera colour profile and the colour correction. out_i = c[3i] R + c[3i + 1] G + c[3i + 2] B
// in float, in this order of operations, so that the plain and the SSE twin give the same
// bits. A pixel with a no-data (or NaN) channel keeps the destination's three values.
#include <array>
#include <cstddef>

namespace quenlith {

using TColourMatrix = std::array<float, 9>; // row by row, row i gives plane i + 1

// Rows of n pixels; source and destination may be the same planes (in place).
void ColourMatrixRowPlain(const TColourMatrix &c, const float *r, const float *g, const float *b, float *outR,
                          float *outG, float *outB, std::size_t n);
void ColourMatrixRowSse(const TColourMatrix &c, const float *r, const float *g, const float *b, float *outR,
                        float *outG, float *outB, std::size_t n);

// The matrix over the whole image: planes 1..3 of srcSlot into planes 1..3 of dstSlot (the
// same slot for in place), on every core, SSE when in use. False, nothing changed, when a
// slot is no three-plane image or the two differ in size.
bool ApplyColourMatrix(int srcSlot, int dstSlot, const TColourMatrix &c);

// The same into a destination whose planes hold no values yet (CopySlotUnfilled): each row
// of the source is copied into the destination and the matrix applied to it there, so the
// bits are those of a copy followed by the matrix in place (a pixel without data, which the
// matrix passes over, keeps the copied value), and the pixels are written in one pass.
// srcSlot and dstSlot differ.
bool ApplyColourMatrixOnto(int srcSlot, int dstSlot, const TColourMatrix &c);

} // namespace quenlith
