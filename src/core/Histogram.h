#pragma once
// Histograms of a slot's planes, automatic display levels and the tone curve.
//
// ComputeHistogram counts every plane into the 501 bins of its display record after
// ClampDisplayLevels has made range, levels and curve points consistent. A value falls in
// the bin nearest to its scaled position on the axis (ties to even), so bins 0 and 500 are
// centred on the two ends of the axis. No-data, NaN and values below the axis start land
// in the guard cell before bin 0, values more than half a bin past the end (+inf
// included) in the guard cell after bin 500; both are clamped in floating point before
// any conversion to an index. Only bins 0..500 are meant to be read.
//
// AutoLevels sets the edited block's black and white point from percentiles of the
// brightness plane, optionally with the gamma of AutoGamma. The tone curve of the curve
// mode is a quadratic B-spline through Black, the five curve points and White.
#include "core/DisplaySettings.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/Statistics.h"

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

// The smallest span the display keeps between black and white and on a histogram axis
// (Level), and between neighbouring curve points (Point). Data whose valid range is 0 or
// at least 0.001 take 0.001 and 0.0001 as they are; data of a smaller range (flux-
// calibrated values around 1e-18) take them multiplied by that range, as data of range 1
// have them, so that their levels can still part their values.
struct TDisplayGaps {
  float Level = 0.001f;
  float Point = 0.0001f;
};
TDisplayGaps DisplayGapsForRange(double range);
// The gaps of a slot's image (its MaxValue - MinValue); the plain ones for a bad slot.
TDisplayGaps DisplayGapsOf(int slot);

// Percentiles of AutoLevels (settings "Histo Min%" and "Histo Max%").
// Kept by the histogram window: true while it is shown. AutoLevels recounts a histogram
// that follows the levels only while someone looks at it.
extern bool HistogramWindowVisible;

struct THistogramAxis;
struct TCountedCells;

// Recounts the histograms of all planes. resetRange: the axis becomes the image's extremes
// and the levels are pulled inside it; updateMinMax: UpdateMinMax first. Slot 0 is allowed;
// nothing for a negative slot, a slot above SlotLimit or an unused slot.
void ComputeHistogram(int slot, bool resetRange, bool updateMinMax);
// ComputeHistogram without UpdateMinMax, taking the cells of `counted` where they match.
void ComputeHistogramWith(int slot, bool resetRange, const std::vector<TCountedCells> &counted);
// The axes (planes 1..3) ComputeHistogram(slot, resetRange, false) would count with now;
// the display record is left as it is.
void PredictHistogramAxes(int slot, bool resetRange, std::array<THistogramAxis, 4> &axes);
// Makes range, levels and curve points consistent; non-finite levels are replaced first.
// fitRange: the axis shrinks back to the levels and the data where it is wider than both.
void ClampDisplayLevels(int slot, bool fitRange);
// Automatic black and white point of the edited block; nothing for an unused slot.
void AutoLevels(int slot, bool keepGamma);
// The same with the percentiles of the brightness plane already known (a reader that
// counted them while it found the extremes).
void AutoLevelsWith(int slot, bool keepGamma, const TQuantileLevels &levels);
// The percentiles AutoLevels takes ("Histo Min%", "Histo Max%", limited to 0..100).
float AutoLevelsLowPercent();
float AutoLevelsHighPercent();
// Gamma 1..5 from the brightness plane's histogram, counted with oldBlack..oldWhite.
// Degenerate inputs (empty bins, black = white) give 1.
float AutoGamma(int slot, float oldBlack, float oldWhite);

// The tone curve of one block: nine control points, the mirrored end points included.
struct TDisplayCurve {
  std::array<float, 9> X{};
  std::array<float, 9> Y{};
  void Load(const TChannelLevels &levels);
  // Value of the curve at the data value x, always finite and within 0..1.
  double Eval(float x) const;
};

// The program-wide evaluator: callers load one block's curve before they evaluate.
void LoadDisplayCurve(int slot, int channel);
double EvalDisplayCurve(float x);

// ---- Counting kernels ----

// One plane's axis: cell = round(K * (v - Lo)) + 1 (linear) or round(K * (sqrt(v - Lo) - S0)) + 1
// (square-root axis) for v >= First, clamped to the guard cells 0 and 502.
struct THistogramAxis {
  float Lo = 0.0f;
  float First = 0.0f;
  float S0 = 0.0f;
  float K = 500.0f;
  bool Sqrt = false;
};
inline constexpr int HistogramCountedCells = 503; // cells 0..502
using THistogramCells = std::array<std::int64_t, HistogramCountedCells>;

// Cells counted ahead (by a reader, in the pass that found the extremes) for a plane and the
// axis they were counted with; ComputeHistogramWith takes them when the axis is the one it
// would count with.
struct TCountedCells {
  int Plane = 0;
  THistogramAxis Axis;
  THistogramCells Cells{};
};
// Bit for bit the same axis.
bool SameAxis(const THistogramAxis &a, const THistogramAxis &b);

// The axis of plane p with block `levels` of record `ds`; its span is at least minSpan
// (the Level gap of the slot's data).
THistogramAxis HistogramAxisFor(const TDisplaySettings &ds, const TChannelLevels &levels,
                                float minSpan = TDisplayGaps{}.Level);

// The cell (0..502) a value is counted in; the plain rule every counting kernel follows.
inline int HistogramCellOf(float v, const THistogramAxis &axis) {
  float pos = -1.0f;
  if (v >= axis.First) {
    float d = v - axis.Lo;
    if (axis.Sqrt)
      d = std::sqrt(d) - axis.S0;
    pos = d * axis.K;
    // Written as the vector max/min behave: a NaN position goes below the axis.
    pos = pos > -1.0f ? pos : -1.0f;
    pos = pos < 501.0f ? pos : 501.0f;
  }
  return static_cast<int>(RoundHalfEvenSmall(pos)) + 1;
}

// Adds the cells of count values to cells[0..502]. The twins count the same.
void CountHistogramPlain(const float *values, std::size_t count, const THistogramAxis &axis, std::int64_t *cells);
void CountHistogramSse(const float *values, std::size_t count, const THistogramAxis &axis, std::int64_t *cells);

} // namespace quenlith
