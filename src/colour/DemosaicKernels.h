#pragma once
// Row kernels of the demosaic passes with a plain and an SSE twin each. The twins keep the
// same order of float operations, so they give the same bits; the SSE kernels do whole
// groups of four pixels and hand the rest of the span to the plain kernel.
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

} // namespace quenlith
