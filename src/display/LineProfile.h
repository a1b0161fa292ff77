#pragma once
// The pixel values along a line drawn into an image and the chart of them: the samples,
// the 1-2-5 steps of both axes, the value labels, the copy text and the read-out's sample.
//
// Sampling walks the major axis (x when the line is at least as wide as high) one pixel a
// step from the end with the smaller major coordinate; the minor coordinate advances by
// (minor difference) / n per step and is rounded to the nearest pixel, ties to even. A line
// of n major steps gives n + 1 samples, a line of one pixel one sample. Only valid, finite
// values count for LineMax and LineMin; a line without such values keeps them at -+1e18
// and draws no curve. The chart is pure geometry in client pixels; the window paints it.
#include "display/MouseTools.h"
#include "display/Raster.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

struct TLineProfile {
  std::array<std::vector<float>, 4> LineValues; // planes 1..3, one sample per step
  std::vector<std::int32_t> LineMinorCoords;    // minor-axis pixel of each sample
  double LineMax = -1e18;
  double LineMin = 1e18;
  int AxisLeft = 30;
  int LineStart = 0; // major-axis coordinate of the first sample
  bool LineHorizontal = true;
  bool SamplesValid = false;
  int SampledColorModel = 0;
  int PlaneCount = 0;

  int SampleCount() const { return static_cast<int>(LineMinorCoords.size()); }
  // Forgets the samples (the window hides).
  void Release();
};

// Samples the line of the slot's image into profile. The line's ends are put in increasing
// order along the major axis (the line itself is swapped when needed). False, the profile
// emptied and not valid, for an unused slot, missing planes or an end outside the image.
bool SampleLine(int slot, TGuideLine &line, TLineProfile &profile);

// The image pixel of sample k.
void SamplePixel(const TLineProfile &profile, int k, int &x, int &y);

// ---- Axis steps ----
struct TAxisStep {
  double Step = 1;  // major step: 1, 2 or 5 times a power of ten
  double Minor = 1; // step / 5 for a step of 5 x 10^e, else step / 10
};
// The first step 1, 2, 5 x 10^e (e from -7 up) that is at least wanted; the search ends at
// 1e38 (an infinite or NaN wish gets 1e38).
TAxisStep ValueAxisStep(double wanted);
// The same from e = 0 for image coordinates; the minor step is at least 1.
TAxisStep PositionAxisStep(double wanted);
// Major steps wanted on a value axis of P pixels: P div 22 when that is below 4, else P div
// 28; at least 1.
int ValueStepsWanted(int plotHeight);

// ---- Texts ----
// A value written at its point: general format with `digits` significant digits, "," for
// the decimal sign, ".." appended when the text does not give the (single precision) value
// exactly.
std::string ValueLabelText(double v, int digits);
// Digits of the value labels: max(5, round(plotWidth / (7 n))).
int ValueLabelDigits(int plotWidth, int n);
// A plane's samples as text, each followed by a tab ("." as decimal sign, the shortest text
// that reads back to the same single-precision value). Empty for a plane not sampled.
std::string LineCopyText(const TLineProfile &profile, int plane);

// The sample under chart column x: (count - 1)(x - axisLeft - 1) / plotWidth, limited to
// the samples; -1 without samples or plot.
int ReadoutSampleIndex(int count, int x, int axisLeft, int plotWidth);

// ---- Colours ($00BBGGRR) by colour model (0 RGB or grey, 1 YUV) and plane 1..3 ----
TColor LineCurveColour(int colorModel, int plane);
TColor LineLabelColour(int colorModel, int plane);
inline constexpr TColor LineGridColour = 0xD0D0D0;
inline constexpr TColor LineAxisLabelColour = 0x404040;
// The letters of the copy items: "R", "G", "B" or "Y", "U", "V".
std::string LinePlaneLetter(int colorModel, int plane);

// ---- Chart ----
struct TChartTick {
  int Pos = 0; // y on the value axis, x on the position axis
  bool Major = false;
  std::string Label; // major ticks only
};
struct TChartPoint {
  int X = 0;
  int Y = 0;
};
struct TChartLabel {
  int X = 0; // centre of the text
  int Y = 0; // bottom of the text: 12 pixels above the point
  int Left = 0, Right = 0;
  std::string Text;
};
struct TLineChart {
  int Width = 0, Height = 0;     // client area without the status bar
  int AxisLeft = 30;             // x of the value axis
  int AxisRight = 0;             // Width - 20
  int AxisTop = 11;              // top of the value axis
  int AxisBottom = 0;            // Height - 24
  int PlotHeight = 0;            // P = Height - 35
  int PlotWidth = 0;             // from AxisLeft to Width - 21
  std::vector<TChartTick> ValueTicks;
  std::vector<TChartTick> PositionTicks;
  // Per plane (index 0..2) the unbroken runs of the curve, each joined horizontal first.
  std::array<std::vector<std::vector<TChartPoint>>, 3> Curves;
  std::array<std::vector<TChartLabel>, 3> ValueLabels;
  char AxisName = 'X';
};
// Text widths of the 8-point axis labels and of the 7-point value labels, in pixels.
using TTextWidth = std::function<int(const std::string &)>;

// Lays the chart out for a client area of width x height (status bar excluded). False,
// nothing to draw, when the profile is not valid or the area is 75 wide or less, or 65 high
// or less. Sets profile.AxisLeft. A flat profile (LineMax = LineMin) is drawn at mid height.
bool LayoutLineChart(TLineProfile &profile, int width, int height, bool writeValues, const TTextWidth &axisTextWidth,
                     const TTextWidth &valueTextWidth, TLineChart &chart);

} // namespace quenlith
