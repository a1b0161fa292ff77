#include "stacking/CombineImages.h"

#include "core/Interpolation.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>

namespace quenlith {

namespace {

int ColourPlanes(const FIT &img) {
  return img.IsColor ? 3 : 1;
}

void PlaneRange(int slot, int plane, float &lo, float &hi) {
  lo = MaxFloatValue;
  hi = -MaxFloatValue;
  for (float v : SlotImage[static_cast<std::size_t>(slot)].Planes[static_cast<std::size_t>(plane)])
    if (IsValid(v)) {
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
}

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

void CombineLevels(int firstSlot, int secondSlot, int mode, double &level1, double &level2) {
  const FIT &first = SlotImage[static_cast<std::size_t>(firstSlot)];
  const FIT &second = SlotImage[static_cast<std::size_t>(secondSlot)];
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
  int SecondPlane[3] = {1, 1, 1};
  TPixelSampler Sampler[3];
};

TCombineSetup MakeSetup(const TCombineJob &job) {
  TCombineSetup c;
  c.First = &SlotImage[static_cast<std::size_t>(job.FirstSlot)];
  c.Second = &SlotImage[static_cast<std::size_t>(job.SecondSlot)];
  c.Target = &SlotImage[static_cast<std::size_t>(job.TargetSlot)];
  c.Planes = ColourPlanes(*c.First);
  c.Level1 = std::max(job.Level1, 0.1);
  c.Level2 = std::max(job.Level2, 0.1);
  c.FA = (c.Level1 + c.Level2) / c.Level2; // a pixel only the second image has
  c.FB = (c.Level1 + c.Level2) / c.Level1; // a pixel only the first image has
  for (int i = 0; i < c.Planes; ++i) {
    c.SecondPlane[i] = c.Second->IsColor ? i + 1 : 1;
    c.A[i] = c.First->Planes[static_cast<std::size_t>(i + 1)].data();
    c.B[i] = c.Second->Planes[static_cast<std::size_t>(c.SecondPlane[i])].data();
    c.Out[i] = c.Target->Planes[static_cast<std::size_t>(i + 1)].data();
    c.Sampler[i].Bind(job.SecondSlot, c.SecondPlane[i]);
  }
  return c;
}

void CombineRow(const TCombineJob &job, const TCombineSetup &c, int plane, int y) {
  const TTransferTransform &t = job.Transform;
  const int width = c.First->Width;
  const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(width);
  const float *a = c.A[plane];
  const float *b = c.B[plane];
  float *out = c.Out[plane];
  for (int x = 0; x < width; ++x) {
    const TTransferTap tap = TransferTapAt(t, x, y, c.Second->Width, c.Second->Height);
    double bv = NoData; // the normalised second value
    bool bValid = false;
    if (tap.What == TTransferTap::Copy) {
      bv = b[tap.Index];
      bValid = IsValid(b[tap.Index]);
    } else if (tap.What == TTransferTap::Sample) {
      if (job.NormalisedSamples) {
        const float s = c.Sampler[plane].Sample(tap.X, tap.Y);
        bValid = IsValid(s);
        bv = s;
      } else {
        float w = 0;
        const float s = SamplePixelThreadSafe(job.SecondSlot, c.SecondPlane[plane], w, tap.X, tap.Y);
        bValid = IsValid(s) && w > 0;
        if (bValid)
          bv = static_cast<double>(s) / w;
      }
    }
    const float p = a[row + static_cast<std::size_t>(x)];
    const bool pValid = p >= NoDataLimit;
    float r = p;
    switch (job.Mode) {
    case CombineSubtract:
      if (bValid)
        r = static_cast<float>(pValid ? p - bv : c.Level1 - bv);
      else
        r = pValid ? static_cast<float>(p - c.Level2) : NoData;
      break;
    case CombineAdd:
      if (bValid)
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
    out[row + static_cast<std::size_t>(x)] = r;
  }
}

} // namespace

void CombineRowsInterleaved(const TCombineJob &job, int start, int step, const std::atomic<bool> *stop) {
  const TCombineSetup setup = MakeSetup(job);
  step = std::max(step, 1);
  for (int plane = 0; plane < setup.Planes; ++plane)
    for (int y = std::max(start, 0); y < setup.First->Height; y += step) {
      if (stop && stop->load(std::memory_order_relaxed))
        return;
      CombineRow(job, setup, plane, y);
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
  if (target.Width != first.Width || target.Height != first.Height || (second.IsColor && !first.IsColor))
    return false;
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
  SetKernelSupport(InterpolationMethod);
  CombineLevels(firstSlot, secondSlot, mode, job.Level1, job.Level2);

  // Every row depends on its own pixels only: the pool's bands give the bytes of any
  // interleaving; each band walks its rows with step 1.
  const TCombineSetup setup = MakeSetup(job);
  ParallelRows(
      0, first.Height,
      [&](int begin, int end) {
        for (int plane = 0; plane < setup.Planes; ++plane)
          for (int y = begin; y < end; ++y)
            CombineRow(job, setup, plane, y);
      },
      4);
  return true;
}

} // namespace quenlith
