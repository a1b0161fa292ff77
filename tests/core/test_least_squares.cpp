// The small dense solver and the damped least-squares loop the star measures and the
// registration's vouching share.
#include "core/LeastSquares.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;

namespace {

// A Gaussian bump q = (centre, log height, log width, level) at x, and its derivatives.
double Bump(const std::array<double, 4> &q, double x, std::array<double, 4> &j) {
  const double h = std::exp(q[1]), s = std::exp(q[2]), d = (x - q[0]) / s, e = std::exp(-0.5 * d * d);
  j = {h * e * d / s, h * e, h * e * d * d, 1.0};
  return q[3] + h * e;
}

struct TSamples {
  std::vector<double> X, V;
};

TSamples BumpSamples(const std::array<double, 4> &truth, double noise, unsigned seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> n(0.0, noise);
  TSamples s;
  std::array<double, 4> j{};
  for (double x = -12; x <= 12; x += 0.5) {
    s.X.push_back(x);
    s.V.push_back(Bump(truth, x, j) + (noise > 0 ? n(gen) : 0.0));
  }
  return s;
}

// Fits the bump to the samples from start under rules; rounds counts the normal equations built.
bool FitBump(const TSamples &s, const TDampedFitRules &rules, std::array<double, 4> &q, double &cost, int &rounds) {
  rounds = 0;
  const auto normal = [&](const std::array<double, 4> &t, std::array<double, 16> &a, std::array<double, 4> &g) {
    ++rounds;
    std::array<double, 4> j{};
    for (std::size_t i = 0; i < s.X.size(); ++i) {
      const double r = s.V[i] - Bump(t, s.X[i], j);
      for (std::size_t u = 0; u < 4; ++u) {
        g[u] += j[u] * r;
        for (std::size_t v = 0; v < 4; ++v)
          a[u * 4 + v] += j[u] * j[v];
      }
    }
  };
  const auto costOf = [&](const std::array<double, 4> &t) {
    std::array<double, 4> j{};
    double c = 0;
    for (std::size_t i = 0; i < s.X.size(); ++i) {
      const double r = s.V[i] - Bump(t, s.X[i], j);
      c += r * r;
    }
    return c;
  };
  const auto bound = [](std::array<double, 4> &t) { t[2] = std::clamp(t[2], std::log(0.2), std::log(20.0)); };
  const auto settled = [](const std::array<double, 4> &d, double, double) { return std::fabs(d[0]) < 1e-12; };
  return DampedLeastSquares(q, rules, normal, costOf, bound, settled, cost);
}

} // namespace

TEST(LeastSquares, SmallSystemsAreSolvedOrRefused) {
  struct Case {
    const char *name;
    int n;
    std::vector<double> m, b;
    double minPivot;
    bool solvable;
    std::vector<double> x;
  };
  const Case cases[] = {
      {"one by one", 1, {4}, {2}, 1e-300, true, {0.5}},
      {"a zero on the diagonal needs a row swap", 3, {0, 2, 1, 1, 0, 0, 0, 1, 3}, {5, 1, 10}, 1e-300, true, {1, 1, 3}},
      {"the largest pivot is not the first row", 2, {1, 1, 10, 1}, {3, 21}, 1e-300, true, {2, 1}},
      {"singular: a row twice another", 3, {1, 2, 3, 2, 4, 6, 1, 0, 1}, {1, 2, 3}, 1e-300, false, {}},
      {"a zero matrix", 2, {0, 0, 0, 0}, {1, 1}, 1e-300, false, {}},
      {"a tiny pivot is refused under the caller's floor", 2, {1e-13, 0, 0, 1}, {1, 1}, 1e-12, false, {}},
      {"the same pivot passes a lower floor", 2, {1e-13, 0, 0, 1}, {1, 1}, 1e-300, true, {1e13, 1}},
      {"no unknowns", 0, {}, {}, 1e-300, true, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> m = c.m, b = c.b;
    ASSERT_EQ(SolveLinearSystem(m.data(), b.data(), c.n, c.minPivot), c.solvable);
    for (std::size_t i = 0; i < c.x.size(); ++i)
      EXPECT_NEAR(b[i], c.x[i], 1e-12 * std::max(1.0, std::fabs(c.x[i])));
  }
}

// Random normal matrices of the sizes the fits and the vouching use (4, 5, 6, 10 unknowns),
// against OpenCV's LU solve.
TEST(LeastSquares, NormalEquationsAgreeWithOpenCv) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 gen(seed);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int size : {4, 5, 6, 10})
    for (int trial = 0; trial < 20; ++trial) {
      // J'J of 3 size rows of random slopes, columns scaled over six decades as a fit's are.
      cv::Mat jac(3 * size, size, CV_64F), rhs(size, 1, CV_64F);
      for (int r = 0; r < jac.rows; ++r)
        for (int c = 0; c < size; ++c)
          jac.at<double>(r, c) = n(gen) * std::pow(10.0, c % 7 - 3);
      const cv::Mat normal = jac.t() * jac;
      for (int r = 0; r < size; ++r)
        rhs.at<double>(r) = n(gen);
      cv::Mat expected;
      ASSERT_TRUE(cv::solve(normal, rhs, expected, cv::DECOMP_LU));
      std::vector<double> m(normal.begin<double>(), normal.end<double>()), b(rhs.begin<double>(), rhs.end<double>());
      ASSERT_TRUE(SolveLinearSystem(m.data(), b.data(), size));
      for (int r = 0; r < size; ++r)
        EXPECT_NEAR(b[static_cast<std::size_t>(r)], expected.at<double>(r), 1e-8 * std::fabs(expected.at<double>(r)))
            << "size " << size << ", unknown " << r;
    }
}

TEST(LeastSquares, DampedFitFindsTheBumpFromAFarStart) {
  const std::array<double, 4> truth = {1.3, std::log(500.0), std::log(2.1), 40};
  struct Case {
    const char *name;
    TDampedFitRules rules;
    double noise;
    double tolerance; // of the centre
  };
  const Case cases[] = {
      {"equal steps taken, no noise", {.Rounds = 60, .Attempts = 8, .AcceptEqual = true}, 0, 1e-9},
      {"strict steps, singular damped further",
       {.Rounds = 200, .Attempts = 12, .Relax = 3, .MinLambda = 1e-9, .Stiffen = 4, .SingularStiffen = 10},
       0,
       1e-9},
      {"noise of 5", {.Rounds = 60}, 5, 0.05},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const TSamples s = BumpSamples(truth, c.noise, 11);
    std::array<double, 4> q = {-1.0, std::log(200.0), std::log(4.0), 0};
    double cost = -1;
    int rounds = 0;
    ASSERT_TRUE(FitBump(s, c.rules, q, cost, rounds));
    EXPECT_NEAR(q[0], truth[0], c.tolerance);
    EXPECT_NEAR(std::exp(q[2]), std::exp(truth[2]), 40 * c.tolerance);
    EXPECT_LE(rounds, c.rules.Rounds);
    std::array<double, 4> j{};
    double atEnd = 0;
    for (std::size_t i = 0; i < s.X.size(); ++i)
      atEnd += (s.V[i] - Bump(q, s.X[i], j)) * (s.V[i] - Bump(q, s.X[i], j));
    EXPECT_EQ(cost, atEnd); // the cost handed back is the one at the final point
  }
}

// A level the model does not hold: its column of the normal matrix is zero, so no damped
// system can be solved. With SingularStiffen 0 the fit fails at once; else it stops where it
// started, its cost that of the start.
TEST(LeastSquares, AParameterTheModelDoesNotHoldIsSingular) {
  for (const double singular : {0.0, 10.0}) {
    SCOPED_TRACE(singular);
    const std::array<double, 2> start = {2.0, 7.0};
    std::array<double, 2> q = start;
    const auto normal = [](const std::array<double, 2> &t, std::array<double, 4> &a, std::array<double, 2> &g) {
      a[0] = 1;
      g[0] = 3 - t[0];
    };
    const auto costOf = [](const std::array<double, 2> &t) { return (3 - t[0]) * (3 - t[0]); };
    int calls = 0;
    const auto settled = [&](const std::array<double, 2> &, double, double) { return ++calls > 0; };
    double cost = -1;
    const bool ok = DampedLeastSquares(
        q, TDampedFitRules{.SingularStiffen = singular}, normal, costOf, [](std::array<double, 2> &) {}, settled, cost);
    EXPECT_EQ(ok, singular > 0);
    EXPECT_EQ(q, start);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(cost, 1.0);
  }
}
