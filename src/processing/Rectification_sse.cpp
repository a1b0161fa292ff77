// The vector twin of the Kissen row positions: two pixels at a time in double, each
// operation the one of the plain twin in Rectification.cpp, in the same order.
#include "processing/Rectification.h"

#include <emmintrin.h>

#include <limits>

namespace quenlith {

bool KissenRowPositionsSse(const TKissenMap &m, int y, int w, int h, float *xs, float *ys) {
  const __m128d a = _mm_set1_pd(m.A), b = _mm_set1_pd(m.B), c = _mm_set1_pd(m.C), d = _mm_set1_pd(m.D);
  const __m128d cx = _mm_set1_pd(m.Cx), cy = _mm_set1_pd(m.Cy), k = _mm_set1_pd(m.K);
  const __m128d dy = _mm_sub_pd(_mm_set1_pd(static_cast<double>(y)), cy);
  const __m128d dy2 = _mm_mul_pd(dy, dy);
  const __m128d zero = _mm_setzero_pd();
  const __m128d right = _mm_set1_pd(w - 0.9), bottom = _mm_set1_pd(h - 0.9);
  const __m128 none = _mm_set1_ps(std::numeric_limits<float>::quiet_NaN());
  __m128d outside = _mm_setzero_pd();
  int x = 0;
  // A pair of pixels; returns the two floats of each coordinate in the low half.
  const auto pair = [&](__m128d px, __m128 &fx, __m128 &fy) {
    const __m128d dx = _mm_sub_pd(px, cx);
    const __m128d r = _mm_mul_pd(_mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), dy2)), k);
    __m128d poly = _mm_add_pd(_mm_mul_pd(a, r), b);
    poly = _mm_add_pd(_mm_mul_pd(poly, r), c);
    poly = _mm_mul_pd(_mm_mul_pd(poly, r), r);
    poly = _mm_add_pd(poly, _mm_mul_pd(d, r));
    const __m128d f = _mm_div_pd(poly, r);
    const __m128d centre = _mm_cmpeq_pd(r, zero);
    const __m128d sx = _mm_or_pd(_mm_and_pd(centre, cx), _mm_andnot_pd(centre, _mm_add_pd(cx, _mm_mul_pd(dx, f))));
    const __m128d sy = _mm_or_pd(_mm_and_pd(centre, cy), _mm_andnot_pd(centre, _mm_add_pd(cy, _mm_mul_pd(dy, f))));
    // Ordered comparisons: a position that is no number is not inside.
    const __m128d in = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(sx, zero), _mm_cmplt_pd(sx, right)),
                                  _mm_and_pd(_mm_cmpge_pd(sy, zero), _mm_cmplt_pd(sy, bottom)));
    outside = _mm_or_pd(outside, _mm_xor_pd(in, _mm_cmpeq_pd(zero, zero)));
    const __m128 inF = _mm_castsi128_ps(_mm_shuffle_epi32(_mm_castpd_si128(in), _MM_SHUFFLE(2, 0, 2, 0)));
    fx = _mm_or_ps(_mm_and_ps(inF, _mm_cvtpd_ps(sx)), _mm_andnot_ps(inF, none));
    fy = _mm_or_ps(_mm_and_ps(inF, _mm_cvtpd_ps(sy)), _mm_andnot_ps(inF, none));
  };
  for (; x + 4 <= w; x += 4) {
    __m128 x0, y0, x1, y1;
    pair(_mm_set_pd(x + 1.0, static_cast<double>(x)), x0, y0);
    pair(_mm_set_pd(x + 3.0, x + 2.0), x1, y1);
    _mm_storeu_ps(xs + x, _mm_movelh_ps(x0, x1));
    _mm_storeu_ps(ys + x, _mm_movelh_ps(y0, y1));
  }
  for (; x < w; ++x) {
    __m128 fx, fy;
    pair(_mm_set1_pd(static_cast<double>(x)), fx, fy);
    _mm_store_ss(xs + x, fx);
    _mm_store_ss(ys + x, fy);
  }
  return _mm_movemask_pd(outside) != 0;
}

} // namespace quenlith
