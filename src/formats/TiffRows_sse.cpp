// Vector kernel of the TIFF writer's rows: four values a step, widened to double for the
// level mapping as the plain kernel does it. Integers are rounded by the conversion
// (the processor's mode, to nearest with ties to even) after limiting in double, where
// NaN (and no data, far below 0) fails the comparison with 0 and gives 0.
#include "formats/TiffRows.h"

#include "core/NoData.h"

#include <emmintrin.h>

#include <algorithm>

namespace quenlith {

namespace {

struct Lanes {
  __m128d black, scale;
  explicit Lanes(const TTiffLevels &l) : black(_mm_set1_pd(l.Black)), scale(_mm_set1_pd(l.Scale)) {}
  // scale x (v - black) of lanes 0-1 (lo) and 2-3 (hi).
  void Mapped(__m128 v, __m128d &lo, __m128d &hi) const {
    lo = _mm_mul_pd(scale, _mm_sub_pd(_mm_cvtps_pd(v), black));
    hi = _mm_mul_pd(scale, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), black));
  }
};

// x limited to 0..top (NaN and anything not above 0 give 0), as doubles.
inline __m128d Limit(__m128d x, __m128d top) {
  const __m128d above = _mm_cmpgt_pd(x, _mm_setzero_pd());
  return _mm_and_pd(above, _mm_min_pd(x, top));
}

// Four limited values 0..65535, rounded to even, as 32-bit lanes.
inline __m128i Words(const Lanes &lanes, __m128 v) {
  __m128d lo, hi;
  lanes.Mapped(v, lo, hi);
  const __m128d top = _mm_set1_pd(65535.0);
  return _mm_unpacklo_epi64(_mm_cvtpd_epi32(Limit(lo, top)), _mm_cvtpd_epi32(Limit(hi, top)));
}

// The same for levels 0..65535 unscaled (black 0, scale 1: the batch run's rule): the
// mapping leaves every value as it is, and a float holds it exactly, so the limiting and
// rounding give the same integers in single precision.
inline __m128i WordsUnscaled(__m128 v) {
  const __m128 above = _mm_cmpgt_ps(v, _mm_setzero_ps());
  return _mm_cvtps_epi32(_mm_and_ps(above, _mm_min_ps(v, _mm_set1_ps(65535.0f))));
}

// Four limited values 0..4294967295 rounded to even: the rounding is done in double
// (1.5 x 2^52 added and taken away), and the exact integers are moved into the signed
// range for the conversion and back.
inline __m128i DoubleWords(const Lanes &lanes, __m128 v) {
  __m128d lo, hi;
  lanes.Mapped(v, lo, hi);
  const __m128d top = _mm_set1_pd(4294967295.0);
  const __m128d magic = _mm_set1_pd(6755399441055744.0);
  const __m128d half = _mm_set1_pd(2147483648.0);
  lo = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(Limit(lo, top), magic), magic), half);
  hi = _mm_sub_pd(_mm_sub_pd(_mm_add_pd(Limit(hi, top), magic), magic), half);
  const __m128i r = _mm_unpacklo_epi64(_mm_cvtpd_epi32(lo), _mm_cvtpd_epi32(hi));
  return _mm_xor_si128(r, _mm_set1_epi32(static_cast<int>(0x80000000u)));
}

inline __m128 Singles(const Lanes &lanes, __m128 v) {
  __m128d lo, hi;
  lanes.Mapped(v, lo, hi);
  return _mm_movelh_ps(_mm_cvtpd_ps(lo), _mm_cvtpd_ps(hi));
}

// Stores four lanes `step` samples apart.
template <class T> inline void Scatter(const T (&lanes)[4], T *out, std::size_t step) {
  out[0] = lanes[0];
  out[step] = lanes[1];
  out[2 * step] = lanes[2];
  out[3 * step] = lanes[3];
}

} // namespace

void MapTiffRowSse(const float *src, std::size_t count, const TTiffLevels &l, void *out, std::size_t step) {
  const Lanes lanes(l);
  std::size_t i = 0;
  if (l.SampleType == 2) {
    auto *dst = static_cast<std::uint32_t *>(out);
    for (; i + 4 <= count; i += 4) {
      const __m128i r = DoubleWords(lanes, _mm_loadu_ps(src + i));
      if (step == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), r);
      } else {
        alignas(16) std::uint32_t v[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(v), r);
        Scatter(v, dst + i * step, step);
      }
    }
    MapTiffRowPlain(src + i, count - i, l, dst + i * step, step);
  } else if (l.SampleType == 3) {
    auto *dst = static_cast<float *>(out);
    for (; i + 4 <= count; i += 4) {
      const __m128 r = Singles(lanes, _mm_loadu_ps(src + i));
      if (step == 1) {
        _mm_storeu_ps(dst + i, r);
      } else {
        alignas(16) float v[4];
        _mm_store_ps(v, r);
        Scatter(v, dst + i * step, step);
      }
    }
    MapTiffRowPlain(src + i, count - i, l, dst + i * step, step);
  } else {
    auto *dst = static_cast<std::uint16_t *>(out);
    // Values 0..65535 pack exactly after the lanes are moved into the signed range.
    const __m128i shift = _mm_set1_epi32(32768);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    const bool unscaled = l.Black == 0 && l.Scale == 1;
    for (; i + 8 <= count; i += 8) {
      const __m128 v0 = _mm_loadu_ps(src + i), v1 = _mm_loadu_ps(src + i + 4);
      const __m128i a = _mm_sub_epi32(unscaled ? WordsUnscaled(v0) : Words(lanes, v0), shift);
      const __m128i b = _mm_sub_epi32(unscaled ? WordsUnscaled(v1) : Words(lanes, v1), shift);
      const __m128i r = _mm_xor_si128(_mm_packs_epi32(a, b), flip);
      if (step == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), r);
      } else {
        alignas(16) std::uint16_t v[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(v), r);
        for (std::size_t k = 0; k < 8; ++k)
          dst[(i + k) * step] = v[k];
      }
    }
    MapTiffRowPlain(src + i, count - i, l, dst + i * step, step);
  }
}

// Two vectors a step with extremes of their own, so that the minimum and maximum chains
// do not wait on each other; values lowered only where a vector holds one above the cap.
} // namespace quenlith
