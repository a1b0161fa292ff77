#pragma once
// Order-statistic filters: the median over one of nine nearly round windows (5..69
// samples) with an optional extra weight for the centre pixel, and the removal of single
// pixels that stand out from their eight neighbours.
//
// Planes of any value range. NoData and NaN are never samples; a pixel without data keeps
// its value. Results are the same on any number of threads.
#include <array>

namespace quenlith {

// ---- Median windows ----

inline constexpr int MedianWindowCount = 9;
inline constexpr int MedianMaxSamples = 69;

struct TMedianWindow {
  int Pixels;                   // samples of the whole window
  int HalfHeight;               // V(s)
  std::array<int, 5> HalfWidth; // H(s, |dy|) for |dy| = 0..4
};
// Windows s = 1..9 at index s - 1.
inline constexpr std::array<TMedianWindow, MedianWindowCount> MedianWindows = {{
    {5, 1, {1, 0, 0, 0, 0}},
    {9, 1, {1, 1, 0, 0, 0}},
    {13, 2, {2, 1, 0, 0, 0}},
    {21, 2, {2, 2, 1, 0, 0}},
    {29, 3, {3, 2, 2, 0, 0}},
    {37, 3, {3, 3, 2, 1, 0}},
    {45, 3, {3, 3, 3, 2, 0}},
    {57, 4, {4, 4, 3, 2, 1}},
    {69, 4, {4, 4, 4, 3, 2}},
}};

// The window s (1..9) of a pixel count: count div 4 up to 14, (count + 13) div 8 up to 59,
// (count + 40) div 12 above, clamped.
int MedianWindowOfCount(int pixelCount);

// The value of a pixel v from the n valid window samples (v among them), sorted or not:
// the median (the mean of the middle two for even n), or with centreWeight c > 1 the
// median of the samples with v counted c times, never crossing v. values is reordered.
float WeightedMedian(float *values, int n, float v, int centreWeight);

// One plane, src -> dst (different buffers), over rows [first, end) and columns x0..x1.
// Pixels whose source value is invalid are not written.
void MedianRows(const float *src, float *dst, int width, int height, int x0, int x1, int first, int end, int window,
                int centreWeight);

// Filters the worked-on planes of the target from the source (same size). useSelection:
// the region is the target window's first selection and progress shows by row in the
// target's window (AbortRequested ends the filter); else the whole image, no progress.
// False when the slots do not fit or the filter was stopped.
bool ApplyMedianFilter(int sourceSlot, int targetSlot, int pixelCount, bool useSelection, int centreWeight);

// ---- Outlier pixels ----

// Replaces, in place and under the busy cursor, the pixels of the slot's worked-on planes
// inside the inclusive rectangle (shrunk to leave out the outermost rows and columns) that
// stand out from their eight neighbours by more than factor / 1.5 times their trimmed
// deviation plus the plane's noise. Pixels are visited row by row, left to right, and a
// pixel replaced already counts as a neighbour of those after it. A pixel with fewer than
// four valid neighbours is never changed. False when the slot is unused or the rectangle
// leaves nothing.
bool RemoveOutlierPixels(int slot, int left, int right, double factor, int top, int bottom);

// The same on one plane (noise given), for the command and the benchmarks.
void RemoveOutlierPixelsPlane(float *plane, int width, int height, int left, int right, int top, int bottom,
                              double factor, float noise);

} // namespace quenlith
