/*
 * Merges two slot images on the first one's pixel grid and keeps the optional weight buffer for
 * stacking. CombineImagesShifted checks the slots, fills a job and hands bands of rows to
 * CombineRow, which reads the pointers and factors that MakeSetup derived from that job.
 * Whole-pixel additions without running weights take another path, CombineWholeAdd, which measures
 * the levels and adds the overlap in one pass and then finishes the edges. The running weight
 * globals are shared state: StartRunningWeights must fill them before an addition can use them,
 * and their image count moves on after the rows of a combination are done. MultiplyByImage stands
 * apart and changes its first slot in place.
 */
#include "stacking/CombineImages.h"
#include "stacking/CombineRowKernels.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace quenlith {

bool RunningWeightsOn = false;
std::vector<float> RunningWeights;
int RunningWeightCount = 0;

// Widens lo and hi instead of setting them, so the caller must seed them and can gather one range
// over several calls. Without a valid value both stay as they were.
void ValidRangePlain(const float *v, std::size_t count, float &lo, float &hi) {
  for (std::size_t i = 0; i < count; ++i)
    if (IsValid(v[i])) {
      lo = std::min(lo, v[i]);
      hi = std::max(hi, v[i]);
    }
}

// Gathers the answer over the whole row without an early exit. An empty row counts as valid, and a
// NaN on either side makes the result false because its comparison fails.
bool OverlapPairsValidPlain(const float *a, const float *b, int count) {
  bool ok = true;
  for (int x = 0; x < count; ++x)
    ok &= a[x] >= NoDataLimit && b[x] > NoDataLimit;
  return ok;
}

// The ranges are widened even when the answer is false. CombineWholeAdd relies on this: it skips
// the addition of such a row but still needs the row's values for the levels.
bool PairRangesValidPlain(const float *a, const float *b, int count, float (&ranges)[4]) {
  // ranges: low and high of a, low and high of b.
  ValidRangePlain(a, static_cast<std::size_t>(count), ranges[0], ranges[1]);
  ValidRangePlain(b, static_cast<std::size_t>(count), ranges[2], ranges[3]);
  return OverlapPairsValidPlain(a, b, count);
}

namespace {

int ColourPlanes(const FIT &img) {
  return img.IsColor ? 3 : 1;
}

// Each band starts from an inverted range, which leaves the other operand unchanged when bands are
// merged. A plane without valid values therefore comes back with lo greater than hi.
void PlaneRange(int slot, int plane, float &lo, float &hi) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const float *v = img.Planes[static_cast<std::size_t>(plane)].data();
  const std::size_t width = static_cast<std::size_t>(img.Width);
  struct TRange {
    float Lo = MaxFloatValue, Hi = -MaxFloatValue;
  };
  const auto range = UseSSE ? ValidRangeSse : ValidRangePlain;
  const TRange r = ParallelReduceRows(
      0, img.Height, TRange{},
      [&](int begin, int end, TRange &part) {
        const std::size_t first = static_cast<std::size_t>(begin) * width;
        range(v + first, static_cast<std::size_t>(end) * width - first, part.Lo, part.Hi);
      },
      [](TRange &total, const TRange &part) {
        total.Lo = std::min(total.Lo, part.Lo);
        total.Hi = std::max(total.Hi, part.Hi);
      },
      16);
  lo = r.Lo;
  hi = r.Hi;
}

// Gives the raw level before the floor of 0.1 that CombineLevels applies. The test lo <= hi
// catches the inverted range of a plane without data, whose difference would be a huge negative
// number.
double PlaneLevel(int slot, int plane, int mode) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (mode == CombineSubtract) {
    TQuantileLevels levels;
    RegionQuantiles(slot, plane, 0, img.Width - 1, 0, img.Height - 1, 40.0f, 40.0f, levels);
    return levels.LowLevel;
  }
  float lo, hi;
  PlaneRange(slot, plane, lo, hi);
  return lo <= hi ? static_cast<double>(hi) - lo : 0.0;
}

} // namespace

// The size test keeps a buffer started for one stack from being indexed with an image of another
// pixel count or another number of planes.
bool RunningWeightsCount(int width, int height, int planes) {
  return RunningWeightsOn && !RunningWeights.empty() && width > 0 && height > 0 &&
         RunningWeights.size() ==
             static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * static_cast<std::size_t>(planes);
}

// The old buffer is dropped first, so a failed start leaves the weights off instead of leaving
// those of the previous stack in force.
bool StartRunningWeights(int slot) {
  StopRunningWeights();
  if (!HasProperPlane(slot, 1))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int planes = ColourPlanes(img);
  for (int p = 1; p <= planes; ++p)
    if (!HasProperPlane(slot, p))
      return false;
  const std::size_t n = static_cast<std::size_t>(img.Width) * static_cast<std::size_t>(img.Height);
  RunningWeights.resize(n * static_cast<std::size_t>(planes));
  // The buffer counts its planes from 0 while the image's data planes start at 1, hence p + 1 on
  // the image side. With 1000 pixels per plane, the weights of image plane 3 start at index 2000.
  for (int p = 0; p < planes; ++p) {
    const float *v = img.Planes[static_cast<std::size_t>(p + 1)].data();
    float *w = RunningWeights.data() + n * static_cast<std::size_t>(p);
    for (std::size_t i = 0; i < n; ++i)
      w[i] = IsValid(v[i]) ? 1.0f : 0.0f;
  }
  RunningWeightCount = 1;
  RunningWeightsOn = true;
  return true;
}

void StopRunningWeights() {
  RunningWeightsOn = false;
  RunningWeights.clear();
  // clear alone would keep the capacity, and so the memory of a full-size stack.
  RunningWeights.shrink_to_fit();
  RunningWeightCount = 0;
}

// 50 rows give 1; 51 rows on eight processors give 4. The callers here use the result just to
// choose between running in place and handing the rows to the pool; the number itself is not
// passed on.
int CombineWorkerCount(int height) {
  if (!UseMultiCore || height <= 50)
    return 1;
  return std::clamp(ProcessorCount(), 1, 4);
}

void CombineLevels(int firstSlot, int secondSlot, int mode, double &level1, double &level2) {
  const FIT &first = SlotImage[static_cast<std::size_t>(firstSlot)];
  const FIT &second = SlotImage[static_cast<std::size_t>(secondSlot)];
  if (mode == CombineAdd && RunningWeightsCount(first.Width, first.Height, ColourPlanes(first))) {
    level1 = level2 = 1;
    return;
  }
  // The plane count doubles as the number of the last plane, since the data planes are numbered
  // from 1: 3 for colour, 1 for grey.
  const int plane = ColourPlanes(first);
  level1 = std::max(PlaneLevel(firstSlot, plane, mode), 0.1);
  level2 = std::max(PlaneLevel(secondSlot, second.IsColor ? plane : 1, mode), 0.1);
}

namespace {

// What a worker reads once before its rows.
struct TCombineSetup {
  const FIT *First = nullptr;
  const FIT *Second = nullptr;
  FIT *Target = nullptr;
  int Planes = 1;
  double Level1 = 0.1, Level2 = 0.1, FA = 2, FB = 2;
  const float *A[3] = {};
  const float *B[3] = {};
  float *Out[3] = {};
  // A null pointer here is how CombineRow knows that the running weights do not take part.
  float *Weight[3] = {}; // the running weight buffer's plane, when it counts
  double RunC = 1, RunK = 1;
  int SecondPlane[3] = {1, 1, 1};
  TPixelSampler Sampler[3];
  TCombineTerms Terms;
  decltype(&CombineOverlapRowPlain) Overlap = CombineOverlapRowPlain;
};

TCombineSetup MakeSetup(const TCombineJob &job) {
  TCombineSetup c;
  c.First = &SlotImage[static_cast<std::size_t>(job.FirstSlot)];
  c.Second = &SlotImage[static_cast<std::size_t>(job.SecondSlot)];
  c.Target = &SlotImage[static_cast<std::size_t>(job.TargetSlot)];
  c.Planes = ColourPlanes(*c.First);
  // The floor is repeated here because a job can be filled without CombineLevels, and both levels
  // are divisors just below.
  c.Level1 = std::max(job.Level1, 0.1);
  c.Level2 = std::max(job.Level2, 0.1);
  // With levels 100 and 300, FA is 400 / 300 and FB is 400 / 100. A lone second pixel of 300 and a
  // lone first pixel of 100 both become 400, the same as their sum inside the overlap, so no step
  // shows at the border.
  c.FA = (c.Level1 + c.Level2) / c.Level2; // a pixel only the second image has
  c.FB = (c.Level1 + c.Level2) / c.Level1; // a pixel only the first image has
  c.Terms = TCombineTerms{c.Level1, c.Level2, c.FA, c.FB};
  c.Overlap = UseSSE ? CombineOverlapRowSse : CombineOverlapRowPlain;
  for (int i = 0; i < c.Planes; ++i) {
    c.SecondPlane[i] = c.Second->IsColor ? i + 1 : 1;
    c.A[i] = c.First->Planes[static_cast<std::size_t>(i + 1)].data();
    c.B[i] = c.Second->Planes[static_cast<std::size_t>(c.SecondPlane[i])].data();
    c.Out[i] = c.Target->Planes[static_cast<std::size_t>(i + 1)].data();
    c.Sampler[i].Bind(job.SecondSlot, c.SecondPlane[i]);
    if (job.Running)
      c.Weight[i] = RunningWeights.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(c.First->Width) *
                                                static_cast<std::size_t>(c.First->Height);
  }
  if (job.Running) {
    // RunC turns the running sum into a mean and RunK scales a mean up to one image more. With 3
    // images summed they are 1/3 and 4. A count below 1 would divide by zero or flip the sign, so
    // it is taken as 1.
    c.RunC = job.RunningCount < 1 ? 1.0 : 1.0 / job.RunningCount;
    c.RunK = job.RunningCount + 1.0;
  }
  return c;
}

// One instance per mode settles the choice at compile time and leaves the loop free of a mode
// test. out may be the same row as a, since each pixel is read before it is written.
template <int Mode>
void OverlapRowPlain(const TCombineTerms &t, const float *a, const float *bRow, float *out, int count) {
  const double level1 = t.Level1, level2 = t.Level2, fA = t.FA, fB = t.FB;
  // The promise holds only while out does not overlap the second row, which is why
  // CombineImagesShifted refuses a target equal to the second slot.
  const float *__restrict b = bRow;
  for (int x = 0; x < count; ++x) {
    const float p = a[x], bv = b[x];
    const bool pValid = p >= NoDataLimit, bValid = IsValid(bv);
    // Both valid, the usual case: one float operation (the same value as in double,
    // rounded once).
    float r;
    if constexpr (Mode == CombineSubtract)
      r = p - bv;
    else if constexpr (Mode == CombineAdd)
      r = p + bv;
    else if constexpr (Mode == CombineMinimum)
      r = bv < p ? bv : p;
    else
      r = bv > p ? bv : p;
    // Replaces the result computed above when a value is missing. For subtraction the missing side
    // is stood in for by its level: with level1 = 100 a lone second value of 30 gives 70. For the
    // minimum a first value under the limit would win a plain comparison, so a valid second value
    // is taken without comparing.
    if (!(pValid && bValid)) [[unlikely]] {
      if constexpr (Mode == CombineSubtract)
        r = bValid ? static_cast<float>(level1 - bv) : (pValid ? static_cast<float>(p - level2) : NoData);
      else if constexpr (Mode == CombineAdd)
        r = bValid ? static_cast<float>(bv * fA) : (pValid ? static_cast<float>(p * fB) : NoData);
      else if constexpr (Mode == CombineMinimum)
        r = bValid ? bv : p;
      else
        r = bValid && bv > p ? bv : p;
    }
    out[x] = r;
  }
}

} // namespace

void CombineOverlapRowPlain(int mode, const TCombineTerms &t, const float *a, const float *b, float *out, int count) {
  switch (mode) {
  case CombineSubtract:
    OverlapRowPlain<CombineSubtract>(t, a, b, out, count);
    break;
  case CombineAdd:
    OverlapRowPlain<CombineAdd>(t, a, b, out, count);
    break;
  case CombineMinimum:
    OverlapRowPlain<CombineMinimum>(t, a, b, out, count);
    break;
  // Every other mode number lands on the maximum here, so the range check has to happen earlier,
  // as CombineImagesShifted does.
  default:
    OverlapRowPlain<CombineMaximum>(t, a, b, out, count);
    break;
  }
}

namespace {

// One row with a whole shift: second pixel (x + ShiftX, y + ShiftY), NoData off the image.
// The same values the general walk gives: the first image alone left and right of the
// second, the overlap kernel between.
void CombineWholeRow(int mode, const TCombineSetup &c, const float *a, const float *bRow, float *out, int width,
                     int bStart, int bEnd, int shiftX, bool overlapDone = false) {
  const double level2 = c.Level2, fB = c.FB;
  // Minimum and maximum copy the first value as it is, missing or not; the other two modes bring
  // it to the overlap's level and write NoData where it is missing.
  const auto onlyFirst = [&](int from, int to) {
    for (int x = from; x < to; ++x) {
      const float p = a[x];
      const bool pValid = p >= NoDataLimit;
      if (mode == CombineSubtract)
        out[x] = pValid ? static_cast<float>(p - level2) : NoData;
      else if (mode == CombineAdd)
        out[x] = pValid ? static_cast<float>(p * fB) : NoData;
      else
        out[x] = p;
    }
  };
  // When the second image has no row here, bStart and bEnd are both 0: this call does nothing and
  // the last one covers the whole width.
  onlyFirst(0, bStart);
  if (bEnd > bStart && !overlapDone)
    c.Overlap(mode, c.Terms, a + bStart, bRow + bStart + shiftX, out + bStart, bEnd - bStart);
  onlyFirst(std::max(bEnd, bStart), width);
}

// A band's rows of sample positions and samples, made once per band.
struct TRowScratch {
  // Xs must stay the first member, because the constructor sizes the other three from it and
  // members are initialised in the order of declaration.
  std::vector<float> Xs, Ys, Sums, Weights;
  explicit TRowScratch(int width)
      : Xs(static_cast<std::size_t>(width)), Ys(Xs.size()), Sums(Xs.size()), Weights(Xs.size()) {}
};

// Where row y of the first image meets the second with a whole shift: the second's row
// (nullptr when none) and the first's columns [BStart, BEnd) that lie on it.
struct TWholeRow {
  const float *BRow = nullptr;
  int BStart = 0, BEnd = 0;
};

// The sums are done in 64 bits so that a large shift cannot overflow before it is clamped. With
// both widths 100 and ShiftX = 10 the columns are [0, 90), and column 89 meets column 99 of the
// second image; with ShiftX = -10 they are [10, 100). BRow can be set while the column range is
// empty, so callers must test both.
TWholeRow WholeRowAt(const TTransferTransform &t, const TCombineSetup &c, int plane, int y) {
  TWholeRow r;
  const int width = c.First->Width;
  const long long sy = static_cast<long long>(y) + t.ShiftY;
  if (sy >= 0 && sy < c.Second->Height) {
    r.BRow = c.B[plane] + static_cast<std::size_t>(sy) * static_cast<std::size_t>(c.Second->Width);
    r.BStart = static_cast<int>(std::clamp<long long>(-static_cast<long long>(t.ShiftX), 0, width));
    r.BEnd = static_cast<int>(std::clamp<long long>(static_cast<long long>(c.Second->Width) - t.ShiftX, 0, width));
    if (r.BEnd < r.BStart)
      r.BEnd = r.BStart;
  }
  return r;
}

void CombineRow(const TCombineJob &job, const TCombineSetup &c, int plane, int y, TRowScratch &scratch,
                bool overlapDone = false) {
  const TTransferTransform &t = job.Transform;
  // This branch returns without touching scratch, so its caller may pass one of length zero. A
  // whole shift with running weights goes on to the pixel walk below, since the row kernels know
  // nothing of weights.
  if (t.WholePixel && !c.Weight[plane]) {
    const int width = c.First->Width;
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
    const TWholeRow w = WholeRowAt(t, c, plane, y);
    CombineWholeRow(job.Mode, c, c.A[plane] + row, w.BRow, c.Out[plane] + row, width, w.BStart, w.BEnd, t.ShiftX,
                    overlapDone);
    return;
  }
  const int width = c.First->Width;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  const float *a = c.A[plane];
  const float *b = c.B[plane];
  float *out = c.Out[plane];
  // The row's sample positions go to the sampler in one call; a position off the second
  // image is NaN, which every sampler refuses as the walk below refuses an outside tap.
  const bool sampled = !t.WholePixel;
  if (sampled) {
    float *xs = scratch.Xs.data(), *ys = scratch.Ys.data();
    for (int x = 0; x < width; ++x) {
      const TTransferTap tap = TransferTapAt(t, x, y, c.Second->Width, c.Second->Height);
      const bool inside = tap.What == TTransferTap::Sample;
      xs[x] = inside ? tap.X : std::numeric_limits<float>::quiet_NaN();
      ys[x] = inside ? tap.Y : std::numeric_limits<float>::quiet_NaN();
    }
    const std::size_t n = static_cast<std::size_t>(width);
    if (job.NormalisedSamples)
      c.Sampler[plane].SampleMany(xs, ys, n, scratch.Sums.data());
    else
      c.Sampler[plane].SampleWeightedMany(xs, ys, n, scratch.Sums.data(), scratch.Weights.data());
    if (!job.NormalisedSamples && job.Mode == CombineAdd && !c.Weight[plane]) {
      // The common addition on its own: the walk below with its choices made once.
      const float *sums = scratch.Sums.data(), *weights = scratch.Weights.data();
      const float *first = a + row;
      float *result = out + row;
      const double fA = c.FA, fB = c.FB;
      for (int x = 0; x < width; ++x) {
        const float sum = sums[x], weight = weights[x], p = first[x];
        const bool pValid = p >= NoDataLimit;
        // The weight test guards the division; a sample without weight is handled like a missing
        // one.
        if (IsValid(sum) && weight > 0) {
          const double bv = static_cast<double>(sum) / weight;
          result[x] = static_cast<float>(pValid ? p + bv : bv * fA);
        } else {
          result[x] = pValid ? static_cast<float>(p * fB) : NoData;
        }
      }
      return;
    }
  }
  for (int x = 0; x < width; ++x) {
    double bv = NoData;                // the normalised second value
    // The default weight of 1 lets a pixel copied by index count as one full sample in the running
    // buffer.
    double bSum = NoData, bWeight = 1; // the sampler's weighted sum and its weight
    bool bValid = false;
    if (sampled) {
      const float s = scratch.Sums[static_cast<std::size_t>(x)];
      if (job.NormalisedSamples) {
        bValid = IsValid(s);
        bv = bSum = s;
      } else {
        const float w = scratch.Weights[static_cast<std::size_t>(x)];
        bValid = IsValid(s) && w > 0;
        if (bValid) {
          bSum = s;
          bWeight = w;
          bv = static_cast<double>(s) / w;
        }
      }
    } else {
      const TTransferTap tap = TransferTapAt(t, x, y, c.Second->Width, c.Second->Height);
      if (tap.What == TTransferTap::Copy) {
        bv = bSum = b[tap.Index];
        bValid = IsValid(b[tap.Index]);
      }
    }
    const float p = a[row + static_cast<std::size_t>(x)];
    const bool pValid = p >= NoDataLimit;
    // Starting from the first value covers the cases that assign nothing below: a minimum or
    // maximum the second value does not win, and a running addition where both are missing.
    float r = p;
    switch (job.Mode) {
    case CombineSubtract:
      if (bValid)
        r = static_cast<float>(pValid ? p - bv : c.Level1 - bv);
      else
        r = pValid ? static_cast<float>(p - c.Level2) : NoData;
      break;
    case CombineAdd:
      if (c.Weight[plane]) {
        // Example with 3 images summed, p = 300 and weight 3: p times RunC is the mean 100, times
        // the weight 300. A sample sum of 120 with weight 1 gives 420 / 4 = 105 as the new mean,
        // and RunK scales it to 420 for four images. If just the second is valid the result is 120
        // x 4 = 480; if just the first is, 300 becomes 400 and the weight stays.
        float &weight = c.Weight[plane][row + static_cast<std::size_t>(x)];
        if (bValid) {
          r = static_cast<float>(
              pValid ? (bSum + p * static_cast<double>(weight) * c.RunC) * c.RunK / (bWeight + weight) : bv * c.RunK);
          // Has to follow the result, which needs the weight from before this image.
          weight = static_cast<float>(weight + bWeight);
        } else if (pValid) {
          r = static_cast<float>(p * c.RunK * c.RunC);
        }
      } else if (bValid)
        r = static_cast<float>(pValid ? p + bv : bv * c.FA);
      else
        r = pValid ? static_cast<float>(p * c.FB) : NoData;
      break;
    case CombineMinimum:
      if (bValid && (!pValid || bv < p))
        r = static_cast<float>(bv);
      break;
    case CombineMaximum:
      if (bValid && bv > p)
        r = static_cast<float>(bv);
      break;
    default:
      break;
    }
    // Written after the first image's pixel has been read, so the target may be the first image
    // itself.
    out[row + static_cast<std::size_t>(x)] = r;
  }
}

// The extremes of valid values behind a level term (as PlaneRange finds them).
struct TValidRange {
  // The inverted start is neutral for Fold and marks a range that has met no valid value.
  float Lo = MaxFloatValue, Hi = -MaxFloatValue;
  void Fold(const TValidRange &o) {
    Lo = std::min(Lo, o.Lo);
    Hi = std::max(Hi, o.Hi);
  }
  // Values from 10 to 250 give 240. An empty range gives 0 and is raised to 0.1, the same floor as
  // in CombineLevels.
  double Level() const { return std::max(Lo <= Hi ? static_cast<double>(Hi) - Lo : 0.0, 0.1); }
};

struct TRangePair {
  TValidRange A, B;
  void Fold(const TRangePair &o) {
    A.Fold(o.A);
    B.Fold(o.B);
  }
};

// The addition with a whole shift, whose level terms (the ranges of the first image's last
// plane and of the second's plane it meets) serve only pixels that one image lacks: the
// overlap of every row whose pairs are all valid is added while its ranges are taken, with
// the row in the cache; the ranges of the rest follow, then the levels, then the rows and
// edges that need them. The bytes are those of CombineLevels followed by the row walk.
void CombineWholeAdd(TCombineJob &job, int planes) {
  TCombineSetup setup = MakeSetup(job); // the level terms are not read by valid pairs
  const TTransferTransform &t = job.Transform;
  const int height = setup.First->Height, width = setup.First->Width;
  const int secondHeight = setup.Second->Height, secondWidth = setup.Second->Width;
  const int levelPlane = planes - 1;
  const bool parallel = CombineWorkerCount(height) > 1;
  // The body must widen part and not overwrite it, since without the pool one accumulator serves
  // the whole run. Minimum and maximum do not depend on how rows are split, so the levels come out
  // equal for any banding.
  const auto rows = [&](int count, auto &&body) {
    // body(first, end, part) over [0, count), folded in band order.
    const auto fold = [](TRangePair &total, const TRangePair &part) { total.Fold(part); };
    if (!parallel) {
      TRangePair all;
      body(0, count, all);
      return all;
    }
    return ParallelReduceRows(0, count, TRangePair{}, body, fold, 4);
  };
  const auto range = UseSSE ? ValidRangeSse : ValidRangePlain;
  const auto pairsValid = UseSSE ? OverlapPairsValidSse : OverlapPairsValidPlain;
  const auto pairRanges = UseAVX2 ? PairRangesValidAvx2 : UseSSE ? PairRangesValidSse : PairRangesValidPlain;
  // One byte per plane and row, set when the row's overlap is already added. Bands write different
  // elements at the same time, which a packed vector of bool would not allow.
  std::vector<std::uint8_t> done(static_cast<std::size_t>(planes) * static_cast<std::size_t>(height), 0);
  const auto rangeOf = [&](const float *v, long long from, long long to, TValidRange &r) {
    if (to > from)
      range(v + from, static_cast<std::size_t>(to - from), r.Lo, r.Hi);
  };

  TRangePair found = rows(height, [&](int y0, int y1, TRangePair &part) {
    for (int plane = 0; plane < planes; ++plane)
      for (int y = y0; y < y1; ++y) {
        const TWholeRow w = WholeRowAt(t, setup, plane, y);
        if (!w.BRow || w.BEnd <= w.BStart)
          continue;
        const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
        const float *a = setup.A[plane] + row + w.BStart;
        const float *b = w.BRow + w.BStart + t.ShiftX;
        const int n = w.BEnd - w.BStart;
        bool valid;
        if (plane == levelPlane) {
          // Seeded from the band's ranges so far and stored back whether or not the row is valid:
          // the later passes visit just the pixels off the overlap, so these values would
          // otherwise be lost to the levels.
          float ranges[4] = {part.A.Lo, part.A.Hi, part.B.Lo, part.B.Hi};
          valid = pairRanges(a, b, n, ranges);
          part.A.Lo = ranges[0], part.A.Hi = ranges[1], part.B.Lo = ranges[2], part.B.Hi = ranges[3];
        } else {
          valid = pairsValid(a, b, n);
        }
        // The addition must come after the ranges, because in place it overwrites the first
        // image's values. A row with a missing pair is left untouched until the levels are known.
        if (valid) {
          setup.Overlap(CombineAdd, setup.Terms, a, b, setup.Out[plane] + row + w.BStart, n);
          done[static_cast<std::size_t>(plane) * static_cast<std::size_t>(height) + static_cast<std::size_t>(y)] = 1;
        }
      }
  });
  // The first image's level plane off the overlap (untouched so far, also in place).
  found.Fold(rows(height, [&](int y0, int y1, TRangePair &part) {
    for (int y = y0; y < y1; ++y) {
      const TWholeRow w = WholeRowAt(t, setup, levelPlane, y);
      const float *a = setup.A[levelPlane] + static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
      if (!w.BRow) {
        rangeOf(a, 0, width, part.A);
        continue;
      }
      rangeOf(a, 0, w.BStart, part.A);
      rangeOf(a, w.BEnd, width, part.A);
    }
  }));
  // The second image's plane off the overlap.
  found.Fold(rows(secondHeight, [&](int s0, int s1, TRangePair &part) {
    for (int sy = s0; sy < s1; ++sy) {
      const float *b = setup.B[levelPlane] + static_cast<std::size_t>(sy) * static_cast<std::size_t>(secondWidth);
      // Inverts sy = y + ShiftY: with ShiftY = 5, row 12 of the second image meets row 7 of the
      // first. Rows that meet none keep the default w with its null BRow.
      const long long y = static_cast<long long>(sy) - t.ShiftY;
      TWholeRow w;
      if (y >= 0 && y < height)
        w = WholeRowAt(t, setup, levelPlane, static_cast<int>(y));
      // An empty overlap needs its own case, because the clamped columns say nothing about the
      // second image then. With both widths 100 and ShiftX = 150, BStart + ShiftX would be 150,
      // past the end of the row.
      if (!w.BRow || w.BEnd <= w.BStart) {
        rangeOf(b, 0, secondWidth, part.B);
        continue;
      }
      // Adding ShiftX turns the first image's columns into the second's. With both widths 100 and
      // ShiftX = 10, [0, 90) becomes [10, 100), so columns 0 to 9 are still to be measured.
      rangeOf(b, 0, static_cast<long long>(w.BStart) + t.ShiftX, part.B);
      rangeOf(b, static_cast<long long>(w.BEnd) + t.ShiftX, secondWidth, part.B);
    }
  }));
  job.Level1 = found.A.Level();
  job.Level2 = found.B.Level();
  // FA, FB and the kernel's terms are derived in MakeSetup, so storing the new levels in the job
  // is not enough.
  setup = MakeSetup(job);
  TRowScratch none(0);
  // A row marked done gets just its edges here. Running its overlap again would, in place, add the
  // second image twice.
  const auto finish = [&](int y0, int y1) {
    for (int plane = 0; plane < planes; ++plane)
      for (int y = y0; y < y1; ++y)
        CombineRow(
            job, setup, plane, y, none,
            done[static_cast<std::size_t>(plane) * static_cast<std::size_t>(height) + static_cast<std::size_t>(y)] !=
                0);
  };
  if (!parallel)
    finish(0, height);
  else
    ParallelRows(0, height, finish, 4);
}

} // namespace

// Start 1 with step 4 walks rows 1, 5, 9 and so on. The job must already hold its levels, and with
// running weights the image count is left to the caller, as it is not advanced here.
void CombineRowsInterleaved(const TCombineJob &job, int start, int step, const std::atomic<bool> *stop) {
  const TCombineSetup setup = MakeSetup(job);
  TRowScratch scratch(setup.First->Width);
  // A step of 0 would repeat the same row without end.
  step = std::max(step, 1);
  for (int plane = 0; plane < setup.Planes; ++plane)
    for (int y = std::max(start, 0); y < setup.First->Height; y += step) {
      // Relaxed order is enough because the flag carries no other data with it. Stopping leaves
      // the rows written so far in the target.
      if (stop && stop->load(std::memory_order_relaxed))
        return;
      CombineRow(job, setup, plane, y, scratch);
    }
}

bool CombineImagesShifted(int firstSlot, int secondSlot, int targetSlot, int transformType, TPointF p1A, TPointF p2A,
                          TPointF p1B, TPointF p2B, int mode) {
  if (mode < CombineSubtract || mode > CombineMaximum)
    return false;
  if (!HasProperPlane(firstSlot, 1) || !HasProperPlane(secondSlot, 1) || !HasProperPlane(targetSlot, 1))
    return false;
  const FIT &first = SlotImage[static_cast<std::size_t>(firstSlot)];
  const FIT &second = SlotImage[static_cast<std::size_t>(secondSlot)];
  const FIT &target = SlotImage[static_cast<std::size_t>(targetSlot)];
  const int planes = ColourPlanes(first);
  // A grey first image takes plane 1 of a colour second image; only the target's size must fit.
  if (target.Width != first.Width || target.Height != first.Height)
    return false;
  // Plane 1 was checked above so that the image headers could be read; only now is the number of
  // planes known and the rest can be tested. Nothing has been written up to here, so a refusal
  // leaves the target as it was.
  for (int p = 1; p <= planes; ++p)
    if (!HasProperPlane(firstSlot, p) || !HasProperPlane(targetSlot, p) ||
        (second.IsColor && !HasProperPlane(secondSlot, p)))
      return false;
  if (secondSlot == targetSlot)
    return false; // the walk would read what it writes

  TCombineJob job;
  job.FirstSlot = firstSlot;
  job.SecondSlot = secondSlot;
  job.TargetSlot = targetSlot;
  job.Mode = mode;
  job.Transform = TransferTransform(transformType, p1A, p2A, p1B, p2B);
  job.NormalisedSamples = (mode == CombineMinimum || mode == CombineMaximum) && transformType <= 1;
  job.Running = mode == CombineAdd && RunningWeightsCount(first.Width, first.Height, planes);
  // The count is copied into the job, so each row scales by the same number of images.
  job.RunningCount = RunningWeightCount;
  SetKernelSupport(InterpolationMethod);
  // This path finds its own levels, so CombineLevels is not called for it. Running additions are
  // kept out because they need the weighted walk.
  if (job.Transform.WholePixel && mode == CombineAdd && !job.Running) {
    CombineWholeAdd(job, planes);
    return true;
  }
  // Minimum and maximum take no level terms.
  if (mode != CombineMinimum && mode != CombineMaximum)
    CombineLevels(firstSlot, secondSlot, mode, job.Level1, job.Level2);

  // Every row depends on its own pixels only (and its own row of the weight buffer): the
  // pool's bands give the bytes of any interleaving; each band walks its rows with step 1.
  const TCombineSetup setup = MakeSetup(job);
  const auto band = [&](int begin, int end) {
    // Each band owns its scratch rows, since bands may run at the same time; the setup is shared
    // and read only.
    TRowScratch scratch(first.Width);
    for (int plane = 0; plane < setup.Planes; ++plane)
      for (int y = begin; y < end; ++y)
        CombineRow(job, setup, plane, y, scratch);
  };
  if (CombineWorkerCount(first.Height) == 1)
    band(0, first.Height);
  else
    ParallelRows(0, first.Height, band, 4);
  // Counted once per combination and after the bands are finished, not once per plane or band.
  if (job.Running)
    ++RunningWeightCount;
  return true;
}

bool MultiplyByImage(int slot, int otherSlot, bool normalise) {
  if (!HasProperPlane(slot, 1) || !HasProperPlane(otherSlot, 1))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const FIT &other = SlotImage[static_cast<std::size_t>(otherSlot)];
  const int planes = ColourPlanes(img);
  for (int p = 1; p <= planes; ++p)
    if (!HasProperPlane(slot, p) || (other.IsColor && !HasProperPlane(otherSlot, p)))
      return false;
  // The common area is anchored at the top left corner of both images; pixels of slot to the right
  // of it or below it are not visited.
  const int w = std::min(img.Width, other.Width), h = std::min(img.Height, other.Height);
  for (int p = 1; p <= planes; ++p) {
    const int op = other.IsColor ? p : 1;
    // Taken before the plane is changed, so it also holds when both slots are the same. With a
    // mean of 200, a value of 50 times 400 becomes 100.
    const double f = normalise ? 1.0 / std::max(PlaneMean(otherSlot, op), 0.1) : 1.0;
    float *a = img.Planes[static_cast<std::size_t>(p)].data();
    const float *b = other.Planes[static_cast<std::size_t>(op)].data();
    ParallelRows(
        0, h,
        [&](int begin, int end) {
          for (int y = begin; y < end; ++y) {
            // Each image is stepped by its own width, as the two may differ even though the same
            // columns are visited.
            float *ra = a + static_cast<std::size_t>(y) * static_cast<std::size_t>(img.Width);
            const float *rb = b + static_cast<std::size_t>(y) * static_cast<std::size_t>(other.Width);
            for (int x = 0; x < w; ++x)
              if (IsValid(ra[x]) && IsValid(rb[x]))
                ra[x] = static_cast<float>(static_cast<double>(ra[x]) * rb[x] * f);
          }
        },
        16);
  }
  return true;
}

} // namespace quenlith
