// The SSE twins of the noise filters' row kernels; the tails go to the plain code.
#include "processing/NoiseFilterKernels.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

void AccumulateThresholdSse(const float *c, const float *v, int n, float w, float t, float *sum, float *weight) {
  const __m128 vw = _mm_set1_ps(w), vt = _mm_set1_ps(t), limit = _mm_set1_ps(NoDataLimit);
  const __m128 signless = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 vv = _mm_loadu_ps(v + x);
    const __m128 d = _mm_sub_ps(vv, _mm_loadu_ps(c + x));
    // Same test as the plain code: valid neighbour and |d| < t (false for NaN).
    const __m128 take = _mm_and_ps(_mm_cmpgt_ps(vv, limit), _mm_cmplt_ps(_mm_and_ps(d, signless), vt));
    _mm_storeu_ps(sum + x, _mm_add_ps(_mm_loadu_ps(sum + x), _mm_and_ps(take, _mm_mul_ps(vw, d))));
    _mm_storeu_ps(weight + x, _mm_add_ps(_mm_loadu_ps(weight + x), _mm_and_ps(take, vw)));
  }
  detail::AccumulateThresholdPlain(c + x, v + x, n - x, w, t, sum + x, weight + x);
}

} // namespace

void GaussThresholdVerticalSse(const TGaussThresholdRows &r, int first, int end) {
  detail::VerticalThresholdRows(r, first, end, AccumulateThresholdSse);
}

void GaussThresholdHorizontalSse(const TGaussThresholdRows &r, int first, int end) {
  detail::HorizontalThresholdRows(r, first, end, AccumulateThresholdSse);
}

} // namespace quenlith
