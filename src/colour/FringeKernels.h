#pragma once
// Row kernels of the colour-fringe removal (ColourCommands), a plain and an SSE twin giving
// the same bits: both take the median of the 25 differences of a whole valid 5 x 5 block by
// the same network of minimum/maximum exchanges and hand every other pixel to one general
// routine.
#include <cstddef>

namespace quenlith {

struct TFringeRow {
  const float *S = nullptr; // source plane (red or blue), stride W
  const float *G = nullptr; // the result's green, stride W
  float *Out = nullptr;     // the result plane's row Y
  std::ptrdiff_t W = 0;
  int X0 = 0, X1 = 0, Y0 = 0, Y1 = 0; // the rectangle, inclusive, inside the image
  int Y = 0;
  int Limit = 5;
};

// Columns [from, to) of the row; from >= X0, to <= X1 + 1. The vector kernel the caller
// chooses, FringeRowSse, goes on to the AVX2 twin where UseAVX2 allows and the plain paths
// are not forced: the median network is most of the work, and eight lanes halve it.
void FringeRowPlain(const TFringeRow &r, int from, int to);
void FringeRowSse(const TFringeRow &r, int from, int to);
void FringeRowSseOnly(const TFringeRow &r, int from, int to);
void FringeRowAvx2(const TFringeRow &r, int from, int to);
// One pixel by the general rule (any block, any number of valid pairs).
void FringePixel(const TFringeRow &r, int x);

// The exchanges (i, j) whose element 12 is the median of 25 values (a pruned Batcher
// odd-even merge sort): after them, v[12] is the 13th smallest.
inline constexpr unsigned char MedianNet25[][2] = {
    {0, 1},   {2, 3},   {0, 2},   {1, 3},   {1, 2},   {4, 5},   {6, 7},   {4, 6},   {5, 7},   {5, 6},   {0, 4},
    {2, 6},   {2, 4},   {1, 5},   {3, 7},   {3, 5},   {1, 2},   {3, 4},   {5, 6},   {8, 9},   {10, 11}, {8, 10},
    {9, 11},  {9, 10},  {12, 13}, {14, 15}, {12, 14}, {13, 15}, {13, 14}, {8, 12},  {10, 14}, {10, 12}, {9, 13},
    {11, 15}, {11, 13}, {9, 10},  {11, 12}, {13, 14}, {0, 8},   {4, 12},  {4, 8},   {2, 10},  {6, 14},  {6, 10},
    {2, 4},   {6, 8},   {10, 12}, {1, 9},   {5, 13},  {5, 9},   {3, 11},  {7, 15},  {7, 11},  {3, 5},   {7, 9},
    {11, 13}, {1, 2},   {3, 4},   {5, 6},   {7, 8},   {9, 10},  {11, 12}, {13, 14}, {16, 17}, {18, 19}, {16, 18},
    {17, 19}, {17, 18}, {20, 21}, {22, 23}, {20, 22}, {21, 23}, {21, 22}, {16, 20}, {18, 22}, {18, 20}, {17, 21},
    {19, 23}, {19, 21}, {17, 18}, {19, 20}, {21, 22}, {16, 24}, {20, 24}, {18, 20}, {22, 24}, {19, 21}, {17, 18},
    {19, 20}, {21, 22}, {23, 24}, {0, 16},  {8, 24},  {8, 16},  {4, 20},  {12, 20}, {12, 16}, {2, 18},  {10, 18},
    {6, 22},  {6, 10},  {10, 12}, {1, 17},  {9, 17},  {5, 21},  {13, 21}, {13, 17}, {3, 19},  {11, 19}, {7, 23},
    {7, 11},  {11, 13}, {11, 12}};

} // namespace quenlith
