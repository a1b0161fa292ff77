#include "measure/DarkFlat.h"

#include <emmintrin.h>

namespace quenlith {

void SubtractDarkRowSse(float *row, const float *dark, int count) {
  const __m128 limit = _mm_set1_ps(-1e9f);
  const __m128 noData = _mm_set1_ps(-1e11f);
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m128 v = _mm_loadu_ps(row + x);
    const __m128 d = _mm_loadu_ps(dark + x);
    const __m128 darkValid = _mm_cmpgt_ps(d, limit);
    const __m128 difference = _mm_or_ps(_mm_and_ps(darkValid, _mm_sub_ps(v, d)), _mm_andnot_ps(darkValid, noData));
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    _mm_storeu_ps(row + x, _mm_or_ps(_mm_and_ps(valid, difference), _mm_andnot_ps(valid, v)));
  }
  if (x < count)
    SubtractDarkRowPlain(row + x, dark + x, count - x);
}

} // namespace quenlith
