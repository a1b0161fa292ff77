// AVX2 twin of the pass that takes the level ranges and the validity of an overlap: eight
// pixels per step, the SSE kernel's operations lane by lane; the plain kernel does the rest
// of the row. Minimum and maximum are exact in any order, so the ranges agree with the plain
// kernel's (only the sign of a zero extreme may come from another zero of the row).
#include "core/NoData.h"
#include "stacking/CombineRowKernels.h"

#include <immintrin.h>

namespace quenlith {

bool PairRangesValidAvx2(const float *a, const float *b, int count, float (&ranges)[4]) {
  const __m256 limit = _mm256_set1_ps(NoDataLimit);
  const __m256 noLowA = _mm256_set1_ps(ranges[0]), noHighA = _mm256_set1_ps(ranges[1]);
  const __m256 noLowB = _mm256_set1_ps(ranges[2]), noHighB = _mm256_set1_ps(ranges[3]);
  __m256 lowA[2] = {noLowA, noLowA}, highA[2] = {noHighA, noHighA};
  __m256 lowB[2] = {noLowB, noLowB}, highB[2] = {noHighB, noHighB};
  __m256 all = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
  int x = 0;
  for (; x + 16 <= count; x += 16)
    for (int k = 0; k < 2; ++k) {
      const __m256 p = _mm256_loadu_ps(a + x + 8 * k), q = _mm256_loadu_ps(b + x + 8 * k);
      const __m256 validA = _mm256_cmp_ps(p, limit, _CMP_GT_OQ), validB = _mm256_cmp_ps(q, limit, _CMP_GT_OQ);
      lowA[k] = _mm256_min_ps(lowA[k], _mm256_or_ps(_mm256_and_ps(validA, p), _mm256_andnot_ps(validA, noLowA)));
      highA[k] = _mm256_max_ps(highA[k], _mm256_or_ps(_mm256_and_ps(validA, p), _mm256_andnot_ps(validA, noHighA)));
      lowB[k] = _mm256_min_ps(lowB[k], _mm256_or_ps(_mm256_and_ps(validB, q), _mm256_andnot_ps(validB, noLowB)));
      highB[k] = _mm256_max_ps(highB[k], _mm256_or_ps(_mm256_and_ps(validB, q), _mm256_andnot_ps(validB, noHighB)));
      all = _mm256_and_ps(all, _mm256_and_ps(_mm256_cmp_ps(p, limit, _CMP_GE_OQ), validB));
    }
  float lows[2][8], highs[2][8];
  _mm256_storeu_ps(lows[0], _mm256_min_ps(lowA[0], lowA[1]));
  _mm256_storeu_ps(highs[0], _mm256_max_ps(highA[0], highA[1]));
  _mm256_storeu_ps(lows[1], _mm256_min_ps(lowB[0], lowB[1]));
  _mm256_storeu_ps(highs[1], _mm256_max_ps(highB[0], highB[1]));
  for (int k = 0; k < 8; ++k) {
    ranges[0] = lows[0][k] < ranges[0] ? lows[0][k] : ranges[0];
    ranges[1] = highs[0][k] > ranges[1] ? highs[0][k] : ranges[1];
    ranges[2] = lows[1][k] < ranges[2] ? lows[1][k] : ranges[2];
    ranges[3] = highs[1][k] > ranges[3] ? highs[1][k] : ranges[3];
  }
  const bool rest = PairRangesValidPlain(a + x, b + x, count - x, ranges);
  return _mm256_movemask_ps(all) == 0xFF && rest;
}

} // namespace quenlith
