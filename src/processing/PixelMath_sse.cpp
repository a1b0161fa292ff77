// SSE2 twin of PixelOpRowPlain: four pixels at a time, the tail left to the plain kernel.
// Valid pixels are picked with a compare mask, so no-data and NaN pass through unchanged.
// Products and differences are taken in double, rounding is done with the 2^23 trick in
// the processor's rounding mode: the same bits as the plain kernel.
#include "processing/PixelMath.h"

#include "core/NoData.h"

#include <emmintrin.h>

#include <array>
#include <cmath>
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

// ln(d) for finite d >= 1 in both lanes, to a relative error below 1e-13:
// d = m * 2^e with m in [1, 2); c = 1 + i/256 is the grid point nearest m (i = 0..256) and
// ln m = ln(m / c) + ln c, with m / c = 1 + r taken as m * (1 / c) from a table, |r| <= 2^-9.
// ln(1 + r) is its series to r^5 (error below r^6 / 6). At i = 0 the table holds 1 and 0,
// so r = m - 1 exactly and d = 1 gives 0; elsewhere |ln m| >= 2^-9 outweighs every rounding.
struct TLogEntry {
  double Inverse, Log;
};
constexpr int LogGrid = 256;
alignas(16) const std::array<TLogEntry, LogGrid + 1> LogTable = [] {
  std::array<TLogEntry, LogGrid + 1> t{};
  t[0] = {1.0, 0.0};
  for (int i = 1; i <= LogGrid; ++i) {
    const double inverse = 1.0 / (1.0 + static_cast<double>(i) / LogGrid);
    t[static_cast<size_t>(i)] = {inverse, -std::log(inverse)};
  }
  return t;
}();

inline __m128d LnAtLeastOne(__m128d d) {
  const __m128i bits = _mm_castpd_si128(d);
  const __m128i mantissa = _mm_and_si128(bits, _mm_set1_epi64x(0x000FFFFFFFFFFFFFLL));
  const __m128d m = _mm_castsi128_pd(_mm_or_si128(mantissa, _mm_castpd_si128(_mm_set1_pd(1.0))));
  // The biased exponent as a double: its bits under the mantissa of 2^52, 2^52 + 1023 taken away.
  const __m128d e =
      _mm_sub_pd(_mm_castsi128_pd(_mm_or_si128(_mm_srli_epi64(bits, 52), _mm_set1_epi64x(0x4330000000000000LL))),
                 _mm_set1_pd(4503599627370496.0 + 1023.0));
  // The nearest grid point: the mantissa's top eight bits, rounded by its ninth; as the byte
  // offset of its table entry (16 bytes each, at most 4096: a 16-bit word of each lane).
  const __m128i offset =
      _mm_and_si128(_mm_srli_epi64(_mm_add_epi64(mantissa, _mm_set1_epi64x(1LL << 43)), 40), _mm_set1_epi64x(0x1FF0));
  const char *table = reinterpret_cast<const char *>(LogTable.data());
  const __m128d t0 = _mm_load_pd(reinterpret_cast<const double *>(table + _mm_extract_epi16(offset, 0)));
  const __m128d t1 = _mm_load_pd(reinterpret_cast<const double *>(table + _mm_extract_epi16(offset, 4)));
  const __m128d r = _mm_sub_pd(_mm_mul_pd(m, _mm_unpacklo_pd(t0, t1)), _mm_set1_pd(1.0));
  const __m128d r2 = _mm_mul_pd(r, r);
  // r - r^2/2 + r^3/3 - r^4/4 + r^5/5 = r + r^2 (-1/2 + r/3 + r^2 (-1/4 + r/5)).
  const __m128d inner = _mm_add_pd(_mm_set1_pd(-1.0 / 4), _mm_mul_pd(r, _mm_set1_pd(1.0 / 5)));
  const __m128d outer =
      _mm_add_pd(_mm_add_pd(_mm_set1_pd(-1.0 / 2), _mm_mul_pd(r, _mm_set1_pd(1.0 / 3))), _mm_mul_pd(r2, inner));
  const __m128d lnm = _mm_add_pd(_mm_unpackhi_pd(t0, t1), _mm_add_pd(r, _mm_mul_pd(r2, outer)));
  return _mm_add_pd(_mm_mul_pd(e, _mm_set1_pd(std::numbers::ln2)), lnm);
}

} // namespace

void LogRowSse(float *row, int count, double low, double scale) {
  // With |low| below 1e300, d = v - low + 1 is finite for every finite float v.
  if (!(std::fabs(low) < 1e300))
    return LogRowPlain(row, count, low, scale);
  const __m128 limit = _mm_set1_ps(NoDataLimit), infinity = _mm_set1_ps(HUGE_VALF);
  // log10(d) * scale as ln(d) * (scale / ln 10): one more rounding, far inside the margin.
  const __m128d lowD = _mm_set1_pd(low), one = _mm_set1_pd(1.0), scaleD = _mm_set1_pd(scale / std::numbers::ln10);
  const __m128d below = _mm_set1_pd(1.0 - 1e-12), above = _mm_set1_pd(1.0 + 1e-12);
  // Two lanes: the value, and whether every number near it rounds to the same float.
  const auto half = [&](__m128 v, __m128 &lowEnd, __m128 &highEnd) {
    const __m128d d = _mm_max_pd(_mm_add_pd(_mm_sub_pd(_mm_cvtps_pd(v), lowD), one), one);
    const __m128d z = _mm_mul_pd(LnAtLeastOne(d), scaleD);
    lowEnd = _mm_cvtpd_ps(_mm_mul_pd(z, below));
    highEnd = _mm_cvtpd_ps(_mm_mul_pd(z, above));
  };
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(row + i);
    __m128 l0, h0, l1, h1;
    half(v, l0, h0);
    half(_mm_movehl_ps(v, v), l1, h1);
    const __m128 lowEnd = _mm_movelh_ps(l0, l1), highEnd = _mm_movelh_ps(h0, h1);
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    // An infinite value is left to the plain kernel (NaN is not valid).
    const __m128 sure = _mm_and_ps(_mm_cmpeq_ps(lowEnd, highEnd), _mm_cmplt_ps(v, infinity));
    const __m128 take = _mm_and_ps(valid, sure);
    _mm_storeu_ps(row + i, _mm_or_ps(_mm_and_ps(take, lowEnd), _mm_andnot_ps(take, v)));
    const int unsure = _mm_movemask_ps(_mm_andnot_ps(sure, valid));
    if (unsure != 0) [[unlikely]]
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
