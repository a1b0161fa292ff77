#include "core/SyntheticStar.h"

#include "core/NumberText.h"
#include "core/RowOps.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quenlith {

void AddSyntheticStar(int slot, double x, double y, double sigma) {
  if (slot <= 0 || !IsUsedSlot(slot))
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  if (img.IsColor || img.PlaneCount != 1 || img.Width <= 0 || img.Height <= 0)
    return;
  // sigma <= 0 would divide by zero and paint NaN or zeros over the image.
  const double sigma2 = sigma * sigma;
  if (!(sigma > 0.0) || !std::isfinite(sigma) || !(sigma2 > 0.0) || !std::isfinite(sigma2))
    return;
  // Beyond this no star reaches an image whose sides fit in 32 bits.
  constexpr double Far = 4e9;
  if (!(std::fabs(x) < Far) || !(std::fabs(y) < Far))
    return;
  const std::int64_t radius = static_cast<std::int64_t>(std::min(RoundHalfEven(4.0 * sigma), Far)) + 2;
  if (radius <= 0)
    return;
  const double tx = std::trunc(x);
  const double ty = std::trunc(y);
  const double fx = x - tx;
  const double fy = y - ty;
  const auto cx = static_cast<std::int64_t>(tx);
  const auto cy = static_cast<std::int64_t>(ty);
  // Only offsets that land inside the image are visited; a huge sigma costs no more than
  // the image itself.
  const std::int64_t dyFrom = std::max(-radius, -cy);
  const std::int64_t dyTo = std::min(radius, static_cast<std::int64_t>(img.Height) - 1 - cy);
  const std::int64_t dxFrom = std::max(-radius, -cx);
  const std::int64_t dxTo = std::min(radius, static_cast<std::int64_t>(img.Width) - 1 - cx);
  for (std::int64_t dy = dyFrom; dy <= dyTo; ++dy) {
    for (std::int64_t dx = dxFrom; dx <= dxTo; ++dx) {
      const double r = std::sqrt(static_cast<double>(dx * dx + dy * dy));
      const int k = SafeRoundToInt(100.0 / (r * (sigma + 0.5) + 1.0), 1, 10);
      const double s = 1.0 / k;
      double sum = 0.0;
      for (int i = 0; i < k; ++i) {
        const double u = static_cast<double>(dx) - fx + s / 2 + i * s;
        for (int j = 0; j < k; ++j) {
          const double v = static_cast<double>(dy) - fy + s / 2 + j * s;
          sum += ExpNegLookup((u * u + v * v) / sigma2);
        }
      }
      SetPixelValue(slot, 1, static_cast<int>(cx + dx), static_cast<int>(cy + dy),
                    static_cast<float>(10000.0 * s * s * sum));
    }
  }
}

} // namespace quenlith
