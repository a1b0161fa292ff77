#include "frequency/FFT.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numbers>

namespace quenlith {

// ---- Sizes ----

std::int64_t NextFftSize(std::int64_t n, bool evenOnly) {
  n = std::max<std::int64_t>(n, 1);
  if (evenOnly && n % 2 != 0)
    ++n;
  const std::int64_t step = evenOnly ? 2 : 1;
  for (; n <= MaxFftLength; n += step)
    if (IsUsableFftLength(n))
      return n;
  return -1;
}

void FindFftSizeBelow(std::int64_t n, std::int64_t &lowerBound, std::int64_t &size) {
  size = std::clamp<std::int64_t>(n, 1, MaxFftLength);
  while (size > 1 && !IsUsableFftLength(size))
    --size;
  lowerBound = size;
  while (lowerBound > 1 && IsUsableFftLength(lowerBound - 1))
    --lowerBound;
}

void TAlignedDoubles::Free::operator()(double *p) const {
  std::free(p);
}

void TAlignedDoubles::Resize(std::size_t n) {
  if (n <= size_)
    return;
  const std::size_t bytes = (n * sizeof(double) + 63) / 64 * 64;
  double *p = static_cast<double *>(std::aligned_alloc(64, bytes));
  if (!p)
    throw std::bad_alloc();
  data_.reset(p);
  size_ = n;
}

// ---- Line transforms ----

namespace {

std::vector<double> ContinuationTaper(std::int64_t count) {
  std::vector<double> t(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
  for (std::size_t i = 0; i < t.size(); ++i)
    t[i] = 0.5 + 0.5 * std::cos((static_cast<double>(i) + 0.5) * std::numbers::pi / static_cast<double>(count));
  return t;
}

} // namespace

bool PrepareFftPlan(TFftLine &line, std::int64_t n, bool evenOnly, bool useSSE2) {
  if (n < 1)
    return false;
  const std::int64_t c = NextFftSize(n, evenOnly);
  if (c < 1)
    return false;
  if (c != line.PlanLength || line.Plan.Length != c) {
    const auto plan = SharedFftPlan(c);
    if (!plan)
      return false;
    const std::size_t need = static_cast<std::size_t>(c) + 1;
    for (std::vector<double> *a : {&line.InRe, &line.InIm, &line.OutRe, &line.OutIm})
      if (a->size() < need)
        a->resize(need);
    line.Plan = *plan;
    line.PlanLength = static_cast<int>(c);
  }
  line.RequestedLength = static_cast<int>(n);
  if (static_cast<std::int64_t>(line.Taper.size()) != c - n + 1)
    line.Taper = ContinuationTaper(c - n + 1);
  if (useSSE2) {
    InitFftSSE2Tables();
    const std::size_t pairs = 2 * (static_cast<std::size_t>(c) + 2);
    for (TAlignedDoubles *a : {&line.PackedInRe, &line.PackedInIm, &line.PackedOutRe, &line.PackedOutIm})
      a->Resize(pairs);
  }
  return true;
}

void ContinueLine(const TFftLine &line, double *values) {
  const int n = line.RequestedLength, c = line.PlanLength;
  if (n < 1 || c <= n)
    return;
  const double first = values[0], last = values[n - 1];
  for (int k = 0; n + k < c; ++k)
    values[n + k] = first + (last - first) * line.Taper[static_cast<std::size_t>(k)];
}

void PrepareRadix2Tables(TRadix2Tables &t, int n) {
  n = std::max(n, 1);
  int len = 1, bits = 0;
  while (len < n) {
    len *= 2;
    ++bits;
  }
  if (len != t.Length) {
    const std::size_t size = static_cast<std::size_t>(len) + 1;
    t.Cos.assign(size, 0.0);
    t.NegSin.assign(size, 0.0);
    t.Re.assign(size, 0.0);
    t.Im.assign(size, 0.0);
    t.Scratch.assign(2 * size, 0.0);
    for (int i = 0; i <= len; ++i) {
      const double a = 2.0 * std::numbers::pi * i / len;
      t.Cos[static_cast<std::size_t>(i)] = std::cos(a);
      t.NegSin[static_cast<std::size_t>(i)] = -std::sin(a);
    }
    t.StageCos.assign(static_cast<std::size_t>(len), 0.0);
    t.StageNegSin.assign(static_cast<std::size_t>(len), 0.0);
    for (int span = 1; span < len; span *= 2)
      for (int j = 0; j < span; ++j) {
        const std::size_t from = static_cast<std::size_t>(j) * static_cast<std::size_t>(len / (2 * span));
        t.StageCos[static_cast<std::size_t>(span - 1 + j)] = t.Cos[from];
        t.StageNegSin[static_cast<std::size_t>(span - 1 + j)] = t.NegSin[from];
      }
    t.BitReverse.assign(static_cast<std::size_t>(len), 0);
    for (int i = 0; i < len; ++i) {
      std::uint32_t r = 0;
      for (int b = 0; b < bits; ++b)
        if (i & (1 << b))
          r |= 1u << (bits - 1 - b);
      t.BitReverse[static_cast<std::size_t>(i)] = r;
    }
    t.Length = len;
  }
  t.RequestedLength = n;
  if (static_cast<int>(t.Taper.size()) != len - n + 1)
    t.Taper = ContinuationTaper(len - n + 1);
}

TRadix2Tables &ThreadRadix2Tables(int n) {
  thread_local TRadix2Tables tables;
  PrepareRadix2Tables(tables, n);
  return tables;
}

namespace {

bool PlaneOk(int slot, int plane) {
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3)
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (plane > img.PlaneCount || img.Width < 1 || img.Height < 1)
    return false;
  return img.Planes[static_cast<std::size_t>(plane)].size() >=
         static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
}

// Start and step of positions first..last of a row or column of a plane; false when outside.
bool LineFrame(int slot, int plane, TLineDirection direction, int last, int first, int line, std::size_t &start,
               std::size_t &step) {
  if (!PlaneOk(slot, plane) || first < 0 || last < first)
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int along = direction == TLineDirection::Row ? img.Width : img.Height;
  const int across = direction == TLineDirection::Row ? img.Height : img.Width;
  if (last >= along || line < 0 || line >= across)
    return false;
  const std::size_t w = static_cast<std::size_t>(img.Width);
  if (direction == TLineDirection::Row) {
    start = static_cast<std::size_t>(line) * w + static_cast<std::size_t>(first);
    step = 1;
  } else {
    start = static_cast<std::size_t>(first) * w + static_cast<std::size_t>(line);
    step = w;
  }
  return true;
}

} // namespace

bool LineSamplesRadix2(TRadix2Tables &t, int slot, int plane, TLineDirection direction, float clipLevel, int last,
                       int first, int line, double *values) {
  std::size_t start = 0, step = 1;
  if (!LineFrame(slot, plane, direction, last, first, line, start, step))
    return false;
  const int n = last - first + 1;
  int len = 1;
  while (len < n)
    len *= 2;
  if (len != t.Length)
    PrepareRadix2Tables(t, n);
  const float *p = SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(plane)].data() + start;
  const bool clip = direction == TLineDirection::Row;
  double previous = 0.0, startValue = 0.0, endSum = 0.0;
  bool any = false;
  int endCount = 0;
  for (int i = 0; i < n; ++i) {
    double v = p[static_cast<std::size_t>(i) * step];
    if (!IsValid(static_cast<float>(v)) || (clip && v > clipLevel))
      v = previous;
    else {
      previous = v;
      if (!any)
        startValue = v;
      any = true;
    }
    values[i] = v;
    if (i >= n - 5) {
      endSum += v;
      ++endCount;
    }
  }
  const double endValue = endCount >= 2 ? endSum / endCount : endSum;
  const std::size_t taperCount = t.Taper.size();
  for (int i = n; i < len; ++i) {
    const std::size_t k = static_cast<std::size_t>(i - n);
    const double taper = k < taperCount ? t.Taper[k] : 0.0;
    values[i] = startValue + taper * (endValue - startValue);
  }
  return true;
}

bool LineSpectrumRadix2(TRadix2Tables &t, int slot, int plane, TLineDirection direction, float clipLevel, int last,
                        int first, int line) {
  // The samples go through the scratch array (a new power of two is prepared first, so it
  // has room).
  std::size_t start = 0, step = 1;
  if (!LineFrame(slot, plane, direction, last, first, line, start, step))
    return false;
  const int n = last - first + 1;
  int len = 1;
  while (len < n)
    len *= 2;
  if (len != t.Length)
    PrepareRadix2Tables(t, n);
  double *values = t.Scratch.data();
  LineSamplesRadix2(t, slot, plane, direction, clipLevel, last, first, line, values);
  // Bit reversal is its own inverse: the work array is written in order and the samples
  // read from their reversed places (scattered writes to a power-of-two stride meet in
  // few cache sets; scattered reads do not wait for each other).
  const std::uint32_t *reverse = t.BitReverse.data();
  double *re = t.Re.data();
  for (int i = 0; i < t.Length; ++i)
    re[i] = values[reverse[i]];
  std::fill(t.Im.begin(), t.Im.end(), 0.0);
  Radix2FFT(t, +1);
  return true;
}

bool InverseLineRadix2(TRadix2Tables &t, int slot, int plane, TLineDirection direction, int last, int first, int line,
                       bool scale) {
  if (t.Length == 0)
    return false;
  std::size_t start = 0, step = 1;
  if (!LineFrame(slot, plane, direction, last, first, line, start, step) || last - first + 1 > t.Length)
    return false;
  const int len = t.Length;
  const int half = len / 2;
  const double f = scale ? 1.0 / len : 1.0;
  double *copyRe = t.Scratch.data();
  double *copyIm = t.Scratch.data() + len;
  // The conjugate-symmetric completion (bins above half from their mirrors; the middle bin,
  // its own mirror, conjugated) and the scaling in one pass into the scratch arrays.
  const double *re = t.Re.data(), *im = t.Im.data();
  for (int i = 0; i < len; ++i) {
    const int k = i <= half ? i : len - i;
    const double r = re[k];
    const double m = i < half || i == 0 ? im[k] : -im[k];
    copyRe[i] = scale ? r * f : r;
    copyIm[i] = scale ? m * f : m;
  }
  // In order into the work arrays, from the reversed places (see LineSpectrumRadix2).
  const std::uint32_t *reverse = t.BitReverse.data();
  double *outRe = t.Re.data(), *outIm = t.Im.data();
  for (int i = 0; i < len; ++i) {
    const std::uint32_t r = reverse[i];
    outRe[i] = copyRe[r];
    outIm[i] = copyIm[r];
  }
  Radix2FFT(t, -1);
  float *p = SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(plane)].data() + start;
  for (int i = 0; i <= last - first; ++i)
    p[static_cast<std::size_t>(i) * step] = static_cast<float>(t.Re[static_cast<std::size_t>(i)]);
  return true;
}

// ---- Enlargement with tapered borders ----

namespace {

struct TPadGeometry {
  int W = 0, M = 0; // new width (with the two spare columns) and height
  int G = 0, J = 0, L = 0;
};

bool PadGeometry(int w, int h, int innerBlend, int outerMargin, bool evenOnly, TPadGeometry &g) {
  if (w < 1 || h < 1)
    return false;
  const std::int64_t margin = std::max(outerMargin, 0);
  const std::int64_t n = NextFftSize(w + margin, evenOnly);
  const std::int64_t m = NextFftSize(h + margin, evenOnly);
  if (n < 1 || m < 1 || n + 2 > 0x7fffffff)
    return false;
  g.W = static_cast<int>(n + 2);
  g.M = static_cast<int>(m);
  g.G = std::max(0, std::min({innerBlend, w / 2, h / 2}));
  g.J = g.W - 2 - w;
  g.L = g.M - h;
  return true;
}

std::vector<double> SineTaper(int count, int G, int J) {
  std::vector<double> t(static_cast<std::size_t>(std::max(count, 0)));
  const double s = G + J == 0 ? 0.0 : (std::numbers::pi / 2.0) / (G + J / 2.0);
  const double o = J % 2 == 0 ? 0.5 : 0.0;
  for (int i = 0; i < count; ++i)
    t[static_cast<std::size_t>(i)] = std::sin((i + o) * s);
  return t;
}

inline float Blend(double x, double value, double taper) {
  return static_cast<float>(x + (value - x) * taper);
}

// The local means of the ring sum along one direction. count lines (columns of the
// vertical pass, rows of the horizontal one) of which the first `image` are image lines;
// contribution(i, modified, x) is the line's sum, modified with mean x when the line was
// already blended when the ring reads it. The sequence of reads and of the running sum is
// that of the pass done line by line, so the means do not depend on how the blending is
// spread over threads afterwards.
template <class Contribution>
std::vector<double> RingMeans(int count, int image, int G, double q, Contribution contribution) {
  std::vector<double> means(static_cast<std::size_t>(count));
  const int ringSize = 2 * G + 1;
  std::vector<double> ring(static_cast<std::size_t>(ringSize));
  double sum = 0.0;
  for (int i = 0; i < ringSize; ++i) {
    const int line = ((i - G) % image + image) % image;
    ring[static_cast<std::size_t>(i)] = contribution(line, false, 0.0);
    sum += ring[static_cast<std::size_t>(i)];
  }
  int oldest = 0;
  for (int c = 0; c < count; ++c) {
    means[static_cast<std::size_t>(c)] = sum * q;
    const std::int64_t next = static_cast<std::int64_t>(c) + G + 1;
    const int line = static_cast<int>(next % image);
    // A line the walk has passed is read as blended.
    const bool blended = next >= image;
    const double v = contribution(line, blended, blended ? means[static_cast<std::size_t>(line)] : 0.0);
    sum += v - ring[static_cast<std::size_t>(oldest)];
    ring[static_cast<std::size_t>(oldest)] = v;
    oldest = oldest + 1 == ringSize ? 0 : oldest + 1;
  }
  return means;
}

void TaperPlane(float *P, int w, int h, const TPadGeometry &g) {
  const std::size_t W = static_cast<std::size_t>(g.W);
  const int G = g.G, J = g.J, L = g.L;
  const int Jh = J / 2, Jm = (J + 1) / 2, Lh = L / 2, Lm = (L + 1) / 2;
  const double q = G > 0 ? 1.0 / (2.0 * G * (2.0 * G + 1.0)) : 0.5;
  auto at = [&](int y, int x) -> float & { return P[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)]; };

  // Vertical pass: columns 0..w-1; the new rows below the image and the G rows at its top
  // and bottom edges.
  if (G + L > 0) {
    const std::vector<double> tV = SineTaper(G + Lm, G, L);
    auto contribution = [&](int c, bool blended, double x) {
      double s = 0.0;
      if (G == 0) {
        s += at(0, c);
        s += at(h - 1, c);
        return s;
      }
      for (int k = 0; k < G; ++k)
        s += blended ? Blend(x, at(k, c), tV[static_cast<std::size_t>(Lm + k)]) : at(k, c);
      for (int y = h - G; y < h; ++y)
        s += blended ? Blend(x, at(y, c), tV[static_cast<std::size_t>(Lm + h - 1 - y)]) : at(y, c);
      return s;
    };
    const std::vector<double> X = RingMeans(w, w, G, q, contribution);
    const std::vector<float> top(P, P + w);
    const std::vector<float> bottom(&at(h - 1, 0), &at(h - 1, 0) + w);
    ParallelRows(0, g.M, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        float *row = &at(y, 0);
        if (y < G || (y >= h - G && y < h)) {
          const double t = tV[static_cast<std::size_t>(Lm + (y < G ? y : h - 1 - y))];
          for (int c = 0; c < w; ++c)
            row[c] = Blend(X[static_cast<std::size_t>(c)], row[c], t);
        } else if (y >= h) {
          const int j = y - h + 1; // rows h - 1 + j, j = 1..Lm, continue from the bottom
          const bool fromBottom = j <= Lm;
          const double t = tV[static_cast<std::size_t>(fromBottom ? Lm - j : (y - h) - Lh)];
          const float *edge = fromBottom ? bottom.data() : top.data();
          for (int c = 0; c < w; ++c)
            row[c] = Blend(X[static_cast<std::size_t>(c)], edge[c], t);
        }
      }
    });
  }

  // Horizontal pass: every row; the new columns right of the image and the G columns at
  // its left and right edges.
  if (G + J > 0) {
    const std::vector<double> tH = SineTaper(G + Jm, G, J);
    auto contribution = [&](int y, bool blended, double x) {
      double s = 0.0;
      if (G == 0) {
        s += at(y, 0);
        s += at(y, w - 1);
        return s;
      }
      for (int k = 0; k < G; ++k)
        s += blended ? Blend(x, at(y, k), tH[static_cast<std::size_t>(Jm + k)]) : at(y, k);
      for (int c = w - G; c < w; ++c)
        s += blended ? Blend(x, at(y, c), tH[static_cast<std::size_t>(Jm + w - 1 - c)]) : at(y, c);
      return s;
    };
    const std::vector<double> X = RingMeans(g.M, h, G, q, contribution);
    ParallelRows(0, g.M, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        float *row = &at(y, 0);
        const double x = X[static_cast<std::size_t>(y)];
        const float left = row[0], right = row[w - 1];
        for (int k = 0; k < G; ++k) {
          const double t = tH[static_cast<std::size_t>(Jm + k)];
          row[k] = Blend(x, row[k], t);
          row[w - 1 - k] = Blend(x, row[w - 1 - k], t);
        }
        for (int j = 1; j <= Jm; ++j)
          row[w - 1 + j] = Blend(x, right, tH[static_cast<std::size_t>(Jm - j)]);
        for (int k = Jm; k < J; ++k)
          row[w + k] = Blend(x, left, tH[static_cast<std::size_t>(k - Jh)]);
      }
    });
  }
}

std::uint64_t PlaneBytes(std::int64_t w, std::int64_t h) {
  return static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * sizeof(float);
}

bool SlotPlanesOk(int slot) {
  if (!IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.Width < 1 || img.Height < 1 || img.PlaneCount < 1 || img.PlaneCount > 3)
    return false;
  for (int p = 1; p <= img.PlaneCount; ++p)
    if (!PlaneOk(slot, p))
      return false;
  return true;
}

// The enlarged plane of src (w x h) into out: rows copied to the new row length, the rest
// set to 0, then the tapers.
void PadPlane(const float *src, int w, int h, const TPadGeometry &g, Plane &out) {
  const std::size_t W = static_cast<std::size_t>(g.W);
  Plane grown;
  ReservePlane(grown, W * static_cast<std::size_t>(g.M));
  grown.resize(W * static_cast<std::size_t>(g.M));
  float *dst = grown.data();
  ParallelRows(0, g.M, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float *row = dst + static_cast<std::size_t>(y) * W;
      if (y < h)
        std::memcpy(row, src + static_cast<std::size_t>(y) * static_cast<std::size_t>(w), sizeof(float) * w);
      std::fill(row + (y < h ? w : 0), row + W, 0.0f);
    }
  });
  if (g.G + g.J + g.L > 0)
    TaperPlane(dst, w, h, g);
  out.swap(grown);
}

// CopySlot without the pixels: the record, header cards and display settings of src go
// to dst, whose planes are left empty. The source planes are moved aside during the copy
// and put back untouched, so a transform that builds its own planes copies no pixel twice.
bool CopySlotWithoutPlanes(int src, int dst) {
  FIT &img = SlotImage[static_cast<std::size_t>(src)];
  std::array<Plane, 4> aside;
  for (std::size_t p = 0; p < aside.size(); ++p)
    aside[p].swap(img.Planes[p]);
  struct Restore {
    FIT &Img;
    std::array<Plane, 4> &Aside;
    ~Restore() {
      for (std::size_t p = 0; p < Aside.size(); ++p)
        Aside[p].swap(Img.Planes[p]);
    }
  } restore{img, aside};
  return CopySlot(src, dst);
}

} // namespace

bool PadForFft(int slot, int innerBlend, int outerMargin, bool evenOnly) {
  if (!SlotPlanesOk(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int w = img.Width, h = img.Height;
  TPadGeometry g;
  if (!PadGeometry(w, h, innerBlend, outerMargin, evenOnly, g))
    return false;
  // One new plane at a time beside the old ones.
  if (AvailableMemory() <= PlaneBytes(g.W, g.M) + PlaneBytes(w, h))
    return false;
  if (HasTransparentPixels(slot))
    InterpolateMissingPixels(slot, slot, true, false);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    Plane &plane = img.Planes[static_cast<std::size_t>(p)];
    Plane grown;
    PadPlane(plane.data(), w, h, g, grown);
    plane.swap(grown);
  }
  img.PrePadWidth = w;
  img.PrePadHeight = h;
  img.Width = g.W;
  img.Height = g.M;
  return true;
}

// ---- Image-plane transforms ----

namespace {

std::atomic<int> g_laneLimit{0};

// Lanes of the packed transforms: 1 plain, 2 with SSE2, 4 where AVX is there too.
int TransformLanes() {
  const int limit = g_laneLimit.load(std::memory_order_relaxed);
  const int lanes = !UseSSE2 ? 1 : FftFourLanesAvailable() ? 4 : 2;
  return limit >= 1 ? std::min(lanes, limit >= 4 ? 4 : limit >= 2 ? 2 : 1) : lanes;
}

// Work arrays of the bands, kept per thread between calls: fresh pages cost more than the
// transform of a line on a virtual machine.
struct TThreadScratch {
  TAlignedDoubles A, B, C, D;
};
TThreadScratch &Scratch() {
  thread_local TThreadScratch scratch;
  return scratch;
}

template <int L> void RunPasses(const FftPlan &plan, double *re, double *im) {
  if constexpr (L == 4)
    MixedRadixPasses4(plan, re, im);
  else if constexpr (L == 2)
    MixedRadixPasses2(plan, re, im);
  else
    MixedRadixPasses1(plan, re, im);
}

// Four floats and four doubles side by side (the lanes of a four-lane transform).
typedef float TFloat4 __attribute__((vector_size(16)));
typedef double TDouble4 __attribute__((vector_size(32)));

// One complex transform of two real rows: a as real and b as imaginary input (b null: a
// alone, the real-input transform).
struct TRowJob {
  float *A = nullptr;
  float *B = nullptr;
};

// Forward row transforms of up to L jobs (re, im: n * L doubles of scratch); coefficients
// 0..n/2 times 1/n written back as real parts (columns 0..u-1) and imaginary parts
// (columns u..2u-1).
template <int L> void ForwardRowJobs(const FftPlan &plan, const TRowJob *jobs, int count, double *re, double *im) {
  const int n = plan.Length;
  const int u = n / 2 + 1;
  const std::uint32_t *perm = plan.Permutation.data();
  const float *a[L], *b[L];
  for (int l = 0; l < L; ++l) {
    a[l] = l < count ? jobs[l].A : nullptr;
    b[l] = l < count ? jobs[l].B : nullptr;
  }
  // A whole group of four pairs (the common case) widens its lanes side by side.
  const bool whole = L == 4 && count == L && b[0] && b[1] && b[2] && b[3];
  if constexpr (L == 4) {
    if (whole) {
      const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *a3 = a[3];
      const float *b0 = b[0], *b1 = b[1], *b2 = b[2], *b3 = b[3];
      for (int i = 0; i < n; ++i) {
        const std::size_t e = perm[i];
        const TFloat4 va = {a0[e], a1[e], a2[e], a3[e]};
        const TFloat4 vb = {b0[e], b1[e], b2[e], b3[e]};
        const TDouble4 wa = __builtin_convertvector(va, TDouble4);
        const TDouble4 wb = __builtin_convertvector(vb, TDouble4);
        std::memcpy(re + static_cast<std::size_t>(i) * L, &wa, sizeof wa);
        std::memcpy(im + static_cast<std::size_t>(i) * L, &wb, sizeof wb);
      }
    }
  }
  if (!whole)
    for (int i = 0; i < n; ++i) {
      const std::size_t e = perm[i];
      double *r = re + static_cast<std::size_t>(i) * L;
      double *m = im + static_cast<std::size_t>(i) * L;
      for (int l = 0; l < L; ++l) {
        r[l] = a[l] ? a[l][e] : 0.0;
        m[l] = b[l] ? b[l][e] : 0.0;
      }
    }
  RunPasses<L>(plan, re, im);
  const double invN = 1.0 / n;
  const double halfInvN = 0.5 / n;
  if constexpr (L == 4) {
    if (whole) {
      // The split of each pair, lane by lane as below, for k >= 1 (k = 0 below).
      float *ra[4], *rb[4];
      for (int l = 0; l < 4; ++l) {
        ra[l] = jobs[l].A;
        rb[l] = jobs[l].B;
      }
      const TDouble4 h = {halfInvN, halfInvN, halfInvN, halfInvN};
      for (int k = 1; k < u; ++k) {
        const std::size_t c = static_cast<std::size_t>(n - k);
        TDouble4 r1, i1, r2, i2;
        std::memcpy(&r1, re + static_cast<std::size_t>(k) * 4, sizeof r1);
        std::memcpy(&i1, im + static_cast<std::size_t>(k) * 4, sizeof i1);
        std::memcpy(&r2, re + c * 4, sizeof r2);
        std::memcpy(&i2, im + c * 4, sizeof i2);
        const TFloat4 aRe = __builtin_convertvector((r1 + r2) * h, TFloat4);
        const TFloat4 aIm = __builtin_convertvector((i1 - i2) * h, TFloat4);
        const TFloat4 bRe = __builtin_convertvector((i1 + i2) * h, TFloat4);
        const TFloat4 bIm = __builtin_convertvector((r2 - r1) * h, TFloat4);
        for (int l = 0; l < 4; ++l) {
          ra[l][k] = aRe[l];
          ra[l][u + k] = aIm[l];
          rb[l][k] = bRe[l];
          rb[l][u + k] = bIm[l];
        }
      }
      for (int l = 0; l < 4; ++l) {
        const double r1 = re[l], i1 = im[l];
        ra[l][0] = static_cast<float>((r1 + r1) * halfInvN);
        ra[l][u] = 0.0f;
        rb[l][0] = static_cast<float>((i1 + i1) * halfInvN);
        rb[l][u] = 0.0f;
      }
      return;
    }
  }
  for (int l = 0; l < count; ++l) {
    float *ra = jobs[l].A;
    float *rb = jobs[l].B;
    auto zr = [&](int k) { return re[static_cast<std::size_t>(k) * L + static_cast<std::size_t>(l)]; };
    auto zi = [&](int k) { return im[static_cast<std::size_t>(k) * L + static_cast<std::size_t>(l)]; };
    if (!rb) {
      for (int k = 0; k < u; ++k) {
        ra[k] = static_cast<float>(zr(k) * invN);
        ra[u + k] = static_cast<float>(zi(k) * invN);
      }
      continue;
    }
    // A = (Z[k] + conj Z[n-k]) / 2, B = (Z[k] - conj Z[n-k]) / 2i.
    for (int k = 0; k < u; ++k) {
      const int c = k == 0 ? 0 : n - k;
      const double r1 = zr(k), i1 = zi(k), r2 = zr(c), i2 = zi(c);
      ra[k] = static_cast<float>((r1 + r2) * halfInvN);
      ra[u + k] = k == 0 ? 0.0f : static_cast<float>((i1 - i2) * halfInvN);
      rb[k] = static_cast<float>((i1 + i2) * halfInvN);
      rb[u + k] = k == 0 ? 0.0f : static_cast<float>((r2 - r1) * halfInvN);
    }
  }
}

// The row pass of the forward transform over rows 0..m-1 of a plane of width n + 2: four
// rows at a time (r with r + 2, r + 1 with r + 3), then two, then one.
template <int L> void ForwardRows(float *data, int n, int m, const FftPlan &plan) {
  const std::size_t W = static_cast<std::size_t>(n) + 2;
  const int quads = m / 4;
  const int rest = m - 4 * quads;
  const int units = quads + (rest >= 2 ? 1 : 0) + (rest % 2 == 1 ? 1 : 0);
  auto row = [&](int y) { return data + static_cast<std::size_t>(y) * W; };
  ParallelRows(0, units, [&](int u0, int u1) {
    TAlignedDoubles &re = Scratch().A, &im = Scratch().B;
    re.Resize(static_cast<std::size_t>(n) * L);
    im.Resize(static_cast<std::size_t>(n) * L);
    std::vector<TRowJob> jobs;
    jobs.reserve(static_cast<std::size_t>(2 * (u1 - u0)));
    for (int unit = u0; unit < u1; ++unit) {
      if (unit < quads) {
        const int r = 4 * unit;
        jobs.push_back({row(r), row(r + 2)});
        jobs.push_back({row(r + 1), row(r + 3)});
      } else if (unit == quads && rest >= 2) {
        jobs.push_back({row(4 * quads), row(4 * quads + 1)});
      } else {
        jobs.push_back({row(m - 1), nullptr});
      }
    }
    for (std::size_t j = 0; j < jobs.size(); j += L)
      ForwardRowJobs<L>(plan, jobs.data() + j, static_cast<int>(std::min<std::size_t>(L, jobs.size() - j)), re.Data(),
                        im.Data());
  });
}

// Columns per block of the column passes: one cache line of floats of the real and one of
// the imaginary half for each row read or written.
constexpr int ColumnBlock = 16;
// Rows a column gather reads ahead.
constexpr std::size_t Ahead = 16;

// Doubles of one group of a column block: its lines, plus a skew so that the groups'
// streams do not fall into the same cache sets.
template <int L> std::size_t GroupStride(std::size_t len) {
  return (len + 6) * L + 24;
}

// L floats to L doubles (times f), and back; exact conversions, one rounding per product.
template <int L> inline void Widen(const float *s, double *d) {
  if constexpr (L == 4) {
    TFloat4 v;
    std::memcpy(&v, s, sizeof v);
    const TDouble4 w = __builtin_convertvector(v, TDouble4);
    std::memcpy(d, &w, sizeof w);
  } else {
    for (int l = 0; l < L; ++l)
      d[l] = s[l];
  }
}
template <int L> inline void WidenNegated(const float *s, double *d) {
  if constexpr (L == 4) {
    TFloat4 v;
    std::memcpy(&v, s, sizeof v);
    const TDouble4 w = -__builtin_convertvector(v, TDouble4);
    std::memcpy(d, &w, sizeof w);
  } else {
    for (int l = 0; l < L; ++l)
      d[l] = -static_cast<double>(s[l]);
  }
}
template <int L> inline void Narrow(const double *s, double f, float *d) {
  if constexpr (L == 4) {
    TDouble4 v;
    std::memcpy(&v, s, sizeof v);
    const TFloat4 n = __builtin_convertvector(v * f, TFloat4);
    std::memcpy(d, &n, sizeof n);
  } else {
    for (int l = 0; l < L; ++l)
      d[l] = static_cast<float>(s[l] * f);
  }
}

// The column pass of the forward transform: u complex columns (real part in column k,
// imaginary part in column u + k), output i times 1/m to row (i + m/2) mod m.
template <int L> void ForwardColumns(float *data, int n, int m, const FftPlan &plan) {
  constexpr int Groups = ColumnBlock / L;
  const std::size_t W = static_cast<std::size_t>(n) + 2;
  const int u = n / 2 + 1;
  const int blocks = (u + ColumnBlock - 1) / ColumnBlock;
  const std::size_t len = static_cast<std::size_t>(m);
  const std::size_t group = GroupStride<L>(len);
  const double invM = 1.0 / m;
  const std::uint32_t *pos = plan.Position.data();
  ParallelRows(0, blocks, [&](int b0, int b1) {
    TAlignedDoubles &re = Scratch().A, &im = Scratch().B;
    re.Resize(group * Groups);
    im.Resize(group * Groups);
    float zeros[2 * ColumnBlock] = {};
    for (int b = b0; b < b1; ++b) {
      const int k0 = b * ColumnBlock;
      const int cols = std::min(ColumnBlock, u - k0);
      const bool whole = cols == ColumnBlock;
      // Rows in their natural order (the prefetcher follows them), each to its place in
      // the permuted line.
      for (std::size_t e = 0; e < len; ++e) {
        const float *src = data + e * W;
        const std::size_t i = pos[e];
        if (e + Ahead < len) {
          __builtin_prefetch(src + Ahead * W + k0);
          __builtin_prefetch(src + Ahead * W + u + k0);
        }
        const float *sr = src + k0, *si = src + u + k0;
        if (!whole) {
          std::memcpy(zeros, sr, sizeof(float) * cols);
          std::memcpy(zeros + ColumnBlock, si, sizeof(float) * cols);
          sr = zeros;
          si = zeros + ColumnBlock;
        }
        for (int g = 0; g < Groups; ++g) {
          Widen<L>(sr + g * L, re.Data() + g * group + i * L);
          Widen<L>(si + g * L, im.Data() + g * group + i * L);
        }
      }
      const int used = (cols + L - 1) / L;
      for (int g = 0; g < used; ++g)
        RunPasses<L>(plan, re.Data() + g * group, im.Data() + g * group);
      for (std::size_t i = 0; i < len; ++i) {
        float *dst = data + ((i + len / 2) % len) * W;
        float *dr = whole ? dst + k0 : zeros, *di = whole ? dst + u + k0 : zeros + ColumnBlock;
        for (int g = 0; g < used; ++g) {
          Narrow<L>(re.Data() + g * group + i * L, invM, dr + g * L);
          Narrow<L>(im.Data() + g * group + i * L, invM, di + g * L);
        }
        if (!whole) {
          std::memcpy(dst + k0, zeros, sizeof(float) * cols);
          std::memcpy(dst + u + k0, zeros + ColumnBlock, sizeof(float) * cols);
        }
      }
    }
  });
}

// Inverse column pass: spectrum columns (natural order from the rotated rows, 0 beyond
// the spectrum's height) through the conjugate transform of length plan.Length; outputs
// 0..h-1 into mid (width 2 su, real part in column k, imaginary part in column su + k).
template <int L> void InverseColumns(const float *spec, int specW, int specH, float *mid, int h, const FftPlan &plan) {
  constexpr int Groups = ColumnBlock / L;
  const int su = specW / 2;
  const std::size_t SW = static_cast<std::size_t>(specW);
  const std::size_t MW = static_cast<std::size_t>(2 * su);
  const int blocks = (su + ColumnBlock - 1) / ColumnBlock;
  const std::size_t len = static_cast<std::size_t>(plan.Length);
  const std::size_t group = GroupStride<L>(len);
  const std::uint32_t *pos = plan.Position.data();
  ParallelRows(0, blocks, [&](int b0, int b1) {
    TAlignedDoubles &re = Scratch().A, &im = Scratch().B;
    re.Resize(group * Groups);
    im.Resize(group * Groups);
    float buffer[2 * ColumnBlock] = {};
    for (int b = b0; b < b1; ++b) {
      const int k0 = b * ColumnBlock;
      const int cols = std::min(ColumnBlock, su - k0);
      const bool whole = cols == ColumnBlock;
      // Frequencies in their natural order, rows rotated by half the height; those the
      // spectrum does not hold are 0.
      const std::size_t H = static_cast<std::size_t>(specH);
      for (std::size_t e = 0; e < len; ++e) {
        const std::size_t i = pos[e];
        const float *sr = buffer, *si = buffer + ColumnBlock;
        if (e + Ahead < H) {
          const float *next = spec + ((e + Ahead + H / 2) % H) * SW;
          __builtin_prefetch(next + k0);
          __builtin_prefetch(next + su + k0);
        }
        if (e < H) {
          const float *src = spec + ((e + H / 2) % H) * SW;
          if (whole) {
            sr = src + k0;
            si = src + su + k0;
          } else {
            std::fill(buffer, buffer + 2 * ColumnBlock, 0.0f);
            std::memcpy(buffer, src + k0, sizeof(float) * cols);
            std::memcpy(buffer + ColumnBlock, src + su + k0, sizeof(float) * cols);
          }
        } else {
          std::fill(buffer, buffer + 2 * ColumnBlock, 0.0f);
        }
        for (int g = 0; g < Groups; ++g) {
          Widen<L>(sr + g * L, re.Data() + g * group + i * L);
          WidenNegated<L>(si + g * L, im.Data() + g * group + i * L);
        }
      }
      const int used = (cols + L - 1) / L;
      for (int g = 0; g < used; ++g)
        RunPasses<L>(plan, re.Data() + g * group, im.Data() + g * group);
      for (int j = 0; j < h; ++j) {
        float *dst = mid + static_cast<std::size_t>(j) * MW;
        float *dr = whole ? dst + k0 : buffer, *di = whole ? dst + su + k0 : buffer + ColumnBlock;
        for (int g = 0; g < used; ++g) {
          Narrow<L>(re.Data() + g * group + static_cast<std::size_t>(j) * L, 1.0, dr + g * L);
          Narrow<L>(im.Data() + g * group + static_cast<std::size_t>(j) * L, -1.0, di + g * L);
        }
        if (!whole) {
          std::memcpy(dst + k0, buffer, sizeof(float) * cols);
          std::memcpy(dst + su + k0, buffer + ColumnBlock, sizeof(float) * cols);
        }
      }
    }
  });
}

// Inverse row pass, in place on rows 0..h-1 of data (width 2 su): rows in pairs, row a as
// the real and row b as the imaginary part of one conjugate transform of length
// plan.Length; the real outputs of columns 0..w-1 replace the row's first w values.
// Frequencies beyond su - 1 count as 0; the imaginary parts of the zero and the highest
// frequency do not enter the real result and are left out.
template <int L> void InverseRows(float *data, int su, int h, int w, const FftPlan &plan) {
  const int nc = plan.Length;
  const int half = nc / 2;
  const std::size_t MW = static_cast<std::size_t>(2 * su);
  const int pairs = (h + 1) / 2;
  // Each input frequency k goes straight to its place pos[k] of the input stage.
  const std::uint32_t *pos = plan.Position.data();
  ParallelRows(0, (pairs + L - 1) / L, [&](int c0, int c1) {
    const std::size_t size = static_cast<std::size_t>(nc) * L;
    TThreadScratch &scratch = Scratch();
    TAlignedDoubles &re = scratch.C, &im = scratch.D;
    for (TAlignedDoubles *a : {&re, &im})
      a->Resize(size);
    const int held = std::min(half, su - 1);
    for (int chunk = c0; chunk < c1; ++chunk) {
      // Four whole pairs (the common case) go side by side through the frequencies that
      // are held and have a mirror; the loop below does the rest, lane by lane.
      const bool whole = L == 4 && 2 * (chunk * L + L - 1) + 1 < h;
      int firstLeft = 0; // frequencies 1..firstLeft - 1 done side by side
      if constexpr (L == 4) {
        if (whole) {
          const float *a[4], *b[4];
          for (int l = 0; l < 4; ++l) {
            a[l] = data + static_cast<std::size_t>(2 * (chunk * 4 + l)) * MW;
            b[l] = a[l] + MW;
          }
          const int last = std::min(held, half - 1);
          for (int k = 1; k <= last; ++k) {
            const TDouble4 ar = {a[0][k], a[1][k], a[2][k], a[3][k]};
            const TDouble4 ai = {a[0][su + k], a[1][su + k], a[2][su + k], a[3][su + k]};
            const TDouble4 br = {b[0][k], b[1][k], b[2][k], b[3][k]};
            const TDouble4 bi = {b[0][su + k], b[1][su + k], b[2][su + k], b[3][su + k]};
            const std::size_t at = static_cast<std::size_t>(pos[k]) * 4;
            const std::size_t mirror = static_cast<std::size_t>(pos[nc - k]) * 4;
            const TDouble4 r0 = ar - bi, i0 = -(ai + br), r1 = ar + bi, i1 = ai - br;
            std::memcpy(re.Data() + at, &r0, sizeof r0);
            std::memcpy(im.Data() + at, &i0, sizeof i0);
            std::memcpy(re.Data() + mirror, &r1, sizeof r1);
            std::memcpy(im.Data() + mirror, &i1, sizeof i1);
          }
          firstLeft = std::max(last + 1, 1);
        }
      }
      for (int l = 0; l < L; ++l) {
        const int pair = chunk * L + l;
        const int ra = 2 * pair, rb = 2 * pair + 1;
        const float *a = ra < h ? data + static_cast<std::size_t>(ra) * MW : nullptr;
        const float *b = rb < h ? data + static_cast<std::size_t>(rb) * MW : nullptr;
        double *pr = re.Data() + l, *pi = im.Data() + l;
        auto value = [&](const float *row, int k, double &r, double &i) {
          r = row && k <= held ? row[k] : 0.0;
          i = row && k <= held ? row[su + k] : 0.0;
        };
        for (int k = 0; k <= half; k = k == 0 && firstLeft > 1 ? firstLeft : k + 1) {
          double ar, ai, br, bi;
          value(a, k, ar, ai);
          value(b, k, br, bi);
          const std::size_t at = static_cast<std::size_t>(pos[k]) * L;
          if (k == 0 || k == half) {
            pr[at] = ar;
            pi[at] = -br;
          } else {
            // conj of Z[k] = Ya + i Yb, and of Z[nc - k] = conj Ya + i conj Yb.
            const std::size_t mirror = static_cast<std::size_t>(pos[nc - k]) * L;
            pr[at] = ar - bi;
            pi[at] = -(ai + br);
            pr[mirror] = ar + bi;
            pi[mirror] = ai - br;
          }
        }
      }
      RunPasses<L>(plan, re.Data(), im.Data());
      if constexpr (L == 4) {
        if (whole) {
          float *o[8];
          for (int r = 0; r < 8; ++r)
            o[r] = data + static_cast<std::size_t>(2 * chunk * 4 + r) * MW;
          for (int j = 0; j < w; ++j) {
            TDouble4 vr, vi;
            std::memcpy(&vr, re.Data() + static_cast<std::size_t>(j) * 4, sizeof vr);
            std::memcpy(&vi, im.Data() + static_cast<std::size_t>(j) * 4, sizeof vi);
            const TFloat4 fr = __builtin_convertvector(vr, TFloat4);
            const TFloat4 fi = __builtin_convertvector(-vi, TFloat4);
            for (int l = 0; l < 4; ++l) {
              o[2 * l][j] = fr[l];
              o[2 * l + 1][j] = fi[l];
            }
          }
          continue;
        }
      }
      for (int l = 0; l < L; ++l) {
        const int pair = chunk * L + l;
        const int ra = 2 * pair, rb = 2 * pair + 1;
        if (ra < h) {
          float *o = data + static_cast<std::size_t>(ra) * MW;
          for (int j = 0; j < w; ++j)
            o[j] = static_cast<float>(re.Data()[static_cast<std::size_t>(j) * L + l]);
        }
        if (rb < h) {
          float *o = data + static_cast<std::size_t>(rb) * MW;
          for (int j = 0; j < w; ++j)
            o[j] = static_cast<float>(-im.Data()[static_cast<std::size_t>(j) * L + l]);
        }
      }
    }
  });
}

template <int L> void ForwardPlaneLanes(float *data, int n, int m, const FftPlan &rows, const FftPlan &columns) {
  ForwardRows<L>(data, n, m, rows);
  ForwardColumns<L>(data, n, m, columns);
}

template <int L>
void InversePlaneLanes(const float *spec, int specW, int specH, float *out, int w, int h, const FftPlan &rows,
                       const FftPlan &columns) {
  InverseColumns<L>(spec, specW, specH, out, h, columns);
  InverseRows<L>(out, specW / 2, h, w, rows);
}

} // namespace

void SetFftLaneLimit(int lanes) {
  g_laneLimit.store(std::max(lanes, 0), std::memory_order_relaxed);
}

bool ForwardPlane(float *data, int n, int m) {
  if (!data || n < 2 || m < 1 || n % 2 != 0)
    return false;
  const auto rowPlan = SharedFftPlan(n), columnPlan = SharedFftPlan(m);
  if (!rowPlan || !columnPlan)
    return false;
  switch (TransformLanes()) {
  case 4:
    ForwardPlaneLanes<4>(data, n, m, *rowPlan, *columnPlan);
    break;
  case 2:
    ForwardPlaneLanes<2>(data, n, m, *rowPlan, *columnPlan);
    break;
  default:
    ForwardPlaneLanes<1>(data, n, m, *rowPlan, *columnPlan);
    break;
  }
  return true;
}

namespace {

// The inverse of the spectrum into d (rows of the spectrum's width, h of them) on the widest
// lanes in use, then the rows closed up from rowWidth to the image width w. d may be the
// spectrum itself.
void InverseIntoRows(const float *spectrum, int specWidth, int specHeight, float *d, int w, int h,
                     std::size_t rowWidth, const FftPlan &rowPlan, const FftPlan &columnPlan) {
  switch (TransformLanes()) {
  case 4:
    InversePlaneLanes<4>(spectrum, specWidth, specHeight, d, w, h, rowPlan, columnPlan);
    break;
  case 2:
    InversePlaneLanes<2>(spectrum, specWidth, specHeight, d, w, h, rowPlan, columnPlan);
    break;
  default:
    InversePlaneLanes<1>(spectrum, specWidth, specHeight, d, w, h, rowPlan, columnPlan);
    break;
  }
  const auto W = static_cast<std::size_t>(w);
  if (rowWidth != W)
    for (int y = 1; y < h; ++y)
      std::memmove(d + static_cast<std::size_t>(y) * W, d + static_cast<std::size_t>(y) * rowWidth, W * sizeof(float));
}

} // namespace

bool InversePlane(const float *spectrum, int specWidth, int specHeight, int nc, int mc, Plane &out, int w, int h) {
  if (!spectrum || specWidth < 2 || specHeight < 1 || nc < 2 || nc % 2 != 0 || mc < 1 || w < 1 || h < 1 || w > nc ||
      h > mc)
    return false;
  const auto rowPlan = SharedFftPlan(nc), columnPlan = SharedFftPlan(mc);
  if (!rowPlan || !columnPlan)
    return false;
  // The columns' results and the rows' outputs share one plane of the spectrum's row
  // length; the rows are then closed up to the image width.
  const std::size_t MW = static_cast<std::size_t>(specWidth / 2) * 2;
  const std::size_t W = static_cast<std::size_t>(w);
  // out's room is used when it has enough (a caller transforming many planes allocates
  // once).
  Plane work;
  work.swap(out);
  if (work.capacity() < MW * static_cast<std::size_t>(h)) {
    Plane fresh;
    ReservePlane(fresh, MW * static_cast<std::size_t>(h));
    work.swap(fresh);
  }
  work.resize(MW * static_cast<std::size_t>(h));
  InverseIntoRows(spectrum, specWidth, specHeight, work.data(), w, h, MW, *rowPlan, *columnPlan);
  work.resize(W * static_cast<std::size_t>(h));
  out.swap(work);
  return true;
}

bool InversePlaneInPlace(Plane &plane, int specWidth, int specHeight, int nc, int mc, int w, int h) {
  if (specWidth < 2 || specWidth % 2 != 0 || specHeight < 1 || nc < 2 || nc % 2 != 0 || mc < 1 || w < 1 || h < 1 ||
      w > nc || h > mc || h > specHeight ||
      plane.size() < static_cast<std::size_t>(specWidth) * static_cast<std::size_t>(specHeight))
    return false;
  const auto rowPlan = SharedFftPlan(nc), columnPlan = SharedFftPlan(mc);
  if (!rowPlan || !columnPlan)
    return false;
  // The column pass reads a block of columns whole before it writes that block's results,
  // and the blocks share no column, so it may write over the spectrum it reads.
  float *d = plane.data();
  InverseIntoRows(d, specWidth, specHeight, d, w, h, static_cast<std::size_t>(specWidth), *rowPlan,
                  *columnPlan);
  plane.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  return true;
}

int FFT2DForward(int slot, int innerBlend, int outerMargin) {
  if (!SlotPlanesOk(slot))
    return -1;
  const FIT &src = SlotImage[static_cast<std::size_t>(slot)];
  TPadGeometry g;
  if (!PadGeometry(src.Width, src.Height, innerBlend, outerMargin, true, g))
    return -1;
  const std::uint64_t need =
      static_cast<std::uint64_t>(src.PlaneCount) * PlaneBytes(g.W, g.M) + PlaneBytes(src.Width, src.Height);
  if (AvailableMemory() <= need)
    return -1;
  const int m = FindFreeSlot();
  if (m < 1)
    return -1;
  try {
    if (HasTransparentPixels(slot)) {
      // The holes are filled on the copy, never in the source.
      if (!CopySlot(slot, m))
        return -1;
      if (!PadForFft(m, innerBlend, outerMargin, true)) {
        ReleaseSlot(m);
        return -1;
      }
    } else {
      if (!CopySlotWithoutPlanes(slot, m))
        return -1;
      FIT &img = SlotImage[static_cast<std::size_t>(m)];
      for (int p = 1; p <= src.PlaneCount; ++p)
        PadPlane(src.Planes[static_cast<std::size_t>(p)].data(), src.Width, src.Height, g,
                 img.Planes[static_cast<std::size_t>(p)]);
      img.PrePadWidth = src.Width;
      img.PrePadHeight = src.Height;
      img.Width = g.W;
      img.Height = g.M;
    }
    FIT &img = SlotImage[static_cast<std::size_t>(m)];
    for (int p = 1; p <= img.PlaneCount; ++p)
      ForwardPlane(img.Planes[static_cast<std::size_t>(p)].data(), img.Width - 2, img.Height);
  } catch (const std::bad_alloc &) {
    ReleaseSlot(m);
    return -1;
  }
  return m;
}

namespace {

// The way back of FFT2DInverse and FFT2DInverseConsuming. With consume the worked-on planes
// of the spectrum are transformed in place one at a time and handed to the target, so a
// plane's spectrum and its image never take memory twice; the caller frees the spectrum.
int InverseToSlot(int spectrumSlot, int t, int outerMargin, bool consume) {
  if (!SlotPlanesOk(spectrumSlot) || t == spectrumSlot || !IsSlotNumber(t))
    return -1;
  const FIT &spec = SlotImage[static_cast<std::size_t>(spectrumSlot)];
  const int w = spec.PrePadWidth, h = spec.PrePadHeight;
  if (w < 4 || h < 4 || spec.Width < 4)
    return -1;
  const std::int64_t margin = std::max(outerMargin, 0);
  const std::int64_t nc = NextFftSize(w + margin, true);
  const std::int64_t mc = NextFftSize(h + margin, true);
  if (nc < 1 || mc < 1)
    return -1;
  const std::uint64_t need =
      consume ? PlaneBytes(spec.Width, h)
              : static_cast<std::uint64_t>(spec.PlaneCount) * (PlaneBytes(spec.Width, spec.Height) + PlaneBytes(w, h)) +
                    PlaneBytes(spec.Width, h);
  if (AvailableMemory() <= need)
    return -1;
  const bool wasUsed = SlotUsed[static_cast<std::size_t>(t)];
  try {
    if (!CopySlotWithoutPlanes(spectrumSlot, t))
      return -1;
    FIT &img = SlotImage[static_cast<std::size_t>(t)];
    FIT &s = SlotImage[static_cast<std::size_t>(spectrumSlot)];
    bool worked[4] = {false, false, false, false};
    for (int p = FirstWorkChannel(spectrumSlot); p <= s.PlaneCount && p <= 3; NextWorkChannel(spectrumSlot, p))
      worked[p] = true;
    const std::size_t sw = static_cast<std::size_t>(s.Width);
    for (int p = 1; p <= img.PlaneCount; ++p) {
      Plane result;
      Plane &sourcePlane = s.Planes[static_cast<std::size_t>(p)];
      const float *sp = sourcePlane.data();
      if (worked[p] && consume && h <= s.Height) {
        InversePlaneInPlace(sourcePlane, s.Width, s.Height, static_cast<int>(nc), static_cast<int>(mc), w, h);
        result.swap(sourcePlane);
      } else if (worked[p]) {
        InversePlane(sp, s.Width, s.Height, static_cast<int>(nc), static_cast<int>(mc), result, w, h);
      } else {
        // Planes not worked on keep the spectrum values, cut (or widened with 0) to the image.
        result.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
        const std::size_t kept = static_cast<std::size_t>(std::min(w, s.Width));
        float *rd = result.data();
        ParallelRows(0, h, [&](int y0, int y1) {
          for (int y = y0; y < y1; ++y) {
            float *row = rd + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
            const std::size_t copied = y < s.Height ? kept : 0;
            if (copied > 0)
              std::memcpy(row, sp + static_cast<std::size_t>(y) * sw, sizeof(float) * copied);
            std::fill(row + copied, row + w, 0.0f);
          }
        });
      }
      img.Planes[static_cast<std::size_t>(p)].swap(result);
    }
    img.Width = w;
    img.Height = h;
  } catch (const std::bad_alloc &) {
    if (!wasUsed)
      ReleaseSlot(t);
    return -1;
  }
  return t;
}

} // namespace

int FFT2DInverse(int spectrumSlot, int targetSlot, int outerMargin) {
  const int t = targetSlot >= 1 ? targetSlot : FindFreeSlot();
  if (t <= 0)
    return t;
  return InverseToSlot(spectrumSlot, t, outerMargin, false);
}

int FFT2DInverseConsuming(int spectrumSlot, int targetSlot, int outerMargin) {
  const int t = targetSlot >= 1 ? targetSlot : FindFreeSlot();
  const int r = t <= 0 ? t : InverseToSlot(spectrumSlot, t, outerMargin, true);
  if (spectrumSlot != t && IsUsedSlot(spectrumSlot))
    ReleaseSlot(spectrumSlot);
  return r;
}

namespace {

// convert(a, b) rewrites each pair (column k, column u + k) of every row of every plane.
template <class Convert> bool ConvertSpectrumPairs(int slot, Convert convert) {
  if (!SlotPlanesOk(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int u = img.Width / 2;
  const std::size_t W = static_cast<std::size_t>(img.Width);
  for (int p = 1; p <= img.PlaneCount; ++p) {
    float *d = img.Planes[static_cast<std::size_t>(p)].data();
    ParallelRows(0, img.Height, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        float *row = d + static_cast<std::size_t>(y) * W;
        for (int k = 0; k < u; ++k)
          convert(row[k], row[u + k]);
      }
    });
  }
  return true;
}

} // namespace

bool ComplexToAmplitudePhase(int slot) {
  return ConvertSpectrumPairs(slot, [](float &a, float &b) {
    const double re = a, im = b;
    a = static_cast<float>(std::sqrt(re * re + im * im));
    b = static_cast<float>(SafeArcTan2(im, re));
  });
}

bool AmplitudePhaseToComplex(int slot) {
  return ConvertSpectrumPairs(slot, [](float &a, float &b) {
    const double amplitude = a, phase = b;
    a = static_cast<float>(amplitude * std::cos(phase));
    b = static_cast<float>(amplitude * std::sin(phase));
  });
}

double SpectrumPeakPower(int slot, int plane, bool includeDC) {
  if (!PlaneOk(slot, plane))
    return 0.0;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int u = img.Width / 2, H = img.Height;
  if (u < 2 || H < 3)
    return 0.0;
  const float *d = img.Planes[static_cast<std::size_t>(plane)].data();
  auto power = [&](int row, int k) {
    const double re = d[static_cast<std::size_t>(row) * static_cast<std::size_t>(img.Width) + k];
    const double im = d[static_cast<std::size_t>(row) * static_cast<std::size_t>(img.Width) + u + k];
    return re * re + im * im;
  };
  const int c = H / 2;
  double best = std::max({power(c, 1), power(c + 1, 0), power(c - 1, 0)});
  if (includeDC)
    best = std::max(best, power(c, 0));
  return best;
}

double SpectrumCornerPower(int slot, int plane) {
  if (!PlaneOk(slot, plane))
    return 0.0;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int u = img.Width / 2, H = img.Height;
  const float *d = img.Planes[static_cast<std::size_t>(plane)].data();
  const int e = H / 8;
  double sum = 0.0;
  std::int64_t count = 0;
  auto add = [&](int row, int j) {
    const int cols = std::min(e - j + 1, u);
    for (int k = u - cols; k < u; ++k) {
      const double re = d[static_cast<std::size_t>(row) * static_cast<std::size_t>(img.Width) + k];
      const double im = d[static_cast<std::size_t>(row) * static_cast<std::size_t>(img.Width) + u + k];
      sum += re * re + im * im;
      ++count;
    }
  };
  for (int j = 0; j <= e && j < H; ++j) {
    add(j, j);
    add(H - 1 - j, j);
  }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

} // namespace quenlith
