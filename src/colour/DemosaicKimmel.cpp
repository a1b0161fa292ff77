// The modified Kimmel passes: directional green with an artefact map, the colours from
// weighted colour differences, and the refinement of the marked pixels level by level.
#include "colour/DemosaicPasses.h"
#include "core/RowParallel.h"
#include "measure/MosaicPattern.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <thread>
#include <vector>

namespace quenlith {

namespace {

bool Stopped(const std::atomic<bool> *stop) {
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

std::size_t At(int x, int y, int w) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

bool PlanesReady(const TDemosaicPlanes &p) {
  return p.Mosaic != nullptr && p.Red != nullptr && p.Green != nullptr && p.Blue != nullptr && p.Width >= 5 &&
         p.Height >= 5;
}

bool WorkerValid(int threadIndex, int threadCount) {
  return threadCount >= 1 && threadIndex >= 0 && threadIndex < threadCount;
}

// round() of a level, clamped to 0..12 first (a NaN counts as 12).
std::uint8_t Level(float a) {
  if (!(a <= 12.0f))
    return 12;
  return static_cast<std::uint8_t>(std::nearbyint(std::max(a, 0.0f)));
}

// round((dh + dv) / (eps 7000)) within 0..3.
int Squarings(double dh, double dv, float eps) {
  const double q = (dh + dv) / (static_cast<double>(eps) * 7000.0);
  if (!(q >= 0))
    return 0;
  return static_cast<int>(std::nearbyint(std::min(q, 3.0)));
}

double SquaredTimes(double v, int k) {
  for (int i = 0; i < k; ++i)
    v *= v;
  return v;
}

// Spread (mean of squares minus square of mean) of the colour-difference signal at the
// offsets -reach .. reach of a line through the pixel: at an even offset the colour value
// minus the mean of its two green neighbours, at an odd one the mean of the two colour
// neighbours minus the green. colour(j) and green(j) read the line at offset j.
template <class Colour, class Green> float Spread(int reach, const Colour &colour, const Green &green) {
  float sum = 0, squares = 0;
  for (int j = -reach; j <= reach; ++j) {
    const float v = (j & 1) == 0 ? colour(j) - (green(j - 1) + green(j + 1)) / 2.0f
                                 : (colour(j - 1) + colour(j + 1)) / 2.0f - green(j);
    sum += v;
    squares += v * v;
  }
  const float n = static_cast<float>(2 * reach + 1);
  const float mean = sum / n;
  return squares / n - mean * mean;
}

// The spreads along the row (sh) and the column (sv): five positions, or thirteen when the
// two are close against the level and the pixel lies 7 or more from every edge.
template <class Colour, class Green>
void Spreads(int x, int y, int w, int h, float level, float eps, const Colour &colour, const Green &green, float &sh,
             float &sv) {
  const auto row = [&](int reach) {
    return Spread(
        reach, [&](int j) { return colour(x + j, y, j); }, [&](int j) { return green(x + j, y, j); });
  };
  const auto column = [&](int reach) {
    return Spread(
        reach, [&](int j) { return colour(x, y + j, j); }, [&](int j) { return green(x, y + j, j); });
  };
  sh = row(2);
  sv = column(2);
  if (std::fabs(sh - sv) / level < eps * eps * 80000.0f && y >= 7 && y <= h - 8 && x > 6 && x < w - 7) {
    sh = row(6);
    sv = column(6);
  }
}

// G + sum w d / sum w over four samples (colour c[i], green g[i], d = c - g) with
// w = 1 / a[i], a[i] = (gc - g[i])^2 + 0.1 + s, where s is s01 for samples 0, 1 and s23 for
// 2 and 3. With the common denominator the weights cost one division; in double neither the
// squares nor the products of three of them can overflow for any float input.
inline float WeightedDifference(float gc, const float c[4], const float g[4], double s01, double s23) {
  double a[4], d[4];
  for (int i = 0; i < 4; ++i) {
    const double dg = static_cast<double>(gc) - g[i];
    a[i] = dg * dg + 0.1 + (i < 2 ? s01 : s23);
    d[i] = static_cast<double>(c[i]) - g[i];
  }
  const double p01 = a[0] * a[1], p23 = a[2] * a[3];
  const double q[4] = {a[1] * p23, a[0] * p23, p01 * a[3], p01 * a[2]};
  return static_cast<float>(gc + (d[0] * q[0] + d[1] * q[1] + d[2] * q[2] + d[3] * q[3]) / (q[0] + q[1] + q[2] + q[3]));
}

// The pair disagreement: of the colour values (pass 4) or of the differences to green.
inline double PairSpread(const float c[4], const float g[4], int i, bool fromValues) {
  const double d = fromValues ? static_cast<double>(c[i]) - c[i + 1]
                              : (static_cast<double>(c[i]) - g[i]) - (static_cast<double>(c[i + 1]) - g[i + 1]);
  return d * d;
}

struct TKimmelView {
  const TDemosaicPlanes &P;
  int W, H;
  float G(int x, int y) const { return P.Green[At(x, y, W)]; }
  float M(int x, int y) const { return P.Mosaic[At(x, y, W)]; }
  float *Plane(int colour) const { return colour == 0 ? P.Red : P.Blue; }
};

// The estimate of a colour at (x, y) from four samples at the offsets dx[i], dy[i] of the
// colour plane; samples 0, 1 and 2, 3 are the pairs.
inline float FourSampleEstimate(const TKimmelView &v, int x, int y, const float *colour, const int dx[4],
                                const int dy[4], bool pairsFromValues) {
  const std::size_t centre = At(x, y, v.W);
  float c[4], g[4];
  for (int i = 0; i < 4; ++i) {
    const std::ptrdiff_t o = static_cast<std::ptrdiff_t>(dy[i]) * v.W + dx[i];
    c[i] = colour[static_cast<std::ptrdiff_t>(centre) + o];
    g[i] = v.P.Green[static_cast<std::ptrdiff_t>(centre) + o];
  }
  return WeightedDifference(v.P.Green[centre], c, g, PairSpread(c, g, 0, pairsFromValues),
                            PairSpread(c, g, 2, pairsFromValues));
}

// Pass 2 at a non-green pixel: the other colour from the diagonals (x - 1, y - 1), (x + 1,
// y + 1) and (x + 1, y - 1), (x - 1, y + 1).
inline float DiagonalEstimate(const TKimmelView &v, int x, int y, const float *colour, bool pairsFromValues) {
  static constexpr int dx[4] = {-1, 1, 1, -1}, dy[4] = {-1, 1, -1, 1};
  return FourSampleEstimate(v, x, y, colour, dx, dy, pairsFromValues);
}

// Pass 3 at a green pixel: a colour from up, down, left, right.
inline float CrossEstimate(const TKimmelView &v, int x, int y, const float *colour, bool pairsFromValues) {
  static constexpr int dx[4] = {0, 0, -1, 1}, dy[4] = {-1, 1, 0, 0};
  return FourSampleEstimate(v, x, y, colour, dx, dy, pairsFromValues);
}

// The cross estimate at a green pixel from given samples up, down, left and right.
inline float CrossFromSamples(const TKimmelView &v, int x, int y, const float c[4]) {
  const std::size_t centre = At(x, y, v.W);
  const float *g = v.P.Green;
  const float gs[4] = {g[centre - static_cast<std::size_t>(v.W)], g[centre + static_cast<std::size_t>(v.W)],
                       g[centre - 1], g[centre + 1]};
  return WeightedDifference(g[centre], c, gs, PairSpread(c, gs, 0, true), PairSpread(c, gs, 2, true));
}

// The first column >= from whose pixel in row y is not green.
int FirstNonGreen(const TDemosaicPattern &pattern, int y, int from) {
  return pattern.CodeAt(from, y) == GreenCode ? from + 1 : from;
}

// Pass 1 at one non-green pixel; returns its level.
std::uint8_t KimmelGreenAt(const TKimmelView &v, int x, int y, const TKimmelConstants &k) {
  const int w = v.W, h = v.H;
  const auto G = [&](int dx, int dy) { return v.G(x + dx, y + dy); };
  const auto d = [](float a, float b) { return std::fabs(a - b); };
  float dh = 2.0f * d(G(-1, 0), G(1, 0)) + d(G(-2, -1), G(0, -1)) + d(G(-2, 1), G(0, 1)) + d(G(0, -1), G(2, -1)) +
             d(G(0, 1), G(2, 1)) + d(G(-1, -2), G(1, -2)) + d(G(-1, 2), G(1, 2)) + 0.001f;
  if (x < 3)
    dh *= 1.125f;
  else
    dh += d(G(-1, 0), v.M(x - 3, y));
  if (x < w - 3)
    dh += d(G(1, 0), v.M(x + 3, y));
  else
    dh *= 1.1111f;
  float dv = 2.0f * d(G(0, -1), G(0, 1)) + d(G(-1, -2), G(-1, 0)) + d(G(1, -2), G(1, 0)) + d(G(-2, -1), G(-2, 1)) +
             d(G(2, -1), G(2, 1)) + d(G(-1, 0), G(-1, 2)) + d(G(1, 0), G(1, 2)) + 0.001f;
  if (y < 3)
    dv *= 1.125f;
  else
    dv += d(G(0, -1), v.M(x, y - 3));
  if (y < h - 3)
    dv += d(G(0, 1), v.M(x, y + 3));
  else
    dv *= 1.1111f;
  const int squarings = Squarings(dh, dv, k.Eps);
  const double sh = SquaredTimes(dh, squarings), sv = SquaredTimes(dv, squarings);
  double wv = 0.1 / (sv + 0.1), wh = 0.1 / (sh + 0.1);
  if (!(wv + wh > 0))
    wv = wh = 1;
  const float n4 = G(0, -1), w4 = G(-1, 0), e4 = G(1, 0), s4 = G(0, 1);
  float &g = v.P.Green[At(x, y, w)];
  g = static_cast<float>((wv * (static_cast<double>(n4) + s4) + wh * (static_cast<double>(w4) + e4)) /
                         (2.0 * (wv + wh)));
  const float ring = d(n4, w4) + d(n4, e4) + d(n4, s4) + d(w4, e4) + d(w4, s4) + d(e4, s4);
  const float a = std::min(
      static_cast<float>(ring / (std::fabs(sh - sv) + static_cast<double>(k.Eps) * 700.0)) * 1.67f + 1.5f, 12.0f);
  std::uint8_t level = Level(a);
  if (a > 3 && y >= 7 && y <= h - 8 && x > 6 && x < w - 7) {
    // The colour-difference signal along each line: the mosaic, with the two greens beside
    // the pixel taken from the green plane.
    const auto colour = [&](int px, int py, int) { return v.M(px, py); };
    const auto green = [&](int px, int py, int j) { return j == 1 || j == -1 ? v.G(px, py) : v.M(px, py); };
    float spreadH = 0, spreadV = 0;
    Spreads(x, y, w, h, static_cast<float>(level), k.Eps, colour, green, spreadH, spreadV);
    g = spreadV >= spreadH ? (w4 + e4) / 2.0f : (n4 + s4) / 2.0f;
    const float a2 = std::min(static_cast<float>(std::fabs((n4 + w4 + e4 + s4) / 4.0f - g) /
                                                 (std::fabs(sh - sv) + static_cast<double>(k.Eps) * 300.0)) *
                                      20.0f +
                                  2.5f,
                              12.0f);
    level = Level(a2);
  }
  return level;
}

// A worker of the green step takes this many rows and moves along them in steps of this many
// columns before it tells the rows below: few hand-overs, so that a worker the system puts
// aside for a while holds the others up rarely.
constexpr int GreenBandRows = 32;
constexpr int GreenStep = 512;

// The refinement's green step in place over rows 3 .. h - 4 and columns [0, colEnd), as one
// sweep in row order would do it. A pixel reads the new values of the row above up to one
// column to its right (its diagonal neighbours), of the rows 2, 4 and 6 above in its own
// column and of its own row to its left, and the values from before the step everywhere else:
// the row below from one column to its left on and the rows 2 .. 6 below in its column. So
// the rows run on every core as a wavefront: every row stays at least two columns behind the
// row above it until that row is finished. A worker takes the next band of rows and moves
// them along together (row r of the band two columns behind row r - 1), its first row once
// the last row of the band above is two columns ahead. Every pixel reads what it read in row
// order, and the result does not depend on the workers.
template <class RowFn>
void RefineGreenWavefront(int h, int colEnd, int level, const std::uint8_t *rowFlags,
                          std::vector<std::atomic<int>> &progress, const RowFn &row) {
  const int first = 3, last = h - 4;
  if (last < first || colEnd <= 0)
    return;
  for (int y = first; y <= last; ++y)
    progress[static_cast<std::size_t>(y)].store(0, std::memory_order_relaxed);
  const int bands = (last - first + GreenBandRows) / GreenBandRows;
  std::atomic<int> next{0};
  ParallelRows(0, std::min(ParallelWorkerCount(), bands), [&](int, int) {
    // Bands are taken in order and a worker finishes its band before it takes another, so the
    // band it waits for is always being worked on.
    for (int b = next.fetch_add(1); b < bands; b = next.fetch_add(1)) {
      const int y0 = first + b * GreenBandRows, y1 = std::min(last + 1, y0 + GreenBandRows);
      int done[GreenBandRows] = {};
      for (int k = 1;; ++k) {
        const long long reach = static_cast<long long>(k) * GreenStep;
        if (y0 > first) {
          const std::atomic<int> &above = progress[static_cast<std::size_t>(y0 - 1)];
          const int need = static_cast<int>(std::min<long long>(colEnd, reach + 2));
          for (int spins = 0; above.load(std::memory_order_acquire) < need; ++spins)
            if (spins > 1024)
              std::this_thread::yield();
            else
              _mm_pause();
        }
        bool finished = true;
        for (int y = y0; y < y1; ++y) {
          int &d = done[y - y0];
          const int target = static_cast<int>(std::clamp<long long>(reach - 2LL * (y - y0), 0, colEnd));
          if (target > d) {
            if (rowFlags[y] >= level)
              row(y, d, target);
            d = target;
          }
          finished = finished && d == colEnd;
        }
        progress[static_cast<std::size_t>(y1 - 1)].store(done[y1 - 1 - y0], std::memory_order_release);
        if (finished)
          break;
      }
    }
  });
}

} // namespace

TKimmelConstants TKimmelConstants::From(float noise, float minValue, float maxValue) {
  TKimmelConstants k;
  k.Eps = std::max(0.01f * noise, 0.01f);
  if (!(k.Eps <= 1e30f))
    k.Eps = 0.01f;
  k.C = 0.1f * (maxValue - minValue);
  return k;
}

void KimmelGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TKimmelConstants &kimmel,
                     const TKimmelFlags &flags, int threadIndex, int threadCount, const std::atomic<bool> *stop) {
  if (!PlanesReady(planes) || !WorkerValid(threadIndex, threadCount) || flags.RowFlags == nullptr ||
      flags.PixelFlags == nullptr)
    return;
  const TKimmelView v{planes, planes.Width, planes.Height};
  const int w = v.W, h = v.H;
  for (int y = threadIndex + 2; y <= h - 3 && !Stopped(stop); y += threadCount) {
    std::uint8_t rowLevel = 0;
    int x = FirstNonGreen(pattern, y, 2);
    for (; x < w - 2; x += 2) {
      const std::uint8_t level = KimmelGreenAt(v, x, y, kimmel);
      flags.PixelFlags[At(x, y, w)] = level;
      flags.PixelFlags[At(x + 1, y, w)] = level;
      rowLevel = std::max(rowLevel, level);
    }
    flags.RowFlags[y] = rowLevel;
    // The last non-green pixel of the row, which the loop leaves out.
    if (x <= w - 1)
      planes.Green[At(x, y, w)] = (v.M(x - 1, y) + v.M(x, y - 1) + v.M(x, y + 1)) / 3.0f;
  }
}

void KimmelOppositeColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex,
                              int threadCount, const std::atomic<bool> *stop) {
  if (!PlanesReady(planes) || !WorkerValid(threadIndex, threadCount))
    return;
  const TKimmelView v{planes, planes.Width, planes.Height};
  for (int y = threadIndex + 2; y <= v.H - 3 && !Stopped(stop); y += threadCount)
    for (int x = FirstNonGreen(pattern, y, 2); x <= v.W - 3; x += 2) {
      // At a blue pixel red, at a red one blue; the diagonals hold that colour in the mosaic.
      const int other = pattern.CodeAt(x, y) == 0 ? 2 : 0;
      v.Plane(other)[At(x, y, v.W)] = DiagonalEstimate(v, x, y, planes.Mosaic, false);
    }
}

void KimmelGreenPixelColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex,
                                int threadCount, const std::atomic<bool> *stop) {
  if (!PlanesReady(planes) || !WorkerValid(threadIndex, threadCount))
    return;
  const TKimmelView v{planes, planes.Width, planes.Height};
  for (int y = threadIndex + 2; y <= v.H - 3 && !Stopped(stop); y += threadCount) {
    const int first = pattern.CodeAt(2, y) == GreenCode ? 2 : 3;
    for (int x = first; x <= v.W - 3; x += 2)
      for (int colour : {0, 2}) {
        float *plane = v.Plane(colour);
        plane[At(x, y, v.W)] = CrossEstimate(v, x, y, plane, false);
      }
  }
}

int KimmelRefine(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TKimmelConstants &kimmel,
                 const TKimmelFlags &flags, const std::atomic<bool> *stop) {
  if (!PlanesReady(planes) || flags.RowFlags == nullptr || flags.PixelFlags == nullptr)
    return 0;
  const TKimmelView v{planes, planes.Width, planes.Height};
  const int w = v.W, h = v.H;
  int levels = 0;
  for (int y = 2; y <= h - 3; ++y)
    levels = std::max(levels, static_cast<int>(flags.RowFlags[y]));
  levels = std::min(levels, 7);
  const float eps = kimmel.Eps, c = kimmel.C;
  const auto flag = [&](int x, int y) { return flags.PixelFlags[At(x, y, w)]; };
  // The new values of one colour at the other colour's pixels (one in four pixels).
  const std::size_t halfWidth = static_cast<std::size_t>(w + 1) / 2;
  std::vector<float> scratch(halfWidth * (static_cast<std::size_t>(h + 1) / 2));
  std::vector<std::atomic<int>> progress(static_cast<std::size_t>(h));
  int ran = 0;
  for (int level = 1; level <= levels && !Stopped(stop); ++level, ++ran) {
    // Green at the marked non-green pixels of the columns [x0, x1) of row y. The gradients read
    // three columns to each side, so the last column is width - 4.
    const auto greenRow = [&](int y, int x0, int x1) {
      int x = FirstNonGreen(pattern, y, 3);
      if (x < x0)
        x += (x0 - x + 1) / 2 * 2;
      for (; x < x1; x += 2) {
        const std::uint8_t f = flag(x, y);
        if (f < level)
          continue;
        const float *cp = v.Plane(pattern.CodeAt(x, y) == 0 ? 0 : 2);
        const auto G = [&](int dx, int dy) { return v.G(x + dx, y + dy); };
        const auto C = [&](int dx, int dy) { return cp[At(x + dx, y + dy, w)]; };
        const auto d = [](float a, float b) { return std::fabs(a - b); };
        float dh = 2.0f * d(G(-1, 0), G(1, 0)) + d(G(-2, -1), G(0, -1)) + d(G(-2, 1), G(0, 1)) + d(G(0, -1), G(2, -1)) +
                   d(G(0, 1), G(2, 1)) + d(G(-1, -2), G(1, -2)) + d(G(-1, 2), G(1, 2)) + d(G(-1, -1), G(1, -1)) +
                   d(G(-2, 0), G(0, 0)) + d(G(0, 0), G(2, 0)) + d(G(-1, 1), G(1, 1)) + d(G(-3, 0), G(-1, 0)) +
                   d(G(1, 0), G(3, 0));
        float dv = 2.0f * d(G(0, -1), G(0, 1)) + d(G(-1, -2), G(-1, 0)) + d(G(1, -2), G(1, 0)) +
                   d(G(-2, -1), G(-2, 1)) + d(G(2, -1), G(2, 1)) + d(G(-1, 0), G(-1, 2)) + d(G(1, 0), G(1, 2)) +
                   d(G(-1, -1), G(-1, 1)) + d(G(0, -2), G(0, 0)) + d(G(0, 0), G(0, 2)) + d(G(1, -1), G(1, 1)) +
                   d(G(0, -3), G(0, -1)) + d(G(0, 1), G(0, 3));
        const int squarings = Squarings(dh, dv, eps);
        if (f > 3) {
          const auto colour = [&](int px, int py, int) { return cp[At(px, py, w)]; };
          const auto green = [&](int px, int py, int) { return v.G(px, py); };
          float sh = 0, sv = 0;
          Spreads(x, y, w, h, static_cast<float>(f), eps, colour, green, sh, sv);
          dv = sv + dv / static_cast<float>(f);
          dh = sh + dh / static_cast<float>(f);
        }
        double wv = 1.0 / (SquaredTimes(dv, squarings) + 1.0), wh = 1.0 / (SquaredTimes(dh, squarings) + 1.0);
        if (!(wv + wh > 0))
          wv = wh = 1;
        const float gc = G(0, 0), cc = C(0, 0);
        const double est = cc + (wv * (static_cast<double>(G(0, -1) - C(0, -1)) + (G(0, 1) - C(0, 1))) +
                                 wh * (static_cast<double>(G(-1, 0) - C(-1, 0)) + (G(1, 0) - C(1, 0)))) /
                                    (2.0 * (wv + wh));
        const float m =
            ((C(0, -1) - G(0, -1)) + (C(0, 1) - G(0, 1)) + (C(-1, 0) - G(-1, 0)) + (C(1, 0) - G(1, 0))) / 4.0f;
        if (gc <= -c || 0.2f * static_cast<float>(f) + 0.7f > (c + m) / (c + gc))
          planes.Green[At(x, y, w)] = static_cast<float>((gc + est) / 2.0);
      }
    };
    RefineGreenWavefront(h, w - 3, level, flags.RowFlags, progress, greenRow);
    // Red, then blue, at the marked pixels that lack them, as one sweep in row order would do
    // it in place: the pixels of the other non-green colour read only this colour's own
    // samples, which the step never writes, so they are computed first and kept aside; a
    // green pixel then takes the new values of the samples above and to its left (the sweep
    // has passed them) and the old ones below and to its right; then the new values go in.
    // Each part writes only its own rows, so any number of threads gives the same bytes.
    for (int colour : {0, 2}) {
      float *plane = v.Plane(colour);
      const auto rowMarked = [&](int y) { return flags.RowFlags[y] >= level; };
      const auto marked = [&](int x, int y) {
        return y >= 2 && y <= h - 3 && x >= 2 && x <= w - 3 && rowMarked(y) && flags.PixelFlags[At(x, y, w)] >= level;
      };
      const auto isOpposite = [&](int x, int y) {
        const int code = pattern.CodeAt(x, y);
        return code != GreenCode && code != colour;
      };
      const auto aside = [&](int x, int y) -> float & {
        return scratch[static_cast<std::size_t>(y / 2) * halfWidth + static_cast<std::size_t>(x / 2)];
      };
      const auto newValue = [&](int x, int y) {
        return isOpposite(x, y) && marked(x, y) ? aside(x, y) : plane[At(x, y, w)];
      };
      bool done = ParallelRows(
          2, h - 2,
          [&](int y0, int y1) {
            for (int y = y0; y < y1; ++y) {
              if (!rowMarked(y))
                continue;
              const int first = FirstNonGreen(pattern, y, 2);
              if (!isOpposite(first, y))
                continue;
              for (int x = first; x <= w - 3; x += 2)
                if (flags.PixelFlags[At(x, y, w)] >= level)
                  aside(x, y) = DiagonalEstimate(v, x, y, plane, true);
            }
          },
          1, stop);
      done = done && ParallelRows(
                         2, h - 2,
                         [&](int y0, int y1) {
                           for (int y = y0; y < y1; ++y) {
                             if (!rowMarked(y))
                               continue;
                             const int first = pattern.CodeAt(2, y) == GreenCode ? 2 : 3;
                             for (int x = first; x <= w - 3; x += 2) {
                               if (flags.PixelFlags[At(x, y, w)] < level)
                                 continue;
                               const float c[4] = {newValue(x, y - 1), plane[At(x, y + 1, w)], newValue(x - 1, y),
                                                   plane[At(x + 1, y, w)]};
                               plane[At(x, y, w)] = CrossFromSamples(v, x, y, c);
                             }
                           }
                         },
                         1, stop);
      if (!done)
        return ran;
      ParallelRows(2, h - 2, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y) {
          const int first = FirstNonGreen(pattern, y, 2);
          if (!isOpposite(first, y))
            continue;
          for (int x = first; x <= w - 3; x += 2)
            if (marked(x, y))
              plane[At(x, y, w)] = aside(x, y);
        }
      });
    }
  }
  return ran;
}

} // namespace quenlith
