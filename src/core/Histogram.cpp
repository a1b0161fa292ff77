/*
 * Counts the planes of a slot's image into histogram bins and derives display levels, a gamma and
 * a tone curve from the results. Range, black, white and curve points live in the slot's display
 * record, which nearly every step reads and repairs in place. Before a count the record is made
 * consistent, then an axis is built per plane, then cells are scanned or taken over from an
 * earlier pass. Automatic levels read percentiles instead, and their gamma reads the bins still
 * stored from the last count, so that count must have used the levels being replaced.
 */
#include "core/Histogram.h"

#include "core/Cpu.h"
#include "core/DisplayOptions.h"
#include "core/HistogramAxis.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <climits>
#include <cmath>
#include <limits>

namespace quenlith {

bool HistogramWindowVisible = false;

namespace {

// There is one curve for all callers: loading another block replaces it, and a rejected slot or
// channel leaves the former one in place.
TDisplayCurve g_curve;

// Neither this nor Img checks the slot number; the public functions test it before they get here.
TDisplaySettings &Record(int slot) {
  return DisplaySettings[static_cast<std::size_t>(slot)];
}
FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// x + gap, but at least the next float: at large values a float step of 0.001 would
// vanish and leave black equal to white, which the renderer divides by.
float StepUp(float x, float gap) {
  // Near 1000000 neighbouring floats are 0.0625 apart, so adding 0.001 gives the same number back
  // and nextafter supplies 1000000.0625.
  const float y = x + gap;
  return y > x ? y : std::nextafter(x, std::numeric_limits<float>::infinity());
}
float StepDown(float x, float gap) {
  const float y = x - gap;
  return y < x ? y : std::nextafter(x, -std::numeric_limits<float>::infinity());
}

float Finite(float v, float fallback) {
  return std::isfinite(v) ? v : fallback;
}

// The image's extremes as the display uses them: finite, and min <= max.
void DataExtremes(int slot, float &m, float &M) {
  // Crossed extremes collapse to a range of 0, for which DisplayGapsForRange keeps the plain gaps,
  // so black and white can still be parted.
  m = Finite(Img(slot).MinValue, 0.0f);
  M = Finite(Img(slot).MaxValue, 1.0f);
  if (M < m)
    M = m;
}

// Puts the five points on the straight line from black to white. With black 0 and white 600 they
// lie at 100, 200 to 500 with heights 1/6 to 5/6.
void EvenCurvePoints(TChannelLevels &c) {
  const double b = c.Black;
  const double w = c.White;
  for (int i = 1; i <= 5; ++i) {
    TCurvePoint &p = c.CurvePoints[static_cast<std::size_t>(i - 1)];
    p.X = static_cast<float>(b + i * (w - b) / 6.0);
    p.Y = static_cast<float>(i / 6.0);
  }
  c.CurveStart = {c.Black, 0.0f};
  c.CurveEnd = {c.White, 1.0f};
}

// Levels typed in, read from files or computed from broken data may be NaN or infinite;
// every later step compares and converts them, so they are replaced first.
void ReplaceNonFinite(TDisplaySettings &ds, float m, float M) {
  // The range is repaired before the levels because Black and White fall back to its ends.
  ds.RangeLow = Finite(ds.RangeLow, m);
  ds.RangeHigh = Finite(ds.RangeHigh, M);
  for (TChannelLevels &c : ds.Channels) {
    c.Gamma = Finite(c.Gamma, 1.0f);
    c.Black = Finite(c.Black, ds.RangeLow);
    c.White = Finite(c.White, ds.RangeHigh);
    // One bad coordinate resets all five points of the block. EvenCurvePoints spaces them between
    // Black and White, which are finite by now.
    bool pointsFinite = std::isfinite(c.CurveStart.X) && std::isfinite(c.CurveEnd.X);
    for (const TCurvePoint &p : c.CurvePoints)
      pointsFinite = pointsFinite && std::isfinite(p.X) && std::isfinite(p.Y);
    if (!pointsFinite)
      EvenCurvePoints(c);
  }
}

// The curve points keep their relative places when black and white move.
void FollowLevels(TChannelLevels &c, float pointGap) {
  // CurveStart and CurveEnd hold the levels the points were last placed for. With old ends 0 and
  // 100 and new levels 100 and 300 the scale is 2, so a point at 50 moves to 200; heights stay as
  // they are.
  const double s = c.CurveStart.X;
  const double e = std::max(static_cast<double>(c.CurveEnd.X), s + pointGap);
  // At very large values even a double loses the gap. No old span is left to scale from then, and
  // dividing by it would give infinities.
  if (!(e - s > 0.0)) {
    EvenCurvePoints(c);
    return;
  }
  const double scale = (static_cast<double>(c.White) - c.Black) / (e - s);
  for (TCurvePoint &p : c.CurvePoints)
    p.X = static_cast<float>(c.Black + (p.X - s) * scale);
  c.CurveStart.X = c.Black;
  c.CurveEnd.X = c.White;
}

// Points strictly rising from Black to CurveEnd, CurveEnd within the axis.
void OrderCurvePoints(TChannelLevels &c, float rangeHigh, float pointGap) {
  std::array<float *, 6> x{&c.CurvePoints[0].X, &c.CurvePoints[1].X, &c.CurvePoints[2].X,
                           &c.CurvePoints[3].X, &c.CurvePoints[4].X, &c.CurveEnd.X};
  *x[0] = std::max(*x[0], c.Black);
  // The upward pass lifts a point that does not exceed its left neighbour: 1, 1, 2 becomes 1,
  // 1.0001, 2 with a gap of 0.0001.
  for (std::size_t i = 1; i < x.size(); ++i)
    if (!(*x[i] > *x[i - 1]))
      *x[i] = StepUp(*x[i - 1], pointGap);
  // Capping the end can put it on or below the last points, so a second pass runs downwards and
  // pushes them back under it. With the end cut to 4 and the last point at 4, that point goes to
  // 3.9999.
  c.CurveEnd.X = std::min(c.CurveEnd.X, rangeHigh);
  for (std::size_t i = x.size() - 1; i-- > 0;)
    if (!(*x[i] < *x[i + 1]))
      *x[i] = StepDown(*x[i + 1], pointGap);
}

bool FitsLikeExtension(const std::string &fileName) {
  const std::size_t slash = fileName.find_last_of('/');
  const std::size_t dot = fileName.find_last_of('.');
  // A dot before the last slash belongs to a folder name, and a dot at the very end has no letter
  // after it.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) || dot + 1 >= fileName.size())
    return false;
  // Only the first letter after the dot counts, in either case. The cast is needed because toupper
  // is undefined for negative char values.
  return std::toupper(static_cast<unsigned char>(fileName[dot + 1])) == 'F';
}

} // namespace

// ---- Counting kernels ----

TDisplayGaps DisplayGapsForRange(double range) {
  TDisplayGaps gaps;
  // A range of 0.0005 gives gaps of 0.0000005 and 0.00000005. A range of 0 fails the first test
  // and keeps the defaults, since scaled gaps would vanish.
  if (range > 0 && range < gaps.Level) {
    gaps.Level = static_cast<float>(gaps.Level * range);
    gaps.Point = static_cast<float>(gaps.Point * range);
  }
  return gaps;
}

TDisplayGaps DisplayGapsOf(int slot) {
  if (!IsSlotNumber(slot))
    return {};
  float m = 0, M = 1;
  DataExtremes(slot, m, M);
  return DisplayGapsForRange(static_cast<double>(M) - m);
}

// Lo is the origin that is subtracted, First the lowest value counted, K the bins per unit. On a
// linear axis from 0 to 1000 K is 0.5, so the value 400 falls in bin 200, stored in cell 201.
THistogramAxis HistogramAxisFor(const TDisplaySettings &ds, const TChannelLevels &levels, float minSpan) {
  THistogramAxis axis;
  double span = 0;
  if (!ds.RangeFollowsLevels) {
    axis.Lo = axis.First = ds.RangeLow;
    span = static_cast<double>(ds.RangeHigh) - ds.RangeLow;
  } else if (!ds.SqrtAxis) {
    axis.Lo = axis.First = levels.Black;
    span = static_cast<double>(levels.White) - levels.Black;
  } else {
    axis.Lo = ds.RangeLow;
    // The square root is taken from RangeLow although counting starts at Black. With RangeLow 0,
    // Black 100 and White 400, S0 is 10 and K is 500 / (20 - 10) = 50, so the value 225 lands at
    // (15 - 10) * 50 = 250.
    axis.First = levels.Black;
    // Computed as the kernels do, so that the black point itself lands exactly on bin 0.
    axis.S0 = std::sqrt(std::max(levels.Black - ds.RangeLow, 0.0f));
    span = static_cast<double>(levels.White) - ds.RangeLow;
  }
  span = std::max(span, static_cast<double>(minSpan));
  axis.Sqrt = ds.SqrtAxis;
  double unit = axis.Sqrt ? std::sqrt(span) - axis.S0 : span;
  // White at or below black leaves no room for the bins; all counts then go to bin 0 or past
  // 500. A small positive span (faint data) keeps its bins.
  if (!(unit > 0))
    unit = 1e-12;
  // The cap keeps K finite as a float when the span is extremely small.
  axis.K = static_cast<float>(std::min(500.0 / unit, 1e30));
  return axis;
}

// Counts are added to what the cells already hold, so the caller must clear them first and provide
// room for all 503.
void CountHistogramPlain(const float *values, std::size_t count, const THistogramAxis &axis, std::int64_t *cells) {
  for (std::size_t i = 0; i < count; ++i)
    ++cells[HistogramCellOf(values[i], axis)];
}

// ---- Levels ----

void ClampDisplayLevels(int slot, bool fitRange) {
  if (!IsSlotNumber(slot))
    return;
  TDisplaySettings &ds = Record(slot);
  float m = 0, M = 1;
  DataExtremes(slot, m, M);
  const bool blackAtZero = OptionSet(OptionBlackAlwaysZero);
  const TDisplayGaps gaps = DisplayGapsForRange(static_cast<double>(M) - m);
  ReplaceNonFinite(ds, m, M);

  // The range first grows to hold the data, because the levels are then limited to it.
  ds.RangeHigh = std::max(ds.RangeHigh, M);
  ds.RangeLow = std::min(ds.RangeLow, m);
  for (TChannelLevels &c : ds.Channels) {
    c.White = std::min(c.White, ds.RangeHigh);
    c.Black = std::max(c.Black, ds.RangeLow);
    // White stays at least one gap above the data's minimum. Black is then pushed below White, so
    // when the two conflict it is Black that gives way.
    const float lowestWhite = StepUp(m, gaps.Level);
    if (lowestWhite > c.White)
      c.White = lowestWhite;
    const float highestBlack = StepDown(c.White, gaps.Level);
    if (highestBlack < c.Black)
      c.Black = highestBlack;
    // A negative Black is kept. Lowering a positive one to 0 only widens the distance to White.
    if (blackAtZero && c.Black > 0)
      c.Black = 0;
    // Differing ends show that a level has moved since the points were placed, whether here or by
    // an earlier caller.
    if (c.White != c.CurveEnd.X || c.Black != c.CurveStart.X)
      FollowLevels(c, gaps.Point);
  }
  const float be = DisplayBlackPoint(slot);
  const float we = DisplayWhitePoint(slot);
  ds.RangeHigh = std::max(ds.RangeHigh, we);
  ds.RangeLow = std::min(ds.RangeLow, be);
  if (fitRange) {
    // The axis shrinks only where it exceeds both the white point and the data. With data up to
    // 100, white at 80 and RangeHigh 500, it ends at 100.
    if (ds.RangeHigh > we && ds.RangeHigh > M)
      ds.RangeHigh = std::max(we, M);
    if (ds.RangeLow < be && ds.RangeLow < m) {
      ds.RangeLow = std::min(be, m);
      if (blackAtZero && ds.RangeLow > 0)
        ds.RangeLow = 0;
    }
  }
}

namespace {
// ComputeHistogram up to the counting: levels, range and curve points made consistent and
// the axis of every plane. Returns the number of planes.
int PrepareHistogramAxes(int slot, bool resetRange, std::array<THistogramAxis, 4> &axes) {
  // The levels must be consistent before any axis is built, since the axis may take its ends from
  // them. This rewrites the slot's record, not just the axes.
  ClampDisplayLevels(slot, true);
  TDisplaySettings &ds = Record(slot);
  FIT &img = Img(slot);
  if (resetRange) {
    float m = 0, M = 1;
    DataExtremes(slot, m, M);
    ds.RangeLow = m;
    ds.RangeHigh = M;
  }
  if (OptionSet(OptionBlackAlwaysZero) && !(ds.RangeLow < 0))
    ds.RangeLow = 0;

  // Entry 0 of axes stays unused, because planes are numbered from 1 while Channels is indexed
  // from 0.
  const int planes = std::clamp(img.PlaneCount, 0, 3);
  const TDisplayGaps gaps = DisplayGapsOf(slot);
  for (int p = 1; p <= planes; ++p) {
    TChannelLevels &c = ds.Channels[static_cast<std::size_t>(p - 1)];
    if (resetRange) {
      // Resetting the range may have cut off levels that ClampDisplayLevels had accepted on the
      // wider axis.
      c.Black = std::max(c.Black, ds.RangeLow);
      c.White = std::min(c.White, ds.RangeHigh);
    }
    OrderCurvePoints(c, ds.RangeHigh, gaps.Point);
    axes[static_cast<std::size_t>(p)] = HistogramAxisFor(ds, c, gaps.Level);
  }
  return planes;
}

bool CountableSlot(int slot) {
  return slot >= 0 && slot <= SlotLimit && SlotUsed[static_cast<std::size_t>(slot)];
}
} // namespace

bool SameAxis(const THistogramAxis &a, const THistogramAxis &b) {
  // Comparing bits makes 0 and -0 differ and equal NaN patterns match. A needless mismatch costs
  // just a new scan, while a false match would store wrong counts.
  const auto same = [](float x, float y) { return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y); };
  return same(a.Lo, b.Lo) && same(a.First, b.First) && same(a.S0, b.S0) && same(a.K, b.K) && a.Sqrt == b.Sqrt;
}

void ComputeHistogram(int slot, bool resetRange, bool updateMinMax) {
  if (!CountableSlot(slot))
    return;
  // The extremes must be fresh before the levels are clamped, as range and gaps are derived from
  // them.
  if (updateMinMax)
    UpdateMinMax(slot);
  ComputeHistogramWith(slot, resetRange, {});
}

void ComputeHistogramWith(int slot, bool resetRange, const std::vector<TCountedCells> &counted) {
  if (!CountableSlot(slot))
    return;
  std::array<THistogramAxis, 4> axes{};
  const int planes = PrepareHistogramAxes(slot, resetRange, axes);
  TDisplaySettings &ds = Record(slot);
  std::int32_t maxBin = 0;
  for (int p = 1; p <= planes; ++p) {
    const THistogramAxis &axis = axes[static_cast<std::size_t>(p)];
    // Ready cells are usable only if plane and axis both agree; a slightly different black or
    // white would have sorted values into other bins.
    const auto match = std::find_if(counted.begin(), counted.end(),
                                    [&](const TCountedCells &c) { return c.Plane == p && SameAxis(c.Axis, axis); });
    THistogramCells cells{};
    if (match != counted.end()) {
      cells = match->Cells;
    } else {
      TScanPlan plan;
      plan.Axes = 1;
      plan.Axis[0] = axis;
      cells = ScanPlane(slot, p, plan).Totals.Cells[0];
    }
    THistogram &hist = ds.Histogram[static_cast<std::size_t>(p)];
    hist.fill(0);
    // The guard cell comes first, so bin t is stored at index t + 1. Counts are 64-bit while
    // scanning and are capped at INT32_MAX here instead of wrapping.
    for (int c = 0; c < HistogramCountedCells; ++c)
      hist[static_cast<std::size_t>(c)] =
          static_cast<std::int32_t>(std::min<std::int64_t>(cells[static_cast<std::size_t>(c)], INT32_MAX));
    // The search starts at index 1, so no-data pixels in the first guard cell cannot become the
    // maximum. One maximum serves all planes.
    maxBin = std::max(maxBin, *std::max_element(hist.begin() + 1, hist.begin() + 1 + HistogramBins));
  }
  ds.MaxBinCount = maxBin;
}

void PredictHistogramAxes(int slot, bool resetRange, std::array<THistogramAxis, 4> &axes) {
  axes = {};
  if (!CountableSlot(slot))
    return;
  // The real preparation runs on the record, which is then put back, so prediction and count
  // follow the same steps. The record holds changed values in between.
  const TDisplaySettings saved = Record(slot);
  PrepareHistogramAxes(slot, resetRange, axes);
  Record(slot) = saved;
}

void AutoLevels(int slot, bool keepGamma) {
  if (!IsUsedSlot(slot))
    return;
  const FIT &img = Img(slot);
  TQuantileLevels levels;
  RegionQuantiles(slot, BrightnessPlane(slot), 0, img.Width - 1, 0, img.Height - 1, AutoLevelsLowPercent(),
                  AutoLevelsHighPercent(), levels);
  AutoLevelsWith(slot, keepGamma, levels);
}

float AutoLevelsLowPercent() {
  return std::clamp(Finite(static_cast<float>(HistoMinPercent), 0.2f), 0.0f, 100.0f);
}
float AutoLevelsHighPercent() {
  return std::clamp(Finite(static_cast<float>(HistoMaxPercent), 99.95f), 0.0f, 100.0f);
}

void AutoLevelsWith(int slot, bool keepGamma, const TQuantileLevels &levels) {
  if (!IsUsedSlot(slot))
    return;
  TDisplaySettings &ds = Record(slot);
  TChannelLevels &c = ds.Channels[static_cast<std::size_t>(SelectedDisplayChannel(slot) - 1)];
  // The stored bins were counted with these levels, so AutoGamma needs them after the block has
  // been overwritten.
  const float oldBlack = c.Black;
  const float oldWhite = c.White;

  c.Black = OptionSet(OptionBlackAlwaysZero) ? 0.0f : Finite(static_cast<float>(levels.LowLevel), 0.0f);
  c.White = Finite(static_cast<float>(levels.HighLevel), 1.0f);
  float m = 0, M = 1;
  DataExtremes(slot, m, M);
  const float gap = DisplayGapsForRange(static_cast<double>(M) - m).Level;
  // White must end above Black even for flat data or percentiles below a Black forced to 0: a high
  // level of -5 becomes 0.001 with the plain gap.
  if (StepUp(c.Black, gap) > c.White)
    c.White = StepUp(c.Black, gap);
  ds.RangeHigh = std::max(M, c.White);
  ds.RangeLow = std::min(m, c.Black);

  // keepGamma is consulted only when the automatic gamma does not apply; otherwise the computed
  // gamma replaces the old one.
  if (OptionSet(OptionAutoGamma) &&
      (c.White > 265 || FitsLikeExtension(SlotFileName[static_cast<std::size_t>(slot)]))) {
    c.Gamma = AutoGamma(slot, oldBlack, oldWhite);
    c.Rounded = true;
  } else if (!keepGamma) {
    c.Gamma = 1.0f;
    c.Rounded = true;
  }
  ds.Dirty = true;
  if (ds.SeparateChannel == 0)
    CopyDisplayChannelSettings(slot);
  // The recount has to follow AutoGamma, which still reads the bins as the old levels placed them.
  if (ds.RangeFollowsLevels && HistogramWindowVisible)
    ComputeHistogram(slot, false, false);
}

// Looks up where the new levels fall among the old bins, finds a bright point and the median
// between them, and blends the gammas that would bring each to a chosen brightness.
float AutoGamma(int slot, float oldBlack, float oldWhite) {
  if (!IsSlotNumber(slot))
    return 1.0f;
  // The bins were counted with oldBlack..oldWhite; the axis reads them so until we return.
  const AxisHandOverScope handOver(slot, oldBlack, oldWhite);
  const TDisplaySettings &ds = Record(slot);
  const int plane = BrightnessPlane(slot);
  const THistogram &hist = ds.Histogram[static_cast<std::size_t>(plane)];
  const auto bin = [&hist](int t) -> std::int64_t { return hist[static_cast<std::size_t>(t + 1)]; };
  const double be = DisplayBlackPoint(slot);
  const double we = DisplayWhitePoint(slot);
  const double rl = ds.RangeLow;
  const double rh = ds.RangeHigh;
  const double ob = oldBlack;
  const double ow = oldWhite;
  const auto root = [](double v) { return std::sqrt(std::max(v, 0.0)); };

  // 1. Where black and white lie on the histogram's axis (0..1).
  double pB = 0, pW = 1, r0 = 0, d = 1;
  // Bins counted from 0 to 1000 with a new black of 100 and white of 600 give 0.1 and 0.6 on a
  // linear axis, hence bins 50 and 300.
  if (ds.RangeFollowsLevels) {
    if (ds.SqrtAxis) {
      r0 = root(ob - rl);
      d = root(ow - rl) - r0;
      pB = (root(be - rl) - r0) / d;
      pW = (root(we - rl) - r0) / d;
    } else {
      pB = (be - ob) / (ow - ob);
      pW = (we - ob) / (ow - ob);
    }
  } else if (ds.SqrtAxis) {
    pB = root((be - rl) / (rh - rl));
    pW = root((we - rl) / (rh - rl));
  } else {
    pB = (be - rl) / (rh - rl);
    pW = (we - rl) / (rh - rl);
  }

  // 2. The bins between them, at least ten apart.
  int lo = std::max(3, SafeRoundToInt(500 * pB, -1000000, 1000000));
  int hi = std::min(500, SafeRoundToInt(500 * pW, -1000000, 1000000));
  if (hi < lo + 10) {
    // Bins 100 and 104 are widened to 95 and 109. Close to either end of the axis only one side
    // moves, by setting it ten bins from the other.
    if (hi < 490 && lo > 13) {
      lo -= 5;
      hi += 5;
    } else if (hi <= 200) {
      hi = lo + 10;
    } else {
      lo = hi - 10;
    }
  }
  // Levels far outside the counted axis would name bins that do not exist.
  lo = std::clamp(lo, 0, 500);
  hi = std::clamp(hi, 0, 500);
  if (hi <= lo)
    return 1.0f;

  // 3. The bright point: a tenth of the counts lie above it. 4. The median.
  std::int64_t c = 0;
  for (int t = lo; t <= hi; ++t)
    c += bin(t);
  if (c <= 0)
    return 1.0f;
  int j = 501;
  std::int64_t sum = 0;
  // The walk down ends at lo + 5 at the latest, which keeps the bright point clear of black.
  while (sum < c / 10 && j > lo + 5) {
    --j;
    sum += bin(j);
  }
  int i = lo - 1;
  sum = 0;
  while (sum < c / 2 && i < hi) {
    ++i;
    sum += bin(i);
  }
  // A median in the lowest bin would sit at position 0 on a linear axis and force the strongest
  // gamma, so it moves up one bin.
  if (i == lo)
    i = lo + 1;

  // 5. Positions of a bin between black (0) and white (1).
  const auto position = [&](int t, bool median) -> double {
    if (ds.RangeFollowsLevels) {
      // The handed-over axis turns the bin back into a data value using the old levels; that value
      // is then placed between the new ones.
      const double value = AxisXToLevel(HistogramAxisSpan(slot, plane), t, 500.0);
      return (value - be) / (we - be);
    }
    if (ds.SqrtAxis) {
      // Dividing by 500 and squaring undoes the root axis. With lo 100 and hi 500, bin 300 gives
      // (0.36 - 0.04) / (1 - 0.04) = 0.33.
      const double u = 0.002 * (median ? std::max(t, lo + 2) : t);
      const double l = 0.002 * lo;
      const double h = 0.002 * hi;
      return (u * u - l * l) / (h * h - l * l);
    }
    return static_cast<double>(t - lo) / (hi - lo);
  };
  // 6. F shows the bright point at half brightness, G the median at a tenth.
  const auto limited = [](double v) { return std::isnan(v) ? 1.0 : std::clamp(v, 0.5, 5.0); };
  // A position at or below zero means "darker than black": the strongest gamma.
  const auto logOf = [](double p) { return std::log2(std::isnan(p) ? 1.0 : std::max(p, 1e-30)); };
  // A bright point at 0.25 gives F = 2, since 0.25 to the power 1/2 is 0.5; a median at 0.01 gives
  // G = 2 in the same way.
  const double F = limited(logOf(position(j, false)) / std::log2(0.5));
  const double G = limited(logOf(position(i, true)) / std::log2(0.1));
  // 7.
  double g = (F >= 1 || G >= 1) ? 1.0 / (0.5 / F + 0.5 / G) : (F + G) / 2;
  if (std::isnan(g))
    g = 1;
  return static_cast<float>(std::clamp(g, 1.0, 5.0));
}

// ---- Tone curve ----

void TDisplayCurve::Load(const TChannelLevels &levels) {
  X[1] = levels.Black;
  Y[1] = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    X[i + 2] = levels.CurvePoints[i].X;
    Y[i + 2] = levels.CurvePoints[i].Y;
  }
  X[7] = levels.White;
  Y[7] = 1;
  // Mirroring the neighbours at both ends makes the curve pass exactly through black at 0 and
  // white at 1. With black 10 and a first point at 30, X[0] is -10.
  X[0] = 2 * X[1] - X[2];
  Y[0] = -Y[2];
  X[8] = 2 * X[7] - X[6];
  Y[8] = 2 - Y[6];
}

// Finds the parabola piece that covers x, solves its horizontal part for the parameter t and
// evaluates the height there. The X values must rise, which OrderCurvePoints sees to before a
// count.
double TDisplayCurve::Eval(float x) const {
  std::size_t k = 0;
  for (std::size_t i = 5; i >= 1; --i)
    if (x >= X[i + 1]) {
      k = i;
      break;
    }
  const auto midX = [this](std::size_t a) { return (static_cast<double>(X[a]) + X[a + 1]) / 2; };
  const auto midY = [this](std::size_t a) { return (static_cast<double>(Y[a]) + Y[a + 1]) / 2; };
  double e, h, f, l, g, m;
  // Pieces join halfway between neighbouring control points, so the side of this midpoint decides
  // whether control point k + 1 or k + 2 shapes the piece.
  const double mid = midX(k + 1);
  if (x >= mid) {
    e = mid;
    h = midY(k + 1);
    f = X[k + 2];
    l = Y[k + 2];
    g = midX(k + 2);
    m = midY(k + 2);
  } else {
    e = midX(k);
    h = midY(k);
    f = X[k + 1];
    l = Y[k + 1];
    g = mid;
    m = midY(k + 1);
  }
  // Setting the piece's horizontal position equal to x gives A * t * t + 2 * Bc * t + C = 0.
  const double A = e - 2 * f + g;
  const double Bc = f - e;
  const double C = e - x;
  double t = 0;
  // Evenly spaced control points make A zero, and the quadratic formula would divide by it. The
  // position is then linear in t: from 0 to 2, x = 0.5 gives t = 0.25.
  if (std::fabs(A) < 0.0001) {
    t = g != e ? (x - e) / (g - e) : 0.0;
  } else {
    // The absolute value stops a slightly negative rounding result from becoming NaN. Of the two
    // roots, the one within 0..1 belongs to this piece.
    const double q = std::sqrt(std::fabs(Bc * Bc - A * C));
    t = (-Bc + q) / A;
    if (t < 0 || t > 1)
      t = (-Bc - q) / A;
  }
  // Points that coincide leave no parameter; the piece's start is as good as any.
  if (!std::isfinite(t))
    t = 0;
  const double y = (1 - t) * (1 - t) * h + 2 * t * (1 - t) * l + t * t * m;
  return std::isnan(y) ? 0.0 : std::clamp(y, 0.0, 1.0);
}

void LoadDisplayCurve(int slot, int channel) {
  if (!IsSlotNumber(slot) || channel < 1 || channel > 3)
    return;
  g_curve.Load(Record(slot).Channels[static_cast<std::size_t>(channel - 1)]);
}

double EvalDisplayCurve(float x) {
  return g_curve.Eval(x);
}

} // namespace quenlith
