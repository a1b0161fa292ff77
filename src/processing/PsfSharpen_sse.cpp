// The SSE twins of the direct separable Gaussian: four adjacent columns at a time, the tails
// on the plain code.
#include "processing/SeparableGaussKernels.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

void AccumulateValidSse(const float *v, int n, float w, float *sum, float *weight) {
  const __m128 vw = _mm_set1_ps(w), limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vv = _mm_loadu_ps(v + x);
    const __m128 valid = _mm_cmpgt_ps(vv, limit);
    _mm_storeu_ps(sum + x, _mm_add_ps(_mm_loadu_ps(sum + x), _mm_and_ps(valid, _mm_mul_ps(vw, vv))));
    _mm_storeu_ps(weight + x, _mm_add_ps(_mm_loadu_ps(weight + x), _mm_and_ps(valid, vw)));
  }
  detail::AccumulateValidPlain(v + x, n - x, w, sum + x, weight + x);
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

void FinishVerticalSse(const float *centre, int n, const float *sum, const float *weight, float *out) {
  const __m128 zero = _mm_setzero_ps();
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 ws = _mm_loadu_ps(weight + x);
    const __m128 mean = _mm_div_ps(_mm_loadu_ps(sum + x), ws);
    _mm_storeu_ps(out + x, Select(_mm_cmpgt_ps(ws, zero), mean, _mm_loadu_ps(centre + x)));
  }
  detail::FinishVerticalPlain(centre + x, n - x, sum + x, weight + x, out + x);
}

void FinishHorizontalSse(const float *centre, int n, const float *sum, const float *weight, float *out) {
  const __m128 zero = _mm_setzero_ps(), limit = _mm_set1_ps(NoDataLimit);
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 ws = _mm_loadu_ps(weight + x);
    const __m128 c = _mm_loadu_ps(centre + x);
    const __m128 mean = _mm_div_ps(_mm_loadu_ps(sum + x), ws);
    const __m128 take = _mm_and_ps(_mm_cmpgt_ps(ws, zero), _mm_cmpgt_ps(c, limit));
    _mm_storeu_ps(out + x, Select(take, mean, c));
  }
  detail::FinishHorizontalPlain(centre + x, n - x, sum + x, weight + x, out + x);
}

} // namespace

void SeparableGaussVerticalSse(const TSeparableGaussPlane &p, int first, int end) {
  detail::VerticalRows(p, first, end, AccumulateValidSse, FinishVerticalSse);
}

void SeparableGaussHorizontalSse(const TSeparableGaussPlane &p, int first, int end) {
  detail::HorizontalRows(p, first, end, AccumulateValidSse, FinishHorizontalSse);
}

} // namespace quenlith
