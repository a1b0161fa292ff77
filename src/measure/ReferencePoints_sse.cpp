/*
 * Adds one row's valid differences to the lane sums in acc, four pairs at a time, so successive
 * rows accumulate.
 */
#include "measure/ReferencePoints.h"

#include <emmintrin.h>

namespace quenlith {

void BlockDiffRowSse(const float *b, const float *block, int count, TBlockLaneSums &acc) {
  const __m128 limit = _mm_set1_ps(-1e9f);
  const __m128 one = _mm_set1_ps(1.0f);
  __m128 sum = _mm_loadu_ps(acc.Sum);
  __m128 sumSq = _mm_loadu_ps(acc.SumSq);
  __m128 n = _mm_loadu_ps(acc.Count);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 x = _mm_loadu_ps(b + i);
    const __m128 y = _mm_loadu_ps(block + i);
    const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(x, limit), _mm_cmpgt_ps(y, limit));
    // Masking turns an invalid pair's difference, even NaN, into 0.
    const __m128 d = _mm_and_ps(valid, _mm_sub_ps(x, y));
    sum = _mm_add_ps(sum, d);
    sumSq = _mm_add_ps(sumSq, _mm_mul_ps(d, d));
    n = _mm_add_ps(n, _mm_and_ps(valid, one));
  }
  _mm_storeu_ps(acc.Sum, sum);
  _mm_storeu_ps(acc.SumSq, sumSq);
  _mm_storeu_ps(acc.Count, n);
  // The tail adds to acc, so the lanes are stored first; i is a multiple of four, keeping lanes
  // aligned.
  if (i < count)
    BlockDiffRowPlain(b + i, block + i, count - i, acc);
}

} // namespace quenlith
