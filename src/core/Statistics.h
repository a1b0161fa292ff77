#pragma once
// Statistics over pixel data that skip no-data pixels (valid = above -1e9): extremes,
// means and shares, quantiles by sorting and by histogram, a robust noise estimate from
// neighbouring differences, an outlier-clipped mean for stacks, the spread of the
// difference of two images and the brightest box of a star cut-out. The array routines
// are re-entrant and safe in worker threads; the slot routines run on the UI thread.
// Vector paths are chosen by a useSse argument or UseSSE/UseSSE2 and have plain twins
// (declared at the end) that give the same result, except where a comment says the
// vector rule differs.
#include <array>
#include <cstddef>
#include <cstdint>

namespace quenlith {

struct TQuantileLevels {
  double LowLevel = 0;
  double HighLevel = 0;
  float RegionMin = 0;
  float RegionMax = 0;
};

// log10(n) for n = 1..4096 (entry 0 unused, 0); the clipping factors of SigmaClippedMean.
inline constexpr int Log10TableSize = 4096;
extern std::array<float, Log10TableSize + 1> Log10Table;
void BuildLog10Table();

// ---- Sorting and robust means of small sets ----

// Sorts values[lo..hi] ascending in place; NaN never makes it read outside lo..hi.
void QuickSortFloats(int lo, int hi, float *values);
// Sorts values[0..count-1] and interpolates at fraction (clamped to 0..1, NaN as 0);
// no values give NoData. Callers pass valid values only.
float Quantile(int count, float *values, float fraction);
// Quantile's value for values without NaN, found by selection instead of a full sort (for
// the many small quantiles of the star fit); reorders values.
float SelectQuantile(int count, float *values, float fraction);
// Sorts index[0..count-1] ascending by values[index[k]]; equal values keep their order,
// NaN sorts last. count <= 1 changes nothing.
void SortIndexByValues(int count, const float *values, std::int32_t *index);
// The mean without the largest and the smallest value (count >= 3); one value gives it,
// two give their mean, none gives NoData.
float MeanWithoutExtremes(int count, const float *values);
// The mean of a stack of values after removing the largest and then the smallest as
// outliers (when they lie beyond kappa sigma, kappa from Log10Table) and keeping the values
// within the final limit of the mean. Sums in double (a float sum of squares loses the
// variance of nearly equal samples at high levels), no validity test. count <= 0 or no
// value within the limit gives NoData; outVariance (may be null) receives the final
// variance and is left alone when count <= 2.
float SigmaClippedMean(int count, const float *values, float *outVariance);

// ---- Extremes, means and counts over a rectangle (height rows of width, rows stride apart) ----

// Values above MaxFloatValue are lowered to it in the array itself; min and max of the
// valid values; no valid value below MaxFloatValue gives min 0 and max 1.
void MinMaxFloats(float *values, int width, int height, int stride, float &min, float &max, bool useSse);
// The same, telling whether a valid value below MaxFloatValue was found.
bool MinMaxFloatsFound(float *values, int width, int height, int stride, float &min, float &max, bool useSse);
// Mean (summed in float over four interleaved partial sums) and count of the valid
// values; 0 and 0 when there are none.
void MeanOfFloats(const float *values, int width, int height, int stride, float &mean, std::int32_t &count,
                  bool useSse);
// The share in whole percent (rounded down) of the valid values that are greater than
// threshold; 0 when there is no valid value.
std::int32_t PercentAbove(const float *values, int count, float threshold);

// ---- Noise and differences ----

// Noise of a row of samples from the squared differences of valid neighbours, with
// outliers rejected iteratively (limit 4.5 times the running mean). Fewer than six samples
// give sqrt(1/1.0001)/1.1. The vector path differs on purpose: it uses only the first
// 4 * ((count - 2) div 4) pairs, takes a pair when both values are >= -1e9 and keeps a
// squared difference equal to the limit.
float EstimateNoise(const float *values, int count, bool useSse);
// The plain rule of EstimateNoise over every second element of a slot plane in storage
// order; both paths give the same result. A missing slot or plane gives the neutral
// value of too few samples.
float EstimatePlaneNoise(int slot, int plane);
// Standard deviation of B - A over the common size of two slots, rows and columns border ..
// size - border - 1 (no validity test); plane 1 when slotB is grey, else the brightness
// plane of slotA. 0 when no pixel is visited; a negative border counts as 0.
double RmsDifference(int slotA, int slotB, int border);

// ---- Histogram quantiles of a slot plane ----

// Levels at percentLow and percentHigh (0..100) of the valid values of a rectangle of a
// slot plane from one 65536-bin histogram pass. Writes nothing for a free slot or an
// empty plane; a plane above PlaneCount means plane 1; the rectangle is clamped to the
// image. Bins take trunc((v - min) * scale); the SSE2 path (UseSSE2) rounds to nearest
// and parks invalid values in bin 65535, which the search never reaches.
void RegionQuantiles(int slot, int plane, int x0, int x1, int y0, int y1, float percentLow, float percentHigh,
                     TQuantileLevels &levels);
// RegionQuantiles over the whole of a plane of Width x Height values from bins counted
// ahead with the plane's extremes min..max (scale QuantileScaleFor) by the rule of the
// SSE2 or plain path (see PlaneScan).
void PlaneQuantilesFromBins(int slot, int plane, const std::uint32_t *bins, std::int64_t total, float min, float max,
                            float percentLow, float percentHigh, TQuantileLevels &levels);
// The bins per unit of RegionQuantiles for extremes min..max.
float QuantileScaleFor(float min, float max);

// ---- Star cut-outs ----

// A plane or cut-out as the box search sees it: Width x Height pixels, rows Stride apart.
struct TPlaneView {
  const float *Data = nullptr;
  int Width = 0;
  int Height = 0;
  int Stride = 0;
};

// The (2 radius + 1)^2 box of highest mean over box centres in the area of areaWidth x
// areaHeight pixels whose first pixel is (areaX, areaY) of the plane. Boxes reach radius
// pixels beyond the area; pixels outside the plane (or an unusable view) count as not
// valid, so no margin is needed. A box without valid pixels does not score. x, y receive
// the best centre within the area (column, row), best its mean; when nothing scores they
// are the area centre (width div 2, height div 2) and -1e9. Plain scan: every box wholly
// inside the area, first of equal boxes wins (a 1 x 1 area scores its single box).
// Spiral: rings around the centre, stopping when a ring's best plus a noise allowance
// falls below the best so far.
void FindBrightestBox(const TPlaneView &plane, int areaX, int areaY, int areaWidth, int areaHeight, int radius, int &x,
                      int &y, float &best, bool spiral);

// ---- Twins of the vector paths (tests and benchmarks compare them) ----

// Extremes over a rectangle with the clamping write-back; row kernels below.
bool MinMaxFloatsPlain(float *values, int width, int height, int stride, float &min, float &max);
bool MinMaxFloatsSse(float *values, int width, int height, int stride, float &min, float &max);
void MinMaxRowPlain(float *values, std::size_t count, float &lo, float &hi);
void MinMaxRowSse(float *values, std::size_t count, float &lo, float &hi);

// Four interleaved float partial sums (element i goes to Sum[i & 3]) and the count.
struct TLaneSums {
  float Sum[4] = {0, 0, 0, 0};
  std::int64_t Count = 0;
};
void MeanRowPlain(const float *values, std::size_t count, TLaneSums &acc);
void MeanRowSse(const float *values, std::size_t count, TLaneSums &acc);

// Squared neighbour differences for the noise estimates: pair i is (values[i * step],
// values[(i + 1) * step]), d = a - b in float, d^2 in double summed into Sum[i & 3].
enum class TPairRule {
  Plain,  // both values > -1e9; d^2 < limit
  Vector, // both values >= -1e9; d^2 <= limit
};
struct TPairSums {
  double Sum[4] = {0, 0, 0, 0};
  std::int64_t Count = 0;
};
void NoisePairsPlain(const float *values, std::size_t pairs, int step, TPairRule rule, bool useLimit, double limit,
                     TPairSums &acc);
void NoisePairsSse(const float *values, std::size_t pairs, int step, TPairRule rule, bool useLimit, double limit,
                   TPairSums &acc);
// The noise estimate over `samples` samples values[0], values[step], ... with the kernel
// of the given path; the Vector rule also limits the pairs to whole groups of four.
float EstimateNoiseRule(const float *values, std::int64_t samples, int step, TPairRule rule, bool useSseKernel);

// d = b - a in float, summed (and squared) in double into lane i & 3.
struct TDiffSums {
  double Sum[4] = {0, 0, 0, 0};
  double SumSq[4] = {0, 0, 0, 0};
};
void DiffRowPlain(const float *a, const float *b, std::size_t count, TDiffSums &acc);
void DiffRowSse(const float *a, const float *b, std::size_t count, TDiffSums &acc);

// Histogram passes of RegionQuantiles; both return the number of valid values.
// Plain: bin trunc((v - min) * scale) of valid values. Sse: nearest integer, invalid
// values in bin 65535. Bin indices are clamped to 0..65000 either way.
inline constexpr int QuantileBins = 65536;
inline constexpr int QuantileTopBin = 65000;
std::int64_t RegionHistogramPlain(const float *origin, int width, int height, int stride, float min, float scale,
                                  std::uint32_t *bins);
std::int64_t RegionHistogramSse(const float *origin, int width, int height, int stride, float min, float scale,
                                std::uint32_t *bins);

} // namespace quenlith
