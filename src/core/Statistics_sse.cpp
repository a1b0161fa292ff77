// Vector kernels of the statistics: whole vectors here, the rest by the plain kernel,
// with the same per-lane order of float operations so that both give the same bits.
#include "core/NoData.h"
#include "core/SseLanes.h"
#include "core/Statistics.h"

#include <emmintrin.h>

#include <algorithm>

namespace quenlith {

namespace {
using sse::HorizontalMax;
using sse::HorizontalMin;
using sse::SumInt32Lanes;

std::int64_t SumInt64Lanes(__m128i v) {
  alignas(16) std::int64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i *>(lanes), v);
  return lanes[0] + lanes[1];
}

// Vectors per block of 32-bit lane counters, far below their overflow.
constexpr std::size_t CounterBlock = std::size_t{1} << 26;
} // namespace

void MinMaxRowSse(float *values, std::size_t count, float &lo, float &hi) {
  const __m128 cap = _mm_set1_ps(MaxFloatValue);
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 big = _mm_set1_ps(1e20f);
  // Two accumulators each, so that the minimum and maximum do not wait on one another.
  __m128 lo0 = _mm_set1_ps(lo), lo1 = lo0;
  __m128 hi0 = _mm_set1_ps(hi), hi1 = hi0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    __m128 v0 = _mm_loadu_ps(values + i);
    __m128 v1 = _mm_loadu_ps(values + i + 4);
    // Writing back only vectors that change keeps the pass a pure read on normal data.
    if (_mm_movemask_ps(_mm_or_ps(_mm_cmpgt_ps(v0, cap), _mm_cmpgt_ps(v1, cap))) != 0) {
      v0 = _mm_min_ps(cap, v0); // NaN stays NaN: min_ps returns its second operand then
      v1 = _mm_min_ps(cap, v1);
      _mm_storeu_ps(values + i, v0);
      _mm_storeu_ps(values + i + 4, v1);
    }
    const __m128 valid0 = _mm_cmpgt_ps(v0, limit), valid1 = _mm_cmpgt_ps(v1, limit);
    lo0 = _mm_min_ps(lo0, _mm_or_ps(_mm_and_ps(valid0, v0), _mm_andnot_ps(valid0, big)));
    lo1 = _mm_min_ps(lo1, _mm_or_ps(_mm_and_ps(valid1, v1), _mm_andnot_ps(valid1, big)));
    // Invalid values lie below every valid one, so they cannot raise the maximum of a
    // rectangle that has a valid value; NaN leaves the maximum (max_ps returns its second
    // operand).
    hi0 = _mm_max_ps(v0, hi0);
    hi1 = _mm_max_ps(v1, hi1);
  }
  lo = HorizontalMin(_mm_min_ps(lo0, lo1));
  const float h = HorizontalMax(_mm_max_ps(hi0, hi1));
  // Keep hi meaningful for the plain tail and the caller: only a valid maximum counts.
  if (IsValid(h) && h > hi)
    hi = h;
  MinMaxRowPlain(values + i, count - i, lo, hi);
}

void MeanRowSse(const float *values, std::size_t count, TLaneSums &acc) {
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  __m128 sum = _mm_loadu_ps(acc.Sum);
  std::size_t i = 0;
  const std::size_t whole = count & ~std::size_t{3};
  while (i < whole) {
    const std::size_t end = std::min(whole, i + 4 * CounterBlock);
    __m128i counts = _mm_setzero_si128();
    for (; i < end; i += 4) {
      const __m128 v = _mm_loadu_ps(values + i);
      const __m128 valid = _mm_cmpgt_ps(v, limit);
      sum = _mm_add_ps(sum, _mm_and_ps(valid, v));
      counts = _mm_sub_epi32(counts, _mm_castps_si128(valid));
    }
    acc.Count += SumInt32Lanes(counts);
  }
  _mm_storeu_ps(acc.Sum, sum);
  MeanRowPlain(values + i, count - i, acc);
}

namespace {
template <int Step, bool VectorRule, bool UseLimit>
std::size_t NoisePairsKernel(const float *values, std::size_t pairs, double limit, TPairSums &acc) {
  const __m128 noData = _mm_set1_ps(NoDataLimit);
  const __m128d lim = _mm_set1_pd(limit);
  __m128d sumLo = _mm_loadu_pd(acc.Sum);
  __m128d sumHi = _mm_loadu_pd(acc.Sum + 2);
  __m128i countLo = _mm_setzero_si128();
  __m128i countHi = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + 4 <= pairs; i += 4) {
    __m128 a, b;
    if constexpr (Step == 1) {
      a = _mm_loadu_ps(values + i);
      b = _mm_loadu_ps(values + i + 1);
    } else {
      // Samples are every second element: gather four, then the next one, never reading
      // beyond the last sample of the last pair.
      const float *p = values + 2 * i;
      a = _mm_shuffle_ps(_mm_loadu_ps(p), _mm_loadu_ps(p + 4), _MM_SHUFFLE(2, 0, 2, 0));
      const __m128 t = _mm_move_ss(a, _mm_load_ss(p + 8));
      b = _mm_shuffle_ps(t, t, _MM_SHUFFLE(0, 3, 2, 1));
    }
    __m128 valid;
    if constexpr (VectorRule)
      valid = _mm_and_ps(_mm_cmpge_ps(a, noData), _mm_cmpge_ps(b, noData));
    else
      valid = _mm_and_ps(_mm_cmpgt_ps(a, noData), _mm_cmpgt_ps(b, noData));
    const __m128 d = _mm_sub_ps(a, b);
    const __m128d dLo = _mm_cvtps_pd(d);
    const __m128d dHi = _mm_cvtps_pd(_mm_movehl_ps(d, d));
    const __m128d sqLo = _mm_mul_pd(dLo, dLo);
    const __m128d sqHi = _mm_mul_pd(dHi, dHi);
    const __m128i vi = _mm_castps_si128(valid);
    __m128d keepLo = _mm_castsi128_pd(_mm_unpacklo_epi32(vi, vi));
    __m128d keepHi = _mm_castsi128_pd(_mm_unpackhi_epi32(vi, vi));
    if constexpr (UseLimit) {
      if constexpr (VectorRule) {
        keepLo = _mm_and_pd(keepLo, _mm_cmple_pd(sqLo, lim));
        keepHi = _mm_and_pd(keepHi, _mm_cmple_pd(sqHi, lim));
      } else {
        keepLo = _mm_and_pd(keepLo, _mm_cmplt_pd(sqLo, lim));
        keepHi = _mm_and_pd(keepHi, _mm_cmplt_pd(sqHi, lim));
      }
    }
    sumLo = _mm_add_pd(sumLo, _mm_and_pd(keepLo, sqLo));
    sumHi = _mm_add_pd(sumHi, _mm_and_pd(keepHi, sqHi));
    countLo = _mm_sub_epi64(countLo, _mm_castpd_si128(keepLo));
    countHi = _mm_sub_epi64(countHi, _mm_castpd_si128(keepHi));
  }
  _mm_storeu_pd(acc.Sum, sumLo);
  _mm_storeu_pd(acc.Sum + 2, sumHi);
  acc.Count += SumInt64Lanes(countLo) + SumInt64Lanes(countHi);
  return i;
}

template <int Step>
std::size_t NoisePairsDispatch(const float *values, std::size_t pairs, TPairRule rule, bool useLimit, double limit,
                               TPairSums &acc) {
  if (rule == TPairRule::Vector)
    return useLimit ? NoisePairsKernel<Step, true, true>(values, pairs, limit, acc)
                    : NoisePairsKernel<Step, true, false>(values, pairs, limit, acc);
  return useLimit ? NoisePairsKernel<Step, false, true>(values, pairs, limit, acc)
                  : NoisePairsKernel<Step, false, false>(values, pairs, limit, acc);
}
} // namespace

void NoisePairsSse(const float *values, std::size_t pairs, int step, TPairRule rule, bool useLimit, double limit,
                   TPairSums &acc) {
  std::size_t done = 0;
  if (step == 1)
    done = NoisePairsDispatch<1>(values, pairs, rule, useLimit, limit, acc);
  else if (step == 2)
    done = NoisePairsDispatch<2>(values, pairs, rule, useLimit, limit, acc);
  if (step >= 1)
    NoisePairsPlain(values + done * static_cast<std::size_t>(step), pairs - done, step, rule, useLimit, limit, acc);
}

void DiffRowSse(const float *a, const float *b, std::size_t count, TDiffSums &acc) {
  __m128d sumLo = _mm_loadu_pd(acc.Sum);
  __m128d sumHi = _mm_loadu_pd(acc.Sum + 2);
  __m128d sqLo = _mm_loadu_pd(acc.SumSq);
  __m128d sqHi = _mm_loadu_pd(acc.SumSq + 2);
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 d = _mm_sub_ps(_mm_loadu_ps(b + i), _mm_loadu_ps(a + i));
    const __m128d dLo = _mm_cvtps_pd(d);
    const __m128d dHi = _mm_cvtps_pd(_mm_movehl_ps(d, d));
    sumLo = _mm_add_pd(sumLo, dLo);
    sumHi = _mm_add_pd(sumHi, dHi);
    sqLo = _mm_add_pd(sqLo, _mm_mul_pd(dLo, dLo));
    sqHi = _mm_add_pd(sqHi, _mm_mul_pd(dHi, dHi));
  }
  _mm_storeu_pd(acc.Sum, sumLo);
  _mm_storeu_pd(acc.Sum + 2, sumHi);
  _mm_storeu_pd(acc.SumSq, sqLo);
  _mm_storeu_pd(acc.SumSq + 2, sqHi);
  DiffRowPlain(a + i, b + i, count - i, acc);
}

std::int64_t RegionHistogramSse(const float *origin, int width, int height, int stride, float min, float scale,
                                std::uint32_t *bins) {
  if (width <= 0 || height <= 0 || stride < 0)
    return 0;
  const __m128 vmin = _mm_set1_ps(min);
  const __m128 vscale = _mm_set1_ps(scale);
  const __m128 noData = _mm_set1_ps(NoDataLimit);
  const __m128 zero = _mm_setzero_ps();
  const __m128 top = _mm_set1_ps(static_cast<float>(QuantileTopBin));
  const __m128i park = _mm_set1_epi32(QuantileBins - 1);
  std::int64_t total = 0;
  alignas(16) std::int32_t index[4];
  for (int y = 0; y < height; ++y) {
    const float *row = origin + static_cast<std::ptrdiff_t>(y) * stride;
    int x = 0;
    for (; x + 4 <= width; x += 4) {
      const __m128 v = _mm_loadu_ps(row + x);
      const __m128 valid = _mm_cmpgt_ps(v, noData);
      // Clamped before the conversion so that no lane can leave the table; max_ps puts
      // a NaN lane at 0 (it is parked as invalid anyway).
      const __m128 pos = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_sub_ps(v, vmin), vscale), zero), top);
      const __m128i vi = _mm_castps_si128(valid);
      const __m128i bin = _mm_or_si128(_mm_and_si128(vi, _mm_cvtps_epi32(pos)), _mm_andnot_si128(vi, park));
      _mm_store_si128(reinterpret_cast<__m128i *>(index), bin);
      ++bins[index[0]];
      ++bins[index[1]];
      ++bins[index[2]];
      ++bins[index[3]];
      total += __builtin_popcount(static_cast<unsigned>(_mm_movemask_ps(valid)));
    }
    // The rest of the row one lane at a time with the same operations and rounding.
    for (; x < width; ++x) {
      const __m128 v = _mm_load_ss(row + x);
      if (_mm_comigt_ss(v, noData) == 0) {
        ++bins[QuantileBins - 1];
        continue;
      }
      const __m128 pos = _mm_min_ss(_mm_max_ss(_mm_mul_ss(_mm_sub_ss(v, vmin), vscale), zero), top);
      ++bins[_mm_cvtss_si32(pos)];
      ++total;
    }
  }
  return total;
}

} // namespace quenlith
