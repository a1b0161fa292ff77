// Vector twin of the luma row: two pixels per double vector, the same double operations in
// the same order as the plain kernel (an invalid channel adds +0, which changes no sum the
// plain kernel can reach), which does the rest of the row; where every channel is valid the
// quotient comes without a division, as in the plain kernel.
#include "measure/ColorConversion.h"

#include <emmintrin.h>

#include <limits>

namespace quenlith {

namespace {
inline __m128d Luma2(__m128d r, __m128d g, __m128d b) {
  const __m128d limit = _mm_set1_pd(-1e9);
  const __m128d mr = _mm_cmpgt_pd(r, limit), mg = _mm_cmpgt_pd(g, limit), mb = _mm_cmpgt_pd(b, limit);
  const __m128d wr = _mm_set1_pd(0.299), wg = _mm_set1_pd(0.587), wb = _mm_set1_pd(0.114);
  __m128d sum = _mm_add_pd(_mm_setzero_pd(), _mm_and_pd(mr, _mm_mul_pd(wr, r)));
  __m128d weights = _mm_add_pd(_mm_setzero_pd(), _mm_and_pd(mr, wr));
  sum = _mm_add_pd(sum, _mm_and_pd(mg, _mm_mul_pd(wg, g)));
  weights = _mm_add_pd(weights, _mm_and_pd(mg, wg));
  sum = _mm_add_pd(sum, _mm_and_pd(mb, _mm_mul_pd(wb, b)));
  weights = _mm_add_pd(weights, _mm_and_pd(mb, wb));
  // Both pixels with every channel valid and a sum of 0 or a normal one: DivideByAllLumaWeights
  // without a division (one more in the bit pattern of a normal sum).
  const __m128d magnitude = _mm_andnot_pd(_mm_set1_pd(-0.0), sum);
  const __m128d step = _mm_and_pd(_mm_cmpge_pd(magnitude, _mm_set1_pd(std::numeric_limits<double>::min())),
                                  _mm_cmplt_pd(magnitude, _mm_set1_pd(std::numeric_limits<double>::infinity())));
  const __m128d fast =
      _mm_and_pd(_mm_and_pd(_mm_and_pd(mr, mg), mb), _mm_or_pd(step, _mm_cmpeq_pd(sum, _mm_setzero_pd())));
  if (_mm_movemask_pd(fast) == 3)
    return _mm_castsi128_pd(_mm_sub_epi64(_mm_castpd_si128(sum), _mm_castpd_si128(step)));
  const __m128d any = _mm_cmpgt_pd(weights, _mm_setzero_pd());
  const __m128d q = _mm_div_pd(sum, weights);
  return _mm_or_pd(_mm_and_pd(any, q), _mm_andnot_pd(any, _mm_set1_pd(-1e11)));
}
} // namespace

void LumaRowSse(const float *r, const float *g, const float *b, float *out, std::size_t n) {
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 R = _mm_loadu_ps(r + i), G = _mm_loadu_ps(g + i), B = _mm_loadu_ps(b + i);
    const __m128d lo = Luma2(_mm_cvtps_pd(R), _mm_cvtps_pd(G), _mm_cvtps_pd(B));
    const __m128d hi =
        Luma2(_mm_cvtps_pd(_mm_movehl_ps(R, R)), _mm_cvtps_pd(_mm_movehl_ps(G, G)), _mm_cvtps_pd(_mm_movehl_ps(B, B)));
    _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
  LumaRowPlain(r + i, g + i, b + i, out + i, n - i);
}

} // namespace quenlith
