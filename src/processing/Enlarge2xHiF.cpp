#include "processing/Enlarge2xHiF.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "measure/ColorConversion.h"
#include "processing/Borders.h"
#include "processing/EdgeFilters.h"
#include "processing/Enlarge2x.h"
#include "processing/GeometryCommands.h"
#include "processing/PatchDistanceKernels.h"
#include "processing/PixelMath.h"
#include "processing/Resize.h"

#include <emmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quenlith {

int SharpenStrength = 3;
std::array<std::array<float, 6>, 6> PatchWeights{};

void BuildPatchWeights(int mode) {
  const double h = mode == HiFModeTri ? 0.25 : 0.0;
  for (int dy = -2; dy <= 3; ++dy)
    for (int dx = -2; dx <= 3; ++dx)
      PatchWeights[static_cast<std::size_t>(dy + 2)][static_cast<std::size_t>(dx + 2)] =
          static_cast<float>(std::exp(-((dx - h) * (dx - h) + (dy - h) * (dy - h)) / (2.9 * 2.9)));
}

namespace {

inline bool Valid(float v) {
  return v > -1e9f;
}

void Status(int percent) {
  static const std::string caption = [] {
    std::string t = GetLangText(197121, "Bildgröße ändern");
    t.erase(std::remove(t.begin(), t.end(), '&'), t.end());
    return t;
  }();
  ShowStatusText(caption + " " + std::to_string(percent) + "% " + GetLangText(777, "(Abbruch mit ESC)"));
}

// The status line is cleared on every exit of a run.
struct StatusScope {
  ~StatusScope() { ShowStatusText(std::string()); }
};

// LowPass2Pass works on a slot. The destination's record is lent to the grey reference for
// the two calls and given back on every exit: the filter stays the program's one low pass,
// and no further slot is needed (none may be free).
void LowPassLent(int slot, Plane &grey, int w, int h) {
  FIT &record = SlotImage[static_cast<std::size_t>(slot)];
  struct Loan {
    FIT &Record;
    Plane &Grey;
    FIT Saved;
    Loan(FIT &r, Plane &g, int w, int h) : Record(r), Grey(g), Saved(std::move(r)) {
      Record = FIT{};
      Record.Width = w;
      Record.Height = h;
      Record.PlaneCount = 1;
      Record.Planes[1].swap(Grey);
    }
    ~Loan() {
      Grey.swap(Record.Planes[1]);
      Record = std::move(Saved);
    }
  } loan(record, grey, w, h);
  LowPass2Pass(slot, false, -0.25, 1.95, 0.5);
  LowPass2Pass(slot, true, -0.25, 1.95, 0.5);
}

// One line of the half-band low pass; in and out count values step apart.
void HalfBandLine(const float *in, std::size_t step, int n, float *out) {
  const float *sinc = KernelTable[MethodDSinc].data();
  const float *cubic = KernelTable[MethodBicubic].data();
  for (int i = 0; i < n; ++i) {
    int first = std::max(0, i - 15), last = std::min(n - 1, i + 16);
    const float *row = sinc;
    // An edge off the centre: the narrow window keeps it from ringing into the position.
    float all = 0.0f, nearMax = 0.0f;
    for (int k = first + 4; k <= last - 4; ++k) {
      const float d = std::fabs(in[static_cast<std::size_t>(k) * step] - in[static_cast<std::size_t>(k + 1) * step]);
      all = std::max(all, d);
      if (std::abs(k - i) < 4)
        nearMax = std::max(nearMax, d);
    }
    if (2.0f * nearMax - 0.1f < all) {
      first = std::max(0, i - 3);
      last = std::min(n - 1, i + 4);
      row = cubic;
    }
    double sw = 0.0, swv = 0.0;
    for (int k = first; k <= last; ++k) {
      const float v = in[static_cast<std::size_t>(k) * step];
      if (!Valid(v))
        continue;
      const double wt = row[KernelTableCentre + (k - i) * 50];
      sw += wt;
      swv += wt * v;
    }
    out[static_cast<std::size_t>(i) * step] =
        sw > 0.1 ? static_cast<float>(swv / sw) : in[static_cast<std::size_t>(i) * step];
  }
}

// Statistics of a patch: count, mean, deviation and extremes.
struct TPatchStats {
  int N = 0;
  double Sum = 0.0, Squares = 0.0;
  float Lo = std::numeric_limits<float>::infinity();
  float Hi = -std::numeric_limits<float>::infinity();
  double Mean() const { return Sum / N; }
  double Sigma(double floor) const {
    const double e = Sum / N;
    return std::sqrt(std::max(Squares / N - e * e, floor));
  }
  // A valid value counted with the extremes.
  void Add(float v) {
    ++N;
    Sum += v;
    Squares += static_cast<double>(v) * v;
    Lo = std::min(Lo, v);
    Hi = std::max(Hi, v);
  }
  void Remove(float v) {
    Sum -= v;
    Squares -= static_cast<double>(v) * v;
    --N;
  }
};

// Rows and columns of the comparison window in use.
struct TWindow {
  int RowLo = -2, RowHi = 3, ColLo = -2, ColHi = 3;
};

// Patch values laid out [dy + 2][dx + 2]; positions outside the window hold NoData.
using TPatch = std::array<float, 36>;
inline int PatchIndex(int dx, int dy) {
  return (dy + 2) * 6 + dx + 2;
}

template <class F> void ForWindow(const TWindow &win, F &&f) {
  for (int dy = win.RowLo; dy <= win.RowHi; ++dy) {
    const int c0 = std::max(PatchColumnFirst[dy + 2], win.ColLo), c1 = std::min(PatchColumnLast[dy + 2], win.ColHi);
    for (int dx = c0; dx <= c1; ++dx)
      f(dx, dy, PatchIndex(dx, dy));
  }
}

// Drops the largest, then the smallest value when it lies more than two deviations out.
void RemoveOutliers(TPatchStats &s, double floor, double &e, double &sigma) {
  e = s.Mean();
  sigma = s.Sigma(floor);
  if (s.N > 1 && s.Hi > e + 2.0 * sigma) {
    s.Remove(s.Hi);
    e = s.Mean();
    sigma = s.Sigma(floor);
  }
  if (s.N > 1 && e - 2.0 * sigma > s.Lo) {
    s.Remove(s.Lo);
    e = s.Mean();
    sigma = s.Sigma(floor);
  }
}

// Mean and gain of a candidate patch (outliers dropped); a gain of -1 (never a real one)
// when no value of the patch is valid: mean and gain then come from the analysed patch.
struct TCandidate {
  double Mean = 0.0, Gain = -1.0;
  bool Any() const { return Gain != -1.0; }
};

// The statistics of the candidate patch of R around (cx, cy) at twice the spacing over win.
TCandidate CandidateOf(const float *R, std::size_t w, int cx, int cy, const TWindow &win) {
  TPatchStats cs;
  ForWindow(win, [&](int dx, int dy, int) {
    const float v = R[static_cast<std::size_t>(cy + 2 * dy) * w + static_cast<std::size_t>(cx + 2 * dx)];
    if (Valid(v))
      cs.Add(v);
  });
  TCandidate c;
  if (cs.N > 0) {
    double sc = 0.0;
    RemoveOutliers(cs, 0.001, c.Mean, sc);
    c.Gain = 0.33 / sc;
  }
  return c;
}

// A small cache, per worker thread, of candidate statistics, keyed by the
// position and the window; emptied when a new run first uses it.
struct TCandidateMemo {
  struct Entry {
    std::uint64_t Key = ~std::uint64_t{0};
    TCandidate Value;
  };
  static constexpr std::size_t Size = std::size_t{1} << 14;
  std::vector<Entry> Entries = std::vector<Entry>(Size);
  std::uint64_t Run = 0;
  static std::uint64_t KeyOf(std::size_t at, unsigned code) { return static_cast<std::uint64_t>(at) << 4 | code; }
  Entry &Slot(std::size_t at, unsigned code) {
    return Entries[static_cast<std::size_t>((KeyOf(at, code) * 0x9E3779B97F4A7C15ull) >> 50)];
  }
};

TCandidateMemo &ThreadMemo(std::uint64_t run) {
  thread_local TCandidateMemo memo;
  if (memo.Run != run) {
    memo.Run = run;
    for (TCandidateMemo::Entry &e : memo.Entries)
      e.Key = ~std::uint64_t{0};
  }
  return memo;
}

std::atomic<std::uint64_t> RunCounter{0};

struct TTransfer {
  std::uint64_t Run = 0; // this run's number: a new one empties the candidate memos
  int Mode = 0;
  int Strength = 1;
  int W = 0, H = 0; // source size
  float Noise = 0.0f;
  float Offset = 0.0f; // P
  const float *G = nullptr;
  const float *R = nullptr;
  const float *D = nullptr; // mode 1
  std::array<float *, 4> Out{};
  int Planes = 1;
  bool Colour = false;
  bool Yuv = false;
  std::uint8_t *Map = nullptr;
};

// The detail transfer at one analysed position: (x, y) the source position, (X, Y) the
// destination position in mode 1.
void TransferAt(const TTransfer &t, int x, int y, int X, int Y) {
  const int W = t.W, H = t.H;
  const std::size_t w = static_cast<std::size_t>(W), W2 = 2 * w;
  const int s = t.Strength;
  const TWindow full;
  std::size_t mapIndex = t.Mode == HiFModeTri ? static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)
                                              : static_cast<std::size_t>(Y) * W2 + static_cast<std::size_t>(X);
  t.Map[mapIndex] = 0;

  // 1. The scale-1 patch and its statistics.
  TPatch p;
  p.fill(NoData);
  TPatchStats st;
  ForWindow(full, [&](int dx, int dy, int i) {
    const float v = t.Mode == HiFModeTri
                        ? t.G[static_cast<std::size_t>(y + dy) * w + static_cast<std::size_t>(x + dx)]
                        : t.D[static_cast<std::size_t>(Y + 2 * dy) * W2 + static_cast<std::size_t>(X + 2 * dx)];
    p[static_cast<std::size_t>(i)] = v;
    if (!Valid(v))
      return;
    ++st.N;
    st.Sum += v;
    st.Squares += static_cast<double>(v) * v;
    if (dx != 0 || dy != 0) {
      st.Lo = std::min(st.Lo, v);
      st.Hi = std::max(st.Hi, v);
    }
  });
  // Without a valid neighbour there is no contrast to measure: flat.
  if (st.N == 0 || !(st.Lo <= st.Hi))
    return;
  double E = 0.0, sigma = 0.0;
  RemoveOutliers(st, 0.001, E, sigma);
  double Yc = 0.33 / sigma;
  float lo = st.Lo, hi = st.Hi;

  // 2. Flat test.
  const double c = t.Mode == HiFModeTri ? 2.5 - 0.18 * s : 2.0 - 0.15 * s;
  if (sigma <= c * t.Noise)
    return;

  // 3. Sides of the window where the low-passed image leaves the patch's range.
  const auto R = [&](int xx, int yy) { return t.R[static_cast<std::size_t>(yy) * w + static_cast<std::size_t>(xx)]; };
  const float hi2 = hi - 0.2f * (hi - lo), lo2 = lo + 0.25f * (hi2 - lo);
  const auto outside = [&](float v) { return !(v >= lo2 && v <= hi2); };
  TWindow win;
  double U = 3.0;
  if (outside(R(x - 4, y - 1)) || outside(R(x - 4, y + 2))) {
    win.ColLo = -1;
    U -= 0.316;
  }
  if (outside(R(x + 5, y - 1)) || outside(R(x + 5, y + 2))) {
    win.ColHi = 2;
    U -= 0.188;
  }
  if (outside(R(x - 1, y - 4)) || outside(R(x + 2, y - 4))) {
    win.RowLo = -1;
    U -= 0.316;
  }
  if (outside(R(x - 1, y + 5)) || outside(R(x + 2, y + 5))) {
    win.RowHi = 2;
    U -= 0.188;
  }
  if (U < 2.95) {
    TPatchStats tr;
    ForWindow(win, [&](int, int, int i) {
      const float v = p[static_cast<std::size_t>(i)];
      if (Valid(v))
        tr.Add(v);
    });
    if (tr.N > 0) {
      E = tr.Mean();
      Yc = 0.33 / tr.Sigma(t.Mode == HiFModeTri ? 0.001 : 0.01);
      lo = tr.Lo;
      hi = tr.Hi;
    } else {
      E = 0.5 * (static_cast<double>(lo) + hi);
      Yc = hi - lo > 0.001f ? 1.0 / (static_cast<double>(hi) - lo) : (t.Mode == HiFModeTri ? 1000.0 : 1.0);
    }
  }

  // 4. Candidates one scale down: R at twice the spacing around (x + a, y + b).
  const unsigned windowCode = (win.RowLo == -1 ? 1u : 0u) | (win.RowHi == 2 ? 2u : 0u) | (win.ColLo == -1 ? 4u : 0u) |
                              (win.ColHi == 2 ? 8u : 0u);
  TCandidateMemo &memo = ThreadMemo(t.Run);
  // The analysed patch's scaled values where it holds data, in window order.
  constexpr int S = PatchDistancePositions;
  alignas(16) double pa[S], pw[S];
  std::ptrdiff_t offsets[S]; // of the candidate values from the candidate's centre in R
  int positions = 0;
  ForWindow(win, [&](int dx, int dy, int i) {
    const float pv = p[static_cast<std::size_t>(i)];
    if (!Valid(pv))
      return;
    pa[positions] = (pv - E) * Yc;
    pw[positions] = PatchWeights[static_cast<std::size_t>(dy + 2)][static_cast<std::size_t>(dx + 2)];
    offsets[positions++] = 2 * dy * static_cast<std::ptrdiff_t>(W) + 2 * dx;
  });
  // The candidates in order: a = -3..3, b = -3..3 within the diamond and the image.
  constexpr int MaxCandidates = 37;
  alignas(16) float qs[MaxCandidates * S];
  alignas(16) double means[MaxCandidates], gains[MaxCandidates], dist[MaxCandidates];
  signed char candA[MaxCandidates], candB[MaxCandidates];
  int count = 0;
  for (int a = -3; a <= 3; ++a)
    for (int b = -3; b <= 3; ++b) {
      if (std::abs(a) + std::abs(b) >= 5)
        continue;
      const int cx = x + a, cy = y + b;
      if (cx < 4 || cx > W - 7 || cy < 4 || cy > H - 7)
        continue;
      if (t.Mode == HiFModeSinc && !Valid(t.G[static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx)]))
        continue;
      const std::size_t at = static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx);
      // Neighbouring positions compare the same candidates over the same window.
      TCandidateMemo::Entry &e = memo.Slot(at, windowCode);
      TCandidate cand;
      if (e.Key == TCandidateMemo::KeyOf(at, windowCode)) {
        cand = e.Value;
      } else {
        cand = CandidateOf(t.R, w, cx, cy, win);
        e.Key = TCandidateMemo::KeyOf(at, windowCode);
        e.Value = cand;
      }
      double Ec = cand.Mean, yc = cand.Gain;
      if (!cand.Any()) {
        Ec = 0.5 * (static_cast<double>(lo) + hi);
        yc = hi - lo > 0.001f ? 1.0 / (static_cast<double>(hi) - lo) : (t.Mode == HiFModeTri ? 1.0 : 1000.0);
      }
      const double ratio = yc / Yc;
      if (ratio > 1.5)
        yc = 2.0 * Yc;
      else if (ratio < 0.7)
        yc = 0.7 * Yc;
      float *q = qs + count * S;
      const float *centre = t.R + at;
      for (int k = 0; k < positions; ++k)
        q[k] = centre[offsets[k]];
      means[count] = Ec;
      gains[count] = yc;
      candA[count] = static_cast<signed char>(a);
      candB[count] = static_cast<signed char>(b);
      ++count;
    }
  if (UseSSE2 && !PlainPathsForced())
    PatchDistancesSse(pa, pw, positions, qs, means, gains, count, dist);
  else
    PatchDistancesPlain(pa, pw, positions, qs, means, gains, count, dist);
  double dirSum[8] = {}, dirCount[8] = {};
  double best = std::numeric_limits<double>::infinity();
  int bestA = 0, bestB = 0;
  double bestMean = 0.0, bestGain = 0.0;
  for (int c = 0; c < count; ++c) {
    const double d = dist[c];
    const int dir = DirectionCodes[candB[c] + 3][candA[c] + 3];
    dirSum[dir] += d;
    dirCount[dir] += 1.0;
    if (d < best) {
      best = d;
      bestA = candA[c];
      bestB = candB[c];
      bestMean = means[c];
      bestGain = Yc > 1e-10 ? gains[c] / Yc : gains[c] * 1e10;
    }
  }
  if (!std::isfinite(best))
    return;

  // 6. The direction whose candidates match best, and how clearly.
  double total = 0.0, smallest = std::numeric_limits<double>::infinity();
  int direction = 0;
  for (int k = 0; k < 8; ++k) {
    if (dirCount[k] > 1.0)
      dirSum[k] /= dirCount[k];
    total += dirSum[k];
    if (dirSum[k] < smallest) {
      smallest = dirSum[k];
      direction = k;
    }
  }
  const int confidence = std::clamp(SafeRoundToInt(total / (total / 128.0 + smallest + 0.001), -1, 64) - 1, 0, 31);
  t.Map[mapIndex] = static_cast<std::uint8_t>(direction + 8 * confidence);

  // 7. Blend the detail of the best candidate in.
  const double M = std::max(0.0, (0.71 + 0.025 * s) - (1.95 - 0.075 * s) * std::sqrt(best) / U);
  if (!(M > 0.0))
    return;
  const auto apply = [&](std::size_t index, float q) {
    const double Tq = (q - bestMean) * bestGain + E;
    if (!t.Colour) {
      float &v = t.Out[1][index];
      if (Valid(v))
        v = static_cast<float>((1.0 - M) * v + M * Tq);
      return;
    }
    if (!Valid(q))
      return;
    const double P = t.Offset;
    double L =
        t.Yuv ? t.Out[1][index] - P : 0.3 * t.Out[1][index] + 0.59 * t.Out[2][index] + 0.11 * t.Out[3][index] - P;
    L = std::max(L, 1.0);
    const double F = M * (Tq - P) / L;
    for (int pl = 1; pl <= (t.Yuv ? 1 : 3); ++pl) {
      float &v = t.Out[static_cast<std::size_t>(pl)][index];
      if (Valid(v))
        v = static_cast<float>(v * (1.0 - M) + (v - P) * F + P * M);
    }
  };
  if (t.Mode == HiFModeTri) {
    for (int j = 0; j <= 1; ++j)
      for (int i = 0; i <= 1; ++i) {
        const float q = t.G[static_cast<std::size_t>(y + bestB + j) * w + static_cast<std::size_t>(x + bestA + i)];
        if (!t.Colour && !Valid(q))
          continue;
        apply(static_cast<std::size_t>(2 * y + j) * W2 + static_cast<std::size_t>(2 * x + i), q);
      }
  } else {
    apply(static_cast<std::size_t>(Y) * W2 + static_cast<std::size_t>(X),
          t.G[static_cast<std::size_t>(y + bestB) * w + static_cast<std::size_t>(x + bestA)]);
  }
}

// Detail transfer over every analysed row; false when Esc ended it.
bool TransferDetail(const TTransfer &t) {
  const bool tri = t.Mode == HiFModeTri;
  const int rows = tri ? t.H : 2 * t.H;
  const int first = tri ? 4 : 8, last = tri ? t.H - 6 : 2 * t.H - 11;
  const int colFirst = tri ? 4 : 8, colLast = tri ? t.W - 6 : 2 * t.W - 11;
  const auto body = [&](int r0, int r1) {
    for (int r = r0; r < r1; ++r)
      for (int c = colFirst; c <= colLast; ++c) {
        if (tri)
          TransferAt(t, c, r, 0, 0);
        else
          TransferAt(t, c / 2, r / 2, c, r);
      }
  };
  // Bands of rows on every core; between them the status moves and Esc is looked at. About
  // 32 of them: each one waits for its slowest row, so fewer are kinder to a busy machine.
  const int step = std::max(tri ? 8 : 16, (last - first + 1) / 32);
  for (int r = first; r <= last; r += step) {
    const int end = std::min(last + 1, r + step);
    ParallelRows(r, end, body);
    Status(SafeRoundToInt((end - 1) * 80.0 / (rows - 6), 0, 80) + 10);
    ProcessPendingEvents();
    if (AbortRequested)
      return false;
  }
  return true;
}

// Neighbours along the eight directions: plain pixels and mids (pairs whose mean counts).
struct TNeighbour {
  int Dx1, Dy1, Dx2, Dy2; // Dx2 == 99: a plain pixel
};
constexpr int Single = 99;
constexpr TNeighbour DirectionNeighbours[8][4] = {
    {{-1, 0, Single, 0}, {1, 0, Single, 0}, {2, 0, Single, 0}, {-2, 0, Single, 0}},
    {{-2, -1, Single, 0}, {-1, -1, -1, 0}, {1, 0, 1, 1}, {2, 1, Single, 0}},
    {{-1, -1, Single, 0}, {-2, -2, Single, 0}, {1, 1, Single, 0}, {2, 2, Single, 0}},
    {{-1, -2, Single, 0}, {-1, -1, 0, -1}, {0, 1, 1, 1}, {1, 2, Single, 0}},
    {{0, -2, Single, 0}, {0, -1, Single, 0}, {0, 1, Single, 0}, {0, 2, Single, 0}},
    {{1, -2, Single, 0}, {1, -1, 0, -1}, {-1, 1, 0, 1}, {-1, 2, Single, 0}},
    {{1, -1, Single, 0}, {2, -2, Single, 0}, {-1, 1, Single, 0}, {-2, 2, Single, 0}},
    {{2, -1, Single, 0}, {1, -1, 1, 0}, {-1, 1, -1, 0}, {-2, 1, Single, 0}}};

// Columns one row of the back-projection publishes at a time.
constexpr int BackProjectBlock = 128;

// One pass of the back-projection over columns [x0, x1) of row Y. A pixel reads row Y - 2
// and its own row left of X - 1 as this pass left them, everything else as it was before
// the pass: snap(Y + dy) is that earlier copy of rows Y - 1 .. Y + 2.
template <class Snap>
void BackProjectRow(const float *src, int w, float *o, std::size_t S, const std::uint8_t *map, bool tri, float tau,
                    int Y, int x0, int x1, Snap &&snap) {
  float *row = o + static_cast<std::size_t>(Y) * S;
  const float *srcRow = src + static_cast<std::size_t>(Y / 2) * static_cast<std::size_t>(w);
  const std::uint8_t *mapRow =
      tri ? map + static_cast<std::size_t>(Y / 2) * static_cast<std::size_t>(w) : map + static_cast<std::size_t>(Y) * S;
  const float *above = snap(Y - 1), *below = snap(Y + 1);
  const auto at = [&](int X, int dx, int dy) -> float {
    if (dy == -2 || (dy == 0 && dx != -1))
      return o[static_cast<std::size_t>(Y + dy) * S + static_cast<std::size_t>(X + dx)];
    return snap(Y + dy)[static_cast<std::size_t>(X + dx)];
  };
  for (int X = x0; X < x1; ++X) {
    const float s0 = srcRow[X / 2];
    const std::size_t bx = static_cast<std::size_t>(X & ~1);
    float b0, b1, b2, b3;
    if (Y & 1) {
      b0 = above[bx];
      b1 = above[bx + 1];
      b2 = row[bx];
      b3 = row[bx + 1];
    } else {
      b0 = row[bx];
      b1 = row[bx + 1];
      b2 = below[bx];
      b3 = below[bx + 1];
    }
    // A block or source pixel without data gives no error to project.
    if (!Valid(s0) || !Valid(b0) || !Valid(b1) || !Valid(b2) || !Valid(b3))
      continue;
    const float e = s0 - (b0 + b1 + b2 + b3) * 0.25f;
    float &r = row[X];
    if (!(std::fabs(e) > 1.0f) || !Valid(r))
      continue;
    const int dir = mapRow[tri ? X / 2 : X] & 7;
    float sum = 0.0f;
    int n = 0;
    for (const TNeighbour &nb : DirectionNeighbours[dir]) {
      const float v1 = at(X, nb.Dx1, nb.Dy1);
      if (nb.Dx2 == Single) {
        if (Valid(v1)) {
          sum += v1;
          ++n;
        }
      } else {
        const float v2 = at(X, nb.Dx2, nb.Dy2);
        if (Valid(v1) && Valid(v2)) {
          sum += 0.5f * (v1 + v2);
          ++n;
        }
      }
    }
    if (n == 0)
      continue;
    float E = sum / static_cast<float>(n);
    const float C = (2.0f / 3.0f) * e;
    if (C > 0.0f) {
      E += tau;
      if (E > r)
        r = std::min(r + std::min((E - r) * 0.5f, C), E);
    } else {
      E -= tau;
      if (E < r)
        r = std::max(r + std::max((E - r) * 0.5f, C), E);
    }
  }
}

// Three passes of back-projection on one plane; false when Esc ended them.
// Rows 4 .. 2h - 5 change, in order, each reading the finished row two above it. So the rows
// run on every core as a wavefront: a worker takes the next row and works along it block by
// block once the row two above has passed the block's right end by two columns; every pixel
// reads what it read in row order, so the result does not depend on the workers.
bool BackProject(const float *src, int w, int h, float *o, const std::uint8_t *map, bool tri, float range,
                 const std::function<void(int pass)> &afterPass) {
  const int W2 = 2 * w, H2 = 2 * h;
  if (H2 < 9 || W2 < 9) {
    for (int k = 1; k <= 3; ++k)
      afterPass(k);
    return true;
  }
  const std::size_t S = static_cast<std::size_t>(W2);
  const int first = 4, last = H2 - 5, colEnd = W2 - 4;
  // Rows between looks at Esc: about 16 chunks per pass, at most 256 rows each.
  const int chunk = std::clamp((last - first + 1) / 16, 16, 256);
  // Rows c0 - 1 .. c1 + 1 of a chunk [c0, c1) as they were before the pass.
  std::vector<float> before(static_cast<std::size_t>(chunk + 3) * S);
  std::vector<std::atomic<int>> done(static_cast<std::size_t>(chunk));
  for (int k = 1; k <= 3; ++k) {
    const float tau = static_cast<float>((k - 1) * 0.005 * range);
    int previous = first;
    for (int c0 = first; c0 <= last; c0 += chunk) {
      const int c1 = std::min(last + 1, c0 + chunk);
      // Row c0 - 1: kept from the chunk before (row 3 never changes).
      if (c0 == first)
        std::copy_n(o + static_cast<std::size_t>(c0 - 1) * S, S, before.data());
      else
        std::copy_n(before.data() + static_cast<std::size_t>(c0 - 1 - (previous - 1)) * S, S, before.data());
      std::copy_n(o + static_cast<std::size_t>(c0) * S, static_cast<std::size_t>(c1 + 2 - c0) * S, before.data() + S);
      previous = c0;
      const auto snap = [&](int Y) { return before.data() + static_cast<std::size_t>(Y - (c0 - 1)) * S; };
      for (int Y = c0; Y < c1; ++Y)
        done[static_cast<std::size_t>(Y - c0)].store(first, std::memory_order_relaxed);
      std::atomic<int> next{c0};
      ParallelRows(0, std::min(ParallelWorkerCount(), c1 - c0), [&](int, int) {
        // Rows are taken in order and a worker finishes its row before it takes another, so
        // the row it waits for is always being worked on.
        for (int Y = next.fetch_add(1); Y < c1; Y = next.fetch_add(1)) {
          for (int x0 = first; x0 < colEnd; x0 += BackProjectBlock) {
            const int x1 = std::min(colEnd, x0 + BackProjectBlock);
            if (Y - 2 >= c0) {
              const std::atomic<int> &ready = done[static_cast<std::size_t>(Y - 2 - c0)];
              const int need = std::min(colEnd, x1 + 2);
              for (int spins = 0; ready.load(std::memory_order_acquire) < need; ++spins)
                if (spins > 4096)
                  std::this_thread::yield();
                else
                  _mm_pause();
            }
            BackProjectRow(src, w, o, S, map, tri, tau, Y, x0, x1, snap);
            done[static_cast<std::size_t>(Y - c0)].store(x1, std::memory_order_release);
          }
        }
      });
      ProcessPendingEvents();
      if (AbortRequested)
        return false;
    }
    afterPass(k);
  }
  return true;
}

} // namespace

void PatchDistancesPlain(const double *a, const double *weight, int positions, const float *q, const double *mean,
                         const double *gain, int count, double *d) {
  for (int c = 0; c < count; ++c) {
    const float *qc = q + c * PatchDistancePositions;
    double sum = 0.0;
    for (int k = 0; k < positions; ++k) {
      if (!Valid(qc[k]))
        continue;
      const double diff = a[k] - (qc[k] - mean[c]) * gain[c];
      sum += weight[k] * diff * diff;
    }
    d[c] = sum;
  }
}

void HalfBandLowPass(const float *in, int w, int h, float *out) {
  if (w <= 0 || h <= 0)
    return;
  std::vector<float> scratch(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  const std::size_t W = static_cast<std::size_t>(w);
  ParallelRows(0, h, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y)
      HalfBandLine(in + static_cast<std::size_t>(y) * W, 1, w, scratch.data() + static_cast<std::size_t>(y) * W);
  });
  ParallelRows(0, w, [&](int x0, int x1) {
    for (int x = x0; x < x1; ++x)
      HalfBandLine(scratch.data() + x, W, h, out + x);
  });
}

void SmoothDirectionMap(std::uint8_t *map, int w, int h) {
  const std::ptrdiff_t n = static_cast<std::ptrdiff_t>(w) * h, W = w;
  const std::ptrdiff_t first = 2 * W + 2, last = n - 2 * W - 4;
  if (w <= 0 || last < first)
    return;
  const std::vector<std::uint8_t> before(map, map + n);
  ParallelRows(0, static_cast<int>((last - first) / 4096 + 1), [&](int b0, int b1) {
    for (std::ptrdiff_t i = first + b0 * std::ptrdiff_t{4096};
         i <= std::min(last, first + b1 * std::ptrdiff_t{4096} - 1); ++i) {
      int votes[8] = {};
      for (std::ptrdiff_t dy = -W; dy <= W; dy += W)
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          const std::uint8_t v = before[static_cast<std::size_t>(i + dy + dx)];
          votes[v & 7] += v >> 3;
        }
      int bestDir = -1, bestVotes = 0;
      for (int k = 0; k < 8; ++k)
        if (votes[k] > bestVotes) {
          bestVotes = votes[k];
          bestDir = k;
        }
      if (bestDir >= 0)
        map[i] = static_cast<std::uint8_t>((map[i] & ~7) | bestDir);
    }
  });
}

bool Enlarge2xHiF(int srcSlot, int dstSlot, bool finalFilter, int mode, int strength) {
  if (!IsUsedSlot(srcSlot) || !IsUsedSlot(dstSlot) || srcSlot == dstSlot || srcSlot == 0 || dstSlot == 0)
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const int w = src.Width, h = src.Height;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  if (w <= 0 || h <= 0 || src.PlaneCount < 1 || src.PlaneCount > 3)
    return false;
  for (int p = 1; p <= src.PlaneCount; ++p)
    if (src.Planes[static_cast<std::size_t>(p)].size() < n)
      return false;
  mode = mode == HiFModeSinc ? HiFModeSinc : HiFModeTri;
  BuildPatchWeights(mode);
  const float minValue = src.MinValue, maxValue = src.MaxValue;
  StatusScope status;
  Status(0);

  // 1. The first x2 pass, then nothing below the source minimum.
  if (mode == HiFModeTri) {
    if (!Enlarge2xTri(srcSlot, dstSlot))
      return false;
    {
      InterpolationMethodGuard bicubic(MethodBicubic);
      ShiftImage(dstSlot, -0.5, -0.5);
    }
    ApplyCFilter(dstSlot, 0.032, 0.035, -0.075, -0.003);
  } else {
    if (2LL * w > MaxImageSide || 2LL * h > MaxImageSide) {
      MessageDialog(std::string(ImageTooLargeText), DialogKind::Warning);
      return false;
    }
    if (!ResizeImage(dstSlot, MethodDSinc, 0, 2.0, 2.0, 0, false, false, false))
      return false;
    ApplyCFilter(dstSlot, -0.19, -0.035, 0.1, -0.014);
  }
  FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  if (dst.Width != 2 * w || dst.Height != 2 * h)
    return false;
  const int s = std::clamp(strength, HiFStrengthMin, HiFStrengthMax);
  SharpenStrength = s;
  RegionWholeImage(dstSlot);
  ClampBelow(dstSlot, minValue);

  // 2. Noise and the offset of the multiplicative colour update.
  const bool colour = src.IsColor && src.PlaneCount == 3;
  const bool yuv = colour && src.ColorModel == 1;
  float noise = PlaneNoise(srcSlot, colour && !yuv ? 2 : 1);
  noise = std::min(std::max(noise, 0.001f), 0.02f * (maxValue - minValue));
  const float offset = minValue - 0.05f * (maxValue - minValue) - 1.0f;

  // 3. The grey references, buffers of this run.
  Plane G, R, D;
  if (!colour || !GrayPlaneOf(srcSlot, false, G))
    G.assign(src.Planes[1].begin(), src.Planes[1].begin() + static_cast<std::ptrdiff_t>(n));
  if (mode == HiFModeTri) {
    R = G;
    LowPassLent(dstSlot, R, w, h);
  } else {
    R.resize(n);
    HalfBandLowPass(G.data(), w, h, R.data());
    if (!colour || !GrayPlaneOf(dstSlot, false, D))
      D = dst.Planes[1];
  }

  // 4. Detail from one scale down.
  const bool tri = mode == HiFModeTri;
  std::vector<std::uint8_t> map(tri ? n : 4 * n, 0);
  TTransfer t;
  t.Mode = mode;
  t.Strength = s;
  t.W = w;
  t.H = h;
  t.Noise = noise;
  t.Offset = offset;
  t.G = G.data();
  t.R = R.data();
  t.D = D.data();
  t.Planes = dst.PlaneCount;
  t.Colour = colour;
  t.Yuv = yuv;
  for (int p = 1; p <= dst.PlaneCount; ++p)
    t.Out[static_cast<std::size_t>(p)] = dst.Planes[static_cast<std::size_t>(p)].data();
  t.Map = map.data();
  t.Run = ++RunCounter;
  const bool complete = TransferDetail(t);
  Plane().swap(R);
  Plane().swap(D);
  if (!complete)
    return false;

  // 5. Directions agreed with the neighbourhood, then back-projection along them.
  SmoothDirectionMap(map.data(), tri ? w : 2 * w, tri ? h : 2 * h);
  for (int p = 1; p <= dst.PlaneCount; ++p) {
    const auto afterPass = [&](int k) { Status(colour ? 90 + 3 * (p - 1) + k : 102 - 3 * (4 - k)); };
    if (!BackProject(src.Planes[static_cast<std::size_t>(p)].data(), w, h,
                     dst.Planes[static_cast<std::size_t>(p)].data(), map.data(), tri, maxValue - minValue, afterPass))
      return false;
  }

  // 6. The last smoothing and the clamp.
  if (tri && finalFilter)
    ApplyCFilter(dstSlot, 0.0, -0.005, -0.0065, -0.0035);
  RegionWholeImage(dstSlot);
  ClampBelow(dstSlot, minValue);
  return true;
}

} // namespace quenlith
