#include "processing/Resize.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/ResizeKernels.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

// Per method: the last tap offset L of its window and the kernel-table row that the
// anti-moiré passes stretch (NoHalo has no one-dimensional kernel: the linear one).
constexpr int LastTapOf[MethodCount] = {1, 2, 2, 8, 3, 1};
constexpr int KernelRowOf[MethodCount] = {0, 1, 2, 3, 4, 0};
constexpr float StretchedWeightLimit = 0.1f;
constexpr float BoxNoData = -1e9f;
// Rows of at least this many output values per band keep the bands' overhead small.
constexpr int BandGrain = 4;

std::size_t Area(int w, int h) {
  return static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
}

bool PlanesUsable(const FIT &img) {
  if (img.Width < 1 || img.Height < 1 || img.PlaneCount < 1 || img.PlaneCount > 3)
    return false;
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (img.Planes[static_cast<std::size_t>(p)].size() < Area(img.Width, img.Height))
      return false;
  return true;
}

// floor(floor(2 n f + 0.1) / 2), i.e. floor(n f + 0.05), in double; -1 when it is no size.
double FactorSize(int n, double f) {
  if (!std::isfinite(f) || !(f > 0.0))
    return -1.0;
  return std::floor(std::floor(2.0 * n * f + 0.1) / 2.0);
}

// A plane seen along the axis of a pass: Length values per line, Lines lines. Value k of
// line l sits at l * LineStep + k * Step; a pass writes NewLength values per line into a
// plane of the same orientation.
struct TAxis {
  int Length = 0;
  int Lines = 0;
  bool Horizontal = true;
  std::size_t Step() const { return Horizontal ? 1 : static_cast<std::size_t>(Lines); }
};

// Runs value(line, step, l, i) for every output position i of every line l and writes the
// results into out. Horizontal passes take bands of rows; vertical passes bands of output
// rows, each row read across the columns so that the reads stay in step with the writes.
template <class Value> void RunPass(const float *src, const TAxis &axis, int newLength, float *out, Value &&value) {
  if (axis.Horizontal) {
    ParallelRows(
        0, axis.Lines,
        [&](int first, int end) {
          for (int y = first; y < end; ++y) {
            const float *line = src + Area(axis.Length, y);
            float *dst = out + Area(newLength, y);
            for (int i = 0; i < newLength; ++i)
              dst[i] = value(line, std::size_t{1}, y, i);
          }
        },
        BandGrain);
  } else {
    const int width = axis.Lines;
    ParallelRows(
        0, newLength,
        [&](int first, int end) {
          for (int j = first; j < end; ++j) {
            float *dst = out + Area(width, j);
            for (int x = 0; x < width; ++x)
              dst[x] = value(src + x, static_cast<std::size_t>(width), x, j);
          }
        },
        BandGrain);
  }
}

// ---- Kernel sums ----

float TapMean(const float *line, std::size_t step, const TTapRef &taps, float limit) {
  return WeightedLineMean(line + static_cast<std::size_t>(taps.First) * step, step, taps.Weights, taps.Count, limit);
}

} // namespace

void KernelRowFullPlain(const float *line, const TFullRowTaps &taps, int begin, int end, float limit, float *out) {
  for (int i = begin; i < end; ++i) {
    const TTapRef &t = taps.Taps[static_cast<std::size_t>(i)];
    const float *v = line + t.First;
    double sum = 0.0;
    for (int k = 0; k < t.Count; ++k)
      sum += static_cast<double>(t.Weights[k]) * v[k];
    const double total = taps.Totals[static_cast<std::size_t>(i)];
    out[i] = total > limit ? static_cast<float>(sum / total) : NoData;
  }
}

namespace {

// One kernel pass. mainTaps(i) gives the taps of output position i; choose(line, step, i)
// the taps a line's own values call for there (dSinc's choices; otherwise mainTaps(i)).
// Rows run pixel by pixel. Columns run a whole row of sums at a time: every column adds
// its value of one source row before the next row comes, which keeps the additions of
// neighbouring columns independent; columns whose values call for other taps are done
// again on their own. Per value the operations and their order are WeightedLineMean's
// (a skipped value adds -0.0, which changes no sum), so both ways give the same bits.
template <class Main, class Choose>
void RunKernelPass(const float *src, const TAxis &axis, int newLength, float *out, float limit, bool choosing,
                   Main &&mainTaps, Choose &&choose) {
  if (axis.Horizontal && !choosing) {
    // Rows without no-data skip the validity test per tap; the others go value by value.
    std::vector<TTapRef> main(static_cast<std::size_t>(newLength));
    for (int i = 0; i < newLength; ++i)
      main[static_cast<std::size_t>(i)] = mainTaps(i);
    TFullRowTaps full;
    MakeFullRowTaps(std::move(main), full);
    const auto fullRow = UseSSE2 && !PlainPathsForced() ? KernelRowFullSse : KernelRowFullPlain;
    ParallelRows(
        0, axis.Lines,
        [&](int first, int end) {
          for (int y = first; y < end; ++y) {
            const float *line = src + Area(axis.Length, y);
            float *dst = out + Area(newLength, y);
            if (AllValid(line, static_cast<std::size_t>(axis.Length))) {
              fullRow(line, full, 0, newLength, limit, dst);
              continue;
            }
            for (int i = 0; i < newLength; ++i)
              dst[i] = TapMean(line, 1, full.Taps[static_cast<std::size_t>(i)], limit);
          }
        },
        BandGrain);
    return;
  }
  if (axis.Horizontal) {
    RunPass(src, axis, newLength, out, [&](const float *line, std::size_t step, int, int i) {
      return TapMean(line, step, choose(line, step, i), limit);
    });
    return;
  }
  const int width = axis.Lines;
  ParallelRows(
      0, newLength,
      [&](int first, int end) {
        std::vector<double> sum(static_cast<std::size_t>(width)), weight(static_cast<std::size_t>(width));
        for (int j = first; j < end; ++j) {
          const TTapRef taps = mainTaps(j);
          std::fill(sum.begin(), sum.end(), 0.0);
          std::fill(weight.begin(), weight.end(), 0.0);
          for (int k = 0; k < taps.Count; ++k) {
            const double w = taps.Weights[k];
            const float *row = src + Area(width, taps.First + k);
            for (int x = 0; x < width; ++x) {
              const float v = row[x];
              const bool ok = IsValid(v);
              sum[static_cast<std::size_t>(x)] += ok ? w * v : -0.0;
              weight[static_cast<std::size_t>(x)] += ok ? w : -0.0;
            }
          }
          float *dst = out + Area(width, j);
          for (int x = 0; x < width; ++x) {
            const double ws = weight[static_cast<std::size_t>(x)];
            dst[x] = ws > limit ? static_cast<float>(sum[static_cast<std::size_t>(x)] / ws) : NoData;
          }
          if (choosing)
            for (int x = 0; x < width; ++x) {
              const TTapRef own = choose(src + x, static_cast<std::size_t>(width), j);
              if (!(own == taps))
                dst[x] = TapMean(src + x, static_cast<std::size_t>(width), own, limit);
            }
        }
      },
      BandGrain);
}

// The pass over every plane of the slot: each plane is read unchanged while its output
// fills one scratch plane, which then takes its place; the size in FIT changes after the
// last plane.
template <class PlanePass> void ForEachPlane(int slot, bool horizontal, int newLength, PlanePass &&pass) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const TAxis axis{horizontal ? img.Width : img.Height, horizontal ? img.Height : img.Width, horizontal};
  const std::size_t size = horizontal ? Area(newLength, img.Height) : Area(img.Width, newLength);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    Plane out;
    ReservePlane(out, size);
    out.resize(size);
    pass(p, plane.data(), axis, out.data());
    plane.swap(out);
  }
  (horizontal ? img.Width : img.Height) = newLength;
}

// ---- Box passes ----

// Whole-number ratio n = length / newLength (n > 1, length = n x newLength), else 0.
int WholeBoxRatio(int length, int newLength) {
  const float r = static_cast<float>(length) / static_cast<float>(newLength);
  const float n = RoundHalfEvenSmall(r);
  if (n > 1.0f && std::fabs(r - n) * static_cast<float>(newLength) < 0.5f)
    return static_cast<int>(n);
  return 0;
}

void WholeBoxPass(int slot, bool horizontal, int n) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int newLength = (horizontal ? img.Width : img.Height) / n;
  ForEachPlane(slot, horizontal, newLength, [&](int, const float *src, const TAxis &axis, float *out) {
    RunPass(src, axis, newLength, out, [n](const float *line, std::size_t step, int, int i) {
      const float *v = line + static_cast<std::size_t>(i) * static_cast<std::size_t>(n) * step;
      double sum = 0.0;
      int valid = 0;
      for (int k = 0; k < n; ++k) {
        const float value = v[static_cast<std::size_t>(k) * step];
        if (IsValid(value)) {
          sum += value;
          ++valid;
        }
      }
      return valid > 0 ? static_cast<float>(sum / valid) : BoxNoData;
    });
  });
}

// Source indices and area weights of one output pixel of a box step s >= 1.
struct TCover {
  int First = 0;
  int Count = 0;
  std::size_t Offset = 0; // into the weight list
};

// Output pixel i covers [i s, (i + 1) s) of the source; each source pixel weighs its overlap.
// Positions are products, not running sums, so that the last pixels do not drift.
void MakeCovers(int length, int newLength, double s, std::vector<TCover> &covers, std::vector<double> &weights) {
  covers.resize(static_cast<std::size_t>(newLength));
  weights.clear();
  for (int i = 0; i < newLength; ++i) {
    const double a = i * s;
    const double b = std::min((i + 1) * s, static_cast<double>(length));
    TCover &c = covers[static_cast<std::size_t>(i)];
    c.First = std::clamp(static_cast<int>(a), 0, length - 1);
    c.Offset = weights.size();
    for (int k = c.First; k < length && k < b; ++k) {
      const double w = std::min(k + 1.0, b) - std::max(static_cast<double>(k), a);
      if (w <= 0.0)
        break;
      weights.push_back(w);
      ++c.Count;
    }
  }
}

void GeneralBoxPass(int slot, int newWidth, int newHeight, double sx, double sy) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int w = img.Width;
  std::vector<TCover> cols, rows;
  std::vector<double> colWeights, rowWeights;
  MakeCovers(w, newWidth, sx, cols, colWeights);
  MakeCovers(img.Height, newHeight, sy, rows, rowWeights);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    Plane out;
    ReservePlane(out, Area(newWidth, newHeight));
    out.resize(Area(newWidth, newHeight));
    const float *src = plane.data();
    ParallelRows(0, newHeight, [&](int first, int end) {
      for (int j = first; j < end; ++j) {
        const TCover &r = rows[static_cast<std::size_t>(j)];
        float *dst = out.data() + Area(newWidth, j);
        for (int i = 0; i < newWidth; ++i) {
          const TCover &c = cols[static_cast<std::size_t>(i)];
          double sum = 0.0, weight = 0.0;
          for (int ry = 0; ry < r.Count; ++ry) {
            const float *row = src + Area(w, r.First + ry) + static_cast<std::size_t>(c.First);
            const double wy = rowWeights[r.Offset + static_cast<std::size_t>(ry)];
            for (int cx = 0; cx < c.Count; ++cx)
              if (IsValid(row[cx])) {
                const double wxy = colWeights[c.Offset + static_cast<std::size_t>(cx)] * wy;
                sum += wxy * row[cx];
                weight += wxy;
              }
          }
          dst[i] = weight > 0.0 ? static_cast<float>(sum / weight) : BoxNoData;
        }
      }
    });
    plane.swap(out);
  }
  img.Width = newWidth;
  img.Height = newHeight;
}

// ---- Anti-moiré passes: the kernel stretched by 1 / f ----

struct TStretchedTaps {
  int First = 0;
  int Count = 0;
  std::size_t Offset = 0;
  // dSinc: the narrow Bikubisch window, the centre tap and the edge margin.
  int NarrowFirst = 0;
  int NarrowCount = 0;
  std::size_t NarrowOffset = 0;
  int Centre = 0;
};

float StretchedWeight(int row, double offset, double f) {
  const long index = KernelTableCentre + std::lrint(offset * f * 100.0);
  if (index < 0 || index >= KernelTableSize)
    return 0.0f;
  return KernelTable[static_cast<std::size_t>(row)][static_cast<std::size_t>(index)];
}

// Taps first..last (clipped to the line) with their stretched weights appended to weights.
void StretchedWindow(int length, double x, int centre, int half, int row, double f, int &first, int &count,
                     std::size_t &offset, std::vector<float> &weights) {
  first = std::max(0, centre - half + 1);
  const int last = std::min(length - 1, centre + half);
  count = std::max(0, last - first + 1);
  offset = weights.size();
  for (int k = first; k < first + count; ++k)
    weights.push_back(StretchedWeight(row, k - x, f));
}

// A window half width, at most one line long (tiny factors stretch it past any line).
int HalfWidth(double v, int length) {
  return static_cast<int>(RoundHalfEvenSmall(std::min(v, length + 1.0)));
}

void AntiMoirePass(int slot, bool horizontal, int method, double f, int newLength) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int length = horizontal ? img.Width : img.Height;
  const int L = LastTapOf[method];
  const double o = 0.5 / f - 0.5;
  const int half = HalfWidth(L / f + 0.4, length);
  const int narrowHalf = HalfWidth(2.0 / f + 0.4, length);
  const int margin = HalfWidth(0.2 * L / f + 0.4, length);
  const bool dsinc = method == MethodDSinc;

  std::vector<TStretchedTaps> taps(static_cast<std::size_t>(newLength));
  std::vector<float> weights;
  for (int i = 0; i < newLength; ++i) {
    TStretchedTaps &t = taps[static_cast<std::size_t>(i)];
    const double x = i / f + o;
    t.Centre = static_cast<int>(std::floor(x));
    StretchedWindow(length, x, t.Centre, half, KernelRowOf[method], f, t.First, t.Count, t.Offset, weights);
    if (dsinc)
      StretchedWindow(length, x, t.Centre, narrowHalf, MethodBicubic, f, t.NarrowFirst, t.NarrowCount, t.NarrowOffset,
                      weights);
  }

  ForEachPlane(slot, horizontal, newLength, [&](int, const float *src, const TAxis &axis, float *out) {
    const auto wide = [&](int i) {
      const TStretchedTaps &t = taps[static_cast<std::size_t>(i)];
      return TTapRef{t.First, t.Count, weights.data() + t.Offset};
    };
    RunKernelPass(src, axis, newLength, out, StretchedWeightLimit, dsinc, wide,
                  [&](const float *line, std::size_t step, int i) {
                    const TStretchedTaps &t = taps[static_cast<std::size_t>(i)];
                    if (dsinc) {
                      // A larger step between neighbours away from the centre than near it: the wide
                      // sinc would ring there, so the narrow Bikubisch window takes the pixel.
                      const auto v = [&](int k) { return line[static_cast<std::size_t>(k) * step]; };
                      float all = 0.0f, nearCentre = 0.0f;
                      const int last = std::min(t.First + t.Count - 1 - margin, axis.Length - 2);
                      for (int k = t.First + margin; k <= last; ++k) {
                        const float d = std::fabs(v(k) - v(k + 1));
                        all = std::max(all, d);
                        if (std::abs(k - t.Centre) < margin)
                          nearCentre = std::max(nearCentre, d);
                      }
                      if (3.5f * nearCentre - 0.1f < all)
                        return TTapRef{t.NarrowFirst, t.NarrowCount, weights.data() + t.NarrowOffset};
                    }
                    return wide(i);
                  });
  });
}

// ---- Resampling passes: the kernels at their own width ----

struct TResampleTaps {
  TLineTaps Main;       // the method's taps (dSinc: Bikubisch near the ends)
  TLineTaps Steep;      // dSinc beside a steep edge: the Neuro row
  bool Chooses = false; // dSinc inside the line: the kernel is chosen per pixel
  int Centre = 0;
  float Position = 0.0f;
};

TLineTaps TapsOf(int method, int length, float position) {
  SetInterpolationMethod(method);
  TLineTaps taps;
  MakeLineTaps(length, position, method > 4 ? 0 : method, KernelFirstTap, KernelLastTap, taps);
  return taps;
}

// True when one of the nine steps around c stands out from the three at the centre.
bool SteepEdge(const float *line, std::size_t step, int c) {
  const auto v = [&](int k) { return line[static_cast<std::size_t>(k) * step]; };
  const float d = std::max({std::fabs(v(c) - v(c + 1)), std::fabs(v(c + 1) - v(c + 2)), std::fabs(v(c) - v(c - 1))});
  const float threshold = 3.5f * d - 0.1f;
  for (int k = c - 4; k <= c + 4; ++k)
    if (std::fabs(v(k) - v(k + 1)) > threshold)
      return true;
  return false;
}

void ResamplePass(int slot, bool horizontal, int method, double f, int newLength) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int length = horizontal ? img.Width : img.Height;
  const bool twoDimensional = method == MethodNeuro || method == MethodNoHalo;

  std::vector<TResampleTaps> taps(static_cast<std::size_t>(newLength));
  for (int i = 0; i < newLength; ++i) {
    TResampleTaps &t = taps[static_cast<std::size_t>(i)];
    const double x = i / f + 0.5 / f - 0.5;
    t.Position = static_cast<float>(x);
    t.Centre = static_cast<int>(std::floor(x));
    if (twoDimensional)
      continue;
    if (method == MethodDSinc) {
      t.Chooses = t.Centre > 3 && t.Centre < length - 5;
      t.Main = TapsOf(t.Chooses ? MethodDSinc : MethodBicubic, length, t.Position);
      if (t.Chooses)
        t.Steep = TapsOf(MethodNeuro, length, t.Position);
    } else {
      t.Main = TapsOf(method, length, t.Position);
    }
  }
  SetInterpolationMethod(method);

  ForEachPlane(slot, horizontal, newLength, [&](int p, const float *src, const TAxis &axis, float *out) {
    if (twoDimensional) {
      // The two-dimensional sampler of the method at (position, line).
      TPixelSampler sampler;
      sampler.Bind(slot, p);
      RunPass(src, axis, newLength, out, [&](const float *, std::size_t, int l, int i) {
        const float along = taps[static_cast<std::size_t>(i)].Position;
        const auto across = static_cast<float>(l);
        return horizontal ? sampler.Sample(along, across) : sampler.Sample(across, along);
      });
      return;
    }
    const auto tapsOf = [](const TLineTaps &t) { return TTapRef{t.First, t.Count, t.Weights}; };
    const auto main = [&](int i) { return tapsOf(taps[static_cast<std::size_t>(i)].Main); };
    RunKernelPass(src, axis, newLength, out, LineWeightLimit, method == MethodDSinc, main,
                  [&](const float *line, std::size_t step, int i) {
                    const TResampleTaps &t = taps[static_cast<std::size_t>(i)];
                    return tapsOf(t.Chooses && SteepEdge(line, step, t.Centre) ? t.Steep : t.Main);
                  });
  });
}

} // namespace

bool ResizeTargetSize(int width, int height, int newWidth, double factorX, double factorY, int newHeight, bool byPixels,
                      TResizeTarget &target) {
  if (width < 1 || height < 1)
    return false;
  double w, h;
  if (byPixels) {
    w = newWidth;
    h = newHeight;
    factorX = w / width;
    factorY = h / height;
  } else {
    w = FactorSize(width, factorX);
    h = FactorSize(height, factorY);
  }
  if (!(w >= 1.0 && h >= 1.0 && w < ResizeSizeLimit && h < ResizeSizeLimit))
    return false;
  target.Width = static_cast<int>(w);
  target.Height = static_cast<int>(h);
  target.FactorX = factorX;
  target.FactorY = factorY;
  return true;
}

bool ResizeImage(int slot, int method, int newWidth, double factorX, double factorY, int newHeight, bool byPixels,
                 bool antiMoire, bool box) {
  const BusyCursor busy;
  const InterpolationMethodGuard keep(method);
  method = InterpolationMethod;
  if (!IsSlotNumber(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  TResizeTarget target;
  if (!PlanesUsable(img) ||
      !ResizeTargetSize(img.Width, img.Height, newWidth, factorX, factorY, newHeight, byPixels, target))
    return false;
  double fx = target.FactorX;
  double fy = target.FactorY;

  if (box) {
    if (const int n = WholeBoxRatio(img.Width, target.Width)) {
      WholeBoxPass(slot, true, n);
      fx = 1.0;
    }
    if (const int n = WholeBoxRatio(img.Height, target.Height)) {
      WholeBoxPass(slot, false, n);
      fy = 1.0;
    }
    if (fx < 1.0 || fy < 1.0) {
      // An enlarged or finished direction keeps its size here and is resampled below.
      const double sx = fx < 1.0 ? 1.0 / fx : 1.0;
      const double sy = fy < 1.0 ? 1.0 / fy : 1.0;
      GeneralBoxPass(slot, sx > 1.0 ? target.Width : img.Width, sy > 1.0 ? target.Height : img.Height, sx, sy);
      fx = sx > 1.0 ? 1.0 : fx;
      fy = sy > 1.0 ? 1.0 : fy;
    }
  }
  if (fx < 1.0 && antiMoire) {
    if (target.Width != img.Width)
      AntiMoirePass(slot, true, method, fx, target.Width);
    fx = 1.0;
  }
  if (fx != 1.0 && target.Width != img.Width)
    ResamplePass(slot, true, method, fx, target.Width);
  if (fy < 1.0 && antiMoire) {
    if (target.Height != img.Height)
      AntiMoirePass(slot, false, method, fy, target.Height);
    fy = 1.0;
  }
  if (fy != 1.0 && target.Height != img.Height)
    ResamplePass(slot, false, method, fy, target.Height);
  return true;
}

} // namespace quenlith
