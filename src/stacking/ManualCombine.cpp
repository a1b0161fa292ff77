/*
 * Combines a second image, shifted by hand, with a first one, either as a quick 24-bit preview or
 * as a finished image in a slot. PrepareManualCombine puts the slots and the second image's median
 * into globals that the preview reads, and the preview stores the black and white point it worked
 * with. ManualCombineResult takes its slots from the same globals, so preparation has to come
 * first; it does not use the median but works on warped copies. Shift, weight and method arrive
 * with each call as parameters.
 */
#include "stacking/ManualCombine.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "stacking/CombineImages.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

int ManualFirstSlot = -1;
int ManualSecondSlot = -1;
double ManualSecondLevel = 0;
int ManualScrollX = 0;
int ManualScrollY = 0;
double ManualWhite = 1;
double ManualBlack = 0;
bool ManualPreviewEnabled = false;

void PrepareManualCombine(int firstSlot, int secondSlot) {
  ManualFirstSlot = firstSlot;
  ManualSecondSlot = secondSlot;
  ManualSecondLevel = 0;
  // Without a usable second image the level stays 0 and the preview shows the first image alone.
  if (HasProperPlane(secondSlot, 1)) {
    const FIT &img = SlotImage[static_cast<std::size_t>(secondSlot)];
    TQuantileLevels levels;
    RegionQuantiles(secondSlot, 1, 0, img.Width - 1, 0, img.Height - 1, 50.0f, 50.0f, levels);
    ManualSecondLevel = levels.LowLevel;
  }
}

// Only the slots are cleared; median, scroll position and display points keep their last values
// until they are set again.
void ResetManualCombine() {
  ManualFirstSlot = ManualSecondSlot = -1;
}

namespace {

// The tolerance lets a sum of tenths that ends a hair above a whole number count as whole:
// 2.0000001 has no fraction, 2.1 has one.
bool HasFraction(double v) {
  return std::fabs(v - std::trunc(v)) >= 0.000001;
}

} // namespace

// Sizes below 4 are raised to 4, and the returned buffer has the raised size. Rows are independent
// and each writes only its own part of the bitmap, so they can run in parallel.
std::vector<std::uint8_t> ManualCombinePreview(const TManualCombineParams &params, int width, int height) {
  width = std::max(width, 4);
  height = std::max(height, 4);
  if (!HasProperPlane(ManualFirstSlot, 1))
    return {};
  const FIT &first = SlotImage[static_cast<std::size_t>(ManualFirstSlot)];
  const int firstPlanes = first.IsColor ? 3 : 1;
  for (int p = 2; p <= firstPlanes; ++p)
    if (!HasProperPlane(ManualFirstSlot, p))
      return {};
  // A missing second image is no failure here, unlike a missing plane of the first, which returns
  // an empty bitmap.
  const bool hasSecond = HasProperPlane(ManualSecondSlot, 1);
  const FIT *second = hasSecond ? &SlotImage[static_cast<std::size_t>(ManualSecondSlot)] : nullptr;
  // A colour image that lacks plane 2 or 3 is treated as mono, its plane 1 serving each channel.
  const bool secondColour =
      hasSecond && second->IsColor && HasProperPlane(ManualSecondSlot, 2) && HasProperPlane(ManualSecondSlot, 3);

  const TChannelLevels &levels = DisplaySettings[static_cast<std::size_t>(ManualFirstSlot)].Channels[0];
  ManualBlack = levels.Black;
  ManualWhite = levels.White;
  // Keeps the division below away from zero for a flat or inverted display range.
  if (ManualWhite - ManualBlack < 0.001)
    ManualWhite = ManualBlack + 0.001;
  // Gain from image values to display bytes. Black 100 and white 610 give 0.5; with more contrast
  // the gain becomes 2 and black moves to 176.5, so the bytes cover 176.5 to 304.
  double g = 255.0 / (ManualWhite - ManualBlack);
  if (params.MoreContrast)
    g *= 4;
  // Sign, weight and display gain in one factor. Shift is previewed like Subtract, so that the
  // remaining differences show how well the images lie on each other.
  const double t = (params.Method == TManualMethod::Add ? params.Weight : -params.Weight) * g;
  double black = ManualBlack;
  if (params.MoreContrast)
    black += 0.15 * (ManualWhite - ManualBlack);
  const double level = ManualSecondLevel;
  const bool fractional = HasFraction(params.Dx) || HasFraction(params.Dy);
  // Cut toward zero, -1.5 to -1. With a fractional shift these whole parts still decide which
  // pixels lie on the second image.
  const long long wholeDx = static_cast<long long>(std::trunc(params.Dx));
  const long long wholeDy = static_cast<long long>(std::trunc(params.Dy));

  TPixelSampler samplers[3];
  if (hasSecond && fractional)
    for (int p = 0; p < 3; ++p)
      samplers[p].Bind(ManualSecondSlot, secondColour ? p + 1 : 1);
  SetKernelSupport(InterpolationMethod);

  // Zero is the transparent colour, so pixels skipped below need no writing.
  std::vector<std::uint8_t> bitmap(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3, 0);
  ParallelRows(
      0, height,
      [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
          const long long y = static_cast<long long>(r) + ManualScrollY;
          if (y < 0 || y >= first.Height)
            continue;
          const long long y2 = y + wholeDy;
          const bool rowContributes = hasSecond && y2 >= 0 && y2 < second->Height;
          std::uint8_t *out = bitmap.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(width) * 3;
          for (int c = 0; c < width; ++c) {
            const long long x = static_cast<long long>(c) - ManualScrollX;
            if (x < 0 || x >= first.Width)
              continue;
            // The signs differ by axis: with Dx 3 and Dy 2, column 10 of the first image meets
            // column 7 of the second, and row 10 meets row 12.
            const long long x2 = x - wholeDx;
            const bool contributes = rowContributes && x2 >= 0 && x2 < second->Width;
            const std::size_t at =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(first.Width) + static_cast<std::size_t>(x);
            for (int ch = 0; ch < 3; ++ch) {
              // Blue byte from plane 3, green from 2, red from 1.
              const int plane = first.IsColor ? 3 - ch : 1;
              // A mono first image computes only the blue byte and repeats it. This relies on ch 0
              // running first.
              if (!first.IsColor && ch > 0) {
                out[3 * c + ch] = out[3 * c];
                continue;
              }
              const float a = first.Planes[static_cast<std::size_t>(plane)][at];
              // A first-image pixel without data counts as black, and the second image can still
              // add to it.
              double v = IsValid(a) ? (a - black) * g : 0.0;
              if (contributes) {
                const int sp = secondColour ? plane : 1;
                double b;
                if (fractional)
                  b = samplers[sp - 1].Sample(static_cast<float>(x - params.Dx), static_cast<float>(y + params.Dy));
                else
                  b = second->Planes[static_cast<std::size_t>(sp)]
                                    [static_cast<std::size_t>(y2) * static_cast<std::size_t>(second->Width) +
                                     static_cast<std::size_t>(x2)];
                // Drops second-image pixels without data, whose huge negative value stays far
                // below this bound; a NaN fails the comparison too.
                if (b - level > -1e8)
                  v += (b - level) * t;
              }
              // The lower bound is 1, not 0, so that a dark image pixel never becomes the
              // transparent colour.
              v = std::clamp(v, 1.0, 255.0);
              out[3 * c + ch] = static_cast<std::uint8_t>(std::nearbyint(v));
            }
          }
        }
      },
      16);
  // The bottom-left pixel names the transparent colour.
  std::fill_n(bitmap.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(height - 1) * width * 3), 3, 0);
  return bitmap;
}

// resultSlot must already hold a copy of the first image. With a weight of 0 or less, or no second
// image, that copy stays as it is, but histogram, levels and history are still brought up to date.
int ManualCombineResult(const TManualCombineParams &params, int resultSlot, const std::string &weightText) {
  if (!HasProperPlane(resultSlot, 1) || !HasProperPlane(ManualFirstSlot, 1))
    return -1;
  const bool shift = params.Method == TManualMethod::Shift;
  const TPointF zero{0, 0};
  // For the second image these are the signs of the preview's source coordinates. With Shift it is
  // the first image that moves onto the second, so both signs turn round.
  const TPointF v = shift ? TPointF{static_cast<float>(params.Dx), static_cast<float>(-params.Dy)}
                          : TPointF{static_cast<float>(-params.Dx), static_cast<float>(params.Dy)};
  if (shift) {
    WarpImage(ManualFirstSlot, resultSlot, 1, zero, zero, v, zero);
  } else if (params.Weight > 0 && HasProperPlane(ManualSecondSlot, 1)) {
    // The result slot serves as a work area first: the warped second image goes there, is copied
    // to the scratch slot and weighted, and the combination then overwrites it. The second image's
    // own slot is not written.
    WarpImage(ManualSecondSlot, resultSlot, 1, zero, zero, v, zero);
    const int scratch = FindFreeSlot();
    if (scratch > 0 && CopySlot(resultSlot, scratch)) {
      FIT &s = SlotImage[static_cast<std::size_t>(scratch)];
      for (int p = 1; p <= (s.IsColor ? 3 : 1); ++p)
        for (float &value : s.Planes[static_cast<std::size_t>(p)])
          if (IsValid(value))
            value = static_cast<float>(value * params.Weight);
      CombineImagesShifted(ManualFirstSlot, scratch, resultSlot, 1, zero, zero, zero, zero,
                           params.Method == TManualMethod::Add ? CombineAdd : CombineSubtract);
    } else {
      CopySlot(ManualFirstSlot, resultSlot); // no room for the scratch copy: the first image stays
    }
    if (scratch > 0)
      FreeSlot(scratch);
  }
  ComputeHistogram(resultSlot, true, true);
  if (shift) {
    AddHistory(resultSlot, GetLangText(3869, "Bild an ein Zweites angepasst"), 1);
  } else {
    // Levels are set anew only after adding or subtracting, which changes the value range; a mere
    // shift keeps the display as it was.
    AutoLevels(resultSlot, false);
    AddHistory(resultSlot,
               params.Method == TManualMethod::Add ? GetLangText(3357, "Bild addiert")
                                                   : GetLangText(3613, "Bild subtrahiert"),
               0);
    AddHistory(resultSlot, weightText, 1);
  }
  ShowImageWindow(resultSlot);
  return resultSlot;
}

// The last step is an integer division and joins the one before without a jump: 150 gives 5, 151
// still 5, 200 gives 6.
int ManualWeightStep(int a) {
  if (a <= 4)
    return 1;
  if (a <= 13)
    return 2;
  if (a < 30)
    return 3;
  if (a <= 150)
    return 5;
  return a / 30;
}

// 0.95 plus 0.1 stops at 1. The sum is not rounded to tenths, so stepping back may end slightly
// off 0.
double ManualTenthStep(double value, double delta) {
  return std::clamp(value + delta, -1.0, 1.0);
}

} // namespace quenlith
