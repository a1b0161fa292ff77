/*
 * Fills the shared table of bell-shaped weights, centred at a fixed index whatever the radius.
 */
#include "measure/SmoothingKernel.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

int SmoothingKernelRadius = 0;
std::array<float, 2 * SmoothingKernelMaxRadius + 1> SmoothingKernel{};

void BuildSmoothingKernel() {
  const int r = std::clamp(SmoothingKernelRadius, 0, SmoothingKernelMaxRadius);
  SmoothingKernelRadius = r;
  SmoothingKernel.fill(0.0f);
  // The formulas below would divide by zero here.
  if (r == 0) {
    SmoothingKernel[SmoothingKernelMaxRadius] = 1.0f;
    return;
  }
  // For r = 5, s is about 3.66 and the centre weight 0.36; the weights do not sum to 1.
  const double s = r / (0.0732 * r + 1.0);
  const double norm = (20.0 / (r + 20.0)) / std::sqrt(static_cast<double>(r));
  for (int i = -r; i <= r; ++i) {
    const double t = i / s;
    SmoothingKernel[static_cast<std::size_t>(i + SmoothingKernelMaxRadius)] = static_cast<float>(std::exp(-t * t) * norm);
  }
}

} // namespace quenlith
