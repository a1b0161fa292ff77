// The modified Kimmel passes: directional green with an artefact map, the colours from
// weighted colour differences, and the refinement of the marked pixels level by level.
#include "colour/DemosaicPasses.h"
#include "colour/DemosaicKernels.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Wavefront.h"
#include "measure/MosaicPattern.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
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

using TEstimatesKernel = void (*)(const TKimmelSamples &, bool, float[4]);

TEstimatesKernel EstimatesKernel() {
  return UseAVX2 && !PlainPathsForced() ? KimmelEstimatesAvx2 : KimmelEstimatesPlain;
}

// Lane of a batch of four-sample estimates: the samples of pixel (x, y) at the offsets dx[i],
// dy[i] of the colour plane, and the green there.
inline void FillSamples(const TKimmelView &v, int x, int y, const float *colour, const int dx[4], const int dy[4],
                        int lane, TKimmelSamples &s) {
  const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(At(x, y, v.W));
  s.Gc[lane] = v.P.Green[centre];
  for (int i = 0; i < 4; ++i) {
    const std::ptrdiff_t o = centre + static_cast<std::ptrdiff_t>(dy[i]) * v.W + dx[i];
    s.C[i][lane] = colour[o];
    s.G[i][lane] = v.P.Green[o];
  }
}

// The first column x, x + 2, ... below end whose mark reaches level (end or more when there is
// none). Blocks of sixteen marks none of which reaches it are passed over at once: the
// refinement's higher levels mark few pixels, and testing each mark of every row on every
// level would cost more than the marked pixels themselves.
int NextMarked(const std::uint8_t *marks, int x, int end, int level) {
  const __m128i l = _mm_set1_epi8(static_cast<char>(level));
  for (;;) {
    while (x + 16 <= end) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(marks + x));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, l), v)) != 0)
        break;
      x += 16;
    }
    const int stop = std::min(end, x + 16);
    for (; x < stop; x += 2)
      if (marks[x] >= level)
        return x;
    if (x >= end)
      return x;
  }
}

// The estimates of the pixels x = first, first + 2, ... <= last of one row that next picks
// (next(x): the first wanted column x, x + 2, ..., or one beyond last), four at a time:
// fill(x, lane, samples) writes a lane's samples, store(x, value) takes the result. The
// stores of a batch come after the fills of its later pixels, so a fill must not read what a
// store of the same row writes (the steps read the other colour's pixels or other planes
// only). Unused lanes of the last batch repeat lane 0.
template <class Next, class Fill, class Store>
void EstimateRow(TEstimatesKernel kernel, bool fromValues, int first, int last, const Next &next, const Fill &fill,
                 const Store &store) {
  TKimmelSamples s;
  float out[4];
  int xs[4];
  int n = 0;
  for (int x = next(first); x <= last; x = next(x + 2)) {
    fill(x, n, s);
    xs[n++] = x;
    if (n == 4) {
      kernel(s, fromValues, out);
      for (int j = 0; j < 4; ++j)
        store(xs[j], out[j]);
      n = 0;
    }
  }
  if (n == 0)
    return;
  for (int j = n; j < 4; ++j) {
    s.Gc[j] = s.Gc[0];
    for (int i = 0; i < 4; ++i) {
      s.C[i][j] = s.C[i][0];
      s.G[i][j] = s.G[i][0];
    }
  }
  kernel(s, fromValues, out);
  for (int j = 0; j < n; ++j)
    store(xs[j], out[j]);
}

// Where worker threadIndex of threadCount starts along the columns first, first + 2, ...
// <= last of its rows (it does them from there to the end, then from first): i / n of the way
// along. Workers take neighbouring rows at the same time; a pass that reads the rows beside
// its own would otherwise read the cache lines another worker is writing at that moment, and
// the lines would travel between the cores for every pixel.
int StaggeredSplit(int first, int last, int threadIndex, int threadCount) {
  if (last < first)
    return first;
  const long long count = (last - first) / 2 + 1;
  return first + 2 * static_cast<int>(count * threadIndex / threadCount);
}

constexpr int DiagonalDx[4] = {-1, 1, 1, -1}, DiagonalDy[4] = {-1, 1, -1, 1};
constexpr int CrossDx[4] = {0, 0, -1, 1}, CrossDy[4] = {-1, 1, 0, 0};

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
// order, and the result does not depend on the workers. A worker that waits spins briefly and
// then sleeps until the band above reports again, so that it does not take the processor from
// the worker it waits for.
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
          AwaitProgress(above, static_cast<int>(std::min<long long>(colEnd, reach + 2)));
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
        ReportProgress(progress[static_cast<std::size_t>(y1 - 1)], done[y1 - 1 - y0]);
        if (finished)
          break;
      }
    }
  });
}

} // namespace

void KimmelEstimatesPlain(const TKimmelSamples &s, bool fromValues, float out[4]) {
  for (int j = 0; j < 4; ++j) {
    const float c[4] = {s.C[0][j], s.C[1][j], s.C[2][j], s.C[3][j]};
    const float g[4] = {s.G[0][j], s.G[1][j], s.G[2][j], s.G[3][j]};
    out[j] = WeightedDifference(s.Gc[j], c, g, PairSpread(c, g, 0, fromValues), PairSpread(c, g, 2, fromValues));
  }
}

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
    // A pixel reads only green pixels of the green plane, which the pass does not write: the
    // columns may go in any order (see StaggeredSplit).
    const int first = FirstNonGreen(pattern, y, 2);
    const int last = first <= w - 3 ? first + (w - 3 - first) / 2 * 2 : first - 2; // the last before w - 2
    const auto estimate = [&](int x) {
      const std::uint8_t level = KimmelGreenAt(v, x, y, kimmel);
      flags.PixelFlags[At(x, y, w)] = level;
      flags.PixelFlags[At(x + 1, y, w)] = level;
      rowLevel = std::max(rowLevel, level);
    };
    const int split = StaggeredSplit(first, last, threadIndex, threadCount);
    for (int x = split; x <= last; x += 2)
      estimate(x);
    for (int x = first; x < split; x += 2)
      estimate(x);
    int x = last >= first ? last + 2 : first;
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
  const TEstimatesKernel kernel = EstimatesKernel();
  for (int y = threadIndex + 2; y <= v.H - 3 && !Stopped(stop); y += threadCount) {
    // At a blue pixel red, at a red one blue; the diagonals hold that colour in the mosaic.
    const int first = FirstNonGreen(pattern, y, 2);
    float *other = v.Plane(pattern.CodeAt(first, y) == 0 ? 2 : 0);
    EstimateRow(
        kernel, false, first, v.W - 3, [](int x) { return x; },
        [&](int x, int lane, TKimmelSamples &s) {
          FillSamples(v, x, y, planes.Mosaic, DiagonalDx, DiagonalDy, lane, s);
        },
        [&](int x, float value) { other[At(x, y, v.W)] = value; });
  }
}

void KimmelGreenPixelColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex,
                                int threadCount, const std::atomic<bool> *stop) {
  if (!PlanesReady(planes) || !WorkerValid(threadIndex, threadCount))
    return;
  const TKimmelView v{planes, planes.Width, planes.Height};
  const TEstimatesKernel kernel = EstimatesKernel();
  for (int y = threadIndex + 2; y <= v.H - 3 && !Stopped(stop); y += threadCount) {
    const int first = pattern.CodeAt(2, y) == GreenCode ? 2 : 3;
    const int split = StaggeredSplit(first, v.W - 3, threadIndex, threadCount);
    // The cross reads the non-green pixels of the colour plane; the step writes green ones, so
    // the columns may go in any order (see StaggeredSplit).
    for (int colour : {0, 2}) {
      float *plane = v.Plane(colour);
      const auto fill = [&](int x, int lane, TKimmelSamples &s) {
        FillSamples(v, x, y, plane, CrossDx, CrossDy, lane, s);
      };
      const auto store = [&](int x, float value) { plane[At(x, y, v.W)] = value; };
      EstimateRow(kernel, false, split, v.W - 3, [](int x) { return x; }, fill, store);
      EstimateRow(kernel, false, first, split - 2, [](int x) { return x; }, fill, store);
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
  // The new values of a row's pixels of the other non-green colour, kept aside by column / 2:
  // those of the first row of each band of the colour steps wait for the other bands.
  const std::size_t halfWidth = static_cast<std::size_t>(w + 1) / 2;
  const TRowBands colourBands = SplitRows(2, h - 2, 1);
  const auto BandOf = [&](int y0) { return static_cast<std::size_t>((y0 - colourBands.Begin) / colourBands.Height); };
  std::vector<float> firstRows(static_cast<std::size_t>(colourBands.Count) * halfWidth);
  std::vector<std::atomic<int>> progress(static_cast<std::size_t>(h));
  const TEstimatesKernel kernel = EstimatesKernel();
  int ran = 0;
  for (int level = 1; level <= levels && !Stopped(stop); ++level, ++ran) {
    // Green at the marked non-green pixels of the columns [x0, x1) of row y. The gradients read
    // three columns to each side, so the last column is width - 4.
    const auto greenRow = [&](int y, int x0, int x1) {
      int x = FirstNonGreen(pattern, y, 3);
      if (x < x0)
        x += (x0 - x + 1) / 2 * 2;
      const std::uint8_t *marks = flags.PixelFlags + At(0, y, w);
      for (x = NextMarked(marks, x, x1, level); x < x1; x = NextMarked(marks, x + 2, x1, level)) {
        const std::uint8_t f = marks[x];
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
    // Red and blue at the marked pixels that lack them, each as one sweep in row order would
    // do it in place: the pixels of the other non-green colour read only this colour's own
    // samples, which the step never writes, so a row's are computed first and kept aside; a
    // green pixel then takes the new values of the samples above and to its left (the sweep
    // has passed them) and the old ones below and to its right; then the row's new values go
    // in. Red's steps read and write only the red plane, blue's only the blue one (both read
    // the finished green), and a row lacks only one of them at its non-green pixels, so one
    // row of values kept aside serves both. A band of rows does the three steps row by row,
    // starting with the row above it kept aside again (the same values: their samples are
    // never written); only its first row's values wait until every band is done, because the
    // band above reads that row's old values as the samples below its last row. Each band
    // writes only its own rows, so any number of threads gives the same bytes.
    const auto rowMarked = [&](int y) { return flags.RowFlags[y] >= level; };
    const auto isOpposite = [&](int colour, int x, int y) {
      const int code = pattern.CodeAt(x, y);
      return code != GreenCode && code != colour;
    };
    // The new values of row y's marked pixels of the other non-green colour, at aside[x / 2].
    const auto asideRow = [&](int y, float *aside) {
      if (!rowMarked(y))
        return;
      const int first = FirstNonGreen(pattern, y, 2);
      for (int colour : {0, 2}) {
        if (!isOpposite(colour, first, y))
          continue;
        const float *plane = v.Plane(colour);
        const std::uint8_t *marks = flags.PixelFlags + At(0, y, w);
        EstimateRow(
            kernel, true, first, w - 3, [&](int x) { return NextMarked(marks, x, w - 2, level); },
            [&](int x, int lane, TKimmelSamples &s) { FillSamples(v, x, y, plane, DiagonalDx, DiagonalDy, lane, s); },
            [&](int x, float value) { aside[x / 2] = value; });
      }
    };
    // The green pixels of row y from the cross, with the new values of the row above (above)
    // and of the row's own pixels to the left (own) where those are marked.
    const auto crossRow = [&](int y, const float *above, const float *own) {
      if (!rowMarked(y))
        return;
      const int first = pattern.CodeAt(2, y) == GreenCode ? 2 : 3;
      const std::uint8_t *marks = flags.PixelFlags + At(0, y, w);
      for (int colour : {0, 2}) {
        float *plane = v.Plane(colour);
        // The sample above or the one to the left is of the other colour (what is the same
        // for the whole row is decided once).
        const bool upAside = isOpposite(colour, first, y - 1) && y - 1 >= 2 && rowMarked(y - 1);
        const bool leftAside = isOpposite(colour, first - 1, y);
        EstimateRow(
            kernel, true, first, w - 3, [&](int x) { return NextMarked(marks, x, w - 2, level); },
            [&](int x, int lane, TKimmelSamples &s) {
              FillSamples(v, x, y, plane, CrossDx, CrossDy, lane, s);
              if (upAside && flags.PixelFlags[At(x, y - 1, w)] >= level)
                s.C[0][lane] = above[x / 2];
              if (leftAside && x - 1 >= 2 && flags.PixelFlags[At(x - 1, y, w)] >= level)
                s.C[2][lane] = own[(x - 1) / 2];
            },
            [&](int x, float value) { plane[At(x, y, w)] = value; });
      }
    };
    const auto commitRow = [&](int y, const float *aside) {
      if (!rowMarked(y))
        return;
      const int first = FirstNonGreen(pattern, y, 2);
      const std::uint8_t *marks = flags.PixelFlags + At(0, y, w);
      for (int colour : {0, 2}) {
        if (!isOpposite(colour, first, y))
          continue;
        float *plane = v.Plane(colour);
        for (int x = NextMarked(marks, first, w - 2, level); x <= w - 3; x = NextMarked(marks, x + 2, w - 2, level))
          plane[At(x, y, w)] = aside[x / 2];
      }
    };
    const bool done = ParallelRows(
        2, h - 2,
        [&](int y0, int y1) {
          // Rows y - 1 and y kept aside, by the row's parity.
          std::vector<float> ring(2 * halfWidth);
          const auto row = [&](int y) { return ring.data() + static_cast<std::size_t>(y & 1) * halfWidth; };
          if (y0 - 1 >= 2)
            asideRow(y0 - 1, row(y0 - 1));
          for (int y = y0; y < y1; ++y) {
            asideRow(y, row(y));
            crossRow(y, row(y - 1), row(y));
            if (y == y0)
              std::copy(row(y), row(y) + halfWidth, firstRows.begin() + static_cast<std::ptrdiff_t>(BandOf(y0) * halfWidth));
            else
              commitRow(y, row(y));
          }
        },
        1, stop);
    if (!done)
      return ran;
    for (int b = 0; b < colourBands.Count; ++b)
      commitRow(colourBands.BandBegin(b), firstRows.data() + static_cast<std::size_t>(b) * halfWidth);
  }
  return ran;
}

} // namespace quenlith
