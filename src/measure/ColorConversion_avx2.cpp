// AVX2 twin of the luma row: eight pixels whose channels are all valid per step, four per
// double vector, the SSE kernel's operations of that case lane by lane; a step with an
// invalid channel, and the rest of the row, go to the SSE kernel.
#include "measure/ColorConversion.h"

#include <immintrin.h>

#include <limits>

namespace quenlith {

namespace {
// LumaAllValid2 of the SSE kernel on four pixels.
inline __m256d LumaAllValid4(__m256d r, __m256d g, __m256d b) {
  __m256d sum = _mm256_add_pd(_mm256_setzero_pd(), _mm256_mul_pd(_mm256_set1_pd(0.299), r));
  sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(0.587), g));
  sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(0.114), b));
  const __m256d step =
      _mm256_and_pd(_mm256_cmp_pd(sum, _mm256_setzero_pd(), _CMP_NEQ_OQ),
                    _mm256_cmp_pd(sum, _mm256_set1_pd(std::numeric_limits<double>::infinity()), _CMP_LT_OQ));
  return _mm256_castsi256_pd(_mm256_sub_epi64(_mm256_castpd_si256(sum), _mm256_castpd_si256(step)));
}
} // namespace

void LumaRowAvx2(const float *r, const float *g, const float *b, float *out, std::size_t n) {
  const __m256 limit = _mm256_set1_ps(-1e9f);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 R = _mm256_loadu_ps(r + i), G = _mm256_loadu_ps(g + i), B = _mm256_loadu_ps(b + i);
    const __m256 valid =
        _mm256_and_ps(_mm256_and_ps(_mm256_cmp_ps(R, limit, _CMP_GT_OQ), _mm256_cmp_ps(G, limit, _CMP_GT_OQ)),
                      _mm256_cmp_ps(B, limit, _CMP_GT_OQ));
    if (_mm256_movemask_ps(valid) != 0xFF) {
      LumaRowSse(r + i, g + i, b + i, out + i, 8);
      continue;
    }
    const __m256d lo =
        LumaAllValid4(_mm256_cvtps_pd(_mm256_castps256_ps128(R)), _mm256_cvtps_pd(_mm256_castps256_ps128(G)),
                      _mm256_cvtps_pd(_mm256_castps256_ps128(B)));
    const __m256d hi =
        LumaAllValid4(_mm256_cvtps_pd(_mm256_extractf128_ps(R, 1)), _mm256_cvtps_pd(_mm256_extractf128_ps(G, 1)),
                      _mm256_cvtps_pd(_mm256_extractf128_ps(B, 1)));
    _mm256_storeu_ps(out + i, _mm256_set_m128(_mm256_cvtpd_ps(hi), _mm256_cvtpd_ps(lo)));
  }
  LumaRowSse(r + i, g + i, b + i, out + i, n - i);
}

} // namespace quenlith
