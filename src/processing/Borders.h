#pragma once
// Borders and cropping: growing an image by margins of one value, the height of the
// fixed-size crop from its text (pixels or a width:height ratio), and the two crops into a
// new slot (the selection, or a fixed-size frame around a point whose parts outside the
// image become NoData margins). Every result side stays below 32768 pixels; the reference
// pixel cards follow the cut so that sky positions stay where they were.
#include "core/Slots.h"

#include <string>
#include <string_view>

namespace quenlith {

inline constexpr int MaxImageSide = 32767;
inline constexpr int MaxBorderMargin = 14999;
// Shown when a result would have a side of 32768 pixels or more.
inline constexpr std::string_view ImageTooLargeText = "Das Ergebnis wäre zu groß: höchstens 32767 Pixel je Seite.";

// In place: every plane becomes (left + width + right) x (top + height + bottom) with the
// old image at (left, top) and the margins set to value (NoData makes them transparent).
// Negative margins count as 0; all 0 changes nothing and returns true. False, with the
// image untouched, for a slot without an image or a side of 32768 or more (with the
// message above). The header is the caller's (UpdateNaxisCards).
bool AddBorder(int slot, int top, int bottom, int left, int right, float value);

// The fixed-size crop's height from its text: a plain number of pixels (0 when not a
// number), or a:b giving b * cropWidth / a (integer division; a part that is not a number
// counts 0). ratio tells which form it was. False for a division by zero (height left as
// it was) or a height outside 1..32767 (then clamped into it).
bool ComputeCropHeight(int cropWidth, std::string_view text, int &height, bool &ratio);

// The frame of the fixed-size crop in source pixels (right and bottom included).
TImageRect CropFrameRect(int centreX, int centreY, int cropWidth, int cropHeight);

// The selection crop: the inclusive rectangle of src into the free slot dst, which then
// gets the result's state: used, no JPEG quality, derived file name, header with CRPIX
// shifted by the cut, display settings, NAXIS cards, the history caption + " " + the
// rectangle, histogram. False for a rectangle of one column or less, or outside the image.
bool CropSelection(int srcSlot, int dstSlot, const TImageRect &rect, std::string_view caption);

// The fixed-size crop of cropWidth x cropHeight centred on (centreX, centreY) into the free
// slot dst; parts outside the image become NoData margins, so the result always has the
// requested size. History: caption + " " + the rectangle cut from the source. False (and
// dst left free) when the frame holds less than two columns of the image or a side is
// outside 1..32767.
bool CropFixedSize(int srcSlot, int dstSlot, int centreX, int centreY, int cropWidth, int cropHeight,
                   std::string_view caption);

// The border dialog's work on a new copy of slot: margins 0..14999, the value; history
// caption, then "Oben " + top ... "Pixelwert " + valueText. labels are the four margin
// captions and the value's caption. False (nothing made) for a margin out of range, a zero
// total or a result too large; on success the copy is the new ResultSlot-style slot
// returned in dst.
struct TBorderParams {
  int Top = 0, Bottom = 0, Left = 0, Right = 0;
  float Value = 0.0f;
  std::string ValueText = "0";
};
bool AddBorderToCopy(int srcSlot, const TBorderParams &params, std::string_view caption, const std::string (&labels)[5],
                     int &dst);

} // namespace quenlith
