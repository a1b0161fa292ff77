// Vector kernel of SlotToBitmap: sixteen floats to sixteen bytes per step, the rest of the
// row by the plain kernel.
#include "display/Raster.h"

#include <emmintrin.h>

#include <cstring>

namespace quenlith {

namespace {
// Four floats scaled, limited to 0..255 and rounded to nearest, ties to even (MXCSR as set at
// start-up). max(v, 0) returns its second operand for NaN, so NaN becomes 0 as in the plain kernel.
struct ByteConverter {
  __m128 scale, zero = _mm_setzero_ps(), top = _mm_set1_ps(255.0f);
  explicit ByteConverter(float s) : scale(_mm_set1_ps(s)) {}
  __m128i operator()(const float *p) const {
    return _mm_cvtps_epi32(_mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(p), scale), zero), top));
  }
};
} // namespace

void FloatsToBytesSse(const float *src, std::uint8_t *dst, int count, float scale) {
  const ByteConverter convert(scale);
  int i = 0;
  for (; i + 16 <= count; i += 16) {
    const __m128i a = _mm_packs_epi32(convert(src + i), convert(src + i + 4));
    const __m128i b = _mm_packs_epi32(convert(src + i + 8), convert(src + i + 12));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_packus_epi16(a, b));
  }
  FloatsToBytesPlain(src + i, dst + i, count - i, scale);
}

void FloatsToRgbSse(const float *r, const float *g, const float *b, std::uint8_t *dst, int count, float scale) {
  const ByteConverter convert(scale);
  int i = 0;
  // Each pixel goes out as a 4-byte word R, G, B, 0 whose last byte the next pixel
  // overwrites; the group stops while a pixel remains for the plain kernel, so no word
  // reaches past the row.
  for (; i + 4 < count; i += 4) {
    const __m128i words = _mm_or_si128(_mm_or_si128(convert(r + i), _mm_slli_epi32(convert(g + i), 8)),
                                       _mm_slli_epi32(convert(b + i), 16));
    alignas(16) std::uint32_t w[4];
    _mm_store_si128(reinterpret_cast<__m128i *>(w), words);
    std::uint8_t *d = dst + static_cast<std::size_t>(i) * 3;
    std::memcpy(d, &w[0], 4);
    std::memcpy(d + 3, &w[1], 4);
    std::memcpy(d + 6, &w[2], 4);
    std::memcpy(d + 9, &w[3], 4);
  }
  FloatsToRgbPlain(r + i, g + i, b + i, dst + static_cast<std::size_t>(i) * 3, count - i, scale);
}

} // namespace quenlith
