/*
 * Multiplies the weight w by one factor per entry of d2 and angle, four entries at a time, and
 * gives 0 as soon as a group leaves w below floor. An entry counts only while its angle lies
 * within a quarter turn of aF.
 */
#include "stacking/RegistrationKernels.h"
#include "stacking/RegistrationTransforms.h"

#include <emmintrin.h>

namespace quenlith {

float ShadowWeightSse(float w, float dF, float aF, const float *d2, const float *angle, int count, float floor) {
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 pi = _mm_set1_ps(ShadowPi);
  const __m128 twoPi = _mm_set1_ps(ShadowTwoPi);
  const __m128 halfPi = _mm_set1_ps(ShadowHalfPi);
  const __m128 scale = _mm_set1_ps(ShadowIndexScale);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 three = _mm_set1_ps(3.0f);
  const __m128 vaF = _mm_set1_ps(aF);
  const __m128 vdF = _mm_set1_ps(dF);
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  for (int q = 0; q < count; q += 4) {
    __m128 delta = _mm_and_ps(absMask, _mm_sub_ps(vaF, _mm_loadu_ps(angle + q)));
    const __m128 over = _mm_cmpgt_ps(delta, pi);
    const __m128 wrapped = _mm_and_ps(absMask, _mm_sub_ps(delta, twoPi));
    delta = _mm_or_ps(_mm_and_ps(over, wrapped), _mm_andnot_ps(over, delta));
    // Switches off lanes past the end: with count 6 and q 4, only lanes 0 and 1 pass. The loads
    // still read four floats, so both arrays must be readable up to the next multiple of four.
    const __m128 inRange = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(count - q), lanes));
    const __m128 active = _mm_and_ps(_mm_cmplt_ps(delta, halfPi), inRange);
    // No gather in SSE2: the four table entries one by one (steps clamped like the plain path).
    alignas(16) int steps[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(steps), _mm_cvtps_epi32(_mm_mul_ps(delta, scale)));
    const __m128 t =
        _mm_setr_ps(ShadowTableAt(steps[0]), ShadowTableAt(steps[1]), ShadowTableAt(steps[2]), ShadowTableAt(steps[3]));
    const __m128 r = _mm_mul_ps(three, _mm_sub_ps(vdF, _mm_loadu_ps(d2 + q)));
    // Fades from 1 at r = 0 to the table value t at r = dF: dF 3 and d2 2.5 give r 1.5, so t 0.4
    // becomes 0.7.
    const __m128 partial = _mm_add_ps(_mm_mul_ps(_mm_div_ps(r, vdF), _mm_sub_ps(t, one)), one);
    const __m128 full = _mm_cmpgt_ps(r, vdF);
    __m128 f = _mm_or_ps(_mm_and_ps(full, t), _mm_andnot_ps(full, partial));
    f = _mm_or_ps(_mm_and_ps(active, f), _mm_andnot_ps(active, one));
    alignas(16) float factors[4];
    _mm_store_ps(factors, f);
    w *= factors[0];
    w *= factors[1];
    w *= factors[2];
    w *= factors[3];
    if (w < floor)
      return 0;
  }
  return w;
}

} // namespace quenlith
