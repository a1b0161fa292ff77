#include "processing/Resize.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/ResizeKernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quenlith {

namespace {

// Per method: the last tap offset L of its window and the kernel-table row that the
// anti-moiré passes stretch (NoHalo has no one-dimensional kernel: the linear one).
constexpr int LastTapOf[MethodCount] = {1, 2, 2, 8, 3, 1};
constexpr int KernelRowOf[MethodCount] = {0, 1, 2, 3, 4, 0};
constexpr float StretchedWeightLimit = 0.1f;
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

void KernelColumnsPlain(const float *const *rows, const float *weights, int count, double, float limit, int begin,
                        int end, float *out) {
  for (int x = begin; x < end; ++x) {
    double sum = 0.0, weight = 0.0;
    for (int k = 0; k < count; ++k) {
      const float v = rows[k][x];
      if (IsValid(v)) {
        const double w = weights[k];
        sum += w * v;
        weight += w;
      }
    }
    out[x] = weight > limit ? static_cast<float>(sum / weight) : NoData;
  }
}

void KernelColumnPairPlain(const float *const *rows, const TTapRef &a, double totalA, const TTapRef &b, double totalB,
                           float limit, int begin, int end, float *outA, float *outB) {
  KernelColumnsPlain(rows + a.First, a.Weights, a.Count, totalA, limit, begin, end, outA);
  KernelColumnsPlain(rows + b.First, b.Weights, b.Count, totalB, limit, begin, end, outB);
}

void BoxRowPlain(const float *line, int n, int begin, int end, float *out) {
  for (int i = begin; i < end; ++i) {
    const float *v = line + static_cast<std::size_t>(i) * static_cast<std::size_t>(n);
    double sum = 0.0;
    int valid = 0;
    for (int k = 0; k < n; ++k)
      if (IsValid(v[k])) {
        sum += v[k];
        ++valid;
      }
    out[i] = valid > 0 ? static_cast<float>(sum / valid) : BoxNoData;
  }
}

namespace {

// The weight sum of all taps in tap order, as WeightedLineMean makes it.
double WeightTotal(const TTapRef &taps) {
  double total = 0.0;
  for (int k = 0; k < taps.Count; ++k)
    total += static_cast<double>(taps.Weights[k]);
  return total;
}

auto ColumnKernel() {
  return UseSSE2 && !PlainPathsForced() ? KernelColumnsSse : KernelColumnsPlain;
}

// One dSinc kernel pass, whose taps a line's own values choose: mainTaps(i) gives the
// taps of output position i, choose(line, step, i) the taps the line calls for there. Rows
// run pixel by pixel. Columns run a whole output row with the main taps, then the columns
// whose values call for other taps again on their own.
template <class Main, class Choose>
void RunChoosingPass(const float *src, const TAxis &axis, int newLength, float *out, float limit, Main &&mainTaps,
                     Choose &&choose) {
  if (axis.Horizontal) {
    RunPass(src, axis, newLength, out, [&](const float *line, std::size_t step, int, int i) {
      return TapMean(line, step, choose(line, step, i), limit);
    });
    return;
  }
  const int width = axis.Lines;
  const auto columns = ColumnKernel();
  ParallelRows(
      0, newLength,
      [&](int first, int end) {
        std::vector<const float *> rows;
        for (int j = first; j < end; ++j) {
          const TTapRef taps = mainTaps(j);
          rows.resize(static_cast<std::size_t>(taps.Count));
          for (int k = 0; k < taps.Count; ++k)
            rows[static_cast<std::size_t>(k)] = src + Area(width, taps.First + k);
          float *dst = out + Area(width, j);
          columns(rows.data(), taps.Weights, taps.Count, WeightTotal(taps), limit, 0, width, dst);
          for (int x = 0; x < width; ++x) {
            const TTapRef own = choose(src + x, static_cast<std::size_t>(width), j);
            if (!(own == taps))
              dst[x] = TapMean(src + x, static_cast<std::size_t>(width), own, limit);
          }
        }
      },
      BandGrain);
}

// A new plane of n values, unfilled: the pass writes every one (freed plane memory serves
// it where the heap keeps some).
void NewPlane(Plane &plane, std::size_t n) {
  ReservePlane(plane, n);
  plane.resize(n);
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
    NewPlane(out, size);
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
    NewPlane(out, Area(newWidth, newHeight));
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

// Resampling passes: the kernels at their own width.
struct TResampleTaps {
  TLineTaps Main;       // the method's taps (dSinc: Bikubisch near the ends)
  TLineTaps Steep;      // dSinc beside a steep edge: the Neuro row
  bool Chooses = false; // dSinc inside the line: the kernel is chosen per pixel
  int Centre = 0;
  float Position = 0.0f;
};

// The taps of one kernel pass along one axis, made once per call.
struct TPassPlan {
  bool Horizontal = true;
  int Method = 0;
  int Length = 0;
  int NewLength = 0;
  float Limit = LineWeightLimit;
  bool Chooses = false;        // dSinc: the taps are chosen per pixel
  bool TwoDimensional = false; // Neuro and NoHalo: the method's own sampler
  // Anti-moiré passes: the stretched windows, their weights and dSinc's edge margin.
  std::vector<TStretchedTaps> Stretched;
  std::vector<float> Weights;
  int Margin = 0;
  std::vector<TResampleTaps> Resample;
  TTapRef MainTaps(int i) const;
};

void MakeAntiMoirePlan(int method, double f, TPassPlan &plan) {
  const int length = plan.Length, newLength = plan.NewLength;
  const int L = LastTapOf[method];
  const double o = 0.5 / f - 0.5;
  const int half = HalfWidth(L / f + 0.4, length);
  const int narrowHalf = HalfWidth(2.0 / f + 0.4, length);
  plan.Margin = HalfWidth(0.2 * L / f + 0.4, length);
  plan.Chooses = method == MethodDSinc;
  plan.Limit = StretchedWeightLimit;
  plan.Stretched.resize(static_cast<std::size_t>(newLength));
  for (int i = 0; i < newLength; ++i) {
    TStretchedTaps &t = plan.Stretched[static_cast<std::size_t>(i)];
    const double x = i / f + o;
    t.Centre = static_cast<int>(std::floor(x));
    StretchedWindow(length, x, t.Centre, half, KernelRowOf[method], f, t.First, t.Count, t.Offset, plan.Weights);
    if (plan.Chooses)
      StretchedWindow(length, x, t.Centre, narrowHalf, MethodBicubic, f, t.NarrowFirst, t.NarrowCount, t.NarrowOffset,
                      plan.Weights);
  }
}

// dSinc's choice in the anti-moiré pass: a larger step between neighbours away from the
// centre than near it: the wide sinc would ring there, so the narrow Bikubisch window takes
// the pixel.
TTapRef ChooseStretched(const TPassPlan &plan, const float *line, std::size_t step, int i) {
  const TStretchedTaps &t = plan.Stretched[static_cast<std::size_t>(i)];
  const auto v = [&](int k) { return line[static_cast<std::size_t>(k) * step]; };
  float all = 0.0f, nearCentre = 0.0f;
  const int margin = plan.Margin;
  const int last = std::min(t.First + t.Count - 1 - margin, plan.Length - 2);
  for (int k = t.First + margin; k <= last; ++k) {
    const float d = std::fabs(v(k) - v(k + 1));
    all = std::max(all, d);
    if (std::abs(k - t.Centre) < margin)
      nearCentre = std::max(nearCentre, d);
  }
  if (3.5f * nearCentre - 0.1f < all)
    return TTapRef{t.NarrowFirst, t.NarrowCount, plan.Weights.data() + t.NarrowOffset};
  return plan.MainTaps(i);
}

// ---- Resampling passes: the kernels at their own width ----

TTapRef TPassPlan::MainTaps(int i) const {
  if (!Stretched.empty()) {
    const TStretchedTaps &t = Stretched[static_cast<std::size_t>(i)];
    return TTapRef{t.First, t.Count, Weights.data() + t.Offset};
  }
  const TLineTaps &t = Resample[static_cast<std::size_t>(i)].Main;
  return TTapRef{t.First, t.Count, t.Weights};
}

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

void MakeResamplePlan(int method, double f, TPassPlan &plan) {
  const int length = plan.Length, newLength = plan.NewLength;
  plan.TwoDimensional = method == MethodNeuro || method == MethodNoHalo;
  plan.Chooses = method == MethodDSinc;
  plan.Limit = LineWeightLimit;
  plan.Resample.resize(static_cast<std::size_t>(newLength));
  for (int i = 0; i < newLength; ++i) {
    TResampleTaps &t = plan.Resample[static_cast<std::size_t>(i)];
    const double x = i / f + 0.5 / f - 0.5;
    t.Position = static_cast<float>(x);
    t.Centre = static_cast<int>(std::floor(x));
    if (plan.TwoDimensional)
      continue;
    if (plan.Chooses) {
      t.Chooses = t.Centre > 3 && t.Centre < length - 5;
      t.Main = TapsOf(t.Chooses ? MethodDSinc : MethodBicubic, length, t.Position);
      if (t.Chooses)
        t.Steep = TapsOf(MethodNeuro, length, t.Position);
    } else {
      t.Main = TapsOf(method, length, t.Position);
    }
  }
  SetInterpolationMethod(method);
}

// A pass whose taps depend on more than the position: dSinc's choices, or the
// two-dimensional sampler of Neuro and NoHalo at (position, line).
void RunSpecialPass(int slot, const TPassPlan &plan) {
  ForEachPlane(slot, plan.Horizontal, plan.NewLength, [&](int p, const float *src, const TAxis &axis, float *out) {
    if (plan.TwoDimensional) {
      TPixelSampler sampler;
      sampler.Bind(slot, p);
      RunPass(src, axis, plan.NewLength, out, [&](const float *, std::size_t, int l, int i) {
        const float along = plan.Resample[static_cast<std::size_t>(i)].Position;
        const auto across = static_cast<float>(l);
        return plan.Horizontal ? sampler.Sample(along, across) : sampler.Sample(across, along);
      });
      return;
    }
    const auto main = [&](int i) { return plan.MainTaps(i); };
    RunChoosingPass(src, axis, plan.NewLength, out, plan.Limit, main, [&](const float *line, std::size_t step, int i) {
      if (!plan.Stretched.empty())
        return ChooseStretched(plan, line, step, i);
      const TResampleTaps &t = plan.Resample[static_cast<std::size_t>(i)];
      const TLineTaps &own = t.Chooses && SteepEdge(line, step, t.Centre) ? t.Steep : t.Main;
      return TTapRef{own.First, own.Count, own.Weights};
    });
  });
}

// The box over whole blocks of nx x ny pixels (a ratio 0 leaves its direction as it is):
// the means of each row's blocks, then the means of ny such rows, made band by band as the
// output rows need them. Added in double in order and divided by the count of valid values,
// as the rows and then the columns of the whole image would be: the same bits.
void RunWholeBox(int slot, int nx, int ny) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width;
  const int newWidth = nx ? width / nx : width, newHeight = ny ? img.Height / ny : img.Height;
  const int rowsPerOutput = ny ? ny : 1;
  const auto boxRow = UseSSE2 && !PlainPathsForced() ? BoxRowSse : BoxRowPlain;
  const auto columns = ColumnKernel();
  const std::vector<float> ones(static_cast<std::size_t>(rowsPerOutput), 1.0f);
  // The outputs, each smaller than its source, exist together: one loop runs over the output
  // rows of every plane, row r being row r % newHeight of plane 1 + r / newHeight.
  std::array<Plane, 4> outs;
  for (int p = 1; p <= img.PlaneCount; ++p)
    NewPlane(outs[static_cast<std::size_t>(p)], Area(newWidth, newHeight));
  ParallelRows(
      0, img.PlaneCount * newHeight,
      [&](int first, int end) {
        std::vector<float> scratch(nx && ny ? Area(newWidth, ny) : 0);
        std::vector<const float *> rows(static_cast<std::size_t>(rowsPerOutput));
        for (int r = first; r < end; ++r) {
          const auto p = static_cast<std::size_t>(1 + r / newHeight);
          const int j = r % newHeight;
          const float *src = img.Planes[p].data();
          float *dst = outs[p].data() + Area(newWidth, j);
          if (!ny) {
            boxRow(src + Area(width, j), nx, 0, newWidth, dst);
            continue;
          }
          for (int k = 0; k < ny; ++k) {
            const float *line = src + Area(width, j * ny + k);
            if (nx) {
              float *row = scratch.data() + Area(newWidth, k);
              boxRow(line, nx, 0, newWidth, row);
              line = row;
            }
            rows[static_cast<std::size_t>(k)] = line;
          }
          // Weights of 1 add the values themselves and count the valid ones.
          columns(rows.data(), ones.data(), ny, static_cast<double>(ny), 0.0f, 0, newWidth, dst);
          for (int x = 0; x < newWidth; ++x)
            if (dst[x] == NoData)
              dst[x] = BoxNoData;
        }
      },
      BandGrain);
  for (int p = 1; p <= img.PlaneCount; ++p)
    img.Planes[static_cast<std::size_t>(p)].swap(outs[static_cast<std::size_t>(p)]);
  img.Width = newWidth;
  img.Height = newHeight;
}

// Kernel passes whose taps depend on the position alone, along the rows (h), along the
// columns (v) or both, in one sweep over the output rows: each band makes the rows of the
// row pass that its output rows read into a ring of its own, as they come, so that the
// intermediate image never exists as a whole. Per value the arithmetic is the separate
// passes' one, in the same order: the results are the same bits.
void RunKernelPasses(int slot, const TPassPlan *h, const TPassPlan *v) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, newWidth = h ? h->NewLength : width;
  const int newHeight = v ? v->NewLength : img.Height;
  const auto plan = [](const TPassPlan &p, TFullRowTaps &taps) {
    std::vector<TTapRef> main(static_cast<std::size_t>(p.NewLength));
    for (int i = 0; i < p.NewLength; ++i)
      main[static_cast<std::size_t>(i)] = p.MainTaps(i);
    MakeFullRowTaps(std::move(main), taps);
  };
  TFullRowTaps rowTaps, columnTaps;
  if (h)
    plan(*h, rowTaps);
  // Neighbouring output rows whose windows overlap are made together from the rows of both.
  std::vector<TTapRef> &windows = columnTaps.Taps;
  const auto shared = [&](int j) {
    const TTapRef &a = windows[static_cast<std::size_t>(j)], &b = windows[static_cast<std::size_t>(j) + 1];
    return std::max(a.First, b.First) < std::min(a.First + a.Count, b.First + b.Count);
  };
  int ringRows = 1;
  if (v) {
    plan(*v, columnTaps);
    for (int j = 0; j < newHeight; ++j) {
      const TTapRef &a = windows[static_cast<std::size_t>(j)];
      ringRows = std::max(ringRows, a.Count);
      if (j + 1 < newHeight && shared(j)) {
        const TTapRef &b = windows[static_cast<std::size_t>(j) + 1];
        ringRows = std::max(ringRows, std::max(a.First + a.Count, b.First + b.Count) - std::min(a.First, b.First));
      }
    }
  }
  const bool sse = UseSSE2 && !PlainPathsForced();
  const auto fullRow = sse ? KernelRowFullSse : KernelRowFullPlain;
  const auto columns = ColumnKernel();
  const auto columnPair = sse ? KernelColumnPairSse : KernelColumnPairPlain;
  // Row y of the source through the row pass into dst.
  const auto rowPass = [&](const float *line, float *dst) {
    if (AllValid(line, static_cast<std::size_t>(width))) {
      fullRow(line, rowTaps, 0, newWidth, h->Limit, dst);
      return;
    }
    for (int i = 0; i < newWidth; ++i)
      dst[i] = TapMean(line, 1, rowTaps.Taps[static_cast<std::size_t>(i)], h->Limit);
  };
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    const float *src = plane.data();
    Plane out;
    NewPlane(out, Area(newWidth, newHeight));
    if (!v) {
      ParallelRows(
          0, newHeight,
          [&](int first, int end) {
            for (int y = first; y < end; ++y)
              rowPass(src + Area(width, y), out.data() + Area(newWidth, y));
          },
          BandGrain);
    } else {
      ParallelRows(
          0, newHeight,
          [&](int first, int end) {
            // Source row r sits in ring row r % ringRows; a window never spans more rows.
            std::vector<float> ring(h ? Area(newWidth, ringRows) : 0);
            std::vector<int> held(static_cast<std::size_t>(ringRows), -1);
            std::vector<const float *> rows(static_cast<std::size_t>(ringRows));
            for (int j = first; j < end;) {
              const bool pair = j + 1 < end && shared(j);
              const TTapRef &a = windows[static_cast<std::size_t>(j)];
              const TTapRef &b = windows[static_cast<std::size_t>(j) + (pair ? 1 : 0)];
              const int from = std::min(a.First, b.First);
              const int to = std::max(a.First + a.Count, b.First + b.Count);
              for (int r = from; r < to; ++r) {
                const float *line = src + Area(width, r);
                if (h) {
                  const std::size_t at = static_cast<std::size_t>(r % ringRows);
                  float *row = ring.data() + Area(newWidth, static_cast<int>(at));
                  if (held[at] != r) {
                    rowPass(line, row);
                    held[at] = r;
                  }
                  line = row;
                }
                rows[static_cast<std::size_t>(r - from)] = line;
              }
              const double totalA = columnTaps.Totals[static_cast<std::size_t>(j)];
              float *outA = out.data() + Area(newWidth, j);
              if (!pair) {
                columns(rows.data(), a.Weights, a.Count, totalA, v->Limit, 0, newWidth, outA);
                ++j;
                continue;
              }
              columnPair(rows.data(), TTapRef{a.First - from, a.Count, a.Weights}, totalA,
                         TTapRef{b.First - from, b.Count, b.Weights},
                         columnTaps.Totals[static_cast<std::size_t>(j) + 1], v->Limit, 0, newWidth, outA,
                         outA + newWidth);
              j += 2;
            }
          },
          BandGrain);
    }
    plane.swap(out);
  }
  img.Width = newWidth;
  img.Height = newHeight;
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
    const int nx = WholeBoxRatio(img.Width, target.Width), ny = WholeBoxRatio(img.Height, target.Height);
    if (nx || ny)
      RunWholeBox(slot, nx, ny);
    fx = nx ? 1.0 : fx;
    fy = ny ? 1.0 : fy;
    if (fx < 1.0 || fy < 1.0) {
      // An enlarged or finished direction keeps its size here and is resampled below.
      const double sx = fx < 1.0 ? 1.0 / fx : 1.0;
      const double sy = fy < 1.0 ? 1.0 / fy : 1.0;
      GeneralBoxPass(slot, sx > 1.0 ? target.Width : img.Width, sy > 1.0 ? target.Height : img.Height, sx, sy);
      fx = sx > 1.0 ? 1.0 : fx;
      fy = sy > 1.0 ? 1.0 : fy;
    }
  }
  // The kernel passes: rows, then columns, each stretched for shrinking with "Anti Moiré".
  TPassPlan passes[2];
  bool present[2] = {false, false};
  for (const bool horizontal : {true, false}) {
    TPassPlan &plan = passes[horizontal ? 0 : 1];
    const double f = horizontal ? fx : fy;
    plan.Horizontal = horizontal;
    plan.Length = horizontal ? img.Width : img.Height;
    plan.NewLength = horizontal ? target.Width : target.Height;
    if (plan.NewLength == plan.Length || f == 1.0)
      continue;
    if (f < 1.0 && antiMoire)
      MakeAntiMoirePlan(method, f, plan);
    else
      MakeResamplePlan(method, f, plan);
    present[horizontal ? 0 : 1] = true;
  }
  const auto special = [&](int k) { return present[k] && (passes[k].Chooses || passes[k].TwoDimensional); };
  if (special(0) || special(1)) {
    for (int k = 0; k < 2; ++k)
      if (present[k]) {
        if (special(k))
          RunSpecialPass(slot, passes[k]);
        else
          RunKernelPasses(slot, k == 0 ? &passes[0] : nullptr, k == 1 ? &passes[1] : nullptr);
      }
  } else if (present[0] || present[1]) {
    RunKernelPasses(slot, present[0] ? &passes[0] : nullptr, present[1] ? &passes[1] : nullptr);
  }
  return true;
}

} // namespace quenlith
