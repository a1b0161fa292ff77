// The judgement of a later light's registration; see RegistrationVouch.h.
#include "batch/RegistrationVouch.h"

#include "core/Language.h"
#include "core/LeastSquares.h"
#include "core/NumberText.h"
#include "core/RowOps.h"
#include "measure/RegistrationTransforms.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <tuple>
#include <type_traits>

namespace quenlith {

double FieldAllowance(TMarkRoad road, double distanceFromMark) {
  const double growth = road == TMarkRoad::OneMark    ? FieldTurnOneMark
                        : road == TMarkRoad::TwoMarks ? FieldStrainTwoMarks
                                                  : FieldStrainMultipoint;
  const double d = std::isfinite(distanceFromMark) ? std::max(0.0, distanceFromMark) : 0.0;
  return std::min(FieldWindowLimit, FieldSearchRadius + growth * d);
}

int FieldGridRows(int width, int height) {
  if (width < 1 || height < 1)
    return 2;
  return std::max(2, static_cast<int>(std::lround(FieldGridColumns * static_cast<double>(height) / width)));
}


namespace {

// A field star's residual as two rows of a field's basis (x and y).
struct TMissRows {
  std::vector<double> X, Y;
};

// The field of a registration's residuals over the frame (one and two marks), in coordinates
// z = u + i v of about -1 .. 1 about the frame's centre: a shift, an affine map (a turn, a
// scale, a strain) and what optics fixed to the camera add when the sky moves across them.
// A radial distortion D(z) = k |z|^2 z seen after the field moved by d and turned by a
// little leaves D(z + d) - D(z) = k (2 |z|^2 d + z^2 conj(d)) + terms linear in z, turned
// by the same little: so |z|^2 a + z^2 b with complex a and b (an optical centre off the
// frame's centre only adds linear terms). Ten coefficients: the shift (0, 1), x along u and
// v (2, 3), y along u and v (4, 5), a (6, 7) and b (8, 9).
constexpr std::size_t FieldTerms = 10, AffineTerms = 6;
void OpticsRows(double u, double v, TMissRows &rows) {
  const double r2 = u * u + v * v, zr = u * u - v * v, zi = 2 * u * v;
  // |z|^2 a: (r2 ar, r2 ai); z^2 b: (zr br - zi bi, zi br + zr bi).
  rows.X = {1, 0, u, v, 0, 0, r2, 0, zr, -zi};
  rows.Y = {0, 1, 0, 0, u, v, 0, r2, zi, zr};
}

// A radial distortion k |w|^2 w about any centre (w = z - o), seen after the sky moved by d
// and turned by a little, leaves 2 k |w|^2 d + k w^2 conj(d) beside terms linear in z: the
// camera's field with b = conj(a) / 2 (the turn takes b round by twice its angle, a few
// hundredths of it for a degree and a half: the camera's field takes that where the stars
// show it). Two terms for a's real and imaginary parts in place of a and b.
constexpr std::size_t RadialTerms = 8;
TMissRows RadialRows(const TMissRows &camera) {
  TMissRows r;
  r.X.assign(camera.X.begin(), camera.X.begin() + AffineTerms);
  r.Y.assign(camera.Y.begin(), camera.Y.begin() + AffineTerms);
  r.X.push_back(camera.X[6] + camera.X[8] / 2);
  r.X.push_back(camera.X[7] - camera.X[9] / 2);
  r.Y.push_back(camera.Y[6] + camera.Y[8] / 2);
  r.Y.push_back(camera.Y[7] - camera.Y[9] / 2);
  return r;
}

// Least squares of the residuals (rx, ry) at (u, v) over the chosen samples by the first
// terms of the field; false when the samples do not fix them.
bool FitField(const std::vector<double> &u, const std::vector<double> &v, const std::vector<double> &rx,
              const std::vector<double> &ry, const std::vector<char> &use, std::size_t terms, double *c) {
  std::vector<double> a(terms * terms, 0.0), b(terms, 0.0);
  TMissRows f;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (!use[i])
      continue;
    OpticsRows(u[i], v[i], f);
    for (std::size_t r = 0; r < terms; ++r) {
      b[r] += f.X[r] * rx[i] + f.Y[r] * ry[i];
      for (std::size_t k = 0; k < terms; ++k)
        a[r * terms + k] += f.X[r] * f.X[k] + f.Y[r] * f.Y[k];
    }
  }
  if (!SolveSmall(a, b, static_cast<int>(terms)))
    return false;
  for (std::size_t r = 0; r < terms; ++r)
    if (!std::isfinite(b[r]))
      return false;
  std::copy(b.begin(), b.end(), c);
  std::fill(c + terms, c + FieldTerms, 0.0);
  return true;
}

// The largest residual of a field over the frame's central FieldMissArea (each way, a grid
// of places), fitted again to the present stars without the ones astray of it: a star is
// present within FieldInlierLimit of the field, which a star a hot pixel or a ray moved by a
// pixel still is, and a field with ten terms bends towards it where it stands alone (a
// corner). Such a star is set aside, the farthest first, while it departs from the field by
// more than DepartureOutlier times the stars' median departure (at least
// DepartureOutlierFloor) and enough stars are left for the field's terms.
constexpr double DepartureOutlier = 4.0;
constexpr double DepartureOutlierFloor = 0.25;
constexpr int DepartureSteps = 9;
double FieldDeparture(const TFieldVerdict &judged, const std::vector<double> &u, const std::vector<double> &v,
                      const std::vector<double> &rx, const std::vector<double> &ry, std::vector<char> use, int width,
                      int height) {
  TFieldVerdict f = judged;
  const auto residual = [&](double x, double y) {
    const TPointF r = FieldResidualAt(f, {static_cast<float>(x), static_cast<float>(y)});
    return std::hypot(static_cast<double>(r.X), static_cast<double>(r.Y));
  };
  const auto miss = [&](std::size_t i) {
    const TPointF r = FieldResidualAt(f, {static_cast<float>(f.Cx + u[i] * f.Scale), static_cast<float>(f.Cy + v[i] * f.Scale)});
    return std::hypot(rx[i] - r.X, ry[i] - r.Y);
  };
  std::size_t left = static_cast<std::size_t>(std::count(use.begin(), use.end(), char(1)));
  while (left > static_cast<std::size_t>(FieldModelMinStars)) {
    std::vector<double> misses;
    std::size_t worst = 0;
    double worstMiss = -1;
    for (std::size_t i = 0; i < u.size(); ++i)
      if (use[i]) {
        misses.push_back(miss(i));
        if (misses.back() > worstMiss) {
          worstMiss = misses.back();
          worst = i;
        }
      }
    if (!(worstMiss > std::max(DepartureOutlierFloor, DepartureOutlier * MedianOf(misses, 0))))
      break;
    use[worst] = 0;
    --left;
    const std::size_t terms = left >= static_cast<std::size_t>(FieldOpticsMinStars) ? FieldTerms : AffineTerms;
    double field[FieldTerms];
    if (FitField(u, v, rx, ry, use, terms, field) ||
        (terms == FieldTerms && FitField(u, v, rx, ry, use, AffineTerms, field)))
      std::copy(std::begin(field), std::end(field), f.Field);
    else
      break;
  }
  const double margin = (1 - FieldMissArea) / 2;
  double departure = 0;
  for (int gy = 0; gy < DepartureSteps; ++gy)
    for (int gx = 0; gx < DepartureSteps; ++gx)
      departure = std::max(departure, residual((width - 1) * (margin + FieldMissArea * gx / (DepartureSteps - 1.0)),
                                               (height - 1) * (margin + FieldMissArea * gy / (DepartureSteps - 1.0))));
  return departure;
}

// The similarity through the chosen stars' residuals about their centroid (TFieldVerdict's
// Turn terms), and the same as the field's affine terms; false when the stars coincide.
constexpr int SimilarityTerms = 4;
bool FitTurn(const std::vector<double> &u, const std::vector<double> &v, const std::vector<double> &rx,
             const std::vector<double> &ry, const std::vector<char> &use, TFieldVerdict &f) {
  double n = 0, zu = 0, zv = 0, mx = 0, my = 0;
  for (std::size_t i = 0; i < u.size(); ++i)
    if (use[i]) {
      n += 1;
      zu += u[i];
      zv += v[i];
      mx += rx[i];
      my += ry[i];
    }
  if (n < 2)
    return false;
  zu /= n;
  zv /= n;
  double spread = 0, br = 0, bi = 0;
  for (std::size_t i = 0; i < u.size(); ++i)
    if (use[i]) {
      const double wu = u[i] - zu, wv = v[i] - zv;
      spread += wu * wu + wv * wv;
      br += wu * rx[i] + wv * ry[i]; // conj(w) r
      bi += wu * ry[i] - wv * rx[i];
    }
  if (!(spread > 1e-12) || !std::isfinite(spread + br + bi + mx + my))
    return false;
  f.TurnStars = static_cast<int>(n);
  f.TurnU = zu;
  f.TurnV = zv;
  f.TurnSpread = spread;
  f.Turn[0] = mx / n;
  f.Turn[1] = my / n;
  f.Turn[2] = br / spread;
  f.Turn[3] = bi / spread;
  // residual = T0 + T2 (u - zu) - T3 (v - zv), T1 + T3 (u - zu) + T2 (v - zv).
  std::fill(std::begin(f.Field), std::end(f.Field), 0.0);
  f.Field[0] = f.Turn[0] - f.Turn[2] * zu + f.Turn[3] * zv;
  f.Field[1] = f.Turn[1] - f.Turn[3] * zu - f.Turn[2] * zv;
  f.Field[2] = f.Turn[2];
  f.Field[3] = -f.Turn[3];
  f.Field[4] = f.Turn[3];
  f.Field[5] = f.Turn[2];
  return true;
}

} // namespace

bool SolveSmall(std::vector<double> &m, std::vector<double> &b, int n) {
  if (n < 0 || m.size() < static_cast<std::size_t>(n) * static_cast<std::size_t>(n) ||
      b.size() < static_cast<std::size_t>(n))
    return false;
  return SolveLinearSystem(m.data(), b.data(), n, 1e-12);
}

double MedianOf(std::vector<double> v, double empty) {
  if (v.empty())
    return empty;
  std::sort(v.begin(), v.end());
  const std::size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : 0.5 * (v[h - 1] + v[h]);
}

TFieldVerdict JudgeField(const std::vector<TFieldSample> &samples, int width, int height) {
  TFieldVerdict f;
  f.Cx = width / 2.0;
  f.Cy = height / 2.0;
  f.Scale = std::max(1.0, 0.5 * std::hypot(static_cast<double>(width), static_cast<double>(height)));
  // The seen stars and, among them, the ones found high enough in their windows.
  std::vector<double> u, v, rx, ry;
  for (const TFieldSample &s : samples) {
    if (!s.Measured || !(s.Expected >= FieldSeenNoise * s.Star.Noise))
      continue;
    ++f.Seen;
    if (!s.Star.Found || !(s.Star.Height >= FieldPresentShare * s.Expected) ||
        !(s.Star.Height >= FieldPresentNoise * s.Star.Noise))
      continue;
    const double dx = static_cast<double>(s.Star.X) - s.Predicted.X, dy = static_cast<double>(s.Star.Y) - s.Predicted.Y;
    if (!std::isfinite(dx) || !std::isfinite(dy))
      continue;
    u.push_back((s.Reference.X - f.Cx) / f.Scale);
    v.push_back((s.Reference.Y - f.Cy) / f.Scale);
    rx.push_back(dx);
    ry.push_back(dy);
  }
  std::vector<char> use(u.size(), 1);
  std::size_t left = u.size();
  const auto miss = [&](std::size_t i) {
    const TPointF r = FieldResidualAt(f, {static_cast<float>(f.Cx + u[i] * f.Scale), static_cast<float>(f.Cy + v[i] * f.Scale)});
    return std::hypot(rx[i] - r.X, ry[i] - r.Y);
  };
  // The farthest star leaves the fit until all that are left lie on it: the camera's field
  // where enough stars carry it, an affine one where fewer, a similarity where fewer still
  // (a shift leaves a turned field's stars apart by the turn times their distance), else a
  // shift.
  while (left > 0) {
    f.Terms = left >= static_cast<std::size_t>(FieldOpticsMinStars) ? static_cast<int>(FieldTerms)
              : left >= static_cast<std::size_t>(FieldModelMinStars) ? static_cast<int>(AffineTerms)
              : left >= static_cast<std::size_t>(FieldTurnMinStars)  ? SimilarityTerms
                                                                       : 0;
    if (f.Terms == SimilarityTerms && !FitTurn(u, v, rx, ry, use, f))
      f.Terms = 0;
    if (f.Terms > SimilarityTerms && !FitField(u, v, rx, ry, use, static_cast<std::size_t>(f.Terms), f.Field))
      f.Terms = f.Terms == static_cast<int>(FieldTerms) &&
                        FitField(u, v, rx, ry, use, AffineTerms, f.Field)
                    ? static_cast<int>(AffineTerms)
                    : 0;
    if (f.Terms == 0) {
      std::vector<double> xs, ys;
      for (std::size_t i = 0; i < u.size(); ++i)
        if (use[i]) {
          xs.push_back(rx[i]);
          ys.push_back(ry[i]);
        }
      std::fill(std::begin(f.Field), std::end(f.Field), 0.0);
      f.TurnStars = 0;
      f.Field[0] = MedianOf(xs, 0);
      f.Field[1] = MedianOf(ys, 0);
    }
    f.Modelled = f.Terms > SimilarityTerms;
    std::size_t worst = 0;
    double worstMiss = -1;
    for (std::size_t i = 0; i < u.size(); ++i)
      if (use[i] && miss(i) > worstMiss) {
        worstMiss = miss(i);
        worst = i;
      }
    if (worstMiss <= FieldInlierLimit)
      break;
    if (f.Terms == SimilarityTerms) {
      // Few stars: one far astray (a hit on it, a faint star's brightest pixel, a trail across
      // it) pulls the similarity through all of them onto the others; the one left out is the
      // one without which the others lie closest to their own field (their similarity, or
      // where only two are left their mean shift).
      double best = std::numeric_limits<double>::infinity();
      for (std::size_t k = 0; k < u.size(); ++k) {
        if (!use[k])
          continue;
        std::vector<char> others = use;
        others[k] = 0;
        TFieldVerdict g = f;
        if (left > static_cast<std::size_t>(FieldTurnMinStars)) {
          if (!FitTurn(u, v, rx, ry, others, g))
            continue;
        } else {
          std::fill(std::begin(g.Field), std::end(g.Field), 0.0);
          g.Terms = 0;
          g.TurnStars = 0;
          double sx = 0, sy = 0, n = 0;
          for (std::size_t i = 0; i < u.size(); ++i)
            if (others[i]) {
              sx += rx[i];
              sy += ry[i];
              ++n;
            }
          g.Field[0] = sx / n;
          g.Field[1] = sy / n;
        }
        double spread = 0;
        for (std::size_t i = 0; i < u.size(); ++i)
          if (others[i]) {
            const TPointF r = FieldResidualAt(
                g, {static_cast<float>(f.Cx + u[i] * f.Scale), static_cast<float>(f.Cy + v[i] * f.Scale)});
            spread = std::max(spread, std::hypot(rx[i] - r.X, ry[i] - r.Y));
          }
        if (spread < best) {
          best = spread;
          worst = k;
        }
      }
    }
    use[worst] = 0;
    --left;
  }
  f.Present = static_cast<int>(left);
  if (f.Terms == 0 && left >= 2)
    FitTurn(u, v, rx, ry, use, f); // (for the marks only: two stars fix it, nothing checks it)
  f.Judged = f.Seen >= FieldCheckMinStars;
  f.Follows = FieldStarsPresent(f.Seen, f.Present);
  if (f.Modelled)
    f.Departure = FieldDeparture(f, u, v, rx, ry, use, width, height);
  return f;
}

TPointF FieldResidualAt(const TFieldVerdict &f, TPointF reference) {
  TMissRows rows;
  OpticsRows((reference.X - f.Cx) / f.Scale, (reference.Y - f.Cy) / f.Scale, rows);
  double x = 0, y = 0;
  for (std::size_t k = 0; k < FieldTerms; ++k) {
    x += rows.X[k] * f.Field[k];
    y += rows.Y[k] * f.Field[k];
  }
  return {static_cast<float>(x), static_cast<float>(y)};
}

TPointF MarkResidualAt(const TFieldVerdict &f, TPointF reference) {
  if (f.Modelled || f.TurnStars < 2 || !(f.TurnSpread > 0))
    return FieldResidualAt(f, reference);
  const double wu = (reference.X - f.Cx) / f.Scale - f.TurnU, wv = (reference.Y - f.Cy) / f.Scale - f.TurnV;
  const double reach2 = 1.0 / f.TurnStars + (wu * wu + wv * wv) / f.TurnSpread;
  const TPointF shift{static_cast<float>(f.Turn[0]), static_cast<float>(f.Turn[1])}; // their mean shift
  const TPointF turned{static_cast<float>(f.Turn[0] + f.Turn[2] * wu - f.Turn[3] * wv),
                       static_cast<float>(f.Turn[1] + f.Turn[3] * wu + f.Turn[2] * wv)};
  // Two stars fix a similarity and nothing checks it (a distortion between them passes for a
  // scale and is carried outwards), and far beyond its stars it carries their errors outwards
  // many times: there the mark is off only where neither their shift nor their turn puts it
  // in place.
  if ((f.TurnStars == 2 || !(reach2 <= TurningReach * TurningReach)) &&
      std::hypot(shift.X, shift.Y) < std::hypot(turned.X, turned.Y))
    return shift;
  return turned;
}

double RegistrationError(TMarkRoad road, const std::vector<TPointF> &points, const std::vector<double> &errors, int width,
                         int height) {
  const std::size_t n = std::min(points.size(), errors.size());
  if (n == 0)
    return 0;
  const auto error = [&](std::size_t i) { return std::isfinite(errors[i]) ? std::max(0.0, errors[i]) : 1e9; };
  if (road == TMarkRoad::OneMark || n == 1)
    return error(0);
  // Mean of the variance over a grid of the frame's points.
  constexpr int Steps = 9;
  double sum = 0;
  int count = 0;
  // Multipoint: T(p) = sum of w_i(p) times the image points, w_i = 1/n + conj(u_i) (p - c) / S
  // for the least-squares similarity (u_i the reference points about their centroid c,
  // S = sum |u_i|^2); two marks are the same with n = 2, exactly through both points.
  double cx = 0, cy = 0;
  for (std::size_t i = 0; i < n; ++i) {
    cx += points[i].X;
    cy += points[i].Y;
  }
  cx /= static_cast<double>(n);
  cy /= static_cast<double>(n);
  double spread = 0;
  for (std::size_t i = 0; i < n; ++i)
    spread += std::pow(points[i].X - cx, 2) + std::pow(points[i].Y - cy, 2);
  if (!(spread > 1e-6)) {
    double worst = 0;
    for (std::size_t i = 0; i < n; ++i)
      worst = std::max(worst, error(i));
    return worst; // coincident points: no turn can be told, the shift averages nothing
  }
  // The similarity's weight of point j at q: w_j(q) = 1/n + conj(u_j) (q - c) / S.
  const auto similarity = [&](std::size_t j, double qx, double qy, double &re, double &im) {
    const double ux = points[j].X - cx, uy = points[j].Y - cy;
    re = 1.0 / static_cast<double>(n) + (ux * qx + uy * qy) / spread;
    im = (ux * qy - uy * qx) / spread;
  };
  const bool grid = road == TMarkRoad::Multipoint && n > 2;
  std::vector<double> g(n);
  for (int gy = 0; gy < Steps; ++gy)
    for (int gx = 0; gx < Steps; ++gx) {
      const double px = (width - 1) * gx / (Steps - 1.0) - cx, py = (height - 1) * gy / (Steps - 1.0) - cy;
      // Multipoint's warp grid adds the points' misses of the similarity, weighted by the
      // inverse squared distance (g_i, summing to 1): T(p) = S(p) + sum g_i (B_i - S(A_i)).
      // Its weight of B_j is w_j(p) + g_j - sum_i g_i w_j(A_i): near a point its own error
      // counts whole, between the points the similarity's average.
      double total = 0;
      for (std::size_t i = 0; i < n && grid; ++i) {
        g[i] = 1 / std::max(1e-6, std::pow(px - (points[i].X - cx), 2) + std::pow(py - (points[i].Y - cy), 2));
        total += g[i];
      }
      double variance = 0;
      for (std::size_t j = 0; j < n; ++j) {
        double re = 0, im = 0;
        similarity(j, px, py, re, im);
        if (grid) {
          re += g[j] / total;
          for (std::size_t i = 0; i < n; ++i) {
            double ir = 0, ii = 0;
            similarity(j, points[i].X - cx, points[i].Y - cy, ir, ii);
            re -= g[i] / total * ir;
            im -= g[i] / total * ii;
          }
        }
        variance += (re * re + im * im) * error(j) * error(j);
      }
      sum += variance;
      ++count;
    }
  return std::sqrt(sum / count);
}

int PointOffBeside(TMarkRoad road, const std::vector<double> &errors) {
  // One faint point among bright ones (a marked star 20x the noise: 0.077-0.085 px against
  // 0.002 px of the others) averages to 0.046-0.050 px over the frame, so that the frame's
  // judgement passed or failed such lights by the found star's noise alone, while the light
  // beside that point lay 0.086-0.150 px off, about 0.1 px as the point's own error says
  // (0.11 px as a distance, the root mean square). Which of those lights miss a tenth of a
  // pixel the errors cannot tell: they are kept, with a line saying so.
  if (road != TMarkRoad::Multipoint || errors.size() < 3)
    return 0;
  int point = 0;
  double worst = PlacementLimit / PlacementMargin;
  for (std::size_t i = 0; i < errors.size(); ++i)
    if (std::isfinite(errors[i]) && errors[i] > worst) {
      worst = errors[i];
      point = static_cast<int>(i) + 1;
    }
  return point;
}

namespace {

// Weighted least squares of the stars' residuals on their rows: the coefficients, the
// inverse normal matrix, the squared normalised residual of each star and its weight.
// ridge is added to the normal matrix's diagonal (a prior that a coefficient is about 0
// within 1 / sqrt(ridge) pixels). False when the basis is not fixed.
struct TMissFit {
  std::vector<double> B;       // coefficients
  std::vector<double> Inverse; // p x p, row by row
  std::vector<double> Chi2;    // per star, NaN when set aside
  std::vector<double> Deleted; // per star, its squared residual against the fit without it
  // Per star, the share of its own residual the fit takes; for a star set aside, the variance
  // of the fit at its place in units of its own (how far the fit there is to be trusted).
  std::vector<double> Leverage;
};
bool FitMiss(const std::vector<TMissRows> &rows, const std::vector<TMissStar> &stars, const std::vector<double> &weights,
             const std::vector<char> &kept, double ridge, TMissFit &fit) {
  const std::size_t p = rows.empty() ? 0 : rows[0].X.size();
  std::vector<double> a(p * p, 0.0), inv(p * p, 0.0), b(p, 0.0);
  for (std::size_t k = 0; k < p; ++k)
    a[k * p + k] = ridge;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    if (!kept[i])
      continue;
    const std::vector<double> &fx = rows[i].X, &fy = rows[i].Y;
    for (std::size_t r = 0; r < p; ++r) {
      b[r] += weights[i] * (fx[r] * stars[i].Dx + fy[r] * stars[i].Dy);
      for (std::size_t c = 0; c < p; ++c)
        a[r * p + c] += weights[i] * (fx[r] * fx[c] + fy[r] * fy[c]);
    }
  }
  // The inverse column by column (it gives the coefficients and each star's leverage).
  for (std::size_t k = 0; k < p; ++k) {
    std::vector<double> copy = a, column(p, 0.0);
    column[k] = 1;
    if (!SolveSmall(copy, column, static_cast<int>(p)))
      return false;
    for (std::size_t r = 0; r < p; ++r)
      inv[r * p + k] = column[r];
  }
  fit.B.assign(p, 0.0);
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t c = 0; c < p; ++c)
      fit.B[r] += inv[r * p + c] * b[c];
  fit.Inverse = std::move(inv);
  fit.Chi2.assign(stars.size(), std::nan(""));
  fit.Deleted.assign(stars.size(), std::nan(""));
  fit.Leverage.assign(stars.size(), std::nan(""));
  const auto quadratic = [&](const std::vector<double> &f) {
    double sum = 0;
    for (std::size_t r = 0; r < p; ++r)
      for (std::size_t c = 0; c < p; ++c)
        sum += f[r] * fit.Inverse[r * p + c] * f[c];
    return sum;
  };
  for (std::size_t i = 0; i < stars.size(); ++i) {
    // A star the fit leans on alone (its leverage near 1) is judged by what the others say.
    const double leverage = 0.5 * weights[i] * (quadratic(rows[i].X) + quadratic(rows[i].Y));
    if (!kept[i]) {
      if (weights[i] > 0)
        fit.Leverage[i] = leverage;
      continue;
    }
    double mx = 0, my = 0;
    for (std::size_t r = 0; r < p; ++r) {
      mx += rows[i].X[r] * fit.B[r];
      my += rows[i].Y[r] * fit.B[r];
    }
    fit.Chi2[i] = weights[i] * (std::pow(stars[i].Dx - mx, 2) + std::pow(stars[i].Dy - my, 2));
    fit.Deleted[i] = fit.Chi2[i] / std::pow(std::max(1 - leverage, 0.05), 2);
    fit.Leverage[i] = leverage;
  }
  return true;
}

// A fit's field at a place (its rows f).
void FieldAt(const TMissRows &f, const TMissFit &fit, std::size_t p, double &mx, double &my) {
  mx = 0;
  my = 0;
  for (std::size_t r = 0; r < p; ++r) {
    mx += f.X[r] * fit.B[r];
    my += f.Y[r] * fit.B[r];
  }
}
// The variance of a fit's field at a place (its rows f) along (ex, ey), before its scatter.
double VarianceAlong(const TMissRows &f, const TMissFit &fit, std::size_t p, double ex, double ey) {
  double sum2 = 0;
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t c = 0; c < p; ++c)
      sum2 += (ex * f.X[r] + ey * f.Y[r]) * fit.Inverse[r * p + c] * (ex * f.X[c] + ey * f.Y[c]);
  return sum2;
}

// A fit's miss at a place (its rows f): (mx, my), its length m, and its expected error from
// the variance along the miss (both axes' where there is none), grown by scale2; less: what
// the stacking's own warp already moves the place by (multipoint on a few stars).
void MissAt(const TMissRows &f, const TMissFit &fit, std::size_t p, double scale2, double &mx, double &my, double &m,
            double &error, TPointF less = {0, 0}) {
  FieldAt(f, fit, p, mx, my);
  mx -= less.X;
  my -= less.Y;
  m = std::hypot(mx, my);
  const auto along = [&](double ex, double ey) { return VarianceAlong(f, fit, p, ex, ey); };
  const double variance = m > 0 ? along(mx / m, my / m) : 0.5 * (along(1, 0) + along(0, 1));
  error = std::sqrt(std::max(0.0, variance * scale2));
}

// One of the fields the residuals of one and two marks may follow (the plain field, a radial
// distortion's, the camera's: its first Terms of the camera's rows, RadialRows for the
// radial one), its errors grown by Scale2, and its weight among them.
struct TFieldModel {
  TMissFit Fit;
  std::size_t Terms = 0;
  double Scale2 = 1;
  double Weight = 1;
};

// The fields' miss at a place (the camera's rows there), each field by its weight, and its
// expected error along it: each field's own and how far the fields lie apart there.
void AveragedMissAt(const TMissRows &camera, const std::vector<TFieldModel> &models, double &mx, double &my, double &m,
                    double &error, double &across) {
  std::vector<TMissRows> rows;
  std::vector<double> each;
  mx = 0;
  my = 0;
  for (const TFieldModel &model : models) {
    TMissRows f = model.Terms == RadialTerms ? RadialRows(camera) : camera;
    f.X.resize(model.Terms);
    f.Y.resize(model.Terms);
    double fx = 0, fy = 0;
    FieldAt(f, model.Fit, model.Terms, fx, fy);
    mx += model.Weight * fx;
    my += model.Weight * fy;
    each.push_back(fx);
    each.push_back(fy);
    rows.push_back(std::move(f));
  }
  m = std::hypot(mx, my);
  const auto along = [&](double ex, double ey) {
    double variance = 0;
    for (std::size_t k = 0; k < models.size(); ++k) {
      const TFieldModel &model = models[k];
      const double apart = (each[2 * k] - mx) * ex + (each[2 * k + 1] - my) * ey;
      variance += model.Weight * (VarianceAlong(rows[k], model.Fit, model.Terms, ex, ey) * model.Scale2 + apart * apart);
    }
    return variance;
  };
  const double variance = m > 0 ? along(mx / m, my / m) : 0.5 * (along(1, 0) + along(0, 1));
  error = std::sqrt(std::max(0.0, variance));
  across = m > 0 ? std::max(0.0, along(-my / m, mx / m)) : variance;
}

} // namespace

std::vector<double> WarpShares(const std::vector<TPointF> &points, TPointF at) {
  const std::size_t n = points.size();
  std::vector<double> d2(n), angle(n), weights(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double dx = at.X - points[k].X, dy = at.Y - points[k].Y;
    d2[k] = dx * dx + dy * dy + 1;
    angle[k] = SafeArcTan2(dx, dy);
  }
  TShadowScratch scratch;
  ShadowedWeights(d2.data(), angle.data(), static_cast<int>(n), scratch, weights.data());
  double total = 0;
  for (const double w : weights)
    total += w;
  for (double &w : weights)
    w = total > 0 ? w / total : 0.0;
  return weights;
}

namespace {

// Multipoint's stack fits a similarity to the points and warps through them: a point's own
// miss turns and scales the whole similarity (the farther from the points' centroid, the more)
// and the warp takes that back at every point, so that beyond and between the points the
// light lies off by the similarity's error less the warp's shares of it at the points:
// a (q - sum of share_k(q) A_k) for a complex a (its shift the warp takes whole). That
// factor of a at place q, divided by scale.
void SimilarityLessWarp(const std::vector<TPointF> &anchors, const std::vector<double> &shares, double qx, double qy,
                        double scale, double &dx, double &dy) {
  dx = qx;
  dy = qy;
  for (std::size_t k = 0; k < anchors.size() && k < shares.size(); ++k) {
    dx -= shares[k] * anchors[k].X;
    dy -= shares[k] * anchors[k].Y;
  }
  dx /= scale;
  dy /= scale;
}

// What a fit leaves unexplained of the stars (their normalised squared residuals, NaN for a
// star not usable), each at most MissUnexplainedCap times scale2.
double Unexplained(const std::vector<double> &chi2, double scale2) {
  double total = 0;
  for (const double c : chi2)
    if (!std::isnan(c))
      total += std::min(c / scale2, MissUnexplainedCap);
  return total;
}

// The miss of the stars' residuals by the road's field; with warp (multipoint's points) the
// camera's field as the warp through those points leaves it (each star's Shares). Multipoint
// with anchors (its points on the reference): each point's own miss as the stack carries it,
// spread by the warp's shares and through the similarity they turn (SimilarityLessWarp), sought over
// the frame's centre and at the points; multipoint with warp: each point's own miss and an
// affine field as the warp leaves it, together (Unmodelled: the field's part), with bend also
// a radial distortion's two terms (RadialRows) as the warp leaves them. left: what the fit
// leaves of the stars (MeasureFieldMiss chooses by it).
struct TMissLeft {
  std::vector<double> Chi2; // per usable star, judged without it (NaN: not usable)
  double Scale2 = 1;        // the stars' scatter about the fit beyond their expected errors
  double Terms = 0;         // the fit's terms (the field's shift is the warp's)
  // Multipoint: the largest miss was read where a point the stars do not measure adds to it
  // (counted whole in its error).
  bool Unmeasured = false;
};
// One and two marks: the better half of the stars stands for the field where the first fit's
// stars scatter about it more than this many times (in variance) as widely as its own.
constexpr double BetterHalfScatter = 4.0;
TFieldMiss MeasureMiss(TMarkRoad road, const std::vector<TMissStar> &stars, int width, int height,
                       const std::vector<TPointF> *warp, const std::vector<TPointF> *anchors = nullptr,
                       TMissLeft *left = nullptr, bool bend = false) {
  TFieldMiss miss;
  if (width < 1 || height < 1)
    return miss;
  // Multipoint: each point's miss, spread by the warp's shares; else the camera's field over
  // the frame.
  const bool points = road == TMarkRoad::Multipoint;
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0, scale = std::max(cx, cy) + 1;
  std::size_t p = FieldTerms;
  std::size_t sharesCount = 0;
  bool similarity = false; // the points' misses carried through the similarity (anchors)
  if (points) {
    for (const TMissStar &s : stars)
      sharesCount = std::max(sharesCount, s.Shares.size());
    if (sharesCount == 0)
      return miss;
    similarity = anchors && anchors->size() == sharesCount && sharesCount >= 3;
    // (With warp, an affine field as the warp leaves it besides, its turn and scale holding the
    // similarity's: the optics' four terms beside eight points' sixteen took the stars' noise
    // for a field, a light 0.78 px off measured 1.79.)
    p = 2 * sharesCount + (warp ? (bend ? RadialTerms : AffineTerms) : 0);
    similarity = similarity && !warp;
  }
  // The stack's similarity is the least-squares one through the points (about their centroid,
  // spread: the sum of their squared distances from it), so its turn and scale are the
  // points' own misses weighed by conj(u_k) / spread: no terms of their own. (Two free terms
  // carried the stars' noise to the frame's corners beyond the points: a light 0.6 px off
  // measured 0.96 +- 0.40 there while each point's miss was measured to 0.02 px.)
  double centreX = 0, centreY = 0, spread = 0;
  if (similarity) {
    for (const TPointF &q : *anchors) {
      centreX += q.X;
      centreY += q.Y;
    }
    centreX /= static_cast<double>(sharesCount);
    centreY /= static_cast<double>(sharesCount);
    for (const TPointF &q : *anchors)
      spread += std::pow(q.X - centreX, 2) + std::pow(q.Y - centreY, 2);
    similarity = spread > 1e-6;
  }
  // The field less what the warp takes of it: each point's share of the field at its point.
  std::vector<TMissRows> atPoints;
  if (warp)
    for (const TPointF &q : *warp) {
      TMissRows r;
      OpticsRows((q.X - cx) / scale, (q.Y - cy) / scale, r);
      atPoints.push_back(std::move(r));
    }
  const auto lessWarp = [&](TMissRows &f, const std::vector<double> &shares) {
    for (std::size_t k = 0; k < shares.size() && k < atPoints.size(); ++k)
      for (std::size_t r = 0; r < f.X.size(); ++r) {
        f.X[r] -= shares[k] * atPoints[k].X[r];
        f.Y[r] -= shares[k] * atPoints[k].Y[r];
      }
  };
  // Multipoint's rows at (x, y) with the warp's shares there: each point's miss by its
  // share, and the similarity's error less the warp's (with anchors).
  const auto pointRows = [&](const std::vector<double> &shares, double x, double y) {
    TMissRows f;
    f.X.assign(p, 0.0);
    f.Y.assign(p, 0.0);
    const std::size_t n = std::min(shares.size(), sharesCount);
    std::copy(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(n), f.X.begin());
    std::copy(shares.begin(), shares.begin() + static_cast<std::ptrdiff_t>(n),
              f.Y.begin() + static_cast<std::ptrdiff_t>(sharesCount));
    if (similarity && shares.size() == sharesCount) {
      double dx = 0, dy = 0;
      SimilarityLessWarp(*anchors, shares, x, y, spread, dx, dy);
      for (std::size_t k = 0; k < sharesCount; ++k) {
        // conj(u_k) (dx + i dy) / spread, times point k's miss.
        const double ux = (*anchors)[k].X - centreX, uy = (*anchors)[k].Y - centreY;
        const double re = ux * dx + uy * dy, im = ux * dy - uy * dx;
        f.X[k] += re;
        f.X[sharesCount + k] -= im;
        f.Y[k] += im;
        f.Y[sharesCount + k] += re;
      }
    }
    if (warp && shares.size() == sharesCount) {
      TMissRows field;
      OpticsRows((x - cx) / scale, (y - cy) / scale, field);
      lessWarp(field, shares);
      if (bend)
        field = RadialRows(field);
      const auto terms = static_cast<std::ptrdiff_t>(p - 2 * sharesCount);
      std::copy(field.X.begin(), field.X.begin() + terms, f.X.begin() + static_cast<std::ptrdiff_t>(2 * sharesCount));
      std::copy(field.Y.begin(), field.Y.begin() + terms, f.Y.begin() + static_cast<std::ptrdiff_t>(2 * sharesCount));
    }
    return f;
  };
  std::vector<TMissRows> rows;
  std::vector<double> weights;
  std::vector<char> kept;
  for (const TMissStar &s : stars) {
    TMissRows f;
    if (points) {
      f = pointRows(s.Shares, s.Reference.X, s.Reference.Y);
    } else {
      OpticsRows((s.Reference.X - cx) / scale, (s.Reference.Y - cy) / scale, f);
      if (warp)
        lessWarp(f, s.Shares);
    }
    const double axis = std::isfinite(s.Error) ? s.Error / std::sqrt(2.0) : 1e9;
    const double sigma2 = axis * axis + FieldMissErrorFloor * FieldMissErrorFloor;
    const auto finite = [](const std::vector<double> &r) {
      return std::all_of(r.begin(), r.end(), [](double v) { return std::isfinite(v); });
    };
    const bool usable =
        std::isfinite(s.Dx) && std::isfinite(s.Dy) && std::isfinite(sigma2) && finite(f.X) && finite(f.Y);
    rows.push_back(std::move(f));
    weights.push_back(usable ? 1 / sigma2 : 0.0);
    kept.push_back(usable ? 1 : 0);
  }
  // Multipoint's points need not all have stars near them: a point nobody sees keeps a
  // miss of about 0 within a pixel, and so an error too large to show anything.
  // (The warp takes the field's shift whole: those terms are held at 0 the same way.)
  const double ridge = points || warp ? 1.0 : 0.0;
  const int needed = std::max(FieldMissMinStars, static_cast<int>(points && !warp ? sharesCount : p / 2) + 2);
  TMissFit fit;
  double scale2 = 1;
  // One and two marks: the fields the stars' residuals may follow, each with its weight.
  std::vector<TFieldModel> models;
  // The stars' own scatter (a squared residual of two axes has the median 2 ln 2).
  // A fit of many terms through few stars (multipoint's eight points, twenty terms from thirty
  // stars; the camera's ten through fifteen) takes a share of each star's residual (its
  // leverage): the residual about the fit is short of its error by that share, and against
  // the fit without it as long again. Each is judged by its error so grown (studentised):
  // judged by the stars' shrunk scatter, a third of a multipoint light's stars stood astray,
  // the fit set aside one after another, and on the few left the figure came out 1.5 +- 0.75
  // px for a light 0.92 px off; judged by its residual alone, a star at the frame's edge, where
  // the others' field is known least, stood astray of a distortion it lay on. So too the
  // points' misses beside a radial distortion (bend): a star at the edge carries the bend, and
  // set aside by its residual alone, it left the corners to the fit's whim (0.35 +- 0.08 px for
  // a light 0.25 px off).
  const bool cameraField = (!points && !warp) || bend; // the camera's field over the frame
  const auto studentised = [&](const TMissFit &f, std::size_t i, double chi2) {
    return points || cameraField ? chi2 * (1 - std::min(f.Leverage[i], 0.95)) : chi2;
  };
  const auto scatter = [&](const TMissFit &f, const std::vector<char> &in) {
    std::vector<double> chi2;
    for (std::size_t i = 0; i < stars.size(); ++i)
      if (in[i])
        chi2.push_back(points || cameraField ? f.Chi2[i] / (1 - std::min(f.Leverage[i], 0.95)) : f.Chi2[i]);
    return std::max(1.0, MedianOf(chi2, 1.0) / (2 * std::log(2.0)));
  };
  // The farthest star (against the fit of the others) leaves the fit until none is farther
  // than FieldMissOutlier times the scatter; false when too few are left.
  const auto dropFarthest = [&](const std::vector<TMissRows> &basis, std::vector<char> &in) {
    for (;;) {
      const int count = static_cast<int>(std::count(in.begin(), in.end(), 1));
      if (count < needed || !FitMiss(basis, stars, weights, in, ridge, fit))
        return false;
      std::size_t worst = 0;
      for (std::size_t i = 0; i < stars.size(); ++i)
        if (in[i] && (!in[worst] || studentised(fit, i, fit.Deleted[i]) > studentised(fit, worst, fit.Deleted[worst])))
          worst = i;
      scale2 = scatter(fit, in);
      if (!(studentised(fit, worst, fit.Deleted[worst]) > FieldMissOutlier * FieldMissOutlier * scale2))
        return true;
      in[worst] = 0;
    }
  };
  std::vector<TMissRows> affine = rows;
  for (TMissRows &r : affine) {
    r.X.resize(points ? p : AffineTerms);
    r.Y.resize(points ? p : AffineTerms);
  }
  // Stars astray are told against the plainer field first: two of them side by side (a ray
  // on each, a pair of double stars) bend the camera's field their way and hide each other.
  // Its kept stars then carry the camera's field, which takes back every star that lies on
  // it (a distortion's corners, that the plain field set aside).
  const std::vector<char> usable = kept;
  // Every usable star within FieldMissOutlier times the scatter of the fit through the stars
  // in (those in judged without themselves): the stars a fit takes back. The camera's field
  // (one and two marks) judges those in studentised and those out by their residual in units
  // of its error and the fit's own error at their place: a field of ten terms through fifteen
  // stars is known least at the frame's edge, where a distortion shows most.
  const auto takeBack = [&](std::vector<char> &in) {
    for (int round = 0; round < 4; ++round) {
      TMissFit f;
      if (!FitMiss(rows, stars, weights, in, ridge, f))
        break;
      const double s2 = scatter(f, in);
      std::vector<char> again(stars.size(), 0);
      for (std::size_t i = 0; i < stars.size(); ++i) {
        if (!usable[i])
          continue;
        double mx = 0, my = 0;
        for (std::size_t r = 0; r < p; ++r) {
          mx += rows[i].X[r] * f.B[r];
          my += rows[i].Y[r] * f.B[r];
        }
        const double residual2 = weights[i] * (std::pow(stars[i].Dx - mx, 2) + std::pow(stars[i].Dy - my, 2));
        const double chi2 = !cameraField ? (in[i] ? f.Deleted[i] : residual2)
                            : in[i] ? studentised(f, i, f.Deleted[i])
                                    : residual2 / (1 + f.Leverage[i]);
        again[i] = chi2 <= FieldMissOutlier * FieldMissOutlier * s2 ? 1 : 0;
      }
      if (again == in)
        break;
      in = std::move(again);
    }
  };
  // What a fit leaves of every usable star, each judged by the fit of the others (a star set
  // aside, by the fit as it stands): its normalised squared residual.
  const auto residualsBy = [&](const TMissFit &f, const std::vector<char> &in) {
    std::vector<double> left(stars.size(), std::nan(""));
    for (std::size_t i = 0; i < stars.size(); ++i) {
      if (!usable[i])
        continue;
      double chi2 = f.Deleted[i];
      if (!in[i]) {
        // The fit's own terms: an affine fit holds the leading terms of the rows.
        double mx = 0, my = 0;
        for (std::size_t r = 0; r < f.B.size(); ++r) {
          mx += rows[i].X[r] * f.B[r];
          my += rows[i].Y[r] * f.B[r];
        }
        chi2 = weights[i] * (std::pow(stars[i].Dx - mx, 2) + std::pow(stars[i].Dy - my, 2));
      }
      left[i] = std::isfinite(chi2) ? chi2 : std::numeric_limits<double>::infinity();
    }
    return left;
  };
  // Of that, what it leaves unexplained: each at most MissUnexplainedCap times scale2 (a star
  // astray costs every fit alike).
  const auto unexplainedBy = [&](const TMissFit &f, const std::vector<char> &in) {
    return Unexplained(residualsBy(f, in), 1.0);
  };
  miss.TooFewStars = true; // until the fit below holds
  if (!dropFarthest(affine, kept))
    return miss;
  if (points) {
    // The points' misses follow a few stars beside a point as readily as the field's: two
    // stars astray the same way beside one point (a ray over both, a double star) pull its
    // miss to them, and its true witnesses are then the ones set aside (a light 0.59 px off
    // measured 0.98). So once more from the stars a smooth field keeps (the frame's affine
    // field: stars astray by far stand out of it, while a pulled point's witnesses, set aside
    // with them, come back once the points' fit through the others takes them back); of the
    // two, the fit that leaves less of the stars unexplained.
    std::vector<TMissRows> smooth(stars.size());
    for (std::size_t i = 0; i < stars.size(); ++i) {
      OpticsRows((stars[i].Reference.X - cx) / scale, (stars[i].Reference.Y - cy) / scale, smooth[i]);
      smooth[i].X.resize(AffineTerms);
      smooth[i].Y.resize(AffineTerms);
    }
    const TMissFit first = fit;
    const double firstScale = scale2;
    std::vector<char> again = usable;
    bool better = false;
    if (dropFarthest(smooth, again)) {
      takeBack(again);
      better = dropFarthest(rows, again) && unexplainedBy(fit, again) < unexplainedBy(first, kept);
    }
    if (better) {
      kept = std::move(again);
    } else {
      fit = first;
      scale2 = firstScale;
    }
  } else {
    if (!warp) {
      // Stars astray by a few tenths of a pixel (a hot pixel on a star's wing in a light the
      // master dark did not clean) pull the plain field their way, and its scatter grows with
      // them until the ones it leans towards pass for its own: two of them beside one corner
      // bent the camera's field there, 0.12 px for a light 0.016 px off. So once more from the
      // better half of the stars (by their residuals against the fit of the others) and those
      // their field takes back; its stars are taken where the first ones scatter about their
      // field more than BetterHalfScatter times as widely as these about theirs (in variance:
      // twice as far) and its field leaves less of the stars unexplained. A real frame's stars
      // scatter alike about both (13.5 and 9.2 times their errors on a space telescope's
      // picture, where the better half set aside two stars that show its distortion: 0.29 px
      // for a light 0.22 px off).
      const TMissFit first = fit;
      const double firstScale = scale2;
      std::vector<double> judged;
      for (std::size_t i = 0; i < stars.size(); ++i)
        if (kept[i])
          judged.push_back(studentised(fit, i, fit.Deleted[i]));
      const double middle = MedianOf(judged, 0.0);
      std::vector<char> again(stars.size(), 0);
      for (std::size_t i = 0; i < stars.size(); ++i)
        again[i] = kept[i] && studentised(fit, i, fit.Deleted[i]) <= middle ? 1 : 0;
      bool better = false;
      if (dropFarthest(affine, again)) {
        takeBack(again);
        better = dropFarthest(affine, again) && again != kept && firstScale > BetterHalfScatter * scale2 &&
                 unexplainedBy(fit, again) < unexplainedBy(first, kept);
      }
      if (better) {
        kept = std::move(again);
      } else {
        fit = first;
        scale2 = firstScale;
      }
    }
    takeBack(kept);
    std::vector<char> optics = kept;
    TMissFit camera;
    // Between the plain field and the camera's, a radial distortion's own (RadialRows: two
    // terms where the camera's field has four).
    std::vector<TMissRows> radial;
    if (!warp)
      for (const TMissRows &r : rows)
        radial.push_back(RadialRows(r));
    const bool cameraHolds = dropFarthest(rows, optics);
    if (cameraHolds && !warp) {
      // A strong distortion bends the corners beyond what the plain field follows: the stars
      // that show it there stand astray of it, and stars a ray moved against the bend look
      // like the plain field (two such in a corner kept, its true stars set aside, and the
      // camera's field through what was left scattered 8.5 times the stars' errors: 0.76 +-
      // 0.15 px for a light 1.60 px off). So once more from the radial field through all the
      // stars. Its stars are taken only where the first ones scatter about their field more
      // than FieldMissOutlier times as widely as these about theirs (the first field's typical
      // star as far off it as a star set aside) and its field leaves less of the stars
      // unexplained: where both scatter alike, as a real frame's stars do, the first stands
      // (from the radial field a real picture's star alone at its top edge, which carries the
      // bend, was set aside: 0.29 px for 0.22).
      const TMissFit first = fit;
      const double firstScale = scale2;
      std::vector<char> again = usable;
      bool better = false;
      if (dropFarthest(radial, again)) {
        takeBack(again);
        if (dropFarthest(rows, again) && again != optics) {
          better = firstScale > FieldMissOutlier * FieldMissOutlier * scale2 &&
                   Unexplained(residualsBy(fit, again), scale2) < Unexplained(residualsBy(first, optics), scale2);
        }
      }
      if (better) {
        optics = std::move(again);
      } else {
        fit = first;
        scale2 = firstScale;
      }
    }
    if (cameraHolds) {
      camera = fit;
      const double cameraScale = scale2;
      // The optics' terms only where the stars show them (their residuals drop by more than
      // FieldOpticsSignificance beyond the scatter): four more coefficients carry their noise
      // to every place the miss is sought.
      TMissFit plain;
      const auto sumOf = [&](const TMissFit &f) {
        double total = 0;
        for (std::size_t i = 0; i < stars.size(); ++i)
          total += optics[i] ? f.Chi2[i] : 0.0;
        return total;
      };
      kept = optics;
      // The radial field is what the stars show of most optics, and its fewer terms carry
      // less of their noise to the frame's corners, so that it stands where the stars show it
      // (by FieldRadialSignificance) and the camera's field only where it lowers the residuals
      // further by FieldOpticsSignificance.
      TMissFit bent;
      const bool plainHolds = FitMiss(affine, stars, weights, kept, ridge, plain);
      const bool radialHolds = !warp && FitMiss(radial, stars, weights, kept, ridge, bent);
      if (!warp) {
        // The figure is not that of the one field chosen below: a radial distortion too weak
        // to stand out of the stars' errors by FieldRadialSignificance still bends the corners
        // (the plain field read 0.02 px for a light 0.08 px off, the radial one 0.05). Each of
        // the three counts by its weight: what it leaves of the stars, each of its terms
        // costing the log of the count of residuals (two axes of each star kept), so that a
        // field the stars show in part counts in part; where the fields part at a place, the
        // figure's error there grows by it.
        const double worst = std::numeric_limits<double>::infinity();
        const double termCost = std::log(2.0 * static_cast<double>(std::count(kept.begin(), kept.end(), 1)));
        const double scorePlain = plainHolds ? sumOf(plain) / cameraScale + termCost * AffineTerms : worst;
        const double scoreRadial = radialHolds ? sumOf(bent) / cameraScale + termCost * RadialTerms : worst;
        const double scoreCamera = sumOf(camera) / cameraScale + termCost * FieldTerms;
        const double best = std::min({scorePlain, scoreRadial, scoreCamera});
        for (const auto &[f, terms, score] : {std::tuple<TMissFit *, std::size_t, double>{&plain, AffineTerms, scorePlain},
                                              {&bent, RadialTerms, scoreRadial},
                                              {&camera, FieldTerms, scoreCamera}}) {
          if (std::isfinite(score))
            models.push_back({*f, terms, std::max(cameraScale, scatter(*f, kept)), std::exp(-(score - best) / 2)});
        }
        double total = 0;
        for (const TFieldModel &m : models)
          total += m.Weight;
        for (TFieldModel &m : models)
          m.Weight /= total;
      }
      const bool radialShown =
          radialHolds && (!plainHolds || sumOf(plain) - sumOf(bent) >= FieldRadialSignificance * cameraScale);
      const TMissFit *lower = radialShown ? &bent : plainHolds ? &plain : nullptr;
      if (lower && sumOf(*lower) - sumOf(camera) < FieldOpticsSignificance * cameraScale) {
        fit = *lower;
        p = radialShown ? RadialTerms : AffineTerms;
        rows = radialShown ? radial : affine;
        scale2 = std::max(cameraScale, scatter(fit, kept));
      } else {
        fit = std::move(camera);
        scale2 = cameraScale;
      }
    } else {
      // Too few for the camera's field: the plain one.
      if (!dropFarthest(affine, kept))
        return miss;
      p = AffineTerms;
      rows = affine;
    }
  }
  const auto chi2Sum = [&](const TMissFit &f) {
    double total = 0;
    for (std::size_t i = 0; i < stars.size(); ++i)
      total += kept[i] ? f.Chi2[i] : 0.0;
    return total;
  };
  // The errors grow by the scatter the fit leaves beyond the stars' expected errors.
  const double sum = chi2Sum(fit);
  const int count = static_cast<int>(std::count(kept.begin(), kept.end(), 1));
  const double freedom = 2.0 * count - static_cast<double>(p);
  scale2 = std::max(scale2, freedom > 0 ? sum / freedom : 1.0);
  // One and two marks: the field the stars show beyond its significance. A line needs the
  // miss shown by it as well as by the weighed fields (a field only part of the stars' noise
  // bends carries that noise to a corner: on stars as imprecise as the limit, a radial
  // distortion weighed at three quarters showed 0.22 +- 0.11 px for a light lying on its points).
  std::vector<TFieldModel> shown;
  if (!points && !warp) {
    shown.push_back({fit, p, scale2, 1.0});
    if (models.empty())
      models = shown;
  }
  for (TFieldModel &m : models) {
    const double modelFreedom = 2.0 * count - static_cast<double>(m.Terms);
    m.Scale2 = std::max(m.Scale2, modelFreedom > 0 ? chi2Sum(m.Fit) / modelFreedom : 1.0);
  }
  miss.Measured = true;
  miss.TooFewStars = false;
  miss.Stars = count;
  if (left) {
    left->Chi2 = residualsBy(fit, kept);
    left->Scale2 = scale2;
    left->Terms = static_cast<double>(p - (warp ? 2 : 0));
  }
  // Where the miss is largest: over the frame's central FieldMissArea (a grid of places;
  // the field's stars stand there, the outermost rows and columns the field would only be
  // extrapolated to), or at the points. A multipoint point's miss counts where the stars
  // kept see it with FieldMissWitnesses stars' worth of shares: one star alone cannot tell
  // a pulled point from a ray on itself. FieldMissFewWitnesses or more see it as well where
  // they show it off and no one of them does so alone: every fit without one of the stars
  // kept still shows it off. The warp carries a point's own miss whole to the light beside
  // it, and the grid passes it by: a saturated marked star centred 0.41 px off on the
  // reference, seen by 1.7 stars' worth of shares that measured its miss to 0.02 px, left
  // the light 0.41 px off at its point while the grid's nearest place read 0.28.
  const auto pointRow = [&](std::size_t k) {
    TMissRows f;
    f.X.assign(p, 0.0);
    f.Y.assign(p, 0.0);
    f.X[k] = 1;
    f.Y[sharesCount + k] = 1;
    return f;
  };
  const auto shownOff = [&](const TMissFit &f, const TMissRows &place) {
    double mx = 0, my = 0, m = 0, error = 0;
    MissAt(place, f, p, scale2, mx, my, m, error);
    return m - FieldMissConfidence * error > PlacementLimit;
  };
  const auto shownWithin = [&](const TMissFit &f, const TMissRows &place) {
    double mx = 0, my = 0, m = 0, error = 0;
    MissAt(place, f, p, scale2, mx, my, m, error);
    return m + FieldMissConfidence * error <= PlacementLimit;
  };
  // Whether the fit shows point k as told (off, or within the limit), and every fit without
  // one of the stars kept still does.
  const auto withoutAnyOne = [&](std::size_t k, const auto &shows) {
    const TMissRows place = pointRow(k);
    if (!shows(fit, place))
      return false;
    std::vector<char> without = kept;
    for (std::size_t i = 0; i < stars.size(); ++i) {
      if (!kept[i])
        continue;
      without[i] = 0;
      TMissFit f;
      const bool still = FitMiss(rows, stars, weights, without, ridge, f) && shows(f, place);
      without[i] = 1;
      if (!still)
        return false;
    }
    return true;
  };
  std::vector<TMissRows> places;
  std::vector<double> uv; // the places' field coordinates (one and two marks)
  if (points) {
    for (std::size_t k = 0; k < sharesCount; ++k) {
      double seen = 0, most = 0; // (and the largest share of one star)
      for (std::size_t i = 0; i < stars.size(); ++i) {
        const double share = kept[i] && k < stars[i].Shares.size() ? stars[i].Shares[k] : 0.0;
        seen += share;
        most = std::max(most, share);
      }
      const bool few = seen >= FieldMissFewWitnesses;
      // (Within the limit, FieldMissFewWitnesses still see it without any one of them: one star
      // set aside, a ray on it, leaves the point as seen as it was.)
      const bool counts = seen >= FieldMissWitnesses || (few && withoutAnyOne(k, shownOff)) ||
                          (seen - most >= FieldMissFewWitnesses && withoutAnyOne(k, shownWithin));
      miss.PointSeen.push_back(counts ? 1 : 0);
      TFieldMiss::TPointReading reading;
      if (few) {
        double mx = 0, my = 0;
        MissAt(pointRow(k), fit, p, scale2, mx, my, reading.Miss, reading.Error);
        reading.Read = std::isfinite(reading.Miss) && std::isfinite(reading.Error);
      }
      miss.PointReadings.push_back(reading);
      if (counts)
        places.push_back(pointRow(k));
    }
  }
  if (!points || similarity || warp) {
    // (Multipoint: between and beyond the points, where the similarity carries their misses.)
    constexpr int Steps = 9;
    const double margin = (1 - FieldMissArea) / 2;
    for (int gy = 0; gy < Steps; ++gy)
      for (int gx = 0; gx < Steps; ++gx) {
        const double x = (width - 1) * (margin + FieldMissArea * gx / (Steps - 1.0));
        const double y = (height - 1) * (margin + FieldMissArea * gy / (Steps - 1.0));
        if (points) {
          places.push_back(pointRows(WarpShares(warp ? *warp : *anchors, {static_cast<float>(x), static_cast<float>(y)}), x, y));
          continue;
        }
        uv.push_back((x - cx) / scale);
        uv.push_back((y - cy) / scale);
        TMissRows f;
        OpticsRows(uv[uv.size() - 2], uv.back(), f);
        if (warp)
          lessWarp(f, WarpShares(*warp, {static_cast<float>(x), static_cast<float>(y)}));
        if (models.empty()) {
          if (p == RadialTerms)
            f = RadialRows(f);
          f.X.resize(p);
          f.Y.resize(p);
        }
        places.push_back(std::move(f));
      }
  }
  // The part of the miss the road does not model: one mark all but the shift, two marks all
  // but the similarity (its turn and scale: s, t).
  // (The fields' first AffineTerms terms are alike: their weighed sum.)
  std::vector<double> b = fit.B;
  if (!models.empty()) {
    std::fill(b.begin(), b.end(), 0.0);
    for (const TFieldModel &model : models)
      for (std::size_t r = 0; r < AffineTerms; ++r)
        b[r] += model.Weight * model.Fit.B[r];
  }
  const double s = road == TMarkRoad::TwoMarks ? (b[2] + b[5]) / 2 : 0.0;
  const double t = road == TMarkRoad::TwoMarks ? (b[4] - b[3]) / 2 : 0.0;
  double lowest = -1, lowestShown = -1;
  // The length of a miss measured with noise across it as well as along it is longer than the
  // miss by that noise (a field of 0 measures as long as its error): that is taken off.
  const auto fieldsAt = [](const TMissRows &place, const std::vector<TFieldModel> &fields, double &mx, double &my,
                           double &m, double &error) {
    double across = 0;
    AveragedMissAt(place, fields, mx, my, m, error, across);
    m = std::sqrt(std::max(0.0, m * m - across));
  };
  // Multipoint: each point's error as its own witnesses alone measure it (its shares of the
  // stars kept, beside the ridge).
  std::vector<double> ownError(sharesCount, 0.0);
  for (std::size_t k = 0; k < sharesCount; ++k) {
    double information = ridge;
    for (std::size_t i = 0; i < stars.size(); ++i)
      if (kept[i] && k < stars[i].Shares.size())
        information += weights[i] * stars[i].Shares[k] * stars[i].Shares[k];
    ownError[k] = std::sqrt(scale2 / information);
  }
  bool unmeasuredAtMiss = false;
  for (std::size_t place = 0; place < places.size(); ++place) {
    double mx = 0, my = 0, m = 0, error = 0;
    bool unmeasured = false;
    if (models.empty()) {
      MissAt(places[place], fit, p, scale2, mx, my, m, error);
      if (points) {
        // A point the stars kept do not see (PointSeen) still moves the places beside it and,
        // through the similarity it turns and scales, beyond it. Where its own witnesses (its
        // shares of the stars kept) cannot place it within PlacementLimit by PlacementMargin
        // times their error, the fit reads its miss from that turn and scale alone, which a
        // turn or strain of the field the points do not follow passes for, many times over for
        // a point near the points' centroid: what it adds at a place is not measured there and,
        // where it alone would put the light past PlacementLimit, counts whole in the place's
        // error (less, it moves a light the stars keep within the limit by less than the limit:
        // a blurred light placed again by its points' misses, read 0.108 +- 0.01 px off beside
        // such a point before the move). (A clear light's stars, two of them beside such a
        // point set aside, read it 0.81 +- 0.16 px off, its witnesses alone to +- 0.22, and the
        // light beside it 0.58 +- 0.12, for a light 0.05 px off; the points beside an affine
        // field read that point 0.08 +- 0.06. A point whose witnesses place it to 0.02 px is
        // measured by them: a light 0.22 px off beside a point its centroid placed 0.2 px off.)
        const TMissRows &f = places[place];
        double ux = 0, uy = 0;
        for (std::size_t k = 0; k < sharesCount; ++k)
          if (!miss.PointSeen[k] && !(PlacementMargin * ownError[k] <= PlacementLimit))
            for (const std::size_t r : {k, sharesCount + k}) {
              ux += f.X[r] * fit.B[r];
              uy += f.Y[r] * fit.B[r];
            }
        unmeasured = std::hypot(ux, uy) > PlacementLimit;
        if (unmeasured)
          error = std::hypot(error, std::hypot(ux, uy));
      }
    } else {
      double sx = 0, sy = 0, sm = 0, serror = 0;
      fieldsAt(places[place], shown, sx, sy, sm, serror);
      lowestShown = std::max(lowestShown, sm - FieldMissConfidence * serror);
      fieldsAt(places[place], models, mx, my, m, error);
    }
    if (m > miss.Miss) {
      miss.Miss = m;
      miss.Error = error;
      unmeasuredAtMiss = unmeasured;
    }
    lowest = std::max(lowest, m - FieldMissConfidence * error);
    if (points && warp) {
      // The field's part: what the warp does not follow, beside the points' own misses.
      const TMissRows &f = places[place];
      double fx = 0, fy = 0;
      for (std::size_t r = 2 * sharesCount; r < p; ++r) {
        fx += f.X[r] * b[r];
        fy += f.Y[r] * b[r];
      }
      miss.Unmodelled = std::max(miss.Unmodelled, std::hypot(fx, fy));
    } else if (points) {
      miss.Unmodelled = std::max(miss.Unmodelled, m);
    } else {
      const double u = uv[2 * place], v = uv[2 * place + 1];
      miss.Unmodelled = std::max(miss.Unmodelled, std::hypot(mx - b[0] - s * u + t * v, my - b[1] - t * u - s * v));
    }
  }
  miss.Shown = lowest > PlacementLimit && (shown.empty() || lowestShown > PlacementLimit);
  if (left)
    left->Unmeasured = unmeasuredAtMiss;
  // Each point's own miss, for a light the stars keep within the limit over the frame's centre
  // whose corners, beyond the stars, the similarity may carry past it (the light placed again by
  // these misses); only where no one star moves it by more than its error: the stars beside a
  // point of a blurred light read it 0.10 +- 0.014 px off where it lay within 0.01 px of its
  // star, one of them carrying 0.043 of that alone.
  if (points && similarity && !miss.Shown &&
      miss.Miss / FieldMissArea + FieldMissConfidence * miss.Error > PlacementLimit) {
    std::vector<char> held(sharesCount, 0);
    for (std::size_t k = 0; k < sharesCount; ++k)
      held[k] = miss.PointSeen[k];
    std::vector<char> without = kept;
    for (std::size_t i = 0; i < stars.size(); ++i) {
      if (!kept[i])
        continue;
      without[i] = 0;
      TMissFit f;
      const bool fitted = FitMiss(rows, stars, weights, without, ridge, f);
      without[i] = 1;
      for (std::size_t k = 0; k < sharesCount; ++k) {
        const std::size_t x = k, y = sharesCount + k;
        held[k] = held[k] && fitted && std::abs(f.B[x] - fit.B[x]) <= std::sqrt(scale2 * fit.Inverse[x * p + x]) &&
                  std::abs(f.B[y] - fit.B[y]) <= std::sqrt(scale2 * fit.Inverse[y * p + y]);
      }
    }
    for (std::size_t k = 0; k < sharesCount; ++k)
      miss.PointMisses.push_back(held[k] ? TPointF{static_cast<float>(fit.B[k]), static_cast<float>(fit.B[sharesCount + k])}
                                         : TPointF{0, 0});
  }
  return miss;
}

} // namespace

TFieldMiss MeasureFieldMiss(TMarkRoad road, const std::vector<TMissStar> &stars, int width, int height,
                            const std::vector<TPointF> &points) {
  TMissLeft pointsLeft, fieldLeft, bothLeft, bentLeft;
  TFieldMiss miss = MeasureMiss(road, stars, width, height, nullptr, points.empty() ? nullptr : &points, &pointsLeft);
  if (road != TMarkRoad::Multipoint || points.empty())
    return miss;
  // Three fits, the one the stars follow: the points' own misses (a point pulled off leaves a
  // bump about it that the points' shares take and a smooth field does not), the camera's
  // field as the warp leaves it (a field the warp does not follow leaves residuals that the
  // points' shares follow only by pulling each point, and its miss, along), and both at once,
  // with an affine field (points found off on a field the warp does not follow: correlation on
  // a raw colour frame stretched by refraction). Which stars a fit keeps says nothing by itself (a fit the stars
  // do not follow scatters so widely that none is astray of it): each fit is charged what it
  // leaves unexplained of every star, judged without that star, and MissTermCost for each of
  // its terms; the cheapest is the stars'. Where they cost alike, the larger miss is the one
  // the other could not see. The residuals are weighed by the scatter of the fit that follows
  // the stars best: a real frame's stars scatter several times their expected errors about
  // every fit, each of them at the cap, and the choice went by how many each fit set aside
  // (a field through twelve stars won over the points' misses through seventeen, 1.0 px for
  // a light 0.58 px off). A fourth fit takes beside the points' misses and the affine field a
  // radial distortion's two terms, as the warp leaves them: the optics fixed to the camera bend
  // the field the sky moved across (a real picture's corners 1.3 % off its centre's scale),
  // the warp follows that bend near its points only, and the fits without it read half the miss
  // in a corner the stars do not reach (0.106 +- 0.022 px for a light 0.236 px off; the same
  // stars placed exactly on the truth, 0.097 +- 0.016), where the bend measures 0.21 +- 0.04.
  const TFieldMiss field = MeasureMiss(TMarkRoad::OneMark, stars, width, height, &points, nullptr, &fieldLeft);
  const TFieldMiss both = MeasureMiss(TMarkRoad::Multipoint, stars, width, height, &points, nullptr, &bothLeft);
  const TFieldMiss bent = MeasureMiss(TMarkRoad::Multipoint, stars, width, height, &points, nullptr, &bentLeft, true);
  double scale2 = std::numeric_limits<double>::infinity();
  for (const auto &[fit, left] : {std::pair<const TFieldMiss *, const TMissLeft *>{&miss, &pointsLeft}, {&field, &fieldLeft}, {&both, &bothLeft}, {&bent, &bentLeft}})
    if (fit->Measured)
      scale2 = std::min(scale2, left->Scale2);
  const auto cost = [&](const TMissLeft &left) { return Unexplained(left.Chi2, scale2) + MissTermCost * left.Terms; };
  // The points' own misses are theirs (a road with more points mends them); the field beyond
  // them is not.
  miss.Unmodelled = 0;
  const TFieldMiss *best = miss.Measured ? &miss : nullptr;
  double least = cost(pointsLeft);
  const std::pair<const TFieldMiss *, double> fits[] = {{&miss, least}, {&field, cost(fieldLeft)}, {&both, cost(bothLeft)}, {&bent, cost(bentLeft)}};
  for (const auto &[other, left] : fits)
    if (other != &miss && other != &bent && other->Measured &&
        (!best || left < least || (left == least && other->Miss > best->Miss))) {
      best = other;
      least = left;
    }
  // The bend gives the miss only where the stars follow it best and it shows the light off that
  // the fits without it would pass: its two terms carry the stars' noise to the corners, several
  // times their stated errors on a real picture, so that where a plainer fit shows the light off
  // already, the bend's figure overshoots rather than mends (0.32 +- 0.03 px for a light 0.23 px
  // off beside a point a trail pulled, where the points' misses measured 0.25).
  // It gives the miss too where a plainer fit shows the light off through fewer stars than the
  // bend keeps, the bend following them best: the stars that fit set aside stand where the bend
  // puts them, and what they show (beside a faint point, the point's own miss; in a corner, the
  // bend itself) its figure does not know. On a field bent by +1.1 % at the corners, a light
  // 0.55 px off over the frame's centre beside a faint point: the field as the warp leaves it
  // kept 16 of 25 stars and read 0.37, the bend, which kept all but one and followed them best by
  // far, 0.53.
  if (bent.Measured && bent.Shown && (!best || !best->Shown || best->Stars < bent.Stars) && cost(bentLeft) < least) {
    best = &bent;
    least = cost(bentLeft);
  }
  // Where the cheapest fit reads its largest miss beside a point the stars do not measure (the
  // miss it adds there counted whole in the error), so that it neither shows the light off nor
  // keeps it within the limit, the cheapest other fit (not the bend) that keeps as many stars
  // and measures the light well, off or within the limit, tells: a light 0.18 px off that the
  // points' own misses read 0.27 +- 0.31 px off beside such a point, the field as the warp
  // leaves it 0.15 +- 0.05; a clear light 0.05 px off read 0.58 +- 0.60, the field 0.04 +- 0.02.
  const TMissLeft *bestLeft = best == &miss    ? &pointsLeft
                              : best == &field ? &fieldLeft
                              : best == &both  ? &bothLeft
                                               : &bentLeft;
  if (best && bestLeft->Unmeasured && !best->Shown && best->Miss + FieldMissConfidence * best->Error > PlacementLimit &&
      best->Error > MissFigureUncertain * best->Miss) {
    const TFieldMiss *well = nullptr;
    double wellCost = 0;
    for (const auto &[other, left] : fits)
      if (other != &bent && other != best && other->Measured && other->Stars >= best->Stars &&
          ((other->Shown && other->Error <= MissFigureWell * other->Miss) ||
           other->Miss + FieldMissConfidence * other->Error <= PlacementLimit) &&
          (!well || left < wellCost)) {
        well = other;
        wellCost = left;
      }
    if (well) {
      best = well;
      least = wellCost;
    }
  }
  // A fit with many terms through few stars (eight points beside an affine field through
  // seventeen stars of a real frame) may follow them best and still leave its figure free to
  // lie anywhere within a wide error: 1.37 +- 0.75 px for a light 0.23 px off, where the field
  // as the warp leaves it measured 0.25 +- 0.06. Such a figure cannot be given: the cheapest
  // fit that shows the light off and measures its miss well gives it, and where none does,
  // the light has no figure. (Not a fit that keeps the light within the limit: the light the
  // stars show off would go without a line.) Nor a fit that sets aside stars the cheapest one
  // follows: its error is that of the stars it chose to keep, and what the others show it
  // does not know. The field as the warp leaves it cannot follow a point's own miss; the stars
  // beside that point stood astray of it, and on the ten of sixteen left it measured 0.17 +-
  // 0.04 px, in a corner no star saw, for a light 0.105 px off at that point; on a light
  // 0.98 px off, 0.39.
  bool figureUncertain = false;
  if (best && best->Shown && best->Error > MissFigureUncertain * best->Miss) {
    const TFieldMiss *well = nullptr;
    double wellCost = 0;
    // (Not the bend: in a fit the stars do not follow best, its two terms carry their noise to
    // the corners and still look well measured, 0.19 +- 0.05 px for a light 0.14 px off.)
    for (const auto &[other, left] : fits)
      if (other != &bent && other->Shown && other->Error <= MissFigureWell * other->Miss && other->Stars >= best->Stars &&
          (!well || left < wellCost)) {
        well = other;
        wellCost = left;
      }
    figureUncertain = !well;
    best = well ? well : best;
  }
  miss.FigureUncertain = figureUncertain && best == &miss;
  decltype(TFieldMiss::Readings) readings{};
  static_assert(std::extent_v<decltype(fits)> == std::tuple_size_v<decltype(TFieldMiss::Readings)>);
  for (std::size_t k = 0; k < readings.size(); ++k)
    readings[k] = {fits[k].first->Measured, fits[k].first->Miss, fits[k].first->Error, fits[k].first->Stars,
                   fits[k].first->Shown};
  miss.Readings = readings;
  if (!best || best == &miss) {
    miss.Reading = best ? 0 : -1;
    return miss;
  }
  TFieldMiss chosen = *best;
  chosen.FigureUncertain = figureUncertain;
  chosen.PointMisses = miss.PointMisses;
  chosen.Readings = readings;
  chosen.Reading = best == &field ? 1 : best == &both ? 2 : 3;
  if (best == &field) {
    chosen.Unmodelled = field.Miss;
    chosen.PointSeen = miss.PointSeen;
    chosen.PointReadings = miss.PointReadings;
  }
  return chosen;
}

bool ReadNearer(const TFieldMiss &second, const TFieldMiss &first) {
  if (first.Reading < 0 || second.Reading < 0)
    return false;
  const TFieldMiss::TReading &a = first.Readings[static_cast<std::size_t>(first.Reading)];
  const TFieldMiss::TReading &b = second.Readings[static_cast<std::size_t>(first.Reading)];
  return a.Measured && b.Measured && b.Stars >= a.Stars &&
         b.Miss + FieldMissConfidence * b.Error < a.Miss - FieldMissConfidence * a.Error;
}

bool MissAtLimit(const TFieldMiss &miss) {
  if (!miss.Measured || miss.Shown)
    return false;
  if (!(miss.Miss + FieldMissConfidence * miss.Error <= PlacementLimit))
    return true;
  constexpr std::size_t Bend = 3; // (its two terms carry the stars' noise to the corners)
  for (std::size_t k = 0; k < miss.Readings.size(); ++k)
    if (k != Bend && static_cast<int>(k) != miss.Reading && miss.Readings[k].Measured && miss.Readings[k].Shown)
      return true;
  return false;
}

namespace {

// The fit of the stars kept but star k.
bool FitWithout(const std::vector<TMissRows> &rows, const std::vector<TMissStar> &stars,
                const std::vector<double> &weights, const std::vector<char> &kept, std::size_t k, TMissFit &fit) {
  std::vector<char> others = kept;
  others[k] = 0;
  return FitMiss(rows, stars, weights, others, 0.0, fit);
}

// A few stars that disagree beyond their errors: one of them is off its place (a faint star
// whose centre on a real frame moves several times its stated error with the sampling, a ray
// or trail on a bright one). Every star left out in turn, the others' field says how far it
// would have to be off; measured in its own error, the star that needs least is the one
// astray where every other would have to be off by FieldMissOutlier times as many of its
// errors (a faint marked star half a pixel off its centre beside two bright stars that would
// need a hundred times their errors). It is set aside and the others measure the light. Where
// the stars agree within FieldMissOutlier times the errors of what each is checked by, or
// two of them are about as likely astray, all stay (the figure's leave-one-out spread then
// tells what each carries). Returns how far the stars set aside needed to be off, where that
// may be the field's own (a strain the similarity does not follow): not for a marked star,
// which the registration holds at its point whatever the field does (its fitted centre stood
// off its point: on the real CCD frame a faint mark's correlation point lay within 0.08 px of
// its star while its fit centred 0.36 px away, always the same way).
double SetAsideFewStarAstray(const std::vector<TMissRows> &rows, const std::vector<TMissStar> &stars,
                             const std::vector<double> &weights, std::vector<char> &kept, TMissFit &fit) {
  constexpr std::size_t p = 4;
  double setAside = 0;
  while (std::count(kept.begin(), kept.end(), 1) >= FewStarsMin) {
    std::size_t astray = stars.size();
    double least = std::numeric_limits<double>::infinity(), next = least, disagreement = 0, needed = 0;
    for (std::size_t k = 0; k < stars.size(); ++k) {
      if (!kept[k])
        continue;
      TMissFit f;
      if (!FitWithout(rows, stars, weights, kept, k, f))
        return setAside;
      double mx = 0, my = 0;
      FieldAt(rows[k], f, p, mx, my);
      double spread = 0; // the variance of the others' field at the star, both axes
      for (const std::vector<double> *r : {&rows[k].X, &rows[k].Y})
        for (std::size_t a = 0; a < p; ++a)
          for (std::size_t b = 0; b < p; ++b)
            spread += (*r)[a] * f.Inverse[a * p + b] * (*r)[b];
      const double need2 = std::pow(stars[k].Dx - mx, 2) + std::pow(stars[k].Dy - my, 2);
      const double own = need2 * weights[k]; // in its own errors, squared
      if (own < least) {
        next = least;
        least = own;
        astray = k;
        disagreement = need2 / (1 / weights[k] + spread / 2);
        needed = std::sqrt(need2);
      } else {
        next = std::min(next, own);
      }
    }
    if (astray == stars.size() || !(disagreement > FieldMissOutlier * FieldMissOutlier) ||
        !(least * FieldMissOutlier * FieldMissOutlier <= next))
      return setAside;
    kept[astray] = 0;
    TMissFit f;
    if (!FitMiss(rows, stars, weights, kept, 0.0, f)) {
      kept[astray] = 1;
      return setAside;
    }
    fit = std::move(f);
    if (!stars[astray].Marked)
      setAside = std::max(setAside, needed);
  }
  return setAside;
}

} // namespace

// The stars that measure a strained field by the affine map: its six terms and two residuals
// to check them.
constexpr int FewStarsStrained = 4;

// The places the few-star measure reads the miss at: a square grid of FewStarsSteps each way
// over the frame's central FieldMissArea, row by row.
constexpr int FewStarsSteps = 9;

namespace {
std::vector<std::array<double, 2>> FewStarsPlaces(int width, int height) {
  std::vector<std::array<double, 2>> places;
  const double margin = (1 - FieldMissArea) / 2;
  for (int gy = 0; gy < FewStarsSteps; ++gy)
    for (int gx = 0; gx < FewStarsSteps; ++gx)
      places.push_back({(width - 1) * (margin + FieldMissArea * gx / (FewStarsSteps - 1.0)),
                        (height - 1) * (margin + FieldMissArea * gy / (FewStarsSteps - 1.0))});
  return places;
}
} // namespace

std::vector<TPointF> FewStarsMissPlaces(int width, int height) {
  std::vector<TPointF> places;
  for (const auto &[x, y] : FewStarsPlaces(width, height))
    places.push_back({static_cast<float>(x), static_cast<float>(y)});
  return places;
}

TFieldMiss MeasureFewStarsMiss(TMarkRoad road, const std::vector<TMissStar> &stars, int width, int height,
                               const std::vector<TPointF> *warp) {
  TFieldMiss miss;
  miss.TooFewStars = true;
  const bool warped = road == TMarkRoad::Multipoint && warp && warp->size() == std::size_t{FewStarsSteps * FewStarsSteps};
  if ((road == TMarkRoad::Multipoint && !warped) || width < 1 || height < 1)
    return miss;
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0, scale = std::max(cx, cy) + 1;
  // The similarity's rows at (u, v): (s + i t) z plus the shift; the affine map's (a field
  // strained as well) where p is AffineTerms.
  std::size_t p = 4;
  const auto rowsAt = [&p](double u, double v) {
    TMissRows f;
    if (p == AffineTerms) {
      f.X = {1, 0, u, v, 0, 0};
      f.Y = {0, 1, 0, 0, u, v};
    } else {
      f.X = {1, 0, u, -v};
      f.Y = {0, 1, v, u};
    }
    return f;
  };
  std::vector<TMissRows> rows;
  std::vector<double> weights;
  std::vector<char> kept;
  const auto usableStar = [](const TMissStar &s) {
    return std::isfinite(s.Dx) && std::isfinite(s.Dy) && std::isfinite(s.Error) && std::isfinite(s.Reference.X) &&
           std::isfinite(s.Reference.Y);
  };
  const auto rowsOfStars = [&] {
    rows.clear();
    for (const TMissStar &s : stars) {
      const bool usable = usableStar(s);
      rows.push_back(rowsAt(usable ? (s.Reference.X - cx) / scale : 0.0, usable ? (s.Reference.Y - cy) / scale : 0.0));
    }
  };
  rowsOfStars();
  for (const TMissStar &s : stars) {
    const double axis = std::isfinite(s.Error) ? s.Error / std::sqrt(2.0) : 1e9;
    const double sigma2 = axis * axis + FieldMissErrorFloor * FieldMissErrorFloor;
    const bool usable = usableStar(s) && std::isfinite(sigma2);
    weights.push_back(usable ? 1 / sigma2 : 0.0);
    kept.push_back(usable ? 1 : 0);
  }
  const int count = static_cast<int>(std::count(kept.begin(), kept.end(), 1));
  TMissFit fit;
  if (count < FewStarsUnchecked || !FitMiss(rows, stars, weights, kept, 0.0, fit))
    return miss;
  const std::vector<char> all = kept;
  const TMissFit allFit = fit;
  double setAside = count >= FewStarsMin ? SetAsideFewStarAstray(rows, stars, weights, kept, fit) : 0.0;
  // The scatter per degree of freedom a fit leaves among the stars it kept.
  const auto scatterOf = [&](const TMissFit &f, const std::vector<char> &in) {
    double sum = 0;
    for (std::size_t i = 0; i < stars.size(); ++i)
      sum += in[i] ? f.Chi2[i] : 0.0;
    const double freedom = 2.0 * static_cast<double>(std::count(in.begin(), in.end(), 1)) - static_cast<double>(p);
    return freedom > 0 ? sum / freedom : 0.0;
  };
  // A field strained along one axis (differential refraction stretches the vertical by up to
  // 3e-3 low in the sky: 2.6 px at the edge of a frame 1,760 px high) leaves every star off
  // the similarity by far more than its error, and no one star astray explains it (none set
  // aside, or the others still do not follow). Stars enough to check it (FewStarsStrained or
  // more, all of them) measure such a light by the affine map where they follow that within
  // MissUnexplainedCap: the similarity would spread the strain into errors too wide to give
  // any figure for a light pixels off.
  if (count >= FewStarsStrained && scatterOf(fit, kept) > MissUnexplainedCap) {
    p = AffineTerms;
    rowsOfStars();
    TMissFit strained;
    if (FitMiss(rows, stars, weights, all, 0.0, strained) && scatterOf(strained, all) <= MissUnexplainedCap) {
      kept = all;
      fit = std::move(strained);
      setAside = 0;
    } else {
      p = 4;
      rowsOfStars();
    }
  }
  // Two stars fix the similarity with nothing left to check it: only stars bright enough to
  // place a light alone (PlacementMargin times their error within PlacementLimit; a faint
  // star of a real frame centres half a pixel or more off, and 130 px from the other star
  // that turned a light 1.8 px off into 5.5), each counted as placed no better than
  // PlacementLimit (a ray or a trail beside it moves its centre unseen).
  const auto bright = [&](std::size_t i) { return !kept[i] || PlacementMargin * stars[i].Error <= PlacementLimit; };
  bool unchecked = p != AffineTerms && std::count(kept.begin(), kept.end(), 1) < FewStarsMin;
  if (unchecked) {
    bool allBright = true;
    for (std::size_t i = 0; i < stars.size(); ++i)
      allBright = allBright && bright(i);
    if (!allBright && count < FewStarsMin)
      return miss;
    if (!allBright) {
      // (The star set aside leaves a faint one unchecked: all of them stand as before.)
      kept = all;
      fit = allFit;
      setAside = 0;
      unchecked = false;
    }
  }
  const int left = static_cast<int>(std::count(kept.begin(), kept.end(), 1));
  if (unchecked) {
    for (std::size_t i = 0; i < stars.size(); ++i)
      if (kept[i])
        weights[i] = std::min(weights[i], 2 / (PlacementLimit * PlacementLimit));
    if (!FitMiss(rows, stars, weights, kept, 0.0, fit))
      return miss;
  }
  // Every star left counts: too few to tell one astray from the others, it widens the errors.
  double sum = 0;
  for (std::size_t i = 0; i < stars.size(); ++i)
    sum += kept[i] ? fit.Chi2[i] : 0.0;
  const double freedom = 2.0 * left - static_cast<double>(p);
  const double scale2 = std::max(1.0, freedom > 0 ? sum / freedom : 1.0);
  // (Multipoint: the stars' field less what the warp moves each place by, as stacked.)
  const std::vector<std::array<double, 2>> places = FewStarsPlaces(width, height);
  const auto eachPlace = [&](const auto &at) {
    for (std::size_t k = 0; k < places.size(); ++k)
      at((places[k][0] - cx) / scale, (places[k][1] - cy) / scale, warped ? (*warp)[k] : TPointF{0, 0});
  };
  double lowest = -1, worst = 0, worstError = 0, unmodelled = 0;
  eachPlace([&](double u, double v, TPointF w) {
    double mx = 0, my = 0, m = 0, error = 0;
    MissAt(rowsAt(u, v), fit, p, scale2, mx, my, m, error, w);
    if (m > worst) {
      worst = m;
      worstError = error;
    }
    lowest = std::max(lowest, m - FieldMissConfidence * error);
    if (road == TMarkRoad::OneMark)
      unmodelled = std::max(unmodelled, std::hypot(mx - fit.B[0], my - fit.B[1]));
  });
  if (!(lowest > PlacementLimit))
    return miss; // within the limit, or the few stars cannot tell: unmeasured, as the user was told
  miss.Measured = true;
  miss.TooFewStars = false;
  miss.Stars = left;
  miss.Miss = worst;
  miss.Shown = true;
  miss.Unmodelled = unmodelled;
  // The figure lies where the similarity carries the stars' misses farthest from them, and a
  // star the fit leans on alone carries its own error there unseen: three stars fix a
  // similarity with two residuals to spare, so a star pulled by a trail beside it, or a field
  // bent by the optics beyond where the stars stand, leaves the residuals small while the
  // corners move (0.95 +- 0.02 px for a light 1.23 px off). What each star carries shows in
  // the figure the others give without it: the spread of those figures (the jackknife's)
  // grows the figure's error, and a figure that uncertain is not given.
  // (Not the marked stars' fit alone: the registration holds them at their points, so they
  // read it back, a figure of 0 whatever the field does.)
  std::vector<double> without;
  for (std::size_t k = 0; k < stars.size(); ++k) {
    if (!kept[k])
      continue;
    bool field = false;
    for (std::size_t i = 0; i < stars.size(); ++i)
      field = field || (kept[i] && i != k && !stars[i].Marked);
    if (!field)
      continue;
    TMissFit f;
    if (!FitWithout(rows, stars, weights, kept, k, f))
      continue;
    double m = 0;
    eachPlace([&](double u, double v, TPointF w) {
      double mx = 0, my = 0;
      FieldAt(rowsAt(u, v), f, p, mx, my);
      m = std::max(m, std::hypot(mx - w.X, my - w.Y));
    });
    without.push_back(m);
  }
  double spread2 = 0;
  if (without.size() >= 2) {
    const double n = static_cast<double>(without.size());
    const double mean = std::accumulate(without.begin(), without.end(), 0.0) / n;
    for (double m : without)
      spread2 += (n - 1) / n * (m - mean) * (m - mean);
  }
  miss.Error = std::sqrt(worstError * worstError + spread2 + setAside * setAside);
  miss.FigureUncertain = miss.Error > MissFigureUncertain * miss.Miss;
  return miss;
}

bool StackedUnmeasured(const TFieldVerdict &field, const TFieldMiss &miss) {
  return !miss.Measured && (!field.Judged || miss.TooFewStars);
}

namespace {

// How far point i's own marked star shows the point off (the light's fit against the
// reference's, the offset of the star from its point turned by the registration a, b), and
// that figure's error.
void OwnStarMiss(const TStarSignal &marked, const TStarSignal &found, TPointF referencePoint, TPointF imagePoint,
                 double a, double b, double &own, double &error) {
  const double ox = marked.X - referencePoint.X, oy = marked.Y - referencePoint.Y;
  const double dx = found.X - imagePoint.X - (a * ox - b * oy);
  const double dy = found.Y - imagePoint.Y - (b * ox + a * oy);
  own = std::hypot(dx, dy);
  error = std::hypot(marked.PositionError, found.PositionError);
}

} // namespace

void SeePointsByTheirStars(TFieldMiss &miss, const std::vector<TStarSignal> &marked,
                           const std::vector<TStarSignal> &found, const std::vector<TPointF> &referencePoints,
                           const std::vector<TPointF> &imagePoints, double a, double b, bool levelled) {
  const std::size_t n = std::min({miss.PointSeen.size(), marked.size(), found.size(), referencePoints.size(),
                                  imagePoints.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (miss.PointSeen[i] != 0 || !marked[i].Found || !found[i].Found)
      continue;
    double own = 0, error = 0;
    OwnStarMiss(marked[i], found[i], referencePoints[i], imagePoints[i], a, b, own, error);
    // (Off beyond its error where the field's stars show the light off too: measured, their
    // figure stands.) NaN never passes.
    const bool placesAlone = PlacementMargin * error <= PlacementLimit;
    if ((own <= PlacementLimit && (placesAlone || levelled)) ||
        (miss.Shown && own - FieldMissConfidence * error > PlacementLimit))
      miss.PointSeen[i] = 1;
  }
}

void ShowPointsOffByTheirStars(TFieldMiss &miss, const std::vector<TStarSignal> &marked,
                               const std::vector<TStarSignal> &found, const std::vector<TPointF> &referencePoints,
                               const std::vector<TPointF> &imagePoints, double a, double b) {
  const std::size_t n = std::min({miss.PointSeen.size(), marked.size(), found.size(), referencePoints.size(),
                                  imagePoints.size()});
  for (std::size_t i = 0; i < n; ++i) {
    if (miss.PointSeen[i] != 0 || !marked[i].Found || !found[i].Found)
      continue;
    double own = 0, error = 0;
    OwnStarMiss(marked[i], found[i], referencePoints[i], imagePoints[i], a, b, own, error);
    // (NaN never passes.)
    if (!(PlacementMargin * error <= PlacementLimit && own - FieldMissConfidence * error > PlacementLimit &&
          own < MarkMissLimit))
      continue;
    if (!miss.Shown || miss.FigureUncertain || own > miss.Miss) {
      miss.Miss = std::max(own, miss.Shown && !miss.FigureUncertain ? miss.Miss : 0.0);
      miss.Error = miss.Miss == own ? error : miss.Error;
      miss.Shown = true;
      miss.FigureUncertain = false;
    }
  }
}

bool PointsTooFaint(const TVouchInputs &in) {
  return !in.PointsFound || !(PlacementMargin * in.Error <= PlacementLimit);
}

namespace {

// Too weak to place, unless the light is as bright as the reference and a bright marked star
// is missing at its point. Where the field's stars show the field where this registration or
// the one before puts it, that may be a star faded or a point pulled off its star (only the
// star's own place could tell): too weak. Too few field stars to judge, and another bright
// marked star stands at its point: the points left their stars. Else the field moved or
// turned away.
TLeaveOutReason Weak(const TVouchInputs &in) {
  if (!in.FrameBright || !in.BrightMarkLost)
    return TLeaveOutReason::TooWeak;
  if ((in.Field.Judged && in.Field.Follows) || (in.FieldBefore.Judged && in.FieldBefore.Follows))
    return TLeaveOutReason::TooWeak;
  return !in.Field.Judged && in.BrightMarkHeld ? TLeaveOutReason::StarsDiffer : TLeaveOutReason::NotFound;
}

TLeaveOutReason PointsWrong(const TVouchInputs &in) {
  if (in.Identity != TLeaveOutReason::None)
    return TLeaveOutReason::StarsDiffer;
  if (PointsTooFaint(in))
    return Weak(in); // a faint star lost to the noise
  return in.PointsAgree ? TLeaveOutReason::StarsDiffer : TLeaveOutReason::Distances;
}

TLeaveOutReason JudgePoints(const TVouchInputs &in) {
  if (in.Field.Judged && !in.Field.Follows) {
    if (in.FieldBefore.Judged && in.FieldBefore.Follows)
      return PointsWrong(in); // the field stayed where it was: the points left it
    // Stars too faint to place stand where the points are, and none gave the light's
    // brightness: the field may only be dimmer than the reference's.
    if (!in.FluxKnown && in.PointsFound && PointsTooFaint(in))
      return Weak(in);
    // A dimmed light has shown that its field moved only where none of the field's stars
    // seen (as dim as the light) stands where the light before put them: too dim to be seen
    // there, or some of them standing there, the weak signal is what befell it.
    if (in.FrameDim && !(in.FieldBefore.Judged && in.FieldBefore.Present == 0))
      return TLeaveOutReason::TooWeak;
    return TLeaveOutReason::NotFound;
  }
  // NaN never passes. Where the field's stars put a marked star away from its point, the
  // point left that star (a correlation stopped short of a blurred star, a hit beside it): the
  // points' distances disagree because of it, not because the field was strained (that moves
  // the field's stars with the marks).
  if (!(in.MarkMiss <= MarkMissLimit)) {
    const TLeaveOutReason wrong = PointsWrong(in);
    return wrong == TLeaveOutReason::Distances ? TLeaveOutReason::StarsDiffer : wrong;
  }
  // A point its own star's fit shows off that star, on a light nothing else measures (a faint
  // mark's correlation stopped 2 px beside it on a clear light: through the two marks the
  // frame's far corner lay 10 px off).
  if (in.PointOffOwnStar && !in.Measured)
    return TLeaveOutReason::StarsDiffer;
  // The field's stars measured the light within the limit, or, standing as bright as the
  // reference's, how far it lies off: what they measure decides (with their figure where they
  // show it off). The stars' brightness ratios do not overrule them (raw colour frames change
  // a star's share with its place on the pattern, a clipped top's width its place on the
  // pixels): one or two marks on another star leave their mark beyond MarkMissLimit; the warp
  // of multipoint follows a point onto a neighbour, which only its brightness tells there,
  // unless the stars measure the light within the limit. Nor does the points' expected error
  // overrule them: the prediction decides only where nothing was measured, or where the
  // light's own stars are dim (thin cloud: too weak is what befell it).
  const bool measured = in.MeasuredWithin || (in.Measured && in.FieldBright);
  const bool identityMeasured = in.MeasuredWithin || (measured && in.Road != TMarkRoad::Multipoint);
  if (in.Identity != TLeaveOutReason::None && !identityMeasured)
    return TLeaveOutReason::StarsDiffer;
  if (!in.PointsFound || (PointsTooFaint(in) && !measured))
    return Weak(in);
  if (!in.PointsAgree && !(in.FieldExplainsPoints && in.Field.Judged && in.Field.Follows))
    return TLeaveOutReason::Distances;
  return TLeaveOutReason::None;
}

} // namespace

TLeaveOutReason JudgeRegistration(const TVouchInputs &in) {
  const TLeaveOutReason reason = JudgePoints(in);
  // A faint star's point strays under cloud, and with it the points' brightness ratios and
  // distances: what befell the light is its weak signal.
  const bool pointsOff = reason == TLeaveOutReason::StarsDiffer || reason == TLeaveOutReason::Distances;
  return pointsOff && in.FrameDim ? TLeaveOutReason::TooWeak : reason;
}

std::string CheckPromptFor(TLeaveOutReason reason, bool poorMatch, const TPromptInputs &in) {
  std::string why;
  if (reason != TLeaveOutReason::None)
    why = LeaveOutSentence(reason);
  else if (poorMatch)
    why = "Die Übereinstimmung ist schwächer als bei den Bildern davor.";
  return why.empty() ? CheckPrompt(in) : why + " " + CheckPrompt(in);
}

namespace {

std::string Pixels(double v, int decimals) {
  std::string text = FormatFixed(v, decimals);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

} // namespace

std::string RoadLimitText(TMarkRoad road, double departure, const std::string &fileName) {
  if (road == TMarkRoad::OneMark)
    return "Übernommen, aber das Feld weicht um bis zu " + Pixels(departure, 1) +
           " Pixel von der Verschiebung ab (2 Sterne gleichen eine Drehung aus, Multipoint auch eine Verzerrung): " +
           fileName;
  if (road == TMarkRoad::TwoMarks)
    return "Übernommen, aber das Feld weicht um bis zu " + Pixels(departure, 1) +
           " Pixel von Drehung und Maßstab ab (Multipoint gleicht eine Verzerrung aus): " + fileName;
  return "Übernommen, aber das Feld weicht um bis zu " + Pixels(departure, 1) +
         " Pixel von den markierten Sternen ab (mehr Sterne über das ganze Bild gleichen das aus): " + fileName;
}

std::string PointOffBesideText(int point, double error, const std::string &fileName) {
  return "Übernommen, aber der markierte Stern " + std::to_string(point) +
         " ist zu schwach, um das Bild neben ihm auf 0,1 Pixel genau auszurichten (erwarteter Fehler " +
         Pixels(error, 2) + " Pixel): " + fileName;
}

std::string PointOffMeasuredText(int point, double miss, const std::string &fileName) {
  return "Übernommen, aber der markierte Stern " + std::to_string(point) +
         " ist zu schwach, um das Bild neben ihm auf 0,1 Pixel genau auszurichten; die Sterne des Feldes zeigen es "
         "um bis zu " +
         Pixels(miss, 2) + " Pixel falsch ausgerichtet: " + fileName;
}

std::string FieldMissText(double miss, const std::string &fileName) {
  return "Übernommen, aber die Sterne des Feldes zeigen das Bild um bis zu " + Pixels(miss, 2) +
         " Pixel falsch ausgerichtet: " + fileName;
}

std::string UnseenPointLine(TMarkRoad road, const TFieldMiss &miss, int point, double error,
                            const std::string &fileName) {
  if (miss.Measured && !miss.Shown && !miss.FigureUncertain && point > 0 &&
      static_cast<std::size_t>(point) <= miss.PointReadings.size() &&
      miss.PointReadings[static_cast<std::size_t>(point - 1)].Read) {
    // Too few stars beside the point to count it seen, yet they read it: off by that reading
    // where it puts the light beyond the limit with a figure (a light 0.103 px off read
    // 0.101 +- 0.014 there); else no line (named as
    // not measured), not its star's expected error.
    const TFieldMiss::TPointReading &reading = miss.PointReadings[static_cast<std::size_t>(point - 1)];
    if (reading.Miss > PlacementLimit && reading.Error <= MissFigureUncertain * reading.Miss)
      return PointOffMeasuredText(point, std::max(reading.Miss, miss.Miss), fileName);
    return {};
  }
  if (!miss.Measured || !miss.Shown || miss.FigureUncertain)
    return PointOffBesideText(point, error, fileName);
  if (miss.Unmodelled > RoadLimitReported)
    return RoadLimitText(road, miss.Miss, fileName);
  return PointOffMeasuredText(point, miss.Miss, fileName);
}

std::string FaintMarkPrompt(int mark, double error, bool beside) {
  const std::string which = mark > 0 ? "Der markierte Stern " + std::to_string(mark) : "Die markierten Sterne";
  const std::string is = mark > 0 ? " ist" : " sind";
  const std::string what = beside && mark > 0 ? "das Bild neben ihm" : "die Bilder";
  return which + is + " zu schwach, um " + what + " auf 0,1 Pixel genau auszurichten (erwarteter Fehler " +
         Pixels(error, 2) + " Pixel). Bitte einen helleren Stern markieren oder mit \"Ok, weiter\" so übernehmen.";
}

std::string UnmeasuredMarkPrompt(int mark) {
  return "Am markierten Stern " + std::to_string(mark) +
         " ist kein Stern zu messen, die Bilder lassen sich an ihm nicht auf 0,1 Pixel genau ausrichten. Bitte "
         "einen Stern markieren oder mit \"Ok, weiter\" so übernehmen.";
}

std::string TakenAgainstWarningText(int lights) {
  return lights == 1 ? "1 Bild trotz Warnung der Sternprüfung übernommen."
                     : std::to_string(lights) + " Bilder trotz Warnung der Sternprüfung übernommen.";
}

std::string FieldAstrayText(const std::string &fileName) {
  return "Übernommen, aber die Sterne des Feldes stehen nicht dort, wo die Ausrichtung sie hinlegt: " + fileName;
}

} // namespace quenlith
