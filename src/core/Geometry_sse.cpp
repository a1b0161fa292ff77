/*
 * Computes source positions for two output columns at a time with SSE2 and leaves an odd last
 * column to RotationRowPlain. The arithmetic follows the plain version step by step, because
 * regrouping it would change the rounding and so the bits.
 */
#include "core/GeometryKernels.h"

#include <emmintrin.h>

namespace quenlith {

int RotationRowSse(const TRotationMap &map, int first, int count, int j, float *xs, float *ys, std::uint8_t *inside,
                   int &lo, int &hi) {
  // Two pixels at a time; dx steps by whole numbers from a half or whole one, exactly.
  const double dy = j - map.O;
  const __m128d saDy = _mm_set1_pd(map.Sa * dy), caDy = _mm_set1_pd(map.Ca * dy);
  const __m128d ca = _mm_set1_pd(map.Ca), sa = _mm_set1_pd(map.Sa), d = _mm_set1_pd(map.D);
  const __m128d cx = _mm_set1_pd(map.Cx), cy = _mm_set1_pd(map.Cy), zero = _mm_setzero_pd();
  const __m128d width = _mm_set1_pd(map.Width), height = _mm_set1_pd(map.Height), two = _mm_set1_pd(2.0);
  // The first argument fills the upper lane, so the lower lane holds column first.
  __m128d dx = _mm_set_pd(first + 1 - map.P, first - map.P);
  int in = 0, k = 0;
  lo = count;
  hi = -1;
  for (; k + 2 <= count; k += 2, dx = _mm_add_pd(dx, two)) {
    const __m128d x = _mm_add_pd(cx, _mm_mul_pd(d, _mm_sub_pd(_mm_mul_pd(ca, dx), saDy)));
    const __m128d y = _mm_add_pd(cy, _mm_mul_pd(d, _mm_add_pd(_mm_mul_pd(sa, dx), caDy)));
    const __m128d ok = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(x, zero), _mm_cmplt_pd(x, width)),
                                  _mm_and_pd(_mm_cmpge_pd(y, zero), _mm_cmplt_pd(y, height)));
    _mm_storel_pi(reinterpret_cast<__m64 *>(xs + k), _mm_cvtpd_ps(x));
    _mm_storel_pi(reinterpret_cast<__m64 *>(ys + k), _mm_cvtpd_ps(y));
    const int mask = _mm_movemask_pd(ok);
    inside[k] = static_cast<std::uint8_t>(mask & 1);
    inside[k + 1] = static_cast<std::uint8_t>(mask >> 1);
    // Bit 0 stands for column k and bit 1 for k + 1. A mask of 2 as the first hit sets lo and hi
    // both to k + 1.
    if (mask != 0) {
      lo = lo == count ? k + ((mask & 1) ? 0 : 1) : lo;
      hi = k + ((mask & 2) ? 1 : 0);
      in += (mask & 1) + (mask >> 1);
    }
  }
  if (k < count) {
    int tailLo, tailHi;
    // The tail counts from its own start, so k is added back: with count 5, tailLo 0 means column
    // 4.
    const int tail = RotationRowPlain(map, first + k, count - k, j, xs + k, ys + k, inside + k, tailLo, tailHi);
    if (tail > 0) {
      lo = lo == count ? k + tailLo : lo;
      hi = k + tailHi;
      in += tail;
    }
  }
  return in;
}

} // namespace quenlith
