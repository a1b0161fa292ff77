/*
 * Cuts a small square of pixels around a position out of an image slot and keeps its statistics.
 * The cut copies up to three planes, fills what lies outside the image with no data and then
 * computes the extremes. Shifting the pixel values recomputes them too, and the background
 * estimate falls back on them, so code that edits pixels directly must call StarBoxMinMax
 * afterwards.
 */
#include "display/StarBox.h"

#include "core/NoData.h"
#include "core/Slots.h"
#include "core/Statistics.h"

#include <algorithm>
#include <cstdint>

namespace quenlith {

TLockedpart StarBox;
TLockedpart ComparisonStar;
TLockedpart StampSource;
bool StarViewDoubled = false;

void StarBoxMinMax(TLockedpart &box) {
  box.Min = 1e20f;
  box.Max = -1e20f;
  const int planes = std::clamp(box.PlaneCount, 1, 3);
  for (int p = 1; p <= planes; ++p) {
    float lo = 1e20f, hi = -1e20f;
    for (float v : box.Pixels[static_cast<std::size_t>(p - 1)])
      if (IsValid(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    box.PlaneMin[static_cast<std::size_t>(p)] = lo;
    box.PlaneMax[static_cast<std::size_t>(p)] = hi;
    // A plane without valid pixels still has lo = 1e20 and hi = -1e20 and is kept out of the box
    // extremes. If all planes are like that, Min stays above Max.
    if (hi >= lo) {
      box.Min = std::min(box.Min, lo);
      box.Max = std::max(box.Max, hi);
    }
  }
}

float StarBoxBackground(const TLockedpart &box, int plane, float fraction) {
  const int p = std::clamp(plane, 1, 3);
  // The edge of the square has 4 * StarBoxSize - 4 cells, as corners count once, so the buffer
  // cannot overflow.
  std::array<float, 4 * StarBoxSize> border{};
  int count = 0;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x) {
      const bool edge = y == 0 || y == StarBoxSize - 1 || x == 0 || x == StarBoxSize - 1;
      if (edge && IsValid(box.At(p, x, y)))
        border[static_cast<std::size_t>(count++)] = box.At(p, x, y);
    }
  if (count == 0)
    return box.PlaneMin[static_cast<std::size_t>(p)];
  return Quantile(count, border.data(), fraction);
}

void OffsetStarBox(TLockedpart &box, float value1, float value2, float value3) {
  const float offsets[3] = {value1, value2, value3};
  // No-data pixels are not shifted, since an offset could make them pass as valid.
  for (std::size_t p = 0; p < 3; ++p)
    for (float &v : box.Pixels[p])
      if (IsValid(v))
        v += offsets[p];
  StarBoxMinMax(box);
}

bool CutStarBox(int slot, int x, int y, TLockedpart &box, int plane, int displaySize) {
  if (slot < 0 || !IsUsedSlot(slot))
    return false;
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const int planes = std::clamp(img.PlaneCount, 1, 3);
  const std::uint64_t need = static_cast<std::uint64_t>(std::max(img.Width, 0)) * std::max(img.Height, 0);
  // All checks come before the first write, so a failed cut leaves the box as it was.
  for (int p = 1; p <= planes; ++p)
    if (PlaneLength(slot, p) < need)
      return false;
  box.HoldCount = 5;
  box.PlaneCount = planes;
  box.ColorModel = img.ColorModel;
  const std::string &name = SlotFileName[static_cast<std::size_t>(slot)];
  const std::size_t slash = name.find_last_of("/\\");
  box.FileName = slash == std::string::npos ? name : name.substr(slash + 1);
  // 16 is used when asked for, or when 0 is passed while StarViewDoubled is set; any other value
  // gives 32.
  box.DisplaySize = displaySize == 16 || (displaySize == 0 && StarViewDoubled) ? 16 : 32;
  // Position x lands in column 15: x = 3 gives BoxX = -12, and columns 0 to 11 become no data.
  box.BoxX = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{x} - 15, INT32_MIN / 2, INT32_MAX / 2));
  box.BoxY = static_cast<int>(std::clamp<std::int64_t>(std::int64_t{y} - 15, INT32_MIN / 2, INT32_MAX / 2));
  for (int p = 1; p <= 3; ++p) {
    auto &dst = box.Pixels[static_cast<std::size_t>(p - 1)];
    if (p > planes) {
      dst.fill(NoData);
      continue;
    }
    const float *src = img.Planes[static_cast<std::size_t>(p)].data();
    for (int r = 0; r < StarBoxSize; ++r) {
      const std::int64_t iy = std::int64_t{box.BoxY} + r;
      for (int c = 0; c < StarBoxSize; ++c) {
        const std::int64_t ix = std::int64_t{box.BoxX} + c;
        const bool inside = ix >= 0 && iy >= 0 && ix < img.Width && iy < img.Height;
        dst[static_cast<std::size_t>(r * StarBoxSize + c)] =
            inside
                ? src[static_cast<std::size_t>(iy) * static_cast<std::size_t>(img.Width) + static_cast<std::size_t>(ix)]
                : NoData;
      }
    }
    const float range = img.PlaneMax[static_cast<std::size_t>(p)] - img.PlaneMin[static_cast<std::size_t>(p)];
    // The limit lies 0.5 % of the whole plane's range below its maximum: 1000 to 61000 gives
    // 60700.
    box.PlaneSaturation[static_cast<std::size_t>(p)] = img.PlaneMax[static_cast<std::size_t>(p)] - 0.005f * range;
  }
  StarBoxMinMax(box);
  // A requested plane is capped at the last one present. Otherwise plane 2 is taken for three
  // planes with ColorModel 0, else plane 1.
  if (plane > 0)
    box.MeasurePlane = std::min(plane, planes);
  else
    box.MeasurePlane = planes == 3 && img.ColorModel == 0 ? 2 : 1;
  box.Changed = true;
  return true;
}

} // namespace quenlith
