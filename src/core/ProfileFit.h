#pragma once
// Robust fit of the difference of two one-dimensional profiles (mean rows or columns of
// two images, or of an image and its smoothed background): a quadratic that describes the
// slowly varying part of A - B while outliers such as stars are ignored.
#include <array>

namespace quenlith {

// coef = (c0, c1, c2) with A[i] ~ B[i] + c0 + c1 i + c2 i^2 for i = 0..n-1, found by a
// derivative-free search of 7001 trials whose rejection limit tightens from 17 to 3 times
// the rms residual. A and B (at least n samples each) are not changed; no-data samples
// are filled from their neighbours in local copies first. n <= 2 (or null arrays) give
// (0, 0, 0). Sums in double, coefficients in float.
void FitProfileDifference(int n, const float *A, const float *B, std::array<float, 3> &coef);

} // namespace quenlith
