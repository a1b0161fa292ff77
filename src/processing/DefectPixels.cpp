#include "processing/DefectPixels.h"

#include "core/Cpu.h"
#include "core/Slots.h"
#include "processing/PixelCleanKernels.h"
#include "processing/PlaneWatch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

// The decision for a pixel v from its neighbours (the row above as corrected so far, its
// own row and the row below as they were). True with the clipped value when v lies beyond
// the mean by more than the roughness.
inline bool DefectValue(double lt, double t, double rt, double l, double v, double r, double lb, double b, double rb,
                        float &out) {
  const double m = (lt + t + rt + l + r + lb + b + rb) / 8.0;
  const auto sq = [](double a) { return a * a; };
  const double s2 = 0.25 * (0.1 + sq(lt - l) + sq(l - lb) + sq(rt - r) + sq(r - rb) + sq(lt - t) + sq(t - rt) +
                            sq(lb - b) + sq(b - rb));
  if (!(sq(v - m) > s2))
    return false;
  const double c = (l - (lt + lb) / 2.0) + (r - (rt + rb) / 2.0) + (t - (lt + rt) / 2.0) + (b - (lb + rb) / 2.0);
  const double s = std::sqrt(s2);
  if (v > m) {
    const double limit = m + s + std::max(c, 0.0);
    if (!(v > limit))
      return false;
    out = static_cast<float>(limit);
    return true;
  }
  const double limit = m - s + std::min(c, 0.0);
  if (!(v < limit))
    return false;
  out = static_cast<float>(limit);
  return true;
}

} // namespace

void DefectFlagsRowPlain(const float *row, std::ptrdiff_t stride, int x0, int x1, std::uint8_t *flags) {
  const float *up = row - stride, *down = row + stride;
  for (int x = x0; x < x1; ++x) {
    float ignored = 0.0f;
    flags[x - x0] = DefectValue(up[x - 1], up[x], up[x + 1], row[x - 1], row[x], row[x + 1], down[x - 1], down[x],
                                down[x + 1], ignored);
  }
}

void SmoothDefectPixelsPlane(float *plane, int width, int height, int left, int top, int right, int bottom) {
  const int x0 = std::max(left, 1), x1 = std::min(right, width - 2);
  const int y0 = std::max(top, 1), y1 = std::min(bottom, height - 2);
  if (!plane || x0 > x1 || y0 > y1)
    return;
  const auto row = [&](int y) { return plane + static_cast<std::ptrdiff_t>(y) * width; };
  const auto judgeRow = UseSSE && !PlainPathsForced() ? DefectFlagsRowSse : DefectFlagsRowPlain;

  // Only the row above enters corrected. First, on every core, each pixel is judged
  // against the unchanged image; in the scan, a pixel whose three upper neighbours were
  // not corrected sees exactly those values, so only the marked pixels and those under a
  // correction need judging again.
  const TRowMarks marks =
      MarkRows(x0, x1, y0, y1, [&](int y, std::uint8_t *flags) { judgeRow(row(y), width, x0, x1 + 1, flags); });

  ScanRowsInPlace<false>(plane, width, x0, x1, y0, y1, marks, [](const float *w, float &value) {
    return DefectValue(w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], value);
  });
}

bool SmoothDefectPixels(int slot, int left, int top, int right, int bottom) {
  if (!IsUsedSlot(slot))
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int width = img.Width, height = img.Height;
  if (std::max(left, 1) > std::min(right, width - 2) || std::max(top, 1) > std::min(bottom, height - 2))
    return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (int p = 1; p <= std::min(3, img.PlaneCount); ++p)
    if (PlaneLength(slot, p) >= n)
      SmoothDefectPixelsPlane(img.Planes[static_cast<std::size_t>(p)].data(), width, height, left, top, right, bottom);
  return true;
}

} // namespace quenlith
