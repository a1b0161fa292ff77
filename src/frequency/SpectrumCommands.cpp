#include "frequency/SpectrumCommands.h"

#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/Slots.h"
#include "frequency/FFT.h"

#include <algorithm>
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

} // namespace quenlith
