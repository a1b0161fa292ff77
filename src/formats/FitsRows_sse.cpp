// Vector kernels of the FITS rows: single-precision samples without scaling and 16-bit
// samples with an integer zero point on reading, and all three sample types on writing. The byte order is swapped with
// SSE2 shifts and shuffles; the arithmetic is that of the plain kernels, lane by lane.
#include "formats/FitsRows.h"

#include "core/NoData.h"
#include "formats/Fits.h"

#include <emmintrin.h>

namespace quenlith {

namespace {

// Reverses the bytes of each 16-bit lane.
inline __m128i Swap16(__m128i v) {
  return _mm_or_si128(_mm_slli_epi16(v, 8), _mm_srli_epi16(v, 8));
}

// Reverses the bytes of each 32-bit lane.
inline __m128i Swap32(__m128i v) {
  v = Swap16(v);
  return _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, _MM_SHUFFLE(2, 3, 0, 1)), _MM_SHUFFLE(2, 3, 0, 1));
}

// The low 16 bits of each lane, sign-extended, so that the saturating pack keeps them as
// they are (the plain kernel casts the same way).
inline __m128i Low16(__m128i v) {
  return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16);
}

inline __m128 Select(__m128 mask, __m128 a, __m128 b) {
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

inline __m128i Select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Four values to integers as StoreInteger: (v - bzero) * inverse in double, clamped to
// lo..hi, rounded to even (the processor's mode), the blank moved off valid values and
// put on invalid ones.
struct IntegerLanes {
  __m128d bzero, inverse, lo, hi;
  __m128i blank, blanks;
  __m128 limit;
  IntegerLanes(const TWriteScale &s, double low, double high)
      : bzero(_mm_set1_pd(s.Bzero)), inverse(_mm_set1_pd(s.Inverse)), lo(_mm_set1_pd(low)), hi(_mm_set1_pd(high)),
        blank(_mm_set1_epi32(static_cast<std::int32_t>(s.StoredBlank))),
        blanks(s.Blanks ? _mm_set1_epi32(-1) : _mm_setzero_si128()), limit(_mm_set1_ps(NoDataLimit)) {}
  __m128i Convert(__m128 v) const {
    const __m128d a = _mm_cvtps_pd(v);
    const __m128d b = _mm_cvtps_pd(_mm_movehl_ps(v, v));
    // Valid values are never NaN, so max/min clamp exactly as std::clamp does.
    const __m128d ca = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_sub_pd(a, bzero), inverse), lo), hi);
    const __m128d cb = _mm_min_pd(_mm_max_pd(_mm_mul_pd(_mm_sub_pd(b, bzero), inverse), lo), hi);
    __m128i r = _mm_unpacklo_epi64(_mm_cvtpd_epi32(ca), _mm_cvtpd_epi32(cb));
    // Adding the all-ones mask negated: r + 1 where r is the blank.
    r = _mm_sub_epi32(r, _mm_and_si128(blanks, _mm_cmpeq_epi32(r, blank)));
    return Select(_mm_castps_si128(_mm_cmpgt_ps(v, limit)), r, blank);
  }
};

} // namespace

void ConvertSamplesSse(const unsigned char *src, float *dst, std::size_t count, const TSampleRule &r,
                       std::uint32_t *counts) {
  std::size_t i = 0;
  if (r.Bitpix == -32 && !r.Scale) {
    const __m128 noData = _mm_set1_ps(NoData);
    const __m128 largest = _mm_set1_ps(FitsLargestValue);
    const __m128 blank = _mm_set1_ps(r.BlankValue);
    for (; i + 4 <= count; i += 4) {
      const __m128 raw = _mm_castsi128_ps(Swap32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * i))));
      // NaN and values below NoData fail the comparison.
      __m128 v = Select(_mm_cmpge_ps(raw, noData), raw, noData);
      v = _mm_min_ps(v, largest);
      if (r.BlankValueOn)
        v = Select(_mm_cmpeq_ps(v, blank), noData, v);
      _mm_storeu_ps(dst + i, v);
    }
  }
  if (r.Bitpix == 16 && r.Linear) {
    // Eight samples a step: swapped, sign-extended, the zero point added in integers
    // (exact below 2^24) and converted; the counts take the swapped samples + 32768.
    const __m128i zero = _mm_set1_epi32(r.LinearZero);
    const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
    for (; i + 8 <= count; i += 8) {
      const __m128i v = Swap16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 2 * i)));
      const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
      const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
      _mm_storeu_ps(dst + i, _mm_cvtepi32_ps(_mm_add_epi32(lo, zero)));
      _mm_storeu_ps(dst + i + 4, _mm_cvtepi32_ps(_mm_add_epi32(hi, zero)));
      if (counts) {
        alignas(16) std::uint16_t index[8];
        _mm_store_si128(reinterpret_cast<__m128i *>(index), _mm_xor_si128(v, flip));
        for (const std::uint16_t k : index)
          ++counts[k];
      }
    }
  }
  const std::size_t bytes = static_cast<std::size_t>(r.Bitpix < 0 ? -r.Bitpix : r.Bitpix) / 8;
  ConvertSamplesPlain(src + bytes * i, dst + i, count - i, r, counts);
}

void EncodeSamplesSse(const float *src, std::size_t count, const TWriteScale &s, unsigned char *dst) {
  std::size_t i = 0;
  if (s.Bitpix == 16) {
    const IntegerLanes lanes(s, -32768.0, 32767.0);
    for (; i + 8 <= count; i += 8) {
      const __m128i a = lanes.Convert(_mm_loadu_ps(src + i));
      const __m128i b = lanes.Convert(_mm_loadu_ps(src + i + 4));
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 2 * i), Swap16(_mm_packs_epi32(Low16(a), Low16(b))));
    }
  } else if (s.Bitpix == 32) {
    const IntegerLanes lanes(s, -2147483648.0, 2147483647.0);
    for (; i + 4 <= count; i += 4)
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * i), Swap32(lanes.Convert(_mm_loadu_ps(src + i))));
  } else {
    const __m128 limit = _mm_set1_ps(NoDataLimit);
    const __m128 blank = _mm_set1_ps(s.BlankFloat);
    for (; i + 4 <= count; i += 4) {
      const __m128 v = _mm_loadu_ps(src + i);
      const __m128 out = Select(_mm_cmpgt_ps(v, limit), v, blank);
      _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + 4 * i), Swap32(_mm_castps_si128(out)));
    }
  }
  const std::size_t bytes = s.Bitpix == 16 ? 2 : 4;
  EncodeSamplesPlain(src + i, count - i, s, dst + bytes * i);
}

} // namespace quenlith
