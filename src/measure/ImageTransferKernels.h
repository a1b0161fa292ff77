#pragma once
// The positions one row of the reference grid reads under the registration transform with the
// warp grid, written once for the plain kernel and once with SSE2; both give the same bits.
#include <cstddef>

namespace quenlith {

// Row y of the reference grid: pixel x reads (Tx + A x - By + dx[x], Ty + B x + Ay + dy[x]),
// with By = B y and Ay = A y, in double and in that order; inside when 0 <= X < XLimit and
// 0 <= Y < YLimit.
struct TGridRowTransform {
  double Tx = 0, A = 1, By = 0;
  double Ty = 0, B = 0, Ay = 0;
  double XLimit = 0, YLimit = 0;
};

// xs[x], ys[x] := the positions of pixels first..count-1 rounded to float, inside[x] := 1 when
// the position lies inside, else 0 (not a number lies outside); returns how many lie inside.
std::size_t GridRowPositionsPlain(const TGridRowTransform &t, const float *dx, const float *dy, std::size_t first,
                                  std::size_t count, float *xs, float *ys, unsigned char *inside);
std::size_t GridRowPositionsSse(const TGridRowTransform &t, const float *dx, const float *dy, std::size_t count,
                                float *xs, float *ys, unsigned char *inside);

} // namespace quenlith
