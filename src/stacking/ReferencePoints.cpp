/*
 * Holds the shared variables of the point and disc search with their start values; FindBlockShift
 * hands the caller's intensity ratio straight back with a default point and leaves ShiftQuality
 * untouched.
 */
#include "stacking/ReferencePoints.h"

namespace quenlith {

int BrightestX = 0, BrightestY = 0;
float BrightestValue = 0;
float LocatedPointX = 0, LocatedPointY = 0;
int StarRadiusEstimate = 1;
TDiscEdges DiscEdges;
double ShiftQuality = 1000000.0;
int StarSearchRadius1 = 0, StarSearchRadius2 = 0;

float EdgeThresholdPercent() { return 30.0f; }

void FindBrightestInMark(int, int, int) {}

void FindDiscEdges(int, float) {}

void LocateStarPoint(int, int, int, int, int, float, bool, int) {}

void FindBlockShift(int, int, int, int, const TImageRect &, const TImageRect &, int, bool, float &ratio,
                    float intensityRatio, TPointF &point) {
  ratio = intensityRatio;
  point = TPointF{};
}

} // namespace quenlith
