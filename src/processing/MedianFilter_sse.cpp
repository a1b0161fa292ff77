#include "core/NoData.h"
#include "processing/MedianFilter.h"
#include "processing/MedianKernels.h"

#include <emmintrin.h>

#include <array>
#include <utility>

namespace quenlith {

namespace {

// One step of a selection network over the wires 0..n-1.
struct TMedianStep {
  int A, B; // A < B
  int Kind; // StepSwap: A = min, B = max; StepMin: A = min only; StepMax: B = max only
};
constexpr int StepSwap = 0, StepMin = 1, StepMax = 2;

// Batcher's odd-even merge sort of 69 wires has 720 steps.
constexpr int MaxSortSteps = 768;

struct TNetwork {
  std::array<TMedianStep, MaxSortSteps> Steps{};
  int Count = 0;
};

// Batcher's odd-even merge sort of n wires, then, walking back from the median's wire,
// only the steps whose outputs the median depends on, each reduced to the half it needs.
constexpr TNetwork BuildNetwork(int n) {
  TNetwork sort;
  for (int p = 1; p < n; p += p)
    for (int k = p; k > 0; k /= 2)
      for (int j = k % p; j + k < n; j += k + k)
        for (int i = 0; i < k && i + j + k < n; ++i)
          if ((i + j) / (p + p) == (i + j + k) / (p + p))
            sort.Steps[static_cast<std::size_t>(sort.Count++)] = {i + j, i + j + k, StepSwap};
  std::array<bool, MedianMaxSamples> needed{};
  needed[static_cast<std::size_t>((n - 1) / 2)] = true;
  TNetwork backwards;
  for (int s = sort.Count - 1; s >= 0; --s) {
    TMedianStep step = sort.Steps[static_cast<std::size_t>(s)];
    const bool a = needed[static_cast<std::size_t>(step.A)], b = needed[static_cast<std::size_t>(step.B)];
    if (!a && !b)
      continue;
    step.Kind = a && b ? StepSwap : a ? StepMin : StepMax;
    needed[static_cast<std::size_t>(step.A)] = needed[static_cast<std::size_t>(step.B)] = true;
    backwards.Steps[static_cast<std::size_t>(backwards.Count++)] = step;
  }
  TNetwork steps;
  for (int s = backwards.Count - 1; s >= 0; --s)
    steps.Steps[static_cast<std::size_t>(steps.Count++)] = backwards.Steps[static_cast<std::size_t>(s)];
  return steps;
}

template <int N> inline constexpr TNetwork NetworkOf = BuildNetwork(N);

// The network unrolled at compile time, K vectors (4 K pixels) a wire: the wires stay in
// registers as far as they fit, and a step that keeps one output computes only that one.
template <TMedianStep S, int N, int K> [[gnu::always_inline]] inline void Step(__m128 (&w)[N][K]) {
  for (int v = 0; v < K; ++v) {
    const __m128 a = w[S.A][v], b = w[S.B][v];
    if constexpr (S.Kind != StepMax)
      w[S.A][v] = _mm_min_ps(a, b);
    if constexpr (S.Kind != StepMin)
      w[S.B][v] = _mm_max_ps(a, b);
  }
}

template <int N, int K, std::size_t... I>
[[gnu::always_inline]] inline void Walk(__m128 (&w)[N][K], std::index_sequence<I...>) {
  (Step<NetworkOf<N>.Steps[I], N, K>(w), ...);
}

// Columns [x0, x1) of a row, 4 K pixels a group, for the window of N samples.
template <int N, int K>
void InnerRow(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat) {
  constexpr int Lanes = 4 * K, Middle = (N - 1) / 2;
  const __m128 floor = _mm_set1_ps(NoDataLimit), zero = _mm_setzero_ps();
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
    Walk<N, K>(wires, std::make_index_sequence<static_cast<std::size_t>(NetworkOf<N>.Count)>());
    // Lanes the network may take: every sample valid and a median that is not a zero.
    int good = 0;
    for (int v = 0; v < K; ++v)
      good |= _mm_movemask_ps(_mm_andnot_ps(_mm_cmpeq_ps(wires[Middle][v], zero), valid[v])) << (4 * v);
    float *out = dst + rowAt + static_cast<std::size_t>(x);
    if (good == (1 << Lanes) - 1) {
      for (int v = 0; v < K; ++v)
        _mm_storeu_ps(out + 4 * v, wires[Middle][v]);
      continue;
    }
    alignas(16) float m[Lanes];
    for (int v = 0; v < K; ++v)
      _mm_store_ps(m + 4 * v, wires[Middle][v]);
    for (int lane = 0; lane < Lanes; ++lane) {
      if (good & (1 << lane))
        out[lane] = m[lane];
      else
        MedianInnerRowPlain(src, dst, rowAt, x + lane, x + lane + 1, flat, N, 1);
    }
  }
  MedianInnerRowPlain(src, dst, rowAt, x, x1, flat, N, 1);
}

} // namespace

void MedianInnerRowSse(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat,
                       int count, int centreWeight) {
  // Two vectors a wire while the wires fit the registers, one for the larger windows.
  constexpr int K = 2;
  if (centreWeight <= 1)
    switch (count) {
    case 5:
      return InnerRow<5, K>(src, dst, rowAt, x0, x1, flat);
    case 9:
      return InnerRow<9, K>(src, dst, rowAt, x0, x1, flat);
    case 13:
      return InnerRow<13, K>(src, dst, rowAt, x0, x1, flat);
    case 21:
      return InnerRow<21, K>(src, dst, rowAt, x0, x1, flat);
    case 29:
      return InnerRow<29, 1>(src, dst, rowAt, x0, x1, flat);
    case 37:
      return InnerRow<37, 1>(src, dst, rowAt, x0, x1, flat);
    case 45:
      return InnerRow<45, 1>(src, dst, rowAt, x0, x1, flat);
    case 57:
      return InnerRow<57, 1>(src, dst, rowAt, x0, x1, flat);
    case 69:
      return InnerRow<69, 1>(src, dst, rowAt, x0, x1, flat);
    default:
      break;
    }
  MedianInnerRowPlain(src, dst, rowAt, x0, x1, flat, count, centreWeight);
}

} // namespace quenlith
