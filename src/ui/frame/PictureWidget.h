#pragma once
// The picture of an image window and the scroll area around it. PictureWidget is sized to
// the zoomed image (image size x zoom div 100) and paints the slot's rendered picture
// stretched to that size, nearest neighbour, one exposed part at a time: no surface
// larger than the exposed part is ever made, so pictures wider than any surface (more
// than 32767 pixels at their zoom) paint as well. PictureView is the scroll area; the
// mouse wheel zooms it one step, keeping the image point under the cursor.
#include <QScrollArea>
#include <QWidget>

#include <cstdint>
#include <vector>

namespace quenlith {

class PictureWidget : public QWidget {
  Q_OBJECT
public:
  explicit PictureWidget(QWidget *parent = nullptr);

  void SetSlot(int slot);
  int Slot() const { return slot_; }
  // Takes the size of the slot's zoomed image (at least 1 x 1) and repaints.
  void ShowPicture();

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  int slot_ = -1;
  std::vector<std::uint32_t> buffer_;
};

class PictureView : public QScrollArea {
  Q_OBJECT
public:
  explicit PictureView(QWidget *parent = nullptr);
  ~PictureView() override;

  PictureWidget *Picture() const { return picture_; }
  // Binds the view to a slot (and registers it as that slot's view).
  void SetSlot(int slot);
  int Slot() const { return picture_->Slot(); }

  // One zoom step in or out, keeping the image point under the viewport position; false
  // when the zoom may not change (limits, no slot).
  bool ZoomAtPoint(bool zoomIn, QPoint viewportPosition);
  // After a change of the slot's zoom: picture redrawn from the cache, zoomChanged.
  void ApplyZoomChange();

signals:
  // The slot's zoom changed: the image window lays itself out again and shows the zoom.
  void zoomChanged(int slot);

protected:
  void wheelEvent(QWheelEvent *event) override;

private:
  PictureWidget *picture_ = nullptr;
};

// The view showing a slot, nullptr when none.
PictureView *PictureViewOfSlot(int slot);

// ZoomInAtCursor / ZoomOutAtCursor: one step for the window last under the mouse
// (HoverSlot), keeping the point under the cursor.
void ZoomInAtCursor();
void ZoomOutAtCursor();
// A zoom pop-up item: the window last under the mouse takes the zoom (17..400).
void ZoomHoverWindowTo(int percent);
// ApplyZoomChange (slot): the slot's window follows its new zoom.
void ApplyZoomChange(int slot);

// Connects the renderer to the views: a finished rendering repaints the slot's view, and
// the shell's redraw hook renders.
void InstallPictureHooks();

} // namespace quenlith
