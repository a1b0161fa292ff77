// Vector kernel of the region statistics: whole vectors of four here, in two double lanes
// each (lanes 0, 1 and 2, 3, as the plain kernel indexes them), the rest by the plain
// kernel. The extremes of the vectors are found as values first; only a row whose
// extreme beats the running one is searched for its first position.
#include "core/NoData.h"
#include "core/RegionStatistics.h"
#include "core/SseLanes.h"

#include <emmintrin.h>

namespace quenlith {

namespace {
const int PopCount4[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
} // namespace

void StatisticsRowSse(const float *values, std::int32_t count, double shift, TStatisticsRow &acc) {
  const std::int32_t whole = count & ~3;
  if (whole > 0) {
    const __m128 limit = _mm_set1_ps(NoDataLimit);
    const __m128 high = _mm_set1_ps(1e20f);
    const __m128 low = _mm_set1_ps(-1e20f);
    const __m128d s = _mm_set1_pd(shift);
    __m128d sum01 = _mm_set_pd(acc.Sum[1], acc.Sum[0]);
    __m128d sum23 = _mm_set_pd(acc.Sum[3], acc.Sum[2]);
    __m128d sq01 = _mm_set_pd(acc.SumSquares[1], acc.SumSquares[0]);
    __m128d sq23 = _mm_set_pd(acc.SumSquares[3], acc.SumSquares[2]);
    __m128 vmin = high;
    __m128 vmax = low;
    std::int64_t n = 0;
    for (std::int32_t i = 0; i < whole; i += 4) {
      const __m128 v = _mm_loadu_ps(values + i);
      const __m128 valid = _mm_cmpgt_ps(v, limit);
      n += PopCount4[_mm_movemask_ps(valid)];
      vmin = _mm_min_ps(vmin, _mm_or_ps(_mm_and_ps(valid, v), _mm_andnot_ps(valid, high)));
      vmax = _mm_max_ps(vmax, _mm_or_ps(_mm_and_ps(valid, v), _mm_andnot_ps(valid, low)));
      const __m128d m01 = _mm_castps_pd(_mm_unpacklo_ps(valid, valid));
      const __m128d m23 = _mm_castps_pd(_mm_unpackhi_ps(valid, valid));
      const __m128d d01 = _mm_and_pd(m01, _mm_sub_pd(_mm_cvtps_pd(v), s));
      const __m128d d23 = _mm_and_pd(m23, _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), s));
      sum01 = _mm_add_pd(sum01, d01);
      sum23 = _mm_add_pd(sum23, d23);
      sq01 = _mm_add_pd(sq01, _mm_mul_pd(d01, d01));
      sq23 = _mm_add_pd(sq23, _mm_mul_pd(d23, d23));
    }
    alignas(16) double lanes[2];
    _mm_store_pd(lanes, sum01);
    acc.Sum[0] = lanes[0];
    acc.Sum[1] = lanes[1];
    _mm_store_pd(lanes, sum23);
    acc.Sum[2] = lanes[0];
    acc.Sum[3] = lanes[1];
    _mm_store_pd(lanes, sq01);
    acc.SumSquares[0] = lanes[0];
    acc.SumSquares[1] = lanes[1];
    _mm_store_pd(lanes, sq23);
    acc.SumSquares[2] = lanes[0];
    acc.SumSquares[3] = lanes[1];
    acc.Count += n;
    // The first position of each extreme, as the plain kernel's strict comparisons keep it.
    const float mn = sse::HorizontalMin(vmin);
    if (mn < acc.Min)
      for (std::int32_t i = 0; i < whole; ++i)
        if (IsValid(values[i]) && values[i] == mn) {
          acc.Min = values[i];
          acc.MinIndex = i;
          break;
        }
    const float mx = sse::HorizontalMax(vmax);
    if (mx > acc.Max)
      for (std::int32_t i = 0; i < whole; ++i)
        if (IsValid(values[i]) && values[i] == mx) {
          acc.Max = values[i];
          acc.MaxIndex = i;
          break;
        }
  }
  StatisticsRowPlain(values, whole, count, shift, acc);
}

} // namespace quenlith
