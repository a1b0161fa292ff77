/*
 * Computes the positions of a row two pixels at a time in double precision, in the same order of
 * operations as GridRowPositionsPlain, so that either kernel can serve the same row. The plain
 * kernel finishes what does not fill a pair.
 */
#include "measure/ImageTransferKernels.h"

#include <emmintrin.h>

namespace quenlith {

std::size_t GridRowPositionsSse(const TGridRowTransform &t, const float *dx, const float *dy, std::size_t count,
                                float *xs, float *ys, unsigned char *inside) {
  const __m128d tx = _mm_set1_pd(t.Tx), a = _mm_set1_pd(t.A), by = _mm_set1_pd(t.By);
  const __m128d ty = _mm_set1_pd(t.Ty), b = _mm_set1_pd(t.B), ay = _mm_set1_pd(t.Ay);
  const __m128d zero = _mm_setzero_pd(), xLimit = _mm_set1_pd(t.XLimit), yLimit = _mm_set1_pd(t.YLimit);
  const __m128d two = _mm_set1_pd(2.0);
  std::size_t insideCount = 0;
  std::size_t x = 0;
  __m128d column = _mm_setr_pd(0.0, 1.0); // whole numbers: exact as the plain conversion
  for (; x + 2 <= count; x += 2) {
    // Two floats at any alignment (the 64-bit loads and stores of SSE2 need none).
    const __m128d ddx = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dx + x))));
    const __m128d ddy = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i *>(dy + x))));
    // Keep this grouping: additions in another order could round differently from the plain
    // kernel.
    const __m128d px = _mm_add_pd(_mm_sub_pd(_mm_add_pd(tx, _mm_mul_pd(a, column)), by), ddx);
    const __m128d py = _mm_add_pd(_mm_add_pd(_mm_add_pd(ty, _mm_mul_pd(b, column)), ay), ddy);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(xs + x), _mm_castps_si128(_mm_cvtpd_ps(px)));
    _mm_storel_epi64(reinterpret_cast<__m128i *>(ys + x), _mm_castps_si128(_mm_cvtpd_ps(py)));
    const __m128d in = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(px, zero), _mm_cmplt_pd(px, xLimit)),
                                  _mm_and_pd(_mm_cmpge_pd(py, zero), _mm_cmplt_pd(py, yLimit)));
    // Bit 0 belongs to pixel x and bit 1 to x + 1, so a mask of 2 means that only the second lies
    // inside. Comparisons with NaN give 0.
    const int mask = _mm_movemask_pd(in);
    inside[x] = static_cast<unsigned char>(mask & 1);
    inside[x + 1] = static_cast<unsigned char>(mask >> 1);
    insideCount += static_cast<std::size_t>((mask & 1) + (mask >> 1));
    column = _mm_add_pd(column, two);
  }
  // With a count of 7 the loop handles pixels 0 to 5 and the plain kernel gets x = 6; its count is
  // added to that of the pairs.
  return insideCount + GridRowPositionsPlain(t, dx, dy, x, count, xs, ys, inside);
}

} // namespace quenlith
