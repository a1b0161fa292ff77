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
  alignas(16) __m128 wires[MedianMaxSamples][2];
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
    const float *at = src + rowAt + static_cast<std::size_t>(x);
    __m128 valid0 = _mm_castsi128_ps(_mm_set1_epi32(-1)), valid1 = valid0;
    for (int k = 0; k < count; ++k) {
      const __m128 a = _mm_loadu_ps(at + flat[k]), b = _mm_loadu_ps(at + flat[k] + 4);
      valid0 = _mm_and_ps(valid0, _mm_cmpgt_ps(a, floor));
      valid1 = _mm_and_ps(valid1, _mm_cmpgt_ps(b, floor));
      wires[k][0] = a;
      wires[k][1] = b;
    }
    for (std::size_t s = 0; s < stepCount; ++s) {
      __m128 *a = wires[steps[s].A], *b = wires[steps[s].B];
      const __m128 a0 = a[0], a1 = a[1], b0 = b[0], b1 = b[1];
      switch (steps[s].Kind) {
      case MedianStepSwap:
        a[0] = _mm_min_ps(a0, b0);
        a[1] = _mm_min_ps(a1, b1);
        b[0] = _mm_max_ps(a0, b0);
        b[1] = _mm_max_ps(a1, b1);
        break;
      case MedianStepMin:
        a[0] = _mm_min_ps(a0, b0);
        a[1] = _mm_min_ps(a1, b1);
        break;
      default:
        b[0] = _mm_max_ps(a0, b0);
        b[1] = _mm_max_ps(a1, b1);
        break;
      }
    }
    const __m128 m0 = wires[middle][0], m1 = wires[middle][1];
    // Lanes the network may take: every sample valid and a median that is not a zero.
    const int good0 = _mm_movemask_ps(_mm_andnot_ps(_mm_cmpeq_ps(m0, zero), valid0));
    const int good1 = _mm_movemask_ps(_mm_andnot_ps(_mm_cmpeq_ps(m1, zero), valid1));
    float *out = dst + rowAt + static_cast<std::size_t>(x);
    if ((good0 & good1) == 0xF) {
      _mm_storeu_ps(out, m0);
      _mm_storeu_ps(out + 4, m1);
      continue;
    }
    alignas(16) float m[8];
    _mm_store_ps(m, m0);
    _mm_store_ps(m + 4, m1);
    const int good = good0 | (good1 << 4);
    for (int lane = 0; lane < 8; ++lane) {
      if (good & (1 << lane))
        out[lane] = m[lane];
      else
        MedianInnerRowPlain(src, dst, rowAt, x + lane, x + lane + 1, flat, count, centreWeight);
    }
  }
  MedianInnerRowPlain(src, dst, rowAt, x, x1, flat, count, centreWeight);
}

} // namespace quenlith
