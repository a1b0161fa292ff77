// Vector kernel of the transparency test: four elements at a time, the rest one by one.
#include "core/NoData.h"
#include "core/Slots.h"

#include <emmintrin.h>

namespace quenlith {

bool AnyNoDataSse(const float *values, std::size_t count) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  std::size_t i = 0;
  // Sixteen elements per test keep the loop at memory speed.
  for (; i + 16 <= count; i += 16) {
    const __m128 a = _mm_cmplt_ps(_mm_loadu_ps(values + i), limit);
    const __m128 b = _mm_cmplt_ps(_mm_loadu_ps(values + i + 4), limit);
    const __m128 c = _mm_cmplt_ps(_mm_loadu_ps(values + i + 8), limit);
    const __m128 d = _mm_cmplt_ps(_mm_loadu_ps(values + i + 12), limit);
    if (_mm_movemask_ps(_mm_or_ps(_mm_or_ps(a, b), _mm_or_ps(c, d))) != 0)
      return true;
  }
  for (; i + 4 <= count; i += 4)
    if (_mm_movemask_ps(_mm_cmplt_ps(_mm_loadu_ps(values + i), limit)) != 0)
      return true;
  return AnyNoDataPlain(values + i, count - i);
}

} // namespace quenlith
