#pragma once
// The pixel loops of the direct separable Gaussian and the row kernels of the PSF
// sharpening, plain; the SSE twins (PsfSharpen_sse.cpp) do four or eight pixels at once and
// hand the rest to these. Every pixel adds its taps in the same order on both paths, and an
// invalid tap adds +0 on both, so the bits agree.
#include "core/NoData.h"
#include "processing/PsfSharpen.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace quenlith::detail {

// The taps of one pixel are summed in a fixed order (rows y - R upwards, columns x - R to
// the right); an invalid tap adds +0 to both sums.
inline void AddTap(float v, float w, float &sum, float &weight) {
  const bool valid = v > NoDataLimit;
  sum += valid ? w * v : 0.0f;
  weight += valid ? w : 0.0f;
}

inline int FirstColumn(const TSeparableGaussPlane &p) {
  return std::max(0, p.X0 - p.Kernel->Reach);
}
inline int LastColumn(const TSeparableGaussPlane &p) {
  return std::min(p.Width - 1, p.X1 + p.Kernel->Reach);
}
inline std::ptrdiff_t At(const TSeparableGaussPlane &p, int x, int y) {
  return static_cast<std::ptrdiff_t>(y) * p.Width + x;
}
inline float *TempRow(const TSeparableGaussPlane &p, int y) {
  return p.Temp + At(p, 0, y - p.TempTop);
}

// Vertical pass, one pixel: the mean of the valid values of rows y + j0 .. y + j1, else the
// centre value.
inline float VerticalPixelPlain(const TSeparableGaussPlane &p, int x, int y, int j0, int j1) {
  float sum = 0.0f, weight = 0.0f;
  const float *column = p.Src + At(p, x, y);
  for (int j = j0; j <= j1; ++j)
    AddTap(column[static_cast<std::ptrdiff_t>(j) * p.Width], p.Kernel->Weights[static_cast<std::size_t>(std::abs(j))],
           sum, weight);
  return weight > 0.0f ? sum / weight : column[0];
}

// Horizontal pass, one pixel: the mean of the valid Temp values of columns x - R .. x + R
// inside the image where some weight was found and the centre is valid, else the centre.
inline float HorizontalPixelPlain(const TSeparableGaussPlane &p, int x, int y) {
  const int reach = p.Kernel->Reach;
  const float *row = TempRow(p, y);
  float sum = 0.0f, weight = 0.0f;
  for (int i = std::max(-reach, -x), e = std::min(reach, p.Width - 1 - x); i <= e; ++i)
    AddTap(row[x + i], p.Kernel->Weights[static_cast<std::size_t>(std::abs(i))], sum, weight);
  return (weight > 0.0f && row[x] > NoDataLimit) ? sum / weight : row[x];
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
