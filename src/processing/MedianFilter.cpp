#include "processing/MedianFilter.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "processing/MedianKernels.h"
#include "processing/PixelCleanKernels.h"
#include "processing/PlaneWatch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quenlith {

int MedianWindowOfCount(int pixelCount) {
  int s = 0;
  if (pixelCount <= 14)
    s = pixelCount / 4;
  else if (pixelCount <= 59)
    s = (pixelCount + 13) / 8;
  else
    s = (pixelCount > 1000 ? 1040 : pixelCount + 40) / 12;
  return std::clamp(s, 1, MedianWindowCount);
}

namespace {

// The median of the sorted middle as the program's Quantile takes it: the middle value,
// or for an even count the lower middle plus half the step to the upper one.
float MiddleOfSorted(const float *a, int n) {
  const int i = (n - 1) / 2;
  return (n % 2 == 1) ? a[i] : a[i] + (a[i + 1] - a[i]) * 0.5f;
}

} // namespace

float WeightedMedian(float *values, int n, float v, int centreWeight) {
  if (n <= 0)
    return v;
  if (n == 1)
    return values[0];
  if (centreWeight <= 1) {
    // Selection gives the same middle values as a full sort.
    const int i = (n - 1) / 2;
    std::nth_element(values, values + i, values + n);
    if (n % 2 == 1)
      return values[i];
    const float upper = *std::min_element(values + i + 1, values + n);
    return values[i] + (upper - values[i]) * 0.5f;
  }
  std::sort(values, values + n);
  const int c = centreWeight, d = n - c;
  if (MiddleOfSorted(values, n) > v) {
    const int j = d >= 0 ? d / 2 : 0;
    const float t = (d > 0 && d % 2 == 1) ? (values[j] + values[j + 1]) / 2.0f : values[j];
    return std::max(t, v);
  }
  const int k = (c + n - 2) / 2, m = std::min(k, n - 1);
  const float t = (d % 2 != 0 && k < n - 1) ? (values[m] + values[m + 1]) / 2.0f : values[m];
  return std::min(t, v);
}

void MedianInnerRowPlain(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat,
                         int count, int centreWeight) {
  std::array<float, MedianMaxSamples> samples{};
  for (int x = x0; x < x1; ++x) {
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(rowAt) + x;
    const float v = src[at];
    if (!IsValid(v))
      continue;
    int n = 0;
    for (int k = 0; k < count; ++k) {
      const float s = src[at + flat[k]];
      if (IsValid(s))
        samples[static_cast<std::size_t>(n++)] = s;
    }
    dst[at] = WeightedMedian(samples.data(), n, v, centreWeight);
  }
}

void MedianRows(const float *src, float *dst, int width, int height, int x0, int x1, int first, int end, int window,
                int centreWeight) {
  const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(std::clamp(window, 1, MedianWindowCount) - 1)];
  struct Offset {
    int Dx, Dy;
  };
  std::array<Offset, MedianMaxSamples> offsets{};
  std::array<std::ptrdiff_t, MedianMaxSamples> flat{};
  int count = 0;
  for (int dy = -win.HalfHeight; dy <= win.HalfHeight; ++dy) {
    const int h = win.HalfWidth[static_cast<std::size_t>(std::abs(dy))];
    for (int dx = -h; dx <= h; ++dx) {
      offsets[static_cast<std::size_t>(count)] = {dx, dy};
      flat[static_cast<std::size_t>(count++)] = static_cast<std::ptrdiff_t>(dy) * width + dx;
    }
  }
  const int reachX = win.HalfWidth[0], reachY = win.HalfHeight;
  // Columns whose windows lie inside the plane: [innerBegin, innerEnd) of x0..x1.
  const int innerBegin = std::max(x0, reachX), innerEnd = std::min(x1 + 1, width - reachX);
  std::array<float, MedianMaxSamples> samples{};
  // Pixels whose window reaches past the plane: only the samples inside count.
  const auto borderPixels = [&](int y, int from, int to) {
    for (int x = from; x < to; ++x) {
      const std::size_t at =
          static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      const float v = src[at];
      if (!IsValid(v))
        continue;
      int n = 0;
      for (int k = 0; k < count; ++k) {
        const Offset &o = offsets[static_cast<std::size_t>(k)];
        if (x + o.Dx < 0 || x + o.Dx >= width || y + o.Dy < 0 || y + o.Dy >= height)
          continue;
        const float s = src[static_cast<std::ptrdiff_t>(at) + flat[static_cast<std::size_t>(k)]];
        if (IsValid(s))
          samples[static_cast<std::size_t>(n++)] = s;
      }
      dst[at] = WeightedMedian(samples.data(), n, v, centreWeight);
    }
  };
  const bool rowsSse = UseSSE2 && !PlainPathsForced() && centreWeight <= 1;
  // Rows whose windows lie inside the plane: [rowsBegin, rowsEnd) of first..end.
  const int rowsBegin = std::clamp(reachY, first, end), rowsEnd = std::clamp(height - reachY, rowsBegin, end);
  for (int y = first; y < end; ++y) {
    if (y < rowsBegin || y >= rowsEnd || innerBegin >= innerEnd) {
      borderPixels(y, x0, x1 + 1);
      continue;
    }
    borderPixels(y, x0, innerBegin);
    borderPixels(y, innerEnd, x1 + 1);
    if (!rowsSse)
      MedianInnerRowPlain(src, dst, static_cast<std::size_t>(y) * static_cast<std::size_t>(width), innerBegin, innerEnd,
                          flat.data(), count, centreWeight);
  }
  if (rowsSse && innerBegin < innerEnd && rowsBegin < rowsEnd)
    MedianInnerRowsSse(src, dst, static_cast<std::size_t>(width), rowsBegin, rowsEnd, innerBegin, innerEnd,
                       std::clamp(window, 1, MedianWindowCount));
}

bool ApplyMedianFilter(int sourceSlot, int targetSlot, int pixelCount, bool useSelection, int centreWeight) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(targetSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(sourceSlot)];
  const FIT &dst = SlotImage[static_cast<std::size_t>(targetSlot)];
  const int width = src.Width, height = src.Height;
  if (width < 1 || height < 1 || dst.Width != width || dst.Height != height)
    return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (useSelection)
    RegionFromMarkers(targetSlot, 1, false);
  else
    RegionWholeImage(targetSlot);
  const TImageRect region = RegionToRect();
  const TImageRect rect{std::max(region.Left, 0), std::max(region.Top, 0), std::min(region.Right, width - 1),
                        std::min(region.Bottom, height - 1)};
  if (rect.Left > rect.Right || rect.Top > rect.Bottom)
    return false;
  const int window = MedianWindowOfCount(pixelCount);

  bool complete = true;
  for (int p = FirstWorkChannel(targetSlot); p <= 3 && p <= dst.PlaneCount && complete;
       NextWorkChannel(targetSlot, p)) {
    if (p > src.PlaneCount || PlaneLength(sourceSlot, p) < n || PlaneLength(targetSlot, p) < n)
      continue;
    const float *in = SlotImage[static_cast<std::size_t>(sourceSlot)].Planes[static_cast<std::size_t>(p)].data();
    float *out = SlotImage[static_cast<std::size_t>(targetSlot)].Planes[static_cast<std::size_t>(p)].data();
    // Filtering in place reads a copy, made on every core (each band touches its own pages).
    std::unique_ptr<float[]> copy;
    if (in == out) {
      copy = std::make_unique_for_overwrite<float[]>(n);
      float *to = copy.get();
      ParallelRows(0, height, [&](int first, int end) {
        const std::size_t at = static_cast<std::size_t>(first) * static_cast<std::size_t>(width);
        std::memcpy(to + at, in + at,
                    static_cast<std::size_t>(end - first) * static_cast<std::size_t>(width) * sizeof(float));
      });
      in = to;
    }
    TPlaneWatch watch;
    watch.Add(sourceSlot, p);
    watch.Add(targetSlot, p);
    std::function<bool(double)> progress;
    if (useSelection)
      progress = [&](double done) {
        ShowChannelProgress(targetSlot, targetSlot, p, static_cast<float>(rect.Top + done * (rect.Bottom - rect.Top)),
                            true, false, false, false, "Medianfilter");
        return !AbortRequested && watch.Unchanged();
      };
    complete = ChunkedRows(
        rect.Top, rect.Bottom,
        [&](int first, int end) {
          MedianRows(in, out, width, height, rect.Left, rect.Right, first, end, window, centreWeight);
        },
        progress);
  }
  if (useSelection)
    HideChannelProgress(targetSlot);
  return complete;
}

// ---- Outlier pixels ----

namespace {

// The median of up to five floats as Quantile takes it.
float SmallMedian(float *a, int n) {
  std::sort(a, a + n);
  return MiddleOfSorted(a, n);
}

// The decision for the pixel at p (stride floats a row): true with its new value when it
// stands out from its eight neighbours.
bool OutlierValue(const float *p, std::ptrdiff_t stride, double k, double noise, float &out) {
  const float v = p[0];
  if (!IsValid(v))
    return false;
  const float direct[4] = {p[-stride], p[-1], p[1], p[stride]};
  const float diagonal[4] = {p[-stride - 1], p[-stride + 1], p[stride - 1], p[stride + 1]};
  float d[5], g[4];
  int nd = 0, ng = 0, i = 0;
  double sum = 0.0, squares = 0.0, hi = 0.0, lo = 0.0;
  const auto take = [&](float value) {
    const double x = value;
    sum += x;
    squares += x * x;
    hi = i == 0 ? x : std::max(hi, x);
    lo = i == 0 ? x : std::min(lo, x);
    ++i;
  };
  for (float value : direct)
    if (IsValid(value)) {
      take(value);
      d[nd++] = value;
    }
  for (float value : diagonal)
    if (IsValid(value)) {
      take(value);
      g[ng++] = value;
    }
  if (i <= 3)
    return false;
  const double mean = (sum - lo - hi) / (i - 2);
  const double var = (squares - lo * lo - hi * hi) / (i - 2) - mean * mean;
  const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
  double q = 0.0;
  if (nd >= 3 && ng >= 3) {
    d[nd++] = v;
    q = static_cast<double>(SmallMedian(d, nd)) - SmallMedian(g, ng);
  }
  const double r = sd * k + noise, u = mean + q;
  if (!(u - r > v || v > u + r))
    return false;
  out = static_cast<float>(nd < 3 ? u : SmallMedian(d, nd) + q);
  return true;
}

// OutlierValue for a pixel whose window holds nine valid values, with the medians taken by
// min/max steps: the same numbers, so the same verdict and value, but for the sign of a
// median of zero, which the steps may pick differently from the sort. No comparison sees
// that sign, so the verdict stands; the value is left to OutlierValue then (Exact false).
struct TOutlierVerdict {
  bool Replace = false;
  bool Exact = true;
  float Value = 0.0f;
};

TOutlierVerdict OutlierInsideValid(const float *p, std::ptrdiff_t stride, double k, double noise) {
  const float v = p[0];
  const float n[8] = {p[-stride], p[-1], p[1], p[stride], p[-stride - 1], p[-stride + 1], p[stride - 1], p[stride + 1]};
  double sum = 0.0, squares = 0.0, hi = n[0], lo = n[0];
#pragma GCC unroll 8
  for (float value : n) {
    const double x = value;
    sum += x;
    squares += x * x;
    hi = std::max(hi, x);
    lo = std::min(lo, x);
  }
  const double mean = (sum - lo - hi) / 6;
  const double var = (squares - lo * lo - hi * hi) / 6 - mean * mean;
  const double sd = var > 0.0 ? std::sqrt(var) : 0.0;
  // The middle of up, left, right, down and the pixel; the middle two of the diagonals.
  const float f = std::max(std::min(n[0], n[1]), std::min(n[2], n[3]));
  const float g = std::min(std::max(n[0], n[1]), std::max(n[2], n[3]));
  const float direct = std::max(std::min(v, f), std::min(std::max(v, f), g));
  const float m1 = std::max(std::min(n[4], n[5]), std::min(n[6], n[7]));
  const float m2 = std::min(std::max(n[4], n[5]), std::max(n[6], n[7]));
  const float a = std::min(m1, m2), b = std::max(m1, m2);
  const float diagonal = a + (b - a) * 0.5f;
  const double q = static_cast<double>(direct) - diagonal;
  const double r = sd * k + noise, u = mean + q;
  TOutlierVerdict verdict;
  verdict.Replace = u - r > v || v > u + r;
  verdict.Exact = direct != 0.0f && diagonal != 0.0f;
  verdict.Value = static_cast<float>(direct + q);
  return verdict;
}

bool NineValid(const float *p, std::ptrdiff_t stride) {
  bool valid = true;
  for (const float *r : {p - stride, p, p + stride})
    valid = valid && IsValid(r[-1]) && IsValid(r[0]) && IsValid(r[1]);
  return valid;
}

} // namespace

void OutlierFlagsRowPlain(const float *row, std::ptrdiff_t stride, int x0, int x1, double k, double noise,
                          std::uint8_t *flags) {
  for (int x = x0; x < x1; ++x) {
    const float *p = row + x;
    float ignored = 0.0f;
    flags[x - x0] = NineValid(p, stride) ? OutlierInsideValid(p, stride, k, noise).Replace
                                         : OutlierValue(p, stride, k, noise, ignored);
  }
}

void RemoveOutlierPixelsPlane(float *plane, int width, int height, int left, int right, int top, int bottom,
                              double factor, float noise) {
  const int x0 = std::max(left, 1), x1 = std::min(right, width - 2);
  const int y0 = std::max(top, 1), y1 = std::min(bottom, height - 2);
  if (!plane || x0 > x1 || y0 > y1)
    return;
  const double k = factor / 1.5;
  const std::ptrdiff_t stride = width;
  const auto at = [&](int x, int y) { return plane + static_cast<std::ptrdiff_t>(y) * stride + x; };
  const auto judgeRow = UseSSE && !PlainPathsForced() ? OutlierFlagsRowSse : OutlierFlagsRowPlain;

  // The scan replaces pixels in place, and a replaced pixel is a neighbour of the four
  // after it (right, and left, below, right in the next row). First, on every core, every
  // pixel is judged against the unchanged image; a pixel none of whose earlier neighbours
  // (left, and the three above) was replaced sees exactly those values in the scan, so the
  // scan only has to judge again the marked pixels and those next to a replacement.
  const TRowMarks marks = MarkRows(
      x0, x1, y0, y1, [&](int y, std::uint8_t *flags) { judgeRow(at(0, y), stride, x0, x1 + 1, k, noise, flags); });

  ScanRowsInPlace<true>(plane, stride, x0, x1, y0, y1, marks, [&](const float *window, float &value) {
    if (NineValid(window + 4, 3)) {
      const TOutlierVerdict verdict = OutlierInsideValid(window + 4, 3, k, noise);
      if (!verdict.Replace || verdict.Exact) {
        value = verdict.Value;
        return verdict.Replace;
      }
    }
    return OutlierValue(window + 4, 3, k, noise, value);
  });
}

bool RemoveOutlierPixels(int slot, int left, int right, double factor, int top, int bottom) {
  if (!IsUsedSlot(slot))
    return false;
  BusyCursor busy;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, height = img.Height;
  if (std::max(left, 1) > std::min(right, width - 2) || std::max(top, 1) > std::min(bottom, height - 2))
    return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (int p = FirstWorkChannel(slot); p <= 3 && p <= img.PlaneCount; NextWorkChannel(slot, p)) {
    if (PlaneLength(slot, p) < n)
      continue;
    const float noise = PlaneNoise(slot, p);
    RemoveOutlierPixelsPlane(img.Planes[static_cast<std::size_t>(p)].data(), width, height, left, right, top, bottom,
                             factor, noise);
    if (img.IsColor) {
      ProcessPendingEvents();
      if (!IsUsedSlot(slot) || SlotImage[static_cast<std::size_t>(slot)].Width != width ||
          SlotImage[static_cast<std::size_t>(slot)].Height != height)
        return false;
    }
  }
  return true;
}

} // namespace quenlith
