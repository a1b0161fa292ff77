// Vector twin of the luma row: two pixels per double vector, the same double operations in
// the same order as the plain kernel (an invalid channel adds +0, which changes no sum the
// plain kernel can reach), which does the rest of the row; where every channel is valid the
// quotient comes without a division, as in the plain kernel.
#include "measure/ColorConversion.h"

#include <emmintrin.h>

#include <limits>

namespace quenlith {

namespace {
// The general case: any channel may be invalid.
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
  const __m128d any = _mm_cmpgt_pd(weights, _mm_setzero_pd());
  const __m128d q = _mm_div_pd(sum, weights);
  return _mm_or_pd(_mm_and_pd(any, q), _mm_andnot_pd(any, _mm_set1_pd(-1e11)));
}

// Every channel valid: the same sum, and DivideByAllLumaWeights without a division. A sum
// of weighted floats is 0, +infinity or normal (each product is a multiple of 2^-204, and
// so is the sum): one more in the bit pattern of every finite sum other than 0.
inline __m128d LumaAllValid2(__m128d r, __m128d g, __m128d b) {
  __m128d sum = _mm_add_pd(_mm_setzero_pd(), _mm_mul_pd(_mm_set1_pd(0.299), r));
  sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(0.587), g));
  sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(0.114), b));
  const __m128d step = _mm_and_pd(_mm_cmpneq_pd(sum, _mm_setzero_pd()),
                                  _mm_cmplt_pd(sum, _mm_set1_pd(std::numeric_limits<double>::infinity())));
  return _mm_castsi128_pd(_mm_sub_epi64(_mm_castpd_si128(sum), _mm_castpd_si128(step)));
}
} // namespace

void LumaRowSse(const float *r, const float *g, const float *b, float *out, std::size_t n) {
  const __m128 limit = _mm_set1_ps(-1e9f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 R = _mm_loadu_ps(r + i), G = _mm_loadu_ps(g + i), B = _mm_loadu_ps(b + i);
    const __m128 valid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(R, limit), _mm_cmpgt_ps(G, limit)), _mm_cmpgt_ps(B, limit));
    const __m128d rLo = _mm_cvtps_pd(R), gLo = _mm_cvtps_pd(G), bLo = _mm_cvtps_pd(B);
    const __m128d rHi = _mm_cvtps_pd(_mm_movehl_ps(R, R)), gHi = _mm_cvtps_pd(_mm_movehl_ps(G, G)),
                  bHi = _mm_cvtps_pd(_mm_movehl_ps(B, B));
    __m128d lo, hi;
    if (_mm_movemask_ps(valid) == 0xF) {
      lo = LumaAllValid2(rLo, gLo, bLo);
      hi = LumaAllValid2(rHi, gHi, bHi);
    } else {
      lo = Luma2(rLo, gLo, bLo);
      hi = Luma2(rHi, gHi, bHi);
    }
    _mm_storeu_ps(out + i, _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi)));
  }
  LumaRowPlain(r + i, g + i, b + i, out + i, n - i);
}

} // namespace quenlith
