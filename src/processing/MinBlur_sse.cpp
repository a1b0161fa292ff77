// The SSE twin of the minimum-blur span: four columns at a time, the neighbours read from
// the counted rows, a skipped one left out by selection (never by adding zero, which would
// turn a sum of -0 into +0; adding zero to the weight, never negative, changes nothing); the
// tail goes to the plain kernel.
#include "processing/MinBlurKernels.h"

#include <emmintrin.h>

#include <limits>

namespace quenlith {

namespace {

inline __m128 Select(__m128 take, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(take, a), _mm_andnot_ps(take, b));
}

template <bool Minimum> int Span(const TMinBlurSpan &s, int x0, int x1) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), noData = _mm_set1_ps(NoData), zero = _mm_setzero_ps();
  const __m128 wc = _mm_set1_ps(s.Wc), awc = _mm_set1_ps(s.AbsWc), one = _mm_set1_ps(1.0f);
  __m128 w[8];
  for (int k = 0; k < s.Count; ++k)
    w[k] = _mm_set1_ps(s.W[k]);
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const __m128 c = _mm_loadu_ps(s.Cur + x);
    __m128 sum = _mm_mul_ps(c, wc), weight = awc;
    if (Minimum) {
      const __m128 below = _mm_cmplt_ps(c, _mm_loadu_ps(s.Ref + x));
      sum = Select(below, c, sum);
      weight = Select(below, one, weight);
    }
    for (int k = 0; k < s.Count; ++k) {
      const __m128 n = _mm_loadu_ps(s.CountedRows[k] + x + s.Dx[k]);
      const __m128 take = _mm_cmpord_ps(n, n);
      sum = Select(take, _mm_add_ps(sum, _mm_mul_ps(n, w[k])), sum);
      weight = _mm_add_ps(weight, _mm_and_ps(take, w[k]));
    }
    const __m128 mean = Select(_mm_cmpgt_ps(weight, zero), _mm_div_ps(sum, weight), noData);
    _mm_storeu_ps(s.Out + x, Select(_mm_cmpgt_ps(c, limit), mean, noData));
  }
  return x;
}

} // namespace

void MinBlurCountedRowSse(const float *cur, const float *ref, float *counted, int n, bool minimum) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), skip = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  int x = 0;
  for (; x + 4 <= n; x += 4) {
    const __m128 c = _mm_loadu_ps(cur + x);
    __m128 take = _mm_cmpgt_ps(c, limit);
    if (minimum) {
      const __m128 r = _mm_loadu_ps(ref + x);
      take = _mm_and_ps(take, _mm_and_ps(_mm_cmpgt_ps(r, limit), _mm_cmpnlt_ps(c, r)));
    }
    _mm_storeu_ps(counted + x, Select(take, c, skip));
  }
  MinBlurCountedRow(cur + x, ref + x, counted + x, n - x, minimum);
}

void MinBlurSpanSse(const TMinBlurSpan &s, bool minimum, int x0, int x1) {
  const int x = minimum ? Span<true>(s, x0, x1) : Span<false>(s, x0, x1);
  MinBlurSpanPlain(s, minimum, x, x1);
}

} // namespace quenlith
