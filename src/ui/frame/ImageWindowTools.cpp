/*
 * Passes mouse presses, moves and releases on an image window to the tool chosen in ToolMode. A
 * copy-stamp stroke spans all three events: the press starts it, moves extend StampPath and draw a
 * preview on the displayed picture, and the release applies it to the image. The stroke state is
 * shared by all windows and tied to one slot, so events from other windows leave it alone. Text
 * needs one click for the dialog and another for placing. Closing a window drops its stroke, and
 * optional hooks link the tools to dialogs elsewhere.
 */
#include "ui/frame/ImageWindowTools.h"

#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ImageMarks.h"
#include "display/MouseTools.h"
#include "display/Render.h"
#include "display/StarBox.h"
#include "formats/Stamp.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/RasterImage.h"

#include <QMouseEvent>
#include <QPointer>

#include <algorithm>
#include <cmath>

namespace quenlith {

namespace {

// The copy-stamp stroke under way: its window's slot, and where its preview line stands
// on the picture.
struct TStroke {
  // -1 means that no stroke is under way. Moves and releases compare it with their own window's
  // slot.
  int slot = -1;
  double lastX = 0;
  double lastY = 0;
  int width = 1;
};
TStroke g_stroke;
// The text dialog is open: clicks meanwhile must not open it again.
bool g_askingText = false;

bool PromptVisible() {
  const QWidget *w = ToolForm(20);
  return w && w->isVisible();
}

void ShowStampPreview() {
  if (ImageWindowHooks().updateInfoPanel)
    ImageWindowHooks().updateInfoPanel(-2, 0, 0);
}

TStampStyle ToolStampStyle() {
  TStampStyle style;
  // The mask keeps the low 24 bits, the colour proper. FontOptions carries the size multiplied by
  // 16, so 192 gives size 12.
  style.TextColour = static_cast<TColor>(TextColour) & 0xFFFFFFu;
  style.FontSize = FontOptions / 16;
  style.Bold = TextToolFont().bold();
  return style;
}

double PicturePosition(int v, float scale) {
  // Converts an image coordinate to the scaled picture and cuts towards zero: 7 at scale 0.5 gives
  // 3. The clamp keeps extreme products within a range that drawing can handle.
  return std::trunc(std::clamp(static_cast<double>(v) * scale, -1e9, 1e9));
}

// The point marker of a window centred on an image pixel; its pixel becomes the first
// active mark.
void PlaceSourceMarker(TMDIChild &window, int x, int y) {
  TMarkWidget *marker = window.Mark(MarkPoint1);
  const TPoint c = ImageToClientPoint(window.Zoom(), {0, 0}, {x, y});
  marker->setGeometry(c.X - PointMarkerHalf, c.Y - PointMarkerHalf, PointMarkerSize, PointMarkerSize);
  marker->show();
  marker->raise();
  // The marks must be synchronised after the widget has moved, because the pixel stored below is
  // read back from SlotMarks. The active rectangle has equal corners, so it covers that one pixel.
  window.SyncSlotMarks();
  const TSlotMarks &m = SlotMarks[static_cast<std::size_t>(window.Tag())];
  ActiveMarkerRects[1] = {m.Point1X, m.Point1Y, m.Point1X, m.Point1Y};
}

void HideMark(TMDIChild *window, int code) {
  // Accepts a null window, as SlotWindow may yield one, and synchronises only if a mark really
  // disappears.
  if (window && window->Mark(code) && !window->Mark(code)->isHidden()) {
    window->Mark(code)->hide();
    window->SyncSlotMarks();
  }
}

// ---- Copy stamp ----

void MarkCopySource(TMDIChild &window, int x, int y) {
  const int slot = window.Tag();
  // There is one copy source for all windows, so the marker in the former source window goes when
  // another window takes over.
  if (CopySourceSlot > 0 && CopySourceSlot != slot)
    HideMark(SlotWindow(CopySourceSlot), MarkPoint1);
  CopySourceSlot = slot;
  // Hidden without a synchronisation of their own; PlaceSourceMarker does it for all marks right
  // after.
  for (int code : {MarkShape1, MarkShape2, MarkPoint2})
    window.Mark(code)->hide();
  PlaceSourceMarker(window, x, y);
}

void BeginStroke(TMDIChild &window, int x, int y) {
  const int slot = window.Tag();
  if (CopySourceSlot != slot)
    HideMark(&window, MarkPoint1);
  // Reset before the start is tried, so a refused stroke leaves nothing that later moves could
  // continue.
  g_stroke.slot = -1;
  if (!StartCopyStroke(x, y))
    return;
  // In this mode the source pixel has the same coordinates as the click, so the source window's
  // marker jumps there.
  if (CopyFromSameSpot)
    if (TMDIChild *source = SlotWindow(CopySourceSlot))
      PlaceSourceMarker(*source, x, y);
  window.DragTarget = 0;
  HideMark(&window, MarkPoint2);
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const float scale = DisplayScale(slot);
  const int r = StampRadiusOf(StampRadiusSq);
  // The brush diameter in picture pixels, less one. An image 1000 wide shown 500 wide with radius
  // 10 gives 500 * 2 * 10 / 1000 - 1 = 9. An image without width gets 1, and the result is held
  // between 1 and 4096.
  const double pen = img.Width > 0 ? static_cast<double>(SlotPicture(slot).Width) * 2 * r / img.Width - 1 : 1;
  g_stroke = {slot, PicturePosition(x, scale), PicturePosition(y, scale),
              std::max(1, static_cast<int>(std::nearbyint(std::clamp(pen, 1.0, 4096.0))))};
}

void ContinueStroke(TMDIChild &window, int x, int y) {
  const int slot = window.Tag();
  if (g_stroke.slot != slot || StampPath.empty())
    return;
  // The path collects image pixels for the final stamping, while the line below uses picture
  // positions and is only a preview.
  AddStampPathPoint(x, y);
  const float scale = DisplayScale(slot);
  const double px = PicturePosition(x, scale), py = PicturePosition(y, scale);
  DrawLine(EditableSlotPicture(slot), g_stroke.lastX, g_stroke.lastY, px, py, g_stroke.width, MakeColor(128, 128, 128));
  g_stroke.lastX = px;
  g_stroke.lastY = py;
  window.UpdatePicture();
  if (TMDIChild *source = SlotWindow(CopySourceSlot))
    if (!source->Mark(MarkPoint1)->isHidden()) {
      // The marker in the source window follows the brush, unless it has been hidden there.
      const TPoint s = CopySourcePixelFor(x, y);
      PlaceSourceMarker(*source, s.X, s.Y);
    }
}

void EndStroke(TMDIChild &window) {
  const int slot = window.Tag();
  if (g_stroke.slot != slot)
    return;
  // Closed before the stamp is applied, so the stroke is over even if that fails.
  g_stroke.slot = -1;
  if (!ApplyCopyStamp(slot, StampModeChoice))
    RedrawImage(slot); // the stroke's preview goes
  StampPath.clear();
}

// ---- Text ----

void TextClick(TMDIChild &window, int slot) {
  // While TextToolArmed is set, a click asks for the text. Once it is cleared, a click in the
  // tool's own slot stamps the text and arms the tool again.
  if (TextToolArmed) {
    if (g_askingText)
      return;
    QPointer<TMDIChild> guard(&window);
    g_askingText = true;
    bool ok = false;
    try {
      ok = MouseToolHooks().runTextDialog && MouseToolHooks().runTextDialog(slot);
    } catch (...) {
      // Without this reset an error in the dialog would leave the flag set, and later clicks would
      // be ignored.
      g_askingText = false;
      throw;
    }
    g_askingText = false;
    // The wait handled events: the window, its image or the tool may be gone.
    if (!guard || SlotWindow(slot) != guard.data() || !IsUsedSlot(slot) || ToolMode != ToolText || !TextToolArmed)
      return;
    if (ok)
      BeginTextPlacement(slot);
    return;
  }
  if (slot != ToolSlot)
    return;
  // Values outside 0 to 100 are cut to the limits, so 130 counts as 100.
  const int transparency = std::clamp(TextTransparency, 0, 100);
  StampText(slot, QString::fromStdString(TextToolText), TextToolFont(), transparency, FontOptions,
            static_cast<TColor>(TextColour) & 0xFFFFFFu, MousePixelX, MousePixelY);
  TextToolArmed = true;
  EndToolAction();
  FinishToolEdit(slot);
}

} // namespace

TMouseToolHooks &MouseToolHooks() {
  // Created at the first call, so hooks can be registered at any time, independent of the order in
  // which modules are initialised.
  static TMouseToolHooks hooks;
  return hooks;
}

void ToolMouseDown(TMDIChild &window, QMouseEvent *event, int x, int y) {
  const int slot = window.Tag();
  if (slot < 1 || !IsUsedSlot(slot))
    return;
  const bool left = event->button() == Qt::LeftButton;
  const bool right = event->button() == Qt::RightButton;
  switch (ToolMode) {
  case ToolStamp:
    // The right button cuts a new stamp source and the left one stamps it. The edit is finished
    // only if StampStar reports success.
    if (right) {
      if (CutStampSource(slot, x, y))
        ShowStampPreview();
    } else if (left && StampStar(slot, x, y, StampModeChoice)) {
      FinishToolEdit(slot);
    }
    break;
  case ToolCopyStamp:
    if (right)
      MarkCopySource(window, x, y);
    else if (left)
      BeginStroke(window, x, y);
    break;
  case ToolText:
    if (left)
      TextClick(window, slot);
    break;
  case ToolArrow:
    // Only the click that sets the head completes the arrow; other clicks change no image data
    // here.
    if (left && ArrowToolClick(slot, x, y) == ArrowClick::HeadSet) {
      StampArrow(slot, ArrowPoints.Left, ArrowPoints.Top, ArrowPoints.Right, ArrowPoints.Bottom, ToolStampStyle());
      FinishToolEdit(slot);
    }
    break;
  case ToolGuideLines:
    if (left) {
      const GuideClick result = GuideLineClick(slot, x, y);
      // Any accepted click redraws the lines, and the one that completes them also notifies the
      // hook, if there is one.
      if (result != GuideClick::Ignored)
        window.UpdatePicture();
      if (result == GuideClick::AllLinesDone && MouseToolHooks().guideLinesReady)
        MouseToolHooks().guideLinesReady();
    }
    break;
  default:
    break;
  }
}

void ToolMouseMove(TMDIChild &window, QMouseEvent *event, int x, int y) {
  const int slot = window.Tag();
  if (slot < 1 || !IsUsedSlot(slot))
    return;
  switch (ToolMode) {
  case ToolCopyStamp:
    // A move event has no button of its own, so the buttons held down are asked instead.
    if (event->buttons() & Qt::LeftButton)
      ContinueStroke(window, x, y);
    break;
  case ToolText:
    // The preview follows the mouse only while text waits to be placed, and only in the slot it
    // belongs to.
    if (!TextToolArmed && slot == ToolSlot)
      UpdateImageView(slot);
    break;
  case ToolArrow:
    if (!AwaitingFirstPoint && slot == ToolSlot)
      UpdateImageView(slot);
    break;
  case ToolGuideLines:
    if (GuideLineMove(slot, x, y))
      window.UpdatePicture();
    break;
  default:
    break;
  }
}

void ToolMouseUp(TMDIChild &window, QMouseEvent *event) {
  // The released button is no longer among the held ones, so button() is the right question here.
  if (event->button() == Qt::LeftButton && ToolMode == ToolCopyStamp)
    EndStroke(window);
}

void ToolWindowClosed(int slot) {
  // Otherwise a later image in the same slot could continue the closed window's stroke.
  if (g_stroke.slot == slot) {
    g_stroke.slot = -1;
    StampPath.clear();
  }
  ForgetToolSlot(slot);
}

bool RedrawAfterRelayout(int slot) {
  bool ok = false;
  try {
    // If the chosen redraw throws, the plain view update is tried instead; an error from that
    // second attempt goes on to the caller.
    ok = PromptVisible() ? RedrawSlotImage(slot) : UpdateImageView(slot);
  } catch (...) {
    ok = UpdateImageView(slot);
  }
  if (MouseToolHooks().refreshBlinkPositions) {
    try {
      // An error from this hook is swallowed, so it cannot spoil the result of the redraw.
      MouseToolHooks().refreshBlinkPositions(slot);
    } catch (...) {
    }
  }
  return ok;
}

} // namespace quenlith
