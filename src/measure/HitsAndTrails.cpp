#include "measure/HitsAndTrails.h"

#include "core/LeastSquares.h"
#include "core/NoData.h"
#include "core/Statistics.h"
#include "measure/BloomColumn.h"
#include "measure/StarFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace quenlith {

namespace {

// The index of pixel (x, y) in a plane w pixels wide.
std::size_t PixelIndex(int w, int x, int y) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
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

// The median of the valid pixels on the ring at Chebyshev distance r (every step-th pixel)
// around (x, y), which must lie inside the plane; no data when fewer than eight are valid.
float RingMedian(const Plane &p, int w, int x, int y, int r, int step) {
  float ring[64];
  int count = 0;
  for (int d = -r; d < r; d += step) {
    const float side[4] = {p[PixelIndex(w, x + d, y - r)], p[PixelIndex(w, x + r, y + d)],
                           p[PixelIndex(w, x - d, y + r)], p[PixelIndex(w, x - r, y - d)]};
    for (float n : side)
      if (IsValid(n) && count < 64)
        ring[count++] = n;
  }
  if (count < 8)
    return NoData;
  std::nth_element(ring, ring + count / 2, ring + count);
  return ring[count / 2];
}

// A hot pixel or a hit on a star, on its top or its slope, is no lone peak over the ring:
// its neighbours carry the star's wings. Yet it stands far above what the star's profile puts
// there. The logarithm of a smooth profile is, over a pixel's corner, its value there less
// the product of the two steps and its mixed second derivative: the pixel is its two direct
// neighbours on that corner times each other over the corner's diagonal pixel (all above the
// sky), times e^(+-d), the sign that of the corner's steps. The two corners on one side of the
// pixel give both signs, and their geometric mean the pixel itself, whatever the profile's
// width, elongation and slant (a profile that is the product of one along x and one along y,
// a round Gaussian sampled by the pixels or not, gives it at every corner). Only a peak
// sharper than that (a Moffat profile's top) stands above it, by a few percent at common
// widths and by 40 % at 1.5 px FWHM. A pixel standing above the mean of its two neighbours
// along both axes by more than three times the noise (a hit does, and so does a star's top),
// more than TopHitRatio times as high above the sky as the highest of the four sides gives
// and TopHitNoise times the noise above it, is a hit, where every corner's pixels stand
// TopHitCornerNoise times the noise above the sky (a fainter star's corners are too noisy to
// judge by; the single-pixel rule judges there). A clipped top is no such profile: the
// corners of its plateau stand far above what the slopes beside them give, so a pixel with
// two neighbours within ClippedTopSpread of its height is none. The hit takes the geometric
// mean of the four corners' values. Grey data only: a mosaic's colours are no such product.
constexpr double TopHitRatio = 1.5;
constexpr double TopHitNoise = 10.0;
constexpr double TopHitCornerNoise = 10.0;
bool IsHitOnStar(const Plane &p, int w, int h, int x, int y, float noise, float sky, float &value) {
  if (x < 1 || y < 1 || x >= w - 1 || y >= h - 1 || !IsValid(sky))
    return false;
  const auto at = [&](int xx, int yy) { return p[PixelIndex(w, xx, yy)]; };
  const float v = at(x, y);
  if (!IsValid(v))
    return false;
  const double bar = TopHitCornerNoise * static_cast<double>(noise);
  double corners[4]; // (-1, -1), (1, -1), (-1, 1), (1, 1)
  int n = 0;
  for (int sy = -1; sy <= 1; sy += 2)
    for (int sx = -1; sx <= 1; sx += 2) {
      const float a = at(x + sx, y), b = at(x, y + sy), c = at(x + sx, y + sy);
      if (!IsValid(a) || !IsValid(b) || !IsValid(c))
        return false;
      const double da = static_cast<double>(a) - sky, db = static_cast<double>(b) - sky,
                   dc = static_cast<double>(c) - sky;
      if (!(da > bar && db > bar && dc > bar))
        return false;
      corners[n++] = da * db / dc;
    }
  // The sides above, below, left and right.
  const double side = std::sqrt(std::max({corners[0] * corners[1], corners[2] * corners[3], corners[0] * corners[2],
                                          corners[1] * corners[3]}));
  const double height = static_cast<double>(v) - sky;
  if (!(height > TopHitRatio * side && height - side > TopHitNoise * static_cast<double>(noise)))
    return false;
  // On a clipped top.
  int level = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const float q = at(x + dx, y + dy);
      level += (dx != 0 || dy != 0) && std::abs(static_cast<double>(q) - v) <= ClippedTopSpread * height ? 1 : 0;
    }
  if (level >= ClippedTopMinPixels - 1)
    return false;
  value = static_cast<float>(static_cast<double>(sky) +
                             std::sqrt(std::sqrt(corners[0] * corners[1]) * std::sqrt(corners[2] * corners[3])));
  return true;
}

} // namespace

bool IsSinglePixelHit(const Plane &p, int w, int h, int x, int y, int step, float noise) {
  if (step < 1 || w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return false;
  if (x < 2 * step || y < 2 * step || x >= w - 2 * step || y >= h - 2 * step)
    return false;
  const auto at = [&](int xx, int yy) { return p[PixelIndex(w, xx, yy)]; };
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
  // Standing SinglePixelNoise times the noise above the ring and SinglePixelRatio times as
  // far as its brightest neighbour, a hit stands more than 10/3 of the noise above that
  // neighbour, whatever the ring: a peak that does not is none, and its ring is not sorted.
  if (static_cast<double>(v) - highest <= 3.0 * static_cast<double>(noise))
    return false;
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
// A short track at a slant can keep its brightest pixel when only its lesser ones are ridges:
// those carry so much of the top that it is no ridge along either axis, and it stays as a
// star of one pixel beside a fainter star. A pixel beside a ridge pixel, standing
// HitTopOverRidge times as high above the area's median, goes with the hit when it lies
// inside the track's line: two of its neighbours that carry HitTopPart of its height lie on
// opposite sides of it (HitTopOpposite: 135 degrees apart or more) and none across the line
// through them (HitTopAcross: at 66 degrees or more to it) carries HitTopSpill of its
// height (a track spills a few percent into the pixels beside it), and, its pixels that
// carry that part taken with it, no pixel around them that is no hit carries HitTopBorder of
// its height. A star's top has neighbours that carry its wings (a star of 1.2 px FWHM a
// quarter of its height); a sharp point of light has its brighter pixels in a square of two
// by two with its top, or in a blob two pixels wide, not on one line through it. Hits of
// like height lying together are left as the ridges find them.
constexpr double HitTopOverRidge = 2.0;
constexpr double HitTopPart = 0.25;
constexpr double HitTopBorder = 0.15;
constexpr double HitTopOpposite = -0.7;
constexpr double HitTopAcross = 0.4;
constexpr double HitTopSpill = 0.1;

// Whether (x, y) is a pixel of a hit narrower across than a star (above), standing out from
// the area's median areaSky; sky receives the median of the ring three steps out.
bool IsHitRidge(const Plane &p, int w, int h, int x, int y, int step, float noise, float areaSky, float &sky) {
  const int r = 3 * step;
  if (x < r || y < r || x >= w - r || y >= h - r)
    return false;
  const auto at = [&](int xx, int yy) { return p[PixelIndex(w, xx, yy)]; };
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

// A short track crossing the pixels at a slant steps from one pixel to the next through their
// sides: its brightest pixel has two neighbours carrying its charge on sides at right angles
// (one beside it, one above or below), while the pixel in the corner between those two, which
// the track passes by, holds next to nothing, and the neighbours on the other two sides only
// its spill. A star's light is spread alike along both axes, so that the corner between two
// bright sides carries their product over the top (a Gaussian of any width exactly so); a
// pixel is such a track's top when, its height and its neighbours' read above the median of
// the ring two out, both sides carry more than HitTopSpill of its height, the other two sides
// less, and the corner less than TrackCornerShare of what a star would put there, by four
// times the noise (the area's, or where more, that of the pixels around it). A round star of
// any width and place is never taken; a star drawn out along a diagonal is taken only where
// it is narrower across than 1.2 px FWHM and 1.5-2.5 times as long, at some places of its
// centre (a camera that sharp and that badly guided).
constexpr double TrackCornerShare = 0.5;

// Whether (x, y) is the top of a short track at a slant (above), standing out from the
// area's median areaSky; sky receives the median of the ring three steps out. Grey data
// only.
bool IsTrackCorner(const Plane &p, int w, int h, int x, int y, float noise, float areaSky, float &sky) {
  constexpr int r = 3;
  if (x < r || y < r || x >= w - r || y >= h - r)
    return false;
  const auto at = [&](int xx, int yy) { return p[PixelIndex(w, xx, yy)]; };
  const float v = at(x, y);
  if (!IsValid(v))
    return false;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if ((dx != 0 || dy != 0) && !(IsValid(at(x + dx, y + dy)) && at(x + dx, y + dy) < v))
        return false;
  const float base = RingMedian(p, w, x, y, 2, 1);
  if (!IsValid(base))
    return false;
  const double top = static_cast<double>(v) - base;
  if (!(top > SinglePixelNoise * noise) || !(top >= HitOfItsHeight * (static_cast<double>(v) - areaSky)))
    return false;
  const auto height = [&](int dx, int dy) { return static_cast<double>(at(x + dx, y + dy)) - base; };
  const double spill = HitTopSpill * top;
  const int sx = height(1, 0) > height(-1, 0) ? 1 : -1, sy = height(0, 1) > height(0, -1) ? 1 : -1;
  const double a = height(sx, 0), b = height(0, sy);
  if (!(a > spill && b > spill && height(-sx, 0) < spill && height(0, -sy) < spill))
    return false;
  // The noise there: on a bright star's wing or a nebula the pixels scatter by their own
  // light's noise beyond the area's. It is read from the second differences of the pixels
  // along the rings two and three out (sqrt 6 times the noise), which a wing's slope does not
  // move.
  std::vector<float> differences;
  differences.reserve(40);
  for (int d = 2; d <= 3; ++d) {
    const int n = 8 * d;
    const auto ring = [&](int k) {
      k = (k % n + n) % n;
      const int side = k / (2 * d), along = k % (2 * d);
      const int rx = side == 0 ? -d + along : side == 1 ? d : side == 2 ? d - along : -d;
      const int ry = side == 0 ? -d : side == 1 ? -d + along : side == 2 ? d : d - along;
      return at(x + rx, y + ry);
    };
    for (int k = 0; k < n; ++k) {
      const float before = ring(k - 1), here = ring(k), after = ring(k + 1);
      if (IsValid(before) && IsValid(here) && IsValid(after))
        differences.push_back(std::abs(before - 2 * here + after));
    }
  }
  const double local =
      std::max(static_cast<double>(noise), NeighbourDifferenceNoise(differences) * std::sqrt(2.0) / std::sqrt(6.0));
  if (!(height(sx, sy) < TrackCornerShare * a * b / top - StarWingNoiseMargin * local))
    return false;
  sky = RingMedian(p, w, x, y, r, 1);
  return IsValid(sky);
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
// A short track of more than TrackMinPixels pixels stepping across the pixels at a slant
// spreads less along, for its charge gathers in the pixels it crosses longest: from
// TrackShortMajorVariance along and TrackShortElongation times its spread across. A sharp
// star's top pixels are no longer than wide (a round star's three or four top pixels spread
// up to twice as much one way as the other).
constexpr float TrackNoise = 5.0f;
constexpr int TrackMinPixels = 3;
constexpr double TrackMinMajorVariance = 0.6;
constexpr double TrackShortMajorVariance = 0.4;
constexpr int TrackMaxPixels = 400;
constexpr float TrackMinPeak = 12.0f;
constexpr double TrackMinorVariance = 0.22;
constexpr double TrackElongation = 4.0;
constexpr double TrackShortElongation = 3.5;
constexpr double TrackEvenness = 4.0;
constexpr double TrackBin = 2.0;
constexpr double TrackPeakFalloff = 0.5;
constexpr double TrackCoreShare = 0.25;
constexpr double TrackLowCoreShare = 0.1;
// A cosmic ray deposits its charge unevenly: a track may carry a spike as sharp as a star's
// peak. Beyond the spike's neighbours such a track goes on along the line through the spike:
// at least TrackMinPixels pixels there carry half TrackSpikeShare of the spike's height, one
// of them the whole share, within TrackSpikeAcross (squared, weighted by their height) of that
// line. A sharp star has next to nothing there; a hit beside it is one or two pixels and
// their few percent of spill. One pixel along the track from a pixel, the track runs through
// the neighbours lying within 45 degrees of its direction (TrackStepAlong), not through the
// corner between them.
constexpr double TrackSpikeShare = 0.25;
constexpr double TrackSpikeAcross = 0.33;
constexpr double TrackStepAlong = 0.7;
// A track on a star's steep wing stands above the wing, not above the area's median: the
// tracks are looked for a second time on the pixels less the median of the pixels within
// TrackBackgroundReach of each (5 x 5), which a track one or two pixels wide does not move
// and which follows a star's wing.
constexpr int TrackBackgroundReach = 2;
constexpr double TrackAboveWing = 0.5;
// Above the median around it, a faint star's core is a round blob whose noisy top can lie as
// a short line: the pixels around such a piece still carry on average TrackRoundBorder of its
// height or more, where those around a track carry its spill and the noise.
constexpr double TrackRoundBorder = 0.15;

// The tops of short tracks beside the ridge pixel (rx, ry) (above), with the pixels of each
// that carry its part, added to tops; marked holds the hits found so far (ascending).
void TakeTrackTop(const Plane &p, int w, int h, int rx, int ry, int step, float noise, float areaSky,
                  const std::vector<std::size_t> &marked, std::vector<std::size_t> &tops) {
  const auto index = [w](int x, int y) { return PixelIndex(w, x, y); };
  const auto isMarked = [&](std::size_t i) { return std::binary_search(marked.begin(), marked.end(), i); };
  const double base = areaSky, ridge = static_cast<double>(p[index(rx, ry)]) - base;
  for (int dy = -step; dy <= step; dy += step)
    for (int dx = -step; dx <= step; dx += step) {
      const int x = rx + dx, y = ry + dy;
      if ((dx == 0 && dy == 0) || x < 2 * step || y < 2 * step || x >= w - 2 * step || y >= h - 2 * step)
        continue;
      const std::size_t i = index(x, y);
      const float v = p[i];
      const double height = static_cast<double>(v) - base;
      if (!IsValid(v) || isMarked(i) || !(height > SinglePixelNoise * noise) || !(height >= HitTopOverRidge * ridge))
        continue;
      // The top: the pixel and those beside it that carry its part, none that is no hit
      // brighter than it; its neighbours (hits or not) as offsets and shares of its height.
      std::vector<std::size_t> top{i};
      struct TSide {
        int X, Y;
        double Share;
      };
      std::array<TSide, 8> around{};
      int count = 0;
      bool highest = true;
      for (int ty = -step; ty <= step && highest; ty += step)
        for (int tx = -step; tx <= step; tx += step) {
          const std::size_t j = index(x + tx, y + ty);
          if ((tx == 0 && ty == 0) || !IsValid(p[j]))
            continue;
          if (!isMarked(j) && p[j] > v) {
            highest = false;
            break;
          }
          const double share = (static_cast<double>(p[j]) - base) / height;
          around[static_cast<std::size_t>(count++)] = {tx / step, ty / step, share};
          if (share >= HitTopPart && !isMarked(j))
            top.push_back(j);
        }
      // Two neighbours carrying its part on opposite sides give the line's direction (from
      // one to the other); none across it carries more than spill.
      bool between = false;
      for (int a = 0; a < count && !between; ++a)
        for (int b = a + 1; b < count && !between; ++b) {
          const TSide &sa = around[static_cast<std::size_t>(a)], &sb = around[static_cast<std::size_t>(b)];
          if (!(sa.Share >= HitTopPart && sb.Share >= HitTopPart &&
                sa.X * sb.X + sa.Y * sb.Y <= HitTopOpposite * std::hypot(sa.X, sa.Y) * std::hypot(sb.X, sb.Y)))
            continue;
          const int ux = sa.X - sb.X, uy = sa.Y - sb.Y;
          between = true;
          for (int c = 0; c < count; ++c) {
            const TSide &sc = around[static_cast<std::size_t>(c)];
            if (std::abs(sc.X * ux + sc.Y * uy) < HitTopAcross * std::hypot(sc.X, sc.Y) * std::hypot(ux, uy))
              between = between && sc.Share < HitTopSpill;
          }
        }
      if (!highest || !between)
        continue;
      std::sort(top.begin(), top.end());
      double border = -std::numeric_limits<double>::infinity();
      for (std::size_t t : top) {
        const int tx = static_cast<int>(t % static_cast<std::size_t>(w)),
                  ty = static_cast<int>(t / static_cast<std::size_t>(w));
        for (int ny = ty - step; ny <= ty + step; ny += step)
          for (int nx = tx - step; nx <= tx + step; nx += step) {
            if (nx < 0 || ny < 0 || nx >= w || ny >= h)
              continue;
            const std::size_t j = index(nx, ny);
            if (!std::binary_search(top.begin(), top.end(), j) && !isMarked(j) && IsValid(p[j]))
              border = std::max(border, static_cast<double>(p[j]) - base);
          }
      }
      if (border < HitTopBorder * height)
        tops.insert(tops.end(), top.begin(), top.end());
    }
}

// The median of a whole window of TrackBackgroundReach (all valid, no NaN): the first of its
// values that no more than half of the others lie below and more than half lie at or below,
// counted without a branch. Its value is the one a selection puts in the middle; of two zeros
// of either sign it may give the other.
// The values are counted four at a time: padded with NaN, which counts neither way.
constexpr int WholeWindow = (2 * TrackBackgroundReach + 1) * (2 * TrackBackgroundReach + 1);
constexpr int PaddedWindow = (WholeWindow + 3) / 4 * 4;
float MedianByRanks(const float (&values)[PaddedWindow]) {
  constexpr int Middle = WholeWindow / 2;
  for (int i = 0; i < WholeWindow; ++i) {
    const float v = values[i];
    int below = 0, upTo = 0;
    for (int j = 0; j < PaddedWindow; ++j) {
      below += values[j] < v ? 1 : 0;
      upTo += values[j] <= v ? 1 : 0;
    }
    if (below <= Middle && upTo > Middle)
      return v;
  }
  return values[Middle]; // not reached: some value is the middle one
}

// The pixels of the tracks of the area (x0..x1, y0..y1, inside the plane) with the pixels
// beside them, which carry their spill; sky is the area's median.
std::vector<std::size_t> FindTracks(const Plane &p, int w, int x0, int x1, int y0, int y1, float noise, float sky) {
  std::vector<std::size_t> out;
  const int aw = x1 - x0 + 1, ah = y1 - y0 + 1;
  if (aw < 3 || ah < 3)
    return out;
  const auto index = [w](int x, int y) { return PixelIndex(w, x, y); };
  const double bar = TrackNoise * static_cast<double>(noise);
  const auto local = [&](int x, int y) {
    return static_cast<std::size_t>(y - y0) * static_cast<std::size_t>(aw) + static_cast<std::size_t>(x - x0);
  };
  // The height of a pixel above what it is judged against: the area's median, or in the
  // second search the median around it (residual).
  std::vector<float> residual;
  const auto height = [&](int x, int y) {
    return residual.empty() ? static_cast<double>(p[index(x, y)]) - sky : static_cast<double>(residual[local(x, y)]);
  };
  std::vector<int> seen(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0);
  std::vector<int> core(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0);
  int generation = 0;
  std::vector<int> ring; // the marks of standsOut's pixels around a piece
  int ringMark = 0;
  std::vector<std::pair<int, int>> component, part, stack;
  // The pixels higher than level joined (eight neighbours) to (x, y) among those whose mark
  // is mark; each taken is marked mark + 1.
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
          if (nx < x0 || ny < y0 || nx > x1 || ny > y1 || marks[local(nx, ny)] != mark || !(height(nx, ny) > level))
            continue;
          marks[local(nx, ny)] = mark + 1;
          stack.emplace_back(nx, ny);
        }
    }
  };
  const auto inside = [&](int x, int y) { return x >= x0 && y >= y0 && x <= x1 && y <= y1; };
  const auto isTrack = [&](const std::vector<std::pair<int, int>> &component) {
    const int n = static_cast<int>(component.size());
    if (n < TrackMinPixels || n > TrackMaxPixels)
      return false;
    double sw = 0, sx = 0, sy = 0, peak = 0;
    for (const auto &[cx, cy] : component) {
      const double v = height(cx, cy);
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
      const double v = height(cx, cy);
      xx += v * (cx - mx) * (cx - mx);
      yy += v * (cy - my) * (cy - my);
      xy += v * (cx - mx) * (cy - my);
    }
    xx /= sw;
    yy /= sw;
    xy /= sw;
    const double mean = 0.5 * (xx + yy), root = std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
    const double major = mean + root, minor = mean - root;
    const bool longer = n > TrackMinPixels;
    if (!(minor < TrackMinorVariance &&
          major > (longer ? TrackShortElongation : TrackElongation) * std::max(minor, 1e-3) &&
          major >= (longer ? TrackShortMajorVariance : TrackMinMajorVariance)))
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
    const double ex = ux / un, ey = uy / un;
    double lo = 1e300, hi = -1e300;
    for (const auto &[cx, cy] : component) {
      const double t = (cx - mx) * ex + (cy - my) * ey;
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    }
    // Nor has it a compact peak: along its length the image beside each highest pixel of
    // its neighbourhood keeps more than TrackPeakFalloff of that pixel's height, as a star
    // (or a single hit) does not, unless the track goes on beyond that spike.
    const auto sample = [&](double sx, double sy) {
      const int ix = static_cast<int>(std::floor(sx)), iy = static_cast<int>(std::floor(sy));
      if (ix < x0 || iy < y0 || ix + 1 > x1 || iy + 1 > y1)
        return 0.0;
      const double fx = sx - ix, fy = sy - iy;
      return (1 - fx) * (1 - fy) * height(ix, iy) + fx * (1 - fy) * height(ix + 1, iy) +
             (1 - fx) * fy * height(ix, iy + 1) + fx * fy * height(ix + 1, iy + 1);
    };
    // The image one pixel along (dx, dy) from pixel (cx, cy): the interpolated value there,
    // or a neighbour on that side where it is higher.
    const auto beside = [&](int cx, int cy, double dx, double dy) {
      double v = sample(cx + dx, cy + dy);
      for (int ny = -1; ny <= 1; ++ny)
        for (int nx = -1; nx <= 1; ++nx)
          if ((nx != 0 || ny != 0) && nx * dx + ny * dy >= TrackStepAlong * std::hypot(nx, ny) &&
              inside(cx + nx, cy + ny))
            v = std::max(v, height(cx + nx, cy + ny));
      return v;
    };
    const auto goesOn = [&](int sx, int sy, double spike) {
      double rest = 0, across = 0, top = 0;
      int count = 0;
      for (const auto &[cx, cy] : component) {
        if (std::max(std::abs(cx - sx), std::abs(cy - sy)) < 2)
          continue;
        const double v = height(cx, cy), d = (cy - sy) * ex - (cx - sx) * ey;
        count += v >= 0.5 * TrackSpikeShare * spike ? 1 : 0;
        rest += v;
        across += v * d * d;
        top = std::max(top, v);
      }
      return count >= TrackMinPixels && rest > 0 && top >= TrackSpikeShare * spike && across < TrackSpikeAcross * rest;
    };
    for (const auto &[cx, cy] : component) {
      const double v = height(cx, cy);
      bool highest = true;
      for (int dy = -1; dy <= 1 && highest; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx != 0 || dy != 0) && inside(cx + dx, cy + dy) && height(cx + dx, cy + dy) > v) {
            highest = false;
            break;
          }
      if (highest && beside(cx, cy, ex, ey) < TrackPeakFalloff * v && beside(cx, cy, -ex, -ey) < TrackPeakFalloff * v &&
          !goesOn(cx, cy, v))
        return false;
    }
    const int bins = static_cast<int>(std::floor((hi - lo) / TrackBin)) + 1;
    std::vector<double> along(static_cast<std::size_t>(bins), 0.0);
    for (const auto &[cx, cy] : component) {
      const double t = (cx - mx) * ex + (cy - my) * ey;
      const int b = std::clamp(static_cast<int>(std::floor((t - lo) / TrackBin)), 0, bins - 1);
      along[static_cast<std::size_t>(b)] += height(cx, cy);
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
    return even;
  };
  const auto take = [&](const std::vector<std::pair<int, int>> &component) {
    for (const auto &[cx, cy] : component)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = cx + dx, ny = cy + dy;
          if (inside(nx, ny))
            out.push_back(index(nx, ny));
        }
  };
  // Above the median around it, a track's highest pixel (its brightest: of two top pixels of
  // like height the other may stand higher above the median around it) keeps TrackAboveWing
  // of its height above the area's median: the uneven top of a clipped star, a flat's
  // pattern on a bright star and the edges of a star's core stand above their surroundings
  // by a small part of their height. It is the highest pixel around (a clipped top or a
  // bloom column beside it is no wing), and it does not reach the area's edge: what crosses
  // the area (a trail) is no track on a star's wing.
  const auto standsOut = [&](const std::vector<std::pair<int, int>> &component) {
    if (residual.empty())
      return true;
    double best = -1;
    int bx = component.front().first, by = component.front().second;
    for (const auto &[cx, cy] : component) {
      if (cx == x0 || cy == y0 || cx == x1 || cy == y1)
        return false;
      best = std::max(best, height(cx, cy));
      if (p[index(cx, cy)] > p[index(bx, by)]) {
        bx = cx;
        by = cy;
      }
    }
    const float top = p[index(bx, by)];
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        if ((dx != 0 || dy != 0) && p[index(bx + dx, by + dy)] >= top)
          return false;
    if (!(height(bx, by) >= TrackAboveWing * (static_cast<double>(top) - sky)))
      return false;
    if (ring.empty())
      ring.assign(seen.size(), 0);
    ringMark += 2;
    for (const auto &[cx, cy] : component)
      ring[local(cx, cy)] = ringMark;
    double border = 0;
    int count = 0;
    for (const auto &[cx, cy] : component)
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const int nx = cx + dx, ny = cy + dy;
          if (!inside(nx, ny) || ring[local(nx, ny)] >= ringMark || !IsValid(p[index(nx, ny)]))
            continue;
          ring[local(nx, ny)] = ringMark + 1;
          border += height(nx, ny);
          ++count;
        }
    return count == 0 || border < TrackRoundBorder * best * count;
  };
  // The pixels whose height stands above the bar, in the order of the rows: where each
  // search starts a component.
  std::vector<std::size_t> aboveBar;
  const auto search = [&]() {
    std::fill(seen.begin(), seen.end(), 0);
    for (const std::size_t at : aboveBar) {
      const int x = x0 + static_cast<int>(at % static_cast<std::size_t>(aw));
      const int y = y0 + static_cast<int>(at / static_cast<std::size_t>(aw));
      if (seen[at] != 0)
        continue;
      flood(x, y, bar, seen, 0, component);
      if (isTrack(component) && standsOut(component)) {
        take(component);
        continue;
      }
      // A hit or track may hang together with a star's wings: its core, above
      // TrackCoreShare of the component's height, is judged alone; where that finds no
      // track, the core above TrackLowCoreShare (a track whose spike alone stands above
      // the first share).
      double peak = 0;
      for (const auto &[cx, cy] : component)
        peak = std::max(peak, height(cx, cy));
      if (!(peak >= TrackMinPeak * static_cast<double>(noise)))
        continue;
      for (const double share : {TrackCoreShare, TrackLowCoreShare}) {
        const double level = share * peak;
        if (!(level > bar))
          continue;
        generation += 2;
        for (const auto &[cx, cy] : component)
          core[local(cx, cy)] = generation;
        bool found = false;
        for (const auto &[cx, cy] : component)
          if (core[local(cx, cy)] == generation && height(cx, cy) > level) {
            flood(cx, cy, level, core, generation, part);
            if (isTrack(part) && standsOut(part)) {
              take(part);
              found = true;
            }
          }
        if (found)
          break;
      }
    }
  };
  // The heights above the median around each pixel that stands out of the area's median at
  // all (the others keep their height above it: below the bar, they join no track), read
  // for the second search in the same pass as the first search's starting pixels.
  std::vector<float> wing(static_cast<std::size_t>(aw) * static_cast<std::size_t>(ah), 0.0f);
  std::vector<std::size_t> aboveWing;
  std::vector<float> window;
  for (int y = y0; y <= y1; ++y) {
    const float *row = p.data() + index(x0, y);
    float *wingRow = wing.data() + local(x0, y);
    for (int x = x0; x <= x1; ++x) {
      const float v = row[x - x0];
      if (static_cast<double>(v) - sky > bar)
        aboveBar.push_back(local(x, y));
      float &r = wingRow[x - x0];
      r = -std::numeric_limits<float>::max();
      if (!IsValid(v))
        continue;
      r = static_cast<float>(static_cast<double>(v) - sky);
      if (!(r > bar))
        continue;
      // A whole window of valid pixels inside the area: its median by the ranks (the first
      // pixel that as many lie below as above); a median of zero, which either zero may
      // give, as the selection below gives it.
      float median = 0;
      bool ranked = false;
      if (x - TrackBackgroundReach >= x0 && x + TrackBackgroundReach <= x1 && y - TrackBackgroundReach >= y0 &&
          y + TrackBackgroundReach <= y1) {
        float square[PaddedWindow];
        std::fill(square + WholeWindow, square + PaddedWindow, std::numeric_limits<float>::quiet_NaN());
        bool valid = true;
        for (int dy = 0; dy < 2 * TrackBackgroundReach + 1; ++dy) {
          const float *from = p.data() + index(x - TrackBackgroundReach, y - TrackBackgroundReach + dy);
          for (int dx = 0; dx < 2 * TrackBackgroundReach + 1; ++dx) {
            square[dy * (2 * TrackBackgroundReach + 1) + dx] = from[dx];
            valid = valid && IsValid(from[dx]);
          }
        }
        if (valid) {
          median = MedianByRanks(square);
          ranked = median != 0;
        }
      }
      if (!ranked) {
        window.clear();
        for (int yy = std::max(y0, y - TrackBackgroundReach); yy <= std::min(y1, y + TrackBackgroundReach); ++yy)
          for (int xx = std::max(x0, x - TrackBackgroundReach); xx <= std::min(x1, x + TrackBackgroundReach); ++xx)
            if (IsValid(p[index(xx, yy)]))
              window.push_back(p[index(xx, yy)]);
        std::nth_element(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(window.size() / 2),
                         window.end());
        median = window[window.size() / 2];
      }
      r = v - median;
      if (static_cast<double>(r) > bar)
        aboveWing.push_back(local(x, y));
    }
  }
  search();
  // Again above the median around each pixel.
  residual = std::move(wing);
  aboveBar = std::move(aboveWing);
  search();
  return out;
}

// The hits of the rectangle (clamped into the plane), found on the untouched data: the
// single-pixel hits, the pixels of hits narrower across than a star and the tracks, each
// with the value it is replaced by while the search runs. A single-pixel hit takes the
// median of its eight neighbours, one on a star what the star's profile through them puts
// there; the pixels of a wider hit or a track become no data.
// Where only part of the rectangle's verdict is read, the single pixels and ridges are
// judged within judged alone (the area's median, bloom columns and tracks still come from
// the whole rectangle): a ridge marks its neighbours, so those within one step outside the
// judged part may be missing.
struct THitPixel {
  std::size_t Index;
  float Replacement;
  bool OnStar = false; // a single pixel on a star, replaced by what the star's profile puts there
};
struct TJudgedPart {
  int X0 = std::numeric_limits<int>::min(), X1 = std::numeric_limits<int>::max();
  int Y0 = std::numeric_limits<int>::min(), Y1 = std::numeric_limits<int>::max();
};
// known: the area's levels where a search of the same pixels read them already.
std::vector<THitPixel> FindHits(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step, float noise,
                                const TJudgedPart &judged = {}, const TAreaLevels *known = nullptr) {
  std::vector<THitPixel> out;
  if (step < 1 || w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return out;
  const int ax = std::max(0, std::min(x0, x1)), bx = std::min(w - 1, std::max(x0, x1));
  const int ay = std::max(0, std::min(y0, y1)), by = std::min(h - 1, std::max(y0, y1));
  if (ax > bx || ay > by)
    return out;
  const auto index = [w](int x, int y) { return PixelIndex(w, x, y); };
  // The area's median, and the levels the bloom search judges by, selected once.
  float areaSky = NoData;
  TAreaLevels levels;
  if (known != nullptr && known->Valid) {
    levels = *known;
    areaSky = static_cast<float>(levels.Sky);
  } else {
    // Each value is written where the next valid one goes, without a branch.
    std::vector<float> values(static_cast<std::size_t>(bx - ax + 1) * static_cast<std::size_t>(by - ay + 1));
    std::size_t n = 0;
    for (int y = ay; y <= by; ++y) {
      const float *row = p.data() + index(0, y);
      for (int x = ax; x <= bx; ++x) {
        values[n] = row[x];
        n += IsValid(row[x]) ? 1 : 0;
      }
    }
    values.resize(n);
    if (values.empty())
      return out;
    levels = AreaLevels(values);
    areaSky = levels.Valid ? static_cast<float>(levels.Sky)
                           : SelectOrderStatistic(values.data(), values.size(), values.size() / 2);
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
  std::vector<char> singlesOnStar;
  struct TRidge {
    int X, Y;
    float Sky;
  };
  std::vector<TRidge> ridges, corners;
  // A bloom column (grey data) is no hit and no track, and a track takes no pixel beside it:
  // those carry the star's wings across the column.
  int mx0 = ax, mx1 = bx, my0 = ay, my1 = by;
  const std::vector<char> bloom =
      step == 1 ? BloomMask({p.data(), w, h, w}, mx0, mx1, my0, my1, noise, 1, levels) : std::vector<char>{};
  const auto inBloom = [&](int x, int y, char part) {
    return !bloom.empty() && bloom[static_cast<std::size_t>(y - ay) * static_cast<std::size_t>(bx - ax + 1) +
                                   static_cast<std::size_t>(x - ax)] >= part;
  };
  // What either rule asks first, read without a call: a single-pixel hit stands above all
  // its neighbours, by more than three times the noise; a ridge stands above both neighbours
  // along an axis and SinglePixelNoise times the noise above the pixels beyond them. A pixel
  // that does neither (most of them) is neither.
  // Row by row the pixels inside the plane's margin are asked both at once, without a
  // branch (most pixels stand above a neighbour or two by chance), and only those that may be
  // either go on to the rules.
  const double singleBar = 3.0 * static_cast<double>(noise);
  const double ridgeBar = SinglePixelNoise * noise;
  const std::ptrdiff_t across = step, down = static_cast<std::ptrdiff_t>(step) * w;
  const int cx0 = std::max({ax, judged.X0, 2 * step}), cx1 = std::min({bx, judged.X1, w - 2 * step - 1});
  const int cy0 = std::max({ay, judged.Y0, 2 * step}), cy1 = std::min({by, judged.Y1, h - 2 * step - 1});
  std::vector<char> mayBe(static_cast<std::size_t>(std::max(cx1 - cx0 + 1, 0)));
  // Raw mosaic data searched a pixel apart shows the colour pattern's rows and columns as
  // ridges beside every top, and a pixel of one colour with the next colour beside and below
  // it as a track's corner: no top is judged there, and no corner taken. Its colours are no
  // product of a profile along x and one along y: no hit on a star's top is judged there.
  int mosaicShown = -1; // not yet asked
  const auto showsMosaic = [&]() {
    if (mosaicShown < 0) {
      const int reach = std::max(bx - ax, by - ay) / 2;
      mosaicShown = step == 1 && AreaShowsMosaicPattern(p, w, h, (ax + bx) / 2, (ay + by) / 2, reach) ? 1 : 0;
    }
    return mosaicShown == 1;
  };
  for (int y = cy0; y <= cy1; ++y) {
    const float *row = p.data() + index(0, y);
    for (int x = cx0; x <= cx1; ++x) {
      const float *c = row + x;
      const float v = *c;
      const float l = c[-across], r = c[across], u = c[-down], d = c[down];
      const float ll = c[-2 * across], rr = c[2 * across], uu = c[-2 * down], dd = c[2 * down];
      const bool peakX = IsValid(l) & IsValid(r) & (v > l) & (v > r);
      const bool peakY = IsValid(u) & IsValid(d) & (v > u) & (v > d);
      const bool singleX = static_cast<double>(v) - std::max(r, l) > singleBar;
      const bool singleY = static_cast<double>(v) - std::max(d, u) > singleBar;
      const bool ridgeX =
          IsValid(rr) & IsValid(ll) & (static_cast<double>(v) - 0.5 * (static_cast<double>(rr) + ll) > ridgeBar);
      const bool ridgeY =
          IsValid(dd) & IsValid(uu) & (static_cast<double>(v) - 0.5 * (static_cast<double>(dd) + uu) > ridgeBar);
      const bool standsUp = IsValid(l) & IsValid(r) & IsValid(u) & IsValid(d) &
                          (2.0 * static_cast<double>(v) - l - r > 2.0 * singleBar) &
                          (2.0 * static_cast<double>(v) - u - d > 2.0 * singleBar);
      mayBe[static_cast<std::size_t>(x - cx0)] =
          static_cast<char>(IsValid(v) & ((peakX & singleX & peakY & singleY) | (peakX & ridgeX) | (peakY & ridgeY))) |
          static_cast<char>((IsValid(v) & standsUp & (step == 1)) << 1);
    }
    for (int x = cx0; x <= cx1; ++x) {
      float sky = NoData;
      const char may = mayBe[static_cast<std::size_t>(x - cx0)];
      if (!may || inBloom(x, y, BloomMaskPixel))
        continue;
      // A single pixel on a star is judged first: standing out of the star's profile, it may
      // look like a ridge across, whose neighbours (the star's) would go with it. A track
      // through it takes it (below).
      if (float top = 0; (may & 2) && IsHitOnStar(p, w, h, x, y, noise, areaSky, top) && !showsMosaic()) {
        singles.push_back(index(x, y));
        singleValues.push_back(top);
        singlesOnStar.push_back(1);
        continue;
      }
      if (!(may & 1))
        continue;
      if (IsSinglePixelHit(p, w, h, x, y, step, noise)) {
        const float v = p[index(x, y)], m = neighbourMedian(x, y);
        if (static_cast<double>(v) - m >= HitOfItsHeight * (static_cast<double>(v) - areaSky)) {
          singles.push_back(index(x, y));
          singleValues.push_back(m);
          singlesOnStar.push_back(0);
        }
      } else if (IsHitRidge(p, w, h, x, y, step, noise, areaSky, sky)) {
        ridges.push_back({x, y, sky});
      } else if (step == 1 && IsTrackCorner(p, w, h, x, y, noise, areaSky, sky)) {
        corners.push_back({x, y, sky});
      }
    }
  }
  for (std::size_t k = 0; k < singles.size(); ++k)
    out.push_back({singles[k], singleValues[k], singlesOnStar[k] != 0});
  std::vector<std::size_t> tracks =
      step == 1 ? FindTracks(p, w, ax, bx, ay, by, noise, areaSky) : std::vector<std::size_t>{};
  std::erase_if(tracks, [&](std::size_t i) {
    return inBloom(static_cast<int>(i % static_cast<std::size_t>(w)), static_cast<int>(i / static_cast<std::size_t>(w)),
                   BloomMaskBeside);
  });
  if (!corners.empty() && !showsMosaic())
    ridges.insert(ridges.end(), corners.begin(), corners.end());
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
  if (!ridges.empty() && !showsMosaic()) {
    std::vector<std::size_t> tops;
    for (const TRidge &r : ridges)
      TakeTrackTop(p, w, h, r.X, r.Y, step, noise, areaSky, marked, tops);
    if (!tops.empty()) {
      marked.insert(marked.end(), tops.begin(), tops.end());
      std::sort(marked.begin(), marked.end());
      marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
    }
  }
  for (std::size_t i : marked) {
    const auto single = std::find(singles.begin(), singles.end(), i);
    if (single == singles.end())
      out.push_back({i, NoData});
    else if (THitPixel &onStar = out[static_cast<std::size_t>(single - singles.begin())]; onStar.OnStar)
      onStar = {i, NoData}; // on a track, or beside a wider hit
  }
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
// The profile's fit: a step that keeps the cost is taken, a singular system is no trail.
constexpr TDampedFitRules TrailFitRules{.Rounds = 30, .Attempts = 8, .AcceptEqual = true};
// Taken out within TrailReach sigmas of the line (beyond, it is below 1e-7 of its height).
constexpr double TrailReach = 5.7;

// The trail's light at pixel (x, y): nothing beyond TrailReach sigmas of its line.
double TrailAt(const TTrail &trail, int x, int y) {
  const double d = (trail.Nx * x + trail.Ny * y - trail.Rho) / trail.Sigma;
  return std::abs(d) > TrailReach ? 0.0 : trail.Amp * std::exp(-0.5 * d * d);
}

// The area a trail is sought in (clamped into the plane): its pixels, a bloom column's read as
// no data (a bloom column is no trail); the median of its valid pixels (the sky) and the
// noise. The line's offset is measured from the area's centre (Cx, Cy); along it the area
// spans Half px each way, cut into Bins bins of one px.
struct TTrailArea {
  const Plane *P = nullptr;
  int W = 0, X0 = 0, X1 = 0, Y0 = 0, Y1 = 0;
  std::vector<char> Bloom;
  double Sky = 0;
  float Noise = 0;
  double Cx = 0, Cy = 0, Half = 0;
  int Bins = 0;
  float At(int x, int y) const {
    if (!Bloom.empty() && Bloom[static_cast<std::size_t>(y - Y0) * static_cast<std::size_t>(X1 - X0 + 1) +
                                static_cast<std::size_t>(x - X0)] != 0)
      return NoData;
    return (*P)[PixelIndex(W, x, y)];
  }
};

// The line and the profile across it: direction theta (of its normal), offset rho from the
// area's centre, height, sigma, level.
using TTrailParams = std::array<double, 5>;

// The area x0..x1, y0..y1 of the plane read for the search (noise <= 0: from its neighbour
// differences). False when it is smaller than TrailMinArea on a side, holds too few valid
// pixels or shows no noise.
// whole: the levels of all the area's valid pixels, where they were read.
bool ReadTrailArea(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, float noise, TTrailArea &area,
                   TAreaLevels *whole = nullptr) {
  if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return false;
  x0 = std::max(0, x0);
  y0 = std::max(0, y0);
  x1 = std::min(w - 1, x1);
  y1 = std::min(h - 1, y1);
  if (x1 - x0 + 1 < TrailMinArea || y1 - y0 + 1 < TrailMinArea)
    return false;
  int mx0 = x0, mx1 = x1, my0 = y0, my1 = y1;
  area.P = &p;
  area.W = w;
  area.X0 = x0;
  area.X1 = x1;
  area.Y0 = y0;
  area.Y1 = y1;
  // The area's valid pixels: the median selected once for the bloom search and the sky, and
  // again without the blooms' pixels where there are any.
  std::vector<float> values;
  values.reserve(static_cast<std::size_t>(x1 - x0 + 1) * static_cast<std::size_t>(y1 - y0 + 1));
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x)
      if (IsValid(p[PixelIndex(w, x, y)]))
        values.push_back(p[PixelIndex(w, x, y)]);
  const TAreaLevels levels = AreaLevels(values);
  if (whole != nullptr)
    *whole = levels;
  area.Bloom = BloomMask({p.data(), w, h, w}, mx0, mx1, my0, my1, noise, 0, levels);
  if (!area.Bloom.empty()) {
    values.clear();
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x)
        if (IsValid(area.At(x, y)))
          values.push_back(area.At(x, y));
  }
  if (values.size() < static_cast<std::size_t>(TrailMinArea * TrailMinArea))
    return false;
  area.Sky = area.Bloom.empty() ? levels.Sky : SelectOrderStatistic(values.data(), values.size(), values.size() / 2);
  // The neighbours' differences only where no noise is given.
  const bool measureNoise = !(noise > 0);
  std::vector<float> differences;
  if (measureNoise)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x < x1; ++x)
        if (IsValid(area.At(x, y)) && IsValid(area.At(x + 1, y)))
          differences.push_back(std::abs(area.At(x + 1, y) - area.At(x, y)));
  if (measureNoise)
    noise = static_cast<float>(NeighbourDifferenceNoise(differences));
  if (!(noise > 0))
    return false;
  area.Noise = noise;
  area.Cx = 0.5 * (x0 + x1);
  area.Cy = 0.5 * (y0 + y1);
  area.Half = std::hypot(x1 - x0, y1 - y0) / 2 + 1;
  area.Bins = static_cast<int>(std::ceil(2 * area.Half)) + 1;
  return true;
}

// Pixel (x, y)'s distance from the line q, and the bin of its place along it.
double DistanceFromLine(const TTrailArea &a, const TTrailParams &q, int x, int y) {
  return std::cos(q[0]) * (x - a.Cx) + std::sin(q[0]) * (y - a.Cy) - q[1];
}
int BinAlongLine(const TTrailArea &a, const TTrailParams &q, int x, int y) {
  const double along = -std::sin(q[0]) * (x - a.Cx) + std::cos(q[0]) * (y - a.Cy);
  return std::clamp(static_cast<int>(std::floor(along + a.Half)), 0, a.Bins - 1);
}

// std::lround of a value well inside the range of long long, without the library's call
// (the vote rounds an offset for every pixel and direction): the fraction left by truncation
// is exact, and half of one rounds away from zero.
long long RoundHalfAway(double r) {
  const long long t = static_cast<long long>(r);
  const double f = r - static_cast<double>(t);
  return t + (f >= 0.5 ? 1 : f <= -0.5 ? -1 : 0);
}

// The vote: each pixel above the bar votes for the lines through it by its height above the
// sky, capped at the upper quartile of those heights (a star's core counts no more than the
// trail's crest). The best line starts q (its height the cap, sigma 1.2, level 0). False when
// too few pixels stand above the bar, or so many (two fifths of the area) that it is no sky.
bool VoteForLine(const TTrailArea &a, TTrailParams &q) {
  std::vector<std::pair<int, int>> above;
  std::vector<float> heights;
  for (int y = a.Y0; y <= a.Y1; ++y)
    for (int x = a.X0; x <= a.X1; ++x)
      if (static_cast<double>(a.At(x, y)) > a.Sky + TrailNoise * a.Noise) {
        above.emplace_back(x, y);
        heights.push_back(static_cast<float>(static_cast<double>(a.At(x, y)) - a.Sky));
      }
  const std::size_t areaPixels = static_cast<std::size_t>(a.X1 - a.X0 + 1) * static_cast<std::size_t>(a.Y1 - a.Y0 + 1);
  if (above.size() < static_cast<std::size_t>(TrailMinVotes) || 5 * above.size() > 2 * areaPixels)
    return false;
  std::vector<float> order = heights;
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(3 * order.size() / 4), order.end());
  const float cap = order[3 * order.size() / 4];
  const int angles = static_cast<int>(std::lround(180.0 / TrailAngleStep));
  const int reach = 2 * (static_cast<int>(std::ceil(std::hypot(a.X1 - a.X0, a.Y1 - a.Y0) / 2)) + 1);
  const int offsets = 2 * reach + 1;
  std::vector<double> votes(static_cast<std::size_t>(offsets));
  std::vector<double> cosines(static_cast<std::size_t>(angles)), sines(static_cast<std::size_t>(angles));
  for (int k = 0; k < angles; ++k) {
    const double theta = k * TrailAngleStep * std::numbers::pi / 180.0;
    cosines[static_cast<std::size_t>(k)] = std::cos(theta);
    sines[static_cast<std::size_t>(k)] = std::sin(theta);
  }
  // Direction by direction, so that its row of offsets stays at hand; each line's votes add
  // up in the pixels' order all the same.
  std::vector<double> dx(above.size()), dy(above.size()), weights(above.size());
  for (std::size_t i = 0; i < above.size(); ++i) {
    dx[i] = above[i].first - a.Cx;
    dy[i] = above[i].second - a.Cy;
    weights[i] = std::min(heights[i], cap);
  }
  // The first line of the most votes, directions in order and offsets in order within each
  // (where std::max_element over all of them would find it; the votes are sums of finite
  // weights): only one direction's row of votes is kept at a time.
  // Neighbouring pixels often vote for the same offset: a run of them adds up in a register
  // before it is written back, each offset's votes still added in the pixels' order. The
  // weights are positive, so that a row's most is the most any offset held as its run was
  // written back (an offset's sum only grows), and the offsets no pixel voted for hold none.
  // Only the offsets voted for are cleared for the next direction.
  double highest = -1;
  int bestAngle = 0, bestOffset = 0;
  double *row = votes.data();
  std::vector<int> voted(above.size());
  for (int k = 0; k < angles; ++k) {
    const double c = cosines[static_cast<std::size_t>(k)], sn = sines[static_cast<std::size_t>(k)];
    double rowMost = 0, run = 0;
    int at = -1;
    for (std::size_t i = 0; i < above.size(); ++i) {
      const double rho = c * dx[i] + sn * dy[i];
      const int o = std::clamp(static_cast<int>(RoundHalfAway(2 * rho)) + reach, 0, offsets - 1);
      voted[i] = o;
      if (o != at) {
        if (at >= 0) {
          row[at] = run;
          rowMost = std::max(rowMost, run);
        }
        at = o;
        run = row[o];
      }
      run += weights[i];
    }
    if (at >= 0) {
      row[at] = run;
      rowMost = std::max(rowMost, run);
    }
    // Its first place only where it beats the best.
    if (rowMost > highest) {
      highest = rowMost;
      bestAngle = k;
      bestOffset = static_cast<int>(std::find(row, row + offsets, rowMost) - row);
    }
    for (const int o : voted)
      row[o] = 0;
  }
  q = {static_cast<double>(bestAngle) * TrailAngleStep * std::numbers::pi / 180.0,
       0.5 * static_cast<double>(bestOffset - reach), cap, 1.2, 0.0};
  return true;
}

// A quick look at the voted line before any fit (most areas hold a star and no trail): along
// it the mean light within TrailQuickBand px of it, per px of length, must stand
// TrailQuickNoise times the noise above the sky on the median, over at least two arms' length.
bool QuickLookAlongLine(const TTrailArea &a, const TTrailParams &q) {
  const double ct = std::cos(q[0]), st = std::sin(q[0]);
  std::vector<double> sums(static_cast<std::size_t>(a.Bins), 0.0);
  std::vector<int> numbers(static_cast<std::size_t>(a.Bins), 0);
  for (int y = a.Y0; y <= a.Y1; ++y)
    for (int x = a.X0; x <= a.X1; ++x) {
      const float v = a.At(x, y);
      if (!IsValid(v) || std::abs(ct * (x - a.Cx) + st * (y - a.Cy) - q[1]) > TrailQuickBand)
        continue;
      const int b = std::clamp(static_cast<int>(-st * (x - a.Cx) + ct * (y - a.Cy) + a.Half), 0, a.Bins - 1);
      sums[static_cast<std::size_t>(b)] += static_cast<double>(v) - a.Sky;
      ++numbers[static_cast<std::size_t>(b)];
    }
  std::vector<double> means;
  for (int b = 0; b < a.Bins; ++b)
    if (numbers[static_cast<std::size_t>(b)] > 0)
      means.push_back(sums[static_cast<std::size_t>(b)] / numbers[static_cast<std::size_t>(b)]);
  if (static_cast<int>(means.size()) < 2 * TrailMinArmLength)
    return false;
  std::nth_element(means.begin(), means.begin() + static_cast<std::ptrdiff_t>(means.size() / 2), means.end());
  return means[means.size() / 2] >= TrailQuickNoise * static_cast<double>(a.Noise);
}

// Whether no line at all can pass the quick look, read before the vote (an area holding one
// star and a few noise peaks, as most do): a place along a line whose mean stands
// TrailQuickNoise times the noise above the sky holds a pixel that high (within a millionth,
// for the sums' rounding), and the look asks at least half of its places, at least
// TrailMinArmLength of them, to stand so. Of such pixels those within R of the brightest
// give any line at most floor(2 R) + 2 places; the others must then supply the rest within
// TrailQuickBand of one line, which three of them cannot where every three of them span a
// triangle wider than the band (its lowest height above it).
bool NoLinePassesQuickLook(const TTrailArea &a) {
  const double bar = TrailQuickNoise * static_cast<double>(a.Noise) * (1 - 1e-6);
  std::vector<std::pair<int, int>> high;
  double top = -1;
  std::size_t brightest = 0;
  for (int y = a.Y0; y <= a.Y1; ++y)
    for (int x = a.X0; x <= a.X1; ++x) {
      const float v = a.At(x, y);
      const double u = static_cast<double>(v) - a.Sky;
      if (!IsValid(v) || !(u >= bar))
        continue;
      if (u > top) {
        top = u;
        brightest = high.size();
      }
      high.emplace_back(x, y);
      if (high.size() > 200)
        return false; // too many to judge so
    }
  const std::size_t n = high.size(), needed = static_cast<std::size_t>(TrailMinArmLength);
  if (n < needed)
    return true;
  // The others by their squared distance from the brightest, farthest last.
  const auto [bx, by] = high[brightest];
  std::vector<std::pair<int, int>> byDistance(n);
  for (std::size_t i = 0; i < n; ++i) {
    const int dx = high[i].first - bx, dy = high[i].second - by;
    byDistance[i] = {dx * dx + dy * dy, static_cast<int>(i)};
  }
  std::sort(byDistance.begin(), byDistance.end());
  // Whether every three of the pixels from rank first on span a triangle wider than the band.
  const auto noThreeInABand = [&](std::size_t first) {
    for (std::size_t i = first; i < n; ++i)
      for (std::size_t j = i + 1; j < n; ++j)
        for (std::size_t k = j + 1; k < n; ++k) {
          const auto &p = high[static_cast<std::size_t>(byDistance[i].second)];
          const auto &q = high[static_cast<std::size_t>(byDistance[j].second)];
          const auto &r = high[static_cast<std::size_t>(byDistance[k].second)];
          const double ux = q.first - p.first, uy = q.second - p.second, vx = r.first - p.first,
                       vy = r.second - p.second, wx = r.first - q.first, wy = r.second - q.second;
          const double twiceArea = std::abs(ux * vy - uy * vx);
          const double longest = std::sqrt(std::max({ux * ux + uy * uy, vx * vx + vy * vy, wx * wx + wy * wy}));
          if (!(twiceArea > (2 * TrailQuickBand + 1e-6) * longest))
            return false;
        }
    return true;
  };
  // R the distance of the first `within` pixels (all of them at the same distance or nearer).
  for (std::size_t within = n; within >= 1; --within) {
    if (within < n && byDistance[within].first == byDistance[within - 1].first)
      continue;
    const int places = static_cast<int>(std::floor(2 * std::sqrt(static_cast<double>(byDistance[within - 1].first)))) + 2;
    const std::size_t rest = n - within;
    if (places >= static_cast<int>(needed))
      continue;
    const std::size_t wanted = needed - static_cast<std::size_t>(places);
    if (rest < wanted || (wanted >= 3 && rest <= 12 && noThreeInABand(within)))
      return true;
  }
  return false;
}

// A pixel the profile is fitted to: its place from the area's centre and its height above the sky.
struct TTrailSample {
  double X, Y, V;
};

// The valid pixels within TrailFitBand px of the line q; with arms, only those in an arm's bin.
std::vector<TTrailSample> SamplesNearLine(const TTrailArea &a, const TTrailParams &q, const std::vector<char> &arms) {
  std::vector<TTrailSample> samples;
  for (int y = a.Y0; y <= a.Y1; ++y)
    for (int x = a.X0; x <= a.X1; ++x) {
      const float v = a.At(x, y);
      if (IsValid(v) && std::abs(DistanceFromLine(a, q, x, y)) <= TrailFitBand &&
          (arms.empty() || arms[static_cast<std::size_t>(BinAlongLine(a, q, x, y))] == 1))
        samples.push_back({x - a.Cx, y - a.Cy, static_cast<double>(v) - a.Sky});
    }
  return samples;
}

double TrailResidual(const TTrailParams &q, const TTrailSample &s) {
  const double d = std::cos(q[0]) * s.X + std::sin(q[0]) * s.Y - q[1];
  return s.V - (q[4] + q[2] * std::exp(-0.5 * d * d / (q[3] * q[3])));
}

// The profile across the line fitted to the samples marked in keep (DampedLeastSquares).
bool FitKeptSamples(const std::vector<TTrailSample> &samples, const std::vector<char> &keep, TTrailParams &q) {
  const auto normal = [&](const TTrailParams &r, std::array<double, 25> &a, std::array<double, 5> &g) {
    const double ct = std::cos(r[0]), st = std::sin(r[0]);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (!keep[i])
        continue;
      const TTrailSample &s = samples[i];
      const double d = ct * s.X + st * s.Y - r[1], s2 = r[3] * r[3];
      const double e = std::exp(-0.5 * d * d / s2), model = r[4] + r[2] * e;
      const double j[5] = {-r[2] * e * d / s2 * (-st * s.X + ct * s.Y), r[2] * e * d / s2, e,
                           r[2] * e * d * d / (s2 * r[3]), 1.0};
      for (std::size_t u = 0; u < 5; ++u) {
        g[u] += j[u] * (s.V - model);
        for (std::size_t v = 0; v < 5; ++v)
          a[u * 5 + v] += j[u] * j[v];
      }
    }
  };
  const auto cost = [&](const TTrailParams &r) {
    double c = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
      if (keep[i]) {
        const double e = TrailResidual(r, samples[i]);
        c += e * e;
      }
    return c;
  };
  const auto bound = [](TTrailParams &t) { t[3] = std::clamp(t[3], 0.2, 20.0); };
  const auto settled = [](const std::array<double, 5> &, double, double) { return false; };
  double final = 0;
  return DampedLeastSquares(q, TrailFitRules, normal, cost, bound, settled, final);
}

// The profile across fitted to all samples, then once more without those far off the fit
// (other stars, hits, the star on the line): more than five times the residuals' spread (at
// least half the noise) -> keep. False with fewer than 40 samples or when a fit fails.
bool FitTrailProfile(const std::vector<TTrailSample> &samples, float noise, TTrailParams &q, std::vector<char> &keep) {
  keep.assign(samples.size(), 1);
  if (samples.size() < 40 || !FitKeptSamples(samples, keep, q))
    return false;
  std::vector<float> residuals;
  for (const TTrailSample &s : samples)
    residuals.push_back(static_cast<float>(std::abs(TrailResidual(q, s))));
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(residuals.size() / 2),
                   residuals.end());
  const double bar = 5 * 1.4826 * std::max(static_cast<double>(residuals[residuals.size() / 2]), 0.5 * noise);
  for (std::size_t i = 0; i < samples.size(); ++i)
    keep[i] = std::abs(TrailResidual(q, samples[i])) <= bar ? 1 : 0;
  return FitKeptSamples(samples, keep, q);
}

// The arms of the line q: its height per px of length (the profile's least-squares height on
// the pixels within 2.5 sigmas of it) bin by bin, bins that stand out as bumps (stars, hits on
// the line) set aside with their margins. arm gets 1 for an arm's bin, 2 for a bump's, 0 for a
// bin with too little of the line (its ends in the area's corners). False when the line is too
// faint on the median, its arms too short or gappy, or its light does not reach both ends.
bool FindArms(const TTrailArea &a, const TTrailParams &q, std::vector<char> &arm) {
  const std::size_t bins = static_cast<std::size_t>(a.Bins);
  std::vector<double> bandSum(bins, 0.0), bandWeight(bins, 0.0);
  const double band = std::clamp(2.5 * std::abs(q[3]), 1.5, TrailBand);
  for (int y = a.Y0; y <= a.Y1; ++y)
    for (int x = a.X0; x <= a.X1; ++x) {
      const float v = a.At(x, y);
      const double d = DistanceFromLine(a, q, x, y);
      if (!IsValid(v) || std::abs(d) > band)
        continue;
      const std::size_t b = static_cast<std::size_t>(BinAlongLine(a, q, x, y));
      const double e = std::exp(-0.5 * d * d / (q[3] * q[3]));
      bandSum[b] += (static_cast<double>(v) - a.Sky - q[4]) * e;
      bandWeight[b] += e * e;
    }
  std::vector<int> used;
  std::vector<double> across(bins, 0.0), weights;
  for (int b = 0; b < a.Bins; ++b)
    if (bandWeight[static_cast<std::size_t>(b)] >= 0.5) {
      used.push_back(b);
      across[static_cast<std::size_t>(b)] =
          bandSum[static_cast<std::size_t>(b)] / bandWeight[static_cast<std::size_t>(b)];
      weights.push_back(bandWeight[static_cast<std::size_t>(b)]);
    }
  if (static_cast<int>(used.size()) < 2 * TrailMinArmLength)
    return false;
  std::nth_element(weights.begin(), weights.begin() + static_cast<std::ptrdiff_t>(weights.size() / 2), weights.end());
  const double sumNoise = static_cast<double>(a.Noise) / std::sqrt(weights[weights.size() / 2]);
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
  arm.assign(bins, 0);
  for (int b : used)
    arm[static_cast<std::size_t>(b)] = 1;
  for (int b : used)
    if (across[static_cast<std::size_t>(b)] > middle + TrailBumpNoise * spread)
      for (int k = std::max(0, b - TrailBumpMargin); k <= std::min(a.Bins - 1, b + TrailBumpMargin); ++k)
        arm[static_cast<std::size_t>(k)] = 2;
  int arms = 0, gaps = 0;
  for (int b : used)
    if (arm[static_cast<std::size_t>(b)] == 1) {
      ++arms;
      if (across[static_cast<std::size_t>(b)] < 0.5 * middle)
        ++gaps;
    }
  if (arms < TrailMinArmLength || arms < TrailMinArms * static_cast<double>(used.size()) || gaps > TrailMaxGaps * arms)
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
  return true;
}

// Straight: the light's centre across the line q (of the kept samples within 2.5 sigma of
// it), segment by segment of TrailSegment px along the arms, lies within TrailMaxBend px of it
// wherever a segment holds light enough to tell.
bool IsStraightLine(const TTrailArea &a, const std::vector<TTrailSample> &samples, const std::vector<char> &keep,
                    const TTrailParams &q, double sigma) {
  const double ct = std::cos(q[0]), st = std::sin(q[0]);
  const int segments = static_cast<int>(std::ceil(2 * a.Half / TrailSegment)) + 1;
  std::vector<double> weight(static_cast<std::size_t>(segments), 0.0), moment(static_cast<std::size_t>(segments), 0.0);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const TTrailSample &s = samples[i];
    const double d = ct * s.X + st * s.Y - q[1];
    if (!keep[i] || std::abs(d) > 2.5 * sigma)
      continue;
    const double t = -st * s.X + ct * s.Y + a.Half;
    const std::size_t k = static_cast<std::size_t>(std::clamp(static_cast<int>(t / TrailSegment), 0, segments - 1));
    const double v = std::max(s.V - q[4], 0.0);
    weight[k] += v;
    moment[k] += v * d;
  }
  for (std::size_t k = 0; k < weight.size(); ++k)
    if (weight[k] > 4 * q[2] * sigma && std::abs(moment[k] / weight[k]) > TrailMaxBend)
      return false;
  return true;
}

// FindTrailAcross, handing on the levels of the area's pixels where it read them (whole).
bool FindTrailReading(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, float noise, TTrail &trail,
                      TAreaLevels *whole) {
  TTrailArea area;
  TTrailParams q{};
  if (!ReadTrailArea(p, w, h, x0, x1, y0, y1, noise, area, whole) || NoLinePassesQuickLook(area) ||
      !VoteForLine(area, q) ||
      !QuickLookAlongLine(area, q))
    return false;
  // The voted line refined on every pixel near it, then the profile measured on its arms alone.
  std::vector<char> keep, arms;
  if (!FitTrailProfile(SamplesNearLine(area, q, arms), area.Noise, q, keep) || !FindArms(area, q, arms))
    return false;
  const std::vector<TTrailSample> samples = SamplesNearLine(area, q, arms);
  if (!FitTrailProfile(samples, area.Noise, q, keep))
    return false;
  const double sigma = std::abs(q[3]);
  if (!(sigma >= TrailMinSigma && sigma <= TrailMaxSigma && q[2] >= TrailMinHeight * area.Noise) ||
      !IsStraightLine(area, samples, keep, q, sigma))
    return false;
  // Back to the plane's coordinates.
  trail.Nx = std::cos(q[0]);
  trail.Ny = std::sin(q[0]);
  trail.Rho = q[1] + trail.Nx * area.Cx + trail.Ny * area.Cy;
  trail.Amp = q[2];
  trail.Sigma = sigma;
  return true;
}

// TrailCorrections, handing on the levels of the search area's pixels where they were read.
TTrailCorrection TrailCorrectionsReading(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int sx0,
                                         int sx1, int sy0, int sy1, float noise, TAreaLevels *whole) {
  TTrailCorrection out;
  if (!FindTrailReading(p, w, h, sx0, sx1, sy0, sy1, noise, out.Trail, whole))
    return out;
  out.Found = true;
  for (int y = std::max(0, y0); y <= std::min(h - 1, y1); ++y)
    for (int x = std::max(0, x0); x <= std::min(w - 1, x1); ++x) {
      const std::size_t i = PixelIndex(w, x, y);
      const double t = TrailAt(out.Trail, x, y);
      if (t != 0 && IsValid(p[i]))
        out.Pixels.emplace_back(i, static_cast<float>(static_cast<double>(p[i]) - t));
    }
  return out;
}

} // namespace

bool FindTrailAcross(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, float noise, TTrail &trail) {
  return FindTrailReading(p, w, h, x0, x1, y0, y1, noise, trail, nullptr);
}

TTrailCorrection TrailCorrections(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int sx0, int sx1,
                                  int sy0, int sy1, float noise) {
  return TrailCorrectionsReading(p, w, h, x0, x1, y0, y1, sx0, sx1, sy0, sy1, noise, nullptr);
}

THitTrackTrailPatch::THitTrackTrailPatch(int slot, int plane, int x0, int x1, int y0, int y1, float noise,
                                         bool rawMosaic) {
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3)
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  const int w = img.Width, h = img.Height;
  if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return;
  const int ax0 = std::min(x0, x1) - StarBoxReach, ax1 = std::max(x0, x1) + StarBoxReach;
  const int ay0 = std::min(y0, y1) - StarBoxReach, ay1 = std::max(y0, y1) + StarBoxReach;
  // Where no trail changed a pixel, the hit search reads the area's levels the trail search
  // read from the same pixels.
  TAreaLevels whole;
  bool changed = false;
  if (!rawMosaic) {
    const TTrailCorrection trail =
        TrailCorrectionsReading(p, w, h, ax0, ax1, ay0, ay1, ax0, ax1, ay0, ay1, noise, &whole);
    for (const auto &[i, v] : trail.Pixels)
      patch_.Set(p, i, v);
    changed = !trail.Pixels.empty();
  }
  for (const THitPixel &hit : FindHits(p, w, h, ax0, ax1, ay0, ay1, rawMosaic ? 2 : 1, noise, {},
                                       rawMosaic || changed ? nullptr : &whole))
    patch_.Set(p, hit.Index, hit.Replacement);
}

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

std::vector<std::size_t> FindHitPixels(const Plane &p, int w, int h, int x0, int x1, int y0, int y1, int step,
                                       float noise) {
  std::vector<std::size_t> out;
  for (const THitPixel &hit : FindHits(p, w, h, x0, x1, y0, y1, step, noise))
    out.push_back(hit.Index);
  std::sort(out.begin(), out.end());
  return out;
}

void PassOverBoxHits(int slot, TLockedpart &box, int step) {
  const int plane = std::clamp(box.MeasurePlane, 1, std::clamp(box.PlaneCount, 1, 3));
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const Plane &p = img.Planes[static_cast<std::size_t>(plane)];
  const int w = img.Width, h = img.Height;
  if (w < 1 || h < 1 || p.size() < static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
    return;
  // The area the point search judges around a point (the reach of its star box), and the
  // noise of its neighbour differences.
  const int x0 = std::max(box.BoxX + 15 - StarBoxReach, 0), x1 = std::min(box.BoxX + 15 + StarBoxReach, w - 1);
  const int y0 = std::max(box.BoxY + 15 - StarBoxReach, 0), y1 = std::min(box.BoxY + 15 + StarBoxReach, h - 1);
  const double areaNoise = AreaDifferenceNoise(p, w, x0, x1, y0, y1, step);
  if (areaNoise < 0)
    return;
  const double noise = std::max(areaNoise, 0.01);
  // Only the hits inside the box are passed over, and whether each is alone reads the hits
  // one step around it: the single pixels and ridges are judged within two steps of the box
  // (a ridge there marks its neighbours within one), the same hits there as a search of the
  // whole area finds.
  std::vector<std::size_t> hits;
  std::vector<std::pair<std::size_t, float>> onStar; // single pixels on a star, and their replacements
  const TJudgedPart judged{box.BoxX - 2 * step, box.BoxX + StarBoxSize - 1 + 2 * step, box.BoxY - 2 * step,
                           box.BoxY + StarBoxSize - 1 + 2 * step};
  for (const THitPixel &hit : FindHits(p, w, h, x0, x1, y0, y1, step, static_cast<float>(noise), judged)) {
    hits.push_back(hit.Index);
    if (hit.OnStar)
      onStar.emplace_back(hit.Index, hit.Replacement);
  }
  std::sort(hits.begin(), hits.end());
  if (hits.empty())
    return;
  const auto isHit = [&](std::size_t i) { return std::binary_search(hits.begin(), hits.end(), i); };
  for (const std::size_t i : hits) {
    const int x = static_cast<int>(i % static_cast<std::size_t>(w)),
              y = static_cast<int>(i / static_cast<std::size_t>(w));
    const int bx = x - box.BoxX, by = y - box.BoxY;
    if (bx < 0 || by < 0 || bx >= StarBoxSize || by >= StarBoxSize)
      continue;
    // A lone hit takes the median of its eight neighbours (one on a star what the star's
    // profile puts there); a hit of more pixels is left out.
    float around[8];
    int n = 0;
    bool lone = true;
    for (int dy = -step; dy <= step && lone; dy += step)
      for (int dx = -step; dx <= step; dx += step) {
        const int nx = x + dx, ny = y + dy;
        if (dx == 0 && dy == 0)
          continue;
        if (nx < 0 || ny < 0 || nx >= w || ny >= h) {
          lone = false;
          break;
        }
        const std::size_t j = PixelIndex(w, nx, ny);
        if (isHit(j) || !IsValid(p[j])) {
          lone = false;
          break;
        }
        around[n++] = p[j];
      }
    const auto star = std::find_if(onStar.begin(), onStar.end(), [i](const auto &h) { return h.first == i; });
    if (lone && n == 8 && star != onStar.end()) {
      box.At(plane, bx, by) = star->second; // on a star: what its profile puts there
    } else if (lone && n == 8) {
      std::sort(around, around + 8);
      box.At(plane, bx, by) = 0.5f * (around[3] + around[4]);
    } else {
      box.At(plane, bx, by) = NoData;
    }
  }
  StarBoxMinMax(box);
}

} // namespace quenlith
