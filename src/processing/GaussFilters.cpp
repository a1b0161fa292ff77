#include "processing/GaussFilters.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "processing/FilterRun.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

// Lines filtered side by side: the column pass reads eight neighbouring floats of a row at
// once, and eight independent recursions keep the multipliers busy while each waits for its
// previous sample.
constexpr int Lanes = 16;
// Samples held before the first and after the last sample of a line.
constexpr int Pad = 3;
// How many rows ahead the column pass fetches.
constexpr int PrefetchRows = 8;

// The line buffer of one block: sample i of lane l at (i + Pad) * Lanes + l.
struct TLaneBlock {
  double *W = nullptr;
  int Length = 0;
  int First[Lanes]{};    // first valid sample of each lane (Length: none)
  double Hold[Lanes]{};  // the last valid value of each lane
  bool AllValid = false; // every sample of every lane is valid
  // Every sample is written before it is read, so the buffer of each thread is kept from
  // block to block and from call to call: a fresh one per band cost more than the filter.
  void Resize(int length) {
    thread_local std::vector<double> buffer;
    const std::size_t n = static_cast<std::size_t>(length + 2 * Pad) * Lanes;
    if (buffer.size() < n)
      buffer.resize(n);
    W = buffer.data();
    Length = length;
  }
  double *At(int i) { return W + static_cast<std::ptrdiff_t>(i + Pad) * Lanes; }
};

// After the samples of every lane were stored (raw), holds the last valid value over NoData,
// finds each lane's first valid sample and fills the samples before it with the start mean.
// knownValid: the loader saw every sample of all lanes valid already.
void PrepareLanes(TLaneBlock &b, int lanes, int startCount, bool knownValid) {
  const int n = b.Length;
  // Most blocks hold no NoData: one pass of comparisons finds those, and their lanes all
  // start at the first sample.
  bool allValid = lanes == Lanes;
  for (int i = 0; i < n && allValid && !knownValid; i += 64) {
    int bad = 0;
    for (int j = i; j < std::min(n, i + 64); ++j) {
      const double *w = b.At(j);
      for (int l = 0; l < Lanes; ++l)
        bad |= static_cast<int>(!(w[l] > static_cast<double>(NoDataLimit)));
    }
    allValid = bad == 0;
  }
  b.AllValid = allValid;
  for (int l = 0; l < Lanes; ++l) {
    b.First[l] = allValid ? 0 : n;
    b.Hold[l] = allValid && n > 0 ? b.At(n - 1)[l] : 0.0;
  }
  for (int i = 0; i < n && !allValid; ++i) {
    double *w = b.At(i);
    for (int l = 0; l < lanes; ++l) {
      if (w[l] > static_cast<double>(NoDataLimit)) {
        b.Hold[l] = w[l];
        if (b.First[l] == n)
          b.First[l] = i;
      } else {
        w[l] = b.Hold[l];
      }
    }
  }
  for (int l = 0; l < Lanes; ++l) {
    const int z = b.First[l];
    double m = 0.0;
    if (z < n) {
      const int k = std::min(startCount, n - 1 - z);
      for (int i = z; i <= z + k; ++i)
        m += b.At(i)[l];
      m /= static_cast<double>(k + 1);
    }
    for (int i = -Pad; i < z; ++i)
      b.At(i)[l] = m;
  }
}

// One step of the recursion for all lanes: out = B * in + a1 * w1 + a2 * w2 + a3 * w3. The
// lanes are independent, so the compiler keeps them in vector registers.
inline void Step(double *out, const double *in, const double *w1, const double *w2, const double *w3,
                 const TRecursiveGaussCoefficients &c) {
  double v[Lanes];
  for (int l = 0; l < Lanes; ++l)
    v[l] = c.B * in[l] + c.A1 * w1[l] + c.A2 * w2[l] + c.A3 * w3[l];
  for (int l = 0; l < Lanes; ++l)
    out[l] = v[l];
}

// Forward and backward recursion of every lane; a lane's samples before its first valid one
// keep the start mean, so that its recursion starts there with three start values.
void FilterLanes(TLaneBlock &b, const TRecursiveGaussCoefficients &c) {
  const int n = b.Length;
  int zmin = n, zmax = 0;
  for (int l = 0; l < Lanes; ++l) {
    zmin = std::min(zmin, b.First[l]);
    zmax = std::max(zmax, b.First[l]);
  }
  if (zmin >= n)
    return;
  // Until the last lane's start, lanes that have not started keep their start mean.
  for (int i = zmin; i < std::min(zmax, n); ++i) {
    double *w = b.At(i);
    double v[Lanes];
    Step(v, w, w - Lanes, w - 2 * Lanes, w - 3 * Lanes, c);
    for (int l = 0; l < Lanes; ++l)
      w[l] = i >= b.First[l] ? v[l] : w[l];
  }
  for (int i = std::max(zmin, zmax); i < n; ++i) {
    double *w = b.At(i);
    Step(w, w, w - Lanes, w - 2 * Lanes, w - 3 * Lanes, c);
  }
  // The tail continues the line with its last valid value.
  for (int i = n; i < n + Pad; ++i) {
    double *w = b.At(i);
    Step(w, b.Hold, w - Lanes, w - 2 * Lanes, w - 3 * Lanes, c);
  }
  for (int i = n - 1; i >= zmin; --i) {
    double *w = b.At(i);
    Step(w, w, w + Lanes, w + 2 * Lanes, w + 3 * Lanes, c);
  }
}

std::size_t Index(int x, int y, int width) {
  return static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
}

} // namespace

TRecursiveGaussCoefficients RecursiveGaussCoefficients(float radius) {
  const double sigma = static_cast<double>(radius) / 1.49;
  const double q = sigma > 2.5 ? 0.98711 * sigma - 0.9633 : 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * sigma);
  const double q2 = q * q, q3 = q2 * q;
  const double b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
  const double b1 = 2.44413 * q + 2 * 1.4281 * q2 + 3 * 0.422205 * q3;
  const double b2 = -1.4281 * q2 - 3 * 0.422205 * q3;
  const double b3 = 0.422205 * q3;
  TRecursiveGaussCoefficients c;
  c.B = 1.0 - (b1 + b2 + b3) / b0;
  c.A1 = b1 / b0;
  c.A2 = b2 / b0;
  c.A3 = b3 / b0;
  c.StartCount = static_cast<int>(std::nearbyint(std::clamp(sigma + 1.0, 0.0, 1e8)));
  return c;
}

void RecursiveGaussColumns(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end) {
  TLaneBlock b;
  b.Resize(p.Y1 - p.Y0 + 1);
  for (int x = first; x < end; x += Lanes) {
    const int lanes = std::min(Lanes, end - x);
    // The column block is read and written a row apart: the rows ahead are fetched early,
    // as the processor does not follow such strides.
    const std::ptrdiff_t ahead = static_cast<std::ptrdiff_t>(PrefetchRows) * p.Width;
    int bad = 0;
    for (int i = 0; i < b.Length; ++i) {
      const float *s = p.Src + Index(x, p.Y0 + i, p.Width);
      double *w = b.At(i);
      if (lanes == Lanes) {
        if (i + PrefetchRows < b.Length)
          __builtin_prefetch(s + ahead);
        for (int l = 0; l < Lanes; ++l) {
          bad |= static_cast<int>(!(s[l] > NoDataLimit));
          w[l] = static_cast<double>(s[l]);
        }
        continue;
      }
      for (int l = 0; l < Lanes; ++l)
        w[l] = l < lanes ? static_cast<double>(s[l]) : static_cast<double>(NoData);
    }
    PrepareLanes(b, lanes, c.StartCount, lanes == Lanes && bad == 0);
    FilterLanes(b, c);
    for (int i = 0; i < b.Length; ++i) {
      const std::size_t k = Index(x, p.Y0 + i, p.Width);
      const float *s = p.Src + k;
      float *d = p.Mid + k;
      const double *w = b.At(i);
      if (b.AllValid) {
        if (i + PrefetchRows < b.Length)
          __builtin_prefetch(d + ahead, 1);
        for (int l = 0; l < Lanes; ++l)
          d[l] = static_cast<float>(w[l]);
        continue;
      }
      for (int l = 0; l < lanes; ++l)
        d[l] = IsValid(s[l]) ? static_cast<float>(w[l]) : NoData;
    }
  }
}

void RecursiveGaussRows(const TGaussPlane &p, const TRecursiveGaussCoefficients &c, int first, int end) {
  TLaneBlock b;
  b.Resize(p.X1 - p.X0 + 1);
  const double s = p.Strength, rest = 1.0 - p.Strength;
  for (int y = first; y < end; y += Lanes) {
    const int lanes = std::min(Lanes, end - y);
    int bad = 0;
    for (int l = 0; l < Lanes; ++l) {
      if (l >= lanes) {
        for (int i = 0; i < b.Length; ++i)
          b.At(i)[l] = static_cast<double>(NoData);
        continue;
      }
      const float *m = p.Mid + Index(p.X0, y + l, p.Width);
      for (int i = 0; i < b.Length; ++i) {
        bad |= static_cast<int>(!(m[i] > NoDataLimit));
        b.At(i)[l] = static_cast<double>(m[i]);
      }
    }
    PrepareLanes(b, lanes, c.StartCount, lanes == Lanes && bad == 0);
    FilterLanes(b, c);
    for (int l = 0; l < lanes; ++l) {
      const std::size_t k = Index(p.X0, y + l, p.Width);
      const float *src = p.Src + k;
      float *d = p.Dst + k;
      if (b.AllValid && s == 1.0) {
        for (int i = 0; i < b.Length; ++i)
          d[i] = static_cast<float>(b.At(i)[l]);
        continue;
      }
      for (int i = 0; i < b.Length; ++i)
        if (IsValid(src[i]))
          d[i] = static_cast<float>(s * b.At(i)[l] + rest * static_cast<double>(src[i]));
    }
  }
}

std::optional<TBlurFrame> BlurFrame(int srcSlot, int dstSlot, int channel, int left, int right, int top, int bottom) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot) || channel < 0 || channel > 3)
    return std::nullopt;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  if (dst.Width != src.Width || dst.Height != src.Height)
    return std::nullopt;
  TBlurFrame f;
  f.Width = src.Width;
  f.Height = src.Height;
  f.Left = std::max(left, 0);
  f.Top = std::max(top, 0);
  f.Right = std::min(right, f.Width - 1);
  f.Bottom = std::min(bottom, f.Height - 1);
  if (f.Left > f.Right || f.Top > f.Bottom)
    return std::nullopt;
  f.FirstPlane = channel == 0 ? 1 : channel;
  f.LastPlane = channel == 0 ? std::min(src.PlaneCount, 3) : channel;
  f.Length = static_cast<std::size_t>(f.Width) * static_cast<std::size_t>(f.Height);
  return f;
}

bool ApplyRecursiveGauss(int srcSlot, int dstSlot, int channel, int left, int right, int top, int bottom, float radius,
                         bool showProgress, int progressSlot, int strength, const std::string &progressText) {
  if (!(radius > 0.0f) || !(radius < 1e7f))
    return false;
  const std::optional<TBlurFrame> frame = BlurFrame(srcSlot, dstSlot, channel, left, right, top, bottom);
  if (!frame)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int width = frame->Width, height = frame->Height;
  left = frame->Left;
  right = frame->Right;
  top = frame->Top;
  bottom = frame->Bottom;
  const int firstPlane = frame->FirstPlane, lastPlane = frame->LastPlane;
  const std::size_t length = frame->Length;
  const TRecursiveGaussCoefficients c = RecursiveGaussCoefficients(radius);
  const bool inPlace = srcSlot == dstSlot;
  std::vector<float> temp;
  const std::string caption = "fGauss" + progressText;
  bool complete = true;
  // A pass filters blocks of Lanes lines, after a head of fewer lines where one is asked
  // for. With the progress shown it runs in chunks of blocks, and between chunks the window
  // shows the progress; else in one loop, as every chunk waits for its slowest band. The
  // stop request is read between bands.
  const auto pass = [&](int first, int end, int head, int percentFrom, auto &&lines) {
    const int count = end - first;
    head = std::min(head, count);
    const int heads = head > 0 ? 1 : 0;
    const int blocks = heads + (count - head + Lanes - 1) / Lanes;
    const auto start = [&](int k) { return k == 0 ? first : std::min(end, first + head + (k - heads) * Lanes); };
    const int chunk = showProgress ? std::max(16, (count / 32 + Lanes - 1) / Lanes) : blocks;
    for (int a = 0; a < blocks; a += chunk) {
      const int e = std::min(blocks, a + chunk);
      ParallelRows(
          a, e, [&](int b0, int b1) { lines(start(b0), start(b1)); }, 1, &AbortRequested);
      if (showProgress)
        ShowChannelProgress(progressSlot, progressSlot, 1,
                            static_cast<float>(percentFrom + 50.0 * (start(e) - first) / std::max(count, 1)), false,
                            false, true, true, caption);
      if (AbortRequested)
        return false;
    }
    return true;
  };
  const bool sse = UseSSE2 && !PlainPathsForced();
  const auto columns = sse ? RecursiveGaussColumnsSse : RecursiveGaussColumns;
  const auto rows = sse ? RecursiveGaussRowsSse : RecursiveGaussRows;
  for (int plane = firstPlane; plane <= lastPlane && complete; ++plane) {
    const Plane &s = src.Planes[static_cast<std::size_t>(plane)];
    if (s.size() < length)
      continue;
    Plane &d = dst.Planes[static_cast<std::size_t>(plane)];
    if (d.size() != s.size())
      d.resize(s.size(), 0.0f); // a pixel outside the selection stays 0
    TGaussPlane p;
    p.Src = s.data();
    if (inPlace) {
      temp.resize(length);
      p.Mid = temp.data();
    } else {
      p.Mid = d.data();
    }
    p.Dst = d.data();
    p.Width = width;
    p.Height = height;
    p.X0 = left;
    p.X1 = right;
    p.Y0 = top;
    p.Y1 = bottom;
    p.Strength = std::clamp(strength, 0, 100) / 100.0;
    // Column blocks start on a cache line of the source where they can: then a block reads
    // one line per row, not parts of two. Each column's result does not depend on the block
    // it is filtered in.
    const auto address = reinterpret_cast<std::uintptr_t>(p.Src + Index(left, top, width));
    const int head = address % 4 == 0 ? static_cast<int>((64 - address % 64) % 64 / 4) : 0;
    complete = pass(left, right + 1, head, 0, [&](int f, int e) { columns(p, c, f, e); }) &&
               pass(top, bottom + 1, 0, 50, [&](int f, int e) { rows(p, c, f, e); });
  }
  if (showProgress)
    HideChannelProgress(progressSlot);
  return complete;
}

// ---- The dialog's functions 3 and 5 ----

bool ProvideGaussHelper(TFilterContext &ctx) {
  TFilterRun &run = ctx.Run();
  const float radius = ctx.Value(1);
  const bool blurAgain = !HelperSlotValid || !IsUsedSlot(FilterHelperSlot) || run.CachedRadius != radius;
  if (!blurAgain)
    return true;
  if (!HelperSlotValid || !IsUsedSlot(FilterHelperSlot)) {
    HelperSlotValid = false;
    if (FilterHelperSlot < 1 || !IsUsedSlot(FilterHelperSlot))
      FilterHelperSlot = FindFreeSlot();
    if (FilterHelperSlot < 1)
      return false;
  }
  // The source's planes first: a blur of a smaller region than the last one must not leave
  // blurred pixels of the old region behind, as the functions work on whole planes.
  if (!CopySlot(ctx.SourceSlot, FilterHelperSlot)) {
    HelperSlotValid = false;
    return false;
  }
  HelperSlotValid = true;
  run.CachedRadius = radius;
  const TImageRect &r = ctx.Region;
  if (r.Right - r.Left + 1 < 3 || r.Bottom - r.Top + 1 < 3)
    return true;
  ApplyRecursiveGauss(ctx.SourceSlot, FilterHelperSlot, 0, r.Left, r.Right, r.Top, r.Bottom, radius, true, ctx.WorkSlot,
                      100, std::string());
  return !AbortRequested && ctx.StillCurrent();
}

namespace {

// Every worked-on plane of the work image from the source and the blurred auxiliary image,
// pixel by pixel over whole planes; other planes come from the source.
template <class Formula> void BlendWithHelper(TFilterContext &ctx, Formula formula) {
  if (!ProvideGaussHelper(ctx) || !HelperSlotValid)
    return;
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  FIT &work = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  const FIT &aux = SlotImage[static_cast<std::size_t>(FilterHelperSlot)];
  const int planes = std::min(3, work.PlaneCount);
  for (int p = 1; p <= planes; ++p) {
    const auto k = static_cast<std::size_t>(p);
    const Plane &s = src.Planes[k];
    if (s.size() != work.Planes[k].size())
      continue;
    if (!ctx.WorkedOn[k]) {
      CopyPlane(ctx.SourceSlot, p, ctx.WorkSlot, p);
      continue;
    }
    if (aux.Planes[k].size() != s.size())
      continue;
    const float *a = aux.Planes[k].data();
    float *w = work.Planes[k].data();
    const int width = work.Width;
    ParallelRows(0, work.Height, [&](int first, int end) {
      for (std::size_t i = Index(0, first, width), e = Index(0, end, width); i < e; ++i)
        if (IsValid(s[i]))
          w[i] = formula(s[i], a[i]);
    });
  }
}

} // namespace

void ComputeGaussSharpen(TFilterContext &ctx) {
  if (!IsUsedSlot(ctx.SourceSlot))
    return;
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  const double t = static_cast<double>(ctx.Value(2)) * ctx.Value(2) * 0.01;
  const double threshold = (static_cast<double>(src.MaxValue) - src.MinValue) * t * 0.01;
  const double k = ctx.Value(3);
  BlendWithHelper(ctx, [threshold, k](float source, float blurred) {
    const double d = static_cast<double>(source) - blurred;
    const double ad = std::fabs(d);
    if (!(ad > threshold))
      return source;
    return static_cast<float>(source + d * k * (1.0 - threshold / ad) * 0.01);
  });
}

void ComputeGaussSmooth(TFilterContext &ctx) {
  const double k = ctx.Value(2);
  BlendWithHelper(ctx, [k](float source, float blurred) {
    return static_cast<float>((static_cast<double>(source) * (100.0 - k) + static_cast<double>(blurred) * k) * 0.01);
  });
}

} // namespace quenlith
