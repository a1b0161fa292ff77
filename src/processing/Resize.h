#pragma once
// Resampling a slot to a new size in place: every plane, the whole image, separably (rows,
// then columns) with one of the six interpolation methods. Shrinking can widen the kernel
// by the inverse factor ("Anti Moiré") or average the source area of each output pixel
// (box). Invalid samples take no part: an output pixel without enough valid support is
// NoData from the kernel passes and -1e9 from the box passes (not valid either).
//
// The target size: by pixels the counts as given; by factors floor(W * f + 0.05) per
// direction, computed in double. A size below 1 or of ResizeSizeLimit and more, a factor
// that is not a finite number above 0, and a slot without proper planes are refused: the
// result is false and the slot is untouched. A failing allocation throws std::bad_alloc
// and leaves the slot half resized: the caller frees it. The interpolation method in force
// is restored and the busy cursor popped on every exit.
namespace quenlith {

inline constexpr int ResizeSizeLimit = 32768; // sizes from here on are refused

struct TResizeTarget {
  int Width = 0;
  int Height = 0;
  double FactorX = 1.0; // the factors the passes work with
  double FactorY = 1.0;
};

// The size rule alone; false for a refused size (target then undefined).
bool ResizeTargetSize(int width, int height, int newWidth, double factorX, double factorY, int newHeight,
                      bool byPixels, TResizeTarget &target);

// method: 0 "Linear", 1 "Neuro", 2 "Bikubisch", 3 "dSinc", 4 "Lanczos3", 5 "NoHalo"
// (others are clamped). newWidth/newHeight count with byPixels, factorX/factorY without.
bool ResizeImage(int slot, int method, int newWidth, double factorX, double factorY, int newHeight, bool byPixels,
                 bool antiMoire, bool box);

} // namespace quenlith
