/*
 * Removes slowly varying brightness from image planes in three ways: subtracting a strongly
 * blurred copy, adding a fitted gradient, or dividing a solar disc by its radial profile. The blur
 * runs many small ring-shaped averages with growing radii; each step reads one buffer and writes
 * another, row by row in parallel. The gradient fits search their parameters on a sparse grid of
 * samples, and the result is then added to the full plane. The three commands at the end duplicate
 * the active image, work on the duplicate and clear the shared SourceSlot and ResultSlot before
 * returning. Image sizes are checked again after calls during which a slot could change.
 */
#include "processing/BackgroundAuto.h"

#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "measure/ReferencePoints.h"
#include "processing/GaussFilters.h"
#include "processing/MinBlurKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>

namespace quenlith {

namespace {

// Both factors are widened before multiplying, so the index of a large image does not overflow
// int.
std::size_t At(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// Both slots must be in use before their sizes are read, hence the order of the conditions.
bool SameSize(int a, int b) {
  return IsUsedSlot(a) && IsUsedSlot(b) &&
         SlotImage[static_cast<std::size_t>(a)].Width == SlotImage[static_cast<std::size_t>(b)].Width &&
         SlotImage[static_cast<std::size_t>(a)].Height == SlotImage[static_cast<std::size_t>(b)].Height;
}

std::size_t LengthOf(int slot) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return static_cast<std::size_t>(std::max(0, img.Width)) * static_cast<std::size_t>(std::max(0, img.Height));
}

// Checks nothing: callers establish the slot, the plane number and the plane length first, through
// PlaneLength or HasPlaneData.
float *PlaneData(int slot, int plane) {
  return SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(plane)].data();
}

struct TNeighbour {
  int Dx, Dy;
  float W;
};

bool UseMinBlurSse() {
  return UseSSE2 && !PlainPathsForced();
}

// One row of a step, cut into segments where the same neighbours lie inside the image (the
// cuts at the neighbours' column offsets from both edges); each segment goes to the span
// kernel with those neighbours in their order. counted (the plane of MinBlurCountedRow, or
// null) selects the SSE twin.
template <bool Minimum>
void MinBlurRow(const float *ref, const float *cur, float *out, int width, int height, int y, const TNeighbour (&nb)[8],
                float wc, const float *counted) {
  // Two ends plus two cuts for each of the 8 neighbours make 18 entries at most. With width 100
  // and column offsets of 0, 21 and 30 to either side, the sorted unique cuts are 0, 21, 30, 70,
  // 79, 100, giving five segments.
  int cuts[18] = {0, width};
  int m = 2;
  for (const TNeighbour &n : nb) {
    cuts[m++] = std::clamp(-n.Dx, 0, width);
    cuts[m++] = std::clamp(width - n.Dx, 0, width);
  }
  std::sort(cuts, cuts + m);
  m = static_cast<int>(std::unique(cuts, cuts + m) - cuts);
  for (int i = 0; i + 1 < m; ++i) {
    const int x0 = cuts[i], x1 = cuts[i + 1];
    TMinBlurSpan s;
    s.Cur = cur + At(0, y, width);
    s.Ref = ref + At(0, y, width);
    s.Out = out + At(0, y, width);
    for (int k = 0; k < 8; ++k) {
      // Testing x0 alone decides for the whole segment, because a neighbour enters or leaves the
      // image only at a cut.
      const int ny = y + nb[k].Dy;
      if (ny < 0 || ny >= height || x0 + nb[k].Dx < 0 || x0 + nb[k].Dx >= width)
        continue;
      // The pointers stay at the row start; the kernel adds x and Dx itself. Only neighbours
      // inside the image are stored, so the kernel needs no bounds test.
      s.Rows[s.Count] = cur + At(0, ny, width);
      s.RefRows[s.Count] = ref + At(0, ny, width);
      if (counted)
        s.CountedRows[s.Count] = counted + At(0, ny, width);
      s.Dx[s.Count] = nb[k].Dx;
      s.W[s.Count] = nb[k].W;
      ++s.Count;
    }
    s.Wc = wc;
    s.AbsWc = std::fabs(wc);
    if (counted)
      MinBlurSpanSse(s, Minimum, x0, x1);
    else
      MinBlurSpanPlain(s, Minimum, x0, x1);
  }
}

// Weighted mean of the centre and its neighbours over one segment. In the minimum variant a
// neighbour that has already sunk below its reference is left out, so pixels that were bright
// peaks stop feeding their surroundings. An invalid centre stays without data; it is not filled
// from its neighbours.
template <bool Minimum> void SpanPlain(const TMinBlurSpan &s, int x0, int x1) {
  for (int x = x0; x < x1; ++x) {
    const float c = s.Cur[x];
    if (!IsValid(c)) {
      s.Out[x] = NoData;
      continue;
    }
    float sum = c * s.Wc, weight = s.AbsWc;
    // A centre already below its reference drops to weight 1 instead of Wc, so the neighbours that
    // still count pull it along faster.
    if (Minimum && c < s.Ref[x]) {
      sum = c;
      weight = 1.0f;
    }
    for (int k = 0; k < s.Count; ++k) {
      const float n = s.Rows[k][x + s.Dx[k]];
      if (!IsValid(n))
        continue;
      if (Minimum) {
        const float r = s.RefRows[k][x + s.Dx[k]];
        if (!IsValid(r) || n < r)
          continue;
      }
      sum += n * s.W[k];
      weight += s.W[k];
    }
    // The weight can be 0 when the centre weight is 0 and no neighbour counted; the division is
    // avoided then.
    s.Out[x] = weight > 0.0f ? sum / weight : NoData;
  }
}

// One step; counted: a plane of work space for the SSE twin, or null.
void StepPlane(const float *reference, const float *current, float *out, int width, int height, float factor,
               int radius, float *counted) {
  // The diagonal neighbours should lie at distance a, but their offset must be whole pixels; wd
  // makes up for the rounding. For a = 30 the exact offset is 21.21, v is 21 and wd about 1.01.
  // For a = 1, v is 1 and wd about 0.71.
  const int a = std::abs(radius);
  const double diag = a * std::numbers::sqrt2 / 2.0;
  const int v = std::max(1, static_cast<int>(std::nearbyint(diag)));
  const float wd = static_cast<float>(diag / v);
  const TNeighbour nb[8] = {{-v, -v, wd}, {0, -a, 1.0f}, {v, -v, wd},  {-a, 0, 1.0f},
                            {a, 0, 1.0f}, {-v, v, wd},   {0, a, 1.0f}, {v, v, wd}};
  // The centre weighs 0.7 times factor as much as all eight neighbours together. With factor 1 and
  // all of them counted, the centre makes up 0.7 / 1.7, about 41 percent, of the mean.
  const float wc = (4.0f * wd + 4.0f) * (0.7f * factor);
  // The counted plane must be complete before the second pass starts, since a row there reads
  // counted rows up to a rows above and below, which may belong to another thread's band.
  if (counted)
    ParallelRows(0, height, [&](int first, int end) {
      const std::size_t i = At(0, first, width);
      MinBlurCountedRowSse(current + i, reference + i, counted + i, static_cast<int>(At(0, end, width) - i),
                           radius < 0);
    });
  // The sign of the radius only selects the variant: negative means the minimum rule, otherwise
  // the plain mean. Rows can run in parallel because out is separate from current.
  ParallelRows(0, height, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      if (radius < 0)
        MinBlurRow<true>(reference, current, out, width, height, y, nb, wc, counted);
      else
        MinBlurRow<false>(reference, current, out, width, height, y, nb, wc, counted);
    }
  });
}

// Work space for StepPlane: a plane with the vector kernels, none without; left
// uninitialised (every step writes it whole before reading it).
struct TStepWork {
  std::unique_ptr<float[]> Data;
  std::size_t Size = 0;
};
// The buffer grows but does not shrink, so one TStepWork serves all steps of a blur with a single
// allocation. The null result is also the signal for StepPlane to take the plain kernels.
float *CountedPlanes(TStepWork &work, std::size_t n) {
  if (!UseMinBlurSse())
    return nullptr;
  if (work.Size < n) {
    work.Data.reset(new float[n]);
    work.Size = n;
  }
  return work.Data.get();
}

// The result is left in scratch and the slots stay untouched: a step cannot write in place, as
// later pixels still need the old values of their neighbours. The caller copies scratch back.
bool StepSlots(int referenceSlot, int currentSlot, int plane, float factor, int radius, std::vector<float> &scratch,
               TStepWork &work) {
  if (!SameSize(referenceSlot, currentSlot) || plane < 1 || plane > 3)
    return false;
  const std::size_t n = LengthOf(currentSlot);
  if (PlaneLength(referenceSlot, plane) < n || PlaneLength(currentSlot, plane) < n || n == 0)
    return false;
  scratch.resize(n);
  const FIT &img = SlotImage[static_cast<std::size_t>(currentSlot)];
  float *counted = CountedPlanes(work, n);
  StepPlane(PlaneData(referenceSlot, plane), PlaneData(currentSlot, plane), scratch.data(), img.Width, img.Height,
            factor, radius, counted);
  return true;
}

} // namespace

// Applies the neighbour test of SpanPlain in advance and marks rejected pixels as NaN, so that the
// span kernel has one value to test instead of a value and its reference. Both versions of the
// rule must stay in step.
void MinBlurCountedRow(const float *cur, const float *ref, float *counted, int n, bool minimum) {
  for (int x = 0; x < n; ++x) {
    const float c = cur[x];
    const bool take = IsValid(c) && (!minimum || (IsValid(ref[x]) && !(c < ref[x])));
    counted[x] = take ? c : std::numeric_limits<float>::quiet_NaN();
  }
}

void MinBlurSpanPlain(const TMinBlurSpan &s, bool minimum, int x0, int x1) {
  if (minimum)
    SpanPlain<true>(s, x0, x1);
  else
    SpanPlain<false>(s, x0, x1);
}

// Integer arithmetic throughout: a larger c gives a smaller structure. For width 3000, c = 1 gives
// 3000, c = 3 gives 3000 / 5 = 600 and c = 10 gives 3000 / 51 = 58. A narrow image with a large c
// can yield 0, which means no blur steps at all.
int AutoStructureSize(int width, int c) {
  return std::max(0, width) / (c * c / 2 + 1);
}

// Radii grow by about half each time: 1, 2, 4, 7, 11, 17, 26 for e = 30. The last one may fall
// short of e, and e below 1 gives an empty list. The 64-bit counter keeps the step past a large e
// from overflowing.
std::vector<int> MinBlurRadii(int e) {
  std::vector<int> r;
  for (long long f = 1; f <= e; f = f + f / 2 + 1)
    r.push_back(static_cast<int>(f));
  return r;
}

// One step on the caller's own buffers, without size checks. out must not overlap current or
// reference.
void MinBlurStepPlane(const float *reference, const float *current, float *out, int width, int height, float factor,
                      int radius) {
  const std::size_t n = static_cast<std::size_t>(std::max(0, width)) * static_cast<std::size_t>(std::max(0, height));
  TStepWork work;
  float *counted = CountedPlanes(work, n);
  StepPlane(reference, current, out, width, height, factor, radius, counted);
}

bool MinBlurStep(int referenceSlot, int currentSlot, int plane, float factor, int radius, std::vector<float> &scratch) {
  TStepWork work;
  return StepSlots(referenceSlot, currentSlot, plane, factor, radius, scratch, work);
}

// Runs the steps in two levels: radii up to |radius| with the sign of radius, then radii up to
// half of it as a plain mean. A stop request still returns true, with the blur reached so far in
// the target; false means unsuitable or changed slots.
bool MinBlurBackground(int srcSlot, int dstSlot, int plane, int progressSlot, bool showProgress, float factor,
                       int radius) {
  if (!SameSize(srcSlot, dstSlot) || plane < 1 || plane > 3)
    return false;
  const std::size_t n = LengthOf(srcSlot);
  if (PlaneLength(srcSlot, plane) < n || n == 0)
    return false;
  if (srcSlot != dstSlot)
    CopyPlane(srcSlot, plane, dstSlot, plane);
  const int d = std::abs(radius);
  const int sign = radius < 0 ? -1 : 1;
  TStepWork work;
  if (!showProgress && srcSlot != dstSlot) {
    // Nothing is shown between the steps and the reference stays apart: the steps alternate
    // between the target plane and one buffer, with one copy at the end at most.
    const int width = SlotImage[static_cast<std::size_t>(dstSlot)].Width;
    const int height = SlotImage[static_cast<std::size_t>(dstSlot)].Height;
    const std::unique_ptr<float[]> buffer(new float[n]);
    const float *reference = PlaneData(srcSlot, plane);
    float *target = PlaneData(dstSlot, plane);
    float *cur = target, *next = buffer.get();
    float *counted = CountedPlanes(work, n);
    for (int e = d, level = 0; e > 0; ++level) {
      for (int f : MinBlurRadii(e)) {
        StepPlane(reference, cur, next, width, height, factor, level == 0 ? sign * f : f, counted);
        std::swap(cur, next);
        if (AbortRequested)
          break;
      }
      // With d = 600 the levels run with e = 600 and 300; the next half, 150, is below d / 2 and
      // ends the loop. With d = 1 the second level would have e = 0, so there is one level.
      e /= 2;
      if (!(e >= d / 2))
        break;
    }
    // After an odd number of steps the newest values are in the buffer and have to be brought into
    // the target plane.
    if (cur != target)
      ParallelRows(0, height, [&](int first, int end) {
        std::copy(cur + At(0, first, width), cur + At(0, end, width), target + At(0, first, width));
      });
    return true;
  }
  std::vector<float> scratch;
  bool ok = true;
  int e = d;
  for (int level = 0; ok && e > 0; ++level) {
    const std::vector<int> radii = MinBlurRadii(e);
    for (int f : radii) {
      // The very first step can read the source directly, since the target holds the same values
      // at that point.
      const bool first = level == 0 && f == 1;
      const int r = level == 0 ? sign * f : f;
      if (!StepSlots(srcSlot, first ? srcSlot : dstSlot, plane, factor, r, scratch, work)) {
        ok = false;
        break;
      }
      {
        const int width = SlotImage[static_cast<std::size_t>(dstSlot)].Width;
        const int height = SlotImage[static_cast<std::size_t>(dstSlot)].Height;
        // The pointer is fetched anew for each step, so none is held across the progress display
        // below.
        float *dst = PlaneData(dstSlot, plane);
        ParallelRows(0, height, [&](int firstRow, int endRow) {
          std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(At(0, firstRow, width)),
                    scratch.begin() + static_cast<std::ptrdiff_t>(At(0, endRow, width)), dst + At(0, firstRow, width));
        });
      }
      // The first level covers 0 to 66 percent and the second the rest. For e = 600, radius 314
      // shows about 35 percent; in the second level, with e = 300, radius 209 shows about 90.
      if (showProgress && !first)
        ShowChannelProgress(dstSlot, progressSlot, plane,
                            static_cast<float>(level == 0 ? 66.0 * f / e : 66.0 + 34.0 * f / e), false, false, true,
                            false, "Min Blur");
      // The next step copies n values into the target, so both planes must still have their length
      // after the progress display.
      if (!SameSize(srcSlot, dstSlot) || PlaneLength(srcSlot, plane) < n || PlaneLength(dstSlot, plane) < n) {
        ok = false;
        break;
      }
      if (AbortRequested)
        break;
    }
    e /= 2;
    if (!(e >= d / 2))
      break;
  }
  // Reached after a failed step as well, so the progress display does not stay behind.
  if (showProgress)
    HideChannelProgress(progressSlot);
  return ok;
}

// Blurs each worked-on plane into dstSlot as its background, smooths that a little more, then
// replaces it by source minus background plus a constant level. On false, planes handled earlier
// keep their flattened values and the current one may hold just the blur.
bool FlattenBackgroundAuto(int srcSlot, int dstSlot, int c, bool showProgress) {
  if (!SameSize(srcSlot, dstSlot) || c < 1)
    return false;
  const int width = SlotImage[static_cast<std::size_t>(srcSlot)].Width;
  const int height = SlotImage[static_cast<std::size_t>(srcSlot)].Height;
  const std::size_t n = LengthOf(srcSlot);
  const int s = AutoStructureSize(width, c);
  // In place the source of the subtraction is kept apart.
  std::vector<float> kept;
  for (int p = FirstWorkChannel(dstSlot); p <= 3; NextWorkChannel(dstSlot, p)) {
    if (p > SlotImage[static_cast<std::size_t>(dstSlot)].PlaneCount || PlaneLength(srcSlot, p) < n)
      continue;
    if (srcSlot == dstSlot)
      kept.assign(PlaneData(srcSlot, p), PlaneData(srcSlot, p) + n);
    if (!MinBlurBackground(srcSlot, dstSlot, p, dstSlot, showProgress, 1.0f, -s))
      return false;
    ApplyRecursiveGauss(dstSlot, dstSlot, p, 0, width - 1, 0, height - 1, 3.0f, showProgress, dstSlot, 100, "");
    if (!SameSize(srcSlot, dstSlot) || PlaneLength(srcSlot, p) < n || PlaneLength(dstSlot, p) < n)
      return false;
    // The level comes from the blurred background, before it is overwritten. Adding it back keeps
    // the sky near its former brightness: a pixel of 1200 over a background of 1100 with level
    // 1000 becomes 1100.
    TQuantileLevels lv;
    RegionQuantiles(dstSlot, p, 0, width - 1, 0, height - 1, 35.0f, 35.0f, lv);
    const float level = static_cast<float>(lv.LowLevel);
    const float *src = srcSlot == dstSlot ? kept.data() : PlaneData(srcSlot, p);
    float *dst = PlaneData(dstSlot, p);
    ParallelRows(0, height, [&](int first, int end) {
      for (std::size_t i = At(0, first, width), e = At(0, end, width); i < e; ++i) {
        const float v = src[i], b = dst[i];
        // A source pixel without data stays so; where only the background is missing, the source
        // value is kept unchanged.
        dst[i] = !IsValid(v) ? NoData : IsValid(b) ? v - b + level : v;
      }
    });
  }
  return true;
}

// ---- Gradients ----

namespace {

struct TSample {
  int X, Y;
  float V;
};

// Collects valid pixels with their positions, so the fits can evaluate thousands of trials without
// touching the image again. step must be at least 1, or the loops would not advance.
std::vector<TSample> GridSamples(int slot, int plane, int step) {
  std::vector<TSample> s;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const float *v = PlaneData(slot, plane);
  for (int y = 0; y < img.Height; y += step)
    for (int x = 0; x < img.Width; x += step) {
      const float value = v[At(x, y, img.Width)];
      if (IsValid(value))
        s.push_back({x, y, value});
    }
  return s;
}

bool HasPlaneData(int slot, int plane) {
  return IsUsedSlot(slot) && plane >= 1 && plane <= 3 && LengthOf(slot) > 0 &&
         PlaneLength(slot, plane) >= LengthOf(slot);
}

// Cubic convolution kernel with a = -0.8.
double CubicWeight(double d) {
  // The weight is 1 at distance 0 and falls to 0 at 1 and 2, so interpolating exactly at a bin
  // returns that bin's own count. Halfway between two bins the four weights are -0.1, 0.6, 0.6 and
  // -0.1.
  constexpr double a = -0.8;
  const double t = std::fabs(d);
  if (t < 1.0)
    return ((a + 2.0) * t - (a + 3.0)) * t * t + 1.0;
  if (t < 2.0)
    return ((a * t - 5.0 * a) * t + 8.0 * a) * t - 4.0 * a;
  return 0.0;
}

} // namespace

// Finds the linear correction, zero at the image centre, that brings the samples closest to their
// mean in the least-squares sense. The search alters one slope at a time. The result is to be
// added to the image; without usable data it is a default TGradient.
TGradient FitGradient(int slot, int plane) {
  TGradient g;
  if (!HasPlaneData(slot, plane))
    return g;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, height = img.Height;
  // Keeps the grid at roughly 400 by 400 samples or fewer. An image of 3000 by 2000 has a root of
  // 2449, so every 7th pixel in each direction is used.
  const int m = static_cast<int>(std::nearbyint(std::sqrt(static_cast<double>(width) * height))) / 400 + 1;
  const std::vector<TSample> samples = GridSamples(slot, plane, m);
  if (samples.empty())
    return g;
  double mean = 0;
  for (const TSample &s : samples)
    mean += s.V;
  mean /= static_cast<double>(samples.size());
  // The floor keeps the stopping threshold above zero, so a noiseless plane also lets the search
  // end.
  const double noise = std::max(0.01, static_cast<double>(EstimatePlaneNoise(slot, plane)));
  const double threshold = 0.05 * noise;
  const double range = static_cast<double>(img.PlaneMax[static_cast<std::size_t>(plane)]) -
                       img.PlaneMin[static_cast<std::size_t>(plane)];
  const auto cost = [&](double gx, double gy) {
    double sum = 0, largest = 0;
    for (const TSample &s : samples) {
      const double d =
          s.V + gx * (0.5 - static_cast<double>(s.X) / width) + gy * (0.5 - static_cast<double>(s.Y) / height) - mean;
      const double t = d * d;
      sum += t;
      largest = std::max(largest, t);
    }
    // The single largest squared deviation is left out, so one extreme sample cannot steer the
    // fit.
    return sum - largest;
  };
  double p[2] = {0, 0};
  double step[2] = {0.05 * range, 0.05 * range};
  bool growing[2] = {true, true};
  double best = cost(0, 0);
  int k = 0;
  for (int iter = 0; iter < 100000; ++iter) {
    if (std::fabs(step[0]) < threshold && std::fabs(step[1]) < threshold)
      break;
    // A NaN step would fail the threshold test above forever, so it is caught here.
    if (!std::isfinite(step[0]) || !std::isfinite(step[1]))
      break;
    const double trial = p[k] + step[k];
    const double c = k == 0 ? cost(trial, p[1]) : cost(p[0], trial);
    // A success moves on in the same direction, with full steps until this axis has once failed
    // both ways and with steps shrunk to 0.7 afterwards. A failed step of 10 is tried as -10; if
    // that fails too, it becomes 5 and the other axis takes its turn.
    if (c < best) {
      best = c;
      p[k] = trial;
      if (!growing[k])
        step[k] *= 0.7;
    } else if (step[k] > 0) {
      step[k] = -step[k];
    } else {
      growing[k] = false;
      step[k] = -0.5 * step[k];
      k = 1 - k;
    }
  }
  g.Gx = p[0];
  g.Gy = p[1];
  g.Cx = width / 2.0;
  g.Cy = height / 2.0;
  return g;
}

// Searches the five gradient parameters for the highest peak in the histogram of the corrected
// samples: the flatter the sky becomes, the more of its pixels share one bin. Bright objects lie
// outside that peak and hardly count, unlike in the least-squares fit of FitGradient.
TGradient FitGradientNonlinear(int slot, int plane) {
  TGradient g;
  if (!HasPlaneData(slot, plane))
    return g;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, height = img.Height;
  g.Cx = width / 2.0;
  g.Cy = height / 2.0;
  const double lo = img.MinValue, hi = img.MaxValue;
  const double range = hi - lo;
  // A plane without range has no sky peak to sharpen.
  if (!(range > 0.0))
    return g;
  double noise = EstimatePlaneNoise(slot, plane);
  // Written as a negated comparison so that a NaN estimate is replaced too.
  if (!(noise >= 0.01))
    noise = 0.01;
  // Makes a bin about as wide as the noise: range 60000 with noise 20 gives 3000 bins. A range of
  // half the noise or less rounds to 0 bins and leaves the gradient at zero.
  const int bins = static_cast<int>(std::min(8192.0, std::nearbyint(range / noise)));
  if (bins < 1)
    return g;
  const int step = 2 * (width / 768) + 2;
  const std::vector<TSample> samples = GridSamples(slot, plane, step);
  if (samples.empty())
    return g;
  std::vector<double> hist(static_cast<std::size_t>(bins));
  // The added 0.01 keeps an uncorrected maximum value just below the index bins, inside the last
  // bin.
  const double scale = bins / (range + 0.01);
  const auto objective = [&](const double *q) {
    std::fill(hist.begin(), hist.end(), 0.0);
    TGradient t;
    t.Gx = q[0];
    t.Gy = q[1];
    t.K = q[2];
    t.Cx = q[3];
    t.Cy = q[4];
    for (const TSample &s : samples) {
      const double b = (s.V + t.At(s.X, s.Y, width, height) - lo) * scale;
      // The test comes before the conversion because converting NaN or a value beyond int is
      // undefined.
      if (!(b > -1.0 && b < bins))
        continue;
      const int bin = static_cast<int>(b);
      // Bin 0 is not counted, so pixels at the very minimum cannot form the peak.
      if (bin > 0 && bin < bins)
        hist[static_cast<std::size_t>(bin)] += 1.0;
    }
    const auto top = std::max_element(hist.begin(), hist.end());
    const int j = static_cast<int>(top - hist.begin());
    double best = *top;
    // The interpolation reads bins j - 2 to j + 2, which must exist; nearer the ends the plain
    // count stands.
    if (j >= 2 && j <= bins - 3) {
      const auto interpolate = [&](double pos, int first) {
        double sw = 0, sv = 0;
        for (int b = first; b < first + 4; ++b) {
          const double w = CubicWeight(pos - b);
          sw += w;
          sv += w * hist[static_cast<std::size_t>(b)];
        }
        return sw != 0.0 ? sv / sw : 0.0;
      };
      // Looks for a higher point within half a bin of the peak, so a peak split over two bins is
      // not undervalued. Two neighbouring bins of 100 between empty ones give 0.6 * 100 + 0.6 *
      // 100 = 120 halfway.
      for (int m = 0; m <= 9; ++m)
        best = std::max(best, interpolate(j - 0.5 + 0.05 * m, j - 2));
      for (int m = 1; m <= 10; ++m)
        best = std::max(best, interpolate(j + 0.05 * m, j - 1));
    }
    return best;
  };
  double q[5] = {0, 0, 0, width / 2.0, height / 2.0};
  double st[5] = {0.02 * range, 0.02 * range, 0.02 * range, 0.05 * width / 2.0, 0.05 * height / 2.0};
  bool firstPhase[5] = {true, true, true, true, true};
  // The threshold is 0.5 percent of the first step of q[0], which 8 halvings reach. The second
  // phase divides it by 1000, which takes 18 halvings in all.
  double threshold = 0.005 * 0.02 * range;
  int phase = 1, s = 0;
  double best = objective(q);
  for (int iter = 0; iter < 200000; ++iter) {
    // Events are handled between trials, when q holds the best point found, so a stop returns a
    // usable fit. The image may change meanwhile; the search goes on with its own samples and
    // sizes.
    if ((iter & 63) == 63) {
      ProcessPendingEvents();
      if (AbortRequested)
        break;
    }
    q[s] += st[s];
    const double o = objective(q);
    bool move = false;
    if (o > best) {
      best = o;
      if (!firstPhase[s]) {
        st[s] *= 0.5;
        move = true;
      }
    } else {
      // The trial has to be undone before the step changes, while st[s] is still the amount that
      // was added.
      q[s] -= st[s];
      if (st[s] > 0) {
        st[s] = -st[s];
      } else {
        st[s] = -0.5 * st[s];
        firstPhase[s] = false;
        move = true;
      }
    }
    // The first phase alternates between q[0] and q[1]; the second goes round all five parameters.
    if (move)
      s = phase == 1 ? 1 - std::min(s, 1) : (s + 1) % 5;
    // Only the step of q[0] decides about the phase change and the end, whatever size the other
    // steps have.
    if (std::fabs(st[0]) <= threshold) {
      if (phase == 2)
        break;
      phase = 2;
      threshold /= 1000.0;
    }
  }
  g.Gx = q[0];
  g.Gy = q[1];
  g.K = q[2];
  g.Cx = q[3];
  g.Cy = q[4];
  return g;
}

// Fits and corrects each worked-on plane separately, in place. Minimum, maximum and histogram are
// not refreshed here; GradientFitCommand does that afterwards.
bool ApplyGradientFit(int slot, int mode) {
  if (!IsUsedSlot(slot) || (mode != 1 && mode != 2))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, height = img.Height;
  for (int p = FirstWorkChannel(slot); p <= 3; NextWorkChannel(slot, p)) {
    if (p > img.PlaneCount || !HasPlaneData(slot, p))
      continue;
    const TGradient g = mode == 1 ? FitGradient(slot, p) : FitGradientNonlinear(slot, p);
    // The nonlinear fit processes events, so the slot is checked again before its pixels are
    // written.
    if (!IsUsedSlot(slot) || !HasPlaneData(slot, p))
      return false;
    float *v = PlaneData(slot, p);
    ParallelRows(0, height, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 0; x < width; ++x) {
          float &value = v[At(x, y, width)];
          if (IsValid(value))
            value = static_cast<float>(value + g.At(x, y, width, height));
        }
    });
  }
  return true;
}

// ---- The solar disc ----

std::array<double, SolarProfileLength> SolarProfile(int slot, int plane, double cx, double cy, double rx, double ry) {
  // Entry k is the brightness on the ellipse at k / 199 of the disc radius, so 199 is the edge.
  // Without any sample the profile is 1 throughout, which leaves the disc itself unchanged when
  // applied.
  std::array<double, SolarProfileLength> p{};
  std::array<bool, SolarProfileLength> found{};
  if (!HasPlaneData(slot, plane)) {
    p.fill(1.0);
    return p;
  }
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const float *v = PlaneData(slot, plane);
  std::vector<float> values;
  for (int k = 1; k <= 199; ++k) {
    // Small rings need fewer directions: n is 31 for k = 1, 286 for k = 16 and 300 from k = 17 on.
    const int n = std::min(k * k + 30, 300);
    values.clear();
    for (int i = 0; i <= n; ++i) {
      const double t = 2.0 * std::numbers::pi * i / n;
      const double fx = std::sin(t) * k * rx / 199.0 + cx, fy = std::cos(t) * k * ry / 199.0 + cy;
      // Rejects NaN and far-off positions before the conversion to int; rounding can still land on
      // -1 or on the width, which the next test catches.
      if (!(fx > -1.0 && fy > -1.0 && fx < img.Width && fy < img.Height))
        continue;
      const int x = static_cast<int>(std::nearbyint(fx)), y = static_cast<int>(std::nearbyint(fy));
      if (x < 0 || y < 0 || x >= img.Width || y >= img.Height)
        continue;
      const float value = v[At(x, y, img.Width)];
      if (IsValid(value))
        values.push_back(value);
    }
    if (!values.empty()) {
      // A quantile of the ring instead of its mean keeps a few very dark or very bright pixels
      // from shifting the value.
      p[static_cast<std::size_t>(k)] = Quantile(static_cast<int>(values.size()), values.data(), 0.6f);
      found[static_cast<std::size_t>(k)] = true;
    }
  }
  // A radius without samples (the disc partly outside the image) takes its nearest
  // neighbour's value: inwards first, else outwards.
  int firstFound = -1;
  for (int k = 1; k <= 199 && firstFound < 0; ++k)
    if (found[static_cast<std::size_t>(k)])
      firstFound = k;
  if (firstFound < 0) {
    p.fill(1.0);
    return p;
  }
  // Ascending order matters: p[k - 1] has already been filled when it is copied. If only radii 1
  // to 150 were found, 151 to 199 all take the value of 150.
  for (int k = 1; k <= 199; ++k)
    if (!found[static_cast<std::size_t>(k)])
      p[static_cast<std::size_t>(k)] =
          k < firstFound ? p[static_cast<std::size_t>(firstFound)] : p[static_cast<std::size_t>(k - 1)];
  p[0] = p[1];
  // Entry 200 must exist: the smoothing below reads it, and so does the interpolation in
  // ApplySolarProfile at exactly 199.
  for (int k = 200; k < SolarProfileLength; ++k)
    p[static_cast<std::size_t>(k)] = p[199];
  // The smoothing reads the untouched p and accumulates in a, so the order of q does not matter.
  // Each division brings the weights back to a sum of 1, so a constant profile stays constant: a =
  // 1000 with p = 900 and j = 1 gives (1000 + 180) / 1.2 = 983.3. Entry 0 is not smoothed.
  std::array<double, SolarProfileLength> a = p;
  for (int j = 1; j <= 4; ++j) {
    for (int q = 1; q <= 200 - j; ++q)
      a[static_cast<std::size_t>(q)] =
          (a[static_cast<std::size_t>(q)] + p[static_cast<std::size_t>(q + j)] / (j + 4)) / (1.0 + 1.0 / (j + 4));
    for (int q = j; q <= 199; ++q)
      a[static_cast<std::size_t>(q)] =
          (a[static_cast<std::size_t>(q)] + p[static_cast<std::size_t>(q - j)] / 7.0) / (8.0 / 7.0);
  }
  return a;
}

void ApplySolarProfile(int slot, const std::array<double, SolarProfileLength> &a, double cx, double cy, double rx,
                       double ry) {
  // The negated comparisons refuse NaN radii as well as those below 1, before anything is divided
  // by them.
  if (!IsUsedSlot(slot) || !(rx >= 1.0) || !(ry >= 1.0))
    return;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, height = img.Height;
  // An edge value of 0 would divide the sky by zero.
  const double edge = std::max(a[199], 0.001);
  for (int p = FirstWorkChannel(slot); p <= 3; NextWorkChannel(slot, p)) {
    if (p > img.PlaneCount || !HasPlaneData(slot, p))
      continue;
    float *v = PlaneData(slot, p);
    ParallelRows(0, height, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 0; x < width; ++x) {
          float &value = v[At(x, y, width)];
          if (!IsValid(value))
            continue;
          // Scales the ellipse to a circle of radius 199, the index scale of the profile.
          const double dx = (x - cx) * 199.0 / rx, dy = (y - cy) * 199.0 / ry;
          const double d = std::sqrt(dx * dx + dy * dy);
          // Within the disc i + 1 is at most 200, an existing entry. The value is multiplied by
          // centre over local brightness: with a[0] = 1000 and a profile of 500, a pixel of 300
          // becomes 600.
          if (d <= 199.0) {
            const int i = static_cast<int>(d);
            const double f = d - i;
            const double pv =
                std::max(0.001, a[static_cast<std::size_t>(i)] * (1.0 - f) + a[static_cast<std::size_t>(i + 1)] * f);
            value = static_cast<float>(a[0] * value / pv);
          } else {
            // Outside, the edge correction fades out: the factor is 1 at 199, so there is no jump
            // at the edge, 0.5 at 201.5, and 0 from 204 on, where the sky turns black.
            value = static_cast<float>(std::max(0.0, (204.0 - d) * 0.2) * a[0] * value / edge);
          }
        }
    });
  }
}

// ---- Commands ----

int FlattenAutoCommand(int c, const std::string &caption, void (*busyLock)(bool on)) {
  if (!DuplicateActiveImage()) {
    SourceSlot = -1;
    ResultSlot = -1;
    return -1;
  }
  // Local copies, because the shared slot variables may be changed by other actions while the long
  // computation shows its progress.
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  if (busyLock)
    busyLock(true);
  FlattenBackgroundAuto(source, result, c, true);
  // The result may have been closed during the computation, so its slot is tested here and again
  // before the window, history and return value use it.
  if (IsUsedSlot(result))
    ComputeHistogram(result, false, true);
  if (busyLock)
    busyLock(false);
  SourceSlot = -1;
  ResultSlot = -1;
  if (!IsUsedSlot(result))
    return -1;
  RefreshHistogramWindow();
  RedrawImage(result);
  AddHistory(result, caption, 0);
  return result;
}

int GradientFitCommand(int mode, const std::string &caption) {
  if (!DuplicateActiveImage()) {
    SourceSlot = -1;
    ResultSlot = -1;
    return -1;
  }
  const int result = ResultSlot;
  ApplyGradientFit(result, mode);
  // The caption is used for the linear mode; the nonlinear one has its own fixed history text.
  AddHistory(result, mode == 1 ? caption : std::string(NonlinearHistoryText), 0);
  ComputeHistogram(result, false, true);
  ShowImageWindow(result);
  SourceSlot = -1;
  ResultSlot = -1;
  return result;
}

int SolarSurfaceCommand(const std::string &caption) {
  if (!DuplicateActiveImage()) {
    SourceSlot = -1;
    ResultSlot = -1;
    return -1;
  }
  const int source = SourceSlot, result = ResultSlot;
  RegionFromMarkers(source, 1, false);
  FindDiscEdges(source, 30.0f);
  // The radii are measured from the centre to the right and bottom edges, which FindDiscEdges
  // leaves in the shared DiscEdges.
  const double cx = DiscEdges.CentreX, cy = DiscEdges.CentreY;
  const double rx = DiscEdges.Right - cx, ry = DiscEdges.Bottom - cy;
  // Cleared before the disc is judged, so the failure exit leaves them cleared as well.
  SourceSlot = -1;
  ResultSlot = -1;
  if (!(rx >= 1.0) || !(ry >= 1.0) || !std::isfinite(cx) || !std::isfinite(cy)) {
    FreeSlot(result);
    MessageDialog(NoDiscMessage, DialogKind::Warning);
    return -1;
  }
  // One profile, taken from the brightness plane, serves all worked-on planes. They get the same
  // factor at each pixel, so the colour ratios between them are kept.
  const std::array<double, SolarProfileLength> a = SolarProfile(result, BrightnessPlane(result), cx, cy, rx, ry);
  ApplySolarProfile(result, a, cx, cy, rx, ry);
  // The histogram must describe the corrected pixels before AutoLevels runs.
  ComputeHistogram(result, true, true);
  AutoLevels(result, false);
  AddHistory(result, caption, 1);
  ShowImageWindow(result);
  return result;
}

} // namespace quenlith
