#pragma once
// The weighted distances of the x2 hi-f enlargement's candidate patches to the analysed
// patch, as a plain and an SSE2 twin. Each candidate's sum runs over the positions in the
// same order in both twins (the SSE2 twin sums two candidates side by side), so both give
// the same bits.
#include <cstddef>

namespace quenlith {

// Positions of the comparison window in use: at most this many.
inline constexpr int PatchDistancePositions = 32;

// For each candidate c < count: d[c] = sum over positions k < positions, in order, of
// weight[k] * diff * diff with diff = a[k] - (q[c * PatchDistancePositions + k] - mean[c]) *
// gain[c], leaving out the positions whose candidate value is no data (<= -1e9) or NaN.
// a holds the analysed patch's scaled values (its invalid positions already left out).
void PatchDistancesPlain(const double *a, const double *weight, int positions, const float *q, const double *mean,
                         const double *gain, int count, double *d);
void PatchDistancesSse(const double *a, const double *weight, int positions, const float *q, const double *mean,
                       const double *gain, int count, double *d);

} // namespace quenlith
