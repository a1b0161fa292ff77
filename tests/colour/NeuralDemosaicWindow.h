#pragma once
// The window the neural demosaicing and its training read, written out as the 7 x 7 grid of
// input numbers (rows -3..+3 from top, columns -3..+3 from left; -1 where no input is read),
// so the tests check the engine's table against the picture and not against itself.

#include <array>

namespace quenlith::test {

struct WindowOffset {
  int dx, dy;
};

inline constexpr int DemosaicWindowGrid[7][7] = {
    {-1, 21, -1, 22, -1, 23, -1}, //
    {26, 24, 9, 10, 11, 25, 27},  //
    {-1, 12, 1, 2, 3, 13, -1},    //
    {28, 14, 4, 0, 5, 15, 29},    //
    {-1, 16, 6, 7, 8, 17, -1},    //
    {30, 32, 18, 19, 20, 33, 31}, //
    {-1, 34, -1, 35, -1, 36, -1}, //
};

// Input k reads the pixel at (x + dx, y + dy) of the site (x, y).
inline std::array<WindowOffset, 37> DemosaicWindow() {
  std::array<WindowOffset, 37> out{};
  for (int row = 0; row < 7; ++row)
    for (int col = 0; col < 7; ++col)
      if (const int k = DemosaicWindowGrid[row][col]; k >= 0)
        out[static_cast<std::size_t>(k)] = {col - 3, row - 3};
  return out;
}

} // namespace quenlith::test
