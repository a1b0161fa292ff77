#include "processing/DefectPixels.h"

#include "core/Slots.h"
#include "processing/PlaneWatch.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

// The decision for column x: up is the row above as corrected so far, mid the pixel's own
// row as it was, down the row below. True with the clipped value when v lies beyond the
// mean by more than the roughness.
inline bool DefectValue(const float *up, const float *mid, const float *down, int x, float &out) {
  const double lt = up[x - 1], t = up[x], rt = up[x + 1];
  const double l = mid[x - 1], v = mid[x], r = mid[x + 1];
  const double lb = down[x - 1], b = down[x], rb = down[x + 1];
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

void SmoothDefectPixelsPlane(float *plane, int width, int height, int left, int top, int right, int bottom) {
  const int x0 = std::max(left, 1), x1 = std::min(right, width - 2);
  const int y0 = std::max(top, 1), y1 = std::min(bottom, height - 2);
  if (!plane || x0 > x1 || y0 > y1)
    return;
  const int cols = x1 - x0 + 1;
  const auto row = [&](int y) { return plane + static_cast<std::ptrdiff_t>(y) * width; };

  // Only the row above enters corrected. First, on every core, each pixel is judged
  // against the unchanged image; in the scan, a pixel whose three upper neighbours were
  // not corrected sees exactly those values, so only the pixels under a correction need
  // judging again.
  const TPixelFlags flags = FlagPixels(x0, x1, y0, y1, [&](int x, int y) {
    float ignored = 0.0f;
    return DefectValue(row(y - 1), row(y), row(y + 1), x, ignored);
  });

  std::vector<float> original(static_cast<std::size_t>(width));
  // Corrections of the row above and of this row, over columns x0 - 1 .. x1 + 1.
  std::vector<std::uint8_t> corrected(static_cast<std::size_t>(cols + 2) * 2);
  bool aboveAny = false;
  for (int y = y0; y <= y1; ++y) {
    const std::uint8_t *above = corrected.data() + static_cast<std::size_t>((y - y0 + 1) % 2) * (cols + 2);
    std::uint8_t *now = corrected.data() + static_cast<std::size_t>((y - y0) % 2) * (cols + 2);
    std::fill(now, now + cols + 2, std::uint8_t{0});
    if (!flags.AnyIn(y) && !aboveAny)
      continue;
    std::copy(row(y), row(y) + width, original.begin());
    const std::uint8_t *f = flags.Row(y);
    bool any = false;
    for (int x = x0; x <= x1; ++x) {
      const int c = x - x0 + 1;
      if (!f[x - x0] && !(aboveAny && (above[c - 1] || above[c] || above[c + 1])))
        continue;
      float value = 0.0f;
      if (DefectValue(row(y - 1), original.data(), row(y + 1), x, value)) {
        row(y)[x] = value;
        now[c] = 1;
        any = true;
      }
    }
    aboveAny = any;
  }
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
