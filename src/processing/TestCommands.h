#pragma once
// The experimental filters and measurement tests of the hidden test menu: sharpening by
// shifting pixels along the brightness gradient, the text anti-aliasing filter, the
// ring-score star map, the coefficient searches of the 5 x 5 filter and of the shift
// sharpening, and the synthetic tests of the shift and brightness measurements.
//
// Filters read the source slot and write a result slot of the same size and planes;
// no-data pixels take no part. The searches run until Esc (AbortRequested): they process
// pending events and look at the flag at least every 50 ms of work, also inside one trial.
#include "core/Slots.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace quenlith {

// Pending events and the stop flag, looked at every interval of work.
class TStopPoll {
public:
  explicit TStopPoll(std::chrono::milliseconds interval = std::chrono::milliseconds(50));
  // Processes pending events when the interval has passed; true when Esc was pressed.
  bool Stopped();

private:
  std::chrono::steady_clock::time_point last_;
  std::chrono::milliseconds interval_;
};

// Runs body(first, end) over rows [begin, end) on every core in chunks of about 2^20
// pixels of width; between chunks poll (when given) is asked. False when it stopped.
bool PolledRows(int begin, int end, int width, TStopPoll *poll, const std::function<void(int, int)> &body);

// result := source sampled at (x + dx, y + dy) on every inner pixel of every plane (method
// "NoHalo", restored afterwards), with dx, dy the gradient of the Sobel magnitude of the
// grey image over (range of the image) / strength, clamped to +-maxShift. The grey image
// and its edge plane are local buffers. False (result untouched) for missing or unequal
// images, fewer than 3 rows or columns, a value that is not finite, or a stop via poll.
bool ShiftSharpen(int source, int result, double maxShift, double strength, TStopPoll *poll = nullptr);

// The same with shifts from the image's neighbourhoods (steps of 0.1 by neighbours within a
// third of the local contrast), times strength, clamped to +-maxShift; linear sampling.
bool ImageDependentShiftSharpen(int source, int result, double maxShift, double strength);

// Each inner pixel moves towards the middle G of its eight neighbours' range by J, 2/3 J or
// 1/3 J (J = |v - G| / 2) when few of its direct neighbours lie on its side of G: one or
// none by J, two with at most one diagonal by 2/3 J, two with more by 1/3 J; else it stays.
bool TextAntiAlias(int source, int result);

// "Tiefpass2" inputs into their ranges: cutoff 0.01..4, steepness 1..10, shift -1..1.
void ClampLowPass2Inputs(double &cutoff, double &steepness, double &shift);

// Per plane: for pixels at least 5 from the edges, the sum over rings 2..5 (distance to the
// nearest integer) of the 11 x 11 window of n (mean - B) / sqrt(var + N); B the 10 %
// level inside a 5-pixel margin, N = 3 x the plane noise (at least 0.1). Other valid
// pixels 0. Progress "Radius iso".
bool RadiusIsoMap(int source, int result);

// The messages of "Rauschanteil bestimmen" (PlaneNoise) and "... Bayer" (EstimatePlaneNoise).
std::string NoiseShareMessage(int slot);
std::string BayerNoiseShareMessage(int slot);
// "ja" when the image has a no-data pixel, else "nein".
std::string TransparencyAnswer(int slot);

// ---- Searches ----
// The status texts of a search: panel 1 and panel 2 of the status bar.
using TSearchStatus = std::function<void(const std::string &panel1, const std::string &panel2)>;

struct TCFilterSearch {
  std::array<double, 4> C{-0.02, -0.0214, -0.025, -0.017};
  std::array<double, 4> Step{0.02, 0.02, 0.02, 0.02};
  double BestRms = 1e18;
  int Trials = 0;
};
// RMS of reference - (active filtered with c) over the brightness plane without a two-pixel
// border; poll may stop it (then false).
bool CFilterRms(int active, int reference, const std::array<double, 4> &c, double &rms, TStopPoll *poll);
// The coefficient search of "Filtercoeff berechnen" / "cFilter finden": the result slot
// holds the best filtered copy. Runs until Esc; false (with a message) when the two images
// differ in size or are smaller than 5 x 5.
bool SearchCFilterCoefficients(int active, int reference, int result, TCFilterSearch &search,
                               const TSearchStatus &status);

struct TShiftSharpenSearch {
  double Strength = 0.5, StrengthStep = 0.1;
  double MaxShift = 0.35, MaxShiftStep = 0.02;
  double BestRms = 100000;
  int Parameter = 0; // 0 strength, 1 maximum shift
  int Trials = 0;
};
// "upscale+vschärfen beste MSE ermitteln": strength and maximum shift of ShiftSharpen that
// bring the active image closest to the reference. Runs until Esc, result as work slot.
bool SearchShiftSharpen(int active, int reference, int result, TShiftSharpenSearch &search,
                        const TSearchStatus &status);

// ---- Synthetic measurement tests ----
struct TShiftTestInputs {
  double StarRadius = 2.0;
  double Noise = 0.0;
  double Subpixel = 0.0; // only the fraction counts
  bool Bayer = false;
  bool CrossCorrelation = false; // else the centroid of the star measurement
  std::uint32_t Seed = 1;
};
struct TShiftTestResult {
  int Slot = -1;
  double ErrorSum = 0;
  std::uint64_t Ticks = 0;
  // Found positions: series 1 x (i = 500..520), series 2 y (j = 70..90).
  std::array<double, 21> FoundX{}, FoundY{};
};
// "Teste Verschiebungsfindung": a new 200 x 120 test image named "V-test-Vari_<error>.png"
// (levels 0..10000) with the plots. False when no slot is free.
bool RunShiftFindingTest(const TShiftTestInputs &inputs, TShiftTestResult &result);

struct TMagTestInputs {
  double StarRadius = 2.0;
  double Subpixel = 0.0;
  int Frequency = 0; // 0 white, 1 low-pass noise
  double Noise = 0.0;
  std::uint32_t Seed = 1;
};
struct TMagTestResult {
  int Slot = -1;
  std::array<double, 41> TrueMag{}, FoundMag{}; // indices 2..40
};
// "Teste Mag Verteilung": a new 200 x 120 test image named "Mag-Test.png".
bool RunMagnitudeTest(const TMagTestInputs &inputs, TMagTestResult &result);

} // namespace quenlith
