// The 4 x 4 patch distance of the high-quality search on SSE2 integer lanes; the plain twin
// in LaplacianPyramid.cpp emulates the saturating differences and the logical shifts.
#include "frequency/LaplacianPyramid.h"

#include <emmintrin.h>

#include <cstring>

namespace quenlith {

namespace {

// Two rows of four 16-bit samples each (rows r and r + 1 from (-1, r - 1)) in one register.
inline __m128i TwoRows(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t centre, int r) {
  const std::int16_t *p = q + centre + (r - 1) * stride - 1;
  const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p));
  const __m128i hi = _mm_loadl_epi64(reinterpret_cast<const __m128i *>(p + stride));
  return _mm_unpacklo_epi64(lo, hi);
}

// Pairs of squares of both rows, each divided by 8: row r pairs in lanes 0, 1, row r + 1 in 2, 3.
inline __m128i RowPairs(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b, int r) {
  const __m128i d = _mm_subs_epi16(TwoRows(q, stride, a, r), TwoRows(q, stride, b, r));
  return _mm_srli_epi32(_mm_madd_epi16(d, d), 3);
}

} // namespace

std::uint32_t PatchDistance4x4Sse(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b) {
  const __m128i r12 = RowPairs(q, stride, a, b, 0);
  const __m128i r34 = RowPairs(q, stride, a, b, 2);
  // Lanes 0, 1: rows 1 + 2 and rows 3 + 4, halved; then all four added.
  const __m128i s12 = _mm_srli_epi32(_mm_add_epi32(r12, _mm_shuffle_epi32(r12, _MM_SHUFFLE(1, 0, 3, 2))), 1);
  const __m128i s34 = _mm_srli_epi32(_mm_add_epi32(r34, _mm_shuffle_epi32(r34, _MM_SHUFFLE(1, 0, 3, 2))), 1);
  __m128i s = _mm_add_epi32(s12, s34);
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

} // namespace quenlith
