#include "processing/EdgeFilters.h"

#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace quenlith {

namespace {

bool SameShape(int srcSlot, int dstSlot) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot))
    return false;
  const FIT &s = SlotImage[static_cast<size_t>(srcSlot)];
  const FIT &d = SlotImage[static_cast<size_t>(dstSlot)];
  return s.Width == d.Width && s.Height == d.Height && s.PlaneCount <= d.PlaneCount;
}

void ClearValid(Plane &p) {
  for (float &v : p)
    if (IsValid(v))
      v = 0.0f;
}

} // namespace

void SobelEdges(int srcSlot, int dstSlot) {
  if (!SameShape(srcSlot, dstSlot))
    return;
  const FIT &s = SlotImage[static_cast<size_t>(srcSlot)];
  FIT &d = SlotImage[static_cast<size_t>(dstSlot)];
  const int w = s.Width, h = s.Height;
  for (int p = 1; p <= s.PlaneCount; ++p) {
    const float *in = s.Planes[p].data();
    Plane &out = d.Planes[p];
    if (s.Planes[p].size() < static_cast<size_t>(w) * h || out.size() < static_cast<size_t>(w) * h)
      continue;
    ClearValid(out);
    for (int y = 1; y < h - 1; ++y) {
      for (int x = 1; x < w - 1; ++x) {
        const float *r0 = in + static_cast<size_t>(y - 1) * w + x;
        const float *r1 = r0 + w;
        const float *r2 = r1 + w;
        const float v[9] = {r0[-1], r0[0], r0[1], r1[-1], r1[0], r1[1], r2[-1], r2[0], r2[1]};
        if (!std::all_of(v, v + 9, IsValid))
          continue;
        const double gx = v[0] + 2.0 * v[3] + v[6] - v[2] - 2.0 * v[5] - v[8];
        const double gy = v[0] + 2.0 * v[1] + v[2] - v[6] - 2.0 * v[7] - v[8];
        out[static_cast<size_t>(y) * w + x] = static_cast<float>(std::sqrt(gx * gx + gy * gy));
      }
    }
  }
}

void CrossEdges(int srcSlot, int dstSlot) {
  if (!SameShape(srcSlot, dstSlot))
    return;
  const FIT &s = SlotImage[static_cast<size_t>(srcSlot)];
  FIT &d = SlotImage[static_cast<size_t>(dstSlot)];
  const int w = s.Width, h = s.Height;
  for (int p = 1; p <= s.PlaneCount; ++p) {
    const float *in = s.Planes[p].data();
    Plane &out = d.Planes[p];
    if (s.Planes[p].size() < static_cast<size_t>(w) * h || out.size() < static_cast<size_t>(w) * h)
      continue;
    ClearValid(out);
    for (int y = 0; y < h - 1; ++y) {
      for (int x = 0; x < w - 1; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        const float a = in[i], b = in[i + 1], c = in[i + w], e = in[i + w + 1];
        if (!IsValid(a) || !IsValid(b) || !IsValid(c) || !IsValid(e))
          continue;
        const double p1 = static_cast<double>(a) - e, p2 = static_cast<double>(b) - c;
        out[i] = static_cast<float>(std::sqrt(p1 * p1 + p2 * p2));
      }
    }
  }
}

void ApplyCFilter(int slot, double c0, double c1, double c2, double c3) {
  if (!IsUsedSlot(slot))
    return;
  FIT &f = SlotImage[static_cast<size_t>(slot)];
  const int w = f.Width, h = f.Height;
  if (h < 5 || w < 5)
    return;
  struct Tap {
    int dx, dy;
    double weight;
  };
  const Tap taps[] = {{0, 0, 1.0},   {-1, 0, c0},  {1, 0, c0},   {0, -1, c0},  {0, 1, c0},   {-1, -1, c1}, {1, -1, c1},
                      {-1, 1, c1},   {1, 1, c1},   {-2, 0, c2},  {2, 0, c2},   {0, -2, c2},  {0, 2, c2},   {-1, -2, c3},
                      {1, -2, c3},   {-2, -1, c3}, {2, -1, c3},  {-2, 1, c3},  {2, 1, c3},   {-1, 2, c3},  {1, 2, c3}};
  std::vector<float> old(static_cast<size_t>(w) * 5);
  for (int p = 1; p <= f.PlaneCount; ++p) {
    Plane &pl = f.Planes[p];
    if (pl.size() < static_cast<size_t>(w) * h)
      continue;
    // Rolling copy of the five source rows around the current one, so every result is
    // computed from unfiltered values.
    auto row = [&](int y) { return old.data() + static_cast<size_t>(y % 5) * w; };
    for (int y = 0; y < 4; ++y)
      std::copy_n(pl.data() + static_cast<size_t>(y) * w, w, row(y));
    for (int y = 2; y < h - 2; ++y) {
      std::copy_n(pl.data() + static_cast<size_t>(y + 2) * w, w, row(y + 2));
      float *out = pl.data() + static_cast<size_t>(y) * w;
      for (int x = 2; x < w - 2; ++x) {
        if (!IsValid(row(y)[x]))
          continue;
        double sw = 0.0, swv = 0.0;
        for (const Tap &t : taps) {
          const float v = row(y + t.dy)[x + t.dx];
          if (IsValid(v)) {
            sw += t.weight;
            swv += t.weight * v;
          }
        }
        if (sw > 0.0)
          out[x] = static_cast<float>(swv / sw);
      }
    }
  }
}

void LowPass2Pass(int slot, bool horizontal, double shift, double steepness, double cutoff) {
  if (!IsUsedSlot(slot) || cutoff == 0.0)
    return;
  FIT &f = SlotImage[static_cast<size_t>(slot)];
  const int w = f.Width, h = f.Height;
  if (w <= 0 || h <= 0)
    return;
  const double q = steepness / cutoff;
  if (!std::isfinite(q) || q == 0.0)
    return;
  const int n = static_cast<int>(std::min(std::trunc(q) + 1.0, 15.0));
  if (n < 0)
    return;
  std::vector<double> tapWeight(static_cast<size_t>(2 * n + 1));
  for (int g = -n; g <= n; ++g) {
    const double t = std::numbers::pi * cutoff * (g + shift);
    tapWeight[static_cast<size_t>(g + n)] = t == 0.0 ? 1.0 : (std::sin(t) / t) * (std::sin(t / q) / (t / q));
  }
  const int lines = horizontal ? h : w;
  const int length = horizontal ? w : h;
  const size_t step = horizontal ? 1 : static_cast<size_t>(w);
  std::vector<float> line(static_cast<size_t>(length));
  for (int p = 1; p <= f.PlaneCount; ++p) {
    Plane &pl = f.Planes[p];
    if (pl.size() < static_cast<size_t>(w) * h)
      continue;
    for (int l = 0; l < lines; ++l) {
      float *start = pl.data() + (horizontal ? static_cast<size_t>(l) * w : static_cast<size_t>(l));
      for (int i = 0; i < length; ++i)
        line[static_cast<size_t>(i)] = start[i * step];
      for (int i = 0; i < length; ++i) {
        if (!IsValid(line[static_cast<size_t>(i)]))
          continue;
        const int lo = -std::min(i, n), hi = std::min(n, length - 1 - i);
        double sw = 0.0, swv = 0.0;
        for (int g = lo; g <= hi; ++g) {
          const float v = line[static_cast<size_t>(i + g)];
          if (IsValid(v)) {
            const double wt = tapWeight[static_cast<size_t>(g + n)];
            sw += wt;
            swv += wt * v;
          }
        }
        if (sw > 0.0)
          start[i * step] = static_cast<float>(swv / sw);
      }
    }
  }
}

} // namespace quenlith
