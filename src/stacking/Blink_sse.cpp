// The vector twin of the blink window's brightness step: sixteen saturating byte additions
// at a time; the rest of the run goes to the plain kernel.
#include "stacking/Blink.h"

#include <emmintrin.h>

#include <algorithm>
#include <cstdlib>

namespace quenlith {

void AddSaturatedBytesSse(std::uint8_t *bytes, std::size_t count, int delta) {
  delta = std::clamp(delta, -255, 255);
  const __m128i step = _mm_set1_epi8(static_cast<char>(static_cast<std::uint8_t>(std::abs(delta))));
  std::size_t i = 0;
  if (delta >= 0) {
    for (; i + 16 <= count; i += 16) {
      auto *p = reinterpret_cast<__m128i *>(bytes + i);
      _mm_storeu_si128(p, _mm_adds_epu8(_mm_loadu_si128(p), step));
    }
  } else {
    for (; i + 16 <= count; i += 16) {
      auto *p = reinterpret_cast<__m128i *>(bytes + i);
      _mm_storeu_si128(p, _mm_subs_epu8(_mm_loadu_si128(p), step));
    }
  }
  AddSaturatedBytesPlain(bytes + i, count - i, delta);
}

} // namespace quenlith
