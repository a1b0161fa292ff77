// The 4 x 4 patch distance of the high-quality search on SSE2 integer lanes; the plain twin
// in LaplacianPyramid.cpp emulates the saturating differences and the logical shifts.
#include "frequency/LaplacianPyramid.h"

#include <emmintrin.h>

#include <algorithm>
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

namespace quenlith {

void SmoothRowNormalSse(const float *level, int w, int y, float sigma, float *out, int x0, int x1) {
  const std::ptrdiff_t W = w;
  const float *r0 = level + (y - 2) * W, *r1 = level + (y - 1) * W, *r2 = level + y * W, *r3 = level + (y + 1) * W,
              *r4 = level + (y + 2) * W;
  const __m128 s = _mm_set1_ps(sigma), c1 = s, c2 = _mm_set1_ps(0.71f * sigma), c3 = _mm_set1_ps(0.4f * sigma);
  const __m128 limit = _mm_set1_ps(NoDataLimit), signBit = _mm_set1_ps(-0.0f), one = _mm_set1_ps(1.0f);
  const __m128 noData = _mm_set1_ps(NoData);
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const __m128 centre = _mm_loadu_ps(r2 + x);
    __m128 sum = centre, total = one;
    const auto add = [&](const float *p, __m128 c) {
      const __m128 v = _mm_loadu_ps(p);
      const __m128 wt = _mm_div_ps(c, _mm_add_ps(_mm_andnot_ps(signBit, _mm_sub_ps(v, centre)), s));
      const __m128 ok = _mm_cmpgt_ps(v, limit);
      sum = _mm_add_ps(sum, _mm_and_ps(ok, _mm_mul_ps(wt, v)));
      total = _mm_add_ps(total, _mm_and_ps(ok, wt));
    };
    add(r1 + x, c1);
    add(r2 + x - 1, c1);
    add(r2 + x + 1, c1);
    add(r3 + x, c1);
    add(r1 + x - 1, c2);
    add(r1 + x + 1, c2);
    add(r3 + x - 1, c2);
    add(r3 + x + 1, c2);
    add(r0 + x, c3);
    add(r2 + x - 2, c3);
    add(r2 + x + 2, c3);
    add(r4 + x, c3);
    const __m128 valid = _mm_cmpgt_ps(centre, limit);
    const __m128 mean = _mm_div_ps(sum, total);
    _mm_storeu_ps(out + x, _mm_or_ps(_mm_and_ps(valid, mean), _mm_andnot_ps(valid, noData)));
  }
  SmoothRowNormalPlain(level, w, y, sigma, out, x, x1);
}

} // namespace quenlith

namespace quenlith {

void LevelMinMaxSse(const float *values, std::size_t n, float &mn, float &mx) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), high = _mm_set1_ps(1e20f), low = _mm_set1_ps(NoData);
  __m128 vmin = _mm_set1_ps(mn), vmax = _mm_set1_ps(mx);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 v = _mm_loadu_ps(values + i);
    const __m128 ok = _mm_cmpgt_ps(v, limit);
    vmin = _mm_min_ps(_mm_or_ps(_mm_and_ps(ok, v), _mm_andnot_ps(ok, high)), vmin);
    vmax = _mm_max_ps(_mm_or_ps(_mm_and_ps(ok, v), _mm_andnot_ps(ok, low)), vmax);
  }
  alignas(16) float a[4], b[4];
  _mm_store_ps(a, vmin);
  _mm_store_ps(b, vmax);
  for (int k = 0; k < 4; ++k) {
    mn = std::min(mn, a[k]);
    mx = std::max(mx, b[k]);
  }
  LevelMinMaxPlain(values + i, n - i, mn, mx);
}

} // namespace quenlith

namespace quenlith {

void ShrinkRowSse(float *row, int n, float threshold, double sigmaM, const float *table, std::size_t tableSize) {
  const __m128 signBit = _mm_set1_ps(-0.0f), zero = _mm_setzero_ps(), thr = _mm_set1_ps(threshold);
  const __m128d scale = _mm_set1_pd(500.0 / sigmaM), cap = _mm_set1_pd(1e9), magic = _mm_set1_pd(6755399441055744.0);
  // The whole-number index is clamped to the table in double, before it becomes an integer:
  // the same entry as clamping the integer, since both are whole numbers >= 0.
  const __m128d last = _mm_set1_pd(static_cast<double>(tableSize - 1));
  const auto index = [&](__m128 a) {
    // min(r, cap) is r < cap ? r : cap, NaN included, as in ShrinkSample.
    const __m128d r = _mm_min_pd(_mm_mul_pd(_mm_cvtps_pd(a), scale), cap);
    return _mm_cvttpd_epi32(_mm_min_pd(_mm_sub_pd(_mm_add_pd(r, magic), magic), last));
  };
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 d = _mm_loadu_ps(row + x);
    const __m128 a = _mm_andnot_ps(signBit, d);
    alignas(16) std::int32_t i[8];
    _mm_store_si128(reinterpret_cast<__m128i *>(i), index(a));
    _mm_store_si128(reinterpret_cast<__m128i *>(i + 4), index(_mm_movehl_ps(a, a)));
    const __m128 t = _mm_setr_ps(table[i[0]], table[i[1]], table[i[4]], table[i[5]]);
    const __m128 positive = _mm_cmpgt_ps(d, zero);
    const __m128 shrunk = _mm_or_ps(_mm_and_ps(positive, t), _mm_andnot_ps(positive, _mm_xor_ps(t, signBit)));
    const __m128 inside = _mm_cmplt_ps(a, thr);
    _mm_storeu_ps(row + x, _mm_or_ps(_mm_and_ps(inside, shrunk), _mm_andnot_ps(inside, d)));
  }
  ShrinkRowPlain(row + x, n - x, threshold, sigmaM, table, tableSize);
}

} // namespace quenlith
