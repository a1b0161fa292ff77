// SSE2 twin of PixelOpRowPlain: four pixels at a time, the tail left to the plain kernel.
// Valid pixels are picked with a compare mask, so no-data and NaN pass through unchanged.
// Products and differences are taken in double, rounding is done with the 2^23 trick in
// the processor's rounding mode: the same bits as the plain kernel.
#include "processing/PixelMath.h"

#include "core/NoData.h"

#include <emmintrin.h>

#include <cfloat>
#include <cstdint>
#include <numbers>

namespace quenlith {

namespace {

inline __m128 Blend(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

// float(f(double(v))) for the four lanes.
template <class F> inline __m128 InDouble(__m128 v, F f) {
  const __m128d lo = f(_mm_cvtps_pd(v));
  const __m128d hi = f(_mm_cvtps_pd(_mm_movehl_ps(v, v)));
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

template <TPixelOp Op> inline __m128 Apply(__m128 v, const TPixelOpArgs &a) {
  if constexpr (Op == TPixelOp::Add)
    return _mm_add_ps(v, _mm_set1_ps(a.Value));
  else if constexpr (Op == TPixelOp::Multiply) {
    const __m128d f = _mm_set1_pd(a.Factor);
    return InDouble(v, [f](__m128d d) { return _mm_mul_pd(d, f); });
  } else if constexpr (Op == TPixelOp::ClampBelow) {
    const __m128 l = _mm_set1_ps(a.Value);
    return Blend(_mm_cmplt_ps(v, l), l, v);
  } else if constexpr (Op == TPixelOp::ClampAbove) {
    const __m128 l = _mm_set1_ps(a.Value);
    return Blend(_mm_cmpgt_ps(v, l), l, v);
  } else if constexpr (Op == TPixelOp::Reflect) {
    const __m128d s = _mm_set1_pd(a.Factor);
    return InDouble(v, [s](__m128d d) { return _mm_sub_pd(s, d); });
  } else if constexpr (Op == TPixelOp::Negate)
    return _mm_xor_ps(v, _mm_set1_ps(-0.0f));
  else if constexpr (Op == TPixelOp::Root)
    return _mm_and_ps(_mm_cmpgt_ps(v, _mm_setzero_ps()), _mm_sqrt_ps(_mm_max_ps(v, _mm_setzero_ps())));
  else if constexpr (Op == TPixelOp::Square)
    return _mm_mul_ps(v, v);
  else {
    // Magnitudes from 2^23 up are integers already; below, adding and taking away 2^23
    // rounds to the nearest integer, ties to even. The sign is put back, so -0.4 gives -0.
    const __m128 sign = _mm_set1_ps(-0.0f);
    const __m128 big = _mm_set1_ps(8388608.0f);
    const __m128 m = _mm_andnot_ps(sign, v);
    const __m128 r = _mm_or_ps(_mm_sub_ps(_mm_add_ps(m, big), big), _mm_and_ps(v, sign));
    return Blend(_mm_cmplt_ps(m, big), r, v);
  }
}

template <TPixelOp Op> void RowSse(float *row, int count, const TPixelOpArgs &a) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(row + i);
    _mm_storeu_ps(row + i, Blend(_mm_cmpgt_ps(v, limit), Apply<Op>(v, a), v));
  }
  PixelOpRowPlain(row + i, count - i, a);
}

// log10(d) for finite d >= 1 in both lanes, within a few units of the last place:
// d = m * 2^e with m in [sqrt(1/2), sqrt(2)), ln m = 2 atanh(s) with s = (m - 1) / (m + 1)
// (|s| < 0.172, so the series to s^17 leaves less than 1e-15), e ln 2 in two parts.
inline __m128d Log10AtLeastOne(__m128d d) {
  const __m128i bits = _mm_castpd_si128(d);
  const __m128d one = _mm_set1_pd(1.0);
  __m128d m =
      _mm_castsi128_pd(_mm_or_si128(_mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL)), _mm_castpd_si128(one)));
  // The biased exponent as a double: its bits under the mantissa of 2^52, 2^52 + 1023 taken away.
  __m128d e =
      _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000LL))),
                 _mm_set1_pd(4503599627370496.0 + 1023.0));
  const __m128d high = _mm_cmpge_pd(m, _mm_set1_pd(std::numbers::sqrt2));
  m = _mm_or_pd(_mm_and_pd(high, _mm_mul_pd(m, _mm_set1_pd(0.5))), _mm_andnot_pd(high, m));
  e = _mm_add_pd(e, _mm_and_pd(high, one));
  const __m128d s = _mm_div_pd(_mm_sub_pd(m, one), _mm_add_pd(m, one));
  const __m128d z = _mm_mul_pd(s, s);
  __m128d q = _mm_set1_pd(1.0 / 17);
  for (const double c : {1.0 / 15, 1.0 / 13, 1.0 / 11, 1.0 / 9, 1.0 / 7, 1.0 / 5, 1.0 / 3})
    q = _mm_add_pd(_mm_mul_pd(q, z), _mm_set1_pd(c));
  const __m128d s2 = _mm_add_pd(s, s);
  const __m128d lnm = _mm_add_pd(s2, _mm_mul_pd(_mm_mul_pd(s2, z), q));
  // ln 2 = high part (its last 32 bits zero: e times it is exact) + low part.
  const __m128d ln = _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(6.93147180369123816490e-01)),
                                _mm_add_pd(lnm, _mm_mul_pd(e, _mm_set1_pd(1.90821492927058770002e-10))));
  return _mm_mul_pd(ln, _mm_set1_pd(1.0 / std::numbers::ln10));
}

// The low 32 bits of each of two double masks, then of two more: four float lanes.
inline __m128 PackMasks(__m128d lo, __m128d hi) {
  return _mm_shuffle_ps(_mm_castpd_ps(lo), _mm_castpd_ps(hi), _MM_SHUFFLE(2, 0, 2, 0));
}

} // namespace

void LogRowSse(float *row, int count, double low, double scale) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128d lowD = _mm_set1_pd(low), one = _mm_set1_pd(1.0), scaleD = _mm_set1_pd(scale);
  const __m128d largest = _mm_set1_pd(DBL_MAX);
  const __m128d below = _mm_set1_pd(1.0 - 1e-12), above = _mm_set1_pd(1.0 + 1e-12);
  // Two lanes: the value, and whether every number near it rounds to the same float.
  const auto half = [&](__m128 v, __m128 &lowEnd, __m128 &highEnd, __m128d &finite) {
    const __m128d d = _mm_max_pd(_mm_add_pd(_mm_sub_pd(_mm_cvtps_pd(v), lowD), one), one);
    finite = _mm_cmple_pd(d, largest);
    const __m128d z = _mm_mul_pd(Log10AtLeastOne(_mm_and_pd(finite, d)), scaleD);
    lowEnd = _mm_cvtpd_ps(_mm_mul_pd(z, below));
    highEnd = _mm_cvtpd_ps(_mm_mul_pd(z, above));
  };
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(row + i);
    __m128 l0, h0, l1, h1;
    __m128d f0, f1;
    half(v, l0, h0, f0);
    half(_mm_movehl_ps(v, v), l1, h1, f1);
    const __m128 lowEnd = _mm_movelh_ps(l0, l1), highEnd = _mm_movelh_ps(h0, h1);
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    const __m128 sure = _mm_and_ps(_mm_cmpeq_ps(lowEnd, highEnd), PackMasks(f0, f1));
    const __m128 take = _mm_and_ps(valid, sure);
    _mm_storeu_ps(row + i, _mm_or_ps(_mm_and_ps(take, lowEnd), _mm_andnot_ps(take, v)));
    const int unsure = _mm_movemask_ps(_mm_andnot_ps(sure, valid));
    for (int k = 0; k < 4; ++k)
      if (unsure & (1 << k))
        LogRowPlain(row + i + k, 1, low, scale);
  }
  LogRowPlain(row + i, count - i, low, scale);
}

void PixelOpRowSse(float *row, int count, const TPixelOpArgs &args) {
  switch (args.Op) {
  case TPixelOp::Add:
    return RowSse<TPixelOp::Add>(row, count, args);
  case TPixelOp::Multiply:
    return RowSse<TPixelOp::Multiply>(row, count, args);
  case TPixelOp::ClampBelow:
    return RowSse<TPixelOp::ClampBelow>(row, count, args);
  case TPixelOp::ClampAbove:
    return RowSse<TPixelOp::ClampAbove>(row, count, args);
  case TPixelOp::Reflect:
    return RowSse<TPixelOp::Reflect>(row, count, args);
  case TPixelOp::Negate:
    return RowSse<TPixelOp::Negate>(row, count, args);
  case TPixelOp::Root:
    return RowSse<TPixelOp::Root>(row, count, args);
  case TPixelOp::Square:
    return RowSse<TPixelOp::Square>(row, count, args);
  case TPixelOp::Round:
    return RowSse<TPixelOp::Round>(row, count, args);
  }
}

} // namespace quenlith
