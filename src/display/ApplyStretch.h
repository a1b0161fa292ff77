#pragma once
// Writes a slot's display stretch into its data: every valid pixel becomes what the
// display shows, on a scale of 0..maxValue (65535 for the full scale), through the black
// and white point, gamma, tone curve or equalisation blend and, for colour images, the
// luminance mode. Values outside black..white are not clipped: the mapping goes on
// linearly with the slope at its ends. The levels are then reset to the plain 0..65535
// stretch. Works through a 400001-step table. No-data pixels stay no data; NaN pixels
// stay NaN. Everything the work needs is allocated before any pixel changes: when the
// memory cannot be had a message is shown and nothing changes.
#include "core/DisplaySettings.h"
#include "display/Render.h"

#include <vector>

namespace quenlith {

inline constexpr int StretchSteps = 400000;     // table entries 0..400000
inline constexpr int StretchHistoBins = 100000; // histogram cells 0..100000

// The blend's histogram of values black..white in StretchHistoBins + 1 cells (weights
// as counted by the caller).
struct TStretchHistogram {
  std::vector<float> Cells;
};

// T[0..400000]: the output 0..65535 of the value black + i * span / 400000 (kept in
// double: the slopes of the linear extension are differences of neighbouring entries
// near 65535, which single precision would get wrong by a tenth of a percent). hist is
// read by the equalisation blend only; gaps are the slot's (DisplayGapsOf).
void BuildStretchTable(const TChannelLevels &block, const CurveFunction &curve, const TStretchHistogram &hist,
                       std::vector<double> &table, TDisplayGaps gaps = {});

// The whole command; false (nothing changed) for a slot below 1, an unused slot, a
// maxValue that is not above 0, or a lack of memory.
bool ApplyDisplayCurveToData(int slot, double maxValue);

} // namespace quenlith
