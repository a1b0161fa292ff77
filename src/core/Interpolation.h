#pragma once
// Reading images at non-integer positions. One program-wide interpolation method (0..5)
// chosen with SetInterpolationMethod and read by every sampler; kernels tabulated at
// 0.01 pixel; samplers for one plane, for three planes at once, along a row or column;
// one-dimensional resampling of a row of doubles; a 16-bit fixed-point neural kernel;
// and the filling of no-data holes from their surroundings.
//
// Positions are in source pixels, (0, 0) the centre of the top-left pixel. Invalid
// neighbours take no part; a position with too little valid support, a position past the
// last column or row (trunc(x) >= Width) and a NaN or infinite position give NoData.
#include "core/NoData.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace quenlith {

// ---- Method and kernels ----
inline constexpr int MethodLinear = 0;
inline constexpr int MethodNeuro = 1;
inline constexpr int MethodBicubic = 2;
inline constexpr int MethodDSinc = 3;
inline constexpr int MethodLanczos3 = 4;
inline constexpr int MethodNoHalo = 5;
inline constexpr int MethodCount = 6;
// The names of the method lists in the dialogs, index = method.
extern const std::array<const char *, MethodCount> InterpolationMethodNames;

extern int InterpolationMethod; // 0..5
extern int KernelFirstTap;      // tap window of the current method, relative to trunc(x)
extern int KernelLastTap;

inline constexpr int KernelCount = 5;
inline constexpr int KernelTableCentre = 800; // index of offset 0
inline constexpr int KernelTableSize = 1602;  // offsets -8.00 .. +8.01 in steps of 0.01
extern std::array<std::array<float, KernelTableSize>, KernelCount> KernelTable;
// Half-width of each kernel for one-dimensional resampling.
inline constexpr std::array<int, KernelCount> KernelSupport{1, 2, 2, 8, 3};

// Kernel k at |x|: 0 linear; 1 and 2 cubic convolution (a = -0.375, -0.8); 3 sinc windowed
// by sinc with L = 8; 4 and above the same with L = 3. Negative kernels count as linear.
float KernelWeight(int kernel, float x);
// Fills KernelTable (done once at start-up automatically; idempotent).
void BuildKernelTable();

// InterpolationMethod := method clamped to 0..5, then SetKernelSupport.
void SetInterpolationMethod(int method);
// Tap window of a method: 0..1 linear, -1..2 neural and bicubic, -7..8 dSinc, -2..3
// Lanczos3, 0..1 for NoHalo and anything else.
void SetKernelSupport(int method);

// Restores the interpolation method in force at construction on every exit path.
class InterpolationMethodGuard {
public:
  InterpolationMethodGuard() : saved_(InterpolationMethod) {}
  explicit InterpolationMethodGuard(int method) : saved_(InterpolationMethod) { SetInterpolationMethod(method); }
  ~InterpolationMethodGuard() { SetInterpolationMethod(saved_); }
  InterpolationMethodGuard(const InterpolationMethodGuard &) = delete;
  InterpolationMethodGuard &operator=(const InterpolationMethodGuard &) = delete;

private:
  int saved_;
};

// ---- Samplers (user-interface thread) ----
// A negative x or y is taken as 0. Result NoData when the valid weight is 0.3 or less.
float SamplePixel(int slot, int plane, float x, float y);
// Writes element dstIndex of dst's planes 1..3; one weight set for the three planes.
void SampleColorPixel(int srcSlot, int dstSlot, int dstIndex, float x, float y);
// One-dimensional kernel of the current method (above 4: linear) along a row or column.
float SampleAlongRow(int slot, int plane, int row, float x);
float SampleAlongColumn(int slot, int plane, int column, float y);
float SampleAlongRowLinear(int slot, int plane, int row, float x);

// The taps behind SampleAlongRow and SampleAlongColumn, for loops that read many lines at
// the same positions: a position's taps are made once and applied to every line.
struct TLineTaps {
  int First = 0; // index of the first tap on the line
  int Count = 0; // 0: the position is off the line (the sample is NoData)
  float Weights[16];
};
// Taps of kernel (0..4) over the window firstTap..lastTap around trunc(t), clipped to a line
// of count values; a negative t is taken as 0, t >= count (or NaN) gives no taps.
void MakeLineTaps(int count, float t, int kernel, int firstTap, int lastTap, TLineTaps &taps);
// Sum of weight x value over the valid ones of count values step apart, divided by their
// weight sum (both in double, in tap order); NoData unless the weight sum exceeds limit.
float WeightedLineMean(const float *values, std::size_t step, const float *weights, int count, float limit);
// The row and column samplers' limit of the valid weight sum.
inline constexpr float LineWeightLimit = 0.3f;
// The one-dimensional kernel on count values step apart (a row: step 1; a column: step
// Width), as SampleAlongRow and SampleAlongColumn read them. Re-entrant.
float SampleAlongLine(const float *line, int count, std::size_t step, float t);
// The taps that sampler reads at t: values start, start + 1, ... with these weights (as the
// sum takes them, invalid values left out). 0 taps where it gives NoData for any values.
inline constexpr int MaxLineTaps = 16;
int LineTaps(int count, float t, int &start, float *weights);
// Nohalo subdivision; near the border and beside no-data pixels the bilinear sample.
float SampleNoHalo(int slot, int plane, float x, float y);

// ---- Samplers for whole-image loops ----
// The checks of the slot and its planes are made once by Bind; Sample then gives what
// SamplePixel (one plane) or SampleColorPixel (three planes) give at the same position.
// Workers may sample in parallel while the slot, its planes and the method stay as they are.
class TPixelSampler {
public:
  // False when the plane does not hold Width x Height values (Sample then gives NoData).
  bool Bind(int slot, int plane);
  float Sample(float x, float y) const;
  // out[i] = Sample(xs[i], ys[i]) for count positions.
  void SampleMany(const float *xs, const float *ys, std::size_t count, float *out) const;
  // sums[i] and weights[i] as SamplePixelThreadSafe gives them at (xs[i], ys[i]): the
  // weighted sum (NoData) and the weight sum (0) for count positions.
  void SampleWeightedMany(const float *xs, const float *ys, std::size_t count, float *sums, float *weights) const;

private:
  friend class TColourSampler;
  const float *data_ = nullptr;
  int w_ = 0;
  int h_ = 0;
  bool ok_ = false;
};

class TColourSampler {
public:
  // False when any of planes 1..3 is not usable.
  bool Bind(int slot);
  void Sample(float x, float y, float (&out)[3]) const;

private:
  TPixelSampler planes_[3];
};

// ---- Worker threads ----
// As SamplePixel but returns the weighted sum without dividing and stores the weight sum
// in weight. Negative positions, positions outside the image and a weight sum of 0.1 or
// less give NoData and weight 0. Re-entrant: reads only the slot tables and the kernel
// tables.
float SamplePixelThreadSafe(int slot, int plane, float &weight, float x, float y);

// ---- One-dimensional resampling ----
// dst[0..dstHigh] from src[0..srcHigh] with the ends aligned. Values <= -1e9 take no part;
// a result with a weight of 0.1 or less is NoData. Shrinking widens the kernel by n/m;
// taps whose scaled offset leaves the kernel table get weight 0.
void ResampleRow(const double *src, int srcHigh, double *dst, int dstHigh, int kernel);

// ---- Neural kernel ----
// 4 x 4 neighbourhood, rows -1..2 of columns -1..2 around the base pixel, row-major,
// NoData where missing; Pixels[5], [6], [9], [10] are the central 2 x 2.
struct NeuralNeighbourhood {
  float Pixels[16];
  float Fx;
  float Fy;
};
inline constexpr int NeuralHidden = 11;
inline constexpr int NeuralInputs = 18;
extern const std::int16_t NeuralKernelHiddenWeights[NeuralHidden][NeuralInputs];
extern const std::int16_t NeuralKernelOutputWeights[NeuralHidden];
// value := bilinear base + network correction x rms; NoData when the central weight is
// 0.1 or less. Takes the vector twins when UseSSE2 is on; both give the same bits.
void InterpolateNeural(float &value, const NeuralNeighbourhood &n);

// The twins behind InterpolateNeural. Inputs: residuals scaled to 16-bit (q[0..17]);
// returns rms. Output: the sum of h_j x output weight_j before the division by 2^27.
float NeuralInputsPlain(const NeuralNeighbourhood &n, float base, float centreWeight, std::int16_t *q);
float NeuralInputsSse(const NeuralNeighbourhood &n, float base, float centreWeight, std::int16_t *q);
std::int32_t NeuralOutputPlain(const std::int16_t *q);
std::int32_t NeuralOutputSse(const std::int16_t *q);
// The activation of the hidden neurons for a 32-bit accumulator.
std::int16_t NeuralActivation(std::int32_t acc);

// The twins of the four-column window of methods 2..4 (one plane and three planes).
// rows rows of 4 pixels starting at p (row stride stride); weights per row and per column.
// Returns the weighted sum; weight receives the valid weight sum.
float Window4Plain(const float *p, int stride, int rows, const float *rowWeights, const float *colWeights,
                   float &weight);
float Window4Sse(const float *p, int stride, int rows, const float *rowWeights, const float *colWeights, float &weight);
void Window4ColorPlain(const float *const starts[3], int stride, int rows, const float *rowWeights,
                       const float *colWeights, float sums[3], float weights[3]);
void Window4ColorSse(const float *const starts[3], int stride, int rows, const float *rowWeights,
                     const float *colWeights, float sums[3], float weights[3]);

// The twins behind the bilinear SampleMany for count positions whose four neighbours lie
// inside a w-column plane (0 <= x < Width - 1, 0 <= y < Height - 1): out[i] as Sample gives it.
// The end of the run of positions from first on (first < count) that lie within
// left <= x < right, left <= y < bottom: the first position that does not, or count. The
// loops of SampleMany hand such runs to the kernels below.
std::size_t WithinRunEndPlain(const float *xs, const float *ys, std::size_t first, std::size_t count, float left,
                              float right, float bottom);
std::size_t WithinRunEndSse(const float *xs, const float *ys, std::size_t first, std::size_t count, float left,
                            float right, float bottom);

void BilinearInsidePlain(const float *data, int w, const float *xs, const float *ys, std::size_t count, float *out);
void BilinearInsideSse(const float *data, int w, const float *xs, const float *ys, std::size_t count, float *out);

// The twins behind the bicubic SampleMany for count positions whose whole 4 x 4 window
// lies inside a w-column plane (1 <= x < Width - 2, 1 <= y < Height - 2): out[i] as Sample
// gives it. packed[i] holds the four cubic weights at table entries 600 + i, + 100, + 200
// and + 300 (offsets -2 + i / 100 .. 1 + i / 100), i = 0..100.
using TPackedCubic = float[4];
void BicubicInsidePlain(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                        std::size_t count, float *out);
void BicubicInsideSse(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                      std::size_t count, float *out);
// The same windows undivided, as SamplePixelThreadSafe gives them: sums[i] the weighted sum
// and weights[i] the valid weight sum, NoData and 0 where that is 0.1 or less.
void BicubicWeightedInsidePlain(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                                std::size_t count, float *sums, float *weights);
void BicubicWeightedInsideSse(const float *data, int w, const TPackedCubic *packed, const float *xs, const float *ys,
                              std::size_t count, float *sums, float *weights);

// The same for Lanczos3 and positions whose 6 x 6 window lies inside (2 <= x < Width - 3,
// 2 <= y < Height - 3): packed[i] holds the six weights at table entries 500 + i, + 100,
// ..., + 500 (offsets -3 + i / 100 .. 2 + i / 100), i = 0..100, two zeros after them;
// packed is 16-byte aligned.
using TPackedLanczos = float[8];
void Lanczos3InsidePlain(const float *data, int w, const TPackedLanczos *packed, const float *xs, const float *ys,
                         std::size_t count, float *out);
void Lanczos3InsideSse(const float *data, int w, const TPackedLanczos *packed, const float *xs, const float *ys,
                       std::size_t count, float *out);

// ---- Hole filling ----
// Fills the no-data pixels of targetSlot (only those valid in referenceSlot unless fillAll)
// with values grown in from the valid pixels around them; reference and target may be the
// same slot. Polls AbortRequested; with showProgress reports "Interpolation" through
// ShowChannelProgress and hides the display at the end (plane -1). Returns false, changing
// nothing, when the slots differ in size or plane count or hold no proper planes.
bool InterpolateMissingPixels(int referenceSlot, int targetSlot, bool fillAll, bool showProgress);

} // namespace quenlith
