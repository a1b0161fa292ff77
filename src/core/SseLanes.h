#pragma once
// Folding the lanes of SSE vectors into one value, and widening floats to doubles; for the
// vector kernels (_sse.cpp files) only.
#include <emmintrin.h>

#include <cstdint>

namespace quenlith::sse {

inline float HorizontalMin(__m128 v) {
  v = _mm_min_ps(v, _mm_movehl_ps(v, v));
  v = _mm_min_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
  return _mm_cvtss_f32(v);
}

inline float HorizontalMax(__m128 v) {
  v = _mm_max_ps(v, _mm_movehl_ps(v, v));
  v = _mm_max_ps(v, _mm_shuffle_ps(v, v, _MM_SHUFFLE(1, 1, 1, 1)));
  return _mm_cvtss_f32(v);
}

inline std::int64_t SumInt32Lanes(__m128i v) {
  alignas(16) std::int32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
  return static_cast<std::int64_t>(lanes[0]) + lanes[1] + lanes[2] + lanes[3];
}

// The low and the high two floats of v as doubles.
inline __m128d LowDoubles(__m128 v) {
  return _mm_cvtps_pd(v);
}
inline __m128d HighDoubles(__m128 v) {
  return _mm_cvtps_pd(_mm_movehl_ps(v, v));
}

} // namespace quenlith::sse
