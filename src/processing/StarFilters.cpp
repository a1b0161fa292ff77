#include "processing/StarFilters.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "measure/ReferencePoints.h"
#include "measure/SmoothingKernel.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/NlmFilter.h"
#include "processing/PlaneWatch.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

namespace quenlith {

std::array<float, 4> LarsonBackground{};

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

constexpr float Huge = 1e18f;
constexpr float Infinity = std::numeric_limits<float>::infinity();
// Largest reach of the star radius erosion (radius 50).
constexpr int MaxStarReach = 51;
// Tolerance of the Larson-Sekanina samples on the image's edge, in pixels.
constexpr double Edge = 1e-6;

// The rectangle clipped to a width x height image; empty when nothing is left.
TImageRect ClipRect(TImageRect r, int width, int height) {
  return {std::max(r.Left, 0), std::max(r.Top, 0), std::min(r.Right, width - 1), std::min(r.Bottom, height - 1)};
}
bool IsEmpty(const TImageRect &r) {
  return r.Left > r.Right || r.Top > r.Bottom;
}

// Planes 1..count of slot that hold a whole width x height image.
bool PlanesFit(int slot, int planes, std::size_t count) {
  for (int p = 1; p <= planes; ++p)
    if (Img(slot).Planes[static_cast<std::size_t>(p)].size() < count)
      return false;
  return true;
}

// Progress of plane p in the slot's window as the fraction done of its rows; false when
// the work must stop (stop request, or a plane freed while messages were pumped).
std::function<bool(double)> PlaneProgress(int slot, int plane, const TPlaneWatch &watch, const std::string &caption,
                                          bool show) {
  return [=, &watch](double done) {
    if (show)
      ShowChannelProgress(slot, slot, plane, static_cast<float>(100.0 * done), false, false, true, false, caption);
    else
      ProcessPendingEvents();
    return !AbortRequested && watch.Unchanged();
  };
}

} // namespace

// ---- Star radius ----

namespace {

// Buffers of one band, kept by each thread from call to call.
struct TStarScratch {
  std::vector<float> Lo, Hi, PadLo, PadHi, Measure, Smoothed, Rows;
};
thread_local TStarScratch StarScratch;

void Reserve(std::vector<float> &v, std::size_t size) {
  if (v.size() < size)
    v.resize(size);
}

struct TStarMeasure {
  const float *Source = nullptr;
  int Width = 0, Height = 0;
  TImageRect Rect;
  bool Horizontal = false;
  float Minimum = 0, Q = 0, R8 = 0, Nz = 0;
};

// Row extremes over the region's columns: lo5 the lowest valid value of the five around
// each column, hi3 the highest of the three (Huge and -Huge take part as the start values).
void RowExtremes(const float *row, int width, int left, int count, float *padLo, float *padHi, float *lo5, float *hi3) {
  // Columns left - 2 .. left + count + 1; those beyond the image count as no data.
  const int k0 = std::max(0, 2 - left), k1 = std::min(count + 4, width - left + 2);
  for (int k = 0; k < count + 4; ++k) {
    padLo[k] = Huge;
    padHi[k] = -Huge;
  }
  for (int k = k0; k < k1; ++k) {
    const float u = row[left - 2 + k];
    const bool ok = IsValid(u);
    padLo[k] = ok ? u : Huge;
    padHi[k] = ok ? u : -Huge;
  }
  for (int i = 0; i < count; ++i) {
    const float a = std::min(padLo[i], padLo[i + 1]), b = std::min(padLo[i + 2], padLo[i + 3]);
    lo5[i] = std::min(std::min(a, b), std::min(padLo[i + 4], Huge));
    hi3[i] = std::max(std::max(padHi[i + 1], padHi[i + 2]), std::max(padHi[i + 3], -Huge));
  }
}

// The star measure of columns begin..end - 1 of one row from the window extremes of the
// rows above and below (lo: five rows, hi: three).
void MeasureRowPlain(const TStarMeasure &sm, const float *row, const float *const lo[5], const float *const hi[3],
                     float *out, int begin, int end) {
  const float q = sm.Q, q10 = 0.1f * sm.Q, q25 = 2.5f * sm.Q;
  for (int i = begin; i < end; ++i) {
    const float v = row[i];
    const float l = std::min(std::min(std::min(lo[0][i], lo[1][i]), std::min(lo[2][i], lo[3][i])), lo[4][i]);
    const float hv = std::max(std::max(hi[0][i], hi[1][i]), hi[2][i]);
    float k = v - sm.Minimum + q10;
    k = q < k ? 1.0f : q25 / k;
    const float value = sm.R8 * k * (hv - v - sm.Nz) / (sm.Nz + hv - l);
    out[i] = IsValid(v) && hv > l && value > 0 ? value : 0.0f;
  }
}

// The SSE twin of MeasureRowPlain from column 0 on; returns the columns done (a multiple
// of four). The extremes are exact whatever the order, and the arithmetic is the plain
// one's, operation by operation.
int MeasureRowSse(const TStarMeasure &sm, const float *row, const float *const lo[5], const float *const hi[3],
                  float *out, int count) {
  const __m128 q = _mm_set1_ps(sm.Q), q10 = _mm_set1_ps(0.1f * sm.Q), q25 = _mm_set1_ps(2.5f * sm.Q);
  const __m128 minimum = _mm_set1_ps(sm.Minimum), r8 = _mm_set1_ps(sm.R8), nz = _mm_set1_ps(sm.Nz);
  const __m128 one = _mm_set1_ps(1.0f), limit = _mm_set1_ps(NoDataLimit), zero = _mm_setzero_ps();
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const __m128 v = _mm_loadu_ps(row + i);
    const __m128 l = _mm_min_ps(_mm_min_ps(_mm_min_ps(_mm_loadu_ps(lo[0] + i), _mm_loadu_ps(lo[1] + i)),
                                           _mm_min_ps(_mm_loadu_ps(lo[2] + i), _mm_loadu_ps(lo[3] + i))),
                                _mm_loadu_ps(lo[4] + i));
    const __m128 hv = _mm_max_ps(_mm_max_ps(_mm_loadu_ps(hi[0] + i), _mm_loadu_ps(hi[1] + i)), _mm_loadu_ps(hi[2] + i));
    const __m128 k0 = _mm_add_ps(_mm_sub_ps(v, minimum), q10);
    const __m128 flat = _mm_cmplt_ps(q, k0);
    const __m128 k = _mm_or_ps(_mm_and_ps(flat, one), _mm_andnot_ps(flat, _mm_div_ps(q25, k0)));
    const __m128 value =
        _mm_div_ps(_mm_mul_ps(_mm_mul_ps(r8, k), _mm_sub_ps(_mm_sub_ps(hv, v), nz)), _mm_sub_ps(_mm_add_ps(nz, hv), l));
    const __m128 take = _mm_and_ps(_mm_and_ps(_mm_cmpgt_ps(v, limit), _mm_cmpgt_ps(hv, l)), _mm_cmpgt_ps(value, zero));
    _mm_storeu_ps(out + i, _mm_and_ps(take, value));
  }
  return i;
}

// The erosion of one row's columns on SSE, four pixels at a time, from column 0 on;
// returns the columns done (a multiple of four). rows[j] points at column 0 of row y + j
// (j from j0 to j1) in copies padded by n columns, in which pixels without data or outside
// the region hold +infinity. Each lane takes the plain code's steps in the same order;
// the offsets it would not visit change nothing (their distance is not below its reach).
struct TErodeRow {
  const float *Source = nullptr; // the row's first column
  const float *Reach = nullptr;  // smoothed star measure
  float *Target = nullptr;
  const float *const *Rows = nullptr; // indexed by j + n
  const float *Dist = nullptr;
  int N = 0, Side = 0, J0 = 0, J1 = 0, Count = 0;
  float RadiusHide = 0, Keep = 0, Tl = 0;
};

int ErodeRowSse(const TErodeRow &e) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128 rh = _mm_set1_ps(e.RadiusHide), keep = _mm_set1_ps(e.Keep), tl = _mm_set1_ps(e.Tl);
  int x = 0;
  for (; x + 4 <= e.Count; x += 4) {
    const __m128 v = _mm_loadu_ps(e.Source + x);
    const __m128 qq = _mm_add_ps(rh, _mm_mul_ps(keep, _mm_loadu_ps(e.Reach + x)));
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    const __m128 active = _mm_and_ps(valid, _mm_cmpgt_ps(qq, one));
    const __m128 old = _mm_loadu_ps(e.Target + x);
    if (_mm_movemask_ps(active) == 0) {
      _mm_storeu_ps(e.Target + x, _mm_or_ps(_mm_and_ps(valid, v), _mm_andnot_ps(valid, old)));
      continue;
    }
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_and_ps(active, qq));
    const float top = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
    __m128 r = v;
    for (int j = e.J0; j <= e.J1; ++j) {
      const float *d = e.Dist + static_cast<std::size_t>(j + e.N) * e.Side + e.N;
      const float *row = e.Rows[j + e.N] + x + e.N;
      for (int i = -e.N; i <= e.N; ++i) {
        if (!(d[i] < top))
          continue;
        const __m128 u = _mm_loadu_ps(row + i);
        const __m128 ev = _mm_sub_ps(qq, _mm_set1_ps(d[i]));
        const __m128 part = _mm_min_ps(_mm_add_ps(v, _mm_mul_ps(_mm_sub_ps(u, v), ev)), r);
        const __m128 whole = _mm_cmpge_ps(ev, one);
        const __m128 next = _mm_or_ps(_mm_and_ps(whole, u), _mm_andnot_ps(whole, part));
        const __m128 take = _mm_and_ps(_mm_and_ps(_mm_cmplt_ps(u, r), _mm_cmpgt_ps(ev, zero)), active);
        r = _mm_or_ps(_mm_and_ps(take, next), _mm_andnot_ps(take, r));
      }
    }
    r = _mm_add_ps(r, tl);
    const __m128 lower = _mm_cmplt_ps(r, v);
    const __m128 eroded = _mm_or_ps(_mm_and_ps(lower, r), _mm_andnot_ps(lower, v));
    const __m128 res = _mm_or_ps(_mm_and_ps(active, eroded), _mm_andnot_ps(active, v));
    _mm_storeu_ps(e.Target + x, _mm_or_ps(_mm_and_ps(valid, res), _mm_andnot_ps(valid, old)));
  }
  return x;
}

// Star measure of rows m0..m1 into sc.Measure: how far the pixel lies down the flank of a
// brighter neighbour, from the lowest value of the 5 x 5 window and the highest of the
// 3 x 3 (one row each with "Nur horizontal").
void MeasureRows(const TStarMeasure &sm, int m0, int m1, TStarScratch &sc, bool vector) {
  const int rw = sm.Rect.Right - sm.Rect.Left + 1;
  const int wy = sm.Horizontal ? 0 : 2;
  const int r0 = std::max(0, m0 - wy), r1 = std::min(sm.Height - 1, m1 + wy);
  const std::size_t rows = static_cast<std::size_t>(r1 - r0 + 1);
  Reserve(sc.Lo, rows * rw);
  Reserve(sc.Hi, rows * rw);
  Reserve(sc.PadLo, static_cast<std::size_t>(rw) + 4);
  Reserve(sc.PadHi, static_cast<std::size_t>(rw) + 4);
  for (int yy = r0; yy <= r1; ++yy) {
    const std::size_t k = static_cast<std::size_t>(yy - r0) * rw;
    RowExtremes(sm.Source + static_cast<std::size_t>(yy) * sm.Width, sm.Width, sm.Rect.Left, rw, sc.PadLo.data(),
                sc.PadHi.data(), sc.Lo.data() + k, sc.Hi.data() + k);
  }
  for (int y = m0; y <= m1; ++y) {
    // Rows beyond the image repeat the nearest one, which leaves the extremes unchanged.
    const auto lo = [&](int dy) {
      const int yy = std::clamp(y + (sm.Horizontal ? 0 : dy), r0, r1);
      return sc.Lo.data() + static_cast<std::size_t>(yy - r0) * rw;
    };
    const auto hi = [&](int dy) {
      const int yy = std::clamp(y + (sm.Horizontal ? 0 : dy), r0, r1);
      return sc.Hi.data() + static_cast<std::size_t>(yy - r0) * rw;
    };
    const float *l0 = lo(-2), *l1 = lo(-1), *l2 = lo(0), *l3 = lo(1), *l4 = lo(2);
    const float *h1 = hi(-1), *h2 = hi(0), *h3 = hi(1);
    const float *row = sm.Source + static_cast<std::size_t>(y) * sm.Width + sm.Rect.Left;
    float *out = sc.Measure.data() + static_cast<std::size_t>(y - m0) * rw;
    const float *loRows[5] = {l0, l1, l2, l3, l4}, *hiRows[3] = {h1, h2, h3};
    const int done = vector ? MeasureRowSse(sm, row, loRows, hiRows, out, rw) : 0;
    MeasureRowPlain(sm, row, loRows, hiRows, out, done, rw);
  }
}

} // namespace

bool ReduceStarRadius(int sourceSlot, int targetSlot, bool horizontalOnly, float radius, float lowerThreshold,
                      float hide) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(targetSlot) || !std::isfinite(radius) || !std::isfinite(hide) ||
      !std::isfinite(lowerThreshold))
    return false;
  const FIT &src = Img(sourceSlot);
  const int width = src.Width, height = src.Height;
  const int planes = std::min(3, src.PlaneCount);
  const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
  if (count == 0 || Img(targetSlot).Width != width || Img(targetSlot).Height != height ||
      Img(targetSlot).PlaneCount < planes || !PlanesFit(sourceSlot, planes, count) ||
      !PlanesFit(targetSlot, planes, count))
    return false;
  radius = std::clamp(radius, 0.0f, 50.0f);
  const int n = static_cast<int>(radius) + 1;
  const int m = horizontalOnly ? 0 : n;
  const int side = 2 * n + 1;
  std::vector<float> dist(static_cast<std::size_t>(side) * side);
  for (int j = -n; j <= n; ++j)
    for (int i = -n; i <= n; ++i)
      dist[static_cast<std::size_t>((j + n) * side + i + n)] = std::sqrt(static_cast<float>(j * j + i * i));
  const float h = hide / 100.0f;
  FilterParamsChanged = false;
  const float r8 = 0.8f * radius;
  if (BatchRunning)
    RegionWholeImage(targetSlot);
  else
    RegionFromMarkers(targetSlot, 1, false);
  const TImageRect rect = ClipRect(RegionToRect(), width, height);
  if (IsEmpty(rect))
    return false;
  const int rw = rect.Right - rect.Left + 1;
  const float q = (src.MaxValue - src.MinValue) * 0.25f;
  const float minimum = src.MinValue;
  const bool show = !BatchRunning;
  const std::string caption = FunktionDefTable[8].Name;
  TPlaneWatch watch;
  for (int p = 1; p <= planes; ++p) {
    watch.Add(sourceSlot, p);
    watch.Add(targetSlot, p);
  }
  bool stopped = false;
  for (int p = FirstWorkChannel(sourceSlot); p <= planes && !stopped; NextWorkChannel(sourceSlot, p)) {
    const auto pp = static_cast<std::size_t>(p);
    const float pmax = src.PlaneMax[pp], pmin = src.PlaneMin[pp];
    float noise = EstimatePlaneNoise(sourceSlot, p);
    if (!(noise >= 0.001f * (pmax - pmin)))
      noise = 0.001f * (pmax - pmin);
    const bool vector = UseSSE2 && !PlainPathsForced();
    TStarMeasure sm;
    sm.Source = src.Planes[pp].data();
    sm.Width = width;
    sm.Height = height;
    sm.Rect = rect;
    sm.Horizontal = horizontalOnly;
    sm.Minimum = minimum;
    sm.Q = q;
    sm.R8 = r8;
    // Guards the star measure's divisor on a flat plane (hi > lo keeps it positive anyway).
    sm.Nz = std::max(noise, 0.0f);
    const float tl = std::max(2.0f * noise * lowerThreshold, 0.001f);
    const float *s = sm.Source;
    float *t = Img(targetSlot).Planes[pp].data();
    // Smoothing of the positive measures inside the region, from the values before it;
    // "Nur horizontal" takes only the left and right neighbours, so no row sees another.
    const float c = radius > 2 ? 1.0f / radius : 1.0f, w4 = (1.0f - c) / (horizontalOnly ? 2.0f : 4.0f);
    const float vertical = horizontalOnly ? 0.0f : 1.0f;

    // Each band measures its rows and the one above and below (the smoothing's reach),
    // smooths them and erodes: no image-sized buffer.
    const auto rows = [&](int first, int end) {
      TStarScratch &sc = StarScratch;
      const int m0 = horizontalOnly ? first : std::max(rect.Top, first - 1);
      const int m1 = horizontalOnly ? end - 1 : std::min(rect.Bottom, end);
      const std::size_t mrows = static_cast<std::size_t>(m1 - m0 + 1);
      Reserve(sc.Measure, mrows * rw);
      Reserve(sc.Smoothed, static_cast<std::size_t>(rw));
      MeasureRows(sm, m0, m1, sc, vector);
      const auto measureRow = [&](int y) { return sc.Measure.data() + static_cast<std::size_t>(y - m0) * rw; };
      float *next = sc.Smoothed.data();
      // Padded copies of the region's rows the erosion reads, for the vector path.
      const int p0 = std::max(rect.Top, first - m), p1 = std::min(rect.Bottom, end - 1 + m);
      const std::size_t pw = static_cast<std::size_t>(rw) + 2 * static_cast<std::size_t>(n);
      if (vector) {
        Reserve(sc.Rows, static_cast<std::size_t>(p1 - p0 + 1) * pw);
        for (int yy = p0; yy <= p1; ++yy) {
          float *to = sc.Rows.data() + static_cast<std::size_t>(yy - p0) * pw;
          const float *from = s + static_cast<std::size_t>(yy) * width + rect.Left;
          std::fill_n(to, n, Infinity);
          std::fill_n(to + n + rw, n, Infinity);
          for (int i = 0; i < rw; ++i)
            to[n + i] = IsValid(from[i]) ? from[i] : Infinity;
        }
      }
      for (int y = first; y < end; ++y) {
        const float *old = measureRow(y);
        if (y == rect.Top || y == rect.Bottom || rw < 3) {
          std::copy_n(old, rw, next);
        } else {
          const float *above = horizontalOnly ? old : measureRow(y - 1);
          const float *below = horizontalOnly ? old : measureRow(y + 1);
          next[0] = old[0];
          next[rw - 1] = old[rw - 1];
          for (int i = 1; i < rw - 1; ++i)
            next[i] =
                old[i] > 0 ? c * old[i] + w4 * (old[i - 1] + old[i + 1] + vertical * (above[i] + below[i])) : old[i];
        }
        // Soft erosion: the pixel goes down toward the lowest neighbour within reach Q.
        int doneX = 0;
        if (vector) {
          const float *rowPtr[2 * MaxStarReach + 1];
          TErodeRow er;
          er.Source = s + static_cast<std::size_t>(y) * width + rect.Left;
          er.Reach = next;
          er.Target = t + static_cast<std::size_t>(y) * width + rect.Left;
          er.Rows = rowPtr;
          er.Dist = dist.data();
          er.N = n;
          er.Side = side;
          er.J0 = std::max(-m, rect.Top - y);
          er.J1 = std::min(m, rect.Bottom - y);
          er.Count = rw;
          er.RadiusHide = radius * h;
          er.Keep = 1.0f - h;
          er.Tl = tl;
          for (int j = er.J0; j <= er.J1; ++j)
            rowPtr[j + n] = sc.Rows.data() + static_cast<std::size_t>(y + j - p0) * pw;
          doneX = ErodeRowSse(er);
        }
        for (int x = rect.Left + doneX; x <= rect.Right; ++x) {
          const std::size_t idx = static_cast<std::size_t>(y) * width + x;
          const float v = s[idx];
          if (!IsValid(v))
            continue;
          const float qq = radius * h + (1.0f - h) * next[x - rect.Left];
          // Within a reach of 1 only the pixel itself counts, which changes nothing.
          if (!(qq > 1.0f)) {
            t[idx] = v;
            continue;
          }
          // Offsets at a distance of Q or more change nothing (qq - d > 0 exactly when d < qq).
          const int reach = std::min(n, static_cast<int>(std::ceil(qq)));
          const int jr = std::min(m, reach);
          float r = v;
          for (int j = std::max(-jr, rect.Top - y); j <= std::min(jr, rect.Bottom - y); ++j) {
            const float *d = dist.data() + static_cast<std::size_t>(j + n) * side + n;
            int w = reach;
            while (w >= 0 && !(d[w] < qq))
              --w;
            if (w < 0)
              continue;
            const float *row = s + static_cast<std::size_t>(y + j) * width + x;
            // Without branches: a lower valid neighbour within reach takes over whole
            // (e >= 1) or in part.
            for (int i = std::max(-w, rect.Left - x); i <= std::min(w, rect.Right - x); ++i) {
              const float u = row[i];
              const float e = qq - d[i];
              const float part = std::min(r, v + (u - v) * e);
              const float next = e >= 1.0f ? u : part;
              r = (IsValid(u) & (u < r) & (e > 0.0f)) ? next : r;
            }
          }
          r += tl;
          t[idx] = r < v ? r : v;
        }
      }
    };
    if (!ChunkedRows(rect.Top, rect.Bottom, rows, PlaneProgress(targetSlot, p, watch, caption, show), 8) ||
        AbortRequested || !watch.Unchanged())
      stopped = true;
  }
  if (stopped)
    FilterParamsChanged = true;
  if (show)
    HideChannelProgress(targetSlot);
  if (IsUsedSlot(targetSlot))
    ComputeHistogram(targetSlot, false, true);
  return !stopped;
}

// ---- Larson-Sekanina ----

namespace {

// nearbyint(t) clamped to -127..128, without the library call: the bounds are whole numbers,
// so clamping first changes nothing, and adding and taking away 1.5 * 2^52 rounds a value
// this small to the nearest whole number, halves to even, as nearbyint does.
inline int RoundedTableIndex(double t) {
  constexpr double Shift = 6755399441055744.0;
  const double c = std::clamp(t, -127.0, 128.0);
  return static_cast<int>((c + Shift) - Shift);
}

// The rotation without smoothing: centre, radial shift, cos and sin of the angle, and the
// last column and row.
struct TTurn {
  double Cx, Cy, Rs, CosA, SinA, Right, Bottom;
};

// The two sample positions (turned back and on) of pixels Left + i of one row, dy its
// distance from the centre's row, with whether each lies inside (to a rounding error).
struct TTurnedRow {
  const TTurn &Turn;
  double Dy;
  int Left;
  float *Xs[2], *Ys[2];
  std::uint8_t *Inside[2];
};

// Pixels [first, end) of the row.
void TurnedPositionsPlain(const TTurnedRow &r, std::size_t first, std::size_t end) {
  const TTurn &t = r.Turn;
  const double dy = r.Dy;
  for (std::size_t i = first; i < end; ++i) {
    const double dx = static_cast<int>(i) + r.Left - t.Cx;
    const double dist = std::sqrt(dx * dx + dy * dy);
    const double cosPhi = dist > 0 ? dx / dist : 1.0, sinPhi = dist > 0 ? dy / dist : 0.0;
    const double rho = dist + t.Rs;
    for (int k = 0; k <= 1; ++k) {
      const double turn = k == 0 ? -t.SinA : t.SinA;
      const double px = t.Cx + rho * (cosPhi * t.CosA - sinPhi * turn);
      const double py = t.Cy + rho * (sinPhi * t.CosA + cosPhi * turn);
      r.Inside[k][i] =
          static_cast<std::uint8_t>((px >= -Edge) & (px <= t.Right + Edge) & (py >= -Edge) & (py <= t.Bottom + Edge));
      r.Xs[k][i] = static_cast<float>(std::clamp(px, 0.0, t.Right));
      r.Ys[k][i] = static_cast<float>(std::clamp(py, 0.0, t.Bottom));
    }
  }
}

// The SSE2 twin: two pixels at a time, the same operations lane by lane (the square root
// and the divisions are exact in both). Returns the pixels done; the plain twin does the rest.
std::size_t TurnedPositionsSse(const TTurnedRow &r, std::size_t n) {
  const TTurn &t = r.Turn;
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0);
  const __m128d dy = _mm_set1_pd(r.Dy), cx = _mm_set1_pd(t.Cx), cy = _mm_set1_pd(t.Cy), rs = _mm_set1_pd(t.Rs);
  const __m128d cosA = _mm_set1_pd(t.CosA), lo = _mm_set1_pd(-Edge);
  const __m128d right = _mm_set1_pd(t.Right), bottom = _mm_set1_pd(t.Bottom);
  const __m128d rightEdge = _mm_set1_pd(t.Right + Edge), bottomEdge = _mm_set1_pd(t.Bottom + Edge);
  const auto select = [](__m128d mask, __m128d a, __m128d b) {
    return _mm_or_pd(_mm_and_pd(mask, a), _mm_andnot_pd(mask, b));
  };
  // std::clamp(v, 0, high): 0 below, high above, v otherwise (NaN included).
  const auto clamp = [&](__m128d v, __m128d high) {
    const __m128d low = select(_mm_cmplt_pd(v, zero), zero, v);
    return select(_mm_cmplt_pd(high, v), high, low);
  };
  const __m128d dy2 = _mm_mul_pd(dy, dy);
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const int x = static_cast<int>(i) + r.Left;
    const __m128d dx = _mm_sub_pd(_mm_set_pd(x + 1, x), cx);
    const __m128d dist = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(dx, dx), dy2));
    const __m128d positive = _mm_cmpgt_pd(dist, zero);
    const __m128d cosPhi = select(positive, _mm_div_pd(dx, dist), one);
    const __m128d sinPhi = select(positive, _mm_div_pd(dy, dist), zero);
    const __m128d rho = _mm_add_pd(dist, rs);
    for (int k = 0; k <= 1; ++k) {
      const __m128d turn = _mm_set1_pd(k == 0 ? -t.SinA : t.SinA);
      const __m128d px =
          _mm_add_pd(cx, _mm_mul_pd(rho, _mm_sub_pd(_mm_mul_pd(cosPhi, cosA), _mm_mul_pd(sinPhi, turn))));
      const __m128d py =
          _mm_add_pd(cy, _mm_mul_pd(rho, _mm_add_pd(_mm_mul_pd(sinPhi, cosA), _mm_mul_pd(cosPhi, turn))));
      const __m128d inside = _mm_and_pd(_mm_and_pd(_mm_cmpge_pd(px, lo), _mm_cmple_pd(px, rightEdge)),
                                        _mm_and_pd(_mm_cmpge_pd(py, lo), _mm_cmple_pd(py, bottomEdge)));
      const int bits = _mm_movemask_pd(inside);
      r.Inside[k][i] = static_cast<std::uint8_t>(bits & 1);
      r.Inside[k][i + 1] = static_cast<std::uint8_t>(bits >> 1);
      const __m128 xs = _mm_cvtpd_ps(clamp(px, right)), ys = _mm_cvtpd_ps(clamp(py, bottom));
      _mm_storel_pi(reinterpret_cast<__m64 *>(r.Xs[k] + i), xs);
      _mm_storel_pi(reinterpret_cast<__m64 *>(r.Ys[k] + i), ys);
    }
  }
  return i;
}

// The results of pixels Left + i of one row from their two samples: 2 (v - mean) + b, a sample
// counting as b where it lies outside or holds no data; pixels without data keep their value.
struct TTurnedSums {
  const float *In;
  float *Out;
  const float *Values[2];
  const std::uint8_t *Inside[2];
  double Weight;
  float Background;
};

// Pixels [first, end).
void TurnedSumsPlain(const TTurnedSums &r, std::size_t first, std::size_t end) {
  const double w = r.Weight, b = r.Background;
  for (std::size_t i = first; i < end; ++i) {
    const float v = r.In[i];
    if (!IsValid(v))
      continue;
    double sw = 0, sv = 0;
    for (int k = 0; k <= 1; ++k) {
      const float sample = r.Inside[k][i] ? r.Values[k][i] : NoData;
      sw += w;
      sv += w * (IsValid(sample) ? sample : b);
    }
    r.Out[i] = static_cast<float>(2.0 * (v - sv / sw) + b);
  }
}

// The SSE2 twin: two pixels at a time, the same operations in the same order lane by lane.
// Returns the pixels done; the plain twin does the rest.
std::size_t TurnedSumsSse(const TTurnedSums &r, std::size_t n) {
  const __m128 limit = _mm_set1_ps(NoDataLimit), background = _mm_set1_ps(r.Background);
  const __m128d w = _mm_set1_pd(r.Weight), two = _mm_set1_pd(2.0), b = _mm_set1_pd(r.Background);
  double sumOfWeights = 0;
  sumOfWeights += r.Weight;
  sumOfWeights += r.Weight;
  const __m128d sw = _mm_set1_pd(sumOfWeights);
  // Two floats from any address (memcpy: the pointer need not be aligned for a double).
  const auto twoFloats = [](const float *p) {
    std::int64_t bits;
    std::memcpy(&bits, p, sizeof bits);
    return _mm_castsi128_ps(_mm_cvtsi64_si128(bits));
  };
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    const __m128 v = twoFloats(r.In + i);
    __m128d sv = _mm_setzero_pd();
    for (int k = 0; k <= 1; ++k) {
      const __m128 inside = _mm_castsi128_ps(
          _mm_set_epi32(0, 0, -static_cast<int>(r.Inside[k][i + 1] != 0), -static_cast<int>(r.Inside[k][i] != 0)));
      const __m128 sample = twoFloats(r.Values[k] + i);
      const __m128 counts = _mm_and_ps(inside, _mm_cmpgt_ps(sample, limit));
      const __m128 x = _mm_or_ps(_mm_and_ps(counts, sample), _mm_andnot_ps(counts, background));
      sv = _mm_add_pd(sv, _mm_mul_pd(w, _mm_cvtps_pd(x)));
    }
    const __m128 result = _mm_cvtpd_ps(_mm_add_pd(_mm_mul_pd(two, _mm_sub_pd(_mm_cvtps_pd(v), _mm_div_pd(sv, sw))), b));
    const __m128 valid = _mm_cmpgt_ps(v, limit);
    const __m128 out = _mm_or_ps(_mm_and_ps(valid, result), _mm_andnot_ps(valid, twoFloats(r.Out + i)));
    _mm_storel_pi(reinterpret_cast<__m64 *>(r.Out + i), out);
  }
  return i;
}

} // namespace

TLarsonStart StartLarsonSekanina(const std::string &menuCaption) {
  const int active = ActiveSlot();
  if (active <= 0 || !IsUsedSlot(active))
    return TLarsonStart::Nothing;
  const TSlotMarks &marks = SlotMarks[static_cast<std::size_t>(active)];
  if (!marks.Shape1Visible && !marks.Point1Visible) {
    MessageDialog(GetLangText(12809, "Bitte zuerst den Mittelpunkt markieren!"), DialogKind::Information);
    return TLarsonStart::NoMark;
  }
  // The background every plane's outside samples count with: its 40 % level.
  const FIT &img = Img(active);
  LarsonBackground.fill(0.0f);
  const int planes = img.IsColor ? std::min(3, img.PlaneCount) : std::min(1, img.PlaneCount);
  for (int p = 1; p <= planes; ++p) {
    TQuantileLevels levels;
    RegionQuantiles(active, p, 0, img.Width - 1, 0, img.Height - 1, 40.0f, 40.0f, levels);
    LarsonBackground[static_cast<std::size_t>(p)] = static_cast<float>(levels.LowLevel);
  }
  return FilterRun().StartFilterFunction(16, menuCaption) ? TLarsonStart::Started : TLarsonStart::Nothing;
}

bool ApplyLarsonSekanina(int sourceSlot, int workSlot, const TImageRect &region, const std::array<bool, 4> &planes,
                         const TLarsonParams &params, const std::function<bool(double)> &progress) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(workSlot))
    return false;
  const FIT &src = Img(sourceSlot);
  const int width = src.Width, height = src.Height;
  const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
  if (count == 0 || Img(workSlot).Width != width || Img(workSlot).Height != height)
    return false;
  const TImageRect rect = ClipRect(region, width, height);
  if (IsEmpty(rect))
    return true;
  // Samples are taken bilinearly; the program's method is restored afterwards.
  InterpolationMethodGuard linear(0);
  // Raised cosine over the table index -127..128.
  std::array<double, 256> cosine{};
  for (int k = -127; k <= 128; ++k)
    cosine[static_cast<std::size_t>(k + 127)] = std::cos(k * std::numbers::pi / 128.0) + 1.0;
  const double cx = params.CentreX, cy = params.CentreY, rs = params.RadialShift, a = params.Angle;
  const bool smooth = params.Smooth;
  const double cosA = std::cos(a), sinA = std::sin(a);
  const int planeCount = std::min(3, std::min(src.PlaneCount, Img(workSlot).PlaneCount));
  for (int p = 1; p <= planeCount; ++p) {
    const auto pp = static_cast<std::size_t>(p);
    if (!planes[pp] || src.Planes[pp].size() < count || Img(workSlot).Planes[pp].size() < count)
      continue;
    TPixelSampler sampler;
    sampler.Bind(sourceSlot, p);
    const float b = LarsonBackground[pp];
    const float *s = src.Planes[pp].data();
    float *out = Img(workSlot).Planes[pp].data();
    const auto rows = [&](int first, int end) {
      // The sample positions of a run of pixels are collected, then sampled in one call
      // (which takes the vector kernel where all four neighbours lie inside), then summed
      // per pixel in the order they were taken.
      constexpr std::size_t Batch = 4096;
      // Scratch of this worker, kept between calls: fresh pages cost more than the work.
      struct TPending {
        std::size_t Index;
        float Value;
        std::size_t First, End;
      };
      struct TScratch {
        std::vector<float> xs, ys, values;
        std::vector<double> weights;
        std::vector<std::uint8_t> inside;
        std::vector<TPending> pending;
      };
      thread_local TScratch scratch;
      // Plain references, not a structured binding: the lambda below captures them.
      std::vector<float> &xs = scratch.xs, &ys = scratch.ys, &values = scratch.values;
      std::vector<double> &weights = scratch.weights;
      std::vector<std::uint8_t> &inside = scratch.inside;
      std::vector<TPending> &pending = scratch.pending;
      xs.clear();
      ys.clear();
      weights.clear();
      inside.clear();
      pending.clear();
      const auto flush = [&] {
        values.resize(xs.size());
        sampler.SampleMany(xs.data(), ys.data(), xs.size(), values.data());
        for (const TPending &px : pending) {
          double sw = 0, sv = 0;
          for (std::size_t i = px.First; i < px.End; ++i) {
            const float sample = inside[i] ? values[i] : NoData;
            sw += weights[i];
            sv += weights[i] * (IsValid(sample) ? sample : b);
          }
          out[px.Index] = sw > 0 ? static_cast<float>(2.0 * (px.Value - sv / sw) + b) : px.Value;
        }
        xs.clear();
        ys.clear();
        weights.clear();
        inside.clear();
        pending.clear();
      };
      for (int y = first; y < end; ++y)
        for (int x = rect.Left; x <= rect.Right; ++x) {
          const std::size_t idx = static_cast<std::size_t>(y) * width + x;
          const float v = s[idx];
          if (!IsValid(v))
            continue;
          const double dx = x - cx, dy = y - cy;
          // The direction of the pixel from the centre (angle 0 at the centre itself).
          const double dist = std::sqrt(dx * dx + dy * dy);
          const double cosPhi = dist > 0 ? dx / dist : 1.0, sinPhi = dist > 0 ? dy / dist : 0.0;
          const double rho = dist + rs;
          double o = rho > 1 ? 1.0 / rho : 1.0;
          double step = 1000.0;
          if (smooth && a > 0) {
            step = 127.0 * o / a;
            const double m = std::max(0.01 * a * rho, 1.0);
            if (step > 63.5) {
              o = a / 2;
              step = 63.5;
            } else if (step < m) {
              o = 0.007874 * m * a;
              step = m;
            }
          }
          const std::size_t firstSample = xs.size();
          for (int k = 0; k <= 1; ++k) {
            // The start at the pixel's angle, or turned back (k = 0) or on (k = 1) by a.
            const double turn = smooth ? 0.0 : (k == 0 ? -sinA : sinA);
            const double cosStart = smooth ? cosPhi : cosPhi * cosA - sinPhi * turn;
            const double sinStart = smooth ? sinPhi : sinPhi * cosA + cosPhi * turn;
            double px = cx + rho * cosStart, py = cy + rho * sinStart;
            double t = smooth ? -127.0 : 0.0;
            const double sign = k == 0 ? 1.0 : -1.0;
            for (;;) {
              // A point on the edge may land a rounding error outside: it still counts as inside.
              inside.push_back(px >= -Edge && px <= width - 1 + Edge && py >= -Edge && py <= height - 1 + Edge);
              xs.push_back(static_cast<float>(std::clamp(px, 0.0, width - 1.0)));
              ys.push_back(static_cast<float>(std::clamp(py, 0.0, height - 1.0)));
              weights.push_back(cosine[static_cast<std::size_t>(RoundedTableIndex(t) + 127)]);
              t += step;
              px += sign * (py - cy) * o;
              py -= sign * (px - cx) * o;
              if (t > 127.0)
                break;
            }
          }
          pending.push_back({idx, v, firstSample, xs.size()});
          if (xs.size() >= Batch)
            flush();
        }
      flush();
    };
    // Without smoothing every pixel takes two samples of weight cosine(0) + 1 = 2: the
    // positions of a row first, then both samples of the row in one call each.
    const TTurn turn{cx, cy, rs, cosA, sinA, width - 1.0, height - 1.0};
    const bool vector = UseSSE2 && !PlainPathsForced();
    const auto turnedRows = [&](int first, int end) {
      struct TScratch {
        std::vector<float> xs[2], ys[2], values[2];
        std::vector<std::uint8_t> inside[2];
      };
      thread_local TScratch scratch;
      const std::size_t n = static_cast<std::size_t>(rect.Right - rect.Left + 1);
      for (int k = 0; k <= 1; ++k) {
        scratch.xs[k].resize(n);
        scratch.ys[k].resize(n);
        scratch.values[k].resize(n);
        scratch.inside[k].resize(n);
      }
      const double w = cosine[127];
      for (int y = first; y < end; ++y) {
        TTurnedRow row{turn,
                       static_cast<double>(y) - cy,
                       rect.Left,
                       {scratch.xs[0].data(), scratch.xs[1].data()},
                       {scratch.ys[0].data(), scratch.ys[1].data()},
                       {scratch.inside[0].data(), scratch.inside[1].data()}};
        std::size_t done = 0;
        if (vector)
          done = TurnedPositionsSse(row, n);
        TurnedPositionsPlain(row, done, n);
        for (int k = 0; k <= 1; ++k)
          sampler.SampleMany(scratch.xs[k].data(), scratch.ys[k].data(), n, scratch.values[k].data());
        const std::size_t at = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(rect.Left);
        const TTurnedSums sums{s + at,
                               out + at,
                               {scratch.values[0].data(), scratch.values[1].data()},
                               {scratch.inside[0].data(), scratch.inside[1].data()},
                               w,
                               b};
        TurnedSumsPlain(sums, vector ? TurnedSumsSse(sums, n) : 0, n);
      }
    };
    if (!ChunkedRows(rect.Top, rect.Bottom, smooth ? std::function<void(int, int)>(rows) : turnedRows, progress))
      return false;
  }
  return true;
}

// ---- Star trails ----

namespace {

// The two lowest of the valid values offered: (m1 + m2) / 2, m1 alone, or NoData.
struct TwoLowest {
  float M1 = Huge, M2 = Huge;
  int N = 0;
  void Add(float v) {
    if (!IsValid(v))
      return;
    ++N;
    if (v < M1) {
      M2 = M1;
      M1 = v;
    } else if (v < M2) {
      M2 = v;
    }
  }
  float Mean() const { return N >= 2 ? (M1 + M2) / 2 : N == 1 ? M1 : NoData; }
};

} // namespace

bool BackCalculateStarTrail(int sourceSlot, int workSlot, int trailWidth, float threshold) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(workSlot) || !std::isfinite(threshold))
    return false;
  BusyCursor cursor;
  const FIT &src = Img(sourceSlot);
  const int width = src.Width, height = src.Height;
  const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
  const int planes = std::min(3, std::min(src.PlaneCount, Img(workSlot).PlaneCount));
  if (count == 0 || Img(workSlot).Width != width || Img(workSlot).Height != height ||
      !PlanesFit(sourceSlot, planes, count) || !PlanesFit(workSlot, planes, count))
    return false;
  RegionFromMarkers(workSlot, 1, false);
  const TImageRect rect = ClipRect(RegionToRect(), width, height);
  if (IsEmpty(rect))
    return false;
  const int x0 = rect.Left, x1 = rect.Right, y0 = rect.Top, y1 = rect.Bottom;
  const int rw = x1 - x0 + 1, rh = y1 - y0 + 1;
  const int tw = std::clamp(trailWidth, 1, 100000);
  const int r = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(tw)) - 0.3), 0, 10);
  SmoothingKernelRadius = r;
  BuildSmoothingKernel();
  const int hw = tw / 2;
  const std::string caption = GetLangText(15881, "Berechne...");
  std::vector<float> floor(static_cast<std::size_t>(rw) * rh), spare(floor.size());
  const auto fat = [&](int x, int y) { return static_cast<std::size_t>(y - y0) * rw + (x - x0); };
  TPlaneWatch watch;
  for (int p = 1; p <= planes; ++p) {
    watch.Add(sourceSlot, p);
    watch.Add(workSlot, p);
  }
  bool stopped = false;
  for (int p = FirstWorkChannel(workSlot); p <= planes && !AbortRequested && !stopped; NextWorkChannel(workSlot, p)) {
    const auto pp = static_cast<std::size_t>(p);
    const float pmax = src.PlaneMax[pp], pmin = src.PlaneMin[pp];
    const float sat = pmax - (pmax - pmin) / 80.0f;
    const float n = std::max(PlaneNoise(sourceSlot, p) * threshold, 0.001f);
    const float lo = pmin - n;
    const double e = n / std::sqrt(static_cast<double>(tw));
    const double g = 3.0 / (static_cast<double>(src.MaxValue) - src.MinValue + 0.001);
    const float *s = src.Planes[pp].data();
    float *work = Img(workSlot).Planes[pp].data();

    // Trail floor: the lowest values along the trail that starts at the pixel.
    ParallelRows(y0, y1 + 1, [&](int first, int end) {
      for (int y = first; y < end; ++y) {
        const float *row = s + static_cast<std::size_t>(y) * width;
        for (int x = x0; x <= x1; ++x) {
          TwoLowest two;
          for (int xx = x; xx <= std::min(width - 1, x + tw - 1); ++xx)
            two.Add(row[xx]);
          floor[fat(x, y)] = two.N >= 2 ? (two.M1 + two.M2) / 2 + n : two.N == 1 ? two.M1 + n : NoData;
        }
      }
    });
    // Vertical smoothing of the floor into the work image, among values close to it.
    ParallelRows(y0, y1 + 1, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = x0; x <= x1; ++x) {
          const std::size_t idx = static_cast<std::size_t>(y) * width + x;
          const float f = floor[fat(x, y)];
          if (!IsValid(f)) {
            work[idx] = NoData;
            continue;
          }
          double sw = 0, sv = 0;
          for (int j = std::max(-r, y0 - y); j <= std::min(r, y1 - y); ++j) {
            const float u = floor[fat(x, y + j)];
            if (!IsValid(u) || std::abs(u - f) > 3 * n)
              continue;
            const double wt = SmoothingWeight(j);
            sw += wt;
            sv += wt * u;
          }
          const float mean = sw > 0 ? static_cast<float>(sv / sw) : f;
          work[idx] = IsValid(work[idx]) ? 0.95f * mean + 0.05f * work[idx] : mean;
        }
    });
    // Horizontal, then vertical minimum of two.
    ParallelRows(y0, y1 + 1, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = x0; x <= x1; ++x) {
          TwoLowest two;
          const float *row = work + static_cast<std::size_t>(y) * width;
          for (int xx = std::max(x0, x - r); xx <= std::min(x1, x + r); ++xx)
            two.Add(row[xx]);
          spare[fat(x, y)] = two.Mean();
        }
    });
    const int v = r / 2 + 1;
    ParallelRows(y0, y1 + 1, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = x0; x <= x1; ++x) {
          TwoLowest two;
          for (int yy = std::max(y0, y - v); yy <= std::min(y1, y + v); ++yy)
            two.Add(spare[fat(x, yy)]);
          floor[fat(x, y)] = two.Mean();
        }
    });

    // Five passes per row put the trail's light back toward its start.
    const int c0 = std::max(0, x0 - tw + 1);
    const auto rows = [&](int first, int end) {
      const std::size_t span = static_cast<std::size_t>(x1 - c0 + 2);
      std::vector<double> sum(span), dl(span), dh(span);
      std::vector<int> num(span), nl(span), nh(span);
      std::vector<float> mean(static_cast<std::size_t>(rw)), resid(static_cast<std::size_t>(rw));
      for (int y = first; y < end; ++y) {
        float *wrow = work + static_cast<std::size_t>(y) * width;
        const float *srow = s + static_cast<std::size_t>(y) * width;
        for (int l = 1; l <= 5; ++l) {
          const float t = 7 * n / l;
          // Trailing mean of the work row over the W columns ending at x.
          for (int x = c0; x <= x1; ++x) {
            const std::size_t k = static_cast<std::size_t>(x - c0);
            const bool ok = IsValid(wrow[x]);
            sum[k + 1] = sum[k] + (ok ? wrow[x] : 0.0);
            num[k + 1] = num[k] + (ok ? 1 : 0);
          }
          for (int x = x0; x <= x1; ++x) {
            const std::size_t hiK = static_cast<std::size_t>(x - c0 + 1);
            const std::size_t loK = static_cast<std::size_t>(std::max(0, x - tw + 1) - c0);
            const int cnt = num[hiK] - num[loK];
            mean[static_cast<std::size_t>(x - x0)] = cnt > 0 ? static_cast<float>((sum[hiK] - sum[loK]) / cnt) : NoData;
          }
          // Residual of the source over the trail that starts at x, saturated pixels apart.
          for (int x = x0; x <= x1; ++x) {
            const std::size_t k = static_cast<std::size_t>(x - x0);
            const float mv = mean[k], sv = srow[x];
            double a = 0, b = 0;
            int ca = 0, cb = 0;
            if (IsValid(mv) && IsValid(sv)) {
              const double d = static_cast<double>(sv) - mv;
              if (sv >= sat && mv < sv) {
                b = d;
                cb = 1;
              } else {
                a = d;
                ca = 1;
              }
            }
            dl[k + 1] = dl[k] + a;
            nl[k + 1] = nl[k] + ca;
            dh[k + 1] = dh[k] + b;
            nh[k + 1] = nh[k] + cb;
          }
          for (int x = x0; x <= x1; ++x) {
            const std::size_t loK = static_cast<std::size_t>(x - x0);
            const std::size_t hiK = static_cast<std::size_t>(std::min(x + tw - 1, x1) - x0 + 1);
            const int cl = nl[hiK] - nl[loK], ch = nh[hiK] - nh[loK];
            const double sl = dl[hiK] - dl[loK], shv = dh[hiK] - dh[loK];
            float res;
            if (cl > hw)
              res = static_cast<float>(sl / cl);
            else if (ch >= 1)
              res = static_cast<float>((sl + 0.3 * shv) / (cl + 0.3 * ch));
            else
              res = cl > 0 ? static_cast<float>(sl / cl) : NoData;
            resid[loK] = res;
          }
          // Correction of the work row by the residual.
          const float f = 0.1f * (l - 1);
          for (int x = x0; x <= x1; ++x) {
            float &u = wrow[x];
            const float rho = resid[static_cast<std::size_t>(x - x0)];
            const float fl = floor[fat(x, y)];
            if (!(u > lo) || !IsValid(rho) || !IsValid(fl))
              continue;
            const float base = (1 - f) * fl + f * pmin;
            float pw = u - base;
            if (pw >= t)
              pw = (pw - t / 2) / (30 * n);
            else if (pw > 0)
              pw = (pw / t) * (pw / t) / (60 * n);
            pw += 0.04f * (l - 1);
            if (pw > 0)
              pw = std::sqrt(pw);
            pw = std::clamp(pw, 0.0f, 1.0f);
            const double k = rho > 0 ? rho * g + rho / (rho + e) : rho / (rho - e);
            u = std::max(static_cast<float>(u + k * pw * rho), lo);
          }
        }
      }
    };
    const auto progress = [&](double done) {
      ShowChannelProgress(workSlot, workSlot, p, static_cast<float>(100.0 * done), false, false, true, false, caption);
      return !AbortRequested && watch.Unchanged();
    };
    if (!ChunkedRows(y0, y1, rows, progress))
      stopped = true;
  }
  HideChannelProgress(workSlot);
  return !stopped && !AbortRequested;
}

// ---- Dialog bodies ----

namespace {

// Planes of the work image outside the worked-on set are copies of the source.
void CopyOtherPlanes(const TFilterContext &ctx) {
  const int planes = std::min(3, Img(ctx.WorkSlot).PlaneCount);
  for (int p = 1; p <= planes; ++p)
    if (!ctx.WorkedOn[static_cast<std::size_t>(p)] && PlaneLength(ctx.SourceSlot, p) == PlaneLength(ctx.WorkSlot, p))
      CopyPlane(ctx.SourceSlot, p, ctx.WorkSlot, p);
}

void ComputeStarRadius(TFilterContext &ctx) {
  CopyOtherPlanes(ctx);
  ReduceStarRadius(ctx.SourceSlot, ctx.WorkSlot, ctx.Checked(1), ctx.Value(1), ctx.Value(2), ctx.Value(3));
}

void ComputeLarsonSekanina(TFilterContext &ctx) {
  TLarsonParams lp;
  lp.RadialShift = ctx.Value(1);
  lp.Angle = ctx.Value(2) * std::numbers::pi / 180.0;
  lp.Smooth = ctx.Run().CheckPanelShown() && ctx.Checked(1);
  // The nucleus: the source window's first mark, refined to the star inside it.
  RegionFromMarkers(ctx.SourceSlot, 1, true);
  ClampRegionToImage(ctx.SourceSlot);
  LocatedPointX = (RegionX0 + RegionX1) / 2.0f;
  LocatedPointY = (RegionY0 + RegionY1) / 2.0f;
  LocateStarPoint(ctx.SourceSlot, RegionX0, RegionX1, RegionY0, RegionY1, -1.0f, true, 2);
  lp.CentreX = LocatedPointX;
  lp.CentreY = LocatedPointY;
  if (!ctx.StillCurrent())
    return;
  CopyOtherPlanes(ctx);
  const int work = ctx.WorkSlot;
  TPlaneWatch watch;
  for (int p = 1; p <= std::min(3, Img(work).PlaneCount); ++p) {
    watch.Add(ctx.SourceSlot, p);
    watch.Add(work, p);
  }
  const std::string caption = ctx.Run().Caption;
  for (int p = 1; p <= 3; ++p) {
    if (!ctx.WorkedOn[static_cast<std::size_t>(p)])
      continue;
    std::array<bool, 4> one{};
    one[static_cast<std::size_t>(p)] = true;
    const auto progress = [&](double done) {
      ShowChannelProgress(work, work, p, static_cast<float>(100.0 * done), false, false, true, false, caption);
      return watch.Unchanged() && ctx.StillCurrent();
    };
    if (!ApplyLarsonSekanina(ctx.SourceSlot, work, ctx.Region, one, lp, progress))
      break;
  }
  if (IsUsedSlot(work))
    HideChannelProgress(work);
}

void ComputeStarTrail(TFilterContext &ctx) {
  CopyOtherPlanes(ctx);
  const float width = ctx.Value(1);
  BackCalculateStarTrail(ctx.SourceSlot, ctx.WorkSlot, static_cast<int>(std::nearbyint(std::clamp(width, 1.0f, 1e5f))),
                         ctx.Value(2));
}

void ComputeNlm(TFilterContext &ctx) {
  TNLMParams p;
  p.InputSlot = ctx.SourceSlot;
  p.OutputSlot = ctx.WorkSlot;
  p.FirstColumn = ctx.Region.Left;
  p.LastColumn = ctx.Region.Right;
  p.FirstRow = ctx.Region.Top;
  p.LastRow = ctx.Region.Bottom;
  const auto round = [](float v) { return static_cast<int>(std::nearbyint(std::clamp(v, -1e6f, 1e6f))); };
  p.PatchRadius = round(ctx.Value(1));
  p.SearchRadius = round(ctx.Value(2));
  p.Strength = round(ctx.Value(3));
  p.SmoothGradients = ctx.Run().CheckPanelShown() && ctx.Checked(1);
  p.AlternativeWeighting = ctx.Run().Check2Shown() && ctx.Checked(2);
  CopyOtherPlanes(ctx);
  ApplyNLMFilter(p, ctx.Run().Caption);
}

} // namespace

void InstallStarAndNlmFilterBodies() {
  RegisterFilterBody(8, {{}, ComputeStarRadius});
  RegisterFilterBody(16, {{}, ComputeLarsonSekanina});
  RegisterFilterBody(20, {{}, ComputeNlm});
  RegisterFilterBody(21, {{}, ComputeStarTrail});
}

} // namespace quenlith
