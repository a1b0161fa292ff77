#pragma once
// The interpolation passes of the demosaic workers: the code each worker runs over its own
// rows of the result. A pass reads the mosaic (the working copy after bias and multipliers)
// and writes the three result planes, which hold the mosaic values when the run starts.
// The passes start no thread and never wait (the Kimmel refinement excepted, which spreads
// its green step as a wavefront and its colour steps over the row pool): the demosaic driver runs each pass once per worker,
// with that worker's index and the worker count, and keeps the barrier between passes; the
// worker body at the end of this file (DemosaicWorkerExecute) is that frame's worker side.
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
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>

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

// The Bayer test of MosaicIsBayer on a run's copy of the pattern.
bool DemosaicPatternIsBayer(const TDemosaicPattern &pattern);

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
                             const TLinearKernels *kernels, float rMul, float bMul, int threadIndex, int threadCount,
                             const std::atomic<bool> *stop = nullptr);

// One row of the linear interpolation (1 <= y <= height - 2); the worker loop above calls it
// for each of its rows, a driver may also hand out rows itself.
void LinearInterpolationRow(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                            const TLinearKernels *kernels, float rMul, float bMul, int y);

// The worker rows of every pass below stop after the current row once *stop is set (the
// driver's terminate flag; null: never). Rows a stopped worker did not reach keep what they
// held.

// The red and blue shift maps of a run whose red or blue size ratio is not 1: a sample of
// that colour at column x (row y) belongs with the green at x - Column[x] (y - Row[y]).
// Column maps have Width entries, row maps Height entries.
struct TRatioShiftMaps {
  const std::int32_t *RedColumn = nullptr;
  const std::int32_t *BlueColumn = nullptr;
  const std::int32_t *RedRow = nullptr;
  const std::int32_t *BlueRow = nullptr;
};

// VNG (two passes). Pass 1 (VngGreenRows) estimates green at the non-green pixels of the rows
// i + 2, i + 2 + n, ... <= height - 3, columns 2 .. width - 3, from the eight directional
// gradients of the mosaic (planes.Mosaic, not the red plane, whose frame the border routine
// has already coloured): the directions below the threshold Gmin + 0.5 Gmax + Noise enter
// weighted by their distance to it, through colour ratios about the offset Min - 3c (c = 0.1
// (Max - Min), at least 1); a direction whose mean of centre and same-colour sample is at or
// below the offset does not count, and when none counts the green is the offset (a small
// weight sum is not raised to a floor). With shift maps (RatioResample) the red and blue
// samples are read at their displaced places (the shift cut toward zero to an even number, so
// the colour stays; a place outside the image is not displaced). Pass 2 (VngColorPass) fills
// the missing red and blue of the same rows from weighted colour differences to the finished
// green, dropping one outlying large difference (one more than half the mean's size above the
// mean). With shift maps pass 2 is VngRatioColourRows instead. Min and Max are the result's
// extremes when the run starts; the frame of two pixels is left to the border routine. Noise
// below 1e-4 counts as 1e-4 (the settings never give less; 0 would divide 0 by 0 on flat
// ground).
struct TVngConstants {
  float Noise = 0.01f;
  float Offset = 0;      // Min - 3c
  float Epsilon = 0.04f; // 4 x Noise
  static TVngConstants From(float noise, float minValue, float maxValue);
};
void VngGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TVngConstants &vng,
                  int threadIndex, int threadCount, const TRatioShiftMaps *shifts = nullptr,
                  const std::atomic<bool> *stop = nullptr);
// Pass 2 on the rows threadIndex + 2 step threadCount <= height - 3, columns 2 .. width - 3:
// mosaic from planes.Mosaic, green from planes.Green (complete after pass 1 and the border).
void VngColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                  float epsilon, const std::atomic<bool> *stop = nullptr);
// Pass 2 with shift maps, on the rows threadIndex, threadIndex + threadCount, ... <= height - 1
// and every column: red and blue of every pixel become the green at the pixel's displaced
// place plus the weighted mean of (sample - green at the sample's displaced place) over the
// red (blue) samples of the 5 x 5 window without its corners, weights 1 / (|dG| + epsilon)^2.
// Displaced places are clamped into the image.
void VngRatioColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TRatioShiftMaps &shifts,
                        int threadIndex, int threadCount, float epsilon, const std::atomic<bool> *stop = nullptr);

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
                     float minimum, int threadIndex, int threadCount, const std::atomic<bool> *stop = nullptr);
// minimum - 6 e3, kept strictly below minimum.
float AstroRatioBase(float minimum, const TAstroConstants &astro);
void AstroColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                    float b, float a, const std::atomic<bool> *stop = nullptr);

// Modified Kimmel (four passes), Bayer patterns only; the frame of two pixels is left to the
// border routine. Pass 1 (KimmelGreenRows, rows i + 2 step n <= height - 3) estimates green at
// the non-green pixels from the two directions weighted by their gradients over the twelve
// surrounding greens (the gradients squared up to three times where they are large against
// eps), and marks each pixel with an artefact level 2..12 (RowFlags: the highest of the row;
// the green pixel right of each marked pixel takes its level). A pixel of level above 3 away
// from the border takes the direction whose colour-difference signal is quieter. Pass 2
// (KimmelOppositeColourRows) gives the non-green pixels the other non-green colour from the
// diagonals, pass 3 (KimmelGreenPixelColourRows) the green pixels red and blue from the cross,
// both from colour differences weighted by the green match and the pair's disagreement.
// Pass 4 (KimmelRefine, one worker only, all rows) repeats, for each level 1 .. the highest
// level found (at most 7), the green and colour estimates at the pixels of at least that
// level. eps = 0.01 Noise (at least 0.01); c = 0.1 (Max - Min) of the result at the start.
// The direction weights are computed in double: three squarings of a 16-bit gradient
// overflow a float. The refinement reads three columns to each side and so stops at
// column width - 4.
struct TKimmelConstants {
  float Eps = 0.01f;
  float C = 0;
  static TKimmelConstants From(float noise, float minValue, float maxValue);
};
// The artefact map: RowFlags one byte per row, PixelFlags one per pixel (rows of Width),
// all 0 when the run starts. Pass 1 writes the entries of its own rows.
struct TKimmelFlags {
  std::uint8_t *RowFlags = nullptr;
  std::uint8_t *PixelFlags = nullptr;
};
void KimmelGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TKimmelConstants &kimmel,
                     const TKimmelFlags &flags, int threadIndex, int threadCount,
                     const std::atomic<bool> *stop = nullptr);
void KimmelOppositeColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex,
                              int threadCount, const std::atomic<bool> *stop = nullptr);
void KimmelGreenPixelColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex,
                                int threadCount, const std::atomic<bool> *stop = nullptr);
// Returns the number of levels it ran.
int KimmelRefine(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TKimmelConstants &kimmel,
                 const TKimmelFlags &flags, const std::atomic<bool> *stop = nullptr);

// ---- The worker body ----
//
// What the driver's workers run, algorithm by algorithm, for a driver that keeps its own
// threads and barrier. TDemosaicJob holds one run's data, shared by all workers; the driver
// fills it once (BuildLinearKernels for a non-Bayer linear run, the Kimmel flag arrays
// zeroed), then lets every worker run RunDemosaicPass(job, p, i, n, ...) for p = 1 ..
// DemosaicPassCount(algorithm), with a barrier between passes:
// - astro: at the barrier after pass 1 the driver stores the smallest AstroMinimum of all
//   workers' TDemosaicWorkerState into job.AstroMinimum (the one-worker value on any count);
// - modified Kimmel: pass 4 runs in worker 0 only, the others end after pass 3.
// A worker writes only its own rows within a pass (pass 4 excepted), so the result is the
// same bits for any worker count. RunDemosaicWorkers is this frame on plain threads.
enum class TDemosaicAlgorithm : int { Linear = 0, Vng = 1, Kimmel = 3, Astro = 4 };

struct TDemosaicJob {
  TDemosaicAlgorithm Algorithm = TDemosaicAlgorithm::Linear;
  TDemosaicPlanes Planes;
  TDemosaicPattern Pattern;
  float Noise = 1.0f;                      // the driver raises it to at least 0.1
  float RMul = 1, BMul = 1;                // still to apply (generic linear kernel only)
  float MinValue = 0, MaxValue = 0;        // extremes of the result when the run starts
  const TLinearKernels *Kernels = nullptr; // linear, non-Bayer pattern
  const TRatioShiftMaps *Shifts = nullptr; // VNG with a red or blue size ratio (RatioResample)
  TKimmelFlags Kimmel;
  float AstroMinimum = 0; // set by the driver at the barrier after astro pass 1
  // What a worker runs for one pass in place of RunDemosaicPass (empty: RunDemosaicPass).
  // The driver's tests put a recording body here; false ends the worker as a failed pass.
  std::function<bool(int pass, int threadIndex, int threadCount)> PassBody;
};

struct TDemosaicWorkerState {
  float AstroMinimum = 0; // astro pass 1: starts at job.MinValue, lowered by the worker's greens
};

// 1 linear, 2 VNG and astro, 4 modified Kimmel; 0 for any other algorithm.
int DemosaicPassCount(TDemosaicAlgorithm algorithm);
// Runs pass `pass` of worker threadIndex of threadCount. False (nothing written) for a pass
// the algorithm does not have, a worker index outside the count, missing planes, a Kimmel
// run without its flag arrays, or an algorithm other than linear on a pattern that is not
// Bayer.
bool RunDemosaicPass(TDemosaicJob &job, int pass, int threadIndex, int threadCount, TDemosaicWorkerState &state,
                     const std::atomic<bool> *stop = nullptr);
// All passes on threadCount plain threads (1: on the calling thread), joined between passes,
// with the astro minima combined at the barrier. False as RunDemosaicPass.
bool RunDemosaicWorkers(TDemosaicJob &job, int threadCount);

// The worker's side of the driver's barrier: the fields a controller and one worker share.
// The worker writes DonePass, Finished and Error; the controller AllowedPass and Terminate.
struct TDemosaicBarrier {
  std::atomic<int> DonePass{0};    // last pass finished; 10 once the worker has ended
  std::atomic<int> AllowedPass{1}; // pass the controller allows
  std::atomic<bool> Finished{false};
  std::atomic<bool> Terminate{false}; // the thread is told to end
  std::exception_ptr Error;           // what ended the worker early (read after Finished)
};
// The body of one worker thread: runs the passes of job.Algorithm in order (job.PassBody
// when set); after each pass
// but the last it stores the pass in DonePass and sleeps in steps of 10 ms (20 ms before
// Kimmel's passes 3 and 4) until AllowedPass exceeds it or Terminate is set; a terminated
// worker skips the remaining passes, and the rows of a pass stop at Terminate too. Kimmel's
// pass 4 runs only where AllowedPass is exactly 4. On every exit, an exception included
// (kept in Error), Finished is set and DonePass becomes 10 (release order: the worker's
// writes are visible to a controller that reads Finished or DonePass with acquire). The
// controller combines the astro minima of the workers' states into job.AstroMinimum before
// it allows pass 2.
void DemosaicWorkerExecute(TDemosaicJob &job, int threadIndex, int threadCount, TDemosaicWorkerState &state,
                           TDemosaicBarrier &barrier);

} // namespace quenlith
