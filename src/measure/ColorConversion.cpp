#include "measure/ColorConversion.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/PlaneScan.h"
#include "core/RowParallel.h"
#include "core/Slots.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace quenlith {

namespace {

constexpr float GreyNoData = -1e11f;
constexpr float ValidAbove = -1e9f;

// Red, green and blue of a pixel of a three-plane image held as RGB or YUV.
inline void PixelRgb(const FIT &img, std::size_t i, double &r, double &g, double &b) {
  const double p1 = img.Planes[1][i];
  const double p2 = img.Planes[2][i];
  const double p3 = img.Planes[3][i];
  if (img.ColorModel == 1) {
    r = p1 + 1.1402508551881414 * p3;
    g = p1 - 0.58080920903 * p3 - 0.39393070275 * p2;
    b = p1 + 2.028397565922921 * p2;
  } else {
    r = p1;
    g = p2;
    b = p3;
  }
}

// A power that keeps the sign: a YUV pixel converted to a channel value below the black
// level has a negative base, whose real power is not defined; mirrored, the luminance
// stays continuous through the black level and the round trip of a grey pixel holds.
inline double SignedPow(double base, double exponent) {
  return base < 0.0 ? -std::pow(-base, exponent) : std::pow(base, exponent);
}

} // namespace

double DivideByAllLumaWeights(double sum) {
  // The three weights add up to 1 - 2^-53. For a normal sum s, s / (1 - 2^-53) = s + s (2^-53
  // + 2^-106 + ...) lies more than half a unit in the last place of s away from s and at
  // most one unit: it rounds to the next double away from zero, which is s's bit pattern
  // plus one. (Sums of weighted floats are 0 or normal; the rest is divided.)
  constexpr double weights = 0.0 + 0.299 + 0.587 + 0.114;
  static_assert(weights == 1.0 - 0x1p-53);
  const double magnitude = std::fabs(sum);
  if (magnitude >= std::numeric_limits<double>::min() && magnitude < std::numeric_limits<double>::infinity())
    return std::bit_cast<double>(std::bit_cast<std::uint64_t>(sum) + 1);
  return sum / weights;
}

void LumaRowPlain(const float *r, const float *g, const float *b, float *out, std::size_t n) {
  static constexpr double W[3] = {0.299, 0.587, 0.114};
  for (std::size_t i = 0; i < n; ++i) {
    const double c[3] = {r[i], g[i], b[i]};
    double sum = 0.0;
    double weights = 0.0;
    int valid = 0;
    for (int k = 0; k < 3; ++k)
      if (c[k] > ValidAbove) {
        sum += W[k] * c[k];
        weights += W[k];
        ++valid;
      }
    // With every channel valid the quotient needs no division.
    out[i] = valid == 3      ? static_cast<float>(DivideByAllLumaWeights(sum))
             : weights > 0.0 ? static_cast<float>(sum / weights)
                             : GreyNoData;
  }
}

namespace {

// A colour slot ColorToGray and GrayPlaneOf accept.
bool GreySource(int src) {
  if (!IsUsedSlot(src))
    return false;
  const FIT &source = SlotImage[static_cast<std::size_t>(src)];
  const std::size_t n = static_cast<std::size_t>(source.Width) * static_cast<std::size_t>(source.Height);
  return source.IsColor && source.PlaneCount >= 3 && source.Planes[1].size() >= n && source.Planes[2].size() >= n &&
         source.Planes[3].size() >= n;
}

// The extremes of the grey values as UpdateMinMax finds them (values above MaxFloatValue
// lowered in the plane), taken from each band while it is still in the cache.
struct TGreyExtremes {
  float Lo = 1e20f, Hi = -1e20f;
};

// Runs write(y0, y1) over row bands of grey (height rows of width values); with extremes,
// each band is scanned after it is written.
template <class Write>
void WriteBands(int height, std::size_t width, float *grey, TPlaneExtremes *extremes, Write &&write) {
  if (!extremes) {
    ParallelRows(0, height, write);
    return;
  }
  TScanPlan plan;
  plan.Extremes = true;
  const auto scan = UseSSE && !PlainPathsForced() ? ScanRowSse : ScanRowPlain;
  const TGreyExtremes found = ParallelReduceRows(
      0, height, TGreyExtremes{},
      [&](int y0, int y1, TGreyExtremes &part) {
        write(y0, y1);
        TScanTotals t;
        scan(grey + static_cast<std::size_t>(y0) * width, static_cast<std::size_t>(y1 - y0) * width, plan, t);
        part.Lo = std::min(part.Lo, t.Lo);
        part.Hi = std::max(part.Hi, t.Hi);
      },
      [](TGreyExtremes &total, const TGreyExtremes &part) {
        if (part.Lo < total.Lo)
          total.Lo = part.Lo;
        if (part.Hi > total.Hi)
          total.Hi = part.Hi;
      });
  TScanTotals totals;
  totals.Lo = found.Lo;
  totals.Hi = found.Hi;
  *extremes = ExtremesOf(totals);
}

// The grey values of the checked colour slot src into grey (n floats; grey may be the
// source's first plane: every pixel's three values are read before its grey is written).
// With extremes, also the extremes of what was written.
void GreyValues(int src, bool luminance, float *grey, TPlaneExtremes *extremes = nullptr) {
  const FIT &source = SlotImage[static_cast<std::size_t>(src)];

  double low = source.MinValue;
  double high = source.MaxValue;
  low = std::min<double>(low, DisplayBlackPoint(src));
  high = std::max<double>(high, DisplayWhitePoint(src));
  const double range = std::max(high - low, 0.01);
  const bool yuv = source.ColorModel == 1;

  const int width = std::max(source.Width, 1);
  const std::size_t w = static_cast<std::size_t>(width);
  if (!luminance && yuv) {
    WriteBands(source.Height, w, grey, extremes, [&](int y0, int y1) {
      const std::size_t at = static_cast<std::size_t>(y0) * w;
      const std::size_t count = static_cast<std::size_t>(y1 - y0) * w;
      if (grey != source.Planes[1].data())
        std::copy_n(source.Planes[1].data() + at, count, grey + at);
    });
    return;
  }
  if (!luminance && !yuv) {
    const auto kernel = UseAVX2 ? LumaRowAvx2 : UseSSE2 ? LumaRowSse : LumaRowPlain;
    WriteBands(source.Height, w, grey, extremes, [&](int y0, int y1) {
      const std::size_t at = static_cast<std::size_t>(y0) * w;
      const std::size_t count = static_cast<std::size_t>(y1 - y0) * w;
      kernel(source.Planes[1].data() + at, source.Planes[2].data() + at, source.Planes[3].data() + at, grey + at,
             count);
    });
    return;
  }
  WriteBands(source.Height, w, grey, extremes, [&](int y0, int y1) {
    const std::size_t begin = static_cast<std::size_t>(y0) * static_cast<std::size_t>(width);
    const std::size_t end = static_cast<std::size_t>(y1) * static_cast<std::size_t>(width);
    for (std::size_t i = begin; i < end; ++i) {
      double c[3];
      PixelRgb(source, i, c[0], c[1], c[2]);
      double sum = 0.0;
      double weights = 0.0;
      if (luminance) {
        static constexpr double W[3] = {0.2126, 0.7152, 0.0722};
        for (int k = 0; k < 3; ++k)
          if (c[k] > ValidAbove) {
            sum += W[k] * SignedPow((c[k] - low) / range, 2.2);
            weights += W[k];
          }
        grey[i] = weights > 0.0 ? static_cast<float>(low + range * SignedPow(sum / weights, 1.0 / 2.2)) : GreyNoData;
      } else {
        static constexpr double W[3] = {0.299, 0.587, 0.114};
        for (int k = 0; k < 3; ++k)
          if (c[k] > ValidAbove) {
            sum += W[k] * c[k];
            weights += W[k];
          }
        grey[i] = weights > 0.0 ? static_cast<float>(sum / weights) : GreyNoData;
      }
    }
  });
}

} // namespace

bool GrayPlaneOf(int src, bool luminance, Plane &grey) {
  if (!GreySource(src))
    return false;
  const FIT &source = SlotImage[static_cast<std::size_t>(src)];
  const std::size_t n = static_cast<std::size_t>(source.Width) * static_cast<std::size_t>(source.Height);
  // The buffer's block is kept when it is large enough; nothing is filled before the loop.
  grey.clear();
  if (grey.capacity() < n)
    MakePlane(grey, n);
  else
    grey.resize(n);
  GreyValues(src, luminance, grey.data());
  return true;
}

bool ColorToGray(int src, int dst, bool luminance) {
  if (dst < 1 || !IsSlotNumber(dst))
    return false;
  if (!GreySource(src))
    return false;
  const std::size_t n = static_cast<std::size_t>(SlotImage[static_cast<std::size_t>(src)].Width) *
                        static_cast<std::size_t>(SlotImage[static_cast<std::size_t>(src)].Height);
  FIT &out = SlotImage[static_cast<std::size_t>(dst)];
  // The extremes come with the grey values, not from a pass of their own.
  std::array<TPlaneExtremes, 4> extremes{};
  if (dst == src) {
    // In place: the grey replaces the first plane pixel by pixel; no new plane.
    GreyValues(src, luminance, out.Planes[1].data(), &extremes[1]);
    out.Planes[1].resize(n);
  } else {
    if (IsUsedSlot(dst))
      FreeSlot(dst);
    // One new plane, written once (no copy of the source's plane to write over).
    const FIT &source = SlotImage[static_cast<std::size_t>(src)];
    MakePlane(out.Planes[1], n);
    GreyValues(src, luminance, out.Planes[1].data(), &extremes[1]);
    SlotUsed[static_cast<std::size_t>(dst)] = true;
    out.Width = source.Width;
    out.Height = source.Height;
    out.EditFlag = false;
    out.PlaneMin[1] = source.PlaneMin[1];
    out.PlaneMax[1] = source.PlaneMax[1];
  }
  Plane().swap(out.Planes[2]);
  Plane().swap(out.Planes[3]);
  out.IsColor = false;
  out.PlaneCount = 1;
  out.ColorModel = 0;
  StoreSlotExtremes(dst, extremes);
  if (dst != src) {
    CopyHeader(src, dst);
    CopyDisplaySettings(src, dst);
  }
  CopyDisplayChannelSettings(dst);
  MakeHeader2D(dst);
  TDisplaySettings &display = DisplaySettings[static_cast<std::size_t>(dst)];
  display.SeparateChannel = 0;
  display.PaletteMode = PaletteGrey;
  out.WhiteBalance = {1.0f, 1.0f, 1.0f, 1.0f};
  return true;
}

void GrayToColor(int slot) {
  if (slot < 1 || !IsUsedSlot(slot))
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  if (img.IsColor)
    return;
  img.Planes[2] = img.Planes[1];
  img.Planes[3] = img.Planes[1];
  img.PlaneMin[2] = img.PlaneMin[3] = img.PlaneMin[1];
  img.PlaneMax[2] = img.PlaneMax[3] = img.PlaneMax[1];
  img.IsColor = true;
  img.PlaneCount = 3;
  img.ColorModel = 0;
  MakeHeader3D(slot);
  DisplaySettings[static_cast<std::size_t>(slot)].PaletteMode = PaletteRgb;
  CopyDisplayChannelSettings(slot);
}

} // namespace quenlith
