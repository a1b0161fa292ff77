#pragma once
// Statistics over pixel data that skip no-data pixels: extremes, means, quantiles by
// sorting and by histogram, and a robust noise estimate from neighbouring differences.
#include <cstdint>

namespace quenlith {

struct TQuantileLevels {
  double LowLevel = 0;
  double HighLevel = 0;
  float RegionMin = 0;
  float RegionMax = 0;
};

// Sorts values[lo..hi] ascending in place.
void QuickSortFloats(int lo, int hi, float *values);
// Sorts values[0..count-1] and interpolates at fraction (clamped to 0..1);
// no values give NoData. Callers pass valid values only.
float Quantile(int count, float *values, float fraction);

// Extremes of the valid values of a rectangle (height rows of width, rows stride apart).
// Values above MaxFloatValue are lowered to it in the array itself. No valid value
// gives min 0 and max 1.
void MinMaxFloats(float *values, int width, int height, int stride, float &min, float &max, bool useSse);
// The same, telling whether a valid value below MaxFloatValue was found (min 0, max 1 when not).
bool MinMaxFloatsFound(float *values, int width, int height, int stride, float &min, float &max, bool useSse);
// Mean (accumulated in float) and count of the valid values; 0 and 0 when there are none.
void MeanOfFloats(const float *values, int width, int height, int stride, float &mean, std::int32_t &count,
                  bool useSse);

// Noise of a row of samples from the differences of valid neighbours.
float EstimateNoise(const float *values, int count, bool useSse);

// Low and high percentage levels of a rectangle of a slot plane from a 65536-bin histogram.
void RegionQuantiles(int slot, int plane, int x0, int x1, int y0, int y1, float percentLow, float percentHigh,
                     TQuantileLevels &levels);

} // namespace quenlith
