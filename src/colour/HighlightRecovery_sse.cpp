// The SSE2 twins of the histogram pass's row kernels; the tails go to the plain code.
#include "colour/HighlightRecovery.h"

#include <emmintrin.h>

#include <limits>

namespace quenlith {

void RowParityMaxSse(const float *row, int w, float &even, float &odd) {
  // MAXPS keeps its second operand when the first is NaN, so NaN never wins.
  const __m128 lowest = _mm_set1_ps(-std::numeric_limits<float>::infinity());
  __m128 a = lowest, b = lowest;
  int x = 0;
  for (; x + 8 <= w; x += 8) {
    a = _mm_max_ps(_mm_loadu_ps(row + x), a);
    b = _mm_max_ps(_mm_loadu_ps(row + x + 4), b);
  }
  for (; x + 4 <= w; x += 4)
    a = _mm_max_ps(_mm_loadu_ps(row + x), a);
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, _mm_max_ps(a, b));
  // Lanes 0 and 2 hold even x, 1 and 3 odd x (x stepped by whole vectors from 0).
  for (int i = 0; i < 4; i += 2) {
    even = lanes[i] > even ? lanes[i] : even;
    odd = lanes[i + 1] > odd ? lanes[i + 1] : odd;
  }
  RowParityMaxPlain(row + x, w - x, even, odd);
}

void CountCellsSse(const float *row0, const float *row1, int w, int g, const float threshold[3],
                   const THighlightBinScale &scale, std::uint32_t *const hist[3]) {
  // Two cells per step: row0 holds green, A, green, A from x = g on; row1 B, green, B, green.
  const int colours0[4] = {HighlightGreen, HighlightColourA, HighlightGreen, HighlightColourA};
  const int colours1[4] = {HighlightColourB, HighlightGreen, HighlightColourB, HighlightGreen};
  const __m128 t0 = _mm_setr_ps(threshold[0], threshold[1], threshold[0], threshold[1]);
  const __m128 t1 = _mm_setr_ps(threshold[2], threshold[0], threshold[2], threshold[0]);
  int x = g;
  for (; x + 3 < w; x += 4) {
    const int m0 = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row0 + x), t0));
    const int m1 = _mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(row1 + x), t1));
    if ((m0 | m1) == 0)
      continue;
    for (int i = 0; i < 4; ++i) {
      if (m0 & (1 << i))
        ++hist[colours0[i]][scale.Bin(row0[x + i])];
      if (m1 & (1 << i))
        ++hist[colours1[i]][scale.Bin(row1[x + i])];
    }
  }
  // The rest, with the rows shifted by whole cells so that the colours stay.
  const int done = x - g;
  CountCellsPlain(row0 + done, row1 + done, w - done, g, threshold, scale, hist);
}

} // namespace quenlith
