#include "measure/ReferencePoints.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "display/StarBox.h"
#include "measure/BloomColumn.h"
#include "measure/HitsAndTrails.h"
#include "measure/MosaicPattern.h"
#include "measure/StarFit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <future>
#include <numbers>
#include <system_error>
#include <utility>
#include <vector>

namespace quenlith {

int BrightestX = 0, BrightestY = 0;
float BrightestValue = 0;
float LocatedPointX = 0, LocatedPointY = 0;
bool LocatedPointClipped = false;
int StarRadiusEstimate = 1;
TDiscEdges DiscEdges;
double ShiftQuality = 1000000.0;
int StarSearchRadius1 = 0, StarSearchRadius2 = 0;

namespace {

const Plane *PlaneOfSlot(int slot, int plane) {
  if (!IsUsedSlot(slot))
    return nullptr;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (plane < 1 || plane > 3)
    return nullptr;
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  if (img.Width <= 0 || img.Height <= 0 ||
      p.size() < static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height))
    return nullptr;
  return &p;
}

// Count and sum of the pixels above threshold along one row (columns x0..x1) or one
// column (rows y0..y1); lines outside the image count nothing.
struct TLineCount {
  int Count = 0;
  double Sum = 0;
};

TLineCount CountRow(const Plane &p, int w, int h, int row, int x0, int x1, float threshold) {
  TLineCount c;
  if (row < 0 || row >= h)
    return c;
  const float *line = p.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(w);
  for (int x = std::max(x0, 0); x <= x1 && x < w; ++x)
    if (line[x] > threshold) {
      ++c.Count;
      c.Sum += line[x];
    }
  return c;
}

TLineCount CountColumn(const Plane &p, int w, int h, int column, int y0, int y1, float threshold) {
  TLineCount c;
  if (column < 0 || column >= w)
    return c;
  for (int y = std::max(y0, 0); y <= y1 && y < h; ++y) {
    const float v = p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(column)];
    if (v > threshold) {
      ++c.Count;
      c.Sum += v;
    }
  }
  return c;
}

// Walks from start by step while keepGoing(count, index) holds; returns the index where it
// stopped and the mean of the counted pixels of the line examined just before it (0 when
// the first line already stopped the walk).
template <class CountFn, class KeepFn>
int WalkToEdge(int start, int step, CountFn count, KeepFn keepGoing, double &previousMean) {
  previousMean = 0;
  int index = start;
  for (;;) {
    const TLineCount c = count(index);
    if (!keepGoing(c.Count, index))
      return index;
    previousMean = c.Count > 0 ? c.Sum / c.Count : 0.0;
    index += step;
  }
}

// Mean of the valid pixels among three along a line; false when none is valid.
bool MeanOfThree(const Plane &p, int w, int h, const int xs[3], const int ys[3], float &mean) {
  double sum = 0;
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    if (xs[i] < 0 || xs[i] >= w || ys[i] < 0 || ys[i] >= h)
      continue;
    const float v = p[static_cast<std::size_t>(ys[i]) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xs[i])];
    if (IsValid(v)) {
      sum += v;
      ++n;
    }
  }
  if (n == 0)
    return false;
  mean = static_cast<float>(sum / n);
  return true;
}

// The walk-out of a star on raw mosaic data along one direction: the profile of 3-pixel
// means across the line through the centre, then the offsets where it falls below 20 %
// between its lowest and highest value on either side. horizontal: offsets run along x
// around centre (cx, cy); else along y. Returns the profile maximum used for the level.
float WalkOut(const Plane &p, int w, int h, int cx, int cy, bool horizontal, float noise, int &lowStop, int &highStop) {
  constexpr int Reach = 15;
  const int centre = horizontal ? cx : cy;
  const int size = horizontal ? w : h;
  const int lower = std::max(-Reach, -centre);
  const int upper = std::min(Reach, size - centre - 1);
  float values[2 * Reach + 1];
  bool valid[2 * Reach + 1];
  float lo = 0, hi = 0;
  bool any = false;
  for (int d = lower; d <= upper; ++d) {
    int xs[3], ys[3];
    for (int i = 0; i < 3; ++i) {
      xs[i] = horizontal ? cx + d : cx - 1 + i;
      ys[i] = horizontal ? cy - 1 + i : cy + d;
    }
    float m = 0;
    const std::size_t k = static_cast<std::size_t>(d + Reach);
    valid[k] = MeanOfThree(p, w, h, xs, ys, m);
    values[k] = m;
    if (valid[k]) {
      if (!any || m < lo)
        lo = m;
      if (!any || m > hi)
        hi = m;
      any = true;
    }
  }
  hi = std::max(hi, lo + noise);
  const float level = lo + 0.2f * (hi - lo);
  const auto keep = [&](int d) {
    const std::size_t k = static_cast<std::size_t>(d + Reach);
    return !valid[k] || values[k] >= level;
  };
  int d = -1;
  while (d > lower && keep(d))
    --d;
  lowStop = d;
  d = 1;
  while (d < upper && keep(d))
    ++d;
  highStop = d;
  return hi;
}

} // namespace

float EdgeThresholdPercent() {
  if (!BatchRunning)
    return 30.0f;
  double value = 0;
  if (!TryStrToFloatAnySep(BatchEdgePercentText, value) || !std::isfinite(value))
    return 30.0f;
  return static_cast<float>(value);
}

void FindBrightestInMark(int slot, int plane, int radius) {
  ClampRegionToImage(slot);
  const Plane *p = PlaneOfSlot(slot, plane);
  if (p == nullptr) {
    BrightestX = RegionX0;
    BrightestY = RegionY0;
    BrightestValue = NoData;
    return;
  }
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const TPlaneView view{p->data(), img.Width, img.Height, img.Width};
  int x = 0, y = 0;
  float best = 0;
  FindBrightestBox(view, RegionX0, RegionY0, RegionX1 - RegionX0 + 1, RegionY1 - RegionY0 + 1, radius, x, y, best,
                   false);
  BrightestX = RegionX0 + x;
  BrightestY = RegionY0 + y;
  BrightestValue = best;
}

void FindDiscEdges(int slot, float percent) {
  const int plane = BrightnessPlane(slot);
  const Plane *pp = PlaneOfSlot(slot, plane);
  if (pp == nullptr) {
    ShiftQuality = std::min(ShiftQuality, 0.0);
    return;
  }
  const Plane &p = *pp;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int w = img.Width, h = img.Height;
  const float dark = PlaneDarkLevel(slot, plane);
  const float max = img.MaxValue;
  const float threshold = dark + (max - dark) * percent * 0.01f;

  FindBrightestInMark(slot, plane, 1);
  const int bx = BrightestX, by = BrightestY;
  const int x0 = RegionX0, x1 = RegionX1, y0 = RegionY0, y1 = RegionY1;
  const int minCount = (x1 - x0) / 100 + 2;
  double quality = 99;

  const auto row = [&](int r) { return CountRow(p, w, h, r, x0, x1, threshold); };
  const auto column = [&](int c) { return CountColumn(p, w, h, c, y0, y1, threshold); };
  double mTop = 0, mBottom = 0, mLeft = 0, mRight = 0;
  // Upwards the walk goes on at exactly the minimum count, the other three only above it.
  const int top = WalkToEdge(
      std::max(by, 2) - 1, -1, row, [&](int n, int r) { return n >= minCount && r > y0; }, mTop);
  if (top <= y0)
    quality = 0;
  const int bottom =
      WalkToEdge((by >= h ? h - 3 : by) + 1, 1, row, [&](int n, int r) { return n > minCount && r < y1; }, mBottom);
  if (bottom >= y1)
    quality = 0;
  const int left = WalkToEdge(
      std::max(bx, 1) - 1, -1, column, [&](int n, int c) { return n > minCount && c > x0; }, mLeft);
  if (left <= x0)
    quality = 0;
  const int right = WalkToEdge(
      std::min(bx, w - 2) + 1, 1, column, [&](int n, int c) { return n > minCount && c < x1; }, mRight);
  if (right >= x1)
    quality = 0;
  ShiftQuality = std::min(ShiftQuality, quality);

  const double scale = std::max(2.0 * (static_cast<double>(max) - dark), 0.001);
  const float cx = static_cast<float>(std::clamp((mRight - mLeft) / scale, -0.5, 0.5));
  const float cy = static_cast<float>(std::clamp((mBottom - mTop) / scale, -0.5, 0.5));
  DiscEdges.Left = static_cast<float>(left) + cx;
  DiscEdges.Right = static_cast<float>(right) + cx;
  DiscEdges.Top = static_cast<float>(top) + cy;
  DiscEdges.Bottom = static_cast<float>(bottom) + cy;
  DiscEdges.CentreX = (static_cast<float>(left) + static_cast<float>(right)) / 2.0f + cx;
  DiscEdges.CentreY = (static_cast<float>(top) + static_cast<float>(bottom)) / 2.0f + cy;
}

void LocateStarPoint(int slot, int x0, int x1, int y0, int y1, float noise, bool rawMosaic, int windowRadius) {
  LocateStarPoint(slot, x0, x1, y0, y1, noise, true, rawMosaic, slot, 0.0f, 0.0f, windowRadius);
}

void LocateStarPoint(int slot, int x0, int x1, int y0, int y1, float noise, bool profileFit, bool rawMosaic,
                     int /*otherSlot*/, float /*refX*/, float /*refY*/, int windowRadius) {
  const int plane = BrightnessPlane(slot);
  LocatedPointClipped = false;
  RegionX0 = x0;
  RegionX1 = x1;
  RegionY0 = y0;
  RegionY1 = y1;
  if ((BatchRunning && BatchPlanetMode) || x1 - x0 > 300) {
    FindDiscEdges(slot, EdgeThresholdPercent());
    LocatedPointX = DiscEdges.CentreX;
    LocatedPointY = DiscEdges.CentreY;
    return;
  }
  const Plane *pp = PlaneOfSlot(slot, plane);
  if (pp == nullptr) {
    ShiftQuality = std::min(ShiftQuality, 0.0);
    return;
  }
  if (noise < 0)
    noise = SkyNoise(slot, plane);
  if (!(noise >= 0.01f))
    noise = 0.01f;

  // A cosmic-ray hit or a hot pixel beside the star must not become the point.
  const THitTrackTrailPatch patch(slot, plane, x0, x1, y0, y1, noise, rawMosaic);
  FindBrightestInMark(slot, plane, windowRadius);
  int bx = BrightestX, by = BrightestY;
  float peak = BrightestValue;
  if (!rawMosaic) {
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    MoveToBloomCore({pp->data(), img.Width, img.Height, img.Width}, std::min(x0, x1) - StarBoxReach,
                    std::max(x0, x1) + StarBoxReach, std::min(y0, y1) - StarBoxReach, std::max(y0, y1) + StarBoxReach,
                    noise, bx, by);
  }

  if (profileFit && !rawMosaic) {
    // The peak is looked for around the brightest window only: a brighter star farther off
    // is not the one in the mark, and its profile would be cut by the box's edge.
    // A raw mosaic taken as grey (its colours not balanced) is fitted levelled colour by
    // colour: fitted as it stands, the brighter colours' sky around a faint star draws its
    // centre (a star 19x the noise was placed 1.9 px beside it). Grey boxes fit as they are.
    bool clipped = false;
    const TLevelledMosaicFits levelled;
    if (MeasureRegistrationStar(slot, bx, by, StarBox, clipped)) {
      LocatedPointClipped = clipped;
      LocatedPointX = static_cast<float>(StarBox.BoxX) + StarBox.CentroidX;
      LocatedPointY = static_cast<float>(StarBox.BoxY) + StarBox.CentroidY;
      StarBox.Measured = false;
      const double r = std::nearbyint((static_cast<double>(StarBox.FwhmA) + StarBox.FwhmB) * 0.25);
      StarRadiusEstimate = static_cast<int>(std::clamp(std::isfinite(r) ? r : 1.0, 1.0, 5.0));
    } else {
      LocatedPointX = static_cast<float>(bx);
      LocatedPointY = static_cast<float>(by);
      StarRadiusEstimate = 1;
    }
  } else {
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    TQuantileLevels levels;
    RegionQuantiles(slot, plane, x0, x1, y0, y1, 10, 98, levels);
    int extent = 5;
    if (4.0 * noise < levels.HighLevel - levels.LowLevel) {
      int dl = 0, dr = 0, du = 0, dd = 0;
      WalkOut(*pp, img.Width, img.Height, bx, by, true, noise, dl, dr);
      bx += (dl + dr) / 2;
      peak = WalkOut(*pp, img.Width, img.Height, bx, by, false, noise, du, dd);
      by += (du + dd) / 2;
      extent = dd - du;
    }
    LocatedPointX = static_cast<float>(bx);
    LocatedPointY = static_cast<float>(by);
    StarRadiusEstimate = std::clamp((extent - 2) / 2, 1, 5);
  }

  TQuantileLevels levels;
  RegionQuantiles(slot, plane, x0, x1, y0, y1, 35, 35, levels);
  const double quality = (static_cast<double>(peak) - levels.LowLevel) / (6.0 * noise);
  ShiftQuality = std::min(ShiftQuality, quality);
}

void BlockDiffRowPlain(const float *b, const float *block, int count, TBlockLaneSums &acc) {
  for (int i = 0; i < count; ++i) {
    const float x = b[i], y = block[i];
    if (x > NoDataLimit && y > NoDataLimit) {
      const float d = x - y;
      const int lane = i & 3;
      acc.Sum[lane] += d;
      acc.SumSq[lane] += d * d;
      acc.Count[lane] += 1.0f;
    }
  }
}

namespace {

constexpr double NoScore = 1e18;
constexpr int MarkSearchRange = 100; // of MeasureMarkShift

void ClampRect(TImageRect &r, int w, int h) {
  r.Left = std::max(r.Left, 0);
  r.Top = std::max(r.Top, 0);
  r.Right = std::min(r.Right, w - 1);
  r.Bottom = std::min(r.Bottom, h - 1);
}

// The plane to correlate: plane 1 of grey and YUV images.
int CorrelationPlane(int slot, int plane) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (!img.IsColor || img.ColorModel == 1 || plane < 1 || plane > 3 || PlaneOfSlot(slot, plane) == nullptr)
    return 1;
  return plane;
}

// A rectangle of a plane copied into a buffer (NoData outside the image), its non-green
// cells filled from the green ones for raw mosaic data.
std::vector<float> CopyArea(const Plane &p, int w, int h, int x0, int y0, int aw, int ah, bool fillGaps) {
  std::vector<float> out(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah) + 4, NoData);
  for (int y = 0; y < ah; ++y) {
    const int sy = y0 + y;
    if (sy < 0 || sy >= h)
      continue;
    for (int x = 0; x < aw; ++x) {
      const int sx = x0 + x;
      if (sx >= 0 && sx < w)
        out[static_cast<std::size_t>(y) * static_cast<std::size_t>(aw) + static_cast<std::size_t>(x)] =
            p[static_cast<std::size_t>(sy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(sx)];
    }
  }
  // The gaps are the cells that are not green; where the origin is green they start at
  // column 1 of the first row.
  if (fillGaps)
    InterpolateCheckerboardGaps(out.data(), aw, ah, aw, MosaicCodeAt(x0, y0) == GreenCode ? 1 : 0);
  return out;
}

// The offsets the block search tries along one side of a block (one more than twice its reach).
int BlockSearchCount(int blockSize, int searchRange) {
  const int limit = std::min(UseSSE ? 80 : 65, searchRange);
  return std::max(std::min(limit, 3 * blockSize / 2), 3);
}

// The factor that scales A's block to B's brightness: intensityRatio where it is given, else
// the spread of B's search area (B's rectangle and hx, hy around it) over the spread of A's block.
double BlockIntensityRatio(int slotA, int planeA, int slotB, int planeB, const TImageRect &ra, const TImageRect &rb,
                           int hx, int hy, float intensityRatio) {
  if (intensityRatio > 0)
    return intensityRatio;
  TQuantileLevels levelsB, levelsA;
  RegionQuantiles(slotB, planeB, rb.Left - hx, rb.Right + hx, rb.Top - hy, rb.Bottom + hy, 1, 99.5f, levelsB);
  RegionQuantiles(slotA, planeA, ra.Left, ra.Right, ra.Top, ra.Bottom, 4, 98, levelsA);
  return std::max(levelsB.HighLevel - levelsB.LowLevel, 0.001) / std::max(levelsA.HighLevel - levelsA.LowLevel, 0.001);
}

// The parabola vertex of one line of scores through the minimum and its weight; weight 0
// when a neighbour was never scored, or when the line's middle is not its lowest score (a
// line beside the minimum on a slope: its parabola's vertex lies beyond the neighbours, an
// extrapolation that can throw the point a pixel or more).
void LineVertex(double c, double l, double r, double &offset, double &weight) {
  offset = 0;
  weight = 0;
  if (!(l < 0.9e18 && r < 0.9e18) || c > std::min(l, r))
    return;
  const double damp = c <= 1e-10 ? 1.0 : 1.0 + 0.001 * (std::min(l, r) / c) * (std::min(l, r) / c);
  const double d = 2.0 * c - r - l;
  if (d < -1e-10)
    offset = ((r - l) * 0.5) / (d * damp);
  const double lowest = std::min({c, l, r});
  weight = lowest <= 1e-10 ? 1e18 : 1.0 / lowest;
}

} // namespace

void FindBlockShift(int slotA, int planeA, int slotB, int planeB, const TImageRect &rectB, const TImageRect &rectA,
                    int searchRange, bool rawMosaic, float &ratio, float intensityRatio, TPointF &point) {
  double quality = 0;
  FindBlockShift(slotA, planeA, slotB, planeB, rectB, rectA, searchRange, rawMosaic, ratio, intensityRatio, point,
                 quality);
}

void FindBlockShift(int slotA, int planeA, int slotB, int planeB, const TImageRect &rectB, const TImageRect &rectA,
                    int searchRange, bool rawMosaic, float &ratio, float intensityRatio, TPointF &point,
                    double &matchQuality) {
  point = TPointF{};
  matchQuality = 0;
  if (!IsUsedSlot(slotA) || !IsUsedSlot(slotB)) {
    ShiftQuality = 0;
    return;
  }
  planeA = CorrelationPlane(slotA, planeA);
  planeB = CorrelationPlane(slotB, planeB);
  const Plane *pa = PlaneOfSlot(slotA, planeA);
  const Plane *pb = PlaneOfSlot(slotB, planeB);
  if (pa == nullptr || pb == nullptr) {
    ShiftQuality = 0;
    return;
  }
  const FIT &imgA = SlotImage[static_cast<std::size_t>(slotA)];
  const FIT &imgB = SlotImage[static_cast<std::size_t>(slotB)];
  TImageRect rb = rectB, ra = rectA;
  ClampRect(rb, imgB.Width, imgB.Height);
  ClampRect(ra, imgA.Width, imgA.Height);
  BusyCursor busy;

  const int wA = ra.Right - ra.Left + 1;
  const int hA = ra.Bottom - ra.Top + 1;
  if (wA < 3 || hA < 3) {
    ShiftQuality = 0;
    return;
  }
  const int countX = BlockSearchCount(wA, searchRange);
  const int countY = BlockSearchCount(hA, searchRange);
  const int hx = (countX + 1) / 2;
  const int hy = (countY + 1) / 2;
  // The search is centred on B's rectangle.
  const int ox = (rb.Left + rb.Right - wA - countX) / 2;
  const int oy = (rb.Top + rb.Bottom - hA - countY) / 2;

  // A single hot or cosmic-ray pixel in the reference block or in B's search area would weigh
  // with its square in every score it takes part in and pull the minimum: the hits of both
  // (and hits of a few pixels, tracks) are passed over while the scores are taken, as the
  // point search passes over them.
  TPlanePatch hitsA, hitsB;
  PassOverHits(SlotImage[static_cast<std::size_t>(slotA)].Planes[static_cast<std::size_t>(planeA)], imgA.Width,
               imgA.Height, ra.Left, ra.Right, ra.Top, ra.Bottom, rawMosaic ? 2 : 1, hitsA);
  PassOverHits(SlotImage[static_cast<std::size_t>(slotB)].Planes[static_cast<std::size_t>(planeB)], imgB.Width,
               imgB.Height, ox, ox + countX + wA, oy, oy + countY + hA, rawMosaic ? 2 : 1, hitsB);

  // B as the scores read it: the plane itself, or the filled copy of the search area.
  std::vector<float> areaB;
  const float *originB = nullptr; // pixel of offset (0, 0)
  std::size_t strideB = 0;
  if (rawMosaic) {
    const int aw = 2 * hx + 1 + wA, ah = 2 * hy + 1 + hA;
    areaB = CopyArea(*pb, imgB.Width, imgB.Height, ox, oy, aw, ah, true);
    originB = areaB.data();
    strideB = static_cast<std::size_t>(aw);
  } else {
    strideB = static_cast<std::size_t>(imgB.Width);
  }

  // The reference block, with four NoData values behind it. On grey data a trail crossing
  // the block, or B's rectangle where the block is looked for (each found on the area around
  // it), is taken out of the block and of B's whole search area, so that neither the block nor
  // what it is compared with carries it.
  std::vector<float> block = CopyArea(*pa, imgA.Width, imgA.Height, ra.Left, ra.Top, wA, hA, rawMosaic);
  TPlanePatch trailB;
  if (!rawMosaic && !imgA.IsColor && !imgB.IsColor) {
    for (const auto &[i, v] : TrailCorrections(*pa, imgA.Width, imgA.Height, ra.Left, ra.Right, ra.Top, ra.Bottom,
                                               ra.Left - StarBoxReach, ra.Right + StarBoxReach, ra.Top - StarBoxReach,
                                               ra.Bottom + StarBoxReach, 0.0f)
                                  .Pixels) {
      const int x = static_cast<int>(i % static_cast<std::size_t>(imgA.Width));
      const int y = static_cast<int>(i / static_cast<std::size_t>(imgA.Width));
      block[static_cast<std::size_t>(y - ra.Top) * static_cast<std::size_t>(wA) + static_cast<std::size_t>(x - ra.Left)] =
          v;
    }
    Plane &planeOfB = SlotImage[static_cast<std::size_t>(slotB)].Planes[static_cast<std::size_t>(planeB)];
    const int bx0 = ox, bx1 = ox + countX + wA, by0 = oy, by1 = oy + countY + hA;
    for (const auto &[i, v] : TrailCorrections(planeOfB, imgB.Width, imgB.Height, bx0, bx1, by0, by1,
                                               rb.Left - StarBoxReach, rb.Right + StarBoxReach,
                                               rb.Top - StarBoxReach, rb.Bottom + StarBoxReach, 0.0f)
                                  .Pixels)
      trailB.Set(planeOfB, i, v);
  }

  const double r = BlockIntensityRatio(slotA, planeA, slotB, planeB, ra, rb, hx, hy, intensityRatio);
  ratio = static_cast<float>(r);

  // The reference block scaled to B's brightness.
  const float scale = static_cast<float>(r);
  for (std::size_t i = 0; i < static_cast<std::size_t>(wA) * static_cast<std::size_t>(hA); ++i)
    if (IsValid(block[i]))
      block[i] *= scale;

  const bool vector = UseSSE;
  const auto rowKernel = vector ? BlockDiffRowSse : BlockDiffRowPlain;
  std::vector<double> scores(static_cast<std::size_t>(countX) * static_cast<std::size_t>(countY), NoScore);
  const auto scoreAt = [&](int dx, int dy) -> double {
    const int left = ox + dx, top = oy + dy;
    // The rows j0..j1-1 and columns i0..i1-1 of the block that are compared: those on B, which
    // may not reach B's last row or column. On grey data the block may reach beyond B's
    // edges by up to a quarter of its size, so that a star near an edge is followed as it
    // moves toward it (the block cut by A's edge cannot move otherwise); what lies inside B
    // is compared. Raw mosaic data keeps the block inside.
    int j0 = 0, j1 = hA, i0 = 0, i1 = wA;
    if (rawMosaic) {
      if (left < 0 || top < 0 || top + hA - 1 + 1 >= imgB.Height || left + wA - 1 + 1 >= imgB.Width)
        return NoScore;
    } else {
      j0 = std::max(0, -top);
      j1 = std::min(hA, imgB.Height - 1 - top);
      i0 = std::max(0, -left);
      i1 = std::min(wA, imgB.Width - 1 - left);
      if (4 * (j1 - j0) < 3 * hA || 4 * (i1 - i0) < 3 * wA)
        return NoScore;
    }
    const float *base = rawMosaic ? originB + static_cast<std::size_t>(dy) * strideB + static_cast<std::size_t>(dx)
                                  : pb->data() + static_cast<std::size_t>(top + j0) * strideB +
                                        static_cast<std::size_t>(left + i0);
    double sum = 0, sumSq = 0, n = 0;
    for (int j = j0; j < j1; ++j) {
      TBlockLaneSums acc;
      rowKernel(base + static_cast<std::size_t>(j - j0) * strideB,
                block.data() + static_cast<std::size_t>(j) * wA + static_cast<std::size_t>(i0), i1 - i0, acc);
      sum += (static_cast<double>(acc.Sum[0]) + acc.Sum[1]) + (static_cast<double>(acc.Sum[2]) + acc.Sum[3]);
      sumSq += (static_cast<double>(acc.SumSq[0]) + acc.SumSq[1]) + (static_cast<double>(acc.SumSq[2]) + acc.SumSq[3]);
      n += (static_cast<double>(acc.Count[0]) + acc.Count[1]) + (static_cast<double>(acc.Count[2]) + acc.Count[3]);
    }
    if (n <= 0)
      return NoScore;
    const double mean = sum / n;
    return sumSq / n - mean * mean;
  };
  const auto at = [&](int dx, int dy) -> double & {
    return scores[static_cast<std::size_t>(dy) * static_cast<std::size_t>(countX) + static_cast<std::size_t>(dx)];
  };

  // Rings around the centre of the search; a clear minimum ends the search early. The
  // offsets of one ring are scored on every core, each into its own entry.
  double best = NoScore;
  int bestRing = 200;
  const int rings = std::max(hx, hy);
  std::vector<std::pair<int, int>> ring;
  ring.reserve(static_cast<std::size_t>(8 * rings + 1));
  for (int k = 0; k <= rings; ++k) {
    ring.clear();
    for (int dy = std::max(hy - k, 0); dy <= std::min(hy + k, countY - 1); ++dy) {
      const bool edgeRow = dy == hy - k || dy == hy + k;
      for (int dx = std::max(hx - k, 0); dx <= std::min(hx + k, countX - 1); ++dx)
        if (edgeRow || dx == hx - k || dx == hx + k)
          ring.emplace_back(dx, dy);
    }
    ParallelRows(
        0, static_cast<int>(ring.size()),
        [&](int first, int end) {
          for (int i = first; i < end; ++i) {
            const auto [dx, dy] = ring[static_cast<std::size_t>(i)];
            at(dx, dy) = scoreAt(dx, dy);
          }
        },
        4);
    double ringMin = NoScore;
    for (const auto &[dx, dy] : ring)
      ringMin = std::min(ringMin, at(dx, dy));
    if (ringMin < best) {
      best = ringMin;
      bestRing = k;
    } else if (9.0 * best < ringMin && bestRing + 1 < k) {
      break;
    }
  }

  int bx = 0, by = 0;
  double min = at(0, 0);
  for (int dy = 0; dy < countY; ++dy)
    for (int dx = 0; dx < countX; ++dx)
      if (at(dx, dy) < min) {
        min = at(dx, dy);
        bx = dx;
        by = dy;
      }
  double sum = 0.000001;
  int count = 0;
  for (int dy = 0; dy < countY; ++dy)
    for (int dx = 0; dx < countX; ++dx) {
      const double s = at(dx, dy);
      if (s > min && s < 0.9e18 && (std::abs(dx - bx) < 3 || std::abs(dy - by) < 3)) {
        sum += s;
        ++count;
      }
    }
  const double mean = count > 1 ? sum / count : sum;
  // No offset with a valid pixel pair: nothing was matched.
  const double quality = !(min < 0.9e18) ? 0.0 : min < 0 ? 1000000.0 : mean / (0.000001 * mean + min);
  ShiftQuality = std::min(ShiftQuality, quality);
  matchQuality = quality;

  double px = ox + bx + (ra.Right - ra.Left) / 2.0;
  double py = oy + by + (ra.Bottom - ra.Top) / 2.0;
  if (1 < bx && bx < countX - 2 && 1 < by && by < countY - 2) {
    double offsets[3], weights[3];
    for (int i = 0; i < 3; ++i)
      LineVertex(at(bx, by - 1 + i), at(bx - 1, by - 1 + i), at(bx + 1, by - 1 + i), offsets[i], weights[i]);
    double wsum = 0.2 * (weights[0] + weights[2]) + weights[1];
    if (weights[0] != 0 || weights[1] != 0 || weights[2] != 0)
      px += (0.2 * (offsets[0] * weights[0] + offsets[2] * weights[2]) + offsets[1] * weights[1]) / wsum;
    for (int i = 0; i < 3; ++i)
      LineVertex(at(bx - 1 + i, by), at(bx - 1 + i, by - 1), at(bx - 1 + i, by + 1), offsets[i], weights[i]);
    wsum = 0.2 * (weights[0] + weights[2]) + weights[1];
    if (weights[0] != 0 || weights[1] != 0 || weights[2] != 0)
      py += (0.2 * (offsets[0] * weights[0] + offsets[2] * weights[2]) + offsets[1] * weights[1]) / wsum;
  }
  point.X = static_cast<float>(px);
  point.Y = static_cast<float>(py);
}

void MeasureMarkShift(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic, float &ratio,
                      float intensityRatio, TPointF &point) {
  double quality = 0;
  MeasureMarkShift(slotA, slotB, mark, rectB, rawMosaic, ratio, intensityRatio, point, quality);
}

void MeasureMarkShift(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic, float &ratio,
                      float intensityRatio, TPointF &point, double &quality) {
  RegionFromMarkers(slotA, mark, true);
  const TImageRect blockA = RegionToRect();
  FindBlockShift(slotA, 2, slotB, 2, rectB, blockA, MarkSearchRange, rawMosaic, ratio, intensityRatio, point,
                 quality);
}

namespace {

// The side of the cells the coarse search matches a block of w x h pixels in: 4 pixels, about
// a star's size, so that a star moved by a fraction of a cell still matches its cell or the next
// one; more on a block over 400 pixels, which keeps to 100 cells a side (and the search to as
// many offsets each way).
int CoarseCell(int w, int h) {
  return std::max(4, (std::max(w, h) + 99) / 100);
}

// Where A's mark (as MeasureMarkShift takes it) matches best in cells of cell x cell pixels,
// searched over half the block's size either way around B's rectangle: its offset from B's
// rectangle, in pixels, to a cell; false where nothing could be compared.
bool CoarseMarkOffset(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic, float intensityRatio,
                      int cell, int &offsetX, int &offsetY) {
  offsetX = 0;
  offsetY = 0;
  if (!IsUsedSlot(slotA) || !IsUsedSlot(slotB))
    return false;
  RegionFromMarkers(slotA, mark, true);
  TImageRect ra = RegionToRect();
  const int planeA = CorrelationPlane(slotA, 2), planeB = CorrelationPlane(slotB, 2);
  if (PlaneOfSlot(slotA, planeA) == nullptr || PlaneOfSlot(slotB, planeB) == nullptr)
    return false;
  const FIT &imgA = SlotImage[static_cast<std::size_t>(slotA)];
  const FIT &imgB = SlotImage[static_cast<std::size_t>(slotB)];
  ClampRect(ra, imgA.Width, imgA.Height);
  TImageRect rb = rectB;
  ClampRect(rb, imgB.Width, imgB.Height);
  const int wA = ra.Right - ra.Left + 1, hA = ra.Bottom - ra.Top + 1;
  const int cw = wA / cell, ch = hA / cell;
  const int rx = (wA / 2) / cell, ry = (hA / 2) / cell;
  if (cw < 3 || ch < 3 || rb.Right < rb.Left || rb.Bottom < rb.Top)
    return false;
  // The block's corner in B where the fine search puts it at offset zero (its centre on the
  // centre of B's rectangle), and B's area of every offset tried.
  const int left0 = (rb.Left + rb.Right - wA + 1) / 2, top0 = (rb.Top + rb.Bottom - hA + 1) / 2;
  const int bx0 = left0 - rx * cell, by0 = top0 - ry * cell;
  const int bw = cw + 2 * rx, bh = ch + 2 * ry;
  TPlanePatch hitsA, hitsB;
  PassOverHits(SlotImage[static_cast<std::size_t>(slotA)].Planes[static_cast<std::size_t>(planeA)], imgA.Width,
               imgA.Height, ra.Left, ra.Right, ra.Top, ra.Bottom, rawMosaic ? 2 : 1, hitsA);
  PassOverHits(SlotImage[static_cast<std::size_t>(slotB)].Planes[static_cast<std::size_t>(planeB)], imgB.Width,
               imgB.Height, bx0, bx0 + bw * cell - 1, by0, by0 + bh * cell - 1, rawMosaic ? 2 : 1, hitsB);
  // Mean of each cell's valid pixels; NoData where fewer than half of them are valid.
  const auto cells = [cell](const Plane &p, int w, int h, int x0, int y0, int cols, int rows) {
    std::vector<float> out(static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows), NoData);
    for (int j = 0; j < rows; ++j)
      for (int i = 0; i < cols; ++i) {
        double sum = 0;
        int n = 0;
        for (int y = y0 + j * cell; y < y0 + (j + 1) * cell; ++y)
          for (int x = x0 + i * cell; x < x0 + (i + 1) * cell; ++x)
            if (x >= 0 && x < w && y >= 0 && y < h) {
              const float v =
                  p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
              if (IsValid(v)) {
                sum += v;
                ++n;
              }
            }
        if (2 * n >= cell * cell)
          out[static_cast<std::size_t>(j) * static_cast<std::size_t>(cols) + static_cast<std::size_t>(i)] =
              static_cast<float>(sum / n);
      }
    return out;
  };
  std::vector<float> block = cells(*PlaneOfSlot(slotA, planeA), imgA.Width, imgA.Height, ra.Left, ra.Top, cw, ch);
  const std::vector<float> area = cells(*PlaneOfSlot(slotB, planeB), imgB.Width, imgB.Height, bx0, by0, bw, bh);
  const double scale = BlockIntensityRatio(slotA, planeA, slotB, planeB, ra, rb, rx * cell, ry * cell, intensityRatio);
  int valid = 0;
  for (float &v : block)
    if (IsValid(v)) {
      v = static_cast<float>(v * scale);
      ++valid;
    }
  // The variance of the differences at every offset, as the fine search scores them; an
  // offset where less than three quarters of the block's cells meet valid ones is not scored.
  const int countX = 2 * rx + 1, countY = 2 * ry + 1;
  std::vector<double> scores(static_cast<std::size_t>(countX) * static_cast<std::size_t>(countY), NoScore);
  ParallelRows(
      0, countY,
      [&](int first, int end) {
        for (int v = first; v < end; ++v)
          for (int u = 0; u < countX; ++u) {
            double sum = 0, sumSq = 0;
            int n = 0;
            for (int j = 0; j < ch; ++j) {
              const float *b =
                  &area[static_cast<std::size_t>(j + v) * static_cast<std::size_t>(bw) + static_cast<std::size_t>(u)];
              const float *a = &block[static_cast<std::size_t>(j) * static_cast<std::size_t>(cw)];
              for (int i = 0; i < cw; ++i)
                if (IsValid(a[i]) && IsValid(b[i])) {
                  const double d = static_cast<double>(b[i]) - a[i];
                  sum += d;
                  sumSq += d * d;
                  ++n;
                }
            }
            if (n > 0 && 4 * n >= 3 * valid)
              scores[static_cast<std::size_t>(v) * static_cast<std::size_t>(countX) + static_cast<std::size_t>(u)] =
                  sumSq / n - (sum / n) * (sum / n);
          }
      },
      1);
  const auto best = std::min_element(scores.begin(), scores.end());
  if (!(*best < 0.9 * NoScore))
    return false;
  const int k = static_cast<int>(best - scores.begin());
  offsetX = (k % countX - rx) * cell;
  offsetY = (k / countX - ry) * cell;
  return true;
}

} // namespace

namespace {

// How far from the centre of B's rectangle (within the frame, as the search takes it) the
// block search may put a mark and still have found a minimum with scored neighbours on every
// side: it scores offsets up to half its count either way, and refines a minimum only two
// inside that; a minimum in the outermost offsets may be the slope toward a star beyond them.
void MarkSearchReach(const TImageRect &blockA, int &reachX, int &reachY) {
  const int w = blockA.Right - blockA.Left + 1, h = blockA.Bottom - blockA.Top + 1;
  reachX = BlockSearchCount(w, MarkSearchRange) / 2 - 4;
  reachY = BlockSearchCount(h, MarkSearchRange) / 2 - 4;
}

TPointF RectangleCentre(int slotB, const TImageRect &rectB) {
  TImageRect rb = rectB;
  if (IsUsedSlot(slotB))
    ClampRect(rb, SlotImage[static_cast<std::size_t>(slotB)].Width, SlotImage[static_cast<std::size_t>(slotB)].Height);
  return TPointF{static_cast<float>((rb.Left + rb.Right) / 2.0), static_cast<float>((rb.Top + rb.Bottom) / 2.0)};
}

} // namespace

bool MarkShiftAtReachEdge(int slotA, int slotB, int mark, const TImageRect &rectB, const TPointF &point) {
  RegionFromMarkers(slotA, mark, true);
  int reachX = 0, reachY = 0;
  MarkSearchReach(RegionToRect(), reachX, reachY);
  const TPointF centre = RectangleCentre(slotB, rectB);
  return std::abs(point.X - centre.X) > reachX || std::abs(point.Y - centre.Y) > reachY;
}

bool MeasureMarkShiftAroundCoarseMatch(int slotA, int slotB, int mark, const TImageRect &rectB, bool rawMosaic,
                                       float intensityRatio, float &ratio, TPointF &point, double &quality,
                                       bool &atEdge) {
  RegionFromMarkers(slotA, mark, true);
  const TImageRect blockA = RegionToRect();
  const int w = blockA.Right - blockA.Left + 1, h = blockA.Bottom - blockA.Top + 1;
  int reachX = 0, reachY = 0;
  MarkSearchReach(blockA, reachX, reachY);
  const int cell = CoarseCell(w, h);
  int cx = 0, cy = 0;
  const bool found =
      w > 0 && h > 0 && CoarseMarkOffset(slotA, slotB, mark, rectB, rawMosaic, intensityRatio, cell, cx, cy);
  RegionFromMarkers(slotA, mark, true);
  if (!found || (std::abs(cx) <= reachX - cell && std::abs(cy) <= reachY - cell))
    return false;
  const double before = ShiftQuality;
  const TImageRect moved{rectB.Left + cx, rectB.Top + cy, rectB.Right + cx, rectB.Bottom + cy};
  MeasureMarkShift(slotA, slotB, mark, moved, rawMosaic, ratio, intensityRatio, point, quality);
  ShiftQuality = before;
  atEdge = MarkShiftAtReachEdge(slotA, slotB, mark, moved, point);
  return true;
}

namespace {

bool ShowsShape2(int slot) {
  return SlotMarks[static_cast<std::size_t>(slot)].Shape2Visible;
}

TPointF LocatedPoint() {
  return TPointF{LocatedPointX, LocatedPointY};
}

TPointF RegionCentre() {
  return TPointF{static_cast<float>((RegionX0 + RegionX1) / 2.0), static_cast<float>((RegionY0 + RegionY1) / 2.0)};
}

TPointF DiscCentre(int slot) {
  FindDiscEdges(slot, EdgeThresholdPercent());
  return TPointF{DiscEdges.CentreX, DiscEdges.CentreY};
}

// A window's mark (1 or 2): whether its cross and its rectangle show, and the cross's
// position; the processing region becomes that mark.
struct TMarkView {
  bool Cross = false;
  bool Shape = false;
  TPointF CrossPoint;
};
TMarkView ReadMark(int slot, int mark) {
  const TSlotMarks &marks = SlotMarks[static_cast<std::size_t>(slot)];
  TMarkView view;
  view.Cross = mark == 1 ? marks.Point1Visible : marks.Point2Visible;
  view.Shape = mark == 1 ? marks.Shape1Visible : marks.Shape2Visible;
  view.CrossPoint = TPointF{static_cast<float>(mark == 1 ? marks.Point1X : marks.Point2X),
                            static_cast<float>(mark == 1 ? marks.Point1Y : marks.Point2Y)};
  RegionFromMarkers(slot, mark, true);
  return view;
}

// Point of A's mark (1 or 2) as step 2 and step 4 find it; false when the mark is absent.
// ShiftQuality is left as it was: only B's points count for the quality.
bool PointOfA(int slotA, int mark, bool discAllowed, float noise, bool rawMosaic, int &searchRadius, TPointF &point) {
  const TMarkView view = ReadMark(slotA, mark);
  if (view.Cross) {
    point = view.CrossPoint;
    return true;
  }
  if (!view.Shape)
    return false;
  const double quality = ShiftQuality;
  const bool method0 = ShiftMethodChoice == 0;
  if (discAllowed && ((BatchRunning && BatchPlanetMode) || (method0 && !BatchRunning && RegionX1 - RegionX0 > 300))) {
    point = DiscCentre(slotA);
  } else if (method0) {
    LocateStarPoint(slotA, RegionX0, RegionX1, RegionY0, RegionY1, noise, rawMosaic, searchRadius);
    searchRadius = StarRadiusEstimate;
    point = LocatedPoint();
  } else {
    point = RegionCentre();
  }
  ShiftQuality = quality;
  return true;
}

// Point of B's mark (1 or 2) as steps 3 and 5 find it; false when the mark is absent.
bool PointOfB(int slotA, int slotB, int mark, bool discAllowed, float noise, bool rawMosaic, float intensityRatio,
              int searchRadius, TPointF &point) {
  const TMarkView view = ReadMark(slotB, mark);
  if (view.Cross) {
    point = view.CrossPoint;
    return true;
  }
  if (!view.Shape)
    return false;
  const bool method0 = ShiftMethodChoice == 0;
  if (method0 && ((discAllowed && BatchRunning && BatchPlanetMode) || (!BatchRunning && RegionX1 - RegionX0 > 300))) {
    point = DiscCentre(slotB);
  } else if (method0) {
    LocateStarPoint(slotB, RegionX0, RegionX1, RegionY0, RegionY1, noise, rawMosaic, searchRadius);
    point = LocatedPoint();
  } else {
    float ratio = 0;
    const TImageRect rectB = RegionToRect();
    MeasureMarkShift(slotA, slotB, mark, rectB, rawMosaic, ratio, intensityRatio, point);
  }
  return true;
}

} // namespace

void FindAlignmentPoints(int slotA, int slotB, bool rawMosaic, float intensityRatio, TAlignmentPoints &points) {
  points = TAlignmentPoints{};
  if (slotA <= 0 || slotB <= 0 || !IsUsedSlot(slotA) || !IsUsedSlot(slotB) ||
      !SlotHasWindow[static_cast<std::size_t>(slotA)] || !SlotHasWindow[static_cast<std::size_t>(slotB)])
    return;
  int count = 0;
  try {
    const bool noShape2 = !ShowsShape2(slotA) && !ShowsShape2(slotB);
    // The second image's noise is measured on a thread of its own while the first image's
    // noise is measured and its first point found: those read and patch only the first
    // image, so the measuring sees the second one untouched and gives the value measured in
    // turn. The future's destructor waits for it on every way out.
    std::future<float> noiseAhead;
    if (slotB != slotA) {
      try {
        noiseAhead = std::async(std::launch::async, [slotB] { return SkyNoise(slotB, BrightnessPlane(slotB)); });
      } catch (const std::system_error &) {
        // Measured in turn below.
      }
    }
    const float noiseA = SkyNoise(slotA, BrightnessPlane(slotA)) + 0.001f;
    if (!PointOfA(slotA, 1, noShape2, noiseA, rawMosaic, StarSearchRadius1, points.P1A)) {
      points.Count = 0;
      return;
    }
    count = 1;
    const float noiseB = (noiseAhead.valid() ? noiseAhead.get() : SkyNoise(slotB, BrightnessPlane(slotB))) + 0.001f;
    if (!PointOfB(slotA, slotB, 1, noShape2, noiseB, rawMosaic, intensityRatio, StarSearchRadius1, points.P1B)) {
      points.Count = 0;
      return;
    }
    if (PointOfA(slotA, 2, false, noiseA, rawMosaic, StarSearchRadius2, points.P2A)) {
      count = 2;
      if (!PointOfB(slotA, slotB, 2, false, noiseB, rawMosaic, intensityRatio, StarSearchRadius2, points.P2B))
        count = 1;
    }
  } catch (...) {
    // The marks are evaluated as far as they go; what was found so far counts.
  }
  points.Count = count;
}

TStarSignal StarSignalAt(int slot, float x, float y, float noise) {
  if (!IsUsedSlot(slot) || !std::isfinite(x) || !std::isfinite(y))
    return TStarSignal{};
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (!(noise >= 0.01f))
    noise = 0.01f;
  const int cx = static_cast<int>(std::nearbyint(std::clamp(x, 0.0f, static_cast<float>(std::max(img.Width - 1, 0)))));
  const int cy = static_cast<int>(std::nearbyint(std::clamp(y, 0.0f, static_cast<float>(std::max(img.Height - 1, 0)))));
  const THitTrackTrailPatch patch(slot, BrightnessPlane(slot), cx, cx, cy, cy, noise, false);
  return MeasureStarSignal(slot, x, y);
}

} // namespace quenlith
