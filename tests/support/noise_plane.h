#pragma once
// A w x h plane of uniform noise in [lo, hi) from a fixed seed.
#include <cstddef>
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

} // namespace quenlith::testing_support
