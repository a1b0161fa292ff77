#pragma once
// Highlight recovery of a one-plane Bayer mosaic before demosaicing.
//
// RecoverHighlights finds, for each of the three colours (green, A on the even rows, B on
// the odd rows), the clipping level from a 20002-bin histogram of that colour, marks every
// pixel above its colour's level as clipped, and rebuilds clipped pixels in place from
// unclipped neighbours of the other colours and the local colour differences (colour -
// green) measured around them. Rebuild passes repeat as simultaneous updates while a pass
// rebuilds something and leaves something; what is left is filled from the brightest of
// four same-colour neighbours, forward and (when still needed) backward.
//
// The slot's MaxValue and MinValue must be current (both callers recompute them first); a
// value beyond MaxValue falls into the last bin. Pixels that are not valid (no data, NaN)
// are neither rebuilt nor used. The outer three rings of pixels are never rebuilt from
// colour differences: the third one (two pixels in from the edge) only takes the maximum
// fill, the outer two never change. A colour image, a slot without an image, a mosaic in
// which some colour has no level bin, and a colour without a saturation plateau (its level
// becomes MaxValue + 1) leave the pixels of that image or colour as they are. No message,
// no progress, on the calling thread's pool; the result is the same bits on any number of
// workers and on the SSE2 and the plain path. The cost follows the clipped area: two
// passes over the plane (row maxima, then the top half of each colour's histogram), and
// then only the rows around clipped pixels.
#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quenlith {

// Bins 0 .. 20001 per colour; a value v falls into round((v - MinValue) * 20000 /
// (MaxValue - MinValue)), clamped to the last bin.
inline constexpr int HighlightBins = 20002;

// Colours of a Bayer mosaic of green phase g: (x, y) is green when x + y + g is even, else
// colour A on an even row, colour B on an odd one.
enum THighlightColour : int { HighlightGreen = 0, HighlightColourA = 1, HighlightColourB = 2 };

// The clipping bin of each colour (-1 when the scan found none) and whether the colour has
// a saturation plateau (the bin lies within 95 % of its brightest occupied bin).
struct TClipBins {
  std::array<int, 3> Bin{-1, -1, -1};
  std::array<bool, 3> Valid{true, true, true};
  bool Complete() const { return Bin[0] >= 0 && Bin[1] >= 0 && Bin[2] >= 0; }
};

// The scan for the clipping bins: histograms holds 3 x HighlightBins counts (green, A, B);
// pixels is width x height of the mosaic (a colour's level is set once more than pixels /
// 200 (green) or pixels / 400 (A, B) counts below its peak have been seen, when a bin falls
// 5 (green) or 3 (A, B) counts below the peak, or below 95 % of the brightest bin).
TClipBins FindClipBins(const std::vector<std::uint32_t> &histograms, std::int64_t pixels);

// Bin of a value: round((v - Min) * Scale), clamped to 0 .. HighlightBins - 1 (a value beyond
// MaxValue, +inf included, falls into the last bin).
struct THighlightBinScale {
  double Min = 0;
  double Scale = 1; // bins per unit: 20000 / (MaxValue - MinValue), 1 when that is not positive
  int Bin(float v) const {
    double b = (static_cast<double>(v) - Min) * Scale;
    if (!(b < HighlightBins - 1))
      b = HighlightBins - 1;
    if (!(b > 0))
      b = 0;
    return static_cast<int>(std::nearbyint(b));
  }
};

// Row kernels of the histogram pass; the SSE2 twins give the same results.
// The largest value at the even and at the odd x of a row of w values (NaN skipped, -inf
// when there is none).
void RowParityMaxPlain(const float *row, int w, float &even, float &odd);
void RowParityMaxSse(const float *row, int w, float &even, float &odd);
// Counts the cells of the row pair row0 (even y), row1 whose top-left pixel is x = g, g + 2,
// ... while x < w - 1: row0[x] and row1[x + 1] into hist[0] (green), row0[x + 1] into hist[1]
// (A), row1[x] into hist[2] (B), each value only when above threshold[colour].
void CountCellsPlain(const float *row0, const float *row1, int w, int g, const float threshold[3],
                     const THighlightBinScale &scale, std::uint32_t *const hist[3]);
void CountCellsSse(const float *row0, const float *row1, int w, int g, const float threshold[3],
                   const THighlightBinScale &scale, std::uint32_t *const hist[3]);

// Rebuilds the clipped highlights of slot's mosaic in place. greenPhase 0 or 1 is used as
// given; a negative one is measured (DetectGreenPhaseForced). Returns true when a pixel
// changed (callers that need no answer ignore it). Running out of memory before the first
// change leaves the image as it was; later it keeps what was rebuilt so far.
bool RecoverHighlights(int slot, int greenPhase);

// Installs the recovery as the camera-RAW loader's "Highlight" step: RecoverHighlights,
// then, when it changed the mosaic, the extremes, histogram and automatic levels of the
// loaded image again, so that they include the rebuilt values. The program and the tests
// call it at start-up.
void InstallHighlightRecovery();

} // namespace quenlith
