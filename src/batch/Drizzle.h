#pragma once
// The two accumulating stackers of the batch step "Zur Zieldatei addieren":
// - the double-size ("Swarp") image: every registered frame is sampled onto a grid of half
//   the pixel spacing with a narrow drop kernel, sums and weights kept apart;
// - "Bayer spezial": every pixel of a raw mosaic goes, by its own colour, into the red,
//   green or blue plane of an RGB result, again as sums with weights, so that single frames
//   need no demosaicing.
// NormalizeSwarp divides the sums by the weights at the end and fills pixels that received
// too little weight from their neighbours, guided by a brightness plane.
//
// Pixels at or below NoDataLimit take no part. Sampling and adding run on the row pool; the
// sums are the same on any number of workers. The forward splat of one- and two-mark Bayer
// frames and the guided filling run in order on the calling thread.
#include "measure/ReferencePoints.h"

#include <array>
#include <string>
#include <vector>

namespace quenlith {

// Slot of the accumulation target, -1 none.
extern int SwarpSlot;
// Weight per target pixel, planes 1..3 (entry 0 unused).
extern std::array<std::vector<float>, 4> AccumWeights;
// 30 % levels of the first frame's planes (double size) and of the first raw frame (Bayer).
extern std::array<double, 4> SwarpLevel;
extern double BayerLevel;
// The total kernel weight of the last DrizzleSample.
extern float DrizzleWeight;
// The run registers on the page "Bayer spezial" (set by the batch start).
extern bool BayerSpecial;
// The current file was found in the loaded shift list (set per file by the batch run).
extern bool InShiftList;
// The demosaic dialog's red and blue factors (its Edit1 and Edit2) as typed.
extern std::array<std::string, 2> DemosaicFactorTexts;
// Reference points R1, R2 (target) and image points I1, I2 (current frame) of one- and
// two-mark registration: P1A, P2A, P1B, P2B.
extern TAlignmentPoints RegistrationPoints;

// The drop kernel's factor, the decimal constant.
inline constexpr double DrizzleFactor = 1.6666667;

// Weighted sum of the frame pixels around (x, y) of a plane of w x h values: per axis the
// near pixel with 1 - 1.6666667 f where that is above 0, the far one with 1.6666667 (f - 0.4)
// where that is above 0 (f the fractional part); pixels outside the plane or at or below
// NoDataLimit are left out. weight := the sum of the weights used; no pixel gives NoData and
// weight 0. Re-entrant.
float DrizzleSampleAt(const float *plane, int w, int h, double x, double y, float &weight);
// The same on a slot's plane; the weight goes to DrizzleWeight.
float DrizzleSample(int slot, int plane, double x, double y);

// The double-size target from the first frame: a new slot of (2W - 1) x (2H - 1) pixels
// holding the kernel sums of the frame at half-pixel steps, with their weights.
void CreateSwarpTarget(int slot);
// Adds a registered frame into the double-size target: BatchMarkCount > 2 with MarkTransform,
// CometOffset and the warp grid (cells of 8 x 8 target pixels), else one or two marks of
// RegistrationPoints (coincident marks count as 1 pixel apart). The frame is moved to the
// first frame's 30 % level. Nothing without a target.
void AddSwarpFrame(int slot);
// The RGB target of "Bayer spezial" from the first raw frame: three planes of its size, sums
// and weights 0. False, with no target, when that fails.
bool CreateBayerTarget(int slot);
// Adds a raw frame (the first one included) into the RGB target: with one or two marks
// every frame pixel is spread forward onto the four target pixels around its position; with
// more (multipoint) every target pixel pulls from the frame through MarkTransform, with the
// warp grid of 4 x 4 cells for frames after the first. Red samples are multiplied by the
// demosaic dialog's red factor and blue ones by its blue factor while InShiftList.
void AddBayerFrame(int slot, int markCount, TPointF r1, TPointF r2, TPointF i1, TPointF i2);
// Turns the sums into values: the status line shows "norm Drizzle"; inner pixels with less
// weight than their neighbours lead to expect are completed from them, guided by the green
// plane (Bayer red and blue) or the brightness plane; edge pixels are divided by their
// weights. A Bayer result is scaled by the largest green weight. The weights are released.
void NormalizeSwarp();
// The target's slot freed, the weights released, SwarpSlot -1.
void ReleaseSwarpTarget();

} // namespace quenlith
