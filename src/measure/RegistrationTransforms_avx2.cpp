#include "measure/RegistrationKernels.h"
#include "measure/RegistrationTransforms.h"

#include <immintrin.h>

#include <algorithm>

namespace quenlith {

// The SSE kernel's steps on two groups of four nearer stars at a time: the factors of eight
// stars in one register, then the weight times the first group's product, the check, the
// weight times the second group's product and the check, in the plain order.
void ShadowWeightsAvx2(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                       float *weights) {
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 pi = _mm256_set1_ps(ShadowPi);
  const __m256 twoPi = _mm256_set1_ps(ShadowTwoPi);
  const __m256 halfPi = _mm256_set1_ps(ShadowHalfPi);
  const __m256 scale = _mm256_set1_ps(ShadowIndexScale);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i stepMask = _mm256_set1_epi32(511);
  const float *entries = table.data();
  float total = 0;
  for (int m = 0; m < count; ++m) {
    const float dF = d2[m];
    const float floor = negligible * total;
    float w = 1e6f / std::max(dF, 1e-6f);
    const __m256 vaF = _mm256_set1_ps(angle[m]);
    const __m256 vdF = _mm256_set1_ps(dF);
    int q = 0;
    bool cut = false;
    for (; q + 4 < m && !cut; q += 8) {
      __m256 delta = _mm256_and_ps(absMask, _mm256_sub_ps(vaF, _mm256_loadu_ps(angle + q)));
      const __m256 over = _mm256_cmp_ps(delta, pi, _CMP_GT_OQ);
      const __m256 wrapped = _mm256_and_ps(absMask, _mm256_sub_ps(delta, twoPi));
      delta = _mm256_blendv_ps(delta, wrapped, over);
      const __m256 nearer = _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(m - q), lanes));
      const __m256 active = _mm256_and_ps(_mm256_cmp_ps(delta, halfPi, _CMP_LT_OQ), nearer);
      const __m256i steps = _mm256_and_si256(_mm256_cvtps_epi32(_mm256_mul_ps(delta, scale)), stepMask);
      const __m256 t = _mm256_i32gather_ps(entries, steps, 4);
      const __m256 r = _mm256_mul_ps(three, _mm256_sub_ps(vdF, _mm256_loadu_ps(d2 + q)));
      const __m256 partial = _mm256_add_ps(_mm256_mul_ps(_mm256_div_ps(r, vdF), _mm256_sub_ps(t, one)), one);
      const __m256 full = _mm256_cmp_ps(r, vdF, _CMP_GT_OQ);
      const __m256 f = _mm256_blendv_ps(one, _mm256_blendv_ps(partial, t, full), active);
      // Per half (f0 f2, f1 f3), then their product: each group's product in the plain order.
      const __m256 halves = _mm256_mul_ps(f, _mm256_permute_ps(f, 0x4E));
      const __m256 products = _mm256_mul_ps(halves, _mm256_permute_ps(halves, 0xB1));
      w *= _mm256_cvtss_f32(products);
      if (w < floor) {
        cut = true;
        break;
      }
      // The second group always has a star nearer than m (q + 4 < m).
      w *= _mm_cvtss_f32(_mm256_extractf128_ps(products, 1));
      cut = w < floor;
    }
    if (cut) {
      w = 0;
    } else {
      // A last group of four, as the SSE kernel does it.
      for (; q < m; q += 4) {
        const __m128 vaF4 = _mm256_castps256_ps128(vaF);
        const __m128 vdF4 = _mm256_castps256_ps128(vdF);
        __m128 delta = _mm_and_ps(_mm256_castps256_ps128(absMask), _mm_sub_ps(vaF4, _mm_loadu_ps(angle + q)));
        const __m128 over = _mm_cmpgt_ps(delta, _mm256_castps256_ps128(pi));
        const __m128 wrapped =
            _mm_and_ps(_mm256_castps256_ps128(absMask), _mm_sub_ps(delta, _mm256_castps256_ps128(twoPi)));
        delta = _mm_blendv_ps(delta, wrapped, over);
        const __m128 nearer = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(m - q), _mm256_castsi256_si128(lanes)));
        const __m128 active = _mm_and_ps(_mm_cmplt_ps(delta, _mm256_castps256_ps128(halfPi)), nearer);
        const __m128i steps = _mm_and_si128(_mm_cvtps_epi32(_mm_mul_ps(delta, _mm256_castps256_ps128(scale))),
                                            _mm256_castsi256_si128(stepMask));
        const __m128 t = _mm_i32gather_ps(entries, steps, 4);
        const __m128 one4 = _mm256_castps256_ps128(one);
        const __m128 r = _mm_mul_ps(_mm256_castps256_ps128(three), _mm_sub_ps(vdF4, _mm_loadu_ps(d2 + q)));
        const __m128 partial = _mm_add_ps(_mm_mul_ps(_mm_div_ps(r, vdF4), _mm_sub_ps(t, one4)), one4);
        const __m128 full = _mm_cmpgt_ps(r, vdF4);
        const __m128 f = _mm_blendv_ps(one4, _mm_blendv_ps(partial, t, full), active);
        const __m128 halves = _mm_mul_ps(f, _mm_movehl_ps(f, f));
        w *= _mm_cvtss_f32(_mm_mul_ss(halves, _mm_shuffle_ps(halves, halves, 1)));
        if (w < floor) {
          w = 0;
          break;
        }
      }
    }
    weights[m] = w;
    total += w;
  }
}

} // namespace quenlith
