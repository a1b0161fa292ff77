/*
 * Converts between data values and plot positions on a histogram's x axis. HistogramAxisSpan picks
 * the ends from the display record or from a shared hand-over, and the two conversions then work
 * on that span alone. The hand-over is a single global that a scope object sets and later
 * restores, so scopes must end in reverse order of their creation.
 */
#include "core/HistogramAxis.h"

#include "core/DisplaySettings.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

TAxisHandOver g_handOver;

// Far beyond any plot, small enough that every caller can still round it.
constexpr double FarX = 1e9;

double Root(double v) {
  return std::sqrt(std::max(v, 0.0));
}

} // namespace

const TAxisHandOver &AxisHandOver() {
  return g_handOver;
}

// The former state is saved before any test, so the destructor can restore it even when nothing
// was handed over.
AxisHandOverScope::AxisHandOverScope(int slot, float oldBlack, float oldWhite) : previous_(g_handOver) {
  if (!IsSlotNumber(slot))
    return;
  const TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  if (ds.RangeFollowsLevels)
    g_handOver = {true, slot, oldBlack, oldWhite, ds.RangeLow, ds.RangeHigh};
}

AxisHandOverScope::~AxisHandOverScope() {
  g_handOver = previous_;
}

TAxisSpan HistogramAxisSpan(int slot, int block) {
  TAxisSpan axis;
  if (!IsSlotNumber(slot) || block < 1 || block > 3)
    return axis;
  const TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  const TChannelLevels &c = ds.Channels[static_cast<std::size_t>(block - 1)];
  axis.Sqrt = ds.SqrtAxis;
  axis.LevelsAsRange = ds.RangeFollowsLevels;
  axis.RangeLow = ds.RangeLow;
  if (!ds.RangeFollowsLevels) {
    axis.Lo = ds.RangeLow;
    axis.Hi = ds.RangeHigh;
  } else if (g_handOver.Active && g_handOver.Slot == slot) {
    axis.Lo = g_handOver.OldBlack;
    axis.Hi = g_handOver.OldWhite;
    axis.RangeLow = g_handOver.RangeLow;
  } else {
    axis.Lo = c.Black;
    axis.Hi = c.White;
  }
  return axis;
}

double AxisLevelToX(const TAxisSpan &a, double value, double width) {
  double x = 0.0;
  // The negated comparison also sends NaN down the linear path, where it ends as 0.
  if (!a.Sqrt || !(value > a.Lo)) {
    x = width * (value - a.Lo) / (a.Hi - a.Lo);
  } else if (a.LevelsAsRange) {
    const double r0 = Root(a.Lo - a.RangeLow);
    x = width * (Root(value - a.RangeLow) - r0) / (Root(a.Hi - a.RangeLow) - r0);
  } else {
    // On an axis from 0 to 100 and 500 wide, the value 25 lies at 250.
    x = width * std::sqrt((value - a.Lo) / (a.Hi - a.Lo));
  }
  // An empty axis (Hi = Lo) divides by zero; NaN and infinities never leave here.
  if (std::isnan(x))
    return 0.0;
  return std::clamp(x, -FarX, FarX);
}

double AxisXToLevel(const TAxisSpan &a, double x, double width) {
  x = std::isnan(x) ? 0.0 : std::clamp(x, -200.0, width + 200.0);
  const double t = width > 0.0 ? x / width : 0.0;
  if (!a.Sqrt || x <= 0.0)
    return a.Lo + t * (a.Hi - a.Lo);
  if (a.LevelsAsRange) {
    const double r0 = Root(a.Lo - a.RangeLow);
    const double d = Root(a.Hi - a.RangeLow) - r0;
    // With RangeLow 0, ends 100 and 400 and x halfway, the root is 10 + 0.5 * 10 = 15, giving 225.
    return a.RangeLow + std::pow(r0 + t * d, 2);
  }
  return a.Lo + t * t * (a.Hi - a.Lo);
}

} // namespace quenlith
