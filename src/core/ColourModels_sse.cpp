// Vector kernels of the colour-model conversion: four pixels per step with the same float
// coefficients and order of operations as the plain kernels, which do the rest.
#include "core/ColourModels.h"
#include "core/NoData.h"

#include <emmintrin.h>

namespace quenlith {

namespace {
// Lanes where all three values are valid keep value, the others get NoData.
inline __m128 KeepValid(__m128 valid, __m128 value, __m128 noData) {
  // valid is all ones or all zeros in a lane, so the two masked halves never overlap and the OR
  // acts as a choice per lane without a branch.
  return _mm_or_ps(_mm_and_ps(valid, value), _mm_andnot_ps(valid, noData));
}
inline __m128 AllValid(__m128 a, __m128 b, __m128 c, __m128 limit) {
  // The greater-than compare is false for NaN, so a lane with a NaN or a value at or below limit
  // in one plane fails as a whole.
  return _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(a, limit), _mm_cmpgt_ps(b, limit)), _mm_cmpgt_ps(c, limit));
}
} // namespace

void RgbToYuvSse(float *p1, float *p2, float *p3, std::size_t count) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 noData = _mm_set1_ps(NoData);
  const __m128 kr = _mm_set1_ps(YuvKr), kg = _mm_set1_ps(YuvKg), kb = _mm_set1_ps(YuvKb);
  const __m128 ku = _mm_set1_ps(YuvKu), kv = _mm_set1_ps(YuvKv);
  std::size_t i = 0;
  // Adding 4 to i avoids subtracting from the unsigned count, which would wrap for counts below 4.
  // Ten pixels take two steps and leave i at 8.
  for (; i + 4 <= count; i += 4) {
    const __m128 r = _mm_loadu_ps(p1 + i);
    const __m128 g = _mm_loadu_ps(p2 + i);
    const __m128 b = _mm_loadu_ps(p3 + i);
    const __m128 valid = AllValid(r, g, b, limit);
    // Grouped as (kr*r + kg*g) + kb*b, the way the plain expression is evaluated; another grouping
    // could round differently.
    const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(kr, r), _mm_mul_ps(kg, g)), _mm_mul_ps(kb, b));
    const __m128 u = _mm_mul_ps(ku, _mm_sub_ps(b, y));
    const __m128 v = _mm_mul_ps(kv, _mm_sub_ps(r, y));
    _mm_storeu_ps(p1 + i, KeepValid(valid, y, noData));
    _mm_storeu_ps(p2 + i, KeepValid(valid, u, noData));
    _mm_storeu_ps(p3 + i, KeepValid(valid, v, noData));
  }
  // Takes the 0 to 3 pixels left over; with a count below 4 it does all the work.
  RgbToYuvPlain(p1 + i, p2 + i, p3 + i, count - i);
}

void YuvToRgbSse(float *p1, float *p2, float *p3, std::size_t count) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 noData = _mm_set1_ps(NoData);
  const __m128 vr = _mm_set1_ps(YuvVtoR), vg = _mm_set1_ps(YuvVtoG);
  const __m128 ug = _mm_set1_ps(YuvUtoG), ub = _mm_set1_ps(YuvUtoB);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 y = _mm_loadu_ps(p1 + i);
    const __m128 u = _mm_loadu_ps(p2 + i);
    const __m128 v = _mm_loadu_ps(p3 + i);
    const __m128 valid = AllValid(y, u, v, limit);
    const __m128 r = _mm_add_ps(y, _mm_mul_ps(vr, v));
    // The v term goes first and the u term second, as in the plain kernel, since each float
    // subtraction rounds.
    const __m128 g = _mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(vg, v)), _mm_mul_ps(ug, u));
    const __m128 b = _mm_add_ps(y, _mm_mul_ps(ub, u));
    _mm_storeu_ps(p1 + i, KeepValid(valid, r, noData));
    _mm_storeu_ps(p2 + i, KeepValid(valid, g, noData));
    _mm_storeu_ps(p3 + i, KeepValid(valid, b, noData));
  }
  YuvToRgbPlain(p1 + i, p2 + i, p3 + i, count - i);
}

} // namespace quenlith
