#pragma once
// A small bell-shaped smoothing kernel shared by the line filters: weights for offsets
// -r..r of the radius set in SmoothingKernelRadius.
#include <array>

namespace quenlith {

inline constexpr int SmoothingKernelMaxRadius = 20;
// The radius the next BuildSmoothingKernel uses (clamped to 0..20 there).
extern int SmoothingKernelRadius;
// Weight of offset i (-20..20) at index i + 20; entries beyond the radius are 0.
extern std::array<float, 2 * SmoothingKernelMaxRadius + 1> SmoothingKernel;

inline float SmoothingWeight(int i) {
  return SmoothingKernel[static_cast<std::size_t>(i + SmoothingKernelMaxRadius)];
}

// Fills SmoothingKernel for r := SmoothingKernelRadius clamped to 0..20 (the radius is
// stored back clamped): w(i) = exp(-(i / s)^2) * (20 / (r + 20)) / sqrt(r) with
// s = r / (0.0732 r + 1); r = 0 gives the single weight 1.
void BuildSmoothingKernel();

} // namespace quenlith
