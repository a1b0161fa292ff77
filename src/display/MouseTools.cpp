/*
 * Holds the state and the work of the mouse tools: star stamp, copy stamp, text, arrow and guide
 * lines. The stamps change image planes directly, save an undo frame first and set EditFlag, while
 * the preview tools draw into the slot's picture and leave the image values alone. A multi-click
 * tool runs between BeginToolAction and EndToolAction, with ToolSlot naming the slot it belongs to
 * and AwaitingFirstPoint telling which click comes next. A copy stroke is collected in StampPath
 * and painted as a whole. SetToolModeState ends whatever is pending when the tool changes.
 */
#include "display/MouseTools.h"

#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Undo.h"
#include "display/Render.h"
#include "display/StarBox.h"

#include <climits>
#include <cstdint>
#include <limits>

namespace quenlith {

// Squared radius in pixels, compared with squared distances; the stamps clamp it before use.
int StampRadiusSq = 30;
int StampModeChoice = StampPaste;
bool CopyFromSameSpot = false;
// The source point that belongs to the first point of the stroke; StartCopyStroke sets it for each
// stroke.
int CopyOffsetX = 0;
int CopyOffsetY = 0;
std::vector<TPoint> StampPath;
bool TextToolArmed = true;
TArrowPoints ArrowPoints;
// Entries 1 to 3 are used, matching GuideLineCurrent. GuideLines holds the wanted ends,
// GuideLinesShown the ends last inverted into the picture, which are needed to erase them.
std::array<TGuideLine, 4> GuideLines{};
std::array<TGuideLine, 4> GuideLinesShown{};

namespace detail {

int RoundHalfEven(double v) {
  if (!(v == v))
    return 0;
  // Clamping comes before the cast because converting a double outside the int range is undefined.
  // In the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int>(std::nearbyint(std::clamp(v, static_cast<double>(INT_MIN), static_cast<double>(INT_MAX))));
}

// The x interval of the row at which the thick segment (a capsule: every point within
// radius of the segment) is met; left > right when the row misses it.
void LineSpan(double x0, double y0, double x1, double y1, double radius, int row, double &left, double &right) {
  // Starts as an empty interval that join widens. The capsule is convex, so the smallest left and
  // largest right of its two end discs and its middle strip are exactly the row's interval.
  left = std::numeric_limits<double>::infinity();
  right = -std::numeric_limits<double>::infinity();
  const double y = row;
  const auto join = [&](double l, double r) {
    if (l <= r) {
      left = std::min(left, l);
      right = std::max(right, r);
    }
  };
  for (const auto &[ex, ey] : {std::pair{x0, y0}, std::pair{x1, y1}}) {
    const double dy = y - ey;
    if (std::abs(dy) <= radius) {
      // Half the width of the end disc on this row: radius 5 and a distance of 3 give 4 pixels to
      // each side.
      const double h = std::sqrt(radius * radius - dy * dy);
      join(ex - h, ex + h);
    }
  }
  const double dx = x1 - x0, dyl = y1 - y0;
  const double len = std::hypot(dx, dyl);
  if (!(len > 0))
    return;
  const double ux = dx / len, uy = dyl / len;
  // Along the segment: 0 <= (x - x0) ux + (y - y0) uy <= len; across it:
  // |(x - x0) uy - (y - y0) ux| <= radius. Both are linear in x.
  double lo = -std::numeric_limits<double>::infinity(), hi = std::numeric_limits<double>::infinity();
  const auto limit = [&](double coefficient, double constant, double min, double max) {
    // min <= coefficient * x + constant <= max
    if (coefficient == 0) {
      // For a horizontal or vertical segment one condition does not depend on x: it holds for the
      // whole row or rules it out. The pair 1, 0 is an empty interval, and it stays empty since lo
      // can only rise and hi only fall.
      if (constant < min || constant > max) {
        lo = 1;
        hi = 0;
      }
      return;
    }
    // Dividing by a negative coefficient turns the bounds round, hence the swap.
    double a = (min - constant) / coefficient, b = (max - constant) / coefficient;
    if (a > b)
      std::swap(a, b);
    lo = std::max(lo, a);
    hi = std::min(hi, b);
  };
  limit(ux, -x0 * ux + (y - y0) * uy, 0, len);
  limit(uy, -x0 * uy - (y - y0) * ux, -radius, radius);
  join(lo, hi);
}

} // namespace detail

namespace {

int ClampInt(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX));
}

std::size_t PixelCount(const FIT &img) {
  return static_cast<std::size_t>(std::max(img.Width, 0)) * static_cast<std::size_t>(std::max(img.Height, 0));
}

// Must hold before a plane is indexed by row and column: the plane has a value for each pixel and
// the image is not empty.
bool PlaneReady(const FIT &img, int plane) {
  const std::size_t n = PixelCount(img);
  return n > 0 && img.Planes[static_cast<std::size_t>(plane)].size() >= n;
}

// One pixel of either stamp; addBase is what "add" and "sub" take off the source first.
inline void PaintPixel(float &t, float s, float w, int mode, float addBase) {
  const bool valid = IsValid(t);
  // A pixel without a value has nothing to blend with and takes the source unweighted. Otherwise t
  // = 100, s = 200 and w = 0.75 give 175.
  const float blended = valid ? t + (s - t) * w : s;
  switch (mode) {
  case StampMax:
    if (blended > t)
      t = blended;
    break;
  case StampMin:
    // The extra test lets a pixel without a value be filled whatever its stored number compares
    // to.
    if (!valid || blended < t)
      t = blended;
    break;
  case StampAdd:
    // Adding and subtracting need a value to start from, so pixels without one stay as they are.
    if (valid)
      t = t + (s - addBase) * w;
    break;
  case StampSub:
    if (valid)
      t = t - (s - addBase) * w;
    break;
  default:
    t = blended;
    break;
  }
}

int ClampedRadiusSq() {
  // The upper bound also keeps the radius small enough for the byte distances in StrokeDistances.
  return std::clamp(StampRadiusSq, 1, StampRadiusSqOfSize(StampSizeMaxCopy));
}

// The colour of a line over a picture: Indexed8 pictures take the grey level.
void PutPixel(Raster &picture, int x, int y, TColor colour) {
  std::uint8_t *p = picture.Row(y);
  const int r = ColorRed(colour), g = ColorGreen(colour), b = ColorBlue(colour);
  switch (picture.Format) {
  case RasterFormat::Indexed8:
    p[x] = static_cast<std::uint8_t>(std::clamp(detail::RoundHalfEven(0.3 * r + 0.59 * g + 0.11 * b), 0, 255));
    break;
  case RasterFormat::Rgb24:
  case RasterFormat::Rgbx32: {
    std::uint8_t *q = p + static_cast<std::size_t>(x) * BytesPerPixel(picture.Format);
    q[0] = static_cast<std::uint8_t>(r);
    q[1] = static_cast<std::uint8_t>(g);
    q[2] = static_cast<std::uint8_t>(b);
    break;
  }
  default:
    break;
  }
}

// Inverting the same span twice restores it, which is how guide lines are erased without a copy of
// the picture. The fourth byte of Rgbx32 is left alone.
void InvertPixels(Raster &picture, int row, int first, int last) {
  std::uint8_t *p = picture.Row(row);
  switch (picture.Format) {
  case RasterFormat::Indexed8:
    for (int x = first; x <= last; ++x)
      p[x] ^= 0xFF;
    break;
  case RasterFormat::Rgb24:
  case RasterFormat::Rgbx32: {
    const std::size_t bpp = static_cast<std::size_t>(BytesPerPixel(picture.Format));
    for (int x = first; x <= last; ++x) {
      std::uint8_t *q = p + static_cast<std::size_t>(x) * bpp;
      q[0] ^= 0xFF;
      q[1] ^= 0xFF;
      q[2] ^= 0xFF;
    }
    break;
  }
  default:
    break;
  }
}

// A picture coordinate of an image coordinate: multiplied by the display scale and truncated.
double ToPicture(int v, float scale) {
  return std::trunc(std::clamp(static_cast<double>(v) * scale, -1e9, 1e9));
}

void DrawGuideLine(Raster &picture, const TGuideLine &line, float scale, int width) {
  XorLine(picture, ToPicture(line.X0, scale), ToPicture(line.Y0, scale), ToPicture(line.X1, scale),
          ToPicture(line.Y1, scale), width);
}

int GuideLineWidth(int slot) {
  const int p = PreviewPenWidth(slot);
  return GuideLineKind == GuideLineProfile ? p : 2 * p;
}

} // namespace

// ---- Sizes and weights ----

int StampRadiusSqOfSize(int size) {
  // Size 9 gives 5 * 5 = 25 and size 10 gives 5.5 * 5.5 = 30.25, rounded to 30.
  const double half = (std::clamp(size, StampSizeMin, StampSizeMaxCopy) + 1) / 2.0;
  return detail::RoundHalfEven(half * half);
}

int StampRadiusOf(int radiusSq) {
  return detail::RoundHalfEven(std::sqrt(static_cast<double>(std::max(radiusSq, 0))));
}

float StampWeight(int d, int radiusSq) {
  // Here d is already a squared distance, so the weight falls with the fourth power of the
  // distance: 1 at the centre, 0.75 at d = 15 for radiusSq = 30, and 0 at d = radiusSq.
  return 1.0f -
         static_cast<float>(d) * static_cast<float>(d) / (static_cast<float>(radiusSq) * static_cast<float>(radiusSq));
}

// ---- Switching tools ----

void SetToolModeState(int mode, int stampSize) {
  // Stamping may leave the histogram behind and marks this with EditFlag; the slots so marked are
  // brought up to date before the tool changes.
  for (int s = 1; s <= SlotLimit; ++s) {
    FIT &img = SlotImage[static_cast<std::size_t>(s)];
    if (SlotUsed[static_cast<std::size_t>(s)] && img.EditFlag) {
      ComputeHistogram(s, false, true);
      img.EditFlag = false;
    }
  }
  RefreshHistogramWindow();
  ToolMode = mode;
  if (mode != ToolPsfMarking && StarBox.Measured) {
    StarBox.Measured = false;
    StarBox.Changed = true;
  }
  CopySourceSlot = 0;
  switch (mode) {
  case ToolText:
    TextToolArmed = true;
    break;
  case ToolArrow:
    AwaitingFirstPoint = true;
    break;
  case ToolStamp:
  case ToolCopyStamp:
    StampRadiusSq = StampRadiusSqOfSize(stampSize);
    break;
  default:
    break;
  }
  // EndToolAction sets ToolSlot to -1, so the slot is remembered first. Redrawing afterwards
  // removes the preview, as RedrawGuideLines draws nothing once the slot no longer matches.
  const int pending = ToolSlot;
  EndToolAction();
  if (pending > 0 && IsUsedSlot(pending))
    RedrawImage(pending);
  // A Right of -1 means the arrow has no head yet, the same mark that ArrowToolClick sets with the
  // first click.
  ArrowPoints.Right = -1;
}

void FinishToolEdit(int slot) {
  RedrawImage(slot);
  ComputeHistogram(slot, false, true);
  RefreshHistogramWindow();
}

void ForgetToolSlot(int slot) {
  // The copy source is dropped even if the slot is not the one the tool is working in.
  if (CopySourceSlot == slot)
    CopySourceSlot = 0;
  if (slot < 1 || ToolSlot != slot)
    return;
  EndToolAction();
  TextToolArmed = true;
  AwaitingFirstPoint = true;
  ArrowPoints.Right = -1;
  GuideLineShown.fill(false);
}

// ---- Star stamp ----

bool CutStampSource(int slot, int x, int y) {
  if (slot < 1 || !CutStarBox(slot, x, y, StampSource, 1))
    return false;
  // The widths are reset because no fit was made for this cut; Measured is still set, as StampStar
  // takes it as the sign that a source is there.
  StampSource.FwhmA = 0.0f;
  StampSource.FwhmB = 0.0f;
  StampSource.Measured = true;
  return true;
}

bool StampStar(int slot, int x, int y, int mode) {
  if (!StampSource.Measured || slot < 1 || !IsUsedSlot(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (!PlaneReady(img, 1))
    return false;
  const int r2 = std::clamp(StampRadiusSq, 1, StampRadiusSqOfSize(StampSizeMaxStar));
  const int r = StampRadiusOf(r2);
  // The centre is widened to 64 bits so that adding or subtracting the radius cannot overflow near
  // the int limits.
  const std::int64_t cx = x, cy = y;
  // A stamp wholly beside the image is refused before SaveUndoFrame, so it leaves no undo step.
  if (cx + r < 0 || cy + r < 0 || cx - r >= img.Width || cy - r >= img.Height)
    return false;
  SaveUndoFrame(slot, ClampInt(cx - r), ClampInt(cx + r), ClampInt(cy - r), ClampInt(cy + r));
  // Planes 2 and 3 are stamped only when both the image and the star box have colour; otherwise
  // the work ends at plane 1.
  const bool colour = img.IsColor && StampSource.PlaneCount == 3;
  const int last = colour ? 3 : 1;
  // The box minimum serves as the background: add and sub take it off first, so background pixels
  // change nothing.
  const float boxMin = StampSource.Min;
  const std::size_t width = static_cast<std::size_t>(img.Width);
  for (int p = FirstWorkChannel(slot); p <= last; ++p) {
    if (!PlaneReady(img, p))
      continue;
    float *plane = img.Planes[static_cast<std::size_t>(p)].data();
    for (int dy = -r; dy <= r; ++dy) {
      const std::int64_t iy = cy + dy;
      // The star sits at box pixel 15, 15. A radius above 15 would reach outside the box, and
      // those rows and columns are skipped.
      const int by = 15 + dy;
      if (iy < 0 || iy >= img.Height || by < 0 || by >= StarBoxSize)
        continue;
      for (int dx = -r; dx <= r; ++dx) {
        const std::int64_t ix = cx + dx;
        const int bx = 15 + dx;
        const int d = dx * dx + dy * dy;
        // At d = r2 the weight is 0 and beyond it negative, so such pixels must be left out, not
        // blended.
        if (d >= r2 || ix < 0 || ix >= img.Width || bx < 0 || bx >= StarBoxSize)
          continue;
        const float s = StampSource.At(p, bx, by);
        if (!IsValid(s))
          continue;
        PaintPixel(plane[static_cast<std::size_t>(iy) * width + static_cast<std::size_t>(ix)], s, StampWeight(d, r2),
                   mode, boxMin);
      }
    }
  }
  img.EditFlag = true;
  return true;
}

// ---- Copy stamp ----

namespace {
// Positions far beyond any image would only make the stroke's walk endless.
TPoint PathPoint(int x, int y) {
  constexpr int limit = 1 << 24;
  return {std::clamp(x, -limit, limit), std::clamp(y, -limit, limit)};
}
} // namespace

void StartStampPath(int x, int y) {
  StampPath.clear();
  StampPath.reserve(100);
  StampPath.push_back(PathPoint(x, y));
}

void AddStampPathPoint(int x, int y) {
  StampPath.push_back(PathPoint(x, y));
}

bool StartCopyStroke(int x, int y) {
  if (CopySourceSlot <= 0 || !IsUsedSlot(CopySourceSlot)) {
    // The emptied path makes PaintCopyStroke refuse, so a stroke without a source cannot paint
    // with points left from an earlier one.
    StampPath.clear();
    return false;
  }
  if (CopyFromSameSpot) {
    CopyOffsetX = x;
    CopyOffsetY = y;
  } else {
    const TSlotMarks &m = SlotMarks[static_cast<std::size_t>(CopySourceSlot)];
    CopyOffsetX = m.Point1X;
    CopyOffsetY = m.Point1Y;
  }
  StartStampPath(x, y);
  return true;
}

TPoint CopySourcePixelFor(int x, int y) {
  // With offset 100, 50 and a stroke begun at 300, 200, the pixel 310, 195 reads from 110, 45.
  // Without a path the pixel counts as the first point and the result is the offset itself.
  const TPoint first = StampPath.empty() ? TPoint{x, y} : StampPath.front();
  return {ClampInt(std::int64_t{CopyOffsetX} + x - first.X), ClampInt(std::int64_t{CopyOffsetY} + y - first.Y)};
}

namespace {

// The smallest squared distance from each pixel of the painted box to a disc centre of
// the stroke, as long as it is below r2. Each centre writes its vertical distance into the
// r cells above and below it on a grid that reaches r beyond the box (no farther centre
// can touch the box); each row then takes the lower envelope of the parabolas
// g(q)^2 + (x - q)^2 of its columns. Exact integer distances, in time proportional to the
// stroke's length times r plus the rows' spans. r is at most 50: a distance fits a byte.
class StrokeDistances {
public:
  // Cells start at r + 1, meaning no centre within reach, and each row starts with first_ above
  // last_, meaning no column marked.
  StrokeDistances(std::int64_t bx0, std::int64_t by0, int boxWidth, int boxHeight, int r, int r2)
      : gx0_(bx0 - r), gy0_(by0 - r), gw_(boxWidth + 2 * r), gh_(boxHeight + 2 * r), r_(r), r2_(r2),
        column_(static_cast<std::size_t>(gw_) * static_cast<std::size_t>(gh_), static_cast<std::uint8_t>(r + 1)),
        first_(static_cast<std::size_t>(gh_), gw_), last_(static_cast<std::size_t>(gh_), -1),
        v_(static_cast<std::size_t>(gw_) + 1), f_(static_cast<std::size_t>(gw_) + 1),
        z_(static_cast<std::size_t>(gw_) + 2) {}

  void MarkCentre(int x, int y) {
    const std::int64_t gx = x - gx0_, gy = y - gy0_;
    // Centres outside the grid's columns, or more than r above or below its rows, are too far away
    // to touch the box.
    if (gx < 0 || gx >= gw_ || gy + r_ < 0 || gy - r_ >= gh_)
      return;
    const int col = static_cast<int>(gx);
    const int top = static_cast<int>(std::max<std::int64_t>(gy - r_, 0));
    const int bottom = static_cast<int>(std::min<std::int64_t>(gy + r_, gh_ - 1));
    for (int row = top; row <= bottom; ++row) {
      std::uint8_t &g = GridRow(row)[col];
      const auto v = static_cast<std::uint8_t>(row > gy ? row - gy : gy - row);
      // Several centres can share a column; keeping the nearest one per cell is enough for the row
      // pass.
      if (v < g)
        g = v;
      first_[static_cast<std::size_t>(row)] = std::min(first_[static_cast<std::size_t>(row)], col);
      last_[static_cast<std::size_t>(row)] = std::max(last_[static_cast<std::size_t>(row)], col);
    }
  }

  // Squared distances of box row `row` (0-based in the box) for the box columns
  // [from, to) into out (indexed by box column); false when no centre is within reach of
  // the row, else from and to say which columns were written (the others are r2 or more).
  bool BoxRow(int row, int boxWidth, std::vector<int> &out, int &from, int &to) {
    const int gy = row + r_;
    const int c0 = first_[static_cast<std::size_t>(gy)], c1 = last_[static_cast<std::size_t>(gy)];
    if (c0 > c1)
      return false;
    const std::uint8_t *g = GridRow(gy);
    // k is the top of a stack of parabolas that are lowest somewhere on the row, ordered by
    // column; -1 means it is empty.
    int k = -1;
    for (int q = c0; q <= c1; ++q) {
      if (g[q] > r_)
        continue;
      const double fq = static_cast<double>(g[q]) * g[q];
      while (true) {
        if (k < 0) {
          k = 0;
          v_[0] = q;
          f_[0] = fq;
          z_[0] = -std::numeric_limits<double>::infinity();
          z_[1] = std::numeric_limits<double>::infinity();
          break;
        }
        const std::size_t kk = static_cast<std::size_t>(k);
        const double vk = v_[kk];
        // The x from which the parabola at q is no higher than the one at vk. Columns 0 and 4 with
        // equal heights meet at 16 / 8 = 2; a height of 9 at column 4 moves this to 25 / 8 =
        // 3.125.
        const double s = ((fq + static_cast<double>(q) * q) - (f_[kk] + vk * vk)) / (2.0 * q - 2.0 * vk);
        // The top parabola would be overtaken before its own stretch begins, so it is lowest
        // nowhere: drop it and try q against the one below. The first stretch starts at minus
        // infinity, so the bottom one is not dropped.
        if (s <= z_[kk]) {
          --k;
          continue;
        }
        ++k;
        v_[kk + 1] = q;
        f_[kk + 1] = fq;
        z_[kk + 1] = s;
        // The infinite end stops the walk along the stretches below at the last parabola.
        z_[kk + 2] = std::numeric_limits<double>::infinity();
        break;
      }
    }
    if (k < 0)
      return false;
    // Only columns within r of a column that has a parabola can come nearer than r2.
    from = std::max(c0 - 2 * r_, 0);
    // Grid column c is box column c - r, so reaching r further gives c0 - 2r on the left and c1 on
    // the right; to lies one past it.
    to = std::min(c1 + 1, boxWidth);
    // Columns rise, so j only moves forward and the whole row takes one pass over the stack.
    int j = 0;
    for (int x = from; x < to; ++x) {
      const int q = x + r_;
      while (z_[static_cast<std::size_t>(j) + 1] < q)
        ++j;
      const std::int64_t dq = q - v_[static_cast<std::size_t>(j)];
      const std::int64_t d = dq * dq + static_cast<std::int64_t>(f_[static_cast<std::size_t>(j)]);
      // Capping at r2 keeps the result within an int, and the caller skips values that reach r2.
      out[static_cast<std::size_t>(x)] = static_cast<int>(std::min<std::int64_t>(d, r2_));
    }
    return from < to;
  }

private:
  std::uint8_t *GridRow(int gy) {
    return column_.data() + static_cast<std::size_t>(gy) * static_cast<std::size_t>(gw_);
  }

  std::int64_t gx0_, gy0_;
  int gw_, gh_, r_, r2_;
  std::vector<std::uint8_t> column_; // vertical distance to the nearest centre, r + 1 when beyond r
  std::vector<int> first_, last_;    // per grid row: the columns marked
  // Column of each parabola kept for the current row.
  std::vector<int> v_;
  // Squared vertical distance belonging to each entry of v_.
  std::vector<double> f_;
  // Entry j is the x where parabola j becomes the lowest; entry j + 1 ends its stretch.
  std::vector<double> z_;
};

} // namespace

bool PaintCopyStroke(int slot, int mode) {
  // The whole stroke is painted in one pass with each pixel's distance to the nearest centre. A
  // pixel is therefore blended once, however many discs of the stroke cover it.
  if (slot < 1 || !IsUsedSlot(slot) || StampPath.empty())
    return false;
  const int src = CopySourceSlot;
  if (src <= 0 || !IsUsedSlot(src))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const FIT &source = SlotImage[static_cast<std::size_t>(src)];
  if (!PlaneReady(img, 1) || !PlaneReady(source, 1))
    return false;
  const int r2 = ClampedRadiusSq();
  const int r = StampRadiusOf(r2);

  std::int64_t x0 = StampPath.front().X, x1 = x0, y0 = StampPath.front().Y, y1 = y0;
  for (const TPoint &p : StampPath) {
    x0 = std::min<std::int64_t>(x0, p.X);
    x1 = std::max<std::int64_t>(x1, p.X);
    y0 = std::min<std::int64_t>(y0, p.Y);
    y1 = std::max<std::int64_t>(y1, p.Y);
  }
  // The painted box is the path's bounds widened by the radius and cut to the image; a stroke
  // wholly outside leaves it empty.
  x0 = std::max<std::int64_t>(x0 - r, 0);
  y0 = std::max<std::int64_t>(y0 - r, 0);
  x1 = std::min<std::int64_t>(x1 + r, img.Width - 1);
  y1 = std::min<std::int64_t>(y1 + r, img.Height - 1);
  if (x0 > x1 || y0 > y1)
    return false;
  const int boxW = static_cast<int>(x1 - x0 + 1), boxH = static_cast<int>(y1 - y0 + 1);

  std::int64_t offX = 0, offY = 0;
  if (!CopyFromSameSpot) {
    // Subtracted from a target coordinate to give the source one: a stroke begun at 300 with
    // CopyOffsetX = 100 has offX = 200, so target 310 reads 110.
    offX = std::int64_t{StampPath.front().X} - CopyOffsetX;
    offY = std::int64_t{StampPath.front().Y} - CopyOffsetY;
  }

  StrokeDistances distances(x0, y0, boxW, boxH, r, r2);
  ForEachStrokeCentre(StampPath, [&](int cx, int cy) { distances.MarkCentre(cx, cy); });

  const bool bothColour = img.IsColor && source.IsColor && PlaneReady(img, 3) && PlaneReady(source, 3) &&
                          PlaneReady(img, 2) && PlaneReady(source, 2);
  const int first = FirstWorkChannel(slot), last = bothColour ? 3 : 1;

  // The part of the source the stroke reads; a copy when the stroke paints its own source,
  // so that it reads the image as it was before the stroke.
  const std::int64_t sx0 = std::max<std::int64_t>(x0 - offX, 0),
                     sx1 = std::min<std::int64_t>(x1 - offX, source.Width - 1);
  const std::int64_t sy0 = std::max<std::int64_t>(y0 - offY, 0),
                     sy1 = std::min<std::int64_t>(y1 - offY, source.Height - 1);
  if (sx0 > sx1 || sy0 > sy1)
    return false; // the source lies wholly beside the image: nothing to copy
  const std::size_t sw = static_cast<std::size_t>(sx1 - sx0 + 1), sh = static_cast<std::size_t>(sy1 - sy0 + 1);
  std::array<std::vector<float>, 4> copies;
  // A null entry marks a source plane that cannot be read; such planes are left out of the list
  // below.
  std::array<const float *, 4> rows{};
  std::array<std::size_t, 4> strides{};
  for (int p = first; p <= last; ++p) {
    const std::size_t pi = static_cast<std::size_t>(p);
    if (!PlaneReady(source, p))
      continue;
    const float *plane = source.Planes[pi].data();
    const std::size_t stride = static_cast<std::size_t>(source.Width);
    if (src == slot) {
      copies[pi].resize(sw * sh);
      for (std::size_t y = 0; y < sh; ++y)
        std::copy_n(plane + (static_cast<std::size_t>(sy0) + y) * stride + static_cast<std::size_t>(sx0), sw,
                    copies[pi].data() + y * sw);
      rows[pi] = copies[pi].data();
      strides[pi] = sw;
    } else {
      // The pointer starts at the first source pixel needed, as the copy does, so the paint loop
      // can index both alike with their own strides.
      rows[pi] = plane + static_cast<std::size_t>(sy0) * stride + static_cast<std::size_t>(sx0);
      strides[pi] = stride;
    }
  }

  std::vector<int> planes;
  for (int p = first; p <= last; ++p)
    if (rows[static_cast<std::size_t>(p)] && PlaneReady(img, p))
      planes.push_back(p);

  // Saved once the refusals are past and before the first pixel changes.
  SaveUndoFrame(slot, static_cast<int>(x0), static_cast<int>(x1), static_cast<int>(y0), static_cast<int>(y1));
  std::vector<int> d(static_cast<std::size_t>(boxW));
  const std::size_t width = static_cast<std::size_t>(img.Width);
  for (int row = 0; row < boxH; ++row) {
    const std::int64_t y = y0 + row, sy = y - offY;
    int from = 0, to = 0;
    if (sy < sy0 || sy > sy1 || !distances.BoxRow(row, boxW, d, from, to))
      continue;
    for (int col = from; col < to; ++col) {
      const int dist = d[static_cast<std::size_t>(col)];
      if (dist >= r2)
        continue;
      const std::int64_t x = x0 + col, sx = x - offX;
      if (sx < sx0 || sx > sx1)
        continue;
      const float w = StampWeight(dist, r2);
      for (int p : planes) {
        const std::size_t pi = static_cast<std::size_t>(p);
        const float s = rows[pi][static_cast<std::size_t>(sy - sy0) * strides[pi] + static_cast<std::size_t>(sx - sx0)];
        if (!IsValid(s))
          continue;
        // The base is 0 here: add and sub use the full source value, without the background that
        // StampStar takes off.
        PaintPixel(img.Planes[pi][static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x)], s, w, mode, 0.0f);
      }
    }
  }
  img.EditFlag = true;
  return true;
}

bool ApplyCopyStamp(int slot, int mode) {
  bool painted = false;
  {
    // The inner block ends the life of busy before the redraw and histogram in FinishToolEdit
    // start.
    BusyCursor busy;
    painted = PaintCopyStroke(slot, mode);
  }
  if (painted)
    FinishToolEdit(slot);
  return painted;
}

// ---- Text and arrow ----

void BeginToolAction(int slot) {
  ToolSlot = slot;
  try {
    ToolBackupBitmap = SlotPicture(slot);
  } catch (const std::bad_alloc &) {
    // When memory runs short the action goes on with an empty backup.
    ToolBackupBitmap.Release();
  }
  PreviewRect = {};
}

void EndToolAction() {
  ToolSlot = -1;
  ToolBackupBitmap.Release();
  PreviewRect = {};
}

bool BeginTextPlacement(int slot) {
  if (slot < 1 || !IsUsedSlot(slot) || !SlotHasWindow[static_cast<std::size_t>(slot)] || TextToolText.empty())
    return false;
  // The blank is added only if missing, so placing the same text again does not lengthen it.
  if (TextToolText.back() != ' ')
    TextToolText += ' ';
  TextToolArmed = false;
  BeginToolAction(slot);
  return true;
}

ArrowClick ArrowToolClick(int slot, int x, int y) {
  if (slot < 1 || !IsUsedSlot(slot))
    return ArrowClick::Ignored;
  if (AwaitingFirstPoint) {
    ArrowPoints = {x, y, -1, 0};
    AwaitingFirstPoint = false;
    BeginToolAction(slot);
    return ArrowClick::TailSet;
  }
  // A head click in another slot is ignored, and the arrow goes on waiting for its head in the
  // slot where the tail was set.
  if (slot != ToolSlot)
    return ArrowClick::Ignored;
  ArrowPoints.Right = x;
  ArrowPoints.Bottom = y;
  AwaitingFirstPoint = true;
  // Only the action ends here; ArrowPoints keeps both ends for whoever draws the arrow.
  EndToolAction();
  return ArrowClick::HeadSet;
}

// ---- Guide lines ----

GuideClick GuideLineClick(int slot, int x, int y) {
  if (slot < 1 || !IsUsedSlot(slot))
    return GuideClick::Ignored;
  if (AwaitingFirstPoint) {
    if (ToolSlot > 0 && ToolSlot != slot)
      return GuideClick::Ignored;
    ++GuideLineCurrent;
    const bool restart = GuideLineCurrent > std::clamp(GuideLinesNeeded, 1, 3);
    if (restart) {
      GuideLineShown[1] = GuideLineShown[2] = false;
      GuideLineCurrent = 1;
    }
    GuideLines[static_cast<std::size_t>(GuideLineCurrent)] = {x, y, x, y};
    AwaitingFirstPoint = false;
    if (ToolSlot <= 0)
      BeginToolAction(slot);
    // A new rendering erases the old lines; the picture then shows the line just begun.
    if (restart)
      RedrawImage(slot);
    return GuideClick::LineStarted;
  }
  if (slot != ToolSlot)
    return GuideClick::Ignored;
  // The end must be stored before AwaitingFirstPoint is set, as GuideLineMove refuses to work
  // while a first point is awaited.
  GuideLineMove(slot, x, y);
  GuideLinesDone = std::max(GuideLinesDone, GuideLineCurrent);
  AwaitingFirstPoint = true;
  return GuideLinesDone == GuideLinesNeeded ? GuideClick::AllLinesDone : GuideClick::LineFinished;
}

bool GuideLineMove(int slot, int x, int y) {
  const int cur = GuideLineCurrent;
  if (slot < 1 || slot != ToolSlot || AwaitingFirstPoint || cur < 1 || cur > 3)
    return false;
  Raster &picture = EditableSlotPicture(slot);
  const std::size_t c = static_cast<std::size_t>(cur);
  // The end is stored even when there is no picture to draw into, so the line itself stays
  // correct.
  GuideLines[c].X1 = x;
  GuideLines[c].Y1 = y;
  if (picture.Empty())
    return false;
  const float scale = DisplayScale(slot);
  const int width = GuideLineWidth(slot);
  // Inverting the line last shown brings back the pixels beneath it; this needs exactly the ends
  // and width it was drawn with.
  if (GuideLineShown[c])
    DrawGuideLine(picture, GuideLinesShown[c], scale, width);
  DrawGuideLine(picture, GuideLines[c], scale, width);
  GuideLinesShown[c] = GuideLines[c];
  GuideLineShown[c] = true;
  return true;
}

void RedrawGuideLines(int slot, Raster &picture) {
  // The picture is taken as newly rendered, without lines. A flag left set would make the next
  // move invert an old line into it instead of erasing one.
  GuideLineShown.fill(false);
  if (slot < 1 || slot != ToolSlot || ToolMode != ToolGuideLines || picture.Empty())
    return;
  const float scale = DisplayScale(slot);
  const int width = GuideLineWidth(slot);
  for (int i = 1; i <= std::min(GuideLineCurrent, 3); ++i) {
    const std::size_t c = static_cast<std::size_t>(i);
    DrawGuideLine(picture, GuideLines[c], scale, width);
    GuideLinesShown[c] = GuideLines[c];
    GuideLineShown[c] = true;
  }
}

// ---- Drawing over a picture ----

int PreviewPenWidth(int slot) {
  if (slot < 1 || !IsUsedSlot(slot))
    return 1;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // An image 1000 wide at zoom 50 counts as 500 pixels; in a picture 1000 wide the pen is then 2,
  // so it keeps its apparent thickness.
  const std::int64_t shown =
      std::max<std::int64_t>(std::int64_t{img.Width} * DisplaySettings[static_cast<std::size_t>(slot)].Zoom / 100, 1);
  const Raster &picture = SlotPicture(slot);
  return static_cast<int>(std::clamp<std::int64_t>(picture.Width / shown, 1, 64));
}

void XorLine(Raster &picture, double x0, double y0, double x1, double y1, int width) {
  if (picture.Empty())
    return;
  ForEachLineSpan(x0, y0, x1, y1, std::max(width, 1), picture.Width, picture.Height,
                  [&](int row, int first, int last) { InvertPixels(picture, row, first, last); });
}

// Takes its spans as XorLine does but overwrites the pixels, so a second call does not bring the
// old picture back.
void DrawLine(Raster &picture, double x0, double y0, double x1, double y1, int width, TColor colour) {
  if (picture.Empty())
    return;
  ForEachLineSpan(x0, y0, x1, y1, std::max(width, 1), picture.Width, picture.Height, [&](int row, int first, int last) {
    for (int x = first; x <= last; ++x)
      PutPixel(picture, x, row, colour);
  });
}

} // namespace quenlith
