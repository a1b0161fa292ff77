#include "measure/RegistrationTransforms.h"
#include "measure/RegistrationKernels.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>
#include <numeric>

namespace quenlith {

TMarkTransform MarkTransform;
TPointF CometOffset;
TPointF MarkCentroid;
TPointF RefCentroid;
std::array<std::uint16_t, MaxMarkPairs> MarkPairs{};
std::vector<TPointF> RefStarPositions;
TRotationTerms ExpectedRotation;
TRotationTerms MatchRotation;
std::vector<float> StarValues;
int StarValueCount = 0;
float StarLimitSum = 0;
float StarLimitCount = 0;
float MatchResidualVariance = 0;
float ResidualVarianceSum = 0;
int ResidualVarianceCount = 0;
std::vector<TWarpCell> WarpGrid;
int WarpGridWidth = 0;
int WarpGridHeight = 0;
std::array<float, 256> RaisedCosineTable{};

void BuildRaisedCosineTable() {
  for (int i = 0; i < 256; ++i) {
    const double h = (1.0 - std::cos(i * std::numbers::pi / 255.0)) / 2.0;
    RaisedCosineTable[static_cast<std::size_t>(i)] = static_cast<float>(h * h);
  }
}

namespace {

constexpr double Pi = std::numbers::pi;

std::size_t Index(int slot) {
  return static_cast<std::size_t>(slot);
}

bool HasWindow(int slot) {
  return slot > 0 && IsUsedSlot(slot) && SlotHasWindow[Index(slot)];
}

// The point, radius and located lists of a window slot as long as its rectangles.
void EnsureMarkLists(int slot) {
  const std::size_t n = SlotMarks[Index(slot)].Extra.size();
  auto &points = MultiShapePoints[Index(slot)];
  auto &radii = MultiShapeFlags[Index(slot)];
  auto &located = MultiShapeLocated[Index(slot)];
  if (points.size() < n)
    points.resize(n);
  if (radii.size() < n)
    radii.resize(n, 1);
  if (located.size() < n)
    located.resize(n, 0);
}

// The other image's star list: its window's mark positions or RefStarPositions.
struct TStarList {
  const std::vector<TShapePoint> *Marks = nullptr;
  const std::vector<TPointF> *Stars = nullptr;
  std::size_t Size() const { return Marks ? Marks->size() : Stars->size(); }
  TPointF At(std::size_t i) const {
    if (Marks)
      return TPointF{(*Marks)[i].X, (*Marks)[i].Y};
    return (*Stars)[i];
  }
};

TStarList OtherList(int otherSlot, bool fromList) {
  TStarList list;
  if (fromList || !IsSlotNumber(otherSlot))
    list.Stars = &RefStarPositions;
  else
    list.Marks = &MultiShapePoints[Index(otherSlot)];
  return list;
}

// Number of target marks with a position (window marks, else the positions a list put there).
int TargetMarkCount(int slot) {
  if (!IsSlotNumber(slot))
    return 0;
  const std::size_t points = MultiShapePoints[Index(slot)].size();
  std::size_t n = points;
  if (HasWindow(slot) && !SlotMarks[Index(slot)].Extra.empty())
    n = std::min(n, SlotMarks[Index(slot)].Extra.size());
  return static_cast<int>(std::min<std::size_t>(n, MaxMarkPairs));
}

double WrapAngle(double a) {
  if (a > Pi)
    a -= 2 * Pi;
  else if (a < -Pi)
    a += 2 * Pi;
  return a;
}

int RoundToInt(double v) {
  if (!std::isfinite(v))
    return 0;
  return static_cast<int>(std::nearbyint(std::clamp(v, -1e9, 1e9)));
}

} // namespace

int MultiMarkCount(int slot) {
  if (!HasWindow(slot))
    return 0;
  return static_cast<int>(std::min<std::size_t>(SlotMarks[Index(slot)].Extra.size(), MaxMarkPairs));
}

void FitMarkRotation(int targetSlot, int otherSlot, int count, bool fromList) {
  if (!IsSlotNumber(targetSlot))
    return;
  const auto &target = MultiShapePoints[Index(targetSlot)];
  const TStarList other = OtherList(otherSlot, fromList);
  count = std::clamp(count, 0, static_cast<int>(std::min<std::size_t>(target.size(), MaxMarkPairs)));
  double s1 = 0, s2 = 0, sr = 0;
  for (int i = 0; i < count; ++i) {
    const double dx = static_cast<double>(target[Index(i)].X) - MarkCentroid.X;
    const double dy = static_cast<double>(target[Index(i)].Y) - MarkCentroid.Y;
    const double r2 = dx * dx + dy * dy;
    const std::size_t j = MarkPairs[Index(i)];
    // Marks at the centroid carry no rotation; partners that do not exist carry nothing.
    if (!(r2 > 8) || j >= other.Size())
      continue;
    const TPointF p = other.At(j);
    const double ex = static_cast<double>(p.X) - RefCentroid.X;
    const double ey = static_cast<double>(p.Y) - RefCentroid.Y;
    s1 += dx * ex + dy * ey;
    s2 += dx * ey - dy * ex;
    sr += r2;
  }
  if (sr > 0 && std::isfinite(s1 / sr) && std::isfinite(s2 / sr)) {
    MarkTransform.A = s1 / sr;
    MarkTransform.B = s2 / sr;
  }
  const double a = MarkTransform.A, b = MarkTransform.B;
  MarkTransform.OffsetX = RefCentroid.X - a * MarkCentroid.X + b * MarkCentroid.Y;
  MarkTransform.OffsetY = RefCentroid.Y - a * MarkCentroid.Y - b * MarkCentroid.X;
}

void ComputeMarkTransform(int targetSlot, int otherSlot) {
  if (!IsSlotNumber(targetSlot))
    return;
  const bool otherHasWindow = HasWindow(otherSlot);
  const int nT = TargetMarkCount(targetSlot);
  const auto &target = MultiShapePoints[Index(targetSlot)];
  if (nT > 0) {
    double sx = 0, sy = 0;
    for (int i = 0; i < nT; ++i) {
      sx += target[Index(i)].X;
      sy += target[Index(i)].Y;
    }
    MarkCentroid = TPointF{static_cast<float>(sx / nT), static_cast<float>(sy / nT)};
  }
  if (targetSlot == otherSlot) {
    RefCentroid = MarkCentroid;
  } else {
    const TStarList other = OtherList(otherSlot, !otherHasWindow);
    const std::size_t nO = std::min<std::size_t>(other.Size(), MaxMarkPairs);
    if (nO > 0) {
      double sx = 0, sy = 0;
      for (std::size_t i = 0; i < nO; ++i) {
        sx += other.At(i).X;
        sy += other.At(i).Y;
      }
      RefCentroid =
          TPointF{static_cast<float>(sx / static_cast<double>(nO)), static_cast<float>(sy / static_cast<double>(nO))};
    }
  }
  FitMarkRotation(targetSlot, otherSlot, nT, !otherHasWindow);
}

// ---- Star values ----

void ResetStarValues(int capacity) {
  StarValues.assign(static_cast<std::size_t>(std::max(capacity, 0)), 0.0f);
  StarValueCount = 0;
}

void AddStarValue(float value) {
  if (StarValueCount < static_cast<int>(StarValues.size()))
    StarValues[Index(StarValueCount++)] = value;
}

float StarValueWeight(bool accumulate) {
  const int n = std::min(StarValueCount, static_cast<int>(StarValues.size()));
  if (n <= 0)
    return 1.0f;
  double sum = 0, sumSq = 0;
  for (int i = 0; i < n; ++i) {
    sum += StarValues[Index(i)];
    sumSq += static_cast<double>(StarValues[Index(i)]) * StarValues[Index(i)];
  }
  const double mean = sum / n;
  const double variance = sumSq / n - mean * mean;
  if (!(variance > 0) || !(mean > 1e-10))
    return 1.0f;
  if (Log10Table[2] == 0.0f)
    BuildLog10Table();
  const double k = n <= Log10TableSize ? Log10Table[Index(n)] + 0.95 : 4.57;
  double limit = std::sqrt(variance) * k / mean;
  if (accumulate) {
    StarLimitSum += static_cast<float>(limit);
    StarLimitCount += 1;
  }
  if (StarLimitCount > 0.5f)
    limit = StarLimitSum / StarLimitCount;
  double weight = 1;
  for (int i = 0; i < n; ++i) {
    const double deviation = std::fabs(StarValues[Index(i)] - mean);
    if (deviation > limit)
      weight *= limit / deviation;
  }
  return static_cast<float>(weight);
}

// ---- Multipoint matching ----

namespace {

// The star of a mark: the walk-out on 3-pixel means finds it (its radius and signal quality
// steer the later search), and on grey data the profile fit then places it to a fraction of a
// pixel. A fitted centre outside the rectangle belongs to a star beside the mark (only its
// wing reaches in); then the walk-out's point stays.
void LocateMarkStar(int slot, int x0, int x1, int y0, int y1, float noise, bool bayer, int pairedSlot, float refX,
                    float refY, int windowRadius) {
  LocateStarPoint(slot, x0, x1, y0, y1, noise, false, bayer, pairedSlot, refX, refY, windowRadius);
  if (bayer)
    return;
  const float wx = LocatedPointX, wy = LocatedPointY;
  const int radius = StarRadiusEstimate;
  const double quality = ShiftQuality;
  LocateStarPoint(slot, x0, x1, y0, y1, noise, true, bayer, pairedSlot, refX, refY, windowRadius);
  StarRadiusEstimate = radius;
  ShiftQuality = quality;
  if (!(LocatedPointX >= static_cast<float>(x0) && LocatedPointX <= static_cast<float>(x1) &&
        LocatedPointY >= static_cast<float>(y0) && LocatedPointY <= static_cast<float>(y1))) {
    LocatedPointX = wx;
    LocatedPointY = wy;
  }
}

// Whether the frame's edge cuts mark i's rectangle: the processing region (its rectangle
// clamped into the image, set by RegionFromMarkers) is smaller than the rectangle.
bool RectangleCutByFrame(int slot, int i) {
  const auto &rects = SlotMarks[Index(slot)].Extra;
  if (Index(i) >= rects.size())
    return false;
  const TImageRect &r = rects[Index(i)];
  return std::min(r.Left, r.Right) != RegionX0 || std::max(r.Left, r.Right) != RegionX1 ||
         std::min(r.Top, r.Bottom) != RegionY0 || std::max(r.Top, r.Bottom) != RegionY1;
}

// Step one of the matching for one image: its marks not located yet get a position (the
// rectangle's centre for block correlation, else the star centre found inside it; a
// rectangle the frame's edge cuts has its centre beside its star, which is then its
// position on either road). Returns the sum of all n positions.
void PlaceUnlocatedMarks(int slot, int n, int pairedSlot, bool blockMethod, bool bayer, bool isTarget, double &sumX,
                         double &sumY) {
  auto &points = MultiShapePoints[Index(slot)];
  auto &radii = MultiShapeFlags[Index(slot)];
  auto &located = MultiShapeLocated[Index(slot)];
  float noise = -1;
  sumX = 0;
  sumY = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = Index(i);
    if (!located[k]) {
      RegionFromMarkers(slot, -(i + 1), false);
      if (blockMethod && !RectangleCutByFrame(slot, i)) {
        points[k] = TShapePoint{static_cast<float>((RegionX0 + RegionX1) / 2.0),
                                static_cast<float>((RegionY0 + RegionY1) / 2.0)};
      } else {
        if (noise < 0)
          noise = SkyNoise(slot, BrightnessPlane(slot)) + 0.001f;
        LocateMarkStar(slot, RegionX0, RegionX1, RegionY0, RegionY1, noise, bayer, pairedSlot, 0.0f, 0.0f,
                       std::clamp(radii[k], 1, 5));
        points[k] = TShapePoint{LocatedPointX, LocatedPointY};
        if (isTarget)
          radii[k] = StarRadiusEstimate;
      }
      located[k] = 1;
    }
    sumX += points[k].X;
    sumY += points[k].Y;
  }
}

} // namespace

void MoveRectanglesOntoStars(int slot, int n) {
  auto &rects = SlotMarks[Index(slot)].Extra;
  const auto &points = MultiShapePoints[Index(slot)];
  for (int i = 0; i < n && Index(i) < rects.size() && Index(i) < points.size(); ++i) {
    TImageRect &r = rects[Index(i)];
    const int mx = RoundToInt(points[Index(i)].X - (r.Left + r.Right) / 2.0);
    const int my = RoundToInt(points[Index(i)].Y - (r.Top + r.Bottom) / 2.0);
    r.Left += mx;
    r.Right += mx;
    r.Top += my;
    r.Bottom += my;
  }
  PlaceMarks(slot);
}

namespace {

// Pairs every target mark with the other image's star that the rotation of the farthest mark
// onto candidate k predicts nearest; the candidate with the smallest sum of squared distances
// plus the penalty for leaving ExpectedRotation wins. False when no candidate could be tried
// (all of the other image's stars at their centroid).
bool PairMarks(const std::vector<TShapePoint> &target, int nT, const std::vector<TShapePoint> &other, int nO,
               std::size_t farthest, double weight) {
  const double dx = static_cast<double>(target[farthest].X) - MarkCentroid.X;
  const double dy = static_cast<double>(target[farthest].Y) - MarkCentroid.Y;
  std::vector<double> ex(Index(nO)), ey(Index(nO)), px(Index(nO)), py(Index(nO));
  for (int j = 0; j < nO; ++j) {
    ex[Index(j)] = static_cast<double>(other[Index(j)].X) - RefCentroid.X;
    ey[Index(j)] = static_cast<double>(other[Index(j)].Y) - RefCentroid.Y;
  }
  std::vector<std::uint16_t> candidates(Index(nT));
  double best = 1e20;
  bool found = false;
  for (int k = 0; k < nO; ++k) {
    const double e2 = ex[Index(k)] * ex[Index(k)] + ey[Index(k)] * ey[Index(k)];
    if (!(e2 > 1e-12))
      continue; // a star at the centroid gives no rotation
    const double c = (dx * ex[Index(k)] + dy * ey[Index(k)]) / e2;
    const double s = (dx * ey[Index(k)] - dy * ex[Index(k)]) / e2;
    for (int j = 0; j < nO; ++j) {
      px[Index(j)] = c * ex[Index(j)] + s * ey[Index(j)] + MarkCentroid.X;
      py[Index(j)] = c * ey[Index(j)] - s * ex[Index(j)] + MarkCentroid.Y;
    }
    double score = 0;
    for (int i = 0; i < nT; ++i) {
      double nearest = 1e20;
      int partner = 0;
      for (int j = 0; j < nO; ++j) {
        const double qx = px[Index(j)] - target[Index(i)].X;
        const double qy = py[Index(j)] - target[Index(i)].Y;
        const double d2 = qx * qx + qy * qy;
        if (d2 < nearest) {
          nearest = d2;
          partner = j;
        }
      }
      candidates[Index(i)] = static_cast<std::uint16_t>(partner);
      score += nearest;
    }
    const double dc = ExpectedRotation.C - c, ds = ExpectedRotation.S - s;
    score += (dc * dc + ds * ds) * nT * weight;
    if (score < best) {
      best = score;
      std::copy(candidates.begin(), candidates.end(), MarkPairs.begin());
      MatchRotation = TRotationTerms{static_cast<float>(c), static_cast<float>(s)};
      found = true;
    }
  }
  return found;
}

// A block search whose minimum lies at the edge of its reach, or below its neighbours' mean by
// less than half, found no star there.
constexpr double FoundStarQuality = 2.0;
// A blurred light's star matches a sharp target's less deeply (a light at 1.74 times the focus
// against the running sum: 1.99, its block found within 0.03 px of its star): a coarse match's
// place this deep stands where two other marks' places lie at the target's distances from it.
constexpr double BlurredStarQuality = 1.5;

// Whether the distances of mark i to mark k agree in the target and in the other image: the
// field may move and turn between them; its scale stays but for a dither across the optics'
// distortion (a pixel or two) and a thousandth.
bool DistanceAgrees(const std::vector<TShapePoint> &target, const std::vector<TShapePoint> &pointsO, int i, int k) {
  const double dT = std::hypot(static_cast<double>(target[Index(i)].X) - target[Index(k)].X,
                               static_cast<double>(target[Index(i)].Y) - target[Index(k)].Y);
  const double dO = std::hypot(static_cast<double>(pointsO[Index(i)].X) - pointsO[Index(k)].X,
                               static_cast<double>(pointsO[Index(i)].Y) - pointsO[Index(k)].Y);
  return std::abs(dT - dO) <= 2.0 + 0.001 * dT;
}

// The other image's stars of the target's marks by block correlation, with each search's
// quality. Each is searched around its partner's rectangle; one that found no star there (a
// star that moved beyond the search's reach inside a large rectangle) is searched again around
// its block's best coarse match over the whole rectangle, else around the place the marks found
// put it. A place found again stands only where the search found a star there at the
// reference's distances from the other marks' stars (a coarse match's place the search found
// less deeply than a star, as a blurred light's are, from two other marks' stars); else the
// first search's place stays.
void FindMarksByBlock(int targetSlot, int otherSlot, int nT, bool bayer, double intensityRatio,
                      std::vector<TShapePoint> &points, std::vector<double> &quality) {
  const auto &target = MultiShapePoints[Index(targetSlot)];
  const double before = ShiftQuality;
  std::vector<TShapePoint> moved(Index(nT));
  points.assign(Index(nT), TShapePoint{});
  std::vector<double> movedQuality(Index(nT), 0.0);
  std::vector<std::uint8_t> found(Index(nT), 0), candidate(Index(nT), 0);
  std::vector<TImageRect> rects(Index(nT));
  std::vector<TPointF> offsets(Index(nT));
  quality.assign(Index(nT), 0.0);
  for (int i = 0; i < nT; ++i) {
    RegionFromMarkers(otherSlot, -static_cast<int>(MarkPairs[Index(i)]) - 1, false);
    const TImageRect rectB = RegionToRect();
    rects[Index(i)] = rectB;
    float ratio = 0;
    TPointF point;
    MeasureMarkShift(targetSlot, otherSlot, -(i + 1), rectB, bayer, ratio, static_cast<float>(intensityRatio), point,
                     quality[Index(i)]);
    // The correlation follows the centre of the target's rectangle (the processing region
    // now); the mark's position lies apart from it where the frame's edge cut the rectangle.
    const double offsetX = static_cast<double>(target[Index(i)].X) - (RegionX0 + RegionX1) / 2.0;
    const double offsetY = static_cast<double>(target[Index(i)].Y) - (RegionY0 + RegionY1) / 2.0;
    offsets[Index(i)] = TPointF{static_cast<float>(offsetX), static_cast<float>(offsetY)};
    points[Index(i)] = TShapePoint{static_cast<float>(point.X + offsetX), static_cast<float>(point.Y + offsetY)};
    found[Index(i)] = quality[Index(i)] >= FoundStarQuality &&
                      !MarkShiftAtReachEdge(targetSlot, otherSlot, -(i + 1), rectB, point);
    if (found[Index(i)] || nT < 2)
      continue;
    bool atEdge = false;
    if (MeasureMarkShiftAroundCoarseMatch(targetSlot, otherSlot, -(i + 1), rectB, bayer,
                                          static_cast<float>(intensityRatio), ratio, point, movedQuality[Index(i)],
                                          atEdge) &&
        !atEdge && movedQuality[Index(i)] >= BlurredStarQuality) {
      moved[Index(i)] = TShapePoint{static_cast<float>(point.X + offsetX), static_cast<float>(point.Y + offsetY)};
      candidate[Index(i)] = 1;
    }
  }
  // A coarse match's place stands where another mark's star (found, or a coarse match's place)
  // lies at the target's distance from it; one found less deeply than a star where two do.
  bool replaced = false;
  std::vector<TShapePoint> tried = points;
  for (int i = 0; i < nT; ++i)
    if (candidate[Index(i)])
      tried[Index(i)] = moved[Index(i)];
  for (int i = 0; i < nT; ++i) {
    if (!candidate[Index(i)])
      continue;
    const int needed = movedQuality[Index(i)] >= FoundStarQuality ? 1 : 2;
    int agreeing = 0;
    for (int k = 0; k < nT && agreeing < needed; ++k)
      agreeing += k != i && (found[Index(k)] || candidate[Index(k)]) && DistanceAgrees(target, tried, i, k) ? 1 : 0;
    if (agreeing >= needed) {
      points[Index(i)] = moved[Index(i)];
      quality[Index(i)] = movedQuality[Index(i)];
      found[Index(i)] = 1;
      replaced = true;
    }
  }
  // A mark still without its star is searched again around the place the found ones' move and
  // turn put it (their least-squares similarity), where at least two were found; that place
  // stands where the search found a star there and its distances to the found ones agree.
  const auto predicted = [&](int i, TShapePoint &at) {
    double cx = 0, cy = 0, ox = 0, oy = 0, n = 0;
    for (int k = 0; k < nT; ++k)
      if (found[Index(k)]) {
        cx += target[Index(k)].X;
        cy += target[Index(k)].Y;
        ox += points[Index(k)].X;
        oy += points[Index(k)].Y;
        ++n;
      }
    if (n < 2)
      return false;
    cx /= n;
    cy /= n;
    ox /= n;
    oy /= n;
    double sa = 0, sb = 0, st = 0;
    for (int k = 0; k < nT; ++k)
      if (found[Index(k)]) {
        const double tx = target[Index(k)].X - cx, ty = target[Index(k)].Y - cy;
        const double px = points[Index(k)].X - ox, py = points[Index(k)].Y - oy;
        sa += tx * px + ty * py;
        sb += tx * py - ty * px;
        st += tx * tx + ty * ty;
      }
    if (!(st > 0))
      return false;
    const double a = sa / st, b = sb / st;
    const double tx = target[Index(i)].X - cx, ty = target[Index(i)].Y - cy;
    at = TShapePoint{static_cast<float>(ox + a * tx - b * ty), static_cast<float>(oy + b * tx + a * ty)};
    return true;
  };
  const std::vector<std::uint8_t> foundBefore = found;
  for (int i = 0; i < nT; ++i) {
    TShapePoint at;
    if (foundBefore[Index(i)] || !predicted(i, at))
      continue;
    const TImageRect &r = rects[Index(i)];
    const int mx = static_cast<int>(std::lround(at.X - offsets[Index(i)].X - (r.Left + r.Right) / 2.0));
    const int my = static_cast<int>(std::lround(at.Y - offsets[Index(i)].Y - (r.Top + r.Bottom) / 2.0));
    const TImageRect there{r.Left + mx, r.Top + my, r.Right + mx, r.Bottom + my};
    float ratio = 0;
    TPointF point;
    double q = 0;
    const double kept = ShiftQuality;
    MeasureMarkShift(targetSlot, otherSlot, -(i + 1), there, bayer, ratio, static_cast<float>(intensityRatio), point, q);
    ShiftQuality = kept;
    if (q < FoundStarQuality || MarkShiftAtReachEdge(targetSlot, otherSlot, -(i + 1), there, point))
      continue;
    tried = points;
    tried[Index(i)] = TShapePoint{point.X + offsets[Index(i)].X, point.Y + offsets[Index(i)].Y};
    bool agrees = true;
    for (int k = 0; k < nT && agrees; ++k)
      agrees = k == i || !foundBefore[Index(k)] || DistanceAgrees(target, tried, i, k);
    if (agrees) {
      points[Index(i)] = tried[Index(i)];
      quality[Index(i)] = q;
      replaced = true;
    }
  }
  if (replaced) {
    ShiftQuality = before;
    for (double q : quality)
      ShiftQuality = std::min(ShiftQuality, q);
  }
}

} // namespace

void MatchMultipointMarks(int targetSlot, int otherSlot, bool bayer, double intensityRatio) {
  const int nT = MultiMarkCount(targetSlot);
  const int nO = MultiMarkCount(otherSlot);
  if (nT < 1 || nO < 1)
    return;
  EnsureMarkLists(targetSlot);
  EnsureMarkLists(otherSlot);
  const bool blockMethod = ShiftMethodChoice == 1;
  const bool same = targetSlot == otherSlot;
  auto &target = MultiShapePoints[Index(targetSlot)];
  auto &other = MultiShapePoints[Index(otherSlot)];

  double sx = 0, sy = 0;
  PlaceUnlocatedMarks(targetSlot, nT, same ? targetSlot : otherSlot, blockMethod, bayer, true, sx, sy);
  MarkCentroid = TPointF{static_cast<float>(sx / nT), static_cast<float>(sy / nT)};
  if (same) {
    RefCentroid = MarkCentroid;
    for (int i = 0; i < nT; ++i)
      MarkPairs[Index(i)] = static_cast<std::uint16_t>(i);
    MoveRectanglesOntoStars(targetSlot, nT);
    return;
  }
  PlaceUnlocatedMarks(otherSlot, nO, otherSlot, blockMethod, bayer, false, sx, sy);
  RefCentroid = TPointF{static_cast<float>(sx / nO), static_cast<float>(sy / nO)};

  // Pairing on the mark farthest from the centroid.
  std::size_t farthest = 0;
  double farR2 = -1;
  for (int i = 0; i < nT; ++i) {
    const double dx = static_cast<double>(target[Index(i)].X) - MarkCentroid.X;
    const double dy = static_cast<double>(target[Index(i)].Y) - MarkCentroid.Y;
    if (dx * dx + dy * dy > farR2) {
      farR2 = dx * dx + dy * dy;
      farthest = Index(i);
    }
  }
  const bool canPair = nT >= 2 && nO >= 2;
  if (canPair && farR2 > 1) {
    if (!PairMarks(target, nT, other, nO, farthest, blockMethod ? 10000.0 : 2000.0)) {
      ShiftQuality = 0; // the other image's marks coincide
      return;
    }
  } else if (canPair) {
    ShiftQuality = 0; // the target's marks coincide
    return;
  } else {
    // No pairing: the previous pairs stay, but none may point past the other image's stars.
    for (int i = 0; i < nT; ++i)
      if (MarkPairs[Index(i)] >= nO)
        MarkPairs[Index(i)] = static_cast<std::uint16_t>(std::min(i, nO - 1));
  }

  // Refining the partners from the target's marks.
  ResetStarValues(nT);
  auto &radiiT = MultiShapeFlags[Index(targetSlot)];
  auto &radiiO = MultiShapeFlags[Index(otherSlot)];
  auto &locatedO = MultiShapeLocated[Index(otherSlot)];
  float noise = -1;
  sx = 0;
  sy = 0;
  std::vector<TShapePoint> blockPoints;
  std::vector<double> blockQuality;
  if (blockMethod)
    FindMarksByBlock(targetSlot, otherSlot, nT, bayer, intensityRatio, blockPoints, blockQuality);
  for (int i = 0; i < nT; ++i) {
    const std::size_t j = MarkPairs[Index(i)];
    if (blockMethod) {
      other[j] = blockPoints[Index(i)];
      AddStarValue(static_cast<float>(blockQuality[Index(i)]));
    } else {
      RegionFromMarkers(otherSlot, -static_cast<int>(j) - 1, false);
      const TImageRect rectB = RegionToRect();
      if (noise < 0)
        noise = SkyNoise(otherSlot, BrightnessPlane(otherSlot)) + 0.001f;
      radiiO[j] = std::clamp(radiiT[Index(i)], 1, 5);
      LocateMarkStar(otherSlot, rectB.Left, rectB.Right, rectB.Top, rectB.Bottom, noise, bayer, targetSlot,
                     target[Index(i)].X, target[Index(i)].Y, radiiO[j]);
      other[j] = TShapePoint{LocatedPointX, LocatedPointY};
    }
    locatedO[j] = 1;
    sx += other[j].X;
    sy += other[j].Y;
  }
  RefCentroid = TPointF{static_cast<float>(sx / nT), static_cast<float>(sy / nT)};
  ShiftQuality *= StarValueWeight(false);

  FitMarkRotation(targetSlot, otherSlot, nT, false);

  // Residual distances of the pairs against the fit.
  double sumR = 0, sumR2 = 0;
  const double a = MarkTransform.A, b = MarkTransform.B;
  for (int i = 0; i < nT; ++i) {
    const TShapePoint &p = other[MarkPairs[Index(i)]];
    const double ex = static_cast<double>(p.X) - RefCentroid.X;
    const double ey = static_cast<double>(p.Y) - RefCentroid.Y;
    const double qx = a * ex + b * ey + MarkCentroid.X - target[Index(i)].X;
    const double qy = a * ey - b * ex + MarkCentroid.Y - target[Index(i)].Y;
    const double r2 = qx * qx + qy * qy;
    sumR += std::sqrt(r2);
    sumR2 += r2;
  }
  const double meanR = sumR / nT;
  MatchResidualVariance = static_cast<float>(sumR2 / nT - meanR * meanR);
  if (ResidualVarianceCount > 0 &&
      ResidualVarianceSum / static_cast<float>(ResidualVarianceCount) < 3 * MatchResidualVariance)
    ShiftQuality *= 0.8 * ResidualVarianceSum / (ResidualVarianceCount * 3.0 * MatchResidualVariance) + 0.2;
  // A star that could not be measured (no valid pixel) gives no usable registration.
  if (!(ShiftQuality >= 0))
    ShiftQuality = 0;

  MoveRectanglesOntoStars(targetSlot, nT);
  MoveRectanglesOntoStars(otherSlot, nO);
}

// ---- Warp grid ----

namespace {

using ShadowKernel = void (*)(const TShadowTable &, const float *, const float *, int, float, float *);

ShadowKernel ChosenShadowKernel() {
  if (UseAVX2)
    return ShadowWeightsAvx2;
  return UseSSE2 ? ShadowWeightsSse : ShadowWeightsPlain;
}

// Below a ten-millionth of the nearer stars' weight a star's share is beyond float precision.
constexpr float NegligibleWeight = 1e-7f;

void ShadowedWeightsWith(ShadowKernel kernel, const TShadowTable &table, const double *d2, const double *angle,
                         int count, TShadowScratch &scratch, double *weights) {
  std::vector<int> &order = scratch.Order;
  if (order.size() != Index(count)) {
    order.resize(Index(count));
    std::iota(order.begin(), order.end(), 0);
  }
  // Insertion sort: from one cell to the next the order hardly changes.
  const auto before = [&](int p, int q) { return d2[p] < d2[q] || (d2[p] == d2[q] && p < q); };
  for (std::size_t i = 1; i < order.size(); ++i) {
    const int v = order[i];
    std::size_t j = i;
    while (j > 0 && before(v, order[j - 1])) {
      order[j] = order[j - 1];
      --j;
    }
    order[j] = v;
  }
  scratch.D2.resize(Index(count) + 4);
  scratch.Angle.resize(Index(count) + 4);
  scratch.Weights.resize(Index(count));
  for (int m = 0; m < count; ++m) {
    scratch.D2[Index(m)] = static_cast<float>(d2[order[Index(m)]]);
    scratch.Angle[Index(m)] = static_cast<float>(angle[order[Index(m)]]);
  }
  kernel(table, scratch.D2.data(), scratch.Angle.data(), count, NegligibleWeight, scratch.Weights.data());
  for (int m = 0; m < count; ++m)
    weights[order[Index(m)]] = scratch.Weights[Index(m)];
}

} // namespace

TShadowTable MakeShadowTable() {
  if (RaisedCosineTable[255] != 1.0f)
    BuildRaisedCosineTable();
  TShadowTable table;
  table.fill(1.0f);
  std::copy(RaisedCosineTable.begin(), RaisedCosineTable.end(), table.begin());
  return table;
}

void ShadowWeightsPlain(const TShadowTable &table, const float *d2, const float *angle, int count, float negligible,
                        float *weights) {
  float total = 0;
  for (int m = 0; m < count; ++m) {
    const float dF = d2[m], aF = angle[m];
    const float floor = negligible * total;
    float w = 1e6f / std::max(dF, 1e-6f);
    for (int q = 0; q < m; q += 4) {
      float f[4] = {1, 1, 1, 1};
      for (int lane = 0; lane < 4 && q + lane < m; ++lane) {
        float delta = std::fabs(aF - angle[q + lane]);
        if (delta > ShadowPi)
          delta = std::fabs(delta - ShadowTwoPi);
        if (delta < ShadowHalfPi)
          f[lane] = ShadowFactor(table, delta, dF, d2[q + lane]);
      }
      // The group's product in the order of the vector path's halves.
      w *= (f[0] * f[2]) * (f[1] * f[3]);
      if (w < floor) {
        w = 0;
        break;
      }
    }
    weights[m] = w;
    total += w;
  }
}

void ShadowedWeights(const double *d2, const double *angle, int count, TShadowScratch &scratch, double *weights) {
  ShadowedWeightsWith(ChosenShadowKernel(), MakeShadowTable(), d2, angle, count, scratch, weights);
}

namespace {

struct TWarpStar {
  double X = 0, Y = 0;   // target position
  double Rx = 0, Ry = 0; // residual of its partner against the transform
};

// One grid row: per star the exact distance and direction every trunc(d / 100) + 1 cells,
// extrapolated linearly in between; then the shadowed inverse-square mean of the residuals.
struct TWarpRowWorker {
  const std::vector<TWarpStar> &Stars;
  std::vector<int> Counter;
  std::vector<int> LastExact;
  std::vector<double> D2, Angle, StepD2, StepAngle, Weights;
  TShadowScratch Scratch;
  ShadowKernel Kernel;
  const TShadowTable &Table;

  TWarpRowWorker(const std::vector<TWarpStar> &stars, ShadowKernel kernel, const TShadowTable &table)
      : Stars(stars), Counter(stars.size()), LastExact(stars.size()), D2(stars.size()), Angle(stars.size()),
        StepD2(stars.size()), StepAngle(stars.size()), Weights(stars.size()), Kernel(kernel), Table(table) {}

  // The cells of grid row gy into cells[0 .. width); with wanted (columns ascending), only
  // those cells: the stars' distances and directions still run along the row cell by cell
  // (each cell's extrapolation starts from the one before), so the cells computed are the
  // whole row's, bit for bit, while the weights are taken only where wanted.
  void Row(int gy, TWarpCell *cells, int width, const std::vector<int> *wanted = nullptr) {
    const int n = static_cast<int>(Stars.size());
    const double y = 4.0 * gy;
    std::fill(Counter.begin(), Counter.end(), 1);
    std::size_t next = 0;
    const int end = wanted ? (wanted->empty() ? 0 : std::min(width, wanted->back() + 1)) : width;
    for (int gx = 0; gx < end; ++gx) {
      const double x = 4.0 * gx;
      for (int k = 0; k < n; ++k) {
        const std::size_t s = Index(k);
        if (--Counter[s] == 0) {
          const double dx = x - Stars[s].X, dy = y - Stars[s].Y;
          const double d2 = dx * dx + dy * dy + 1;
          const double angle = SafeArcTan2(dx, dy);
          if (gx > 0) {
            const double cells = gx - LastExact[s];
            StepAngle[s] = WrapAngle(angle - Angle[s]) / cells;
            StepD2[s] = (d2 - D2[s]) / cells;
            // A star farther than the row is long is not looked at again in this row.
            Counter[s] = static_cast<int>(std::min(std::sqrt(d2) * 0.01, static_cast<double>(width))) + 1;
          } else {
            Counter[s] = 1;
          }
          D2[s] = d2;
          Angle[s] = angle;
          LastExact[s] = gx;
        } else {
          D2[s] += StepD2[s];
          Angle[s] = WrapAngle(Angle[s] + StepAngle[s]);
        }
      }
      if (wanted) {
        while (next < wanted->size() && (*wanted)[next] < gx)
          ++next;
        if (next >= wanted->size() || (*wanted)[next] != gx)
          continue;
      }
      ShadowedWeightsWith(Kernel, Table, D2.data(), Angle.data(), n, Scratch, Weights.data());
      double sw = 0, sx = 0, sy = 0;
      for (int k = 0; k < n; ++k) {
        const std::size_t s = Index(k);
        sw += Weights[s];
        sx += Weights[s] * Stars[s].Rx;
        sy += Weights[s] * Stars[s].Ry;
      }
      const double norm = std::max(sw, 0.0001);
      cells[gx] = TWarpCell{static_cast<float>(sx / norm), static_cast<float>(sy / norm)};
    }
  }
};

// The star pairs the grid follows: each target mark and the residual of its partner against
// MarkTransform.
std::vector<TWarpStar> WarpStars(int targetSlot, int otherSlot) {
  const bool otherHasWindow = HasWindow(otherSlot);
  const TStarList other = OtherList(otherSlot, !otherHasWindow);
  const auto &target = MultiShapePoints[Index(targetSlot)];
  std::size_t n = otherHasWindow ? Index(MultiMarkCount(otherSlot)) : other.Size();
  n = std::min({n, target.size(), static_cast<std::size_t>(MaxMarkPairs)});
  std::vector<TWarpStar> stars;
  stars.reserve(n);
  const TMarkTransform t = MarkTransform;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t j = MarkPairs[k];
    if (j >= other.Size())
      continue;
    const TPointF p = other.At(j);
    TWarpStar s;
    s.X = target[k].X;
    s.Y = target[k].Y;
    s.Rx = p.X - (t.OffsetX + t.A * s.X - t.B * s.Y);
    s.Ry = p.Y - (t.OffsetY + t.B * s.X + t.A * s.Y);
    // A pair without a finite position or residual says nothing about the distortion.
    if (!std::isfinite(s.X) || !std::isfinite(s.Y) || !std::isfinite(s.Rx) || !std::isfinite(s.Ry))
      continue;
    stars.push_back(s);
  }
  return stars;
}

// Sizes the grid for the target frame (a cell every 4 pixels, one more at each far edge);
// false where there is no grid to build.
bool SizeWarpGrid(int targetSlot, int otherSlot) {
  if (targetSlot == otherSlot || !IsUsedSlot(targetSlot))
    return false;
  const FIT &img = SlotImage[Index(targetSlot)];
  if (img.Width <= 0 || img.Height <= 0)
    return false;
  WarpGridWidth = img.Width / 4 + 2;
  WarpGridHeight = img.Height / 4 + 2;
  WarpGrid.resize(static_cast<std::size_t>(WarpGridWidth) * static_cast<std::size_t>(WarpGridHeight));
  return true;
}

} // namespace

void BuildWarpGrid(int targetSlot, int otherSlot, int rowFrom, int rowTo) {
  if (!SizeWarpGrid(targetSlot, otherSlot))
    return;
  const TShadowTable table = MakeShadowTable();

  const std::vector<TWarpStar> stars = WarpStars(targetSlot, otherSlot);

  const int first = std::max(rowFrom, 0) / 4;
  const int last = std::min(std::max(rowTo, 0) / 4 + 2, WarpGridHeight - 1);
  // Rows are independent; the UI is served between blocks of rows.
  constexpr int RowsPerBlock = 64;
  const ShadowKernel kernel = ChosenShadowKernel();
  for (int block = first; block <= last; block += RowsPerBlock) {
    ProcessPendingEvents();
    const int end = std::min(block + RowsPerBlock, last + 1);
    ParallelRows(block, end, [&](int r0, int r1) {
      TWarpRowWorker worker(stars, kernel, table);
      for (int gy = r0; gy < r1; ++gy)
        worker.Row(gy, WarpGrid.data() + static_cast<std::size_t>(gy) * static_cast<std::size_t>(WarpGridWidth),
                   WarpGridWidth);
    });
  }
}

void BuildWarpCellsAt(int targetSlot, int otherSlot, const std::vector<TPointF> &at) {
  if (!SizeWarpGrid(targetSlot, otherSlot))
    return;
  // The cells WarpDisplacement reads at each rounded place, by grid row.
  std::vector<std::vector<int>> wanted(Index(WarpGridHeight));
  for (const TPointF &p : at) {
    if (!std::isfinite(p.X) || !std::isfinite(p.Y))
      continue;
    const long x = std::lround(p.X), y = std::lround(p.Y);
    if (x < 0 || y < 0)
      continue; // read as no displacement
    // (Beyond the grid the reader takes its last cells.)
    const int gx = static_cast<int>(std::min<long>(x / 4, WarpGridWidth - 1));
    const int gy = static_cast<int>(std::min<long>(y / 4, WarpGridHeight - 1));
    for (const int row : {std::min(gy, WarpGridHeight - 1), std::min(gy + 1, WarpGridHeight - 1)})
      for (const int column : {std::min(gx, WarpGridWidth - 1), std::min(gx + 1, WarpGridWidth - 1)})
        wanted[Index(row)].push_back(column);
  }
  const TShadowTable table = MakeShadowTable();
  const std::vector<TWarpStar> stars = WarpStars(targetSlot, otherSlot);
  TWarpRowWorker worker(stars, ChosenShadowKernel(), table);
  std::vector<TWarpCell> row(Index(WarpGridWidth));
  for (int gy = 0; gy < WarpGridHeight; ++gy) {
    std::vector<int> &columns = wanted[Index(gy)];
    if (columns.empty())
      continue;
    std::sort(columns.begin(), columns.end());
    columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
    worker.Row(gy, row.data(), WarpGridWidth, &columns);
    TWarpCell *cells = WarpGrid.data() + static_cast<std::size_t>(gy) * static_cast<std::size_t>(WarpGridWidth);
    for (const int column : columns)
      cells[column] = row[Index(column)];
  }
}

// ---- Shift lists ----

int LoadMarksFromShiftList(const std::vector<TShiftPoint> &points, int otherSlot, int targetSlot) {
  const std::size_t n = points.size();
  if (!IsSlotNumber(targetSlot))
    return static_cast<int>(n);
  auto &target = MultiShapePoints[Index(targetSlot)];
  if (target.size() < n)
    target.resize(n);
  const bool otherHasWindow = HasWindow(otherSlot);
  if (otherHasWindow) {
    auto &other = MultiShapePoints[Index(otherSlot)];
    if (other.size() < n)
      other.resize(n);
  } else {
    RefStarPositions.assign(n, TPointF{});
  }
  for (std::size_t i = 0; i < n; ++i) {
    target[i] = TShapePoint{points[i].RefX, points[i].RefY};
    if (otherHasWindow)
      MultiShapePoints[Index(otherSlot)][i] = TShapePoint{points[i].ImageX, points[i].ImageY};
    else
      RefStarPositions[i] = TPointF{points[i].ImageX, points[i].ImageY};
    if (i < MarkPairs.size())
      MarkPairs[i] = static_cast<std::uint16_t>(i);
  }
  return static_cast<int>(n);
}

} // namespace quenlith
