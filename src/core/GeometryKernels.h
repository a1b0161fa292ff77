#pragma once
// The row kernel of the rotation: the source positions of a run of output pixels, as a
// plain and an SSE twin with the same bits (the same double-precision operations in the
// same order, rounded to float once).
#include <cstdint>

namespace quenlith {

// Output pixel (i, j) reads the source at x = cx + d (ca dx - sa dy), y = cy + d (sa dx + ca dy)
// with dx = i - p, dy = j - o; it lies inside when 0 <= x < width and 0 <= y < height.
struct TRotationMap {
  double Cx = 0, Cy = 0, D = 1, Ca = 1, Sa = 0, P = 0, O = 0;
  int Width = 0, Height = 0;
};

// Columns first .. first + count - 1 of output row j: xs, ys and inside[k] (1 inside, else
// 0) for k < count. Returns how many lie inside; lo and hi receive the first and the last
// of them (count and -1 when none does).
int RotationRowPlain(const TRotationMap &map, int first, int count, int j, float *xs, float *ys, std::uint8_t *inside,
                     int &lo, int &hi);
int RotationRowSse(const TRotationMap &map, int first, int count, int j, float *xs, float *ys, std::uint8_t *inside,
                   int &lo, int &hi);

} // namespace quenlith
