// AVX2 twin of modified Kimmel's four-sample estimate: four pixels in double, lane by lane
// the plain code's operations in its order (no fused multiply-add).
#include "colour/DemosaicKernels.h"

#include <immintrin.h>

namespace quenlith {

// Estimates four pixels at once by adding to each centre G a weighted mean of its four neighbours'
// C minus G. A neighbour weighs less the further its G lies from the centre's and the more its
// pair (0 with 1, 2 with 3) disagrees. Floats widen to double on loading and narrow only at the
// final store.
void KimmelEstimatesAvx2(const TKimmelSamples &s, bool fromValues, float out[4]) {
  const __m256d gc = _mm256_cvtps_pd(_mm_loadu_ps(s.Gc));
  __m256d c[4], g[4];
  for (int i = 0; i < 4; ++i) {
    c[i] = _mm256_cvtps_pd(_mm_loadu_ps(s.C[i]));
    g[i] = _mm256_cvtps_pd(_mm_loadu_ps(s.G[i]));
  }
  const auto spread = [&](int i) {
    const __m256d d = fromValues ? _mm256_sub_pd(c[i], c[i + 1])
                                 : _mm256_sub_pd(_mm256_sub_pd(c[i], g[i]), _mm256_sub_pd(c[i + 1], g[i + 1]));
    return _mm256_mul_pd(d, d);
  };
  const __m256d s01 = spread(0), s23 = spread(2), tenth = _mm256_set1_pd(0.1);
  __m256d a[4], d[4];
  for (int i = 0; i < 4; ++i) {
    const __m256d dg = _mm256_sub_pd(gc, g[i]);
    // The added 0.1 keeps every denominator above zero, even where all samples are equal.
    a[i] = _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(dg, dg), tenth), i < 2 ? s01 : s23);
    d[i] = _mm256_sub_pd(c[i], g[i]);
  }
  const __m256d p01 = _mm256_mul_pd(a[0], a[1]), p23 = _mm256_mul_pd(a[2], a[3]);
  // Each q is the product of the other three denominators, proportional to 1/a[i], so one division
  // suffices: a = 1, 1, 2, 2 gives q = 4, 4, 2, 2.
  const __m256d q[4] = {_mm256_mul_pd(a[1], p23), _mm256_mul_pd(a[0], p23), _mm256_mul_pd(p01, a[3]),
                        _mm256_mul_pd(p01, a[2])};
  __m256d num = _mm256_mul_pd(d[0], q[0]), den = q[0];
  for (int i = 1; i < 4; ++i) {
    num = _mm256_add_pd(num, _mm256_mul_pd(d[i], q[i]));
    den = _mm256_add_pd(den, q[i]);
  }
  _mm_storeu_ps(out, _mm256_cvtpd_ps(_mm256_add_pd(gc, _mm256_div_pd(num, den))));
}

} // namespace quenlith
