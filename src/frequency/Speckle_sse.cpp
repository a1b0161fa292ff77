// Packed row kernel of the speckle accumulation: four columns at a time with the plain
// kernel's operations in the same order, then the rest one by one.
#include "frequency/Speckle.h"

#include <emmintrin.h>

namespace quenlith {

// Adds w * a * conj(b) to the accumulator. Unaligned loads and stores are used, so the rows may
// start at any float.
void AccumulateRowSse(const float *aRe, const float *aIm, const float *bRe, const float *bIm, float *accRe,
                      float *accIm, int n, float wRe, float wIm, bool unitPhasor) {
  // The count is rounded down to a multiple of four: n = 10 gives 8 packed columns and leaves 2.
  // Below 4 the packed loops do not run.
  const int groups = n / 4 * 4;
  const __m128 wr = _mm_set1_ps(wRe), wi = _mm_set1_ps(wIm);
  int c = 0;
  // A unit phasor needs no rotation, so this loop ignores wRe and wIm and saves the second complex
  // product.
  if (unitPhasor) {
    for (; c < groups; c += 4) {
      const __m128 ar = _mm_loadu_ps(aRe + c), ai = _mm_loadu_ps(aIm + c);
      const __m128 br = _mm_loadu_ps(bRe + c), bi = _mm_loadu_ps(bIm + c);
      const __m128 tr = _mm_add_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
      const __m128 ti = _mm_sub_ps(_mm_mul_ps(ai, br), _mm_mul_ps(ar, bi));
      _mm_storeu_ps(accRe + c, _mm_add_ps(_mm_loadu_ps(accRe + c), tr));
      _mm_storeu_ps(accIm + c, _mm_add_ps(_mm_loadu_ps(accIm + c), ti));
    }
  } else {
    for (; c < groups; c += 4) {
      const __m128 ar = _mm_loadu_ps(aRe + c), ai = _mm_loadu_ps(aIm + c);
      const __m128 br = _mm_loadu_ps(bRe + c), bi = _mm_loadu_ps(bIm + c);
      const __m128 tr = _mm_add_ps(_mm_mul_ps(ar, br), _mm_mul_ps(ai, bi));
      const __m128 ti = _mm_sub_ps(_mm_mul_ps(ai, br), _mm_mul_ps(ar, bi));
      // The real part needs the unrotated tr and ti, and so does the imaginary part, hence
      // separate results.
      const __m128 re = _mm_sub_ps(_mm_mul_ps(tr, wr), _mm_mul_ps(ti, wi));
      const __m128 im = _mm_add_ps(_mm_mul_ps(ti, wr), _mm_mul_ps(tr, wi));
      _mm_storeu_ps(accRe + c, _mm_add_ps(_mm_loadu_ps(accRe + c), re));
      _mm_storeu_ps(accIm + c, _mm_add_ps(_mm_loadu_ps(accIm + c), im));
    }
  }
  // Every pointer advances by c, so the plain kernel continues at the first untouched column.
  if (c < n)
    AccumulateRowPlain(aRe + c, aIm + c, bRe + c, bIm + c, accRe + c, accIm + c, n - c, wRe, wIm, unitPhasor);
}

} // namespace quenlith
