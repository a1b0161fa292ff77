#pragma once
// Automatic removal of periodic interference (stripes, raster, moire): narrow peaks that
// stand out of the local level of a spectrum are lowered to that level, without settings.
//
// AutoInterferenceFilter1D works along rows with the radix-2 line transform: a bin is judged
// in the mean row spectrum of a plane and then lowered in every row, always relative to the
// row's own running level. The lowest twelfth of the bins stays. While memory allows (a
// quarter of what is available), the row spectra of the judging pass are kept for the
// lowering pass: two to four times the plane's size.
//
// AutoInterferenceFilter2D works on the two-dimensional half spectrum: a coefficient is
// judged against the mean and spread of its ring of equal radial frequency and lowered to
// the mean amplitude found further out along its direction. Frequencies within radius 0.2
// (and beyond 1.35) stay.
//
// Both run on the UI thread (they fill slots); their row loops run in bands on every core
// and give the same bits on any number of workers.
namespace quenlith {

// Filters every plane of srcSlot into dstSlot (same size and plane count; it may be the
// source). Images narrower than 9 pixels have too few bins to judge and are copied
// unchanged. False for an unused source or a destination of another size.
bool AutoInterferenceFilter1D(int srcSlot, int dstSlot);

// A new slot with the filtered image, or -1 (no free slot, a spectrum of 7 pixels or less in
// either direction, memory short). sigma, the spread factor of the threshold, is held to
// 0.2..15.9. Only the worked-on planes are filtered; the others are copied from the source,
// which is never changed.
int AutoInterferenceFilter2D(int srcSlot, double sigma);

// Limits of the 2-D filter's sigma.
inline constexpr double MinInterferenceSigma = 0.2;
inline constexpr double MaxInterferenceSigma = 15.9;

} // namespace quenlith
