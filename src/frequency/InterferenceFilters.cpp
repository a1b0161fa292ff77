#include "frequency/InterferenceFilters.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Wavefront.h"
#include "frequency/FFT.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace quenlith {

namespace {

// ---- 1-D filter ----

double Amplitude(const TRadix2Tables &t, std::size_t k) {
  return std::sqrt(t.Re[k] * t.Re[k] + t.Im[k] * t.Im[k]);
}

// The sum of the ratios smaller / larger of bins k and k + 2 over k = e..c-3, made into the
// smoothness factor (factor * sum / (c - e - 1))^2, at least 0.01.
double Smoothness(const std::vector<double> &amp, int e, int c, double factor) {
  double sum = 0.0;
  for (int k = e; k <= c - 3; ++k) {
    const double a = amp[static_cast<std::size_t>(k)];
    const double b = amp[static_cast<std::size_t>(k + 2)];
    if (a > b)
      sum += b / a;
    else if (b > 0.0)
      sum += a / b;
  }
  const int count = c - e - 1;
  const double s = count > 0 ? factor * sum / count : 0.0;
  return std::max(s * s, 0.01);
}

// The smallest mean amplitude in the window of bin k (never below bin e).
double WindowMinimum(const std::vector<double> &amp, int k, int e, int c) {
  int m1 = (5 * k) / c;
  if (k >= c - m1)
    m1 = c - k - 1;
  const int m0 = k > e + 6 ? -7 : e - k;
  double minv = 1e18;
  for (int j = k + m0; j <= k + m1; ++j)
    minv = std::min(minv, amp[static_cast<std::size_t>(j)]);
  return minv;
}

// The running level at bin e: from bin max(e - 7, 4), halving towards each next bin, at
// least once and while below e (amp must have at least 6 entries).
double StartLevel(const double *amp, int e) {
  int b = std::max(e - 7, 4);
  double t = amp[b];
  do {
    ++b;
    t = (t + amp[b]) * 0.5;
  } while (b < e);
  return t;
}

bool CopyPlanesUnchanged(int srcSlot, int dstSlot) {
  if (srcSlot == dstSlot)
    return true;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  for (int p = 1; p <= src.PlaneCount && p <= 3; ++p)
    dst.Planes[static_cast<std::size_t>(p)] = src.Planes[static_cast<std::size_t>(p)];
  return true;
}

// ---- 2-D filter ----

struct TRingStats {
  std::vector<double> Sum, SumSq;
  std::vector<int> Count;
  explicit TRingStats(int bins)
      : Sum(static_cast<std::size_t>(bins), 0.0), SumSq(static_cast<std::size_t>(bins), 0.0),
        Count(static_cast<std::size_t>(bins), 0) {}
};

struct TSpectrumFrame {
  int W = 0, H = 0, U = 0, Hc = 0, R = 0;
  double RingBin(double r) const { return std::nearbyint(r * R * 0.735); }
  double Radius(int i, int K) const {
    const double fx = static_cast<double>(i) / U;
    const double fy = static_cast<double>(K) / Hc;
    return std::sqrt(fx * fx + fy * fy);
  }
};

// The amplitudes sqrt(re^2 + im^2) of a spectrum plane's coefficients, U per row, kept up to
// date as the coefficients are lowered: a path reads each of its coefficients from here
// instead of taking a square root per step (the same double, so the same sums).
double CoefficientAmplitude(const float *row, int x, int u) {
  const double re = row[x];
  const double im = row[x + u];
  return std::sqrt(re * re + im * im);
}

// The sum of the amplitudes along the path further out from (x, y) (start not counted),
// ended at the half spectrum's edge; steps holds the steps taken.
double PathSum(const double *amp, const TSpectrumFrame &f, int x, int y, int &steps) {
  const int i = x + 1;
  const int K = std::abs(f.Hc - y);
  const int away = y < f.Hc ? -1 : 1; // one row away from the zero-frequency row
  double sum = 0.0;
  steps = 0;
  double acc = 0.0;
  int cx = x, cy = y;
  // Moves to (nx, ny) and adds its amplitude; false at the half spectrum's edge.
  auto take = [&](int nx, int ny) {
    if (nx >= f.U || ny < 0 || ny >= f.H)
      return false;
    cx = nx;
    cy = ny;
    sum += amp[static_cast<std::size_t>(cy) * static_cast<std::size_t>(f.U) + static_cast<std::size_t>(cx)];
    ++steps;
    return true;
  };
  if (i < K) {
    const int n = std::min(f.Hc - K - 2, f.Hc / 3);
    const double slope = static_cast<double>(i) / K;
    for (int s = 0; s < n; ++s) {
      int nx = cx;
      const int ny = cy + away;
      acc += slope;
      if (acc > 0.5) {
        acc -= 1.0;
        ++nx;
      }
      if (!take(nx, ny))
        break;
    }
  } else {
    const int n = std::min(f.U - i - 1, f.U / 3);
    const double slope = static_cast<double>(f.Hc - y) / i;
    for (int s = 0; s < n; ++s) {
      const int nx = cx + 1;
      int ny = cy;
      acc += slope;
      if (acc > 0.5) {
        acc -= 1.0;
        --ny;
      } else if (acc < -0.5) {
        acc += 1.0;
        ++ny;
      }
      if (!take(nx, ny))
        break;
    }
  }
  return sum;
}

// How far the rows of a spectrum plane are lowered: Done[y] columns from the right are
// final. A path from (x, y) reads only columns >= x, of its own row and of the rows
// further out, so row y may lower column x once the row before it (one further out) has
// finished column x; the rows further out are ahead of that row in turn.
struct TRowProgress {
  std::unique_ptr<std::atomic<int>[]> Done;
  // Columns a row lowers between two reports of its progress.
  static constexpr int Step = 32;
};

// Lowers the peaks of one row of a spectrum plane in place, columns from the right. With
// before, the progress of the row one further out, each column waits for that row to
// have finished it; done receives this row's progress.
void FilterSpectrumRow(float *plane, double *amp, const TSpectrumFrame &f, const std::vector<double> &mean,
                       const std::vector<double> &spread, int y, const std::atomic<int> *before,
                       std::atomic<int> &done) {
  const int K = std::abs(f.Hc - y);
  float *row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.W);
  double *rowAmp = amp + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.U);
  int seen = before ? 0 : f.U;
  for (int x = f.U - 1; x >= 0; --x) {
    const int finished = f.U - 1 - x;
    if (finished % TRowProgress::Step == 0 && finished > 0)
      ReportProgress(done, finished);
    if (seen < finished + 1)
      seen = AwaitProgress(*before, std::min(finished + TRowProgress::Step, f.U));
    const int i = x + 1;
    const double r = f.Radius(i, K);
    if (!(r > 0.2 && r < 1.35))
      continue;
    const double fthr = (f.U + f.Hc) * 0.2 / (i + K) + 0.1;
    const auto b = static_cast<std::size_t>(f.RingBin(r));
    const double re = row[x];
    const double im = row[x + f.U];
    const double a = rowAmp[x];
    if (!(a > mean[b] + fthr * spread[b]))
      continue;
    int steps = 0;
    const double sum = PathSum(amp, f, x, y, steps);
    double factor = 1.0;
    if (steps <= 0)
      factor = mean[b] / a;
    else {
      const double t2 = sum / steps + fthr * spread[b];
      if (a > t2)
        factor = t2 / a;
    }
    row[x] = static_cast<float>(re * factor);
    row[x + f.U] = static_cast<float>(im * factor);
    rowAmp[x] = CoefficientAmplitude(row, x, f.U);
  }
  ReportProgress(done, f.U);
}

void FilterSpectrumPlane(float *plane, const TSpectrumFrame &f, double sigma) {
  // Ring statistics, row bands folded in band order.
  const int bins = f.R + 1;
  TRingStats stats = ParallelReduceRows(
      0, f.H, TRingStats(bins),
      [&](int first, int end, TRingStats &s) {
        for (int y = first; y < end; ++y) {
          const int K = std::abs(f.Hc - y);
          const float *row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.W);
          for (int x = 0; x < f.U; ++x) {
            const double r = f.Radius(x + 1, K);
            if (!(r > 0.2 && r < 1.35))
              continue;
            const auto b = static_cast<std::size_t>(f.RingBin(r));
            const double re = row[x];
            const double im = row[x + f.U];
            const double q = re * re + im * im;
            s.Sum[b] += std::sqrt(q);
            s.SumSq[b] += q;
            s.Count[b] += 1;
          }
        }
      },
      [](TRingStats &total, const TRingStats &part) {
        for (std::size_t b = 0; b < total.Sum.size(); ++b) {
          total.Sum[b] += part.Sum[b];
          total.SumSq[b] += part.SumSq[b];
          total.Count[b] += part.Count[b];
        }
      },
      16);
  std::vector<double> mean(static_cast<std::size_t>(bins), 0.0), spread(static_cast<std::size_t>(bins), 0.0);
  for (std::size_t b = 0; b < mean.size(); ++b) {
    if (stats.Count[b] <= 0)
      continue;
    const double m = stats.Sum[b] / stats.Count[b];
    const double var = stats.SumSq[b] / stats.Count[b] - m * m;
    mean[b] = m;
    spread[b] = var > 0.0 ? sigma * std::sqrt(var) : 0.0;
  }
  // Every entry is written below, on every core, before any is read: no zero fill first.
  const std::size_t cells = static_cast<std::size_t>(f.U) * static_cast<std::size_t>(f.H);
  const std::unique_ptr<double[]> amp(new double[cells]);
  AdviseHugePages(amp.get(), cells * sizeof(double));
  ParallelRows(0, f.H, [&](int first, int end) {
    for (int y = first; y < end; ++y) {
      const float *row = plane + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.W);
      double *rowAmp = amp.get() + static_cast<std::size_t>(y) * static_cast<std::size_t>(f.U);
      for (int x = 0; x < f.U; ++x)
        rowAmp[x] = CoefficientAmplitude(row, x, f.U);
    }
  });
  // Rows from the outside in: a path reads only rows further out and columns further
  // right, both already filtered. The halves above and below the zero-frequency row never
  // read each other; within a half the rows run as a wavefront on every core, each row
  // lowering a column once the row one further out has finished it. Rows are taken in
  // order from one counter, so the row a worker waits for has been taken by a worker that
  // is running; what a coefficient reads is final when it is read, so the bits do not
  // depend on the workers or their timing.
  const int top = std::min(f.Hc + 1, f.H); // rows 0..Hc, outside in
  const int bottom = f.H - top;            // rows H-1 down to Hc+1
  TRowProgress progress;
  progress.Done.reset(new std::atomic<int>[static_cast<std::size_t>(f.H)]);
  for (int y = 0; y < f.H; ++y)
    progress.Done[static_cast<std::size_t>(y)].store(0, std::memory_order_relaxed);
  std::atomic<int> next{0};
  const int tasks = top + bottom;
  // The upper half from the outside in, then the lower one.
  std::vector<int> order;
  order.reserve(static_cast<std::size_t>(tasks));
  for (int k = 0; k < top; ++k)
    order.push_back(k);
  for (int k = 0; k < bottom; ++k)
    order.push_back(f.H - 1 - k);
  ParallelRows(0, MaxRowBands, [&](int, int) {
    for (int t; (t = next.fetch_add(1, std::memory_order_relaxed)) < tasks;) {
      const int y = order[static_cast<std::size_t>(t)];
      const int before = y == 0 || y == f.H - 1 ? -1 : y <= f.Hc ? y - 1 : y + 1;
      FilterSpectrumRow(plane, amp.get(), f, mean, spread, y,
                        before >= 0 ? &progress.Done[static_cast<std::size_t>(before)] : nullptr,
                        progress.Done[static_cast<std::size_t>(y)]);
    }
  });
}

} // namespace

bool AutoInterferenceFilter1D(int srcSlot, int dstSlot) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot) || srcSlot == 0)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int w = src.Width, h = src.Height;
  if (w < 1 || h < 1 || dst.Width != w || dst.Height != h || dst.PlaneCount < src.PlaneCount)
    return false;
  if (w < 9)
    return CopyPlanesUnchanged(srcSlot, dstSlot);

  TRadix2Tables probe;
  PrepareRadix2Tables(probe, w);
  const int c = probe.Length / 2 + 1;
  const int e = c / 12;
  const auto cs = static_cast<std::size_t>(c);

  // The row spectra of the first pass (bins 0..c-1, the ones the filter and the inverse
  // use), kept for the second when memory allows: the same doubles the transform would give
  // again, at a fraction of its cost. Without room each row is transformed twice.
  const std::uint64_t keptBytes = static_cast<std::uint64_t>(h) * cs * 2 * sizeof(double);
  std::unique_ptr<double[]> kept;
  if (keptBytes <= AvailableMemory() / 4) {
    kept.reset(new (std::nothrow) double[keptBytes / sizeof(double)]);
    // Fresh pages cost more than the transforms they save on a virtual machine: large ones.
    if (kept)
      AdviseHugePages(kept.get(), keptBytes);
  }
  auto keptRow = [&](int y) { return kept.get() + static_cast<std::size_t>(y) * cs * 2; };

  for (int p = 1; p <= src.PlaneCount && p <= 3; ++p) {
    // Mean row amplitude spectrum (0 below bin e), row bands folded in band order.
    std::vector<double> meanAmp = ParallelReduceRows(
        0, h, std::vector<double>(cs, 0.0),
        [&](int first, int end, std::vector<double> &sum) {
          TRadix2Tables &t = ThreadRadix2Tables(w);
          for (int y = first; y < end; ++y) {
            LineSpectrumRadix2(t, srcSlot, p, TLineDirection::Row, 1e18f, w - 1, 0, y);
            for (int k = e; k < c; ++k)
              sum[static_cast<std::size_t>(k)] += Amplitude(t, static_cast<std::size_t>(k));
            if (kept) {
              std::copy_n(t.Re.data(), cs, keptRow(y));
              std::copy_n(t.Im.data(), cs, keptRow(y) + cs);
            }
          }
        },
        [](std::vector<double> &total, const std::vector<double> &part) {
          for (std::size_t k = 0; k < total.size(); ++k)
            total[k] += part[k];
        },
        8);
    for (double &v : meanAmp)
      v /= h;

    // Target factors: a first pass that flattens the peaks for the second smoothness
    // measure, then the factors relative to the running level.
    const double s1 = Smoothness(meanAmp, e, c, 0.95);
    std::vector<double> damp(cs, 1.0), minv(cs, 0.0);
    for (int k = e; k < c; ++k) {
      const auto ks = static_cast<std::size_t>(k);
      minv[ks] = WindowMinimum(meanAmp, k, e, c);
      damp[ks] = meanAmp[ks] * s1 > minv[ks] ? minv[ks] / (s1 * meanAmp[ks]) : 1.0;
    }
    std::vector<double> damped(cs, 0.0);
    for (std::size_t k = 0; k < cs; ++k)
      damped[k] = meanAmp[k] * damp[k];
    const double s2 = Smoothness(damped, e, c, 0.96);
    double level = StartLevel(meanAmp.data(), e);
    for (int k = e; k < c; ++k) {
      const auto ks = static_cast<std::size_t>(k);
      damp[ks] = meanAmp[ks] * s2 > minv[ks] ? minv[ks] / (level * s2) : 5.0;
      level = (4.0 * level + meanAmp[ks]) * 0.2;
    }

    // Every row against its own running level.
    ParallelRows(
        0, h,
        [&](int first, int end) {
          TRadix2Tables &t = ThreadRadix2Tables(w);
          std::vector<double> amp(cs, 0.0);
          for (int y = first; y < end; ++y) {
            if (kept) {
              std::copy_n(keptRow(y), cs, t.Re.data());
              std::copy_n(keptRow(y) + cs, cs, t.Im.data());
            } else {
              LineSpectrumRadix2(t, srcSlot, p, TLineDirection::Row, 1e18f, w - 1, 0, y);
            }
            for (std::size_t k = 0; k < cs; ++k)
              amp[k] = Amplitude(t, k);
            double C = StartLevel(amp.data(), e);
            for (int k = e; k < c; ++k) {
              const auto ks = static_cast<std::size_t>(k);
              const double a = amp[ks];
              if (damp[ks] < 1.5 && a > 0.0) {
                const double g = damp[ks] * C / a;
                t.Re[ks] *= g;
                t.Im[ks] *= g;
              }
              C = (a + 4.0 * C) * 0.2;
            }
            InverseLineRadix2(t, dstSlot, p, TLineDirection::Row, w - 1, 0, y, true);
          }
        },
        8);
  }
  return true;
}

int AutoInterferenceFilter2D(int srcSlot, double sigma) {
  if (!IsUsedSlot(srcSlot) || srcSlot == 0)
    return -1;
  const int s = FFT2DForward(srcSlot, 2, FFTOuterMargin);
  if (s <= 0)
    return -1;
  const FIT &spec = SlotImage[static_cast<std::size_t>(s)];
  TSpectrumFrame f;
  f.W = spec.Width;
  f.H = spec.Height;
  if (f.W <= 7 || f.H <= 7) {
    ReleaseSlot(s);
    return -1;
  }
  sigma = std::clamp(sigma, MinInterferenceSigma, MaxInterferenceSigma);
  f.U = f.W / 2;
  f.Hc = f.H / 2;
  f.R = (f.U + f.Hc) / 2;
  const std::size_t need = static_cast<std::size_t>(f.W) * static_cast<std::size_t>(f.H);
  for (int p = FirstWorkChannel(srcSlot); p <= spec.PlaneCount && p <= 3; NextWorkChannel(srcSlot, p))
    if (PlaneLength(s, p) >= need)
      FilterSpectrumPlane(SlotImage[static_cast<std::size_t>(s)].Planes[static_cast<std::size_t>(p)].data(), f, sigma);
  const int r = FFT2DInverseConsuming(s, 0, FFTOuterMargin);
  if (r <= 0)
    return -1;
  // Planes that were not worked on keep the source's pixels.
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  FIT &res = SlotImage[static_cast<std::size_t>(r)];
  int worked = FirstWorkChannel(srcSlot);
  for (int p = 1; p <= src.PlaneCount && p <= 3; ++p) {
    if (p == worked) {
      NextWorkChannel(srcSlot, worked);
      continue;
    }
    if (res.Width == src.Width && res.Height == src.Height)
      res.Planes[static_cast<std::size_t>(p)] = src.Planes[static_cast<std::size_t>(p)];
  }
  return r;
}

} // namespace quenlith
