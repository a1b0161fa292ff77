/*
 * Subtracts a dark row from a row of floats, or divides the row by a flat, in place and four
 * pixels at a time with SSE2. Each kernel does the arithmetic for all four lanes and then selects
 * by bit masks between the result, no-data and the old value, so no pixel needs a branch. The one
 * to three pixels left over go to the plain twin, so both twins must keep the same rules.
 */
#include "measure/DarkFlat.h"

#include <emmintrin.h>

namespace quenlith {

void SubtractDarkRowSse(float *row, const float *dark, int count) {
  const __m128 limit = _mm_set1_ps(-1e9f);
  const __m128 noData = _mm_set1_ps(-1e11f);
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m128 v = _mm_loadu_ps(row + x);
    const __m128 d = _mm_loadu_ps(dark + x);
    const __m128 darkValid = _mm_cmpgt_ps(d, limit);
    // A value of 500 over a dark of 20 gives 480; over a dark of -1e11 the mask drops the computed
    // difference and puts -1e11 there.
    const __m128 difference = _mm_or_ps(_mm_and_ps(darkValid, _mm_sub_ps(v, d)), _mm_andnot_ps(darkValid, noData));
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    // Row values at or below -1e9, and NaN, for which the comparison is false, are written back
    // unchanged whatever the dark holds.
    _mm_storeu_ps(row + x, _mm_or_ps(_mm_and_ps(valid, difference), _mm_andnot_ps(valid, v)));
  }
  if (x < count)
    SubtractDarkRowPlain(row + x, dark + x, count - x);
}

void DivideFlatRowSse(float *row, const float *flat, int count, double scale, double cutOff) {
  const __m128 limit = _mm_set1_ps(-1e9f);
  const __m128 noData = _mm_set1_ps(-1e11f);
  const __m128d scaleD = _mm_set1_pd(scale);
  const __m128d cutOffD = _mm_set1_pd(cutOff);
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m128 v = _mm_loadu_ps(row + x);
    const __m128 f = _mm_loadu_ps(flat + x);
    // Two pixels per double vector, each rounded to float once as the plain kernel does.
    const __m128d vLo = _mm_cvtps_pd(v), vHi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    const __m128d fLo = _mm_cvtps_pd(f), fHi = _mm_cvtps_pd(_mm_movehl_ps(f, f));
    // The product comes before the quotient, both in double: 300 * 2000 / 1500 gives 400. Changing
    // the order could change the last bit.
    const __m128 quotient = _mm_movelh_ps(_mm_cvtpd_ps(_mm_div_pd(_mm_mul_pd(vLo, scaleD), fLo)),
                                          _mm_cvtpd_ps(_mm_div_pd(_mm_mul_pd(vHi, scaleD), fHi)));
    // The double masks of the cut-off, one 32-bit half of each, in pixel order.
    const __m128 flatOk = _mm_shuffle_ps(_mm_castpd_ps(_mm_cmpgt_pd(fLo, cutOffD)),
                                         _mm_castpd_ps(_mm_cmpgt_pd(fHi, cutOffD)), _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 divided = _mm_or_ps(_mm_and_ps(flatOk, quotient), _mm_andnot_ps(flatOk, noData));
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    _mm_storeu_ps(row + x, _mm_or_ps(_mm_and_ps(valid, divided), _mm_andnot_ps(valid, v)));
  }
  if (x < count)
    DivideFlatRowPlain(row + x, flat + x, count - x, scale, cutOff);
}

// cutOff must come from FlatCutOffBelow: a plain cast could round up and reject a flat value just
// above the double cut-off.
void DivideFlatRowUnscaledSse(float *row, const float *flat, int count, float cutOff) {
  const __m128 limit = _mm_set1_ps(-1e9f);
  const __m128 noData = _mm_set1_ps(-1e11f);
  const __m128 cut = _mm_set1_ps(cutOff);
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m128 v = _mm_loadu_ps(row + x);
    const __m128 f = _mm_loadu_ps(flat + x);
    const __m128 flatOk = _mm_cmpgt_ps(f, cut);
    const __m128 divided = _mm_or_ps(_mm_and_ps(flatOk, _mm_div_ps(v, f)), _mm_andnot_ps(flatOk, noData));
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    _mm_storeu_ps(row + x, _mm_or_ps(_mm_and_ps(valid, divided), _mm_andnot_ps(valid, v)));
  }
  if (x < count)
    DivideFlatRowUnscaledPlain(row + x, flat + x, count - x, cutOff);
}

} // namespace quenlith
