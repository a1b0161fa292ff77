#include "core/Statistics.h"

#include "core/Cpu.h"
#include "core/NoData.h"
#include "core/NumberText.h"
#include "core/RowOps.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace quenlith {

void QuickSortFloats(int lo, int hi, float *values) {
  // Recurse into the smaller side and loop on the larger, so that sorted input cannot
  // exhaust the stack.
  while (lo < hi) {
    const float pivot = values[hi];
    int i = lo - 1;
    int j = hi;
    for (;;) {
      do
        ++i;
      while (values[i] < pivot);
      do
        --j;
      while (j > i && values[j] > pivot);
      if (j <= i)
        break;
      std::swap(values[i], values[j]);
    }
    std::swap(values[i], values[hi]);
    if (i - lo < hi - i) {
      if (i - 1 > lo)
        QuickSortFloats(lo, i - 1, values);
      lo = i + 1;
    } else {
      if (i + 1 < hi)
        QuickSortFloats(i + 1, hi, values);
      hi = i - 1;
    }
  }
}

float Quantile(int count, float *values, float fraction) {
  if (count <= 0)
    return NoData;
  if (count == 1)
    return values[0];
  QuickSortFloats(0, count - 1, values);
  if (!(fraction > 0.0f))
    fraction = 0.0f;
  if (fraction > 1.0f)
    fraction = 1.0f;
  const float pos = static_cast<float>(count - 1) * fraction;
  const int i = std::min(static_cast<int>(pos), count - 1);
  if (i >= count - 1)
    return values[count - 1];
  const float f = pos - static_cast<float>(i);
  return values[i] + (values[i + 1] - values[i]) * f;
}

void MinMaxFloats(float *values, int width, int height, int stride, float &min, float &max, bool useSse) {
  MinMaxFloatsFound(values, width, height, stride, min, max, useSse);
}

bool MinMaxFloatsFound(float *values, int width, int height, int stride, float &min, float &max, bool /*useSse*/) {
  float lo = 1e20f;
  float hi = -1e20f;
  for (int y = 0; y < height; ++y) {
    float *row = values + static_cast<std::int64_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      float v = row[x];
      if (v > MaxFloatValue) {
        v = MaxFloatValue;
        row[x] = v;
      }
      if (IsValid(v)) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    }
  }
  const bool found = lo < MaxFloatValue;
  if (!found) {
    lo = 0.0f;
    hi = 1.0f;
  }
  min = lo;
  max = hi;
  return found;
}

void MeanOfFloats(const float *values, int width, int height, int stride, float &mean, std::int32_t &count,
                  bool /*useSse*/) {
  float sum = 0.0f;
  std::int64_t n = 0;
  for (int y = 0; y < height; ++y) {
    const float *row = values + static_cast<std::int64_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      if (IsValid(row[x])) {
        sum += row[x];
        ++n;
      }
    }
  }
  count = static_cast<std::int32_t>(std::min<std::int64_t>(n, INT32_MAX));
  mean = n > 0 ? static_cast<float>(sum / static_cast<double>(n)) : 0.0f;
}

float EstimateNoise(const float *values, int count, bool /*useSse*/) {
  double m = 1.0;
  double p = 1.0;
  if (count - 2 > 3) {
    double sum = 0;
    std::int64_t n = 0;
    for (int i = 0; i + 1 < count; ++i) {
      if (IsValid(values[i]) && IsValid(values[i + 1])) {
        const double d = static_cast<double>(values[i]) - values[i + 1];
        sum += d * d;
        ++n;
      }
    }
    m = n > 0 ? sum / static_cast<double>(n) : 0.0;
    for (int iter = 0; iter < 10; ++iter) {
      p = m;
      const double limit = 4.5 * p;
      sum = 0;
      n = 0;
      for (int i = 0; i + 1 < count; ++i) {
        if (IsValid(values[i]) && IsValid(values[i + 1])) {
          const double d = static_cast<double>(values[i]) - values[i + 1];
          if (d * d < limit) {
            sum += d * d;
            ++n;
          }
        }
      }
      m = n > 0 ? sum / static_cast<double>(n) : p;
      m = std::max(m, 0.0001);
      if (p / m < 1.1)
        break;
    }
  }
  return static_cast<float>(std::sqrt(std::max(m * m / (p + 0.0001), 0.0001)) / 1.1);
}

void RegionQuantiles(int slot, int plane, int x0, int x1, int y0, int y1, float percentLow, float percentHigh,
                     TQuantileLevels &levels) {
  if (!IsSlotNumber(slot) || !SlotUsed[slot])
    return;
  FIT &img = SlotImage[slot];
  if (plane < 1 || plane > img.PlaneCount)
    plane = 1;
  std::vector<float> &data = img.Planes[plane];
  if (data.empty())
    return;
  levels.LowLevel = img.PlaneMin[plane];
  levels.RegionMin = img.PlaneMin[plane];
  levels.RegionMax = img.PlaneMax[plane];
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, img.Width - 1);
  y1 = std::min(y1, img.Height - 1);
  if (x1 < x0 || y1 < y0) {
    levels.HighLevel = levels.LowLevel;
    return;
  }
  float *origin = data.data() + x0 + static_cast<std::int64_t>(y0) * img.Width;
  const int w = x1 - x0 + 1;
  const int h = y1 - y0 + 1;
  float min = 0, max = 0;
  MinMaxFloats(origin, w, h, img.Width, min, max, UseSSE);
  const float range = std::max(max - min, 0.001f);
  const float scale = 65000.0f / range;
  std::vector<std::uint32_t> bins(65536, 0);
  std::int64_t total = 0;
  for (int y = 0; y < h; ++y) {
    const float *row = origin + static_cast<std::int64_t>(y) * img.Width;
    for (int x = 0; x < w; ++x) {
      const float v = row[x];
      if (IsValid(v)) {
        const float pos = (v - min) * scale;
        bins[static_cast<size_t>(SafeTruncToInt(pos, 0, 65000))] += 1;
        ++total;
      }
    }
  }
  if (total == 0) {
    levels.HighLevel = levels.LowLevel;
    return;
  }
  levels.RegionMin = min;
  levels.RegionMax = max;
  const auto levelAt = [&](float percent) {
    const std::int64_t target =
        static_cast<std::int64_t>(std::nearbyint(static_cast<double>(total) * percent)) / 100;
    int i = 0;
    if (percent < 50) {
      std::int64_t acc = 0;
      for (i = 0; i < 65000; ++i) {
        acc += bins[static_cast<size_t>(i)];
        if (acc >= target)
          break;
      }
    } else {
      std::int64_t c = total;
      for (i = 65000; i > 0; --i) {
        c -= bins[static_cast<size_t>(i)];
        if (c <= target)
          break;
      }
    }
    return static_cast<double>(i) / scale + min;
  };
  levels.LowLevel = levelAt(percentLow);
  levels.HighLevel =
      std::fabs(static_cast<double>(percentHigh) - percentLow) <= 1e-9 ? levels.LowLevel : levelAt(percentHigh);
}

} // namespace quenlith
