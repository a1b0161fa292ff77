// Vector kernel of the plane pass: four values per step, whole vectors only, the rest by
// the plain kernel. Each part keeps the operations of its plain rule (and of the vector
// kernels of MinMaxFloats, CountHistogram and RegionQuantiles), so both give the same totals.
#include "core/PlaneScan.h"
#include "core/SseLanes.h"
#include "core/Statistics.h"

#include <emmintrin.h>

#include <algorithm>
#include <limits>

namespace quenlith {

namespace {

using sse::HorizontalMax;
using sse::HorizontalMin;
using sse::SumInt32Lanes;

// One display axis: the cells of four values, as CountHistogramSse computes them.
struct AxisLanes {
  __m128 lo, first, s0, k;
  bool sqrt;
  explicit AxisLanes(const THistogramAxis &a)
      : lo(_mm_set1_ps(a.Lo)), first(_mm_set1_ps(a.First)), s0(_mm_set1_ps(a.S0)), k(_mm_set1_ps(a.K)), sqrt(a.Sqrt) {}
  __m128i Cells(__m128 v) const {
    const __m128 below = _mm_set1_ps(-1.0f);
    // Comparisons with NaN are false: NaN and no-data go below the axis.
    const __m128 counted = _mm_cmpge_ps(v, first);
    __m128 d = _mm_sub_ps(v, lo);
    if (sqrt)
      d = _mm_sub_ps(_mm_sqrt_ps(d), s0);
    // max/min return their second operand for NaN, so every lane ends in -1..501.
    __m128 pos = _mm_max_ps(_mm_mul_ps(d, k), below);
    pos = _mm_min_ps(pos, _mm_set1_ps(501.0f));
    pos = _mm_or_ps(_mm_and_ps(counted, pos), _mm_andnot_ps(counted, below));
    return _mm_add_epi32(_mm_cvtps_epi32(pos), _mm_set1_epi32(1));
  }
};

// Four sub-histograms per axis so that runs of equal values do not wait on one counter.
using SubCells = std::uint32_t[4][HistogramCountedCells + 1];

inline void Count4(SubCells &sub, __m128i cells) {
  alignas(16) std::int32_t c[4];
  _mm_store_si128(reinterpret_cast<__m128i *>(c), cells);
  ++sub[0][c[0]];
  ++sub[1][c[1]];
  ++sub[2][c[2]];
  ++sub[3][c[3]];
}

void FlushCells(SubCells &sub, THistogramCells &cells) {
  for (int c = 0; c < HistogramCountedCells; ++c)
    cells[static_cast<std::size_t>(c)] += static_cast<std::int64_t>(sub[0][c]) + sub[1][c] + sub[2][c] + sub[3][c];
  std::fill(&sub[0][0], &sub[0][0] + 4 * (HistogramCountedCells + 1), 0u);
}

// Percent: valid values and those above the threshold are counted.
template <bool Extremes, int Axes, bool Percent, TQuantileRule Rule>
std::size_t Kernel(float *values, std::size_t count, const TScanPlan &plan, TScanTotals &t) {
  const __m128 cap = _mm_set1_ps(MaxFloatValue);
  const __m128 limit = _mm_set1_ps(NoDataLimit);
  const __m128 big = _mm_set1_ps(1e20f);
  // Counting valid values alone: nothing lies above +inf.
  const __m128 threshold = _mm_set1_ps(plan.Percent ? plan.Threshold : std::numeric_limits<float>::infinity());
  const __m128 qmin = _mm_set1_ps(plan.QuantileMin);
  const __m128 qscale = _mm_set1_ps(plan.QuantileScale);
  const __m128 qtop = _mm_set1_ps(static_cast<float>(QuantileTopBin));
  const __m128 zero = _mm_setzero_ps();
  // Invalid values: bin 65535 as RegionHistogramSse, or the unread last cell when truncating.
  const __m128i park = _mm_set1_epi32(Rule == TQuantileRule::Round ? QuantileBins - 1 : QuantileScanBins - 1);
  const AxisLanes axis0(plan.Axis[0]);
  const AxisLanes axis1(plan.Axis[1]);
  std::uint32_t *bins = t.QuantileBins;

  alignas(16) SubCells sub[Axes > 0 ? Axes : 1];
  if constexpr (Axes > 0)
    std::fill(&sub[0][0][0], &sub[0][0][0] + Axes * 4 * (HistogramCountedCells + 1), 0u);
  __m128 vlo = _mm_set1_ps(t.Lo);
  __m128 vhi = _mm_set1_ps(t.Hi);

  // Within a chunk no 32-bit lane counter can overflow.
  constexpr std::size_t chunk = std::size_t{1} << 30;
  const std::size_t whole = count & ~std::size_t{3};
  for (std::size_t start = 0; start < whole; start += chunk) {
    const std::size_t end = std::min(whole, start + chunk);
    __m128i validLanes = _mm_setzero_si128();
    __m128i aboveLanes = _mm_setzero_si128();
    for (std::size_t i = start; i < end; i += 4) {
      __m128 v = _mm_loadu_ps(values + i);
      if constexpr (Extremes) {
        // Writing back only vectors that change keeps the pass a pure read on normal data.
        if (_mm_movemask_ps(_mm_cmpgt_ps(v, cap)) != 0) {
          v = _mm_min_ps(cap, v); // NaN stays NaN: min_ps returns its second operand then
          _mm_storeu_ps(values + i, v);
        }
      }
      const __m128 valid = _mm_cmpgt_ps(v, limit);
      if constexpr (Extremes) {
        vlo = _mm_min_ps(vlo, _mm_or_ps(_mm_and_ps(valid, v), _mm_andnot_ps(valid, big)));
        // Invalid values lie below every valid one; NaN leaves vhi (second operand).
        vhi = _mm_max_ps(v, vhi);
      }
      if constexpr (Axes >= 1)
        Count4(sub[0], axis0.Cells(v));
      if constexpr (Axes >= 2)
        Count4(sub[Axes - 1], axis1.Cells(v));
      if constexpr (Percent) {
        validLanes = _mm_sub_epi32(validLanes, _mm_castps_si128(valid));
        aboveLanes = _mm_sub_epi32(aboveLanes, _mm_castps_si128(_mm_and_ps(valid, _mm_cmpgt_ps(v, threshold))));
      }
      if constexpr (Rule != TQuantileRule::None) {
        // Clamped before the conversion so that no lane can leave the table; max_ps puts a
        // NaN lane at 0 (it is parked as invalid anyway).
        const __m128 pos = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_sub_ps(v, qmin), qscale), zero), qtop);
        const __m128i vi = _mm_castps_si128(valid);
        const __m128i index = Rule == TQuantileRule::Round ? _mm_cvtps_epi32(pos) : _mm_cvttps_epi32(pos);
        alignas(16) std::int32_t b[4];
        _mm_store_si128(reinterpret_cast<__m128i *>(b),
                        _mm_or_si128(_mm_and_si128(vi, index), _mm_andnot_si128(vi, park)));
        ++bins[b[0]];
        ++bins[b[1]];
        ++bins[b[2]];
        ++bins[b[3]];
        t.QuantileTotal += __builtin_popcount(static_cast<unsigned>(_mm_movemask_ps(valid)));
      }
    }
    if constexpr (Axes >= 1)
      FlushCells(sub[0], t.Cells[0]);
    if constexpr (Axes >= 2)
      FlushCells(sub[Axes - 1], t.Cells[1]);
    if constexpr (Percent) {
      t.Valid += SumInt32Lanes(validLanes);
      t.Above += SumInt32Lanes(aboveLanes);
    }
  }
  if constexpr (Extremes) {
    t.Lo = HorizontalMin(vlo);
    const float h = HorizontalMax(vhi);
    // Only a valid maximum counts.
    if (IsValid(h) && h > t.Hi)
      t.Hi = h;
  }
  return whole;
}

using KernelFn = std::size_t (*)(float *, std::size_t, const TScanPlan &, TScanTotals &);

template <bool Extremes, int Axes, bool Percent> KernelFn PickRule(TQuantileRule rule) {
  switch (rule) {
  case TQuantileRule::Trunc:
    return Kernel<Extremes, Axes, Percent, TQuantileRule::Trunc>;
  case TQuantileRule::Round:
    return Kernel<Extremes, Axes, Percent, TQuantileRule::Round>;
  default:
    return Kernel<Extremes, Axes, Percent, TQuantileRule::None>;
  }
}

template <bool Extremes, int Axes> KernelFn PickPercent(const TScanPlan &plan) {
  return plan.Percent || plan.CountValid ? PickRule<Extremes, Axes, true>(plan.Quantiles)
                      : PickRule<Extremes, Axes, false>(plan.Quantiles);
}

template <bool Extremes> KernelFn PickAxes(const TScanPlan &plan) {
  switch (plan.Axes) {
  case 1:
    return PickPercent<Extremes, 1>(plan);
  case 2:
    return PickPercent<Extremes, 2>(plan);
  default:
    return PickPercent<Extremes, 0>(plan);
  }
}

} // namespace

void ScanRowSse(float *values, std::size_t count, const TScanPlan &plan, TScanTotals &t) {
  // Short rows do not pay for clearing and folding the sub-histograms.
  std::size_t done = 0;
  if (count >= 256 || plan.Axes == 0) {
    const KernelFn kernel = plan.Extremes ? PickAxes<true>(plan) : PickAxes<false>(plan);
    done = kernel(values, count, plan, t);
  }
  ScanRowPlain(values + done, count - done, plan, t);
}

} // namespace quenlith
