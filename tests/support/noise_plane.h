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

} // namespace quenlith::testing_support
