/*
 * Turns curve bins and amplitudes into graph pixels, turns mouse strokes back into amplitudes, and
 * does the arithmetic of the knobs. GraphGeometry, BinX and AmplitudeY set the drawing scale;
 * DrawCurveSegment works out the inverse scale for itself, so a changed margin must be changed in
 * both places. The curves come from the shared FrequencyCurves, of which only TargetCurve is
 * written here. The knob functions keep no state: each gets the current value and returns a
 * result.
 */
#include "frequency/FrequencyGraph.h"

#include "core/NumberText.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace quenlith {

namespace {

std::size_t Sz(int v) {
  return static_cast<std::size_t>(v);
}

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
int Round(double v) {
  return static_cast<int>(std::nearbyint(v));
}

// log10 of an amplitude relative to CurveMax (g = 1 / CurveMax).
double Decades(double a, double g) {
  // The 1e-25 keeps the logarithm finite: a zero amplitude lies at -25 decades.
  return std::log10(g * std::fabs(a) + 1e-25);
}

} // namespace

TGraphGeometry GraphGeometry(const TGraphView &view, int curveLength) {
  TGraphGeometry g;
  g.Height = view.BoxHeight < 26 ? 4 : view.BoxHeight - 22;
  // Leaves 3 pixels free above and below the scale: a box height of 328 gives Height 306 and, at
  // DbScale 1, 50 pixels per decade.
  g.PixelsPerDecade = (g.Height - 6.0) / (6.0 * view.DbScale);
  g.Width = view.Fitted ? std::max(view.BoxWidth - 6, 1) : std::max(curveLength, 1);
  return g;
}

int AmplitudeY(double a, double curveMax, double pixelsPerDecade) {
  const double g = curveMax > 0 ? 1.0 / curveMax : 1.0;
  const double y = 3.0 - std::nearbyint(Decades(a, g) * pixelsPerDecade);
  // NaN and infinite amplitudes stay drawable.
  if (std::isnan(y))
    return 3;
  // Clamped before the cast, since converting a double beyond the range of int is undefined.
  return static_cast<int>(std::clamp(y, -1e6, 1e6));
}

int BinX(int k, const TGraphView &view, int curveLength) {
  if (!view.Fitted)
    return k;
  const double v = view.BoxWidth - 6.0;
  return curveLength > 1 ? Round(k * v / (curveLength - 1)) : 0;
}

std::vector<TGraphPoint> CurvePolyline(const std::vector<double> &curve, const TGraphView &view) {
  const TFrequencyCurves &c = FrequencyCurves;
  const int n = std::min(c.CurveLength, static_cast<int>(curve.size()));
  const TGraphGeometry g = GraphGeometry(view, c.CurveLength);
  std::vector<TGraphPoint> points(Sz(std::max(n, 0)));
  // x is computed from CurveLength, not n, so a shorter curve keeps its bins in place.
  for (int k = 0; k < n; ++k)
    points[Sz(k)] = {BinX(k, view, c.CurveLength), AmplitudeY(curve[Sz(k)], c.CurveMax, g.PixelsPerDecade)};
  return points;
}

std::vector<TGridLine> HorizontalGridLines(const TGraphView &view, int curveLength) {
  const TGraphGeometry g = GraphGeometry(view, curveLength);
  std::vector<TGridLine> lines;
  for (int i = 0; i <= 5; ++i)
    lines.push_back({Round(i * g.PixelsPerDecade * view.DbScale) + 3, std::to_string(-20 * i * view.DbScale) + " dB"});
  return lines;
}

std::vector<TGridLine> VerticalGridLines(int width) {
  std::vector<TGridLine> lines;
  for (int i = 1; i <= 9; ++i)
    lines.push_back({Round(i * (width - 1) * 0.1), FormatFixedDigits(i * 0.1, 15, 1)});
  return lines;
}

void DrawCurveSegment(const TGraphView &view, const TCurveEditMode &mode, int x1, int y1, int x2, int y2) {
  TFrequencyCurves &c = FrequencyCurves;
  const int length = std::min({c.CurveLength, static_cast<int>(c.TargetCurve.size())});
  if (length <= 0)
    return;
  const bool haveBase = static_cast<int>(c.BaseCurve.size()) >= length;
  // Bins per pixel, the inverse of BinX: 1001 bins in a box 506 wide give 2.
  const double h = view.Fitted ? (c.CurveLength - 1.0) / (view.BoxWidth < 7 ? 1.0 : view.BoxWidth - 6.0) : 1.0;
  if (x1 > x2) {
    std::swap(x1, x2);
    std::swap(y1, y2);
  }
  const double g = c.CurveMax > 0 ? 1.0 / c.CurveMax : 1.0;
  const double scale = c.CurveMax > 0 ? c.CurveMax : 1.0;
  const double o = (view.BoxHeight < 29 ? 1.0 : view.BoxHeight - 28.0) / (6.0 * view.DbScale);
  const double C = o > 0 ? 1.0 / o : 1.0;
  // Inverse of AmplitudeY: y = 3 gives CurveMax, and one decade of pixels further down a tenth of
  // it.
  const auto amplitude = [&](double y) { return (std::pow(10.0, (3.0 - y) * C) - 1e-25) * scale; };
  const auto base = [&](int i) { return haveBase ? c.BaseCurve[Sz(i)] : c.TargetCurve[Sz(i)]; };

  if (mode.Point && mode.PointWidth > 0) {
    const double E = h * x1;
    // The bell is shaped over log10(i / E), so its centre must lie above bin 0.
    if (E <= 0 || E >= c.CurveLength - 1)
      return;
    const double G = mode.PointWidth * 0.0285714, H = 1.0 - G;
    // The window runs from E * H to E / H, symmetric on a logarithmic axis: width 14 at E = 100
    // covers bins 61 to 166. Widths up to 25 keep H above 0.28, so the division holds.
    const int first = std::max(Round(E * H + 0.5), 0);
    const int last = std::min(Round(E / H - 0.5), length - 1);
    double K = (3.0 - y1) * C - 1e-25;
    // K becomes the shift in decades that brings the base curve at the centre to the mouse.
    if (mode.KeepShape)
      K -= std::log10(1e-25 + g * std::fabs(base(std::min(Round(E), length - 1))));
    for (int i = first; i <= last; ++i) {
      // The weight is 1 at the centre and falls towards both ends; bins where it is not positive
      // stay as they are.
      const double L = 0.6 * std::cos(std::log10(i / E) * 5.0265482457436691816 / G) + 0.4;
      if (L > 0) {
        const double N = Decades(c.TargetCurve[Sz(i)], g);
        const double aim = mode.KeepShape ? Decades(base(i), g) + K : K;
        c.TargetCurve[Sz(i)] = std::pow(10.0, (1.0 - L) * N + L * aim) * scale;
      }
    }
    for (int i = first; i <= last; ++i)
      c.TargetCurve[Sz(i)] = std::max(c.TargetCurve[Sz(i)], 1e-25);
    return;
  }

  const double hx1 = h * x1, hx2 = h * x2;
  int F = 0, X = 0;
  if (x1 == x2) {
    // A stroke within one pixel column sets every bin under that column: with h = 4, x = 10 covers
    // bins 38 to 42.
    F = std::max(Round(h * (x1 - 0.51)), 0);
    X = Round(h * (x1 + 0.51));
  } else {
    F = std::max(Round(hx1), 0);
    X = Round(hx2);
  }
  const double S = hx2 != hx1 ? (y2 - y1) / (hx2 - hx1) : 0.0;
  // The line's height at the rounded bin F, which may lie beside the exact start hx1.
  const double yF = y1 + (F - hx1) * S;
  const int lastBin = std::min(X, length - 1);
  if (mode.KeepShape && F < lastBin) {
    const auto b = [&](int i) { return Decades(base(i), g) * o; };
    // Both ends are read before the loop, because without a BaseCurve b reads the TargetCurve
    // being overwritten.
    const double bF = b(F), bX = b(lastBin);
    for (int i = F; i <= lastBin; ++i) {
      // Adds the base curve's deviation from its own chord, subtracted because y grows downwards.
      // It is zero at both ends, so the curve still meets the drawn line there.
      const double y = yF + (i - F) * S + static_cast<double>(i - F) / (lastBin - F) * (bX - bF) - (b(i) - bF);
      c.TargetCurve[Sz(i)] = amplitude(y);
    }
    return;
  }
  for (int i = F; i <= lastBin; ++i)
    c.TargetCurve[Sz(i)] = amplitude(yF + (i - F) * S);
}

// ---- Knobs ----

namespace {

struct TKnobRange {
  double Low, High;
  int Decimals;
};

TKnobRange Range(TKnob knob, bool amplitudeScale) {
  switch (knob) {
  case TKnob::Frequency:
    return {0.01, 1.0, 2};
  case TKnob::Gain:
    return amplitudeScale ? TKnobRange{-40.0, 40.0, 1} : TKnobRange{0.0, 80.0, 1};
  case TKnob::Quality:
    break;
  }
  return {0.01, 80.0, 2};
}

double Factor(TKnob knob, double value) {
  switch (knob) {
  case TKnob::Frequency:
    return 0.01;
  case TKnob::Gain:
    return 0.2;
  case TKnob::Quality:
    break;
  }
  // Coarser steps at larger values, so the whole range up to 80 stays reachable while small values
  // can be set finely.
  return value < 3.0 ? 0.01 : value < 20.0 ? 0.05 : 0.2;
}

} // namespace

double KnobAngle(TKnob knob, double value, bool amplitudeScale) {
  constexpr double pi = std::numbers::pi;
  switch (knob) {
  case TKnob::Frequency:
    // Sweeps 320 degrees, from 18 to 338; the dB and quality scales turn 4 degrees per unit.
    return 16.0 * pi / 9.0 * std::clamp(value, 0.0, 1.0) + pi / 10.0;
  case TKnob::Gain:
    if (amplitudeScale)
      return pi / 45.0 * std::clamp(value, -40.0, 40.0) + pi;
    return pi / 45.0 * std::clamp(value, 0.0, 80.0) + pi / 10.0;
  case TKnob::Quality:
    break;
  }
  return pi / 45.0 * std::clamp(value, 0.0, 80.0) + pi / 10.0;
}

void KnobIndicator(double angle, TGraphPoint &outer, TGraphPoint &inner) {
  const double s = std::sin(angle), c = std::cos(angle);
  // Angle 0 points straight down and grows clockwise, so a Band gain of 0 dB, at pi, points up.
  outer = {Round(12.0 - 11.0 * s), Round(12.0 + 11.0 * c)};
  inner = {Round(12.0 - 5.5 * s), Round(12.0 + 5.5 * c)};
}

double KnobStep(TKnob knob, double value, int dx, int dy, bool amplitudeScale) {
  const double step = std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy) * Factor(knob, value);
  // The longer axis decides the direction, dy on a tie, while the distance sets the size: from
  // frequency 0.50, dx = -4 and dy = 3 give 5 * 0.01 downwards, so 0.45.
  const bool falls = std::abs(dy) < std::abs(dx) ? dx < 0 : dy < 0;
  const TKnobRange r = Range(knob, amplitudeScale);
  const double moved = falls ? value - step : value + step;
  // Rounded to the field's decimals, as the field will show it.
  const double unit = r.Decimals == 2 ? 100.0 : 10.0;
  return std::clamp(std::nearbyint(moved * unit) / unit, r.Low, r.High);
}

std::string KnobText(TKnob knob, double value) {
  return FormatFixedDigits(value, 15, knob == TKnob::Gain ? 1 : 2);
}

// The same texts as the initial values in TEqualizerFields.
std::string KnobDefaultText(TKnob knob) {
  switch (knob) {
  case TKnob::Frequency:
    return "0.50";
  case TKnob::Gain:
    return "20.0";
  case TKnob::Quality:
    break;
  }
  return "0.70";
}

} // namespace quenlith
