/*
 * Runs the noise, colour-noise and median filters as bodies of the filter dialog, and cleans bad
 * pixels in a copy of the active image as a direct command. Each filter body first refreshes the
 * work image from the source and then filters from source slot to work slot with the dialog's
 * values. The command instead duplicates the image, takes the region from the source's markers and
 * changes the copy in place. It passes its slots through the globals SourceSlot and ResultSlot,
 * which it resets on every way out.
 */
#include "processing/PixelCleanCommands.h"

#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/DefectPixels.h"
#include "processing/FilterRun.h"
#include "processing/MedianFilter.h"
#include "processing/NoiseFilters.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

std::string WithoutAmpersands(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '&'), s.end());
  return s;
}

// A slider value as a whole number, to nearest (ties to even).
int WholeValue(float v) {
  // NaN is replaced first because std::clamp would let it through, and converting it to int is
  // undefined. The limits keep the value within int: 2.5 gives 2, 3.5 gives 4, 1e9 gives 1000000.
  return static_cast<int>(std::nearbyint(std::clamp(std::isnan(v) ? 0.0f : v, -1e6f, 1e6f)));
}

// Every plane of the source into the work image, so that a second computation (after a
// change of the selection) leaves nothing of the first outside the new region.
void CopySourceIntoWork(const TFilterContext &ctx) {
  const FIT &src = SlotImage[static_cast<std::size_t>(ctx.SourceSlot)];
  const FIT &work = SlotImage[static_cast<std::size_t>(ctx.WorkSlot)];
  // With different colour models the same plane number holds different quantities, so nothing is
  // copied.
  if (src.ColorModel != work.ColorModel)
    return;
  for (int p = 1; p <= std::min({3, src.PlaneCount, work.PlaneCount}); ++p)
    CopyPlane(ctx.SourceSlot, p, ctx.WorkSlot, p);
}

void ComputeNoiseFilter(TFilterContext &ctx) {
  CopySourceIntoWork(ctx);
  // The first value counts in 300ths of the preset: 150 gives half of NoisePreset. The third is a
  // percentage, so 25 is passed as 0.25.
  const double threshold = ctx.Value(1) / 300.0 * FilterRun().NoisePreset;
  ApplyBilateralNoiseFilter(ctx.SourceSlot, ctx.WorkSlot, true, threshold, ctx.Value(2), ctx.Value(3) * 0.01,
                            ctx.WorkSlot, FilterRun().Caption);
}

void ComputeColourNoise(TFilterContext &ctx) {
  CopySourceIntoWork(ctx);
  // The dialog's second value is passed before its first.
  FilterColourNoise(ctx.SourceSlot, ctx.WorkSlot, ctx.Region.Left, ctx.Region.Right, ctx.Region.Top, ctx.Region.Bottom,
                    ctx.Value(2), ctx.Value(1));
}

void ComputeMedian(TFilterContext &ctx) {
  CopySourceIntoWork(ctx);
  ApplyMedianFilter(ctx.SourceSlot, ctx.WorkSlot, WholeValue(ctx.Value(1)), true, WholeValue(ctx.Value(2)));
}

} // namespace

void InstallNoiseFilterBodies() {
  RegisterFilterBody(4, {{}, ComputeNoiseFilter});
  RegisterFilterBody(12, {{}, ComputeColourNoise});
  RegisterFilterBody(14, {{}, ComputeMedian});
}

bool RunPixelCleanCommand(TPixelClean kind, const std::string &menuCaption) {
  // Declared outside the try block, so its destructor runs after the catch handler, which still
  // needs ResultSlot.
  struct Done {
    ~Done() {
      SourceSlot = -1;
      ResultSlot = -1;
    }
  } done;
  if (kind == TPixelClean::Defects && ActiveSlot() < 1)
    return false;
  try {
    if (!DuplicateActiveImage() || !IsUsedSlot(ResultSlot) || !IsUsedSlot(SourceSlot))
      return false;
    // The slot number is kept locally, so the later steps do not depend on the global.
    const int result = ResultSlot;
    RegionFromMarkers(SourceSlot, 1, false);
    const TImageRect r = RegionToRect();
    switch (kind) {
    case TPixelClean::Outliers:
      // The outlier routine takes left, right, factor, top, bottom, while the defect routine below
      // takes left, top, right, bottom.
      RemoveOutlierPixels(result, r.Left, r.Right, OutlierFactor, r.Top, r.Bottom);
      break;
    case TPixelClean::OutliersPlus:
      RemoveOutlierPixels(result, r.Left, r.Right, OutlierFactorPlus, r.Top, r.Bottom);
      break;
    case TPixelClean::Defects:
      SmoothDefectPixels(result, r.Left, r.Top, r.Right, r.Bottom);
      break;
    }
    if (!IsUsedSlot(result))
      return false;
    ComputeHistogram(result, false, true);
    AddHistory(result, WithoutAmpersands(menuCaption), 0);
    ShowImageWindow(result);
    return true;
  } catch (...) {
    // A copy that could not get its memory leaves no half-filled slot behind.
    const int r = ResultSlot;
    // A slot that already has a window is left alone; only a copy not yet shown is released before
    // the exception goes on.
    if (r > 0 && IsUsedSlot(r) && !SlotHasWindow[static_cast<std::size_t>(r)])
      ReleaseSlot(r);
    throw;
  }
}

} // namespace quenlith
