#include "measure/RegistrationKernels.h"
#include "measure/RegistrationTransforms.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quenlith {

namespace {

// The SSE kernel's steps on two groups of four nearer stars at a time: the factors of eight
// stars in one register, then the weight times the first group's product, the check, the
// weight times the second group's product and the check, in the plain order.
void ShadowWeightsOneByOne(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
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

// True when every factor lies in 0..1 and none is not a number, so that a star's weight only
// falls from group to group: squared distances finite, above 0 and in order, and a finite
// share of at least 0.
bool WeightsOnlyFall(const float *d2, int count, float negligible) {
  if (!(negligible >= 0.0f) || !std::isfinite(negligible))
    return false;
  float before = 0.0f;
  for (int m = 0; m < count; ++m) {
    if (!(d2[m] > before) && !(m > 0 && d2[m] == before))
      return false;
    if (!std::isfinite(d2[m]))
      return false;
    before = d2[m];
  }
  return true;
}

// Eight farther stars side by side, one per lane, each damped by the groups of four nearer
// stars in the plain order. When the weights only fall, the plain check after each group
// drops a star exactly when its full product lies below negligible times the sum of the
// weights before it: the products are formed whole and checked once, in star order. A lane
// stops early once its product lies below negligible times the sum before the first star of
// the eight (never more than its own share), and all stop when every lane has stopped or
// has no group left.
void ShadowWeightsSideBySide(const TShadowTable &table, const float *d2, const float *angle, int count,
                             float negligible, float *weights) {
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
  const __m256 pi = _mm256_set1_ps(ShadowPi);
  const __m256 twoPi = _mm256_set1_ps(ShadowTwoPi);
  const __m256 halfPi = _mm256_set1_ps(ShadowHalfPi);
  const __m256 scale = _mm256_set1_ps(ShadowIndexScale);
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 three = _mm256_set1_ps(3.0f);
  const __m256i stepMask = _mm256_set1_epi32(511);
  const float *entries = table.data();
  float total = 0;
  for (int m0 = 0; m0 < count; m0 += 8) {
    const int last = std::min(m0 + 7, count - 1);
    alignas(32) float laneAngle[8], laneD2[8];
    for (int l = 0; l < 8; ++l) {
      const int m = m0 + l;
      laneAngle[l] = m < count ? angle[m] : std::numeric_limits<float>::quiet_NaN();
      laneD2[l] = m < count ? d2[m] : 1.0f;
    }
    const __m256 vaF = _mm256_load_ps(laneAngle);
    const __m256 vdF = _mm256_load_ps(laneD2);
    const __m256i laneStar = _mm256_add_epi32(_mm256_set1_epi32(m0), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    // Lanes without a star have nothing left from the start.
    const __m256i beyond = _mm256_cmpgt_epi32(laneStar, _mm256_set1_epi32(count - 1));
    __m256 w = _mm256_div_ps(_mm256_set1_ps(1e6f), _mm256_max_ps(vdF, _mm256_set1_ps(1e-6f)));
    const __m256 floorLow = _mm256_set1_ps(negligible * total);
    // The factor of nearer star q for every lane (1 where q is not nearer).
    const auto factor = [&](int q) {
      if (q >= last)
        return one;
      const __m256 dN = _mm256_set1_ps(d2[q]);
      __m256 delta = _mm256_and_ps(absMask, _mm256_sub_ps(vaF, _mm256_set1_ps(angle[q])));
      const __m256 over = _mm256_cmp_ps(delta, pi, _CMP_GT_OQ);
      delta = _mm256_blendv_ps(delta, _mm256_and_ps(absMask, _mm256_sub_ps(delta, twoPi)), over);
      const __m256 nearer = _mm256_castsi256_ps(_mm256_cmpgt_epi32(laneStar, _mm256_set1_epi32(q)));
      const __m256 active = _mm256_and_ps(_mm256_cmp_ps(delta, halfPi, _CMP_LT_OQ), nearer);
      const __m256i steps = _mm256_and_si256(_mm256_cvtps_epi32(_mm256_mul_ps(delta, scale)), stepMask);
      const __m256 t = _mm256_i32gather_ps(entries, steps, 4);
      const __m256 r = _mm256_mul_ps(three, _mm256_sub_ps(vdF, dN));
      const __m256 full = _mm256_cmp_ps(r, vdF, _CMP_GT_OQ);
      // Far enough behind in every lane that counts: the table alone, no quotient needed.
      if (_mm256_testz_ps(active, _mm256_andnot_ps(full, active)))
        return _mm256_blendv_ps(one, t, active);
      const __m256 partial = _mm256_add_ps(_mm256_mul_ps(_mm256_div_ps(r, vdF), _mm256_sub_ps(t, one)), one);
      return _mm256_blendv_ps(one, _mm256_blendv_ps(partial, t, full), active);
    };
    for (int q0 = 0; q0 < last; q0 += 4) {
      // (f0 f2)(f1 f3), as the plain group.
      const __m256 even = _mm256_mul_ps(factor(q0), factor(q0 + 2));
      const __m256 odd = _mm256_mul_ps(factor(q0 + 1), factor(q0 + 3));
      w = _mm256_mul_ps(w, _mm256_mul_ps(even, odd));
      // A lane is through when its product fell below the share or its groups are done.
      const __m256i done = _mm256_or_si256(beyond, _mm256_cmpgt_epi32(_mm256_set1_epi32(q0 + 5), laneStar));
      const __m256 through = _mm256_or_ps(_mm256_cmp_ps(w, floorLow, _CMP_LT_OQ), _mm256_castsi256_ps(done));
      if (_mm256_movemask_ps(through) == 0xFF)
        break;
    }
    alignas(32) float laneW[8];
    _mm256_store_ps(laneW, w);
    for (int m = m0; m <= last; ++m) {
      float v = laneW[m - m0];
      if (m > 0 && v < negligible * total)
        v = 0;
      weights[m] = v;
      total += v;
    }
  }
}

} // namespace

void ShadowWeightsAvx2(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                       float *weights) {
  if (WeightsOnlyFall(d2, count, negligible))
    ShadowWeightsSideBySide(table, d2, angle, count, negligible, weights);
  else
    ShadowWeightsOneByOne(table, d2, angle, count, negligible, weights);
}

} // namespace quenlith
