/*
 * Gives each star of a list a weight that starts as the inverse of its d2 and is multiplied by a
 * table factor for every earlier star less than a quarter turn away in angle. Stars must be
 * handled in list order, because the cut-off for one is a share of the summed weights before it.
 * Earlier stars are taken four at a time.
 */
#include "measure/RegistrationTransforms.h"
#include "measure/RegistrationKernels.h"

#include <emmintrin.h>

#include <algorithm>

namespace quenlith {

// Whole groups are loaded from d2 and angle, so both must be readable past count: six stars read
// up to index 7.
void ShadowWeightsSse(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                      float *weights) {
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 pi = _mm_set1_ps(ShadowPi);
  const __m128 twoPi = _mm_set1_ps(ShadowTwoPi);
  const __m128 halfPi = _mm_set1_ps(ShadowHalfPi);
  const __m128 scale = _mm_set1_ps(ShadowIndexScale);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 three = _mm_set1_ps(3.0f);
  const __m128i lanes = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i stepMask = _mm_set1_epi32(511);
  const float *entries = table.data();
  float total = 0;
  for (int m = 0; m < count; ++m) {
    const float dF = d2[m];
    const float floor = negligible * total;
    float w = 1e6f / std::max(dF, 1e-6f);
    const __m128 vaF = _mm_set1_ps(angle[m]);
    const __m128 vdF = _mm_set1_ps(dF);
    for (int q = 0; q < m; q += 4) {
      __m128 delta = _mm_and_ps(absMask, _mm_sub_ps(vaF, _mm_loadu_ps(angle + q)));
      const __m128 over = _mm_cmpgt_ps(delta, pi);
      // Differences go the short way round: 5.8 becomes 0.48.
      const __m128 wrapped = _mm_and_ps(absMask, _mm_sub_ps(delta, twoPi));
      delta = _mm_or_ps(_mm_and_ps(over, wrapped), _mm_andnot_ps(over, delta));
      // Masks entries at or after m: for m = 5, q = 4 only the first lane counts.
      const __m128 nearer = _mm_castsi128_ps(_mm_cmpgt_epi32(_mm_set1_epi32(m - q), lanes));
      const __m128 active = _mm_and_ps(_mm_cmplt_ps(delta, halfPi), nearer);
      // No gather in SSE2: the four table entries one by one. Steps of used lanes are 0..255
      // (not a number converts to 0x80000000, masked to 0 like the plain path); the others
      // stay inside the padded table.
      alignas(16) int steps[4];
      _mm_store_si128(reinterpret_cast<__m128i *>(steps),
                      _mm_and_si128(_mm_cvtps_epi32(_mm_mul_ps(delta, scale)), stepMask));
      const __m128 t = _mm_setr_ps(entries[steps[0]], entries[steps[1]], entries[steps[2]], entries[steps[3]]);
      // The factor fades in with the gap in d2: 9 against 8 gives r = 3, a third of the table's
      // effect; 9 against 4 gives 15, all of it.
      const __m128 r = _mm_mul_ps(three, _mm_sub_ps(vdF, _mm_loadu_ps(d2 + q)));
      const __m128 partial = _mm_add_ps(_mm_mul_ps(_mm_div_ps(r, vdF), _mm_sub_ps(t, one)), one);
      const __m128 full = _mm_cmpgt_ps(r, vdF);
      __m128 f = _mm_or_ps(_mm_and_ps(full, t), _mm_andnot_ps(full, partial));
      // Lanes left out become 1, so they cannot change the product.
      f = _mm_or_ps(_mm_and_ps(active, f), _mm_andnot_ps(active, one));
      // (f0 f2) (f1 f3): one multiplication of the weight per group.
      const __m128 halves = _mm_mul_ps(f, _mm_movehl_ps(f, f));
      const __m128 product = _mm_mul_ss(halves, _mm_shuffle_ps(halves, halves, 1));
      w *= _mm_cvtss_f32(product);
      if (w < floor) {
        w = 0;
        break;
      }
    }
    weights[m] = w;
    total += w;
  }
}

} // namespace quenlith
