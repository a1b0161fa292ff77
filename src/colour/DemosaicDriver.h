#pragma once
// The demosaic driver: turns a one-plane colour-sensor mosaic into a new three-plane RGB
// slot with the settings of the demosaic dialog (colour/DemosaicSettings).
//
// GenerateColorImage prepares a working copy of the raw (bias, blank pixels filled from the
// median of their colour, the colour multipliers, optionally the highlight recovery), makes
// the result slot (three planes holding the mosaic), runs the chosen interpolation - the
// passes of colour/DemosaicPasses on up to four worker threads, the half-size preview or the
// neural demosaicing - fills the frame the workers leave out (DemosaicBorder), corrects a
// magnification difference of red and blue, applies the camera colour profile and writes the
// history. The raw slot is read, never changed; the working copy is freed on every exit.
//
// The worker frame: each worker gets its own TCCDInterpolParams block and its own barrier;
// all blocks are made before the first thread runs. The controller (the calling thread)
// polls every 40 ms through the message-pumping wait and raises the pass the workers may
// run once all have finished the one before (DemosaicWorkerExecute is the worker side).
// When no worker thread can be made the passes run on the calling thread; an exception in
// a worker ends the run with a message and no result, never with a partly demosaiced image.
#include "colour/DemosaicPasses.h"
#include "colour/DemosaicSettings.h"

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

// The texts of the dialog's algorithm list by item index (the history names the one used).
extern const std::array<const char *, DemosaicAlgorithmCount> DemosaicAlgorithmNames;
// The caption of the main window's command (the menu sets its translated caption); the
// history text starts with it, without "&".
extern std::string DemosaicCommandCaption;

// The parameter block every worker receives as its own copy. The shift maps and the Kimmel
// flag arrays that Job points to are shared by all workers.
struct TCCDInterpolParams {
  int InputSlot = -1;  // the working copy (read)
  int OutputSlot = -1; // the result slot (written)
  int Algorithm = 0;   // 0, 1, 3 or 4
  int ThreadIndex = 0;
  int ThreadCount = 1;
  bool RatioResample = false;
  double Noise = 1.0;
  double RMul = 1.0, BMul = 1.0;
  int RowMode = 1;
  TDemosaicJob Job; // the planes, pattern and shared arrays the passes work on
};

// Workers of a run: 1 without "Multicores" or below 81 result rows, else the smaller of the
// processor count and 4; never below 1.
int DemosaicWorkerCount(int resultRows, bool multiCore, int processors);

// What the tests replace in the worker frame of GenerateColorImage: the worker count (0:
// the rule above), a call before each worker k (1-based) is made, which may throw to make
// that creation fail, and a pass body in place of the passes (TDemosaicJob::PassBody).
struct TDemosaicFrameHooks {
  int WorkerCount = 0;
  std::function<void(int k)> beforeCreate;
  std::function<bool(int pass, int threadIndex, int threadCount)> passBody;
};
TDemosaicFrameHooks &DemosaicFrameHooks();

struct TDemosaicFrameReport {
  int Workers = 0;              // worker threads that ran (0: the calling thread ran the passes)
  std::exception_ptr Error;     // the first exception of a worker (or of the calling thread's run)
  std::vector<int> AllowedPath; // the passes the controller allowed, in order
};
// Runs all passes of params.Job with workerCount workers (see above). Every worker has
// ended when it returns.
TDemosaicFrameReport RunDemosaicFrame(const TCCDInterpolParams &params, int workerCount);

// The shift map of a size n and size ratio r: shift[i] = round(c + (i - c) r - i) with
// c = n / 2, halves to even, clamped so that i + shift[i] stays inside 0 .. n - 1.
std::vector<std::int32_t> RatioShiftMap(int n, double ratio);

// Interpolates the frame of border (+1 for green) pixels of a three-plane result slot whose
// planes hold the mosaic values, under the current MosaicPattern (two-row lookup): first
// green at the non-green frame pixels, then red and blue at every frame pixel from colour
// differences to green. Nothing for a slot that is not three planes of at least 2 x 2.
void DemosaicBorder(int slot, int border);

// Resamples one plane of a slot about its centre by 1 / ratio in two separable passes (rows,
// then columns) with the current interpolation method's line kernel; a source position at
// or below -0.1 or at or above size - 0.9 gives NoData.
void ResampleMagnification(int slot, int plane, double ratio);

// "Es sind zu viele Bilder geöffnet" (translated): the callers' message for a -1 from
// GenerateColorImage when fewer than two slots are free.
std::string NoTwoFreeSlotsText();

// The demosaicing of rawSlot with the given settings; the result slot, or -1 when nothing
// was produced. -1 without a message when the raw is empty, not larger than 5 x 5, or fewer
// than two slots are free (the caller names the last); with a message when the raw is a
// colour image, the settings cannot be parsed, the algorithm needs a Bayer pattern the settings do not give, a worker
// failed or the neural demosaicing failed. Stores the pattern into MosaicPattern/RowMode.
int GenerateColorImage(int rawSlot, const DemosaicSettings &settings);

// Installs GenerateColorImage on CurrentDemosaicSettings() as the colour-sensor services'
// generateColorImage (and the neural demosaicing when it is not installed yet). The program
// calls it at start-up, the tests too (the mosaic files and the algorithm item are
// colour/MosaicDefinition's InstallMosaicDefinitionServices).
void InstallDemosaicDriver();

} // namespace quenlith
