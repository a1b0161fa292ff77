// The SSE2 twin of the checkerboard diagonal row: eight pairs per step in four double
// vectors, lane 0 of each holding an even x and lane 1 an odd one, each vector adding into a
// partial sum of its own (the plain kernel's Sum[j]).
#include "colour/GreenPhase.h"
#include "core/NoData.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// |a - b| of the pairs in the low (high) half of the four, 0 where a pair is not valid.
inline __m128d Differences(__m128 a, __m128 b, __m128 valid, bool high) {
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  const __m128i vi = _mm_castps_si128(valid);
  if (high) {
    a = _mm_movehl_ps(a, a);
    b = _mm_movehl_ps(b, b);
  }
  // Each lane's 32-bit mask widened to 64 bits for the double lanes.
  const __m128d mask = _mm_castsi128_pd(high ? _mm_unpackhi_epi32(vi, vi) : _mm_unpacklo_epi32(vi, vi));
  const __m128d d = _mm_sub_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b));
  return _mm_and_pd(_mm_and_pd(d, absMask), mask);
}

} // namespace

void CheckerboardDiagonalRowSse(const float *a, const float *b, int first, int count, TDiagonalRow &row) {
  // Whole steps start at a multiple of 8, where vector j holds the pairs of Sum[j].
  int x = (first + 7) & ~7;
  if (x > count)
    x = count;
  CheckerboardDiagonalRowPlain(a, b, first, x, row);
  __m128d acc[4];
  for (int j = 0; j < 4; ++j)
    acc[j] = _mm_loadu_pd(row.Sum[j]);
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  std::int64_t even = 0, odd = 0;
  for (; x + 8 <= count; x += 8) {
    for (int half = 0; half < 2; ++half) {
      const __m128 va = _mm_loadu_ps(a + x + 4 * half);
      const __m128 vb = _mm_loadu_ps(b + x + 4 * half + 1);
      const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(va, limit), _mm_cmpgt_ps(vb, limit));
      const int bits = _mm_movemask_ps(valid);
      even += (bits & 1) + ((bits >> 2) & 1);
      odd += ((bits >> 1) & 1) + ((bits >> 3) & 1);
      acc[2 * half] = _mm_add_pd(acc[2 * half], Differences(va, vb, valid, false));
      acc[2 * half + 1] = _mm_add_pd(acc[2 * half + 1], Differences(va, vb, valid, true));
    }
  }
  for (int j = 0; j < 4; ++j)
    _mm_storeu_pd(row.Sum[j], acc[j]);
  row.Count[0] += even;
  row.Count[1] += odd;
  CheckerboardDiagonalRowPlain(a, b, x, count, row);
}

} // namespace quenlith
