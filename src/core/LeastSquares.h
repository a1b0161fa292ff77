#pragma once
// Small dense least squares: the linear solve the normal equations of a few parameters need,
// and the damped (Levenberg-Marquardt) loop of a non-linear fit built on it. Both are plain
// arithmetic on the caller's numbers: re-entrant, no allocation beyond the caller's arrays.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

namespace quenlith {

// Solves the n x n system m x = b (m row by row, n * n values; both are changed, x is left in
// b) by Gauss-Jordan elimination with partial pivoting. False, m and b spoilt, when a pivot is
// not larger than minPivot in magnitude (the system is singular, or as good as singular for
// the caller); the solution is not checked for overflow.
bool SolveLinearSystem(double *m, double *b, int n, double minPivot = 1e-300);

// How a damped fit moves: the normal matrix's diagonal is multiplied by 1 + lambda; a step that
// lowers the cost (or keeps it, with AcceptEqual) is taken and lambda divided by Relax (not
// below MinLambda), one that does not is refused and lambda multiplied by Stiffen. A damped
// system that cannot be solved (or gives a step that is not finite) ends the fit as failed
// when SingularStiffen is 0, else lambda is multiplied by it and the next attempt made.
struct TDampedFitRules {
  int Rounds = 30;  // times the normal equations are built at most
  int Attempts = 8; // damped steps tried per round; none taken ends the fit
  double StartLambda = 1e-3;
  double Relax = 10;
  double MinLambda = 1e-7;
  double Stiffen = 10;
  double SingularStiffen = 0;
  bool AcceptEqual = false;
};

// Fits the N parameters q by damped Gauss-Newton steps under rules. The caller gives:
//   normal(q, a, g): the normal matrix a = J'J (N x N, row by row) and g = J'r of the
//     residuals r = data - model at q (both arrive zeroed);
//   cost(q): the sum of squared residuals;
//   bound(t): keeps a trial point inside the parameters' range (changes t in place);
//   converged(d, gain, cost): after a step d was taken that lowered the cost by gain to cost,
//     whether the fit has settled.
// cost receives the cost at the final q. True when that cost is finite; false on a singular
// system under SingularStiffen 0 (q then holds the last point taken).
template <std::size_t N, class Normal, class Cost, class Bound, class Converged>
bool DampedLeastSquares(std::array<double, N> &q, const TDampedFitRules &rules, Normal &&normal, Cost &&costOf,
                        Bound &&bound, Converged &&converged, double &cost) {
  double lambda = rules.StartLambda;
  cost = costOf(q);
  for (int round = 0; round < rules.Rounds; ++round) {
    std::array<double, N * N> a{};
    std::array<double, N> g{};
    normal(q, a, g);
    bool stepped = false;
    for (int attempt = 0; attempt < rules.Attempts && !stepped; ++attempt) {
      std::array<double, N *N> m = a;
      std::array<double, N> d = g;
      for (std::size_t k = 0; k < N; ++k)
        m[k * N + k] *= 1 + lambda;
      bool solved = SolveLinearSystem(m.data(), d.data(), static_cast<int>(N));
      for (std::size_t k = 0; k < N && solved; ++k)
        solved = std::isfinite(d[k]);
      if (!solved) {
        if (!(rules.SingularStiffen > 0))
          return false;
        lambda *= rules.SingularStiffen;
        continue;
      }
      std::array<double, N> t;
      for (std::size_t k = 0; k < N; ++k)
        t[k] = q[k] + d[k];
      bound(t);
      const double c = costOf(t);
      if (std::isfinite(c) && (rules.AcceptEqual ? c <= cost : c < cost)) {
        q = t;
        stepped = true;
        lambda = std::max(lambda / rules.Relax, rules.MinLambda);
        const double gain = cost - c;
        cost = c;
        if (converged(d, gain, cost))
          return true;
      } else {
        lambda *= rules.Stiffen;
      }
    }
    if (!stepped)
      break;
  }
  return std::isfinite(cost);
}

} // namespace quenlith
