/*
 * Samples image planes at fractional positions with a choice of interpolation methods, resamples
 * rows, and fills missing pixels from their surroundings. A slot and plane number are first turned
 * into a checked PlaneView; the position is split into whole pixel and fraction, and the method
 * yields a value weighted over the pixels that are present. The current method, its tap range and
 * the weight table are shared globals: the table is filled during static initialisation, and
 * SetInterpolationMethod keeps method and taps in step. The bulk samplers send runs of positions
 * well inside the plane to kernels without clipping and leave border positions to the single-pixel
 * path. Hole filling stands apart: it traces a hole's outline, fills that rim and grows inwards
 * layer by layer.
 */
#include "core/Interpolation.h"

#include "core/Cpu.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/TanhTable.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace quenlith {

const std::array<const char *, MethodCount> InterpolationMethodNames{"Linear", "Neuro",    "Bikubisch",
                                                                     "dSinc",  "Lanczos3", "NoHalo"};

// The method number is also the row of KernelTable that the table samplers use, and the two tap
// globals must belong to it. These are plain ints without locking, so set them before worker
// threads start to sample.
int InterpolationMethod = MethodLinear;
int KernelFirstTap = 0;
int KernelLastTap = 1;
// Row k holds kernel k at steps of 0.01 pixel, with offset zero at column KernelTableCentre.
// Neighbouring taps are therefore exactly 100 columns apart, which the window code relies on.
std::array<std::array<float, KernelTableSize>, KernelCount> KernelTable{};

// Rows 1..10 were fitted by tools/neural_kernel_weights.cpp (see there); row 0 and the
// output weights are the kernel's fixed part.
#include "core/NeuralKernelWeights.inc"

namespace {

constexpr float CentreWeightLimit = 0.3f; // 2-D and row samplers
constexpr float ThreadWeightLimit = 0.1f; // worker-thread sampler, neural base, ResampleRow
constexpr int MinTap = -7;
constexpr int MaxTap = 8;

// Fills the table during static initialisation. The order between source files is not fixed, so a
// static initialiser elsewhere must not count on sampling with it.
struct StartUp {
  StartUp() { BuildKernelTable(); }
} g_startUp;

// A plane that holds at least Width x Height values.
struct PlaneView {
  const float *data = nullptr;
  int w = 0;
  int h = 0;
  float at(int x, int y) const {
    return data[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  }
};

// Accepts planes 1 to 3 and leaves view untouched on failure. The samplers read pixels without
// comparing against the stored size, so Width x Height has to be proven to fit here.
bool GetPlaneView(int slot, int plane, PlaneView &view) {
  if (!IsSlotNumber(slot) || plane < 1 || plane > 3)
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.Width <= 0 || img.Height <= 0)
    return false;
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  // Both factors are widened first: 70000 x 70000 is 4.9 billion and would overflow a 32-bit
  // product.
  if (p.size() < static_cast<std::uint64_t>(img.Width) * static_cast<std::uint64_t>(img.Height))
    return false;
  view.data = p.data();
  view.w = img.Width;
  view.h = img.Height;
  return true;
}

// Splits a position into whole pixel and fraction. Refuses NaN, infinities, negative
// positions and positions whose whole part lies past the last column or row; the
// comparison happens in float before any conversion.
bool SplitPosition(const PlaneView &v, float x, float y, int &ix, int &iy, float &fx, float &fy) {
  // Written as a negated conjunction because comparisons with NaN are false. A position of w - 0.5
  // still passes; the samplers then work with the neighbours that remain.
  if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(v.w) && y < static_cast<float>(v.h)))
    return false;
  ix = std::min(static_cast<int>(x), v.w - 1);
  iy = std::min(static_cast<int>(y), v.h - 1);
  fx = x - static_cast<float>(ix);
  fy = y - static_cast<float>(iy);
  return true;
}

// Columns outside the table count as weight zero rather than as an error; ResampleRow leans on
// this when it shrinks.
float TableWeight(int kernel, long index) {
  if (index < 0 || index >= KernelTableSize)
    return 0.0f;
  return KernelTable[static_cast<std::size_t>(kernel)][static_cast<std::size_t>(index)];
}

// The packed tables further down presuppose a centre of 800: an offset of -1.256 becomes
// round(-125.6) = -126 and thus column 674.
int TableIndex(float offset) {
  // offset lies within -8..8 here; nint with ties to even.
  return KernelTableCentre + static_cast<int>(RoundHalfEvenSmall(100.0f * offset));
}

int ClampKernel(int kernel) {
  return std::clamp(kernel, 0, KernelCount - 1);
}

// Tap window first..last around i, clipped to 0..size-1.
void ClipWindow(int i, int size, int &first, int &last) {
  // Caps the window at 16 taps, the length of the arrays in WindowWeights, whatever range the
  // caller passes.
  first = std::max(first, MinTap);
  last = std::min(last, MaxTap);
  // With i = 0, taps -1..2 become 0..2; with i = size - 1 they become -1..0. A range wholly
  // outside leaves last below first, which the callers test for.
  if (i + first < 0)
    first = -i;
  if (i + last >= size)
    last = size - 1 - i;
}

// Bilinear sum and weight with validity (double, so a constant image comes back exact).
double BilinearSum(const PlaneView &v, int ix, int iy, float fx, float fy, double &weight) {
  const double gx = fx;
  const double gy = fy;
  double rowSum[2] = {0.0, 0.0};
  double rowWeight[2] = {0.0, 0.0};
  // Neighbours past the last row or column drop out of sum and weight. At x = w - 0.5 on a whole
  // row the last pixel counts with weight 0.5, and the division gives it back unchanged.
  const int rows = iy < v.h - 1 ? 2 : 1;
  for (int r = 0; r < rows; ++r) {
    const float a = v.at(ix, iy + r);
    if (IsValid(a)) {
      rowSum[r] += (1.0 - gx) * a;
      rowWeight[r] += 1.0 - gx;
    }
    if (ix < v.w - 1) {
      const float b = v.at(ix + 1, iy + r);
      if (IsValid(b)) {
        rowSum[r] += gx * b;
        rowWeight[r] += gx;
      }
    }
  }
  // Both results stay undivided so that a caller can apply its own limit first. With fx = fy = 0.5
  // and one valid neighbour of four the weight is 0.25: too little for CentreWeightLimit, enough
  // for ThreadWeightLimit.
  weight = rowWeight[0] * (1.0 - gy) + rowWeight[1] * gy;
  return rowSum[0] * (1.0 - gy) + rowSum[1] * gy;
}

// BilinearSum and the division for a position whose four neighbours lie inside the plane,
// written without branches so that the divisions of successive pixels overlap. A missing
// neighbour adds -0.0, which leaves every sum as skipping it does.
inline float BilinearInside(const PlaneView &v, int ix, int iy, float fx, float fy) {
  const double gx = fx;
  const double gy = fy;
  const float *p = v.data + static_cast<std::size_t>(iy) * static_cast<std::size_t>(v.w) + static_cast<std::size_t>(ix);
  const float *q = p + v.w;
  const auto term = [](float s, double g) { return IsValid(s) ? g * s : -0.0; };
  const auto part = [](float s, double g) { return IsValid(s) ? g : -0.0; };
  // The leading 0.0 makes a row with two missing neighbours come out as +0.0, the value the
  // accumulators in BilinearSum start with.
  const double sum0 = (0.0 + term(p[0], 1.0 - gx)) + term(p[1], gx);
  const double sum1 = (0.0 + term(q[0], 1.0 - gx)) + term(q[1], gx);
  const double weight0 = (0.0 + part(p[0], 1.0 - gx)) + part(p[1], gx);
  const double weight1 = (0.0 + part(q[0], 1.0 - gx)) + part(q[1], gx);
  const double weight = weight0 * (1.0 - gy) + weight1 * gy;
  const double sum = sum0 * (1.0 - gy) + sum1 * gy;
  // Divides before the test. With no valid neighbour this is 0 / 0, and the selection below drops
  // the NaN.
  const float value = static_cast<float>(sum / weight);
  return weight > CentreWeightLimit ? value : NoData;
}

float BilinearSample(const PlaneView &v, float x, float y) {
  int ix, iy;
  float fx, fy;
  if (!SplitPosition(v, x, y, ix, iy, fx, fy))
    return NoData;
  double weight = 0.0;
  const double sum = BilinearSum(v, ix, iy, fx, fy, weight);
  return weight > CentreWeightLimit ? static_cast<float>(sum / weight) : NoData;
}

// Weights of the clipped window of a kernel: rows then columns.
struct WindowWeights {
  int x0 = 0, y0 = 0, cols = 0, rows = 0;
  // MakeWindow sets just the first rows and cols entries of these arrays; the rest stay
  // uninitialised.
  float rw[MaxTap - MinTap + 1];
  float cw[MaxTap - MinTap + 1];
};

// Clips the tap range on both axes and looks up the weights of what is left. Returns false when
// nothing is left, and win then holds no usable weights.
bool MakeWindow(const PlaneView &v, int kernel, int first, int last, int ix, int iy, float fx, float fy,
                WindowWeights &win) {
  int fxFirst = first, fxLast = last, fyFirst = first, fyLast = last;
  ClipWindow(ix, v.w, fxFirst, fxLast);
  ClipWindow(iy, v.h, fyFirst, fyLast);
  win.cols = fxLast - fxFirst + 1;
  win.rows = fyLast - fyFirst + 1;
  if (win.cols <= 0 || win.rows <= 0)
    return false;
  win.x0 = ix + fxFirst;
  win.y0 = iy + fyFirst;
  // The fraction is rounded once, for the first tap, and the other taps follow in steps of 100.
  // For fx = 0.256 and first tap -1 the weights are those at -1.26, -0.26, 0.74 and 1.74, so the
  // spacing stays exact.
  const int cx = TableIndex(static_cast<float>(fxFirst) - fx);
  const int cy = TableIndex(static_cast<float>(fyFirst) - fy);
  for (int c = 0; c < win.cols; ++c)
    win.cw[c] = TableWeight(kernel, cx + 100L * c);
  for (int r = 0; r < win.rows; ++r)
    win.rw[r] = TableWeight(kernel, cy + 100L * r);
  return true;
}

// Returns the undivided sum and the weight of the valid pixels. The four-column route adds in a
// different order from the loop below, so the last bits can differ; a shortcut must keep the order
// of the path it replaces.
float WindowSum(const PlaneView &v, const WindowWeights &win, float &weight) {
  const float *p =
      v.data + static_cast<std::size_t>(win.y0) * static_cast<std::size_t>(v.w) + static_cast<std::size_t>(win.x0);
  // Tested on the clipped width: a bicubic window cut at the side leaves this route, and a
  // Lanczos3 window cut to four columns enters it.
  if (win.cols == 4)
    return UseSSE ? Window4Sse(p, v.w, win.rows, win.rw, win.cw, weight)
                  : Window4Plain(p, v.w, win.rows, win.rw, win.cw, weight);
  float sum = 0.0f;
  weight = 0.0f;
  for (int r = 0; r < win.rows; ++r) {
    const float *row = p + static_cast<std::size_t>(r) * static_cast<std::size_t>(v.w);
    float rowSum = 0.0f;
    float rowWeight = 0.0f;
    for (int c = 0; c < win.cols; ++c)
      if (IsValid(row[c])) {
        rowSum += row[c] * win.cw[c];
        rowWeight += win.cw[c];
      }
    sum += win.rw[r] * rowSum;
    weight += win.rw[r] * rowWeight;
  }
  return sum;
}

float KernelSum(const PlaneView &v, int kernel, int ix, int iy, float fx, float fy, float &weight) {
  WindowWeights win;
  weight = 0.0f;
  // An empty window reports weight 0, which the callers' limits turn into NoData.
  if (!MakeWindow(v, kernel, KernelFirstTap, KernelLastTap, ix, iy, fx, fy, win))
    return 0.0f;
  return WindowSum(v, win, weight);
}

// Copies the 4 x 4 pixels row by row, so that entries 5, 6, 9 and 10 are the ones
// InterpolateNeural blends for its base. Places outside the plane become NoData and so count as
// missing pixels.
void FillNeighbourhood(const PlaneView &v, int ix, int iy, float fx, float fy, NeuralNeighbourhood &n) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      const int x = ix + c - 1;
      const int y = iy + r - 1;
      n.Pixels[r * 4 + c] = (x >= 0 && y >= 0 && x < v.w && y < v.h) ? v.at(x, y) : NoData;
    }
  n.Fx = fx;
  n.Fy = fy;
}

float NeuralSample(const PlaneView &v, int ix, int iy, float fx, float fy) {
  NeuralNeighbourhood n;
  FillNeighbourhood(v, ix, iy, fx, fy, n);
  float value = NoData;
  InterpolateNeural(value, n);
  return value;
}

// Gives the smaller slope when both have the same sign, else 0: (3, 1) yields 1 and (3, -1) yields
// 0. This damps the corrections of NoHaloSample at edges.
double MinMod(double a, double b) {
  // A zero counts as positive.
  if ((a >= 0.0) != (b >= 0.0))
    return 0.0;
  return std::fabs(a) < std::fabs(b) ? a : b;
}

// Works from the nearest pixel instead of the upper left one, and falls back to BilinearSample
// near the border or when one of the four pixels around the position is missing.
float NoHaloSample(const PlaneView &v, float x, float y) {
  if (!(x >= 0.0f && y >= 0.0f && x < static_cast<float>(v.w) && y < static_cast<float>(v.h)))
    return BilinearSample(v, x, y);
  // Positions below the plane's size (< 2^31) round exactly through the double form.
  const int ix = static_cast<int>(RoundHalfEvenSmall(static_cast<double>(x)));
  const int iy = static_cast<int>(RoundHalfEvenSmall(static_cast<double>(y)));
  // The stencil reaches two pixels towards the position and one away from it. Since that direction
  // can be either, two pixels are needed on both sides.
  if (ix < 2 || iy < 2 || ix > v.w - 3 || iy > v.h - 3)
    return BilinearSample(v, x, y);
  const double dx = static_cast<double>(x) - ix;
  const double dy = static_cast<double>(y) - iy;
  // Mirrors the axes so that the position lies between offsets 0 and +1. For x = 4.7 the nearest
  // pixel is 5, dx is -0.3, and sx = -1 makes pixel 4 the neighbour.
  const int sx = dx >= 0.0 ? 1 : -1;
  const int sy = dy >= 0.0 ? 1 : -1;
  const auto P = [&](int a, int b) { return static_cast<double>(v.at(ix + a * sx, iy + b * sy)); };
  const float c3 = v.at(ix, iy), c4 = v.at(ix + sx, iy), c7 = v.at(ix, iy + sy), c8 = v.at(ix + sx, iy + sy);
  if (!IsValid(c3) || !IsValid(c4) || !IsValid(c7) || !IsValid(c8))
    return BilinearSample(v, x, y);
  const double s0 = P(0, -1), s1 = P(1, -1);
  const double s2 = P(-1, 0), s3 = c3, s4 = c4, s5 = P(2, 0);
  const double s6 = P(-1, 1), s7 = c7, s8 = c8, s9 = P(2, 1);
  const double s10 = P(0, 2), s11 = P(1, 2);
  const double d0 = s3 - s2, d1 = s4 - s3, d2 = s5 - s4, d3 = s7 - s6, d4 = s8 - s7, d5 = s9 - s8;
  const double d6 = s3 - s0, d7 = s7 - s3, d8 = s10 - s7, d9 = s4 - s1, d10 = s8 - s4, d11 = s11 - s8;
  // t1 and t2 are twice the value half way to the horizontal and vertical neighbour, t3 four times
  // the value half way to the diagonal one. On a ramp 0, 10, 20, 30 the limited slopes cancel and
  // t1 = 10 + 20 = 30, thus 15 at the midpoint.
  const double t1 = s3 + s4 + (MinMod(d0, d1) - MinMod(d1, d2)) / 2;
  const double t2 = s3 + s7 + (MinMod(d6, d7) - MinMod(d7, d8)) / 2;
  const double t3 = s8 - s3 + t1 + t2 + (MinMod(d3, d4) - MinMod(d4, d5) + MinMod(d9, d10) - MinMod(d10, d11)) / 2;
  // The nearest pixel is at most 0.5 away, so u and w run from 0 to 1 and the result is a bilinear
  // blend of s3, t1 / 2, t2 / 2 and t3 / 4. In a flat area these four are equal.
  const double u = 2.0 * std::fabs(dx);
  const double w = 2.0 * std::fabs(dy);
  return static_cast<float>((1 - u) * (1 - w) * s3 + u * (1 - w) / 2 * t1 + w * (1 - u) / 2 * t2 + u * w / 4 * t3);
}

} // namespace

// ---------------------------------------------------------------------------------------
// Method and kernels

float KernelWeight(int kernel, float x) {
  // The kernels are even, so the magnitude is enough. Kernel 0 is a triangle, 1 and 2 are cubics
  // with different parameters, 3 is a sinc windowed to 8 pixels, and higher numbers are windowed
  // to 3.
  const long double ax = std::fabs(static_cast<long double>(x));
  if (kernel <= 0)
    return ax < 1.0L ? static_cast<float>(1.0L - ax) : 0.0f;
  if (kernel <= 2) {
    // For a = -0.8 and a position half way between pixels, the taps at 0.5 weigh 0.6 and those at
    // 1.5 weigh -0.1; 0.6 + 0.6 - 0.1 - 0.1 = 1.
    const long double a = kernel == 1 ? -0.375L : -0.8L;
    if (ax <= 1.0L)
      return static_cast<float>((a + 2) * ax * ax * ax - (a + 3) * ax * ax + 1);
    if (ax < 2.0L)
      return static_cast<float>(a * ax * ax * ax - 5 * a * ax * ax + 8 * a * ax - 4 * a);
    return 0.0f;
  }
  const long double L = kernel == 3 ? 8.0L : 3.0L;
  // Offset zero would divide 0 by 0 below; the limit there is 1.
  if (ax == 0.0L)
    return 1.0f;
  if (ax >= L)
    return 0.0f;
  const long double pi = 3.141592653589793238462643383279502884L;
  const long double px = pi * ax;
  return static_cast<float>(std::sin(px) / px * (std::sin(px / L) / (px / L)));
}

// Has to run before any table-based sampling: the table starts out all zero, and the weight limits
// would then turn such samples into NoData.
void BuildKernelTable() {
  for (int k = 0; k < KernelCount; ++k)
    for (int i = 0; i < KernelTableSize; ++i)
      KernelTable[static_cast<std::size_t>(k)][static_cast<std::size_t>(i)] =
          KernelWeight(k, static_cast<float>((i - KernelTableCentre) * 0.01));
}

// Sets the tap range but not the method. SampleMany therefore tests the two tap globals as well as
// the method before it takes a path with a fixed window.
void SetKernelSupport(int method) {
  switch (method) {
  case MethodNeuro:
  case MethodBicubic:
    KernelFirstTap = -1;
    KernelLastTap = 2;
    break;
  case MethodDSinc:
    KernelFirstTap = -7;
    KernelLastTap = 8;
    break;
  case MethodLanczos3:
    KernelFirstTap = -2;
    KernelLastTap = 3;
    break;
  // NoHalo lands here too. Its sampler ignores the taps, but the one-dimensional samplers use them
  // together with the triangle kernel.
  default:
    KernelFirstTap = 0;
    KernelLastTap = 1;
    break;
  }
}

// A number out of range is clamped rather than refused, and the taps follow the clamped number.
void SetInterpolationMethod(int method) {
  InterpolationMethod = std::clamp(method, 0, MethodCount - 1);
  SetKernelSupport(InterpolationMethod);
}

// ---------------------------------------------------------------------------------------
// Samplers

namespace {
// SamplePixel with the given method on a plane already checked.
template <int Method> float SampleAt(const PlaneView &v, float x, float y) {
  // Positions left of or above the plane are moved to the edge. NaN passes both tests unchanged
  // and is refused further on.
  x = x < 0.0f ? 0.0f : x;
  y = y < 0.0f ? 0.0f : y;
  if constexpr (Method == MethodNoHalo) {
    return NoHaloSample(v, x, y);
  } else {
    int ix, iy;
    float fx, fy;
    if (!SplitPosition(v, x, y, ix, iy, fx, fy))
      return NoData;
    if constexpr (Method == MethodNeuro) {
      return NeuralSample(v, ix, iy, fx, fy);
    } else if constexpr (Method == MethodBicubic || Method == MethodDSinc || Method == MethodLanczos3) {
      float weight = 0.0f;
      const float sum = KernelSum(v, Method, ix, iy, fx, fy, weight);
      return weight > CentreWeightLimit ? sum / weight : NoData;
    } else {
      double weight = 0.0;
      const double sum = BilinearSum(v, ix, iy, fx, fy, weight);
      return weight > CentreWeightLimit ? static_cast<float>(sum / weight) : NoData;
    }
  }
}

// Calls f with SampleAt of the current method.
template <class F> void WithSampler(F f) {
  // The instances of SampleAt share one signature, so f is called with a plain function pointer
  // and needs no switch of its own.
  switch (InterpolationMethod) {
  case MethodNeuro:
    f(SampleAt<MethodNeuro>);
    break;
  case MethodBicubic:
    f(SampleAt<MethodBicubic>);
    break;
  case MethodDSinc:
    f(SampleAt<MethodDSinc>);
    break;
  case MethodLanczos3:
    f(SampleAt<MethodLanczos3>);
    break;
  case MethodNoHalo:
    f(SampleAt<MethodNoHalo>);
    break;
  default:
    f(SampleAt<MethodLinear>);
    break;
  }
}

float SampleView(const PlaneView &v, float x, float y) {
  float value = NoData;
  WithSampler([&](auto sample) { value = sample(v, x, y); });
  return value;
}

// SampleColorPixel's three values on planes already checked (ok[p]: plane p + 1 usable).
void SampleViews(const PlaneView (&views)[3], const bool (&ok)[3], float x, float y, float (&out)[3]) {
  // These two methods share no table window between planes, so an unusable plane spoils just its
  // own value. The table methods below need all three planes.
  if (InterpolationMethod == MethodNeuro || InterpolationMethod == MethodNoHalo) {
    for (int p = 0; p < 3; ++p)
      out[p] = ok[p] ? SampleView(views[p], x, y) : NoData;
    return;
  }
  out[0] = out[1] = out[2] = NoData;
  if (!ok[0] || !ok[1] || !ok[2])
    return;
  x = x < 0.0f ? 0.0f : x;
  y = y < 0.0f ? 0.0f : y;
  int ix, iy;
  float fx, fy;
  WindowWeights win;
  // Linear goes through the table here, so its fraction is rounded to hundredths: fx = 0.256 gives
  // weights 0.74 and 0.26, where SampleAt uses 0.744 and 0.256.
  const bool linear = InterpolationMethod == MethodLinear;
  const int first = linear ? 0 : KernelFirstTap;
  const int last = linear ? 1 : KernelLastTap;
  // One window serves three planes, which presumes equal sizes. That holds when they are bound
  // from one slot, because a view takes its size from the image and not from the plane.
  if (!SplitPosition(views[0], x, y, ix, iy, fx, fy) ||
      !MakeWindow(views[0], InterpolationMethod, first, last, ix, iy, fx, fy, win))
    return;
  float sums[3] = {0, 0, 0};
  float weights[3] = {0, 0, 0};
  const std::size_t offset =
      static_cast<std::size_t>(win.y0) * static_cast<std::size_t>(views[0].w) + static_cast<std::size_t>(win.x0);
  if (win.cols == 4) {
    const float *starts[3] = {views[0].data + offset, views[1].data + offset, views[2].data + offset};
    if (UseSSE)
      Window4ColorSse(starts, views[0].w, win.rows, win.rw, win.cw, sums, weights);
    else
      Window4ColorPlain(starts, views[0].w, win.rows, win.rw, win.cw, sums, weights);
  } else {
    for (int p = 0; p < 3; ++p)
      sums[p] = WindowSum(views[p], win, weights[p]);
  }
  // The limit applies to each plane by itself, as a pixel can be missing in one plane and present
  // in another.
  for (int p = 0; p < 3; ++p)
    out[p] = weights[p] > CentreWeightLimit ? sums[p] / weights[p] : NoData;
}
} // namespace

float SamplePixel(int slot, int plane, float x, float y) {
  PlaneView v;
  if (!GetPlaneView(slot, plane, v))
    return NoData;
  return SampleView(v, x, y);
}

namespace {
// Splits positions 0..count-1 into runs whose kernel window lies inside the plane (the
// position at least `before` pixels from the left and top edges and more than `after` from
// the right and bottom ones) and hands each run to inside(first, n); every other position
// goes to border(i) on its own.
template <class Inside, class Border>
void SampleInRuns(const float *xs, const float *ys, std::size_t count, int w, int h, int before, int after,
                  Inside inside, Border border) {
  // With w = 10 and after = 2, positions below 8 qualify: the whole pixel is at most 7, and its
  // tap at +2 reads column 9, the last one.
  const float left = static_cast<float>(before);
  const float right = static_cast<float>(w - after);
  const float bottom = static_cast<float>(h - after);
  const auto runEnd = UseSSE2 ? WithinRunEndSse : WithinRunEndPlain;
  std::size_t i = 0;
  while (i < count) {
    const std::size_t j = runEnd(xs, ys, i, count, left, right, bottom);
    // An empty run means that position i itself is not inside. Handling it alone guarantees that
    // the loop moves on.
    if (j == i) {
      border(i);
      ++i;
      continue;
    }
    inside(i, j - i);
    i = j;
  }
}

// The bicubic table's four taps side by side for each of the 101 fractions, as the
// inside-window twins read them.
struct TPackedBicubic {
  // Row i stands for the fraction 1 - i / 100, so row 100 is fraction 0. Fraction 0.25 leads to
  // column 675 and row 75, whose entries are the weights at -1.25, -0.25, 0.75 and 1.75.
  alignas(16) TPackedCubic Taps[101];
  // Copies from KernelTable on construction, so the table must be built by then, and later changes
  // to it are not followed.
  TPackedBicubic() {
    const float *table = KernelTable[MethodBicubic].data();
    for (int i = 0; i <= 100; ++i)
      for (int k = 0; k < 4; ++k)
        Taps[i][k] = table[600 + i + 100 * k];
  }
};
} // namespace

// Keeps a raw pointer to the plane's values, not a copy, so the sampler must be bound again after
// the plane's storage changes. After a failed Bind it answers NoData.
bool TPixelSampler::Bind(int slot, int plane) {
  PlaneView v;
  ok_ = GetPlaneView(slot, plane, v);
  data_ = v.data;
  w_ = v.w;
  h_ = v.h;
  return ok_;
}

float TPixelSampler::Sample(float x, float y) const {
  return ok_ ? SampleView(PlaneView{data_, w_, h_}, x, y) : NoData;
}

// Serves many positions with one plane check; xs, ys and out must each hold count values. Three
// methods have a shortcut for whole windows, and their border positions go to the same SampleAt
// that the general loop uses.
void TPixelSampler::SampleMany(const float *xs, const float *ys, std::size_t count, float *out) const {
  if (!ok_) {
    std::fill(out, out + count, NoData);
    return;
  }
  const PlaneView v{data_, w_, h_};
  if (InterpolationMethod == MethodLinear) {
    // Runs of positions with all four neighbours inside take the branchless kernel.
    SampleInRuns(
        xs, ys, count, w_, h_, 0, 1,
        [&](std::size_t i, std::size_t n) {
          if (UseSSE2)
            BilinearInsideSse(data_, w_, xs + i, ys + i, n, out + i);
          else
            BilinearInsidePlain(data_, w_, xs + i, ys + i, n, out + i);
        },
        [&](std::size_t i) { out[i] = SampleAt<MethodLinear>(v, xs[i], ys[i]); });
    return;
  }
  // The shortcut is built for taps -1..2 and needs room for a whole 4 x 4 window, hence the tests
  // on taps and size. In a plane 4 wide, whole windows exist for x from 1 to below 2.
  if (InterpolationMethod == MethodBicubic && KernelFirstTap == -1 && KernelLastTap == 2 && w_ >= 4 && h_ >= 4) {
    // Runs of positions whose 4 x 4 window lies inside the plane skip the clipping: the
    // same table entries and the same window sum as SampleAt gives them.
    const TPackedBicubic bicubic;
    const auto &packed = bicubic.Taps;
    SampleInRuns(
        xs, ys, count, w_, h_, 1, 2,
        [&](std::size_t i, std::size_t n) {
          if (UseSSE)
            BicubicInsideSse(data_, w_, packed, xs + i, ys + i, n, out + i);
          else
            BicubicInsidePlain(data_, w_, packed, xs + i, ys + i, n, out + i);
        },
        [&](std::size_t i) { out[i] = SampleAt<MethodBicubic>(v, xs[i], ys[i]); });
    return;
  }
  if (InterpolationMethod == MethodLanczos3 && KernelFirstTap == -2 && KernelLastTap == 3 && w_ >= 6 && h_ >= 6) {
    // The same for the 6 x 6 window of Lanczos3.
    const float *table = KernelTable[MethodLanczos3].data();
    // Rows mean the same as in TPackedBicubic, but the columns start at 500 because the first tap
    // is -2: 800 - 200 - 100 = 500.
    alignas(16) float packed[101][8];
    for (int i = 0; i <= 100; ++i) {
      for (int k = 0; k < 6; ++k)
        packed[i][k] = table[500 + i + 100 * k];
      // The two spare places are zeroed so that a reader taking eight floats at a time meets no
      // stray weight.
      packed[i][6] = packed[i][7] = 0.0f;
    }
    SampleInRuns(
        xs, ys, count, w_, h_, 2, 3,
        [&](std::size_t i, std::size_t n) {
          if (UseSSE)
            Lanczos3InsideSse(data_, w_, packed, xs + i, ys + i, n, out + i);
          else
            Lanczos3InsidePlain(data_, w_, packed, xs + i, ys + i, n, out + i);
        },
        [&](std::size_t i) { out[i] = SampleAt<MethodLanczos3>(v, xs[i], ys[i]); });
    return;
  }
  // The method is chosen once for the whole run.
  WithSampler([&](auto sample) {
    for (std::size_t i = 0; i < count; ++i)
      out[i] = sample(v, xs[i], ys[i]);
  });
}

bool TColourSampler::Bind(int slot) {
  bool all = true;
  for (int p = 0; p < 3; ++p) {
    // Bind stands left of && so that it runs for the remaining planes even after one has failed.
    // The methods that work plane by plane can then still use those.
    all = planes_[p].Bind(slot, p + 1) && all;
  }
  return all;
}

void TColourSampler::Sample(float x, float y, float (&out)[3]) const {
  PlaneView views[3];
  bool ok[3];
  for (int p = 0; p < 3; ++p) {
    views[p] = PlaneView{planes_[p].data_, planes_[p].w_, planes_[p].h_};
    ok[p] = planes_[p].ok_;
  }
  SampleViews(views, ok, x, y, out);
}

// Uses the no-halo method whatever the current method is. Negative positions are moved to the edge
// here, since NoHaloSample does not do so itself.
float SampleNoHalo(int slot, int plane, float x, float y) {
  PlaneView v;
  if (!GetPlaneView(slot, plane, v))
    return NoData;
  return NoHaloSample(v, x < 0.0f ? 0.0f : x, y < 0.0f ? 0.0f : y);
}

namespace {
// SamplePixelThreadSafe on a plane already checked.
float ThreadSafeAt(const PlaneView &v, float &weight, float x, float y) {
  // Returns an undivided sum with its weight, so that a caller can divide later or combine
  // samples. Unlike SampleAt it refuses negative positions and is content with a weight above 0.1.
  // On refusal the pair is NoData and 0, and that NoData must not be added to a sum.
  weight = 0.0f;
  int ix, iy;
  float fx, fy;
  if (!SplitPosition(v, x, y, ix, iy, fx, fy))
    return NoData;
  const int method = InterpolationMethod;
  float sum = 0.0f;
  float w = 0.0f;
  if (method == MethodLinear || method == MethodNoHalo) {
    double dw = 0.0;
    const double ds = BilinearSum(v, ix, iy, fx, fy, dw);
    w = static_cast<float>(dw);
    if (method == MethodLinear)
      sum = static_cast<float>(ds);
    else if (w > ThreadWeightLimit) {
      // The no-halo value is already finished, so it is multiplied by the bilinear weight to fit
      // the sum and weight form: value 200 at weight 0.5 is returned as 100 and 0.5.
      const float value = NoHaloSample(v, x, y);
      if (!IsValid(value))
        return NoData;
      sum = value * w;
    }
  } else if (method == MethodNeuro) {
    // The neural sampler reports no weight of its own. The cubic window of kernel 1 over the same
    // 4 x 4 pixels supplies one, and its sum is thrown away.
    WindowWeights win;
    if (MakeWindow(v, 1, -1, 2, ix, iy, fx, fy, win))
      (void)WindowSum(v, win, w);
    if (w > ThreadWeightLimit) {
      const float value = NeuralSample(v, ix, iy, fx, fy);
      if (!IsValid(value))
        return NoData;
      sum = value * w;
    }
  } else {
    sum = KernelSum(v, method, ix, iy, fx, fy, w);
  }
  if (!(w > ThreadWeightLimit))
    return NoData;
  weight = w;
  return sum;
}
} // namespace

// weight is cleared first, so that an unusable slot or plane reports zero weight as well.
float SamplePixelThreadSafe(int slot, int plane, float &weight, float x, float y) {
  weight = 0.0f;
  PlaneView v;
  if (!GetPlaneView(slot, plane, v))
    return NoData;
  return ThreadSafeAt(v, weight, x, y);
}

// Bulk form of SamplePixelThreadSafe with undivided sums. Positions left of or above the plane are
// refused with NoData and weight 0, whereas SampleMany moves them to the edge.
void TPixelSampler::SampleWeightedMany(const float *xs, const float *ys, std::size_t count, float *sums,
                                       float *weights) const {
  if (!ok_) {
    std::fill(sums, sums + count, NoData);
    std::fill(weights, weights + count, 0.0f);
    return;
  }
  const PlaneView v{data_, w_, h_};
  if (InterpolationMethod == MethodBicubic && KernelFirstTap == -1 && KernelLastTap == 2 && w_ >= 4 && h_ >= 4) {
    // As in SampleMany: whole windows skip the clipping; the sums are not divided.
    const TPackedBicubic bicubic;
    const auto &packed = bicubic.Taps;
    SampleInRuns(
        xs, ys, count, w_, h_, 1, 2,
        [&](std::size_t i, std::size_t n) {
          if (UseSSE)
            BicubicWeightedInsideSse(data_, w_, packed, xs + i, ys + i, n, sums + i, weights + i);
          else
            BicubicWeightedInsidePlain(data_, w_, packed, xs + i, ys + i, n, sums + i, weights + i);
        },
        [&](std::size_t i) { sums[i] = ThreadSafeAt(v, weights[i], xs[i], ys[i]); });
    return;
  }
  for (std::size_t i = 0; i < count; ++i)
    sums[i] = ThreadSafeAt(v, weights[i], xs[i], ys[i]);
}

// The three values are complete before the first write, so source and destination may be the same
// slot. An unusable source writes NoData, and a destination plane too short for dstIndex is passed
// over.
void SampleColorPixel(int srcSlot, int dstSlot, int dstIndex, float x, float y) {
  if (!IsSlotNumber(dstSlot) || dstIndex < 0)
    return;
  TColourSampler sampler;
  sampler.Bind(srcSlot);
  float values[3];
  sampler.Sample(x, y, values);
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  for (int p = 1; p <= 3; ++p) {
    Plane &plane = dst.Planes[static_cast<std::size_t>(p)];
    if (static_cast<std::size_t>(dstIndex) < plane.size())
      plane[static_cast<std::size_t>(dstIndex)] = values[p - 1];
  }
}

// Works out position and weights of a one-dimensional sample without touching pixels, so the
// result can be applied to several lines of equal length. Count stays 0 when the position is
// refused or no tap falls inside.
void MakeLineTaps(int count, float t, int kernel, int firstTap, int lastTap, TLineTaps &taps) {
  taps.First = 0;
  taps.Count = 0;
  if (count <= 0 || !(t < static_cast<float>(count)))
    return; // also NaN
  t = t < 0.0f ? 0.0f : t;
  const int it = std::min(static_cast<int>(t), count - 1);
  const float ft = t - static_cast<float>(it);
  kernel = ClampKernel(kernel);
  int first = firstTap, last = lastTap;
  // For count = 10, t = 0.25 and taps -1..2 the window is clipped to 0..2, and the weights are
  // those at offsets -0.25, 0.75 and 1.75.
  ClipWindow(it, count, first, last);
  if (last < first)
    return;
  const int index = TableIndex(static_cast<float>(first) - ft);
  taps.First = it + first;
  taps.Count = last - first + 1;
  for (int k = 0; k < taps.Count; ++k)
    taps.Weights[k] = TableWeight(kernel, index + 100L * k);
}

// Missing values are left out of both sum and weight. A limit of zero or more also keeps the
// division away from a zero weight.
float WeightedLineMean(const float *values, std::size_t step, const float *weights, int count, float limit) {
  double sum = 0.0, weight = 0.0;
  for (int k = 0; k < count; ++k) {
    const float value = values[static_cast<std::size_t>(k) * step];
    if (IsValid(value)) {
      const double w = weights[k];
      sum += w * value;
      weight += w;
    }
  }
  return weight > limit ? static_cast<float>(sum / weight) : NoData;
}

namespace {
// One-dimensional kernel sampler of the current method over count values step apart.
float SampleLine(const float *line, int count, std::size_t step, float t) {
  TLineTaps taps;
  // NoHalo has no one-dimensional form, so method numbers above 4 take kernel 0, the triangle.
  MakeLineTaps(count, t, InterpolationMethod > 4 ? 0 : InterpolationMethod, KernelFirstTap, KernelLastTap, taps);
  if (taps.Count == 0)
    return NoData;
  return WeightedLineMean(line + static_cast<std::size_t>(taps.First) * step, step, taps.Weights, taps.Count,
                          LineWeightLimit);
}
} // namespace

// weights must have room for MaxLineTaps values. A result of 0 means that the position was refused
// or has no tap inside; start is then 0.
int LineTaps(int count, float t, int &start, float *weights) {
  TLineTaps taps;
  MakeLineTaps(count, t, InterpolationMethod > 4 ? 0 : InterpolationMethod, KernelFirstTap, KernelLastTap, taps);
  start = taps.First;
  const int n = std::min(taps.Count, MaxLineTaps);
  std::copy(taps.Weights, taps.Weights + n, weights);
  return n;
}

float SampleAlongLine(const float *line, int count, std::size_t step, float t) {
  return SampleLine(line, count, step, t);
}

float SampleAlongRow(int slot, int plane, int row, float x) {
  PlaneView v;
  if (!GetPlaneView(slot, plane, v) || row < 0 || row >= v.h)
    return NoData;
  return SampleLine(v.data + static_cast<std::size_t>(row) * static_cast<std::size_t>(v.w), v.w, 1, x);
}

float SampleAlongColumn(int slot, int plane, int column, float y) {
  PlaneView v;
  if (!GetPlaneView(slot, plane, v) || column < 0 || column >= v.w)
    return NoData;
  // Stepping by one row width walks down the column, so the same routine serves both directions.
  return SampleLine(v.data + column, v.h, static_cast<std::size_t>(v.w), y);
}

float SampleAlongRowLinear(int slot, int plane, int row, float x) {
  PlaneView v;
  if (!GetPlaneView(slot, plane, v) || row < 0 || row >= v.h || !(x < static_cast<float>(v.w)))
    return NoData;
  // Here a position left of the first pixel still draws on it with weight fx.
  if (!(x > -1.0f))
    return NoData;
  // Uses floor rather than truncation because x may lie between -1 and 0. At x = -0.25, ix is -1
  // and fx 0.75, enough to return the first pixel; at x = -0.8 its weight of 0.2 is below the
  // limit and the result is NoData.
  const int ix = static_cast<int>(std::floor(x));
  const float fx = x - static_cast<float>(ix);
  const float *line = v.data + static_cast<std::size_t>(row) * static_cast<std::size_t>(v.w);
  double sum = 0.0, weight = 0.0;
  if (ix >= 0 && ix < v.w && IsValid(line[ix])) {
    sum += (1.0 - fx) * line[ix];
    weight += 1.0 - fx;
  }
  if (ix >= -1 && ix < v.w - 1 && IsValid(line[ix + 1])) {
    sum += static_cast<double>(fx) * line[ix + 1];
    weight += fx;
  }
  return weight > CentreWeightLimit ? static_cast<float>(sum / weight) : NoData;
}

// ---------------------------------------------------------------------------------------
// One-dimensional resampling

void ResampleRow(const double *src, int srcHigh, double *dst, int dstHigh, int kernel) {
  // srcHigh and dstHigh are highest indexes, not counts. The rows must not overlap, because output
  // is written while later values still read src.
  if (src == nullptr || dst == nullptr || srcHigh < 0 || dstHigh < 0)
    return;
  kernel = ClampKernel(kernel);
  const long n = srcHigh + 1L;
  const long m = dstHigh + 1L;
  // The ends of both rows coincide: 5 values to 3 give a step of 4 / 2 = 2 and positions 0, 2 and
  // 4. A single output value sits at position 0.
  const double step = m == 1 ? 0.0 : static_cast<double>(n - 1) / static_cast<double>(m - 1);
  const bool shrinking = m < n;
  const double stretch = static_cast<double>(m) / static_cast<double>(n); // offset scale when shrinking
  const int support = KernelSupport[static_cast<std::size_t>(kernel)];
  // When shrinking, the kernel is widened by n / m so that source values between the output
  // positions count too. Support 3 with 100 values to 50 gives lrint(6.4) = 6, thus taps -5..6.
  const long r = shrinking ? std::lrint(support * static_cast<double>(n) / static_cast<double>(m) + 0.4) : support;
  for (long i = 0; i < m; ++i) {
    const double p = static_cast<double>(i) * step;
    const long base = static_cast<long>(p);
    double sum = 0.0, weight = 0.0;
    // Without shrinking, the offset is rounded once and stepped by 100, as in MakeWindow. A
    // stretched offset has no whole step and is rounded tap by tap.
    const long firstIndex = KernelTableCentre + std::lrint((static_cast<double>(base + 1 - r) - p) * 100.0);
    for (long j = 1 - r; j <= r; ++j) {
      const long s = base + j;
      if (s < 0 || s >= n || !(src[s] > NoDataLimit))
        continue;
      // Taps whose stretched offset falls outside the table have no weight.
      const long index = shrinking ? KernelTableCentre + std::lrint((static_cast<double>(s) - p) * 100.0 * stretch)
                                   : firstIndex + 100 * (j - 1 + r);
      const double w = TableWeight(kernel, index);
      sum += w * src[s];
      weight += w;
    }
    // Dividing by the weight present keeps gaps and row ends from lowering the result; -1e11 marks
    // an output with too little weight.
    dst[i] = weight > ThreadWeightLimit ? sum / weight : -1e11;
  }
}

// ---------------------------------------------------------------------------------------
// Neural kernel

std::int16_t NeuralActivation(std::int32_t acc) {
  constexpr std::int64_t Limit = 32768000; // TanhTableLast x 16384
  constexpr std::int16_t Beyond = 13501;
  // Widened to 64 bits because negating the smallest 32-bit value would overflow.
  const std::int64_t a = acc;
  // The table covers one sign. A negative input is negated before the division, so the function is
  // exactly odd: 40000 truncates to entry 2, and -40000 gives the negative of that entry.
  if (a >= 0)
    return a <= Limit ? TanhTable16[static_cast<std::size_t>(a / TanhFixedOne)] : Beyond;
  return a >= -Limit ? static_cast<std::int16_t>(-TanhTable16[static_cast<std::size_t>(-a / TanhFixedOne)])
                     : static_cast<std::int16_t>(-Beyond);
}

// Makes the inputs independent of brightness and contrast: each is the pixel's difference from
// base in units of the rms difference, as fixed point. Missing pixels enter as 0. The rms is
// returned because InterpolateNeural needs it to scale the correction back.
float NeuralInputsPlain(const NeuralNeighbourhood &n, float base, float centreWeight, std::int16_t *q) {
  // Four partial sums of squares, element i in sum i mod 4, joined as (0 + 2) + (1 + 3):
  // the order of the vector twin.
  float residual[16];
  float partial[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int valid = 0;
  for (int i = 0; i < 16; ++i) {
    const float v = n.Pixels[i];
    const bool ok = v > NoDataLimit;
    residual[i] = ok ? v - base : 0.0f;
    partial[i & 3] += residual[i] * residual[i];
    valid += ok ? 1 : 0;
  }
  const float squares = (partial[0] + partial[2]) + (partial[1] + partial[3]);
  // centreWeight keeps the root above zero in a flat area: with 16 valid pixels and weight 1 it is
  // sqrt(1 / 16) = 0.25. It must be positive, which the limit in InterpolateNeural ensures.
  const float rms = std::sqrt((centreWeight + squares) / static_cast<float>(valid > 0 ? valid : 1));
  // One rms maps to 1638.4. A difference is at most sqrt(16) = 4 rms, about 6554, so finite pixels
  // do not reach the bounds below.
  const float scale = 1638.4f / rms;
  for (int i = 0; i < 16; ++i) {
    float t = residual[i] * scale;
    t = t > -16384.0f ? t : -16384.0f; // NaN goes to the lower bound, as with maxps
    t = t < 16384.0f ? t : 16384.0f;
    q[i] = static_cast<std::int16_t>(RoundHalfEvenSmall(t));
  }
  return rms;
}

std::int32_t NeuralOutputPlain(const std::int16_t *q) {
  // Unsigned sums wrap as the vector adds do; the fitted weights keep every sum far
  // inside 32 bits anyway.
  std::uint32_t out = 0;
  // One hidden layer: each unit sums input times weight, goes through NeuralActivation and enters
  // the output with its own weight. The total is fixed point and gets its scale in
  // InterpolateNeural.
  for (int j = 0; j < NeuralHidden; ++j) {
    std::uint32_t acc = 0;
    for (int k = 0; k < NeuralInputs; ++k)
      acc += static_cast<std::uint32_t>(static_cast<std::int32_t>(q[k]) * NeuralKernelHiddenWeights[j][k]);
    const std::int32_t h = NeuralActivation(static_cast<std::int32_t>(acc));
    out += static_cast<std::uint32_t>(h * static_cast<std::int32_t>(NeuralKernelOutputWeights[j]));
  }
  return static_cast<std::int32_t>(out);
}

// The network supplies just a correction to a bilinear base taken from the valid ones among the
// four nearest pixels. If their weight is too small there is no base, and value becomes NoData.
void InterpolateNeural(float &value, const NeuralNeighbourhood &n) {
  const float fx = n.Fx;
  const float fy = n.Fy;
  const float p5 = n.Pixels[5], p6 = n.Pixels[6], p9 = n.Pixels[9], p10 = n.Pixels[10];
  float top = 0.0f, topWeight = 0.0f, bottom = 0.0f, bottomWeight = 0.0f;
  if (IsValid(p5)) {
    top += (1.0f - fx) * p5;
    topWeight += 1.0f - fx;
  }
  if (IsValid(p6)) {
    top += fx * p6;
    topWeight += fx;
  }
  if (IsValid(p9)) {
    bottom += (1.0f - fx) * p9;
    bottomWeight += 1.0f - fx;
  }
  if (IsValid(p10)) {
    bottom += fx * p10;
    bottomWeight += fx;
  }
  const float weight = topWeight * (1.0f - fy) + bottomWeight * fy;
  if (!(weight > ThreadWeightLimit)) {
    value = NoData;
    return;
  }
  const float base = (top * (1.0f - fy) + bottom * fy) / weight;
  // Entries 0 to 15 take the pixels, 16 and 17 the fractions. The last six stay zero and so add
  // nothing to a unit's sum.
  alignas(16) std::int16_t q[24] = {};
  const float rms = UseSSE2 ? NeuralInputsSse(n, base, weight, q) : NeuralInputsPlain(n, base, weight, q);
  // Same factor as for the pixels: a fraction of 0.5 becomes round(819.2) = 819.
  const auto fraction = [](float f) {
    float t = 1638.4f * f;
    t = t > -16384.0f ? t : -16384.0f;
    t = t < 16384.0f ? t : 16384.0f;
    return static_cast<std::int16_t>(RoundHalfEvenSmall(t));
  };
  q[16] = fraction(fx);
  q[17] = fraction(fy);
  const std::int32_t out = UseMMX && UseSSE2 ? NeuralOutputSse(q) : NeuralOutputPlain(q);
  // An output of 67108864 is thus a correction of 0.5, half an rms.
  const float correction = static_cast<float>(out) * (1.0f / 134217728.0f); // 2^-27
  value = base + correction * rms;
}

// p must point at a window whose four columns lie inside the row; rows may differ from four. The
// order of the additions matters: changed here alone, results would depend on the UseSSE switch.
float Window4Plain(const float *p, int stride, int rows, const float *rowWeights, const float *colWeights,
                   float &weight) {
  // Lane c collects column c over the rows; lanes joined as (0 + 2) + (1 + 3), the order of
  // the vector twin.
  float sum[4] = {0, 0, 0, 0};
  float wsum[4] = {0, 0, 0, 0};
  for (int r = 0; r < rows; ++r) {
    const float *row = p + static_cast<std::ptrdiff_t>(r) * stride;
    for (int c = 0; c < 4; ++c) {
      const bool ok = row[c] > NoDataLimit;
      sum[c] += rowWeights[r] * (ok ? row[c] * colWeights[c] : 0.0f);
      wsum[c] += rowWeights[r] * (ok ? colWeights[c] : 0.0f);
    }
  }
  weight = (wsum[0] + wsum[2]) + (wsum[1] + wsum[3]);
  return (sum[0] + sum[2]) + (sum[1] + sum[3]);
}

void BilinearInsidePlain(const float *data, int w, const float *xs, const float *ys, std::size_t count, float *out) {
  // The height can be 0 because BilinearInside does not read it. The caller must pass positions
  // that have a right and a lower neighbour.
  const PlaneView v{data, w, 0};
  for (std::size_t i = 0; i < count; ++i) {
    const float x = xs[i], y = ys[i];
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    out[i] = BilinearInside(v, ix, iy, x - static_cast<float>(ix), y - static_cast<float>(iy));
  }
}

namespace {
// The weighted sum of the 4 x 4 window around an inside position; its weight sum in weight.
inline float BicubicWindowInside(const float *data, int w, const TPackedCubic *packed, float x, float y,
                                 float &weight) {
  // Needs one pixel before and two after the whole pixel on both axes, as the margins 1 and 2
  // given to SampleInRuns ensure. Truncation equals floor here since the position is not negative.
  const int ix = static_cast<int>(x);
  const int iy = static_cast<int>(y);
  const int cx = TableIndex(-1.0f - (x - static_cast<float>(ix)));
  const int cy = TableIndex(-1.0f - (y - static_cast<float>(iy)));
  const float *p =
      data + static_cast<std::size_t>(iy - 1) * static_cast<std::size_t>(w) + static_cast<std::size_t>(ix - 1);
  weight = 0.0f;
  // The columns run from 600, for a fraction that rounds to 1, up to 700 for fraction 0, so the
  // packed row is 0 to 100.
  return Window4Plain(p, w, 4, packed[cy - 600], packed[cx - 600], weight);
}
} // namespace

void BicubicInsidePlain(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                        std::size_t count, float *out) {
  for (std::size_t i = 0; i < count; ++i) {
    float weight;
    const float sum = BicubicWindowInside(data, w, packed, xs[i], ys[i], weight);
    out[i] = weight > CentreWeightLimit ? sum / weight : NoData;
  }
}

void BicubicWeightedInsidePlain(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                                std::size_t count, float *sums, float *weights) {
  for (std::size_t i = 0; i < count; ++i) {
    float weight;
    const float sum = BicubicWindowInside(data, w, packed, xs[i], ys[i], weight);
    // Follows ThreadSafeAt: the lower limit, an undivided sum, and NoData with weight 0 on
    // refusal.
    const bool enough = weight > ThreadWeightLimit;
    sums[i] = enough ? sum : NoData;
    weights[i] = enough ? weight : 0.0f;
  }
}

void Lanczos3InsidePlain(const float *data, int w, const TPackedLanczos *packed, const float *xs, const float *ys,
                         std::size_t count, float *out) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = xs[i], y = ys[i];
    const int ix = static_cast<int>(x);
    const int iy = static_cast<int>(y);
    // The first tap -2 puts the column between 500 and 600. Fraction 0.25 gives 800 - 225 = 575
    // and row 75.
    const float *cw = packed[TableIndex(-2.0f - (x - static_cast<float>(ix))) - 500];
    const float *rw = packed[TableIndex(-2.0f - (y - static_cast<float>(iy))) - 500];
    const float *p =
        data + static_cast<std::size_t>(iy - 2) * static_cast<std::size_t>(w) + static_cast<std::size_t>(ix - 2);
    // WindowSum's order. A missing pixel adds +0, which leaves a row sum as skipping it
    // does: the sums start at +0 and never become -0.
    float sum = 0.0f;
    float weight = 0.0f;
    for (int r = 0; r < 6; ++r) {
      const float *row = p + static_cast<std::size_t>(r) * static_cast<std::size_t>(w);
      float rowSum = 0.0f;
      float rowWeight = 0.0f;
      for (int c = 0; c < 6; ++c) {
        const bool ok = row[c] > NoDataLimit;
        rowSum += ok ? row[c] * cw[c] : 0.0f;
        rowWeight += ok ? cw[c] : 0.0f;
      }
      sum += rw[r] * rowSum;
      weight += rw[r] * rowWeight;
    }
    out[i] = weight > CentreWeightLimit ? sum / weight : NoData;
  }
}

void Window4ColorPlain(const float *const starts[3], int stride, int rows, const float *rowWeights,
                       const float *colWeights, float sums[3], float weights[3]) {
  for (int p = 0; p < 3; ++p)
    sums[p] = Window4Plain(starts[p], stride, rows, rowWeights, colWeights, weights[p]);
}

// ---------------------------------------------------------------------------------------
// Hole filling

namespace {

// Fills the holes of one plane. A hole is a missing target pixel that is present in the reference,
// or with fillAll any missing target pixel; the same plane in both roles without fillAll thus has
// no holes. Both planes must hold w x h values and outlive the object, which keeps plain pointers.
class HoleFiller {
public:
  HoleFiller(const float *reference, float *target, int w, int h, bool fillAll)
      : ref_(reference), t_(target), w_(w), h_(h), fillAll_(fillAll) {}

  std::int64_t CountHoles() const {
    std::int64_t n = 0;
    const std::size_t size = Size();
    for (std::size_t i = 0; i < size; ++i)
      n += IsHole(i) ? 1 : 0;
    return n;
  }

  // Fills the plane; returns false when stopped. filled counts the pixels written.
  template <class Progress> bool Run(std::int64_t &filled, Progress &&progress) {
    const std::size_t size = Size();
    std::size_t seed = 0;
    // A FillHole call that completes has written at least one hole pixel, so the loop ends. A hole
    // not filled in one go is found again from the same seed.
    while (true) {
      while (seed < size && !IsHole(seed))
        ++seed;
      if (seed >= size)
        return true;
      if (AbortRequested)
        return false;
      // Pixels before the seed are no holes and writing never makes one, so the scan
      // goes on from the seed.
      if (!FillHole(seed, filled, progress))
        return false;
    }
  }

private:
  const float *ref_;
  float *t_;
  int w_, h_;
  bool fillAll_;
  // The start must not be zero, because xorshift would then yield zeros for good.
  std::uint64_t random_ = 0x9E3779B97F4A7C15ull;

  std::size_t Size() const { return static_cast<std::size_t>(w_) * static_cast<std::size_t>(h_); }
  // Reads the target as it is now, so a pixel stops being a hole as soon as it gets a valid value.
  // Grow relies on this to avoid filling a pixel twice.
  bool IsHole(std::size_t i) const { return !IsValid(t_[i]) && (fillAll_ || IsValid(ref_[i])); }
  bool IsHole(int x, int y) const { return x >= 0 && y >= 0 && x < w_ && y < h_ && IsHole(Index(x, y)); }
  std::size_t Index(int x, int y) const { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w_) + x; }

  std::uint64_t NextRandom() {
    // xorshift64*: fixed seed per plane, so a fill is repeatable.
    random_ ^= random_ >> 12;
    random_ ^= random_ << 25;
    random_ ^= random_ >> 27;
    return random_ * 0x2545F4914F6CDD1Dull;
  }

  struct Pos {
    int x, y;
  };

  static constexpr int DirX[4] = {1, 0, -1, 0}; // right, down, left, up
  static constexpr int DirY[4] = {0, 1, 0, -1};
  // Bounds the walk and its memory for very long outlines. What the path leaves out is reached by
  // Grow or by a later seed.
  static constexpr std::size_t TraceLimit = 20001;

  // Outline of the hole that begins at the seed, walked with the non-hole pixels on the
  // left hand.
  std::vector<Pos> Trace(std::size_t seed) const {
    std::size_t start = seed;
    // The seed is the first hole in reading order, so the place above it is no hole. Heading right
    // puts that place on the left hand.
    int dir = 0;
    if (seed == 0) {
      // A hole in the top-left corner has no wall above it to follow: start from the
      // pixel just before the first non-hole pixel, walking left.
      const std::size_t size = Size();
      std::size_t first = 0;
      while (first < size && IsHole(first))
        ++first;
      // first is at least 1, since pixel 0 is a hole. If the whole plane is one hole, the walk
      // starts at the last pixel.
      start = first - 1;
      dir = 2;
    }
    const Pos origin{static_cast<int>(start % static_cast<std::size_t>(w_)),
                     static_cast<int>(start / static_cast<std::size_t>(w_))};
    std::vector<Pos> path;
    Pos at = origin;
    while (path.size() < TraceLimit) {
      path.push_back(at);
      // Turns left first, then tries straight on, right and back, which makes the walk hug the
      // wall. When heading right the order is up, right, down, left.
      dir = (dir + 3) & 3;
      bool moved = false;
      for (int tries = 0; tries < 4; ++tries, dir = (dir + 1) & 3) {
        const int nx = at.x + DirX[dir];
        const int ny = at.y + DirY[dir];
        if (IsHole(nx, ny)) {
          at = {nx, ny};
          moved = true;
          break;
        }
      }
      // A lone pixel cannot move and gives a path of one. Passages one pixel wide can put a pixel
      // on the path twice.
      if (!moved || (at.x == origin.x && at.y == origin.y))
        break;
    }
    return path;
  }

  template <class Progress> bool FillHole(std::size_t seed, std::int64_t &filled, Progress &&progress) {
    std::vector<Pos> path = Trace(seed);
    // Rim: the mean of the valid 4-neighbours, leaving out the pixel written just before
    // so that values are not dragged along the outline.
    std::vector<Pos> front;
    front.reserve(path.size());
    bool wroteBefore = false;
    Pos last{-1, -1};
    for (const Pos &p : path) {
      double sum = 0.0;
      int count = 0;
      const Pos nb[4] = {{p.x - 1, p.y}, {p.x + 1, p.y}, {p.x, p.y - 1}, {p.x, p.y + 1}};
      for (const Pos &q : nb) {
        if (q.x < 0 || q.y < 0 || q.x >= w_ || q.y >= h_)
          continue;
        if (wroteBefore && q.x == last.x && q.y == last.y)
          continue;
        const float value = t_[Index(q.x, q.y)];
        if (IsValid(value)) {
          sum += value;
          ++count;
        }
      }
      // Happens when no neighbour is valid or the sole valid one was written just before. Grow can
      // still reach such a pixel from the rest of the rim.
      if (count == 0)
        continue;
      float &target = t_[Index(p.x, p.y)];
      // A pixel met twice on the path is computed again but counted once.
      if (!IsValid(target))
        ++filled;
      target = static_cast<float>(sum / count);
      front.push_back(p);
      wroteBefore = true;
      last = p;
    }
    if (front.empty()) {
      // Nothing to grow from yet: a zero lets the scan move on.
      const Pos &p = path.back();
      // Under fillAll a plane without a single valid pixel begins this way and ends up all zero,
      // as the following calls spread this value.
      float &target = t_[Index(p.x, p.y)];
      if (!IsValid(target))
        ++filled;
      target = 0.0f;
      return true;
    }
    return Grow(std::move(front), filled, progress);
  }

  // Moves the front into the hole one layer at a time over 4-neighbours. New values come from the
  // previous layer alone; they are collected in next, so pixels of one layer do not feed each
  // other.
  template <class Progress> bool Grow(std::vector<Pos> front, std::int64_t &filled, Progress &&progress) {
    std::vector<Pos> next;
    int generation = 1;
    long step = 1;
    while (!front.empty()) {
      const std::size_t frontSize = front.size();
      // Longest stride through the front: one of fewer than 15 pixels is read in full, one of 300
      // with strides of up to 21.
      const long limit = static_cast<long>(frontSize / 15 + 1);
      next.clear();
      for (std::size_t f = 0; f < frontSize; ++f) {
        const Pos p = front[f];
        const Pos nb[4] = {{p.x, p.y - 1}, {p.x - 1, p.y}, {p.x, p.y + 1}, {p.x + 1, p.y}};
        for (const Pos &q : nb) {
          if (!IsHole(q.x, q.y))
            continue;
          // Starts at a random place within the last stride, so that neighbouring pixels draw on
          // different parts of the front. step is at least 1, which keeps the modulo defined.
          std::size_t k = static_cast<std::size_t>(NextRandom() % static_cast<std::uint64_t>(step));
          if (k >= frontSize)
            k = 0;
          double sum = 0.0, weight = 0.0;
          while (k < frontSize) {
            const Pos &s = front[k];
            const double ddx = s.x - q.x;
            const double ddy = s.y - q.y;
            const double d = ddx * ddx + ddy * ddy;
            // d is the squared distance. In generation 1 a front pixel at distance 1 weighs 1 /
            // (0.2 + 1.02) = 0.82, one at distance 5 weighs 1 / (5 + 5.004) = 0.10. The generation
            // term lowers the weight of near pixels more than that of far ones.
            const double u = std::sqrt(0.04 * generation + d);
            const float value = t_[Index(s.x, s.y)];
            if (IsValid(value)) {
              const double wk = 1.0 / (0.2 * d + u);
              sum += wk * value;
              weight += wk;
            }
            // The stride grows with distance, so far parts of the front are read sparsely: u = 1
            // gives lrint(1.67) = 2 and u = 21 gives 5, unless limit is smaller.
            step = std::min(std::lrint((u + 9.0) * 0.1666666), limit);
            step = std::max(step, 1L);
            k += static_cast<std::size_t>(step);
          }
          float &target = t_[Index(q.x, q.y)];
          if (weight > 0.0) {
            target = static_cast<float>(sum / weight);
            ++filled;
            next.push_back(q);
          } else if (!IsValid(target)) {
            // Not added to next, so this zero is no source for the following layer.
            target = 0.0f;
            ++filled;
          }
        }
      }
      front.swap(next);
      ++generation;
      progress(filled);
      // A stop takes effect between layers: what was written stays, and the remaining pixels are
      // still holes.
      if (AbortRequested)
        return false;
    }
    return true;
  }
};

} // namespace

// false means that the two slots do not fit together; a stop or a lack of memory still returns
// true. The sizes of all planes are checked before the first write.
bool InterpolateMissingPixels(int referenceSlot, int targetSlot, bool fillAll, bool showProgress) {
  if (!IsSlotNumber(referenceSlot) || !IsSlotNumber(targetSlot))
    return false;
  const FIT &ref = SlotImage[static_cast<std::size_t>(referenceSlot)];
  FIT &target = SlotImage[static_cast<std::size_t>(targetSlot)];
  const int planes = ref.PlaneCount;
  if (ref.Width != target.Width || ref.Height != target.Height || planes != target.PlaneCount || planes < 1 ||
      planes > 3 || ref.Width <= 0 || ref.Height <= 0)
    return false;
  const std::uint64_t size = static_cast<std::uint64_t>(ref.Width) * static_cast<std::uint64_t>(ref.Height);
  for (int p = 1; p <= planes; ++p)
    if (ref.Planes[static_cast<std::size_t>(p)].size() < size ||
        target.Planes[static_cast<std::size_t>(p)].size() < size)
      return false;

  bool done = true;
  try {
    // The holes of all planes are counted first, so the percentage covers the whole image: 50 of
    // 200 is shown as 25.
    std::int64_t holes = 0;
    for (int p = 1; p <= planes; ++p)
      holes += HoleFiller(ref.Planes[static_cast<std::size_t>(p)].data(),
                          target.Planes[static_cast<std::size_t>(p)].data(), ref.Width, ref.Height, fillAll)
                   .CountHoles();
    std::int64_t filled = 0;
    for (int p = 1; p <= planes && done; ++p) {
      const int shownPlane = planes == 1 ? 0 : p;
      auto progress = [&](std::int64_t n) {
        if (showProgress && holes > 0)
          ShowChannelProgress(targetSlot, shownPlane, static_cast<int>(std::min<std::int64_t>(100, n * 100 / holes)),
                              "Interpolation");
      };
      // A new object for each plane restarts the random sequence, so a plane's result does not
      // depend on the planes before it.
      HoleFiller filler(ref.Planes[static_cast<std::size_t>(p)].data(),
                        target.Planes[static_cast<std::size_t>(p)].data(), ref.Width, ref.Height, fillAll);
      done = filler.Run(filled, progress);
    }
  } catch (const std::bad_alloc &) {
    // What was filled stays filled; the rest keeps its holes.
  }
  if (showProgress)
    ShowChannelProgress(targetSlot, -1, 0, "");
  return true;
}

// Returns the end of the run that begins at first, or first itself if that position is not inside.
// left is the lower bound for x and y alike, and NaN ends the run because it fails the
// comparisons.
std::size_t WithinRunEndPlain(const float *xs, const float *ys, std::size_t first, std::size_t count, float left,
                              float right, float bottom) {
  std::size_t i = first;
  while (i < count && xs[i] >= left && ys[i] >= left && xs[i] < right && ys[i] < bottom)
    ++i;
  return i;
}

} // namespace quenlith
