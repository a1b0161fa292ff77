// Vector twin of the fringe row: four pixels whose 5 x 5 blocks are whole and valid go
// through the median network at once; the plain kernel's general routine does the others.
#include "colour/FringeKernels.h"
#include "core/Cpu.h"
#include "core/NoData.h"

#include <emmintrin.h>

namespace quenlith {

void FringeRowSse(const TFringeRow &r, int from, int to) {
  if (UseAVX2 && !PlainPathsForced())
    FringeRowAvx2(r, from, to);
  else
    FringeRowSseOnly(r, from, to);
}

void FringeRowSseOnly(const TFringeRow &r, int from, int to) {
  const bool rowInside = r.Limit >= 5 && r.Y - 2 >= r.Y0 && r.Y + 2 <= r.Y1;
  const int first = from > r.X0 + 2 ? from : r.X0 + 2;
  const int last = to < r.X1 - 1 ? to : r.X1 - 1; // exclusive: x + 2 <= X1
  if (!rowInside || last - first < 4) {
    FringeRowPlain(r, from, to);
    return;
  }
  FringeRowPlain(r, from, first);
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  int x = first;
  for (; x + 4 <= last; x += 4) {
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(r.Y) * r.W + x;
    __m128 v[25];
    __m128 valid = _mm_cmpgt_ps(_mm_loadu_ps(r.G + centre), limit);
    int k = 0;
    for (int dy = -2; dy <= 2; ++dy)
      for (int dx = -2; dx <= 2; ++dx, ++k) {
        const std::ptrdiff_t at = centre + dy * r.W + dx;
        const __m128 s = _mm_loadu_ps(r.S + at);
        const __m128 g = _mm_loadu_ps(r.G + at);
        valid = _mm_and_ps(valid, _mm_and_ps(_mm_cmpgt_ps(s, limit), _mm_cmpgt_ps(g, limit)));
        v[k] = _mm_sub_ps(s, g);
      }
    if (_mm_movemask_ps(valid) != 0xF) {
      for (int i = 0; i < 4; ++i)
        FringePixel(r, x + i);
      continue;
    }
    // Unrolled, the exchanges work on registers; as a loop over the table every exchange
    // waits for the previous one's stores to reach its loads.
#pragma GCC unroll 128
    for (const auto &e : MedianNet25) {
      const __m128 a = v[e[0]], b = v[e[1]];
      v[e[0]] = _mm_min_ps(a, b);
      v[e[1]] = _mm_max_ps(a, b);
    }
    _mm_storeu_ps(r.Out + x, _mm_add_ps(v[12], _mm_loadu_ps(r.G + centre)));
  }
  FringeRowPlain(r, x, to);
}

} // namespace quenlith
