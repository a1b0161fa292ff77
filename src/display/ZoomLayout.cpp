/*
 * Computes zoom percentages, scroll offsets and window sizes for the image windows, nearly all of
 * it from the numbers passed in. Only SelectZoomPreset and MaxZoomForImage touch the slot tables:
 * the first stores the preset's code, caps its percentage per image through the second, writes the
 * new zoom and then calls back. For geometry, FreeAreaFor yields the area that LayoutWindowSize
 * and AutozoomForLayout take as input, and both measure the picture with ZoomedExtent so that
 * their answers agree.
 */
#include "display/ZoomLayout.h"

#include "core/DisplaySettings.h"
#include "core/Slots.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quenlith {

int ZoomCode = 0;
int HoverSlot = -1;

int NextZoomStep(int zoom) {
  for (size_t i = 0; i + 1 < ZoomSteps.size(); ++i)
    if (ZoomSteps[i] == zoom)
      return ZoomSteps[i + 1];
  return zoom;
}

int PreviousZoomStep(int zoom) {
  for (size_t i = 1; i < ZoomSteps.size(); ++i)
    if (ZoomSteps[i] == zoom)
      return ZoomSteps[i - 1];
  return zoom;
}

int MaxZoomForSize(int width, int height) {
  // 3270000 is 32700 pixels times 100 percent, so the quotient is itself a percentage: a width of
  // 20000 gives 163.5, hence step 140 and 28000 pixels.
  const double limitW = width > 0 ? 3270000.0 / width : 400.0;
  const double limitH = height > 0 ? 3270000.0 / height : 400.0;
  const double limit = std::min(limitW, limitH);
  int best = ZoomSteps.front();
  for (int s : ZoomSteps)
    if (s <= limit)
      best = s;
  return best;
}

int MaxZoomForImage(int slot) {
  if (!IsUsedSlot(slot))
    return ZoomSteps.back();
  const FIT &img = SlotImage[static_cast<size_t>(slot)];
  return MaxZoomForSize(img.Width, img.Height);
}

int WheelZoom(int zoom, int maxZoom, bool zoomIn) {
  // maxZoom should be a step, as MaxZoomForSize returns; with 120, a zoom of 100 would still go on
  // to 140.
  if (zoomIn)
    return (zoom > 0 && zoom < maxZoom) ? NextZoomStep(zoom) : zoom;
  return zoom >= 18 ? PreviousZoomStep(zoom) : zoom;
}

int ScrollForZoomAtCursor(int newOrigin, int cursor, int oldOrigin, int position, int oldZoom, int newZoom) {
  if (oldZoom == 0)
    return position;
  // Integer arithmetic as the scroll bars count: the offset of the cursor in the old
  // picture, scaled to the new zoom (truncated toward zero).
  const std::int64_t offset = (std::int64_t{cursor} - oldOrigin) * newZoom / oldZoom;
  // With both origins at 100, cursor 300, position 0 and zoom 100 to 200, offset is 400 and the
  // result 200.
  const std::int64_t p = std::int64_t{newOrigin} + offset + position - cursor;
  return static_cast<int>(std::clamp<std::int64_t>(p, INT32_MIN, INT32_MAX));
}

int ZoomPresetIndex(int code) {
  for (size_t i = 0; i < ZoomPresets.size(); ++i)
    if (ZoomPresets[i].Code == code)
      return static_cast<int>(i);
  return -1;
}

bool SelectZoomPreset(int index, const std::function<void(int slot)> &applyZoomChange) {
  if (index < 0 || index >= static_cast<int>(ZoomPresets.size()))
    return false;
  const TZoomPreset &preset = ZoomPresets[static_cast<size_t>(index)];
  ZoomCode = preset.Code;
  if (index == 0)
    return true; // windows keep their zoom; new ones choose their own
  for (int slot = 1; slot <= SlotLimit; ++slot) {
    const size_t s = static_cast<size_t>(slot);
    if (!SlotHasWindow[s] || !SlotUsed[s])
      continue;
    // Both operands are zoom steps, so the result is one too and the wheel can go on from it.
    const int z = std::min(MaxZoomForImage(slot), preset.Percent);
    if (z == DisplaySettings[s].Zoom)
      continue;
    // Stored before the callback, which can therefore read the new zoom from DisplaySettings.
    DisplaySettings[s].Zoom = z;
    if (applyZoomChange)
      applyZoomChange(slot);
  }
  return true;
}

int AutozoomPercent(int width, int height, int availableWidth, int availableHeight) {
  for (int z : {100, 70, 50, 35, 25}) {
    const std::int64_t w = std::int64_t{width} * z / 100, h = std::int64_t{height} * z / 100;
    if (w <= availableWidth && h <= availableHeight)
      return z;
  }
  return 17;
}

std::string ZoomStatusText(int zoom) {
  return "Zoom: " + std::to_string(zoom) + "%";
}

int ZoomedExtent(int size, int zoom) {
  // The 0.1 absorbs binary rounding just below a whole number, and also lifts fractions above 0.9:
  // 47 at 17% is 7.99 and gives 8.
  const double v = static_cast<double>(size) * zoom * 0.01 + 0.1;
  return static_cast<int>(std::clamp(v, 0.0, 2147483647.0));
}

TFreeArea FreeAreaFor(const TMainAreaMetrics &m) {
  TFreeArea f;
  // Nothing stops the result from going negative in a small main window; LayoutWindowSize copes
  // with that.
  f.Height = m.ClientHeight - m.ToolBarHeight - m.StatusBarHeight - 4;
  if (m.Panel2Visible)
    f.Height -= m.Panel2Height;
  if (m.MdiHorzScrollBar)
    f.Height -= 20;
  f.Width = m.ClientWidth - (m.Panel1Visible ? m.Panel1Width + 4 : 4);
  if (m.MdiVertScrollBar)
    f.Width -= 20;
  return f;
}

TWindowSize LayoutWindowSize(const TWindowLayoutInput &in) {
  const std::int64_t w = ZoomedExtent(in.ImageWidth, in.Zoom), h = ZoomedExtent(in.ImageHeight, in.Zoom);
  const std::int64_t left = std::max(in.Left, 0), top = std::max(in.Top, 0);
  const std::int64_t fw = in.FrameWidth, fh = in.FrameHeight, sb = in.StatusBarHeight;
  std::int64_t ah = 0, av = 0, width = 0, height = 0;
  // Cutting one side adds a scroll bar to the other, which may then need cutting too. Frame 8 x
  // 30, status bar 20, picture 1000 x 500, free area 900 x 560 at 0, 0: the first pass cuts only
  // the width, the second finds 574 > 560 and cuts the height.
  for (int pass = 0; pass < 4; ++pass) {
    bool cut = false;
    if (fh + h + sb + 4 + top + ah > in.Free.Height) {
      height = std::max<std::int64_t>(in.Free.Height - top, fh + 1);
      av = 20; // a vertical scroll bar will show
      cut = true;
    } else {
      height = fh + h + sb + 4 + ah;
    }
    if (fw + w + left + av + 4 > in.Free.Width) {
      width = std::max<std::int64_t>(in.Free.Width - left, fw + 1);
      ah = 20;
      cut = true;
    } else {
      width = fw + w + av + 4;
    }
    if (!cut)
      break;
  }
  return {static_cast<int>(std::min<std::int64_t>(width, INT32_MAX)),
          static_cast<int>(std::min<std::int64_t>(height, INT32_MAX))};
}

int AutozoomForLayout(TWindowLayoutInput in) {
  const std::int64_t left = std::max(in.Left, 0), top = std::max(in.Top, 0);
  for (int z : {100, 70, 50, 35, 25}) {
    const std::int64_t w = ZoomedExtent(in.ImageWidth, z), h = ZoomedExtent(in.ImageHeight, z);
    // The layout's first-pass conditions with no scroll bar reserved; in.Zoom plays no part.
    if (std::int64_t{in.FrameHeight} + h + in.StatusBarHeight + 4 + top <= in.Free.Height &&
        std::int64_t{in.FrameWidth} + w + left + 4 <= in.Free.Width)
      return z;
  }
  return 17;
}

TBounds FollowMainWindowBounds(const TBounds &oldMain, const TBounds &newMain, const TBounds &docked) {
  // A docked window keeps its distance to the nearer edge of the main window.
  const auto axis = [](int oldStart, int oldSize, int newStart, int newSize, int start, int size) {
    // Doubled centres avoid losing half a pixel; a tie follows the far edge.
    const long long centre2 = 2LL * start + size;
    const long long oldCentre2 = 2LL * oldStart + oldSize;
    if (centre2 < oldCentre2)
      return start + (newStart - oldStart);
    return start + ((newStart + newSize) - (oldStart + oldSize));
  };
  TBounds b = docked;
  b.Left = axis(oldMain.Left, oldMain.Width, newMain.Left, newMain.Width, docked.Left, docked.Width);
  b.Top = axis(oldMain.Top, oldMain.Height, newMain.Top, newMain.Height, docked.Top, docked.Height);
  return b;
}

} // namespace quenlith
