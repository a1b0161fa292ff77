// SSE2 twin of PixelOpRowPlain: four pixels at a time, the tail left to the plain kernel.
// Valid pixels are picked with a compare mask, so no-data and NaN pass through unchanged.
// Products and differences are taken in double, rounding is done with the 2^23 trick in
// the processor's rounding mode: the same bits as the plain kernel.
#include "processing/PixelMath.h"

#include "core/NoData.h"

#include <emmintrin.h>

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

} // namespace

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
