// The SSE2 twin of the checkerboard diagonal row: eight pairs per step in four double
// vectors, lane 0 of each holding an even x and lane 1 an odd one, each vector adding into a
// partial sum of its own (the plain kernel's Sum[j]).
#include "measure/GreenPhase.h"
#include "core/NoData.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// |a - b| of the pairs in the low (high) half of the four; pairs that are not valid were
// zeroed on both sides and give 0.
inline __m128d Differences(__m128 a, __m128 b, bool high) {
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  if (high) {
    a = _mm_movehl_ps(a, a);
    b = _mm_movehl_ps(b, b);
  }
  return _mm_and_pd(_mm_sub_pd(_mm_cvtps_pd(a), _mm_cvtps_pd(b)), absMask);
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
  // Valid pairs per lane (the masks are -1): lanes 0 and 2 even x, 1 and 3 odd x.
  __m128i counted = _mm_setzero_si128();
  for (; x + 8 <= count; x += 8) {
    for (int half = 0; half < 2; ++half) {
      __m128 va = _mm_loadu_ps(a + x + 4 * half);
      __m128 vb = _mm_loadu_ps(b + x + 4 * half + 1);
      const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(va, limit), _mm_cmpgt_ps(vb, limit));
      counted = _mm_sub_epi32(counted, _mm_castps_si128(valid));
      va = _mm_and_ps(va, valid);
      vb = _mm_and_ps(vb, valid);
      acc[2 * half] = _mm_add_pd(acc[2 * half], Differences(va, vb, false));
      acc[2 * half + 1] = _mm_add_pd(acc[2 * half + 1], Differences(va, vb, true));
    }
  }
  for (int j = 0; j < 4; ++j)
    _mm_storeu_pd(row.Sum[j], acc[j]);
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), counted);
  row.Count[0] += static_cast<std::int64_t>(lanes[0]) + lanes[2];
  row.Count[1] += static_cast<std::int64_t>(lanes[1]) + lanes[3];
  CheckerboardDiagonalRowPlain(a, b, x, count, row);
}

} // namespace quenlith
