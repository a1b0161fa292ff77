// The thresholds' row kernels on eight lanes: the neighbour mean of the normal smoothing,
// whose twelve divisions per sample bound the thresholds, and the shrink of the smoothed row
// with the table read by a gather. The same operations in the same order as the plain and
// SSE twins (every operation is rounded per lane, and nothing is fused).
#include "frequency/LaplacianPyramid.h"

#include <immintrin.h>

namespace quenlith {

void SmoothRowNormalAvx2(const float *level, int w, int y, float sigma, float *out, int x0, int x1) {
  const std::ptrdiff_t W = w;
  const float *r0 = level + (y - 2) * W, *r1 = level + (y - 1) * W, *r2 = level + y * W, *r3 = level + (y + 1) * W,
              *r4 = level + (y + 2) * W;
  const __m256 s = _mm256_set1_ps(sigma), c1 = s, c2 = _mm256_set1_ps(0.71f * sigma), c3 = _mm256_set1_ps(0.4f * sigma);
  const __m256 limit = _mm256_set1_ps(NoDataLimit), signBit = _mm256_set1_ps(-0.0f), one = _mm256_set1_ps(1.0f);
  const __m256 noData = _mm256_set1_ps(NoData);
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    const __m256 centre = _mm256_loadu_ps(r2 + x);
    __m256 sum = centre, total = one;
    const auto add = [&](const float *p, __m256 c) {
      const __m256 v = _mm256_loadu_ps(p);
      const __m256 wt = _mm256_div_ps(c, _mm256_add_ps(_mm256_andnot_ps(signBit, _mm256_sub_ps(v, centre)), s));
      const __m256 ok = _mm256_cmp_ps(v, limit, _CMP_GT_OQ);
      sum = _mm256_add_ps(sum, _mm256_and_ps(ok, _mm256_mul_ps(wt, v)));
      total = _mm256_add_ps(total, _mm256_and_ps(ok, wt));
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
    const __m256 valid = _mm256_cmp_ps(centre, limit, _CMP_GT_OQ);
    const __m256 mean = _mm256_div_ps(sum, total);
    _mm256_storeu_ps(out + x, _mm256_blendv_ps(noData, mean, valid));
  }
  SmoothRowNormalSse(level, w, y, sigma, out, x, x1);
}

void ShrinkRowAvx2(float *row, int n, float threshold, double sigmaM, const float *table, std::size_t tableSize) {
  const __m256 signBit = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps(), thr = _mm256_set1_ps(threshold);
  const __m256d scale = _mm256_set1_pd(500.0 / sigmaM), cap = _mm256_set1_pd(1e9),
                magic = _mm256_set1_pd(6755399441055744.0);
  // Clamped to the table in double, as the SSE twin does (both are whole numbers >= 0).
  const __m256d last = _mm256_set1_pd(static_cast<double>(tableSize - 1));
  const auto index = [&](__m128 a) {
    const __m256d r = _mm256_min_pd(_mm256_mul_pd(_mm256_cvtps_pd(a), scale), cap);
    return _mm256_cvttpd_epi32(_mm256_min_pd(_mm256_sub_pd(_mm256_add_pd(r, magic), magic), last));
  };
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256 d = _mm256_loadu_ps(row + x);
    const __m256 a = _mm256_andnot_ps(signBit, d);
    const __m256i i = _mm256_set_m128i(index(_mm256_extractf128_ps(a, 1)), index(_mm256_castps256_ps128(a)));
    const __m256 t = _mm256_i32gather_ps(table, i, 4);
    const __m256 positive = _mm256_cmp_ps(d, zero, _CMP_GT_OQ);
    const __m256 shrunk = _mm256_blendv_ps(_mm256_xor_ps(t, signBit), t, positive);
    const __m256 inside = _mm256_cmp_ps(a, thr, _CMP_LT_OQ);
    _mm256_storeu_ps(row + x, _mm256_blendv_ps(d, shrunk, inside));
  }
  ShrinkRowSse(row + x, n - x, threshold, sigmaM, table, tableSize);
}

} // namespace quenlith
