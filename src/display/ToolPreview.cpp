/*
 * Paints the overlays of the active mouse tool straight into a slot's rendered picture and records
 * the area they touch in the shared PreviewRect. DrawToolPreviews reads the global tool state,
 * turns image positions into picture positions with the display scale, and passes them to the
 * drawing functions, which clip to the picture. Text and circle come through hooks, so no dialog
 * is called directly. A later overlay replaces the PreviewRect of an earlier one, and the last
 * step limits its left and top edges.
 */
#include "display/ToolPreview.h"

#include "core/Settings.h"
#include "core/Slots.h"
#include "display/ImageMarks.h"
#include "display/MouseTools.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quenlith {

namespace {

// Positions from the dialogs' fields may be anything; NaN counts as 0.
int Trunc(double v) {
  // v == v fails only for NaN. The clamp comes before the cast because converting a double outside
  // the int range is undefined.
  return v == v ? static_cast<int>(std::trunc(std::clamp(v, -1e9, 1e9))) : 0;
}
int Round(double v) {
  // In the default rounding mode nearbyint takes ties to the even neighbour, so 2.5 gives 2 and
  // 3.5 gives 4.
  return v == v ? static_cast<int>(std::nearbyint(std::clamp(v, -1e9, 1e9))) : 0;
}

// The weights add up to 1, so white stays 255; yellow (255, 255, 0) gives 226.95, rounded to 227.
int GreyLevel(TColor c) {
  return std::clamp(Round(0.3 * ColorRed(c) + 0.59 * ColorGreen(c) + 0.11 * ColorBlue(c)), 0, 255);
}

// Blends colour into one pixel with coverage a (0..255).
void Blend(Raster &picture, int x, int y, TColor colour, int a) {
  // No bounds test here: callers must pass x and y inside the picture.
  std::uint8_t *p = picture.Row(y);
  const auto mix = [a](std::uint8_t &byte, int value) {
    // Adding 127 rounds the division to nearest. Coverage 255 gives exactly value and 0 keeps the
    // old byte; value 255 over byte 0 at coverage 128 gives 32767 / 255 = 128.
    byte = static_cast<std::uint8_t>((value * a + byte * (255 - a) + 127) / 255);
  };
  switch (picture.Format) {
  case RasterFormat::Indexed8:
    mix(p[x], GreyLevel(colour));
    break;
  case RasterFormat::Rgb24:
  case RasterFormat::Rgbx32: {
    std::uint8_t *q = p + static_cast<std::size_t>(x) * BytesPerPixel(picture.Format);
    mix(q[0], ColorRed(colour));
    mix(q[1], ColorGreen(colour));
    mix(q[2], ColorBlue(colour));
    break;
  }
  default:
    break;
  }
}

// The x extent of an ellipse with semi-axes a, b at vertical offset dy from its centre;
// false when the row misses it.
bool EllipseRow(double a, double b, double dy, double &half) {
  // Written as !(a > 0) so that NaN is refused too, as are the negative semi-axes of an ellipse
  // shrunk below nothing.
  if (!(a > 0) || !(b > 0) || std::abs(dy) > b)
    return false;
  // With a = 10, b = 5 and dy = 3 the half width is 10 * sqrt(1 - 0.36) = 8.
  half = a * std::sqrt(std::max(0.0, 1.0 - (dy / b) * (dy / b)));
  return true;
}

} // namespace

TToolPreviewHooks &ToolPreviewHooks() {
  static TToolPreviewHooks hooks;
  return hooks;
}

TPreviewRect DrawTextPreview(Raster &picture, const Raster &mask, int left, int top, TColor colour) {
  // Computed before any clipping and returned even when nothing is drawn, so it may reach outside
  // the picture.
  const TPreviewRect covered{left, top, left + mask.Width + 2, top + mask.Height + 2};
  if (picture.Empty() || mask.Empty() || mask.Format != RasterFormat::Indexed8)
    return covered;
  for (int j = 0; j < mask.Height; ++j) {
    const std::int64_t y = std::int64_t{top} + j;
    if (y < 0 || y >= picture.Height)
      continue;
    const std::uint8_t *m = mask.Row(j);
    for (int i = 0; i < mask.Width; ++i) {
      const std::int64_t x = std::int64_t{left} + i;
      if (m[i] != 0 && x >= 0 && x < picture.Width)
        Blend(picture, static_cast<int>(x), static_cast<int>(y), colour, m[i]);
    }
  }
  return covered;
}

TPreviewRect EllipseCorners(const TEllipsePreview &e, int pictureWidth, int pictureHeight) {
  const double cx = (pictureWidth - 1) * e.CentreX, cy = (pictureHeight - 1) * e.CentreY;
  // Both semi-axes derive from the width, so Aspect 1 gives a circle on a picture of any shape.
  // Radius is halved here: Radius 0.5 on a width of 200 gives a = 50.
  const double a = pictureWidth * e.Radius / 2, b = pictureWidth * e.Radius * e.Aspect / 2;
  return {Round(cx - a), Round(cy - b), Round(cx + a), Round(cy + b)};
}

TPreviewRect DrawEllipsePreview(Raster &picture, int left, int top, int right, int bottom, int penWidth) {
  const int p = std::max(penWidth, 1);
  const TPreviewRect covered{left - p, top - p, right + p, bottom + p};
  if (picture.Empty())
    return covered;
  const TColor yellow = MakeColor(255, 255, 0);
  const double cx = (static_cast<double>(left) + right) / 2, cy = (static_cast<double>(top) + bottom) / 2;
  const double a = (static_cast<double>(right) - left) / 2, b = (static_cast<double>(bottom) - top) / 2;
  // The pen runs along the outline: inside the ellipse grown by half the pen, outside the
  // one shrunk by it.
  const double h = p / 2.0;
  const int y0 = std::max(Trunc(std::floor(cy - b - h)), 0);
  const int y1 = std::min(Trunc(std::ceil(cy + b + h)), picture.Height - 1);
  for (int y = y0; y <= y1; ++y) {
    double outer = 0, inner = 0;
    if (!EllipseRow(a + h, b + h, y - cy, outer))
      continue;
    // Corners 10 and 20 with pen 2 give outer 6 and inner 4 in the centre row, so pixels 9..11 and
    // 19..21 are painted. Where the shrunk ellipse misses the row, the row is filled from edge to
    // edge.
    const bool hole = EllipseRow(a - h, b - h, y - cy, inner);
    const auto run = [&](double from, double to) {
      const int x0 = std::max(Trunc(std::ceil(from)), 0), x1 = std::min(Trunc(std::floor(to)), picture.Width - 1);
      for (int x = x0; x <= x1; ++x)
        Blend(picture, x, y, yellow, 255);
    };
    if (!hole) {
      run(cx - outer, cx + outer);
    } else {
      // Both halves, without the inside; the edges of the hole stay with the outline.
      run(cx - outer, std::min(cx - inner, cx + outer));
      run(std::max(cx + inner, cx - outer), cx + outer);
    }
  }
  return covered;
}

void DrawToolPreviews(int slot, Raster &picture, bool rendered) {
  if (slot < 1 || slot != ToolSlot || picture.Empty() || !IsUsedSlot(slot))
    return;
  if (rendered)
    RedrawGuideLines(slot, picture);
  const float f = DisplayScale(slot);
  const int p = PreviewPenWidth(slot);
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const TColor colour = static_cast<TColor>(TextColour) & 0xFFFFFFu;
  const int grey = GreyLevel(colour);
  // On a grey image the text is drawn in its grey level, while the arrow below keeps the full
  // colour.
  const TColor textColour = img.IsColor ? colour : MakeColor(grey, grey, grey);
  TToolPreviewHooks &hooks = ToolPreviewHooks();

  if (ToolMode == ToolText && !TextToolArmed && hooks.renderText) {
    const int size = Round((FontOptions / 16) * static_cast<double>(f));
    Raster mask;
    // A size that rounds to 0 skips the text and leaves PreviewRect as it was.
    if (size >= 1 && hooks.renderText(TextToolText, size, mask) && !mask.Empty()) {
      // The mask ends one pixel left of and above the mouse position, which therefore marks the
      // lower right corner of the text.
      const int x = Trunc(MousePixelX * static_cast<double>(f)) - mask.Width;
      const int y = Trunc(MousePixelY * static_cast<double>(f)) - mask.Height;
      PreviewRect = DrawTextPreview(picture, mask, x, y, textColour);
    }
  }
  if (ToolMode == ToolArrow && !AwaitingFirstPoint) {
    const int ax = Trunc(ArrowPoints.Left * static_cast<double>(f)),
              ay = Trunc(ArrowPoints.Top * static_cast<double>(f));
    const int bx = Trunc(MousePixelX * static_cast<double>(f)), by = Trunc(MousePixelY * static_cast<double>(f));
    DrawLine(picture, ax, ay, bx, by, p, colour);
    // The mouse may lie on any side of the tail, hence min and max; the margin p makes room for
    // the pen.
    PreviewRect = {std::min(ax, bx) - p, std::min(ay, by) - p, std::max(ax, bx) + p + 2, std::max(ay, by) + p + 2};
  }
  if (slot == SourceSlot && hooks.sourcePictureShown)
    hooks.sourcePictureShown(slot);
  TEllipsePreview ellipse;
  if (hooks.distortionEllipse && hooks.distortionEllipse(ellipse)) {
    const TPreviewRect c = EllipseCorners(ellipse, picture.Width, picture.Height);
    PreviewRect = DrawEllipsePreview(picture, c.Left, c.Top, c.Right, c.Bottom, p);
  }
  // Right and Bottom stay as computed and may lie beyond the picture.
  PreviewRect.Left = std::max(PreviewRect.Left, 0);
  PreviewRect.Top = std::max(PreviewRect.Top, 0);
}

} // namespace quenlith
