#include "frequency/SpectrumCommands.h"

#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "frequency/FFT.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quenlith {

namespace {

bool IsImageSlot(int slot) {
  return slot >= 1 && slot <= SlotLimit && IsUsedSlot(slot);
}

// A copy of slot in a free slot; -1 when none is free or the copy fails.
int CopyToFreeSlot(int slot) {
  const int c = FindFreeSlot();
  if (c < 1)
    return -1;
  if (!CopySlot(slot, c)) {
    if (IsUsedSlot(c))
      ReleaseSlot(c);
    return -1;
  }
  return c;
}

} // namespace

int ImageToSpectrum(int slot) {
  if (!IsImageSlot(slot))
    return -1;
  const int s = FFT2DForward(slot, 0, 0);
  if (s <= 0)
    return -1;
  ComplexToAmplitudePhase(s);
  DisplaySettings[static_cast<std::size_t>(s)].SqrtAxis = true;
  ComputeHistogram(s, true, true);
  AutoLevels(s, false);
  return s;
}

int SpectrumToImage(int spectrumSlot) {
  if (!IsImageSlot(spectrumSlot))
    return -1;
  FIT &b = SlotImage[static_cast<std::size_t>(spectrumSlot)];
  if (b.PrePadWidth == 0 || b.PrePadHeight == 0) {
    b.PrePadWidth = b.Width;
    b.PrePadHeight = b.Height;
  } else {
    b.PrePadWidth = std::min(b.PrePadWidth, b.Width);
    b.PrePadHeight = std::min(b.PrePadHeight, b.Height);
  }
  const int c = CopyToFreeSlot(spectrumSlot);
  if (c < 1)
    return -1;
  AmplitudePhaseToComplex(c);
  const int r = FFT2DInverse(c, 0, 0);
  ReleaseSlot(c);
  if (r <= 0)
    return -1;
  ComputeHistogram(r, true, true);
  AutoLevels(r, false);
  return r;
}

int ConvertSpectrumForm(int slot, bool toComplex) {
  if (!IsImageSlot(slot))
    return -1;
  const int r = CopyToFreeSlot(slot);
  if (r < 1)
    return -1;
  if (toComplex)
    AmplitudePhaseToComplex(r);
  else
    ComplexToAmplitudePhase(r);
  ComputeHistogram(r, false, true);
  return r;
}

bool SphereBlurFFT(int srcSlot, int dstSlot) {
  if (!IsImageSlot(srcSlot) || !IsImageSlot(dstSlot))
    return false;
  const FIT &src = SlotImage[static_cast<std::size_t>(srcSlot)];
  const FIT &dst = SlotImage[static_cast<std::size_t>(dstSlot)];
  const int w = src.Width, h = src.Height;
  if (w < 1 || h < 1 || dst.Width != w || dst.Height != h || dst.PlaneCount < src.PlaneCount)
    return false;
  constexpr double E = 2.718281828459;
  for (int p = 1; p <= src.PlaneCount && p <= 3; ++p)
    ParallelRows(
        0, h,
        [&](int first, int end) {
          TRadix2Tables t;
          PrepareRadix2Tables(t, w);
          const int len = t.Length;
          for (int y = first; y < end; ++y) {
            if (!LineSpectrumRadix2(t, srcSlot, p, TLineDirection::Row, 1e18f, w - 1, 0, y))
              continue;
            // the relative length of the row's latitude circle; one row is the equator
            const double c = h > 1 ? std::max(std::cos(std::asin(2.0 * y / (h - 1) - 1.0)), 1e-6) : 1.0;
            for (int j = 1; j <= len / 2; ++j) {
              const double q = 4.0 * j / (len * c);
              const double g = std::pow(E, -(q * q));
              t.Re[static_cast<std::size_t>(j)] *= g;
              t.Im[static_cast<std::size_t>(j)] *= g;
            }
            InverseLineRadix2(t, dstSlot, p, TLineDirection::Row, w - 1, 0, y, true);
          }
        },
        8);
  return true;
}

} // namespace quenlith
