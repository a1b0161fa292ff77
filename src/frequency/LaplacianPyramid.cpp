#include "frequency/LaplacianPyramid.h"

#include "core/Cpu.h"
#include "core/PlanePoison.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace quenlith {

std::array<TLaplacianbild, LaplacianPyramidCount> LaplacianPyramids;

namespace {

constexpr float K[5] = {1.0f / 6.0f, 2.0f / 3.0f, 1.0f, 2.0f / 3.0f, 1.0f / 6.0f};
constexpr float Sixth = 1.0f / 6.0f;

// The weight sums of whole windows, accumulated in the order of the general paths, so that
// the fast paths for all-valid windows give the same bits.
constexpr float FullReduceWeight() {
  float w = 0.0f;
  for (float k : K)
    w += k;
  return w;
}
constexpr float FullExpandWeight() {
  float w = 0.0f;
  w += Sixth;
  w += 1.0f;
  w += Sixth;
  return w;
}
constexpr float ReduceWeight = FullReduceWeight();
constexpr float ExpandWeight = FullExpandWeight();

bool AllValid(const float *v, int n) {
  int bad = 0;
  for (int i = 0; i < n; ++i)
    bad += IsValid(v[i]) ? 0 : 1;
  return bad == 0;
}

// Output j of a line of n inputs (input i at line[(i - first) * step]), any window.
float ReducePoint(const float *line, std::ptrdiff_t step, int n, int j, int first = 0) {
  const int lo = -std::min(j, 2), hi = std::min(n - 2 * j - 1, 2);
  float sum = 0.0f, weight = 0.0f;
  for (int o = lo; o <= hi; ++o) {
    const float v = line[static_cast<std::ptrdiff_t>(2 * j + o - first) * step];
    if (IsValid(v)) {
      sum += K[o + 2] * v;
      weight += K[o + 2];
    }
  }
  return weight > 0.0f ? sum / weight : NoData;
}

inline float ReduceFull(float a, float b, float c, float d, float e) {
  float sum = 0.0f;
  sum += K[0] * a;
  sum += K[1] * b;
  sum += K[2] * c;
  sum += K[3] * d;
  sum += K[4] * e;
  return sum / ReduceWeight;
}

// Outputs with the whole window inside the line: j = 2 .. (n - 3) div 2.
inline int ReduceInnerEnd(int n) {
  return n >= 5 ? (n - 3) / 2 + 1 : 2;
}

void ReduceRow(const float *in, int n, float *out) {
  const int m = (n + 1) / 2;
  const int innerEnd = std::min(ReduceInnerEnd(n), m);
  if (AllValid(in, n)) {
    for (int j = 2; j < innerEnd; ++j) {
      const float *p = in + 2 * j - 2;
      out[j] = ReduceFull(p[0], p[1], p[2], p[3], p[4]);
    }
  } else {
    for (int j = 2; j < innerEnd; ++j)
      out[j] = ReducePoint(in, 1, n, j);
  }
  for (int j = 0; j < std::min(2, m); ++j)
    out[j] = ReducePoint(in, 1, n, j);
  for (int j = std::max(innerEnd, 2); j < m; ++j)
    out[j] = ReducePoint(in, 1, n, j);
}

// s_j of an even output 2j of an expansion (j - 1 and j + 1 only where they exist).
inline float ExpandEven(const float *prev, float cur, const float *next) {
  float sum = 0.0f, weight = 0.0f;
  if (prev && IsValid(*prev)) {
    sum += *prev * Sixth;
    weight += Sixth;
  }
  if (IsValid(cur)) {
    sum += cur;
    weight += 1.0f;
  }
  if (next && IsValid(*next)) {
    sum += *next * Sixth;
    weight += Sixth;
  }
  return weight > 0.0f ? sum / weight : NoData;
}

inline float ExpandOdd(float cur, const float *next) {
  if (next && IsValid(*next))
    return IsValid(cur) ? (cur + *next) * 0.5f : *next;
  return IsValid(cur) ? cur : NoData;
}

inline float ExpandEvenFull(float a, float b, float c) {
  float sum = 0.0f;
  sum += a * Sixth;
  sum += b;
  sum += c * Sixth;
  return sum / ExpandWeight;
}

// One line s_0..s_(m-1) to n samples.
void ExpandLine(const float *s, int m, float *out, int n) {
  if (m <= 0 || n <= 0)
    return;
  if (m >= 3 && AllValid(s, m)) {
    for (int j = 1; j < m - 1; ++j) {
      out[2 * j] = ExpandEvenFull(s[j - 1], s[j], s[j + 1]);
      out[2 * j + 1] = (s[j] + s[j + 1]) * 0.5f;
    }
  } else {
    for (int j = 1; j < m - 1; ++j) {
      out[2 * j] = ExpandEven(&s[j - 1], s[j], &s[j + 1]);
      out[2 * j + 1] = ExpandOdd(s[j], &s[j + 1]);
    }
  }
  // The two ends: j = 0 and j = m - 1 (the same sample when m = 1).
  const auto end = [&](int j) {
    const float *prev = j > 0 ? &s[j - 1] : nullptr;
    const float *next = j < m - 1 ? &s[j + 1] : nullptr;
    if (2 * j < n)
      out[2 * j] = ExpandEven(prev, s[j], next);
    if (2 * j + 1 < n)
      out[2 * j + 1] = ExpandOdd(s[j], next);
  };
  end(0);
  if (m > 1)
    end(m - 1);
}

std::size_t Area(int w, int h) {
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

// Working memory of the whole-level passes, kept by the calling thread between calls: a
// new vector would be cleared and faulted in page by page on every build and preview.
// Freeing a pyramid releases them.
thread_local std::array<std::vector<float>, 2> g_scratch;
// One spare level per detail level: the thresholds write a level's new samples into its
// spare and then trade the two, so that the old samples stay readable until the last row
// is done (and stay as they were when an abort ends the pass early).
thread_local std::array<std::vector<float>, MaxLaplacianLevels + 1> g_spareLevels;

std::vector<float> &SpareLevel(int level, std::size_t n) {
  std::vector<float> &b = g_spareLevels[static_cast<std::size_t>(level)];
  if (b.size() != n) {
    b = std::vector<float>();
    ReservePlane(b, n);
    b.resize(n);
  }
  PoisonReusedPlane(b); // the thresholds write every sample
  return b;
}

float *Scratch(int which, std::size_t n) {
  std::vector<float> &b = g_scratch[static_cast<std::size_t>(which)];
  if (b.size() < n) {
    b = std::vector<float>();
    ReservePlane(b, n);
    b.resize(n);
  }
  return b.data();
}

// Rows of one band of a whole-level pass, kept by each worker: 0 the reduced rows of a band
// of the reduction, 1 a row of a column expansion, 2 a row of a full expansion.
float *BandScratch(int which, std::size_t n) {
  thread_local std::array<std::vector<float>, 3> buffers;
  std::vector<float> &b = buffers[static_cast<std::size_t>(which)];
  if (b.size() < n) {
    b = std::vector<float>();
    b.resize(n);
  }
  return b.data();
}

struct Extremes {
  float Min = 1e20f;
  float Max = NoData;
};

void CombineExtremes(Extremes &total, const Extremes &part) {
  total.Min = std::min(total.Min, part.Min);
  total.Max = std::max(total.Max, part.Max);
}

// Rows per band of the extremes of a level (the bands' partials are combined in order).
constexpr int ExtremesGrain = 64;

void SetExtremes(TLaplacianlevel &l, const Extremes &e) {
  if (e.Max < e.Min) {
    l.Min = 0.0f;
    l.Max = 1.0f;
  } else {
    l.Min = e.Min;
    l.Max = e.Max;
  }
}

// Whether each of the m rows (w samples, stride apart) is valid throughout.
std::vector<unsigned char> RowValidity(const float *src, int w, int m, std::ptrdiff_t stride) {
  std::vector<unsigned char> valid(static_cast<std::size_t>(std::max(m, 0)));
  ParallelRows(
      0, m,
      [&](int first, int end) {
        for (int j = first; j < end; ++j)
          valid[static_cast<std::size_t>(j)] = AllValid(src + j * stride, w) ? 1 : 0;
      },
      16);
  return valid;
}

// Row r of the column expansion of ExpandColumns (nothing for r >= 2m).
void ExpandColumnRow(const float *src, int w, int m, std::ptrdiff_t srcStride, const unsigned char *rowValid, int r,
                     float *out) {
  const int j = r / 2;
  if (j >= m)
    return;
  const float *cur = src + j * srcStride;
  const float *prev = j > 0 ? cur - srcStride : nullptr;
  const float *next = j < m - 1 ? cur + srcStride : nullptr;
  const bool curOk = rowValid[j] != 0;
  if (r % 2 == 0) {
    if (prev && next && curOk && rowValid[j - 1] && rowValid[j + 1]) {
      for (int x = 0; x < w; ++x)
        out[x] = ExpandEvenFull(prev[x], cur[x], next[x]);
    } else {
      for (int x = 0; x < w; ++x)
        out[x] = ExpandEven(prev ? prev + x : nullptr, cur[x], next ? next + x : nullptr);
    }
  } else if (next && curOk && rowValid[j + 1]) {
    for (int x = 0; x < w; ++x)
      out[x] = (cur[x] + next[x]) * 0.5f;
  } else {
    for (int x = 0; x < w; ++x)
      out[x] = ExpandOdd(cur[x], next ? next + x : nullptr);
  }
}

// The reduction of ReduceLevel from rows stride apart. Each band of output rows reduces the
// input rows it needs along the rows itself (a band's first two and last input rows are also
// its neighbours'), so that the half-reduced rows never leave the cache.
void ReduceLevelStrided(const float *src, int w, int h, std::ptrdiff_t stride, float *dst) {
  if (w <= 0 || h <= 0)
    return;
  const int w2 = (w + 1) / 2, h2 = (h + 1) / 2;
  const int innerEnd = std::min(ReduceInnerEnd(h), h2);
  ParallelRows(0, h2, [&](int j0, int j1) {
    const int b = std::max(0, 2 * j0 - 2), e = std::min(h, 2 * j1 + 1);
    float *const rows = BandScratch(0, Area(w2, e - b));
    std::vector<unsigned char> rowValid(static_cast<std::size_t>(e - b));
    for (int y = b; y < e; ++y) {
      float *out = rows + Area(w2, y - b);
      ReduceRow(src + y * stride, w, out);
      rowValid[static_cast<std::size_t>(y - b)] = AllValid(out, w2) ? 1 : 0;
    }
    for (int j = j0; j < j1; ++j) {
      float *out = dst + Area(w2, j);
      bool full = j >= 2 && j < innerEnd;
      for (int o = -2; full && o <= 2; ++o)
        full = rowValid[static_cast<std::size_t>(2 * j + o - b)] != 0;
      if (full) {
        const float *r[5];
        for (int o = 0; o < 5; ++o)
          r[o] = rows + Area(w2, 2 * j - 2 + o - b);
        for (int x = 0; x < w2; ++x)
          out[x] = ReduceFull(r[0][x], r[1][x], r[2][x], r[3][x], r[4][x]);
      } else {
        for (int x = 0; x < w2; ++x)
          out[x] = ReducePoint(rows + x, w2, h, j, b);
      }
    }
  });
}

// A level's data of n values; kept when it already has that size.
void SizeLevel(TLaplacianlevel &l, int w, int h) {
  l.Width = w;
  l.Height = h;
  const std::size_t n = Area(w, h);
  if (l.Data.size() != n) {
    l.Data = std::vector<float>();
    ReservePlane(l.Data, n);
    l.Data.resize(n);
  }
  PoisonReusedPlane(l.Data); // the build writes every sample
}

// Rows per call of ParallelRows between two looks at the stop flag and the events: about
// `pixels` samples each.
int RowsPerStep(int w, std::size_t pixels) {
  return static_cast<int>(std::clamp<std::size_t>(pixels / static_cast<std::size_t>(std::max(w, 1)), 4, 4096));
}

bool ValidIndex(int index) {
  return index >= 0 && index < LaplacianPyramidCount;
}

// The rectangle clamped to the image; false when nothing is left.
bool ClampRect(int slot, const TImageRect &rect, TImageRect &out) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  out.Left = std::max(rect.Left, 0);
  out.Top = std::max(rect.Top, 0);
  out.Right = std::min(rect.Right, img.Width - 1);
  out.Bottom = std::min(rect.Bottom, img.Height - 1);
  return out.Left <= out.Right && out.Top <= out.Bottom;
}

} // namespace

// ---- Kernels ----

void ReduceLevel(const float *src, int w, int h, float *dst) {
  ReduceLevelStrided(src, w, h, w, dst);
}

void ExpandColumns(const float *src, int w, int m, int srcStride, float *dst, int n, int dstStride) {
  if (w <= 0 || m <= 0 || n <= 0)
    return;
  const std::vector<unsigned char> rowValid = RowValidity(src, w, m, srcStride);
  ParallelRows(0, n, [&](int first, int end) {
    for (int r = first; r < end; ++r)
      ExpandColumnRow(src, w, m, srcStride, rowValid.data(), r, dst + static_cast<std::ptrdiff_t>(r) * dstStride);
  });
}

void ExpandRows(const float *src, int m, int h, int srcStride, float *dst, int n, int dstStride) {
  if (m <= 0 || h <= 0 || n <= 0)
    return;
  ParallelRows(0, h, [&](int first, int end) {
    for (int y = first; y < end; ++y)
      ExpandLine(src + static_cast<std::ptrdiff_t>(y) * srcStride, m, dst + static_cast<std::ptrdiff_t>(y) * dstStride,
                 n);
  });
}

std::uint32_t PatchDistance3x3(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b) {
  std::int64_t sum = 0;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) {
      const std::ptrdiff_t o = dy * stride + dx;
      const std::int64_t d = static_cast<std::int64_t>(q[a + o]) - q[b + o];
      sum += d * d;
    }
  return static_cast<std::uint32_t>(std::min<std::int64_t>(sum / 8, UINT32_MAX));
}

std::uint32_t PatchDistance4x4Plain(const std::int16_t *q, std::ptrdiff_t stride, std::ptrdiff_t a, std::ptrdiff_t b) {
  std::uint32_t pairs[4][2];
  for (int r = 0; r < 4; ++r) {
    const std::ptrdiff_t row = (r - 1) * stride - 1;
    std::uint32_t sq[4];
    for (int c = 0; c < 4; ++c) {
      const int d = std::clamp(int(q[a + row + c]) - int(q[b + row + c]), -32768, 32767);
      sq[c] = static_cast<std::uint32_t>(d * d);
    }
    pairs[r][0] = (sq[0] + sq[1]) >> 3;
    pairs[r][1] = (sq[2] + sq[3]) >> 3;
  }
  std::uint32_t total = 0;
  for (int k = 0; k < 2; ++k)
    total += ((pairs[0][k] + pairs[1][k]) >> 1) + ((pairs[2][k] + pairs[3][k]) >> 1);
  return total;
}

std::vector<float> ShrinkTable(int hardness, double sigmaM) {
  const int k = 4 - std::clamp(hardness, 0, 3);
  const double rk = std::sqrt(static_cast<double>(k));
  const double shape = 0.4 * rk + 0.6 * std::pow(static_cast<double>(k), 0.25) - 0.4;
  std::vector<float> t(static_cast<std::size_t>(500 * k + 2));
  for (std::size_t i = 0; i < t.size(); ++i) {
    const double x = 0.002 * static_cast<double>(i);
    const double a = k == 1 ? std::tanh(2.0 - 2.0 * x) : std::tanh((3.0 - rk) - 3.0 * x / rk);
    const double v = (x - 0.4 * (1.0 + a) * std::sin(M_PI * x / k) * shape) * sigmaM;
    t[i] = static_cast<float>(std::max(0.0, v));
  }
  return t;
}

void ShrinkRowPlain(float *row, int n, float threshold, double sigmaM, const float *table, std::size_t tableSize) {
  for (int x = 0; x < n; ++x)
    row[x] = ShrinkSample(row[x], threshold, sigmaM, table, tableSize);
}

void LevelMinMaxPlain(const float *values, std::size_t n, float &mn, float &mx) {
  for (std::size_t i = 0; i < n; ++i) {
    const float v = values[i];
    if (IsValid(v)) {
      mn = std::min(mn, v);
      mx = std::max(mx, v);
    }
  }
}

void SmoothRowNormalPlain(const float *level, int w, int y, float sigma, float *out, int x0, int x1) {
  const float *r0 = level + Area(w, y - 2), *r1 = level + Area(w, y - 1), *r2 = level + Area(w, y),
              *r3 = level + Area(w, y + 1), *r4 = level + Area(w, y + 2);
  const float c1 = sigma, c2 = 0.71f * sigma, c3 = 0.4f * sigma;
  for (int x = x0; x < x1; ++x) {
    const float centre = r2[x];
    float sum = centre, total = 1.0f;
    const auto add = [&](float v, float c) {
      const float wt = c / (std::fabs(v - centre) + sigma);
      const bool ok = IsValid(v);
      sum += ok ? wt * v : 0.0f;
      total += ok ? wt : 0.0f;
    };
    add(r1[x], c1);
    add(r2[x - 1], c1);
    add(r2[x + 1], c1);
    add(r3[x], c1);
    add(r1[x - 1], c2);
    add(r1[x + 1], c2);
    add(r3[x - 1], c2);
    add(r3[x + 1], c2);
    add(r0[x], c3);
    add(r2[x - 2], c3);
    add(r2[x + 2], c3);
    add(r4[x], c3);
    out[x] = IsValid(centre) ? sum / total : NoData;
  }
}

// ---- Pyramids ----

void FreeLaplacianPyramid(int index) {
  if (!ValidIndex(index))
    return;
  TLaplacianbild &p = LaplacianPyramids[static_cast<std::size_t>(index)];
  for (TLaplacianarr &arr : p.Channels)
    for (TLaplacianlevel &l : arr)
      l = TLaplacianlevel{};
  p.Width = p.Height = p.PlaneCount = p.LevelCount = 0;
  for (std::vector<float> &b : g_scratch)
    b = std::vector<float>();
  for (std::vector<float> &b : g_spareLevels)
    b = std::vector<float>();
}

void ComputeLevelMinMax(int index, int plane, int level) {
  if (!ValidIndex(index) || plane < 1 || plane > 3 || level < 1 || level > MaxLaplacianLevels + 1)
    return;
  TLaplacianlevel &l = LaplacianPyramids[static_cast<std::size_t>(index)]
                           .Channels[static_cast<std::size_t>(plane)][static_cast<std::size_t>(level)];
  const int w = l.Width;
  const float *data = l.Data.data();
  const auto kernel = UseSSE ? LevelMinMaxSse : LevelMinMaxPlain;
  SetExtremes(l, l.Data.size() < Area(l.Width, l.Height)
                     ? Extremes{}
                     : ParallelReduceRows(
                           0, l.Height, Extremes{},
                           [&](int first, int end, Extremes &part) {
                             kernel(data + Area(w, first), Area(w, end - first), part.Min, part.Max);
                           },
                           CombineExtremes, ExtremesGrain));
}

bool BuildLaplacianPyramid(int srcSlot, int index, int levels, const TImageRect &rect) {
  if (!ValidIndex(index))
    return false;
  TImageRect r;
  if (!IsUsedSlot(srcSlot) || levels < 1 || levels > MaxLaplacianLevels || !ClampRect(srcSlot, rect, r)) {
    FreeLaplacianPyramid(index);
    return false;
  }
  const FIT &img = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int w = r.Right - r.Left + 1, h = r.Bottom - r.Top + 1;
  if (Area(w, h) > static_cast<std::size_t>(INT_MAX)) {
    FreeLaplacianPyramid(index);
    return false;
  }
  TLaplacianbild &pyr = LaplacianPyramids[static_cast<std::size_t>(index)];
  // Planes that are not worked on, and levels beyond the count, hold nothing; the others keep
  // their memory when the size stays.
  std::array<bool, 4> built{};
  for (int plane = FirstWorkChannel(srcSlot); plane <= std::min(3, img.PlaneCount); NextWorkChannel(srcSlot, plane))
    built[static_cast<std::size_t>(plane)] =
        img.Planes[static_cast<std::size_t>(plane)].size() >= Area(img.Width, img.Height);
  for (int plane = 1; plane <= 3; ++plane)
    for (int n = 1; n <= MaxLaplacianLevels + 1; ++n)
      if (!built[static_cast<std::size_t>(plane)] || n > levels + 1)
        pyr.Channels[static_cast<std::size_t>(plane)][static_cast<std::size_t>(n)] = TLaplacianlevel{};
  for (int plane = 1; plane <= 3; ++plane) {
    if (!built[static_cast<std::size_t>(plane)])
      continue;
    const Plane &src = img.Planes[static_cast<std::size_t>(plane)];
    TLaplacianarr &arr = pyr.Channels[static_cast<std::size_t>(plane)];
    SizeLevel(arr[1], w, h);
    const auto minMax = UseSSE ? LevelMinMaxSse : LevelMinMaxPlain;
    for (int n = 1; n <= levels; ++n) {
      TLaplacianlevel &fine = arr[static_cast<std::size_t>(n)];
      TLaplacianlevel &coarse = arr[static_cast<std::size_t>(n + 1)];
      // The first level is read from the image's rectangle, and written as its detail.
      const float *in = n == 1 ? src.data() + Area(img.Width, r.Top) + r.Left : fine.Data.data();
      const int inStride = n == 1 ? img.Width : fine.Width;
      SizeLevel(coarse, (fine.Width + 1) / 2, (fine.Height + 1) / 2);
      ReduceLevelStrided(in, fine.Width, fine.Height, inStride, coarse.Data.data());
      // The detail: the level minus the expansion of the next one, where both are valid, row
      // by row as the expansion is made; the extremes of each band while it is at hand.
      const int fw = fine.Width, cw = coarse.Width, ch = coarse.Height;
      const float *const c = coarse.Data.data();
      const std::vector<unsigned char> valid = RowValidity(c, cw, ch, cw);
      float *const out = fine.Data.data();
      SetExtremes(fine, ParallelReduceRows(
                            0, fine.Height, Extremes{},
                            [&](int first, int end, Extremes &part) {
                              float *const columns = BandScratch(1, static_cast<std::size_t>(cw));
                              float *const line = BandScratch(2, static_cast<std::size_t>(fw));
                              for (int y = first; y < end; ++y) {
                                ExpandColumnRow(c, cw, ch, cw, valid.data(), y, columns);
                                ExpandLine(columns, cw, line, fw);
                                CombineFloatRows(in + static_cast<std::ptrdiff_t>(y) * inStride, line,
                                                 out + Area(fw, y), fw, 1, inStride, fw, fw, RowOpSubtract, 0.0f);
                              }
                              minMax(out + Area(fw, first), Area(fw, end - first), part.Min, part.Max);
                            },
                            CombineExtremes, ExtremesGrain));
    }
    ComputeLevelMinMax(index, plane, levels + 1);
  }
  pyr.Width = w;
  pyr.Height = h;
  pyr.PlaneCount = img.PlaneCount;
  pyr.LevelCount = levels;
  return true;
}

bool ReconstructLaplacianPyramid(int index, int dstSlot, int plane, int levels, const std::array<float, 5> &gains,
                                 const TImageRect &rect) {
  if (!ValidIndex(index) || !IsUsedSlot(dstSlot) || plane < 1 || plane > 3)
    return false;
  const TLaplacianbild &pyr = LaplacianPyramids[static_cast<std::size_t>(index)];
  const TLaplacianarr &arr = pyr.Channels[static_cast<std::size_t>(plane)];
  FIT &img = SlotImage[static_cast<std::size_t>(dstSlot)];
  if (levels < 1 || levels > pyr.LevelCount || arr[1].Data.empty() || plane > img.PlaneCount)
    return false;
  for (int n = 1; n <= levels; ++n)
    if (!std::isfinite(gains[static_cast<std::size_t>(n)]))
      return false;
  const int w = rect.Right - rect.Left + 1, h = rect.Bottom - rect.Top + 1;
  if (w != pyr.Width || h != pyr.Height || rect.Left < 0 || rect.Top < 0 || rect.Right >= img.Width ||
      rect.Bottom >= img.Height)
    return false;
  Plane &dst = img.Planes[static_cast<std::size_t>(plane)];
  if (dst.size() < Area(img.Width, img.Height))
    return false;
  // The coarse image of each step and the next one alternate between two scratch buffers;
  // the last step writes into the destination. Each row is expanded down the columns and
  // along the row as it is added.
  const TLaplacianlevel &residual = arr[static_cast<std::size_t>(levels + 1)];
  const float *coarse = residual.Data.data();
  int which = 0;
  for (int n = levels; n >= 1; --n) {
    const TLaplacianlevel &detail = arr[static_cast<std::size_t>(n)];
    const TLaplacianlevel &below = arr[static_cast<std::size_t>(n + 1)];
    const int fw = detail.Width, fh = detail.Height, cw = below.Width, ch = below.Height;
    float *out = nullptr;
    std::ptrdiff_t stride = fw;
    if (n == 1) {
      out = dst.data() + Area(img.Width, rect.Top) + rect.Left;
      stride = img.Width;
    } else {
      out = Scratch(which, Area(fw, fh));
      which = 1 - which;
    }
    const float gain = gains[static_cast<std::size_t>(n)];
    const std::vector<unsigned char> valid = RowValidity(coarse, cw, ch, cw);
    ParallelRows(0, fh, [&](int first, int end) {
      float *const columns = BandScratch(1, static_cast<std::size_t>(cw));
      float *const line = BandScratch(2, static_cast<std::size_t>(fw));
      for (int y = first; y < end; ++y) {
        ExpandColumnRow(coarse, cw, ch, cw, valid.data(), y, columns);
        ExpandLine(columns, cw, line, fw);
        CombineFloatRows(detail.Data.data() + Area(fw, y), line, out + y * stride, fw, 1, fw, fw,
                         static_cast<int>(stride), RowOpScaledAdd, gain);
      }
    });
    coarse = out;
  }
  return true;
}

// ---- Thresholding ----

namespace {

constexpr int SearchCells = 39;
constexpr int SearchLow = -11, SearchHigh = 10, SearchSpan = SearchHigh - SearchLow + 1;
constexpr std::uint32_t FillerDistance = 4000000000u;
constexpr int InvalidQuantum = -16400;

const std::array<float, 2041> &WeightTable() {
  static const std::array<float, 2041> table = [] {
    std::array<float, 2041> t{};
    for (int i = 0; i <= 2040; ++i)
      t[static_cast<std::size_t>(i)] = static_cast<float>(std::exp(-i / 81.915));
    return t;
  }();
  return table;
}

struct TSearch {
  const float *Level = nullptr;
  const std::int16_t *Q = nullptr;
  int W = 0, H = 0;
  double C = 1.0;           // weight scale of a distance
  std::uint64_t CutOff = 0; // starting cut-off
  bool Patch4x4 = false;
  bool Sse = false;
};

// A candidate cell: its patch distance, and its offset from the sample (Dx, Dy in
// SearchLow..SearchHigh). A filler only moves the search on.
struct TCandidate {
  std::uint32_t Distance;
  std::int8_t Dx, Dy;
  bool Filler;
};

// The greedy search for similar patches around (x, y) of a valid sample x0.
class TPatchSearch {
public:
  explicit TPatchSearch(const TSearch &s) : s_(s), weights_(WeightTable()) {}

  float Smooth(int x, int y, float x0) {
    ++stamp_;
    if (stamp_ == 0) {
      visited_.fill(0);
      stamp_ = 1;
    }
    // The cells whose patch stays inside the level: the rest are walls.
    const int far = s_.Patch4x4 ? 3 : 2;
    lowX_ = std::max(SearchLow, 1 - x);
    highX_ = std::min(SearchHigh, s_.W - far - x);
    lowY_ = std::max(SearchLow, 1 - y);
    highY_ = std::min(SearchHigh, s_.H - far - y);
    const std::ptrdiff_t centre = static_cast<std::ptrdiff_t>(y) * s_.W + x;
    Visit(0, 0);
    int examined = 0, count = 0, cx = 0, cy = 0;
    std::uint64_t cutOff = s_.CutOff;
    double sum = 0.0, total = 0.0, largest = 0.0;
    constexpr int steps[4][2] = {{0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    while (examined < SearchCells) {
      for (const auto &step : steps) {
        if (examined >= SearchCells)
          break;
        const int dx = cx + step[0], dy = cy + step[1];
        if (dx < lowX_ || dx > highX_ || dy < lowY_ || dy > highY_ || Visited(dx, dy))
          continue;
        Visit(dx, dy);
        ++examined;
        const std::ptrdiff_t cell = centre + static_cast<std::ptrdiff_t>(dy) * s_.W + dx;
        if (IsValid(s_.Level[cell])) {
          const std::uint32_t d = Distance(centre, cell);
          if (d < cutOff) {
            Insert(count, TCandidate{d, static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy), false});
            const int remaining = SearchCells - examined;
            if (count > remaining)
              cutOff = At(count, remaining).Distance;
          }
        }
        if (count == 0)
          Insert(count, TCandidate{FillerDistance, static_cast<std::int8_t>(dx), static_cast<std::int8_t>(dy), true});
      }
      if (count == 0)
        break;
      const TCandidate best = list_[static_cast<std::size_t>(--count)];
      const double e = static_cast<double>(best.Distance) * s_.C;
      cx = best.Dx;
      cy = best.Dy;
      if (best.Filler || e > 2040.0)
        continue;
      double last = Add(best, e, centre, sum, total, largest);
      while (count > 0 && last > (examined <= SearchCells - 1 ? 0.5 : 4.5e-5)) {
        const TCandidate next = list_[static_cast<std::size_t>(count - 1)];
        const double en = static_cast<double>(next.Distance) * s_.C;
        if (next.Filler || en >= 2040.0) {
          count = 0;
          break;
        }
        --count;
        last = Add(next, en, centre, sum, total, largest);
      }
    }
    if (total <= 0.0)
      return x0;
    if (largest < 0.1)
      largest = std::min(largest * 1.3, 0.1);
    sum += largest * x0;
    total += largest;
    return static_cast<float>(sum / total);
  }

private:
  std::size_t Cell(int dx, int dy) const {
    return static_cast<std::size_t>((dy - SearchLow) * SearchSpan + (dx - SearchLow));
  }
  bool Visited(int dx, int dy) const { return visited_[Cell(dx, dy)] == stamp_; }
  void Visit(int dx, int dy) { visited_[Cell(dx, dy)] = stamp_; }
  std::uint32_t Distance(std::ptrdiff_t a, std::ptrdiff_t b) const {
    if (!s_.Patch4x4)
      return PatchDistance3x3(s_.Q, s_.W, a, b);
    return s_.Sse ? PatchDistance4x4Sse(s_.Q, s_.W, a, b) : PatchDistance4x4Plain(s_.Q, s_.W, a, b);
  }
  // The list is kept best last, so that taking the best is cheap; k places from the best is
  // entry count - 1 - k. A new entry goes behind (is taken after) entries of equal distance.
  const TCandidate &At(int count, int k) const { return list_[static_cast<std::size_t>(count - 1 - k)]; }
  void Insert(int &count, const TCandidate &c) {
    int i = 0;
    while (i < count && list_[static_cast<std::size_t>(i)].Distance > c.Distance)
      ++i;
    for (int j = count; j > i; --j)
      list_[static_cast<std::size_t>(j)] = list_[static_cast<std::size_t>(j - 1)];
    list_[static_cast<std::size_t>(i)] = c;
    ++count;
  }
  double Add(const TCandidate &c, double e, std::ptrdiff_t centre, double &sum, double &total, double &largest) const {
    const double w = weights_[static_cast<std::size_t>(RoundHalfEven(e))];
    sum += w * s_.Level[centre + static_cast<std::ptrdiff_t>(c.Dy) * s_.W + c.Dx];
    total += w;
    largest = std::max(largest, w);
    return w;
  }

  const TSearch &s_;
  const std::array<float, 2041> &weights_;
  std::array<std::uint32_t, SearchSpan * SearchSpan> visited_{};
  std::uint32_t stamp_ = 0;
  int lowX_ = 0, highX_ = 0, lowY_ = 0, highY_ = 0;
  std::array<TCandidate, SearchCells + 2> list_{};
};

float SoftThreshold(float x, float sigma) {
  if (x > 0.0f)
    return std::max(x - sigma, 0.0f);
  if (x > NoDataLimit)
    return std::min(x + sigma, 0.0f);
  return x;
}

// The threshold of one detail level, set up once the level's noise is known. Rows() writes
// the new samples of a range of inner rows into Out (the level's spare), Border() those of
// the outer rows; the level's own samples are only read.
struct TLevelThreshold {
  int W = 0, H = 0;
  const float *Level = nullptr;
  float *Out = nullptr;
  bool HighQuality = false;
  float SigmaF = 0.0f, Threshold = 0.0f;
  double Sm = 0.0;
  std::vector<float> Table;
  std::vector<std::int16_t> Q;
  TSearch Search;
  // 0 while the noise is being estimated, 1 when set up, 2 when the set-up failed.
  std::atomic<int> State{0};

  void Setup(const TLaplacianlevel &lev, float *out, int n, float levelNoise, float noiseSetting, double srcRange,
             int k, bool patch4x4, bool highQuality) {
    W = lev.Width;
    H = lev.Height;
    Level = lev.Data.data();
    Out = out;
    HighQuality = highQuality;
    const int w = W, h = H;
    const float *level = Level;
    double sigma = std::max(static_cast<double>(levelNoise), 0.002 * (static_cast<double>(lev.Max) - lev.Min)) *
                   noiseSetting * LevelNoiseFactor[static_cast<std::size_t>(n)];
    const double range = n == 1 ? srcRange : static_cast<double>(lev.Max) - lev.Min;
    const double scale = 32600.0 / (0.1 + range);
    double m = 1.5;
    if (highQuality) {
      sigma *= 1.2;
      m = 0.68;
      Q.resize(Area(w, h));
      ParallelRows(0, h, [&](int first, int end) {
        for (std::size_t i = Area(w, first); i < Area(w, end); ++i) {
          const float v = level[i];
          Q[i] = static_cast<std::int16_t>(
              IsValid(v) ? std::nearbyint(std::clamp(static_cast<double>(v) * scale, -32768.0, 32767.0))
                         : InvalidQuantum);
        }
      });
    }
    double c = std::max((sigma * scale) * (sigma * scale), 0.01);
    c = (patch4x4 ? 100.0 : 72.8133333) / c;
    sigma = std::max(sigma, 1e-10);
    SigmaF = static_cast<float>(sigma);
    Sm = sigma * m;
    Threshold = static_cast<float>(std::max(k * Sm, 1e-10));
    Table = ShrinkTable(4 - k, Sm);
    Search = TSearch{
        level,    Q.data(),           w, h, c, static_cast<std::uint64_t>(std::nearbyint(std::min(819.15 / c, 1e18))),
        patch4x4, patch4x4 && UseSSE2};
  }

  void SoftRow(int y, int x0, int x1) const {
    const float *row = Level + Area(W, y);
    float *out = Out + Area(W, y);
    for (int x = x0; x < x1; ++x)
      out[x] = SoftThreshold(row[x], SigmaF);
  }

  // Inner rows [first, end) (2 <= first, end <= H - 2): the smoothed samples are shrunk
  // while the row is at hand; the two outer columns on each side are soft-thresholded.
  void Rows(int first, int end) const {
    const int w = W;
    const auto smoothRow = UseAVX2 ? SmoothRowNormalAvx2 : UseSSE2 ? SmoothRowNormalSse : SmoothRowNormalPlain;
    const auto shrinkRow = UseAVX2 ? ShrinkRowAvx2 : UseSSE2 ? ShrinkRowSse : ShrinkRowPlain;
    std::optional<TPatchSearch> patches;
    if (HighQuality)
      patches.emplace(Search);
    for (int y = first; y < end; ++y) {
      float *out = Out + Area(w, y);
      if (!HighQuality) {
        smoothRow(Level, w, y, SigmaF, out, 2, w - 2);
      } else {
        for (int x = 2; x < w - 2; ++x) {
          const float x0 = Level[Area(w, y) + static_cast<std::size_t>(x)];
          out[x] = IsValid(x0) ? patches->Smooth(x, y, x0) : NoData;
        }
      }
      if (w > 4)
        shrinkRow(out + 2, w - 4, Threshold, Sm, Table.data(), Table.size());
      SoftRow(y, 0, std::min(2, w));
      SoftRow(y, std::max(w - 2, 2), w);
    }
  }

  // The outer rows: two on each side, all of a level of fewer than five rows.
  void Border() const {
    for (int y = 0; y < H; y = y == 1 && H - 2 > 2 ? H - 2 : y + 1)
      SoftRow(y, 0, W);
  }
};

// Marks a level's set-up failed when it ends by an exception, so that no band waits for it.
struct TSetupGuard {
  TLevelThreshold &T;
  ~TSetupGuard() {
    int pending = 0;
    if (T.State.compare_exchange_strong(pending, 2, std::memory_order_release))
      T.State.notify_all();
  }
};

} // namespace

bool ThresholdLaplacianLevels(int srcSlot, int index, int plane, int hardness, const std::array<float, 5> &noise,
                              int levels, bool highQuality, bool progress, int dstSlot, const TImageRect &rect,
                              const std::string &progressCaption, TFinestLevelNoise *finest) {
  if (!ValidIndex(index) || plane < 1 || plane > 3 || !IsUsedSlot(srcSlot))
    return false;
  TLaplacianbild &pyr = LaplacianPyramids[static_cast<std::size_t>(index)];
  TLaplacianarr &arr = pyr.Channels[static_cast<std::size_t>(plane)];
  if (arr[1].Data.empty() || levels < 1)
    return false;
  levels = std::min(levels, pyr.LevelCount);
  for (int n = 1; n <= levels; ++n)
    if (!std::isfinite(noise[static_cast<std::size_t>(n)]))
      return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int k = 4 - std::clamp(hardness, 0, 3);
  const bool patch4x4 = UseMMX;
  const bool sse = UseSSE;
  const double srcRange = static_cast<double>(src.PlaneMax[static_cast<std::size_t>(plane)]) -
                          src.PlaneMin[static_cast<std::size_t>(plane)];
  // Every level's new samples go to its spare, which then becomes the level: the old samples
  // stay readable until the last row is done, and stay as they were when an abort ends the
  // level early.
  std::array<TLevelThreshold, MaxLaplacianLevels + 1> t;
  std::array<std::vector<float> *, MaxLaplacianLevels + 1> spares{};
  for (int n = 1; n <= levels; ++n) {
    const TLaplacianlevel &lev = arr[static_cast<std::size_t>(n)];
    spares[static_cast<std::size_t>(n)] = &SpareLevel(n, Area(lev.Width, lev.Height));
  }
  const auto setup = [&](int n, float levelNoise) {
    const TLaplacianlevel &lev = arr[static_cast<std::size_t>(n)];
    TLevelThreshold &lt = t[static_cast<std::size_t>(n)];
    const TSetupGuard guard{lt};
    lt.Setup(lev, spares[static_cast<std::size_t>(n)]->data(), n, levelNoise, noise[static_cast<std::size_t>(n)],
             srcRange, k, patch4x4, highQuality);
    lt.State.store(1, std::memory_order_release);
    lt.State.notify_all();
  };
  const auto estimateOf = [&](const TLaplacianlevel &lev) {
    return EstimateNoise(lev.Data.data(), static_cast<int>(Area(lev.Width, lev.Height)), sse);
  };
  const auto estimate = [&](int n) {
    if (n == 1 && finest && finest->Known[static_cast<std::size_t>(plane)])
      return finest->Value[static_cast<std::size_t>(plane)];
    return estimateOf(arr[static_cast<std::size_t>(n)]);
  };
  // The finest levels of the pyramid's other planes whose noise is still to be estimated:
  // their estimates run beside this plane's, on workers that would otherwise wait.
  std::array<int, 3> others{};
  int otherCount = 0;
  std::array<float, 4> otherNoise{};
  for (int q = 1; finest && q <= 3; ++q)
    if (q != plane && !finest->Known[static_cast<std::size_t>(q)] &&
        !pyr.Channels[static_cast<std::size_t>(q)][1].Data.empty())
      others[static_cast<std::size_t>(otherCount++)] = q;
  const auto estimateOther = [&](int i) {
    const int q = others[static_cast<std::size_t>(i)];
    otherNoise[static_cast<std::size_t>(q)] = estimateOf(pyr.Channels[static_cast<std::size_t>(q)][1]);
  };
  const auto keepOthers = [&] {
    for (int i = 0; i < otherCount; ++i) {
      const std::size_t q = static_cast<std::size_t>(others[static_cast<std::size_t>(i)]);
      finest->Known[q] = true;
      finest->Value[q] = otherNoise[q];
    }
  };
  const auto commit = [&](int n) {
    t[static_cast<std::size_t>(n)].Border();
    std::swap(arr[static_cast<std::size_t>(n)].Data, *spares[static_cast<std::size_t>(n)]);
  };
  const auto show = [&](int n) {
    if (progress)
      ShowChannelProgress(dstSlot, dstSlot, plane,
                          static_cast<float>(rect.Top + 0.48 * src.Height * std::sqrt(static_cast<double>(n))), false,
                          false, false, false, progressCaption);
  };
  // The inner rows of a level in steps, with a look at the stop flag and the events between.
  const auto innerRows = [&](int n) {
    const TLevelThreshold &lt = t[static_cast<std::size_t>(n)];
    const int step = RowsPerStep(lt.W, highQuality ? (1u << 17) : (1u << 20));
    for (int y0 = 2; y0 < lt.H - 2; y0 += step) {
      const int y1 = std::min(y0 + step, lt.H - 2);
      const bool complete = ParallelRows(
          y0, y1, [&](int first, int end) { lt.Rows(first, end); }, 1, &AbortRequested);
      ProcessPendingEvents();
      if (!complete || AbortRequested)
        return false;
    }
    return true;
  };

  if (highQuality) {
    // The noise of every level at once, one level per worker: an estimate runs on one
    // thread, and a level keeps its samples until its own turn below.
    std::array<float, MaxLaplacianLevels + 1> levelNoise{};
    ParallelRows(0, levels + otherCount, [&](int first, int end) {
      for (int task = first; task < end; ++task) {
        if (task < levels)
          levelNoise[static_cast<std::size_t>(task + 1)] = estimate(task + 1);
        else
          estimateOther(task - levels);
      }
    });
    keepOthers();
    for (int n = 1; n <= levels; ++n) {
      setup(n, levelNoise[static_cast<std::size_t>(n)]);
      if (!innerRows(n))
        return false;
      commit(n);
      show(n);
    }
    return true;
  }

  // The noise estimate of a level runs on one thread, and the finest level's takes longest:
  // while it runs, the other workers estimate the coarser levels and filter their rows. The
  // tasks are the levels' estimates first, then the coarser levels' rows in chunks, coarsest
  // first; a chunk waits for its level's set-up, which a task of a lower number does, so the
  // wait always ends (the workers take tasks in order).
  struct TChunk {
    int Level, First, End;
  };
  std::vector<TChunk> chunks;
  for (int n = levels; n >= 2; --n) {
    const TLaplacianlevel &lev = arr[static_cast<std::size_t>(n)];
    const int inner = lev.Height - 4;
    const int count = std::clamp(inner / 32, 1, 16);
    for (int c = 0; c < count && inner > 0; ++c)
      chunks.push_back({n, 2 + static_cast<int>(static_cast<long long>(inner) * c / count),
                        2 + static_cast<int>(static_cast<long long>(inner) * (c + 1) / count)});
  }
  // Task 0 is this plane's finest level, then come the other planes' finest levels, this
  // plane's coarser levels and their chunks.
  const int estimates = levels + otherCount;
  const int tasks = estimates + static_cast<int>(chunks.size());
  ParallelRows(0, tasks, [&](int first, int end) {
    for (int task = first; task < end; ++task) {
      if (task == 0) {
        setup(1, estimate(1));
        continue;
      }
      if (task <= otherCount) {
        estimateOther(task - 1);
        continue;
      }
      if (task < estimates) {
        const int n = task - otherCount + 1;
        setup(n, estimate(n));
        continue;
      }
      const TChunk &c = chunks[static_cast<std::size_t>(task - estimates)];
      const TLevelThreshold &lt = t[static_cast<std::size_t>(c.Level)];
      // Blocking, not spinning: on a busy machine a spinning worker takes the processor
      // from the estimate it waits for.
      lt.State.wait(0, std::memory_order_acquire);
      if (lt.State.load(std::memory_order_acquire) == 1)
        lt.Rows(c.First, c.End);
    }
  });
  keepOthers();
  for (int n = 2; n <= levels; ++n)
    commit(n);
  ProcessPendingEvents();
  if (AbortRequested || !innerRows(1))
    return false;
  commit(1);
  for (int n = 1; n <= levels; ++n)
    show(n);
  return true;
}

} // namespace quenlith
