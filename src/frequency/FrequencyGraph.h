#pragma once
// The arithmetic of the frequency filter's graph: where a bin and an amplitude are drawn,
// how a stroke of the mouse edits TargetCurve (lines, shape-keeping lines and bell-shaped
// point edits), and the equaliser's three knobs (angle, indicator, turning).
//
// The graph shows amplitudes on a logarithmic scale: CurveMax at y = 3, each decade lower
// PixelsPerDecade further down, 6 decades (120 dB) or 12 (240 dB) over the height. Fitted
// to the window, bin k is at x = round(k V / (CurveLength - 1)) with V the box width - 6;
// at full width bin k is at x = k.
#include "frequency/FrequencyCurves.h"

#include <string>
#include <vector>

namespace quenlith {

struct TGraphView {
  int BoxWidth = 0; // the scroll box's width and height
  int BoxHeight = 0;
  bool Fitted = true; // "Grafikbreite auf Fenstergröße skaliert", else one column per bin
  int DbScale = 1;    // 1 "Amplitude 0 -> 120 dB", 2 "Amplitude 0 -> 240 dB"
};

struct TGraphGeometry {
  int Width = 0;
  int Height = 0;
  double PixelsPerDecade = 0.0;
};

TGraphGeometry GraphGeometry(const TGraphView &view, int curveLength);
// y of amplitude a: 3 - round(log10(|a| / curveMax + 1e-25) * pixelsPerDecade).
int AmplitudeY(double a, double curveMax, double pixelsPerDecade);
// x of bin k.
int BinX(int k, const TGraphView &view, int curveLength);

struct TGraphPoint {
  int X = 0, Y = 0;
};
// The polyline of a curve through all its bins (CurveLength entries at most).
std::vector<TGraphPoint> CurvePolyline(const std::vector<double> &curve, const TGraphView &view);

// One horizontal grid line with its label ("-20 dB" ...), one vertical one with "0.1" ...
struct TGridLine {
  int Position = 0;
  std::string Label;
};
std::vector<TGridLine> HorizontalGridLines(const TGraphView &view, int curveLength);
std::vector<TGridLine> VerticalGridLines(int width);

struct TCurveEditMode {
  bool Point = false;     // "Punkt", else "Linie"
  int PointWidth = 0;     // track-bar position (0..25, 4 % each); 0 or hidden: no point edit
  bool KeepShape = false; // "Bei gezeichneten Linien die Kurvenform übernehmen"
};
// Edits TargetCurve for a stroke from (x1, y1) to (x2, y2) in graph pixels: a point edit
// when mode.Point with a width above 0 (the two points the same), else a line.
void DrawCurveSegment(const TGraphView &view, const TCurveEditMode &mode, int x1, int y1, int x2, int y2);

// ---- Knobs ----
enum class TKnob { Frequency, Gain, Quality };
// amplitudeScale: the dB knob shows the "Band" gain (-40..40) instead of the slope (0..80).
double KnobAngle(TKnob knob, double value, bool amplitudeScale);
// The indicator line of a 24 x 24 knob turned by angle (outer end first).
void KnobIndicator(double angle, TGraphPoint &outer, TGraphPoint &inner);
// The value after a move of (dx right, dy up) pixels, clamped to the knob's limits; the
// factor belongs to the value before the move.
double KnobStep(TKnob knob, double value, int dx, int dy, bool amplitudeScale);
// The field's text of a knob value ("0.50", "20.0", "0.70").
std::string KnobText(TKnob knob, double value);
// The text a field that is no number is reset to.
std::string KnobDefaultText(TKnob knob);

} // namespace quenlith
