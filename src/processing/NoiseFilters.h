#pragma once
// Edge-preserving noise filters: a separable Gaussian that ignores neighbours differing
// from the pixel by the threshold or more (the colour-noise filter, JPEG artefacts, batch
// steps), the colour-noise filter on the two chrominance planes, and the bilateral noise
// filter with Gauss/Cauchy kernels.
//
// Planes of any value range; NoData pixels are never counted as neighbours and stay
// NoData. Results are the same on any number of threads.
#include "core/Slots.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

// ---- Separable Gaussian with a threshold ----

// Weights w(i) = exp(-(i / radius)^2), i = 0..255, and the reach R: one less than the first
// i with w(i) < 0.02, at least 1; 255 when every weight reaches 0.02 (radius above ~128).
// A radius that is not above 0 keeps only w(0) = 1 (the filter then copies).
struct TGaussThresholdKernel {
  std::array<float, 256> Weights{};
  int Reach = 1;
};
TGaussThresholdKernel MakeGaussThresholdKernel(double radius);

// Progress of a long plane filter: percent 0..100; false stops the filter.
using TPlaneProgress = std::function<bool(int percent)>;

// The filter over the inclusive rectangle rect of a width x height plane, src -> dst (dst
// may be src). First a vertical pass into a temporary plane, then a horizontal one reading
// it; a neighbour counts when it is valid and |v - centre| < threshold, the centre being
// the source pixel (first pass) or the temporary pixel (second pass); no counting
// neighbour keeps the centre. Columns outside the rectangle within R of it are run
// through the vertical pass as well (into the temporary plane only), so a rectangle gives
// the same pixels as the whole image would; dst outside the rectangle is left alone.
// progress (may be empty) is called between row bands with 0..50 for the first pass and
// 50..100 for the second. False, dst untouched, for an empty rectangle or when progress
// stopped the first pass; a stop in the second pass leaves the rows done so far filtered.
bool GaussThresholdPlane(const float *src, float *dst, int width, int height, TImageRect rect,
                         const TGaussThresholdKernel &kernel, float threshold, const TPlaneProgress &progress = {});

// The slot form: channel 0 = every plane of the source, else that plane (1..3); the
// rectangle left..right, top..bottom is inclusive and clipped to the image. The target
// plane takes the source plane's length when they differ (it must have the source's
// width and height). With showProgress, "sGauss" runs in progressSlot's window and
// AbortRequested ends the filter; the progress is hidden at the end.
// False when the slots do not fit, the rectangle is empty or the filter was stopped.
bool ApplySeparableGaussThreshold(int sourceSlot, int targetSlot, int channel, int left, int right, int top, int bottom,
                                  double radius, float threshold, bool showProgress, int progressSlot);

// Row kernels of the two passes, plain and SSE twins (same bits): for rows [first, end)
// of the rectangle's columns x0..x1, accumulating into the scratch rows sum and weight
// (x1 - x0 + 1 floats each). The vertical kernel reads src rows y - R .. y + R clipped to
// the plane; the horizontal one reads row y of tmp over columns clipped to 0..width - 1.
struct TGaussThresholdRows {
  const float *Src = nullptr; // row SrcTop of the source
  float *Dst = nullptr;       // row DstTop of the output
  int SrcTop = 0;
  int DstTop = 0;
  int Width = 0;
  int Height = 0;
  int X0 = 0;
  int X1 = 0;
  const TGaussThresholdKernel *Kernel = nullptr;
  float Threshold = 0.0f;
  float *Sum = nullptr;
  float *Weight = nullptr;
};
void GaussThresholdVerticalPlain(const TGaussThresholdRows &r, int first, int end);
void GaussThresholdVerticalSse(const TGaussThresholdRows &r, int first, int end);
void GaussThresholdHorizontalPlain(const TGaussThresholdRows &r, int first, int end);
void GaussThresholdHorizontalSse(const TGaussThresholdRows &r, int first, int end);

// ---- Colour noise ----

// Smooths the chrominance planes (U and V) of a colour source into the target over the
// inclusive rectangle: t = thresholdSlider^2 * (Y maximum - Y minimum) / 10000, then the
// thresholded Gaussian on planes 2 and 3. A YUV source is filtered as it is (the target
// must be YUV too); an RGB source is converted in a copy, so its own pixels never make the
// round trip, and the target is converted and written back inside the rectangle only.
// False, nothing changed, for a grey source, a target of another size or model, or a stop.
bool FilterColourNoise(int sourceSlot, int targetSlot, int left, int right, int top, int bottom, double radius,
                       double thresholdSlider, bool showProgress = true);

// ---- Bilateral noise filter ----

// Distances in tenths of a pixel over offsets -15..15, kernels as 256-entry tables.
inline constexpr int BilateralTableReach = 15;
inline constexpr int BilateralMaxCut = 150;

struct TBilateralTap {
  int Dx = 0;
  int Dy = 0;
  double Spatial = 0.0;
};

// Range kernel Rk(k) = g exp(-(0.04 k)^2) + f / ((k / 16)^2 + 1) and spatial kernel over
// tenths of a pixel (f the Cauchy fraction, g = 1 - f); the cut is the first distance
// whose spatial weight is below 0.05 (at most 150); taps are the offsets within the cut,
// row by row. MaxDifference = trunc(threshold * cut / 7) is a whole number, so data
// scaled 0..1 with its small thresholds is left unchanged.
struct TBilateralKernel {
  std::array<double, 256> Range{};
  std::array<double, 256> Spatial{};
  int Cut = BilateralMaxCut;
  int WindowRadius = 15;
  double RangeScale = 0.0;
  double MaxDifference = 0.0;
  std::vector<TBilateralTap> Taps;
};
TBilateralKernel MakeBilateralKernel(double threshold, double radius, double cauchyFraction);

// One run over row bands: the guide decides the weights; each of the Count planes is
// filtered from Src[p] into Dst[p] (Dst may equal Src only when nothing else reads it).
struct TBilateralRows {
  const float *Guide = nullptr;
  std::array<const float *, 3> Src{};
  std::array<float *, 3> Dst{};
  int Count = 0;
  int Width = 0;
  int Height = 0;
  int X0 = 0;
  int X1 = 0;
  const TBilateralKernel *Kernel = nullptr;
};
// Pixels with an invalid guide are not written; a pixel whose own plane value is invalid
// keeps it; else the weighted mean of the valid plane values, the source value when no
// weight counted.
// The plain and the SSE twin (four pixels at once inside the plane, the same sums in the
// same order, so the same bits) and the one the command runs: SSE unless the option is
// off or plain paths are forced.
void BilateralRowsPlain(const TBilateralRows &r, int first, int end);
void BilateralRowsSse(const TBilateralRows &r, int first, int end);
void BilateralRows(const TBilateralRows &r, int first, int end);
// Columns [x0, x1) of row y, plain: the SSE rows hand their edges and rests to it.
void BilateralPixelsPlain(const TBilateralRows &r, int y, int x0, int x1);
// The range table's index for a difference d: d * RangeScale rounded to the nearest whole
// number, ties to even, as an inline step (d * RangeScale lies in 0..150).
inline int BilateralRangeIndex(double scaled) {
  constexpr double shift = 4503599627370496.0; // 2^52: adding it drops the fraction, rounding to even
  return static_cast<int>((scaled + shift) - shift);
}

// The auxiliary image (FilterHelperSlot) as guide: whoever makes it from a source notes
// that here; the filter takes it only while it is that very image, made from this source
// and of its width, height and plane count. Anything else (an image left from another
// function or source) gives the default guide.
void NoteFilterHelperSource(int sourceSlot);
// FilterHelperSlot when it may guide the filtering of sourceSlot, else -1.
int BilateralGuideHelper(int sourceSlot);

// Filters the source into the target (same size and plane count) over the processing
// region: the whole image while a batch runs, else the target window's first selection.
// Planes: the target's worked-on set for colour, plane 1 for grey. Guide: plane 1 of the
// auxiliary image as above, else green of RGB, else plane 1. Clears FilterParamsChanged.
// With showProgress the caption runs in progressSlot's window and AbortRequested ends the
// filter after the current rows. False when the slots do not fit or it was stopped.
bool ApplyBilateralNoiseFilter(int sourceSlot, int targetSlot, bool showProgress, double threshold, double radius,
                               double cauchyFraction, int progressSlot, const std::string &caption = "Rauschfilter");

} // namespace quenlith
