#pragma once
// The shadowing factor of the warp grid, written once for the plain kernel and for the lanes
// of the vector kernel, so that both give the same bits.
#include "measure/RegistrationTransforms.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenlith {

inline constexpr float ShadowPi = std::numbers::pi_v<float>;
inline constexpr float ShadowTwoPi = 2 * std::numbers::pi_v<float>;
inline constexpr float ShadowHalfPi = std::numbers::pi_v<float> / 2;
// RaisedCosineTable steps per radian: 255 steps up to pi/2.
inline constexpr float ShadowIndexScale = static_cast<float>(255.0 / (std::numbers::pi / 2));

// The table step of a direction difference already scaled to steps: rounded to the nearest
// step, ties to even (as the vector conversion does); not a number gives 0, beyond the table 255.
inline int ShadowStep(float x) {
  if (!(x >= 0))
    return 0;
  if (x > 255)
    return 255;
  return static_cast<int>(std::nearbyint(x));
}

// The farther star (squared distance dF) behind a nearer one (dN) whose direction differs by
// delta < pi/2: fully damped by the table when the distances differ enough, else partly.
inline float ShadowBlend(float t, float dF, float dN) {
  const float r = 3.0f * (dF - dN);
  return r > dF ? t : (r / dF) * (t - 1.0f) + 1.0f;
}
inline float ShadowFactor(const TShadowTable &table, float delta, float dF, float dN) {
  return ShadowBlend(table[static_cast<std::size_t>(ShadowStep(delta * ShadowIndexScale))], dF, dN);
}

} // namespace quenlith
