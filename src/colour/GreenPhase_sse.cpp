// The SSE2 twin of the checkerboard diagonal row: two pairs per double vector, lane 0 of
// class phase and lane 1 of the other, so each class is summed in the plain kernel's order.
#include "colour/GreenPhase.h"
#include "core/NoData.h"

#include <emmintrin.h>

namespace quenlith {

void CheckerboardDiagonalRowSse(const float *a, const float *b, int first, int count, int phase, double sums[2],
                                std::int64_t counts[2]) {
  // Whole vectors start at an even x, where lane 0 holds class phase.
  int x = first;
  if (x & 1) {
    CheckerboardDiagonalRowPlain(a, b, x, x + 1 < count ? x + 1 : count, phase, sums, counts);
    ++x;
  }
  const int k0 = phase & 1;
  __m128d acc = _mm_set_pd(sums[1 - k0], sums[k0]);
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128d absMask = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffffLL));
  std::int64_t even = 0, odd = 0;
  for (; x + 4 <= count; x += 4) {
    const __m128 va = _mm_loadu_ps(a + x);
    const __m128 vb = _mm_loadu_ps(b + x + 1);
    const __m128 valid = _mm_and_ps(_mm_cmpgt_ps(va, limit), _mm_cmpgt_ps(vb, limit));
    const int bits = _mm_movemask_ps(valid);
    even += (bits & 1) + ((bits >> 2) & 1);
    odd += ((bits >> 1) & 1) + ((bits >> 3) & 1);
    // Each lane's 32-bit mask widened to 64 bits for the double lanes.
    const __m128i vi = _mm_castps_si128(valid);
    const __m128d maskLo = _mm_castsi128_pd(_mm_unpacklo_epi32(vi, vi));
    const __m128d maskHi = _mm_castsi128_pd(_mm_unpackhi_epi32(vi, vi));
    const __m128d dLo = _mm_sub_pd(_mm_cvtps_pd(va), _mm_cvtps_pd(vb));
    const __m128d dHi = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(va, va)), _mm_cvtps_pd(_mm_movehl_ps(vb, vb)));
    acc = _mm_add_pd(acc, _mm_and_pd(_mm_and_pd(dLo, absMask), maskLo));
    acc = _mm_add_pd(acc, _mm_and_pd(_mm_and_pd(dHi, absMask), maskHi));
  }
  _mm_storel_pd(&sums[k0], acc);
  _mm_storeh_pd(&sums[1 - k0], acc);
  counts[k0] += even;
  counts[1 - k0] += odd;
  CheckerboardDiagonalRowPlain(a, b, x, count, phase, sums, counts);
}

} // namespace quenlith
