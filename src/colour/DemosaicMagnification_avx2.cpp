// AVX2 twins of the magnification's row kernels: four outputs at a time in double, lane by
// lane the plain kernels' operations in their order (no fused multiply-add); a group the
// unrolled four-tap case does not cover goes to the plain kernel. A four-tap output reads
// line[First .. First + 3], which the taps keep inside the line.
#include "colour/DemosaicKernels.h"
#include "core/NoData.h"

#include <immintrin.h>

#include <cstddef>

namespace quenlith {

namespace {

inline __m256d Valid(__m256d v) {
  return _mm256_cmp_pd(v, _mm256_set1_pd(static_cast<double>(NoDataLimit)), _CMP_GT_OQ);
}

// weight > limit ? (float)(sum / weight) : NoData, four lanes.
inline __m128 Finish(__m256d sum, __m256d weight) {
  const __m256d keep = _mm256_cmp_pd(weight, _mm256_set1_pd(static_cast<double>(LineWeightLimit)), _CMP_GT_OQ);
  const __m128 value = _mm256_cvtpd_ps(_mm256_div_pd(sum, weight));
  const __m128 mask = _mm256_cvtpd_ps(_mm256_and_pd(keep, _mm256_set1_pd(1.0)));
  const __m128 take = _mm_cmpeq_ps(mask, _mm_set1_ps(1.0f));
  return _mm_or_ps(_mm_and_ps(take, value), _mm_andnot_ps(take, _mm_set1_ps(NoData)));
}

} // namespace

void MagnifyRowAvx2(const float *line, const TLineTaps *taps, float *out, int x0, int x1) {
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const TLineTaps *t = taps + x;
    if (t[0].Count != 4 || t[1].Count != 4 || t[2].Count != 4 || t[3].Count != 4) {
      MagnifyRowPlain(line, taps, out, x, x + 4);
      continue;
    }
    // The four taps of each output are neighbours on the line: one load per output, then
    // transposed so that a register holds tap k of the four outputs (no gathers, which are
    // slow on many processors).
    __m128 v0 = _mm_loadu_ps(line + t[0].First), v1 = _mm_loadu_ps(line + t[1].First);
    __m128 v2 = _mm_loadu_ps(line + t[2].First), v3 = _mm_loadu_ps(line + t[3].First);
    const __m128 limit = _mm_set1_ps(NoDataLimit);
    const __m128 valid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(v0, limit), _mm_cmpgt_ps(v1, limit)),
                                    _mm_and_ps(_mm_cmpgt_ps(v2, limit), _mm_cmpgt_ps(v3, limit)));
    if (_mm_movemask_ps(valid) != 0xF) {
      MagnifyRowPlain(line, taps, out, x, x + 4);
      continue;
    }
    _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
    __m128 w0 = _mm_loadu_ps(t[0].Weights), w1 = _mm_loadu_ps(t[1].Weights);
    __m128 w2 = _mm_loadu_ps(t[2].Weights), w3 = _mm_loadu_ps(t[3].Weights);
    _MM_TRANSPOSE4_PS(w0, w1, w2, w3);
    const __m128 v[4] = {v0, v1, v2, v3}, w[4] = {w0, w1, w2, w3};
    __m256d sum = _mm256_setzero_pd(), weight = _mm256_setzero_pd();
    for (int k = 0; k < 4; ++k)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_cvtps_pd(w[k]), _mm256_cvtps_pd(v[k])));
    for (int k = 0; k < 4; ++k)
      weight = _mm256_add_pd(weight, _mm256_cvtps_pd(w[k]));
    _mm_storeu_ps(out + x, Finish(sum, weight));
  }
  MagnifyRowPlain(line, taps, out, x, x1);
}

void MagnifyColumnsAvx2(const float *rows, std::size_t stride, const TLineTaps &tap, float *out, int x0, int x1) {
  if (tap.Count <= 0) {
    MagnifyColumnsPlain(rows, stride, tap, out, x0, x1);
    return;
  }
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    __m256d sum = _mm256_setzero_pd(), weight = _mm256_setzero_pd();
    for (int k = 0; k < tap.Count; ++k) {
      const __m256d v = _mm256_cvtps_pd(
          _mm_loadu_ps(rows + static_cast<std::size_t>(tap.First + k) * stride + static_cast<std::size_t>(x)));
      const __m256d valid = Valid(v);
      const __m256d wk = _mm256_set1_pd(static_cast<double>(tap.Weights[k]));
      const __m256d product = _mm256_and_pd(valid, _mm256_mul_pd(wk, v));
      const __m256d w = _mm256_and_pd(valid, wk);
      if (k == 0) {
        sum = product;
        weight = w;
      } else {
        sum = _mm256_add_pd(sum, product);
        weight = _mm256_add_pd(weight, w);
      }
    }
    _mm_storeu_ps(out + x, Finish(sum, weight));
  }
  MagnifyColumnsPlain(rows, stride, tap, out, x, x1);
}

} // namespace quenlith
