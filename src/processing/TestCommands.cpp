/*
 * Small test and experiment commands that read image slots and write a result slot or a freshly
 * made test image. The sharpening routines build a shift per pixel from the grey image, then
 * resample the untouched source into separate planes that replace the result at the end. Two
 * searches vary filter coefficients or sharpening settings trial by trial against a reference
 * image until the user stops them or a trial cannot finish. The synthetic tests draw known stars
 * in the upper rows of a small image, measure them, and plot true against found values in the rows
 * below.
 */
#include "processing/TestCommands.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "core/SyntheticStar.h"
#include "measure/ColorConversion.h"
#include "measure/DarkFlat.h"
#include "measure/ReferencePoints.h"
#include "measure/StarFit.h"
#include "processing/AddNoise.h"
#include "processing/EdgeFilterKernels.h"
#include "processing/EdgeFilters.h"

#include <x86intrin.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace quenlith {

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

std::size_t Index(int x, int y, int w) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

// Two used slots of the same size and plane count, every plane complete.
bool SameImages(int a, int b, int minSide) {
  if (!IsUsedSlot(a) || !IsUsedSlot(b) || a == 0 || b == 0)
    return false;
  const FIT &A = Img(a), &B = Img(b);
  if (A.Width != B.Width || A.Height != B.Height || A.PlaneCount != B.PlaneCount || A.Width < minSide ||
      A.Height < minSide || A.PlaneCount < 1 || A.PlaneCount > 3)
    return false;
  for (int p = 1; p <= A.PlaneCount; ++p)
    if (PlaneLength(a, p) != static_cast<std::size_t>(A.Width) * static_cast<std::size_t>(A.Height) ||
        PlaneLength(b, p) != PlaneLength(a, p))
      return false;
  return true;
}

void CopyPlanes(int src, int dst) {
  for (int p = 1; p <= Img(src).PlaneCount; ++p)
    Img(dst).Planes[static_cast<std::size_t>(p)] = Img(src).Planes[static_cast<std::size_t>(p)];
}

// The grey image of a slot: the colour conversion's plain weights, or plane 1.
bool GreyOf(int slot, Plane &grey) {
  if (Img(slot).PlaneCount == 3)
    return GrayPlaneOf(slot, false, grey);
  grey = Img(slot).Planes[1];
  return true;
}

// Sobel magnitude as the edge command makes it (the same row kernels and path): 0 on
// valid pixels, then the magnitude of every inner pixel whose nine values are valid.
void SobelPlane(const Plane &g, int w, int h, Plane &out) {
  // The copy brings the NoData pixels into the output. Valid pixels of the first and last row are
  // then zeroed, since those rows have no neighbour row on one side.
  out = g;
  const bool sse = UseSSE2 && !PlainPathsForced();
  ParallelRows(0, h, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      float *o = out.data() + Index(0, y, w);
      if (y == 0 || y == h - 1 || w < 3) {
        for (int x = 0; x < w; ++x)
          if (IsValid(o[x]))
            o[x] = 0.0f;
        continue;
      }
      const float *r1 = g.data() + Index(0, y, w);
      (sse ? SobelRowSse : SobelRowPlain)(r1 - w, r1, r1 + w, o, 1, w - 1);
      // The kernel covers columns 1 to w - 2, so the two outer columns still hold grey values from
      // the copy and must be zeroed here.
      for (float *edge : {o, o + w - 1})
        if (IsValid(*edge))
          *edge = 0.0f;
    }
  });
}

// Pixels handled between two looks at the stop flag or progress display. Costly loops divide it by
// their work per pixel to keep the pauses similar.
constexpr std::int64_t ChunkPixels = std::int64_t{1} << 20;

} // namespace

TStopPoll::TStopPoll(std::chrono::milliseconds interval)
    : last_(std::chrono::steady_clock::now()), interval_(interval) {}

// Pending events are handled at most once per interval, while the flag is read on every call. A
// stop raised by an event handler can therefore only be seen once the interval has passed. The
// time is taken again after the events, so slow handlers do not shorten the next interval.
bool TStopPoll::Stopped() {
  const auto now = std::chrono::steady_clock::now();
  if (now - last_ >= interval_) {
    ProcessPendingEvents();
    last_ = std::chrono::steady_clock::now();
  }
  return AbortRequested.load();
}

// Runs the rows in bands and polls on the calling thread between them, never inside the parallel
// body. A width of 4000 gives bands of 262 rows. False means stopped, even when the stop came
// after the last band, so callers must then discard the output. A null poll runs to the end.
bool PolledRows(int begin, int end, int width, TStopPoll *poll, const std::function<void(int, int)> &body) {
  const int rows = static_cast<int>(std::max<std::int64_t>(1, ChunkPixels / std::max(1, width)));
  for (int y = begin; y < end; y += rows) {
    if (poll && poll->Stopped())
      return false;
    const int e = std::min(end, y + rows);
    ParallelRows(y, e, [&](int f, int l) { body(f, l); });
  }
  return !(poll && poll->Stopped());
}

// ---- Shift sharpening ----

bool ShiftSharpen(int source, int result, double maxShift, double strength, TStopPoll *poll) {
  if (!SameImages(source, result, 3) || !std::isfinite(maxShift) || !std::isfinite(strength))
    return false;
  const int w = Img(source).Width, h = Img(source).Height;
  const float M = static_cast<float>(std::fabs(maxShift));
  // The range comes from the result slot, not the source, so the result's content on entry
  // influences the strength. The search below therefore copies the active image into it before
  // each trial.
  UpdateMinMax(result);
  // The floor of 0.001 keeps the divisor above zero when the result image is flat.
  const double k = std::max((static_cast<double>(Img(result).MaxValue) - Img(result).MinValue) / strength, 0.001);
  Plane grey, edges;
  if (!GreyOf(source, grey))
    return false;
  SobelPlane(grey, w, h, edges);
  grey.clear();
  grey.shrink_to_fit();
  // The outermost rows and columns keep a shift of zero and are not resampled; they pass through
  // as copies of the source.
  Plane dx(edges.size(), 0.0f), dy(edges.size(), 0.0f);
  ParallelRows(1, h - 1, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      for (int x = 1; x < w - 1; ++x) {
        const std::size_t i = Index(x, y, w);
        dx[i] = static_cast<float>(
            std::clamp((edges[i - 1] - static_cast<double>(edges[i + 1])) / k, -double(M), double(M)));
        dy[i] = static_cast<float>(
            std::clamp((edges[i - w] - static_cast<double>(edges[i + w])) / k, -double(M), double(M)));
      }
  });
  edges = Plane();
  std::vector<Plane> out(static_cast<std::size_t>(Img(source).PlaneCount));
  // Set for this scope only, and before the samplers are bound below.
  InterpolationMethodGuard method(MethodNoHalo);
  for (int p = 1; p <= Img(source).PlaneCount; ++p) {
    Plane &o = out[static_cast<std::size_t>(p - 1)];
    o = Img(source).Planes[static_cast<std::size_t>(p)];
    TPixelSampler sampler;
    if (!sampler.Bind(source, p))
      return false;
    const bool complete = PolledRows(1, h - 1, w, poll, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const std::size_t i = Index(x, y, w);
          o[i] = sampler.Sample(static_cast<float>(x) + dx[i], static_cast<float>(y) + dy[i]);
        }
    });
    if (!complete)
      return false;
  }
  // The planes are handed over only after all of them are complete, so a stop or a failed bind
  // leaves the result's pixels as they were.
  for (int p = 1; p <= Img(source).PlaneCount; ++p)
    Img(result).Planes[static_cast<std::size_t>(p)] = std::move(out[static_cast<std::size_t>(p - 1)]);
  return true;
}

// Pulls each pixel towards the side whose values it already resembles. Each axis is judged by
// itself from the grey image, giving a raw shift of at most 0.4 pixel, which strength then scales
// and maxShift limits. All planes of a colour image share the same shift, so they stay aligned.
bool ImageDependentShiftSharpen(int source, int result, double maxShift, double strength) {
  if (!SameImages(source, result, 3) || !std::isfinite(maxShift) || !std::isfinite(strength))
    return false;
  const int w = Img(source).Width, h = Img(source).Height;
  const double M = std::fabs(maxShift);
  Plane g;
  if (!GreyOf(source, g))
    return false;
  Plane dxs(g.size(), 0.0f), dys(g.size(), 0.0f);
  ParallelRows(1, h - 1, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      for (int x = 1; x < w - 1; ++x) {
        const std::size_t i = Index(x, y, w);
        const double c = g[i];
        const auto at = [&](int ox, int oy) { return static_cast<double>(g[Index(x + ox, y + oy, w)]); };
        const auto near = [&](double v, double t) { return std::fabs(c - v) < t; };
        double dy = 0, dx = 0;
        // The tolerance is a third of the difference across the pixel. With 100 above, 400 below
        // and 130 in the centre it is 100, so only the upper side counts as near and dy becomes
        // negative. The upper and lower neighbour cannot both be near, and equal neighbours give a
        // tolerance of 0, which the strict comparison never meets.
        double t = std::fabs(at(0, -1) - at(0, 1)) / 3;
        if (near(at(0, -1), t))
          dy -= (y >= 2 && near(at(0, -2), t)) ? 0.2 : 0.1;
        if (near(at(0, 1), t))
          dy += (y <= h - 3 && near(at(0, 2), t)) ? 0.2 : 0.1;
        for (int ox : {-1, 1}) {
          if (near(at(ox, -1), t))
            dy -= 0.1;
          if (near(at(ox, 1), t))
            dy += 0.1;
        }
        t = std::fabs(at(1, 0) - at(-1, 0)) / 3;
        if (near(at(-1, 0), t))
          dx -= (x >= 2 && near(at(-2, 0), t)) ? 0.2 : 0.1;
        if (near(at(1, 0), t))
          dx += (x <= w - 3 && near(at(2, 0), t)) ? 0.2 : 0.1;
        for (int oy : {-1, 1}) {
          if (near(at(1, oy), t))
            dx += 0.1;
          if (near(at(-1, oy), t))
            dx -= 0.1;
        }
        dxs[i] = static_cast<float>(std::clamp(dx * strength, -M, M));
        dys[i] = static_cast<float>(std::clamp(dy * strength, -M, M));
      }
  });
  // The grey image is released before the output planes are allocated, to hold down peak memory.
  g = Plane();
  InterpolationMethodGuard method(MethodLinear);
  const int planes = Img(source).PlaneCount;
  std::vector<Plane> out(static_cast<std::size_t>(planes));
  for (int p = 1; p <= planes; ++p)
    out[static_cast<std::size_t>(p - 1)] = Img(source).Planes[static_cast<std::size_t>(p)];
  if (planes == 3) {
    TColourSampler sampler;
    if (!sampler.Bind(source))
      return false;
    ParallelRows(1, h - 1, [&](int first, int end) {
      float v[3];
      for (int y = first; y < end; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const std::size_t i = Index(x, y, w);
          sampler.Sample(static_cast<float>(x) + dxs[i], static_cast<float>(y) + dys[i], v);
          for (int p = 0; p < 3; ++p)
            out[static_cast<std::size_t>(p)][i] = v[p];
        }
    });
  } else {
    TPixelSampler sampler;
    if (!sampler.Bind(source, 1))
      return false;
    ParallelRows(1, h - 1, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const std::size_t i = Index(x, y, w);
          out[0][i] = sampler.Sample(static_cast<float>(x) + dxs[i], static_cast<float>(y) + dys[i]);
        }
    });
  }
  for (int p = 1; p <= planes; ++p)
    Img(result).Planes[static_cast<std::size_t>(p)] = std::move(out[static_cast<std::size_t>(p - 1)]);
  return true;
}

// ---- Text anti-aliasing ----

bool TextAntiAlias(int source, int result) {
  if (!SameImages(source, result, 1))
    return false;
  const int w = Img(source).Width, h = Img(source).Height;
  for (int p = 1; p <= Img(source).PlaneCount; ++p) {
    const Plane &s = Img(source).Planes[static_cast<std::size_t>(p)];
    Plane out = s;
    ParallelRows(1, h - 1, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 1; x < w - 1; ++x) {
          const std::size_t i = Index(x, y, w);
          const float v = s[i];
          const float direct[4] = {s[i - 1], s[i + 1], s[i - w], s[i + w]};
          const float diagonal[4] = {s[i - w - 1], s[i - w + 1], s[i + w - 1], s[i + w + 1]};
          bool valid = IsValid(v);
          // Start values beyond ordinary pixel values, so the first neighbour replaces both.
          float lo = 3.0e38f, hi = -3.0e38f;
          for (int k = 0; k < 4; ++k) {
            valid = valid && IsValid(direct[k]) && IsValid(diagonal[k]);
            lo = std::min({lo, direct[k], diagonal[k]});
            hi = std::max({hi, direct[k], diagonal[k]});
          }
          // One NoData value among the nine leaves the pixel unchanged, because lo and hi would
          // otherwise include it.
          if (!valid)
            continue;
          const double G = 0.5 * (static_cast<double>(lo) + hi);
          if (v == G)
            continue;
          const bool brighter = v > G;
          int a = 0, d = 0;
          for (int k = 0; k < 4; ++k) {
            a += brighter ? direct[k] > G : direct[k] < G;
            d += brighter ? diagonal[k] > G : diagonal[k] < G;
          }
          // With G = 50 and v = 100, J is 25. At most one direct neighbour on the same side gives
          // 75; two give about 83.3 if at most one diagonal agrees, else about 91.7; three or four
          // leave 100.
          const double factor = a <= 1 ? 1.0 : a == 2 && d <= 1 ? 0.6666 : a == 2 ? 0.3333 : 0.0;
          const double J = std::fabs(v - G) / 2;
          out[i] = static_cast<float>(brighter ? v - factor * J : v + factor * J);
        }
    });
    Img(result).Planes[static_cast<std::size_t>(p)] = std::move(out);
  }
  return true;
}

// Corrects the values in place. The finite test has to come first because std::clamp lets NaN
// through. Infinite input also takes the default instead of the nearest limit.
void ClampLowPass2Inputs(double &cutoff, double &steepness, double &shift) {
  cutoff = std::isfinite(cutoff) ? std::clamp(cutoff, 0.01, 4.0) : 0.5;
  steepness = std::isfinite(steepness) ? std::clamp(steepness, 1.0, 10.0) : 2.0;
  shift = std::isfinite(shift) ? std::clamp(shift, -1.0, 1.0) : 0.0;
}

// ---- Ring-score map ----

bool RadiusIsoMap(int source, int result) {
  if (!SameImages(source, result, 1))
    return false;
  const int w = Img(source).Width, h = Img(source).Height;
  // Offset is a distance in the plane's linear array and so holds for this width only. Ring counts
  // from 0 for radius 2.
  struct Tap {
    int Offset;
    int Ring;
  };
  std::vector<Tap> taps;
  for (int dy = -5; dy <= 5; ++dy)
    for (int dx = -5; dx <= 5; ++dx) {
      // The distance is rounded to the nearest ring: (2, 1) at 2.24 joins ring 2, while (1, 1) at
      // 1.41 is left out along with the centre. Ring 2 thus has 12 pixels.
      const int ring = static_cast<int>(std::nearbyint(std::sqrt(double(dx * dx + dy * dy))));
      if (ring >= 2 && ring <= 5)
        taps.push_back({dy * w + dx, ring - 2});
    }
  const int planes = Img(source).PlaneCount;
  for (int p = 1; p <= planes; ++p) {
    const Plane &s = Img(source).Planes[static_cast<std::size_t>(p)];
    Plane &o = Img(result).Planes[static_cast<std::size_t>(p)];
    // Added to each ring's variance below; the minimum of 0.1 keeps the square root above zero on
    // a perfectly even ring.
    const double N = std::max(3.0 * EstimatePlaneNoise(source, p), 0.1);
    TQuantileLevels q;
    RegionQuantiles(source, p, 5, w - 6, 5, h - 6, 10, 90, q);
    // The 10 percent level of the inner region serves as the background that ring means are
    // measured against.
    const double B = q.LowLevel;
    for (float &v : o)
      if (IsValid(v))
        v = 0.0f;
    if (w < 11 || h < 11)
      continue;
    // Each pixel visits a window of up to 121 positions, so bands are shortened accordingly and
    // progress is shown after each.
    const int chunk = std::max(1, static_cast<int>(ChunkPixels / (121 * std::int64_t{w})) + 1);
    for (int y0 = 5; y0 < h - 5; y0 += chunk) {
      const int y1 = std::min(h - 5, y0 + chunk);
      ParallelRows(y0, y1, [&](int first, int end) {
        for (int y = first; y < end; ++y)
          for (int x = 5; x < w - 5; ++x) {
            const std::size_t i = Index(x, y, w);
            if (!IsValid(o[i]))
              continue;
            double n[4] = {}, sum[4] = {}, sq[4] = {};
            const float *c = &s[i];
            for (const Tap &t : taps) {
              const float v = c[t.Offset];
              if (!IsValid(v))
                continue;
              n[t.Ring] += 1;
              sum[t.Ring] += v;
              sq[t.Ring] += static_cast<double>(v) * v;
            }
            double score = 0;
            for (int r = 0; r < 4; ++r) {
              // A single value has no spread to judge, so such a ring adds nothing.
              if (n[r] < 2)
                continue;
              const double mean = sum[r] / n[r];
              // Rounding can push this difference slightly below zero on even rings, which the
              // square root must not see.
              const double var = std::max(0.0, sq[r] / n[r] - mean * mean);
              // A ring of 12 pixels lying 10 above B with no variance and N = 4 adds 12 * 10 / 2 =
              // 60; a variance of 12 halves that to 30. Rings darker than B lower the score.
              score += n[r] * (mean - B) / std::sqrt(var + N);
            }
            o[i] = static_cast<float>(score);
          }
      });
      ShowChannelProgress(result, planes == 3 ? p : 0, 100 * (y1 - 5) / std::max(1, h - 10), "Radius iso");
    }
  }
  UpdateMinMax(result);
  return true;
}

std::string NoiseShareMessage(int slot) {
  return "Rauschanteil: " + FormatGeneral(static_cast<double>(PlaneNoise(slot, 1)));
}

std::string BayerNoiseShareMessage(int slot) {
  return "Rauschanteilbayer: " + FormatGeneral(static_cast<double>(EstimatePlaneNoise(slot, 1)));
}

std::string TransparencyAnswer(int slot) {
  return IsUsedSlot(slot) && HasTransparentPixels(slot) ? "ja" : "nein";
}

// ---- The 5 x 5 filter search ----

namespace {

// One filtered value of the 5 x 5 filter at (x, y) of plane s.
inline float CFilterValue(const float *s, int w, int x, int y, const std::array<double, 4> &c) {
  const float *p = s + Index(x, y, w);
  const float v = *p;
  if (!IsValid(v))
    return v;
  double sw = 1.0, swv = v;
  const auto add = [&](int ox, int oy, double weight) {
    const float t = p[static_cast<std::ptrdiff_t>(oy) * w + ox];
    if (IsValid(t)) {
      sw += weight;
      swv += weight * t;
    }
  };
  add(-1, 0, c[0]), add(1, 0, c[0]), add(0, -1, c[0]), add(0, 1, c[0]);
  add(-1, -1, c[1]), add(1, -1, c[1]), add(-1, 1, c[1]), add(1, 1, c[1]);
  add(-2, 0, c[2]), add(2, 0, c[2]), add(0, -2, c[2]), add(0, 2, c[2]);
  for (int a : {-1, 1})
    for (int b : {-2, 2}) {
      add(a, b, c[3]);
      add(b, a, c[3]);
    }
  // Dividing by the weights used preserves flat areas. With c[0] = -0.1, the others 0, a centre of
  // 100 and direct neighbours of 50, this is 80 / 0.6, about 133.3. Negative coefficients can
  // bring the sum to zero or below, and then the pixel is kept.
  return sw > 0 ? static_cast<float>(swv / sw) : v;
}

} // namespace

// Filters on the fly without storing an image, so a trial changes no slot. rms is written only on
// success; after a stop it keeps its old value.
bool CFilterRms(int active, int reference, const std::array<double, 4> &c, double &rms, TStopPoll *poll) {
  if (!IsUsedSlot(active) || !IsUsedSlot(reference))
    return false;
  const FIT &A = Img(active), &R = Img(reference);
  if (A.Width != R.Width || A.Height != R.Height || A.Width < 5 || A.Height < 5)
    return false;
  const int w = A.Width, h = A.Height;
  const float *a = A.Planes[static_cast<std::size_t>(BrightnessPlane(active))].data();
  const float *r = R.Planes[static_cast<std::size_t>(BrightnessPlane(reference))].data();
  // The filter reads 21 values per pixel, the centre and 20 neighbours.
  const int rows = static_cast<int>(std::max<std::int64_t>(1, ChunkPixels / (21 * std::int64_t{w})));
  double total = 0;
  for (int y0 = 2; y0 < h - 2; y0 += rows) {
    if (poll && poll->Stopped())
      return false;
    const int y1 = std::min(h - 2, y0 + rows);
    total += ParallelReduceRows(
        y0, y1, 0.0,
        [&](int first, int end, double &sum) {
          for (int y = first; y < end; ++y)
            for (int x = 2; x < w - 2; ++x) {
              const float f = CFilterValue(a, w, x, y, c);
              const float ref = r[Index(x, y, w)];
              if (IsValid(f) && IsValid(ref)) {
                const double d = static_cast<double>(ref) - f;
                sum += d * d;
              }
            }
        },
        [](double &t, double p) { t += p; });
  }
  // The divisor is the full inner area. Pixels skipped as NoData count as having no difference.
  rms = std::sqrt(total / (static_cast<double>(w - 4) * (h - 4)));
  return true;
}

// Changes one coefficient at a time, up first and then down, and moves to the next after a gain or
// after both directions fail. There is no convergence test, so a user stop is the normal end and
// returns true. Coefficients, steps and best value live in search, so a later call continues from
// them.
bool SearchCFilterCoefficients(int active, int reference, int result, TCFilterSearch &search,
                               const TSearchStatus &status) {
  if (!SameImages(active, result, 5) || !IsUsedSlot(reference) || Img(reference).Width != Img(active).Width ||
      Img(reference).Height != Img(active).Height) {
    MessageDialog("Die Bilder müssen gleich groß sein (mindestens 5 x 5 Pixel).", DialogKind::Warning);
    return false;
  }
  // A request left over from an earlier command would otherwise end the search before its first
  // trial.
  AbortRequested = false;
  TStopPoll poll;
  int i = 0, direction = 1;
  while (!poll.Stopped()) {
    search.C[static_cast<std::size_t>(i)] += direction * search.Step[static_cast<std::size_t>(i)];
    double rms = 0;
    if (!CFilterRms(active, reference, search.C, rms, &poll)) {
      // The unfinished trial is undone so that C still belongs to BestRms.
      search.C[static_cast<std::size_t>(i)] -= direction * search.Step[static_cast<std::size_t>(i)];
      break;
    }
    ++search.Trials;
    // Written as a negation so that a NaN counts as no improvement.
    if (!(rms < search.BestRms)) {
      search.C[static_cast<std::size_t>(i)] -= direction * search.Step[static_cast<std::size_t>(i)];
      if (direction == -1) {
        // From 0.5 with step 0.1, both 0.6 and 0.4 have failed by now. The coefficient is back at
        // 0.5 and its next turn uses a step of 0.05.
        search.Step[static_cast<std::size_t>(i)] /= 2;
        i = (i + 1) % 4;
        direction = 1;
      } else {
        direction = -1;
      }
    } else {
      search.BestRms = rms;
      // The filter works in place on the result, so each improvement starts from the unfiltered
      // active image instead of adding to the previous one.
      CopyPlanes(active, result);
      ApplyCFilter(result, search.C[0], search.C[1], search.C[2], search.C[3]);
      RedrawImage(result);
      i = (i + 1) % 4;
      direction = 1;
    }
    if (status)
      status("RMS=" + FormatFixed(search.BestRms, 5),
             "C0=" + FormatGeneral(search.C[0], 4) + " C1=" + FormatGeneral(search.C[1], 4) +
                 " C2=" + FormatGeneral(search.C[2], 4) + " C3=" + FormatGeneral(search.C[3], 4));
  }
  ComputeHistogram(result, false, true);
  return true;
}

// ---- The shift-sharpening search ----

namespace {

// Root mean square over the valid pixels alone, or 0 when there are none.
double PlaneRms(int slot, int plane) {
  const Plane &p = Img(slot).Planes[static_cast<std::size_t>(plane)];
  const int w = Img(slot).Width, h = Img(slot).Height;
  struct Sum {
    double S = 0;
    std::int64_t N = 0;
  };
  const Sum s = ParallelReduceRows(
      0, h, Sum{},
      [&](int first, int end, Sum &t) {
        for (std::size_t i = Index(0, first, w), e = Index(0, end, w); i < e; ++i)
          if (IsValid(p[i])) {
            t.S += static_cast<double>(p[i]) * p[i];
            ++t.N;
          }
      },
      [](Sum &t, const Sum &q) {
        t.S += q.S;
        t.N += q.N;
      });
  return s.N > 0 ? std::sqrt(s.S / static_cast<double>(s.N)) : 0.0;
}

} // namespace

// Varies strength and maximum shift in turn. Unlike the coefficient search it keeps going with the
// same value and direction while the error falls. Each trial sharpens into the result, subtracts
// the reference there and measures what remains, so the result slot serves as scratch space.
bool SearchShiftSharpen(int active, int reference, int result, TShiftSharpenSearch &search,
                        const TSearchStatus &status) {
  if (!SameImages(active, result, 3) || !IsUsedSlot(reference) || Img(reference).Width != Img(active).Width ||
      Img(reference).Height != Img(active).Height) {
    MessageDialog("Die Bilder müssen gleich groß sein (mindestens 3 x 3 Pixel).", DialogKind::Warning);
    return false;
  }
  AbortRequested = false;
  TStopPoll poll;
  // Colour images are judged by plane 2 alone, although every plane is sharpened.
  const int plane = Img(active).PlaneCount == 3 ? 2 : 1;
  double *value[2] = {&search.Strength, &search.MaxShift};
  double *step[2] = {&search.StrengthStep, &search.MaxShiftStep};
  // The first pass measures the start values unchanged; nothing has been added yet, so nothing may
  // be taken back.
  bool first = true;
  while (!poll.Stopped()) {
    const int p = search.Parameter;
    if (!first)
      *value[p] += *step[p];
    CopyPlanes(active, result);
    if (!ShiftSharpen(active, result, search.MaxShift, search.Strength, &poll)) {
      if (!first)
        *value[p] -= *step[p];
      break;
    }
    SubtractImage(result, reference, false, false);
    const double rms = PlaneRms(result, plane);
    ++search.Trials;
    if (rms < search.BestRms) {
      search.BestRms = rms;
    } else if (!first) {
      *value[p] -= *step[p];
      *step[p] = -*step[p];
      // The sign of the step remembers the direction. From 5 with step 1, a worse 6 flips the step
      // to -1; a worse 4 flips it back to +1, which shows that both sides are done. The step then
      // shrinks to two thirds and the other value takes over. Steps must start positive for this.
      if (*step[p] > 0) {
        *step[p] *= 2.0 / 3.0;
        search.Parameter = 1 - p;
      }
    }
    first = false;
    if (status)
      status("RMS=" + FormatFixed(rms, 5),
             "Stärke= " + FormatGeneral(search.Strength, 6) + "   MaxV= " + FormatGeneral(search.MaxShift, 6));
  }
  return true;
}

// ---- Synthetic tests ----

namespace {

// Rows 0 to 59 hold the star under test and rows 60 to 119 the growing diagram, so each trial may
// clear only the upper part.
constexpr int TestWidth = 200, TestHeight = 120, UpperRows = 60;

// A new grey 200 x 120 image of zeros with a basic header; -1 when no slot is free.
int NewTestImage() {
  const int slot = FindFreeSlot();
  if (slot <= 0)
    return -1;
  FIT &img = Img(slot);
  img = FIT{};
  img.Width = TestWidth;
  img.Height = TestHeight;
  img.PlaneCount = 1;
  img.Planes[1].assign(static_cast<std::size_t>(TestWidth * TestHeight), 0.0f);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  SlotHeader[static_cast<std::size_t>(slot)].clear();
  CreateBasicHeader(slot);
  ResetDisplaySettings(slot, 10000);
  return slot;
}

void ClearUpper(int slot) {
  std::fill_n(Img(slot).Planes[1].begin(), TestWidth * UpperRows, 0.0f);
}

void ShowWithLevels(int slot, const std::string &name) {
  SlotFileName[static_cast<std::size_t>(slot)] = name;
  Img(slot).Derived = true;
  UpdateMinMax(slot);
  for (TChannelLevels &c : DisplaySettings[static_cast<std::size_t>(slot)].Channels) {
    // Fixed levels make plotted values of 10000 white and 6000 grey, whatever the brightness of
    // the last star.
    c.Black = 0;
    c.White = 10000;
  }
  ComputeHistogram(slot, false, false);
}

// Columns outside the image and non-finite rows are dropped, while rows beyond lo or hi are moved
// to that limit, so an outlier still shows at the diagram's border.
void Plot(int slot, int column, double row, int lo, int hi, float value) {
  if (column < 0 || column >= TestWidth || !std::isfinite(row))
    return;
  const int r = SafeRoundToInt(row, lo, hi);
  Img(slot).Planes[1][Index(column, r, TestWidth)] = value;
}

} // namespace

// Places a star at 42 known positions, 21 steps of 0.1 pixel along each axis, and recovers each
// from its shift against a fixed reference star. ErrorSum adds up the squared errors of both axes.
bool RunShiftFindingTest(const TShiftTestInputs &in, TShiftTestResult &out) {
  out = TShiftTestResult{};
  const int test = NewTestImage();
  if (test < 0)
    return false;
  const int ref = FindFreeSlot();
  if (ref <= 0 || !CopySlot(test, ref)) {
    FreeSlot(test);
    return false;
  }
  constexpr double RefX = 51.5, RefY = 18.5;
  AddSyntheticStar(ref, RefX, RefY, in.StarRadius);
  LocateStarPoint(ref, 41, 61, 8, 28, -1, in.Bayer, 2);
  // The limits keep the block of 8 pixels on each side of the centre within the upper rows, even
  // if the star was located near a border.
  const int cx = SafeRoundToInt(LocatedPointX, 9, TestWidth - 10);
  const int cy = SafeRoundToInt(LocatedPointY, 9, UpperRows - 10);
  const TImageRect block{cx - 8, cy - 8, cx + 8, cy + 8};
  auto refBox = std::make_unique<TLockedpart>();
  auto box = std::make_unique<TLockedpart>();
  MeasureStar(ref, cx, cy, 1, *refBox, true, true, false);
  // The reference is measured by the same method as the trials, so an offset common to both
  // cancels in the difference.
  const double refCx = refBox->BoxX + refBox->CentroidX, refCy = refBox->BoxY + refBox->CentroidY;
  // Subtracting the floor gives 0 up to below 1 for negative input too: -0.3 becomes 0.7.
  const double frac = in.Subpixel - std::floor(in.Subpixel);
  std::mt19937 rng(in.Seed);
  std::uniform_int_distribution<int> pick(0, 1998);
  float *plane = nullptr;
  for (int series = 0; series < 2; ++series)
    for (int k = 0; k <= 20; ++k) {
      const double x = series == 0 ? (500 + k) / 10.0 : 50 + frac;
      const double y = series == 0 ? 18 + frac : (70 + k) / 10.0 + 10;
      ClearUpper(test);
      AddSyntheticStar(test, x, y, in.StarRadius);
      FillGaussTable();
      plane = Img(test).Planes[1].data();
      for (int i = 0; i < TestWidth * UpperRows; ++i)
        plane[i] += static_cast<float>(GaussTable[static_cast<std::size_t>(pick(rng))] * in.Noise * 100);
      double fx = RefX, fy = RefY;
      // The tick count covers only the measurement, not the drawing of star and noise.
      const std::uint64_t t0 = __rdtsc();
      if (in.CrossCorrelation) {
        float ratio = 1;
        TPointF point;
        FindBlockShift(ref, 1, test, 1, block, block, 20, in.Bayer, ratio, 1.0f, point);
        // The found point is compared with the block's centre. For a block from 43 to 59 the
        // centre is 51, so a point at 50 means a shift of -1 and fx = 50.5.
        fx = RefX + point.X - (block.Left + (block.Right - block.Left) / 2.0);
        fy = RefY + point.Y - (block.Top + (block.Bottom - block.Top) / 2.0);
      } else {
        MeasureStar(test, cx, cy, 1, *box, true, true, false);
        fx = RefX + (box->BoxX + box->CentroidX - refCx);
        fy = RefY + (box->BoxY + box->CentroidY - refCy);
      }
      out.Ticks += __rdtsc() - t0;
      out.ErrorSum += (fx - x) * (fx - x) + (fy - y) * (fy - y);
      if (series == 0) {
        out.FoundX[static_cast<std::size_t>(k)] = fx;
        // One pixel of position spans 20 rows, so x = 50 lands in row 100 and x = 51 in row 80.
        // The found value is drawn second and covers the true one where they coincide.
        Plot(test, 10 + 3 * k, 1100 - 20 * x, 70, 119, 6000);
        Plot(test, 10 + 3 * k, 1100 - 20 * fx, 70, 119, 10000);
      } else {
        out.FoundY[static_cast<std::size_t>(k)] = fy;
        Plot(test, 130 + 3 * k, 440 - 20 * y, 70, 119, 6000);
        Plot(test, 130 + 3 * k, 440 - 20 * fy, 70, 119, 10000);
      }
    }
  FreeSlot(ref);
  ShowWithLevels(test, "V-test-Vari_" + FormatFixed(out.ErrorSum, 3) + ".png");
  out.Slot = test;
  return true;
}

// Measures one star at 39 brightness levels, each a factor 10^0.1 or 0.25 magnitudes apart, and
// compares the magnitude from the measured flux with that from the summed pixels. A second slot is
// taken only when noise is wanted; work stays -1 otherwise.
bool RunMagnitudeTest(const TMagTestInputs &in, TMagTestResult &out) {
  out = TMagTestResult{};
  const int test = NewTestImage();
  if (test < 0)
    return false;
  int work = -1;
  if (in.Noise != 0) {
    work = FindFreeSlot();
    if (work <= 0 || !CopySlot(test, work)) {
      FreeSlot(test);
      return false;
    }
  }
  const double frac = in.Subpixel - std::floor(in.Subpixel);
  auto box = std::make_unique<TLockedpart>();
  SeedNoiseGenerator(in.Seed);
  for (int i = 2; i <= 40; ++i) {
    ClearUpper(test);
    AddSyntheticStar(test, 100 + frac, 20 + frac, in.StarRadius);
    const double f = std::pow(10.0, i / 10.0);
    float *plane = Img(test).Planes[1].data();
    double S = 0;
    for (int k = 0; k < TestWidth * UpperRows; ++k) {
      plane[k] = static_cast<float>(plane[k] * f);
      // The true sum is taken before noise is added, so it describes the star alone.
      S += plane[k];
    }
    if (work > 0) {
      AddNoise(test, work, NoiseGauss, false, in.Noise * 100, in.Frequency == 1 ? NoiseLowPass : NoiseConstant);
      // Only the upper rows come back from the noisy copy, which keeps noise out of the diagram.
      std::copy_n(Img(work).Planes[1].begin(), TestWidth * UpperRows, Img(test).Planes[1].begin());
    }
    const double mTrue = S > 0 ? -2.5 * std::log10(S) : 0;
    out.TrueMag[static_cast<std::size_t>(i)] = mTrue;
    Plot(test, 2 * i, 4 * mTrue + 160, 62, 119, 6000);
    box->DisplaySize = 16;
    // A failed measurement or a flux that is not positive has no logarithm to plot; the level then
    // keeps its initial FoundMag and gets no bright point.
    if (MeasureStar(test, 100, 20, 1, *box, false, true, false) && box->Flux > 0) {
      const double m = -2.5 * std::log10(static_cast<double>(box->Flux));
      out.FoundMag[static_cast<std::size_t>(i)] = m;
      // The deviation is magnified to make it visible: an error of 0.1 magnitudes moves the point
      // 4 * 1.1 = 4.4 rows from the true curve instead of 0.4.
      Plot(test, 2 * i, 4 * (m + 10 * (m - mTrue)) + 160, 62, 119, 10000);
    }
  }
  if (work > 0)
    FreeSlot(work);
  ShowWithLevels(test, "Mag-Test.png");
  out.Slot = test;
  return true;
}

} // namespace quenlith
