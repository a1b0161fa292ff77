#pragma once
// The one judgement a later light's registration passes before it is stacked, whichever road
// found its points (one mark, two marks, multipoint; brightness centroid or block
// correlation): stars spread over the whole reference frame must stand where the light's
// registration puts them, the found points must be the marked stars, and the registration
// as a whole must place the frame within PlacementLimit. What a road cannot model (a turn
// for one mark, a strain of the field for two) is allowed, measured and reported.
#include "batch/BatchRegistration.h"
#include "measure/StarFit.h"

#include <array>
#include <string>
#include <vector>

namespace quenlith {

enum class TMarkRoad { OneMark, TwoMarks, Multipoint };

// ---- Where a field star may stand ----

// How far from the place the registration predicts a field star may be searched, by its
// distance from the nearest mark: FieldSearchRadius plus what the road does not model. One
// mark is a shift: a turn of up to FieldTurnOneMark radians about the mark (a third of a
// degree of field rotation between lights moves a star 1,000 px from the mark by 6 px).
// Two marks give a similarity: a strain of FieldStrainTwoMarks (differential refraction
// stretches the vertical by 1.6e-3 at 40 to 70 degrees from the zenith, 3e-3 lower). The
// warp grid of multipoint follows a smooth field between its points: FieldStrainMultipoint.
// Never more than FieldWindowLimit pixels, the widest window a field star is searched in.
inline constexpr double FieldTurnOneMark = 0.01;
inline constexpr double FieldStrainTwoMarks = 0.004;
inline constexpr double FieldStrainMultipoint = 0.002;
inline constexpr double FieldWindowLimit = 20.0;
double FieldAllowance(TMarkRoad road, double distanceFromMark);

// The grid the reference's field stars are chosen on: FieldGridColumns columns and as many
// rows as keep the cells about square (at least 2).
inline constexpr int FieldGridColumns = 6;
int FieldGridRows(int width, int height);

// ---- The field of one light ----

// One field star of the reference as a later light shows it.
struct TFieldSample {
  TPointF Reference;     // its centre on the reference
  TPointF Predicted;     // where the light's registration puts it
  double Expected = 0;   // the height it should have in the light
  bool Measured = false; // its window lies inside the light (Star holds what was there)
  TFieldStarSample Star; // the star found in its window
};

// A field star found within FieldInlierLimit pixels of the smooth field that the found stars'
// residuals (found minus predicted) follow counts as present. The field is fitted to the found
// stars by least squares, the farthest dropped one at a time: the camera's field (an affine
// map and the quadratic field a radial distortion fixed to the camera leaves when the sky
// moves or turns across it) while FieldOpticsMinStars stars or more are left, an affine map
// while FieldModelMinStars or more, a similarity (a shift, a turn and a scale: what a few
// stars of a turned field follow) while FieldTurnMinStars or more, else a shift. A light whose registration
// is right keeps its stars within their measuring error of such a field; stars found at
// random places in their windows (the registration is wrong) follow none.
inline constexpr double FieldInlierLimit = 1.5;
inline constexpr int FieldTurnMinStars = 3;
inline constexpr int FieldModelMinStars = 6;
inline constexpr int FieldOpticsMinStars = 15;
struct TFieldVerdict {
  int Seen = 0;         // field stars bright enough to be seen in the light
  int Present = 0;      // of those, present where the registration (and the field) puts them
  bool Judged = false;  // at least FieldCheckMinStars seen
  bool Follows = true;  // not judged, or at least half of the seen ones present
  bool Modelled = false; // more than a similarity was fitted (FieldModelMinStars present or more)
  int Terms = 0;         // the field's terms fitted: 0 (a shift), 4 (a similarity), 6 (affine) or 10 (the camera's)
  double Cx = 0, Cy = 0, Scale = 1; // the field's coordinates: (reference - (Cx, Cy)) / Scale
  // With z = u + i v: residual = (F0, F1) + (F2 u + F3 v, F4 u + F5 v) + |z|^2 (F6 + i F7)
  // + z^2 (F8 + i F9).
  double Field[10] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // The largest residual of the field over the frame's central FieldMissArea, fitted again
  // without the present stars astray of it (a hot pixel or a ray beside a star).
  double Departure = 0;
  // Too few present stars for an affine map, two or more: the similarity through them (a
  // shift, a turn and a scale; with FieldTurnMinStars or more it is the field itself). With
  // z = u + i v the field's coordinates less the present stars' centroid (TurnU, TurnV):
  // residual = (Turn0 + i Turn1) + (Turn2 + i Turn3) z. TurnSpread: the sum of their |z|^2.
  int TurnStars = 0; // 0: none fitted
  double TurnU = 0, TurnV = 0, TurnSpread = 0;
  double Turn[4] = {0, 0, 0, 0};
};
TFieldVerdict JudgeField(const std::vector<TFieldSample> &samples, int width, int height);
// The field's residual at a reference point (0, 0 when it was not fitted).
TPointF FieldResidualAt(const TFieldVerdict &field, TPointF reference);
// Where the field puts a marked star: the field's residual at it; on a field of few stars
// (not Modelled) the similarity through them (TurnStars), where it places the mark well (it
// carries a star's error to z by sqrt(1/n + |z|^2 / TurnSpread) times, at most TurningReach
// times there) and three or more check it; else the smaller of it and their mean shift.
inline constexpr double TurningReach = 4.0;
TPointF MarkResidualAt(const TFieldVerdict &field, TPointF reference);

// ---- The registration as a whole ----

// The expected error of the registration over the frame (root mean square over a grid of
// the frame's points), from the points' own errors (TStarSignal PositionError, rms of both
// axes; 0 where it is not known): one mark moves the frame by its point's error; two marks
// carry their errors along the similarity through both points (far from the marks more than
// at them); multipoint through the least-squares similarity of all points, which averages
// them, and through its warp grid, which carries each point's own error to its
// neighbourhood.
double RegistrationError(TMarkRoad road, const std::vector<TPointF> &points, const std::vector<double> &errors, int width,
                         int height);

// Multipoint's warp grid carries each point's own error whole to the light's stars beside
// it, while RegistrationError averages it over the frame. The point (1-based) whose own error
// would put the light beside it more than PlacementLimit off (PlacementMargin times its
// error beyond the limit), the largest such; 0 for none and for the other roads.
int PointOffBeside(TMarkRoad road, const std::vector<double> &errors);

// A found point farther than MarkMissLimit from where the field stars put its marked star
// is not on that star (a hit or a neighbour beside it), however well the rest agrees.
inline constexpr double MarkMissLimit = 1.0;
// A light whose field departs from what its road models by more than RoadLimitReported
// pixels somewhere on the frame is stacked with a line saying so.
inline constexpr double RoadLimitReported = 0.5;

struct TVouchInputs {
  TMarkRoad Road = TMarkRoad::OneMark;
  TFieldVerdict Field;       // the field at the light's registration
  TFieldVerdict FieldBefore; // the field at the previous light's registration
  double MarkMiss = 0;       // the largest residual of the field at a found point (one and two marks)
  TLeaveOutReason Identity = TLeaveOutReason::None; // JudgeStarIdentity of the found points
  bool PointsFound = true;   // every found point whose marked star was measured shows a star
  double Error = 0;          // RegistrationError
  bool PointsAgree = true;   // the points keep the reference's distances and similarity
  bool FieldExplainsPoints = false; // multipoint: the points depart from the similarity as the field does
  // The field stars' expected heights follow a marked star measured well enough (its flux
  // known within FieldFluxError); without one they are the reference's heights.
  bool FluxKnown = true;
  // The field's stars measured the light within PlacementLimit over the frame (multipoint:
  // at every point): what they measure decides, not the points' expected error.
  bool MeasuredWithin = false;
  // The field's stars measured how far the light lies off (multipoint: seeing every point),
  // within PlacementLimit or not: where they stand as bright as the reference's (FieldBright)
  // neither the points' expected error nor their brightness ratios leave it out (a line gives
  // the miss the stars measure).
  bool Measured = false;
  // The light's field stars stand at FieldBrightLevel of the reference's heights or more (the
  // median over those found), or, where they measured the light, those fitted hold that share
  // of the reference's flux (the median): not dimmed by cloud (a blur lowers their tops, not
  // their flux).
  bool FieldBright = false;
  // The light's stars stand at FieldBrightLevel of the reference's or more (FrameStarLevel),
  // and a marked star bright enough to place a light alone (PlacementMargin times its error,
  // both centres', within PlacementLimit) shows at its point no star, or one FoundStarsDimmer
  // times fainter (BrightMarkLost); BrightMarkHeld: such a star stands at its point.
  bool FrameBright = false;
  bool BrightMarkLost = false;
  bool BrightMarkHeld = false;
  // The light's own stars measured dimmed: the marked star measured most precisely gives
  // less than FieldBrightLevel of the reference's flux, and so does the frame's star level
  // (on a field too sparse for it, the flux of the frame's brightest star): thin cloud; a
  // blur lowers the level, not the flux.
  bool FrameDim = false;
  // One and two marks where the field's stars place no mark (too few to judge the field): a
  // found point stands more than MarkMissLimit (beyond both centres' errors) from where its
  // star's own fit in the light puts it, against where the reference's fit of the marked star
  // stands from its point (turned with the registration). Where nothing measures the light,
  // the point left its star: the registration through it is not the field's.
  bool PointOffOwnStar = false;
};
inline constexpr double FieldFluxError = 0.1;
// How bright a frame's stars stand (0 for a free slot): the 99.9th percentile above the
// median of its 2 x 2 blocks, each at its faintest pixel, so that hot pixels and cosmic rays
// (one pixel of their block) do not decide it.
double FrameStarLevel(int slot);
// A light's found points at less than 1/FoundStarsDimmer of the marked stars' flux, while the
// frame's own brightest stars stand more than FoundStarsDimmer times brighter than that
// ratio (and at more than 1/FoundStarsDimmer of the reference's), lie on other stars.
inline constexpr double FoundStarsDimmer = 4.0;
// The reason a light is left out, in an order in which it is true: a field that is not
// where the registration puts it, nor where the previous light's registration put it, moved
// or turned (NotFound; unless no star gave the light's brightness and stars too faint to
// place stand at the points: TooWeak); one that stands where it stood before says the points are
// wrong (StarsDiffer; TooWeak for points too faint to place, Distances when only their
// distances tell); then the identity of the
// found points, the precision of the whole registration (TooWeak: PlacementMargin times
// Error beyond PlacementLimit, or a point without a star; neither where the field's stars
// measured the light within PlacementLimit, or, standing as bright as the reference's
// (FieldBright), how far it lies off) and the points' distances, which
// a smooth field may explain (FieldExplainsPoints with the field judged and followed).
// "Too weak" is the light's only while its stars are dim or a marked star is too faint to
// place it: in a light as bright as the reference (FrameBright), a bright marked star missing
// at its point (BrightMarkLost) is not there: where the field stands neither where the
// registration nor where the previous one puts it, the points left their stars (StarsDiffer)
// where too few field stars judge it and another bright marked star stands at its point, else
// the field moved or turned away (NotFound). In a light whose own stars are measured dimmed
// (FrameDim) points off their stars, by their brightness or their distances, are what too
// weak a signal does to a faint star's point: TooWeak; so is a field not found where the
// registration puts it unless, as dim as the light, its stars are seen where the light
// before put them and none of them stands there (FieldBefore judged, none present).
TLeaveOutReason JudgeRegistration(const TVouchInputs &in);
// The points too faint to place the light within PlacementLimit by their expected error (or
// a point without a star); NaN counts as too faint.
bool PointsTooFaint(const TVouchInputs &in);

// The median of the values (empty: the given value).
double MedianOf(std::vector<double> values, double empty);

// Solves the symmetric system m x = b (size n, row-major, changed; x into b) by elimination
// with pivoting; false when it is singular.
bool SolveSmall(std::vector<double> &m, std::vector<double> &b, int n);

// ---- How far the field's stars show the light off ----

// A field star measured by the star fit in the light against where the registration (what
// is stacked: one mark's shift, two marks' similarity, multipoint's similarity and warp grid)
// puts the reference's fitted centre. A registration that misses systematically (a point
// pulled by a trail beside its star, the turn and scale of two close marks carrying a small
// error outwards) leaves these residuals a smooth field; a right one leaves them noise.
struct TMissStar {
  TPointF Reference;      // the star's centre on the reference
  double Dx = 0, Dy = 0;  // the centre found in the light minus where the registration puts it
  double Error = 0;       // the expected error of that residual (rms of both axes: both centres' errors)
  // One and two marks: a marked star, fitted in the light at its point. The registration passes
  // through the points, so whatever the field does beyond the road's model leaves it in place:
  // its residual says only how far its fitted centre stands from its point, nothing of the field.
  bool Marked = false;
  // Multipoint: each point's share of the warp grid at the star (the grid passes through
  // every point and carries each point's miss to its neighbourhood); empty otherwise.
  std::vector<double> Shares;
};
// The residuals are fitted by the field the road's miss can take: for one and two marks the
// camera's field over the frame (a shift, a turn, a scale, a strain, and the quadratic field
// that a radial distortion fixed to the camera leaves when the sky moves or turns across
// it), its largest miss sought over the frame's central FieldMissArea (each way), where the
// field's stars stand. Three such fields, the plain (affine) one, a radial distortion's own two
// terms beside it and the optics' four, each weighed by what it leaves of the stars and the
// log of the residuals' count for each term, give the figure and its error (which grows where
// they part); a line needs the miss shown also by the one field the stars show beyond
// significance (the radial terms where they lower the stars' squared normalised residuals by
// FieldRadialSignificance times their scatter, the optics' four where they lower them by
// FieldOpticsSignificance beyond that). The length of the miss at a place less the noise
// across it (a field of 0 does not measure as long as its error). For multipoint each
// point's own miss spread by the warp's shares. Robustly: a star departing from the fit by more than
// FieldMissOutlier times its error (scaled by the stars' own scatter) is set aside one at a
// time (a ray on it, a double star, a star by the edge decide nothing); one and two marks once
// more from the better half of the stars, where that leaves less of them unexplained (stars
// astray alike pull the fit and its scatter their way until they pass for its own). Each star's error
// per axis counts at least FieldMissErrorFloor (what the fit of a sampled profile gets
// wrong beyond the noise); a star is judged by its residual against the fit of the others
// (one the fit leans on alone cannot hide its own error). The miss counts as shown when it
// exceeds PlacementLimit by FieldMissConfidence times its expected error, with at least
// FieldMissMinStars stars left; a multipoint point's only where the stars kept see it with
// shares of FieldMissWitnesses stars or more, or of FieldMissFewWitnesses or more where they
// show it off and still do without any one of them (its miss the warp carries whole to the
// light beside it, which the places between the points pass by), or as many without any one of
// them where they show it within PlacementLimit by FieldMissConfidence times its error and
// still do without any one of them.
inline constexpr double FieldMissOutlier = 4.0;
inline constexpr double FieldMissErrorFloor = 0.01;
inline constexpr double FieldMissConfidence = 1.0;
inline constexpr int FieldMissMinStars = 8;
inline constexpr double FieldMissWitnesses = 2.0;
inline constexpr double FieldMissFewWitnesses = 1.0;
inline constexpr double FieldMissArea = 0.9;
inline constexpr double FieldOpticsSignificance = 16.0;
// (Two terms by as much as four by FieldOpticsSignificance by chance alone: as rarely.)
inline constexpr double FieldRadialSignificance = 11.6;
// Multipoint's fits of the miss are weighed by what each leaves unexplained of every star
// (its normalised squared residual against the fit made without it, in units of the scatter
// of the fit the stars follow best, at most MissUnexplainedCap) and MissTermCost for each
// term it takes.
inline constexpr double MissUnexplainedCap = 2 * FieldMissOutlier * FieldMissOutlier;
inline constexpr double MissTermCost = 2.0;
// A miss shown with an expected error beyond MissFigureUncertain of itself is too uncertain
// to give as a figure; one shown with an error of at most MissFigureWell of itself is well
// measured.
inline constexpr double MissFigureUncertain = 0.4;
inline constexpr double MissFigureWell = 1.0 / 3.0;
struct TFieldMiss {
  bool Measured = false; // enough stars to tell
  int Stars = 0;         // stars the fit kept
  double Miss = 0;       // the largest miss over the frame's centre (multipoint: at the worst point)
  double Error = 0;      // its expected error
  bool Shown = false;    // Miss beyond PlacementLimit by FieldMissConfidence times Error
  // The largest part of the miss that the road does not model (one mark: all but a shift;
  // two marks: all but a turn and a scale; multipoint: the field beyond its points' own
  // misses); the rest is the points' own miss. Multipoint without its points given: Miss.
  double Unmodelled = 0;
  // Multipoint: per point, whether the stars kept see it (FieldMissWitnesses).
  std::vector<char> PointSeen;
  // Multipoint: per point, the miss the points' fit reads at it where the stars kept give it
  // FieldMissFewWitnesses stars' worth of shares or more (Read), seen or not, and its error.
  struct TPointReading {
    bool Read = false;
    double Miss = 0, Error = 0;
  };
  std::vector<TPointReading> PointReadings;
  // Multipoint: the miss is shown, but no fit the stars follow measures it well enough to give
  // a figure (MissFigureUncertain, MissFigureWell): the light is named as not measured rather
  // than given a figure that may be several times its miss.
  bool FigureUncertain = false;
  // Multipoint with its points given: how each of MeasureFieldMiss's fits read the light (the
  // points' own misses, the field as the warp leaves it, both at once, both with the bend),
  // and which of them gave Miss (-1: none).
  struct TReading {
    bool Measured = false;
    double Miss = 0, Error = 0;
    int Stars = 0;
    bool Shown = false; // that fit shows the light off
  };
  std::array<TReading, 4> Readings{};
  int Reading = -1;
  // Multipoint with its points given, a light kept within the limit over the frame's centre
  // that its corners may pass (Miss / FieldMissArea beyond PlacementLimit by its error): each
  // point's own miss as the points' fit reads it (where the stars put the point less where it
  // lies), where no one star moves that reading by more than its error; else (0, 0). Empty
  // otherwise.
  std::vector<TPointF> PointMisses;

  // Too few stars to measure the miss: fewer than FieldMissMinStars usable ones, or too few
  // left once the ones astray were set aside (Measured is then false).
  bool TooFewStars = false;
};
// Multipoint (its points on the reference given): the warp passes through the points and
// follows the field between them only as far as they show it, so a strain or a turn of the
// field that their similarity does not take (a field stretched along the vertical low in the
// sky) leaves the frame off away from them. That miss is measured by the camera's field as
// the warp leaves it, the field less each point's share of the field at that point, fitted
// to the same stars over the frame's central FieldMissArea, alone and (an affine field, and
// that with a radial distortion's bend) beside the points' own misses; of the fits the one
// the stars follow (MissUnexplainedCap, MissTermCost) gives the light's miss (the bend only
// where it shows the light off and the others do not), unless its figure is too uncertain to
// give and another fit (not the bend) measures it well (FigureUncertain where none does).
TFieldMiss MeasureFieldMiss(TMarkRoad road, const std::vector<TMissStar> &stars, int width, int height,
                            const std::vector<TPointF> &points = {});
// Multipoint: the same light on other points (moved by their stars, the field's stars found
// again where the new points put them). The fit that gave the first points' figure follows
// the same stars through both (a point's own miss is a term of the points' fit: moving the
// point moves that term alone), so their readings share the stars' noise: the stars show the
// new points nearer where that fit reads them nearer by both errors.
bool ReadNearer(const TFieldMiss &second, const TFieldMiss &first);
// The stars measured the light but show it neither off (Shown) nor within PlacementLimit: its
// miss and FieldMissConfidence times its error reach beyond the limit. Real stars can centre
// several times worse than their noise (a sharp star in a frame resampled from another grid
// moves with where it fell on that grid: 0.03-0.1 px per axis on a picture's stars of
// 1.3-2.2 px, which the noise places to 0.002), so that a light 0.13 px off measures 0.107 +-
// 0.029. Such a light is not vouched for within the limit: it is named at the end as stacked
// unmeasured, as one whose miss has no figure to give. So is a multipoint light that the fit
// chosen keeps within the limit while another fit of the same stars (not the bend) shows it
// off: the stars cannot tell which, and the one chosen carries the field alone, not a point's
// own miss (a point of a light dimmed by cloud placed off its star: the field as the warp
// leaves it read 0.044 +- 0.047 px, the points' own misses 0.35 +- 0.14, for a light 0.19 px
// off).
bool MissAtLimit(const TFieldMiss &miss);
// One and two marks on a field of fewer stars than FieldMissMinStars (the marked stars among
// them, each measured as the field's are): at least FewStarsMin stars measure the light by
// the similarity their residuals follow (a shift, a turn and a scale: what one mark misses of
// a turning field, and the turn and scale two marks carry outwards), its largest miss over the
// frame's central FieldMissArea, the errors grown by the scatter the similarity leaves (a ray
// on a star, a distortion it does not model). One star the others show astray far more
// plausibly than any other (a faint star centred half a pixel off beside bright ones) is set
// aside, what it disagreed by growing the figure's error (not a marked star's: held at its
// point by the registration, it disagrees by its centre alone, never by the field; nor does
// a fit of the marked stars alone count among the others' figures). FewStarsUnchecked stars (or those
// left) fix the similarity with nothing to check it: only stars bright enough to place a light
// alone (PlacementMargin times their error within PlacementLimit), each counted as placed no
// better than PlacementLimit. Measured (and Shown) only where that shows the light off: the miss beyond
// PlacementLimit by FieldMissConfidence times its error, so that its line gives the figure;
// else TooFewStars: a light that few stars find within the limit is stacked unmeasured and
// named at the end, as the user was told at marking. Unmodelled: one mark all but the shift,
// two marks none. Where the similarity leaves the stars far beyond their errors and no one
// star astray explains it (a field stretched along the vertical by refraction), four stars or
// more measure the light by the affine map instead, if they follow that.
inline constexpr int FewStarsMin = 3;
inline constexpr int FewStarsUnchecked = 2;
// Multipoint on such a field (warp: what the warp grid moves each place of
// FewStarsMissPlaces by, beyond the similarity through the points): the warp passes through
// the points and follows the field between them only as far as they show it, so the stars'
// residuals against the points' similarity alone (every star, the marked ones too: the
// similarity does not hold them at their points) give the field, and the light's miss at a
// place is that field less the warp there (Unmodelled none: so few stars cannot tell the
// points' own misses from the field's). Without warp multipoint measures nothing here.
TFieldMiss MeasureFewStarsMiss(TMarkRoad road, const std::vector<TMissStar> &stars, int width, int height,
                               const std::vector<TPointF> *warp = nullptr);
// The places the few-star measure reads the miss at, over the frame's central FieldMissArea.
std::vector<TPointF> FewStarsMissPlaces(int width, int height);
// Multipoint's warp grid at a place: each point's share (inverse squared distances, each
// damped by the nearer points in its direction, as the grid is built).
std::vector<double> WarpShares(const std::vector<TPointF> &points, TPointF at);
// Whether a light kept on its points is stacked unmeasured: its frame showed too few field
// stars to tell how far it lies off, either to judge the field at all (fewer than
// FieldCheckMinStars seen) or to measure the miss (TooFewStars). A light left out, or one
// whose field was judged astray, is not unmeasured: something was measured of it.
bool StackedUnmeasured(const TFieldVerdict &field, const TFieldMiss &miss);
// Multipoint: a point no field star sees (PointSeen) is measured by its own star. The warp
// carries the point's own miss whole to the light beside it, and that miss is where the
// star's fitted centre stands from the point in the light against where it stands from the
// point in the reference (turned and scaled by a, b as the field is: x' = a x - b y,
// y' = b x + a y). A point whose marked star, found in both frames, shows it within
// PlacementLimit counts as seen where the star places it within the limit by both centres'
// errors (a bright mark away from the field's stars), or, levelled (the marked stars of a raw
// mosaic measured levelled colour by colour, the points found on its pixels as they stand), a
// faint one whose star measures it there, not by its predicted error. (Elsewhere a faint
// point may have been placed by its star's centre found the same way: its star reads it
// where it put it, whatever its miss.) So does one its star shows off beyond
// FieldMissConfidence times both centres' errors where the field's stars show the light off as
// well (Shown: their figure stands; a correlation's points a few tenths of a pixel off their
// stars).
void SeePointsByTheirStars(TFieldMiss &miss, const std::vector<TStarSignal> &marked,
                           const std::vector<TStarSignal> &found, const std::vector<TPointF> &referencePoints,
                           const std::vector<TPointF> &imagePoints, double a, double b, bool levelled);
// Multipoint, a light kept with a point no field star sees: where the point's marked star is
// bright enough to place a light alone (PlacementMargin times both centres' errors within
// PlacementLimit) and shows the point off beyond PlacementLimit by FieldMissConfidence times
// those errors (less than MarkMissLimit: on its star), the light lies that far off beside it
// (the warp carries the point's own miss whole there): the miss is shown with that figure
// where it is larger than the field's stars measured (a correlation's point 0.12 px off its
// bright star, which the field's stars, with no star beside that point, read 0.07 px off).
void ShowPointsOffByTheirStars(TFieldMiss &miss, const std::vector<TStarSignal> &marked,
                               const std::vector<TStarSignal> &found, const std::vector<TPointF> &referencePoints,
                               const std::vector<TPointF> &imagePoints, double a, double b);

// ---- What the user is told ----

// The star check's prompt for a light shown because of a reason (None: the usual prompt;
// PoorMatch for a match poorer than the run's threshold).
std::string CheckPromptFor(TLeaveOutReason reason, bool poorMatch, const TPromptInputs &in);
// The line of a light stacked although its field departs from its road's model by up to
// departure pixels, naming the road that would follow it.
std::string RoadLimitText(TMarkRoad road, double departure, const std::string &fileName);
// The line of a light stacked although the multipoint point (1-based) is placed no better
// than error pixels, so that the light beside it may lie that far off.
std::string PointOffBesideText(int point, double error, const std::string &fileName);
// The same where the field's stars see that point and show the light up to miss pixels off.
std::string PointOffMeasuredText(int point, double miss, const std::string &fileName);
// The line of a light stacked although the field's stars show it up to miss pixels off.
std::string FieldMissText(double miss, const std::string &fileName);
// Multipoint: the line of a light kept although its point (1-based) is too faint to place the
// light beside it within PlacementLimit (error: its expected error) and no field star sees that
// point (PointSeen). Where the field's stars show the light off with a figure (Shown, not
// FigureUncertain), that miss is the line's figure, naming the road where the field departs
// from what the points follow by more than RoadLimitReported (the miss is the road's, not the
// faint point's), else the point. Where they show it neither but read the point itself
// (PointReadings), that reading tells: its figure where it puts the light beyond
// PlacementLimit (and measures it within MissFigureUncertain of itself), else no line (empty:
// the light is named as not measured). Where nothing reads the point, its expected error is all there
// is to tell.
std::string UnseenPointLine(TMarkRoad road, const TFieldMiss &miss, int point, double error,
                            const std::string &fileName);
// The star check's prompt when a marked star of the reference cannot be placed within
// PlacementLimit (mark: 1-based, 0 for the whole multipoint set); beside: a multipoint point
// too faint for the frame beside it alone.
std::string FaintMarkPrompt(int mark, double error, bool beside = false);
// The star check's prompt when the star fit finds no star at a mark (1-based): it has no
// error to tell.
std::string UnmeasuredMarkPrompt(int mark);
// The run's end line counting the lights taken in the check against its warning.
std::string TakenAgainstWarningText(int lights);
// The line of a light taken in the check although the field's stars do not stand where its
// registration puts them.
std::string FieldAstrayText(const std::string &fileName);

} // namespace quenlith
