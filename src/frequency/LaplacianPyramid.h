#pragma once
// The multi-scale noise filter behind "&Wavelet Rauschfilter": a rectangle of each worked-on
// plane is split into detail levels (finest first) and a residual by a Laplacian pyramid with
// the five-tap kernel K = 1/6, 2/3, 1, 2/3, 1/6; the details are smoothed and shrunk with a
// threshold from their noise, and the plane is rebuilt with a gain per detail level.
//
// Every routine skips no-data samples (IsValid false, NaN included) and writes NoData where
// a sample has no valid input; a no-data border of the image stays no-data through the
// thresholding and the reconstruction. The whole-level passes run in bands of rows on every
// core and give the same bits on any number of workers. The thresholding pumps messages and
// reads AbortRequested between bands; an abort leaves the rest of the plane's levels as they
// were. Nothing here shows a message.
#include "core/Slots.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr int MaxLaplacianLevels = 4;
inline constexpr int LaplacianPyramidCount = 4;
// Noise factors of the detail levels 1..4 (entry 0 unused).
inline constexpr std::array<float, MaxLaplacianLevels + 1> LevelNoiseFactor{0.0f, 1.0f, 0.7f, 0.4f, 0.2f};

// One level of one colour plane, Width x Height row-major.
struct TLaplacianlevel {
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  float Min = 0.0f;
  float Max = 1.0f;
  std::vector<float> Data;
};
// Levels 1..levels are details, level levels + 1 the residual (entry 0 unused).
using TLaplacianarr = std::array<TLaplacianlevel, MaxLaplacianLevels + 2>;
// The pyramid of one image rectangle: planes 1..3 (entry 0 unused).
struct TLaplacianbild {
  std::array<TLaplacianarr, 4> Channels;
  std::int32_t Width = 0;
  std::int32_t Height = 0;
  std::int32_t PlaneCount = 0;
  std::int32_t LevelCount = 0;
};
// Only index 0 is used by the program.
extern std::array<TLaplacianbild, LaplacianPyramidCount> LaplacianPyramids;

// Builds LaplacianPyramids[index] from the rectangle (inclusive corners, clamped to the
// image) of every worked-on plane of srcSlot, with levels 1..MaxLaplacianLevels. Level n + 1
// is (w + 1) div 2 x (h + 1) div 2 of level n. False (pyramid freed) for a free slot, an
// index or level count out of range or an empty rectangle.
bool BuildLaplacianPyramid(int srcSlot, int index, int levels, const TImageRect &rect);

// The noise of the finest levels of a pyramid's planes (1..3), shared by the thresholds of
// its planes in turn: valid while the finest levels stay as the build left them, so for the
// planes of one build filtered one after the other.
struct TFinestLevelNoise {
  std::array<bool, 4> Known{};
  std::array<float, 4> Value{};
};

// Filters the detail levels of one plane of the pyramid in place: noise[1..levels] scale
// each level's threshold (entry 0 unused), hardness 0..3 (soft .. hard; outside counts as
// the nearest end) shapes the shrink curve, highQuality smooths by a search for similar
// patches instead of the weighted neighbour mean. srcSlot gives the plane's range for level
// 1; with progress, dstSlot's window shows the level reached under progressCaption. False
// when the pyramid or the plane does not exist, a noise value is not finite, or
// AbortRequested ended it (the levels not reached stay unfiltered). A level's noise estimate
// runs on one thread; in the normal mode the coarser levels are filtered while the finest
// level's noise is estimated, and the finest level comes last (an abort leaves it as it was),
// in the high-quality mode the levels are filtered finest first. With finest, the noise of
// the finest level is taken from it where known, and the finest levels of the pyramid's
// other planes are estimated into it beside this plane's.
bool ThresholdLaplacianLevels(int srcSlot, int index, int plane, int hardness, const std::array<float, 5> &noise,
                              int levels, bool highQuality, bool progress, int dstSlot, const TImageRect &rect,
                              const std::string &progressCaption = std::string(), TFinestLevelNoise *finest = nullptr);

// Rebuilds one plane from the pyramid into the rectangle of dstSlot's plane: from the
// residual down, each level is the expansion of the coarser one plus gains[n] times the
// detail where both are valid, else the detail. gains[1..levels] (entry 0 unused); the
// residual keeps gain 1. False, writing nothing, when the pyramid or plane is missing, the
// rectangle does not have the pyramid's size or lies outside dstSlot, or a gain is not finite.
bool ReconstructLaplacianPyramid(int index, int dstSlot, int plane, int levels, const std::array<float, 5> &gains,
                                 const TImageRect &rect);

// Frees the data of all planes and levels of one pyramid.
void FreeLaplacianPyramid(int index);

// Min and max over the valid samples of a level; a level without valid samples gets 0 and 1.
void ComputeLevelMinMax(int index, int plane, int level);

// ---- Kernels (whole-level passes; tests compare them with OpenCV and with each other) ----

// Reduction of a w x h level to (w + 1) div 2 x (h + 1) div 2, first along rows, then along
// columns: output j is the weighted mean of the valid inputs 2j + o, o = -min(j, 2) ..
// min(n - 2j - 1, 2), with weights K(o); NoData without any.
void ReduceLevel(const float *src, int w, int h, float *dst);
// The x2 expansion of a line s_0..s_(m-1) to n samples, down every column (src w x m, dst w x
// n) or along every row (src m x h, dst n x h), rows stride elements apart. Even output 2j:
// (s_(j-1) / 6 + s_j + s_(j+1) / 6) over the valid ones' weights; odd output 2j + 1: the mean of
// s_j and s_(j+1) when s_(j+1) is valid, else s_j. NoData where nothing is valid.
void ExpandColumns(const float *src, int w, int m, int srcStride, float *dst, int n, int dstStride);
void ExpandRows(const float *src, int m, int h, int srcStride, float *dst, int n, int dstStride);

// The 16-bit patch distances of the high-quality search on a quantised level q (row stride
// `stride`), between the patches around a and b (element offsets of the centres).
// 3 x 3: the sum of the squared differences divided by 8.
std::uint32_t PatchDistance3x3(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b);
// 4 x 4 from (-1, -1): the differences saturate to 16 bits, the squares of each row are
// summed in pairs and divided by 8, rows 1 + 2 and rows 3 + 4 are added and halved, and the
// four sums are added (logical shifts on 32-bit lanes, as the vector unit does it).
std::uint32_t PatchDistance4x4Plain(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b);
std::uint32_t PatchDistance4x4Sse(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b);

// Min and max of the valid values among n, folded into mn and mx (start them at 1e20 and
// NoData). The twins give equal results (a -0 and a +0 may come out either way).
void LevelMinMaxPlain(const float *values, std::size_t n, float &mn, float &mx);
void LevelMinMaxSse(const float *values, std::size_t n, float &mn, float &mx);

// The weighted neighbour mean of the normal smoothing for the columns [x0, x1) of row y
// (2 <= y < h - 2, 2 <= x0, x1 <= w - 2) of a w-wide level: the sample at weight 1, each valid
// direct neighbour at sigma / (|v - x0| + sigma), each diagonal one at 0.71 times that, each
// one two steps away in the row or column at 0.4 times that; NoData for an invalid centre.
// The twins (four and eight lanes) keep the order of operations and give the same bits.
void SmoothRowNormalPlain(const float *level, int w, int y, float sigma, float *out, int x0, int x1);
void SmoothRowNormalSse(const float *level, int w, int y, float sigma, float *out, int x0, int x1);
void SmoothRowNormalAvx2(const float *level, int w, int y, float sigma, float *out, int x0, int x1);

// The shrink table of a hardness index and threshold unit sigma * m: entries 0..500k + 1
// (k = 4 - hardness) of the curve that maps a smoothed sample below the threshold k * sigma *
// m to its shrunk value.
std::vector<float> ShrinkTable(int hardness, double sigmaM);
// One sample through the table: 0 < d < threshold and -threshold < d <= 0 are looked up at
// round(|d| * 500 / sigmaM) (clamped to the table's last entry: with noise 0 the threshold
// is raised to its floor and reaches past the curve), others pass unchanged.
// round(e) for 0 <= e < 2^51, ties to even, without a library call: adding and taking away
// 1.5 * 2^52 leaves the nearest whole number in the default rounding mode.
inline double RoundHalfEven(double e) {
  constexpr double magic = 6755399441055744.0;
  return (e + magic) - magic;
}

inline float ShrinkSample(float d, float threshold, double sigmaM, const float *table, std::size_t tableSize) {
  // Both ranges at once: |d| < threshold, looked up at |d| and given d's side (0 maps to
  // -t[0]); without branches, since smoothed noise falls on either side at random.
  const float a = std::fabs(d);
  const double r = static_cast<double>(a) * (500.0 / sigmaM);
  const double i = RoundHalfEven(r < 1e9 ? r : 1e9); // NaN and huge values: the last entry
  const float t = table[std::min(static_cast<std::size_t>(i), tableSize - 1)];
  const float shrunk = d > 0.0f ? t : -t;
  return a < threshold ? shrunk : d;
}

inline float ShrinkSample(float d, float threshold, double sigmaM, const std::vector<float> &table) {
  return ShrinkSample(d, threshold, sigmaM, table.data(), table.size());
}

// ShrinkSample over n samples of a row in place, with a table of tableSize entries. The
// twins (four and eight lanes) give the same bits (the lookup index is formed in double on
// all of them).
void ShrinkRowPlain(float *row, int n, float threshold, double sigmaM, const float *table, std::size_t tableSize);
void ShrinkRowSse(float *row, int n, float threshold, double sigmaM, const float *table, std::size_t tableSize);
void ShrinkRowAvx2(float *row, int n, float threshold, double sigmaM, const float *table, std::size_t tableSize);

} // namespace quenlith
