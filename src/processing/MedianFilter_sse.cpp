#include "core/NoData.h"
#include "processing/MedianFilter.h"
#include "processing/MedianKernels.h"

#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace quenlith {

namespace {

// One step of a network over wires: a compare-exchange that leaves the smaller value on A
// and the larger on B, or only one of the two where the other is read by no later step, or
// a copy of wire A to wire B.
struct TMedianStep {
  int A, B;
  int Kind;
};
constexpr int StepSwap = 0, StepMin = 1, StepMax = 2, StepCopy = 3;

// Batcher's odd-even merge sort of 69 wires has 720 steps; two rows of the largest window
// take fewer than 2048 steps over fewer than 256 wires.
constexpr int MaxSteps = 2048, MaxWires = 256;

struct TNetwork {
  std::array<TMedianStep, MaxSteps> Steps{};
  int Count = 0;
  constexpr void Add(int a, int b, int kind) { Steps[static_cast<std::size_t>(Count++)] = {a, b, kind}; }
};

// Batcher's odd-even merge sort of the n wires w[0..n-1] into ascending order.
constexpr void SortSteps(TNetwork &net, const int *w, int n) {
  for (int p = 1; p < n; p += p)
    for (int k = p; k > 0; k /= 2)
      for (int j = k % p; j + k < n; j += k + k)
        for (int i = 0; i < k && i + j + k < n; ++i)
          if ((i + j) / (p + p) == (i + j + k) / (p + p))
            net.Add(w[i + j], w[i + j + k], StepSwap);
}

// Batcher's odd-even merge of the ascending wires a[0..na-1] and b[0..nb-1]: out lists the
// na + nb wires in ascending order of their values.
constexpr void MergeSteps(TNetwork &net, const int *a, int na, const int *b, int nb, int *out) {
  if (na == 0 || nb == 0) {
    for (int i = 0; i < na; ++i)
      out[i] = a[i];
    for (int i = 0; i < nb; ++i)
      out[na + i] = b[i];
    return;
  }
  if (na == 1 && nb == 1) {
    net.Add(a[0], b[0], StepSwap);
    out[0] = a[0];
    out[1] = b[0];
    return;
  }
  std::array<int, MaxWires> ae{}, ao{}, be{}, bo{}, even{}, odd{};
  const int nae = (na + 1) / 2, nao = na / 2, nbe = (nb + 1) / 2, nbo = nb / 2;
  for (int i = 0; i < na; ++i)
    (i % 2 == 0 ? ae : ao)[static_cast<std::size_t>(i / 2)] = a[i];
  for (int i = 0; i < nb; ++i)
    (i % 2 == 0 ? be : bo)[static_cast<std::size_t>(i / 2)] = b[i];
  MergeSteps(net, ae.data(), nae, be.data(), nbe, even.data());
  MergeSteps(net, ao.data(), nao, bo.data(), nbo, odd.data());
  const int ne = nae + nbe, no = nao + nbo;
  int n = 0;
  out[n++] = even[0];
  for (int i = 0; i < no || i + 1 < ne; ++i) {
    if (i < no && i + 1 < ne)
      net.Add(odd[static_cast<std::size_t>(i)], even[static_cast<std::size_t>(i + 1)], StepSwap);
    if (i < no)
      out[n++] = odd[static_cast<std::size_t>(i)];
    if (i + 1 < ne)
      out[n++] = even[static_cast<std::size_t>(i + 1)];
  }
}

// Walking back from the target wires: only the steps whose outputs they depend on, each
// reduced to the half it needs.
constexpr TNetwork Pruned(const TNetwork &net, const int *targets, int targetCount) {
  std::array<bool, MaxWires> needed{};
  for (int t = 0; t < targetCount; ++t)
    needed[static_cast<std::size_t>(targets[t])] = true;
  TNetwork backwards;
  for (int s = net.Count - 1; s >= 0; --s) {
    TMedianStep step = net.Steps[static_cast<std::size_t>(s)];
    const std::size_t a = static_cast<std::size_t>(step.A), b = static_cast<std::size_t>(step.B);
    if (step.Kind == StepCopy) {
      if (needed[b]) {
        needed[b] = false;
        needed[a] = true;
        backwards.Steps[static_cast<std::size_t>(backwards.Count++)] = step;
      }
      continue;
    }
    if (!needed[a] && !needed[b])
      continue;
    step.Kind = needed[a] && needed[b] ? StepSwap : needed[a] ? StepMin : StepMax;
    needed[a] = needed[b] = true;
    backwards.Steps[static_cast<std::size_t>(backwards.Count++)] = step;
  }
  TNetwork steps;
  for (int s = backwards.Count - 1; s >= 0; --s)
    steps.Steps[static_cast<std::size_t>(steps.Count++)] = backwards.Steps[static_cast<std::size_t>(s)];
  return steps;
}

struct TOffset {
  int Dx, Dy;
};

// The samples of the window s (1..9) in rows, relative to its centre.
constexpr int WindowOffsets(int s, TOffset *out) {
  const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
  int n = 0;
  for (int dy = -win.HalfHeight; dy <= win.HalfHeight; ++dy) {
    const int h = win.HalfWidth[static_cast<std::size_t>(dy < 0 ? -dy : dy)];
    for (int dx = -h; dx <= h; ++dx)
      out[n++] = {dx, dy};
  }
  return n;
}

constexpr bool InWindow(int s, TOffset o) {
  const TMedianWindow &win = MedianWindows[static_cast<std::size_t>(s - 1)];
  const int ady = o.Dy < 0 ? -o.Dy : o.Dy, adx = o.Dx < 0 ? -o.Dx : o.Dx;
  return ady <= win.HalfHeight && adx <= win.HalfWidth[static_cast<std::size_t>(ady)];
}

// The median of one window of N samples on wires 0..N-1.
template <int N> constexpr TNetwork RowNetworkOf() {
  TNetwork sort;
  std::array<int, MaxWires> wires{};
  for (int i = 0; i < N; ++i)
    wires[static_cast<std::size_t>(i)] = i;
  SortSteps(sort, wires.data(), N);
  const int target = (N - 1) / 2;
  return Pruned(sort, &target, 1);
}
template <int N> inline constexpr TNetwork RowNetwork = RowNetworkOf<N>();

// Two vertically neighbouring pixels share most of their samples: those common to both
// windows are sorted once; each pixel merges a copy of them with its own sorted samples.
// Sample k (of Samples) loads the offset Offsets[k] from the upper pixel into wire Wire[k].
struct TPairNetwork {
  int Common = 0, Private = 0, Samples = 0, Wires = 0;
  std::array<TOffset, 2 * MedianMaxSamples> Offsets{};
  std::array<int, 2 * MedianMaxSamples> Wire{};
  int Median[2] = {0, 0};
  TNetwork Net;
};

template <int S> constexpr TPairNetwork PairNetworkOf() {
  TPairNetwork pair;
  std::array<TOffset, MedianMaxSamples> window{};
  const int n = WindowOffsets(S, window.data());
  // Common samples: in the upper window and (one row up) in the lower one.
  for (int k = 0; k < n; ++k)
    if (InWindow(S, {window[static_cast<std::size_t>(k)].Dx, window[static_cast<std::size_t>(k)].Dy - 1}))
      pair.Offsets[static_cast<std::size_t>(pair.Common++)] = window[static_cast<std::size_t>(k)];
  pair.Private = n - pair.Common;
  const int nc = pair.Common, np = pair.Private;
  std::array<int, MaxWires> common{}, copy{}, own{}, merged{};
  for (int i = 0; i < nc; ++i) {
    common[static_cast<std::size_t>(i)] = i;
    pair.Wire[static_cast<std::size_t>(i)] = i;
  }
  TNetwork net;
  SortSteps(net, common.data(), nc);
  int samples = nc, wires = nc;
  for (int row = 0; row < 2; ++row) {
    for (int i = 0; i < nc; ++i) {
      copy[static_cast<std::size_t>(i)] = wires++;
      net.Add(i, copy[static_cast<std::size_t>(i)], StepCopy);
    }
    int p = 0;
    for (int k = 0; k < n; ++k) {
      // The upper pixel's samples outside the lower window, or the lower pixel's (one row
      // down from the upper pixel) outside the upper window.
      const TOffset w = window[static_cast<std::size_t>(k)];
      const TOffset o = {w.Dx, w.Dy + row};
      if (row == 0 ? InWindow(S, {w.Dx, w.Dy - 1}) : InWindow(S, o))
        continue;
      own[static_cast<std::size_t>(p++)] = wires;
      pair.Offsets[static_cast<std::size_t>(samples)] = o;
      pair.Wire[static_cast<std::size_t>(samples++)] = wires++;
    }
    SortSteps(net, own.data(), np);
    MergeSteps(net, copy.data(), nc, own.data(), np, merged.data());
    pair.Median[row] = merged[static_cast<std::size_t>((n - 1) / 2)];
  }
  pair.Samples = samples;
  pair.Wires = wires;
  pair.Net = Pruned(net, pair.Median, 2);
  return pair;
}
template <int S> inline constexpr TPairNetwork PairNetwork = PairNetworkOf<S>();
// The pair's network as an object of its own: a template argument may name a whole object
// on every compiler, a member of one only on some.
template <int S> inline constexpr TNetwork PairSteps = PairNetwork<S>.Net;

// The network unrolled at compile time, K vectors (4 K pixels) a wire: the wires stay in
// registers as far as they fit, and a step that keeps one output computes only that one.
template <TMedianStep S, int W, int K> [[gnu::always_inline]] inline void Step(__m128 (&w)[W][K]) {
  for (int v = 0; v < K; ++v) {
    if constexpr (S.Kind == StepCopy) {
      w[S.B][v] = w[S.A][v];
    } else {
      const __m128 a = w[S.A][v], b = w[S.B][v];
      if constexpr (S.Kind != StepMax)
        w[S.A][v] = _mm_min_ps(a, b);
      if constexpr (S.Kind != StepMin)
        w[S.B][v] = _mm_max_ps(a, b);
    }
  }
}

template <const TNetwork &Net, int W, int K, std::size_t Base, std::size_t... I>
[[gnu::always_inline]] inline void WalkSteps(__m128 (&w)[W][K], std::index_sequence<I...>) {
  (Step<Net.Steps[Base + I], W, K>(w), ...);
}

// The steps in order, in runs of at most 128 (a fold over all of them would exceed some
// compilers' nesting limit).
template <const TNetwork &Net, int W, int K, std::size_t Base = 0>
[[gnu::always_inline]] inline void Walk(__m128 (&w)[W][K]) {
  constexpr std::size_t Count = static_cast<std::size_t>(Net.Count), Run = 128;
  if constexpr (Base < Count) {
    WalkSteps<Net, W, K, Base>(w, std::make_index_sequence<(Count - Base < Run ? Count - Base : Run)>());
    Walk<Net, W, K, Base + Run>(w);
  }
}

// Stores the medians of the lanes the network may take (every sample valid and a median
// that is not a zero, whose sign the network may pick differently from the plain
// selection); the other lanes go to the plain kernel.
template <int K>
[[gnu::always_inline]] inline void StoreMedians(const __m128 (&median)[K], const __m128 (&valid)[K], const float *src,
                                                float *dst, std::size_t rowAt, int x, const std::ptrdiff_t *flat,
                                                int count) {
  constexpr int Lanes = 4 * K;
  const __m128 zero = _mm_setzero_ps();
  int good = 0;
  for (int v = 0; v < K; ++v)
    good |= _mm_movemask_ps(_mm_andnot_ps(_mm_cmpeq_ps(median[v], zero), valid[v])) << (4 * v);
  float *out = dst + rowAt + static_cast<std::size_t>(x);
  if (good == (1 << Lanes) - 1) {
    for (int v = 0; v < K; ++v)
      _mm_storeu_ps(out + 4 * v, median[v]);
    return;
  }
  alignas(16) float m[Lanes];
  for (int v = 0; v < K; ++v)
    _mm_store_ps(m + 4 * v, median[v]);
  for (int lane = 0; lane < Lanes; ++lane) {
    if (good & (1 << lane))
      out[lane] = m[lane];
    else
      MedianInnerRowPlain(src, dst, rowAt, x + lane, x + lane + 1, flat, count, 1);
  }
}

// Columns [x0, x1) of a row, 4 K pixels a group, for the window of N samples.
template <int N, int K>
void InnerRow(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat) {
  constexpr int Lanes = 4 * K, Middle = (N - 1) / 2;
  const __m128 floor = _mm_set1_ps(NoDataLimit);
  int x = x0;
  for (; x + Lanes <= x1; x += Lanes) {
    const float *at = src + rowAt + static_cast<std::size_t>(x);
    __m128 wires[N][K];
    __m128 valid[K];
    for (int v = 0; v < K; ++v)
      valid[v] = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int k = 0; k < N; ++k)
      for (int v = 0; v < K; ++v) {
        const __m128 a = _mm_loadu_ps(at + flat[k] + 4 * v);
        valid[v] = _mm_and_ps(valid[v], _mm_cmpgt_ps(a, floor));
        wires[k][v] = a;
      }
    Walk<RowNetwork<N>, N, K>(wires);
    StoreMedians<K>(wires[Middle], valid, src, dst, rowAt, x, flat, N);
  }
  MedianInnerRowPlain(src, dst, rowAt, x, x1, flat, N, 1);
}

// Loads sample I of the pixel pair at column x into its wire and, Checked, notes whether it
// is valid among the common samples (group 0) or those of the upper (1) or lower pixel (2).
template <int S, int K, bool Checked, std::size_t I, int W>
[[gnu::always_inline]] inline void LoadSample(__m128 (&wires)[W][K], __m128 (&valid)[3][K], const float *const *rows,
                                              int x, __m128 floor) {
  constexpr const TPairNetwork &Pair = PairNetwork<S>;
  constexpr TOffset o = Pair.Offsets[I];
  constexpr int H = MedianWindows[S - 1].HalfHeight;
  constexpr int g = static_cast<int>(I) < Pair.Common ? 0 : static_cast<int>(I) < Pair.Common + Pair.Private ? 1 : 2;
  for (int v = 0; v < K; ++v) {
    const __m128 a = _mm_loadu_ps(rows[o.Dy + H] + x + o.Dx + 4 * v);
    if constexpr (Checked)
      valid[g][v] = _mm_and_ps(valid[g][v], _mm_cmpgt_ps(a, floor));
    wires[Pair.Wire[I]][v] = a;
  }
}

template <int S, int K, bool Checked, int W, std::size_t... I>
[[gnu::always_inline]] inline void LoadPair(__m128 (&wires)[W][K], __m128 (&valid)[3][K], const float *const *rows,
                                            int x, __m128 floor, std::index_sequence<I...>) {
  (LoadSample<S, K, Checked, I, W>(wires, valid, rows, x, floor), ...);
}

// True when every value of the rows [top, end) (width floats a row) in columns [from, to)
// is valid.
bool AllValid(const float *src, std::size_t width, int top, int end, int from, int to) {
  const __m128 floor = _mm_set1_ps(NoDataLimit);
  __m128 valid = _mm_castsi128_ps(_mm_set1_epi32(-1));
  for (int y = top; y < end; ++y) {
    const float *row = src + static_cast<std::size_t>(y) * width;
    int x = from;
    for (; x + 4 <= to; x += 4)
      valid = _mm_and_ps(valid, _mm_cmpgt_ps(_mm_loadu_ps(row + x), floor));
    for (; x < to; ++x)
      if (!IsValid(row[x]))
        return false;
  }
  return _mm_movemask_ps(valid) == 15;
}

// The groups of rows y and y + 1 in columns [x0, x1) (a multiple of 4 K wide), 4 K pixels a
// group, for the window S. Checked: the samples may hold no-data or NaN.
template <int S, int K, bool Checked>
void PairGroups(const float *src, float *dst, const float *const *rows, const std::size_t *rowAt, int x0, int x1,
                const std::ptrdiff_t *flat) {
  constexpr const TPairNetwork &Pair = PairNetwork<S>;
  constexpr int Lanes = 4 * K, N = MedianWindows[S - 1].Pixels;
  const __m128 floor = _mm_set1_ps(NoDataLimit);
  for (int x = x0; x + Lanes <= x1; x += Lanes) {
    __m128 wires[Pair.Wires][K];
    __m128 valid[3][K]; // common, upper own, lower own
    for (int g = 0; g < 3; ++g)
      for (int v = 0; v < K; ++v)
        valid[g][v] = _mm_castsi128_ps(_mm_set1_epi32(-1));
    LoadPair<S, K, Checked>(wires, valid, rows, x, floor,
                            std::make_index_sequence<static_cast<std::size_t>(Pair.Samples)>());
    Walk<PairSteps<S>, Pair.Wires, K>(wires);
    for (int row = 0; row < 2; ++row) {
      __m128 ok[K];
      for (int v = 0; v < K; ++v)
        ok[v] = _mm_and_ps(valid[0][v], valid[1 + row][v]);
      StoreMedians<K>(wires[Pair.Median[row]], ok, src, dst, rowAt[row], x, flat, N);
    }
  }
}

// Rows [y0, y1) (every window inside the plane), columns [x0, x1), for the window S: two
// rows at a time, the last alone for an odd count, and in blocks of columns, each without
// the validity tests where every sample of the block is valid.
template <int S, int K>
void InnerRows(const float *src, float *dst, std::size_t width, int y0, int y1, int x0, int x1) {
  constexpr int Lanes = 4 * K, Block = 64 * Lanes, N = MedianWindows[S - 1].Pixels;
  constexpr int H = MedianWindows[S - 1].HalfHeight, R = MedianWindows[S - 1].HalfWidth[0];
  std::array<TOffset, MedianMaxSamples> offsets{};
  WindowOffsets(S, offsets.data());
  std::array<std::ptrdiff_t, MedianMaxSamples> flat{};
  for (int k = 0; k < N; ++k)
    flat[static_cast<std::size_t>(k)] =
        static_cast<std::ptrdiff_t>(offsets[static_cast<std::size_t>(k)].Dy) * static_cast<std::ptrdiff_t>(width) +
        offsets[static_cast<std::size_t>(k)].Dx;
  const int groupsEnd = x0 + std::max(0, x1 - x0) / Lanes * Lanes;
  const int blocks = (groupsEnd - x0 + Block - 1) / Block;
  // Whether the source row y0 - H + r holds only valid values in the columns the block b
  // reads: clean[r * blocks + b]. Each row is tested once for all pairs that read it.
  const int sourceRows = y1 - y0 + 2 * H;
  std::vector<unsigned char> clean(static_cast<std::size_t>(sourceRows) * static_cast<std::size_t>(blocks));
  for (int r = 0; r < sourceRows; ++r)
    for (int b = 0; b < blocks; ++b) {
      const int from = x0 + b * Block, to = std::min(groupsEnd, from + Block);
      clean[static_cast<std::size_t>(r * blocks + b)] =
          AllValid(src, width, y0 - H + r, y0 - H + r + 1, from - R, to + R);
    }
  int y = y0;
  for (; y + 2 <= y1; y += 2) {
    // Row r of the samples (dy = r - H from the upper pixel) starts at rows[r].
    const float *rows[2 * H + 2];
    for (int r = 0; r < 2 * H + 2; ++r)
      rows[r] = src + static_cast<std::ptrdiff_t>(y + r - H) * static_cast<std::ptrdiff_t>(width);
    const std::size_t rowAt[2] = {static_cast<std::size_t>(y) * width, static_cast<std::size_t>(y + 1) * width};
    for (int b = 0; b < blocks; ++b) {
      const int from = x0 + b * Block, to = std::min(groupsEnd, from + Block);
      bool valid = true;
      for (int r = y - y0; r < y - y0 + 2 * H + 2; ++r)
        valid = valid && clean[static_cast<std::size_t>(r * blocks + b)] != 0;
      if (valid)
        PairGroups<S, K, false>(src, dst, rows, rowAt, from, to, flat.data());
      else
        PairGroups<S, K, true>(src, dst, rows, rowAt, from, to, flat.data());
    }
    MedianInnerRowPlain(src, dst, rowAt[0], groupsEnd, x1, flat.data(), N, 1);
    MedianInnerRowPlain(src, dst, rowAt[1], groupsEnd, x1, flat.data(), N, 1);
  }
  if (y < y1)
    InnerRow<N, 1>(src, dst, static_cast<std::size_t>(y) * width, x0, x1, flat.data());
}

} // namespace

} // namespace quenlith

namespace quenlith {

void MedianInnerRowsSse(const float *src, float *dst, std::size_t width, int y0, int y1, int x0, int x1, int window) {
  switch (window) {
  case 1:
    return InnerRows<1, 2>(src, dst, width, y0, y1, x0, x1);
  case 2:
    return InnerRows<2, 2>(src, dst, width, y0, y1, x0, x1);
  case 3:
    return InnerRows<3, 2>(src, dst, width, y0, y1, x0, x1);
  case 4:
    return InnerRows<4, 1>(src, dst, width, y0, y1, x0, x1);
  case 5:
    return InnerRows<5, 1>(src, dst, width, y0, y1, x0, x1);
  case 6:
    return InnerRows<6, 1>(src, dst, width, y0, y1, x0, x1);
  case 7:
    return InnerRows<7, 1>(src, dst, width, y0, y1, x0, x1);
  case 8:
    return InnerRows<8, 1>(src, dst, width, y0, y1, x0, x1);
  default:
    return InnerRows<9, 1>(src, dst, width, y0, y1, x0, x1);
  }
}

} // namespace quenlith
