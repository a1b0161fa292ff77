#pragma once
// The row loops of the direct separable Gaussian, shared by the plain and the SSE kernels:
// only the accumulation of one row segment and the finishing of a row differ between the
// twins, and each SSE routine hands its tail to the plain one. Every pixel adds its taps in
// the same order on both paths, and an invalid tap adds +0 on both, so the bits agree.
#include "core/NoData.h"
#include "processing/PsfSharpen.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace quenlith::detail {

// For n values: where v is valid, sum += w * v and weight += w (else both add +0).
inline void AccumulateValidPlain(const float *v, int n, float w, float *sum, float *weight) {
  for (int x = 0; x < n; ++x) {
    const bool valid = v[x] > NoDataLimit;
    sum[x] += valid ? w * v[x] : 0.0f;
    weight[x] += valid ? w : 0.0f;
  }
}

// Vertical pass: the mean where a weight was found, else the centre value.
inline void FinishVerticalPlain(const float *centre, int n, const float *sum, const float *weight, float *out) {
  for (int x = 0; x < n; ++x)
    out[x] = weight[x] > 0.0f ? sum[x] / weight[x] : centre[x];
}

// Horizontal pass: the mean where a weight was found and the centre is valid, else the centre.
inline void FinishHorizontalPlain(const float *centre, int n, const float *sum, const float *weight, float *out) {
  for (int x = 0; x < n; ++x)
    out[x] = (weight[x] > 0.0f && centre[x] > NoDataLimit) ? sum[x] / weight[x] : centre[x];
}

// Accumulators of one row, kept per thread from call to call.
struct TRowSums {
  float *Sum = nullptr;
  float *Weight = nullptr;
  void Clear(int n) {
    thread_local std::vector<float> sums;
    if (sums.size() < 2 * static_cast<std::size_t>(n))
      sums.resize(2 * static_cast<std::size_t>(n));
    Sum = sums.data();
    Weight = sums.data() + n;
    std::fill(Sum, Sum + 2 * static_cast<std::ptrdiff_t>(n), 0.0f);
  }
};

inline int FirstColumn(const TSeparableGaussPlane &p) {
  return std::max(0, p.X0 - p.Kernel->Reach);
}
inline int LastColumn(const TSeparableGaussPlane &p) {
  return std::min(p.Width - 1, p.X1 + p.Kernel->Reach);
}
inline const float *Row(const float *plane, const TSeparableGaussPlane &p, int y) {
  return plane + static_cast<std::ptrdiff_t>(y) * p.Width;
}
inline float *Row(float *plane, const TSeparableGaussPlane &p, int y) {
  return plane + static_cast<std::ptrdiff_t>(y) * p.Width;
}

template <class Accumulate, class Finish>
void VerticalRows(const TSeparableGaussPlane &p, int first, int end, Accumulate accumulate, Finish finish) {
  const int c0 = FirstColumn(p), n = LastColumn(p) - c0 + 1;
  const int reach = p.Kernel->Reach;
  TRowSums s;
  for (int y = first; y < end; ++y) {
    s.Clear(n);
    const int j0 = -std::min(reach, y), j1 = std::min(reach, p.Height - 1 - y);
    for (int j = j0; j <= j1; ++j)
      accumulate(Row(p.Src, p, y + j) + c0, n, p.Kernel->Weights[static_cast<std::size_t>(std::abs(j))], s.Sum,
                 s.Weight);
    finish(Row(p.Src, p, y) + c0, n, s.Sum, s.Weight, Row(p.Temp, p, y) + c0);
  }
}

template <class Accumulate, class Finish>
void HorizontalRows(const TSeparableGaussPlane &p, int first, int end, Accumulate accumulate, Finish finish) {
  const int n = p.X1 - p.X0 + 1;
  const int reach = p.Kernel->Reach;
  TRowSums s;
  for (int y = first; y < end; ++y) {
    s.Clear(n);
    const float *t = Row(static_cast<const float *>(p.Temp), p, y);
    for (int i = -reach; i <= reach; ++i) {
      // Pixels x of the rectangle whose tap x + i lies inside the image.
      const int a = std::max(p.X0, -i), b = std::min(p.X1, p.Width - 1 - i);
      if (a > b)
        continue;
      accumulate(t + a + i, b - a + 1, p.Kernel->Weights[static_cast<std::size_t>(std::abs(i))], s.Sum + (a - p.X0),
                 s.Weight + (a - p.X0));
    }
    finish(t + p.X0, n, s.Sum, s.Weight, Row(p.Dst, p, y) + p.X0);
  }
}

} // namespace quenlith::detail

namespace quenlith::detail {

// ---- Row kernels of the PSF sharpening (plain here, SSE twins in PsfSharpen_sse.cpp) ----
// Both add a tap's share to each pixel of a row in the same order and add +0 where a tap
// does not count, so the twins give the same bits.

// Re-blur, linear: where the work value v is valid, S += K, W += K * v and m := min(m, v).
inline void ReblurLinearPlain(const float *v, int n, float k, float *s, float *w, float *m) {
  for (int x = 0; x < n; ++x) {
    const bool valid = v[x] > NoDataLimit;
    s[x] += valid ? k : 0.0f;
    w[x] += valid ? k * v[x] : 0.0f;
    m[x] = valid && v[x] < m[x] ? v[x] : m[x];
  }
}

// Re-blur, quadratic with the signed square k2 = +-K^2: S += k2, W += k2 * (v - l)^2.
inline void ReblurQuadraticPlain(const float *v, int n, float k2, float l, float *s, float *w, float *m) {
  for (int x = 0; x < n; ++x) {
    const bool valid = v[x] > NoDataLimit;
    const float d = v[x] - l;
    s[x] += valid ? k2 : 0.0f;
    w[x] += valid ? k2 * d * d : 0.0f;
    m[x] = valid && v[x] < m[x] ? v[x] : m[x];
  }
}

// Back-projection of the residual r = u - e where both are valid: on the sky (level 0)
// into Sq/Wq, on a star only r > 0 into Ss/Ws.
inline void BackProjectPlain(const float *u, const float *e, const unsigned char *level, int n, float q, float aq,
                             float *sq, float *wq, float *ss, float *ws) {
  for (int x = 0; x < n; ++x) {
    const bool valid = u[x] > NoDataLimit && e[x] > NoDataLimit;
    const float r = u[x] - e[x];
    const bool sky = valid && level[x] == 0;
    const bool star = valid && level[x] != 0 && r > 0.0f;
    sq[x] += sky ? aq : 0.0f;
    wq[x] += sky ? q * r : 0.0f;
    ss[x] += star ? aq : 0.0f;
    ws[x] += star ? q * r : 0.0f;
  }
}

void ReblurLinearSse(const float *v, int n, float k, float *s, float *w, float *m);
void ReblurQuadraticSse(const float *v, int n, float k2, float l, float *s, float *w, float *m);
void BackProjectSse(const float *u, const float *e, const unsigned char *level, int n, float q, float aq, float *sq,
                    float *wq, float *ss, float *ws);

} // namespace quenlith::detail
