#pragma once
// The interpolation passes of the demosaic workers: the code each worker runs over its own
// rows of the result. A pass reads the mosaic (the working copy after bias and multipliers)
// and writes the three result planes, which hold the mosaic values when the run starts.
// Nothing here starts a thread or waits: the demosaic driver calls a pass once per worker,
// with that worker's index and the worker count, and keeps the barrier between passes.
//
// Linear interpolation (one pass) takes the rows i, i + n, ... up to height - 2 of worker i
// of n, never row 0 (worker 0 starts at row n), and the columns 1 .. width - 2; the driver
// sets the outermost rows and columns to NoData afterwards. A Bayer pattern takes the means
// of the valid neighbours (NoData where none is valid); any other two- or four-row pattern
// of the six colour codes uses a 3 x 3 kernel per pattern phase and output colour, built
// once from the pattern (BuildLinearKernels). A kernel pixel whose count is 0 (the pattern
// cannot give that colour there) and a kernel that reads an invalid mosaic value give NoData.
// Each worker writes only its own rows and reads only the mosaic, so the result is the same
// bits for any worker count and any order in which the rows are run.
#include <array>
#include <cstdint>

namespace quenlith {

// The pattern a run uses, copied from MosaicPattern and RowMode when the run starts so that
// workers never read shared settings: Cells[y & RowMode][x & 1] is the code of pixel (x, y),
// -1 for an unset cell (it holds no colour).
struct TDemosaicPattern {
  std::array<std::array<std::int32_t, 2>, 4> Cells{};
  int RowMode = 1; // 1: two rows, 3: four rows
  int CodeAt(int x, int y) const {
    return Cells[static_cast<unsigned>(y & (RowMode == 3 ? 3 : 1))][static_cast<unsigned>(x & 1)];
  }
  // The current MosaicPattern with the given row mode (1 or 3).
  static TDemosaicPattern Current(int rowMode);
};

// The planes of one run, all Width x Height with rows of Width values. Mosaic is the working
// copy's plane; Red, Green and Blue are the result planes.
struct TDemosaicPlanes {
  const float *Mosaic = nullptr;
  float *Red = nullptr;
  float *Green = nullptr;
  float *Blue = nullptr;
  int Width = 0;
  int Height = 0;
};

// The generic linear kernel: for row phase p (y & RowMode), column phase q (x & 1) and
// colour c (0 red, 1 green, 2 blue), Weight[p][q][c][k + 1][l + 1] multiplies the mosaic at
// (x + l, y + k); Count[p][q][c] is the number of weight combinations behind it (0: the
// colour cannot be formed at that phase). The weights are already divided by the count.
struct TLinearKernels {
  float Weight[4][2][3][3][3]{};
  int Count[4][2][3]{};
};

// Enumerates the 5^6 combinations of the weights 0, +-0.5, +-1 on three rows times two
// column classes (own column; both side columns) and averages, per colour, those that
// isolate exactly that colour (its sum s is not 0, every other colour's sum is 0), each
// scaled to unit gain (the side columns share their weight). Same table in every worker.
TLinearKernels BuildLinearKernels(const TDemosaicPattern &pattern);

// Linear interpolation of worker threadIndex of threadCount (see above). rMul and bMul
// scale the red and blue output of the generic kernel (the Bayer variant has them applied
// to the mosaic already). kernels is used for non-Bayer patterns only and may be null for a
// Bayer pattern. Nothing happens for an image below 3 x 3 or an invalid worker index.
void LinearInterpolationRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                             const TLinearKernels *kernels, float rMul, float bMul, int threadIndex, int threadCount);

// One row of the linear interpolation (1 <= y <= height - 2); the worker loop above calls it
// for each of its rows, a driver may also hand out rows itself.
void LinearInterpolationRow(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                            const TLinearKernels *kernels, float rMul, float bMul, int y);

// VNG (two passes). Pass 1 (VngGreenRows) estimates green at the non-green pixels of the rows
// i + 2, i + 2 + n, ... <= height - 3, columns 2 .. width - 3, from the eight directional
// gradients of the red plane (which still holds the mosaic): the directions below the
// threshold Gmin + 0.5 Gmax + Noise enter weighted by their distance to it, through colour
// ratios about the offset Min - 3c (c = 0.1 (Max - Min), at least 1); a direction whose
// mean of centre and same-colour sample is at or below the offset does not count, and when
// none counts the green is the offset (a small weight sum is not raised to a floor). Pass 2 (VngColorPass) fills the
// missing red and blue of the same rows from weighted colour differences to the finished green, dropping one outlying
// large difference (one more than half the mean's size above the mean). Min and Max are the result's extremes when the
// run starts; the frame of two pixels is left to the border routine. Noise below 1e-4 counts as 1e-4 (the settings
// never give less; 0 would divide 0 by 0 on flat ground).
struct TVngConstants {
  float Noise = 0.01f;
  float Offset = 0;      // Min - 3c
  float Epsilon = 0.04f; // 4 x Noise
  static TVngConstants From(float noise, float minValue, float maxValue);
};
void VngGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TVngConstants &vng,
                  int threadIndex, int threadCount);
// Pass 2 on the rows threadIndex + 2 step threadCount <= height - 3, columns 2 .. width - 3:
// mosaic from planes.Mosaic, green from planes.Green (complete after pass 1 and the border).
void VngColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                  float epsilon);

// Astro (two passes). Pass 1 (AstroGreenRows) estimates green at the non-green pixels of the
// rows i + 3, i + 3 + n, ... <= height - 4, columns 3 .. width - 4, with the four-tap kernel
// (-3, 35, 35, -3) / 64 along the row and the column, each direction weighted by the inverse
// spread of its four greens (+ e3 = 3 Noise), and returns the smallest of the given minimum
// and the greens it wrote. The driver takes the smallest of all workers' returns (the same
// on any worker count) and hands A = AstroRatioBase of it to pass 2 (AstroColorPass), which
// fills red and blue like VngColorPass from colour ratios about A, weights 1 / (|dG| + e3)^2,
// 0.5 for the far samples, dropping one ratio more than 1.4 times the mean.
struct TAstroConstants {
  float E3 = 0.03f; // 3 x Noise, Noise at least 1e-4
  static TAstroConstants From(float noise);
};
float AstroGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TAstroConstants &astro,
                     float minimum, int threadIndex, int threadCount);
// minimum - 6 e3, kept strictly below minimum.
float AstroRatioBase(float minimum, const TAstroConstants &astro);
void AstroColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                    float b, float a);

} // namespace quenlith
