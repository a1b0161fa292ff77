/*
 * Solves m x = b in place by Gauss-Jordan elimination with row swaps, leaving x in b and
 * destroying m.
 */
#include "core/LeastSquares.h"

#include <cmath>
#include <cstddef>
#include <utility>

namespace quenlith {

bool SolveLinearSystem(double *m, double *b, int n, double minPivot) {
  const auto at = [&](int r, int c) -> double & {
    return m[static_cast<std::size_t>(r) * static_cast<std::size_t>(n) + static_cast<std::size_t>(c)];
  };
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(at(r, c)) > std::fabs(at(pivot, c)))
        pivot = r;
    // Written negated so that a NaN pivot fails too; m and b stay partly reduced.
    if (!(std::fabs(at(pivot, c)) > minPivot))
      return false;
    if (pivot != c) {
      for (int k = 0; k < n; ++k)
        std::swap(at(c, k), at(pivot, k));
      std::swap(b[c], b[pivot]);
    }
    for (int r = 0; r < n; ++r) {
      if (r == c)
        continue;
      const double f = at(r, c) / at(c, c);
      if (f == 0)
        continue;
      // Row c is already zero left of column c.
      for (int k = c; k < n; ++k)
        at(r, k) -= f * at(c, k);
      b[r] -= f * b[c];
    }
  }
  // Only the diagonal still couples rows and unknowns.
  for (int c = 0; c < n; ++c)
    b[c] /= at(c, c);
  return true;
}

} // namespace quenlith
