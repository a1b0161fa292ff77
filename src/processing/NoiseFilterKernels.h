#pragma once
// The row loops of the thresholded Gaussian, shared by the plain and the SSE kernels: only
// the accumulation of one neighbour row differs between the twins, and each SSE routine
// hands its tail to the plain one, so both give the same bits.
#include "core/NoData.h"
#include "processing/NoiseFilters.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlith::detail {

// For n pixels: where the neighbour v is valid and |v - c| < t, adds w * (v - c) to sum and
// w to weight. Sums of differences keep the precision of small deviations on large values.
inline void AccumulateThresholdPlain(const float *c, const float *v, int n, float w, float t, float *sum,
                                     float *weight) {
  for (int x = 0; x < n; ++x) {
    const float d = v[x] - c[x];
    if (IsValid(v[x]) && std::fabs(d) < t) {
      sum[x] += w * d;
      weight[x] += w;
    }
  }
}

inline void FinishThresholdRow(const float *c, int n, const float *sum, const float *weight, float *out) {
  for (int x = 0; x < n; ++x)
    out[x] = (IsValid(c[x]) && weight[x] > 0.0f) ? c[x] + sum[x] / weight[x] : c[x];
}

inline const float *SrcRow(const TGaussThresholdRows &r, int y) {
  return r.Src + static_cast<std::ptrdiff_t>(y - r.SrcTop) * r.Width;
}
inline float *DstRow(const TGaussThresholdRows &r, int y) {
  return r.Dst + static_cast<std::ptrdiff_t>(y - r.DstTop) * r.Width;
}

template <class Accumulate>
void VerticalThresholdRows(const TGaussThresholdRows &r, int first, int end, Accumulate accumulate) {
  const int n = r.X1 - r.X0 + 1;
  const int reach = r.Kernel->Reach;
  for (int y = first; y < end; ++y) {
    std::fill(r.Sum, r.Sum + n, 0.0f);
    std::fill(r.Weight, r.Weight + n, 0.0f);
    const float *c = SrcRow(r, y) + r.X0;
    const int j0 = -std::min(reach, y), j1 = std::min(reach, r.Height - 1 - y);
    for (int j = j0; j <= j1; ++j)
      accumulate(c, SrcRow(r, y + j) + r.X0, n, r.Kernel->Weights[static_cast<std::size_t>(std::abs(j))], r.Threshold,
                 r.Sum, r.Weight);
    FinishThresholdRow(c, n, r.Sum, r.Weight, DstRow(r, y) + r.X0);
  }
}

template <class Accumulate>
void HorizontalThresholdRows(const TGaussThresholdRows &r, int first, int end, Accumulate accumulate) {
  const int n = r.X1 - r.X0 + 1;
  const int reach = r.Kernel->Reach;
  for (int y = first; y < end; ++y) {
    std::fill(r.Sum, r.Sum + n, 0.0f);
    std::fill(r.Weight, r.Weight + n, 0.0f);
    const float *row = SrcRow(r, y);
    // Offsets in ascending order for every pixel; an offset covers the pixels whose
    // neighbour x + i lies inside the row.
    for (int i = -reach; i <= reach; ++i) {
      const int xb = std::max(r.X0, -i), xe = std::min(r.X1, r.Width - 1 - i);
      if (xb > xe)
        continue;
      accumulate(row + xb, row + xb + i, xe - xb + 1, r.Kernel->Weights[static_cast<std::size_t>(std::abs(i))],
                 r.Threshold, r.Sum + (xb - r.X0), r.Weight + (xb - r.X0));
    }
    FinishThresholdRow(row + r.X0, n, r.Sum, r.Weight, DstRow(r, y) + r.X0);
  }
}

} // namespace quenlith::detail
