/*
 * Computes extremes, means, quantiles, noise and box scores over float pixel arrays and slot
 * planes. Rectangle routines check their size, let ForEachRow cut the area into runs and hand each
 * run to a plain or an SSE row kernel that adds to an accumulator owned by the caller. VectorPath
 * makes the choice between the kernels for most entry points, and the partial sums are added in
 * one fixed order on either path. Histogram quantiles need the extremes first, because the bin
 * scale is derived from them, and LevelsFromBins then turns counts back into levels.
 * SigmaClippedMean depends on Log10Table, which a static object fills at start-up.
 */
#include "core/Statistics.h"

#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/PlaneScan.h"
#include "core/RowOps.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace quenlith {

std::array<float, Log10TableSize + 1> Log10Table{};

namespace {
// Filled before main() so that no stack combine can meet it empty.
struct StartUp {
  // The table is constant-initialised and defined above in the same source file, so it already
  // exists when this constructor writes to it.
  StartUp() { BuildLog10Table(); }
} g_startUp;

// The forced plain path overrides the caller's flag. EstimateNoiseRule and the Plain/Sse twins do
// not ask here, so a caller of those gets exactly the kernel it names.
bool VectorPath(bool useSse) {
  return useSse && !PlainPathsForced();
}

// Rows of a rectangle as the kernels see them: a rectangle whose rows follow each other
// without gap is one long row, so that the vector kernels leave at most one tail.
template <class RowFn> void ForEachRow(std::size_t width, std::size_t height, std::ptrdiff_t stride, RowFn fn) {
  // Without this check an empty rectangle with width equal to stride would still call fn, with a
  // length of 0.
  if (width == 0 || height == 0)
    return;
  // With width 100, stride 100 and height 50 fn runs once with 5000 elements; with stride 120 it
  // runs 50 times, at offsets 0, 120, 240 and so on. A single row needs no matching stride, since
  // nothing follows it.
  if (static_cast<std::ptrdiff_t>(width) == stride || height == 1) {
    fn(std::size_t{0}, width * height);
    return;
  }
  for (std::size_t y = 0; y < height; ++y)
    fn(y * static_cast<std::size_t>(stride), width);
}

// The sizes must be checked here, before the callers cast them to size_t, where a negative number
// would become a huge count.
bool ValidRect(int width, int height, int stride) {
  return width > 0 && height > 0 && stride >= 0;
}
} // namespace

void BuildLog10Table() {
  Log10Table[0] = 0.0f;
  for (int n = 1; n <= Log10TableSize; ++n)
    Log10Table[static_cast<size_t>(n)] = static_cast<float>(std::log10(static_cast<double>(n)));
}

// ---- Sorting and robust means ----

void QuickSortFloats(int lo, int hi, float *values) {
  // Recurse into the smaller side and loop on the larger, so that sorted input cannot
  // exhaust the stack.
  while (lo < hi) {
    // The pivot stays at hi until the partition ends and so stops the upward scan: values[hi] <
    // pivot is false even for NaN. {3, 1, 2} has pivot 2, becomes {1, 3, 2} after the first swap
    // and {1, 2, 3} once the pivot is put in place.
    const float pivot = values[hi];
    int i = lo - 1;
    int j = hi;
    for (;;) {
      do
        ++i;
      while (values[i] < pivot);
      // j > i is tested before the read, so the downward scan cannot run below lo when every value
      // there exceeds the pivot.
      do
        --j;
      while (j > i && values[j] > pivot);
      if (j <= i)
        break;
      std::swap(values[i], values[j]);
    }
    std::swap(values[i], values[hi]);
    // The side handed to the recursion holds at most half of the range, which bounds the depth
    // near log2 of the length.
    if (i - lo < hi - i) {
      if (i - 1 > lo)
        QuickSortFloats(lo, i - 1, values);
      lo = i + 1;
    } else {
      if (i + 1 < hi)
        QuickSortFloats(i + 1, hi, values);
      hi = i - 1;
    }
  }
}

namespace {
// Where the fraction (clamped to 0..1, NaN as 0) falls among count > 1 sorted values: index
// i and the share f of the step to i + 1.
void QuantilePosition(int count, float fraction, int &i, float &f) {
  // Written as a negated comparison because NaN fails every comparison and so lands here as well.
  if (!(fraction > 0.0f))
    fraction = 0.0f;
  if (fraction > 1.0f)
    fraction = 1.0f;
  // Five values and fraction 0.3 give pos 1.2, hence i = 1 and f = 0.2: a fifth of the way from
  // the second value to the third.
  const float pos = static_cast<float>(count - 1) * fraction;
  // count - 1 near 2^31 rounds up in float; the clamp keeps the index inside.
  i = SafeTruncToInt(pos, 0, count - 1);
  f = pos - static_cast<float>(i);
}
} // namespace

float Quantile(int count, float *values, float fraction) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  QuickSortFloats(0, count - 1, values);
  int i = 0;
  float f = 0;
  QuantilePosition(count, fraction, i, f);
  // At fraction 1 the index is the last one and values[i + 1] would lie outside the array.
  if (i >= count - 1)
    return values[count - 1];
  return values[i] + (values[i + 1] - values[i]) * f;
}

float SelectQuantile(int count, float *values, float fraction) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  // Position and interpolation are those of Quantile, so only the way of finding the two
  // neighbours differs. After nth_element no element behind i is smaller than values[i], so the
  // minimum of that tail is the next value in sorted order.
  int i = 0;
  float f = 0;
  QuantilePosition(count, fraction, i, f);
  // The element a sort would put at i, and the smallest of those after it.
  std::nth_element(values, values + i, values + count);
  if (i >= count - 1)
    return values[count - 1];
  const float next = *std::min_element(values + i + 1, values + count);
  return values[i] + (next - values[i]) * f;
}

void SortIndexByValues(int count, const float *values, std::int32_t *index) {
  if (count <= 1)
    return;
  // NaN would break the ordering std::stable_sort relies on; it sorts last instead.
  std::stable_sort(index, index + count, [values](std::int32_t a, std::int32_t b) {
    const float va = values[a];
    const float vb = values[b];
    // This test comes first so that two NaN compare as equal in both directions, which the sort
    // requires; their original order is then kept.
    if (std::isnan(va))
      return false;
    if (std::isnan(vb))
      return true;
    return va < vb;
  });
}

float MeanWithoutExtremes(int count, const float *values) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  if (count == 2)
    return (values[0] + values[1]) / 2.0f;
  // One occurrence of each extreme is taken out, not all equal ones: {1, 9, 5, 9} gives (24 - 9 -
  // 1) / 2 = 7. With all values equal, two of them are subtracted and the mean is unchanged.
  double sum = 0;
  float largest = values[0];
  float smallest = values[0];
  for (int i = 0; i < count; ++i) {
    sum += values[i];
    largest = std::max(largest, values[i]);
    smallest = std::min(smallest, values[i]);
  }
  return static_cast<float>((sum - largest - smallest) / (count - 2));
}

float SigmaClippedMean(int count, const float *values, float *outVariance) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  if (count == 2)
    return (values[0] + values[1]) / 2.0f;
  // The sums are kept in double: in float the variance of a stack at a level of some
  // thousands is lost to cancellation (sum of squares minus the squared mean), its floor
  // then makes the limit a few hundredths wide and nearly equal samples are all rejected.
  double sum = 0;
  double sumSq = 0;
  float largest = values[0];
  float smallest = values[0];
  for (int i = 0; i < count; ++i) {
    const float v = values[i];
    sum += v;
    sumSq += static_cast<double>(v) * v;
    if (v > largest)
      largest = v;
    if (v < smallest)
      smallest = v;
  }
  // Reads sum and sumSq by reference, so an extreme must be subtracted from both before the next
  // call. The floor of 0.001 also catches a variance that rounding has pushed below zero, and
  // keeps the limit above zero.
  const auto moments = [&](int n, double &m, double &v) {
    m = sum / n;
    v = std::max(sumSq / n - m * m, 0.001);
  };
  // kappa grows with the number of samples, as a larger stack naturally has wider extremes. Beyond
  // the table a constant carries on near its end: log10(4096) + 0.9 is about 4.51.
  float kappa = count > Log10TableSize ? 4.52f : Log10Table[static_cast<size_t>(count)] + 0.9f;
  double m = 0, v = 0;
  moments(count, m, v);
  int n = count;
  // {10, 10, 10, 10, 100} has mean 28 and sigma 36; kappa is 0.70 + 0.9, the bound about 85.6, and
  // 100 is removed. The rest has mean 10 and the floor variance, so the final limit is about 0.05
  // and the result is 10.
  if (m + kappa * std::sqrt(v) < largest) {
    sum -= largest;
    sumSq -= static_cast<double>(largest) * largest;
    n = count - 1;
    moments(n, m, v);
    kappa = n > Log10TableSize ? 4.57f : Log10Table[static_cast<size_t>(n)] + 0.95f;
  } else {
    // The added 0.05 matches the larger offset used after a removal. Within the table each route
    // therefore ends with log10(n) + 1.0 for the n still in the sums.
    kappa += 0.05f;
  }
  // n > 2 keeps at least two values in the sums: of three samples, only one can be taken out. The
  // test uses the mean and variance already freed of the largest value.
  if (n > 2 && m - kappa * std::sqrt(v) > smallest) {
    sum -= smallest;
    sumSq -= static_cast<double>(smallest) * smallest;
    n -= 1;
    moments(n, m, v);
    kappa = n > Log10TableSize ? 4.62f : Log10Table[static_cast<size_t>(n)] + 1.0f;
  } else {
    kappa += 0.05f;
  }
  const double limit = kappa * std::sqrt(v);
  double kept = 0;
  int keptCount = 0;
  // This pass looks at the whole array again, removed extremes included; the distance to the final
  // mean alone decides. NaN fails the comparison and is not kept.
  for (int i = 0; i < count; ++i) {
    if (std::fabs(values[i] - m) < limit) {
      kept += values[i];
      ++keptCount;
    }
  }
  // This is the variance of the n values left in the sums, not of the values the last pass kept.
  if (outVariance)
    *outVariance = static_cast<float>(v);
  return keptCount > 0 ? static_cast<float>(kept / keptCount) : NoData;
}

// ---- Extremes ----

void MinMaxRowPlain(float *values, std::size_t count, float &lo, float &hi) {
  // lo and hi are carried from run to run, so the caller must seed them before the first one. The
  // cap is applied before the comparison, so hi cannot take a value above MaxFloatValue from the
  // array.
  for (std::size_t i = 0; i < count; ++i) {
    float v = values[i];
    if (v > MaxFloatValue) {
      v = MaxFloatValue;
      values[i] = v;
    }
    if (IsValid(v)) {
      // Two separate tests, because the first valid value has to set both lo and hi.
      if (v < lo)
        lo = v;
      if (v > hi)
        hi = v;
    }
  }
}

namespace {
template <class RowKernel>
bool MinMaxRect(float *values, int width, int height, int stride, float &min, float &max, RowKernel kernel) {
  float lo = 1e20f;
  float hi = -1e20f;
  if (ValidRect(width, height, stride))
    ForEachRow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), stride,
               [&](std::size_t offset, std::size_t n) { kernel(values + offset, n, lo, hi); });
  // If every valid value sits at the cap, lo ends at MaxFloatValue and the area counts as not
  // found, just like one without valid values.
  const bool found = lo < MaxFloatValue;
  if (!found) {
    lo = 0.0f;
    hi = 1.0f;
  }
  // Adding +0 turns a -0 into +0: which of two equal zeros a path meets first must not
  // show in the result.
  min = lo + 0.0f;
  max = hi + 0.0f;
  return found;
}
} // namespace

bool MinMaxFloatsPlain(float *values, int width, int height, int stride, float &min, float &max) {
  return MinMaxRect(values, width, height, stride, min, max, MinMaxRowPlain);
}

bool MinMaxFloatsSse(float *values, int width, int height, int stride, float &min, float &max) {
  return MinMaxRect(values, width, height, stride, min, max, MinMaxRowSse);
}

void MinMaxFloats(float *values, int width, int height, int stride, float &min, float &max, bool useSse) {
  MinMaxFloatsFound(values, width, height, stride, min, max, useSse);
}

bool MinMaxFloatsFound(float *values, int width, int height, int stride, float &min, float &max, bool useSse) {
  return VectorPath(useSse) ? MinMaxFloatsSse(values, width, height, stride, min, max)
                            : MinMaxFloatsPlain(values, width, height, stride, min, max);
}

// ---- Means and shares ----

void MeanRowPlain(const float *values, std::size_t count, TLaneSums &acc) {
  // The lane index starts at 0 in each run. The way ForEachRow joins rows therefore decides which
  // lane a pixel falls into and can change the last digits of the sum.
  for (std::size_t i = 0; i < count; ++i) {
    const float v = values[i];
    const bool valid = IsValid(v);
    // Adding 0 for an invalid value keeps the float additions those of the vector path.
    acc.Sum[i & 3] += valid ? v : 0.0f;
    acc.Count += valid ? 1 : 0;
  }
}

void MeanOfFloats(const float *values, int width, int height, int stride, float &mean, std::int32_t &count,
                  bool useSse) {
  TLaneSums acc;
  const bool vector = VectorPath(useSse);
  if (ValidRect(width, height, stride))
    ForEachRow(static_cast<std::size_t>(width), static_cast<std::size_t>(height), stride,
               [&](std::size_t offset, std::size_t n) {
                 if (vector)
                   MeanRowSse(values + offset, n, acc);
                 else
                   MeanRowPlain(values + offset, n, acc);
               });
  // Float addition depends on its order, so this pairing must stay the same for both kernels.
  const float sum = (acc.Sum[0] + acc.Sum[1]) + (acc.Sum[2] + acc.Sum[3]);
  // Only the reported count is capped; the mean divides by the full 64-bit count.
  count = static_cast<std::int32_t>(std::min<std::int64_t>(acc.Count, INT32_MAX));
  mean = acc.Count > 0 ? static_cast<float>(static_cast<double>(sum) / static_cast<double>(acc.Count)) : 0.0f;
}

std::int32_t PercentAbove(const float *values, int count, float threshold) {
  std::int64_t valid = 0;
  std::int64_t above = 0;
  for (int i = 0; i < count; ++i) {
    if (IsValid(values[i])) {
      ++valid;
      if (values[i] > threshold)
        ++above;
    }
  }
  // Multiplying first keeps the fraction: 2 of 3 gives 200 / 3 = 66. The 64-bit type is needed
  // because 100 times a large count exceeds 32 bits.
  return valid > 0 ? static_cast<std::int32_t>(above * 100 / valid) : 0;
}

// ---- Noise ----

void NoisePairsPlain(const float *values, std::size_t pairs, int step, TPairRule rule, bool useLimit, double limit,
                     TPairSums &acc) {
  if (step < 1)
    return;
  const bool vectorRule = rule == TPairRule::Vector;
  const std::size_t s = static_cast<std::size_t>(step);
  // pairs pairs read pairs + 1 samples, the last at index pairs * step, so the caller must have
  // that many.
  for (std::size_t i = 0; i < pairs; ++i) {
    const float a = values[i * s];
    const float b = values[(i + 1) * s];
    const bool valid = vectorRule ? (a >= NoDataLimit && b >= NoDataLimit) : (a > NoDataLimit && b > NoDataLimit);
    if (!valid)
      continue;
    const float d = a - b;
    const double dd = static_cast<double>(d) * static_cast<double>(d);
    // Negating the comparison also drops a NaN square, which the difference of two infinities
    // produces.
    if (useLimit && !(vectorRule ? dd <= limit : dd < limit))
      continue;
    // The lane follows the position of the pair, not the number accepted so far, so a rejected
    // pair does not shift the later ones.
    acc.Sum[i & 3] += dd;
    ++acc.Count;
  }
}

float EstimateNoiseRule(const float *values, std::int64_t samples, int step, TPairRule rule, bool useSseKernel) {
  double m = 1.0;
  double p = 1.0;
  if (values && step >= 1 && samples - 2 > 3) {
    // Eleven samples give 4 * (9 / 4) = 8 pairs under the Vector rule and 10 under the Plain rule.
    const std::int64_t pairs = rule == TPairRule::Vector ? 4 * ((samples - 2) / 4) : samples - 1;
    // One pass over all pairs with fresh sums. The fallback stands in when no pair passes: 0 for
    // the first pass, the previous mean for the later ones.
    const auto meanSquare = [&](bool useLimit, double limit, double fallback) {
      TPairSums acc;
      if (useSseKernel)
        NoisePairsSse(values, static_cast<std::size_t>(pairs), step, rule, useLimit, limit, acc);
      else
        NoisePairsPlain(values, static_cast<std::size_t>(pairs), step, rule, useLimit, limit, acc);
      const double sum = (acc.Sum[0] + acc.Sum[1]) + (acc.Sum[2] + acc.Sum[3]);
      return acc.Count > 0 ? sum / static_cast<double>(acc.Count) : fallback;
    };
    m = meanSquare(false, 0.0, 0.0);
    // Each pass drops pairs whose square exceeds 4.5 times the last mean, which lowers the mean
    // until it shrinks by less than about a tenth, or ten passes are done. The floor of 0.0001
    // keeps p / m defined for a flat row.
    for (int iter = 0; iter < 10; ++iter) {
      p = m;
      m = std::max(meanSquare(true, 4.5 * p, p), 0.0001);
      if (p / m < 1.1)
        break;
    }
  }
  // m * m / p carries the last shrinking step a little further: p = 4.2 and m = 4 give about 3.81
  // and a result of 1.77. A flat row ends at 0.01 / 1.1, so the estimate does not reach 0.
  return static_cast<float>(std::sqrt(std::max(m * m / (p + 0.0001), 0.0001)) / 1.1);
}

float EstimateNoise(const float *values, int count, bool useSse) {
  const bool vector = VectorPath(useSse);
  return EstimateNoiseRule(values, count, 1, vector ? TPairRule::Vector : TPairRule::Plain, vector);
}

float EstimatePlaneNoise(int slot, int plane) {
  const std::size_t length = PlaneLength(slot, plane);
  const float *data =
      length > 0 ? SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(plane)].data() : nullptr;
  // Halving rounds down, so the last sample stays inside the plane: 13 values give 6 samples at
  // indices 0 to 10. The rule is fixed to Plain here, and only the kernel depends on UseSSE.
  return EstimateNoiseRule(data, static_cast<std::int64_t>(length / 2), 2, TPairRule::Plain, VectorPath(UseSSE));
}

// ---- Differences ----

void DiffRowPlain(const float *a, const float *b, std::size_t count, TDiffSums &acc) {
  for (std::size_t i = 0; i < count; ++i) {
    const double d = static_cast<double>(b[i] - a[i]);
    acc.Sum[i & 3] += d;
    acc.SumSq[i & 3] += d * d;
  }
}

double RmsDifference(int slotA, int slotB, int border) {
  if (!IsSlotNumber(slotA) || !IsSlotNumber(slotB))
    return 0.0;
  const FIT &a = SlotImage[static_cast<size_t>(slotA)];
  const FIT &b = SlotImage[static_cast<size_t>(slotB)];
  // The same plane number is read from both images, so fits has to check it in each of them.
  const int plane = b.IsColor ? BrightnessPlane(slotA) : 1;
  const auto fits = [plane](const FIT &img) {
    return img.Width > 0 && img.Height > 0 &&
           img.Planes[static_cast<size_t>(plane)].size() >=
               static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  };
  if (!fits(a) || !fits(b))
    return 0.0;
  border = std::max(border, 0);
  const int w = std::min(a.Width, b.Width);
  const int h = std::min(a.Height, b.Height);
  // Stops when no column or row is left: at a common width of 10, border 5 leaves none and border
  // 4 leaves columns 4 and 5. It also keeps n and the divisor above zero.
  if (border >= w - border || border >= h - border)
    return 0.0;
  const std::size_t n = static_cast<std::size_t>(w - 2 * border);
  const bool vector = VectorPath(UseSSE);
  TDiffSums acc;
  const float *pa = a.Planes[static_cast<size_t>(plane)].data();
  const float *pb = b.Planes[static_cast<size_t>(plane)].data();
  for (int y = border; y < h - border; ++y) {
    // Each image steps by its own width, so equal coordinates are compared even when the sizes
    // differ.
    const float *ra = pa + static_cast<std::size_t>(y) * static_cast<std::size_t>(a.Width) + border;
    const float *rb = pb + static_cast<std::size_t>(y) * static_cast<std::size_t>(b.Width) + border;
    if (vector)
      DiffRowSse(ra, rb, n, acc);
    else
      DiffRowPlain(ra, rb, n, acc);
  }
  const double count = static_cast<double>(n) * static_cast<double>(h - 2 * border);
  const double mean = ((acc.Sum[0] + acc.Sum[1]) + (acc.Sum[2] + acc.Sum[3])) / count;
  const double meanSq = ((acc.SumSq[0] + acc.SumSq[1]) + (acc.SumSq[2] + acc.SumSq[3])) / count;
  // Subtracting the squared mean removes a constant offset: if B is A + 5 everywhere, 25 - 25
  // gives 0. fabs guards the root against a tiny negative rounding result.
  return std::sqrt(std::fabs(meanSq - mean * mean));
}

// ---- Histogram quantiles ----

std::int64_t RegionHistogramPlain(const float *origin, int width, int height, int stride, float min, float scale,
                                  std::uint32_t *bins) {
  // Counts are added to what bins already holds, so the caller clears it first and provides at
  // least QuantileTopBin + 1 entries.
  std::int64_t total = 0;
  if (!ValidRect(width, height, stride))
    return 0;
  for (int y = 0; y < height; ++y) {
    const float *row = origin + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      const float v = row[x];
      if (IsValid(v)) {
        // With min 100 and max 200 the scale is 650, so 150 falls into bin 32500 and 200 into the
        // top bin.
        const float pos = (v - min) * scale;
        bins[SafeTruncToInt(pos, 0, QuantileTopBin)] += 1;
        ++total;
      }
    }
  }
  return total;
}

namespace {
// The checks and first levels of RegionQuantiles; false when it writes nothing more. The
// rectangle is clamped to the image and to the rows the plane holds.
bool QuantileRect(int slot, int &plane, int &x0, int &x1, int &y0, int &y1, TQuantileLevels &levels) {
  if (!IsUsedSlot(slot))
    return false;
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  // plane and the corners are references: the caller goes on with the corrected values and must
  // not use its own copies from before the call.
  if (plane < 1 || plane > img.PlaneCount || plane > 3)
    plane = 1;
  const Plane &data = img.Planes[static_cast<size_t>(plane)];
  if (data.empty())
    return false;
  // Set before the rectangle is checked, so an area outside the image still receives the plane's
  // stored extremes, with both levels at the minimum.
  levels.LowLevel = img.PlaneMin[static_cast<size_t>(plane)];
  levels.RegionMin = img.PlaneMin[static_cast<size_t>(plane)];
  levels.RegionMax = img.PlaneMax[static_cast<size_t>(plane)];
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.Width - 1);
  y1 = std::min(y1, img.Height - 1);
  // A plane shorter than its record claims is read only as far as it goes.
  if (img.Width > 0)
    y1 = std::min<std::int64_t>(y1, static_cast<std::int64_t>(data.size() / static_cast<size_t>(img.Width)) - 1);
  if (x1 < x0 || y1 < y0) {
    levels.HighLevel = levels.LowLevel;
    return false;
  }
  return true;
}

void LevelsFromBins(const std::uint32_t *bins, std::int64_t total, float min, float max, float percentLow,
                    float percentHigh, TQuantileLevels &levels) {
  if (total == 0) {
    levels.HighLevel = levels.LowLevel;
    return;
  }
  // Must be the scale the bins were counted with, so min and max have to be the ones used for
  // counting.
  const float scale = QuantileScaleFor(min, max);
  levels.RegionMin = min;
  levels.RegionMax = max;
  const auto levelAt = [&](float percent) {
    // Percentages outside 0..100 (or NaN) reach the same end bins as 0 and 100, and the
    // clamp keeps the conversion to an integer defined.
    const double p = std::clamp(std::isnan(percent) ? 0.0 : static_cast<double>(percent), 0.0, 100.0);
    // The product is rounded first and then cut by the integer division: 1000 values at 0.25
    // percent give 250 / 100 = 2.
    const std::int64_t target = static_cast<std::int64_t>(std::nearbyint(static_cast<double>(total) * p)) / 100;
    int i = 0;
    // The search starts from the nearer end. Going up, acc counts the values up to and including
    // bin i; going down, c counts those below it. At 0 percent the first bin already meets the
    // target and gives min; at 100 percent the top bin does and gives about max.
    if (p < 50) {
      std::int64_t acc = 0;
      for (i = 0; i < QuantileTopBin; ++i) {
        acc += bins[static_cast<size_t>(i)];
        if (acc >= target)
          break;
      }
    } else {
      std::int64_t c = total;
      for (i = QuantileTopBin; i > 0; --i) {
        c -= bins[static_cast<size_t>(i)];
        if (c <= target)
          break;
      }
    }
    return static_cast<double>(i) / static_cast<double>(scale) + static_cast<double>(min);
  };
  levels.LowLevel = levelAt(percentLow);
  levels.HighLevel =
      std::fabs(static_cast<double>(percentHigh) - percentLow) <= 1e-9 ? levels.LowLevel : levelAt(percentHigh);
}
} // namespace

float QuantileScaleFor(float min, float max) {
  // A flat region counts on a span of 0.001; data of a smaller range (flux-calibrated
  // values) keep their own span, or every value would fall into the first bin.
  const float spread = max - min;
  const float range = spread > 0.0f && spread < 0.001f ? spread : std::max(spread, 0.001f);
  // 65000 equals QuantileTopBin, so the maximum of a normal range lands in the top bin. A spread
  // of 0 uses 0.001, while 0.0002 is kept as it is.
  return 65000.0f / range;
}

void RegionQuantiles(int slot, int plane, int x0, int x1, int y0, int y1, float percentLow, float percentHigh,
                     TQuantileLevels &levels) {
  if (!QuantileRect(slot, plane, x0, x1, y0, y1, levels))
    return;
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  // Taken only after QuantileRect has clamped the corners, as x0 and y0 could be negative before.
  float *origin = img.Planes[static_cast<size_t>(plane)].data() + x0 +
                  static_cast<std::size_t>(y0) * static_cast<std::size_t>(img.Width);
  const int w = x1 - x0 + 1;
  const int h = y1 - y0 + 1;
  // Two passes on every core: the extremes (with MinMaxFloats' clamp), then the bins.
  TScanPlan plan;
  plan.Extremes = true;
  const TPlaneExtremes e = ExtremesOf(ScanRect(origin, w, h, img.Width, plan, UseSSE).Totals);
  // A fresh plan, so the second pass does not ask for the extremes again. It cannot be merged with
  // the first, because QuantileMin and the scale come from that result.
  plan = TScanPlan{};
  plan.Quantiles = CurrentQuantileRule();
  plan.QuantileMin = e.Min;
  plan.QuantileScale = QuantileScaleFor(e.Min, e.Max);
  const TPlaneScan scan = ScanRect(origin, w, h, img.Width, plan, UseSSE2);
  LevelsFromBins(scan.QuantileBins.data(), scan.Totals.QuantileTotal, e.Min, e.Max, percentLow, percentHigh, levels);
}

void PlaneQuantilesFromBins(int slot, int plane, const std::uint32_t *bins, std::int64_t total, float min, float max,
                            float percentLow, float percentHigh, TQuantileLevels &levels) {
  // The rectangle spans the whole image, so QuantileRect serves here for its checks and for the
  // first levels; the pixels themselves are not read.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (IsSlotNumber(slot)) {
    x1 = SlotImage[static_cast<size_t>(slot)].Width - 1;
    y1 = SlotImage[static_cast<size_t>(slot)].Height - 1;
  }
  if (QuantileRect(slot, plane, x0, x1, y0, y1, levels))
    LevelsFromBins(bins, total, min, max, percentLow, percentHigh, levels);
}

// ---- Star cut-outs ----

namespace {
// Holds a copy of the view but not of the pixels, which must outlive it. Score takes a centre
// relative to the area, whereas ValidAt takes plane coordinates, so callers of ValidAt add areaX
// and areaY themselves. Positions are 64-bit so that adding offsets and radius cannot overflow.
class BoxScorer {
public:
  BoxScorer(const TPlaneView &plane, int areaX, int areaY, int radius)
      : plane_(plane), areaX_(areaX), areaY_(areaY), radius_(radius) {
    usable_ = plane.Data && plane.Width > 0 && plane.Height > 0 && plane.Stride >= plane.Width;
  }

  bool ValidAt(std::int64_t px, std::int64_t py, float &v) const {
    if (!usable_ || px < 0 || py < 0 || px >= plane_.Width || py >= plane_.Height)
      return false;
    v = plane_.Data[py * plane_.Stride + px];
    return IsValid(v);
  }

  // The mean of the valid pixels of the box centred at area position (cx, cy).
  bool Score(std::int64_t cx, std::int64_t cy, float &score) const {
    if (!usable_)
      return false;
    const std::int64_t px = cx + areaX_;
    const std::int64_t py = cy + areaY_;
    // The box is cut at the plane's edges. One wholly outside gets left > right or top > bottom,
    // the loops do not run and n stays 0.
    const std::int64_t left = std::max<std::int64_t>(px - radius_, 0);
    const std::int64_t right = std::min<std::int64_t>(px + radius_, plane_.Width - 1);
    const std::int64_t top = std::max<std::int64_t>(py - radius_, 0);
    const std::int64_t bottom = std::min<std::int64_t>(py + radius_, plane_.Height - 1);
    double sum = 0;
    std::int64_t n = 0;
    for (std::int64_t yy = top; yy <= bottom; ++yy) {
      const float *row = plane_.Data + yy * plane_.Stride;
      for (std::int64_t xx = left; xx <= right; ++xx) {
        if (IsValid(row[xx])) {
          sum += row[xx];
          ++n;
        }
      }
    }
    if (n == 0)
      return false;
    score = static_cast<float>(sum / static_cast<double>(n));
    return true;
  }

private:
  TPlaneView plane_;
  std::int64_t areaX_;
  std::int64_t areaY_;
  std::int64_t radius_;
  bool usable_ = false;
};
} // namespace

void FindBrightestBox(const TPlaneView &plane, int areaX, int areaY, int areaWidth, int areaHeight, int radius, int &x,
                      int &y, float &best, bool spiral) {
  const int w = std::max(areaWidth, 0);
  const int h = std::max(areaHeight, 0);
  radius = std::max(radius, 0);
  best = -1e9f;
  x = w / 2;
  y = h / 2;
  if (w == 0 || h == 0)
    return;
  const BoxScorer scorer(plane, areaX, areaY, radius);
  float score = 0;
  if (!spiral) {
    // The general loop would find no centre in a single pixel once radius is above 0, so this case
    // is scored directly.
    if (w == 1 && h == 1) {
      if (scorer.Score(0, 0, score) && score > best) {
        best = score;
        x = 0;
        y = 0;
      }
      return;
    }
    // Centres run from radius to h - radius - 1: height 10 and radius 2 give 2 to 7. The strict
    // comparison keeps the first of equal boxes in row order, and an area smaller than the box
    // leaves the defaults set above.
    for (std::int64_t cy = radius; cy + radius < h; ++cy)
      for (std::int64_t cx = radius; cx + radius < w; ++cx)
        if (scorer.Score(cx, cy, score) && score > best) {
          best = score;
          x = static_cast<int>(cx);
          y = static_cast<int>(cy);
        }
    return;
  }

  // Noise allowance: how much a ring may fall short of the best and still be worth the
  // next ring.
  double diffSum = 0;
  std::int64_t pairs = 0;
  for (int yy = 0; yy < h; ++yy) {
    for (int xx = 0; xx + 1 < w; ++xx) {
      float a = 0, b = 0;
      if (scorer.ValidAt(static_cast<std::int64_t>(areaX) + xx, static_cast<std::int64_t>(areaY) + yy, a) &&
          scorer.ValidAt(static_cast<std::int64_t>(areaX) + xx + 1, static_cast<std::int64_t>(areaY) + yy, b)) {
        diffSum += std::fabs(static_cast<double>(a) - b);
        ++pairs;
      }
    }
  }
  // The mean step between neighbours, times 1.6 and divided by the box side, since averaging a box
  // evens out noise: a mean step of 10 at radius 2 gives 16 / 5 = 3.2.
  const float noise =
      pairs > 0 ? static_cast<float>(1.6 * diffSum / (static_cast<double>(pairs) * (2.0 * radius + 1.0))) : 0.0f;

  const std::int64_t cx = w / 2;
  const std::int64_t cy = h / 2;
  for (std::int64_t r = 0;; ++r) {
    float ringBest = -1e9f;
    std::int64_t ringX = cx, ringY = cy;
    const auto visit = [&](std::int64_t px, std::int64_t py) {
      if (scorer.Score(px, py, score) && score > ringBest) {
        ringBest = score;
        ringX = px;
        ringY = py;
      }
    };
    // The ring begins at its top left corner and runs right, down, left and up. The last leg is
    // one step shorter so that the corner is not scored twice: radius 1 visits 1 + 2 + 2 + 2 + 1 =
    // 8 centres.
    std::int64_t px = cx - r;
    std::int64_t py = cy - r;
    visit(px, py);
    if (r > 0) {
      for (std::int64_t k = 0; k < 2 * r; ++k)
        visit(++px, py);
      for (std::int64_t k = 0; k < 2 * r; ++k)
        visit(px, ++py);
      for (std::int64_t k = 0; k < 2 * r; ++k)
        visit(--px, py);
      for (std::int64_t k = 0; k < 2 * r - 1; ++k)
        visit(px, --py);
    }
    // Strictly greater, so an inner ring wins over an equal one further out.
    if (ringBest > best) {
      best = ringBest;
      x = static_cast<int>(ringX);
      y = static_cast<int>(ringY);
    }
    // Width 11 gives w / 2 = 5, so ring 4 is the last. While nothing has scored, ringBest and best
    // are both -1e9 and the search moves on outwards.
    if (!(r + 1 < w / 2 && ringBest + noise >= best))
      break;
  }
}

} // namespace quenlith
