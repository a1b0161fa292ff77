#pragma once
// Adding, subtracting, minimum and maximum of a first image and a second one that is shifted,
// rotated and scaled (or warped) against it. The first image's grid is walked; the second is
// sampled at the transformed position (see ImageTransfer.h) with the current interpolation
// method, or copied by index for whole-number shifts. Where only one image has data, the level
// terms keep the result continuous across the border.
#include "stacking/ImageTransfer.h"

#include <atomic>

namespace quenlith {

inline constexpr int CombineSubtract = -1;
inline constexpr int CombineAdd = 0;
inline constexpr int CombineMinimum = 1;
inline constexpr int CombineMaximum = 2;

// The parameter block every worker runs with.
struct TCombineJob {
  int FirstSlot = 0;
  int SecondSlot = 0;
  int TargetSlot = 0;
  int Mode = CombineAdd;
  TTransferTransform Transform;
  double Level1 = 1; // level of the first and of the second image (at least 0.1)
  double Level2 = 1;
  bool NormalisedSamples = false; // minimum and maximum with a plain shift: the sampler's own mean
};

// Worker body: the rows start, start + step, ... of every plane of the target. Reads the
// first and second image, writes only those rows of the target. Stops between rows when stop
// is set. The target must have the first image's size and planes (it may be the first image).
void CombineRowsInterleaved(const TCombineJob &job, int start, int step, const std::atomic<bool> *stop);

// The level terms of a combination: for subtraction the 40 % quantiles of the first and the
// second image, else the range (maximum - minimum) of each; taken from the last plane of the
// first image (and the second image's plane of that number, or plane 1 when it is grey); each
// at least 0.1.
void CombineLevels(int firstSlot, int secondSlot, int mode, double &level1, double &level2);

// Combines secondSlot into targetSlot on the grid of firstSlot; the transform comes from the
// reference points (type 0 none, 1 shift, 2 shift + rotation + scale, 3 and above the current
// registration transform with the warp grid). mode -1 subtract, 0 add, 1 minimum, 2 maximum.
// Rows are interleaved over the workers; the bytes are the same on any number of them.
// False (target unchanged) when the slots hold no proper planes, differ in their planes or
// the target does not have the first image's size.
bool CombineImagesShifted(int firstSlot, int secondSlot, int targetSlot, int transformType, TPointF p1A, TPointF p2A,
                          TPointF p1B, TPointF p2B, int mode);

} // namespace quenlith
