#include "formats/CameraRaw.h"

#include <emmintrin.h>

namespace quenlith {

// Four pixels (16 samples, two vectors) a step. Read as 32-bit lanes, a pixel pair
// [s0 s1 s2 s3 | s0 s1 s2 s3] gives its even samples in the low halves and its odd
// samples in the high halves; values up to 65535 convert to float exactly, and the one
// subtraction rounds as the plain path's does.
void RawRowToPlanesSse(const std::uint16_t *src, float *p1, float *p2, float *p3, int count, float bias) {
  const __m128i low = _mm_set1_epi32(0xFFFF);
  const __m128 b = _mm_set1_ps(bias);
  int x = 0;
  for (; x + 4 <= count; x += 4) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * x));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * x + 8));
    const __m128i aEven = _mm_and_si128(a, low); // s0 s2 of pixels 0, 1
    const __m128i cEven = _mm_and_si128(c, low); // s0 s2 of pixels 2, 3
    const __m128i r = _mm_unpacklo_epi64(_mm_shuffle_epi32(aEven, _MM_SHUFFLE(3, 1, 2, 0)),
                                         _mm_shuffle_epi32(cEven, _MM_SHUFFLE(3, 1, 2, 0)));
    _mm_storeu_ps(p1 + x, _mm_sub_ps(_mm_cvtepi32_ps(r), b));
    if (!p2)
      continue;
    const __m128i blue = _mm_unpacklo_epi64(_mm_shuffle_epi32(aEven, _MM_SHUFFLE(2, 0, 3, 1)),
                                            _mm_shuffle_epi32(cEven, _MM_SHUFFLE(2, 0, 3, 1)));
    const __m128i aOdd = _mm_srli_epi32(a, 16); // s1 s3 of pixels 0, 1
    const __m128i cOdd = _mm_srli_epi32(c, 16);
    const __m128i green = _mm_unpacklo_epi64(_mm_shuffle_epi32(aOdd, _MM_SHUFFLE(3, 1, 2, 0)),
                                             _mm_shuffle_epi32(cOdd, _MM_SHUFFLE(3, 1, 2, 0)));
    _mm_storeu_ps(p2 + x, _mm_sub_ps(_mm_cvtepi32_ps(green), b));
    _mm_storeu_ps(p3 + x, _mm_sub_ps(_mm_cvtepi32_ps(blue), b));
  }
  RawRowToPlanesPlain(src + 4 * x, p1 + x, p2 ? p2 + x : nullptr, p3 ? p3 + x : nullptr, count - x, bias);
}

// Eight values a step, widened to 32 bits with zeros: converted exactly, then the one
// subtraction of the plain path.
void RawMosaicRowToPlaneSse(const std::uint16_t *src, float *dst, int count, float bias) {
  const __m128i zero = _mm_setzero_si128();
  const __m128 b = _mm_set1_ps(bias);
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + x));
    _mm_storeu_ps(dst + x, _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpacklo_epi16(v, zero)), b));
    _mm_storeu_ps(dst + x + 4, _mm_sub_ps(_mm_cvtepi32_ps(_mm_unpackhi_epi16(v, zero)), b));
  }
  RawMosaicRowToPlanePlain(src + x, dst + x, count - x, bias);
}

} // namespace quenlith
