// The SSE2 twin of the patch distances: two candidates per register, four in flight.
#include "processing/PatchDistanceKernels.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// Distances of candidates c and c + 1 (c + 1 may repeat c when it does not exist).
inline __m128d PairDistance(const double *a, const double *weight, int positions, const float *q0, const float *q1,
                            __m128d mean, __m128d gain) {
  const __m128d limit = _mm_set1_pd(-1e9);
  __m128d d = _mm_setzero_pd();
  for (int k = 0; k < positions; ++k) {
    // _mm_set_pd takes the high lane first, so q0 (candidate c) lands in the low lane. The order
    // must match that of mean and gain and the store into d.
    const __m128d qv = _mm_set_pd(static_cast<double>(q1[k]), static_cast<double>(q0[k]));
    const __m128d diff = _mm_sub_pd(_mm_set1_pd(a[k]), _mm_mul_pd(_mm_sub_pd(qv, mean), gain));
    // Weight times diff comes first, then diff again; another grouping could round differently and
    // break the equality with the plain twin.
    const __m128d term = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(weight[k]), diff), diff);
    // The comparison is false for NaN as well as for values up to -1e9, and the AND then turns the
    // whole term into +0. With candidate values -2e9 and 5, the low lane adds 0 and the high lane
    // its real term.
    d = _mm_add_pd(d, _mm_and_pd(term, _mm_cmpgt_pd(qv, limit)));
  }
  return d;
}

} // namespace

void PatchDistancesSse(const double *a, const double *weight, int positions, const float *q, const double *mean,
                       const double *gain, int count, double *d) {
  constexpr int S = PatchDistancePositions;
  int c = 0;
  for (; c + 4 <= count; c += 4) {
    // Two independent pairs: their sums overlap in the pipeline.
    const __m128d limit = _mm_set1_pd(-1e9);
    const __m128d m0 = _mm_loadu_pd(mean + c), g0 = _mm_loadu_pd(gain + c);
    const __m128d m1 = _mm_loadu_pd(mean + c + 2), g1 = _mm_loadu_pd(gain + c + 2);
    // Candidates lie S floats apart even when positions is smaller, so the step is S and not
    // positions.
    const float *q0 = q + c * S, *q1 = q0 + S, *q2 = q1 + S, *q3 = q2 + S;
    __m128d d0 = _mm_setzero_pd(), d1 = _mm_setzero_pd();
    for (int k = 0; k < positions; ++k) {
      const __m128d ak = _mm_set1_pd(a[k]), wk = _mm_set1_pd(weight[k]);
      const __m128d v0 = _mm_set_pd(static_cast<double>(q1[k]), static_cast<double>(q0[k]));
      const __m128d v1 = _mm_set_pd(static_cast<double>(q3[k]), static_cast<double>(q2[k]));
      const __m128d e0 = _mm_sub_pd(ak, _mm_mul_pd(_mm_sub_pd(v0, m0), g0));
      const __m128d e1 = _mm_sub_pd(ak, _mm_mul_pd(_mm_sub_pd(v1, m1), g1));
      d0 = _mm_add_pd(d0, _mm_and_pd(_mm_mul_pd(_mm_mul_pd(wk, e0), e0), _mm_cmpgt_pd(v0, limit)));
      d1 = _mm_add_pd(d1, _mm_and_pd(_mm_mul_pd(_mm_mul_pd(wk, e1), e1), _mm_cmpgt_pd(v1, limit)));
    }
    _mm_storeu_pd(d + c, d0);
    _mm_storeu_pd(d + c + 2, d1);
  }
  // Takes the zero to three candidates left over. With count = 7 the block above does 0 to 3, then
  // this loop does 4 and 5 as a pair and 6 alone.
  for (; c < count; c += 2) {
    const bool pair = c + 1 < count;
    // Repeating c keeps the reads of q, mean and gain inside count; for a lone candidate only the
    // low lane is stored, so d[count] stays untouched.
    const int c1 = pair ? c + 1 : c;
    const __m128d r = PairDistance(a, weight, positions, q + c * S, q + c1 * S, _mm_set_pd(mean[c1], mean[c]),
                                   _mm_set_pd(gain[c1], gain[c]));
    if (pair)
      _mm_storeu_pd(d + c, r);
    else
      _mm_store_sd(d + c, r);
  }
}

} // namespace quenlith
