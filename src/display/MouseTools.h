#pragma once
// The mouse tools of the image windows, without the windows: the state every window
// shares (current tool, stamp radius, the two-click actions of text, arrow and guide
// lines, the copy stamp's source and stroke), the painting of the star stamp and the copy
// stamp, and the guide lines drawn over a picture. The windows turn mouse events into
// these calls; stamping text and arrows into the data is formats/Stamp.
//
// Painting rules shared by both stamps: a stamp touches the pixels at squared distance
// d < R^2 from its centre with the weight w = 1 - d^2 / (R^2)^2; with t the image value
// and s the source value, blended = t + (s - t) w, or s where t has no data. "paste"
// stores blended, "max" where it exceeds t, "min" where t has no data or blended is below
// t; "add" and "sub" change valid pixels only. Source pixels without data, and pixels
// outside the image or outside the source, are left alone. Every stamp first saves an undo
// frame of the rectangle it may change and then sets the image's EditFlag.
#include "core/GuideLines.h"
#include "display/ImageMarks.h"
#include "display/Raster.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace quenlith {

// ---- Tools ----
inline constexpr int ToolInfo = 1;
inline constexpr int ToolPsfMarking = 2;
inline constexpr int ToolStamp = 3;
inline constexpr int ToolText = 4;
inline constexpr int ToolArrow = 5;
inline constexpr int ToolGuideLines = 6;
inline constexpr int ToolCopyStamp = 7;

// Stamp modes: the item index of the "Stempelfunktion" list.
inline constexpr int StampPaste = 0;
inline constexpr int StampMax = 1;
inline constexpr int StampMin = 2;
inline constexpr int StampAdd = 3;
inline constexpr int StampSub = 4;
// The mode chosen for both stamps.
extern int StampModeChoice;

// Stamp sizes: the star stamp's source box allows 31, the copy stamp 99.
inline constexpr int StampSizeMin = 1;
inline constexpr int StampSizeMaxStar = 31;
inline constexpr int StampSizeMaxCopy = 99;

// R^2 of the current stamp size; R = StampRadiusOf(StampRadiusSq) is the half-size of the
// square a stamp touches.
extern int StampRadiusSq;
// round(((s + 1) / 2)^2) for the size s limited to 1..99 (size 10 gives 30, size 1 gives 1).
int StampRadiusSqOfSize(int size);
// round(sqrt(radiusSq)).
int StampRadiusOf(int radiusSq);
// 1 - d^2 / radiusSq^2 in single precision: both stamps weigh with exactly this.
float StampWeight(int d, int radiusSq);

// ---- Switching tools ----
// What choosing a tool changes outside the buttons: images changed by a tool get their
// histogram recounted (and the histogram window follows), a locked star is released
// unless the mode is 2, the copy stamp forgets its source, text and arrow start over, the
// stamp radius follows the size for modes 3 and 7, and a pending two-click action ends
// (its picture redrawn without previews).
void SetToolModeState(int mode, int stampSize);
// After a tool changed pixels: picture redrawn, histogram recounted, histogram window refreshed.
void FinishToolEdit(int slot);
// A window closes: a two-click action or a copy source in its slot ends.
void ForgetToolSlot(int slot);

// ---- Star stamp ----
// Right click: the box around (x, y) becomes the stamp source (plane 1, no profile fit).
bool CutStampSource(int slot, int x, int y);
// Left click: the source stamped at (x, y) with the current radius; planes from the first
// worked-on one to 3 when the image is colour and the source has three planes, else to 1.
// "add" and "sub" add the source less the minimum of its box. False (nothing changed, no
// undo frame) without a cut source, for an unused slot or a stamp wholly outside the image.
bool StampStar(int slot, int x, int y, int mode);

// ---- Copy stamp ----
// Source pixel for destination (x, y) = (x, y) with CopyFromSameSpot, else
// (x, y) - (first stroke point - (CopyOffsetX, CopyOffsetY)).
extern bool CopyFromSameSpot;
extern int CopyOffsetX;
extern int CopyOffsetY;
// The points of the stroke under way, in image pixels (StampPathCount = its size).
extern std::vector<TPoint> StampPath;
void StartStampPath(int x, int y);
void AddStampPathPoint(int x, int y);
// Left button down at (x, y): with a source, the offset point becomes (x, y) with
// CopyFromSameSpot, else the source pixel under the source window's point marker, and the
// stroke starts. False without a usable source.
bool StartCopyStroke(int x, int y);
// Where the source marker stands while the stroke is at (x, y).
TPoint CopySourcePixelFor(int x, int y);
// Calls f(x, y) for every disc centre of the stroke: each of the first two points, then
// from the third point on every new pixel of the walk from the previous point to the
// current one (one pixel along the longer axis, the other coordinate rounded from the
// straight line). The segment between the first two points is not walked.
template <class F> void ForEachStrokeCentre(const std::vector<TPoint> &path, F &&f);
// The stroke painted into the slot from CopySourceSlot: each pixel once, at the largest
// weight any disc of the stroke gives it. The undo frame holds the stroke's bounding box
// widened by R and clipped to the image. Planes from the first worked-on one to 3 when both
// images are colour, else to 1. The source is read as it was before the stroke, also when
// it is the image painted. False (nothing changed) without a source in use, without a
// stroke, or when the box misses the image.
bool PaintCopyStroke(int slot, int mode);
// PaintCopyStroke under the busy cursor, then FinishToolEdit.
bool ApplyCopyStamp(int slot, int mode);

// ---- Text and arrow ----
// The next text-tool click asks for the text; false while a text waits to be placed.
// (AwaitingFirstPoint, of core/GuideLines, serves the arrow as well.)
extern bool TextToolArmed;
// Tail (Left, Top) and head (Right, Bottom) in image pixels; Right = -1 while no head is set.
struct TArrowPoints {
  int Left = 0;
  int Top = 0;
  int Right = -1;
  int Bottom = 0;
};
extern TArrowPoints ArrowPoints;
// A two-click action starts in slot: ToolSlot, and the clean copy of its picture.
void BeginToolAction(int slot);
// The action ends: ToolSlot -1, the clean copy released.
void EndToolAction();
// The text dialog was closed with a text: a blank is appended when the text does not end
// in one and the text waits in slot. False (the tool stays armed) for an empty text or a
// slot without window.
bool BeginTextPlacement(int slot);
// Result of an arrow click.
enum class ArrowClick { Ignored, TailSet, HeadSet };
// First click: the tail; the next click in the same slot: the head (the action ends; the
// caller stamps ArrowPoints). Clicks in other windows are ignored meanwhile.
ArrowClick ArrowToolClick(int slot, int x, int y);

// ---- Guide lines ----
struct TGuideLine {
  int X0 = 0;
  int Y0 = 0;
  int X1 = 0;
  int Y1 = 0;
};
// Lines 1..3 (entry 0 unused) in image pixels: as drawn, and as last shown on the picture
// (GuideLineShown). The prompt's count of lines is core/GuideLines.
extern std::array<TGuideLine, 4> GuideLines;
extern std::array<TGuideLine, 4> GuideLinesShown;
enum class GuideClick { Ignored, LineStarted, LineFinished, AllLinesDone };
// A click: starts the next line (after the last one needed, the lines start over) or fixes
// the end of the open one. AllLinesDone when the lines the command needs are drawn.
GuideClick GuideLineClick(int slot, int x, int y);
// The mouse at (x, y): the open line follows, drawn inverted over the picture (its last
// position inverted back first). True when the picture changed.
bool GuideLineMove(int slot, int x, int y);
// After the picture of the guide-line slot was rendered anew: no line is shown on it any
// more, and every line started is drawn again at the picture's scale.
void RedrawGuideLines(int slot, Raster &picture);

// ---- Drawing over a picture ----
// Pen width of the previews: picture pixels per screen pixel, at least 1.
int PreviewPenWidth(int slot);
// Calls span(row, firstColumn, lastColumn) for every row of the pixels whose centres lie
// within width / 2 of the segment, clipped to width x height; each pixel once.
template <class F>
void ForEachLineSpan(double x0, double y0, double x1, double y1, double width, int pictureWidth, int pictureHeight,
                     F &&span);
// Inverts (white in XOR) the pixels of a line of the given width; drawing it again
// restores the picture.
void XorLine(Raster &picture, double x0, double y0, double x1, double y1, int width);
// A solid line of the given width in a colour (Indexed8 pictures take its grey level).
void DrawLine(Raster &picture, double x0, double y0, double x1, double y1, int width, TColor colour);

// ---- Template definitions ----

namespace detail {
void LineSpan(double x0, double y0, double x1, double y1, double radius, int row, double &left, double &right);
int RoundHalfEven(double v);
} // namespace detail

template <class F> void ForEachStrokeCentre(const std::vector<TPoint> &path, F &&f) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const TPoint b = path[i];
    if (i < 2) {
      f(b.X, b.Y);
      continue;
    }
    const TPoint a = path[i - 1];
    const long long dx = static_cast<long long>(b.X) - a.X, dy = static_cast<long long>(b.Y) - a.Y;
    const long long n = std::max(dx < 0 ? -dx : dx, dy < 0 ? -dy : dy);
    const bool alongX = (dx < 0 ? -dx : dx) >= (dy < 0 ? -dy : dy);
    for (long long k = 1; k <= n; ++k) {
      const double t = static_cast<double>(k) / static_cast<double>(n);
      if (alongX)
        f(static_cast<int>(a.X + (dx < 0 ? -k : k)), detail::RoundHalfEven(a.Y + static_cast<double>(dy) * t));
      else
        f(detail::RoundHalfEven(a.X + static_cast<double>(dx) * t), static_cast<int>(a.Y + (dy < 0 ? -k : k)));
    }
  }
}

template <class F>
void ForEachLineSpan(double x0, double y0, double x1, double y1, double width, int pictureWidth, int pictureHeight,
                     F &&span) {
  if (pictureWidth < 1 || pictureHeight < 1 || !(width > 0) || !std::isfinite(x0) || !std::isfinite(y0) ||
      !std::isfinite(x1) || !std::isfinite(y1) || !std::isfinite(width))
    return;
  const double r = width / 2;
  const double top = std::max(std::ceil(std::min(y0, y1) - r), 0.0);
  const double bottom = std::min(std::floor(std::max(y0, y1) + r), static_cast<double>(pictureHeight - 1));
  if (!(top <= bottom))
    return;
  for (int row = static_cast<int>(top); row <= static_cast<int>(bottom); ++row) {
    double left = 0, right = -1;
    detail::LineSpan(x0, y0, x1, y1, r, row, left, right);
    const double l = std::max(std::ceil(left), 0.0);
    const double rr = std::min(std::floor(right), static_cast<double>(pictureWidth - 1));
    if (l <= rr)
      span(row, static_cast<int>(l), static_cast<int>(rr));
  }
}

} // namespace quenlith
