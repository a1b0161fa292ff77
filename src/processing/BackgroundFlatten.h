#pragma once
// Background flattening by a separable sliding quantile: every worked-on plane of the
// target gets the source minus its smooth background plus the sky level (the 35 % level of
// the background), or only the background estimate. A rectangle inside the image is
// blended into its untouched surroundings so that no seam shows at its edges.
//
// The window of a pixel is 2R + 1 wide (R clamped to 1..167), sampled every s-th pixel so
// that a whole image costs about 13 samples per pixel at any radius. NoData pixels are not
// sampled; a window without a sample leaves NoData in the estimate, and the flattened
// result keeps the source value there. Both passes run in row bands on every core; the
// result does not depend on the number of workers. AbortRequested ends the passes between
// bands (the planes done stay flattened, no final smoothing).
#include "core/Slots.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quenlith {

inline constexpr int FlattenRadiusMin = 1;
inline constexpr int FlattenRadiusMax = 167; // 1.5 R + 3, the widened window, stays within 254
inline constexpr int FlattenCommandRadiusMax = 200;
inline constexpr float FlattenFraction = 0.25f;       // the variable command and the batch step
inline constexpr float FlattenDialogFraction = 0.35f; // the mask dialog and unsharp masking

struct TFlattenParams {
  int Radius = 10;             // clamped to 1..167; the weights use it as given
  TImageRect Rect;             // inclusive bounds, clamped to the image
  bool MaskMode = false;       // skip masked pixels, widen the window of bright ones; estimate only
  bool BackgroundOnly = false; // the smoothed estimate inside the rectangle, NoData outside
  bool HideProgress = false;
  std::string Caption;   // progress text
  int ProgressSlot = -1; // the window that shows the progress (none below 1)
  float Fraction = FlattenFraction;
  // Mask mode: one byte per image pixel, a pixel is left out when its byte is not 0.
  const std::vector<std::uint8_t> *Mask = nullptr;
};

// Source and target must have the same size (they may be the same slot). False, changing
// nothing, when they do not fit or the mask is missing or of the wrong size in mask mode;
// false after a stop (the target then holds what was written so far).
bool FlattenBackground(int srcSlot, int dstSlot, const TFlattenParams &params);

// ---- Pieces (tests) ----

// The four-pixel path (sorting networks over lanes, used with UseSSE2); tests switch it off
// to compare it with the one-pixel path, which gives the same bits.
extern bool FlattenLanes;

// Offsets J0..Q of the window of half-width p at position x of a line of length n: nearly
// symmetric at the line's ends.
void FlattenWindow(int x, int n, int p, int &j0, int &q);
// The sample step for radius r and a rectangle of (right - left) x (bottom - top) on a
// width x height image.
int FlattenSampleStep(int r, int regionWidth, int regionHeight, int width, int height);
// Quantile of count values (sorted or selected in place) with the interpolation of Quantile.
float SmallQuantile(float *values, int count, float fraction);

// Blends the flattened rectangle of dst into the surroundings (dst equals src outside it)
// for one plane of width x height values.
void BlendIntoSurroundings(const float *src, float *dst, int width, int height, const TImageRect &rect);

// ---- The command "Hintergrund ebnen &variabel" ----

// The radius of the variable command: an integer text (else 0) clamped to 1..200.
int ParseFlattenRadius(const std::string &text);
// The last radius entered (start value 10).
extern int LastFlattenRadius;

// Copies the active image into a new slot, shows it, and flattens it inside the source
// window's first mark at fraction 0.25; busyLock (may be empty) is called with true before
// and false after the computation. Returns the result slot, -1 when nothing was made.
// SourceSlot and ResultSlot are -1 afterwards.
int FlattenSelection(int radius, const std::string &caption, void (*busyLock)(bool on));

} // namespace quenlith
