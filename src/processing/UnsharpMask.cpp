/*
 * Sharpens an image by taking away a share of its smooth background and stretching what is left.
 * ComputeUnsharpMask first lets ProvideUnsharpHelper fill FilterHelperSlot, then combines source
 * and estimate pixel by pixel into the work slot. HelperSlotValid, FilterHelperSlot and the run's
 * CachedRadius carry the estimate from one call to the next and have to change together.
 */
#include "processing/UnsharpMask.h"

#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "measure/ColorConversion.h"
#include "processing/BackgroundFlatten.h"
#include "processing/FilterRun.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlith {

bool ProvideUnsharpHelper(TFilterContext &ctx) {
  TFilterRun &run = ctx.Run();
  const float radius = ctx.Value(1);
  // The flag alone is not enough: the slot must also still be in use before its image counts as
  // the estimate.
  const bool valid = HelperSlotValid && IsUsedSlot(FilterHelperSlot);
  if (valid && run.CachedRadius == radius)
    return true;
  // Region bounds are inclusive, hence the + 1. A smaller region builds nothing, and an estimate
  // made earlier stays usable.
  const TImageRect &r = ctx.Region;
  if (r.Right - r.Left + 1 < 3 || r.Bottom - r.Top + 1 < 3)
    return valid;
  if (FilterHelperSlot < 1 || !IsUsedSlot(FilterHelperSlot))
    FilterHelperSlot = FindFreeSlot();
  if (FilterHelperSlot < 1) {
    HelperSlotValid = false;
    return false;
  }
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  // The pixel pass reads plane 1 of the helper only, so a three-plane colour source is reduced to
  // grey first.
  const bool made = src.IsColor && src.PlaneCount == 3 ? ColorToGray(ctx.SourceSlot, FilterHelperSlot, false)
                                                       : CopySlot(ctx.SourceSlot, FilterHelperSlot);
  if (!made) {
    HelperSlotValid = false;
    return false;
  }
  TFlattenParams p;
  // Clamping comes before the cast because converting a float outside the int range is undefined.
  p.Radius = static_cast<int>(std::nearbyint(std::clamp(radius, -1e6f, 1e6f)));
  p.Rect = r;
  p.BackgroundOnly = true;
  p.HideProgress = true;
  p.Caption = run.Caption;
  p.ProgressSlot = ctx.WorkSlot;
  p.Fraction = FlattenDialogFraction;
  const bool complete = FlattenBackground(FilterHelperSlot, FilterHelperSlot, p);
  HelperSlotValid = true;
  run.CachedRadius = radius;
  return complete && !AbortRequested && ctx.StillCurrent();
}

void ComputeUnsharpMask(TFilterContext &ctx) {
  if (!IsUsedSlot(ctx.SourceSlot) || !IsUsedSlot(ctx.WorkSlot))
    return;
  ProvideUnsharpHelper(ctx);
  if (!HelperSlotValid || !IsUsedSlot(FilterHelperSlot) || !ctx.StillCurrent())
    return;
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  FIT &work = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  const FIT &aux = SlotImage[static_cast<std::size_t>(FilterHelperSlot)];
  const std::size_t length = static_cast<std::size_t>(src.Width) * static_cast<std::size_t>(src.Height);
  if (aux.Width != src.Width || aux.Height != src.Height || aux.Planes[1].size() < length ||
      src.Planes[1].size() < length)
    return;
  const double s = static_cast<double>(ctx.Value(2)) * 0.01;
  const double black = DisplayBlackPoint(ctx.SourceSlot);
  TQuantileLevels lv;
  const TImageRect &r = ctx.Region;
  // Both quantiles are asked for at 50, so LowLevel is the middle value of the estimate within the
  // region.
  RegionQuantiles(FilterHelperSlot, 1, r.Left, r.Right, r.Top, r.Bottom, 50.0f, 50.0f, lv);
  // Level from which background counts as excess: LowLevel 200 and black 100 give 60 + 70 = 130.
  const double base = 0.3 * lv.LowLevel + 0.7 * black;
  const double j = 1.5 * s + 1.0;
  const bool colour = src.IsColor && src.PlaneCount >= 3 && work.PlaneCount >= 3 && src.Planes[2].size() >= length &&
                      src.Planes[3].size() >= length;
  const bool yuv = src.ColorModel == 1;
  // Planes count from 1; an entry stays null when the work plane is missing or too short, and the
  // loop skips it.
  std::array<float *, 4> out{};
  for (int k = 1; k <= 3; ++k)
    if (work.Planes[static_cast<std::size_t>(k)].size() >= length)
      out[static_cast<std::size_t>(k)] = work.Planes[static_cast<std::size_t>(k)].data();
  const float *a = aux.Planes[1].data();
  const float *s1 = src.Planes[1].data();
  const float *s2 = colour ? src.Planes[2].data() : nullptr;
  const float *s3 = colour ? src.Planes[3].data() : nullptr;
  const std::array<bool, 4> worked = ctx.WorkedOn;
  if (!out[1])
    return;
  const int width = src.Width;
  // Each pixel reads and writes only its own index, so the row bands can run in parallel.
  ParallelRows(0, src.Height, [&](int first, int end) {
    const std::size_t e = static_cast<std::size_t>(end) * static_cast<std::size_t>(width);
    for (std::size_t i = static_cast<std::size_t>(first) * static_cast<std::size_t>(width); i < e; ++i) {
      if (!IsValid(s1[i]) || !IsValid(a[i]))
        continue;
      const double lift = s * (static_cast<double>(a[i]) - base);
      if (colour && IsValid(s2[i]) && IsValid(s3[i])) {
        const double l = (yuv ? static_cast<double>(s1[i]) : 0.3 * s1[i] + 0.59 * s2[i] + 0.11 * s3[i]) - black;
        const double m = j * (l - lift) - black;
        // For l above 1, l * f equals m and the plane formula below reduces to value * f. With
        // black 0, s 0.5, lift 20 and l 100: j = 1.75, m = 140, f = 1.4, and a plane value of 50
        // becomes 70. Smaller l skips the division, which would blow up near zero.
        const double f = l > 1.0 ? m / l : m;
        const float *sk[4] = {nullptr, s1, s2, s3};
        for (int k = 1; k <= 3; ++k)
          if (worked[static_cast<std::size_t>(k)] && out[static_cast<std::size_t>(k)])
            out[static_cast<std::size_t>(k)][i] = static_cast<float>((sk[k][i] - l) * f + m);
      } else {
        out[1][i] = static_cast<float>((s1[i] - lift) * j);
      }
    }
  });
}

void InstallUnsharpMaskBody() {
  RegisterFilterBody(6, {nullptr, ComputeUnsharpMask});
}

} // namespace quenlith
