/*
 * Runs image operations through the Fourier domain: conversions between image and spectrum, a blur
 * whose width follows the latitude of a row, and a blend of two images by mean amplitude and
 * phase. The conversions work on slots and return the number of a new one, or -1 on failure,
 * leaving the source samples alone. Spectra for display hold amplitude and phase, while the
 * inverse transform needs real and imaginary parts, so a copy is converted before going back. The
 * blur and the blend write into a slot the caller supplies and report success as a bool.
 */
#include "frequency/SpectrumCommands.h"

#include "core/DisplaySettings.h"
#include "core/Geometry.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "frequency/FFT.h"
#include "processing/Borders.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace quenlith {

namespace {

// The range is tested before the slot is looked up, so any integer may be passed.
bool IsImageSlot(int slot) {
  return slot >= 1 && slot <= SlotLimit && IsUsedSlot(slot);
}

// A copy of slot in a free slot; -1 when none is free or the copy fails.
int CopyToFreeSlot(int slot) {
  const int c = FindFreeSlot();
  if (c < 1)
    return -1;
  if (!CopySlot(slot, c)) {
    // A failed copy may have left the slot occupied, so it is given back before reporting failure.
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
  // Converted in place before the histogram, so that histogram and levels describe amplitudes and
  // phases.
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
  // Zero means that no size before padding was recorded, so the full spectrum size is used.
  // Otherwise the stored size is limited to the spectrum: 700 recorded for a width of 512 becomes
  // 512.
  if (b.PrePadWidth == 0 || b.PrePadHeight == 0) {
    b.PrePadWidth = b.Width;
    b.PrePadHeight = b.Height;
  } else {
    b.PrePadWidth = std::min(b.PrePadWidth, b.Width);
    b.PrePadHeight = std::min(b.PrePadHeight, b.Height);
  }
  // The complex copy is transformed plane by plane into the image, so the memory of the
  // spectrum, its copy and the image is never held at once.
  const int c = CopyToFreeSlot(spectrumSlot);
  if (c < 1)
    return -1;
  // Working on the copy leaves the displayed spectrum in amplitude and phase form.
  AmplitudePhaseToComplex(c);
  const int r = FFT2DInverseConsuming(c, 0, 0);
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
  // The destination may have more planes than the source but not fewer, and its size must match,
  // as rows are written straight into it.
  if (w < 1 || h < 1 || dst.Width != w || dst.Height != h || dst.PlaneCount < src.PlaneCount)
    return false;
  constexpr double E = 2.718281828459;
  for (int p = 1; p <= src.PlaneCount && p <= 3; ++p)
    ParallelRows(
        0, h,
        [&](int first, int end) {
          // The tables hold the line being worked on, so each thread uses its own set.
          TRadix2Tables &t = ThreadRadix2Tables(w);
          const int len = t.Length;
          for (int y = first; y < end; ++y) {
            if (!LineSpectrumRadix2(t, srcSlot, p, TLineDirection::Row, 1e18f, w - 1, 0, y))
              continue;
            // the relative length of the row's latitude circle; one row is the equator
            const double c = h > 1 ? std::max(std::cos(std::asin(2.0 * y / (h - 1) - 1.0)), 1e-6) : 1.0;
            // Coefficient 0 is left out, so the mean of the row survives the blur.
            for (int j = 1; j <= len / 2; ++j) {
              // A shorter latitude circle blurs more strongly. With len = 1024 and c = 1, j = 256
              // gives q = 1 and a gain of 0.37; at c = 0.5 that gain is already reached at j =
              // 128. At the poles the lower bound on c makes q huge, leaving just the mean.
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

bool FFTMorph(int resultSlot, int secondSlot) {
  if (!IsImageSlot(resultSlot) || !IsImageSlot(secondSlot) || resultSlot == secondSlot)
    return false;
  const FIT &second = SlotImage[static_cast<std::size_t>(secondSlot)];
  const int w2 = second.Width, h2 = second.Height;
  {
    const FIT &r = SlotImage[static_cast<std::size_t>(resultSlot)];
    // From here on the result image itself is changed, so a later false does not mean it is
    // untouched.
    if (!AddBorder(resultSlot, 0, h2 - r.Height, 0, w2 - r.Width, NoData))
      return false;
  }
  const FIT &r = SlotImage[static_cast<std::size_t>(resultSlot)];
  // Padding covers the smaller dimensions and cropping the larger ones, so both images enter the
  // transform with equal size.
  if ((r.Width > w2 || r.Height > h2) && !CropToSlot(resultSlot, resultSlot, 0, 0, w2 - 1, h2 - 1))
    return false;
  const int a = FFT2DForward(secondSlot, 2, FFTOuterMargin);
  if (a <= 0)
    return false;
  const int g = FFT2DForward(resultSlot, 2, FFTOuterMargin);
  if (g <= 0) {
    ReleaseSlot(a);
    return false;
  }
  const FIT &specA = SlotImage[static_cast<std::size_t>(a)];
  FIT &specG = SlotImage[static_cast<std::size_t>(g)];
  // The samples are combined index by index, so differing layouts skip the blend and lead to a
  // false return after the cleanup.
  const bool sameLayout = specA.Width == specG.Width && specA.Height == specG.Height && specA.PlaneCount >= 1;
  if (sameLayout) {
    const int u = specG.Width / 2;
    for (int p = 1; p <= specG.PlaneCount && p <= 3; ++p) {
      // If the second image has fewer planes, its last one serves for the rest, so a grey image
      // can be blended into a colour one.
      const Plane &pa = specA.Planes[static_cast<std::size_t>(std::min(p, specA.PlaneCount))];
      Plane &pg = specG.Planes[static_cast<std::size_t>(p)];
      ParallelRows(0, specG.Height, [&](int first, int end) {
        for (int y = first; y < end; ++y) {
          const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(specG.Width);
          for (int x = 0; x < u; ++x) {
            const std::size_t re = row + static_cast<std::size_t>(x), im = re + static_cast<std::size_t>(u);
            const double ampG = std::sqrt(static_cast<double>(pg[re]) * pg[re] + static_cast<double>(pg[im]) * pg[im]);
            const double ampA = std::sqrt(static_cast<double>(pa[re]) * pa[re] + static_cast<double>(pa[im]) * pa[im]);
            double phG = std::atan2(static_cast<double>(pg[im]), static_cast<double>(pg[re]));
            double phA = std::atan2(static_cast<double>(pa[im]), static_cast<double>(pa[re]));
            // The smaller phase is lifted by a full turn so that the mean lies on the shorter arc.
            // Phases -3.0 and 3.0 become 3.28 and 3.0 with mean 3.14; the plain mean 0 would point
            // the opposite way.
            if (std::abs(phG - phA) > std::numbers::pi) {
              if (phG < phA)
                phG += 2.0 * std::numbers::pi;
              else
                phA += 2.0 * std::numbers::pi;
            }
            const double amp = 0.5 * (ampG + ampA), phase = 0.5 * (phG + phA);
            pg[re] = static_cast<float>(amp * std::cos(phase));
            pg[im] = static_cast<float>(amp * std::sin(phase));
          }
        }
      });
    }
  }
  ReleaseSlot(a);
  const int done = sameLayout ? FFT2DInverseConsuming(g, resultSlot, FFTOuterMargin) : -1;
  // The slot can still be occupied when the inverse was skipped or failed, so it is released here
  // if needed.
  if (IsUsedSlot(g))
    ReleaseSlot(g);
  return done == resultSlot;
}

} // namespace quenlith
