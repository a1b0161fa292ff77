// Vector kernel of SlotToBitmap: sixteen floats to sixteen bytes per step, the rest of the
// row by the plain kernel.
#include "formats/Raster.h"

#include <emmintrin.h>

namespace quenlith {

void FloatsToBytesSse(const float *src, std::uint8_t *dst, int count, float scale) {
  const __m128 vscale = _mm_set1_ps(scale);
  const __m128 zero = _mm_setzero_ps();
  const __m128 top = _mm_set1_ps(255.0f);
  // max(v, 0) returns its second operand for NaN, so NaN becomes 0 as in the plain kernel;
  // the conversion rounds to nearest, ties to even (MXCSR as set at start-up).
  const auto convert = [&](const float *p) {
    const __m128 v = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(p), vscale), zero), top);
    return _mm_cvtps_epi32(v);
  };
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_packs_epi32(convert(src + i), convert(src + i + 4));
    const __m128i b = _mm_packs_epi32(convert(src + i + 8), convert(src + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
  }
  FloatsToBytesPlain(src + i, dst + i, count - i, scale);
}

} // namespace quenlith
