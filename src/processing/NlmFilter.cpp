#include "processing/NlmFilter.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "measure/DarkFlat.h"
#include "processing/GaussFilters.h"

#include <emmintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <thread>

namespace quenlith {

TIntBild IntBildCache;

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// The low-pass and high-pass of "Glatte Verläufe" as this filter made them: the helper
// slot may also hold another filter's blurred copy, which must never pass as a low-pass.
int g_lowPassSlot = -1;
int g_lowPassFrom = -1;

} // namespace

// ---- Cache ----

void FillIntBild(int slot, int n) {
  if (!IsUsedSlot(slot))
    return;
  UpdateMinMax(slot);
  const FIT &img = Img(slot);
  // Differences of two levels must fit 16 bits and eleven squares 32 bits.
  n = std::clamp(n, 1, 16383);
  TIntBild cache;
  cache.ImageNumber = slot;
  cache.Width = img.Width;
  cache.Height = img.Height;
  cache.ChannelCount = std::clamp(img.PlaneCount, 0, 3);
  const std::size_t count = static_cast<std::size_t>(std::max(0, img.Width)) * std::max(0, img.Height);
  for (int p = 1; p <= cache.ChannelCount; ++p) {
    const auto q = static_cast<std::size_t>(p);
    const Plane &plane = img.Planes[q];
    const float lo = img.PlaneMin[q], hi = img.PlaneMax[q];
    float scale = static_cast<float>(n) / (hi - lo + 0.01f);
    if (!std::isfinite(scale) || scale < 0)
      scale = 0;
    const float offset = -lo * scale;
    cache.Scale[q] = scale;
    cache.Offset[q] = std::isfinite(offset) ? offset : 0.0f;
    const float noise = EstimatePlaneNoise(slot, p);
    cache.Noise[q] = std::max(std::isfinite(noise) ? noise : 0.0f, 0.005f * (hi - lo));
    auto data = std::make_shared<std::vector<std::uint16_t>>(count, 0);
    if (plane.size() >= count) {
      const float *src = plane.data();
      std::uint16_t *dst = data->data();
      const float off = cache.Offset[q];
      const float top = static_cast<float>(n);
      ParallelRows(0, img.Height, [&](int first, int end) {
        for (std::size_t i = static_cast<std::size_t>(first) * img.Width; i < static_cast<std::size_t>(end) * img.Width;
             ++i) {
          const float v = src[i];
          if (!IsValid(v))
            continue;
          const float t = std::nearbyint(v * scale + off);
          // NaN fails both tests and ends at 0.
          dst[i] = t >= top ? static_cast<std::uint16_t>(n) : t > 0 ? static_cast<std::uint16_t>(t) : 0;
        }
      });
    }
    cache.Data[q] = std::move(data);
  }
  IntBildCache = std::move(cache);
}

void ResetIntBild() {
  IntBildCache = TIntBild{};
  // The dialog frees the low-pass and high-pass as it hides; a helper image found later
  // was made by someone else.
  g_lowPassSlot = g_lowPassFrom = -1;
}

bool PrepareNLMInput(int sourceSlot) {
  if (NLMInputSlot > 0)
    FreeSlot(NLMInputSlot);
  NLMInputSlot = -1;
  if (!IsUsedSlot(sourceSlot))
    return false;
  const int slot = FindFreeSlot();
  if (slot <= 0)
    return false;
  if (!CopySlot(sourceSlot, slot)) {
    if (IsUsedSlot(slot))
      ReleaseSlot(slot);
    return false;
  }
  NLMInputSlot = slot;
  InterpolateMissingPixels(slot, slot, true, false);
  UpdateMinMax(slot);
  return true;
}

// ---- Parameter block ----

TNLMParams &TNLMParams::operator=(const TNLMParams &o) {
  if (this == &o)
    return *this;
  InputSlot = o.InputSlot;
  OutputSlot = o.OutputSlot;
  FirstColumn = o.FirstColumn;
  LastColumn = o.LastColumn;
  FirstRow = o.FirstRow;
  LastRow = o.LastRow;
  for (std::size_t i = 0; i < 3; ++i)
    LastFinished[i].store(o.LastFinished[i].load());
  PatchRadius = o.PatchRadius;
  SearchRadius = o.SearchRadius;
  Strength = o.Strength;
  Progress.store(o.Progress.load());
  SmoothGradients = o.SmoothGradients;
  Finished.store(o.Finished.load());
  AlternativeWeighting = o.AlternativeWeighting;
  return *this;
}

// ---- Kernels ----

const std::array<float, NlmTableSize> &NlmWeightTable() {
  static const std::array<float, NlmTableSize> table = [] {
    std::array<float, NlmTableSize> t{};
    for (int i = 0; i < NlmTableSize; ++i)
      t[static_cast<std::size_t>(i)] = static_cast<float>(std::exp(-i / 81.915));
    return t;
  }();
  return table;
}

void TNlmScratch::Prepare(int height, int searchRadius) {
  Offsets = (2 * searchRadius + 1) * (2 * searchRadius + 1);
  const std::size_t need = static_cast<std::size_t>(std::max(height, 0)) * static_cast<std::size_t>(Offsets);
  if (Rows.size() < need)
    Rows.resize(need);
  Sums.assign(static_cast<std::size_t>(Offsets), 0);
  PreviousColumn = -2;
  PreviousHalfWidth = -1;
}

namespace {

// Table index of a weight index 0..2040: nearest, ties to even (the default rounding mode;
// adding and taking away 1.5 * 2^52 leaves the integer in double arithmetic).
inline std::size_t RoundIndex(double index) {
  constexpr double shift = 6755399441055744.0;
  return static_cast<std::size_t>(std::clamp((index + shift) - shift, 0.0, 2041.0));
}

// The smallest of the patch sums over the search window: four running minima side by
// side (the minimum of whole numbers does not depend on the order).
std::int64_t SmallestSum(const std::int64_t *sums, int side, int s, int dyLo, int dyHi, int dxLo, int dxHi) {
  constexpr std::int64_t none = std::numeric_limits<std::int64_t>::max();
  std::int64_t m0 = none, m1 = none, m2 = none, m3 = none;
  for (int dy = dyLo; dy <= dyHi; ++dy) {
    const std::int64_t *row = sums + (dy + s) * side + s;
    int dx = dxLo;
    for (; dx + 3 <= dxHi; dx += 4) {
      m0 = std::min(m0, row[dx]);
      m1 = std::min(m1, row[dx + 1]);
      m2 = std::min(m2, row[dx + 2]);
      m3 = std::min(m3, row[dx + 3]);
    }
    for (; dx <= dxHi; ++dx)
      m0 = std::min(m0, row[dx]);
  }
  return std::min(std::min(m0, m1), std::min(m2, m3));
}

// RoundIndex for an index known to lie in 0..2040 (a candidate that counts): the
// conversion rounds to the nearest, ties to even, as the default rounding mode does.
inline std::size_t RoundCountedIndex(double index) {
  return static_cast<std::size_t>(_mm_cvtsd_si32(_mm_set_sd(index)));
}

inline std::uint32_t Square(int d) {
  return static_cast<std::uint32_t>(d * d);
}

// The row sums of row r for column x computed afresh: for each offset the squared
// differences over columns x - hw..x + hw whose partner column lies inside the image; an
// offset whose partner row lies outside gets 0.
void NlmFullRow(const TNlmRowEntry &e) {
  const int s = e.SearchRadius, side = 2 * s + 1;
  const std::uint16_t *a = e.Cache + static_cast<std::size_t>(e.Row) * e.Width;
  for (int dy = -s; dy <= s; ++dy) {
    std::uint32_t *r = e.RowSums + static_cast<std::size_t>(dy + s) * side + s;
    const int rr = e.Row + dy;
    if (rr < 0 || rr >= e.Height) {
      for (int dx = -s; dx <= s; ++dx)
        r[dx] = 0;
      continue;
    }
    const std::uint16_t *b = e.Cache + static_cast<std::size_t>(rr) * e.Width;
    for (int dx = -s; dx <= s; ++dx) {
      std::uint32_t sum = 0;
      for (int c = e.X - e.HalfWidth; c <= e.X + e.HalfWidth; ++c) {
        const int cc = c + dx;
        if (cc >= 0 && cc < e.Width)
          sum += Square(static_cast<int>(a[c]) - static_cast<int>(b[cc]));
      }
      r[dx] = sum;
    }
  }
}

} // namespace

void NlmUpdateRowPlain(const TNlmRowEntry &e) {
  const int s = e.SearchRadius, side = 2 * s + 1;
  const std::uint16_t *a = e.Cache + static_cast<std::size_t>(e.Row) * e.Width;
  const int enter = e.X + e.HalfWidth, leave = e.X - 1 - e.HalfWidth;
  for (int dy = -s; dy <= s; ++dy) {
    const int rr = e.Row + dy;
    if (rr < 0 || rr >= e.Height)
      continue; // stays 0
    std::uint32_t *r = e.RowSums + static_cast<std::size_t>(dy + s) * side + s;
    const std::uint16_t *b = e.Cache + static_cast<std::size_t>(rr) * e.Width;
    for (int dx = -s; dx <= s; ++dx) {
      std::uint32_t add = 0, sub = 0;
      if (enter + dx >= 0 && enter + dx < e.Width)
        add = Square(static_cast<int>(a[enter]) - static_cast<int>(b[enter + dx]));
      if (leave + dx >= 0 && leave + dx < e.Width)
        sub = Square(static_cast<int>(a[leave]) - static_cast<int>(b[leave + dx]));
      r[dx] = r[dx] + add - sub; // exact: the true sum stays in range
    }
  }
}

void NlmAccumulatePlain(std::int64_t *sums, const std::uint32_t *rowSums, int count, int sign) {
  if (sign > 0)
    for (int i = 0; i < count; ++i)
      sums[i] += rowSums[i];
  else
    for (int i = 0; i < count; ++i)
      sums[i] -= rowSums[i];
}

int NlmFilterColumns(const TNlmPlaneJob &job, int first, int last, TNlmScratch &scratch, bool useSse,
                     const std::atomic<bool> *stop, const std::function<void(int)> &done) {
  const int w = job.Width, h = job.Height;
  first = std::max(first, 0);
  last = std::min(last, w - 1);
  const int y0 = std::max(job.FirstRow, 0), y1 = std::min(job.LastRow, h - 1);
  if (first > last || y0 > y1 || !job.Cache || !job.Input || !job.Output)
    return first - 1;
  const int p = std::clamp(job.PatchRadius, 1, 5);
  const int s = std::clamp(job.SearchRadius, 2, 12);
  const int side = 2 * s + 1;
  scratch.Prepare(h, s);
  const int offsets = scratch.Offsets;
  const auto &table = NlmWeightTable();
  const float *in = job.Input;
  const auto rowSums = [&](int r) { return scratch.Rows.data() + static_cast<std::size_t>(r) * offsets; };
  std::int64_t *sums = scratch.Sums.data();
  const double yFactor = job.Y;
  const double scale2 = static_cast<double>(job.Scale) * static_cast<double>(job.Scale);
  const double *factor = job.OffsetFactor;
  const int centreOffset = s * side + s;
  int lastM = -1;
  double g = 0;
  bool exact = true;
  std::int64_t limit = 0;

  for (int x = first; x <= last; ++x) {
    const int px = std::min({p, x, w - 1 - x});
    const bool incremental = scratch.PreviousColumn == x - 1 && scratch.PreviousHalfWidth == px;
    TNlmRowEntry entry{job.Cache, w, h, s, 0, x, px, nullptr};
    std::fill(sums, sums + offsets, std::int64_t{0});
    int curLo = std::max(0, y0 - p), curHi = curLo - 1;
    const int dxLo = std::max(-s, px - x), dxHi = std::min(s, w - 1 - x - px);
    for (int y = y0; y <= y1; ++y) {
      const int lo = std::max(0, y - p), hi = std::min(h - 1, y + p);
      while (curHi < hi) {
        ++curHi;
        entry.Row = curHi;
        entry.RowSums = rowSums(curHi);
        if (!incremental)
          NlmFullRow(entry);
        else if (useSse)
          NlmUpdateRowSse(entry);
        else
          NlmUpdateRowPlain(entry);
        if (useSse)
          NlmAccumulateSse(sums, entry.RowSums, offsets, 1);
        else
          NlmAccumulatePlain(sums, entry.RowSums, offsets, 1);
      }
      while (curLo < lo) {
        if (useSse)
          NlmAccumulateSse(sums, rowSums(curLo), offsets, -1);
        else
          NlmAccumulatePlain(sums, rowSums(curLo), offsets, -1);
        ++curLo;
      }
      const std::size_t at = static_cast<std::size_t>(y) * w + x;
      const float centre = in[at];
      if (!IsValid(centre)) {
        job.Output[at] = centre;
        continue;
      }
      const int m = (2 * px + 1) * (hi - lo + 1);
      const int dyLo = std::max(-s, -lo), dyHi = std::min(s, h - 1 - hi);
      if (m != lastM) {
        // g and the largest distance whose index stays within 2040 change only near edges.
        lastM = m;
        g = 81.915 / (yFactor * m * scale2);
        exact = !(yFactor > 0) || !std::isfinite(g);
        limit = 0;
        if (!exact) {
          const double l = std::floor(2040.0 / g);
          limit = l >= 4e18 ? std::int64_t{4000000000000000000} : static_cast<std::int64_t>(l);
          while (static_cast<double>(limit + 1) * g <= 2040.0)
            ++limit;
          while (limit >= 0 && static_cast<double>(limit) * g > 2040.0)
            --limit;
        }
      }
      // The pixel itself is no candidate: its distance reads as the largest for this pixel.
      sums[centreOffset] = std::numeric_limits<std::int64_t>::max();

      // The best match decides the weight of the pixel itself.
      const std::int64_t dmin = SmallestSum(sums, side, s, dyLo, dyHi, dxLo, dxHi);
      double centreWeight = 1.0;
      if (!exact) {
        const double ci = dmin == std::numeric_limits<std::int64_t>::max() ? 2041.0 : static_cast<double>(dmin) * g;
        centreWeight = ci <= 2040.0 ? table[RoundIndex(ci)] : 1.53e-11;
      }
      // index = D g (times A >= 1 with the alternative weighting): above the limit it passes 2040.
      double sw = centreWeight, swv = centreWeight * centre;
      bool added = false;
      for (int dy = dyLo; dy <= dyHi; ++dy) {
        const std::int64_t *row = sums + (dy + s) * side + s;
        const float *inRow = in + static_cast<std::size_t>(y + dy) * w + x;
        const double *arow = factor ? factor + (dy + s) * side + s : nullptr;
        for (int dx = dxLo; dx <= dxHi; ++dx) {
          const std::int64_t d = row[dx];
          if (d > limit)
            continue;
          double wt = 1.0;
          if (!exact) {
            // d <= limit keeps d g within 0..2040; a factor A >= 1 is checked.
            double index = static_cast<double>(d) * g;
            if (arow) {
              index *= arow[dx];
              if (!(index <= 2040.0))
                continue;
            }
            wt = table[RoundCountedIndex(index)];
          }
          const float v = inRow[dx];
          if (!IsValid(v))
            continue;
          sw += wt;
          swv += wt * v;
          added = true;
        }
      }
      sums[centreOffset] = 0;
      job.Output[at] = added && sw > 0 ? static_cast<float>(swv / sw) : centre;
    }
    scratch.PreviousColumn = x;
    scratch.PreviousHalfWidth = px;
    if (done)
      done(x);
    if (stop && stop->load(std::memory_order_relaxed))
      return x;
  }
  return last;
}

// ---- Workers ----

namespace {

// What the workers of one run share; read only while they run.
struct TNlmRun {
  int Width = 0;
  int Height = 0;
  std::vector<int> Planes; // worked-on planes of the output, in order
  std::array<std::shared_ptr<const std::vector<std::uint16_t>>, 4> Cache;
  std::array<Plane, 4> Input;  // planes of the filtered input
  std::array<Plane, 4> Output; // the workers' output, full planes
  std::array<double, 4> Y{};
  std::array<float, 4> Scale{};
  std::vector<double> OffsetFactor; // alternative weighting, else empty
  bool UseSse = false;
};

} // namespace

// A worker: its own copy of the block with its stripe, started on its own thread. The
// destructor asks it to stop and joins it, so no path leaves a worker running.
class TNLMThread {
public:
  TNLMThread(const TNLMParams &params, std::shared_ptr<TNlmRun> run) : Params(params), run_(std::move(run)) {}
  ~TNLMThread() {
    Terminated.store(true);
    if (thread_.joinable())
      thread_.join();
  }
  TNLMThread(const TNLMThread &) = delete;
  TNLMThread &operator=(const TNLMThread &) = delete;
  void Start() {
    thread_ = std::thread([this] { Execute(); });
  }
  void Join() {
    if (thread_.joinable())
      thread_.join();
  }

  TNLMParams Params;
  std::atomic<bool> Terminated{false};
  std::atomic<bool> Failed{false};

private:
  void Execute();
  std::shared_ptr<TNlmRun> run_;
  std::thread thread_;
};

void TNLMThread::Execute() {
  try {
    TNlmRun &run = *run_;
    const int first = Params.FirstColumn, last = Params.LastColumn;
    for (auto &f : Params.LastFinished)
      f.store(first - 1);
    // Set after a column when the user or the run asks the worker to stop.
    std::atomic<bool> stop{false};
    TNlmScratch scratch;
    const int planeCount = static_cast<int>(run.Planes.size());
    for (int i = 0; i < planeCount; ++i) {
      const int q = run.Planes[static_cast<std::size_t>(i)];
      const auto qq = static_cast<std::size_t>(q);
      TNlmPlaneJob job;
      job.Cache = run.Cache[qq]->data();
      job.Input = run.Input[qq].data();
      job.Output = run.Output[qq].data();
      job.Width = run.Width;
      job.Height = run.Height;
      job.FirstRow = Params.FirstRow;
      job.LastRow = Params.LastRow;
      job.PatchRadius = Params.PatchRadius;
      job.SearchRadius = Params.SearchRadius;
      job.Y = run.Y[qq];
      job.Scale = run.Scale[qq];
      job.OffsetFactor = run.OffsetFactor.empty() ? nullptr : run.OffsetFactor.data();
      const int span = std::max(1, last - first);
      const auto done = [&](int x) {
        Params.LastFinished[qq - 1].store(x);
        Params.Progress.store((i * 100 + 100 * (x - first) / span) / planeCount);
        if (AbortRequested.load(std::memory_order_relaxed) || Terminated.load(std::memory_order_relaxed))
          stop.store(true);
      };
      NlmFilterColumns(job, first, last, scratch, run.UseSse, &stop, done);
      if (stop.load())
        break;
    }
  } catch (...) {
    Failed.store(true);
  }
  Params.Finished.store(true);
}

int NlmWorkerCount(int firstColumn, int lastColumn) {
  if (lastColumn - firstColumn <= 50)
    return 1;
  return std::clamp(ParallelWorkerCount(), 1, 4);
}

namespace {

// Makes (or reuses) the low-pass and the high-pass of slot a; the high-pass slot, or -1.
int MakeHighPass(int a) {
  const FIT &src = Img(a);
  const auto fits = [&](int slot) {
    return slot > 0 && IsUsedSlot(slot) && Img(slot).Width == src.Width && Img(slot).Height == src.Height &&
           Img(slot).PlaneCount == src.PlaneCount && Img(slot).ColorModel == src.ColorModel;
  };
  // A helper image of another model, or one this filter did not make from a, is no low-pass.
  if (FilterHelperSlot > 0 &&
      (!fits(FilterHelperSlot) || FilterHelperSlot != g_lowPassSlot || g_lowPassFrom != a || !fits(NLMHighPassSlot)))
    FreeSlot(FilterHelperSlot);
  if (FilterHelperSlot > 0)
    return NLMHighPassSlot;
  g_lowPassSlot = g_lowPassFrom = -1;
  const int low = FindFreeSlot();
  if (low <= 0 || !CopySlot(a, low))
    return -1;
  FilterHelperSlot = low;
  HelperSlotValid = false;
  ApplyRecursiveGauss(a, low, 0, 0, src.Width - 1, 0, src.Height - 1, 12.0f, false, 0, 100, std::string());
  if (NLMHighPassSlot <= 0 || NLMHighPassSlot == low)
    NLMHighPassSlot = FindFreeSlot();
  if (NLMHighPassSlot <= 0 || !CopySlot(a, NLMHighPassSlot)) {
    NLMHighPassSlot = -1;
    return -1;
  }
  SubtractImage(NLMHighPassSlot, low, false, false);
  UpdateMinMax(NLMHighPassSlot);
  g_lowPassSlot = low;
  g_lowPassFrom = a;
  return NLMHighPassSlot;
}

} // namespace

bool ApplyNLMFilter(TNLMParams &params, const std::string &caption) {
  BusyCursor cursor;
  const int out = params.OutputSlot;
  if (!IsUsedSlot(params.InputSlot) || !IsUsedSlot(out) || out == 0)
    return false;
  struct HideProgress {
    int Slot;
    ~HideProgress() { HideChannelProgress(Slot); }
  } hideProgress{out};

  // The stop button and the progress show before the preparations.
  quenlith::ShowChannelProgress(out, 0, 0, caption);
  ProcessPendingEvents();
  if (!IsUsedSlot(params.InputSlot) || !IsUsedSlot(out))
    return false;

  // 1. The filtered input: the prepared copy without no-data pixels when there is one.
  int a = params.InputSlot;
  if (NLMInputSlot > 0 && IsUsedSlot(NLMInputSlot)) {
    if (Img(NLMInputSlot).ColorModel != Img(params.InputSlot).ColorModel)
      ToggleColorModel(NLMInputSlot);
    a = NLMInputSlot;
  }
  const int width = Img(out).Width, height = Img(out).Height;
  const std::size_t count = static_cast<std::size_t>(std::max(width, 0)) * std::max(height, 0);
  if (count == 0 || Img(a).Width != width || Img(a).Height != height)
    return false;
  // 2. "Glatte Verläufe": only the high-pass is filtered.
  int low = -1;
  if (params.SmoothGradients) {
    const int high = MakeHighPass(a);
    if (high <= 0)
      return false;
    a = high;
    low = FilterHelperSlot;
  }

  // 3.-5.
  params.Finished.store(false);
  params.Progress.store(0);
  const int c0 = std::max(params.FirstColumn, 0), c1 = std::min(params.LastColumn, width - 1);
  const int r0 = std::max(params.FirstRow, 0), r1 = std::min(params.LastRow, height - 1);
  if (c0 > c1 || r0 > r1)
    return false;
  FillIntBild(a, NlmCacheLevels);

  auto run = std::make_shared<TNlmRun>();
  run->Width = width;
  run->Height = height;
  run->UseSse = UseSSE2 && !PlainPathsForced();
  const FIT &o = Img(out);
  const int planes = std::min({3, o.PlaneCount, Img(a).PlaneCount, IntBildCache.ChannelCount});
  const double strength = params.Strength * (params.AlternativeWeighting ? 0.03 : 0.01);
  const double h2 = strength * strength;
  for (int q = FirstWorkChannel(out); q <= planes; NextWorkChannel(out, q)) {
    const auto qq = static_cast<std::size_t>(q);
    if (Img(a).Planes[qq].size() < count || o.Planes[qq].size() < count || !IntBildCache.Data[qq])
      continue;
    run->Planes.push_back(q);
    run->Cache[qq] = IntBildCache.Data[qq];
    run->Input[qq] = Img(a).Planes[qq];
    run->Output[qq] = o.Planes[qq];
    // The range of the image being filtered: the output's own range would be that of the
    // previous result from the second computation on, so that pressing "Berechnen" again
    // with the same settings would give another image.
    const FIT &range = Img(params.InputSlot);
    const double x = (static_cast<double>(range.MaxValue) - range.MinValue) * 0.01 + IntBildCache.Noise[qq];
    double y = x * x / 2;
    if (o.IsColor && o.ColorModel == 1 && q >= 2)
      y *= 2;
    run->Y[qq] = y * h2;
    run->Scale[qq] = IntBildCache.Scale[qq];
  }
  if (run->Planes.empty())
    return true;
  if (params.AlternativeWeighting) {
    const int s = std::clamp(params.SearchRadius, 2, 12), side = 2 * s + 1;
    run->OffsetFactor.resize(static_cast<std::size_t>(side) * side);
    for (int dy = -s; dy <= s; ++dy)
      for (int dx = -s; dx <= s; ++dx)
        run->OffsetFactor[static_cast<std::size_t>((dy + s) * side + dx + s)] =
            std::exp(static_cast<double>(dy * dy + dx * dx) / (s * s));
  }

  // 6. Column stripes, one worker each.
  const int n = NlmWorkerCount(c0, c1);
  std::vector<std::unique_ptr<TNLMThread>> workers;
  workers.reserve(static_cast<std::size_t>(n));
  TNLMParams block = params;
  block.FirstColumn = c0;
  block.LastColumn = c1;
  block.FirstRow = r0;
  block.LastRow = r1;
  for (int i = 1, previous = c0 - 1; i <= n; ++i) {
    TNLMParams stripe = block;
    stripe.FirstColumn = previous + 1;
    stripe.LastColumn = static_cast<int>(static_cast<long long>(c1 - c0) * i / n + c0);
    previous = stripe.LastColumn;
    for (auto &f : stripe.LastFinished)
      f.store(stripe.FirstColumn - 1);
    stripe.Finished.store(false);
    stripe.Progress.store(0);
    workers.push_back(std::make_unique<TNLMThread>(stripe, run));
  }
  for (auto &worker : workers)
    worker->Start();

  // 7. Wait, pumping messages and showing the progress.
  const bool pumping = static_cast<bool>(Hooks().waitProcessingMessages);
  for (;;) {
    int unfinished = 0, progress = 0;
    for (const auto &worker : workers) {
      if (!worker->Params.Finished.load())
        ++unfinished;
      progress += worker->Params.Progress.load();
    }
    if (unfinished == 0)
      break;
    quenlith::ShowChannelProgress(out, 0, progress / n, caption);
    if (pumping)
      WaitProcessingMessages(100);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  for (auto &worker : workers)
    worker->Join();
  bool failed = false;
  for (const auto &worker : workers)
    failed = failed || worker->Failed.load();

  // The finished columns go into the output; with "Glatte Verläufe" the low-pass is added
  // back to them. An image closed or resized meanwhile takes nothing.
  const bool outOk = IsUsedSlot(out) && Img(out).Width == width && Img(out).Height == height;
  const bool lowOk = low > 0 && IsUsedSlot(low) && Img(low).Width == width && Img(low).Height == height;
  if (outOk) {
    for (const auto &worker : workers) {
      const TNLMParams &wp = worker->Params;
      for (int q : run->Planes) {
        const auto qq = static_cast<std::size_t>(q);
        Plane &dst = Img(out).Planes[qq];
        if (dst.size() < count)
          continue;
        const int lastDone = std::min(wp.LastFinished[qq - 1].load(), wp.LastColumn);
        if (lastDone < wp.FirstColumn)
          continue;
        const int cols = lastDone - wp.FirstColumn + 1;
        const float *lowData = lowOk && Img(low).Planes[qq].size() >= count ? Img(low).Planes[qq].data() : nullptr;
        for (int y = r0; y <= r1; ++y) {
          const std::size_t at = static_cast<std::size_t>(y) * width + wp.FirstColumn;
          std::copy_n(run->Output[qq].data() + at, cols, dst.data() + at);
        }
        if (lowData)
          CombineFloatRows(dst.data() + static_cast<std::size_t>(r0) * width + wp.FirstColumn,
                           lowData + static_cast<std::size_t>(r0) * width + wp.FirstColumn,
                           dst.data() + static_cast<std::size_t>(r0) * width + wp.FirstColumn, cols, r1 - r0 + 1, width,
                           width, width, RowOpAdd, 1.0f);
      }
    }
    UpdateMinMax(out);
  }
  for (std::size_t i = 0; i < 3; ++i)
    params.LastFinished[i].store(workers.empty() ? c0 - 1 : workers.back()->Params.LastFinished[i].load());
  params.Progress.store(100);
  params.Finished.store(true);
  workers.clear();
  if (failed)
    throw std::bad_alloc();
  return true;
}

} // namespace quenlith
