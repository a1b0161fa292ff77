// Robust quadratic fit of the difference of two profiles.
#include "core/NoData.h"
#include "core/ProfileFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// Builds profiles from known polynomials, fits the difference of two of them and checks the
// coefficients or the curve they give. Quadratic makes the samples and Fit hands them to
// FitProfileDifference; a result holds the constant, linear and quadratic coefficient over the
// sample index, in that order. Cases that come out exactly are compared for equality, rounded or
// noisy ones within a tolerance.
std::vector<float> Quadratic(int n, double c0, double c1, double c2) {
  std::vector<float> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i)
    v[static_cast<size_t>(i)] = static_cast<float>(c0 + c1 * i + c2 * i * i);
  return v;
}

std::array<float, 3> Fit(const std::vector<float> &a, const std::vector<float> &b) {
  // The start value 9 appears in no expected result, so a call that returns without writing fails
  // the comparison.
  std::array<float, 3> coef = {9, 9, 9};
  // The length comes from a alone, so b must hold at least as many samples.
  FitProfileDifference(static_cast<int>(a.size()), a.data(), b.data(), coef);
  return coef;
}

TEST(ProfileFit, ExactCases) {
  struct Case {
    const char *name;
    std::vector<float> a, b;
    std::array<float, 3> expected;
  };
  std::vector<float> ramp = Quadratic(50, 100, 2, 0);
  std::vector<float> shifted = ramp;
  for (float &v : shifted)
    v += 5.0f;
  // Below three samples the result is zero even where the profiles differ, as with 3 against 1.
  const Case cases[] = {
      {"one sample", {3}, {1}, {0, 0, 0}},
      {"two samples", {3, 4}, {1, 1}, {0, 0, 0}},
      {"no samples", {}, {}, {0, 0, 0}},
      {"constant difference 5", shifted, ramp, {5, 0, 0}},
      {"identical profiles", ramp, ramp, {0, 0, 0}},
      // A straight difference is fitted exactly by the start values.
      {"linear difference", Quadratic(30, 7, 0.5, 0), Quadratic(30, 0, 0, 0), {7, 0.5f, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const auto coef = Fit(c.a, c.b);
    EXPECT_EQ(coef, c.expected);
  }
  std::array<float, 3> coef = {1, 2, 3};
  FitProfileDifference(5, nullptr, nullptr, coef);
  EXPECT_EQ(coef, (std::array<float, 3>{0, 0, 0}));
}

TEST(ProfileFit, FindsAQuadraticDifferenceAndLeavesTheInputAlone) {
  const int n = 200;
  const std::vector<float> b = Quadratic(n, 1000, -1, 0.001);
  std::vector<float> a = b;
  const std::vector<float> diff = Quadratic(n, 20, 0.3, -0.002);
  for (int i = 0; i < n; ++i)
    a[static_cast<size_t>(i)] += diff[static_cast<size_t>(i)];
  const std::vector<float> aCopy = a, bCopy = b;
  const auto coef = Fit(a, b);
  EXPECT_EQ(a, aCopy);
  EXPECT_EQ(b, bCopy);
  // The curve is compared instead of the coefficients, because small errors in them may cancel; at
  // sample 190 an error of 1e-6 in the quadratic one already weighs 0.036.
  for (int i = 0; i < n; i += 10) {
    const double fitted = coef[0] + coef[1] * i + coef[2] * static_cast<double>(i) * i;
    EXPECT_NEAR(fitted, diff[static_cast<size_t>(i)], 0.05) << i;
  }
}

TEST(ProfileFit, SpikesAreIgnored) {
  // Three spiked samples of 2000 hold so small a share of the squared residuals that
  // they lie beyond the limit from the first trial on.
  const int n = 2000;
  std::mt19937 rng(4);
  std::normal_distribution<float> noise(0.0f, 0.5f);
  const std::vector<float> b(static_cast<size_t>(n), 0.0f);
  std::vector<float> clean = Quadratic(n, 10, 0.05, -0.00002);
  for (float &v : clean)
    v += noise(rng);
  // Copied after the noise was added, so the two inputs differ just at samples 1400 to 1402.
  std::vector<float> starred = clean;
  for (int i = 1400; i < 1403; ++i)
    starred[static_cast<size_t>(i)] += 500.0f; // a star
  const auto withStar = Fit(starred, b);
  const auto without = Fit(clean, b);
  for (int i = 0; i < n; i += 50) {
    const double f1 = withStar[0] + withStar[1] * i + withStar[2] * static_cast<double>(i) * i;
    const double f2 = without[0] + without[1] * i + without[2] * static_cast<double>(i) * i;
    const double truth = 10 + 0.05 * i - 0.00002 * i * i;
    // An ordinary least squares fit would rise by about 1.4 near the spikes, far beyond this
    // limit.
    EXPECT_NEAR(f1, f2, 0.3) << i;
    EXPECT_NEAR(f1, truth, 0.5) << i;
  }
}

TEST(ProfileFit, MissingSamplesAreFilledFromTheirNeighbours) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char *name;
    std::vector<float> a;
    std::vector<float> filled; // what the fit must see
  };
  // A filled value serves as the left neighbour of the next gap: between 2 and 10 the first gap
  // becomes (2 + 10) / 2 = 6 and the second (6 + 10) / 2 = 8. At either end the one neighbour is
  // copied.
  const Case cases[] = {
      {"one gap between two valid samples", {1, 2, NoData, 6, 7, 8}, {1, 2, 4, 6, 7, 8}},
      {"missing first sample", {NoData, 3, 4, 5, 6, 7}, {3, 3, 4, 5, 6, 7}},
      {"a run of gaps fills forward", {2, NoData, nan, 10, 11, 12}, {2, 6, 8, 10, 11, 12}},
      {"missing last sample", {1, 2, 3, 4, 5, NoData}, {1, 2, 3, 4, 5, 5}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> zero(c.a.size(), 0.0f);
    EXPECT_EQ(Fit(c.a, zero), Fit(c.filled, zero));
    // B is filled the same way.
    EXPECT_EQ(Fit(zero, c.a), Fit(zero, c.filled));
  }
  // Nothing valid: no fill, no crash, a finite or NaN result but never a read outside.
  const std::vector<float> none(10, NoData);
  Fit(none, std::vector<float>(10, 0.0f));
}

} // namespace
