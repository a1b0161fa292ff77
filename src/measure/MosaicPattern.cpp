/*
 * Answers which colour a raw mosaic pixel has, tests whether the pattern is a Bayer one, and fills
 * the gaps of a checkerboard plane in place. The lookups share the globals MosaicPattern and
 * RowMode, while the gap filling depends on its arguments alone.
 */
#include "measure/MosaicPattern.h"

#include "core/NoData.h"

#include <cstddef>
#include <initializer_list>
#include <utility>

namespace quenlith {

// Starts with -1 in every cell, which matches no colour code, so an unset pattern fails the Bayer
// test.
std::array<std::array<std::int32_t, 2>, 4> MosaicPattern = [] {
  std::array<std::array<std::int32_t, 2>, 4> p{};
  for (auto &row : p)
    row = {-1, -1};
  return p;
}();
int RowMode = 1;

int MosaicCodeAt(int x, int y) {
  // Masking also works for negative coordinates: y = -1 gives row 3 of a four-row pattern and row
  // 1 otherwise.
  const int rowMask = RowMode == 3 ? 3 : 1;
  return MosaicPattern[static_cast<std::size_t>(y & rowMask)][static_cast<std::size_t>(x & 1)];
}

bool MosaicIsBayer(int rowMode) {
  return rowMode == 1 &&
         IsBayerQuad(MosaicPattern[0][0], MosaicPattern[0][1], MosaicPattern[1][0], MosaicPattern[1][1]);
}

// Swaps columns, then the off-diagonal pair, to bring each Bayer order to green, red, blue, green.
// BGGR, codes 2, 1, 1, 0, becomes 1, 2, 0, 1 and then 1, 0, 2, 1.
bool IsBayerQuad(int c00, int c10, int c01, int c11) {
  int a = c00, b = c10, c = c01, d = c11;
  if (a != GreenCode) {
    std::swap(a, b);
    std::swap(c, d);
  }
  if (b != 0)
    std::swap(b, c);
  return a == GreenCode && b == 0 && c == 2 && d == GreenCode;
}

namespace {

// Mean of the valid values among up to three; NoData when none is valid.
float MeanOfValid(std::initializer_list<float> values) {
  float sum = 0;
  int n = 0;
  for (float v : values)
    if (IsValid(v)) {
      sum += v;
      ++n;
    }
  return n > 0 ? sum / static_cast<float>(n) : NoData;
}

// The first or last row: `other` is the row below (first) or above (last).
void FillEdgeRow(float *row, const float *other, int width, int phase) {
  for (int x = phase; x < width; x += 2) {
    const float vertical = other[x];
    if (x == 0) {
      const float right = width > 1 ? row[1] : NoData;
      if (!IsValid(right))
        row[x] = vertical;
      else if (IsValid(vertical))
        row[x] = (right + vertical) / 2.0f;
      else
        row[x] = right;
    } else if (x < width - 1) {
      row[x] = MeanOfValid({row[x - 1], row[x + 1], vertical});
    } else {
      // If neither neighbour is valid, the vertical value is passed on and the gap stays without
      // data.
      const float left = row[x - 1];
      if (IsValid(left) && IsValid(vertical))
        row[x] = (left + vertical) / 2.0f;
      else if (IsValid(left))
        row[x] = left;
      else
        row[x] = vertical;
    }
  }
}

} // namespace

void InterpolateCheckerboardGaps(float *plane, int width, int height, int rowStride, int startPhase) {
  if (plane == nullptr || height < 2 || width < 1 || rowStride < width)
    return;
  const std::size_t stride = static_cast<std::size_t>(rowStride);
  const int phase0 = startPhase & 1;
  for (int y = 1; y < height - 1; ++y) {
    float *row = plane + static_cast<std::size_t>(y) * stride;
    const float *up = row - stride;
    const float *down = row + stride;
    // The phase flips with each row: a start phase of 1 gives columns 0, 2, 4 in row 3.
    for (int x = (phase0 + y) & 1; x < width; x += 2) {
      float sum = 0;
      int n = 0;
      const auto add = [&](float v) {
        if (IsValid(v)) {
          sum += v;
          ++n;
        }
      };
      if (x > 0)
        add(row[x - 1]);
      if (x < width - 1)
        add(row[x + 1]);
      add(up[x]);
      add(down[x]);
      row[x] = n > 0 ? sum / static_cast<float>(n) : NoData;
    }
  }
  // With two rows the loop above does nothing, and each row serves as the other's vertical
  // neighbour.
  FillEdgeRow(plane, plane + stride, width, phase0);
  const std::size_t last = static_cast<std::size_t>(height - 1);
  FillEdgeRow(plane + last * stride, plane + (last - 1) * stride, width, (phase0 + height - 1) & 1);
}

} // namespace quenlith
