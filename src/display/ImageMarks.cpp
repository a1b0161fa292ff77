/*
 * Converts between positions on a zoomed picture and image pixels, works out the rectangle and
 * scroll steps of a mouse drag, and builds the read-out texts. The point functions apply one
 * formula per axis, and the rectangle functions send two corner points through them. The state
 * variables are only defined here: the functions work from their arguments, and CursorReadout
 * alone looks into a slot.
 */
#include "display/ImageMarks.h"

#include "core/Language.h"
#include "core/NoData.h"
#include "core/NumberText.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace quenlith {

int ToolMode = 1;
int CursorX = 0;
int CursorY = 0;
int CursorSlot = -1;
int MousePixelX = 0;
int MousePixelY = 0;
std::array<TImageRect, 5> ActiveMarkerRects{};

namespace {
int ClampToInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

// At 200 % positions 2 and 3 both give pixel 1. At 50 % position 1 gives 1 + 2 = 3, the 50 / zz
// term stepping into the middle of the pixels that one position covers.
int ClientToImage1(int z, int origin, int p) {
  const std::int64_t zz = std::max(z, 1);
  return ClampToInt(50 / zz + (static_cast<std::int64_t>(p) - origin) * 100 / zz);
}

int ImageToClient1(int z, int origin, int q) {
  const std::int64_t zz = std::max(z, 1);
  return ClampToInt(zz * (static_cast<std::int64_t>(q) - 50 / zz) / 100 + origin);
}
} // namespace

int ScreenToPixel(int zoom, int v) {
  if (zoom < 1)
    return 0;
  const std::int64_t z = zoom;
  const std::int64_t vv = v;
  // Picks the last pixel whose first position, as ImageToClient1 places it, is not past v: at 150
  // % pixel 1 starts at position 1, and v = 1 gives 199 / 150 = 1.
  if (zoom >= 100)
    return ClampToInt((100 * vv + 99) / z);
  return ClampToInt((100 * vv + 49) / z + 50 / z);
}

TPoint ClientToImagePoint(int zoom, TPoint origin, TPoint p) {
  return {ClientToImage1(zoom, origin.X, p.X), ClientToImage1(zoom, origin.Y, p.Y)};
}

TPoint ImageToClientPoint(int zoom, TPoint origin, TPoint q) {
  return {ImageToClient1(zoom, origin.X, q.X), ImageToClient1(zoom, origin.Y, q.Y)};
}

// Client ends are excluded but image ends included, hence the - 1: at 200 % the span 0..4 has 3 as
// its last position and gives pixels 0..1. The + 1 in ImageRectToClient turns that back into 0..4.
TImageRect ClientRectToImage(int zoom, TPoint origin, const TClientRect &r) {
  const TPoint a = ClientToImagePoint(zoom, origin, {r.Left, r.Top});
  const TPoint b =
      ClientToImagePoint(zoom, origin, {ClampToInt(std::int64_t{r.Right} - 1), ClampToInt(std::int64_t{r.Bottom} - 1)});
  return {a.X, a.Y, b.X, b.Y};
}

TClientRect ImageRectToClient(int zoom, TPoint origin, const TImageRect &r) {
  const TPoint a = ImageToClientPoint(zoom, origin, {r.Left, r.Top});
  const TPoint b =
      ImageToClientPoint(zoom, origin, {ClampToInt(std::int64_t{r.Right} + 1), ClampToInt(std::int64_t{r.Bottom} + 1)});
  return {a.X, a.Y, b.X, b.Y};
}

int ClientToBitmap(int v, int bitmapWidth, int pictureWidth) {
  if (pictureWidth < 1)
    return v;
  return ClampToInt(static_cast<std::int64_t>(v) * bitmapWidth / pictureWidth);
}

TClientRect DragRectangle(TPoint anchor, TPoint p, int pictureWidth, int pictureHeight, int limitRight,
                          int limitBottom) {
  // With a = 10, v = 4 gives 4..11 and v = 14 gives 10..15, or 10..12 under a limit of 12. A limit
  // before the anchor leaves an empty span instead of a reversed one.
  const auto axis = [](int a, int v, int extent, int limit, int &start, int &end) {
    v = std::clamp(v, 0, std::max(extent, 0));
    if (v < a) {
      start = v;
      end = a + 1;
    } else {
      start = a;
      end = std::max(start, std::min(v + 1, limit));
    }
  };
  TClientRect r;
  axis(anchor.X, p.X, pictureWidth, limitRight, r.Left, r.Right);
  axis(anchor.Y, p.Y, pictureHeight, limitBottom, r.Top, r.Bottom);
  return r;
}

int AutoScrollDelta(int mouse, int position, int maxPosition, int visibleExtent) {
  constexpr int Step = 8;
  // The step is cut to what is left, so position 5 moves by -5 and never below 0.
  if (position >= mouse && position > 0)
    return -std::min(position, Step);
  if (static_cast<std::int64_t>(mouse) >= static_cast<std::int64_t>(position) + visibleExtent - 1 &&
      position < maxPosition)
    return std::min(maxPosition - position, Step);
  return 0;
}

// Right and Bottom are included, so a difference of 0 means one pixel. Both axes must be small: a
// 1 x 5 rectangle stays a rectangle.
bool IsPointSizedRect(const TImageRect &r) {
  return static_cast<std::int64_t>(r.Right) - r.Left < 1 && static_cast<std::int64_t>(r.Bottom) - r.Top < 1;
}

bool IsTooSmallExtraRect(const TImageRect &r) {
  return static_cast<std::int64_t>(r.Right) - r.Left < 2 && static_cast<std::int64_t>(r.Bottom) - r.Top < 2;
}

std::string CursorReadout(int slot, int x, int y) {
  if (slot < 1 || slot > SlotLimit || !IsUsedSlot(slot))
    return {};
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  if (x < 0 || y < 0 || x >= img.Width || y >= img.Height)
    return {};
  std::string text = "X: " + std::to_string(x) + "  Y: " + std::to_string(y) + "  Wert: ";
  if (!img.IsColor) {
    const float v = GetPixelValue(slot, 1, x, y);
    text += IsValid(v) ? FormatGeneral(v, 6) : GetLangText(3849, "Transparent");
    return text;
  }
  for (int plane = 1; plane <= 3; ++plane) {
    const float v = GetPixelValue(slot, plane, x, y);
    if (plane > 1)
      text += ", ";
    // The added space belongs to the no-data branch only, so a gap in plane 2 reads "12, Tr. , 7".
    text += IsValid(v) ? FormatGeneral(v, 6) : GetLangText(69385, "Tr.") + " ";
  }
  text += img.ColorModel == 1 ? std::string(" (YUV)") : std::string(" ").append(GetLangText(3593, "(RGB)"));
  return text;
}

bool ReadoutAtExactZoom(int zoom) {
  return zoom == 100 || zoom == 200 || zoom == 400;
}

std::string SelectionSizeText(bool shape1Visible, const TImageRect &r1, bool shape2Visible, const TImageRect &r2) {
  const auto size = [](const TImageRect &r) {
    return std::to_string(static_cast<std::int64_t>(r.Right) - r.Left + 1) + " x " +
           std::to_string(static_cast<std::int64_t>(r.Bottom) - r.Top + 1);
  };
  std::string text;
  if (shape1Visible)
    text = size(r1);
  if (shape2Visible)
    text += "   " + size(r2);
  return text;
}

} // namespace quenlith
