#pragma once
// The colour pattern of a raw mosaic as the demosaic settings define it, the Bayer test,
// and the checkerboard gap filling that completes the green plane of a Bayer raw.
#include <array>
#include <cstdint>

namespace quenlith {

// Colour codes of the pattern cells: 0 red, 1 green, 2 blue, 3 cyan, 4 magenta, 5 yellow.
inline constexpr int ColourCodeCount = 6;
// Per code whether it contains red, green and blue.
inline constexpr std::uint8_t ColourCodeTable[ColourCodeCount][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1},
                                                                     {0, 1, 1}, {1, 0, 1}, {1, 1, 0}};
inline constexpr int GreenCode = 1;

// MosaicPattern[row][column]: the code of pattern pixel (column, row), -1 when unset. Rows 2
// and 3 are used by four-row patterns only. The last pattern stored by the demosaic
// settings, kept for the run.
extern std::array<std::array<std::int32_t, 2>, 4> MosaicPattern;
// 1 for a two-row pattern, 3 for a four-row pattern: image pixel (x, y) has the code
// MosaicPattern[y & RowMode][x & 1].
extern int RowMode;

// The code of image pixel (x, y) under the current pattern (any integer x, y).
int MosaicCodeAt(int x, int y);

// True for RGGB, GRBG, GBRG and BGGR: two greens on one diagonal, red and blue on the
// other; always false for a four-row pattern.
bool MosaicIsBayer(int rowMode);
// The same test on the codes of pixels (0,0), (1,0), (0,1), (1,1).
bool IsBayerQuad(int c00, int c10, int c01, int c11);

// Fills every second pixel of a plane in a checkerboard: in row y the pixels x = p(y),
// p(y) + 2, ... with p(0) = startPhase and p alternating from row to row. A gap becomes the
// mean of its valid direct neighbours (the first and last rows by their own rules); gaps
// never read gaps. No neighbour valid gives NoData. Nothing happens below 2 rows or with a
// width or stride that cannot hold a row.
void InterpolateCheckerboardGaps(float *plane, int width, int height, int rowStride, int startPhase);

} // namespace quenlith
