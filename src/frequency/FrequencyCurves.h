#pragma once
// The frequency filter: curves over spatial frequency, the measured spectrum they start
// from, the parametric equaliser, the computation of the filtered image and the ".qfg"
// frequency-response files.
//
// Two modes. 1-D: every row (and optionally every column) goes through the radix-2 line
// transform; bin k of the curves stands for k/(CurveLength - 1) of the Nyquist frequency.
// 2-D: the whole image is transformed into a spectrum slot and every coefficient is scaled
// by the gain of its radius; bin k stands for the radius k/CurveLength.
//
// The gain of bin k is TargetCurve[k] / RefSpectrum[k]: an image is left as it was when the
// target equals the measured spectrum.
//
// ".qfg" file: text lines ended by CR LF; line 1 holds N (decimal integer), lines 2..N+1
// the gains TargetCurve[k] / (RefSpectrum[k] + 1e-25) in the shortest general form with
// "." (up to 15 significant digits). Readers stretch the N gains over their own bins with
// both ends aligned.
//
// Everything here runs on the UI thread (the curves are module state); the row loops inside
// run on every core with the same bits on any number of threads.
#include <array>
#include <string>
#include <vector>

namespace quenlith {

struct TFrequencyCurves {
  std::vector<double> RefSpectrum; // measured mean amplitude spectrum (white)
  std::vector<double> BaseCurve;   // as drawn or loaded, without the equaliser
  std::vector<double> TargetCurve; // the wanted amplitude (red)
  int CurveLength = 0;
  double CurveMax = 0.0;   // largest RefSpectrum value, the top of the graph
  int FilterWorkSlot = -1; // 2-D: the spectrum of the measured image (-1 none)
  // "Helle Bereiche auslassen": per plane (1..3) and row, the clip level used.
  std::array<std::vector<float>, 4> BrightClip;
};
extern TFrequencyCurves FrequencyCurves;

// How the dialog computes (its controls).
struct TFrequencyFilterOptions {
  bool TwoD = false;
  int Margin = 8;                    // outer margin of the 2-D transforms
  bool LeaveOutBright = false;       // "Helle Bereiche auslassen" (1-D)
  bool HorizontalAndVertical = true; // "Hor.+Vert." (1-D), else "Horizontal"
  bool Additive = false;             // "Additiv" (1-D), else "Multipl."
};

// The message shown when a spectrum needs a slot and none is free.
inline constexpr const char *TooManyImagesText = "Es sind zu viele Bilder geöffnet";

// Measures RefSpectrum of slot and resets TargetCurve and BaseCurve to it (2-D: into a new
// FilterWorkSlot, the old one freed). False, with the message shown and curves and slots as
// they were, when the 2-D spectrum cannot be made (no free slot, no memory); false silently
// for an unused slot.
bool ComputeFilterSpectrum(int slot, const TFrequencyFilterOptions &options);

// The equaliser's fields. Type 0 "Band", 1 "Tief", 2 "invTief".
struct TEqualizerFields {
  bool On = false; // "EQ:"
  int Type = 1;
  std::string Frequency = "0.50"; // f0 of the Nyquist frequency
  std::string Slope = "20.0";     // dB per octave (Tief, invTief) or gain in dB (Band)
  std::string Quality = "0.70";
};
// TargetCurve from BaseCurve and the fields. False, curves unchanged, when a field is no
// finite number. A bin the equaliser would make NaN (0 x an infinite gain) keeps its base.
bool ComputeEqualizerCurve(const TEqualizerFields &fields);
// BaseCurve := TargetCurve.
void CommitTargetCurve();
// TargetCurve := RefSpectrum, then committed ("&Reset").
void ResetCurvesToSpectrum();

// "&Berechnen": filterSlot from sourceSlot with the curves (1-D: rows of sourceSlot, then the
// columns of filterSlot; 2-D: from a copy of FilterWorkSlot, the worked-on planes copied into
// filterSlot). False with filterSlot unchanged when the 2-D road finds no free slot (the
// message is shown), the images do not fit the curves, or the result would hold infinities
// or NaNs where the image held finite values, or values at or below the no-data limit where
// it held valid ones (NonFiniteResultMessage shown).
bool ComputeFrequencyFilter(int sourceSlot, int filterSlot, const TFrequencyFilterOptions &options);

// ---- ".qfg" files ----
// The gains of the current curves.
std::vector<double> FrequencyResponseGains();
// The file's text (CR LF).
std::string FrequencyResponseText(const std::vector<double> &gains);
// The name with its extension replaced by ".qfg".
std::string FrequencyResponseFileName(const std::string &fileName);
// Writes the gains of the curves to fileName with its extension replaced by ".qfg" (a
// complete new file replaces the old one); writtenName gets the name. False on failure, and
// false without writing when a gain is NaN.
bool WriteFrequencyResponseFile(const std::string &fileName, std::string *writtenName = nullptr);
// Reads N and the gains, line by line and no further than line N + 1. False with problem
// (naming the file and the line) for a missing or unreadable file, an N that is no integer,
// below 1 or above MaxFrequencyResponseGains, fewer lines than N, a line longer than any
// number, or a gain that is no finite number of magnitude at most MaxFrequencyResponseGain
// (120 dB: far beyond what a frequency response can mean, and far enough below the largest
// float that a gain alone cannot make the image's coefficients overflow). The writer
// writes larger gains as the largest.
inline constexpr int MaxFrequencyResponseGains = 1000000;
inline constexpr double MaxFrequencyResponseGain = 1e6;
inline constexpr std::size_t MaxFrequencyResponseLineBytes = 256;
bool ReadFrequencyResponseFile(const std::string &fileName, std::vector<double> &gains, std::string &problem);
// The gains stretched over the curve bins (cubic convolution a = -0.8, ends aligned):
// TargetCurve[k] := RefSpectrum[k] * gain(k), then committed. False without a message for a
// missing file; false with the message for a refused one; curves unchanged then.
bool LoadFrequencyResponseFile(const std::string &fileName);
// The message when a filter's result would hold infinities or NaNs where its input held
// finite values, or no data where it held data (the file's name in it when one is given);
// the image is then left as it was.
std::string NonFiniteResultMessage(const std::string &fileName);
// Every worked-on plane of a spectrum slot scaled by the file's gains over the radius.
// False (a refused file shows its message) when the file is missing or refused or the slot
// holds no spectrum; false with NonFiniteResultMessage and the slot unchanged when a
// finite coefficient would become infinite.
bool ApplyFrequencyResponseToSpectrum(int spectrumSlot, const std::string &fileName);
// The batch step "2D Frequenzfilter": slot filtered with the file's gains through its 2-D
// spectrum (margin FFTOuterMargin); the worked-on planes are replaced. False with the slot
// unchanged when the file is missing or refused, no slot is free, or the result would hold
// infinities or NaNs where the image held finite values or no data where it held data
// (message shown).
bool ApplyFrequencyResponseFile(int slot, const std::string &fileName);

// Frees FilterWorkSlot (closing the dialog).
void FreeFilterWorkSlot();

} // namespace quenlith
