#pragma once
// Two-image and calibration-frame operations behind the combine commands: half-size binning
// that drops the brightest pixel of each 2 x 2 block, the combination of two exposures of
// one scene with different exposure times, the smooth bias image made from a master dark
// (whole, or per colour of a Bayer mosaic) and the normalisation of a Bayer master flat.
// UI thread; the whole-image loops run on the row pool.
#include <array>

namespace quenlith {

// dst := src at half width and height (the size ResizeImage gives for the factor 0.5). Each
// pixel comes from the 2 x 2 block at (2x, 2y), of which only the source pixels that exist
// take part: one or two valid values give their mean; three or four their mean without the
// largest; none keeps the box-averaged half-size value. False (dst unchanged) when src holds
// no proper planes or no slot is free for the resize.
bool Bin2x2WithoutMax(int srcSlot, int dstSlot);

// The terms the exposure combination found.
struct TExposureTerms {
  bool Swapped = false; // the second image (B) was the brighter one and took the lead
  double Gain = 1;      // 1..50
  double Offset = 0;
  std::array<int, 256> Counts{}; // calibration pixels per bin
};

// Merges two exposures of one scene, R (the first exposure resampled into B's geometry) and
// B, into R: each pixel is the mean of both, weighted against the top of the brighter
// exposure's range and against the bottom of the fainter one's, with the fainter scaled by
// the gain and offset measured on their common pixels. Planes: 3 when both are colour
// images, else 1. False (R unchanged) when a slot holds no proper planes.
bool CombineExposures(int rSlot, int bSlot, TExposureTerms *terms = nullptr);

// The bias image of a master dark into resultSlot (a copy of the dark): binned without
// maxima while its smaller side is above 500, outliers removed, non-local-means filtered
// (patch 2, search 6, strength 300 %, smooth gradients) and enlarged back bicubically.
// The number of binnings goes to binnings. False when a step had no room.
bool MakeBiasImage(int darkSlot, int resultSlot, int *binnings = nullptr);

// The same per colour of a one-plane Bayer dark: each colour's half-size plane (the two
// greens averaged) is binned while its smaller side is above 300, filtered, enlarged back
// and written into that colour's pixels of resultSlot (a copy of the dark). False for a
// colour image or when a step had no room.
bool MakeBayerBiasImage(int darkSlot, int resultSlot);

// resultSlot (a copy of the one-plane flat srcSlot) with its three mosaic colours scaled to
// the green mean (the mean of the colour means without greens); white balance 1. The class
// factors go to factors (green, even-row colour, odd-row colour). False for a colour image.
bool NormalizeBayerFlat(int srcSlot, int resultSlot, std::array<double, 3> *factors = nullptr);

} // namespace quenlith
