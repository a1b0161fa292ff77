#pragma once
// Deconvolution and convolution of an image with a point-spread function (PSF) through the
// two-dimensional half spectrum.
//
// DeconvolveWithPsf divides the spectrum of the target's worked-on planes by the PSF's
// spectrum with a regularisation that grows with the noise level (noise > -0.1), or
// multiplies by it (noise <= -0.1: convolution). The PSF is any image slot: its centre is
// pixel ((w - 1) div 2, (h - 1) div 2); it is copied first (the PSF slot is never changed),
// its no-data pixels are filled and, with the option "PSF Bilder automatisch skalieren", the
// median of its border is subtracted. A PSF wider (taller) than the transform is cut
// symmetrically around its centre, a smaller one counts as 0 outside. The gain at the lowest
// frequencies is 1, so a centred delta PSF gives the image back either way.
//
// Slots: it needs three free ones (the PSF copy, the spectrum, the inverse) and checks for
// them before it changes anything; all three are freed before it returns. In place on the
// target's worked-on planes; the other planes and the target's size stay. No-data pixels of
// the target are filled by the transform (as FFT2DForward does).
//
// Threads: UI thread (it takes slots); the row and column passes run in bands on every core
// and give the same bits on any number of workers. AbortRequested is read between stages: an
// abort leaves the target unchanged and returns false.
#include <atomic>
#include <string>

namespace quenlith {

enum class DeconvolutionFailure {
  None,
  NoPsf,       // the PSF slot holds no image
  NoSlot,      // fewer than three free slots
  NotPossible, // an image below 4 x 4 pixels, or memory short
  Aborted
};

// The noise level at which the routine convolves instead.
inline constexpr double ConvolveNoise = -1.0;

// The first argument is not used (the source of the caller's copy). False, with the target
// unchanged, for the reasons of DeconvolutionFailure (written to why when given). The
// deconvolution shows the progress "Deconvolution" in the target's window.
bool DeconvolveWithPsf(int ignored, int targetSlot, int psfSlot, double noise, DeconvolutionFailure *why = nullptr);

// The "Bildrauschen:" slider (1..190, 88 = 1.00) as a noise level, and its label text (three
// decimals below 0.1, else two).
inline constexpr int NoisePositionMin = 1;
inline constexpr int NoisePositionMax = 190;
inline constexpr int NoisePositionDefault = 88;
double NoiseFromPosition(int position);
std::string NoiseLabelText(int position);

// Softens a deconvolution: result := source + d ((1 - e) + |d| e / h) for every valid source
// pixel of the worked-on planes of result, d the difference pixel (result - source, kept in
// differenceSlot; a no-data difference leaves the pixel), e = strength / 30 and h half the
// source's value range (at least 1). Strength 0 gives the deconvolved image back. Pending
// events are processed between groups of rows; when restart is set meanwhile the blend stops
// and returns false, as it does when the three slots differ in size or one disappears.
inline constexpr int BlendStrengthMax = 30;
bool BlendDeconvolutionResult(int sourceSlot, int resultSlot, int differenceSlot, int strength,
                              const std::atomic<bool> *restart = nullptr);

} // namespace quenlith
