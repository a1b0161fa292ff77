/*
 * Changes the pixels of a slot's planes in place and builds a test image with one synthetic star.
 * Most routines check the slot, cut the global region to the image and list one job per plane;
 * ApplyJobs then picks the SSE or plain row kernel, and RunOnPlanes spreads the rows of all jobs
 * over the threads. The logarithm shares that row loop with kernels of its own, while
 * MoveTowardsZero runs its own loop over whole planes. Slot and region are global state that has
 * to stay unchanged until the call returns.
 */
#include "processing/PixelMath.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/SyntheticStar.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

namespace quenlith {

namespace {

// The operation is a template argument, so the branch is settled at compile time and the pixel
// loop carries no test for it. Multiply and Reflect compute in double and round to float once at
// the end.
template <TPixelOp Op> inline float Apply(float v, const TPixelOpArgs &a) {
  if constexpr (Op == TPixelOp::Add)
    return v + a.Value;
  else if constexpr (Op == TPixelOp::Multiply)
    return static_cast<float>(static_cast<double>(v) * a.Factor);
  else if constexpr (Op == TPixelOp::ClampBelow)
    return v < a.Value ? a.Value : v;
  else if constexpr (Op == TPixelOp::ClampAbove)
    return v > a.Value ? a.Value : v;
  else if constexpr (Op == TPixelOp::Reflect)
    return static_cast<float>(a.Factor - static_cast<double>(v));
  else if constexpr (Op == TPixelOp::Negate)
    return -v;
  else if constexpr (Op == TPixelOp::Root)
    return v > 0.0f ? std::sqrt(v) : 0.0f;
  else if constexpr (Op == TPixelOp::Square)
    return v * v;
  else
    return std::nearbyint(v);
}

template <TPixelOp Op> void RowPlain(float *row, int count, const TPixelOpArgs &a) {
  for (int i = 0; i < count; ++i) {
    const float v = row[i];
    // Invalid pixels are skipped before the operation; otherwise adding or multiplying could lift
    // a no-data value above the limit and make it look valid.
    if (IsValid(v))
      row[i] = Apply<Op>(v, a);
  }
}

// The region of the slot's image: the global region cut to the image; false when empty.
bool RegionInImage(int slot, TImageRect &r) {
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  r.Left = std::max(RegionX0, 0);
  r.Top = std::max(RegionY0, 0);
  // Both ends are inclusive, hence the - 1. A region of columns 90 to 120 on an image 100 wide
  // becomes 90 to 99, and one that lies wholly outside ends with Left > Right.
  r.Right = std::min(RegionX1, img.Width - 1);
  r.Bottom = std::min(RegionY1, img.Height - 1);
  return r.Left <= r.Right && r.Top <= r.Bottom;
}

bool UsableSlot(int slot) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // Negative sizes are raised to 0 before the conversion, since as size_t they would become huge.
  const size_t n = static_cast<size_t>(std::max(img.Width, 0)) * static_cast<size_t>(std::max(img.Height, 0));
  // The row kernels index the planes without checks, so each plane in use must hold at least Width
  // * Height values. Planes count from 1.
  for (int p = 1; p <= std::clamp(img.PlaneCount, 0, 3); ++p)
    if (img.Planes[static_cast<size_t>(p)].size() < n)
      return false;
  return true;
}

// One row kernel per plane, run over the rectangle of those planes on every core in one loop
// (one wake of the workers for the whole image).
struct TPlaneJob {
  int Plane = 0;
  TPixelOpArgs Args;
};

// Numbers the rows of all jobs in one sequence and calls rowFn with the job, the offset of the
// row's first region pixel and the pixel count. rowFn runs on several threads at once, so it may
// write only to its own row.
template <class RowFn> void RunOnPlanes(int slot, const TImageRect &r, int jobs, RowFn &&rowFn) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  const size_t width = static_cast<size_t>(img.Width);
  const int rows = r.Bottom - r.Top + 1, count = r.Right - r.Left + 1;
  ParallelRows(0, jobs * rows, [&](int first, int end) {
    for (int i = first; i < end; ++i) {
      // With 10 rows per job, i = 23 is job 2, row Top + 3.
      const int job = i / rows, y = r.Top + i % rows;
      rowFn(job, static_cast<size_t>(y) * width + static_cast<size_t>(r.Left), count);
    }
  });
}

void ApplyJobs(int slot, const TImageRect &r, const std::vector<TPlaneJob> &jobs) {
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  // The kernel is chosen once for the whole call, so all rows of an operation take the same path.
  const bool sse = UseSSE && !PlainPathsForced();
  RunOnPlanes(slot, r, static_cast<int>(jobs.size()), [&](int job, size_t at, int count) {
    const TPlaneJob &j = jobs[static_cast<size_t>(job)];
    float *row = img.Planes[static_cast<size_t>(j.Plane)].data() + at;
    if (sse)
      PixelOpRowSse(row, count, j.Args);
    else
      PixelOpRowPlain(row, count, j.Args);
  });
}

// The op on the worked-on layers of the slot's region.
bool ApplyToWorkedLayers(int slot, const TPixelOpArgs &args) {
  if (!UsableSlot(slot))
    return false;
  TImageRect r;
  // An empty region is not an error: there is nothing to change, and the call succeeds.
  if (!RegionInImage(slot, r))
    return true;
  const int planes = SlotImage[static_cast<size_t>(slot)].PlaneCount;
  std::vector<TPlaneJob> jobs;
  // NextWorkChannel moves p on to the next worked-on plane; p < 4 keeps the index within planes 1
  // to 3.
  for (int p = FirstWorkChannel(slot); p <= planes && p < 4; NextWorkChannel(slot, p))
    jobs.push_back({p, args});
  ApplyJobs(slot, r, jobs);
  return true;
}

// Plane k of every plane of the region gets args[k - 1]; adding 0 and multiplying by 1 are skipped.
bool ApplyToEveryPlane(int slot, const std::array<TPixelOpArgs, 3> &args) {
  if (!UsableSlot(slot))
    return false;
  TImageRect r;
  if (!RegionInImage(slot, r))
    return true;
  std::vector<TPlaneJob> jobs;
  for (int p = 1; p <= std::min(SlotImage[static_cast<size_t>(slot)].PlaneCount, 3); ++p) {
    const TPixelOpArgs &a = args[static_cast<size_t>(p - 1)];
    // A neutral plane gets no job, so its rows are not touched at all. Summands 5, 0, 0 give a
    // single job for plane 1.
    if ((a.Op == TPixelOp::Add && a.Value != 0.0f) || (a.Op == TPixelOp::Multiply && a.Factor != 1.0))
      jobs.push_back({p, a});
  }
  ApplyJobs(slot, r, jobs);
  return true;
}

double ClampFactor(double f) {
  // std::clamp would return NaN unchanged, so it is caught first; infinities are handled by the
  // clamp.
  if (std::isnan(f))
    return -MultiplyFactorLimit;
  return std::clamp(f, -MultiplyFactorLimit, MultiplyFactorLimit);
}

} // namespace

// Turns the operation given at run time into the matching template instance, once per row instead
// of once per pixel.
void PixelOpRowPlain(float *row, int count, const TPixelOpArgs &args) {
  switch (args.Op) {
  case TPixelOp::Add:
    return RowPlain<TPixelOp::Add>(row, count, args);
  case TPixelOp::Multiply:
    return RowPlain<TPixelOp::Multiply>(row, count, args);
  case TPixelOp::ClampBelow:
    return RowPlain<TPixelOp::ClampBelow>(row, count, args);
  case TPixelOp::ClampAbove:
    return RowPlain<TPixelOp::ClampAbove>(row, count, args);
  case TPixelOp::Reflect:
    return RowPlain<TPixelOp::Reflect>(row, count, args);
  case TPixelOp::Negate:
    return RowPlain<TPixelOp::Negate>(row, count, args);
  case TPixelOp::Root:
    return RowPlain<TPixelOp::Root>(row, count, args);
  case TPixelOp::Square:
    return RowPlain<TPixelOp::Square>(row, count, args);
  case TPixelOp::Round:
    return RowPlain<TPixelOp::Round>(row, count, args);
  }
}

bool AddValueInRect(int slot, float value1, float value2, float value3) {
  return ApplyToEveryPlane(slot, {TPixelOpArgs{TPixelOp::Add, value1, 1.0}, TPixelOpArgs{TPixelOp::Add, value2, 1.0},
                                  TPixelOpArgs{TPixelOp::Add, value3, 1.0}});
}

bool MultiplyValueInRect(int slot, double factor1, double factor2, double factor3) {
  return ApplyToEveryPlane(slot, {TPixelOpArgs{TPixelOp::Multiply, 0.0f, ClampFactor(factor1)},
                                  TPixelOpArgs{TPixelOp::Multiply, 0.0f, ClampFactor(factor2)},
                                  TPixelOpArgs{TPixelOp::Multiply, 0.0f, ClampFactor(factor3)}});
}

bool ClampBelow(int slot, float limit) {
  return ApplyToWorkedLayers(slot, TPixelOpArgs{TPixelOp::ClampBelow, limit, 1.0});
}

bool ClampAbove(int slot, float limit) {
  return ApplyToWorkedLayers(slot, TPixelOpArgs{TPixelOp::ClampAbove, limit, 1.0});
}

bool InvertImage(int slot) {
  if (!UsableSlot(slot))
    return false;
  TImageRect r;
  if (!RegionInImage(slot, r))
    return true;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  const bool yuv = img.IsColor && img.ColorModel == 1;
  // Reflecting about this sum swaps the black and white points: with 100 and 1000 a pixel of 300
  // becomes 800. A second call with the same display points brings the values back, apart from
  // rounding.
  const double sum = static_cast<double>(DisplayBlackPoint(slot)) + static_cast<double>(DisplayWhitePoint(slot));
  std::vector<TPlaneJob> jobs;
  for (int p = FirstWorkChannel(slot); p <= img.PlaneCount && p < 4; NextWorkChannel(slot, p)) {
    if (yuv && p > 1)
      jobs.push_back({p, TPixelOpArgs{TPixelOp::Negate, 0.0f, 1.0}});
    else
      jobs.push_back({p, TPixelOpArgs{TPixelOp::Reflect, 0.0f, sum}});
  }
  ApplyJobs(slot, r, jobs);
  return true;
}

bool LogarithmImage(int slot) {
  if (!UsableSlot(slot))
    return false;
  // The extremes must be fresh before they are read below, because the pixel routines here do not
  // update them.
  UpdateMinMax(slot);
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  // Starts with low above high, so that planes without usable extremes leave a negative range.
  double low = 1e9, high = -1e9;
  for (int p = FirstWorkChannel(slot); p <= img.PlaneCount && p < 4; NextWorkChannel(slot, p)) {
    low = std::min(low, static_cast<double>(img.PlaneMin[static_cast<size_t>(p)]));
    high = std::max(high, static_cast<double>(img.PlaneMax[static_cast<size_t>(p)]));
  }
  const double range = high - low;
  // Written as a negated comparison so that a NaN range leaves here too.
  if (!(range >= 0.0))
    return true; // no valid pixel in the worked-on planes
  // R / log10(R + 1) tends to ln 10 as R goes to 0; a flat image maps to 0 with that scale
  // instead of 0/0 (which would store NaN pixels).
  const double denominator = std::log10(range + 1.0);
  // With low = 10 and high = 109 the range is 99, the denominator log10(100) = 2 and the scale
  // 49.5. A pixel of 19 then becomes log10(10) * 49.5 = 49.5, and 109 becomes 99. The denominator
  // is also 0 for a range so small that adding 1 swallows it.
  const double scale = denominator > 0.0 ? range / denominator : std::numbers::ln10;
  TImageRect r;
  if (!RegionInImage(slot, r))
    return true;
  const bool sse = UseSSE2 && !PlainPathsForced();
  std::vector<float *> planes;
  // The pointers are collected in job order, so the job number indexes them directly.
  for (int p = FirstWorkChannel(slot); p <= img.PlaneCount && p < 4; NextWorkChannel(slot, p))
    planes.push_back(SlotImage[static_cast<size_t>(slot)].Planes[static_cast<size_t>(p)].data());
  RunOnPlanes(slot, r, static_cast<int>(planes.size()), [&](int job, size_t at, int count) {
    float *row = planes[static_cast<size_t>(job)] + at;
    if (sse)
      LogRowSse(row, count, low, scale);
    else
      LogRowPlain(row, count, low, scale);
  });
  return true;
}

void LogRowPlain(float *row, int count, double low, double scale) {
  for (int x = 0; x < count; ++x) {
    const float v = row[x];
    // The lower bound of 1 keeps the logarithm from going below 0, so a value under low maps to 0.
    if (IsValid(v))
      row[x] = static_cast<float>(std::log10(std::max(static_cast<double>(v) - low + 1.0, 1.0)) * scale);
  }
}

bool SquareRootImage(int slot) {
  return ApplyToWorkedLayers(slot, TPixelOpArgs{TPixelOp::Root, 0.0f, 1.0});
}

bool SquareImage(int slot) {
  return ApplyToWorkedLayers(slot, TPixelOpArgs{TPixelOp::Square, 0.0f, 1.0});
}

bool RoundImage(int slot) {
  return ApplyToWorkedLayers(slot, TPixelOpArgs{TPixelOp::Round, 0.0f, 1.0});
}

bool MoveTowardsZero(int slot, float amount) {
  if (!UsableSlot(slot))
    return false;
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  const size_t width = static_cast<size_t>(img.Width);
  // The region is ignored here, and so is the choice of worked-on layers.
  for (int p = 1; p <= std::min(img.PlaneCount, 3); ++p) {
    float *base = img.Planes[static_cast<size_t>(p)].data();
    ParallelRows(0, img.Height, [&](int first, int end) {
      // The rows of a thread form one contiguous run, so a single index covers them.
      for (size_t i = static_cast<size_t>(first) * width; i < static_cast<size_t>(end) * width; ++i) {
        const float v = base[i];
        if (!IsValid(v))
          continue;
        // The bound of 0 stops a value from crossing to the other sign. With amount 5, a pixel of
        // 3 becomes 0 and one of -7 becomes -2.
        if (v >= 0.0f)
          base[i] = std::max(v - amount, 0.0f);
        else
          base[i] = std::min(v + amount, 0.0f);
      }
    });
  }
  return true;
}

int PsfImageSide(double radius) {
  // Radius 2 gives 15.9, rounded to 16, plus 5 = 21. Radius 2.1 gives 22, which is made odd as 23,
  // and radius 0.5 gives 9, which is raised to 15.
  int n = static_cast<int>(std::nearbyint(std::clamp(7.95 * radius, 0.0, 1e6))) + 5;
  n = std::max(n, 15);
  if (n % 2 == 0)
    ++n;
  return n;
}

int MakePsfTestImage(double radius) {
  // The negated form rejects NaN together with radii out of range, before a slot is looked for.
  if (!(radius > PsfRadiusLow && radius <= PsfRadiusHigh))
    return -1;
  const int slot = FindFreeSlot();
  if (slot <= 0)
    return -1;
  const int n = PsfImageSide(radius);
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  // A fresh FIT clears whatever the slot's former image left in the other fields.
  img = FIT{};
  img.Width = n;
  img.Height = n;
  img.PlaneCount = 1;
  img.IsColor = false;
  img.Planes[1].assign(static_cast<size_t>(n) * static_cast<size_t>(n), 0.0f);
  // The slot is marked as used only once the plane has its memory, so a failed allocation above
  // does not leave it taken.
  SlotUsed[static_cast<size_t>(slot)] = true;
  CreateBasicHeader(slot);
  AddSyntheticStar(slot, n * 0.5, n * 0.5, radius);
  // The base name has to stand before MakeDerivedFileName, which is given this slot as both its
  // arguments.
  SlotFileName[static_cast<size_t>(slot)] = "PSFGauss0";
  img.Derived = true;
  MakeDerivedFileName(slot, slot);
  ResetDisplaySettings(slot, 10000);
  // Comes last, when the star is drawn and the display range is set.
  ComputeHistogram(slot, false, false);
  return slot;
}

} // namespace quenlith
