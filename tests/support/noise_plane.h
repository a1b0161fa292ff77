#pragma once
// A w x h plane of uniform noise in [lo, hi) from a fixed seed.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace quenlith::testing_support {

inline std::vector<float> NoisePlane(int w, int h, unsigned seed, float lo = 0.0f, float hi = 1000.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  for (float &x : v)
    x = u(rng);
  return v;
}

// A value in [0, 1000) that depends only on (x, y, salt): noise that needs no generator state.
inline float HashNoise(int x, int y, int salt = 0) {
  unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
               static_cast<unsigned>(salt) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<float>(h & 0xFFFF) / 65.536f;
}

// The specials the pinning tests lay over a plane: Noise leaves it, Ties replaces it by small
// whole numbers with zeros of both signs, the others add no-data runs and single pixels,
// make it all no-data, or put NaN or infinity and the largest float at fixed steps.
enum class PinFill { Noise, Ties, NoDataRuns, AllNoData, NaNs, Infinities };

inline void ApplyPinFill(std::vector<float> &v, int w, int h, PinFill fill, std::mt19937 &rng, float noData) {
  const auto at = [w](int x, int y) { return static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + x; };
  switch (fill) {
  case PinFill::Noise:
    break;
  case PinFill::Ties:
    for (float &x : v) {
      const int k = static_cast<int>(rng() % 5);
      x = k == 0 ? -0.0f : static_cast<float>(k - 1);
    }
    break;
  case PinFill::NoDataRuns:
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if ((y == h / 2 && x >= w / 4 && x < w / 4 + 9) || (x == w / 3 && y < h / 2) || rng() % 29 == 0)
          v[at(x, y)] = noData;
    break;
  case PinFill::AllNoData:
    std::fill(v.begin(), v.end(), noData);
    break;
  case PinFill::NaNs:
    for (std::size_t i = 0; i < v.size(); i += 13)
      v[i] = std::nanf("");
    break;
  case PinFill::Infinities:
    for (std::size_t i = 5; i < v.size(); i += 41)
      v[i] = (i / 41) % 2 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::max();
    break;
  }
}

} // namespace quenlith::testing_support
