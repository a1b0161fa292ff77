// SSE twins of the bad-pixel verdicts (PixelCleanKernels.h): four pixels at a time, the
// sums in two pairs of doubles in the plain kernels' order, the rest of a row plain.
#include "core/NoData.h"
#include "core/SseLanes.h"
#include "processing/PixelCleanKernels.h"

#include <emmintrin.h>

namespace quenlith {

using sse::HighDoubles;
using sse::LowDoubles;

namespace {

// The verdicts of two pixels whose windows hold only valid values: the eight neighbours
// (up, left, right, down, then the diagonals) and the pixel as doubles, the medians as
// doubles. Returns the two verdicts as a mask.
inline __m128d OutlierPair(const __m128d n[8], __m128d v, __m128d direct, __m128d diagonal, __m128d k, __m128d noise) {
  // Both extremes start from the first neighbour, so no artificial start value can enter the mean.
  __m128d sum = _mm_setzero_pd(), squares = _mm_setzero_pd(), hi = n[0], lo = n[0];
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    sum = _mm_add_pd(sum, n[i]);
    squares = _mm_add_pd(squares, _mm_mul_pd(n[i], n[i]));
    hi = _mm_max_pd(hi, n[i]);
    lo = _mm_min_pd(lo, n[i]);
  }
  const __m128d six = _mm_set1_pd(6.0);
  // Mean of the neighbours without one lowest and one highest value. For 1, 2, 3, 4, 5, 6, 7 and
  // 100 the sum is 128, and (128 - 1 - 100) / 6 = 4.5, so a single bright neighbour does not spoil
  // it.
  const __m128d mean = _mm_div_pd(_mm_sub_pd(_mm_sub_pd(sum, lo), hi), six);
  // Variance of the same six values as mean square minus squared mean. In the example (10140 - 1 -
  // 10000) / 6 - 20.25 is about 2.92, which makes sd about 1.71.
  const __m128d var = _mm_sub_pd(
      _mm_div_pd(_mm_sub_pd(_mm_sub_pd(squares, _mm_mul_pd(lo, lo)), _mm_mul_pd(hi, hi)), six), _mm_mul_pd(mean, mean));
  // In a flat window rounding can push the variance slightly below 0, where the root is NaN; the
  // mask turns that into a deviation of 0.
  const __m128d sd = _mm_and_pd(_mm_cmpgt_pd(var, _mm_setzero_pd()), _mm_sqrt_pd(var));
  // The difference of the two medians shifts the centre of the accepted band, so a pixel on a line
  // or peak that its direct neighbours share is judged against a raised level.
  const __m128d q = _mm_sub_pd(direct, diagonal);
  const __m128d r = _mm_add_pd(_mm_mul_pd(sd, k), noise), u = _mm_add_pd(mean, q);
  // Flags a pixel strictly outside mean + q +- (sd * k + noise). With mean 4.5, sd 1.71, k = 2,
  // noise 0.5 and q = 0 the band is about 0.58 to 8.42: a pixel of 9 is flagged, one of 8 is kept.
  return _mm_or_pd(_mm_cmpgt_pd(_mm_sub_pd(u, r), v), _mm_cmpgt_pd(v, _mm_add_pd(u, r)));
}

inline void StoreFlags(std::uint8_t *flags, int mask) {
#pragma GCC unroll 4
  // Bit l of the mask belongs to pixel l, so mask 5 stores 1, 0, 1, 0.
  for (int l = 0; l < 4; ++l)
    flags[l] = static_cast<std::uint8_t>((mask >> l) & 1);
}

} // namespace

void OutlierFlagsRowSse(const float *row, std::ptrdiff_t stride, int x0, int x1, double k, double noise,
                        std::uint8_t *flags) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128d kk = _mm_set1_pd(k), nn = _mm_set1_pd(noise);
  const __m128 half = _mm_set1_ps(0.5f);
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const float *p = row + x;
    const __m128 up = _mm_loadu_ps(p - stride), left = _mm_loadu_ps(p - 1), right = _mm_loadu_ps(p + 1),
                 down = _mm_loadu_ps(p + stride), ul = _mm_loadu_ps(p - stride - 1), ur = _mm_loadu_ps(p - stride + 1),
                 dl = _mm_loadu_ps(p + stride - 1), dr = _mm_loadu_ps(p + stride + 1), v = _mm_loadu_ps(p);
    const __m128 nine[9] = {up, left, right, down, ul, ur, dl, dr, v};
    __m128 valid = _mm_cmpgt_ps(v, limit);
#pragma GCC unroll 9
    for (const __m128 &a : nine)
      valid = _mm_and_ps(valid, _mm_cmpgt_ps(a, limit));
    // 15 means that all four windows are valid. One no-data or NaN value in any of them sends the
    // whole group to the plain judge, which writes the same four flags.
    if (_mm_movemask_ps(valid) != 15) {
      OutlierFlagsRowPlain(row, stride, x, x + 4, k, noise, flags + (x - x0));
      continue;
    }
    // The middle of up, left, right, down and the pixel; the middle two of the diagonals.
    const __m128 f = _mm_max_ps(_mm_min_ps(up, left), _mm_min_ps(right, down));
    const __m128 g = _mm_min_ps(_mm_max_ps(up, left), _mm_max_ps(right, down));
    // The median of v, f and g is the median of all five. With up, left, right, down = 1, 2, 3, 4
    // and v = 10, f is 3 and g is 2, and the result is 3.
    const __m128 direct = _mm_max_ps(_mm_min_ps(v, f), _mm_min_ps(_mm_max_ps(v, f), g));
    const __m128 m1 = _mm_max_ps(_mm_min_ps(ul, ur), _mm_min_ps(dl, dr));
    const __m128 m2 = _mm_min_ps(_mm_max_ps(ul, ur), _mm_max_ps(dl, dr));
    // m1 and m2 are sorted before they are averaged. Diagonals 10, 20, 30, 40 give m1 = 30 and m2
    // = 20, hence a = 20, b = 30 and a median of 25.
    const __m128 a = _mm_min_ps(m1, m2), b = _mm_max_ps(m1, m2);
    const __m128 diagonal = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), half));
    const __m128d lowN[8] = {LowDoubles(up), LowDoubles(left), LowDoubles(right), LowDoubles(down),
                             LowDoubles(ul), LowDoubles(ur),   LowDoubles(dl),    LowDoubles(dr)};
    const __m128d highN[8] = {HighDoubles(up), HighDoubles(left), HighDoubles(right), HighDoubles(down),
                              HighDoubles(ul), HighDoubles(ur),   HighDoubles(dl),    HighDoubles(dr)};
    const __m128d lo = OutlierPair(lowN, LowDoubles(v), LowDoubles(direct), LowDoubles(diagonal), kk, nn);
    const __m128d hi = OutlierPair(highN, HighDoubles(v), HighDoubles(direct), HighDoubles(diagonal), kk, nn);
    // The low halves hold pixels 0 and 1, the high halves pixels 2 and 3, whose bits therefore
    // move up by two.
    StoreFlags(flags + (x - x0), _mm_movemask_pd(lo) | _mm_movemask_pd(hi) << 2);
  }
  // Finishes the last zero to three columns, or the whole row when it is narrower than four. For
  // x0 = 1 and x1 = 12 the loop takes 1 to 8 and this call 9 to 11.
  OutlierFlagsRowPlain(row, stride, x, x1, k, noise, flags + (x - x0));
}

void DefectFlagsRowSse(const float *row, std::ptrdiff_t stride, int x0, int x1, std::uint8_t *flags) {
  const float *above = row - stride, *below = row + stride;
  // Halving and the eighth are exact: multiplying by 0.5 and 0.125 gives the quotients' bits.
  const __m128d eighth = _mm_set1_pd(0.125), quarter = _mm_set1_pd(0.25), tenth = _mm_set1_pd(0.1),
                half = _mm_set1_pd(0.5);
  const auto sq = [](__m128d a) { return _mm_mul_pd(a, a); };
  const auto pair = [&](const __m128d lt, __m128d t, __m128d rt, __m128d l, __m128d v, __m128d r, __m128d lb, __m128d b,
                        __m128d rb) {
    // The mean of the eight neighbours; the judged pixel stays out of it, so a defect cannot pull
    // its own reference along.
    const __m128d m = _mm_mul_pd(
        _mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(_mm_add_pd(lt, t), rt), l), r), lb), b), rb),
        eighth);
    // Sums the squared steps between adjacent neighbours once around the ring. The start value 0.1
    // keeps the limit above 0 in a flat area: there s2 = 0.025, and a pixel must differ by more
    // than about 0.158.
    __m128d s = _mm_add_pd(tenth, sq(_mm_sub_pd(lt, l)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(l, lb)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(rt, r)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(r, rb)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(lt, t)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(t, rt)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(lb, b)));
    s = _mm_add_pd(s, sq(_mm_sub_pd(b, rb)));
    const __m128d s2 = _mm_mul_pd(quarter, s);
    // Compares squares, which saves the root for pixels near the mean. NaN anywhere in the window
    // makes the comparison false, so such a pixel is not flagged.
    const __m128d beyond = _mm_cmpgt_pd(sq(_mm_sub_pd(v, m)), s2);
    // The costlier curvature test is skipped when neither pixel of the pair passed; if just one
    // did, the final AND drops the other.
    if (_mm_movemask_pd(beyond) == 0)
      return beyond;
    // The limit on the pixel's side of the mean, moved out by the curvature c.
    const auto bend = [&](__m128d side, __m128d pair) { return _mm_sub_pd(side, _mm_mul_pd(pair, half)); };
    const __m128d c = _mm_add_pd(
        _mm_add_pd(_mm_add_pd(bend(l, _mm_add_pd(lt, lb)), bend(r, _mm_add_pd(rt, rb))), bend(t, _mm_add_pd(lt, rt))),
        bend(b, _mm_add_pd(lb, rb)));
    const __m128d root = _mm_sqrt_pd(s2), zero = _mm_setzero_pd();
    const __m128d rising = _mm_cmpgt_pd(v, m);
    // Curvature only widens the band, and only on the side it points to. With m = 10, root = 2 and
    // c = 1.5 a pixel is flagged above 13.5 or below 8.
    const __m128d upper = _mm_add_pd(_mm_add_pd(m, root), _mm_max_pd(zero, c));
    const __m128d lower = _mm_add_pd(_mm_sub_pd(m, root), _mm_min_pd(zero, c));
    const __m128d past =
        _mm_or_pd(_mm_and_pd(rising, _mm_cmpgt_pd(v, upper)), _mm_andnot_pd(rising, _mm_cmplt_pd(v, lower)));
    return _mm_and_pd(beyond, past);
  };
  int x = x0;
  for (; x + 4 <= x1; x += 4) {
    const __m128 lt = _mm_loadu_ps(above + x - 1), t = _mm_loadu_ps(above + x), rt = _mm_loadu_ps(above + x + 1);
    const __m128 l = _mm_loadu_ps(row + x - 1), v = _mm_loadu_ps(row + x), r = _mm_loadu_ps(row + x + 1);
    const __m128 lb = _mm_loadu_ps(below + x - 1), b = _mm_loadu_ps(below + x), rb = _mm_loadu_ps(below + x + 1);
    const __m128d lo = pair(LowDoubles(lt), LowDoubles(t), LowDoubles(rt), LowDoubles(l), LowDoubles(v), LowDoubles(r),
                            LowDoubles(lb), LowDoubles(b), LowDoubles(rb));
    const __m128d hi = pair(HighDoubles(lt), HighDoubles(t), HighDoubles(rt), HighDoubles(l), HighDoubles(v),
                            HighDoubles(r), HighDoubles(lb), HighDoubles(b), HighDoubles(rb));
    StoreFlags(flags + (x - x0), _mm_movemask_pd(lo) | _mm_movemask_pd(hi) << 2);
  }
  DefectFlagsRowPlain(row, stride, x, x1, flags + (x - x0));
}

} // namespace quenlith
