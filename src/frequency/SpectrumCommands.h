#pragma once
// The spectrum as an image: an image turned into its 2-D half spectrum in amplitude/phase
// form (shown on a square-root axis), such a spectrum turned back into an image, and the
// conversions between the amplitude/phase and real/imaginary forms. Each returns a new
// slot and leaves its source's pixels alone; -1 when no slot is free, the source is
// unused or the transform cannot be had, with nothing left half made. UI thread only.
namespace quenlith {

// The spectrum of every plane (no inner blend, no outer margin, so the way back returns the
// image's own size), in amplitude/phase form, with the square-root display axis, a fresh
// histogram and automatic levels.
int ImageToSpectrum(int slot);

// The image of a spectrum in amplitude/phase form. The spectrum's pre-FFT size is fixed up
// first: a spectrum that never had one (0) is taken as that of an image of its own size,
// and a size larger than the spectrum is lowered to it. Only the worked-on planes are
// transformed. Fresh histogram and automatic levels.
int SpectrumToImage(int spectrumSlot);

// A copy of a spectrum slot converted to real/imaginary form (toComplex) or to
// amplitude/phase form, its histogram recounted within the current range.
int ConvertSpectrumForm(int slot, bool toComplex);

// Blurs a map of a sphere whose rows are latitudes from pole to pole: every row of every
// plane of srcSlot is low-passed along its length with a Gaussian whose width grows as the
// latitude circle shrinks (the poles most, the equator least), into dstSlot (same size and
// plane count). An image of one row counts as the equator. False for unusable slots.
bool SphereBlurFFT(int srcSlot, int dstSlot);

// The average of two images in amplitude and phase. resultSlot holds a copy of the first
// image: it is brought to the second image's size (rows and columns added at the bottom and
// right as no-data, or cut off), both are transformed with the tapered enlargement, every
// coefficient gets the mean amplitude and the mean of the two phases on the shorter arc
// between them, and resultSlot receives the image of that. A grey second image serves
// every plane of a colour first. False when a spectrum cannot be had (no free slot): both
// spectra are freed again and the second image is never changed.
bool FFTMorph(int resultSlot, int secondSlot);

} // namespace quenlith
