#pragma once
// Moving a second image into the pixel grid of a reference image: the transform from two
// reference point pairs (none, shift, shift + rotation + scale, or the registration transform
// of the current batch image with its warp grid), the resampling of a whole image or of one
// plane, and masking an image with a second one.
//
// A pixel (x, y) of the reference grid (A) samples the second image (B) at
// (Tx + A x - B y, Ty + B x + A y), plus the warp grid's displacement for type 3 and above.
// B is read only where 0 <= X < width - 0.9 and 0 <= Y < height - 0.9; elsewhere the target
// becomes NoData. Whole-number shifts copy pixels instead of interpolating. Rows run on the
// row pool; the bytes are the same on any number of workers.
#include "measure/ReferencePoints.h"
#include "measure/RegistrationTransforms.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

struct TTransferTransform {
  double Tx = 0;
  double Ty = 0;
  double A = 1;
  double B = 0;
  bool WholePixel = false; // types 0 and 1 with whole shifts: copy by index
  int ShiftX = 0;          // the whole shifts when WholePixel is set
  int ShiftY = 0;
  bool UseWarpGrid = false; // type 3 and above
};

// frac(x) = x - floor(x), so that negative whole shifts count as whole too.
bool IsWholeShift(double tx, double ty);

// The transform of a reference point set: type 0 none, 1 shift p1B - p1A, 2 shift, rotation
// and scale (both point distances taken as at least 1 pixel, so coincident points give a
// finite scale), 3 and above MarkTransform less CometOffset, with the warp grid.
TTransferTransform TransferTransform(int transformType, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B);

// The warp grid's displacement at pixel (x, y) of the reference grid: linear between the grid
// rows y div 4 and y div 4 + 1 and between the grid columns x div 4 and x div 4 + 1. Cells
// beyond the grid count as their nearest edge cell; an empty grid gives (0, 0).
TWarpCell WarpDisplacement(int x, int y);

// Resamples srcSlot (B) into every plane of dstSlot (A) with the current interpolation method.
// A grey B fills all planes of a colour A with the same value; a grey A takes B's plane 1.
// False (dst unchanged) when a slot holds no proper planes.
bool WarpImage(int srcSlot, int dstSlot, int transformType, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B);

// The same for plane srcChannel of srcSlot into plane dstChannel of dstSlot only.
bool WarpChannel(int srcSlot, int srcChannel, int dstSlot, int dstChannel, int transformType, TPointF p1A, TPointF p2A,
                 TPointF p1B, TPointF p2B);

// Where the mask is above the mean of its overall maximum and minimum, the target pixel of
// every plane (mask plane p of a colour mask, else 1) becomes NoData, over the area common to
// the images; other target pixels stay. With interpolate the holes are then filled from their
// valid neighbours. False (target unchanged) when a slot holds no proper planes.
bool MaskImage(int refSlot, int maskSlot, int targetSlot, bool interpolate);

// Whether plane p of a slot holds Width x Height values.
bool HasProperPlane(int slot, int plane);

// Where pixel (x, y) of the reference grid reads the second image of size srcWidth x srcHeight.
struct TTransferTap {
  enum Kind { Outside, Copy, Sample } What = Outside;
  std::size_t Index = 0; // Copy: the source pixel
  float X = 0;           // Sample: the source position
  float Y = 0;
};
inline TTransferTap TransferTapAt(const TTransferTransform &t, int x, int y, int srcWidth, int srcHeight) {
  TTransferTap tap;
  if (t.WholePixel) {
    const long long sx = static_cast<long long>(x) + t.ShiftX, sy = static_cast<long long>(y) + t.ShiftY;
    if (sx >= 0 && sx < srcWidth && sy >= 0 && sy < srcHeight) {
      tap.What = TTransferTap::Copy;
      tap.Index = static_cast<std::size_t>(sy) * static_cast<std::size_t>(srcWidth) + static_cast<std::size_t>(sx);
    }
    return tap;
  }
  double px = t.Tx + t.A * x - t.B * y;
  double py = t.Ty + t.B * x + t.A * y;
  if (t.UseWarpGrid) {
    const TWarpCell d = WarpDisplacement(x, y);
    px += d.Dx;
    py += d.Dy;
  }
  if (px >= 0 && px < srcWidth - 0.9 && py >= 0 && py < srcHeight - 0.9) {
    tap.What = TTransferTap::Sample;
    tap.X = static_cast<float>(px);
    tap.Y = static_cast<float>(py);
  }
  return tap;
}

} // namespace quenlith

namespace quenlith {

// Joins secondSlot into resultSlot (A), which is enlarged in place with NoData margins so that
// both images fit (transform types 0, 1 and 2; higher types count as 2). B's brightness is
// matched to A's over their overlap (an offset; with adjustContrast also a gain), and where
// both have data the values are weighted by their city-block distance to the nearest pixel
// without data (capped at 100), so the seams fade out. False, nothing changed, when a slot
// holds no proper planes or the canvas would be too large.
bool MakeMosaic(int resultSlot, int secondSlot, int transformType, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B,
                bool adjustContrast);

// The distance map of a plane: 0 for NoData, else the city-block distance to the nearest NoData
// pixel (1 beside one), capped at 100; the outermost rows and columns keep 100 (or, with
// edgesAsOne, 1) where they hold data and are not reached from inside.
std::vector<std::uint8_t> MosaicDistanceMap(const float *plane, int width, int height, bool edgesAsOne);

} // namespace quenlith
