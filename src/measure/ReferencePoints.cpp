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

// The neighbours of a single hot or cosmic-ray pixel hold only what lies around it anyway;
// a star's brightest pixel has neighbours that carry its wings. A pixel counts as such a hit
// when it is a lone peak standing above the median of the ring two steps out by more than
// SinglePixelNoise times the noise and by more than SinglePixelRatio times as much as its
// brightest neighbour does, and when its neighbours carry too little of a star's wings
// (below).
constexpr float SinglePixelRatio = 3.0f;
constexpr float SinglePixelNoise = 5.0f;
// The wings are measured along the two axes: per axis the two direct neighbours less the
// ring beyond each of them (the mean of the three ring pixels there), halved. What a smooth
// background or the slope of another star's wing puts into the neighbours cancels; what a
// peak of its own spreads into them stays. Of its height above the ring a star of 1.0 pixel
// FWHM on a pixel centre puts 0.313 there on grey data, and a star of 2.0 pixels FWHM on raw
// mosaic data (neighbours of the same colour two pixels apart) 0.167; off the pixel centre,
// or wider, a star puts more. A lone peak is a hit only when its wings reach less than half
// of that share and lie below the whole share by four times their own noise, so that no star
// of those widths is taken for a hit, however faint.
constexpr float StarWingShareGrey = 0.31f;
constexpr float StarWingShareMosaic = 0.16f;
constexpr float StarWingHitPart = 0.5f;
constexpr float StarWingNoiseMargin = 4.0f;
// The noise of the wings in units of the pixel noise: four neighbours at weight 1/2 and four
// ring means of three pixels at weight 1/2, sqrt(4 / 4 + 4 / 12).
constexpr float StarWingNoise = 1.1547005f;
// How far beyond the searched rectangle the star box may reach (cut around the brightest
// window, then moved onto the fitted centre).
constexpr int StarBoxReach = 32;

// The median of the valid pixels on the ring at Chebyshev distance r (every step-th pixel)
// around (x, y), which must lie inside the plane; no data when fewer than eight are valid.
float RingMedian(const Plane &p, int w, int x, int y, int r, int step) {
  float ring[64];
  int count = 0;
  for (int d = -r; d < r; d += step) {
    const std::size_t row0 = static_cast<std::size_t>(y - r) * static_cast<std::size_t>(w);
    const std::size_t row1 = static_cast<std::size_t>(y + r) * static_cast<std::size_t>(w);
    const float side[4] = {p[row0 + static_cast<std::size_t>(x + d)],
                           p[static_cast<std::size_t>(y + d) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x + r)],
                           p[row1 + static_cast<std::size_t>(x - d)],
                           p[static_cast<std::size_t>(y - d) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x - r)]};
    for (float n : side)
      if (IsValid(n) && count < 64)
        ring[count++] = n;
  }
  if (count < 8)
    return NoData;
  std::nth_element(ring, ring + count / 2, ring + count);
  return ring[count / 2];
}

} // namespace

bool IsSinglePixelHit(const Plane &p, int w, int h, int x, int y, int step, float noise) {
  if (step < 1 || w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return false;
  if (x < 2 * step || y < 2 * step || x >= w - 2 * step || y >= h - 2 * step)
    return false;
  const auto at = [&](int xx, int yy) {
    return p[static_cast<std::size_t>(yy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xx)];
  };
  const float v = at(x, y);
  if (!IsValid(v))
    return false;
  float highest = -1e30f;
  for (int dy = -step; dy <= step; dy += step)
    for (int dx = -step; dx <= step; dx += step) {
      if (dx == 0 && dy == 0)
        continue;
      const float n = at(x + dx, y + dy);
      if (!IsValid(n) || n >= v)
        return false; // not a lone peak
      highest = std::max(highest, n);
    }
  const float base = RingMedian(p, w, x, y, 2 * step, step);
  if (!IsValid(base))
    return false;
  const float height = v - base;
  if (!(height > SinglePixelNoise * noise && height > SinglePixelRatio * (highest - base)))
    return false;
  // The ring beyond the neighbour at (dx, dy): the mean of its three valid pixels there, the
  // ring's median where none is valid.
  const auto beyond = [&](int dx, int dy) {
    const int px = dy != 0 ? step : 0, py = dx != 0 ? step : 0;
    const int cx = x + 2 * dx, cy = y + 2 * dy;
    const float three[3] = {at(cx - px, cy - py), at(cx, cy), at(cx + px, cy + py)};
    double sum = 0;
    int n = 0;
    for (float t : three)
      if (IsValid(t)) {
        sum += t;
        ++n;
      }
    return n > 0 ? sum / n : static_cast<double>(base);
  };
  const double wings =
      0.5 * ((static_cast<double>(at(x + step, y)) + at(x - step, y)) - (beyond(step, 0) + beyond(-step, 0))) +
      0.5 * ((static_cast<double>(at(x, y + step)) + at(x, y - step)) - (beyond(0, step) + beyond(0, -step)));
  const double share = step == 1 ? StarWingShareGrey : StarWingShareMosaic;
  const double limit = std::min(StarWingHitPart * share * height,
                                share * height - StarWingNoiseMargin * StarWingNoise * static_cast<double>(noise));
  return wings < limit;
}

namespace {

// A hit of more than one pixel (a cosmic ray whose charge spilled into a neighbour, or its
// track across the frame) is no lone peak, but it is narrower across than any star: along
// one axis its pixel stands above both neighbours, which carry less of it than a star's
// wings would. Per axis the wings are the two neighbours less the pixels beyond them,
// halved, against the pixel's height above those beyond; a star puts half the share of
// both axes (StarWingShareGrey, StarWingShareMosaic) there, at any column of its own when
// its profile is a Gaussian, more when it is wider or off the pixel centre. The noise of
// the wings in units of the pixel noise: four pixels at weight 1/2. A ridge pixel is a hit
// when its wings reach less than RidgeHitPart of that share and lie below the whole share by
// four times their noise: the charge a cosmic ray spills into the neighbours (a few percent
// each) stays below it, a star of those widths does not.
constexpr float RidgeWingNoise = 1.0f;
constexpr float RidgeHitPart = 0.75f;
// A hit must also stand out from what it lies on: at least HitOfItsHeight of its height
// above the median of the searched area lies above the pixels beside it (for a single pixel
// the median of its eight neighbours), so that the uneven top of a clipped star (a flat of
// 1 % spread leaves single pixels above their neighbours) is not taken for hits.
constexpr float HitOfItsHeight = 0.5f;
// The pixels next to a ridge (its other pixels, or the spill of a hit) go with it when they
// stand RidgeGrowNoise times the noise above that ring and not above the ridge pixel.
constexpr float RidgeGrowNoise = 3.0f;


// Whether (x, y) is a pixel of a hit narrower across than a star (above), standing out from
// the area's median areaSky; sky receives the median of the ring three steps out.
bool IsHitRidge(const Plane &p, int w, int h, int x, int y, int step, float noise, float areaSky, float &sky) {
  const int r = 3 * step;
  if (x < r || y < r || x >= w - r || y >= h - r)
    return false;
  const auto at = [&](int xx, int yy) {
    return p[static_cast<std::size_t>(yy) * static_cast<std::size_t>(w) + static_cast<std::size_t>(xx)];
  };
  const float v = at(x, y);
  if (!IsValid(v))
    return false;
  const double share = 0.5 * (step == 1 ? StarWingShareGrey : StarWingShareMosaic);
  bool ring = false;
  for (int axis = 0; axis < 2; ++axis) {
    const int ax = axis == 0 ? step : 0, ay = axis == 0 ? 0 : step;
    const float n1 = at(x + ax, y + ay), n2 = at(x - ax, y - ay);
    const float b1 = at(x + 2 * ax, y + 2 * ay), b2 = at(x - 2 * ax, y - 2 * ay);
    if (!IsValid(n1) || !IsValid(n2) || !IsValid(b1) || !IsValid(b2) || !(v > n1 && v > n2))
      continue;
    const double height = static_cast<double>(v) - 0.5 * (static_cast<double>(b1) + b2);
    if (!(height > SinglePixelNoise * noise))
      continue;
    if (!ring) {
      sky = RingMedian(p, w, x, y, r, step);
      ring = true;
    }
    if (!IsValid(sky) || !(height >= HitOfItsHeight * (static_cast<double>(v) - areaSky)))
      continue;
    const double wings = 0.5 * ((static_cast<double>(n1) + n2) - (static_cast<double>(b1) + b2));
    const double limit = std::min(RidgeHitPart * share * height,
                                  share * height - StarWingNoiseMargin * RidgeWingNoise * static_cast<double>(noise));
    if (wings < limit)
      return true;
  }
  return false;
}

// A cosmic-ray track crossing the pixels at a slant is no ridge along either axis, but as a
// whole it is long and narrower across than any star: the pixels standing TrackNoise times
// the noise above the area's median that hang together (eight neighbours), at least
// TrackMinPixels of them with one TrackMinPeak times the noise high, whose spread across
// (the smaller second moment about their centre, weighted by their height) is below
// TrackMinorVariance and TrackElongation times smaller than along, at least
// TrackMinMajorVariance along (three pixels in a row). A star of 1.0 px FWHM spreads 0.26
// px^2 every way (0.18 its profile, 1/12 the pixel); a track passing through the pixels at
// a slant 0.06-0.09, and its spill of a few percent into the neighbours up to 0.1 more.
constexpr float TrackNoise = 5.0f;
constexpr int TrackMinPixels = 3;
constexpr double TrackMinMajorVariance = 0.6;
constexpr int TrackMaxPixels = 400;
constexpr float TrackMinPeak = 12.0f;
constexpr double TrackMinorVariance = 0.22;
constexpr double TrackElongation = 4.0;
constexpr double TrackEvenness = 4.0;
constexpr double TrackBin = 2.0;
constexpr double TrackPeakFalloff = 0.5;
constexpr double TrackCoreShare = 0.25;

// The pixels of the tracks of the area (x0..x1, y0..y1, inside the plane) with the pixels
// beside them, which carry their spill; sky is the area's median.
std::vector<std::size_t> FindTracks(const Plane &p, int w, int x0, int x1, int y0, int y1, float noise, float sky) {
  std::vector<std::size_t> out;
  const int aw = x1 - x0 + 1, ah = y1 - y0 + 1;
  if (aw < 3 || ah < 3)
    return out;
  const auto index = [w](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
  };
  const double bar = sky + TrackNoise * static_cast<double>(noise);
  const auto local = [&](int x, int y) {
    return static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(aw) + static_cast<std::size_t>(x - x0);
  };
  std::vector<int> seen(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0);
  std::vector<int> core(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0);
  int generation = 0;
  std::vector<std::pair<int, int>> component, part, stack;
  // The pixels above level joined (eight neighbours) to (x, y) among those whose mark is
  // mark; each taken is marked mark + 1.
  const auto flood = [&](int x, int y, double level, std::vector<int> &marks, int mark,
                         std::vector<std::pair<int, int>> &into) {
    into.clear();
    stack.assign(1, {x, y});
    marks[local(x, y)] = mark + 1;
    while (!stack.empty()) {
      const auto [cx, cy] = stack.back();
      stack.pop_back();
      into.emplace_back(cx, cy);
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = cx + dx, ny = cy + dy;
          if (nx < x0 || ny < y0 || nx > x1 || ny > y1 || marks[local(nx, ny)] != mark ||
              !(p[index(nx, ny)] > level))
            continue;
          marks[local(nx, ny)] = mark + 1;
          stack.emplace_back(nx, ny);
        }
    }
  };
  const auto isTrack = [&](const std::vector<std::pair<int, int>> &component) {
      const int n = static_cast<int>(component.size());
      if (n < TrackMinPixels || n > TrackMaxPixels)
        return false;
      double sw = 0, sx = 0, sy = 0, peak = 0;
      for (const auto &[cx, cy] : component) {
        const double v = static_cast<double>(p[index(cx, cy)]) - sky;
        sw += v;
        sx += v * cx;
        sy += v * cy;
        peak = std::max(peak, v);
      }
      if (!(peak >= TrackMinPeak * static_cast<double>(noise)) || !(sw > 0))
        return false;
      const double mx = sx / sw, my = sy / sw;
      double xx = 0, yy = 0, xy = 0;
      for (const auto &[cx, cy] : component) {
        const double v = static_cast<double>(p[index(cx, cy)]) - sky;
        xx += v * (cx - mx) * (cx - mx);
        yy += v * (cy - my) * (cy - my);
        xy += v * (cx - mx) * (cy - my);
      }
      xx /= sw;
      yy /= sw;
      xy /= sw;
      const double mean = 0.5 * (xx + yy), root = std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
      const double major = mean + root, minor = mean - root;
      if (!(minor < TrackMinorVariance && major > TrackElongation * std::max(minor, 1e-3) &&
            major >= TrackMinMajorVariance))
        return false;
      // Along its length a track carries charge without a gap and without a star's bump:
      // per TrackBin pixels of length (two, so that the pixels of a slanted track fall
      // evenly into them) the height summed across lies within TrackEvenness of the
      // median of those sums (its two ends may carry less), so that a star and a hit beside
      // it, or a track across a star, are no track.
      // The direction of the major axis, from the better conditioned row of the moments.
      const bool wide = xx >= yy;
      const double ux = wide ? major - yy : xy, uy = wide ? xy : major - xx;
      const double un = std::hypot(ux, uy) > 0 ? std::hypot(ux, uy) : 1;
      double lo = 1e300, hi = -1e300;
      for (const auto &[cx, cy] : component) {
        const double t = ((cx - mx) * ux + (cy - my) * uy) / un;
        lo = std::min(lo, t);
        hi = std::max(hi, t);
      }
      // Nor has it a compact peak: along its length the image beside each highest pixel of
      // its neighbourhood keeps more than TrackPeakFalloff of that pixel's height, as a star
      // (or a single hit) does not.
      const auto sample = [&](double sx, double sy) {
        const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
        if (ix < x0 || iy < y0 || ix + 1 > x1 || iy + 1 > y1)
          return 0.0;
        const double fx = sx - ix, fy = sy - iy;
        return (1 - fx) * (1 - fy) * p[index(ix, iy)] + fx * (1 - fy) * p[index(ix + 1, iy)] +
               (1 - fx) * fy * p[index(ix, iy + 1)] + fx * fy * p[index(ix + 1, iy + 1)] - sky;
      };
      bool compact = false;
      for (const auto &[cx, cy] : component) {
        const float v = p[index(cx, cy)];
        bool highest = true;
        for (int dy = -1; dy <= 1 && highest; ++dy)
          for (int dx = -1; dx <= 1; ++dx)
            if ((dx != 0 || dy != 0) && cx + dx >= x0 && cy + dy >= y0 && cx + dx <= x1 && cy + dy <= y1 &&
                p[index(cx + dx, cy + dy)] > v) {
              highest = false;
              break;
            }
        if (!highest)
          continue;
        const double height = static_cast<double>(v) - sky, ex = ux / un, ey = uy / un;
        if (sample(cx + ex, cy + ey) < TrackPeakFalloff * height && sample(cx - ex, cy - ey) < TrackPeakFalloff * height)
          compact = true;
      }
      if (compact)
        return false;
      const int bins = static_cast<int>(std::floor((hi - lo) / TrackBin)) + 1;
      std::vector<double> along(static_cast<std::size_t>(bins), 0.0);
      for (const auto &[cx, cy] : component) {
        const double t = ((cx - mx) * ux + (cy - my) * uy) / un;
        const int b = std::clamp(static_cast<int>(std::floor((t - lo) / TrackBin)), 0, bins - 1);
        along[static_cast<std::size_t>(b)] += static_cast<double>(p[index(cx, cy)]) - sky;
      }
      std::vector<double> sorted = along;
      std::nth_element(sorted.begin(), sorted.begin() + bins / 2, sorted.end());
      const double middle = sorted[static_cast<std::size_t>(bins / 2)];
      bool even = middle > 0;
      for (int b = 0; b < bins; ++b) {
        const double a = along[static_cast<std::size_t>(b)];
        // Its ends may be short.
        even = even && a <= middle * TrackEvenness && (b == 0 || b == bins - 1 || a >= middle / TrackEvenness);
      }
      if (!even)
        return false;
      return true;
  };
  const auto take = [&](const std::vector<std::pair<int, int>> &component) {
    for (const auto &[cx, cy] : component)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = cx + dx, ny = cy + dy;
          if (nx >= x0 && ny >= y0 && nx <= x1 && ny <= y1)
            out.push_back(index(nx, ny));
        }
  };
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      if (seen[local(x, y)] != 0 || !(p[index(x, y)] > bar))
        continue;
      flood(x, y, bar, seen, 0, component);
      if (isTrack(component)) {
        take(component);
        continue;
      }
      // A hit or track may hang together with a star's wings: its core, above
      // TrackCoreShare of the component's height, is judged alone.
      double peak = 0;
      for (const auto &[cx, cy] : component)
        peak = std::max(peak, static_cast<double>(p[index(cx, cy)]) - sky);
      const double level = sky + TrackCoreShare * peak;
      if (!(level > bar) || !(peak >= TrackMinPeak * static_cast<double>(noise)))
        continue;
      generation += 2;
      for (const auto &[cx, cy] : component)
        core[local(cx, cy)] = generation;
      for (const auto &[cx, cy] : component)
        if (core[local(cx, cy)] == generation && p[index(cx, cy)] > level) {
          flood(cx, cy, level, core, generation, part);
          if (isTrack(part))
            take(part);
        }
    }
  return out;
}

// The hits of the rectangle (clamped into the plane), found on the untouched data: the
// single-pixel hits, the pixels of hits narrower across than a star and the tracks, each
// with the value it is replaced by while the search runs. A single-pixel hit takes the
// median of its eight neighbours; the pixels of a wider hit or a track become no data.
struct THitPixel {
  std::size_t Index;
  float Replacement;
};
std::vector<THitPixel> FindHits(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step,
                                float noise) {
  std::vector<THitPixel> out;
  if (step < 1 || w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return out;
  const int ax = std::max(0, std::min(x0, x1)), bx = std::min(w - 1, std::max(x0, x1));
  const int ay = std::max(0, std::min(y0, y1)), by = std::min(h - 1, std::max(y0, y1));
  if (ax > bx || ay > by)
    return out;
  const auto index = [w](int x, int y) {
    return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
  };
  float areaSky = NoData;
  {
    std::vector<float> values;
    values.reserve(static_cast<std::size_t>(bx - ax + 1) * static_cast<std::size_t>(by - ay + 1));
    for (int y = ay; y <= by; ++y)
      for (int x = ax; x <= bx; ++x)
        if (IsValid(p[index(x, y)]))
          values.push_back(p[index(x, y)]);
    if (values.empty())
      return out;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    areaSky = values[values.size() / 2];
  }
  // The median of the eight neighbours (step apart) of a pixel inside the plane's margin.
  const auto neighbourMedian = [&](int x, int y) {
    float n[8];
    int k = 0;
    for (int dy = -step; dy <= step; dy += step)
      for (int dx = -step; dx <= step; dx += step)
        if (dx != 0 || dy != 0)
          n[k++] = p[index(x + dx, y + dy)];
    std::sort(n, n + 8);
    return 0.5f * (n[3] + n[4]);
  };
  std::vector<std::size_t> singles;
  std::vector<float> singleValues;
  struct TRidge {
    int X, Y;
    float Sky;
  };
  std::vector<TRidge> ridges;
  // A bloom column (grey data) is no hit and no track, and a track takes no pixel beside it:
  // those carry the star's wings across the column.
  int mx0 = ax, mx1 = bx, my0 = ay, my1 = by;
  const std::vector<char> bloom =
      step == 1 ? BloomMask({p.data(), w, h, w}, mx0, mx1, my0, my1, noise, 1) : std::vector<char>{};
  const auto inBloom = [&](int x, int y, char part) {
    return !bloom.empty() &&
           bloom[static_cast<std::size_t>(y - ay) * static_cast<std::size_t>(bx - ax + 1) +
                 static_cast<std::size_t>(x - ax)] >= part;
  };
  for (int y = ay; y <= by; ++y)
    for (int x = ax; x <= bx; ++x) {
      float sky = NoData;
      if (inBloom(x, y, BloomMaskPixel))
        continue;
      if (IsSinglePixelHit(p, w, h, x, y, step, noise)) {
        const float v = p[index(x, y)], m = neighbourMedian(x, y);
        if (static_cast<double>(v) - m >= HitOfItsHeight * (static_cast<double>(v) - areaSky)) {
          singles.push_back(index(x, y));
          singleValues.push_back(m);
        }
      } else if (IsHitRidge(p, w, h, x, y, step, noise, areaSky, sky)) {
        ridges.push_back({x, y, sky});
      }
    }
  for (std::size_t k = 0; k < singles.size(); ++k)
    out.push_back({singles[k], singleValues[k]});
  std::vector<std::size_t> tracks =
      step == 1 ? FindTracks(p, w, ax, bx, ay, by, noise, areaSky) : std::vector<std::size_t>{};
  std::erase_if(tracks, [&](std::size_t i) {
    return inBloom(static_cast<int>(i % static_cast<std::size_t>(w)), static_cast<int>(i / static_cast<std::size_t>(w)),
                   BloomMaskBeside);
  });
  if (ridges.empty() && tracks.empty())
    return out;
  // The ridges with the neighbours that go with them, and the tracks: no data while the
  // search runs. What lies under them is not known; a value made up from around them would
  // pull a star whose steep wing the hit lies on.
  std::vector<std::size_t> marked = tracks;
  for (const TRidge &r : ridges) {
    marked.push_back(index(r.X, r.Y));
    const float v = p[index(r.X, r.Y)];
    for (int dy = -step; dy <= step; dy += step)
      for (int dx = -step; dx <= step; dx += step) {
        const int x = r.X + dx, y = r.Y + dy;
        if ((dx == 0 && dy == 0) || x < 0 || y < 0 || x >= w || y >= h)
          continue;
        const float n = p[index(x, y)];
        if (IsValid(n) && n <= v && static_cast<double>(n) > static_cast<double>(r.Sky) + RidgeGrowNoise * noise)
          marked.push_back(index(x, y));
      }
  }
  std::sort(marked.begin(), marked.end());
  marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
  for (std::size_t i : marked)
    if (std::find(singles.begin(), singles.end(), i) == singles.end())
      out.push_back({i, NoData});
  return out;
}

// A satellite (or aircraft) trail crossing a star's surroundings joins the star above any
// threshold, so the hit and track rules see one object and leave it to the star: its light
// then pulls the star's centre toward it and adds to the star's flux. A trail is straight,
// narrow, evenly bright along its length and crosses the whole area; a star, a pair of
// stars, a star's wings or halo, or a clipped top is none of these. It is found where it lies
// beside the star (its arms), its profile across measured there, and that profile is taken
// out of the area's pixels, the star's own ones included, before the star is measured.
//
// The line: the pixels standing TrailNoise times the noise above the area's median vote for
// the lines through them (half-degree steps of direction, half-pixel steps of offset) by
// their height, capped at the upper quartile of those heights; the best line is refined by
// a fit of the profile across it to the pixels near it.
constexpr float TrailNoise = 5.0f;
constexpr int TrailMinArea = 24;       // the smallest area side searched
constexpr int TrailMinVotes = 20;      // pixels above the bar
constexpr double TrailAngleStep = 0.5; // degrees
constexpr double TrailQuickBand = 1.5;
constexpr double TrailQuickNoise = 3.0;
// Along the line its height per px of length (fitted within 2.5 sigmas of it, at most
// TrailBand px) must stand at TrailMinSignal times that height's noise on the median; stars
// and hits on the line are bumps above the median by TrailBumpNoise times the heights'
// spread, set aside with TrailBumpMargin px on each side; what remains (the arms) must be at
// least TrailMinArms of the line's length within the area and TrailMinArmLength px, fall
// below half the median in at most TrailMaxGaps of its places, and the light must reach both
// ends of the area (half of the TrailEndBins px there at half the median or more).
constexpr double TrailBand = 3.5;
constexpr double TrailMinSignal = 8.0;
constexpr double TrailBumpNoise = 5.0;
constexpr int TrailBumpMargin = 3;
constexpr double TrailMinArms = 0.5;
constexpr int TrailMinArmLength = 16;
constexpr double TrailMaxGaps = 0.1;
constexpr int TrailEndBins = 4;
// The profile across, fitted on the arms within TrailFitBand px of the line: a Gaussian of
// TrailMinSigma..TrailMaxSigma px standing TrailMinHeight times the noise high over a level.
// Its centre along each TrailSegment px of the arms (the light within 2.5 sigma of the line)
// stays within TrailMaxBend px of the fitted line: a straight line, not an arc or a halo.
constexpr double TrailFitBand = 8.0;
constexpr double TrailMinSigma = 0.4;
constexpr double TrailMaxSigma = 3.0;
constexpr double TrailMinHeight = 6.0;
constexpr double TrailSegment = 16.0;
constexpr double TrailMaxBend = 0.75;
// Taken out within TrailReach sigmas of the line (beyond, it is below 1e-7 of its height).
constexpr double TrailReach = 5.7;

// The trail's light at pixel (x, y): nothing beyond TrailReach sigmas of its line.
double TrailAt(const TTrail &trail, int x, int y) {
  const double d = (trail.Nx * x + trail.Ny * y - trail.Rho) / trail.Sigma;
  return std::abs(d) > TrailReach ? 0.0 : trail.Amp * std::exp(-0.5 * d * d);
}

} // namespace

bool FindTrailAcross(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, float noise, TTrail &trail) {
  if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return false;
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(w - 1, x1);
  y1 = std::min(h - 1, y1);
  if (x1 - x0 + 1 < TrailMinArea || y1 - y0 + 1 < TrailMinArea)
    return false;
  // A bloom column is no trail: its pixels are not read.
  int mx0 = x0, mx1 = x1, my0 = y0, my1 = y1;
  const std::vector<char> bloom = BloomMask({p.data(), w, h, w}, mx0, mx1, my0, my1, noise, 0);
  const auto at = [&](int x, int y) {
    if (!bloom.empty() && bloom[static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(x1 - x0 + 1) +
                                static_cast<std::size_t>(x - x0)] != 0)
      return NoData;
    return p[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)];
  };
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1));
  std::vector<float> differences;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const float v = at(x, y);
      if (!IsValid(v))
        continue;
      values.push_back(v);
      if (x < x1 && IsValid(at(x + 1, y)))
        differences.push_back(std::abs(at(x + 1, y) - v));
    }
  if (values.size() < static_cast<std::size_t>(TrailMinArea * TrailMinArea))
    return false;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
  const double sky = values[values.size() / 2];
  if (!(noise > 0))
    noise = static_cast<float>(NeighbourDifferenceNoise(differences));
  if (!(noise > 0))
    return false;
  const double cx = 0.5 * (x0 + x1), cy = 0.5 * (y0 + y1);

  // The vote: each pixel above the bar votes for the lines through it by its height above
  // the sky, capped at the upper quartile of those heights (a star's core counts no more
  // than the trail's crest).
  std::vector<std::pair<int, int>> above;
  std::vector<float> heights;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (static_cast<double>(at(x, y)) > sky + TrailNoise * noise) {
        above.emplace_back(x, y);
        heights.push_back(static_cast<float>(static_cast<double>(at(x, y)) - sky));
      }
  const std::size_t areaPixels = static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1);
  if (above.size() < static_cast<std::size_t>(TrailMinVotes) || 5 * above.size() > 2 * areaPixels)
    return false;
  std::vector<float> order = heights;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(3 * order.size() / 4), order.end());
  const float cap = order[3 * order.size() / 4];
  const int angles = static_cast<int>(std::lround(180.0 / TrailAngleStep));
  const int reach = 2 * (static_cast<int>(std::ceil(std::hypot(x1 - x0, y1 - y0) / 2)) + 1);
  const int offsets = 2 * reach + 1;
  std::vector<double> votes(static_cast<std::size_t>(angles) * static_cast<std::size_t>(offsets), 0.0);
  std::vector<double> cosines(static_cast<std::size_t>(angles)), sines(static_cast<std::size_t>(angles));
  for (int a = 0; a < angles; ++a) {
    const double theta = a * TrailAngleStep * std::numbers::pi / 180.0;
    cosines[static_cast<std::size_t>(a)] = std::cos(theta);
    sines[static_cast<std::size_t>(a)] = std::sin(theta);
  }
  for (std::size_t i = 0; i < above.size(); ++i) {
    const auto [x, y] = above[i];
    const double weight = std::min(heights[i], cap);
    for (int a = 0; a < angles; ++a) {
      const double rho = cosines[static_cast<std::size_t>(a)] * (x - cx) + sines[static_cast<std::size_t>(a)] * (y - cy);
      const int k = std::clamp(static_cast<int>(std::lround(2 * rho)) + reach, 0, offsets - 1);
      votes[static_cast<std::size_t>(a) * static_cast<std::size_t>(offsets) + static_cast<std::size_t>(k)] += weight;
    }
  }
  const std::size_t bestIndex = static_cast<std::size_t>(std::max_element(votes.begin(), votes.end()) - votes.begin());
  // theta, rho (about the area's centre), height, sigma, level
  double q[5] = {static_cast<double>(bestIndex / static_cast<std::size_t>(offsets)) * TrailAngleStep *
                     std::numbers::pi / 180.0,
                 0.5 * static_cast<double>(static_cast<int>(bestIndex % static_cast<std::size_t>(offsets)) - reach),
                 cap, 1.2, 0.0};

  // A quick look first (most areas hold a star and no trail): along the candidate the mean
  // light within TrailQuickBand px of it, per px of length, must stand TrailQuickNoise times
  // the noise above the sky on the median.
  {
    const double ct = std::cos(q[0]), st = std::sin(q[0]);
    const double reachAlong = std::hypot(x1 - x0, y1 - y0) / 2 + 1;
    const int count = static_cast<int>(std::ceil(2 * reachAlong)) + 1;
    std::vector<double> sums(static_cast<std::size_t>(count), 0.0);
    std::vector<int> numbers(static_cast<std::size_t>(count), 0);
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const float v = at(x, y);
        if (!IsValid(v) || std::abs(ct * (x - cx) + st * (y - cy) - q[1]) > TrailQuickBand)
          continue;
        const int b = std::clamp(static_cast<int>(-st * (x - cx) + ct * (y - cy) + reachAlong), 0, count - 1);
        sums[static_cast<std::size_t>(b)] += static_cast<double>(v) - sky;
        ++numbers[static_cast<std::size_t>(b)];
      }
    std::vector<double> means;
    for (int b = 0; b < count; ++b)
      if (numbers[static_cast<std::size_t>(b)] > 0)
        means.push_back(sums[static_cast<std::size_t>(b)] / numbers[static_cast<std::size_t>(b)]);
    if (static_cast<int>(means.size()) < 2 * TrailMinArmLength)
      return false;
    std::nth_element(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(means.size() / 2), means.end());
    if (!(means[means.size() / 2] >= TrailQuickNoise * static_cast<double>(noise)))
      return false;
  }

  // The profile across fitted to samples (direction, offset, height, width, level) by
  // damped Gauss-Newton steps, then once more without the samples far off the fit (other
  // stars, hits, the star on the line).
  struct TSample {
    double X, Y, V;
  };
  std::vector<TSample> samples;
  std::vector<char> keep;
  const auto residual = [&](const double *r, const TSample &s) {
    const double d = std::cos(r[0]) * s.X + std::sin(r[0]) * s.Y - r[1];
    return s.V - (r[4] + r[2] * std::exp(-0.5 * d * d / (r[3] * r[3])));
  };
  const auto fitRounds = [&](int rounds) {
    double lambda = 1e-3;
    const auto cost = [&](const double *r) {
      double c = 0;
      for (std::size_t i = 0; i < samples.size(); ++i)
        if (keep[i]) {
          const double e = residual(r, samples[i]);
          c += e * e;
        }
      return c;
    };
    double current = cost(q);
    for (int round = 0; round < rounds; ++round) {
      double a[5][5] = {}, g[5] = {};
      const double ct = std::cos(q[0]), st = std::sin(q[0]);
      for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!keep[i])
          continue;
        const TSample &s = samples[i];
        const double d = ct * s.X + st * s.Y - q[1], s2 = q[3] * q[3];
        const double e = std::exp(-0.5 * d * d / s2), model = q[4] + q[2] * e;
        const double j[5] = {-q[2] * e * d / s2 * (-st * s.X + ct * s.Y), q[2] * e * d / s2, e,
                             q[2] * e * d * d / (s2 * q[3]), 1.0};
        for (int r = 0; r < 5; ++r) {
          g[r] += j[r] * (s.V - model);
          for (int c = 0; c < 5; ++c)
            a[r][c] += j[r] * j[c];
        }
      }
      bool stepped = false;
      for (int attempt = 0; attempt < 8 && !stepped; ++attempt) {
        double m[5][6];
        for (int r = 0; r < 5; ++r) {
          for (int c = 0; c < 5; ++c)
            m[r][c] = a[r][c] * (r == c ? 1 + lambda : 1.0);
          m[r][5] = g[r];
        }
        bool singular = false;
        for (int c = 0; c < 5 && !singular; ++c) {
          int pivot = c;
          for (int r = c + 1; r < 5; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c]))
              pivot = r;
          if (!(std::abs(m[pivot][c]) > 1e-300)) {
            singular = true;
            break;
          }
          for (int k = 0; k < 6; ++k)
            std::swap(m[c][k], m[pivot][k]);
          for (int r = 0; r < 5; ++r)
            if (r != c) {
              const double f = m[r][c] / m[c][c];
              for (int k = c; k < 6; ++k)
                m[r][k] -= f * m[c][k];
            }
        }
        if (singular)
          return false;
        double next[5];
        for (int r = 0; r < 5; ++r)
          next[r] = q[r] + m[r][5] / m[r][r];
        next[3] = std::clamp(next[3], 0.2, 20.0);
        const double c = cost(next);
        if (std::isfinite(c) && c <= current) {
          std::copy(next, next + 5, q);
          current = c;
          lambda = std::max(lambda / 10, 1e-7);
          stepped = true;
        } else {
          lambda *= 10;
        }
      }
      if (!stepped)
        break;
    }
    return std::isfinite(current);
  };
  const auto fit = [&]() {
    keep.assign(samples.size(), 1);
    if (samples.size() < 40 || !fitRounds(30))
      return false;
    std::vector<float> residuals;
    for (const TSample &s : samples)
      residuals.push_back(static_cast<float>(std::abs(residual(q, s))));
    std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2),
                     residuals.end());
    const double bar = 5 * 1.4826 * std::max(static_cast<double>(residuals[residuals.size() / 2]), 0.5 * noise);
    for (std::size_t i = 0; i < samples.size(); ++i)
      keep[i] = std::abs(residual(q, samples[i])) <= bar ? 1 : 0;
    return fitRounds(30);
  };
  const auto distance = [&](int x, int y) { return std::cos(q[0]) * (x - cx) + std::sin(q[0]) * (y - cy) - q[1]; };
  const auto along = [&](int x, int y) { return -std::sin(q[0]) * (x - cx) + std::cos(q[0]) * (y - cy); };
  const double half = std::hypot(x1 - x0, y1 - y0) / 2 + 1;
  const int bins = static_cast<int>(std::ceil(2 * half)) + 1;
  const auto binOf = [&](int x, int y) {
    return std::clamp(static_cast<int>(std::floor(along(x, y) + half)), 0, bins - 1);
  };
  // The candidate's line refined on every pixel near it.
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const float v = at(x, y);
      if (IsValid(v) && std::abs(distance(x, y)) <= TrailFitBand)
        samples.push_back({x - cx, y - cy, static_cast<double>(v) - sky});
    }
  if (!fit())
    return false;

  // The trail's height along its length, per px: the profile's least-squares height on the
  // pixels within 2.5 sigmas of the line.
  std::vector<double> bandSum(static_cast<std::size_t>(bins), 0.0), bandWeight(static_cast<std::size_t>(bins), 0.0);
  const double band = std::clamp(2.5 * std::abs(q[3]), 1.5, TrailBand);
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const float v = at(x, y);
      const double d = distance(x, y);
      if (!IsValid(v) || std::abs(d) > band)
        continue;
      const std::size_t b = static_cast<std::size_t>(binOf(x, y));
      const double e = std::exp(-0.5 * d * d / (q[3] * q[3]));
      bandSum[b] += (static_cast<double>(v) - sky - q[4]) * e;
      bandWeight[b] += e * e;
    }
  // Bins with little of the line (its ends in the area's corners) are not judged.
  std::vector<int> used;
  std::vector<double> across(static_cast<std::size_t>(bins), 0.0), weights;
  for (int b = 0; b < bins; ++b)
    if (bandWeight[static_cast<std::size_t>(b)] >= 0.5) {
      used.push_back(b);
      across[static_cast<std::size_t>(b)] = bandSum[static_cast<std::size_t>(b)] / bandWeight[static_cast<std::size_t>(b)];
      weights.push_back(bandWeight[static_cast<std::size_t>(b)]);
    }
  if (static_cast<int>(used.size()) < 2 * TrailMinArmLength)
    return false;
  std::nth_element(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(weights.size() / 2), weights.end());
  const double sumNoise = static_cast<double>(noise) / std::sqrt(weights[weights.size() / 2]);
  std::vector<double> sorted;
  for (int b : used)
    sorted.push_back(across[static_cast<std::size_t>(b)]);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double middle = sorted[sorted.size() / 2];
  if (!(middle >= TrailMinSignal * sumNoise))
    return false;
  for (double &s : sorted)
    s = std::abs(s - middle);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2), sorted.end());
  const double spread = std::max(1.4826 * sorted[sorted.size() / 2], sumNoise);
  // The bumps, and the arms between them.
  std::vector<char> arm(static_cast<std::size_t>(bins), 0);
  for (int b : used)
    arm[static_cast<std::size_t>(b)] = 1;
  for (int b : used)
    if (across[static_cast<std::size_t>(b)] > middle + TrailBumpNoise * spread)
      for (int k = std::max(0, b - TrailBumpMargin); k <= std::min(bins - 1, b + TrailBumpMargin); ++k)
        arm[static_cast<std::size_t>(k)] = 2;
  int arms = 0, gaps = 0;
  for (int b : used)
    if (arm[static_cast<std::size_t>(b)] == 1) {
      ++arms;
      if (across[static_cast<std::size_t>(b)] < 0.5 * middle)
        ++gaps;
    }
  if (arms < TrailMinArmLength || arms < TrailMinArms * static_cast<double>(used.size()) ||
      gaps > TrailMaxGaps * arms)
    return false;
  // It crosses the area: its light reaches both ends.
  for (int end = 0; end < 2; ++end) {
    int lit = 0;
    for (int i = 0; i < TrailEndBins; ++i) {
      const int b = used[end == 0 ? static_cast<std::size_t>(i) : used.size() - 1 - static_cast<std::size_t>(i)];
      lit += across[static_cast<std::size_t>(b)] >= 0.5 * middle ? 1 : 0;
    }
    if (lit < TrailEndBins / 2)
      return false;
  }

  // The profile measured on the arms alone.
  samples.clear();
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      const float v = at(x, y);
      if (IsValid(v) && std::abs(distance(x, y)) <= TrailFitBand && arm[static_cast<std::size_t>(binOf(x, y))] == 1)
        samples.push_back({x - cx, y - cy, static_cast<double>(v) - sky});
    }
  if (!fit())
    return false;
  const double sigma = std::abs(q[3]);
  if (!(sigma >= TrailMinSigma && sigma <= TrailMaxSigma && q[2] >= TrailMinHeight * noise))
    return false;
  // Straight: the light's centre across, segment by segment along the arms.
  {
    const double ct = std::cos(q[0]), st = std::sin(q[0]);
    const int segments = static_cast<int>(std::ceil(2 * half / TrailSegment)) + 1;
    std::vector<double> weight(static_cast<std::size_t>(segments), 0.0), moment(static_cast<std::size_t>(segments), 0.0);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      const TSample &s = samples[i];
      const double d = ct * s.X + st * s.Y - q[1];
      if (!keep[i] || std::abs(d) > 2.5 * sigma)
        continue;
      const double t = -st * s.X + ct * s.Y + half;
      const std::size_t k = static_cast<std::size_t>(std::clamp(static_cast<int>(t / TrailSegment), 0, segments - 1));
      const double v = std::max(s.V - q[4], 0.0);
      weight[k] += v;
      moment[k] += v * d;
    }
    for (std::size_t k = 0; k < weight.size(); ++k)
      if (weight[k] > 4 * q[2] * sigma && std::abs(moment[k] / weight[k]) > TrailMaxBend)
        return false;
  }
  // Back to the plane's coordinates.
  trail.Nx = std::cos(q[0]);
  trail.Ny = std::sin(q[0]);
  trail.Rho = q[1] + trail.Nx * cx + trail.Ny * cy;
  trail.Amp = q[2];
  trail.Sigma = sigma;
  return true;
}

namespace {

// The trail found across the search area sx0..sx1, sy0..sy1 (FindTrailAcross) and the
// pixels of the rectangle x0..x1, y0..y1 (both clamped into the plane) with it taken out:
// Found false and no pixels when there is none.
struct TTrailCorrection {
  bool Found = false;
  TTrail Trail;
  std::vector<std::pair<std::size_t, float>> Pixels;
};
TTrailCorrection TrailCorrections(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int sx0, int sx1,
                                  int sy0, int sy1, float noise) {
  TTrailCorrection out;
  if (!FindTrailAcross(p, w, h, sx0, sx1, sy0, sy1, noise, out.Trail))
    return out;
  out.Found = true;
  for (int y = std::max(0, y0); y <= std::min(h - 1, y1); ++y)
    for (int x = std::max(0, x0); x <= std::min(w - 1, x1); ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
      const double t = TrailAt(out.Trail, x, y);
      if (t != 0 && IsValid(p[i]))
        out.Pixels.emplace_back(i, static_cast<float>(static_cast<double>(p[i]) - t));
    }
  return out;
}

// Pixels of a plane changed for a while; they are put back when it ends, the last change
// first.
class TPlanePatch {
public:
  TPlanePatch() = default;
  void Set(Plane &p, std::size_t i, float v) {
    plane_ = &p;
    saved_.emplace_back(i, p[i]);
    p[i] = v;
  }
  ~TPlanePatch() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      (*plane_)[it->first] = it->second;
  }
  TPlanePatch(const TPlanePatch &) = delete;
  TPlanePatch &operator=(const TPlanePatch &) = delete;

private:
  Plane *plane_ = nullptr;
  std::vector<std::pair<std::size_t, float>> saved_;
};

// While it lives, the hits of a rectangle (and of the reach of the star box around it) are
// replaced (FindHits), so that neither the brightest-window search nor the profile fit takes
// one for a star, and on grey data a trail crossing that area is taken out first
// (TrailCorrections); the pixels are put back when it ends. Raw mosaic data is compared
// within its own colour (neighbours two apart).
class TSinglePixelPatch {
public:
  TSinglePixelPatch(int slot, int plane, int x0, int x1, int y0, int y1, float noise, bool rawMosaic) {
    if (!IsUsedSlot(slot) || plane < 1 || plane > 3)
      return;
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    Plane &p = img.Planes[static_cast<std::size_t>(plane)];
    const int w = img.Width, h = img.Height;
    if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
      return;
    const int ax0 = std::min(x0, x1) - StarBoxReach, ax1 = std::max(x0, x1) + StarBoxReach;
    const int ay0 = std::min(y0, y1) - StarBoxReach, ay1 = std::max(y0, y1) + StarBoxReach;
    if (!rawMosaic)
      for (const auto &[i, v] : TrailCorrections(p, w, h, ax0, ax1, ay0, ay1, ax0, ax1, ay0, ay1, noise).Pixels)
        patch_.Set(p, i, v);
    for (const THitPixel &hit : FindHits(p, w, h, ax0, ax1, ay0, ay1, rawMosaic ? 2 : 1, noise))
      patch_.Set(p, hit.Index, hit.Replacement);
  }
  TSinglePixelPatch(const TSinglePixelPatch &) = delete;
  TSinglePixelPatch &operator=(const TSinglePixelPatch &) = delete;

private:
  TPlanePatch patch_;
};

// The hits of the area x0..x1, y0..y1 of a plane replaced in patch as the point search
// replaces them (FindHits), judged against the noise of the area's own neighbour differences
// (step apart: raw mosaic data within its own colour).
void PassOverHits(Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step, TPlanePatch &patch) {
  if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return;
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, w - 1);
  y1 = std::min(y1, h - 1);
  const double areaNoise = AreaDifferenceNoise(p, w, x0, x1, y0, y1, step);
  if (areaNoise < 0)
    return;
  const float noise = std::max(static_cast<float>(areaNoise), 0.01f);
  for (const THitPixel &hit : FindHits(p, w, h, x0, x1, y0, y1, step, noise))
    patch.Set(p, hit.Index, hit.Replacement);
}

} // namespace

std::vector<std::size_t> FindHitPixels(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step,
                                       float noise) {
  std::vector<std::size_t> out;
  for (const THitPixel &hit : FindHits(p, w, h, x0, x1, y0, y1, step, noise))
    out.push_back(hit.Index);
  std::sort(out.begin(), out.end());
  return out;
}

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
  const TSinglePixelPatch patch(slot, plane, x0, x1, y0, y1, noise, rawMosaic);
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
    bool clipped = false;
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

// The parabola vertex of one line of scores through the minimum and its weight; weight 0
// when a neighbour was never scored.
void LineVertex(double c, double l, double r, double &offset, double &weight) {
  offset = 0;
  weight = 0;
  if (!(l < 0.9e18 && r < 0.9e18))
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
  int limit = UseSSE ? 80 : 65;
  limit = std::min(limit, searchRange);
  const int countX = std::max(std::min(limit, 3 * wA / 2), 3);
  const int countY = std::max(std::min(limit, 3 * hA / 2), 3);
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

  double r = intensityRatio;
  if (!(r > 0)) {
    TQuantileLevels levelsB, levelsA;
    RegionQuantiles(slotB, planeB, rb.Left - hx, rb.Right + hx, rb.Top - hy, rb.Bottom + hy, 1, 99.5f, levelsB);
    RegionQuantiles(slotA, planeA, ra.Left, ra.Right, ra.Top, ra.Bottom, 4, 98, levelsA);
    r = std::max(levelsB.HighLevel - levelsB.LowLevel, 0.001) / std::max(levelsA.HighLevel - levelsA.LowLevel, 0.001);
  }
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
  FindBlockShift(slotA, 2, slotB, 2, rectB, blockA, 100, rawMosaic, ratio, intensityRatio, point, quality);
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
  const TSinglePixelPatch patch(slot, BrightnessPlane(slot), cx, cx, cy, cy, noise, false);
  return MeasureStarSignal(slot, x, y);
}

} // namespace quenlith
