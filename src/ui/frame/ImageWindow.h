#pragma once
// TMDIChild: the image window, a view of one slot inside the main window's MDI area. Its
// "Tag" is the slot number; it holds no pixels and no display settings (those live in
// the slot tables). It holds the picture in a scroll area, the two selection rectangles
// (yellow and aqua), the two point markers, the extra rectangles of the batch mode, and a
// status bar with the zoom and the image size. Every change of a mark is written into
// the slot's SlotMarks in image coordinates at once, so that RegionFromMarkers reads what
// the user sees.
//
// The marks are children of the picture, so positions on the picture ("client" positions
// with origin (0, 0)) place them and they scroll with it.
#include "display/ImageMarks.h"

#include <QMdiSubWindow>
#include <QPointer>

#include <functional>
#include <vector>

class QFontMetrics;
class QLabel;
class QMenu;
class QScrollArea;
class QStatusBar;

namespace quenlith {

class ChannelProgressDisplay;
class PictureView;

// A selection rectangle (clear inside, a one-pixel frame) or a point marker.
class TMarkWidget : public QWidget {
  Q_OBJECT
public:
  TMarkWidget(QWidget *parent, int code, QColor colour, bool point);
  // Mark code; extra rectangles -(index + 1).
  int Code() const { return code_; }
  void SetCode(int code) { code_ = code; }
  bool IsPoint() const { return point_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  int code_;
  QColor colour_;
  bool point_;
};

class TMDIChild : public QMdiSubWindow {
  Q_OBJECT
public:
  // FormCreate: no slot yet (Tag 0), every mark and the progress display hidden.
  explicit TMDIChild(QWidget *parent = nullptr);
  ~TMDIChild() override;

  // The slot shown (the "Tag"); 0 before SetSlot.
  int Tag() const { return slot_; }
  // Binds the window to its slot: Tag, the slot's window entry, the picture.
  void SetSlot(int slot);

  QScrollArea *ScrollBox1() const { return scrollBox_; }
  QWidget *Image1() const { return picture_; }
  QStatusBar *StatusBar1() const { return statusBar_; }
  QLabel *StatusPanel(int index) const { return index == 0 ? zoomPanel_ : sizePanel_; }
  // Pop-up menus of a pixel and of a mark; the pop-up commands add their items.
  QMenu *PopupMenu1() const { return popupMenu1_; }
  QMenu *PopupMenu2() const { return popupMenu2_; }

  // The four marks by code 1..4 (nullptr for other codes).
  TMarkWidget *Mark(int code) const;
  TMarkWidget *MultiShape(int index) const;
  int MultiShapeCount() const { return static_cast<int>(multiShapes_.size()); }

  // ---- Fields that the mouse leaves behind ----
  int ClickedX = -1;
  int ClickedY = -1;
  int MarkerUnderMouse = 0;
  int PopupMarker = 0;
  int DragTarget = 0; // 0 none, 1 Shape1, 2 Shape2, -(index + 1) an extra rectangle
  TPoint DragAnchor;
  QPoint MouseDownScreen;
  QPoint DragScreen;

  // The slot's zoom (its display record), 100 without a slot.
  int Zoom() const;
  // True when ClickedX, ClickedY lie inside the slot's image.
  bool ClickedPixelInImage() const;

  // ---- Marks ----
  // A new extra rectangle at client bounds; nothing when 256 exist. False when not added.
  bool AddMultiShape(int left, int top, int width, int height);
  // Removes an extra rectangle by index or code -(index + 1); the last one takes the place
  // of a removed one before it. False for an index beyond the last.
  bool DeleteMultiShape(int indexOrCode);
  void DeleteAllMultiShapes();
  // Panel 1 of the main status bar: the sizes of the visible rectangles; the crop button
  // follows (through the hook).
  void ShowSelectionSize();
  // On activation: the region of every visible mark into ActiveMarkerRects and SlotMarks.
  void RefreshActiveMarkers();
  // "&Markierungen ausblenden": the four marks hidden (extra rectangles stay).
  void HideFourMarks();
  // "&Markierung ausblenden": removes the mark whose pop-up menu was opened; a second mark
  // moves up into the first place.
  void RemovePopupMarker();
  // After geometry changes: the four marks hidden, and in the batch mode the extra
  // rectangles deleted.
  void HideMarkers();
  // Places every visible mark again from its image coordinates (after a zoom change).
  void PlaceMarksFromImage();
  // Shows the four marks the slot's SlotMarks holds, where they hold them, and hides the
  // others (marks the batch engine set or copied without touching the window).
  void ShowMarksOfSlot();
  // Rewrites the slot's SlotMarks (and the extra rectangles' lists) from the widgets.
  void SyncSlotMarks();

  // ---- Status bar and caption ----
  // The caption: the slot's file name (the whole path with the option "Ganzer Pfad"),
  // shortened to the window's width less 76 pixels (ShortenPathKeepingName).
  void UpdateCaption();
  // The caption's text before shortening (empty for a window without slot).
  QString CaptionText() const;
  void ShowZoomStatus();
  // Panel 1: the size word, ": ", width, " x ", height.
  void ShowImageSize();
  // The window's size after a zoom change, cut to the free area of the main window.
  void LayoutToImage();
  // The largest zoom step, no larger than the present zoom, at which a window of windowSize
  // (frame, status bar and scroll box included) shows the whole picture; the smallest step
  // when none does.
  int ZoomShowingWhole(QSize windowSize) const;
  // Where the window is too small for its picture at the present zoom, the zoom steps down
  // until it shows whole (the window keeps its place and grows no larger); then every shown
  // mark is scrolled into view (a picture larger than the window at the smallest step).
  // True when the zoom changed.
  bool ShowWholePicture();
  // The picture follows the slot's image size and zoom.
  void UpdatePicture();
  // The zoom pop-up of the status bar's zoom panel (right click): the zoom steps from 400
  // down to 17 %; 400 and 200 % are disabled when the image does not suit them.
  void ShowZoomPopup(QPoint globalPos);
  ChannelProgressDisplay *Progress() const { return progress_; }
  int StatusBarHeight() const;
  // Both borders of the scroll box around the picture.
  int ScrollBoxBorder() const;

  // The engine asks for the window to close (FreeSlot): the busy-lock rule applies, the
  // rule for a user's close during an operation does not.
  bool CloseForEngine();
  // True when a close now would only request the abort.
  bool CloseRefused() const;
  // Closes the window once CloseRefused() no longer holds (checked every 100 ms).
  void CloseWhenIdle();
  bool ClosePending() const { return closeWhenIdle_; }
  // The window became the active one: HoverSlot, and the marks' regions refreshed.
  void FormActivate();

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  void PictureMouseDown(QMouseEvent *e);
  void PictureMouseMove(QMouseEvent *e);
  void PictureMouseUp(QMouseEvent *e);
  void MarkMouseDown(TMarkWidget *mark, QMouseEvent *e);
  void MarkMouseMove(TMarkWidget *mark, QMouseEvent *e);
  void CursorReadoutAt(int x, int y);
  void StoreMarkRegion(int code);
  TPoint Origin() const { return {0, 0}; }
  QRect VisiblePictureRect() const;

  int slot_ = 0;
  bool engineClose_ = false;
  bool closeWhenIdle_ = false;
  PictureView *view_ = nullptr;
  QScrollArea *scrollBox_ = nullptr;
  ChannelProgressDisplay *progress_ = nullptr;
  QWidget *picture_ = nullptr;
  QStatusBar *statusBar_ = nullptr;
  QLabel *zoomPanel_ = nullptr;
  QLabel *sizePanel_ = nullptr;
  QMenu *popupMenu1_ = nullptr;
  QMenu *popupMenu2_ = nullptr;
  TMarkWidget *shape1_ = nullptr;
  TMarkWidget *shape2_ = nullptr;
  TMarkWidget *image2_ = nullptr;
  TMarkWidget *image3_ = nullptr;
  std::vector<TMarkWidget *> multiShapes_;
};

// The image window of a slot; nullptr when it has none.
TMDIChild *SlotWindow(int slot);

// What other parts plug into the image windows. Each may stay empty.
struct TImageWindowHooks {
  // The cursor read-out moved to a pixel (info and stamp tools): the info panel follows.
  std::function<void(int slot, int x, int y)> updateInfoPanel;
  // Esc in the main or an image window (after the stop flags are set): the info panel
  // releases the locked star.
  std::function<void()> escapePressed;
  // Another key in an image window: the info panel's star keys (L, M). True when taken.
  std::function<bool(int key)> keyPressed;
  // A mark changed: dialogs that compute over the marks enable their compute button.
  std::function<void()> markersChanged;
  // The crop button: enabled exactly when the first mark shows and the second does not.
  std::function<void(bool enabled)> enableCropButton;
  // A window was made for a slot / closed and freed its slot (the blink window's list
  // follows).
  std::function<void(int slot)> windowCreated;
  std::function<void(int slot)> windowClosed;
  // Images or zooms changed: the main window's memory text follows.
  std::function<void()> updateMemoryStatus;
  // The main status bar's panels 0 (read-out) and 1 (selection size); exact: the zoom
  // shows whole pixels.
  std::function<void(const std::string &text, bool exact)> showCursorReadout;
  std::function<void(const std::string &text)> showSelectionSize;
};
TImageWindowHooks &ImageWindowHooks();

// LayoutImageWindow of the main module: the slot's window sized to its zoomed image within
// the free area, and its marks placed again.
void LayoutImageWindow(int slot);
// Sets MarkersChanged and tells the dialogs that compute over the marks.
void NotifyMarkersChanged();
// HideMarkers and CopyMarkers of the main module, by slot.
void HideMarkers(int slot);
void CopyMarkers(int srcSlot, int dstSlot);
// TMDIChild::ShowMarksOfSlot of the slot's window, when it has one.
void ShowMarksOfSlot(int slot);

// A file name shortened to width with its name kept whole: the folder part gives way first
// (in its middle, "…" standing for what is left out); only a name wider than width alone
// is shortened itself (in its middle, so that its extension stays).
QString ShortenPathKeepingName(const QString &path, int width, const QFontMetrics &metrics);

} // namespace quenlith
