#include "core/PlaneScan.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>

namespace quenlith {

namespace {

// The quantile bin of a valid value, or -1 for a value the rule does not bin.
inline int QuantileBin(float v, const TScanPlan &plan) {
  const float pos = (v - plan.QuantileMin) * plan.QuantileScale;
  if (plan.Quantiles == TQuantileRule::Trunc)
    return SafeTruncToInt(pos, 0, QuantileTopBin);
  // As the vector path: max/min against 0 and the top bin (max puts NaN at 0), then the
  // nearest integer.
  float p = pos > 0.0f ? pos : 0.0f;
  p = p < static_cast<float>(QuantileTopBin) ? p : static_cast<float>(QuantileTopBin);
  return static_cast<int>(RoundHalfEvenSmall(p));
}

// Adds one value n times; the plain rule of every kernel and of the value counts.
inline void AddValue(float v, std::uint64_t n, const TScanPlan &plan, TScanTotals &t) {
  const bool valid = IsValid(v);
  if (plan.Extremes && valid) {
    if (v < t.Lo)
      t.Lo = v;
    if (v > t.Hi)
      t.Hi = v;
  }
  for (int a = 0; a < plan.Axes; ++a)
    t.Cells[static_cast<std::size_t>(a)]
           [static_cast<std::size_t>(HistogramCellOf(v, plan.Axis[static_cast<std::size_t>(a)]))] +=
        static_cast<std::int64_t>(n);
  if ((plan.Percent || plan.CountValid) && valid) {
    t.Valid += static_cast<std::int64_t>(n);
    if (plan.Percent && v > plan.Threshold)
      t.Above += static_cast<std::int64_t>(n);
  }
  if (plan.Quantiles != TQuantileRule::None) {
    if (valid) {
      t.QuantileBins[QuantileBin(v, plan)] += static_cast<std::uint32_t>(n);
      t.QuantileTotal += static_cast<std::int64_t>(n);
    } else {
      // Where the vector path parks them: bin 65535 (searched by neither rule), or a cell
      // of its own when truncating, since that rule may bin valid values up to 65000 only.
      t.QuantileBins[plan.Quantiles == TQuantileRule::Round ? QuantileBins - 1 : QuantileScanBins - 1] +=
          static_cast<std::uint32_t>(n);
    }
  }
}

void Combine(TScanTotals &total, const TScanTotals &part) {
  if (part.Lo < total.Lo)
    total.Lo = part.Lo;
  if (part.Hi > total.Hi)
    total.Hi = part.Hi;
  for (std::size_t a = 0; a < total.Cells.size(); ++a)
    for (std::size_t c = 0; c < total.Cells[a].size(); ++c)
      total.Cells[a][c] += part.Cells[a][c];
  total.Valid += part.Valid;
  total.Above += part.Above;
  total.QuantileTotal += part.QuantileTotal;
}

} // namespace

void ScanRowPlain(float *values, std::size_t count, const TScanPlan &plan, TScanTotals &t) {
  for (std::size_t i = 0; i < count; ++i) {
    float v = values[i];
    if (plan.Extremes && v > MaxFloatValue) {
      v = MaxFloatValue;
      values[i] = v;
    }
    AddValue(v, 1, plan, t);
  }
}

TQuantileRule CurrentQuantileRule() {
  return UseSSE2 && !PlainPathsForced() ? TQuantileRule::Round : TQuantileRule::Trunc;
}

TPlaneScan ScanRect(float *origin, int width, int rows, int stride, const TScanPlan &plan, bool useSse) {
  TPlaneScan scan;
  const bool quantiles = plan.Quantiles != TQuantileRule::None;
  if (quantiles)
    scan.QuantileBins.assign(QuantileScanBins, 0);
  if (!origin || width <= 0 || rows <= 0 || stride < width)
    return scan;
  const auto kernel = useSse && !PlainPathsForced() ? ScanRowSse : ScanRowPlain;
  // Bands of some 64K values; each band of a quantile pass has its own 256 KB of bins, so
  // that pass takes at most 16 bands.
  int grain = std::max(1, (1 << 16) / width);
  if (quantiles)
    grain = std::max(grain, (rows + 15) / 16);
  const TRowBands bands = SplitRows(0, rows, grain);
  // The bands' bins (up to 4 MB) stay with the calling thread between scans, and each band
  // clears its own on its worker: a scan per file of a master run would otherwise fault in
  // and clear fresh memory on the calling thread every time.
  thread_local std::vector<std::uint32_t> callerBins;
  if (quantiles && callerBins.size() < static_cast<std::size_t>(bands.Count) * QuantileScanBins)
    callerBins.resize(static_cast<std::size_t>(bands.Count) * QuantileScanBins);
  // The workers reach the caller's bins through this pointer (a thread_local named inside
  // the bands would be each worker's own).
  std::uint32_t *const bandBins = callerBins.data();
  const auto w = static_cast<std::size_t>(width);
  const auto s = static_cast<std::size_t>(stride);
  scan.Totals = ParallelReduceRows(
      0, rows, TScanTotals{},
      [&](int first, int end, TScanTotals &t) {
        if (quantiles) {
          t.QuantileBins = bandBins + static_cast<std::size_t>(first / bands.Height) * QuantileScanBins;
          std::fill(t.QuantileBins, t.QuantileBins + QuantileScanBins, 0u);
        }
        float *start = origin + static_cast<std::size_t>(first) * s;
        if (s == w) {
          kernel(start, static_cast<std::size_t>(end - first) * w, plan, t);
          return;
        }
        for (int y = first; y < end; ++y, start += s)
          kernel(start, w, plan, t);
      },
      Combine, grain);
  scan.Totals.QuantileBins = nullptr;
  if (quantiles) {
    // Integer sums: the same counts whatever the split of the bins over the workers.
    constexpr int Chunk = 4096;
    ParallelRows(0, (QuantileScanBins + Chunk - 1) / Chunk, [&](int c0, int c1) {
      const auto from = static_cast<std::size_t>(c0) * Chunk;
      const auto to = std::min(static_cast<std::size_t>(c1) * Chunk, static_cast<std::size_t>(QuantileScanBins));
      for (int b = 0; b < bands.Count; ++b) {
        const std::uint32_t *src = bandBins + static_cast<std::size_t>(b) * QuantileScanBins;
        for (std::size_t i = from; i < to; ++i)
          scan.QuantileBins[i] += src[i];
      }
    });
  }
  return scan;
}

TPlaneScan ScanPlane(int slot, int plane, const TScanPlan &plan) {
  if (!IsUsedSlot(slot) || plane < 1 || plane > 3) {
    TPlaneScan none;
    if (plan.Quantiles != TQuantileRule::None)
      none.QuantileBins.assign(QuantileScanBins, 0);
    return none;
  }
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  Plane &data = img.Planes[static_cast<std::size_t>(plane)];
  const std::size_t width = img.Width > 0 ? static_cast<std::size_t>(img.Width) : 0;
  const std::size_t rows = width > 0 ? data.size() / width : 0;
  TPlaneScan scan =
      ScanRect(data.data(), static_cast<int>(width), static_cast<int>(rows), static_cast<int>(width), plan, UseSSE2);
  // A plane shorter or longer than its rows: extremes and quantiles see whole rows only (as
  // UpdateMinMax and RegionQuantiles), histograms, shares and valid counts every element.
  const std::size_t done = rows * width;
  if (done < data.size() && (plan.Axes > 0 || plan.Percent || plan.CountValid)) {
    TScanPlan rest = plan;
    rest.Extremes = false;
    rest.Quantiles = TQuantileRule::None;
    ScanRowPlain(data.data() + done, data.size() - done, rest, scan.Totals);
  }
  return scan;
}

TPlaneScan ScanValueCounts(const float *values, const std::uint64_t *counts, std::size_t size, const TScanPlan &plan) {
  TPlaneScan scan;
  if (plan.Quantiles != TQuantileRule::None) {
    scan.QuantileBins.assign(QuantileScanBins, 0);
    scan.Totals.QuantileBins = scan.QuantileBins.data();
  }
  for (std::size_t i = 0; i < size; ++i)
    if (counts[i] > 0)
      AddValue(values[i], counts[i], plan, scan.Totals);
  scan.Totals.QuantileBins = nullptr;
  return scan;
}

TPlaneExtremes ExtremesOf(const TScanTotals &t) {
  TPlaneExtremes e;
  e.Found = t.Lo < MaxFloatValue;
  // Adding +0 turns a -0 into +0, as MinMaxFloats does.
  e.Min = e.Found ? t.Lo + 0.0f : 0.0f;
  e.Max = e.Found ? t.Hi + 0.0f : 1.0f;
  return e;
}

void StoreSlotExtremes(int slot, const std::array<TPlaneExtremes, 4> &planes) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  float overallMin = MaxFloatValue;
  float overallMax = -MaxFloatValue;
  bool any = false;
  for (int p = 1; p <= std::min(img.PlaneCount, 3); ++p) {
    const TPlaneExtremes &e = planes[static_cast<std::size_t>(p)];
    if (!e.Found) {
      img.PlaneMin[static_cast<std::size_t>(p)] = 0.0f;
      img.PlaneMax[static_cast<std::size_t>(p)] = 1.0f;
      continue;
    }
    img.PlaneMin[static_cast<std::size_t>(p)] = e.Min;
    img.PlaneMax[static_cast<std::size_t>(p)] = e.Max;
    overallMin = std::min(overallMin, e.Min);
    overallMax = std::max(overallMax, e.Max);
    any = true;
  }
  img.MinValue = any ? overallMin : 0.0f;
  img.MaxValue = any ? overallMax : 1.0f;
}

void ResetDisplayAndHistogram(int slot, int maxValue) {
  if (slot <= 0 || !IsUsedSlot(slot) || maxValue <= 0) {
    ResetDisplaySettings(slot, maxValue);
    ComputeHistogram(slot, false, false);
    return;
  }
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  TDisplaySettings &record = DisplaySettings[static_cast<std::size_t>(slot)];
  const int planes = std::clamp(img.PlaneCount, 0, 3);

  // The axes the count will take when the data lie within 0..maxValue.
  std::array<THistogramAxis, 4> axes{};
  {
    const TDisplaySettings savedRecord = record;
    const FIT saved = [&img] {
      FIT extremes;
      extremes.MinValue = img.MinValue;
      extremes.MaxValue = img.MaxValue;
      extremes.PlaneMin = img.PlaneMin;
      extremes.PlaneMax = img.PlaneMax;
      return extremes;
    }();
    std::array<TPlaneExtremes, 4> nominal{};
    for (int p = 1; p <= planes; ++p)
      nominal[static_cast<std::size_t>(p)] = {true, 0.0f, static_cast<float>(maxValue)};
    StoreSlotExtremes(slot, nominal);
    ResetDisplayLevels(slot, maxValue);
    PredictHistogramAxes(slot, false, axes);
    record = savedRecord;
    img.MinValue = saved.MinValue;
    img.MaxValue = saved.MaxValue;
    img.PlaneMin = saved.PlaneMin;
    img.PlaneMax = saved.PlaneMax;
  }

  std::array<TPlaneExtremes, 4> extremes{};
  std::vector<TCountedCells> counted;
  for (int p = 1; p <= planes; ++p) {
    TScanPlan plan;
    plan.Extremes = true;
    plan.Axes = 1;
    plan.Axis[0] = axes[static_cast<std::size_t>(p)];
    const TPlaneScan scan = ScanPlane(slot, p, plan);
    extremes[static_cast<std::size_t>(p)] = ExtremesOf(scan.Totals);
    counted.push_back({p, plan.Axis[0], scan.Totals.Cells[0]});
  }
  StoreSlotExtremes(slot, extremes);
  ResetDisplayLevels(slot, maxValue);
  ComputeHistogramWith(slot, false, counted);
}

void TIntegerCounts::Start(int planes, int top) {
  top_ = std::max(top, 0);
  usable_ = true;
  for (int p = 1; p <= 3; ++p)
    counts_[static_cast<std::size_t>(p)].assign(p <= planes ? static_cast<std::size_t>(top_) + 2 : 0, 0);
}

void TIntegerCounts::AddRow(int plane, const float *row, std::size_t count) {
  if (!usable_ || plane < 1 || plane > 3 || counts_[static_cast<std::size_t>(plane)].empty())
    return;
  std::uint32_t *counts = counts_[static_cast<std::size_t>(plane)].data();
  const float top = static_cast<float>(top_);
  bool exact = true;
  for (std::size_t i = 0; i < count; ++i) {
    const float v = row[i];
    const bool inRange = v >= 0.0f && v <= top;
    // In range, the conversion is defined; a value with a fraction is not counted.
    const int k = inRange ? static_cast<int>(v) : top_ + 1;
    exact = exact && (inRange ? static_cast<float>(k) == v : v == NoData);
    ++counts[k];
  }
  usable_ = exact;
}

void TIntegerCounts::AddCounts(int plane, const std::uint32_t *counts, std::size_t size, std::uint64_t noData) {
  if (!usable_ || plane < 1 || plane > 3 || counts_[static_cast<std::size_t>(plane)].empty())
    return;
  std::vector<std::uint32_t> &own = counts_[static_cast<std::size_t>(plane)];
  if (size > static_cast<std::size_t>(top_) + 1 || noData > UINT32_MAX - own.back()) {
    usable_ = false;
    return;
  }
  for (std::size_t k = 0; k < size; ++k)
    own[k] += counts[k];
  own.back() += static_cast<std::uint32_t>(noData);
}

void TIntegerCounts::ResetDisplayAndHistogram(int slot, int maxValue) const {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int planes = std::clamp(img.PlaneCount, 0, 3);
  bool complete = usable_ && slot > 0 && IsUsedSlot(slot);
  for (int p = 1; p <= planes && complete; ++p) {
    std::uint64_t total = 0;
    for (const std::uint32_t n : counts_[static_cast<std::size_t>(p)])
      total += n;
    complete = total == img.Planes[static_cast<std::size_t>(p)].size();
  }
  if (!complete) {
    quenlith::ResetDisplayAndHistogram(slot, maxValue);
    return;
  }
  std::vector<float> values(static_cast<std::size_t>(top_) + 2);
  for (int v = 0; v <= top_; ++v)
    values[static_cast<std::size_t>(v)] = static_cast<float>(v);
  values.back() = NoData;
  std::array<std::vector<std::uint64_t>, 4> wide;
  for (int p = 1; p <= planes; ++p)
    wide[static_cast<std::size_t>(p)].assign(counts_[static_cast<std::size_t>(p)].begin(),
                                             counts_[static_cast<std::size_t>(p)].end());
  const auto scan = [&](int p, const TScanPlan &plan) {
    return ScanValueCounts(values.data(), wide[static_cast<std::size_t>(p)].data(), values.size(), plan);
  };
  std::array<TPlaneExtremes, 4> extremes{};
  TScanPlan plan;
  plan.Extremes = true;
  for (int p = 1; p <= planes; ++p)
    extremes[static_cast<std::size_t>(p)] = ExtremesOf(scan(p, plan).Totals);
  StoreSlotExtremes(slot, extremes);
  ResetDisplayLevels(slot, maxValue);
  std::array<THistogramAxis, 4> axes{};
  PredictHistogramAxes(slot, false, axes);
  std::vector<TCountedCells> counted;
  for (int p = 1; p <= planes; ++p) {
    plan = TScanPlan{};
    plan.Axes = 1;
    plan.Axis[0] = axes[static_cast<std::size_t>(p)];
    counted.push_back({p, plan.Axis[0], scan(p, plan).Totals.Cells[0]});
  }
  ComputeHistogramWith(slot, false, counted);
}

} // namespace quenlith
