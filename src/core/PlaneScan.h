#pragma once
// One pass over a plane that collects, at once, what the display needs after a load or a
// change of pixels: the extremes of the valid values (values above MaxFloatValue are
// lowered to it in the plane, as MinMaxFloats does), the histogram cells of one or two
// display axes (as CountHistogramPlain counts them), the share of valid values above a
// threshold (as PercentAbove) and the 65536 bins of RegionQuantiles (truncating as its plain
// path, or rounding with invalid values parked in bin 65535 as its SSE2 path).
//
// ScanPlane runs the pass over row bands on every core; the band results are integers and
// extremes, so the totals are the same on any number of workers. ScanValueCounts gives the
// same totals from the distinct values of a plane and how often each occurs, without a pass
// (readers of 8 and 16-bit samples count them as they convert).
#include "core/Histogram.h"
#include "core/NoData.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

enum class TQuantileRule : std::uint8_t {
  None,
  Trunc, // RegionHistogramPlain: trunc((v - min) * scale) of valid values
  Round, // RegionHistogramSse: nearest integer, invalid values in bin 65535
};

// What a pass collects.
struct TScanPlan {
  bool Extremes = false;
  int Axes = 0; // display histograms counted, 0..2
  std::array<THistogramAxis, 2> Axis{};
  bool CountValid = false; // Totals.Valid (also counted with Percent)
  bool Percent = false;
  float Threshold = 0.0f;
  TQuantileRule Quantiles = TQuantileRule::None;
  float QuantileMin = 0.0f;
  float QuantileScale = 1.0f;
};

// Bins of the quantile histogram, plus one cell where the truncating rule parks invalid
// values (it is never read).
inline constexpr int QuantileScanBins = 65537;

// Totals of a pass (and the partial result of one band).
struct TScanTotals {
  float Lo = 1e20f; // smallest and largest valid value; Lo stays >= MaxFloatValue when none
  float Hi = -1e20f;
  std::array<THistogramCells, 2> Cells{};
  std::int64_t Valid = 0; // valid values (CountValid or Percent), those above the threshold (Percent)
  std::int64_t Above = 0;
  std::int64_t QuantileTotal = 0;        // valid values binned
  std::uint32_t *QuantileBins = nullptr; // QuantileScanBins counters, owned by the caller
};

// Adds count values to t. values may be changed (the MaxFloatValue clamp) only with Extremes.
void ScanRowPlain(float *values, std::size_t count, const TScanPlan &plan, TScanTotals &t);
void ScanRowSse(float *values, std::size_t count, const TScanPlan &plan, TScanTotals &t);

// The result of a whole pass: totals, and the quantile bins when they were asked for.
struct TPlaneScan {
  TScanTotals Totals;
  std::vector<std::uint32_t> QuantileBins; // QuantileScanBins entries

  bool ExtremesFound() const { return Totals.Lo < MaxFloatValue; }
  // PercentAbove's result.
  std::int32_t PercentAbove() const {
    return Totals.Valid > 0 ? static_cast<std::int32_t>(Totals.Above * 100 / Totals.Valid) : 0;
  }
};

// The pass over a rectangle of width x rows values, rows stride apart, on the pool. The
// vector kernel when useSse and no plain path is forced.
TPlaneScan ScanRect(float *origin, int width, int rows, int stride, const TScanPlan &plan, bool useSse);
// The pass over plane p of a slot (rows: as many whole rows as the plane holds). An empty
// result for a missing slot or plane.
TPlaneScan ScanPlane(int slot, int plane, const TScanPlan &plan);
// The same totals from distinct values and their counts (no value may lie above
// MaxFloatValue: there is no plane to lower it in).
TPlaneScan ScanValueCounts(const float *values, const std::uint64_t *counts, std::size_t size, const TScanPlan &plan);

// The rule RegionQuantiles follows on this machine (Round with the SSE2 path).
TQuantileRule CurrentQuantileRule();

// ---- Slot statistics built on the pass ----

// Extremes of one plane as UpdateMinMax stores them.
struct TPlaneExtremes {
  bool Found = false;
  float Min = 0.0f;
  float Max = 1.0f;
};
// Stores PlaneMin/PlaneMax and MinValue/MaxValue from per-plane extremes (index 1..3) as
// UpdateMinMax does; nothing for slot 0 or a free slot.
void StoreSlotExtremes(int slot, const std::array<TPlaneExtremes, 4> &planes);
// The extremes a pass found (MinMaxFloats' form: +0 for a zero).
TPlaneExtremes ExtremesOf(const TScanTotals &t);

// ResetDisplaySettings(slot, maxValue) followed by ComputeHistogram(slot, false, false), with
// the same results. A full scale maxValue > 0 fixes the histogram axis in advance for data
// within 0..maxValue, so extremes and histogram come from one pass over each plane (a second
// pass counts planes whose data leave that range).
void ResetDisplayAndHistogram(int slot, int maxValue);

// How often each value occurs in planes that hold the integers 0..top or no data, counted
// row by row while a reader fills the planes (the rows still in the cache), so that the
// display statistics need no pass over the planes. A value of any other kind, or rows not
// counted exactly once, make the counts unusable; the statistics then come from the pass.
class TIntegerCounts {
public:
  void Start(int planes, int top);
  // Counts the values of one row of plane p (1..3).
  void AddRow(int plane, const float *row, std::size_t count);
  // Adds counts of the values 0..size - 1 of plane p (1..3; size at most top + 1) and
  // noData values without data, as a reader that counted its integer samples found them.
  void AddCounts(int plane, const std::uint32_t *counts, std::size_t size, std::uint64_t noData);
  void Drop() { usable_ = false; }
  bool Usable() const { return usable_; }
  // ResetDisplayAndHistogram(slot, maxValue) with the statistics taken from the counts of
  // planes 1..PlaneCount of the slot (the pass when the counts are unusable).
  void ResetDisplayAndHistogram(int slot, int maxValue) const;

private:
  int top_ = 0;
  bool usable_ = false;
  std::array<std::vector<std::uint32_t>, 4> counts_; // planes 1..3: values 0..top, then no data
};

} // namespace quenlith
