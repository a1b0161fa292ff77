#pragma once
// The non-local-means noise filter. Each output pixel is the weighted mean of the pixels of
// its search window, weighted by how closely the patch around each of them resembles the
// patch around the output pixel. Patch distances are measured on a 16-bit copy of the
// image (IntBildCache) in exact 64-bit integer sums; the mean itself uses the float pixels.
//
// The image is cut into column stripes run by up to four worker threads. Each worker reads
// its own copy of the parameter block and shared read-only inputs that the run owns
// (cache channels, input planes), and writes only its own columns of the run's output
// buffers; the output slot is written by the calling thread once every worker is joined.
// So freeing slots or the cache while the workers run never pulls memory from under them,
// and the result is the same on any number of workers and in the vector and plain paths.
#include "core/Slots.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quenlith {

// ---- The 16-bit copy of an image ----

// Levels of the cache for the filter: values run 0..NlmCacheLevels.
inline constexpr int NlmCacheLevels = 13000;

struct TIntBild {
  int ImageNumber = -1; // slot the cache was filled from; -1 = empty
  int Width = 0;
  int Height = 0;
  int ChannelCount = 0;
  std::array<float, 4> Scale{};  // channels 1..3: N / (max - min + 0.01)
  std::array<float, 4> Offset{}; // -min * scale
  std::array<float, 4> Noise{};  // max(EstimatePlaneNoise, 0.005 (max - min))
  // round(v * scale + offset) clamped to 0..N, one per pixel (no-data pixels end at 0).
  // Shared so that a running filter keeps the arrays it reads when the cache is emptied.
  std::array<std::shared_ptr<const std::vector<std::uint16_t>>, 4> Data;
};
extern TIntBild IntBildCache;

// Fills IntBildCache from slot (after UpdateMinMax of the slot) with levels 0..n.
void FillIntBild(int slot, int n);
// Empties the cache (image number -1, arrays released).
void ResetIntBild();
// Frees the old NLMInputSlot, copies the source into a free slot and fills its no-data
// pixels from their valid neighbours. False when no slot is free or the copy fails.
bool PrepareNLMInput(int sourceSlot);

// ---- One run ----

// The parameter block of a run and of each worker. The fields a worker writes are atomics
// (the calling thread reads them while it waits); a copy takes their current values.
struct TNLMParams {
  int InputSlot = -1;
  int OutputSlot = -1;
  int FirstColumn = 0;
  int LastColumn = -1;
  int FirstRow = 0;
  int LastRow = -1;
  std::array<std::atomic<int>, 3> LastFinished{}; // channels 1..3, written by the worker
  int PatchRadius = 2;
  int SearchRadius = 7;
  int Strength = 100;
  std::atomic<int> Progress{0}; // percent, written by the worker
  bool SmoothGradients = false;
  std::atomic<bool> Finished{false}; // written by the worker
  bool AlternativeWeighting = false;

  TNLMParams() = default;
  TNLMParams(const TNLMParams &other) { *this = other; }
  TNLMParams &operator=(const TNLMParams &other);
};

// Runs the filter on the block's rectangle of the output slot; returns when every worker
// has been joined (also when an exception passes). AbortRequested stops the workers after
// their current column; the columns finished by then are written. The progress shows in
// the output window with caption. False when the slots do not fit or nothing could run.
bool ApplyNLMFilter(TNLMParams &params, const std::string &caption = std::string());

// Workers a run of the given column span uses: 1 when multi-core work is off or the span
// (last - first) is at most 50, else the worker count of core/RowParallel, at most 4.
int NlmWorkerCount(int firstColumn, int lastColumn);

// ---- Kernels (tests and benchmarks) ----

// The weight table: T(i) = exp(-i / 81.915), i = 0..2041.
inline constexpr int NlmTableSize = 2042;
const std::array<float, NlmTableSize> &NlmWeightTable();

// One plane of a run: the 16-bit channel, the float input and the output, all width x height.
struct TNlmPlaneJob {
  const std::uint16_t *Cache = nullptr;
  const float *Input = nullptr;
  float *Output = nullptr;
  int Width = 0;
  int Height = 0;
  int FirstRow = 0;
  int LastRow = -1;
  int PatchRadius = 2;  // clamped to 1..5
  int SearchRadius = 7; // clamped to 2..12
  double Y = 0;         // X^2 / 2 (doubled for chrominance) times h^2
  float Scale = 1;      // the cache channel's scale
  const double *OffsetFactor = nullptr; // A(dy, dx) of the alternative weighting, or null
};

// Scratch of one worker: the row sums of every search offset and the running patch sums.
class TNlmScratch {
public:
  void Prepare(int height, int searchRadius);
  std::vector<std::uint32_t> Rows; // (height) x offsets: squared differences along the patch row
  std::vector<std::int64_t> Sums;  // offsets: the patch sums of the current pixel
  int Offsets = 0;
  int PreviousColumn = -2;
  int PreviousHalfWidth = -1;
};

// Filters the columns first..last of one plane (rows FirstRow..LastRow). useSse picks the
// vector twin of the patch sums; both give the same bits. stop (may be null) is read after
// each column; done(x) (may be empty) is told each finished column. Returns the last
// finished column (first - 1 when none).
int NlmFilterColumns(const TNlmPlaneJob &job, int first, int last, TNlmScratch &scratch, bool useSse,
                     const std::atomic<bool> *stop, const std::function<void(int)> &done);

// Row-entry kernels: the row sums of row r for column x from those of column x - 1 (same
// patch half-width hw), for every search offset whose partner pixels are all inside the
// image; and the running sums plus (sign 1) or minus (sign -1) a row of row sums.
struct TNlmRowEntry {
  const std::uint16_t *Cache = nullptr;
  int Width = 0;
  int Height = 0;
  int SearchRadius = 0;
  int Row = 0;
  int X = 0;
  int HalfWidth = 0;
  std::uint32_t *RowSums = nullptr; // the row's sums, (2S + 1)^2 entries
};
void NlmUpdateRowPlain(const TNlmRowEntry &e);
void NlmUpdateRowSse(const TNlmRowEntry &e);
void NlmAccumulatePlain(std::int64_t *sums, const std::uint32_t *rowSums, int count, int sign);
void NlmAccumulateSse(std::int64_t *sums, const std::uint32_t *rowSums, int count, int sign);

} // namespace quenlith
