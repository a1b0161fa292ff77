// AVX2 twin of the fringe row: eight pixels whose 5 x 5 blocks are whole and valid go
// through the median network at once, lane by lane the SSE kernel's operations; the plain
// kernel's general routine does the others and the rest of the span.
#include "colour/FringeKernels.h"
#include "core/NoData.h"

#include <immintrin.h>

namespace quenlith {

void FringeRowAvx2(const TFringeRow &r, int from, int to) {
  const bool rowInside = r.Limit >= 5 && r.Y - 2 >= r.Y0 && r.Y + 2 <= r.Y1;
  const int first = from > r.X0 + 2 ? from : r.X0 + 2;
  const int last = to < r.X1 - 1 ? to : r.X1 - 1; // exclusive: x + 2 <= X1
  if (!rowInside || last - first < 8) {
    FringeRowPlain(r, from, to);
    return;
  }
  FringeRowPlain(r, from, first);
  const __m256 limit = _mm256_set1_ps(NoDataLimit);
  int x = first;
  for (; x + 8 <= last; x += 8) {
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(r.Y) * r.W + x;
    __m256 v[25];
    __m256 valid = _mm256_cmp_ps(_mm256_loadu_ps(r.G + centre), limit, _CMP_GT_OQ);
    int k = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx, ++k) {
        const std::ptrdiff_t at = centre + dy * r.W + dx;
        const __m256 s = _mm256_loadu_ps(r.S + at);
        const __m256 g = _mm256_loadu_ps(r.G + at);
        valid = _mm256_and_ps(valid,
                              _mm256_and_ps(_mm256_cmp_ps(s, limit, _CMP_GT_OQ), _mm256_cmp_ps(g, limit, _CMP_GT_OQ)));
        v[k] = _mm256_sub_ps(s, g);
      }
    if (_mm256_movemask_ps(valid) != 0xFF) {
      for (int i = 0; i < 8; ++i)
        FringePixel(r, x + i);
      continue;
    }
    // Unrolled, the exchanges work on registers; as a loop over the table every exchange
    // waits for the previous one's stores to reach its loads.
#pragma GCC unroll 128
    for (const auto &e : MedianNet25) {
      const __m256 a = v[e[0]], b = v[e[1]];
      v[e[0]] = _mm256_min_ps(a, b);
      v[e[1]] = _mm256_max_ps(a, b);
    }
    _mm256_storeu_ps(r.Out + x, _mm256_add_ps(v[12], _mm256_loadu_ps(r.G + centre)));
  }
  FringeRowPlain(r, x, to);
}

} // namespace quenlith
