// The SSE2 twins of the non-local-means patch sums: eight search offsets of one row at a
// time for the row sums, four (two 64-bit lanes twice) for the running patch sums. Integer
// arithmetic throughout, so the results are those of the plain kernels bit for bit.
#include "processing/NlmFilter.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// Squares of eight signed 16-bit differences as two vectors of four 32-bit values.
inline void Squares(__m128i d, __m128i &lo, __m128i &hi) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i l = _mm_unpacklo_epi16(d, zero);
  const __m128i h = _mm_unpackhi_epi16(d, zero);
  // Each 32-bit lane holds (d, 0): the pairwise product sum is d * d.
  lo = _mm_madd_epi16(l, l);
  hi = _mm_madd_epi16(h, h);
}

} // namespace

void NlmUpdateRowSse(const TNlmRowEntry &e) {
  const int s = e.SearchRadius, side = 2 * s + 1;
  const int enter = e.X + e.HalfWidth, leave = e.X - 1 - e.HalfWidth;
  // Near the left and right edges some partners lie outside: the plain kernel checks each.
  if (leave - s < 0 || enter + s >= e.Width) {
    NlmUpdateRowPlain(e);
    return;
  }
  const std::uint16_t *a = e.Cache + static_cast<std::size_t>(e.Row) * e.Width;
  const __m128i aEnter = _mm_set1_epi16(static_cast<short>(a[enter]));
  const __m128i aLeave = _mm_set1_epi16(static_cast<short>(a[leave]));
  for (int dy = -s; dy <= s; ++dy) {
    const int rr = e.Row + dy;
    if (rr < 0 || rr >= e.Height)
      continue;
    std::uint32_t *r = e.RowSums + static_cast<std::size_t>(dy + s) * side;
    const std::uint16_t *b = e.Cache + static_cast<std::size_t>(rr) * e.Width;
    const std::uint16_t *bEnter = b + enter - s, *bLeave = b + leave - s;
    int k = 0;
    for (; k + 8 <= side; k += 8) {
      const __m128i be = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bEnter + k));
      const __m128i bl = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bLeave + k));
      __m128i addLo, addHi, subLo, subHi;
      Squares(_mm_sub_epi16(aEnter, be), addLo, addHi);
      Squares(_mm_sub_epi16(aLeave, bl), subLo, subHi);
      __m128i *dst = reinterpret_cast<__m128i *>(r + k);
      const __m128i r0 = _mm_loadu_si128(dst), r1 = _mm_loadu_si128(dst + 1);
      _mm_storeu_si128(dst, _mm_sub_epi32(_mm_add_epi32(r0, addLo), subLo));
      _mm_storeu_si128(dst + 1, _mm_sub_epi32(_mm_add_epi32(r1, addHi), subHi));
    }
    for (; k < side; ++k) {
      const int de = static_cast<int>(a[enter]) - static_cast<int>(bEnter[k]);
      const int dl = static_cast<int>(a[leave]) - static_cast<int>(bLeave[k]);
      r[k] = r[k] + static_cast<std::uint32_t>(de * de) - static_cast<std::uint32_t>(dl * dl);
    }
  }
}

void NlmAccumulateSse(std::int64_t *sums, const std::uint32_t *rowSums, int count, int sign) {
  const __m128i zero = _mm_setzero_si128();
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(rowSums + i));
    // Unsigned 32-bit values widened to 64 bits.
    const __m128i lo = _mm_unpacklo_epi32(v, zero), hi = _mm_unpackhi_epi32(v, zero);
    __m128i *dst = reinterpret_cast<__m128i *>(sums + i);
    const __m128i s0 = _mm_loadu_si128(dst), s1 = _mm_loadu_si128(dst + 1);
    if (sign > 0) {
      _mm_storeu_si128(dst, _mm_add_epi64(s0, lo));
      _mm_storeu_si128(dst + 1, _mm_add_epi64(s1, hi));
    } else {
      _mm_storeu_si128(dst, _mm_sub_epi64(s0, lo));
      _mm_storeu_si128(dst + 1, _mm_sub_epi64(s1, hi));
    }
  }
  NlmAccumulatePlain(sums + i, rowSums + i, count - i, sign);
}

} // namespace quenlith
