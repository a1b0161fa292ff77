// Vector kernel of the histogram count: four values binned per step, whole vectors only;
// the rest goes to the plain kernel.
#include "core/Histogram.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

namespace quenlith {

void CountHistogramSse(const float *values, std::size_t count, const THistogramAxis &axis, std::int64_t *cells) {
  const __m128 lo = _mm_set1_ps(axis.Lo);
  const __m128 first = _mm_set1_ps(axis.First);
  const __m128 s0 = _mm_set1_ps(axis.S0);
  const __m128 k = _mm_set1_ps(axis.K);
  const __m128 below = _mm_set1_ps(-1.0f);
  const __m128 above = _mm_set1_ps(501.0f);
  const __m128i one = _mm_set1_epi32(1);

  // Four sub-histograms so that runs of equal values do not wait on one counter.
  alignas(16) std::uint32_t sub[4][HistogramCountedCells + 1];
  alignas(16) std::int32_t cell[4];
  // Each sub-histogram sees at most a quarter of a chunk: no 32-bit counter can overflow.
  constexpr std::size_t chunk = std::size_t{1} << 30;
  const std::size_t whole = count & ~std::size_t{3};

  for (std::size_t start = 0; start < whole; start += chunk) {
    const std::size_t end = std::min(whole, start + chunk);
    std::fill(&sub[0][0], &sub[0][0] + 4 * (HistogramCountedCells + 1), 0u);
    for (std::size_t i = start; i < end; i += 4) {
      const __m128 v = _mm_loadu_ps(values + i);
      // Comparisons with NaN are false: NaN and no-data go below the axis.
      const __m128 counted = _mm_cmpge_ps(v, first);
      __m128 d = _mm_sub_ps(v, lo);
      if (axis.Sqrt)
        d = _mm_sub_ps(_mm_sqrt_ps(d), s0);
      __m128 pos = _mm_mul_ps(d, k);
      // max/min return their second operand for NaN, so every lane ends in -1..501.
      pos = _mm_max_ps(pos, below);
      pos = _mm_min_ps(pos, above);
      pos = _mm_or_ps(_mm_and_ps(counted, pos), _mm_andnot_ps(counted, below));
      _mm_store_si128(reinterpret_cast<__m128i *>(cell), _mm_add_epi32(_mm_cvtps_epi32(pos), one));
      ++sub[0][cell[0]];
      ++sub[1][cell[1]];
      ++sub[2][cell[2]];
      ++sub[3][cell[3]];
    }
    for (int c = 0; c < HistogramCountedCells; ++c)
      cells[c] += static_cast<std::int64_t>(sub[0][c]) + sub[1][c] + sub[2][c] + sub[3][c];
  }
  CountHistogramPlain(values + whole, count - whole, axis, cells);
}

} // namespace quenlith
