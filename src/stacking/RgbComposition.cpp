/*
 * Builds colour images in the global image slots, whose planes count from 1. Two routines assemble
 * three grey images: each starts by copying one channel into target, which fixes the size, then
 * fills the other planes and marks the slot as colour. The third recolours an existing colour
 * image in place from a grey image, measuring signal sums over the whole image first and rewriting
 * the pixels in a later pass. Slots borrowed for intermediate images are freed before returning.
 */
#include "stacking/RgbComposition.h"

#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "display/ApplyStretch.h"
#include "measure/ColorConversion.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

// Plane srcPlane of src into plane dstPlane of dst over the common area; no-data beyond.
void CopyPlaneInto(int src, int srcPlane, int dst, int dstPlane) {
  const FIT &s = SlotImage[static_cast<std::size_t>(src)];
  FIT &d = SlotImage[static_cast<std::size_t>(dst)];
  // The plane is built apart and moved in at the end, so source and destination may share a slot,
  // as ComposeAlignedChannels needs.
  Plane out(static_cast<std::size_t>(d.Width) * static_cast<std::size_t>(d.Height), NoData);
  const Plane &in = s.Planes[static_cast<std::size_t>(srcPlane)];
  const int w = std::min(s.Width, d.Width), h = std::min(s.Height, d.Height);
  for (int y = 0; y < h; ++y)
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * s.Width), w,
                out.begin() + static_cast<std::ptrdiff_t>(static_cast<std::size_t>(y) * d.Width));
  d.Planes[static_cast<std::size_t>(dstPlane)] = std::move(out);
}

// Sets only the slot's description; the caller has to supply planes 1 to 3 itself.
void MakeColourSlot(int target, const std::string &fileName, int model) {
  FIT &t = SlotImage[static_cast<std::size_t>(target)];
  SlotUsed[static_cast<std::size_t>(target)] = true;
  t.IsColor = true;
  t.PlaneCount = 3;
  t.ColorModel = model;
  t.Derived = false;
  SlotFileName[static_cast<std::size_t>(target)] = fileName;
  DisplaySettings[static_cast<std::size_t>(target)].LayerSet = 0;
}

} // namespace

// All channels are checked before target is touched. Since red's copy overwrites target first,
// target must not be the green or blue slot.
bool ComposeDisplayScaled(int red, int green, int blue, int target, const std::string &fileName) {
  for (int s : {red, green, blue})
    if (!HasProperPlane(s, 1))
      return false;
  if (!CopySlot(red, target))
    return false;
  const auto fail = [target] {
    FreeSlot(target);
    return false;
  };
  if (!ApplyDisplayCurveToData(target, 65535))
    return fail();
  const int scratch = FindFreeSlot();
  if (scratch <= 0)
    return fail();
  // One scratch slot serves both channels in turn, so the stored green and blue images keep their
  // own values; only the copy goes through the curve.
  for (int p : {2, 3}) {
    const int source = p == 2 ? green : blue;
    if (!CopySlot(source, scratch) || !ApplyDisplayCurveToData(scratch, 65535)) {
      FreeSlot(scratch);
      return fail();
    }
    CopyPlaneInto(scratch, 1, target, p);
  }
  FreeSlot(scratch);
  MakeColourSlot(target, fileName, 0);
  return true;
}

// Target must differ from first and third, which are still read after the middle image has
// overwritten it.
bool ComposeAlignedChannels(int first, int middle, int third, int target, bool yuv, const std::string &fileName) {
  for (int s : {first, middle, third})
    if (!HasProperPlane(s, 1))
      return false;
  if (!CopySlot(middle, target))
    return false;
  // Planes 2 and 3 get the middle image's size before the slot is declared to have three planes
  // and before WarpChannel writes into it.
  CopyPlaneInto(target, 1, target, 2);
  CopyPlaneInto(target, 1, target, 3);
  MakeColourSlot(target, fileName, yuv ? 1 : 0);
  TAlignmentPoints points;
  FindAlignmentPoints(middle, first, false, -1.0f, points);
  WarpChannel(first, 1, target, 1, points.Count, points.P1A, points.P2A, points.P1B, points.P2B);
  // Starts the second search from a fresh set, so no point pair of the first image carries over.
  points = TAlignmentPoints{};
  FindAlignmentPoints(middle, third, false, -1.0f, points);
  WarpChannel(third, 1, target, 3, points.Count, points.P1A, points.P2A, points.P1B, points.P2B);
  // The middle image's plane stays as plane 2 (the copy above).
  CopyPlaneInto(middle, 1, target, 2);
  return true;
}

bool CombineLrgb(int lSlot, int resultSlot, bool scaled) {
  // L is read while the result is being overwritten, so the two must be different slots.
  if (!HasProperPlane(lSlot, 1) || lSlot == resultSlot)
    return false;
  for (int p = 1; p <= 3; ++p)
    if (!HasProperPlane(resultSlot, p))
      return false;
  FIT &r = SlotImage[static_cast<std::size_t>(resultSlot)];
  if (!r.IsColor)
    return false;
  const FIT &lImg = SlotImage[static_cast<std::size_t>(lSlot)];
  // Pixels are paired by plain index, so both images need the same width to match in position;
  // result pixels from n on are left as they are.
  const std::size_t n = std::min(r.Planes[1].size(), lImg.Planes[1].size());
  const int ySlot = FindFreeSlot();
  if (ySlot <= 0 || !ColorToGray(resultSlot, ySlot, false)) {
    if (ySlot > 0 && IsUsedSlot(ySlot))
      FreeSlot(ySlot);
    return false;
  }
  float *yPlane = SlotImage[static_cast<std::size_t>(ySlot)].Planes[1].data();
  const float *l = lImg.Planes[1].data();
  float *rc[3] = {r.Planes[1].data(), r.Planes[2].data(), r.Planes[3].data()};
  const int height = r.Height, width = r.Width;
  // Pixels j of a band of rows, limited to n.
  const auto forPixels = [&](auto body) {
    ParallelRows(
        0, height,
        [&](int begin, int end) {
          const std::size_t first = static_cast<std::size_t>(begin) * static_cast<std::size_t>(width);
          const std::size_t last = std::min(n, static_cast<std::size_t>(end) * static_cast<std::size_t>(width));
          for (std::size_t j = first; j < last; ++j)
            body(j);
        },
        16);
  };
  // Sums over the pixels where both have signal, in band order.
  struct TSums {
    double S1 = 0, S2 = 0;
  };
  // Each band adds into its own TSums and the parts are merged afterwards, so take needs no
  // locking.
  const auto sums = [&](auto take) {
    return ParallelReduceRows(
        0, height, TSums{},
        [&](int begin, int end, TSums &s) {
          const std::size_t first = static_cast<std::size_t>(begin) * static_cast<std::size_t>(width);
          const std::size_t last = std::min(n, static_cast<std::size_t>(end) * static_cast<std::size_t>(width));
          for (std::size_t j = first; j < last; ++j)
            take(j, s);
        },
        [](TSums &total, const TSums &part) {
          total.S1 += part.S1;
          total.S2 += part.S2;
        },
        16);
  };

  if (scaled) {
    const double sigmaY = 2.0 * PlaneNoise(ySlot, 1);
    // The lowest of the three dark levels serves all channels, so subtracting it shifts them
    // equally and keeps their differences.
    double black = MaxFloatValue;
    for (int p = 1; p <= 3; ++p) {
      TQuantileLevels q;
      RegionQuantiles(resultSlot, p, 0, width - 1, 0, height - 1, 0.1f, 0.1f, q);
      black = std::min(black, q.LowLevel);
    }
    const double t = std::max(1.5 * sigmaY, 0.001);
    // Leaves the dark level at t rather than 0: with black 100 and sigmaY 4, t is 6 and 94 is
    // subtracted, so a value of 100 becomes 6 and fails the test for more than t.
    black -= t;
    const float b = static_cast<float>(black);
    forPixels([&](std::size_t j) {
      if (IsValid(yPlane[j]))
        yPlane[j] -= b;
      for (float *c : rc)
        if (IsValid(c[j]))
          c[j] -= b;
    });
    const double sigmaL = PlaneNoise(lSlot, 1);
    TQuantileLevels ql;
    RegionQuantiles(lSlot, 1, 0, lImg.Width - 1, 0, lImg.Height - 1, 0.1f, 0.1f, ql);
    // With a low level of 50 and sigmaL 2, bL is 52 and floor is 46.
    const double bL = ql.LowLevel + sigmaL, floor = bL - 3.0 * sigmaL;
    const TSums s = sums([&](std::size_t j, TSums &acc) {
      if (yPlane[j] > t && l[j] > bL) {
        acc.S1 += yPlane[j];
        acc.S2 += l[j] - bL;
      }
    });
    // k is the average L signal per unit of luminance, or 1 without usable pixels; the lower limit
    // keeps the later divisions by k away from zero.
    const double k = std::max(s.S1 != 0 ? s.S2 / s.S1 : 1.0, 1e-10);
    forPixels([&](std::size_t j) {
      const double y = yPlane[j];
      if (y > t && l[j] > bL) {
        double w = 1.1 * y / (y + sigmaY);
        const double ratio = (l[j] - bL) / (y * k);
        // The divisor is 1 where L matches the average ratio and grows where L is brighter, which
        // lowers saturation. With y 16 and sigmaY 4, w starts at 0.88; ratio 1 keeps it, ratio 3
        // divides by 1.889 and leaves about 0.47.
        w /= (0.3333333333333 * ratio) * (0.3333333333333 * ratio) + 0.8888888888888;
        const double f = (l[j] - bL) / y;
        for (float *c : rc) {
          // w moves the channel between grey (0) and its own colour (1). A channel equal to y
          // gives f * y + bL, which is exactly L.
          const double v = y + (c[j] - y) * w;
          double out = v > 0 ? f * v + bL : bL;
          if (out < floor)
            out = floor;
          c[j] = static_cast<float>(out);
        }
      } else {
        for (float *c : rc)
          c[j] = l[j];
      }
    });
  } else {
    const double t = std::max(0.5 * PlaneNoise(ySlot, 1), 0.003);
    const TSums s = sums([&](std::size_t j, TSums &acc) {
      if (yPlane[j] > t && l[j] > 0) {
        acc.S1 += yPlane[j];
        acc.S2 += l[j];
      }
    });
    // The factor 3 makes f / k one third at the average ratio, so w is 1 there; at twice the
    // average, 4/9 + 8/9 gives w 0.75.
    const double k = std::max(s.S1 != 0 ? 3.0 * s.S2 / s.S1 : 1.0, 1e-10);
    forPixels([&](std::size_t j) {
      const double y = yPlane[j];
      if (y > t && l[j] > 0) {
        const double f = l[j] / y;
        const double w = 1.0 / ((f / k) * (f / k) + 0.888888888);
        for (float *c : rc) {
          const double v = y + (c[j] - y) * w;
          c[j] = static_cast<float>(v > 0 ? f * v : 0.0);
        }
      } else {
        for (float *c : rc)
          c[j] = l[j];
      }
    });
  }
  // Freed only now because yPlane points into this slot throughout both branches.
  FreeSlot(ySlot);
  return true;
}

} // namespace quenlith
