#include "processing/BackgroundFlatten.h"

#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NumberText.h"
#include "core/ProfileFit.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "processing/GaussFilters.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

namespace quenlith {

int LastFlattenRadius = 10;
bool FlattenLanes = true;

namespace {

// The widened window of a bright pixel never exceeds this half-width.
constexpr int MaxHalfWidth = 254;
constexpr int MaxSamples = 2 * MaxHalfWidth + 2;
// Insertion sort is the fastest way through the dozen samples of a whole-image window.
constexpr int SortLimit = 32;

std::size_t At(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

// ---- Four pixels at once ----
// Where the window of neighbouring pixels has the same shape (away from the image edges)
// their samples are gathered side by side and sorted by one sorting network over the four
// lanes: compare-exchanges are lane-wise min/max, without branches. Missing samples (NoData)
// are +infinity and sort to the end, so each lane's first count values are its sorted
// samples, the same values the one-pixel path sorts.
using V4 = float __attribute__((vector_size(16)));
using I4 = std::int32_t __attribute__((vector_size(16)));
constexpr int Lanes = 4;

inline V4 LoadV4(const float *p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Samples at one offset for four neighbouring pixels (consecutive in memory): pulled towards
// the centres by weight w (or taken unchanged), +infinity where NoData; counts the valid.
inline V4 LaneSamples(const float *at, V4 centre, float w, bool unchanged, I4 &count) {
  const V4 u = LoadV4(at);
  const V4 limit = {NoDataLimit, NoDataLimit, NoDataLimit, NoDataLimit};
  const V4 inf = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
                  std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  const I4 ok = u > limit;
  count -= ok;
  const V4 value = unchanged ? u : centre + (u - centre) * w;
  return ok ? value : inf;
}

// Batcher's odd-even merge sort for 16 or 32 inputs.
struct TNetwork {
  int Size = 0;
  std::vector<std::pair<std::uint8_t, std::uint8_t>> Pairs;
  explicit TNetwork(int n) : Size(n) {
    for (int p = 1; p < n; p <<= 1)
      for (int k = p; k >= 1; k >>= 1)
        for (int j = k % p; j + k < n; j += 2 * k)
          for (int i = 0; i < std::min(k, n - j - k); ++i)
            if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
              Pairs.emplace_back(static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k));
  }
};
const TNetwork &NetworkFor(int count) {
  static const TNetwork n16(16), n32(32);
  return count <= 16 ? n16 : n32;
}

inline void SortLanes(V4 *v, const TNetwork &net) {
  for (const auto &[a, b] : net.Pairs) {
    const V4 x = v[a], y = v[b];
    const auto less = x < y;
    v[a] = less ? x : y;
    v[b] = less ? y : x;
  }
}

// The quantile of lane l's first count sorted values, as SmallQuantile interpolates it.
inline float LaneQuantile(const V4 *v, int l, int count, float fraction) {
  if (count == 1)
    return v[0][l];
  const float pos = static_cast<float>(count - 1) * fraction;
  const int i = std::clamp(static_cast<int>(pos), 0, count - 1);
  const float f = pos - static_cast<float>(i);
  const float lo = v[i][l];
  if (i >= count - 1)
    return lo;
  return lo + (v[i + 1][l] - lo) * f;
}

struct TPass {
  int Width = 0, Height = 0;
  int R = 1, Step = 1;
  float Fraction = 0.25f;
  bool Mask = false;
  float Bright = 1e10f;           // a pixel above it gets the widened window (mask mode)
  int BrightHalf = 1;             // that window's half-width
  const float *Weights = nullptr; // 256 entries
  const std::uint8_t *MaskBytes = nullptr;
  bool UseLanes = false; // the four-pixel path where the window shape allows it
};

constexpr float Infinity = std::numeric_limits<float>::infinity();

// One row of the horizontal pass: columns x0..x1 of row y of src into tmp.
void HorizontalRow(const TPass &p, const float *src, float *tmp, int y, int x0, int x1) {
  float buf[MaxSamples];
  const float *row = src + At(0, y, p.Width);
  const std::uint8_t *mrow = p.Mask ? p.MaskBytes + At(0, y, p.Width) : nullptr;
  float *out = tmp + At(0, y, p.Width);
  // Pixels whose window is whole (R <= x <= width - 1 - R) share its offsets -R, -R + s, ...
  const int samples = 2 * p.R / p.Step + 1;
  const bool lanes = p.UseLanes && !p.Mask && samples <= 32;
  const int laneFrom = std::max(x0, p.R), laneTo = std::min(x1, p.Width - 1 - p.R);
  for (int x = x0; x <= x1; ++x) {
    if (lanes && x >= laneFrom && x + Lanes - 1 <= laneTo) {
      const TNetwork &net = NetworkFor(samples);
      V4 v[32];
      I4 count = {0, 0, 0, 0};
      const V4 centre = LoadV4(row + x);
      for (int k = 0; k < net.Size; ++k) {
        if (k >= samples) {
          v[k] = V4{Infinity, Infinity, Infinity, Infinity};
          continue;
        }
        const int off = -p.R + k * p.Step;
        v[k] = LaneSamples(row + x + off, centre, p.Weights[off < 0 ? -off : off], false, count);
      }
      SortLanes(v, net);
      for (int l = 0; l < Lanes; ++l)
        if (IsValid(centre[l]) && count[l] > 0)
          out[x + l] = LaneQuantile(v, l, count[l], p.Fraction);
      x += Lanes - 1;
      continue;
    }
    const float v = row[x];
    if (!IsValid(v) || (mrow && mrow[x] != 0))
      continue;
    const int half = (p.Mask && v > p.Bright) ? p.BrightHalf : p.R;
    int j0 = 0, q = 0;
    FlattenWindow(x, p.Width, half, j0, q);
    int n = 0;
    if (p.Mask) {
      for (int off = j0; off < q; off += p.Step) {
        const float w = row[x + off];
        if (IsValid(w) && mrow[x + off] == 0)
          buf[n++] = w;
      }
    } else {
      for (int off = j0; off <= q; off += p.Step) {
        const float w = row[x + off];
        if (IsValid(w))
          buf[n++] = v + (w - v) * p.Weights[off < 0 ? -off : off];
      }
    }
    if (n > 0)
      out[x] = SmallQuantile(buf, n, p.Fraction);
  }
}

// One row of the vertical pass: columns x0..x1 of row y, sampling tmp along the columns.
void VerticalRow(const TPass &p, const float *tmp, float *dst, int y, int x0, int x1) {
  float buf[MaxSamples];
  int j0 = 0, q = 0;
  FlattenWindow(y, p.Height, p.R, j0, q);
  const float *centre = tmp + At(0, y, p.Width);
  float *out = dst + At(0, y, p.Width);
  int samples = 0;
  for (int off = j0; off <= q; off += p.Step)
    ++samples;
  const bool lanes = p.UseLanes && samples <= 32;
  const TNetwork &net = NetworkFor(samples);
  for (int x = x0; x <= x1; ++x) {
    if (lanes && x + Lanes - 1 <= x1) {
      V4 v[32];
      I4 count = {0, 0, 0, 0};
      const V4 t = LoadV4(centre + x);
      for (int k = 0; k < net.Size; ++k) {
        if (k >= samples) {
          v[k] = V4{Infinity, Infinity, Infinity, Infinity};
          continue;
        }
        const int off = j0 + k * p.Step;
        v[k] = LaneSamples(tmp + At(x, y + off, p.Width), t, p.Weights[off < 0 ? -off : off], p.Mask, count);
      }
      SortLanes(v, net);
      for (int l = 0; l < Lanes; ++l)
        if (IsValid(t[l]) && count[l] > 0)
          out[x + l] = LaneQuantile(v, l, count[l], p.Fraction);
      x += Lanes - 1;
      continue;
    }
    const float t = centre[x];
    if (!IsValid(t))
      continue;
    int n = 0;
    for (int off = j0; off <= q; off += p.Step) {
      const float w = tmp[At(x, y + off, p.Width)];
      if (!IsValid(w))
        continue;
      buf[n++] = p.Mask ? w : t + (w - t) * p.Weights[off < 0 ? -off : off];
    }
    if (n > 0)
      out[x] = SmallQuantile(buf, n, p.Fraction);
  }
}

// The slots still hold planes of the size the computation started with (the progress
// display lets other commands run in between).
bool SlotsStillFit(int srcSlot, int dstSlot, int width, int height) {
  for (int slot : {srcSlot, dstSlot}) {
    if (!IsUsedSlot(slot))
      return false;
    const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    if (img.Width != width || img.Height != height)
      return false;
  }
  return true;
}

bool PlanesFit(int srcSlot, int dstSlot, int plane, std::size_t length) {
  return PlaneLength(srcSlot, plane) >= length && PlaneLength(dstSlot, plane) >= length;
}

} // namespace

void FlattenWindow(int x, int n, int p, int &j0, int &q) {
  j0 = -p;
  q = p;
  if (x - p < 0) {
    j0 = -x;
    q = std::min(p, x + 1 + p / 5);
  }
  if (x + q >= n) {
    j0 = std::max(q - p + x - n - p / 5, -p);
    j0 = std::max(j0, -x);
    q = n - 1 - x;
  }
}

int FlattenSampleStep(int r, int regionWidth, int regionHeight, int width, int height) {
  const double planeSize = static_cast<double>(width) * static_cast<double>(height);
  if (!(planeSize > 0.0))
    return 1;
  const double area = std::max(0.0, static_cast<double>(regionWidth) * static_cast<double>(regionHeight));
  const double s = static_cast<double>(r) / 6.0 * std::sqrt(area / planeSize);
  return std::max(1, SafeTruncToInt(s, 0, 1 << 20));
}

float SmallQuantile(float *values, int count, float fraction) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  if (!(fraction > 0.0f))
    fraction = 0.0f;
  if (fraction > 1.0f)
    fraction = 1.0f;
  const float pos = static_cast<float>(count - 1) * fraction;
  const int i = std::clamp(static_cast<int>(pos), 0, count - 1);
  const float f = pos - static_cast<float>(i);
  float lo = 0.0f, hi = 0.0f;
  if (count <= SortLimit) {
    for (int k = 1; k < count; ++k) {
      const float v = values[k];
      int j = k - 1;
      while (j >= 0 && values[j] > v) {
        values[j + 1] = values[j];
        --j;
      }
      values[j + 1] = v;
    }
    lo = values[i];
    hi = i + 1 < count ? values[i + 1] : lo;
  } else {
    std::nth_element(values, values + i, values + count);
    lo = values[i];
    hi = i + 1 < count ? *std::min_element(values + i + 1, values + count) : lo;
  }
  if (i >= count - 1)
    return lo;
  return lo + (hi - lo) * f;
}

// ---- Blending ----

namespace {

struct TCurve {
  double A = 0, B = 0, C = 0;
  double At(double i) const { return A + B * i + C * i * i; }
  double Slope(double i) const { return B + 2.0 * C * i; }
};

enum Side { Top = 0, Right = 1, Bottom = 2, Left = 3 };

// The mean of the valid values at positions of a line outside and inside one side.
void SideProfiles(const float *dst, int width, int height, const TImageRect &r, int side, int depth, double slope,
                  std::vector<float> &outside, std::vector<float> &inside) {
  const bool horizontal = side == Top || side == Bottom;
  const int n = horizontal ? r.Right - r.Left + 1 : r.Bottom - r.Top + 1;
  outside.assign(static_cast<std::size_t>(n), NoData);
  inside.assign(static_cast<std::size_t>(n), NoData);
  // Outward direction: rows above the top and columns left of the left side lie at smaller
  // coordinates; the curve's slope there points inwards, hence the sign.
  const int dir = (side == Top || side == Left) ? -1 : 1;
  const int edge = side == Top ? r.Top : side == Bottom ? r.Bottom : side == Left ? r.Left : r.Right;
  const int limit = horizontal ? height : width;
  for (int i = 0; i < n; ++i) {
    double so = 0, si = 0;
    int no = 0, ni = 0;
    for (int k = 0; k <= depth; ++k) {
      const int po = edge + dir * (k + 1);
      const int pi = edge - dir * k;
      if (po >= 0 && po < limit) {
        const float v = horizontal ? dst[At(r.Left + i, po, width)] : dst[At(po, r.Top + i, width)];
        if (IsValid(v)) {
          so += static_cast<double>(v) - dir * slope * (k + 1);
          ++no;
        }
      }
      const bool within = horizontal ? (pi >= r.Top && pi <= r.Bottom) : (pi >= r.Left && pi <= r.Right);
      if (within) {
        const float v = horizontal ? dst[At(r.Left + i, pi, width)] : dst[At(pi, r.Top + i, width)];
        if (IsValid(v)) {
          si += v;
          ++ni;
        }
      }
    }
    if (no > 0)
      outside[static_cast<std::size_t>(i)] = static_cast<float>(so / no);
    if (ni > 0)
      inside[static_cast<std::size_t>(i)] = static_cast<float>(si / ni);
  }
}

bool AnyValid(const std::vector<float> &v) {
  return std::any_of(v.begin(), v.end(), [](float x) { return IsValid(x); });
}

// Step 4 of the blending: sides that are not inner take the opposite side's curve (or
// zero); one inner side sets every constant; adjacent inner sides meet at their corners.
void AgreeCurves(std::array<TCurve, 4> &c, std::array<bool, 4> inner, int w, int h) {
  const int count = static_cast<int>(std::count(inner.begin(), inner.end(), true));
  if (count >= 2) {
    // Corner values at (top/bottom position, left/right position).
    struct Corner {
      int H, V;      // horizontal side (top/bottom), vertical side (left/right)
      double Hi, Vi; // the positions of the corner on each
    };
    const Corner corners[4] = {{Top, Left, 0, 0},
                               {Top, Right, double(w), 0},
                               {Bottom, Left, 0, double(h)},
                               {Bottom, Right, double(w), double(h)}};
    std::array<double, 4> start{}, end{}; // targets at position 0 and at the far end
    for (int s = 0; s < 4; ++s) {
      const double n = (s == Top || s == Bottom) ? w : h;
      start[static_cast<std::size_t>(s)] = c[static_cast<std::size_t>(s)].At(0);
      end[static_cast<std::size_t>(s)] = c[static_cast<std::size_t>(s)].At(n);
    }
    for (const Corner &k : corners) {
      if (!inner[static_cast<std::size_t>(k.H)] || !inner[static_cast<std::size_t>(k.V)])
        continue;
      const double m = 0.5 * (c[static_cast<std::size_t>(k.H)].At(k.Hi) + c[static_cast<std::size_t>(k.V)].At(k.Vi));
      (k.Hi == 0 ? start : end)[static_cast<std::size_t>(k.H)] = m;
      (k.Vi == 0 ? start : end)[static_cast<std::size_t>(k.V)] = m;
    }
    for (int s = 0; s < 4; ++s) {
      if (!inner[static_cast<std::size_t>(s)])
        continue;
      TCurve &cv = c[static_cast<std::size_t>(s)];
      const double n = (s == Top || s == Bottom) ? w : h;
      const double d0 = start[static_cast<std::size_t>(s)] - cv.At(0);
      const double d1 = end[static_cast<std::size_t>(s)] - cv.At(n);
      cv.A += d0;
      if (n > 0) // a side of one pixel has no slope to adjust
        cv.B += (d1 - d0) / n;
    }
  }
  for (int s = 0; s < 4; ++s) {
    if (inner[static_cast<std::size_t>(s)])
      continue;
    const int o = (s + 2) % 4;
    c[static_cast<std::size_t>(s)] = inner[static_cast<std::size_t>(o)] ? c[static_cast<std::size_t>(o)] : TCurve{};
  }
  if (count == 1) {
    const int s = static_cast<int>(std::find(inner.begin(), inner.end(), true) - inner.begin());
    const double a = c[static_cast<std::size_t>(s)].A;
    for (TCurve &cv : c)
      cv.A = a;
    if (s == Top || s == Bottom)
      c[Right].A = c[static_cast<std::size_t>(s)].At(w);
  }
}

} // namespace

void BlendIntoSurroundings(const float *src, float *dst, int width, int height, const TImageRect &r) {
  const int w = r.Right - r.Left, h = r.Bottom - r.Top;
  // A direction narrower than two pixel steps has no room for a ramp (and no slope to divide by).
  std::array<bool, 4> inner{};
  inner[Top] = h >= 2 && r.Top > 1;
  inner[Bottom] = h >= 2 && r.Bottom < height - 2;
  inner[Left] = w >= 2 && r.Left > 1;
  inner[Right] = w >= 2 && r.Right < width - 2;
  if (std::none_of(inner.begin(), inner.end(), [](bool b) { return b; }))
    return;
  std::array<TCurve, 4> curves{};
  std::vector<float> outside, inside;
  for (int pass = 1; pass <= 2; ++pass) {
    const std::array<TCurve, 4> previous = curves;
    for (int s = 0; s < 4; ++s) {
      if (!inner[static_cast<std::size_t>(s)])
        continue;
      const bool horizontal = s == Top || s == Bottom;
      const int depth = pass == 1 ? 1 : std::max(1, (horizontal ? h : w) / 4);
      double slope = 0.0;
      if (pass == 2) {
        // The adjacent sides' slopes at this side's end of them.
        const double at = (s == Top || s == Left) ? 0.0 : (horizontal ? h : w);
        const int a = horizontal ? Left : Top, b = horizontal ? Right : Bottom;
        slope =
            0.5 * (previous[static_cast<std::size_t>(a)].Slope(at) + previous[static_cast<std::size_t>(b)].Slope(at));
      }
      SideProfiles(dst, width, height, r, s, depth, slope, outside, inside);
      if (!AnyValid(outside) || !AnyValid(inside)) {
        inner[static_cast<std::size_t>(s)] = false;
        continue;
      }
      std::array<float, 3> coef{};
      FitProfileDifference(static_cast<int>(outside.size()), outside.data(), inside.data(), coef);
      if (!std::isfinite(coef[0]) || !std::isfinite(coef[1]) || !std::isfinite(coef[2]) || !IsValid(coef[0])) {
        inner[static_cast<std::size_t>(s)] = false;
        continue;
      }
      curves[static_cast<std::size_t>(s)] = TCurve{coef[0], coef[1], coef[2]};
    }
    if (std::none_of(inner.begin(), inner.end(), [](bool b) { return b; }))
      return;
    AgreeCurves(curves, inner, w, h);
  }
  const double qx = std::max(1.0, w / 4.0), qy = std::max(1.0, h / 4.0);
  ParallelRows(0, h + 1, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const double lf = curves[Left].At(y), rt = curves[Right].At(y);
      const double c = h > 0 ? curves[Top].C + (curves[Bottom].C - curves[Top].C) * y / h : curves[Top].C;
      const double g = w > 0 ? (rt - lf - static_cast<double>(w) * w * c) / w : 0.0;
      double wy = 1.0;
      if (inner[Top] && y < qy)
        wy = y / qy;
      if (inner[Bottom] && h - y < qy)
        wy = (h - y) / qy;
      const std::size_t row = At(r.Left, r.Top + y, width);
      for (int x = 0; x <= w; ++x) {
        const float t = dst[row + static_cast<std::size_t>(x)];
        if (!IsValid(t))
          continue;
        double wx = 1.0;
        if (inner[Left] && x < qx)
          wx = x / qx;
        if (inner[Right] && w - x < qx)
          wx = (w - x) / qx;
        const double s = src[row + static_cast<std::size_t>(x)];
        const double corr = lf + g * x + c * x * x;
        dst[row + static_cast<std::size_t>(x)] = static_cast<float>(s + (t + corr - s) * wx * wy);
      }
    }
  });
}

// ---- The flattening ----

bool FlattenBackground(int srcSlot, int dstSlot, const TFlattenParams &params) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot))
    return false;
  const int width = SlotImage[static_cast<std::size_t>(srcSlot)].Width;
  const int height = SlotImage[static_cast<std::size_t>(srcSlot)].Height;
  if (width <= 0 || height <= 0 || !SlotsStillFit(srcSlot, dstSlot, width, height))
    return false;
  const std::size_t length = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (params.MaskMode && (params.Mask == nullptr || params.Mask->size() != length))
    return false;
  TImageRect r = params.Rect;
  r.Left = std::max(r.Left, 0);
  r.Top = std::max(r.Top, 0);
  r.Right = std::min(r.Right, width - 1);
  r.Bottom = std::min(r.Bottom, height - 1);
  if (r.Left > r.Right || r.Top > r.Bottom)
    return false;
  ProcessPendingEvents();
  if (!SlotsStillFit(srcSlot, dstSlot, width, height))
    return false;

  // Weights from the radius as given: a larger radius than the clamp still flattens the pull.
  std::array<float, 256> weights{};
  const double rw = params.Radius > 0 ? params.Radius : 1.0;
  for (int i = 0; i < 256; ++i) {
    const double t = i / rw;
    weights[static_cast<std::size_t>(i)] = t > 100.0 ? 0.0f : static_cast<float>(std::pow(2.718281828459, -t * t));
  }
  TPass pass;
  pass.Width = width;
  pass.Height = height;
  pass.R = std::clamp(params.Radius, FlattenRadiusMin, FlattenRadiusMax);
  pass.Step = FlattenSampleStep(pass.R, r.Right - r.Left, r.Bottom - r.Top, width, height);
  pass.Fraction = params.Fraction;
  pass.Mask = params.MaskMode;
  pass.BrightHalf = std::min(MaxHalfWidth, static_cast<int>(std::nearbyint(1.5 * pass.R + 3.0)));
  pass.Weights = weights.data();
  pass.MaskBytes = params.MaskMode ? params.Mask->data() : nullptr;
  pass.UseLanes = UseSSE2 && FlattenLanes;

  std::vector<float> temp;
  const int progressSlot = params.ProgressSlot;
  // A pass over rows in chunks: the workers take bands of a chunk, the calling thread shows
  // the progress between chunks and checks that the images are still there.
  const auto runRows = [&](int plane, int first, int last, float percentFrom, auto &&rowFn) {
    const int count = last - first + 1;
    const int chunk = std::max(64, (count + 31) / 32);
    for (int a = first; a <= last; a += chunk) {
      const int e = std::min(last + 1, a + chunk);
      if (!ParallelRows(
              a, e,
              [&](int f, int l) {
                for (int y = f; y < l; ++y)
                  rowFn(y);
              },
              4, &AbortRequested))
        return false;
      if (progressSlot > 0)
        ShowChannelProgress(dstSlot, progressSlot, plane,
                            percentFrom + 50.0f * static_cast<float>(e - first) / static_cast<float>(count), false,
                            false, true, false, params.Caption);
      if (AbortRequested || !SlotsStillFit(srcSlot, dstSlot, width, height) ||
          !PlanesFit(srcSlot, dstSlot, plane, length))
        return false;
    }
    return true;
  };

  // In place, the source values of each plane are kept apart before the target is written.
  const bool inPlace = srcSlot == dstSlot;
  std::array<std::vector<float>, 4> kept;
  const auto planeOf = [](int slot, int p) {
    return SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(p)].data();
  };
  const auto sourceOf = [&](int p) -> const float * {
    return inPlace ? kept[static_cast<std::size_t>(p)].data() : planeOf(srcSlot, p);
  };
  const auto worked = [&](int p) {
    return p <= SlotImage[static_cast<std::size_t>(dstSlot)].PlaneCount && PlanesFit(srcSlot, dstSlot, p, length);
  };
  const auto finish = [&](bool ok) {
    if (params.HideProgress && progressSlot > 0)
      HideChannelProgress(progressSlot);
    return ok;
  };

  for (int p = FirstWorkChannel(dstSlot); p <= 3; NextWorkChannel(dstSlot, p)) {
    if (!SlotsStillFit(srcSlot, dstSlot, width, height))
      return finish(false);
    if (!worked(p))
      continue;
    pass.Bright = 1e10f;
    if (params.MaskMode) {
      TQuantileLevels lv;
      lv.LowLevel = 1e10;
      RegionQuantiles(srcSlot, p, 0, width - 1, 0, height - 1, 95.0f, 95.0f, lv);
      pass.Bright = static_cast<float>(lv.LowLevel);
    }
    if (inPlace)
      kept[static_cast<std::size_t>(p)].assign(planeOf(srcSlot, p), planeOf(srcSlot, p) + length);
    // Both planes are filled on every core: a 4096 x 4096 plane is 64 MB.
    const auto fillNoData = [&](float *plane) {
      ParallelRows(0, height, [&](int first, int end) {
        std::fill(plane + At(0, first, width), plane + At(0, end, width), NoData);
      });
    };
    temp.resize(length);
    fillNoData(temp.data());
    const int y0 = std::max(r.Top - pass.R, 0), y1 = std::min(r.Bottom + pass.R, height - 1);
    // Plane pointers are fetched per row: the progress display lets other work run between chunks.
    if (!runRows(p, y0, y1, 0.0f, [&](int y) { HorizontalRow(pass, sourceOf(p), temp.data(), y, r.Left, r.Right); }))
      return finish(false);
    fillNoData(planeOf(dstSlot, p));
    if (!runRows(p, r.Top, r.Bottom, 50.0f,
                 [&](int y) { VerticalRow(pass, temp.data(), planeOf(dstSlot, p), y, r.Left, r.Right); }))
      return finish(false);
    if (inPlace && (params.BackgroundOnly || params.MaskMode))
      kept[static_cast<std::size_t>(p)] = std::vector<float>();
  }
  temp = std::vector<float>();
  if (AbortRequested)
    return finish(false);
  if (params.MaskMode)
    return finish(true);

  // Final smoothing of the estimate, worked-on planes only: the others hold image data.
  const float smooth = static_cast<float>(pass.R / 3.0 + 0.3);
  for (int p = FirstWorkChannel(dstSlot); p <= 3; NextWorkChannel(dstSlot, p)) {
    if (!worked(p))
      continue;
    ApplyRecursiveGauss(dstSlot, dstSlot, p, r.Left, r.Right, r.Top, r.Bottom, smooth, progressSlot > 0, progressSlot,
                        100, params.Caption);
    if (AbortRequested || !SlotsStillFit(srcSlot, dstSlot, width, height))
      return finish(false);
  }
  if (params.BackgroundOnly)
    return finish(true);
  for (int p = FirstWorkChannel(dstSlot); p <= 3; NextWorkChannel(dstSlot, p)) {
    if (!worked(p))
      continue;
    TQuantileLevels lv;
    lv.LowLevel = 0;
    RegionQuantiles(dstSlot, p, 0, width - 1, 0, height - 1, 35.0f, 35.0f, lv);
    const float level = static_cast<float>(lv.LowLevel);
    float *dst = planeOf(dstSlot, p);
    const float *src = sourceOf(p);
    ParallelRows(0, height, [&](int first, int end) {
      for (std::size_t i = At(0, first, width), e = At(0, end, width); i < e; ++i) {
        const float b = dst[i], v = src[i];
        dst[i] = IsValid(b) && IsValid(v) ? v - b + level : v;
      }
    });
    BlendIntoSurroundings(src, dst, width, height, r);
  }
  return finish(true);
}

int ParseFlattenRadius(const std::string &text) {
  std::string t = text;
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t'))
    t.erase(t.begin());
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t'))
    t.pop_back();
  if (!t.empty() && t.front() == '+')
    t.erase(t.begin());
  long long v = 0;
  const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || t.empty())
    v = 0;
  return static_cast<int>(std::clamp<long long>(v, FlattenRadiusMin, FlattenCommandRadiusMax));
}

int FlattenSelection(int radius, const std::string &caption, void (*busyLock)(bool on)) {
  if (!DuplicateActiveImage()) {
    if (IsUsedSlot(ResultSlot) && ResultSlot > 0 && !SlotHasWindow[static_cast<std::size_t>(ResultSlot)])
      FreeSlot(ResultSlot);
    SourceSlot = -1;
    ResultSlot = -1;
    return -1;
  }
  const int source = SourceSlot, result = ResultSlot;
  ShowImageWindow(result);
  RegionFromMarkers(source, 1, false);
  const TImageRect rect = RegionToRect();
  if (busyLock)
    busyLock(true);
  AbortRequested = false;
  TFlattenParams p;
  p.Radius = radius;
  p.Rect = rect;
  p.HideProgress = true;
  p.Caption = caption;
  p.ProgressSlot = result;
  p.Fraction = FlattenFraction;
  FlattenBackground(source, result, p);
  if (busyLock)
    busyLock(false);
  SourceSlot = -1;
  ResultSlot = -1;
  if (!IsUsedSlot(result))
    return -1;
  ComputeHistogram(result, false, true);
  RefreshHistogramWindow();
  RedrawImage(result);
  AddHistory(result, caption + " " + std::to_string(radius), 0);
  return result;
}

} // namespace quenlith
