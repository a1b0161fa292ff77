/*
 * Blends an 8-bit coverage mask into the float planes of an image slot, and draws the mask for
 * arrows itself. StampTextMask and StampArrow work out position and options and pass them to
 * StampMask, which checks them, saves the undo frame, reduces the mask to a Grid of coverage
 * values, shades it as relief if wanted, then lays the shadow and last the colour. Both drawing
 * steps reach the planes through a SlotView and convert YUV pixels to RGB and back. DrawThickLine
 * and DrawSoftDot work on rasters alone and touch no slot.
 */
#include "formats/Stamp.h"

#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "core/Undo.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace quenlith {

namespace {

// The clamp comes before the cast because converting a double outside the int range is undefined
// behaviour.
int TruncToInt(double v) {
  return static_cast<int>(std::clamp(v, -2.0e9, 2.0e9));
}
// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2, 3.5 gives 4.
int RoundToInt(double v) {
  return static_cast<int>(std::nearbyint(std::clamp(v, -2.0e9, 2.0e9)));
}

struct Rgb {
  double r, g, b;
};
// Exact inverse of RgbToYuv up to rounding: 1.14025 is 1 / 0.877 and 2.0284 is 1 / 0.493, and the
// green factors follow from the luminance weights. Change both functions together, or blending
// shifts the colours of YUV slots.
Rgb YuvToRgb(double y, double u, double v) {
  return {y + 1.1402508551881414 * v, y - 0.58080920903 * v - 0.39393070275 * u, y + 2.028397565922921 * u};
}
void RgbToYuv(const Rgb &c, double &y, double &u, double &v) {
  y = 0.299 * c.r + 0.587 * c.g + 0.114 * c.b;
  u = 0.493 * (c.b - y);
  v = 0.877 * (c.r - y);
}

// A W x H (or doubled) coverage grid with zero outside.
struct Grid {
  int w = 0, h = 0;
  std::vector<float> v;
  Grid(int width, int height) : w(width), h(height), v(static_cast<std::size_t>(width) * height, 0.0f) {}
  // Unchecked, so x and y must lie inside the grid; get is the one to use where a neighbour may
  // fall outside.
  float &at(int x, int y) { return v[static_cast<std::size_t>(y) * w + x]; }
  float get(int x, int y) const {
    return x < 0 || y < 0 || x >= w || y >= h ? 0.0f : v[static_cast<std::size_t>(y) * w + x];
  }
};

// Coverage 0..1 of the work grid from the mask: k mask pixels per work pixel; k = 0 when
// the work grid is twice as fine as a factor-1 mask.
void FillCoverage(const Raster &mask, int k, Grid &a) {
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      // Each mask pixel serves four work pixels here, since the work grid is twice the mask's
      // size.
      if (k == 0) {
        a.at(x, y) = mask.Row(y / 2)[x / 2] / 255.0f;
        continue;
      }
      int sum = 0;
      for (int j = 0; j < k; ++j) {
        const std::uint8_t *row = mask.Row(y * k + j) + static_cast<std::size_t>(x) * k;
        for (int i = 0; i < k; ++i)
          sum += row[i];
      }
      // The mean of the k x k block: with k = 2 and the bytes 255, 255, 0, 0 the result is 510 /
      // (255 * 4) = 0.5.
      a.at(x, y) = static_cast<float>(sum / (255.0 * k * k));
    }
}

// The embossed look: the coverage is shaded by the slope of a blurred copy of itself.
void ApplyRelief(Grid &a, double sigma) {
  // A font size of 0 would give a zero width; the kernel must also stay inside its table.
  sigma = std::max(sigma, 0.1);
  std::array<double, 256> g{};
  int radius = 255;
  for (int i = 0; i < 256; ++i) {
    const double q = i / sigma;
    g[static_cast<std::size_t>(i)] = q > 100 ? 0.0 : std::exp(-q * q);
  }
  // The kernel ends at the first weight below 0.05. With sigma 2 the weight at 3 is exp(-2.25) =
  // 0.105 and at 4 it is exp(-4) = 0.018, so radius becomes 4. A very wide sigma finds no such
  // weight and keeps 255, the last index of the table.
  for (int i = 0; i < 256; ++i)
    if (g[static_cast<std::size_t>(i)] < 0.05) {
      radius = i;
      break;
    }
  // Dividing by the sum of the weights keeps the blur at 1 deep inside a fully covered area.
  double norm = 0;
  for (int j = -radius; j <= radius; ++j)
    norm += g[static_cast<std::size_t>(std::abs(j))];

  // Rows, then columns; samples outside the mask count as 0.
  Grid rows(a.w, a.h), b(a.w, a.h);
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      double s = 0;
      for (int j = -radius; j <= radius; ++j)
        s += g[static_cast<std::size_t>(std::abs(j))] * a.get(x + j, y);
      rows.at(x, y) = static_cast<float>(s / norm);
    }
  for (int y = 0; y < a.h; ++y)
    for (int x = 0; x < a.w; ++x) {
      double s = 0;
      for (int j = -radius; j <= radius; ++j)
        s += g[static_cast<std::size_t>(std::abs(j))] * rows.get(x, y + j);
      b.at(x, y) = static_cast<float>(s / norm);
    }

  const double gain = sigma / 3 + 0.5;
  // The floor of 0.05 keeps the divisor below positive; without it the term would reach zero at
  // sigma 25.
  const double eps = std::max(0.05 * (5 - std::sqrt(sigma)), 0.05);
  const double cap = 1.2 + sigma / 30;
  // The slope reads the left and the lower neighbour through the unchecked at, so the left column
  // and the bottom row are skipped and keep their plain coverage. Writing into a is possible
  // during the walk because the slopes come from b.
  for (int y = 0; y + 1 < a.h; ++y)
    for (int x = 1; x < a.w; ++x) {
      const float cov = a.at(x, y);
      if (!(cov > 0))
        continue;
      const double dx = std::abs(0.15 + (b.at(x, y) - b.at(x - 1, y)) * gain);
      const double dy = std::abs(0.15 + (b.at(x, y) - b.at(x, y + 1)) * gain);
      // A flat, fully covered area at sigma 1 gives 0.5 / (0.15 + 0.15 + 0.2) = 1. Where the blur
      // falls slightly to the right or upwards, dx or dy shrinks and the value rises, up to cap,
      // so coverage may exceed 1 from here on.
      a.at(x, y) = static_cast<float>(std::min(cov * 0.5 / (dx + dy + eps), cap));
    }
}

// Averages blocks of 2 x 2 cells; w and h are the size of the result, half that of a.
Grid HalveGrid(const Grid &a, int w, int h) {
  Grid out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      out.at(x, y) =
          (a.get(2 * x, 2 * y) + a.get(2 * x + 1, 2 * y) + a.get(2 * x, 2 * y + 1) + a.get(2 * x + 1, 2 * y + 1)) *
          0.25f;
  return out;
}

// The plane pointers are borrowed from the slot's vectors, so a view must not outlive a resize of
// the planes. For grey slots p[1] and p[2] are null, and planes = 1 keeps the loops away from
// them.
struct SlotView {
  FIT *img;
  int planes; // 1 grey, 3 colour
  bool yuv;
  float *p[3];
  float *pixel(int plane, int x, int y) const { return p[plane] + static_cast<std::size_t>(y) * img->Width + x; }
};

void DrawShadow(const SlotView &s, const Grid &a, int left, int top, int fontSize, float opacity, double black) {
  // At least 1 for a font size of 0 or more, so the disk always holds (0, 0) and the division by
  // its size is defined. Font size 20 gives rho 3 and the offsets sx 2 and sy 3.
  const double rho = std::min(0.1 * fontSize + 1, 10.0);
  const int sx = RoundToInt(0.6 * rho), sy = RoundToInt(rho);
  std::vector<std::pair<int, int>> disk; // (u, v)
  for (int u = -10; u <= 10; ++u)
    for (int v = -10; v <= 10; ++v)
      if (std::sqrt(static_cast<double>(u * u + v * v)) < rho)
        disk.emplace_back(u, v);
  const int width = s.img->Width, height = s.img->Height;
  // The loop limits must match the margins StampMask adds for a shadow, because the undo frame
  // holds just that rectangle.
  for (int j = -7; j <= a.h + 12; ++j) {
    const std::int64_t y = static_cast<std::int64_t>(top) + j;
    if (y < 0 || y >= height)
      continue;
    for (int i = -12; i <= a.w + 7; ++i) {
      const std::int64_t x = static_cast<std::int64_t>(left) + i;
      if (x < 0 || x >= width)
        continue;
      double sum = 0;
      // Taking the coverage from the right and above moves the shadow to the left and down;
      // averaging over the disk softens its edge.
      for (const auto &[u, v] : disk)
        sum += a.get(i + v + sx, j + u - sy);
      const double cover = sum / static_cast<double>(disk.size());
      if (!(cover > 0))
        continue;
      const double f = 1 - cover * opacity;
      // Scales the distance to the black point and leaves values at or below it alone. With black
      // 100, cover 0.5 and opacity 0.8, f is 0.6 and 200 becomes 160. Relief can push cover above
      // 1 and f below 0; the max then stops at black.
      const auto darken = [&](double value) {
        return value > black ? std::max((value - black) * f + black, black) : value;
      };
      const int xi = static_cast<int>(x), yi = static_cast<int>(y);
      if (s.yuv) {
        float *py = s.pixel(0, xi, yi), *pu = s.pixel(1, xi, yi), *pv = s.pixel(2, xi, yi);
        // A pixel without data in any plane stays as it is: its colour cannot be computed.
        if (!IsValid(*py) || !IsValid(*pu) || !IsValid(*pv))
          continue;
        Rgb c = YuvToRgb(*py, *pu, *pv);
        c = {darken(c.r), darken(c.g), darken(c.b)};
        double yy, uu, vv;
        RgbToYuv(c, yy, uu, vv);
        *py = static_cast<float>(yy);
        *pu = static_cast<float>(uu);
        *pv = static_cast<float>(vv);
        continue;
      }
      for (int p = 0; p < s.planes; ++p) {
        float *px = s.pixel(p, xi, yi);
        if (IsValid(*px))
          *px = static_cast<float>(darken(*px));
      }
    }
  }
}

void DrawStamp(const SlotView &s, const Grid &a, int left, int top, const TStampOptions &o, const double colour[3],
               double black) {
  const int width = s.img->Width, height = s.img->Height;
  for (int j = 0; j < a.h; ++j) {
    const std::int64_t y = static_cast<std::int64_t>(top) + j;
    if (y < 0 || y >= height)
      continue;
    for (int i = 0; i < a.w; ++i) {
      const std::int64_t x = static_cast<std::int64_t>(left) + i;
      if (x < 0 || x >= width)
        continue;
      double cover = a.get(i, j);
      if (!(cover > 0))
        continue;
      // Opacity is applied before the limit to 1, so raised relief values still show in
      // transparent text: 1.2 at opacity 0.5 gives 0.6.
      if (o.Transparency)
        cover *= o.Opacity;
      cover = std::min(cover, 1.0);
      const int xi = static_cast<int>(x), yi = static_cast<int>(y);
      if (s.yuv) {
        float *py = s.pixel(0, xi, yi), *pu = s.pixel(1, xi, yi), *pv = s.pixel(2, xi, yi);
        // The tests below are written as negated comparisons so that a NaN is replaced by black as
        // well.
        Rgb c = YuvToRgb(*py, *pu, *pv);
        // Converted no-data (hugely negative, or for green hugely positive) blends with black.
        if (!(c.r > -1e8))
          c.r = black;
        if (!(c.g > -1e8) || !(c.g < 1e8))
          c.g = black;
        if (!(c.b > -1e8))
          c.b = black;
        c = {colour[0] * cover + c.r * (1 - cover), colour[1] * cover + c.g * (1 - cover),
             colour[2] * cover + c.b * (1 - cover)};
        double yy, uu, vv;
        RgbToYuv(c, yy, uu, vv);
        *py = static_cast<float>(yy);
        *pu = static_cast<float>(uu);
        *pv = static_cast<float>(vv);
        continue;
      }
      for (int p = 0; p < s.planes; ++p) {
        float *px = s.pixel(p, xi, yi);
        // A pixel without data becomes a valid one here, since the blend starts from the black
        // point instead.
        const double v = IsValid(*px) ? *px : black;
        *px = static_cast<float>(colour[p] * cover + v * (1 - cover));
      }
    }
  }
}

// Sets the pixels inside or on the edges to 255, with no soft rim. The value area is twice the
// signed area; its sign makes the edge tests work for either direction of the corners, and a
// triangle of zero area draws nothing.
void FillTriangle(Raster &mask, const double px[3], const double py[3]) {
  const double area = (px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0]);
  if (area == 0 || !std::isfinite(area))
    return;
  const int y0 = std::max(0, TruncToInt(std::floor(std::min({py[0], py[1], py[2]}))));
  const int y1 = std::min(mask.Height - 1, TruncToInt(std::ceil(std::max({py[0], py[1], py[2]}))));
  const int x0 = std::max(0, TruncToInt(std::floor(std::min({px[0], px[1], px[2]}))));
  const int x1 = std::min(mask.Width - 1, TruncToInt(std::ceil(std::max({px[0], px[1], px[2]}))));
  const double sign = area > 0 ? 1 : -1;
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) {
      bool inside = true;
      for (int e = 0; e < 3 && inside; ++e) {
        const int f = (e + 1) % 3;
        // For the corners (0,0), (4,0), (0,4) area is 16, and the pixel (1,1) gives 4, 8 and 4 for
        // the three edges, so it is inside.
        const double cross = (px[f] - px[e]) * (y - py[e]) - (py[f] - py[e]) * (x - px[e]);
        inside = cross * sign >= 0;
      }
      if (inside)
        mask.Row(y)[x] = 255;
    }
}

} // namespace

bool StampMask(int slot, const Raster &mask, const TStampOptions &o, const TStampStyle &style) {
  if (slot < 1 || !IsUsedSlot(slot) || mask.Empty() || mask.Format != RasterFormat::Indexed8)
    return false;
  if (o.Factor != 1 && o.Factor != 2 && o.Factor != 4)
    return false;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  // Negative sizes count as 0 here; cast directly to size_t they would become huge.
  const std::size_t n =
      static_cast<std::size_t>(std::max(img.Width, 0)) * static_cast<std::size_t>(std::max(img.Height, 0));
  if (n == 0 || img.Planes[1].size() < n)
    return false;
  // A colour slot whose second or third plane is too small is treated as grey, so only Planes[1]
  // is written.
  const bool colour = img.IsColor && img.Planes[2].size() >= n && img.Planes[3].size() >= n;
  // Mask columns and rows left over after the division by Factor are ignored.
  const int w = mask.Width / o.Factor, h = mask.Height / o.Factor;
  if (w < 1 || h < 1)
    return false;
  const int fontSize = std::max(style.FontSize, 0);

  // The rectangle the stamp may change, shadow included.
  const std::int64_t x0 = static_cast<std::int64_t>(o.Left) - (o.Shadow ? 12 : 0);
  const std::int64_t x1 = static_cast<std::int64_t>(o.Left) + w - 1 + (o.Shadow ? 8 : 0);
  const std::int64_t y0 = static_cast<std::int64_t>(o.Top) - (o.Shadow ? 7 : 0);
  const std::int64_t y1 = static_cast<std::int64_t>(o.Top) + h - 1 + (o.Shadow ? 13 : 0);
  if (x1 < 0 || y1 < 0 || x0 >= img.Width || y0 >= img.Height)
    return false;

  const double black = DisplayBlackPoint(slot);
  // Keeps step positive even when the white point is not above the black point.
  const double white = std::max(static_cast<double>(DisplayWhitePoint(slot)), black + 0.001);
  const double step = (white - black) / 255;
  const int r = ColorRed(style.TextColour), g = ColorGreen(style.TextColour), b = ColorBlue(style.TextColour);
  // With black 100 and white 1120, step is 4: pure green on a grey slot has luminance 150.45 and
  // is stamped at 701.8, and white at 1120.
  const double colourValues[3] = {(colour ? r : 0.3 * r + 0.59 * g + 0.11 * b) * step + black, g * step + black,
                                  b * step + black};

  // The rectangle meets the image, so its corners limited to the image are what the frame keeps.
  SaveUndoFrame(slot, static_cast<int>(std::max<std::int64_t>(x0, 0)),
                static_cast<int>(std::min<std::int64_t>(x1, img.Width - 1)),
                static_cast<int>(std::max<std::int64_t>(y0, 0)),
                static_cast<int>(std::min<std::int64_t>(y1, img.Height - 1)));

  // Small fonts get their relief computed at twice the resolution.
  const bool doubled = o.Relief && fontSize < 15;
  Grid a(doubled ? 2 * w : w, doubled ? 2 * h : h);
  // When doubled, Factor 4, 2 and 1 become k = 2, 1 and 0, and 0 selects the repeated pixels in
  // FillCoverage.
  FillCoverage(mask, doubled ? o.Factor / 2 : o.Factor, a);
  if (o.Relief) {
    // Doubling the grid doubles sigma too, so the relief keeps its width after HalveGrid. Bold
    // text of size 10 gets 0.1 * 10 * 2 * 1.6 = 3.2.
    const double sigma = 0.1 * fontSize * (doubled ? 2 : 1) * (style.Bold ? 1.6 : 1.0);
    ApplyRelief(a, sigma);
    if (doubled)
      a = HalveGrid(a, w, h);
  }

  SlotView view{
      &img,
      colour ? 3 : 1,
      colour && img.ColorModel == 1,
      {img.Planes[1].data(), colour ? img.Planes[2].data() : nullptr, colour ? img.Planes[3].data() : nullptr}};
  // The shadow goes first so that the text covers it; both need the grid at one cell per image
  // pixel.
  if (o.Shadow)
    DrawShadow(view, a, o.Left, o.Top, fontSize, o.Opacity, black);
  DrawStamp(view, a, o.Left, o.Top, o, colourValues, black);
  img.EditFlag = true;
  return true;
}

bool StampTextMask(int slot, const Raster &mask, int factor, int anchorX, int anchorY, int transparencyPercent,
                   int fontOptions, const TStampStyle &style) {
  if (mask.Empty() || (factor != 1 && factor != 4))
    return false;
  TStampOptions o;
  // The division turns mask pixels into image pixels: a mask 80 wide at factor 4 covers 20, so
  // anchorX 100 gives Left 80 and the last column is 99.
  o.Factor = factor;
  o.Left = static_cast<int>(
      std::clamp<std::int64_t>(static_cast<std::int64_t>(anchorX) - mask.Width / factor, INT32_MIN / 2, INT32_MAX / 2));
  o.Top = static_cast<int>(std::clamp<std::int64_t>(static_cast<std::int64_t>(anchorY) - mask.Height / factor,
                                                    INT32_MIN / 2, INT32_MAX / 2));
  o.Opacity = 1.0f - static_cast<float>(transparencyPercent) / 100.0f;
  o.Transparency = (fontOptions & FontOptionTransparent) != 0;
  o.Shadow = (fontOptions & FontOptionShadow) != 0;
  o.Relief = (fontOptions & FontOptionRelief) != 0;
  return StampMask(slot, mask, o, style);
}

bool StampArrow(int slot, int tailX, int tailY, int tipX, int tipY, const TStampStyle &style) {
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  // The differences are taken as doubles because an int subtraction could overflow for far apart
  // points.
  const double dx = static_cast<double>(tipX) - tailX, dy = static_cast<double>(tipY) - tailY;
  const double len = std::hypot(dx, dy);
  if (!(len > 5))
    return false;
  // The margins make room for the head at the tip and the line width at the tail. From (0,0) to
  // (30,40) the length is 50, the margins are 14 and 4, and the area runs from -4 to 44 across and
  // -4 to 54 down.
  const std::int64_t tipMargin = RoundToInt(0.2 * len) + 4, tailMargin = RoundToInt(0.04 * len) + 2;
  const std::int64_t left = tipX >= tailX ? tailX - tailMargin : tipX - tipMargin;
  const std::int64_t right = tipX >= tailX ? tipX + tipMargin : tailX + tailMargin;
  const std::int64_t top = tipY >= tailY ? tailY - tailMargin : tipY - tipMargin;
  const std::int64_t bottom = tipY >= tailY ? tipY + tipMargin : tailY + tailMargin;
  const std::int64_t areaW = right - left + 1, areaH = bottom - top + 1;
  // Left and top are cast to int further down, so they have to be in range by then.
  if (left < INT32_MIN / 2 || top < INT32_MIN / 2 || right > INT32_MAX / 2 || bottom > INT32_MAX / 2)
    return false;
  if (!PictureFitsInMemory(2 * areaW, 2 * areaH, 4 * areaW * areaH, 1))
    return false;
  Raster mask;
  if (!mask.Allocate(static_cast<int>(2 * areaW), static_cast<int>(2 * areaH), RasterFormat::Indexed8))
    return false;

  const double width = std::min(std::sqrt(0.1 * len) + 3.6, 9.0) / 2;
  const double head = std::sqrt(len) / 3 + 6;
  const double ux = dx / len, uy = dy / len;
  // These map image coordinates to mask coordinates, two mask pixels per image pixel. The factor
  // must agree with o.Factor below.
  const auto mx = [&](double x) { return (x - static_cast<double>(left)) * 2; };
  const auto my = [&](double y) { return (y - static_cast<double>(top)) * 2; };
  // The shaft ends at the base of the head. The offset (hx, hy) is perpendicular to the arrow and
  // a third of the head's length, which gives the two rear corners.
  const double baseX = tipX - head * ux, baseY = tipY - head * uy;
  const double hx = head / (3 * len) * dy, hy = head / (3 * len) * -dx;
  DrawThickLine(mask, mx(tailX), my(tailY), mx(baseX), my(baseY), width);
  const double px[3] = {mx(tipX), mx(baseX + hx), mx(baseX - hx)};
  const double py[3] = {my(tipY), my(baseY + hy), my(baseY - hy)};
  FillTriangle(mask, px, py);
  // The outline gives the hard-edged triangle a soft rim. Overlapping parts do not add up, as the
  // drawing keeps the larger coverage.
  for (int e = 0; e < 3; ++e)
    DrawThickLine(mask, px[e], py[e], px[(e + 1) % 3], py[(e + 1) % 3], width);

  TStampOptions o;
  o.Left = static_cast<int>(left);
  o.Top = static_cast<int>(top);
  o.Factor = 2;
  return StampMask(slot, mask, o, style);
}

// Walks from start to end in steps of one pixel along the longer axis and sets a soft round dot at
// each step.
void DrawThickLine(Raster &mask, double startX, double startY, double endX, double endY, double width) {
  if (mask.Empty() || mask.Format != RasterFormat::Indexed8)
    return;
  if (!std::isfinite(startX) || !std::isfinite(startY) || !std::isfinite(endX) || !std::isfinite(endY) ||
      !(width >= 0) || width > 4096)
    return;
  const double half = width / 2;
  // The size n and the offset g of the square around a dot: width 3 gives n = 5 and g = 2, which
  // holds the soft rim up to distance 2.
  const int n = TruncToInt(width + 1.999) + 1;
  const int g = TruncToInt(half + 0.999);
  const double dx = endX - startX, dy = endY - startY;
  const double len = std::max(std::abs(dx), std::abs(dy));
  const bool alongX = std::abs(dx) >= std::abs(dy);
  const double stepX = len > 0 ? dx / len : 0, stepY = len > 0 ? dy / len : 0;
  const double limit = std::min(len + 2, 4.0e6); // the walk never runs away on absurd input
  for (int s = 0; s <= limit; ++s) {
    const double c0 = startX + s * stepX, r0 = startY + s * stepY;
    const int rowStart = TruncToInt(r0) - g, colStart = TruncToInt(c0) - g;
    for (int r = std::max(rowStart, 0); r < std::min(rowStart + n, mask.Height); ++r) {
      std::uint8_t *row = mask.Row(r);
      for (int c = std::max(colStart, 0); c < std::min(colStart + n, mask.Width); ++c) {
        // Coverage is full up to half - 0.5 from the centre and falls to 0 at half + 0.5. For
        // width 3, distance 1 gives 255, distance 1.5 gives 127 and distance 2 gives 0.
        const double d = std::hypot(r - r0, c - c0) + 0.5 - half;
        const int v = d <= 0 ? 255 : (d >= 1 ? 0 : 255 - RoundToInt(255 * d));
        if (v > row[c])
          row[c] = static_cast<std::uint8_t>(v);
      }
    }
    // Ends the walk at a step within 0.4 of the end on the longer axis: a length of 10.3 stops at
    // step 10, 10.7 at step 11. A line of length 0 stops after its first dot.
    const double along = alongX ? c0 - endX : r0 - endY;
    if (std::abs(along) < 0.4)
      break;
  }
}

void DrawSoftDot(Raster &bitmap, bool lighten, TColor colour, double diameter, double centreX, double centreY) {
  if (bitmap.Empty() || (bitmap.Format != RasterFormat::Rgb24 && bitmap.Format != RasterFormat::Rgbx32))
    return;
  if (!std::isfinite(diameter) || !std::isfinite(centreX) || !std::isfinite(centreY) || !(diameter > -1))
    return;
  // A diameter above -1 keeps r positive; at diameter 0 a faint dot remains, with a coverage of
  // 0.25 at its centre.
  const double r = (diameter + 1) / 2;
  const int bpp = BytesPerPixel(bitmap.Format);
  const int bytes[3] = {ColorRed(colour), ColorGreen(colour), ColorBlue(colour)};
  const int y0 = std::max(TruncToInt(centreY - r), 0), y1 = std::min(TruncToInt(centreY + r), bitmap.Height - 1);
  const int x0 = std::max(TruncToInt(centreX - r), 0), x1 = std::min(TruncToInt(centreX + r), bitmap.Width - 1);
  for (int y = y0; y <= y1; ++y) {
    std::uint8_t *row = bitmap.Row(y);
    for (int x = x0; x <= x1; ++x) {
      const double dist2 = (x - centreX) * (x - centreX) + (y - centreY) * (y - centreY);
      // The rim fades with the squared distance. For diameter 3, r is 2: distance 1 is fully
      // covered, 1.8 gets 4 - 3.24 = 0.76 and 2 gets nothing.
      const double t = std::min(r * r - dist2, 1.0);
      if (!(t > 0))
        continue;
      std::uint8_t *p = row + static_cast<std::size_t>(x) * bpp;
      // Only the three colour bytes change, not the fourth of Rgbx32. A colour byte of 200 at t =
      // 0.5 gives v = 100: lighten raises the picture's byte to at least 100, otherwise it drops
      // to at most 155. A colour byte of 0 changes nothing either way.
      for (int c = 0; c < 3; ++c) {
        const int v = std::clamp(RoundToInt(bytes[c] * t), 0, 255);
        if (lighten) {
          if (v > p[c])
            p[c] = static_cast<std::uint8_t>(v);
        } else if (255 - v < p[c]) {
          p[c] = static_cast<std::uint8_t>(255 - v);
        }
      }
    }
  }
}

} // namespace quenlith
