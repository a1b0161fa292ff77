/*
 * Smooths noise in image planes in two ways: a separable Gaussian that averages neighbours lying
 * within a threshold of the centre pixel, and a bilateral filter that weights neighbours by both
 * distance and difference in a guide plane. The entry points taking slot numbers check that the
 * slots fit, clip the rectangle, build a weight table once and then pass row ranges to
 * ChunkedRows, with the vector or the plain kernels behind it. The progress callback is also the
 * way to stop: it returns false on an abort, and without it a pass does not poll for one. The
 * bilateral filter may take its guide from a helper slot, provided NoteFilterHelperSource recorded
 * that slot for the same source beforehand.
 */
#include "processing/NoiseFilters.h"

#include "core/BatchGlobals.h"
#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "processing/FilterRun.h"
#include "processing/NoiseFilterKernels.h"
#include "processing/PlaneWatch.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quenlith {

namespace {

// Does no range check, so callers test the slot with IsUsedSlot first.
const FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

} // namespace

// The weight is exp(-(i / radius)^2), so it has fallen to 1/e at i = radius. Radius 2 gives 0.78,
// 0.37, 0.11 and 0.018 for i = 1..4; the last is the first below 0.02, so Reach becomes 3. A zero,
// negative or non-finite radius leaves weight 1 at the centre and 0 elsewhere, and the filter then
// returns its input.
TGaussThresholdKernel MakeGaussThresholdKernel(double radius) {
  TGaussThresholdKernel k;
  const bool usable = radius > 0.0 && std::isfinite(radius);
  int firstBelow = -1;
  for (int i = 0; i < 256; ++i) {
    double w = 0.0;
    // The centre is set directly, and usable is tested ahead of the quotient, so a radius of 0 is
    // not divided by.
    if (i == 0)
      w = 1.0;
    else if (usable && i / radius <= 100.0)
      w = std::exp(-(i / radius) * (i / radius));
    k.Weights[static_cast<std::size_t>(i)] = static_cast<float>(w);
    if (firstBelow < 0 && w < 0.02)
      firstBelow = i;
  }
  // Radii above ~128 keep every weight above the cut: the whole table is the reach.
  k.Reach = firstBelow < 0 ? 255 : std::max(1, firstBelow - 1);
  return k;
}

// The arguments first and end are image rows, end excluded. The row loop subtracts SrcTop and
// DstTop itself, so a band needs no rebasing.
void GaussThresholdVerticalPlain(const TGaussThresholdRows &r, int first, int end) {
  detail::VerticalThresholdRows(r, first, end, detail::AccumulateThresholdPlain);
}

void GaussThresholdHorizontalPlain(const TGaussThresholdRows &r, int first, int end) {
  detail::HorizontalThresholdRows(r, first, end, detail::AccumulateThresholdPlain);
}

// The vertical pass goes from src to tmp, the horizontal one from tmp to dst. As dst is not
// written until src is no longer needed, both may be the same plane. The second threshold test
// compares values already smoothed vertically, so the result is not that of a single
// two-dimensional window. False means dst is untouched; a stop during the second pass still gives
// true, so callers also test AbortRequested.
bool GaussThresholdPlane(const float *src, float *dst, int width, int height, TImageRect rect,
                         const TGaussThresholdKernel &kernel, float threshold, const TPlaneProgress &progress) {
  // Clamping comes before the emptiness test, so a rectangle wholly outside the image ends up with
  // Left > Right or Top > Bottom and is refused.
  rect.Left = std::max(rect.Left, 0);
  rect.Top = std::max(rect.Top, 0);
  rect.Right = std::min(rect.Right, width - 1);
  rect.Bottom = std::min(rect.Bottom, height - 1);
  if (!src || !dst || width < 1 || height < 1 || rect.Left > rect.Right || rect.Top > rect.Bottom)
    return false;
  const bool sse = UseSSE && !PlainPathsForced();
  const auto vertical = sse ? GaussThresholdVerticalSse : GaussThresholdVerticalPlain;
  const auto horizontal = sse ? GaussThresholdHorizontalSse : GaussThresholdHorizontalPlain;

  // The temporary rows of the rectangle, over the columns the horizontal pass reaches.
  const int rows = rect.Bottom - rect.Top + 1;
  // Rows are stored from rect.Top on but at full image width, so a column has the same index in
  // tmp as in the image. No extra rows are needed above or below, because the vertical pass takes
  // those neighbours straight from src.
  std::vector<float> tmp(static_cast<std::size_t>(rows) * static_cast<std::size_t>(width));
  TGaussThresholdRows pass;
  pass.Width = width;
  pass.Height = height;
  pass.Kernel = &kernel;
  pass.Threshold = threshold;

  const auto run = [&](const TGaussThresholdRows &setup, auto kernelFn, int percentFrom) {
    const int n = setup.X1 - setup.X0 + 1;
    // Each band gets its own copy of the setup and its own scratch, n sums followed by n weights,
    // so bands running side by side share no accumulator.
    const auto bandRows = [&](int first, int end) {
      std::vector<float> scratch(2 * static_cast<std::size_t>(n));
      TGaussThresholdRows band = setup;
      band.Sum = scratch.data();
      band.Weight = scratch.data() + n;
      kernelFn(band, first, end);
    };
    // Each pass fills half of the percentage: done = 0.5 reports 25 in the vertical pass and 75 in
    // the horizontal one. With no progress function, step stays empty.
    std::function<bool(double)> step;
    if (progress)
      step = [&](double done) { return progress(percentFrom + static_cast<int>(50.0 * done)); };
    return ChunkedRows(rect.Top, rect.Bottom, bandRows, step);
  };

  pass.Src = src;
  pass.Dst = tmp.data();
  pass.DstTop = rect.Top;
  // The horizontal pass reads up to Reach columns beyond the rectangle, so these must be filled in
  // tmp too. With Left = 100 and Reach = 3 the vertical pass starts at column 97.
  pass.X0 = std::max(0, rect.Left - kernel.Reach);
  pass.X1 = std::min(width - 1, rect.Right + kernel.Reach);
  if (!run(pass, vertical, 0))
    return false;

  pass.Src = tmp.data();
  // Row 0 of tmp holds image row rect.Top, whereas dst is a whole plane and starts at row 0.
  pass.SrcTop = rect.Top;
  pass.Dst = dst;
  pass.DstTop = 0;
  pass.X0 = rect.Left;
  pass.X1 = rect.Right;
  run(pass, horizontal, 50);
  return true;
}

// Channel 0 filters planes 1 up to at most 3; another value filters that plane alone and must
// exist in the source. Source and target may be the same slot. After a stop, planes already
// finished stay filtered.
bool ApplySeparableGaussThreshold(int sourceSlot, int targetSlot, int channel, int left, int right, int top, int bottom,
                                  double radius, float threshold, bool showProgress, int progressSlot) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(targetSlot) || channel < 0 || channel > 3)
    return false;
  const int width = Img(sourceSlot).Width, height = Img(sourceSlot).Height;
  const int planes = std::min(3, Img(sourceSlot).PlaneCount);
  if (width < 1 || height < 1 || Img(targetSlot).Width != width || Img(targetSlot).Height != height || channel > planes)
    return false;
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const TImageRect rect{std::max(left, 0), std::max(top, 0), std::min(right, width - 1), std::min(bottom, height - 1)};
  if (rect.Left > rect.Right || rect.Top > rect.Bottom)
    return false;
  const TGaussThresholdKernel kernel = MakeGaussThresholdKernel(radius);

  bool complete = true;
  const int firstPlane = channel == 0 ? 1 : channel, lastPlane = channel == 0 ? planes : channel;
  for (int p = firstPlane; p <= lastPlane && complete; ++p) {
    Plane &srcPlane = SlotImage[static_cast<std::size_t>(sourceSlot)].Planes[static_cast<std::size_t>(p)];
    Plane &dstPlane = SlotImage[static_cast<std::size_t>(targetSlot)].Planes[static_cast<std::size_t>(p)];
    if (srcPlane.size() < length)
      return false;
    // Resizing can move the plane's storage, so it has to come before the data pointers are taken
    // and before the watch is set up.
    if (dstPlane.size() != srcPlane.size())
      dstPlane.resize(srcPlane.size(), 0.0f); // a pixel outside the selection stays 0
    const float *src = srcPlane.data();
    float *dst = dstPlane.data();
    TPlaneWatch watch;
    watch.Add(sourceSlot, p);
    watch.Add(targetSlot, p);
    TPlaneProgress progress;
    // The rows work through raw pointers, so the callback stops the pass when the watch finds
    // either plane changed as well as on an abort.
    if (showProgress)
      progress = [&](int percent) {
        ShowChannelProgress(targetSlot, progressSlot, p, static_cast<float>(percent), false, false, true, false,
                            "sGauss");
        return !AbortRequested && watch.Unchanged();
      };
    // AbortRequested is tested again because GaussThresholdPlane returns true even if its
    // horizontal pass was stopped.
    complete = GaussThresholdPlane(src, dst, width, height, rect, kernel, threshold, progress) &&
               !(showProgress && AbortRequested);
  }
  if (showProgress)
    HideChannelProgress(progressSlot);
  return complete;
}

// ---- Colour noise ----

namespace {

// Indexed from 0, whereas slot planes count from 1: Planes[0] here is plane 1 of the slot.
struct TPlaneSet {
  std::array<std::vector<float>, 3> Planes;
};

// The three planes of a colour slot in YUV: copied, and converted when the slot is RGB.
bool YuvCopy(int slot, TPlaneSet &out) {
  const FIT &img = Img(slot);
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  for (int p = 1; p <= 3; ++p) {
    if (img.Planes[static_cast<std::size_t>(p)].size() < n)
      return false;
    out.Planes[static_cast<std::size_t>(p - 1)].assign(img.Planes[static_cast<std::size_t>(p)].begin(),
                                                       img.Planes[static_cast<std::size_t>(p)].begin() +
                                                           static_cast<std::ptrdiff_t>(n));
  }
  // Converts the copies in place; the slot's own planes are not touched. A slot of another colour
  // model is taken as it is.
  if (img.ColorModel == 0) {
    if (UseSSE && !PlainPathsForced())
      RgbToYuvSse(out.Planes[0].data(), out.Planes[1].data(), out.Planes[2].data(), n);
    else
      RgbToYuvPlain(out.Planes[0].data(), out.Planes[1].data(), out.Planes[2].data(), n);
  }
  return true;
}

} // namespace

// Smooths the two chrominance planes and leaves luminance alone. The threshold is slider^2 / 10000
// of the luminance range: a slider of 20 gives 4 percent, so a range of 50000 gives 2000, and a
// slider of 100 gives the full range.
bool FilterColourNoise(int sourceSlot, int targetSlot, int left, int right, int top, int bottom, double radius,
                       double thresholdSlider, bool showProgress) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(targetSlot))
    return false;
  const FIT &src = Img(sourceSlot), &dst = Img(targetSlot);
  if (!src.IsColor || src.PlaneCount < 3 || !dst.IsColor || dst.PlaneCount < 3 || dst.Width != src.Width ||
      dst.Height != src.Height || src.Width < 1 || src.Height < 1)
    return false;
  const int width = src.Width, height = src.Height;
  const TImageRect rect{std::max(left, 0), std::max(top, 0), std::min(right, width - 1), std::min(bottom, height - 1)};
  if (rect.Left > rect.Right || rect.Top > rect.Bottom)
    return false;

  if (src.ColorModel == 1) {
    if (dst.ColorModel != 1)
      return false;
    // Plane 1 is luminance here, so its stored minimum and maximum serve as the range and must be
    // up to date. The RGB path below has to scan its converted copy instead.
    const double t = thresholdSlider * thresholdSlider * (src.PlaneMax[1] - src.PlaneMin[1]) / 10000.0;
    return ApplySeparableGaussThreshold(sourceSlot, targetSlot, 2, rect.Left, rect.Right, rect.Top, rect.Bottom, radius,
                                        static_cast<float>(t), showProgress, targetSlot) &&
           ApplySeparableGaussThreshold(sourceSlot, targetSlot, 3, rect.Left, rect.Right, rect.Top, rect.Bottom, radius,
                                        static_cast<float>(t), showProgress, targetSlot);
  }

  // An RGB source: filtered in YUV copies, so the source keeps its exact pixels.
  TPlaneSet s, out;
  // The copy of the target supplies the luminance of the result and the pixels outside the
  // rectangle; the source supplies the chrominance to be filtered.
  if (!YuvCopy(sourceSlot, s) || !YuvCopy(targetSlot, out))
    return false;
  float lo = 0.0f, hi = 0.0f;
  bool any = false;
  // The range covers the whole image, not just the rectangle. With no valid pixel, or a flat
  // plane, the threshold is 0; the strict comparison then admits no neighbour and the source
  // chrominance passes through unchanged.
  for (float v : s.Planes[0])
    if (IsValid(v)) {
      lo = any ? std::min(lo, v) : v;
      hi = any ? std::max(hi, v) : v;
      any = true;
    }
  const float t = static_cast<float>(thresholdSlider * thresholdSlider * (static_cast<double>(hi) - lo) / 10000.0);
  const TGaussThresholdKernel kernel = MakeGaussThresholdKernel(radius);
  const std::size_t n = s.Planes[0].size();
  // Indices 1 and 2 are the chrominance copies; p + 1 is the matching plane number shown in the
  // progress display.
  for (int p = 1; p <= 2; ++p) {
    TPlaneProgress progress;
    if (showProgress)
      progress = [&](int percent) {
        ShowChannelProgress(targetSlot, targetSlot, p + 1, static_cast<float>(percent), false, false, true, false,
                            "sGauss");
        return !AbortRequested;
      };
    const bool done =
        GaussThresholdPlane(s.Planes[static_cast<std::size_t>(p)].data(),
                            out.Planes[static_cast<std::size_t>(p)].data(), width, height, rect, kernel, t, progress);
    if (showProgress)
      HideChannelProgress(targetSlot);
    // Leaving here keeps the target slot as it was, since up to this point just the copies have
    // been written.
    if (!done || (showProgress && AbortRequested))
      return false;
  }
  // The target is looked up afresh after the long passes: the copies can be written back only if
  // it still has their size and is still RGB.
  if (!IsUsedSlot(targetSlot) || Img(targetSlot).Width != width || Img(targetSlot).Height != height ||
      Img(targetSlot).ColorModel != 0)
    return false;
  if (UseSSE && !PlainPathsForced())
    YuvToRgbSse(out.Planes[0].data(), out.Planes[1].data(), out.Planes[2].data(), n);
  else
    YuvToRgbPlain(out.Planes[0].data(), out.Planes[1].data(), out.Planes[2].data(), n);
  for (int p = 1; p <= 3; ++p) {
    Plane &plane = SlotImage[static_cast<std::size_t>(targetSlot)].Planes[static_cast<std::size_t>(p)];
    if (plane.size() < n)
      return false;
    // Copying back just the rectangle spares the pixels outside it the rounding of a conversion to
    // YUV and back.
    for (int y = rect.Top; y <= rect.Bottom; ++y) {
      const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      std::copy(out.Planes[static_cast<std::size_t>(p - 1)].begin() + static_cast<std::ptrdiff_t>(row + rect.Left),
                out.Planes[static_cast<std::size_t>(p - 1)].begin() + static_cast<std::ptrdiff_t>(row + rect.Right + 1),
                plane.begin() + static_cast<std::ptrdiff_t>(row + rect.Left));
    }
  }
  return true;
}

// ---- Bilateral noise filter ----

namespace {

// The constant e as the filter has always used it.
constexpr double E = 2.718281828459;

// Records which helper belongs to which source, by slot number and by the address of plane 1. The
// default of -1 matches no helper, since a usable one is at least 1.
struct THelperOrigin {
  int Helper = -1;
  const float *HelperData = nullptr;
  int Source = -1;
  const float *SourceData = nullptr;
};
// Written by NoteFilterHelperSource and read by BilateralGuideHelper.
THelperOrigin HelperOrigin;

// The pointer holds only while the plane is neither resized nor replaced.
const float *PlaneData(int slot, int plane) {
  return SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(plane)].data();
}

} // namespace

// Both tables blend a Gaussian and a Cauchy curve, the latter weighted by cauchyFraction. Spatial
// is indexed in tenths of a pixel. For radius 2 and fraction 0, rho is 20 and the weight first
// drops below 0.05 at d = 35, so Cut is 35 and WindowRadius 3. With fraction 1 the longer Cauchy
// tail moves Cut to 56 and the window radius to 5, unless BilateralMaxCut is lower.
TBilateralKernel MakeBilateralKernel(double threshold, double radius, double cauchyFraction) {
  TBilateralKernel k;
  const double f = cauchyFraction, g = 1.0 - f;
  for (int i = 0; i < 256; ++i)
    k.Range[static_cast<std::size_t>(i)] =
        g * std::pow(E, -(0.04 * i) * (0.04 * i)) + f / ((i / 16.0) * (i / 16.0) + 1.0);
  const double rho = 10.0 * radius;
  int cut = -1;
  for (int d = 0; d < 256; ++d) {
    double s = 0.0;
    // A radius of 0 (or less) leaves only the centre: 0 / 0 is no distance.
    if (d == 0)
      s = 1.0;
    else if (rho > 0.0 && d / rho <= 100.0)
      s = g * std::pow(E, -(d / rho) * (d / rho)) + f / ((d / (0.64 * rho)) * (d / (0.64 * rho)) + 1.0);
    k.Spatial[static_cast<std::size_t>(d)] = s;
    if (cut < 0 && s < 0.05)
      cut = d;
  }
  k.Cut = (cut < 0 || cut > BilateralMaxCut) ? BilateralMaxCut : cut;
  k.WindowRadius = k.Cut / 10;
  k.RangeScale = 7.0 / (threshold + 0.001);
  // The same Cut limits the differences: with threshold 100 and Cut 35 this is 500, which
  // RangeScale maps to just under 35. A product below 1 truncates to 0, and then no neighbour
  // passes the strict test and pixels keep their values.
  k.MaxDifference = threshold > 0.0 ? std::trunc(threshold * k.Cut / 7.0) : 0.0;
  for (int j = -k.WindowRadius; j <= k.WindowRadius; ++j)
    for (int i = -k.WindowRadius; i <= k.WindowRadius; ++i) {
      // Distances are rounded to tenths of a pixel: the diagonal neighbour (1, 1) gets 14. The
      // test against Cut makes the window round; with Cut 35, offset (3, 1) at 32 stays and (3, 2)
      // at 36 is dropped.
      const int d = static_cast<int>(std::nearbyint(10.0 * std::sqrt(static_cast<double>(i * i + j * j))));
      if (d <= k.Cut)
        k.Taps.push_back({i, j, k.Spatial[static_cast<std::size_t>(d)]});
    }
  return k;
}

namespace {

// The weights come from the guide plane alone and are applied to all Count source planes, so these
// are smoothed across the same neighbours. Clip adds the bounds test for pixels near the border.
// If the guide is invalid at the centre, nothing is written and Dst keeps what it held.
template <bool Clip> inline void BilateralPixel(const TBilateralRows &r, int x, int y) {
  const std::size_t at = static_cast<std::size_t>(y) * static_cast<std::size_t>(r.Width) + static_cast<std::size_t>(x);
  const float c = r.Guide[at];
  if (!IsValid(c))
    return;
  const TBilateralKernel &k = *r.Kernel;
  const double dc = c, maxDiff = k.MaxDifference, rs = k.RangeScale;
  double sum[3] = {0, 0, 0}, weight[3] = {0, 0, 0};
  for (const TBilateralTap &tap : k.Taps) {
    if constexpr (Clip) {
      if (x + tap.Dx < 0 || x + tap.Dx >= r.Width || y + tap.Dy < 0 || y + tap.Dy >= r.Height)
        continue;
    }
    // The offset can be negative, so the sum is formed in signed arithmetic before it becomes an
    // index.
    const std::size_t n = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(at) + tap.Dy * r.Width + tap.Dx);
    const float v = r.Guide[n];
    const double d = std::fabs(static_cast<double>(v) - dc);
    // Written as a negated comparison so that a NaN difference is rejected too.
    if (!IsValid(v) || !(d < maxDiff))
      continue;
    // d < maxDiff keeps d * rs below the cut (at most 150): inside the table.
    const double w = k.Range[static_cast<std::size_t>(BilateralRangeIndex(d * rs))] * tap.Spatial;
    // Weights are summed per plane because a neighbour can be valid in one plane and invalid in
    // another.
    for (int p = 0; p < r.Count; ++p) {
      const float value = r.Src[static_cast<std::size_t>(p)][n];
      if (IsValid(value)) {
        sum[p] += w * value;
        weight[p] += w;
      }
    }
  }
  for (int p = 0; p < r.Count; ++p) {
    const float own = r.Src[static_cast<std::size_t>(p)][at];
    // An invalid pixel is copied through rather than filled in, and a pixel that gathered no
    // weight keeps its own value.
    r.Dst[static_cast<std::size_t>(p)][at] =
        (IsValid(own) && weight[p] > 0.0) ? static_cast<float>(sum[p] / weight[p]) : own;
  }
}

} // namespace

// Filters columns x0 up to but not including x1. Pixels at least WindowRadius from each border
// skip the bounds tests: with reach 3 and width 100 these are columns 3 to 96, provided the row is
// inside as well.
void BilateralPixelsPlain(const TBilateralRows &r, int y, int x0, int x1) {
  const int reach = r.Kernel->WindowRadius;
  const bool rowInside = y >= reach && y < r.Height - reach;
  for (int x = x0; x < x1; ++x) {
    if (rowInside && x >= reach && x < r.Width - reach)
      BilateralPixel<false>(r, x, y);
    else
      BilateralPixel<true>(r, x, y);
  }
}

void BilateralRowsPlain(const TBilateralRows &r, int first, int end) {
  // X1 is the last column to filter, while the callee expects an exclusive end.
  for (int y = first; y < end; ++y)
    BilateralPixelsPlain(r, y, r.X0, r.X1 + 1);
}

void BilateralRows(const TBilateralRows &r, int first, int end) {
  if (UseSSE && !PlainPathsForced())
    BilateralRowsSse(r, first, end);
  else
    BilateralRowsPlain(r, first, end);
}

// To be called once the helper has been made from sourceSlot. The old record is cleared first, so
// a failed call leaves no helper on record.
void NoteFilterHelperSource(int sourceSlot) {
  HelperOrigin = {};
  if (FilterHelperSlot < 1 || !IsUsedSlot(FilterHelperSlot) || !IsUsedSlot(sourceSlot))
    return;
  HelperOrigin = {FilterHelperSlot, PlaneData(FilterHelperSlot, 1), sourceSlot, PlaneData(sourceSlot, 1)};
}

// Returns the helper slot, or -1 when the source must serve as its own guide. The helper counts
// only if slots and plane addresses still match the record and the sizes and plane counts agree;
// pixel contents are not compared.
int BilateralGuideHelper(int sourceSlot) {
  const int h = FilterHelperSlot;
  if (h < 1 || !IsUsedSlot(h) || !IsUsedSlot(sourceSlot) || h == sourceSlot)
    return -1;
  const FIT &helper = Img(h), &src = Img(sourceSlot);
  const std::size_t n = static_cast<std::size_t>(src.Width) * static_cast<std::size_t>(src.Height);
  if (HelperOrigin.Helper != h || HelperOrigin.HelperData != PlaneData(h, 1) || HelperOrigin.Source != sourceSlot ||
      HelperOrigin.SourceData != PlaneData(sourceSlot, 1) || helper.Width != src.Width || helper.Height != src.Height ||
      helper.PlaneCount != src.PlaneCount || helper.Planes[1].size() < n)
    return -1;
  return h;
}

// The rectangle comes from the shared region, which is set here from the target slot: the whole
// image in a batch, otherwise the markers. When the run is stopped, rows already filtered stay in
// the target.
bool ApplyBilateralNoiseFilter(int sourceSlot, int targetSlot, bool showProgress, double threshold, double radius,
                               double cauchyFraction, int progressSlot, const std::string &caption) {
  if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(targetSlot))
    return false;
  const FIT &src = Img(sourceSlot), &dst = Img(targetSlot);
  const int width = src.Width, height = src.Height;
  const int planes = std::min(3, src.PlaneCount);
  if (width < 1 || height < 1 || dst.Width != width || dst.Height != height || dst.PlaneCount < planes || planes < 1)
    return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (int p = 1; p <= planes; ++p)
    if (src.Planes[static_cast<std::size_t>(p)].size() < n || dst.Planes[static_cast<std::size_t>(p)].size() < n)
      return false;

  if (BatchRunning)
    RegionWholeImage(targetSlot);
  else
    RegionFromMarkers(targetSlot, 1, false);
  TImageRect rect = RegionToRect();
  rect = {std::max(rect.Left, 0), std::max(rect.Top, 0), std::min(rect.Right, width - 1),
          std::min(rect.Bottom, height - 1)};
  if (rect.Left > rect.Right || rect.Top > rect.Bottom)
    return false;

  const TBilateralKernel kernel = MakeBilateralKernel(threshold, radius, cauchyFraction);
  const int helper = BilateralGuideHelper(sourceSlot);
  // An RGB source is guided by its second plane, others by their first, unless a helper is in use.
  const int guidePlane = (src.IsColor && src.ColorModel == 0 && planes >= 2) ? 2 : 1;
  TBilateralRows rows;
  rows.Guide = helper > 0 ? PlaneData(helper, 1) : PlaneData(sourceSlot, guidePlane);
  rows.Width = width;
  rows.Height = height;
  rows.X0 = rect.Left;
  rows.X1 = rect.Right;
  rows.Kernel = &kernel;
  if (src.IsColor && planes == 3) {
    // The selected work channels are packed into consecutive entries, so entry 0 need not be plane
    // 1. Channels left out are not written.
    for (int p = FirstWorkChannel(targetSlot); p <= 3; NextWorkChannel(targetSlot, p)) {
      rows.Src[static_cast<std::size_t>(rows.Count)] = PlaneData(sourceSlot, p);
      rows.Dst[static_cast<std::size_t>(rows.Count)] =
          SlotImage[static_cast<std::size_t>(targetSlot)].Planes[static_cast<std::size_t>(p)].data();
      ++rows.Count;
    }
  } else {
    rows.Src[0] = PlaneData(sourceSlot, 1);
    rows.Dst[0] = SlotImage[static_cast<std::size_t>(targetSlot)].Planes[1].data();
    rows.Count = 1;
  }
  // Cleared before the rows run, so a change flagged while they run is not lost at the end.
  FilterParamsChanged = false;
  if (rows.Count == 0)
    return true;
  // The watch covers every plane up to the third, not just the selected channels, plus the guide
  // of the helper.
  TPlaneWatch watch;
  for (int p = 1; p <= planes; ++p) {
    watch.Add(sourceSlot, p);
    watch.Add(targetSlot, p);
  }
  if (helper > 0)
    watch.Add(helper, 1);
  // In place the rows would read pixels already filtered: filter from copies.
  std::vector<std::vector<float>> copies;
  // Room for three source planes and the guide.
  copies.reserve(4);
  if (sourceSlot == targetSlot) {
    // Takes the pointer by reference and redirects it to the copy, so the kernels need not know
    // whether they run in place. The guide is copied as well, since it may be one of the planes
    // being overwritten.
    const auto keep = [&](const float *&data) {
      copies.emplace_back(data, data + n);
      data = copies.back().data();
    };
    for (int p = 0; p < rows.Count; ++p)
      keep(rows.Src[static_cast<std::size_t>(p)]);
    keep(rows.Guide);
  }
  std::function<bool(double)> progress;
  if (showProgress)
    progress = [&](double done) {
      ShowChannelProgress(targetSlot, progressSlot, 1, static_cast<float>(100.0 * done), false, false, true, true,
                          caption);
      return !AbortRequested && watch.Unchanged();
    };
  const bool complete = ChunkedRows(
      rect.Top, rect.Bottom, [&](int first, int end) { BilateralRows(rows, first, end); }, progress);
  if (showProgress)
    HideChannelProgress(progressSlot);
  return complete;
}

} // namespace quenlith
