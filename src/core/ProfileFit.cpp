#include "core/ProfileFit.h"

#include "core/NoData.h"

#include <cmath>
#include <vector>

namespace quenlith {

namespace {
// A missing sample takes the mean of the sample before it (already filled) and the first
// valid sample after it, or whichever of the two exists.
void FillGaps(std::vector<float> &v) {
  const std::size_t n = v.size();
  std::vector<std::size_t> nextValid(n + 1, n);
  for (std::size_t i = n; i-- > 0;)
    nextValid[i] = IsValid(v[i]) ? i : nextValid[i + 1];
  for (std::size_t i = 0; i < n; ++i) {
    if (IsValid(v[i]))
      continue;
    const bool before = i > 0 && IsValid(v[i - 1]);
    const std::size_t j = nextValid[i + 1];
    const bool after = j < n;
    if (before && after)
      v[i] = (v[i - 1] + v[j]) / 2.0f;
    else if (before)
      v[i] = v[i - 1];
    else if (after)
      v[i] = v[j];
  }
}
} // namespace

void FitProfileDifference(int n, const float *A, const float *B, std::array<float, 3> &coef) {
  coef = {0.0f, 0.0f, 0.0f};
  if (n - 1 <= 1 || !A || !B)
    return;
  const int m = n - 1;
  const double half = m / 2.0;
  std::vector<float> a(A, A + n);
  std::vector<float> b(B, B + n);
  FillGaps(a);
  FillGaps(b);

  coef[0] = a[0] - b[0];
  coef[1] =
      static_cast<float>((static_cast<double>(a[static_cast<size_t>(m)]) - b[static_cast<size_t>(m)] - coef[0]) / m);
  coef[2] = 0.0f;

  std::vector<double> r2(static_cast<size_t>(n));
  // Squared residuals of a coefficient set into r2; returns their sum.
  const auto residuals = [&](const std::array<float, 3> &c) {
    double sum = 0.0;
    for (int i = 0; i < n; ++i) {
      const double r =
          static_cast<double>(a[static_cast<size_t>(i)]) -
          (static_cast<double>(c[0]) + b[static_cast<size_t>(i)] + (static_cast<double>(i) * c[2] + c[1]) * i);
      r2[static_cast<size_t>(i)] = r * r;
      sum += r * r;
    }
    return sum;
  };

  double best = residuals(coef) / n;
  const double sigma = std::sqrt(best);
  double step[3] = {0.2 * sigma, 2.0 * sigma / m, 0.0};
  step[2] = 2.0 * step[1] / m;
  int gain[3] = {1, 1, 1};
  int k = 1;
  for (int it = 0; it <= 7000; ++it) {
    const double delta = gain[k] * step[k];
    std::array<float, 3> trial = coef;
    if (k == 1) {
      // Tilt about the middle, so that the offset does not move with it.
      trial[0] = static_cast<float>(coef[0] - delta * half);
      trial[1] = static_cast<float>(coef[1] + delta);
    } else if (k == 2) {
      // Bend about the middle: the profile changes by delta ((i - half)^2 - 0.41 half^2).
      trial[0] = static_cast<float>(coef[0] + delta * 0.59 * half * half);
      trial[1] = static_cast<float>(coef[1] - delta * m);
      trial[2] = static_cast<float>(coef[2] + delta);
    } else {
      trial[0] = static_cast<float>(coef[0] + delta);
    }
    const double rms = std::sqrt(residuals(trial) / n);
    const double limit = rms * (8500 - it) * 0.002;
    const double limit2 = limit * limit;
    double kept = 0.0;
    int keptCount = 0;
    for (double v : r2)
      if (v < limit2) {
        kept += v;
        ++keptCount;
      }
    const double score = keptCount >= 2 ? kept / keptCount : best + 1.0;
    if (score <= best) {
      best = score;
      coef = trial;
    } else if (gain[k] == 1) {
      gain[k] = -1;
    } else {
      step[k] *= 0.77;
      gain[k] = 1;
      k = (k + 1) % 3;
    }
  }
}

} // namespace quenlith
