/*
 * Runs the digital development of the active image and keeps its state between slider moves.
 * StartDdp has to succeed first: it sets up the result and helper slots and measures background,
 * range and floor from the untouched picture. ComputeDdp may then run again and again; it renews
 * the blur if the radius changed, pairs each work channel with a mask plane and sends both through
 * DdpPlane to a pixel kernel. Since it reads from the source and writes to the result, repeated
 * runs do not add up. FreeDdpHelpers gives the blur and its grey copy back.
 */
#include "processing/Ddp.h"

#include "core/ColourModels.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "measure/ColorConversion.h"
#include "processing/GaussFilters.h"

#include <algorithm>

namespace quenlith {

float DdpBackground = 0.0f;
float DdpRange = 1.0f;
int DdpLuminanceSlot = -1;
int DdpBlurredRadius = 0;
int DdpAppliedGamma = DdpGammaDefault;

namespace {

// The result never goes below the source's minimum, taken at the start.
float g_floor = 0.0f;

// Also false when either slot is unused, so a true result means both images can be indexed.
bool SameSize(int a, int b) {
  if (!IsUsedSlot(a) || !IsUsedSlot(b))
    return false;
  const FIT &x = SlotImage[static_cast<std::size_t>(a)];
  const FIT &y = SlotImage[static_cast<std::size_t>(b)];
  return x.Width == y.Width && x.Height == y.Height;
}

// Planes count from 1. The slot number is not checked here, so callers test it first.
bool HasFullPlane(int slot, int plane) {
  const FIT &f = SlotImage[static_cast<std::size_t>(slot)];
  return plane >= 1 && plane <= f.PlaneCount &&
         f.Planes[static_cast<std::size_t>(plane)].size() >= static_cast<std::size_t>(f.Width) * f.Height;
}

// Source, result and blur still there, of one size, with the planes the loop reads.
bool SlotsIntact() {
  if (SourceSlot <= 0 || ResultSlot <= 0 || FilterHelperSlot <= 0)
    return false;
  if (!SameSize(SourceSlot, ResultSlot) || !SameSize(SourceSlot, FilterHelperSlot))
    return false;
  const FIT &s = SlotImage[static_cast<std::size_t>(SourceSlot)];
  const FIT &r = SlotImage[static_cast<std::size_t>(ResultSlot)];
  // The result may have fewer planes than the source but not more, because each result plane is
  // computed from the source plane of the same number.
  if (s.Width <= 0 || s.Height <= 0 || r.PlaneCount > s.PlaneCount || !HasFullPlane(FilterHelperSlot, 1))
    return false;
  for (int p = 1; p <= r.PlaneCount; ++p)
    if (!HasFullPlane(SourceSlot, p) || !HasFullPlane(ResultSlot, p))
      return false;
  return true;
}

// The blurred plane that acts as mask for a plane of the result.
const float *MaskPlane(int plane, const TDdpParams &params) {
  const FIT &aux = SlotImage[static_cast<std::size_t>(FilterHelperSlot)];
  const bool colour = SlotImage[static_cast<std::size_t>(ResultSlot)].IsColor && aux.PlaneCount >= 3;
  if (!colour)
    return aux.Planes[1].data(); // a grey image ignores the mask choice
  // Planes above 3 share the third mask choice.
  const TDdpMask m = params.Masks[static_cast<std::size_t>(std::clamp(plane, 1, 3) - 1)];
  if (m == TDdpMask::L) {
    // Without a grey copy of matching size the choice L falls back to plane 1 of the blur.
    if (DdpLuminanceSlot > 0 && SameSize(DdpLuminanceSlot, FilterHelperSlot) && HasFullPlane(DdpLuminanceSlot, 1))
      return SlotImage[static_cast<std::size_t>(DdpLuminanceSlot)].Planes[1].data();
    return aux.Planes[1].data();
  }
  // The enum counts from 0 and planes from 1: B = 2 reads plane 3. A plane the blur lacks is
  // replaced by plane 1.
  const int p = static_cast<int>(m) + 1;
  return HasFullPlane(FilterHelperSlot, p) ? aux.Planes[static_cast<std::size_t>(p)].data() : aux.Planes[1].data();
}

} // namespace

// With B = 100, A = 350 and K = 540, a pixel of 200 under a mask of 200 gets f = 450 and becomes
// 100 + 100 / 450 * 540 = 220.
void DdpPixelsPlain(const float *s, const float *m, float *dst, std::size_t count, const TDdpConstants &c) {
  for (std::size_t i = 0; i < count; ++i) {
    const float v = s[i];
    // Skipping leaves dst as it is, which keeps no-data only because dst starts as a copy of s.
    if (!IsValid(v))
      continue;
    float f = m[i] - c.Background + c.A;
    f = f > 0.1f ? f : 0.1f; // also for a NaN mask, as the vector maximum does
    const float r = c.Background + (v - c.Background) / f * c.K;
    dst[i] = r > c.Floor ? r : c.Floor;
  }
}

void DdpPlane(const float *s, const float *m, float *dst, std::size_t count, const TDdpConstants &c) {
  const auto kernel = UseSSE2 && !PlainPathsForced() ? DdpPixelsSse : DdpPixelsPlain;
  constexpr std::size_t Chunk = 1 << 16;
  // Rounded up: 70000 pixels make 2 chunks, and the min below cuts the second to 4464.
  const int chunks = static_cast<int>((count + Chunk - 1) / Chunk);
  ParallelRows(0, chunks, [&](int first, int end) {
    const std::size_t i0 = static_cast<std::size_t>(first) * Chunk;
    const std::size_t i1 = std::min(count, static_cast<std::size_t>(end) * Chunk);
    kernel(s + i0, m + i0, dst + i0, i1 - i0, c);
  });
}

// For range 100, gamma 25 gives a = 35 * 100 * 0.1 = 350 and k = 450 * 1.2 = 540. A larger gamma
// makes a smaller, from 6 times the range at 0 down to the range itself at 50, so the mask weighs
// more in the divisor.
TDdpConstants DdpConstants(int gamma, float background, float range, float floor) {
  const double a = (60 - gamma) * static_cast<double>(range) * 0.1;
  const double k = (a + range) * 1.2;
  return {background, static_cast<float>(a), static_cast<float>(k), floor};
}

bool StartDdp() {
  const int active = ActiveSlot();
  if (active <= 0 || !IsUsedSlot(active))
    return false;
  // Must come before the copies are made, so that source, result and blur all hold RGB planes.
  if (IsYuvImage(active))
    YuvToRgb(active);
  // Clears both slot numbers as well, so SlotsIntact rejects any later computation after a failed
  // start.
  const auto giveUp = [] {
    if (ResultSlot > 0 && IsUsedSlot(ResultSlot))
      FreeSlot(ResultSlot);
    ResultSlot = -1;
    SourceSlot = -1;
    return false;
  };
  if (!DuplicateActiveImage())
    return giveUp();
  // A helper slot left from an earlier start is used again.
  if (FilterHelperSlot < 0)
    FilterHelperSlot = FindFreeSlot();
  if (FilterHelperSlot <= 0 || !CopySlot(ResultSlot, FilterHelperSlot)) {
    if (FilterHelperSlot > 0 && IsUsedSlot(FilterHelperSlot))
      FreeSlot(FilterHelperSlot);
    FilterHelperSlot = -1;
    HelperSlotValid = false;
    return giveUp();
  }
  HelperSlotValid = true;
  const FIT &src = SlotImage[static_cast<std::size_t>(SourceSlot)];
  TQuantileLevels levels;
  RegionQuantiles(SourceSlot, 1, 0, src.Width - 1, 0, src.Height - 1, 1.0f, 99.8f, levels);
  DdpBackground = static_cast<float>(levels.LowLevel);
  // The added 0.1 keeps the range above zero for a flat image. Quantiles of 100 and 1500 give 1400
  // / 1.4 + 0.1 = 1000.1.
  DdpRange = static_cast<float>((levels.HighLevel - levels.LowLevel) / 1.4 + 0.1);
  // The result is still an unchanged copy here, so its minimum is the source's; after the first
  // computation it would not be.
  UpdateMinMax(ResultSlot);
  g_floor = SlotImage[static_cast<std::size_t>(ResultSlot)].MinValue;
  // The helper slot holds an unblurred copy so far; 0 lies outside the slider's range and makes
  // the first ComputeDdp blur.
  DdpBlurredRadius = 0;
  return true;
}

void MakeDdpLuminance() {
  if (FilterHelperSlot <= 0 || !IsUsedSlot(FilterHelperSlot))
    return;
  if (DdpLuminanceSlot <= 0 || !IsSlotNumber(DdpLuminanceSlot))
    DdpLuminanceSlot = FindFreeSlot();
  // On failure the number is dropped and MaskPlane uses plane 1 for the choice L.
  if (DdpLuminanceSlot <= 0 || !ColorToGray(FilterHelperSlot, DdpLuminanceSlot, false))
    DdpLuminanceSlot = -1;
}

void FreeDdpHelpers() {
  if (FilterHelperSlot > 0 && IsUsedSlot(FilterHelperSlot))
    FreeSlot(FilterHelperSlot);
  FilterHelperSlot = -1;
  HelperSlotValid = false;
  if (DdpLuminanceSlot > 0 && IsUsedSlot(DdpLuminanceSlot))
    FreeSlot(DdpLuminanceSlot);
  DdpLuminanceSlot = -1;
}

// Checks the slots, blurs if needed, then recomputes the pixels from the source.
TDdpOutcome ComputeDdp(const TDdpParams &params) {
  BusyCursor busy;
  if (!SlotsIntact()) {
    AbortRequested = false;
    return TDdpOutcome::Lost;
  }
  if (params.Radius != DdpBlurredRadius) {
    // Noted before the blur runs, so each way out without a finished blur has to set it back to 0;
    // otherwise the next run would take a partial blur for a valid one.
    DdpBlurredRadius = params.Radius;
    const FIT &s = SlotImage[static_cast<std::size_t>(SourceSlot)];
    const bool blurred = ApplyRecursiveGauss(SourceSlot, FilterHelperSlot, 0, 0, s.Width - 1, 0, s.Height - 1,
                                             static_cast<float>(params.Radius) * 0.1f, true, ResultSlot, 100, "");
    // The blur's progress let events through: a window may have been closed meanwhile.
    if (!SlotsIntact()) {
      DdpBlurredRadius = 0;
      AbortRequested = false;
      return TDdpOutcome::Lost;
    }
    // A failure without a stop request ends here; a stopped blur goes on to the test below and
    // reports Stopped.
    if (!blurred && !AbortRequested) {
      DdpBlurredRadius = 0;
      return TDdpOutcome::Lost;
    }
    // The grey copy comes from the blur, so it is renewed with every new one.
    if (blurred && SlotImage[static_cast<std::size_t>(FilterHelperSlot)].IsColor)
      MakeDdpLuminance();
  }
  if (AbortRequested) {
    DdpBlurredRadius = 0;
    AbortRequested = false;
    return TDdpOutcome::Stopped;
  }
  DdpAppliedGamma = params.Gamma;
  const TDdpConstants c = DdpConstants(params.Gamma, DdpBackground, DdpRange, g_floor);
  FIT &r = SlotImage[static_cast<std::size_t>(ResultSlot)];
  const FIT &s = SlotImage[static_cast<std::size_t>(SourceSlot)];
  const std::size_t n = static_cast<std::size_t>(r.Width) * r.Height;
  for (int q = FirstWorkChannel(ResultSlot); q <= r.PlaneCount; NextWorkChannel(ResultSlot, q))
    DdpPlane(s.Planes[static_cast<std::size_t>(q)].data(), MaskPlane(q, params),
             r.Planes[static_cast<std::size_t>(q)].data(), n, c);
  RedrawImage(ResultSlot);
  AbortRequested = false;
  return TDdpOutcome::Computed;
}

} // namespace quenlith
