#include "core/NoData.h"
#include "processing/MedianFilter.h"
#include "processing/MedianKernels.h"

#include <emmintrin.h>

#include <array>
#include <mutex>

namespace quenlith {

namespace {

// Batcher's odd-even merge sort of n wires, then, walking back from the median's wire,
// only the steps whose outputs the median depends on, each reduced to the half it needs.
std::vector<TMedianStep> BuildNetwork(int n) {
  std::vector<TMedianStep> sort;
  for (int p = 1; p < n; p += p)
    for (int k = p; k > 0; k /= 2)
      for (int j = k % p; j + k < n; j += k + k)
        for (int i = 0; i < k && i + j + k < n; ++i)
          if ((i + j) / (p + p) == (i + j + k) / (p + p))
            sort.push_back({static_cast<std::uint8_t>(i + j), static_cast<std::uint8_t>(i + j + k), MedianStepSwap});
  std::array<bool, MedianMaxSamples> needed{};
  needed[static_cast<std::size_t>((n - 1) / 2)] = true;
  std::vector<TMedianStep> steps;
  for (auto it = sort.rbegin(); it != sort.rend(); ++it) {
    TMedianStep s = *it;
    const bool a = needed[s.A], b = needed[s.B];
    if (!a && !b)
      continue;
    s.Kind = a && b ? MedianStepSwap : a ? MedianStepMin : MedianStepMax;
    needed[s.A] = needed[s.B] = true;
    steps.push_back(s);
  }
  return {steps.rbegin(), steps.rend()};
}

} // namespace

const std::vector<TMedianStep> &MedianNetwork(int n) {
  static std::array<std::vector<TMedianStep>, MedianMaxSamples + 1> networks;
  static std::array<std::once_flag, MedianMaxSamples + 1> built;
  const std::size_t i = static_cast<std::size_t>(n);
  std::call_once(built[i], [&] { networks[i] = BuildNetwork(n); });
  return networks[i];
}

void MedianInnerRowSse(const float *src, float *dst, std::size_t rowAt, int x0, int x1, const std::ptrdiff_t *flat,
                       int count, int centreWeight) {
  if (centreWeight > 1 || count % 2 == 0 || count > MedianMaxSamples) {
    MedianInnerRowPlain(src, dst, rowAt, x0, x1, flat, count, centreWeight);
    return;
  }
  const std::vector<TMedianStep> &network = MedianNetwork(count);
  const TMedianStep *steps = network.data();
  const std::size_t stepCount = network.size();
  const int middle = (count - 1) / 2;
  const __m128 floor = _mm_set1_ps(NoDataLimit), zero = _mm_setzero_ps();
  // Four vectors a wire: sixteen pixels share the walk through the steps. A step that keeps
  // only one of its outputs writes the other too: that wire is read by no later step.
  constexpr int Lanes = 16, Vectors = Lanes / 4;
  alignas(16) __m128 wires[MedianMaxSamples][Vectors];
  int x = x0;
  for (; x + Lanes <= x1; x += Lanes) {
    const float *at = src + rowAt + static_cast<std::size_t>(x);
    __m128 valid[Vectors];
    for (int v = 0; v < Vectors; ++v)
      valid[v] = _mm_castsi128_ps(_mm_set1_epi32(-1));
    for (int k = 0; k < count; ++k)
      for (int v = 0; v < Vectors; ++v) {
        const __m128 a = _mm_loadu_ps(at + flat[k] + 4 * v);
        valid[v] = _mm_and_ps(valid[v], _mm_cmpgt_ps(a, floor));
        wires[k][v] = a;
      }
    for (std::size_t s = 0; s < stepCount; ++s) {
      __m128 *a = wires[steps[s].A], *b = wires[steps[s].B];
      for (int v = 0; v < Vectors; ++v) {
        const __m128 av = a[v], bv = b[v];
        a[v] = _mm_min_ps(av, bv);
        b[v] = _mm_max_ps(av, bv);
      }
    }
    // Lanes the network may take: every sample valid and a median that is not a zero.
    int good = 0;
    for (int v = 0; v < Vectors; ++v)
      good |= _mm_movemask_ps(_mm_andnot_ps(_mm_cmpeq_ps(wires[middle][v], zero), valid[v])) << (4 * v);
    float *out = dst + rowAt + static_cast<std::size_t>(x);
    if (good == (1 << Lanes) - 1) {
      for (int v = 0; v < Vectors; ++v)
        _mm_storeu_ps(out + 4 * v, wires[middle][v]);
      continue;
    }
    alignas(16) float m[Lanes];
    for (int v = 0; v < Vectors; ++v)
      _mm_store_ps(m + 4 * v, wires[middle][v]);
    for (int lane = 0; lane < Lanes; ++lane) {
      if (good & (1 << lane))
        out[lane] = m[lane];
      else
        MedianInnerRowPlain(src, dst, rowAt, x + lane, x + lane + 1, flat, count, centreWeight);
    }
  }
  MedianInnerRowPlain(src, dst, rowAt, x, x1, flat, count, centreWeight);
}

} // namespace quenlith
