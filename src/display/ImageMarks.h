#pragma once
// What an image window knows about positions, without the window: the mapping between
// positions on the zoomed picture and image pixels, the rectangle a drag draws, the
// cursor read-out and the selection-size texts, and the state the mouse leaves behind for
// other parts (pixel under the cursor, active marks, the current mouse tool).
//
// "Client" positions are positions on the picture's coordinate system with the picture's
// top-left at `origin` (the picture's position in its scroll area; (0, 0) when positions
// are measured on the picture itself). All divisions truncate toward zero, as the marks
// have always been placed that way; intermediate products are 64-bit and results are
// clamped to the int range, so absurd positions never overflow.
#include "core/Slots.h"

#include <array>
#include <string>

namespace quenlith {

// ---- Mark codes ----
// 1 the yellow rectangle, 2 the aqua rectangle, 3 the first point marker, 4 the second;
// -(index + 1) names extra rectangle index. The first mark is 1 or 3, the second 2 or 4.
inline constexpr int MarkShape1 = 1;
inline constexpr int MarkShape2 = 2;
inline constexpr int MarkPoint1 = 3;
inline constexpr int MarkPoint2 = 4;
inline constexpr int MaxMultiShapes = 256;
// Point markers are 21 x 21 squares centred on their pixel.
inline constexpr int PointMarkerSize = 21;
inline constexpr int PointMarkerHalf = 10;

// ---- State left by the mouse ----
// The current mouse tool: 1 info, 2 PSF marking, 3 stamp, 4 text, 5 arrow, 6 guide lines,
// 7 copy stamp.
extern int ToolMode;
// Image pixel and slot under the mouse at the last read-out; CursorSlot is -1 after the
// info panel was cleared.
extern int CursorX;
extern int CursorY;
extern int CursorSlot;
// The same pixel, for the text and arrow previews of the renderer.
extern int MousePixelX;
extern int MousePixelY;
// Image rectangles of the four marks (index = mark code 1..4; 0 unused) of the window last
// worked on; the point entries hold their pixel as top-left.
extern std::array<TImageRect, 5> ActiveMarkerRects;

// ---- Coordinates ----
struct TPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TPoint &) const = default;
};
// A rectangle of positions; Right and Bottom are excluded.
struct TClientRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;
  int Width() const { return Right - Left; }
  int Height() const { return Bottom - Top; }
  bool operator==(const TClientRect &) const = default;
};

// Image coordinate of position v on the picture: 0 when zoom < 1; (100 v + 99) div zoom at
// 100 % and more; (100 v + 49) div zoom + 50 div zoom below 100 %.
int ScreenToPixel(int zoom, int v);
// 50 div z + (p - origin) * 100 div z on each axis (zoom below 1 counts as 1).
TPoint ClientToImagePoint(int zoom, TPoint origin, TPoint p);
// z * (q - 50 div z) div 100 + origin on each axis.
TPoint ImageToClientPoint(int zoom, TPoint origin, TPoint q);
// The image rectangle of the pixels under a client rectangle: its first and last position.
TImageRect ClientRectToImage(int zoom, TPoint origin, const TClientRect &r);
// The client rectangle of an image rectangle: from the top-left pixel to one past the
// bottom-right pixel.
TClientRect ImageRectToClient(int zoom, TPoint origin, const TImageRect &r);
// A picture position in the picture's bitmap: v * bitmapWidth div pictureWidth (v for a
// picture width below 1).
int ClientToBitmap(int v, int bitmapWidth, int pictureWidth);

// ---- Drawing a rectangle with the mouse ----
// The rectangle from the anchor (where the button went down) to p. p is first clamped to
// 0..pictureWidth and 0..pictureHeight; the rectangle holds both ends. Towards the right
// and the bottom it ends no further than limitRight and limitBottom (the visible part of
// the picture), so that a drag never reaches under the scroll bars.
TClientRect DragRectangle(TPoint anchor, TPoint p, int pictureWidth, int pictureHeight, int limitRight,
                          int limitBottom);
// How far a scroll bar moves while a drag reaches the edge of the visible part: back by up
// to 8 when the mouse is at or before the first visible position, forward by up to 8 when
// it has reached the last visible one; 0 otherwise. Positions on the picture.
int AutoScrollDelta(int mouse, int position, int maxPosition, int visibleExtent);
// A drawn rectangle that spans less than 2 pixels both ways becomes a point marker.
bool IsPointSizedRect(const TImageRect &r);
// An extra rectangle that spans less than 3 pixels both ways is removed at mouse-up.
bool IsTooSmallExtraRect(const TImageRect &r);

// ---- Texts ----
// "X: 12  Y: 34  Wert: 567.5": grey images show plane 1 with 6 significant digits or
// "Transparent"; colour images the three planes joined by ", " (no-data as "Tr. ") and
// " (YUV)" or " (RGB)". Empty when the slot is not 1..SlotLimit, unused, or the pixel lies
// outside the image.
std::string CursorReadout(int slot, int x, int y);
// True at the zooms whose read-out shows whole pixels exactly (100, 200, 400 %); the
// read-out is drawn in the normal text colour then, else greyed.
bool ReadoutAtExactZoom(int zoom);
// "W x H" of the first rectangle, then "   W x H" of the second, each when visible.
std::string SelectionSizeText(bool shape1Visible, const TImageRect &r1, bool shape2Visible, const TImageRect &r2);

} // namespace quenlith
