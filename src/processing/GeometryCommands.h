#pragma once
// The geometry commands of the main window that need no dialog of their own: sub-pixel
// shifts, rotation with the empty borders cut away, the angle of a guide line, the
// perspective correction from two guide lines, the two half-frame splits and the quarter
// turn with its world-coordinate cards. Pixels without a source become NoData.
#include "core/Slots.h"

#include <string>
#include <string_view>

namespace quenlith {

// In place on the worked-on layers: result(x, y) = source(x + sx, y + sy), sampled with the
// current InterpolationMethod; a source coordinate at or below -1 or at or beyond the size
// gives NoData. One-dimensional passes for a shift along one axis with a separable kernel,
// else the two-dimensional sampler. False for a slot without proper planes or a shift
// that is not finite.
bool ShiftImage(int slot, double sx, double sy);

// Completely empty rows at the top and bottom and columns at the left and right (no valid
// value in any plane), each side counted at most to the middle of the image.
struct TBorderCounts {
  int Top = 0;
  int Bottom = 0;
  int Left = 0;
  int Right = 0;
};
TBorderCounts EmptyBorderCounts(int slot);

// Exchanges the value fields (columns 11..30) of two cards when both exist.
void SwapCardValues(int slot, std::string_view key1, std::string_view key2);

// Rotates src into dst (a used copy of src, as RotateImage wants) and cuts the borders that
// came out completely empty. False when RotateImage refused.
bool RotateAndTrim(int srcSlot, int dstSlot, int method, int sizeMode, double angleDegrees);

// The rotation angle that makes the line (x0, y0) -> (x1, y1) level (flatter than 45
// degrees) or upright (steeper), folded into -90..90: the direction it was drawn in does
// not matter.
double GuideLineAngle(double x0, double y0, double x1, double y1);

struct TLine {
  double X0 = 0, Y0 = 0, X1 = 0, Y1 = 0;
};
enum class PerspectiveResult { Done, Unusable, Failed };
// Perspective correction of src into dst (a used copy of src) from two guide lines that
// converge: both steeper than 45 degrees straighten the columns, both flatter the rows.
// Unusable (dst unchanged) for lines of mixed or 45-degree slope, lines of zero length and
// lines that coincide; Failed for slots that do not fit.
PerspectiveResult CorrectPerspective(int srcSlot, int dstSlot, const TLine &line1, const TLine &line2);

// Half frames of an interlaced image, in place on a copy: field 1 keeps the even rows
// (0, 2, ...), field 2 the odd rows. Interpolated: the other field's rows are rebuilt from
// the rows 3 and 1 above and below (weights -0.1, 0.6, 0.6, -0.1 over the valid ones).
// Half height: the field's rows alone (an odd last row belongs to no field).
bool InterpolateField(int slot, int field);
bool KeepFieldRows(int slot, int field);
// The result's file name: folder + halfFrameText + field + "_" + the source's name.
std::string HalfFrameFileName(const std::string &sourceName, int field, std::string_view halfFrameText = "Halbbild");

// Turns every plane a quarter clockwise in place (W x H becomes H x W) and rewrites
// NAXIS and the world-coordinate cards so that every pixel keeps its sky position.
bool QuarterTurnRight(int slot);

} // namespace quenlith
