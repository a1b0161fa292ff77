#pragma once
// The engine of the image window's pop-up commands: what a right click on a pixel or a
// selection does to the image. Reference values come from the clicked pixel or from the
// mean of the valid pixels of the 15 x 15 square around it (clipped to the image; 0 when
// none is valid); a grey image gives its one value for all three planes.
//
// Every command that changes pixels leaves no-data pixels (-1e11) alone unless making or
// filling them is its purpose. Commands that write a copy of the image take it with
// DuplicateActiveImage and do nothing when no copy could be made (no free slot): they
// return false with every image as it was and SourceSlot/ResultSlot at -1. A copy is
// shown in its own window; SourceSlot and ResultSlot are -1 again at the end.
#include <array>
#include <string>

namespace quenlith {

using TPlaneValues = std::array<float, 3>;

// Half the side of the neighbourhood square (15 x 15).
inline constexpr int NeighbourhoodHalf = 7;
// Most passes of the mosaic-aware no-data fill.
inline constexpr int BayerFillPassLimit = 500;

// Value per plane of pixel (x, y); false outside the image or for an unused slot.
bool PixelValues(int slot, int x, int y, TPlaneValues &values);
// Mean per plane of the valid pixels of the 15 x 15 square centred on (x, y).
bool NeighbourhoodValues(int slot, int x, int y, TPlaneValues &values);

// A colour image in the YUV model becomes RGB first (the commands on colour work in RGB);
// true when it was converted.
bool ConvertColourCommandToRgb(int slot);

// Black point: every valid pixel of plane k gets -a_k added, and Black, White and the
// seven curve X values of all three display blocks move by -(0.3 a1 + 0.59 a2 + 0.11 a3)
// (grey: -a1), so that the picture looks as before. History closes its card. Whole image,
// undo frames dropped, histogram counted (range kept), display refreshed.
bool TakeBlackPoint(int slot, const TPlaneValues &a, const std::string &caption);
std::string BlackPointHistory(const std::string &caption, const TPlaneValues &a, bool colour);

// White balance: factors h/R, h/G, h/B with h = 0.3 R + 0.59 G + 0.11 B; a value of at
// most 1e-9 gives the factor 1.
std::array<double, 3> WhiteBalanceFactors(const TPlaneValues &rgb);
std::string WhiteBalanceHistory(const std::string &caption, const std::array<double, 3> &factors);
// The copy of the active image with each plane multiplied by its factor.
bool TakeWhitePoint(const TPlaneValues &rgb, const std::string &caption);

// Grey point: with lo, hi the display's black and white point (hi - lo at least 0.001),
// t_k = (v_k - lo) / (hi - lo) within 0.01..0.99, c = 0.3 t1 + 0.59 t2 + 0.11 t3 within
// 0.05..0.95, exponent e_k = ln c / ln t_k.
std::array<double, 3> GreyPointExponents(const TPlaneValues &rgb, float lo, float hi);
// In a copy of the active image every valid pixel p above lo of plane k becomes
// lo + (hi - lo) ((p - lo) / (hi - lo))^e_k.
bool TakeGreyPoint(const TPlaneValues &rgb, const std::string &caption);

// Every pixel equal to the value of (x, y) in every plane becomes no-data in every plane.
// False for a no-data pixel or one outside the image.
bool MakeValueTransparent(int slot, int x, int y);
// Every pixel whose plane 1 is no-data takes the values (grey: values[0]). History: caption.
bool TransparencyToValue(int slot, const TPlaneValues &values, const std::string &caption);

// The copy a command works on: DuplicateActiveImage, and the copy's slot; -1 with
// SourceSlot and ResultSlot cleared when no copy was made, so that nothing goes on with a
// result slot of an earlier command.
int DuplicateForCommand();
// The end of a command on a copy: SourceSlot and ResultSlot back to -1.
void EndCopyCommand();

// The no-data pixels of copySlot (a copy with its window shown) filled from their valid
// neighbours (InterpolateMissingPixels with progress), while the operation counts as
// running (a user's close of a window only asks to stop). Polls AbortRequested. Then the
// histogram, the history (caption) and the display, unless the slot was freed meanwhile.
bool FillNoDataFromNeighbours(int copySlot, const std::string &caption);
// Mosaic-aware fill of one plane (width x height, row-major): in passes (at most
// passLimit), each no-data pixel takes the median of the valid values at the offsets -2,
// 0, +2 in both directions as they stood before the pass; a pass after which a no-data
// pixel found no valid value is followed by another. Returns the passes made.
int BayerFillPlane(float *plane, int width, int height, int passLimit = BayerFillPassLimit);
// BayerFillPlane on every plane of a copy of the active grey image.
bool FillNoDataBayer(const std::string &caption);

// Every pixel of every plane inside the rectangle (inclusive, clipped to the image) gets
// value; an undo frame of the rectangle is saved first; the histogram is counted with a new
// range. False when the rectangle misses the image.
bool SetRegionToValue(int slot, int x0, int y0, int x1, int y1, float value);

} // namespace quenlith
