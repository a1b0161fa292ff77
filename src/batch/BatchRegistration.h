#pragma once
// The pieces of the batch engine's registration and stacking steps ("Zur Zieldatei
// addieren", "An Zieldatei anpassen") that need no run: the comet offset of a file, the
// running quality threshold of automatic matches, the balancing of raw frames for "Bayer
// spezial", the pixel-by-pixel combination of frames without marks, the star-check prompts
// and when its "&Ok, weiter" may be pressed. The engine (BatchRegistrationStep.cpp) strings
// them together.
#include "batch/BatchSteps.h"
#include "colour/DemosaicSettings.h"
#include "measure/ReferencePoints.h"

#include <string>

namespace quenlith {

// Quality figures at or above this count as not measured.
inline constexpr double QualityNotMeasured = 99.0;
// The figure a search starts from (lowered by every located point).
inline constexpr double QualityReset = 1000000.0;
// The running threshold at the start of a run.
inline constexpr float QualityThresholdStart = 2.0f;

// The sums of the measured quality figures of a run: sum of sqrt(q), sum of q and the count.
struct TQualitySums {
  float SumRoot = 0;
  float SumSquare = 0;
  float Count = 0;
};

// What one counted file put into the sums, so that a skipped file can take it out again.
struct TQualityShare {
  float Root = 0;
  float Square = 0;
  float Count = 0;
};

// Counts quality q (below QualityNotMeasured) into the sums and returns its share; from the
// third counted file threshold := (m - k s)^2 with m the mean of sqrt(q) and
// s = sqrt(mean of q - m^2 + 0.0001). q >= QualityNotMeasured counts nothing.
TQualityShare CountQuality(TQualitySums &sums, double q, double k, float &threshold);
// Takes a share back out of the sums; the threshold stays until the next counted file.
void UncountQuality(TQualitySums &sums, TQualityShare &share);

// The drift pair the run stacks with and how the offset of a file follows from it.
struct TCometInputs {
  bool PerMinute = false; // the drift is per minute ("nach Timestamp"), else per image
  TPointF Drift;          // pixels per minute or per image
  double CurrentTime = -1, ReferenceTime = -1;
  int CurrentSerial = -1, ReferenceSerial = -1;
  bool ReferencePending = false;
};
// The offset of the current file: by recording time (days, a known time is >= 0), else by
// the serial numbers when both are known, else the previous offset grown by one step of the
// drift (the reference file keeps its offset).
TPointF CometOffsetFor(const TCometInputs &in, TPointF previous);
// Whether an offset moves the image at all.
bool HasCometOffset(TPointF offset);

// Balances a raw mosaic frame for "Bayer spezial": the bias is subtracted from every valid
// pixel, the pixels at red positions of the pattern are multiplied by the red factor and at
// blue positions by the blue factor. False, with the frame untouched, when a text does not
// parse.
bool BalanceBayerFrame(int slot, const DemosaicSettings &settings);

// Combines the image pixel by pixel into the target over the common width and height (image
// plane p into target plane p of a colour target, into plane 1 of a grey one). mode 0 Add: a
// valid image value is added to a valid target value and replaces one without data; 1 Min: a
// valid image value below the target value, or where the target has no data, replaces it; 2 Max: an image value above
// the target value replaces it. False when a slot holds no proper planes.
bool CombinePixelwise(int targetSlot, int imageSlot, int mode);

// The range of a brightness plane used to compare the levels of two images for the block
// correlation: 99.5 % quantile minus 1 % quantile over the whole image.
double BrightnessRange(int slot);

// ---- Two points against the reference ----

// The two image points of a file lie as far apart as the reference points (the frames share
// one scale), within DistanceToleranceMin pixels plus DistanceToleranceShare of the
// reference distance: a field rotation or a shift keeps the distance, a point that jumped
// to a hit or another star does not.
inline constexpr double DistanceToleranceMin = 1.5;
inline constexpr double DistanceToleranceShare = 0.002;
bool DistancesAgree(TPointF refA, TPointF refB, TPointF imageA, TPointF imageB);
// The status line of a file left out for that reason.
std::string LeftOutText(const std::string &fileName);

// ---- The star check ----
struct TPromptInputs {
  bool MultiPoint = false;
  bool Planet = false;
  bool CrossCorrelation = false;
  int MarkCount = 1;
};
// What the first file asks for, with the request to click "Ok, weiter" appended.
std::string FirstFilePrompt(const TPromptInputs &in);
// What a later, automatically registered file asks to confirm.
std::string CheckPrompt(const TPromptInputs &in);
// Whether "&Ok, weiter" may be pressed: both windows show markCount marks, or in multipoint
// mode the target has more than 2 marks and the image as many.
bool StarCheckOkEnabled(int targetMarks, int imageMarks, int markCount, bool multiPoint);

// ---- The comet drift measured on two images ----

// What the drift-measuring run found on its two images: the star points (A1, A2 on the
// first, B1, B2 on the second), the comet on each, their recording times (days, -1 unknown)
// and serial numbers (-1 unknown).
struct TDriftPositions {
  int StarMarks = 0; // 0, 1 or 2 star marks of the run
  TPointF Stars1[2];
  TPointF Stars2[2];
  TPointF Comet[2];
  double Time[2] = {-1, -1};
  int Serial[2] = {-1, -1};
};
// The second comet position carried into the first image's frame: unchanged without star
// marks; moved by the star shift for one mark; mapped by the similarity that takes the
// second image's two stars onto the first image's for two.
TPointF CometInFirstFrame(const TDriftPositions &p);
struct TDriftResult {
  bool Computed = false; // the divisor was usable: Drift holds both pairs
  std::string Message;   // why not
  TCometDrift Drift;
};
// The drift (first comet position - second) per minute of recording time (perMinute) or per
// serial number, and the other pair from the minutes per serial number of the two images
// (0 when the two images do not give it). A time or number that is unknown counts as equal.
TDriftResult ComputeCometDrift(const TDriftPositions &p, bool perMinute);
// The prompt for the comet's position.
std::string CometPrompt();

} // namespace quenlith
