#include "colour/DemosaicPasses.h"

#include "colour/MosaicPattern.h"
#include "core/NoData.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

namespace quenlith {

TDemosaicPattern TDemosaicPattern::Current(int rowMode) {
  TDemosaicPattern p;
  p.Cells = MosaicPattern;
  p.RowMode = rowMode == 3 ? 3 : 1;
  return p;
}

namespace {

// The Bayer test of MosaicIsBayer on a run's own copy of the pattern.
bool IsBayer(const TDemosaicPattern &pattern) {
  if (pattern.RowMode != 1)
    return false;
  int a = pattern.Cells[0][0], b = pattern.Cells[0][1], c = pattern.Cells[1][0], d = pattern.Cells[1][1];
  if (a != GreenCode) {
    std::swap(a, b);
    std::swap(c, d);
  }
  if (b != 0)
    std::swap(b, c);
  return a == GreenCode && b == 0 && c == 2 && d == GreenCode;
}

bool CodeHasColour(int code, int colour) {
  return code >= 0 && code < ColourCodeCount && ColourCodeTable[code][colour] != 0;
}

// (a + b) / 2 when both are valid, else the valid one, else NoData.
float MeanOfTwo(float a, float b) {
  const bool va = IsValid(a), vb = IsValid(b);
  if (va && vb)
    return (a + b) / 2.0f;
  return va ? a : (vb ? b : NoData);
}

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
  const int w = p.Width;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
  const float *m = p.Mosaic + row;
  const float *up = m - w;
  const float *down = m + w;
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
      other[x] = MeanOfTwo(vertical(x - 1), vertical(x + 1));
    }
  }
}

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
          if (kw == 0.0f)
            continue;
          const float v = rows[dy][x + dx - 1];
          valid = valid && IsValid(v);
          sum += kw * v;
        }
      out[c][x] = valid ? sum * mul[c] : NoData;
    }
}

} // namespace

TLinearKernels BuildLinearKernels(const TDemosaicPattern &pattern) {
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
        if (nonZero != 1)
          continue;
        for (int k = 0; k < 3; ++k) {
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

void LinearInterpolationRow(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                            const TLinearKernels *kernels, float rMul, float bMul, int y) {
  if (planes.Mosaic == nullptr || planes.Red == nullptr || planes.Green == nullptr || planes.Blue == nullptr ||
      planes.Width < 3 || planes.Height < 3 || y < 1 || y > planes.Height - 2)
    return;
  if (IsBayer(pattern))
    BayerLinearRow(planes, pattern, y);
  else if (kernels != nullptr)
    GenericLinearRow(planes, pattern, *kernels, rMul, bMul, y);
}

void LinearInterpolationRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern,
                             const TLinearKernels *kernels, float rMul, float bMul, int threadIndex, int threadCount) {
  if (threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount)
    return;
  for (int y = threadIndex == 0 ? threadCount : threadIndex; y <= planes.Height - 2; y += threadCount)
    LinearInterpolationRow(planes, pattern, kernels, rMul, bMul, y);
}

TVngConstants TVngConstants::From(float noise, float minValue, float maxValue) {
  TVngConstants k;
  k.Noise = noise < 1e-4f ? 1e-4f : noise;
  float c = 0.1f * (maxValue - minValue);
  if (!(c >= 1.0f))
    c = 1.0f;
  k.Offset = minValue - 3.0f * c;
  k.Epsilon = 4.0f * k.Noise;
  return k;
}

namespace {

float VngGreenAt(const float *v, int w, float noise, float offset) {
  const auto V = [v, w](int dx, int dy) { return v[dy * w + dx]; };
  const auto d = [](float a, float b) { return std::fabs(a - b); };
  const float c = V(0, 0);
  float g[8];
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
  const float t = gmin + 0.5f * gmax + noise;
  float s0 = 0, s1 = 0;
  for (int i = 0; i < 8; ++i) {
    if (!(g[i] < t))
      continue;
    const float wd = t - g[i];
    const float dd = (c + x[i]) / 2.0f - offset;
    if (dd > 0) {
      s1 += wd * (ge[i] - offset) * (c - offset) / dd;
      s0 += wd;
    }
  }
  // No counting direction gives the offset. A small weight sum is a plain weighted mean:
  // raising it to a floor would pull flat ground with a low noise setting toward the offset.
  return s0 > 0 ? s1 / s0 + offset : offset;
}

// The weighted mean colour difference of up to six samples, without the largest difference
// (the first of equal ones) when it lies more than half the mean's size above the mean.
struct TDiffSamples {
  float D[6];
  float W[6];
  int N = 0;
  void Add(float d, float w) {
    D[N] = d;
    W[N] = w;
    ++N;
  }
  float Mean() const {
    float sw = 0, swd = 0;
    int largest = 0;
    for (int i = 0; i < N; ++i) {
      sw += W[i];
      swd += W[i] * D[i];
      if (D[i] > D[largest])
        largest = i;
    }
    const float mean = swd / sw;
    // Half the mean's size above the mean: for a positive mean the same as 1.5 times the
    // mean; a negative mean would otherwise drop its largest sample every time.
    if (D[largest] > mean + 0.5f * std::fabs(mean))
      return (swd - W[largest] * D[largest]) / (sw - W[largest]);
    return mean;
  }
};

float InverseSquare(float weight, float d) {
  return weight / (d * d);
}

} // namespace

void VngGreenRows(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, const TVngConstants &vng,
                  int threadIndex, int threadCount) {
  const int w = planes.Width, h = planes.Height;
  if (planes.Red == nullptr || planes.Green == nullptr || w < 5 || h < 5 || threadCount < 1 || threadIndex < 0 ||
      threadIndex >= threadCount)
    return;
  for (int y = threadIndex + 2; y <= h - 3; y += threadCount) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
    const int first = pattern.CodeAt(0, y) == GreenCode ? 3 : 2;
    for (int x = first; x < w - 2; x += 2)
      planes.Green[row + static_cast<std::size_t>(x)] = VngGreenAt(planes.Red + row + x, w, vng.Noise, vng.Offset);
  }
}

void VngColorPass(const TDemosaicPlanes &planes, const TDemosaicPattern &pattern, int threadIndex, int threadCount,
                  float epsilon) {
  const int w = planes.Width, h = planes.Height;
  if (planes.Mosaic == nullptr || planes.Red == nullptr || planes.Green == nullptr || planes.Blue == nullptr || w < 5 ||
      h < 5 || threadCount < 1 || threadIndex < 0 || threadIndex >= threadCount)
    return;
  const float *m = planes.Mosaic;
  const float *g = planes.Green;
  for (int y = threadIndex + 2; y <= h - 3; y += threadCount) {
    const int greenColumn = pattern.CodeAt(0, y) == GreenCode ? 0 : 1;
    const int rowCode = pattern.CodeAt(greenColumn ^ 1, y);
    float *own = rowCode == 0 ? planes.Red : planes.Blue;
    float *other = rowCode == 0 ? planes.Blue : planes.Red;
    for (int x = 2; x <= w - 3; ++x) {
      const auto at = [w](int px, int py) { return static_cast<std::size_t>(py) * static_cast<std::size_t>(w) + px; };
      const std::size_t centre = at(x, y);
      const float gc = g[centre];
      const auto diff = [&](int px, int py) { return m[at(px, py)] - g[at(px, py)]; };
      const auto near = [&](int px, int py) { return InverseSquare(1.0f, std::fabs(g[at(px, py)] - gc) + epsilon); };
      const auto far = [&](int px, int py, float between) {
        return InverseSquare(0.5f, std::fabs(g[at(px, py)] - gc) + std::fabs(between - gc) + epsilon);
      };
      if (((x ^ greenColumn) & 1) != 0) {
        TDiffSamples s;
        for (const auto &q : {std::pair{-1, -1}, std::pair{1, -1}, std::pair{-1, 1}, std::pair{1, 1}})
          s.Add(diff(x + q.first, y + q.second), near(x + q.first, y + q.second));
        other[centre] = gc + s.Mean();
        continue;
      }
      TDiffSamples r;
      r.Add(diff(x - 1, y), near(x - 1, y));
      r.Add(diff(x + 1, y), near(x + 1, y));
      const float above = g[at(x, y - 1)], below = g[at(x, y + 1)];
      r.Add(diff(x - 1, y - 2), far(x - 1, y - 2, above));
      r.Add(diff(x + 1, y - 2), far(x + 1, y - 2, above));
      r.Add(diff(x - 1, y + 2), far(x - 1, y + 2, below));
      r.Add(diff(x + 1, y + 2), far(x + 1, y + 2, below));
      own[centre] = gc + r.Mean();
      TDiffSamples c;
      c.Add(diff(x, y - 1), near(x, y - 1));
      c.Add(diff(x, y + 1), near(x, y + 1));
      const float left = g[at(x - 1, y)], right = g[at(x + 1, y)];
      c.Add(diff(x - 2, y - 1), far(x - 2, y - 1, left));
      c.Add(diff(x - 2, y + 1), far(x - 2, y + 1, left));
      c.Add(diff(x + 2, y - 1), far(x + 2, y - 1, right));
      c.Add(diff(x + 2, y + 1), far(x + 2, y + 1, right));
      other[centre] = gc + c.Mean();
    }
  }
}

} // namespace quenlith
