#pragma once
// Registration transforms from star marks: the rotation, scale and shift that map the target
// (reference) image of a series onto another image, fitted by least squares to paired star
// positions; the automatic pairing of the marked stars of two images ("Multipoint"); an
// outlier weight over the quality values of the stars of one image; and a warp grid of
// 4 x 4-pixel cells carrying the local residual shifts of the stars, so that a field
// distortion between the images is followed.
//
// Marks live per slot (core/BatchGlobals.h): the rectangles in SlotMarks[slot].Extra, the
// located star centres in MultiShapePoints, the star radii 1..5 in MultiShapeFlags and the
// located flags in MultiShapeLocated. At most MaxMarkPairs marks of an image take part; marks
// beyond are left alone. Nothing here reads outside a plane: marks outside the image, 1 x 1
// images and images without valid pixels end with the pairs found so far or a quality of 0.
// Everything runs on the UI thread; BuildWarpGrid spreads its grid rows over the row pool.
#include "measure/ReferencePoints.h"

#include <array>
#include <cstdint>
#include <vector>

namespace quenlith {

// ---- The transform of the current image ----

// A point (x, y) of the target maps to (OffsetX + A x - B y, OffsetY + B x + A y) in the
// other image; A = s cos(theta), B = s sin(theta) for scale s and rotation theta.
struct TMarkTransform {
  double OffsetX = 0;
  double OffsetY = 0;
  double A = 1;
  double B = 0;
};
extern TMarkTransform MarkTransform;

// The comet's drift offset of the current image in pixels (0 outside a batch run); the
// transfers that follow MarkTransform subtract it from its translation.
extern TPointF CometOffset;

// Mean position of the target's marks and of the other image's marks (or of the partners).
extern TPointF MarkCentroid;
extern TPointF RefCentroid;

// Entry i: the index of the other image's star paired with target mark i.
inline constexpr int MaxMarkPairs = 256;
extern std::array<std::uint16_t, MaxMarkPairs> MarkPairs;

// The other image's star positions when that image has no window (stacking from a shift list).
extern std::vector<TPointF> RefStarPositions;

// Rotation terms (c, s) of a pairing: they carry the other image's offsets from its centroid
// onto the target's, c ex + s ey and c ey - s ex.
struct TRotationTerms {
  float C = 1;
  float S = 0;
};
// The rotation of the last accepted image (the batch engine copies MatchRotation into it and
// resets it to (1, 0) at a batch start), and that of the best pairing of the current image.
extern TRotationTerms ExpectedRotation;
extern TRotationTerms MatchRotation;

// Quality values of the stars of the current image.
extern std::vector<float> StarValues;
extern int StarValueCount;
// Running sum and count of the relative outlier limits over a batch run (reset by its start).
extern float StarLimitSum;
extern float StarLimitCount;

// Variance of the residual distances of the current fit; the batch engine adds 0.3 + it and 1
// for every accepted image after the first and resets both at a batch start.
extern float MatchResidualVariance;
extern float ResidualVarianceSum;
extern int ResidualVarianceCount;

// ---- The warp grid ----

struct TWarpCell {
  float Dx = 0;
  float Dy = 0;
};
// WarpGridWidth x WarpGridHeight cells; cell (gx, gy) holds the residual shift at target pixel
// (4 gx, 4 gy) and is stored at gy * WarpGridWidth + gx. Width = target width div 4 + 2,
// height = target height div 4 + 2.
extern std::vector<TWarpCell> WarpGrid;
extern int WarpGridWidth;
extern int WarpGridHeight;

// Entry i = ((1 - cos(i pi / 255)) / 2)^2: 0 at 0, 1 at 255. Filled by BuildRaisedCosineTable
// (the batch window's creation); BuildWarpGrid fills it when it is still empty.
extern std::array<float, 256> RaisedCosineTable;
void BuildRaisedCosineTable();

// ---- Routines ----

// Least-squares rotation, scale and shift from the first count target marks and their partners
// (MarkPairs) among the other window's mark positions, or among RefStarPositions when fromList
// is set. MarkCentroid and RefCentroid must be set before. Marks within sqrt(8) pixels of
// MarkCentroid are left out; when none is left, A and B keep their values and only the
// offsets follow the centroids. Pairs whose partner does not exist are left out.
void FitMarkRotation(int targetSlot, int otherSlot, int count, bool fromList);

// Sets both centroids (RefCentroid := MarkCentroid when both slots are the same) and fits the
// transform from all target marks; the other image's list is its window's marks when it has a
// window, else RefStarPositions.
void ComputeMarkTransform(int targetSlot, int otherSlot);

// The list of star values: capacity entries, count 0; AddStarValue drops values beyond it.
void ResetStarValues(int capacity);
void AddStarValue(float value);
// Outlier weight of the star values: the product of c / |v - mean| over the values farther
// than the limit c from their mean (1 when none, when the values do not vary or when the mean
// is not above 1e-10). With accumulate the limit enters StarLimitSum/StarLimitCount; once a
// limit was accumulated, the mean limit of the run is used.
float StarValueWeight(bool accumulate);

// Locates the marks of both images not located yet, pairs the target's marks with the other
// image's stars (the rotation of the farthest mark onto each star in turn; the smallest sum of
// squared misses plus a penalty for leaving ExpectedRotation wins), refines the
// partners ("Kreuzkorrelation": block correlation of the target's mark, "Helligkeitsschwerpunkt":
// star centre), fits MarkTransform, lowers ShiftQuality by the star-value weight and the
// residual factor, and moves the rectangles of both windows onto their stars. Nothing happens
// when either window has no mark. Coincident marks that allow no pairing leave the transform
// alone and set ShiftQuality to 0. intensityRatio goes to the block correlation, bayer to the
// star locators.
void MatchMultipointMarks(int targetSlot, int otherSlot, bool bayer, double intensityRatio);

// Moves each of the slot's first n multipoint rectangles by the rounded difference between its
// star (MultiShapePoints) and its centre, then lets the window place its controls again.
void MoveRectanglesOntoStars(int slot, int n);

// Fills the grid rows that cover target rows rowFrom..rowTo (and two rows beyond) with the
// residual shifts of the star pairs against MarkTransform, weighted by inverse squared distance
// and shadowed where a nearer star lies in almost the same direction. The grid is sized from
// the target first; cells outside the rows keep their values. Does nothing when both slots are
// the same. Rows run on the row pool; the cells are the same on any number of workers.
void BuildWarpGrid(int targetSlot, int otherSlot, int rowFrom, int rowTo);
// Fills only the cells that WarpDisplacement reads at the given target places (each rounded
// to its pixel, as the readers round it): the same values, bit for bit, as BuildWarpGrid over
// the whole frame gives them, at a small part of its cost. Sizes the grid as BuildWarpGrid
// does; every other cell keeps its value. Places outside the grid, or not finite, are passed
// over. Runs on the calling thread alone.
void BuildWarpCellsAt(int targetSlot, int otherSlot, const std::vector<TPointF> &at);

// One star of a multipoint shift list: its position in the reference (target) image and in the
// image of the list entry.
struct TShiftPoint {
  float RefX = 0;
  float RefY = 0;
  float ImageX = 0;
  float ImageY = 0;
};
// Puts the point list of one file of a shift list into the marks: the target's mark positions
// (grown when shorter) := the reference positions, the other list (its window's marks, grown
// when shorter, or RefStarPositions, given exactly that length) := the image positions, and
// MarkPairs[i] := i. Returns the number of points (the batch engine's mark count).
int LoadMarksFromShiftList(const std::vector<TShiftPoint> &points, int otherSlot, int targetSlot);

// ---- Helpers of the routines above (tests and the batch engine use them) ----

// Number of marks of a slot that take part (its extra rectangles, at most MaxMarkPairs; 0
// without a window).
int MultiMarkCount(int slot);

// Shadowing of the warp grid for one cell: the weights 1e6 / d2 of the stars, each damped by
// every nearer star (smaller d2; on equal d2 the lower index) whose direction from the cell
// differs by less than pi/2. d2 and angle per star in; weights out. Stars whose damped weight
// falls below a ten-millionth of the weight of the nearer stars are dropped (weight 0): their
// share of the cell is below the precision of a float. The scratch keeps the order of the
// previous cell, from which the stars are sorted again.
struct TShadowScratch {
  std::vector<int> Order;
  std::vector<float> D2, Angle, Weights; // in that order, padded for whole groups of four
};
void ShadowedWeights(const double *d2, const double *angle, int count, TShadowScratch &scratch, double *weights);

// RaisedCosineTable followed by 256 entries of 1: the vector kernel looks up every lane
// without clamping (lanes beyond pi/2 are not used).
using TShadowTable = std::array<float, 512>;
TShadowTable MakeShadowTable();

// The shadowed weights of count stars sorted nearest first (squared distances d2, directions
// angle; both arrays padded by four values): star m starts at 1e6 / d2 and is damped by the
// stars 0..m-1 in groups of four; after each group its weight is checked against negligible
// times the sum of the weights before it, and it becomes 0 once below. The twins give the same
// bits (the AVX2 twin, chosen by UseAVX2, damps eight farther stars side by side).
void ShadowWeightsPlain(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                        float *weights);
void ShadowWeightsSse(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                      float *weights);
void ShadowWeightsAvx2(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                       float *weights);

} // namespace quenlith
