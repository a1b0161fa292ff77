// The SSE twin of the DDP pixel kernel; the tail goes to the plain code.
#include "core/NoData.h"
#include "processing/Ddp.h"

#include <emmintrin.h>

namespace quenlith {

void DdpPixelsSse(const float *s, const float *m, float *dst, std::size_t count, const TDdpConstants &c) {
  const __m128 b = _mm_set1_ps(c.Background), a = _mm_set1_ps(c.A), k = _mm_set1_ps(c.K);
  const __m128 floor = _mm_set1_ps(c.Floor), least = _mm_set1_ps(0.1f), limit = _mm_set1_ps(NoDataLimit);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(s + i);
    // max(x, y) gives y when x is NaN: the plain code's "x > y ? x : y".
    const __m128 f = _mm_max_ps(_mm_add_ps(_mm_sub_ps(_mm_loadu_ps(m + i), b), a), least);
    const __m128 r = _mm_max_ps(_mm_add_ps(b, _mm_mul_ps(_mm_div_ps(_mm_sub_ps(v, b), f), k)), floor);
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    const __m128 old = _mm_loadu_ps(dst + i);
    _mm_storeu_ps(dst + i, _mm_or_ps(_mm_and_ps(valid, r), _mm_andnot_ps(valid, old)));
  }
  DdpPixelsPlain(s + i, m + i, dst + i, count - i, c);
}

} // namespace quenlith
