/*
 * Rebuilds full red, green and blue planes from a one-plane colour mosaic, in one, two or four
 * passes depending on the algorithm. The two-pass methods first fill in green at the red and blue
 * pixels, then derive the missing colours from their differences or ratios to that green, so a
 * pass must have finished on all threads before the next begins. Inside a pass a thread takes
 * every threadCount-th row, and threads share the planes without locks because their rows differ.
 * One driver joins its threads after each pass; the other runs inside a worker that publishes its
 * progress through atomics and waits for permission to go on.
 */
#include "colour/DemosaicPasses.h"

#include "colour/DemosaicKernels.h"
#include "core/Cpu.h"
#include "core/NoData.h"
#include "measure/MosaicPattern.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <thread>
#include <utility>
#include <vector>

namespace quenlith {

TDemosaicPattern TDemosaicPattern::Current(int rowMode) {
  TDemosaicPattern p;
  p.Cells = MosaicPattern;
  // RowMode doubles as a bit mask on the row number: y & 3 walks a four-row pattern, y & 1 a
  // two-row one. Any other request falls back to two rows.
  p.RowMode = rowMode == 3 ? 3 : 1;
  return p;
}

// Brings the 2 x 2 cell to one standard form, green and red over blue and green, and compares
// once. Swapping columns puts a green at the top left; exchanging b and c then turns blue-first
// into red-first. Example: blue, green over green, red becomes green, blue over red, green after
// the column swap, then green, red over blue, green, which is accepted.
bool DemosaicPatternIsBayer(const TDemosaicPattern &pattern) {
  if (pattern.RowMode != 1)
    return false;
  int a = pattern.Cells[0][0], b = pattern.Cells[0][1], c = pattern.Cells[1][0], d = pattern.Cells[1][1];
  if (a != GreenCode) {
    std::swap(a, b);
    std::swap(c, d);
  }
  // With greens at a and d this exchange equals swapping both rows and columns, so it changes the
  // phase of the pattern but not its kind.
  if (b != 0)
    std::swap(b, c);
  return a == GreenCode && b == 0 && c == 2 && d == GreenCode;
}

namespace {

bool Stopped(const std::atomic<bool> *stop) {
  // Relaxed order is enough, since the flag asks for an early end and no other data is read on the
  // strength of it. The row loops test it before each row, so a row once begun is finished.
  return stop != nullptr && stop->load(std::memory_order_relaxed);
}

std::size_t Index(int x, int y, int w) {
  // Both factors are widened before the multiplication, so that a large image does not overflow
  // int.
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x);
}

bool HasAllMaps(const TRatioShiftMaps &s) {
  return s.RedColumn != nullptr && s.BlueColumn != nullptr && s.RedRow != nullptr && s.BlueRow != nullptr;
}

// A displacement cut toward zero to an even number (the sample keeps its colour); none when
// the displaced place would leave [0, size).
int EvenShift(std::int32_t shift, int at, int size) {
  // Integer division drops the fraction toward zero: 3 gives 2, -3 gives -2, and 1 or -1 gives 0.
  // An even step lands on the same colour in a two-column, two-row pattern.
  const int even = static_cast<int>(shift / 2 * 2);
  // The sum is formed in 64 bits so that an extreme map entry cannot overflow before the range
  // test.
  const long long to = static_cast<long long>(at) + even;
  return to >= 0 && to < size ? even : 0;
}

bool CodeHasColour(int code, int colour) {
  // The range test must come first, as it guards the table index; a code outside the table counts
  // as having no colour.
  return code >= 0 && code < ColourCodeCount && ColourCodeTable[code][colour] != 0;
}

// (a + b) / 2 when both are valid, else the valid one, else NoData.
float MeanOfTwo(float a, float b) {
  const bool va = IsValid(a), vb = IsValid(b);
  if (va && vb)
    return (a + b) / 2.0f;
  return va ? a : (vb ? b : NoData);
}

// Averages whichever of the four neighbours are valid, dividing by their number rather than by
// four: 10 and 20 with two NoData neighbours give 15.
float MeanOfValidCross(float up, float left, float right, float down) {
  float sum = 0;
  int n = 0;
  for (float v : {up, left, right, down})
    if (IsValid(v)) {
      sum += v;
      ++n;
    }
  return n > 0 ? sum / static_cast<float>(n) : NoData;
}

// Row y of a Bayer mosaic: the green at the non-green pixels from the four direct
// neighbours, the row's own non-green colour at the greens from the left and right, the
// column's non-green colour at the greens from above and below, and at the non-green
// pixels from the diagonals (the mean of the greens' vertical estimates on either side).
void BayerLinearRow(const TDemosaicPlanes &p, const TDemosaicPattern &pattern, int y) {
  // The row pointers above and below are used unchecked, so y must lie in 1 .. Height - 2;
  // LinearInterpolationRow sees to that.
  const int w = p.Width;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const float *m = p.Mosaic + row;
  const float *up = m - w;
  const float *down = m + w;
  // Column parity of the green pixels in this row. The opposite parity carries rowCode, which
  // decides whether red or blue is the row's own colour; the remaining colour sits in the rows
  // above and below.
  const int greenColumn = pattern.Cells[static_cast<unsigned>(y & 1)][0] == GreenCode ? 0 : 1;
  const int rowCode = pattern.Cells[static_cast<unsigned>(y & 1)][static_cast<unsigned>(greenColumn ^ 1)];
  float *own = (rowCode == 0 ? p.Red : p.Blue) + row;
  float *other = (rowCode == 0 ? p.Blue : p.Red) + row;
  float *green = p.Green + row;
  // The other colour's vertical estimate at a green column; the columns 0 and w - 1 are
  // read by their non-green neighbours though the pass never writes them.
  const auto vertical = [&](int x) { return MeanOfTwo(up[x], down[x]); };
  for (int x = 1; x <= w - 2; ++x) {
    if (((x ^ greenColumn) & 1) == 0) {
      green[x] = m[x];
      own[x] = MeanOfTwo(m[x - 1], m[x + 1]);
      other[x] = vertical(x);
    } else {
      green[x] = MeanOfValidCross(up[x], m[x - 1], m[x + 1], down[x]);
      own[x] = m[x];
      // A mean of two means, so with one diagonal missing the remaining three do not weigh
      // equally: the lone sample of its column counts one half, the two in the other column one
      // quarter each.
      other[x] = MeanOfTwo(vertical(x - 1), vertical(x + 1));
    }
  }
}

// Applies the 3 x 3 kernel that BuildLinearKernels made for this row phase, column parity and
// colour. Unlike the Bayer row, it does not average around missing samples: one invalid sample
// under a nonzero weight makes the output NoData.
void GenericLinearRow(const TDemosaicPlanes &p, const TDemosaicPattern &pattern, const TLinearKernels &kernels,
                      float rMul, float bMul, int y) {
  const int w = p.Width;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const float *rows[3] = {p.Mosaic + row - w, p.Mosaic + row, p.Mosaic + row + w};
  float *out[3] = {p.Red + row, p.Green + row, p.Blue + row};
  const float mul[3] = {rMul, 1.0f, bMul};
  const unsigned phase = static_cast<unsigned>(y & pattern.RowMode);
  for (int c = 0; c < 3; ++c)
    for (int x = 1; x <= w - 2; ++x) {
      const unsigned q = static_cast<unsigned>(x & 1);
      // A zero count means that no weight combination isolated this colour, so there is no kernel
      // to apply.
      if (kernels.Count[phase][q][c] == 0) {
        out[c][x] = NoData;
        continue;
      }
      const float(&k)[3][3] = kernels.Weight[phase][q][c];
      float sum = 0;
      bool valid = true;
      for (int dy = 0; dy < 3; ++dy)
        for (int dx = 0; dx < 3; ++dx) {
          const float kw = k[dy][dx];
          // Skipping zero weights also skips their validity test, so a NoData sample the kernel
          // does not use leaves the output valid.
          if (kw == 0.0f)
            continue;
          const float v = rows[dy][x + dx - 1];
          // The loop keeps summing after an invalid sample; that sum is dropped when the output is
          // chosen below.
          valid = valid && IsValid(v);
          sum += kw * v;
        }
      out[c][x] = valid ? sum * mul[c] : NoData;
    }
}

} // namespace

// Finds kernels by exhaustive trial. The 3 x 3 window has six cell classes, three rows by two
// column parities, and each takes one of five weights, giving 5^6 = 15625 combinations. Those
// whose response is nonzero for exactly one colour are scaled to a response of 1 for it, and the
// average of all such kernels becomes the result. Averaging keeps both the unit response and the
// zero response to the other colours.
TLinearKernels BuildLinearKernels(const TDemosaicPattern &pattern) {
  // Multiples of one half add up exactly in double, so the later test of a colour sum against zero
  // needs no tolerance.
  static constexpr double Values[5] = {0, 0.5, 1, -0.5, -1};
  TLinearKernels result;
  const int phases = pattern.RowMode == 3 ? 4 : 2;
  const int mask = pattern.RowMode == 3 ? 3 : 1;
  for (int phase = 0; phase < phases; ++phase)
    for (int q = 0; q < 2; ++q) {
      // has[k][l][c]: the cell at row phase + k - 1 and column class l holds colour c.
      bool has[3][2][3];
      for (int k = 0; k < 3; ++k)
        for (int l = 0; l < 2; ++l) {
          // The mask wraps the row above the first phase to the pattern's last row: -1 & 3 is 3
          // and -1 & 1 is 1.
          const int code =
              pattern.Cells[static_cast<unsigned>((phase + k - 1) & mask)][static_cast<unsigned>((q + l) & 1)];
          for (int c = 0; c < 3; ++c)
            has[k][l][c] = CodeHasColour(code, c);
        }
      double sum[3][3][3] = {}; // colour, row, column (-1, 0, +1)
      int count[3] = {};
      for (int combination = 0; combination < 15625; ++combination) {
        double weight[3][2];
        int rest = combination;
        for (int k = 0; k < 3; ++k)
          for (int l = 0; l < 2; ++l) {
            // The combination number is read as six base-5 digits, lowest first. Combination 7 has
            // digits 2 and 1, so the first weight is 1, the second 0.5 and the others 0.
            weight[k][l] = Values[rest % 5];
            rest /= 5;
          }
        double s[3] = {};
        for (int c = 0; c < 3; ++c)
          for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 2; ++l)
              if (has[k][l][c])
                s[c] += weight[k][l];
        int only = -1, nonZero = 0;
        for (int c = 0; c < 3; ++c)
          if (s[c] != 0) {
            only = c;
            ++nonZero;
          }
        // Zero means the weights cancel for all colours, and two or three mean that colours would
        // mix; neither gives a usable kernel.
        if (nonZero != 1)
          continue;
        for (int k = 0; k < 3; ++k) {
          // The left and right columns have the same parity and share one class weight, so each
          // gets half. With a class weight of 1 and a colour sum of 2, a side cell gets 0.25 and a
          // centre cell 0.5. Dividing by a negative sum is fine too: a combination and its
          // negation yield the same kernel.
          sum[only][k][0] += weight[k][1] / (2 * s[only]);
          sum[only][k][1] += weight[k][0] / s[only];
          sum[only][k][2] += weight[k][1] / (2 * s[only]);
        }
        ++count[only];
      }
      for (int c = 0; c < 3; ++c) {
        result.Count[phase][q][c] = count[c];
        if (count[c] > 0)
          for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l)
              result.Weight[phase][q][c][k][l] = static_cast<float>(sum[c][k][l] / count[c]);
      }
    }
  // A two-row pattern repeats its phases 0 and 1 as 2 and 3.
  if (phases == 2)
    for (int phase = 2; phase < 4; ++phase)
      for (int q = 0; q < 2; ++q)
        for (int c = 0; c < 3; ++c) {
          result.Count[phase][q][c] = result.Count[phase - 2][q][c];
          for (int k = 0; k < 3; ++k)
            for (int l = 0; l < 3; ++l)
              result.Weight[phase][q][c][k][l] = result.Weight[phase - 2][q][c][k][l];
        }
  return result;
}

// Computes one inner row, and does nothing when a plane is missing, the image is under 3 x 3 or
// the row lies on the frame. A Bayer pattern takes the direct route, which uses neither the
// kernels nor rMul and bMul; another pattern without kernels leaves the row untouched.
void LinearInterpolationRow(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                            const TLinearKernels *kernels, float rMul, float bMul, int y) {
  if (planes.Mosaic == nullptr || planes.Red == nullptr || planes.Green == nullptr || planes.Blue == nullptr ||
      planes.Width < 3 || planes.Height < 3 || y < 1 || y > planes.Height - 2)
    return;
  if (DemosaicPatternIsBayer(pattern))
    BayerLinearRow(planes, pattern, y);
  else if (kernels != nullptr)
    GenericLinearRow(planes, pattern, *kernels, rMul, bMul, y);
}

void LinearInterpolationRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                             const TLinearKernels *kernels, float rMul, float bMul, int threadIndex, int threadCount,
                             const std::atomic<bool> *stop) {
  if (threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount)
    return;
  // Row 0 belongs to the frame, so thread 0 starts one stride later. With three threads and height
  // 8, thread 0 takes rows 3 and 6, thread 1 rows 1 and 4, thread 2 rows 2 and 5.
  for (int y = threadIndex == 0 ? threadCount : threadIndex; y <= planes.Height - 2 && !Stopped(stop); y += threadCount)
    LinearInterpolationRow(planes, pattern, kernels, rMul, bMul, y);
}

// Derives the VNG settings from noise and data range. The noise floor keeps Epsilon above zero,
// which the inverse-square weights divide by. The offset lies at least 3 below minValue, so
// samples from minValue upward stay positive once it is subtracted. Range 100 to 1100 gives c =
// 100 and offset -200; range 100 to 105 raises c to 1 and gives 97.
TVngConstants TVngConstants::From(float noise, float minValue, float maxValue) {
  TVngConstants k;
  k.Noise = noise < 1e-4f ? 1e-4f : noise;
  float c = 0.1f * (maxValue - minValue);
  // Written as a negation so that a NaN range also ends up at 1.
  if (!(c >= 1.0f))
    c = 1.0f;
  k.Offset = minValue - 3.0f * c;
  k.Epsilon = 4.0f * k.Noise;
  return k;
}

namespace {

// Estimates green at one non-green pixel. It measures a gradient in eight directions, keeps those
// below a threshold, and averages their green estimates, favouring the smoother ones. v points at
// the centre of a window that must reach two samples to either side and two rows up and down; w is
// its row stride, so a whole image or a copied 5 x 5 window will do.
float VngGreenAt(const float *v, int w, float noise, float offset) {
  const auto V = [v, w](int dx, int dy) { return v[dy * w + dx]; };
  const auto d = [](float a, float b) { return std::fabs(a - b); };
  const float c = V(0, 0);
  float g[8];
  // The gradients, the same-colour samples x and the green estimates ge share one direction order,
  // so an index must mean the same direction in all three.
  g[0] = d(V(0, -1), V(0, 1)) + d(V(0, -2), c) +
         0.5f * (d(V(-1, -1), V(-1, 1)) + d(V(1, -1), V(1, 1)) + d(V(-1, -2), V(-1, 0)) + d(V(1, -2), V(1, 0)));
  g[1] = d(V(1, 0), V(-1, 0)) + d(V(2, 0), c) +
         0.5f * (d(V(1, -1), V(-1, -1)) + d(V(1, 1), V(-1, 1)) + d(V(2, -1), V(0, -1)) + d(V(2, 1), V(0, 1)));
  g[2] = d(V(0, 1), V(0, -1)) + d(V(0, 2), c) +
         0.5f * (d(V(1, 1), V(1, -1)) + d(V(-1, 1), V(-1, -1)) + d(V(1, 2), V(1, 0)) + d(V(-1, 2), V(-1, 0)));
  g[3] = d(V(-1, 0), V(1, 0)) + d(V(-2, 0), c) +
         0.5f * (d(V(-1, 1), V(1, 1)) + d(V(-1, -1), V(1, -1)) + d(V(-2, 1), V(0, 1)) + d(V(-2, -1), V(0, -1)));
  g[4] = d(V(1, -1), V(-1, 1)) + d(V(2, -2), c) +
         0.5f * (d(V(0, -1), V(-1, 0)) + d(V(1, 0), V(0, 1)) + d(V(1, -2), V(0, -1)) + d(V(2, -1), V(1, 0)));
  g[5] = d(V(1, 1), V(-1, -1)) + d(V(2, 2), c) +
         0.5f * (d(V(1, 0), V(0, -1)) + d(V(0, 1), V(-1, 0)) + d(V(2, 1), V(1, 0)) + d(V(1, 2), V(0, 1)));
  g[6] = d(V(-1, -1), V(1, 1)) + d(V(-2, -2), c) +
         0.5f * (d(V(-1, 0), V(0, 1)) + d(V(0, -1), V(1, 0)) + d(V(-2, -1), V(-1, 0)) + d(V(-1, -2), V(0, -1)));
  g[7] = d(V(-1, 1), V(1, -1)) + d(V(-2, 2), c) +
         0.5f * (d(V(0, 1), V(1, 0)) + d(V(-1, 0), V(0, -1)) + d(V(-1, 2), V(0, 1)) + d(V(-2, 1), V(-1, 0)));
  // Same-colour sample and green estimate of each direction (N, E, S, W, NE, SE, NW, SW).
  const float x[8] = {V(0, -2), V(2, 0), V(0, 2), V(-2, 0), V(2, -2), V(2, 2), V(-2, -2), V(-2, 2)};
  const float ge[8] = {V(0, -1),
                       V(1, 0),
                       V(0, 1),
                       V(-1, 0),
                       (V(1, 0) + V(2, -1) + V(0, -1) + V(1, -2)) / 4.0f,
                       (V(1, 0) + V(2, 1) + V(0, 1) + V(1, 2)) / 4.0f,
                       (V(-1, 0) + V(-2, -1) + V(0, -1) + V(-1, -2)) / 4.0f,
                       (V(-1, 0) + V(-2, 1) + V(0, 1) + V(-1, 2)) / 4.0f};
  float gmin = g[0], gmax = g[0];
  for (int i = 1; i < 8; ++i) {
    gmin = std::min(gmin, g[i]);
    gmax = std::max(gmax, g[i]);
  }
  // The threshold follows the local gradients: with a smallest of 2, a largest of 20 and noise 1
  // it is 13. On perfectly flat ground all gradients are 0 and the positive noise term alone lets
  // all eight directions pass the strict comparison.
  const float t = gmin + 0.5f * gmax + noise;
  float s0 = 0, s1 = 0;
  for (int i = 0; i < 8; ++i) {
    if (!(g[i] < t))
      continue;
    const float wd = t - g[i];
    // The green estimate is scaled by the centre over the mean of the centre and the same-colour
    // sample, all measured from the offset. With offset 0, centre 120 and sample 80 the mean is
    // 100, so a green of 50 counts as 60.
    const float dd = (c + x[i]) / 2.0f - offset;
    // Guards the division and keeps the scale factor from changing sign. The weight is added in
    // the same branch, so a skipped direction does not dilute the mean.
    if (dd > 0) {
      s1 += wd * (ge[i] - offset) * (c - offset) / dd;
      s0 += wd;
    }
  }
  // No counting direction gives the offset. A small weight sum is a plain weighted mean:
  // raising it to a floor would pull flat ground with a low noise setting toward the offset.
  return s0 > 0 ? s1 / s0 + offset : offset;
}

// Chooses between the SSE and the plain kernel. The red argument receives the mosaic row, whatever
// non-green colour that row carries.
void VngGreenRowSpan(const float *red, float *green, int w, int x0, int x1, const TVngConstants &vng) {
  if (UseSSE2 && !PlainPathsForced())
    VngGreenRowSse(red, green, w, x0, x1, vng.Noise, vng.Offset);
  else
    VngGreenRowPlain(red, green, w, x0, x1, vng.Noise, vng.Offset);
}

} // namespace

void VngGreenRowPlain(const float *red, float *green, int width, int x0, int x1, float noise, float offset) {
  // x0 must be a non-green column, since the step of two keeps its parity; x1 is exclusive.
  for (int x = x0; x < x1; x += 2)
    green[x] = VngGreenAt(red + x, width, noise, offset);
}

namespace {

// The weighted mean of up to six samples (colour differences or ratios), without the
// largest (the first of equal ones) when it lies more than (drop - 1) times the mean's size
// above the mean.
struct TColourSamples {
  // Room for the six samples a green pixel gathers per colour. Add does not check the count, so a
  // caller must stay within six and start a new object for each colour.
  float D[6];
  float W[6];
  int N = 0;
  void Add(float d, float w) {
    D[N] = d;
    W[N] = w;
    ++N;
  }
  float Mean(float drop, float none) const {
    float sw = 0, swd = 0;
    int largest = -1;
    for (int i = 0; i < N; ++i) {
      sw += W[i];
      swd += W[i] * D[i];
      if (largest < 0 || D[i] > D[largest])
        largest = i;
    }
    // Covers both no samples at all and a weight sum that is zero or NaN, so the caller's neutral
    // value replaces a division by zero.
    if (largest < 0 || !(sw > 0))
      return none;
    // Example with equal weights and drop 1.5: for 1, 1, 1, 5 the mean is 2 and the limit 3, so 5
    // is removed and the result is 1. The weight test below keeps the remaining divisor positive.
    const float mean = swd / sw;
    // For a positive mean the same as drop times the mean; a negative mean would otherwise
    // lose its largest sample every time.
    if (N > 1 && D[largest] > mean + (drop - 1.0f) * std::fabs(mean) && sw - W[largest] > 0)
      return (swd - W[largest] * D[largest]) / (sw - W[largest]);
    return mean;
  }
};

// d must not be zero. The callers add a noise-based term to the green differences, so equal greens
// give a large but finite weight.
float InverseSquare(float weight, float d) {
  return weight / (d * d);
}

// The second pass of VNG and astro over rows threadIndex + 2 step threadCount <= h - 3 and
// columns 2 .. w - 3: at a non-green pixel the other non-green colour from the diagonals; at
// a green pixel the row's colour from (x +- 1, y) and (x +- 1, y -+ 2) and the column's from
// (x, y +- 1) and (x -+ 2, y +- 1). rule.Sample(q, gc, weight, between) adds sample q with its
// weight factor (1 near, 0.5 far) and the green between it and the centre (the centre's own
// for near samples); rule.Result(gc, samples) makes the value.
template <class Rule>
void ColourPassRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                    const Rule &rule, const std::atomic<bool> *stop) {
  const int w = planes.Width, h = planes.Height;
  if (planes.Mosaic == nullptr || planes.Red == nullptr || planes.Green == nullptr || planes.Blue == nullptr || w < 5 ||
      h < 5 || threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount)
    return;
  // The pass reads the mosaic and the green plane and writes red and blue, so neither the row
  // order nor the split among threads affects the result. The green plane must be complete before
  // it starts.
  const float *g = planes.Green;
  const auto at = [w](int px, int py) { return static_cast<std::size_t>(py) * static_cast<std::size_t>(w) + px; };
  for (int y = threadIndex + 2; y <= h - 3 && !Stopped(stop); y += threadCount) {
    const int greenColumn = pattern.CodeAt(0, y) == GreenCode ? 0 : 1;
    const int rowCode = pattern.CodeAt(greenColumn ^ 1, y);
    float *own = rowCode == 0 ? planes.Red : planes.Blue;
    float *other = rowCode == 0 ? planes.Blue : planes.Red;
    for (int x = 2; x <= w - 3; ++x) {
      const std::size_t centre = at(x, y);
      const float gc = g[centre];
      const auto add = [&](TColourSamples &s, int px, int py, float weight, float between) {
        rule.Sample(s, at(px, py), gc, weight, between);
      };
      if (((x ^ greenColumn) & 1) != 0) {
        // The pixel's own colour is not written here; its plane keeps whatever value it already
        // holds.
        TColourSamples s;
        add(s, x - 1, y - 1, 1, gc);
        add(s, x + 1, y - 1, 1, gc);
        add(s, x - 1, y + 1, 1, gc);
        add(s, x + 1, y + 1, 1, gc);
        other[centre] = rule.Result(gc, s);
        continue;
      }
      TColourSamples r;
      add(r, x - 1, y, 1, gc);
      add(r, x + 1, y, 1, gc);
      // The far samples lie two rows away, which is why the pass stays two rows and columns inside
      // the frame. The green between is an interpolated one from the first pass.
      add(r, x - 1, y - 2, 0.5f, g[at(x, y - 1)]);
      add(r, x + 1, y - 2, 0.5f, g[at(x, y - 1)]);
      add(r, x - 1, y + 2, 0.5f, g[at(x, y + 1)]);
      add(r, x + 1, y + 2, 0.5f, g[at(x, y + 1)]);
      own[centre] = rule.Result(gc, r);
      TColourSamples c;
      add(c, x, y - 1, 1, gc);
      add(c, x, y + 1, 1, gc);
      add(c, x - 2, y - 1, 0.5f, g[at(x - 1, y)]);
      add(c, x - 2, y + 1, 0.5f, g[at(x - 1, y)]);
      add(c, x + 2, y - 1, 0.5f, g[at(x + 1, y)]);
      add(c, x + 2, y + 1, 0.5f, g[at(x + 1, y)]);
      other[centre] = rule.Result(gc, c);
    }
  }
}

// VNG: colour differences, weights 1 / (|G(q) - G| + |G(between) - G| + epsilon)^2.
struct TVngRule {
  const float *M, *G;
  float Epsilon;
  void Sample(TColourSamples &s, std::size_t q, float gc, float weight, float between) const {
    // Example: centre green 100, sample green 102, green between 101 and epsilon 1 give a distance
    // of 4, so a far sample weighs 0.5 / 16 = 0.03125.
    s.Add(M[q] - G[q], InverseSquare(weight, std::fabs(G[q] - gc) + std::fabs(between - gc) + Epsilon));
  }
  // With no usable sample the difference is 0 and the colour equals the green.
  float Result(float gc, const TColourSamples &s) const { return gc + s.Mean(1.5f, 0.0f); }
};

// Astro: colour ratios about A, weights 1 / (|G(q) - G| + B)^2 with no term of the green in
// between. A green at or below A (the border routine may give one) has no ratio.
struct TAstroRule {
  const float *M, *G;
  // AstroColorPass fills this struct by position, so the order of the fields matters.
  float B, A;
  void Sample(TColourSamples &s, std::size_t q, float gc, float weight, float) const {
    const float below = G[q] - A;
    // A skipped sample is not added at all, so up to six, or none, may reach the mean.
    if (below > 0)
      s.Add((M[q] - A) / below, InverseSquare(weight, std::fabs(G[q] - gc) + B));
  }
  // The neutral ratio 1 returns the green itself when no sample could be used.
  float Result(float gc, const TColourSamples &s) const { return (gc - A) * s.Mean(1.4f, 1.0f) + A; }
};

} // namespace

void VngGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TVngConstants &vng,
                  int threadIndex, int threadCount, const TRatioShiftMaps *shifts, const std::atomic<bool> *stop) {
  const int w = planes.Width, h = planes.Height;
  if (planes.Mosaic == nullptr || planes.Green == nullptr || w < 5 || h < 5 || threadCount < 1 || threadIndex < 0 ||
      threadIndex >= threadCount || (shifts != nullptr && !HasAllMaps(*shifts)))
    return;
  // The window reads the mosaic itself: near the frame the result planes already hold the
  // border routine's colours, which are no mosaic values.
  for (int y = threadIndex + 2; y <= h - 3 && !Stopped(stop); y += threadCount) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    // The first non-green column that has two columns to its left: 3 when column 0 is green, else
    // 2.
    const int first = pattern.CodeAt(0, y) == GreenCode ? 3 : 2;
    if (shifts == nullptr) {
      VngGreenRowSpan(planes.Mosaic + row, planes.Green + row, w, first, w - 2, vng);
      continue;
    }
    // The 5 x 5 window with the red and blue samples taken from their displaced places.
    for (int x = first; x < w - 2; x += 2) {
      float window[25];
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          const int px = x + dx, py = y + dy;
          const int code = pattern.CodeAt(px, py);
          int sx = 0, sy = 0;
          if (code == 0 || code == 2) {
            const bool red = code == 0;
            // Column shifts are looked up by the sample's column and row shifts by its row.
            // EvenShift returns 0 rather than leave the image, so the mosaic read below stays
            // inside it; greens are not moved.
            sx = EvenShift((red ? shifts->RedColumn : shifts->BlueColumn)[px], px, w);
            sy = EvenShift((red ? shifts->RedRow : shifts->BlueRow)[py], py, h);
          }
          window[(dy + 2) * 5 + dx + 2] = planes.Mosaic[Index(px + sx, py + sy, w)];
        }
      // Index 12 is the window's centre, 2 * 5 + 2, and the row stride is now 5 instead of the
      // image width.
      planes.Green[row + static_cast<std::size_t>(x)] = VngGreenAt(window + 12, 5, vng.Noise, vng.Offset);
    }
  }
}

// Computes red and blue at every pixel, frame included, as the displaced green plus a weighted
// mean of colour differences around it. Samples come from the mosaic, so values already in the red
// and blue planes are overwritten without being read. The green plane must be complete, as
// displaced places can fall in any thread's rows.
void VngRatioColourRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TRatioShiftMaps &shifts,
                        int threadIndex, int threadCount, float epsilon, const std::atomic<bool> *stop) {
  const int w = planes.Width, h = planes.Height;
  if (planes.Mosaic == nullptr || planes.Red == nullptr || planes.Green == nullptr || planes.Blue == nullptr || w < 1 ||
      h < 1 || threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount || !HasAllMaps(shifts))
    return;
  const float *g = planes.Green;
  // The green at the place a sample of a colour belongs with, clamped into the image.
  const auto displacedGreen = [&](const std::int32_t *column, const std::int32_t *rowMap, int px, int py) {
    return g[Index(std::clamp(px - column[px], 0, w - 1), std::clamp(py - rowMap[py], 0, h - 1), w)];
  };
  for (int y = threadIndex; y <= h - 1 && !Stopped(stop); y += threadCount)
    for (int x = 0; x < w; ++x) {
      const float gr = displacedGreen(shifts.RedColumn, shifts.RedRow, x, y);
      const float gb = displacedGreen(shifts.BlueColumn, shifts.BlueRow, x, y);
      float sr = 0, wr = 0, sb = 0, wb = 0;
      for (int dy = -2; dy <= 2; ++dy) {
        const int py = y + dy;
        if (py < 0 || py >= h)
          continue;
        // The window is 5 x 5 without its corners: 3 + 5 + 5 + 5 + 3 = 21 places, fewer at the
        // frame.
        const int span = dy == -2 || dy == 2 ? 1 : 2;
        for (int dx = -span; dx <= span; ++dx) {
          const int px = x + dx;
          if (px < 0 || px >= w)
            continue;
          const int code = pattern.CodeAt(px, py);
          if (code == 0) {
            const float gp = displacedGreen(shifts.RedColumn, shifts.RedRow, px, py);
            const float wp = InverseSquare(1.0f, std::fabs(gr - gp) + epsilon);
            sr += wp * (planes.Mosaic[Index(px, py, w)] - gp);
            wr += wp;
          } else if (code == 2) {
            const float gp = displacedGreen(shifts.BlueColumn, shifts.BlueRow, px, py);
            const float wp = InverseSquare(1.0f, std::fabs(gb - gp) + epsilon);
            sb += wp * (planes.Mosaic[Index(px, py, w)] - gp);
            wb += wp;
          }
        }
      }
      const std::size_t at = Index(x, y, w);
      // If no red sample was in reach, both sums are 0, the floor prevents 0 / 0 and the result is
      // the displaced green itself.
      planes.Red[at] = sr / std::max(wr, 1e-20f) + gr;
      planes.Blue[at] = sb / std::max(wb, 1e-20f) + gb;
    }
}

void VngColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                  float epsilon, const std::atomic<bool> *stop) {
  ColourPassRows(planes, pattern, threadIndex, threadCount, TVngRule{planes.Mosaic, planes.Green, epsilon}, stop);
}

TAstroConstants TAstroConstants::From(float noise) {
  TAstroConstants k;
  // Noise 2 gives 6 and noise 0 gives 0.0003. The floor keeps the term positive, since it is added
  // to divisors in both astro passes.
  k.E3 = 3.0f * (noise < 1e-4f ? 1e-4f : noise);
  return k;
}

// Fills green in place at the non-green pixels and returns the smallest value seen, starting from
// the given minimum. The kernel reads places one and three steps away along the row and column,
// which in a Bayer pattern are green pixels that this pass does not write. Neither row order nor
// threads can therefore disturb it, provided the plane already holds the measured greens.
float AstroGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TAstroConstants &astro,
                     float minimum, int threadIndex, int threadCount, const std::atomic<bool> *stop) {
  const int w = planes.Width, h = planes.Height;
  if (planes.Green == nullptr || w < 7 || h < 7 || threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount)
    return minimum;
  const bool sse = UseSSE2 && !PlainPathsForced();
  for (int y = threadIndex + 3; y <= h - 4 && !Stopped(stop); y += threadCount) {
    float *g = planes.Green + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    // The first non-green column with three columns to its left. The kernels take the last column,
    // w - 4, as inclusive.
    const int first = pattern.CodeAt(0, y) == GreenCode ? 3 : 4;
    minimum = sse ? AstroGreenRowSse(g, w, first, w - 4, astro.E3, minimum)
                  : AstroGreenRowPlain(g, w, first, w - 4, astro.E3, minimum);
  }
  return minimum;
}

float AstroGreenRowPlain(float *g, int w, int x0, int x1, float e3, float minimum) {
  for (int x = x0; x <= x1; x += 2) {
    const auto G = [&](int dx, int dy) { return g[dy * w + x + dx]; };
    const float h1 = G(-1, 0) + G(1, 0), h3 = G(-3, 0) + G(3, 0);
    const float v1 = G(0, -1) + G(0, 1), v3 = G(0, -3) + G(0, 3);
    const float mh = (h1 + h3) / 4.0f, mv = (v1 + v3) / 4.0f;
    // Each direction weighs the inverse of its four samples' spread about their mean, so
    // interpolation follows an edge rather than crossing it. The e3 term keeps the weight finite
    // when the samples are equal.
    const float wh = 1.0f / (std::fabs(G(-1, 0) - mh) + std::fabs(G(1, 0) - mh) + std::fabs(G(-3, 0) - mh) +
                             std::fabs(G(3, 0) - mh) + e3);
    const float wv = 1.0f / (std::fabs(G(0, -1) - mv) + std::fabs(G(0, 1) - mv) + std::fabs(G(0, -3) - mv) +
                             std::fabs(G(0, 3) - mv) + e3);
    // The near pair counts 35/128 and the far pair -3/128, and flat ground is preserved: with all
    // samples 100 and equal weights, (35 - 3) / 128 * 400 = 100. The negative part can undershoot:
    // near samples 0 and far samples 100 give -9.375, which is why the minimum of the results is
    // tracked.
    const float value =
        (35.0f / 128.0f * (wh * h1 + wv * v1) - 3.0f / 128.0f * (wh * h3 + wv * v3)) / ((wh + wv) / 2.0f);
    g[x] = value;
    if (value < minimum)
      minimum = value;
  }
  return minimum;
}

float AstroRatioBase(float minimum, const TAstroConstants &astro) {
  // Keeps the greens from which the minimum was taken well above the ratio base, so that divisors
  // stay away from zero: minimum 100 and E3 = 6 give 64.
  const float a = minimum - 6.0f * astro.E3;
  // Far from zero the float step can swallow 6 e3: keep A strictly below the minimum.
  return a < minimum ? a : std::nextafter(minimum, -MaxFloatValue);
}

void AstroColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                    float b, float a, const std::atomic<bool> *stop) {
  ColourPassRows(planes, pattern, threadIndex, threadCount, TAstroRule{planes.Mosaic, planes.Green, b, a}, stop);
}

int DemosaicPassCount(TDemosaicAlgorithm algorithm) {
  switch (algorithm) {
  case TDemosaicAlgorithm::Linear:
    return 1;
  case TDemosaicAlgorithm::Vng:
  case TDemosaicAlgorithm::Astro:
    return 2;
  case TDemosaicAlgorithm::Kimmel:
    return 4;
  }
  // A value outside the enumeration has no passes, and JobUsable turns it down on that ground.
  return 0;
}

namespace {

// Checks what the passes rely on before a thread touches the planes. Linear accepts a non-Bayer
// pattern if kernels are supplied; the other algorithms need a Bayer pattern, Kimmel its two flag
// arrays, and VNG with shifts all four maps.
bool JobUsable(const TDemosaicJob &job) {
  const TDemosaicPlanes &p = job.Planes;
  if (DemosaicPassCount(job.Algorithm) == 0 || p.Mosaic == nullptr || p.Red == nullptr || p.Green == nullptr ||
      p.Blue == nullptr || p.Width < 1 || p.Height < 1)
    return false;
  const bool bayer = DemosaicPatternIsBayer(job.Pattern);
  if (job.Algorithm == TDemosaicAlgorithm::Linear)
    return bayer || job.Kernels != nullptr;
  if (!bayer)
    return false;
  if (job.Algorithm == TDemosaicAlgorithm::Kimmel)
    return job.Kimmel.RowFlags != nullptr && job.Kimmel.PixelFlags != nullptr;
  if (job.Algorithm == TDemosaicAlgorithm::Vng && job.Shifts != nullptr)
    return HasAllMaps(*job.Shifts);
  return true;
}

} // namespace

// Runs one thread's share of one pass and returns false only when the job or the indices are
// unusable. A pass cut short by the stop flag still returns true, so the caller must look at the
// flag itself. Passes are numbered from 1 and must run in order, with all threads done in between.
bool RunDemosaicPass(TDemosaicJob &job, int pass, int threadIndex, int threadCount, TDemosaicWorkerState &state,
                     const std::atomic<bool> *stop) {
  if (!JobUsable(job) || pass < 1 || pass > DemosaicPassCount(job.Algorithm) || threadCount < 1 || threadIndex < 0 ||
      threadIndex >= threadCount)
    return false;
  const TDemosaicPlanes &p = job.Planes;
  const TDemosaicPattern &pattern = job.Pattern;
  const int i = threadIndex, n = threadCount;
  switch (job.Algorithm) {
  case TDemosaicAlgorithm::Linear:
    LinearInterpolationRows(p, pattern, job.Kernels, job.RMul, job.BMul, i, n, stop);
    break;
  // The presence of shift maps selects the method in both passes: displaced samples for green,
  // then the ratio-shift colour pass in place of the ordinary one.
  case TDemosaicAlgorithm::Vng: {
    const TVngConstants k = TVngConstants::From(job.Noise, job.MinValue, job.MaxValue);
    if (pass == 1)
      VngGreenRows(p, pattern, k, i, n, job.Shifts, stop);
    else if (job.Shifts != nullptr)
      VngRatioColourRows(p, pattern, *job.Shifts, i, n, k.Epsilon, stop);
    else
      VngColorPass(p, pattern, i, n, k.Epsilon, stop);
    break;
  }
  case TDemosaicAlgorithm::Astro: {
    // In pass 1 a thread stores its minimum in its own state, so no lock is needed. Pass 2 reads
    // the job's merged minimum, which the caller must set between the passes; otherwise threads
    // would use different ratio bases or a stale one.
    const TAstroConstants k = TAstroConstants::From(job.Noise);
    if (pass == 1)
      state.AstroMinimum = AstroGreenRows(p, pattern, k, job.MinValue, i, n, stop);
    else
      AstroColorPass(p, pattern, i, n, k.E3, AstroRatioBase(job.AstroMinimum, k), stop);
    break;
  }
  // The first three passes are split by rows. The fourth runs on thread 0 alone, and the other
  // threads return at once with success.
  case TDemosaicAlgorithm::Kimmel: {
    const TKimmelConstants k = TKimmelConstants::From(job.Noise, job.MinValue, job.MaxValue);
    if (pass == 1)
      KimmelGreenRows(p, pattern, k, job.Kimmel, i, n, stop);
    else if (pass == 2)
      KimmelOppositeColourRows(p, pattern, i, n, stop);
    else if (pass == 3)
      KimmelGreenPixelColourRows(p, pattern, i, n, stop);
    else if (i == 0)
      KimmelRefine(p, pattern, k, job.Kimmel, stop);
    break;
  }
  }
  return true;
}

// Runs all passes and returns when they are finished. The calling thread does share 0 itself, so
// threadCount - 1 threads are started per pass, and none for a count of 1.
bool RunDemosaicWorkers(TDemosaicJob &job, int threadCount) {
  if (!JobUsable(job) || threadCount < 1)
    return false;
  std::vector<TDemosaicWorkerState> states(static_cast<std::size_t>(threadCount));
  for (TDemosaicWorkerState &s : states)
    s.AstroMinimum = job.MinValue;
  const int passes = DemosaicPassCount(job.Algorithm);
  for (int pass = 1; pass <= passes; ++pass) {
    {
      // The vector lives in an inner block: leaving it destroys the jthreads, which joins them.
      // That join is the barrier between passes and makes the workers' planes and states visible
      // to this thread.
      std::vector<std::jthread> threads;
      threads.reserve(static_cast<std::size_t>(threadCount - 1));
      for (int i = 1; i < threadCount; ++i)
        threads.emplace_back(
            [&, i] { RunDemosaicPass(job, pass, i, threadCount, states[static_cast<std::size_t>(i)]); });
      RunDemosaicPass(job, pass, 0, threadCount, states[0]);
    }
    if (job.Algorithm == TDemosaicAlgorithm::Astro && pass == 1) {
      // Merges the thread minima into the one that pass 2 uses. Starting from MinValue means the
      // result can go below it but not above.
      job.AstroMinimum = job.MinValue;
      for (const TDemosaicWorkerState &s : states)
        job.AstroMinimum = std::min(job.AstroMinimum, s.AstroMinimum);
    }
  }
  return true;
}

// Body of one worker thread that an outside coordinator steps from pass to pass. After a pass it
// publishes the number in DonePass and sleeps until AllowedPass exceeds it or Terminate is set.
// However it ends, by completion, refusal, termination or exception, it sets Finished and a final
// DonePass.
void DemosaicWorkerExecute(TDemosaicJob &job, int threadIndex, int threadCount, TDemosaicWorkerState &state,
                           TDemosaicBarrier &barrier) {
  try {
    const int passes = DemosaicPassCount(job.Algorithm);
    const bool kimmel = job.Algorithm == TDemosaicAlgorithm::Kimmel;
    for (int pass = 1; pass <= passes && !barrier.Terminate.load(std::memory_order_acquire); ++pass) {
      // Kimmel's last pass needs AllowedPass to be exactly 4, so a coordinator can release the
      // wait after pass 3 with a larger number and have the worker leave without refining.
      if (kimmel && pass == 4 && barrier.AllowedPass.load(std::memory_order_acquire) != 4)
        break;
      // A PassBody replaces the built-in pass entirely and is handed neither the worker state nor
      // the Terminate flag. Returning false ends the worker.
      const bool ran = job.PassBody ? job.PassBody(pass, threadIndex, threadCount)
                                    : RunDemosaicPass(job, pass, threadIndex, threadCount, state, &barrier.Terminate);
      if (!ran)
        break;
      if (pass == passes)
        break;
      // The release store makes this pass's results visible to a thread that reads the number with
      // acquire order.
      barrier.DonePass.store(pass, std::memory_order_release);
      // Poll interval in milliseconds; the waits after Kimmel's passes 2 and 3 use the longer one.
      const auto step = std::chrono::milliseconds(kimmel && pass >= 2 ? 20 : 10);
      while (barrier.AllowedPass.load(std::memory_order_acquire) <= pass &&
             !barrier.Terminate.load(std::memory_order_acquire))
        std::this_thread::sleep_for(step);
    }
  } catch (...) {
    // An exception leaving a thread function would end the program, so it is kept here for another
    // thread to inspect. It is written before the release stores below, which make it visible
    // along with them.
    barrier.Error = std::current_exception();
  }
  barrier.Finished.store(true, std::memory_order_release);
  // 10 is above any real pass number, so a coordinator waiting for DonePass to reach some pass is
  // released even if the worker stopped early. Finished is set first, so whoever reads 10 with
  // acquire order also sees it.
  barrier.DonePass.store(10, std::memory_order_release);
}

} // namespace quenlith
