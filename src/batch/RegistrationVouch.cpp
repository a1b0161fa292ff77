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

std::string FaintMarkPrompt(int mark, double error) {
  const std::string which = mark > 0 ? "Der markierte Stern " + std::to_string(mark) : "Die markierten Sterne";
  const std::string is = mark > 0 ? " ist" : " sind";
  return which + is + " zu schwach, um die Bilder auf 0,1 Pixel genau auszurichten (erwarteter Fehler " +
         Pixels(error, 2) + " Pixel). Bitte einen helleren Stern markieren oder mit \"Ok, weiter\" so übernehmen.";
}

} // namespace quenlith
