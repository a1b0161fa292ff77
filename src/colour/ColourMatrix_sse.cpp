// Vector twin of the colour-matrix row: four pixels per step, the same float operations in
// the same order as the plain kernel, which does the rest of the row.
#include "colour/ColourMatrix.h"
#include "core/NoData.h"

#include <emmintrin.h>

namespace quenlith {

namespace {
inline __m128 Row(__m128 c0, __m128 c1, __m128 c2, __m128 r, __m128 g, __m128 b) {
  return _mm_add_ps(_mm_add_ps(_mm_mul_ps(c0, r), _mm_mul_ps(c1, g)), _mm_mul_ps(c2, b));
}
inline __m128 Select(__m128 mask, __m128 yes, __m128 no) {
  return _mm_or_ps(_mm_and_ps(mask, yes), _mm_andnot_ps(mask, no));
}
} // namespace

void ColourMatrixRowSse(const TColourMatrix &c, const float *r, const float *g, const float *b, float *outR,
                        float *outG, float *outB, std::size_t n) {
  __m128 k[9];
  for (int i = 0; i < 9; ++i)
    k[i] = _mm_set1_ps(c[static_cast<std::size_t>(i)]);
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 R = _mm_loadu_ps(r + i), G = _mm_loadu_ps(g + i), B = _mm_loadu_ps(b + i);
    const __m128 valid = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(R, limit), _mm_cmpgt_ps(G, limit)), _mm_cmpgt_ps(B, limit));
    const __m128 nr = Row(k[0], k[1], k[2], R, G, B);
    const __m128 ng = Row(k[3], k[4], k[5], R, G, B);
    const __m128 nb = Row(k[6], k[7], k[8], R, G, B);
    // Loaded after the source rows: in place, out* are the same rows.
    const __m128 oldR = _mm_loadu_ps(outR + i), oldG = _mm_loadu_ps(outG + i), oldB = _mm_loadu_ps(outB + i);
    _mm_storeu_ps(outR + i, Select(valid, nr, oldR));
    _mm_storeu_ps(outG + i, Select(valid, ng, oldG));
    _mm_storeu_ps(outB + i, Select(valid, nb, oldB));
  }
  ColourMatrixRowPlain(c, r + i, g + i, b + i, outR + i, outG + i, outB + i, n - i);
}

} // namespace quenlith
