#pragma once
// The x axis of the histogram plot: where a data value lies between the two ends of the
// axis, on a linear or a square-root scale, and back. The histogram window draws its
// markers with it, and AutoGamma reads the values of its bins through it.
//
// The axis runs from Lo to Hi over the plot width W. Its ends are the block's Black and
// White when the histogram follows the levels, else RangeLow and RangeHigh. On the
// square-root axis a value v above Lo lies at W * sqrt((v - Lo) / (Hi - Lo)), or, with
// the levels as ends, at W * (sqrt(v - RangeLow) - sqrt(Lo - RangeLow)) /
// (sqrt(Hi - RangeLow) - sqrt(Lo - RangeLow)); values at or below Lo use the linear form.
//
// While AutoGamma runs on a slot whose histogram follows the levels, the levels the bins
// were counted with are handed over (AxisHandOverScope): the axis of that slot then uses
// them instead of the block's current levels, which AutoLevels has already changed.
#include <cstddef>

namespace quenlith {

struct TAxisSpan {
  double Lo = 0.0;
  double Hi = 1.0;
  double RangeLow = 0.0; // the square root's origin when the levels are the ends
  bool Sqrt = false;
  bool LevelsAsRange = false;
};

// The axis of block 1..3 of a slot (the hand-over applied); a default axis for slot
// numbers outside the tables.
TAxisSpan HistogramAxisSpan(int slot, int block);

// Plot x of a value: finite always (an empty axis or a value far outside gives a large
// but finite x, NaN gives 0), so callers can clamp it before they round it.
double AxisLevelToX(const TAxisSpan &axis, double value, double width);
// The value at plot x; x is held within -200..width + 200 first.
double AxisXToLevel(const TAxisSpan &axis, double x, double width);

// What AutoGamma hands over for the time it runs.
struct TAxisHandOver {
  bool Active = false;
  int Slot = -1;
  float OldBlack = 0.0f;
  float OldWhite = 1.0f;
  float RangeLow = 0.0f;
  float RangeHigh = 1.0f;
};
const TAxisHandOver &AxisHandOver();

// Hands over oldBlack..oldWhite and the slot's current range while the scope lives, when
// the slot's histogram follows the levels; restores the previous state on every exit.
class AxisHandOverScope {
public:
  AxisHandOverScope(int slot, float oldBlack, float oldWhite);
  ~AxisHandOverScope();
  AxisHandOverScope(const AxisHandOverScope &) = delete;
  AxisHandOverScope &operator=(const AxisHandOverScope &) = delete;

private:
  TAxisHandOver previous_;
};

} // namespace quenlith
