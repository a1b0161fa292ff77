#pragma once
// The star-profile fit and the star measurement built on it: the measuring core of the
// info panel's star box, the PSF windows and the star registration. The fit works only on
// the 32 x 32 pixels already cut into a TLockedpart; MeasureStar cuts them from a slot.
// Both run on the UI thread only: the fit's pixel marks are one program-wide array.
#include "core/Plane.h"
#include "display/StarBox.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

// What the last fit did with each box pixel (row-major, 32 x 32): 0 not used, 1 fitted,
// 2 saturated inside the star (left out of the error, counted in the flux with the model).
// The star-box picture and the PSF plot read it.
inline constexpr std::uint8_t FitMarkUnused = 0;
inline constexpr std::uint8_t FitMarkFitted = 1;
inline constexpr std::uint8_t FitMarkSaturated = 2;
extern std::array<std::uint8_t, StarBoxSize * StarBoxSize> FitMarks;

// Fits a bell-shaped profile (circular for the first four rounds, then elliptical) to one
// plane (1-based; beyond PlaneCount plane 1) of the box and writes the centre (box
// coordinates), Background, Amplitude, SigmaA >= SigmaB for a settled fit, Angle (radians),
// FwhmA/FwhmB = 2.35482 sigma, FitAux = signal-to-noise and, for a full fit, Flux (not
// negative); sets Changed. quick: the registration's fit (no flux, wider window, looser
// stop rule). spiral: the peak is searched outwards from the centre. DisplaySize 16 looks
// for the peak in the central 16 x 16 only. No star (fewer than 6 valid pixels on the
// outer frame, a peak of 1e10 or more, a signal-to-noise ratio not above 1.5, NaN) leaves
// FWHM 0. Reads the settings PsfBackgroundOffset and PsfOverexposureOffset.
void FitStarProfile(int plane, TLockedpart &box, bool quick, bool spiral);

// Cuts the box around image pixel (x, y) of the slot (plane <= 0: automatic, see
// CutStarBox); with fit and valid data it fits, cuts again centred on the fitted centre
// and, unless quick, fits again; DisplaySize becomes 32 when the wider FWHM exceeds 6 (a
// quick measurement then fits once more), else 16. Without fit FWHM A and B are 0.
// Measured is set. False, the box untouched, when the slot cannot be cut.
// displaySize is that of the first cut (CutStarBox): 16 makes the first fit look for the
// peak in the central 16 x 16 pixels only, so that a brighter star near the box's edge is
// not taken for the one at (x, y).
bool MeasureStar(int slot, int x, int y, int plane, TLockedpart &box, bool quick, bool fit, bool spiral,
                 int displaySize = 0);

// The noise of a star's surroundings from absolute differences of neighbouring pixels (the
// vector is reordered): their median / (0.6745 sqrt 2), the standard deviation of Gaussian
// noise. A smooth background adds next to nothing. 0 for no differences.
double NeighbourDifferenceNoise(std::vector<float> &differences);

// Whether NeighbourDifferenceNoise(differences) exceeds bar, as that comparison decides it
// (the vector is reordered): mostly by counting the differences on either side of the bar,
// the median selected only where it lies within a millionth of the bar.
bool NeighbourDifferenceNoiseAbove(std::vector<float> &differences, double bar);

// The k-th smallest of values[0..count) (from 0; k < count, no NaN among them) and, where next
// is given and k + 1 < count, the next larger one: the values std::nth_element and the
// smallest after it give. A large set is bracketed by a sample's order statistics and only
// what lies between is ordered; values is reordered.
float SelectOrderStatistic(float *values, std::size_t count, std::size_t k, float *next = nullptr);
// The same noise of the area x0..x1, y0..y1 of a plane w pixels wide, from the differences of
// pixels step apart along its rows (2 on raw mosaic data: within one colour); negative where
// fewer than 16 pairs of valid pixels give it.
double AreaDifferenceNoise(const Plane &p, int w, int x0, int x1, int y0, int y1, int step);
// On raw mosaic data direct neighbours have different colours: where the colours are not
// balanced, their differences carry the colour pattern, not the noise. The star measures
// take the differences of neighbours two pixels apart along a row (the same colour of a
// two-by-two mosaic) where the data around the star shows the pattern: its direct
// neighbours differ by more than MosaicPatternRatio times as much as those two apart (on
// grey data they differ less, a star's slopes more so).
inline constexpr double MosaicPatternRatio = 1.4;
// Whether a plane shows a mosaic's colour pattern: sampled rows whose direct neighbours
// differ by more than MosaicPatternRatio times as much as neighbours two pixels apart.
bool ShowsMosaicPattern(int slot, int plane);
// The test for the square of pixels within reach of (cx, cy), clamped into the plane; a
// reach of 16 gives it about a thousand pairs.
bool AreaShowsMosaicPattern(const Plane &p, int w, int h, int cx, int cy, int reach);
// The noise of a whole plane for the star measures: PlaneNoise, or on a plane that shows a
// mosaic's colour pattern the noise of same-colour neighbours (EstimatePlaneNoise).
float SkyNoise(int slot, int plane);
// While one lives (on any thread), SkyNoise gives a slot's plane the noise it measured there
// first, as long as the plane still holds the same pixels (its buffer, size and a sample of
// its rows): the registration of a light measures the light's noise for its search and
// again for its vouching, and nothing between changes the light. Those that live at once
// share what they measured; the last one to end forgets it.
class TSkyNoiseMemo {
public:
  TSkyNoiseMemo();
  ~TSkyNoiseMemo();
  TSkyNoiseMemo(const TSkyNoiseMemo &) = delete;
  TSkyNoiseMemo &operator=(const TSkyNoiseMemo &) = delete;
};
// On a raw mosaic each colour of the 2 x 2 pattern stands on its own sky: fitted as they are,
// the profile's background (a low quantile of the box) is the faintest colour's sky, the
// others lift the star on a step, and a faint star comes out brighter and wider the wider it
// is (a blurred light's faint star by half again, 1.3 to 6 times its flux). While one made
// with levelled true lives (on this thread), a star measurement whose box shows the pattern
// fits it levelled: each site's sky (the median of its pixels in the box's outer frame) taken
// off and the four sites' mean put back. The star's colours are left as they are: its flux is
// the sum of what the sites hold. Other boxes, and every measurement without one, are fitted
// as they are.
class TLevelledMosaicFits {
public:
  explicit TLevelledMosaicFits(bool levelled = true);
  ~TLevelledMosaicFits();
  TLevelledMosaicFits(const TLevelledMosaicFits &) = delete;
  TLevelledMosaicFits &operator=(const TLevelledMosaicFits &) = delete;

private:
  bool Levelled;
};
// The errors of a profile fit limited by the background noise, for a profile of standard
// deviations sigmaA, sigmaB (pixels) and the given flux: the centre's (rms, both axes
// together; per axis sqrt(8 pi) sigmaA sigmaB noise / flux) and the flux's
// (sqrt(4 pi sigmaA sigmaB) noise).
double StarPositionError(double sigmaA, double sigmaB, double flux, double noise);
double StarFluxError(double sigmaA, double sigmaB, double noise);

// A clipped (saturated) top on calibrated data is not exactly flat: a flat field of 0.5-1 %
// spread and the dark's noise leave its pixels up to a few percent apart. A star's top counts
// as clipped when at least ClippedTopMinPixels pixels joined to its brightest one lie within
// ClippedTopSpread of its height below it (three times the widest spread of a flat), it
// stands at least ClippedTopMinHeight times the noise above its background, and the profile
// fitted to the pixels below those stands above them by more than ClippedTopExcess of its
// amplitude and ClippedTopExcessNoise times the noise on average: a top that follows the
// profile (a round star centred between pixels has four equal top pixels) is no clipped one.
inline constexpr double ClippedTopSpread = 0.06;
inline constexpr int ClippedTopMinPixels = 3;
inline constexpr double ClippedTopMinHeight = 50.0;
inline constexpr double ClippedTopExcess = 0.05;
inline constexpr double ClippedTopExcessNoise = 4.0;
// In integer data (a camera's JPEG, an 8-bit TIFF) a clipped top is exactly flat, and the
// clip stands only a few dozen noise steps above the sky: ClippedTopMinPixels pixels exactly
// as high as the brightest make a top clipped from ClippedFlatTopMinHeight times the noise.
inline constexpr double ClippedFlatTopMinHeight = 10.0;
// A top clipped at the data's highest value may have been laid over with noise afterwards, or
// left a few counts uneven by a JPEG's blocks: then ClippedNoisyTopMinPixels pixels joined
// together lie within ClippedFlatTopNoise times the noise of that value. A star's own top
// holds so many only where it is far wider than the noise is a part of its height (2 pi
// sigmaA sigmaB ClippedFlatTopNoise noise / height pixels, and the four of a star centred on
// a pixel corner): FWHM 8 px at 30 times the noise, 15 px at 100 times.
inline constexpr double ClippedFlatTopNoise = 2.0;
inline constexpr int ClippedNoisyTopMinPixels = 9;
// A clipped star's position error is its wing fit's error from the fit's own residuals
// (TWingFit::PositionError) times ClippedPositionErrorScale. Measured over 80 noise
// realisations each of stars clipped at 1.2-30x full well, FWHM 2.5-6.5 px, under flats of
// 0.5-1 % spread (shot and read noise, calibrated): the centre's spread (rms) was 0.95-1.43
// times the residuals' error, so the prediction stands at 0.9-1.3 times the spread (1.0-1.3
// in the star-fit tests' 50 realisations, 0.9-1.5 over 40). The sky's noise alone promised
// 5-6x too small an error there: the wings beside a clipped top are bright, their shot noise
// many times the sky's.
inline constexpr double ClippedPositionErrorScale = 1.25;
// The registration's measurement of the star nearest (x, y): MeasureStar (quick fit, the
// peak looked for in the central 16 x 16), and where the star's top is clipped, the profile
// fitted again to what lies below the top: clipped is then set, and wings tells what that
// fit lost and how precisely it placed the star. False when the slot cannot be cut.
struct TWingFit {
  double LostShare = 0;     // share of the centre's information (squared slopes of the profile)
                            // that the left-out top pixels would have carried
  double PositionError = 0; // the centre's error (rms, both axes) from the fit's own residuals
};
bool MeasureRegistrationStar(int slot, int x, int y, TLockedpart &box, bool &clipped);
bool MeasureRegistrationStar(int slot, int x, int y, TLockedpart &box, bool &clipped, TWingFit &wings);

// What a star shows at a located point: enough to tell whether a later frame found the
// star that was marked on the reference, and how precisely its centre can be placed.
struct TStarSignal {
  bool Found = false;         // a star profile stands at least StarDetectionLimit times its error above the noise
  bool Clipped = false;       // its top is clipped (saturated): flux and width do not compare; the
                              // centre is the one of the profile fitted to the unclipped pixels
                              // (the wing fit's, or where that does not take the star, the quick
                              // fit's below its saturation bar)
  double Flux = 0;            // volume of the fitted profile above the background
  double Fwhm = 0;            // geometric mean of the two fitted widths, pixels
  double Noise = 0;           // background noise per pixel around the star
  double RelativeError = 1;   // expected relative error of Flux (1 / signal-to-noise ratio)
  double PositionError = 1e9; // expected (rms, both axes together) error of the fitted centre, pixels
  double X = 0, Y = 0;        // the fitted centre (image pixels; set once a profile was fitted)
};
inline constexpr double StarDetectionLimit = 5.0;
// Fits the star whose brightest pixel lies nearest (x, y) (MeasureRegistrationStar) and
// judges its signal against the noise of the box's outer rows (NeighbourDifferenceNoise).
// The errors are StarPositionError and StarFluxError; a clipped star's position error is
// that of its wing fit (ClippedPositionErrorScale), at least StarPositionError grown by the
// information its clipped top would have carried; a clipped star the wing fit does not take
// (its profile is no bell) keeps the quick fit's centre, and its error is the spread of that
// fit's centres over refits under fresh noise of the sky's level, at least StarPositionError.
// Nothing found (a flat box, no profile, an unused slot) gives a signal that is not Found.
TStarSignal MeasureStarSignal(int slot, float x, float y);

// A star of the field: its peak and how far the peak stands above the local background.
struct TFieldStar {
  float X = 0;
  float Y = 0;
  float Height = 0;
};
// The peaks a field star may stand on, brightest first: peaks of 5 x 5 pixels of the slot's
// brightness plane, FieldStarSpacing pixels from the border, standing at least
// FieldStarMinHeight times the noise above the median of the ring 7 pixels out, whose four
// direct neighbours carry at least a quarter of the height (a single hot or hit pixel does
// not). On a plane that shows a mosaic's colour pattern the noise is that of same-colour
// neighbours and each pixel stands above its own colour's pixels of the ring 8 pixels out.
inline constexpr int FieldStarSpacing = 16;
inline constexpr double FieldStarMinHeight = 20.0;
std::vector<TFieldStar> FieldStarPeaks(int slot);
// Field stars spread over the whole frame: the frame cut into columns x rows cells, and in
// each cell the brightest peak that stands alone (no other peak of FieldIsolationShare of
// its height or more within FieldIsolationRadius pixels, so that a search around its place
// finds no other star first) and lies FieldStarSpacing pixels or more from each point of
// avoid. Brightest first.
inline constexpr double FieldIsolationRadius = 24.0;
inline constexpr double FieldIsolationShare = 0.3;
std::vector<TFieldStar> FindSpreadFieldStars(int slot, int columns, int rows, const std::vector<TFieldStar> &avoid);
// The height of the highest pixel within radius pixels of (x, y) above the median of the
// ring radius + 5 pixels out (whole pixels, Chebyshev distances), and the noise of that
// ring's neighbour differences. On a raw mosaic (the area shows the pattern) each pixel
// counts above its own colour's sky (the median of that ring's and the next one's pixels of
// its colour) and the noise is that of the ring's pixels two apart (one colour). False when
// the place lies too near the border or outside.
bool BumpHeight(int slot, float x, float y, int radius, double &height, double &noise);
// The star nearest in brightness to (x, y): the highest pixel within radius pixels (as
// BumpHeight, which gives Height and Noise) and its centre, from the parabola through the
// logarithms of it and its neighbours. False as BumpHeight; Found only when the pixel's four
// neighbours carry a quarter of its height (not a single hot or hit pixel), each counted, as
// the height is, above its own colour's sky on a raw mosaic. Where a single pixel stands
// highest, the star is the highest pixel that peaks with such neighbours, single pixels passed
// over, standing four times the noise high (Height then its height); not Found where none does.
struct TFieldStarSample {
  bool Found = false;
  float X = 0;
  float Y = 0;
  double Height = 0;
  double Noise = 0;
};
bool LocateFieldStar(int slot, float x, float y, int radius, TFieldStarSample &out);

} // namespace quenlith
