#pragma once
// The pieces of the batch engine's registration and stacking steps ("Zur Zieldatei
// addieren", "An Zieldatei anpassen") that need no run: the comet offset of a file, the
// running quality threshold of automatic matches, the balancing of raw frames for "Bayer
// spezial", the pixel-by-pixel combination of frames without marks, the star-check prompts
// and when its "&Ok, weiter" may be pressed. The engine (BatchRegistrationStep.cpp) strings
// them together.
#include "batch/BatchSteps.h"
#include "colour/DemosaicSettings.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"
#include "measure/StarFit.h"

#include <string>
#include <vector>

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
// correlation: 99.5 % quantile minus 1 % quantile over the whole image, or over an area of it
// (clamped into the image; the whole image where nothing of the area lies in it).
double BrightnessRange(int slot);
double BrightnessRange(int slot, const TImageRect &area);
// The level of a frame's stars (per pixel of a window of StarLevelWindow x StarLevelWindow
// cells of StarLevelCell pixels) that compares two frames' brightness for the block
// correlation over an area of them: the mean flux of the stars ranked StarLevelShare of the
// area's windows side by side from the brightest to four times that, each star's flux being
// that of a box of a window's size centred on its light over the sky of the ring of cells
// around the box (of two boxes that overlap, the one holding more counts). A
// blur spreads a star's core, not its flux: a pixel quantile of the frame (the 99.5 % level less
// the 1 % one) rose with the stars' spread, 1.8 times for a light 1.7 times as blurred; and
// under thin cloud it followed the sky's noise, not the stars. 0 where the area holds too few
// stars StarLevelSignificance times the windows' noise, or is too small to tell.
inline constexpr int StarLevelCell = 16;
inline constexpr int StarLevelWindow = 2;
inline constexpr double StarLevelShare = 0.0025;
inline constexpr double StarLevelSignificance = 5;
double StarFluxLevel(int slot, const TImageRect &area);
// The part of a running sum's frame (width x height) that every light added so far covers,
// after one more light added by transform t (the target's pixel read at t's place in the
// light): covered shrunk to where the light's frame reaches, less CoverMargin pixels for the
// interpolation's reach. Along the edges of a sum lie strips that only some lights covered,
// normalised from fewer lights, each strip at the level of the lights it holds: a light
// under a sky 2.8 times as bright makes those that lack it a step below the rest, and the
// sum's 1 % quantile fell on such a step. A light whose frame would leave less than a
// quarter of the width or height covered (a mosaic's) leaves covered as it was.
inline constexpr int CoverMargin = 2;
TImageRect CoveredAfterAdding(const TImageRect &covered, const TTransferTransform &t, int width, int height);

// ---- Two points against the reference ----

// The two image points of a file lie as far apart as the reference points (the frames share
// one scale), within DistanceToleranceMin pixels plus DistanceToleranceShare of the
// reference distance: a field rotation or a shift keeps the distance, a point that jumped
// to a hit or another star does not.
inline constexpr double DistanceToleranceMin = 1.5;
inline constexpr double DistanceToleranceShare = 0.002;
bool DistancesAgree(TPointF refA, TPointF refB, TPointF imageA, TPointF imageB);
// Three or more points (multipoint): reference[i] is paired with image[i]. They agree when
// (1) no point's distances to more than half of the other points disagree (DistancesAgree):
// a faint star whose centre is a little off spoils only its own pairs, never a good point;
// and (2) the similarity (turn, scale, shift) fitted to all pairs by least squares leaves
// every point within DistanceToleranceMin pixels, its residual divided by sqrt(1 - h) (h
// the point's share of the fit) so that it has the spread of one point's own error: a point
// that moved across the lines to the others keeps its distances but not its place.
// A wide field does not keep a similarity that well (differential refraction stretches it
// along the vertical, the optics' distortion moves with a re-pointing), and the warp grid
// follows exactly such a smooth field: with SmoothFieldMinPoints or more points the pairs
// that fail (1) or (2) still agree when no point is farther from the similarity than
// DistanceToleranceMin plus SmoothFieldStrain times the largest distance of a reference
// point from their centroid (what such a field can do) and PointsFollowSmoothField holds.
// The lists must be
// equally long (else false); fewer than two points always agree.
bool PointDistancesAgree(const std::vector<TPointF> &reference, const std::vector<TPointF> &image);
// Whether three or more points miss the similarity fitted to them by no more than a smooth
// field could move them: DistanceToleranceMin plus SmoothFieldStrain times the largest
// distance of a reference point from their centroid.
bool DepartsAsSmoothFieldCould(const std::vector<TPointF> &reference, const std::vector<TPointF> &image);
// Each point predicted from all the others by the richest smooth field their number
// carries with points to spare (a second-order polynomial in x and y from
// SmoothFieldQuadraticPoints points on, else an affine map), fitted by least squares. A
// point agrees when the prediction misses it by at most DistanceToleranceMin x
// sqrt(1 + h), h the prediction's leverage (how far it reaches beyond the others); a
// prediction that reaches more than SmoothFieldLeverageLimit times a point's own error
// falls back to the affine map, and a point no map can predict that well does not agree.
inline constexpr int SmoothFieldMinPoints = 5;
inline constexpr double SmoothFieldStrain = 2.5e-3;
inline constexpr int SmoothFieldQuadraticPoints = 8;
inline constexpr double SmoothFieldLeverageLimit = 3.0;
bool PointsFollowSmoothField(const std::vector<TPointF> &reference, const std::vector<TPointF> &image);
// Multipoint points that left the others (a correlation pulled onto another star or into
// empty sky): while a kept point misses the similarity of the other kept points by more than
// the reach, points are set aside (the one or two without which the rest agree best, then the
// one that misses most), as long as at least three quarters of the points (and three) stay.
// The reach is StrayPointLimit pixels plus what a smooth field may do across the points
// (SmoothFieldStrain times twice the largest distance of a reference point from their
// centroid: with four points the similarity of two of them predicts a third across the whole
// field, 11 px off on a 4656 x 3520 field stretched by 3e-3); a correlation that went astray
// was measured 24-56 px off. Stray holds the points set aside
// that miss the kept points' similarity by more than the reach (empty when none, or when more
// strayed than may be set aside: then no majority says where the stars are), Predicted every
// point's place by that similarity and Reach the reach (both empty, 0, when nothing strayed).
inline constexpr double StrayPointLimit = 5.0;
struct TStrayPoints {
  std::vector<std::size_t> Stray;
  std::vector<TPointF> Predicted;
  double Reach = 0;
};
TStrayPoints FindStrayPoints(const std::vector<TPointF> &reference, const std::vector<TPointF> &image);

// ---- The found stars against the marked ones ----

// Why a later file is left out (or shown in the star check).
enum class TLeaveOutReason {
  None,
  Distances,   // the points' distances or places disagree with the reference points
  StarsDiffer, // the stars found are not the marked stars (brightness ratio, width)
  TooWeak,     // a star's signal is too weak to place it precisely enough
  NotFound,    // no star where it was in the file before: the field moved or turned
};
// A point must be placed within PlacementLimit pixels; its expected error (TStarSignal
// PositionError) times PlacementMargin must stay within that.
inline constexpr double PlacementLimit = 0.1;
inline constexpr double PlacementMargin = 2.0;
// Thin cloud dims every star of a frame alike and seeing widens every star alike: the
// ratio of a found star's flux (width) to its marked star's may differ between the points
// of one frame by this factor, plus three times their measuring errors. Measured with the
// star signal's fit on stars of the seeing's bell spread over the out-of-focus disc (seeing
// FWHM 2.0 to 3.6 px, disc radius 0 to 3.2 px): the fitted flux grows with the width, by
// 9 % at 1.8 times and 14 % at 2.5 times the in-focus width, so the flux ratios of two
// stars differ by at most 1.14 under any seeing and focus. A focus drift of 1.4-1.8x on a
// curved field changes the widths of two stars by different factors: the star at the
// centre grows from 2.0 to 3.6 px while one at the edge, 1.6 px out of focus before, comes
// into focus (2.9 to 2.1 px): their width ratios differ by 2.5 (2.0 -> 2.5 and 2.9 -> 2.5
// px, as on a real night: 1.6). Whether a found point is the marked star at all the field
// stars tell (a point a pixel beside where they put its star is not on it); the width
// only needs to tell a star from what no focus makes of one.
inline constexpr double FluxRatioTolerance = 1.3;
inline constexpr double WidthRatioTolerance = 2.7;
// One point alone: its width against the marked star's may change by this factor: focus
// drift 1.8x under seeing 1.6 times worse measured 2.8 (2.0 -> 5.5 px).
inline constexpr double SingleWidthTolerance = 3.0;
// The reference's field stars taken into a later file by its registration (see
// RegistrationVouch.h): at least FieldCheckMinStars of them bright enough to be seen there,
// and fewer than half of those present, say that the registration does not hold. A field
// star counts as seen when its expected height (scaled by the marked stars' flux and width
// ratios) reaches FieldSeenNoise times the file's noise, and as present when the file shows
// at least FieldPresentShare of that height (and FieldPresentNoise times the noise) within
// FieldSearchRadius pixels plus what the road does not model of where the registration puts
// it.
inline constexpr int FieldCheckMinStars = 3;
inline constexpr double FieldSeenNoise = 8.0;
inline constexpr double FieldPresentShare = 0.35;
inline constexpr double FieldPresentNoise = 4.0;
inline constexpr double FieldSearchRadius = 2.0;
bool FieldStarsPresent(int seen, int present);
// A light whose brightest stars stand at FieldBrightLevel of the reference's or more (the
// frame's star level) is not dimmed: a field missing there moved or turned away. Thin cloud
// of a third of the flux and a blur that spreads the cores stay below it.
inline constexpr double FieldBrightLevel = 0.7;
// On a frame with too few field stars to measure a light by, a light whose points' expected
// error stays within ClearLightSlack times that of a light as clear as the reference is
// placed as well as the marks the user took allow.
inline constexpr double ClearLightSlack = 1.5;
// found[i] is the star found for reference[i] (equally long lists, else StarsDiffer).
// NotFound when a point shows no star, TooWeak when one cannot be placed within
// PlacementLimit, StarsDiffer when the stars' flux or width ratios disagree between the
// points (one point: its width against the marked star's); marked stars that were not
// found and clipped stars take no part in the comparison. None when all is well.
TLeaveOutReason JudgeFoundStars(const std::vector<TStarSignal> &reference, const std::vector<TStarSignal> &found);
// The flux and width part of JudgeFoundStars alone: StarsDiffer or None. Points whose star was
// not found on either side take no part.
TLeaveOutReason JudgeStarIdentity(const std::vector<TStarSignal> &reference, const std::vector<TStarSignal> &found);

// The status line of a file left out for that reason (Distances when none is given).
std::string LeftOutText(const std::string &fileName);
std::string LeftOutText(TLeaveOutReason reason, const std::string &fileName);
// The same reason as a sentence of its own (the star check's prompt names it).
std::string LeaveOutSentence(TLeaveOutReason reason);

// What the user is told once the marks are set when the reference shows fewer than needed
// (FieldMissMinStars) stars away from its marks by which the lights' registration can be
// measured (stars of them): the lights are stacked unmeasured and named at the end. A
// faint mark's prompt follows it in the star check.
std::string SparseFieldText(int stars, int needed);
// The run's report line naming the lights stacked although too few stars measured them, and
// the end line's count of them.
std::string UnmeasuredLightsText(const std::vector<std::string> &names);
std::string UnmeasuredCountText(int lights);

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
