// The judgement of a later light's registration; see RegistrationVouch.h.
#include "batch/RegistrationVouch.h"

#include "core/Language.h"
#include "core/NumberText.h"

#include <algorithm>
#include <cmath>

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

// Least squares of r = c0 + c1 u + c2 v over the chosen samples (3 x 3 normal equations by
// Cramer's rule); false when the points do not fix the plane.
bool FitPlane(const std::vector<double> &u, const std::vector<double> &v, const std::vector<double> &r,
              const std::vector<char> &use, double c[3]) {
  double n = 0, su = 0, sv = 0, suu = 0, suv = 0, svv = 0, sr = 0, sur = 0, svr = 0;
  for (std::size_t i = 0; i < u.size(); ++i) {
    if (!use[i])
      continue;
    n += 1;
    su += u[i];
    sv += v[i];
    suu += u[i] * u[i];
    suv += u[i] * v[i];
    svv += v[i] * v[i];
    sr += r[i];
    sur += u[i] * r[i];
    svr += v[i] * r[i];
  }
  const double m[3][3] = {{n, su, sv}, {su, suu, suv}, {sv, suv, svv}};
  const auto det3 = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det3(m);
  if (!(std::fabs(d) > 1e-9 * std::max(1.0, n * n * n)))
    return false;
  const double b[3] = {sr, sur, svr};
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        mk[i][j] = j == k ? b[i] : m[i][j];
    c[k] = det3(mk) / d;
  }
  return std::isfinite(c[0]) && std::isfinite(c[1]) && std::isfinite(c[2]);
}

} // namespace

bool SolveSmall(std::vector<double> &m, std::vector<double> &b, int n) {
  const auto at = [&](int r, int c) -> double & { return m[static_cast<std::size_t>(r * n + c)]; };
  for (int c = 0; c < n; ++c) {
    int pivot = c;
    for (int r = c + 1; r < n; ++r)
      if (std::fabs(at(r, c)) > std::fabs(at(pivot, c)))
        pivot = r;
    if (!(std::fabs(at(pivot, c)) > 1e-12))
      return false;
    if (pivot != c) {
      for (int k = 0; k < n; ++k)
        std::swap(at(c, k), at(pivot, k));
      std::swap(b[static_cast<std::size_t>(c)], b[static_cast<std::size_t>(pivot)]);
    }
    for (int r = 0; r < n; ++r) {
      if (r == c)
        continue;
      const double f = at(r, c) / at(c, c);
      if (f == 0)
        continue;
      for (int k = c; k < n; ++k)
        at(r, k) -= f * at(c, k);
      b[static_cast<std::size_t>(r)] -= f * b[static_cast<std::size_t>(c)];
    }
  }
  for (int c = 0; c < n; ++c)
    b[static_cast<std::size_t>(c)] /= at(c, c);
  return true;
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
    return std::hypot(rx[i] - (f.Fx[0] + f.Fx[1] * u[i] + f.Fx[2] * v[i]),
                      ry[i] - (f.Fy[0] + f.Fy[1] * u[i] + f.Fy[2] * v[i]));
  };
  // The farthest star leaves the fit until all that are left lie on it.
  while (left > 0) {
    bool fitted = false;
    if (left >= static_cast<std::size_t>(FieldModelMinStars))
      fitted = FitPlane(u, v, rx, use, f.Fx) && FitPlane(u, v, ry, use, f.Fy);
    if (!fitted) {
      std::vector<double> xs, ys;
      for (std::size_t i = 0; i < u.size(); ++i)
        if (use[i]) {
          xs.push_back(rx[i]);
          ys.push_back(ry[i]);
        }
      f.Fx[0] = MedianOf(xs, 0);
      f.Fy[0] = MedianOf(ys, 0);
      f.Fx[1] = f.Fx[2] = f.Fy[1] = f.Fy[2] = 0;
    }
    f.Modelled = fitted;
    std::size_t worst = 0;
    double worstMiss = -1;
    for (std::size_t i = 0; i < u.size(); ++i)
      if (use[i] && miss(i) > worstMiss) {
        worstMiss = miss(i);
        worst = i;
      }
    if (worstMiss <= FieldInlierLimit)
      break;
    use[worst] = 0;
    --left;
  }
  f.Present = static_cast<int>(left);
  f.Judged = f.Seen >= FieldCheckMinStars;
  f.Follows = FieldStarsPresent(f.Seen, f.Present);
  if (f.Modelled)
    for (const double x : {0.0, 0.5, 1.0})
      for (const double y : {0.0, 0.5, 1.0}) {
        const TPointF r = FieldResidualAt(f, {static_cast<float>(x * (width - 1)), static_cast<float>(y * (height - 1))});
        f.Departure = std::max(f.Departure, std::hypot(static_cast<double>(r.X), static_cast<double>(r.Y)));
      }
  return f;
}

TPointF FieldResidualAt(const TFieldVerdict &f, TPointF reference) {
  const double u = (reference.X - f.Cx) / f.Scale, v = (reference.Y - f.Cy) / f.Scale;
  return {static_cast<float>(f.Fx[0] + f.Fx[1] * u + f.Fx[2] * v), static_cast<float>(f.Fy[0] + f.Fy[1] * u + f.Fy[2] * v)};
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

// Weighted least squares of both axes' residuals on one basis (a row per star): the
// coefficients of x and y, the inverse normal matrix, the squared normalised residual of
// each star and its weight. ridge is added to the normal matrix's diagonal (a prior that a
// coefficient is about 0 within 1 / sqrt(ridge) pixels). False when the basis is not fixed.
struct TMissFit {
  std::vector<double> Bx, By, Inverse; // coefficients; Inverse p x p, row by row
  std::vector<double> Chi2;            // per star, NaN when set aside
  std::vector<double> Deleted;         // per star, its squared residual against the fit without it
};
bool FitMiss(const std::vector<std::vector<double>> &basis, const std::vector<TMissStar> &stars,
             const std::vector<double> &weights, const std::vector<char> &kept, double ridge, TMissFit &fit) {
  const std::size_t p = basis.empty() ? 0 : basis[0].size();
  std::vector<double> a(p * p, 0.0), inv(p * p, 0.0), bx(p, 0.0), by(p, 0.0);
  for (std::size_t k = 0; k < p; ++k)
    a[k * p + k] = ridge;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    if (!kept[i])
      continue;
    const std::vector<double> &f = basis[i];
    for (std::size_t r = 0; r < p; ++r) {
      bx[r] += weights[i] * f[r] * stars[i].Dx;
      by[r] += weights[i] * f[r] * stars[i].Dy;
      for (std::size_t c = 0; c < p; ++c)
        a[r * p + c] += weights[i] * f[r] * f[c];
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
  fit.Bx.assign(p, 0.0);
  fit.By.assign(p, 0.0);
  for (std::size_t r = 0; r < p; ++r)
    for (std::size_t c = 0; c < p; ++c) {
      fit.Bx[r] += inv[r * p + c] * bx[c];
      fit.By[r] += inv[r * p + c] * by[c];
    }
  fit.Inverse = std::move(inv);
  fit.Chi2.assign(stars.size(), std::nan(""));
  fit.Deleted.assign(stars.size(), std::nan(""));
  for (std::size_t i = 0; i < stars.size(); ++i) {
    if (!kept[i])
      continue;
    double mx = 0, my = 0, leverage = 0;
    for (std::size_t r = 0; r < p; ++r) {
      mx += basis[i][r] * fit.Bx[r];
      my += basis[i][r] * fit.By[r];
      for (std::size_t c = 0; c < p; ++c)
        leverage += basis[i][r] * fit.Inverse[r * p + c] * basis[i][c];
    }
    fit.Chi2[i] = weights[i] * (std::pow(stars[i].Dx - mx, 2) + std::pow(stars[i].Dy - my, 2));
    // A star the fit leans on alone (its leverage near 1) is judged by what the others say.
    fit.Deleted[i] = fit.Chi2[i] / std::pow(std::max(1 - weights[i] * leverage, 0.05), 2);
  }
  return true;
}

} // namespace

TFieldMiss MeasureFieldMiss(TMarkRoad road, const std::vector<TMissStar> &stars, int width, int height) {
  TFieldMiss miss;
  if (width < 1 || height < 1)
    return miss;
  // Multipoint: each point's miss, spread by the warp's shares; else an affine map over the
  // frame in coordinates of about -1 .. 1.
  const bool points = road == TMarkRoad::Multipoint;
  const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0, scale = std::max(cx, cy) + 1;
  std::size_t p = 3;
  if (points) {
    p = 0;
    for (const TMissStar &s : stars)
      p = std::max(p, s.Shares.size());
    if (p == 0)
      return miss;
  }
  std::vector<std::vector<double>> basis;
  std::vector<double> weights;
  std::vector<char> kept;
  for (const TMissStar &s : stars) {
    std::vector<double> f(p, 0.0);
    if (points)
      std::copy(s.Shares.begin(), s.Shares.end(), f.begin());
    else
      f = {1.0, (s.Reference.X - cx) / scale, (s.Reference.Y - cy) / scale};
    const double axis = std::isfinite(s.Error) ? s.Error / std::sqrt(2.0) : 1e9;
    const double sigma2 = axis * axis + FieldMissErrorFloor * FieldMissErrorFloor;
    const bool usable = std::isfinite(s.Dx) && std::isfinite(s.Dy) && std::isfinite(sigma2) &&
                        std::all_of(f.begin(), f.end(), [](double v) { return std::isfinite(v); });
    basis.push_back(std::move(f));
    weights.push_back(usable ? 1 / sigma2 : 0.0);
    kept.push_back(usable ? 1 : 0);
  }
  // Multipoint's points need not all have stars near them: a point nobody sees keeps a
  // miss of about 0 within a pixel, and so an error too large to show anything.
  const double ridge = points ? 1.0 : 0.0;
  const int needed = std::max(FieldMissMinStars, static_cast<int>(p) + 2);
  TMissFit fit;
  double scale2 = 1;
  for (;;) {
    const int count = static_cast<int>(std::count(kept.begin(), kept.end(), 1));
    if (count < needed || !FitMiss(basis, stars, weights, kept, ridge, fit))
      return miss;
    // The stars' own scatter (a squared residual of two axes has the median 2 ln 2).
    std::vector<double> chi2;
    std::size_t worst = 0;
    for (std::size_t i = 0; i < stars.size(); ++i)
      if (kept[i]) {
        chi2.push_back(fit.Chi2[i]);
        if (!kept[worst] || fit.Deleted[i] > fit.Deleted[worst])
          worst = i;
      }
    scale2 = std::max(1.0, MedianOf(chi2, 1.0) / (2 * std::log(2.0)));
    if (!(fit.Deleted[worst] > FieldMissOutlier * FieldMissOutlier * scale2))
      break;
    kept[worst] = 0;
  }
  // The errors grow by the scatter the fit leaves beyond the stars' expected errors.
  double sum = 0;
  int count = 0;
  for (std::size_t i = 0; i < stars.size(); ++i)
    if (kept[i]) {
      sum += fit.Chi2[i];
      ++count;
    }
  const double freedom = 2.0 * count - 2.0 * static_cast<double>(p);
  scale2 = std::max(scale2, freedom > 0 ? sum / freedom : 1.0);
  miss.Measured = true;
  miss.Stars = count;
  // Where the miss is largest: the frame's corners (an affine field), or the points.
  // A multipoint point's miss counts where the stars kept see it with FieldMissWitnesses
  // stars' worth of shares: one star alone cannot tell a pulled point from a ray on itself.
  std::vector<std::vector<double>> places;
  if (points) {
    for (std::size_t k = 0; k < p; ++k) {
      double seen = 0;
      for (std::size_t i = 0; i < stars.size(); ++i)
        seen += kept[i] ? basis[i][k] : 0.0;
      if (seen < FieldMissWitnesses)
        continue;
      places.emplace_back(p, 0.0);
      places.back()[k] = 1;
    }
  } else {
    for (const double x : {0.0, width - 1.0})
      for (const double y : {0.0, height - 1.0})
        places.push_back({1.0, (x - cx) / scale, (y - cy) / scale});
  }
  // The part of an affine miss the road does not model: one mark all but the shift, two
  // marks all but the similarity (its turn and scale: s, t).
  const double s = road == TMarkRoad::TwoMarks ? (fit.Bx[1] + fit.By[2]) / 2 : 0.0;
  const double t = road == TMarkRoad::TwoMarks ? (fit.By[1] - fit.Bx[2]) / 2 : 0.0;
  double lowest = -1;
  for (const std::vector<double> &f : places) {
    double mx = 0, my = 0, variance = 0;
    for (std::size_t r = 0; r < p; ++r) {
      mx += f[r] * fit.Bx[r];
      my += f[r] * fit.By[r];
      for (std::size_t c = 0; c < p; ++c)
        variance += f[r] * fit.Inverse[r * p + c] * f[c];
    }
    const double m = std::hypot(mx, my), error = std::sqrt(std::max(0.0, variance * scale2));
    if (m > miss.Miss) {
      miss.Miss = m;
      miss.Error = error;
    }
    lowest = std::max(lowest, m - FieldMissConfidence * error);
    if (points)
      miss.Unmodelled = std::max(miss.Unmodelled, m);
    else
      miss.Unmodelled = std::max(miss.Unmodelled, std::hypot((fit.Bx[1] - s) * f[1] + (fit.Bx[2] + t) * f[2],
                                                             (fit.By[1] - t) * f[1] + (fit.By[2] - s) * f[2]));
  }
  miss.Shown = lowest > PlacementLimit;
  return miss;
}

namespace {

bool TooFaint(const TVouchInputs &in) {
  // NaN counts as too faint.
  return !in.PointsFound || !(PlacementMargin * in.Error <= PlacementLimit);
}

TLeaveOutReason PointsWrong(const TVouchInputs &in) {
  if (in.Identity != TLeaveOutReason::None)
    return TLeaveOutReason::StarsDiffer;
  if (TooFaint(in))
    return TLeaveOutReason::TooWeak; // a faint star lost to the noise
  return in.PointsAgree ? TLeaveOutReason::StarsDiffer : TLeaveOutReason::Distances;
}

} // namespace

TLeaveOutReason JudgeRegistration(const TVouchInputs &in) {
  if (in.Field.Judged && !in.Field.Follows) {
    if (in.FieldBefore.Judged && in.FieldBefore.Follows)
      return PointsWrong(in); // the field stayed where it was: the points left it
    // Stars too faint to place stand where the points are, and none gave the light's
    // brightness: the field may only be dimmer than the reference's.
    if (!in.FluxKnown && in.PointsFound && TooFaint(in))
      return TLeaveOutReason::TooWeak;
    return TLeaveOutReason::NotFound;
  }
  // NaN never passes.
  if (!(in.MarkMiss <= MarkMissLimit))
    return PointsWrong(in);
  if (in.Identity != TLeaveOutReason::None)
    return TLeaveOutReason::StarsDiffer;
  if (TooFaint(in))
    return TLeaveOutReason::TooWeak;
  if (!in.PointsAgree && !(in.FieldExplainsPoints && in.Field.Judged && in.Field.Follows))
    return TLeaveOutReason::Distances;
  return TLeaveOutReason::None;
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

std::string FieldMissText(double miss, const std::string &fileName) {
  return "Übernommen, aber die Sterne des Feldes zeigen das Bild um bis zu " + Pixels(miss, 2) +
         " Pixel falsch ausgerichtet: " + fileName;
}

std::string FaintMarkPrompt(int mark, double error) {
  const std::string which = mark > 0 ? "Der markierte Stern " + std::to_string(mark) : "Die markierten Sterne";
  const std::string is = mark > 0 ? " ist" : " sind";
  return which + is + " zu schwach, um die Bilder auf 0,1 Pixel genau auszurichten (erwarteter Fehler " +
         Pixels(error, 2) + " Pixel). Bitte einen helleren Stern markieren oder mit \"Ok, weiter\" so übernehmen.";
}

} // namespace quenlith
