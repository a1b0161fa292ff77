/*
 * Shows each image slot's rendered picture at its zoom and turns wheel steps, cursor zooming and
 * zoom presets into scrolling that follows. SetSlot enters a view in a table indexed by slot, and
 * the free functions and the renderer's callback find their view there. A zoom change is written
 * to DisplaySettings first; ApplyZoomChange then updates the picture from that value and signals
 * the image window. Finished renderings reach the widgets only after InstallPictureHooks has run.
 */
#include "ui/frame/PictureWidget.h"

#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/Render.h"
#include "display/ZoomLayout.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/ImageWindowTools.h"

#include <QCursor>
#include <QImage>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <array>

namespace quenlith {

namespace {
// Borrowed pointers, indexed by slot number. A view bound later to the same slot replaces the
// earlier entry.
std::array<PictureView *, SlotTableSize> g_views{};
} // namespace

// ---- PictureWidget ----

PictureWidget::PictureWidget(QWidget *parent) : QWidget(parent) {
  // paintEvent covers every exposed part itself, in black or with the picture, so Qt can skip
  // erasing the background, which would flicker.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setCursor(Qt::CrossCursor);
  resize(1, 1);
}

void PictureWidget::SetSlot(int slot) {
  slot_ = slot;
  ShowPicture();
}

void PictureWidget::ShowPicture() {
  int w = 1, h = 1;
  if (slot_ >= 1 && IsUsedSlot(slot_)) {
    const FIT &img = SlotImage[static_cast<size_t>(slot_)];
    // The zoom is held in 64 bits so that width times percent cannot overflow an int. An image
    // 3001 wide at 50 % gives 1500; one 3 wide at 17 % gives 0 and is raised to 1.
    const std::int64_t zoom = DisplaySettings[static_cast<size_t>(slot_)].Zoom;
    w = static_cast<int>(std::clamp<std::int64_t>(img.Width * zoom / 100, 1, QWIDGETSIZE_MAX));
    h = static_cast<int>(std::clamp<std::int64_t>(img.Height * zoom / 100, 1, QWIDGETSIZE_MAX));
  }
  if (width() != w || height() != h)
    resize(w, h);
  // Needed even when the size stays the same, because the slot may have a new rendering.
  update();
}

void PictureWidget::paintEvent(QPaintEvent *event) {
  QPainter painter(this);
  const Raster &raster = SlotPicture(slot_);
  // Only what is exposed and visible: the widget itself may be far larger than any
  // surface.
  const QRegion exposed = event->region() & visibleRegion();
  for (const QRect &part : exposed) {
    if (part.isEmpty())
      continue;
    if (raster.Empty()) {
      painter.fillRect(part, Qt::black);
      continue;
    }
    const size_t pixels = static_cast<size_t>(part.width()) * static_cast<size_t>(part.height());
    if (buffer_.size() < pixels)
      buffer_.resize(pixels);
    // The scaling always refers to the whole widget size, with the part given as an offset, so
    // separately painted parts join without a seam.
    ScaleRasterRegion(raster, width(), height(), part.x(), part.y(), part.width(), part.height(), buffer_.data(),
                      part.width());
    // The image only borrows the buffer, so it has to be drawn before the next part overwrites
    // those pixels.
    const QImage image(reinterpret_cast<const uchar *>(buffer_.data()), part.width(), part.height(), part.width() * 4,
                       QImage::Format_RGB32);
    painter.drawImage(part.topLeft(), image);
  }
  // The buffer serves the next paint; a very large exposure does not stay allocated.
  if (buffer_.size() > (std::size_t{1} << 24))
    std::vector<std::uint32_t>().swap(buffer_);
}

// ---- PictureView ----

PictureView::PictureView(QWidget *parent) : QScrollArea(parent), picture_(new PictureWidget) {
  // The picture keeps the size that ShowPicture gives it; a resizable widget would be stretched to
  // the viewport instead.
  setWidgetResizable(false);
  setAlignment(Qt::AlignLeft | Qt::AlignTop);
  setWidget(picture_);
}

// Takes the view out of the table, so that a late callback for its slot finds nullptr and not a
// destroyed view.
PictureView::~PictureView() {
  for (auto &v : g_views)
    if (v == this)
      v = nullptr;
}

// The old entry goes first, so a view stands under one slot at most. With slot 0 or below it is
// not registered, yet the picture still takes the number.
void PictureView::SetSlot(int slot) {
  for (auto &v : g_views)
    if (v == this)
      v = nullptr;
  if (slot >= 1 && IsSlotNumber(slot))
    g_views[static_cast<size_t>(slot)] = this;
  picture_->SetSlot(slot);
}

void PictureView::ApplyZoomChange() {
  const int slot = Slot();
  if (slot < 1 || !IsUsedSlot(slot))
    return;
  // On false the picture takes its new size and repaints here. The signal follows in both cases.
  if (!RedrawAfterRelayout(slot))
    picture_->ShowPicture();
  emit zoomChanged(slot);
}

bool PictureView::ZoomAtPoint(bool zoomIn, QPoint viewportPosition) {
  const int slot = Slot();
  if (slot < 1 || !IsUsedSlot(slot))
    return false;
  // A reference into the settings: assigning it below stores the zoom that ApplyZoomChange and the
  // picture then read.
  int &zoom = DisplaySettings[static_cast<size_t>(slot)].Zoom;
  const int before = zoom;
  const int after = WheelZoom(before, MaxZoomForImage(slot), zoomIn);
  if (after == before)
    return false;
  // Cursor and old origin are taken in screen coordinates before the zoom changes, since the new
  // layout may move the view itself. The new origin can only be read after ApplyZoomChange.
  const QPoint cursor = viewport()->mapToGlobal(viewportPosition);
  const QPoint oldOrigin = picture_->mapToGlobal(QPoint(0, 0));
  zoom = after;
  ApplyZoomChange();
  const QPoint newOrigin = picture_->mapToGlobal(QPoint(0, 0));
  // Both scroll bars move before anything is repainted, so the picture does not jump first
  // sideways and then down.
  setUpdatesEnabled(false);
  horizontalScrollBar()->setValue(
      ScrollForZoomAtCursor(newOrigin.x(), cursor.x(), oldOrigin.x(), horizontalScrollBar()->value(), before, after));
  verticalScrollBar()->setValue(
      ScrollForZoomAtCursor(newOrigin.y(), cursor.y(), oldOrigin.y(), verticalScrollBar()->value(), before, after));
  setUpdatesEnabled(true);
  return true;
}

void PictureView::wheelEvent(QWheelEvent *event) {
  const int dy = event->angleDelta().y();
  if (dy == 0) {
    QScrollArea::wheelEvent(event);
    return;
  }
  // One event is one step, however large its delta. It is accepted even at a zoom limit, so the
  // wheel never scrolls the picture vertically instead.
  ZoomAtPoint(dy > 0, viewport()->mapFromGlobal(event->globalPosition().toPoint()));
  event->accept();
}

PictureView *PictureViewOfSlot(int slot) {
  return IsSlotNumber(slot) ? g_views[static_cast<size_t>(slot)] : nullptr;
}

namespace {
void ZoomAtCursor(bool zoomIn) {
  PictureView *view = PictureViewOfSlot(HoverSlot);
  if (!view || view->isMinimized() || view->window()->isMinimized())
    return;
  view->ZoomAtPoint(zoomIn, view->viewport()->mapFromGlobal(QCursor::pos()));
}
} // namespace

void ZoomInAtCursor() {
  ZoomAtCursor(true);
}
void ZoomOutAtCursor() {
  ZoomAtCursor(false);
}

void ZoomHoverWindowTo(int percent) {
  if (percent <= 16 || percent > 400 || HoverSlot < 1 || !IsUsedSlot(HoverSlot))
    return;
  DisplaySettings[static_cast<size_t>(HoverSlot)].Zoom = percent;
  ApplyZoomChange(HoverSlot);
}

void ApplyZoomChange(int slot) {
  if (PictureView *view = PictureViewOfSlot(slot))
    view->ApplyZoomChange();
}

void InstallPictureHooks() {
  // The callbacks look the view up when they run and do not capture it, so a slot whose window has
  // closed is simply passed over.
  SetPictureShownHandler([](int slot) {
    if (PictureView *view = PictureViewOfSlot(slot))
      view->Picture()->ShowPicture();
  });
  Hooks().redrawImage = [](int slot) { RedrawSlotImage(slot); };
  Hooks().placeMarks = [](int slot) {
    if (TMDIChild *w = SlotWindow(slot))
      w->PlaceMarksFromImage();
  };
}

} // namespace quenlith
