// AVX2 twins of the magnification's row kernels: four outputs at a time in double, lane by
// lane the plain kernels' operations in their order (no fused multiply-add); a group the
// unrolled four-tap case does not cover goes to the plain kernel. A four-tap output reads
// line[First .. First + 3], which the taps keep inside the line.
#include "colour/DemosaicKernels.h"
#include "core/NoData.h"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace quenlith {

namespace {

inline __m256d Valid(__m256d v) {
  return _mm256_cmp_pd(v, _mm256_set1_pd(static_cast<double>(NoDataLimit)), _CMP_GT_OQ);
}

// weight > limit ? (float)(sum / weight) : NoData, four lanes (NoData is a double exactly).
inline __m128 Finish(__m256d sum, __m256d weight) {
  const __m256d keep = _mm256_cmp_pd(weight, _mm256_set1_pd(static_cast<double>(LineWeightLimit)), _CMP_GT_OQ);
  return _mm256_cvtpd_ps(
      _mm256_blendv_pd(_mm256_set1_pd(static_cast<double>(NoData)), _mm256_div_pd(sum, weight), keep));
}

inline bool AllValid(__m128 a, __m128 b, __m128 c, __m128 d) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 valid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(a, limit), _mm_cmpgt_ps(b, limit)),
                                  _mm_and_ps(_mm_cmpgt_ps(c, limit), _mm_cmpgt_ps(d, limit)));
  return _mm_movemask_ps(valid) == 0xF;
}

} // namespace

void MagnifyRowAvx2(const float *line, const TLineTaps *taps, const TMagnifyQuad *quads, float *out, int x0,
                    int x1) {
  // The columns before the first whole quad go to the plain kernel.
  int x = std::min(x1, (x0 + 3) / 4 * 4);
  MagnifyRowPlain(line, taps, out, x0, x);
  for (; x + 4 <= x1; x += 4) {
    const TMagnifyQuad &quad = quads[x / 4];
    if (quad.Kind == 0) {
      MagnifyRowPlain(line, taps, out, x, x + 4);
      continue;
    }
    __m128 v0, v1, v2, v3;
    if (quad.Kind == 2) {
      // Tap k of the four columns: line[First + k .. First + k + 3].
      const float *f = line + quad.First[0];
      v0 = _mm_loadu_ps(f);
      v1 = _mm_loadu_ps(f + 1);
      v2 = _mm_loadu_ps(f + 2);
      v3 = _mm_loadu_ps(f + 3);
    } else {
      // The four taps of each column are neighbours on the line: one load per column, then
      // transposed so that a register holds tap k of the four (no gathers, which are slow
      // on many processors).
      v0 = _mm_loadu_ps(line + quad.First[0]);
      v1 = _mm_loadu_ps(line + quad.First[1]);
      v2 = _mm_loadu_ps(line + quad.First[2]);
      v3 = _mm_loadu_ps(line + quad.First[3]);
      _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
    }
    if (!AllValid(v0, v1, v2, v3)) {
      MagnifyRowPlain(line, taps, out, x, x + 4);
      continue;
    }
    const __m128 v[4] = {v0, v1, v2, v3};
    __m256d sum = _mm256_setzero_pd();
    for (int k = 0; k < 4; ++k)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_loadu_pd(quad.Weights[k]), _mm256_cvtps_pd(v[k])));
    _mm_storeu_ps(out + x, Finish(sum, _mm256_loadu_pd(quad.WeightSums)));
  }
  MagnifyRowPlain(line, taps, out, x, x1);
}

void MagnifyColumnsAvx2(const float *rows, std::size_t stride, const TLineTaps &tap, float *out, int x0, int x1) {
  if (tap.Count <= 0) {
    MagnifyColumnsPlain(rows, stride, tap, out, x0, x1);
    return;
  }
  // Four taps, all valid (the common case): the weights and their sum are the same for every
  // group of the row.
  const bool four = tap.Count == 4;
  const double w0 = tap.Weights[0], w1 = tap.Weights[1], w2 = tap.Weights[2], w3 = tap.Weights[3];
  const __m256d weights[4] = {_mm256_set1_pd(w0), _mm256_set1_pd(w1), _mm256_set1_pd(w2), _mm256_set1_pd(w3)};
  const __m256d allWeights = _mm256_set1_pd(w0 + w1 + w2 + w3);
  const float *tapRows = rows + static_cast<std::size_t>(four ? tap.First : 0) * stride;
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    if (four) {
      const float *at = tapRows + static_cast<std::size_t>(x);
      const __m128 v[4] = {_mm_loadu_ps(at), _mm_loadu_ps(at + stride), _mm_loadu_ps(at + 2 * stride),
                           _mm_loadu_ps(at + 3 * stride)};
      if (AllValid(v[0], v[1], v[2], v[3])) {
        __m256d sum = _mm256_mul_pd(weights[0], _mm256_cvtps_pd(v[0]));
        for (int k = 1; k < 4; ++k)
          sum = _mm256_add_pd(sum, _mm256_mul_pd(weights[k], _mm256_cvtps_pd(v[k])));
        _mm_storeu_ps(out + x, Finish(sum, allWeights));
        continue;
      }
    }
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
