/*
 * Sharpens or blurs an image by filtering its spectrum with that of a PSF image, and mixes a
 * sharpened result with its source. The main path copies and prepares the PSF, transforms the
 * target into a new slot, filters it plane by plane, transforms back and swaps the finished planes
 * into the target as the last step. The PSF's transform is split: rows are done once for the whole
 * PSF, columns while the filter runs. Work slots are collected in a guard object, and because
 * progress display can process events, slots are looked up again after it. Blending is a separate
 * call on three images of equal size.
 */
#include "frequency/Deconvolution.h"

#include "core/Interpolation.h"
#include "core/NumberText.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "frequency/FFT.h"
#include "processing/PixelMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace quenlith {

namespace {

FIT &Img(int slot) {
  return SlotImage[static_cast<std::size_t>(slot)];
}

// "PSF Bilder automatisch skalieren" of the settings dialog (Tag 22).
bool AutoScalePsf() {
  return OptionFlags[static_cast<std::size_t>(OptionIndexForTag(22))] != 0;
}

// Slots are numbered from 1; entry 0 of the table is not counted.
int FreeSlotCount() {
  int n = 0;
  for (int s = 1; s <= SlotLimit; ++s)
    n += SlotUsed[static_cast<std::size_t>(s)] ? 0 : 1;
  return n;
}

// Frees the slots a computation took, whatever way it ends.
struct TScratchSlots {
  std::vector<int> Slots;
  ~TScratchSlots() {
    // The number is tested again because the slot may have been freed in the meantime.
    for (int s : Slots)
      if (s > 0 && IsUsedSlot(s))
        FreeSlot(s);
  }
};

// The PSF copy cut or widened to width w (= N + 2) and at most m rows, as doubles: rows and
// columns outside the PSF are 0. cx and cy follow the cut.
struct TPsfRows {
  int Width = 0, Height = 0, Cx = 0, Cy = 0, Planes = 0;
  // Entry 0 stays empty, as planes count from 1. PsfRowSpectra later overwrites each row with
  // Width / 2 real parts followed by the imaginary parts.
  std::vector<std::vector<float>> Data; // per plane, Height x Width
};

TPsfRows CutPsf(const FIT &psf, int w, int m) {
  TPsfRows r;
  r.Width = w;
  r.Cx = (psf.Width - 1) / 2;
  r.Cy = (psf.Height - 1) / 2;
  int left = 0, top = 0;
  // Wider than the spectrum: cut symmetrically around the centre column. Taller than the
  // column transform: the same for rows, so the placement modulo m never writes a row over
  // another one.
  if (psf.Width > w) {
    // A PSF 300 wide with w = 258 loses 21 columns on the left, and its centre moves from column
    // 149 to 128.
    left = (psf.Width - w) / 2;
    r.Cx -= left;
  }
  r.Height = psf.Height;
  if (psf.Height > m) {
    top = (psf.Height - m) / 2;
    r.Cy -= top;
    r.Height = m;
  }
  // Limits the copy at both ends: a narrow PSF leaves zeros to its right, a wide one loses its
  // right edge.
  const int copyW = std::min(psf.Width - left, w);
  r.Planes = psf.PlaneCount;
  r.Data.resize(static_cast<std::size_t>(r.Planes) + 1);
  for (int p = 1; p <= r.Planes; ++p) {
    std::vector<float> &d = r.Data[static_cast<std::size_t>(p)];
    d.assign(static_cast<std::size_t>(r.Height) * static_cast<std::size_t>(w), 0.0f);
    const float *src = psf.Planes[static_cast<std::size_t>(p)].data();
    for (int y = 0; y < r.Height; ++y)
      std::memcpy(d.data() + static_cast<std::size_t>(y) * w,
                  src + static_cast<std::size_t>(y + top) * psf.Width + static_cast<std::size_t>(left),
                  sizeof(float) * static_cast<std::size_t>(copyW));
  }
  return r;
}

// Row spectra of the PSF in place (half-spectrum layout, times 1/n): the n values from the
// centre column on, wrapping at column n - 1, so the centre column is index 0.
void PsfRowSpectra(TPsfRows &psf, int n) {
  FftPlan plan;
  PlanMixedRadixFft(n, plan);
  const int u = n / 2 + 1;
  for (int p = 1; p <= psf.Planes; ++p) {
    float *data = psf.Data[static_cast<std::size_t>(p)].data();
    ParallelRows(0, psf.Height, [&](int y0, int y1) {
      // Allocated inside the band, so that workers running at the same time do not share buffers.
      std::vector<double> in(static_cast<std::size_t>(n)), re(static_cast<std::size_t>(n) + 1),
          im(static_cast<std::size_t>(n) + 1);
      for (int y = y0; y < y1; ++y) {
        float *row = data + static_cast<std::size_t>(y) * psf.Width;
        // With n = 256 and the centre in column 4, index 0 takes column 4 and index 255 takes
        // column 3, the left neighbour. Without this wrap the filtered image would come out
        // shifted by the centre's position. The samples are copied out first, because the spectrum
        // goes back into the same row.
        for (int j = 0; j < n; ++j)
          in[static_cast<std::size_t>(j)] = row[(psf.Cx + j) % n];
        MixedRadixFFTReal(plan, in.data(), re.data(), im.data());
        // The input is real, so the n / 2 + 1 lowest frequencies hold everything; the others are
        // their complex conjugates.
        for (int k = 0; k < u; ++k) {
          row[k] = static_cast<float>(re[static_cast<std::size_t>(k)] / n);
          row[u + k] = static_cast<float>(im[static_cast<std::size_t>(k)] / n);
        }
      }
    });
  }
}

// Columns handled together, so that the spectrum rows are read in short runs.
constexpr int ColumnBlock = 8;

// The vertical transform of the PSF's row spectra in complex column c: rows placed so that
// the centre row is position 0, each value divided by m. Only the PSF's positions of inRe and
// inIm are written; the callers keep the others at 0.
void PsfColumnSpectrum(const TPsfRows &psf, const float *rows, const FftPlan &plan, int m, int c, double *inRe,
                       double *inIm, double *outRe, double *outIm) {
  const int u = psf.Width / 2;
  for (int k = 0; k < psf.Height; ++k) {
    // With m = 256 and the centre in row 4, row 4 goes to position 0, row 3 to 255 and row 0 to
    // 252. CutPsf keeps the height at m or less, so no two rows share a position.
    const int pos = (m - psf.Cy + k) % m;
    const float *row = rows + static_cast<std::size_t>(k) * psf.Width;
    inRe[pos] = static_cast<double>(row[c]) / m;
    inIm[pos] = static_cast<double>(row[c + u]) / m;
  }
  MixedRadixFFT(plan, inRe, inIm, outRe, outIm);
}

// Applies the PSF's spectrum to one spectrum plane (width w = N + 2, height m).
void FilterPlane(float *spec, int w, int m, const TPsfRows &psf, const float *psfRows, bool deconvolve,
                 double lambda0) {
  FftPlan plan;
  PlanMixedRadixFft(m, plan);
  const int u = w / 2;
  const std::size_t sm = static_cast<std::size_t>(m);
  // Column 0 first: its lowest frequencies give the gain of every column.
  std::vector<double> inRe(sm, 0.0), inIm(sm, 0.0), pRe(sm), pIm(sm);
  PsfColumnSpectrum(psf, psfRows, plan, m, 0, inRe.data(), inIm.data(), pRe.data(), pIm.data());
  auto power = [&](int f) {
    return pRe[static_cast<std::size_t>(f)] * pRe[static_cast<std::size_t>(f)] +
           pIm[static_cast<std::size_t>(f)] * pIm[static_cast<std::size_t>(f)];
  };
  // The largest power among vertical frequencies -1, 0 and 1 serves as the PSF's strength at low
  // frequency. The remainder covers m = 1, and the floor keeps the divisions below from meeting
  // zero.
  const double q = std::max({power(m - 1), power(0), power(1 % m), 1e-15});
  const double lambda = lambda0 * q;
  // Makes the filter 1 where the PSF's power equals q. For q = 4 and lambda0 = 0.5, lambda is 2
  // and gain 3; a PSF value of 2 then gives 2 * 3 / (4 + 2) = 1. When convolving, the gain is 1 /
  // 2 and 2 * 1 / 2 = 1 as well.
  const double gain = deconvolve ? std::sqrt(q) * (lambda0 + 1.0) : 1.0 / std::sqrt(q);
  // Rounded up: 129 columns make 17 blocks, the last with a single column.
  const int blocks = (u + ColumnBlock - 1) / ColumnBlock;
  // Bands are split by column block, so workers write to different columns of the shared spectrum.
  ParallelRows(0, blocks, [&](int b0, int b1) {
    // re and im are cleared once and reused: each column writes the same PSF positions, and the
    // rest stay zero.
    std::vector<double> re(sm, 0.0), im(sm, 0.0), colRe(sm * ColumnBlock), colIm(sm * ColumnBlock);
    for (int b = b0; b < b1; ++b) {
      const int c0 = b * ColumnBlock, c1 = std::min(u, c0 + ColumnBlock);
      for (int c = c0; c < c1; ++c)
        PsfColumnSpectrum(psf, psfRows, plan, m, c, re.data(), im.data(), colRe.data() + (c - c0) * sm,
                          colIm.data() + (c - c0) * sm);
      for (int r = 0; r < m; ++r) {
        // The stored spectrum has frequency 0 in its middle row, the PSF's transform at index 0.
        // For m = 256, row 128 pairs with index 0 and row 0 with index 128.
        const std::size_t f = static_cast<std::size_t>((r + m / 2) % m);
        float *row = spec + static_cast<std::size_t>(r) * w;
        for (int c = c0; c < c1; ++c) {
          const double pr = colRe[(c - c0) * sm + f], pi = colIm[(c - c0) * sm + f];
          const double sr = row[c], si = row[c + u];
          if (deconvolve) {
            // Multiplies by the PSF's conjugate and divides by its power plus lambda. Where the
            // PSF has almost no power, lambda keeps the quotient from blowing up noise.
            const double g = gain / (pr * pr + pi * pi + lambda);
            row[c] = static_cast<float>((sr * pr + si * pi) * g);
            row[c + u] = static_cast<float>((si * pr - sr * pi) * g);
          } else {
            // Plain complex product, scaled by the gain.
            row[c] = static_cast<float>((sr * pr - si * pi) * gain);
            row[c + u] = static_cast<float>((sr * pi + si * pr) * gain);
          }
        }
      }
    }
  });
}

} // namespace

// The square gives finer steps at the low end: 7744 is 88 squared, so position 88 is 1.00,
// position 44 is 0.25 and position 190 about 4.66.
double NoiseFromPosition(int position) {
  return static_cast<double>(position) * position / 7744.0;
}

std::string NoiseLabelText(int position) {
  const double noise = NoiseFromPosition(position);
  // Position 27 gives 0.094 and position 28 gives 0.10.
  return FormatFixed(noise, noise < 0.1 ? 3 : 2);
}

bool DeconvolveWithPsf(int /*ignored*/, int targetSlot, int psfSlot, double noise, DeconvolutionFailure *why) {
  auto fail = [&](DeconvolutionFailure f) {
    if (why)
      *why = f;
    return false;
  };
  if (why)
    *why = DeconvolutionFailure::None;
  if (psfSlot < 1 || !IsUsedSlot(psfSlot) || Img(psfSlot).PlaneCount < 1 || Img(psfSlot).Width < 1 ||
      Img(psfSlot).Height < 1)
    return fail(DeconvolutionFailure::NoPsf);
  if (targetSlot < 1 || !IsUsedSlot(targetSlot) || Img(targetSlot).Width < 4 || Img(targetSlot).Height < 4)
    return fail(DeconvolutionFailure::NotPossible);
  // Tested before the first slot is taken, so a shortage is reported without starting the work.
  if (FreeSlotCount() < 3)
    return fail(DeconvolutionFailure::NoSlot);
  // The threshold lies between ConvolveNoise and the slider's values, which are above zero.
  const bool deconvolve = noise > -0.1;
  const BusyCursor cursor;
  const std::string caption = "Deconvolution";
  auto progress = [&](int percent) {
    if (deconvolve)
      ShowChannelProgress(targetSlot, targetSlot, 1, static_cast<float>(percent), false, false, true, true, caption);
  };
  struct HideProgress {
    int Slot;
    bool Shown;
    ~HideProgress() {
      if (Shown && IsUsedSlot(Slot))
        HideChannelProgress(Slot);
    }
  } hide{targetSlot, deconvolve};
  // Declared after hide and so destroyed before it: the work slots are gone when the progress is
  // taken down.
  TScratchSlots scratch;
  // The events processed with the progress may close images: every stage looks again.
  auto lost = [&] { return !IsUsedSlot(targetSlot) || !IsUsedSlot(psfSlot); };

  progress(0);
  if (lost())
    return fail(DeconvolutionFailure::NotPossible);
  const int psfCopy = FindFreeSlot();
  if (psfCopy < 1 || !CopySlot(psfSlot, psfCopy))
    return fail(DeconvolutionFailure::NoSlot);
  scratch.Slots.push_back(psfCopy);
  // Filled before the border median is taken, so that no-data pixels do not enter it.
  if (HasTransparentPixels(psfCopy))
    InterpolateMissingPixels(psfCopy, psfCopy, true, false);
  UpdateMinMax(psfCopy);
  RegionWholeImage(psfCopy);
  // A constant background under the PSF would act as a very wide blur of its own, so the border's
  // median is brought to 0. Planes 2 and 3 have a median of their own only in an RGB image.
  if (AutoScalePsf()) {
    const FIT &p = Img(psfCopy);
    const bool rgb = p.IsColor && p.ColorModel == 0 && p.PlaneCount >= 3;
    const double b1 = BorderQuantile(psfCopy, 1, 0.5f);
    const double b2 = rgb ? BorderQuantile(psfCopy, 2, 0.5f) : 0.0;
    const double b3 = rgb ? BorderQuantile(psfCopy, 3, 0.5f) : 0.0;
    AddValueInRect(psfCopy, static_cast<float>(-b1), static_cast<float>(-b2), static_cast<float>(-b3));
  }
  if (AbortRequested)
    return fail(DeconvolutionFailure::Aborted);

  progress(10);
  if (lost())
    return fail(DeconvolutionFailure::NotPossible);
  const int spectrum = FFT2DForward(targetSlot, 0, FFTOuterMargin);
  if (spectrum < 1)
    return fail(FreeSlotCount() < 2 ? DeconvolutionFailure::NoSlot : DeconvolutionFailure::NotPossible);
  scratch.Slots.push_back(spectrum);
  const int w = Img(spectrum).Width, m = Img(spectrum).Height, n = w - 2;
  TPsfRows psf = CutPsf(Img(psfCopy), w, m);
  const bool psfColour = Img(psfCopy).IsColor && psf.Planes >= 3;
  // The values now live in psf, so the slot can serve the inverse. Its number stays in scratch;
  // should the inverse take the same slot, it is listed twice and the used test stops the second
  // free.
  FreeSlot(psfCopy);
  PsfRowSpectra(psf, n);

  progress(40);
  if (lost() || !IsUsedSlot(spectrum))
    return fail(DeconvolutionFailure::NotPossible);
  for (int p = FirstWorkChannel(targetSlot); p <= Img(targetSlot).PlaneCount && p <= 3;
       NextWorkChannel(targetSlot, p)) {
    if (AbortRequested)
      return fail(DeconvolutionFailure::Aborted);
    double lambda0 = 0.0;
    if (deconvolve) {
      const double peak = std::max(SpectrumPeakPower(spectrum, p, false), 1e-30);
      // Ties the regularisation to the target: a corner power of 1e-8 of the peak gives 1e-4,
      // times noise 1.0 and 500 makes 0.05. The floors prevent a division by zero and a lambda0 of
      // zero.
      lambda0 = std::max(std::sqrt(SpectrumCornerPower(spectrum, p) / peak), 1e-30) * std::max(noise, 0.001) * 500.0;
    }
    // A PSF without three colour planes filters each plane of the target with its plane 1.
    const int psfPlane = psfColour ? p : 1;
    FilterPlane(Img(spectrum).Planes[static_cast<std::size_t>(p)].data(), w, m, psf,
                psf.Data[static_cast<std::size_t>(psfPlane)].data(), deconvolve, lambda0);
  }

  progress(65);
  if (AbortRequested)
    return fail(DeconvolutionFailure::Aborted);
  if (lost() || !IsUsedSlot(spectrum))
    return fail(DeconvolutionFailure::NotPossible);
  const int inverse = FFT2DInverse(spectrum, 0, FFTOuterMargin);
  if (inverse < 1)
    return fail(inverse == -1 ? DeconvolutionFailure::NotPossible : DeconvolutionFailure::NoSlot);
  scratch.Slots.push_back(inverse);
  const FIT &res = Img(inverse);
  // Up to here the target has not been written, so the failures above leave it as it was. Planes
  // of another size would no longer fit the target's stored width and height.
  if (res.Width != Img(targetSlot).Width || res.Height != Img(targetSlot).Height)
    return fail(DeconvolutionFailure::NotPossible);
  // The inverse is freed next: its planes are taken over, not copied.
  for (int p = FirstWorkChannel(targetSlot); p <= Img(targetSlot).PlaneCount && p <= 3; NextWorkChannel(targetSlot, p))
    Img(targetSlot).Planes[static_cast<std::size_t>(p)].swap(Img(inverse).Planes[static_cast<std::size_t>(p)]);
  UpdateMinMax(targetSlot);
  return true;
}

bool BlendDeconvolutionResult(int sourceSlot, int resultSlot, int differenceSlot, int strength,
                              const std::atomic<bool> *restart) {
  // Called again after events were processed, as those may close or replace an image.
  auto same = [&] {
    if (!IsUsedSlot(sourceSlot) || !IsUsedSlot(resultSlot) || !IsUsedSlot(differenceSlot) || sourceSlot < 1 ||
        resultSlot < 1 || differenceSlot < 1)
      return false;
    const FIT &s = Img(sourceSlot), &r = Img(resultSlot), &d = Img(differenceSlot);
    return s.Width == r.Width && s.Height == r.Height && d.Width == s.Width && d.Height == s.Height &&
           s.PlaneCount == r.PlaneCount && d.PlaneCount == r.PlaneCount;
  };
  if (!same())
    return false;
  const double e = std::clamp(strength, 0, BlendStrengthMax) / static_cast<double>(BlendStrengthMax);
  const double h = std::max((static_cast<double>(Img(sourceSlot).MaxValue) - Img(sourceSlot).MinValue) / 2.0, 1.0);
  // For strength 15 and a source range of 200, e = 0.5, h = 100 and f = 0.005. A difference of 100
  // gets the factor 0.5 + 0.5 = 1 and is kept in full, one of 20 gets 0.6 and adds 12. Small
  // differences are thus damped more than large ones, and those beyond h are strengthened.
  const double f = e / h;
  const int width = Img(resultSlot).Width, height = Img(resultSlot).Height;
  // About a quarter of a million pixels between two looks at the events.
  const int step = std::max(1, (1 << 18) / std::max(width, 1));
  for (int p = FirstWorkChannel(resultSlot); p <= Img(resultSlot).PlaneCount && p <= 3;
       NextWorkChannel(resultSlot, p)) {
    for (int y0 = 0; y0 < height; y0 += step) {
      // Fetched anew for each group, because event handling can move or replace the planes.
      const float *src = Img(sourceSlot).Planes[static_cast<std::size_t>(p)].data();
      const float *dif = Img(differenceSlot).Planes[static_cast<std::size_t>(p)].data();
      float *out = Img(resultSlot).Planes[static_cast<std::size_t>(p)].data();
      ParallelRows(y0, std::min(height, y0 + step), [&](int first, int end) {
        for (std::size_t i = static_cast<std::size_t>(first) * width, e2 = static_cast<std::size_t>(end) * width;
             i < e2; ++i) {
          const float s = src[i], d = dif[i];
          // The result is computed from source and difference, not from its own old value, so a
          // blend can be repeated over a partly written one.
          if (IsValid(s) && IsValid(d))
            out[i] = static_cast<float>(s + d * ((1.0 - e) + std::fabs(d) * f));
        }
      });
      ProcessPendingEvents();
      // Leaves the rows done so far blended and the minimum and maximum not refreshed; a following
      // complete run puts both right.
      if ((restart && restart->load()) || !same())
        return false;
    }
  }
  UpdateMinMax(resultSlot);
  return true;
}

} // namespace quenlith
