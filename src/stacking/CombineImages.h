#pragma once
// Adding, subtracting, minimum and maximum of a first image and a second one that is shifted,
// rotated and scaled (or warped) against it. The first image's grid is walked; the second is
// sampled at the transformed position (see ImageTransfer.h) with the current interpolation
// method, or copied by index for whole-number shifts. Where only one image has data, the level
// terms keep the result continuous across the border.
#include "measure/ImageTransfer.h"

#include <atomic>
#include <vector>

namespace quenlith {

inline constexpr int CombineSubtract = -1;
inline constexpr int CombineAdd = 0;
inline constexpr int CombineMinimum = 1;
inline constexpr int CombineMaximum = 2;

// The running weight buffer of add-stacking: while RunningWeightsOn is set and the weight
// array holds one value per pixel and plane of the first image (planes one after the
// other), an addition keeps the first image as a running sum normalised to
// RunningWeightCount images and the array as the summed sample weights of every pixel;
// each CombineImagesShifted in add mode then counts one image more.
extern bool RunningWeightsOn;
extern std::vector<float> RunningWeights;
extern int RunningWeightCount;

// Starts the buffer on the first image of a stack: weight 1 where slot has data, 0 where
// not, count 1. False (buffer off) when the slot holds no proper planes.
bool StartRunningWeights(int slot);
// Switches the buffer off and releases the array.
void StopRunningWeights();
// Whether the buffer counts for an image of this size and plane count.
bool RunningWeightsCount(int width, int height, int planes);

// The workers a combination of a first image of this height runs on: 1 when "Multicores"
// is off or the image has at most 50 rows, else the processors, at most 4.
int CombineWorkerCount(int height);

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
  bool Running = false;           // add into the running weight buffer
  int RunningCount = 0;           // images summed so far
};

// Worker body: the rows start, start + step, ... of every plane of the target. Reads the
// first and second image, writes only those rows of the target. Stops between rows when stop
// is set. The target must have the first image's size and planes (it may be the first image).
void CombineRowsInterleaved(const TCombineJob &job, int start, int step, const std::atomic<bool> *stop);

// The level terms of a combination: for subtraction the 40 % quantiles of the first and the
// second image, else the range (maximum - minimum) of each; taken from the last plane of the
// first image (and the second image's plane of that number, or plane 1 when it is grey); each
// at least 0.1. 1 and 1 while the running weight buffer counts an addition.
void CombineLevels(int firstSlot, int secondSlot, int mode, double &level1, double &level2);

// Combines secondSlot into targetSlot on the grid of firstSlot; the transform comes from the
// reference points (type 0 none, 1 shift, 2 shift + rotation + scale, 3 and above the current
// registration transform with the warp grid). mode -1 subtract, 0 add, 1 minimum, 2 maximum.
// Rows are interleaved over the workers; the bytes are the same on any number of them.
// Each plane p of the first image meets plane p of a colour second image, else plane 1 (so
// a grey first image takes plane 1 of a colour second one). False (target unchanged) when
// the slots hold no proper planes or the target does not have the first image's size.
bool CombineImagesShifted(int firstSlot, int secondSlot, int targetSlot, int transformType, TPointF p1A, TPointF p2A,
                          TPointF p1B, TPointF p2B, int mode);

// slot := slot x other over the area common to both, for every plane of slot (other's plane p,
// or plane 1 when it is grey); where either value is no-data, or outside other, slot's value
// stays. With normalise the products are divided by max(mean of other's plane, 0.1). False
// (slot unchanged) when a slot holds no proper planes.
bool MultiplyByImage(int slot, int otherSlot, bool normalise);

} // namespace quenlith
