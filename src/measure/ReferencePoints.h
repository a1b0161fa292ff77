#pragma once
// Reference points of registration: the brightest window inside a mark, the centre of a
// bright disc (planet or sun), a star centre refined from a marked point, and the offset
// of a block of one image inside another by block correlation. Every routine reports
// through the program-wide result values below and runs on the UI thread only.
#include "core/Slots.h"
#include "measure/HitsAndTrails.h"
#include "measure/StarFit.h"

#include <cstddef>
#include <vector>

namespace quenlith {

// Edges and centre of the last disc found by FindDiscEdges (image pixel coordinates).
struct TDiscEdges {
  float Left = 0;
  float Right = 0;
  float Top = 0;
  float Bottom = 0;
  float CentreX = 0;
  float CentreY = 0;
};

struct TPointF {
  float X = 0;
  float Y = 0;
};

// Centre and mean of the window found by FindBrightestInMark.
extern int BrightestX, BrightestY;
extern float BrightestValue;
// The point found by LocateStarPoint, and whether the star's top was clipped there (the
// point is then the centre of the profile fitted to the unclipped pixels).
extern float LocatedPointX, LocatedPointY;
extern bool LocatedPointClipped;
// A window radius (1..5) derived from the last located star.
extern int StarRadiusEstimate;
extern TDiscEdges DiscEdges;
// The lowest quality figure of the points located since a caller last reset it; every
// locating routine may only lower it.
extern double ShiftQuality;
// The brightest-window radius of point 1 and point 2 of a series.
extern int StarSearchRadius1, StarSearchRadius2;

// The threshold percentage of the disc edge scan: 30, or during a batch run the batch
// window's "Rand:" value.
float EdgeThresholdPercent();

// Clamps the processing region into the image and finds the (2 radius + 1)^2 window of
// highest mean of plane inside it -> BrightestX, BrightestY, BrightestValue.
void FindBrightestInMark(int slot, int plane, int radius);

// Disc edges and centre inside the processing region at the given percentage between the
// dark level and the maximum -> DiscEdges; a disc reaching the region border sets
// ShiftQuality to 0.
void FindDiscEdges(int slot, float percent);

// A star (or disc) point inside the rectangle -> LocatedPointX/Y, StarRadiusEstimate,
// ShiftQuality. noise < 0 estimates the noise. With profileFit the star profile is fitted
// unless rawMosaic is set (a box that shows a raw mosaic's colour pattern levelled colour by
// colour, TLevelledMosaicFits); without it, or with rawMosaic, the centre is found by walking out
// on 3-pixel means (whole pixels, robust on mosaic data). otherSlot (the image the point is
// paired with) and the reference point (refX, refY) are taken for the callers of a
// series; they do not change where the point is found.
void LocateStarPoint(int slot, int x0, int x1, int y0, int y1, float noise, bool profileFit, bool rawMosaic,
                     int otherSlot, float refX, float refY, int windowRadius);
// The same with the profile fit on, the slot itself as other slot and reference point (0, 0).
void LocateStarPoint(int slot, int x0, int x1, int y0, int y1, float noise, bool rawMosaic, int windowRadius);

// The position in B of the centre of A's block (rectA) searched around B's rectangle by
// block correlation with sub-pixel refinement -> point; the intensity ratio used ->
// ratio (intensityRatio <= 0 estimates it). May lower ShiftQuality.
void FindBlockShift(int slotA, int planeA, int slotB, int planeB, const TImageRect &rectB, const TImageRect &rectA,
                    int searchRange, bool rawMosaic, float &ratio, float intensityRatio, TPointF &point);
// The same, handing back the quality of this match (mean score near the minimum over the
// minimum; 0 when no block could be matched) besides lowering ShiftQuality with it.
void FindBlockShift(int slotA, int planeA, int slotB, int planeB, const TImageRect &rectB, const TImageRect &rectA,
                    int searchRange, bool rawMosaic, float &ratio, float intensityRatio, TPointF &point,
                    double &quality);

// The point in B of the centre of A's mark (1 or 2, or -(i + 1) for extra rectangle i),
// searched around B's rectangle by block correlation on plane 2 (plane 1 of grey images),
// search range 100.
void MeasureMarkShift(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic, float &ratio,
                      float intensityRatio, TPointF &point);
// The same, handing back the block correlation's quality of this mark.
void MeasureMarkShift(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic, float &ratio,
                      float intensityRatio, TPointF &point, double &quality);

// Whether the point the block search found for A's mark around B's rectangle lies at the edge
// of its reach (40 px around the rectangle's centre): a star moved beyond it is not found.
bool MarkShiftAtReachEdge(int slotA, int slotB, int mark, const TImageRect &rectB, const TPointF &point);

// The block search of A's mark again, centred where the mark's block matches best over the
// whole of B's rectangle on a coarse grid (cells of 4 x 4 pixels, over half the block's size
// either way): a large rectangle holds stars that moved beyond the search's reach around its
// centre. False where that match lies within the reach (the first search covered it) or
// nothing could be compared; else the search's point, ratio, quality (ShiftQuality is left as
// it was) and whether its point lies at the edge of its own reach.
bool MeasureMarkShiftAroundCoarseMatch(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic,
                                       float intensityRatio, float &ratio, TPointF &point, double &quality,
                                       bool &atEdge);

// Two reference points of image A and the corresponding ones of image B, from the marks of
// both image windows, with the number of valid pairs (0, 1 or 2). Defaults: points 1 at
// (0, 0), points 2 at (100, 100), count 0.
struct TAlignmentPoints {
  TPointF P1A{0, 0};
  TPointF P2A{100, 100};
  TPointF P1B{0, 0};
  TPointF P2B{100, 100};
  int Count = 0;
};

// The point pairs from the marks of A's and B's windows: a cross mark gives its position, a
// rectangle the star centre (shift method 0), the disc centre (planets, or rectangles wider
// than 300) or, in B with shift method 1, the block correlation of A's rectangle. A's
// rectangles leave ShiftQuality as it was; B's may lower it. intensityRatio <= 0 lets the
// block correlation estimate it. Nothing is found unless both slots have a window.
void FindAlignmentPoints(int slotA, int slotB, bool rawMosaic, float intensityRatio, TAlignmentPoints &points);

// What the star at (x, y) shows (MeasureStarSignal), measured with the hits around it
// (FindHitPixels) passed over as LocateStarPoint passes over them (noise as there).
TStarSignal StarSignalAt(int slot, float x, float y, float noise);

// ---- Row kernels of the block correlation (twins; tests and benchmarks compare them) ----

// Differences d = b[i] - block[i] of the pairs where both values are valid, summed with
// their squares and counted into lane i & 3 in float. The vector kernel does whole groups of
// four and leaves the rest to the plain one, so both give the same bits.
struct TBlockLaneSums {
  float Sum[4] = {0, 0, 0, 0};
  float SumSq[4] = {0, 0, 0, 0};
  float Count[4] = {0, 0, 0, 0};
};
void BlockDiffRowPlain(const float *b, const float *block, int count, TBlockLaneSums &acc);
void BlockDiffRowSse(const float *b, const float *block, int count, TBlockLaneSums &acc);

} // namespace quenlith
