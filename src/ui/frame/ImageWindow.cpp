// TMDIChild: the image window.
#include "ui/frame/ImageWindow.h"

#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/Render.h"
#include "display/ZoomLayout.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ChannelProgressWidget.h"
#include "ui/frame/ImageWindowPopup.h"
#include "ui/frame/ImageWindowTools.h"
#include "ui/frame/PictureWidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

namespace quenlith {

namespace {
// The window registered for a slot. QPointer turns null by itself when a window is destroyed, so
// SlotWindow cannot return a dangling pointer.
std::array<QPointer<TMDIChild>, SlotTableSize> g_windows;

// The colours of the marks: yellow, aqua, and sky blue for the extra rectangles.
const QColor Shape1Colour(255, 255, 0);
const QColor Shape2Colour(0, 255, 255);
const QColor MultiShapeColour(166, 202, 240);

// Asks for isHidden and not isVisible: a mark counts as shown even while its window is minimised
// or not yet on screen, where isVisible would be false and the mark would be lost on the next
// SyncSlotMarks.
bool Shown(const QWidget *w) {
  return w && !w->isHidden();
}

// Negative extents become 0, so a reversed rectangle gives an empty mark.
QRect ToQRect(const TClientRect &r) {
  return QRect(r.Left, r.Top, std::max(r.Width(), 0), std::max(r.Height(), 0));
}

TClientRect ToClientRect(const QRect &r) {
  // Right and Bottom lie one past the last pixel: left 10 and width 5 give 15, whereas
  // QRect::right() would give 14. Using right() here would shrink a mark by a pixel with each
  // round trip.
  return {r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
}

bool ToolFormVisible(int number) {
  const QWidget *w = ToolForm(number);
  return w && w->isVisible();
}

} // namespace

TImageWindowHooks &ImageWindowHooks() {
  static TImageWindowHooks hooks;
  return hooks;
}

TMDIChild *SlotWindow(int slot) {
  return IsSlotNumber(slot) ? g_windows[static_cast<size_t>(slot)].data() : nullptr;
}

void NotifyMarkersChanged() {
  // Set before the hook runs, so a listener that looks at the flag already finds it raised.
  MarkersChanged = true;
  if (ImageWindowHooks().markersChanged)
    ImageWindowHooks().markersChanged();
}

// ---- TMarkWidget ----

TMarkWidget::TMarkWidget(QWidget *parent, int code, QColor colour, bool point)
    : QWidget(parent), code_(code), colour_(colour), point_(point) {
  // Without a system background the picture shows through the mark, of which paintEvent draws just
  // the lines.
  setAttribute(Qt::WA_NoSystemBackground);
  setCursor(Qt::PointingHandCursor);
  setMouseTracking(true);
  hide();
}

void TMarkWidget::paintEvent(QPaintEvent *) {
  QPainter p(this);
  p.setPen(QPen(colour_, 1));
  if (point_) {
    // A ring around the marked pixel with a gap in the middle, so the pixel stays visible.
    const int c = PointMarkerHalf;
    p.drawEllipse(QPoint(c, c), 7, 7);
    // The four strokes stop 3 pixels from the centre c, which leaves the pixels c - 2 to c + 2
    // free on both axes.
    p.drawLine(c, 0, c, c - 3);
    p.drawLine(c, c + 3, c, PointMarkerSize - 1);
    p.drawLine(0, c, c - 3, c);
    p.drawLine(c + 3, c, PointMarkerSize - 1, c);
    return;
  }
  // A one-pixel pen draws the right and bottom lines at x + width and y + height, so both extents
  // are reduced by 1 to keep them inside the widget.
  if (width() > 0 && height() > 0)
    p.drawRect(0, 0, width() - 1, height() - 1);
}

// ---- TMDIChild ----

TMDIChild::TMDIChild(QWidget *parent) : QMdiSubWindow(parent) {
  // A successful close destroys the window later from the event loop. Pointers kept elsewhere must
  // allow for that, as g_windows does.
  setAttribute(Qt::WA_DeleteOnClose);
  setProperty("Tag", 0);
  auto *client = new QWidget;
  auto *layout = new QVBoxLayout(client);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  view_ = new PictureView;
  scrollBox_ = view_;
  scrollBox_->setObjectName(QStringLiteral("ScrollBox1"));
  scrollBox_->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  scrollBox_->setLineWidth(2);
  picture_ = view_->Picture();
  picture_->setObjectName(QStringLiteral("Image1"));
  picture_->setMouseTracking(true);
  picture_->installEventFilter(this);
  layout->addWidget(scrollBox_, 1);

  statusBar_ = new QStatusBar;
  statusBar_->setObjectName(QStringLiteral("StatusBar1"));
  statusBar_->setSizeGripEnabled(false);
  zoomPanel_ = new QLabel(QString::fromStdString(ZoomStatusText(100)));
  zoomPanel_->setAlignment(Qt::AlignCenter);
  zoomPanel_->setFixedWidth(90);
  zoomPanel_->setToolTip(DisplayText(GetLangText(778, "Rechtsklick für Auswahl")));
  sizePanel_ = new QLabel(QStringLiteral(" Größe: 0 x 0"));
  statusBar_->addWidget(zoomPanel_);
  statusBar_->addWidget(sizePanel_, 1);
  layout->addWidget(statusBar_);
  setWidget(client);
  progress_ = new ChannelProgressDisplay(client);
  // A zoom change (wheel, pop-up, preset) lays the window out again.
  connect(view_, &PictureView::zoomChanged, this, [this](int) {
    RunGuarded([this] {
      ShowZoomStatus();
      LayoutToImage();
      if (ImageWindowHooks().updateMemoryStatus)
        ImageWindowHooks().updateMemoryStatus();
    });
  });
  zoomPanel_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(zoomPanel_, &QWidget::customContextMenuRequested, this,
          [this](const QPoint &pos) { RunGuarded([this, pos] { ShowZoomPopup(zoomPanel_->mapToGlobal(pos)); }); });

  // The marks are children of the picture, so they scroll with it and their geometry counts from
  // the picture's corner. Mark codes are positive for these four and negative for the extra
  // rectangles.
  shape1_ = new TMarkWidget(picture_, MarkShape1, Shape1Colour, false);
  shape1_->setObjectName(QStringLiteral("Shape1"));
  shape2_ = new TMarkWidget(picture_, MarkShape2, Shape2Colour, false);
  shape2_->setObjectName(QStringLiteral("Shape2"));
  image2_ = new TMarkWidget(picture_, MarkPoint1, Shape1Colour, true);
  image2_->setObjectName(QStringLiteral("Image2"));
  image3_ = new TMarkWidget(picture_, MarkPoint2, Shape2Colour, true);
  image3_->setObjectName(QStringLiteral("Image3"));
  // Mouse events on a mark go to the mark and not to the picture below it, so each of the four
  // needs the filter to reach MarkMouseDown and MarkMouseMove.
  for (TMarkWidget *m : {shape1_, shape2_, image2_, image3_})
    m->installEventFilter(this);

  popupMenu1_ = new QMenu(this);
  popupMenu1_->setObjectName(QStringLiteral("PopupMenu1"));
  popupMenu1_->addAction(QStringLiteral("&Markierungen ausblenden"), this,
                         [this] { RunGuarded([this] { HideFourMarks(); }); });
  popupMenu2_ = new QMenu(this);
  popupMenu2_->setObjectName(QStringLiteral("PopupMenu2"));
  popupMenu2_->addAction(QStringLiteral("&Markierung ausblenden"), this,
                         [this] { RunGuarded([this] { RemovePopupMarker(); }); });
  InstallImageWindowPopup(*this);
}

TMDIChild::~TMDIChild() {
  // After a normal close closeEvent has already cleared the entry; this covers destruction without
  // one. The comparison with this protects a newer window that took over the slot.
  if (slot_ >= 1 && IsSlotNumber(slot_) && g_windows[static_cast<size_t>(slot_)].data() == this) {
    g_windows[static_cast<size_t>(slot_)].clear();
    SlotHasWindow[static_cast<size_t>(slot_)] = false;
  }
}

void TMDIChild::SetSlot(int slot) {
  // Gives up the old slot only while this window is still its holder. The picture view and the
  // progress display get the number too, so all three follow the same slot. A slot of 0 or below
  // leaves the window unregistered.
  if (slot_ >= 1 && IsSlotNumber(slot_) && g_windows[static_cast<size_t>(slot_)].data() == this)
    g_windows[static_cast<size_t>(slot_)].clear();
  slot_ = slot;
  setProperty("Tag", slot);
  if (slot >= 1 && IsSlotNumber(slot))
    g_windows[static_cast<size_t>(slot)] = this;
  view_->SetSlot(slot);
  progress_->SetSlot(slot);
}

// Answers for the four fixed marks; a negative code gives null and belongs to MultiShape with
// index -code - 1.
TMarkWidget *TMDIChild::Mark(int code) const {
  switch (code) {
  case MarkShape1:
    return shape1_;
  case MarkShape2:
    return shape2_;
  case MarkPoint1:
    return image2_;
  case MarkPoint2:
    return image3_;
  default:
    return nullptr;
  }
}

TMarkWidget *TMDIChild::MultiShape(int index) const {
  if (index < 0 || index >= MultiShapeCount())
    return nullptr;
  return multiShapes_[static_cast<size_t>(index)];
}

int TMDIChild::Zoom() const {
  // A window without a valid slot counts as 100 percent, so callers can convert coordinates
  // without a check of their own.
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return 100;
  return DisplaySettings[static_cast<size_t>(slot_)].Zoom;
}

bool TMDIChild::ClickedPixelInImage() const {
  // Limited to SlotLimit, unlike the other methods that accept whatever IsSlotNumber does. Width
  // and Height themselves are outside: in a 100-pixel-wide image x = 99 is the last column.
  if (slot_ < 1 || slot_ > SlotLimit)
    return false;
  const FIT &img = SlotImage[static_cast<size_t>(slot_)];
  return ClickedX >= 0 && ClickedY >= 0 && ClickedX < img.Width && ClickedY < img.Height;
}

// ---- Marks ----

void TMDIChild::SyncSlotMarks() {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return;
  // Carries the marks from the widgets into the slot, converting client to image coordinates;
  // PlaceMarksFromImage goes the opposite way. It has to run after a widget was moved, shown or
  // hidden directly, or SlotMarks keeps the old state.
  const int z = Zoom();
  TSlotMarks &m = SlotMarks[static_cast<size_t>(slot_)];
  m.Shape1Visible = Shown(shape1_);
  m.Shape2Visible = Shown(shape2_);
  m.Point1Visible = Shown(image2_);
  m.Point2Visible = Shown(image3_);
  m.Shape1 = ClientRectToImage(z, Origin(), ToClientRect(shape1_->geometry()));
  m.Shape2 = ClientRectToImage(z, Origin(), ToClientRect(shape2_->geometry()));
  // A point widget is larger than the pixel it marks, so the pixel is found from its centre,
  // PointMarkerHalf in from the corner.
  const TPoint p1 = ClientToImagePoint(z, Origin(), {image2_->x() + PointMarkerHalf, image2_->y() + PointMarkerHalf});
  const TPoint p2 = ClientToImagePoint(z, Origin(), {image3_->x() + PointMarkerHalf, image3_->y() + PointMarkerHalf});
  m.Point1X = p1.X;
  m.Point1Y = p1.Y;
  m.Point2X = p2.X;
  m.Point2Y = p2.Y;
  // Keeps the per-rectangle lists as long as multiShapes_. The fill values 1 and 0 go to added
  // entries alone; existing flags survive the resize.
  m.Extra.resize(multiShapes_.size());
  for (size_t i = 0; i < multiShapes_.size(); ++i)
    m.Extra[i] = ClientRectToImage(z, Origin(), ToClientRect(multiShapes_[i]->geometry()));
  MultiShapePoints[static_cast<size_t>(slot_)].resize(multiShapes_.size());
  MultiShapeFlags[static_cast<size_t>(slot_)].resize(multiShapes_.size(), 1);
  MultiShapeLocated[static_cast<size_t>(slot_)].resize(multiShapes_.size(), 0);
}

void TMDIChild::StoreMarkRegion(int code) {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return;
  // The widgets are read into SlotMarks first; then the rectangle worked out from the region
  // replaces the value converted from the widget. RegionToRect takes no argument and so depends on
  // the RegionFromMarkers call just before it.
  SyncSlotMarks();
  TSlotMarks &m = SlotMarks[static_cast<size_t>(slot_)];
  if (code < 0) {
    // Code -1 is index 0 and code -3 is index 2. Widening to long long before negating avoids
    // overflow for the smallest int.
    const size_t index = static_cast<size_t>(-static_cast<long long>(code) - 1);
    if (index >= m.Extra.size())
      return;
    RegionFromMarkers(slot_, code, false);
    m.Extra[index] = RegionToRect();
    return;
  }
  const bool first = code == MarkShape1 || code == MarkPoint1;
  // A rectangle and its point share a marker number: shape and point 1 are region 1, shape and
  // point 2 are region 2.
  RegionFromMarkers(slot_, first ? 1 : 2, true);
  const TImageRect r = RegionToRect();
  switch (code) {
  case MarkShape1:
    m.Shape1 = r;
    break;
  case MarkShape2:
    m.Shape2 = r;
    break;
  case MarkPoint1:
    m.Point1X = r.Left;
    m.Point1Y = r.Top;
    break;
  case MarkPoint2:
    m.Point2X = r.Left;
    m.Point2Y = r.Top;
    break;
  // An unknown code leaves here, before it could be used as an index into ActiveMarkerRects.
  default:
    return;
  }
  ActiveMarkerRects[static_cast<size_t>(code)] = r;
}

bool TMDIChild::AddMultiShape(int left, int top, int width, int height) {
  if (MultiShapeCount() >= MaxMultiShapes)
    return false;
  // The new rectangle gets the next index, and its code is -(index + 1): the first is -1, the
  // third -3. Zero stays free, so DragTarget and MarkerUnderMouse can use it for "none".
  const int index = MultiShapeCount();
  auto *shape = new TMarkWidget(picture_, -(index + 1), MultiShapeColour, false);
  shape->setObjectName(QStringLiteral("MultiShape%1").arg(index));
  shape->setProperty("Tag", -(index + 1));
  shape->installEventFilter(this);
  shape->setGeometry(left, top, std::max(width, 0), std::max(height, 0));
  shape->show();
  shape->raise();
  multiShapes_.push_back(shape);
  if (slot_ >= 1 && IsSlotNumber(slot_)) {
    MultiShapePoints[static_cast<size_t>(slot_)].resize(multiShapes_.size());
    auto &flags = MultiShapeFlags[static_cast<size_t>(slot_)];
    flags.resize(multiShapes_.size());
    // Set outright, because resize would keep an old value if the list already had this length.
    flags.back() = 1;
    auto &located = MultiShapeLocated[static_cast<size_t>(slot_)];
    located.resize(multiShapes_.size());
    located.back() = 0;
    // Also adds the rectangle's entry to Extra, which PictureMouseDown writes to right after this
    // method returns.
    SyncSlotMarks();
  }
  MarkersChanged = true;
  return true;
}

bool TMDIChild::DeleteMultiShape(int indexOrCode) {
  // Takes an index or a mark code: both 2 and -3 mean the third rectangle. An index past the end
  // gives false, which also covers an empty list.
  const long long index = indexOrCode < 0 ? -static_cast<long long>(indexOrCode) - 1 : indexOrCode;
  if (index >= MultiShapeCount())
    return false;
  const size_t i = static_cast<size_t>(index);
  const size_t last = multiShapes_.size() - 1;
  const bool hasSlot = slot_ >= 1 && IsSlotNumber(slot_);
  TSlotMarks *m = hasSlot ? &SlotMarks[static_cast<size_t>(slot_)] : nullptr;
  auto *points = hasSlot ? &MultiShapePoints[static_cast<size_t>(slot_)] : nullptr;
  auto *flags = hasSlot ? &MultiShapeFlags[static_cast<size_t>(slot_)] : nullptr;
  auto *located = hasSlot ? &MultiShapeLocated[static_cast<size_t>(slot_)] : nullptr;
  // With five rectangles, deleting index 1 copies the geometry and data of index 4 to 1 and then
  // drops widget 4. The order therefore changes, and a pointer or index kept for the last
  // rectangle is no longer valid.
  if (i < last) {
    // The last rectangle moves into the gap, so the names stay those of the indices.
    multiShapes_[i]->setGeometry(multiShapes_[last]->geometry());
    if (m && last < m->Extra.size())
      m->Extra[i] = m->Extra[last];
    if (points && last < points->size())
      (*points)[i] = (*points)[last];
    if (flags && last < flags->size())
      (*flags)[i] = (*flags)[last];
    if (located && last < located->size())
      (*located)[i] = (*located)[last];
  }
  delete multiShapes_[last];
  multiShapes_.pop_back();
  // The lists are cut but not grown here; their lengths may differ from the widget count, so they
  // are checked one by one.
  if (m && m->Extra.size() > multiShapes_.size())
    m->Extra.resize(multiShapes_.size());
  if (points && points->size() > multiShapes_.size())
    points->resize(multiShapes_.size());
  if (flags && flags->size() > multiShapes_.size())
    flags->resize(multiShapes_.size());
  if (located && located->size() > multiShapes_.size())
    located->resize(multiShapes_.size());
  return true;
}

void TMDIChild::DeleteAllMultiShapes() {
  // Going from the back makes the deleted rectangle the last one, so nothing has to move into a
  // gap. The loop ends if a deletion is refused, which keeps it from going on with a wrong count.
  for (int i = MultiShapeCount() - 1; i >= 0; --i)
    if (!DeleteMultiShape(i))
      break;
}

void TMDIChild::ShowSelectionSize() {
  const bool first = Shown(shape1_);
  const bool second = Shown(shape2_);
  // The text comes from ActiveMarkerRects and not from the widgets, so StoreMarkRegion has to run
  // before this call for the size to be current.
  const std::string text = SelectionSizeText(first, ActiveMarkerRects[1], second, ActiveMarkerRects[2]);
  if (ImageWindowHooks().showSelectionSize)
    ImageWindowHooks().showSelectionSize(text);
  // The crop button needs one selection: a first mark, rectangle or point, and no second one.
  if (ImageWindowHooks().enableCropButton)
    ImageWindowHooks().enableCropButton((Shown(shape1_) || Shown(image2_)) && !Shown(shape2_) && !Shown(image3_));
}

void TMDIChild::RefreshActiveMarkers() {
  // Hidden marks are skipped, so their entries in ActiveMarkerRects keep their former values.
  for (int code : {MarkShape1, MarkShape2, MarkPoint1, MarkPoint2})
    if (Shown(Mark(code)))
      StoreMarkRegion(code);
  ShowSelectionSize();
}

void TMDIChild::HideFourMarks() {
  for (int code : {MarkShape1, MarkShape2, MarkPoint1, MarkPoint2})
    Mark(code)->hide();
  // The hidden state is written to the slot before the listeners are told, so they do not read the
  // marks as still visible.
  SyncSlotMarks();
  NotifyMarkersChanged();
  if (ImageWindowHooks().showSelectionSize)
    ImageWindowHooks().showSelectionSize(std::string());
  ShowSelectionSize();
}

void TMDIChild::RemovePopupMarker() {
  const int code = PopupMarker;
  if (code < 0) {
    DeleteMultiShape(code);
  } else if (code == MarkShape1 || code == MarkPoint1) {
    // When the first mark goes, a second one takes its place. This keeps the rule that a second
    // mark does not stand without a first, on which PictureMouseDown relies when it decides which
    // one a new drag draws.
    if (Shown(image3_)) {
      image2_->move(image3_->pos());
      image2_->show();
      ActiveMarkerRects[3] = ActiveMarkerRects[4];
      image3_->hide();
      shape1_->hide();
      shape2_->hide();
    } else if (Shown(shape2_)) {
      shape1_->setGeometry(shape2_->geometry());
      shape1_->show();
      ActiveMarkerRects[1] = ActiveMarkerRects[2];
      shape2_->hide();
      image2_->hide();
    } else {
      shape1_->hide();
      image2_->hide();
    }
  } else if (code == MarkShape2 || code == MarkPoint2) {
    image3_->hide();
    shape2_->hide();
  }
  // The moved and hidden widgets are read back first; the regions of the marks still shown are
  // then worked out again before the listeners hear of it.
  SyncSlotMarks();
  for (int mark : {MarkShape1, MarkShape2, MarkPoint1, MarkPoint2})
    if (Shown(Mark(mark)))
      StoreMarkRegion(mark);
  NotifyMarkersChanged();
  ShowSelectionSize();
}

void TMDIChild::HideMarkers() {
  for (int code : {MarkShape1, MarkShape2, MarkPoint1, MarkPoint2})
    Mark(code)->hide();
  if (ImageWindowHooks().showSelectionSize)
    ImageWindowHooks().showSelectionSize(std::string());
  ShowSelectionSize();
  // The extra rectangles go only in multi-shape mode; otherwise they stay. The sync after this
  // records the final state of both kinds in the slot.
  if (MultiShapeMode)
    DeleteAllMultiShapes();
  SyncSlotMarks();
}

void TMDIChild::ShowMarksOfSlot() {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return;
  const TSlotMarks &m = SlotMarks[static_cast<size_t>(slot_)];
  const std::pair<TMarkWidget *, bool> marks[] = {
      {shape1_, m.Shape1Visible}, {shape2_, m.Shape2Visible}, {image2_, m.Point1Visible}, {image3_, m.Point2Visible}};
  for (const auto &[mark, visible] : marks) {
    // Visibility has to be restored before PlaceMarksFromImage, which leaves hidden marks where
    // they are.
    mark->setVisible(visible);
    if (visible)
      mark->raise();
  }
  PlaceMarksFromImage();
}

void TMDIChild::PlaceMarksFromImage() {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return;
  const int z = Zoom();
  // A copy, written back at the end, so a change to the slot's marks while the widgets move does
  // not last. The stored image coordinates stay the source, and rounding does not add up over
  // repeated zoom changes.
  const TSlotMarks m = SlotMarks[static_cast<size_t>(slot_)];
  if (Shown(shape1_))
    shape1_->setGeometry(ToQRect(ImageRectToClient(z, Origin(), m.Shape1)));
  if (Shown(shape2_))
    shape2_->setGeometry(ToQRect(ImageRectToClient(z, Origin(), m.Shape2)));
  if (Shown(image2_)) {
    const TPoint c = ImageToClientPoint(z, Origin(), {m.Point1X, m.Point1Y});
    image2_->setGeometry(c.X - PointMarkerHalf, c.Y - PointMarkerHalf, PointMarkerSize, PointMarkerSize);
  }
  if (Shown(image3_)) {
    const TPoint c = ImageToClientPoint(z, Origin(), {m.Point2X, m.Point2Y});
    image3_->setGeometry(c.X - PointMarkerHalf, c.Y - PointMarkerHalf, PointMarkerSize, PointMarkerSize);
  }
  for (size_t i = 0; i < multiShapes_.size() && i < m.Extra.size(); ++i)
    multiShapes_[i]->setGeometry(ToQRect(ImageRectToClient(z, Origin(), m.Extra[i])));
  // The widgets now stand for exactly the stored rectangles.
  SlotMarks[static_cast<size_t>(slot_)] = m;
}

// ---- Mouse ----

QRect TMDIChild::VisiblePictureRect() const {
  const QWidget *vp = scrollBox_->viewport();
  // The picture is a child of the viewport, so the viewport's corner in picture coordinates is the
  // scroll offset: scrolled on by 50 pixels, the left edge is 50.
  return QRect(picture_->mapFrom(vp, QPoint(0, 0)), vp->size());
}

void TMDIChild::PictureMouseDown(QMouseEvent *e) {
  if (!OperationFinished)
    return;
  const QPoint pos = e->position().toPoint();
  const int zc = std::max(Zoom(), 10);
  ClickedX = ScreenToPixel(zc, pos.x());
  ClickedY = ScreenToPixel(zc, pos.y());
  // The painting tools handle their own clicks.
  if (ToolMode != 1 && ToolMode != 2) {
    ToolMouseDown(*this, e, ClickedX, ClickedY);
    return;
  }
  if (e->button() == Qt::RightButton) {
    if (QMdiArea *area = mdiArea())
      area->setActiveSubWindow(this);
    raise();
    popupMenu1_->popup(e->globalPosition().toPoint());
    return;
  }
  if (e->button() != Qt::LeftButton)
    return;
  // Stays 0 when both marks exist already, or when no further rectangle can be added; the drag
  // then draws nothing and PictureMouseMove goes on with the cursor readout.
  DragTarget = 0;
  DragAnchor = {pos.x(), pos.y()};
  if (MultiShapeMode) {
    const int index = MultiShapeCount();
    if (AddMultiShape(pos.x(), pos.y(), 0, 0)) {
      DragTarget = -(index + 1);
      const TPoint a = ClientToImagePoint(Zoom(), Origin(), DragAnchor);
      // Starts as the one pixel under the cursor. The entry exists because AddMultiShape has just
      // synced the slot.
      if (slot_ >= 1 && IsSlotNumber(slot_))
        SlotMarks[static_cast<size_t>(slot_)].Extra[static_cast<size_t>(index)] = {a.X, a.Y, a.X, a.Y};
    }
  } else {
    // A rectangle or a point occupies its place, so a drag after a first point draws the second
    // mark.
    const bool first = Shown(shape1_) || Shown(image2_);
    const bool second = Shown(shape2_) || Shown(image3_);
    if (!first)
      DragTarget = 1;
    else if (!second)
      DragTarget = 2;
  }
  if (DragTarget == 1 || DragTarget == 2) {
    const TPoint a = ClientToImagePoint(Zoom(), Origin(), DragAnchor);
    // Starting with a single pixel lets PictureMouseUp recognise a click without movement as a
    // point.
    ActiveMarkerRects[static_cast<size_t>(DragTarget)] = {a.X, a.Y, a.X, a.Y};
    TMarkWidget *shape = DragTarget == 1 ? shape1_ : shape2_;
    TMarkWidget *point = DragTarget == 1 ? image2_ : image3_;
    // Both widgets are placed here but not shown. A move shows the rectangle; a plain click shows
    // the point, which then already sits around the pressed pixel.
    shape->setGeometry(pos.x(), pos.y(), 0, 0);
    point->setGeometry(pos.x() - PointMarkerHalf, pos.y() - PointMarkerHalf, PointMarkerSize, PointMarkerSize);
  }
  ShowSelectionSize();
}

void TMDIChild::PictureMouseMove(QMouseEvent *e) {
  if (!OperationFinished)
    return;
  const QPoint pos = e->position().toPoint();
  // For a move event button() is empty, so the held button has to be read from buttons(). Without
  // a drag the move just feeds the readout and, in the other tool modes, the tool.
  if (DragTarget == 0 || !(e->buttons() & Qt::LeftButton)) {
    HoverSlot = slot_;
    const int z = Zoom();
    const int x = ScreenToPixel(z, pos.x()), y = ScreenToPixel(z, pos.y());
    CursorReadoutAt(x, y);
    if (ToolMode != 1 && ToolMode != 2)
      ToolMouseMove(*this, e, x, y);
    return;
  }
  TMarkWidget *shape = nullptr;
  if (DragTarget > 0)
    shape = DragTarget == 1 ? shape1_ : shape2_;
  else
    shape = MultiShape(-DragTarget - 1);
  if (!shape)
    return;
  const QRect visible = VisiblePictureRect();
  // QRect::right() and bottom() name the last pixel inside; the + 1 turns them into limits one
  // past it.
  const TClientRect r = DragRectangle(DragAnchor, {pos.x(), pos.y()}, picture_->width(), picture_->height(),
                                      visible.right() + 1, visible.bottom() + 1);
  shape->setGeometry(ToQRect(r));
  // Shown before StoreMarkRegion, whose sync would otherwise record the rectangle as hidden.
  // DragTarget can be passed as the mark code, since targets 1 and 2 and the negative values are
  // the same numbers.
  shape->show();
  NotifyMarkersChanged();
  StoreMarkRegion(DragTarget);
  // Reaching an edge of the visible part scrolls the picture on.
  QScrollBar *h = scrollBox_->horizontalScrollBar();
  QScrollBar *v = scrollBox_->verticalScrollBar();
  // The anchor is in picture coordinates, so it stays on its pixel while the picture scrolls
  // during the drag.
  if (h->isVisible())
    h->setValue(h->value() + AutoScrollDelta(pos.x(), h->value(), h->maximum(), scrollBox_->viewport()->width()));
  if (v->isVisible())
    v->setValue(v->value() + AutoScrollDelta(pos.y(), v->value(), v->maximum(), scrollBox_->viewport()->height()));
  ShowSelectionSize();
}

void TMDIChild::PictureMouseUp(QMouseEvent *e) {
  if (ToolMode != 1 && ToolMode != 2) {
    ToolMouseUp(*this, e);
    return;
  }
  if (e->button() != Qt::LeftButton)
    return;
  if (DragTarget == 1 || DragTarget == 2) {
    const int t = DragTarget;
    TMarkWidget *shape = t == 1 ? shape1_ : shape2_;
    TMarkWidget *point = t == 1 ? image2_ : image3_;
    // A click, or a drag that covers a point-sized area, becomes a point mark: the point t + 2
    // replaces the rectangle t. With t = 1 the point is code 3.
    if (!Shown(shape) || IsPointSizedRect(ActiveMarkerRects[static_cast<size_t>(t)])) {
      point->show();
      point->raise();
      shape->hide();
      StoreMarkRegion(t + 2);
      const TImageRect p = ActiveMarkerRects[static_cast<size_t>(t + 2)];
      // ShowSelectionSize reads entries 1 and 2, so the point's rectangle is copied there as well.
      ActiveMarkerRects[static_cast<size_t>(t)] = p;
    }
  } else if (DragTarget < 0) {
    const int code = DragTarget;
    const int index = -code - 1;
    if (index < MultiShapeCount() && slot_ >= 1 && IsSlotNumber(slot_)) {
      // The widget is read into the slot and the region worked out from it. A rectangle that is
      // too small is removed again, so a plain click in multi-shape mode need not leave an extra
      // rectangle behind.
      SyncSlotMarks();
      RegionFromMarkers(slot_, code, false);
      const TImageRect region = RegionToRect();
      if (IsTooSmallExtraRect(region))
        DeleteMultiShape(index);
      else
        SlotMarks[static_cast<size_t>(slot_)].Extra[static_cast<size_t>(index)] = region;
    }
  }
  DragTarget = 0;
  ShowSelectionSize();
}

void TMDIChild::MarkMouseDown(TMarkWidget *mark, QMouseEvent *e) {
  // The drag is measured on the screen, because the mark moves along with the cursor and positions
  // inside it would shift with every step.
  MouseDownScreen = e->globalPosition().toPoint();
  MarkerUnderMouse = mark->Code();
  if (e->button() == Qt::LeftButton) {
    // Here the anchor is the mark's own starting corner, not the cursor as in PictureMouseDown.
    DragAnchor = {mark->x(), mark->y()};
  } else if (e->button() == Qt::RightButton) {
    PopupMarker = MarkerUnderMouse;
    popupMenu2_->popup(e->globalPosition().toPoint());
  }
}

void TMDIChild::MarkMouseMove(TMarkWidget *mark, QMouseEvent *e) {
  HoverSlot = slot_;
  // MarkerUnderMouse is set on the press and cleared on release, so a move counts for the mark
  // that was pressed and for no other.
  if (!(e->buttons() & Qt::LeftButton) || MarkerUnderMouse != mark->Code() || MarkerUnderMouse == 0)
    return;
  DragScreen = e->globalPosition().toPoint();
  // A mark at x = 40, pressed at screen x 500 and dragged to 512, goes to 40 + 512 - 500 = 52.
  // Starting from the press each time keeps clamped moves from adding up.
  int left = DragAnchor.X + DragScreen.x() - MouseDownScreen.x();
  int top = DragAnchor.Y + DragScreen.y() - MouseDownScreen.y();
  const int pw = picture_->width();
  const int ph = picture_->height();
  if (mark->IsPoint()) {
    // The centre has to stay on a pixel of the picture, so the corner may run from
    // -PointMarkerHalf to width - PointMarkerHalf - 1. The inner max keeps the upper limit from
    // falling below the lower one, which std::clamp does not allow.
    left = std::clamp(left, -PointMarkerHalf, std::max(-PointMarkerHalf, pw - PointMarkerHalf - 1));
    top = std::clamp(top, -PointMarkerHalf, std::max(-PointMarkerHalf, ph - PointMarkerHalf - 1));
  } else {
    // A rectangle stays wholly inside: one 30 wide in a picture of 100 can go up to x = 70. If it
    // is wider than the picture it is held at 0.
    left = std::clamp(left, 0, std::max(0, pw - mark->width()));
    top = std::clamp(top, 0, std::max(0, ph - mark->height()));
  }
  mark->move(left, top);
  if (mark->IsPoint()) {
    StoreMarkRegion(mark->Code());
    if (ToolFormVisible(1))
      NotifyMarkersChanged();
  } else {
    NotifyMarkersChanged();
    StoreMarkRegion(mark->Code());
  }
  ShowSelectionSize();
}

void TMDIChild::CursorReadoutAt(int x, int y) {
  const std::string text = CursorReadout(slot_, x, y);
  TImageWindowHooks &hooks = ImageWindowHooks();
  // An empty text clears the readout and leaves the remembered pixel as it was.
  if (text.empty()) {
    if (hooks.showCursorReadout)
      hooks.showCursorReadout(std::string(), true);
    return;
  }
  MousePixelX = x;
  MousePixelY = y;
  if (hooks.showCursorReadout)
    hooks.showCursorReadout(text, ReadoutAtExactZoom(Zoom()));
  // The info panel follows in tool modes 1 and 3; during a batch run it does so only while tool
  // form 9 is visible.
  if ((ToolMode == 1 || ToolMode == 3) && (!BatchRunning || ToolFormVisible(9)) && hooks.updateInfoPanel)
    hooks.updateInfoPanel(slot_, x, y);
  CursorSlot = slot_;
  CursorX = x;
  CursorY = y;
}

bool TMDIChild::eventFilter(QObject *watched, QEvent *event) {
  const QEvent::Type type = event->type();
  // Qt sends a double click in place of the second press, so it is treated as a press; otherwise a
  // quick second click would not start a mark.
  const bool press = type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick;
  const bool move = type == QEvent::MouseMove;
  const bool release = type == QEvent::MouseButtonRelease;
  if (watched == picture_ && (press || move || release)) {
    auto *e = static_cast<QMouseEvent *>(event);
    // Failures of mark updates are of no consequence: the marks change no pixels.
    try {
      if (press)
        PictureMouseDown(e);
      else if (move)
        PictureMouseMove(e);
      else
        PictureMouseUp(e);
    } catch (...) {
    }
    return true;
  }
  if (auto *mark = qobject_cast<TMarkWidget *>(watched); mark && (press || move || release)) {
    auto *e = static_cast<QMouseEvent *>(event);
    // Exceptions must not pass out of an event handler into Qt's event loop, so they end here as
    // they do for the picture.
    try {
      if (press)
        MarkMouseDown(mark, e);
      else if (move)
        MarkMouseMove(mark, e);
      else
        MarkerUnderMouse = 0;
    } catch (...) {
    }
    return true;
  }
  return QMdiSubWindow::eventFilter(watched, event);
}

// ---- Status bar, caption, layout ----

void TMDIChild::ShowZoomStatus() {
  zoomPanel_->setText(QString::fromStdString(ZoomStatusText(Zoom())));
}

void TMDIChild::ShowImageSize() {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return;
  const FIT &img = SlotImage[static_cast<size_t>(slot_)];
  sizePanel_->setText(DisplayText(GetLangText(266, "Größe")) +
                      QStringLiteral(": %1 x %2").arg(img.Width).arg(img.Height));
}

int TMDIChild::StatusBarHeight() const {
  return statusBar_->sizeHint().height();
}

int TMDIChild::ScrollBoxBorder() const {
  // Both sides together: with the frame 2 pixels wide this is 4.
  return 2 * scrollBox_->frameWidth();
}

void TMDIChild::UpdatePicture() {
  view_->Picture()->ShowPicture();
}

void TMDIChild::ShowZoomPopup(QPoint globalPos) {
  // The menu actions carry just a percentage, so the window they apply to is set here through
  // HoverSlot.
  HoverSlot = slot_;
  if (slot_ < 1 || !IsUsedSlot(slot_))
    return;
  const int maxZoom = MaxZoomForImage(slot_);
  QMenu *menu = new QMenu(this);
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName(QStringLiteral("ZoomPopup"));
  for (auto it = ZoomSteps.rbegin(); it != ZoomSteps.rend(); ++it) {
    const int percent = *it;
    QAction *a = menu->addAction(QStringLiteral("%1%").arg(percent), this,
                                 [percent] { RunGuarded([percent] { ZoomHoverWindowTo(percent); }); });
    a->setObjectName(QStringLiteral("N%1").arg(percent));
    // The steps 400 and 200 are shown but disabled when the image does not allow them: a limit of
    // 200 disables 400 and leaves 200 usable.
    if ((percent == 400 && maxZoom < 400) || (percent == 200 && maxZoom < 200))
      a->setEnabled(false);
  }
  menu->popup(globalPos);
}

void TMDIChild::LayoutToImage() {
  if (slot_ < 1 || !IsUsedSlot(slot_) || isMinimized())
    return;
  // The picture is brought up to date even when the window is maximised. In that case the size
  // stays, and just the marks are placed again for the new zoom.
  UpdatePicture();
  if (!isMaximized()) {
    const FIT &img = SlotImage[static_cast<size_t>(slot_)];
    TWindowLayoutInput in;
    in.ImageWidth = img.Width;
    in.ImageHeight = img.Height;
    in.Zoom = Zoom();
    in.StatusBarHeight = StatusBarHeight();
    // The frame around the picture: window border and title, and the scroll box's own
    // border beyond the 4 pixels the layout adds for it.
    const int boxBorder = ScrollBoxBorder();
    // A window 412 wide with a client 404 wide and a box border of 4 gives 8 + 4 - 4 = 8.
    in.FrameWidth = width() - widget()->width() + boxBorder - 4;
    in.FrameHeight = height() - widget()->height() + boxBorder - 4;
    // A window pushed out to the left or top is treated as if it stood at 0, so the hidden part
    // does not count as room.
    in.Left = std::max(x(), 0);
    in.Top = std::max(y(), 0);
    if (QMdiArea *area = mdiArea())
      in.Free = {area->viewport()->width() - 4, area->viewport()->height() - 4};
    else
      in.Free = {in.Left + 100000, in.Top + 100000};
    const TWindowSize size = LayoutWindowSize(in);
    resize(size.Width, size.Height);
  }
  PlaceMarksFromImage();
}

int TMDIChild::ZoomShowingWhole(QSize windowSize) const {
  const int zoom = Zoom();
  if (slot_ < 1 || !IsUsedSlot(slot_))
    return zoom;
  const FIT &img = SlotImage[static_cast<size_t>(slot_)];
  // What the window takes around the picture: its frame, the scroll box's border and the
  // status bar (as LayoutToImage counts them).
  const int aroundWidth = width() - widget()->width() + ScrollBoxBorder();
  const int aroundHeight = height() - widget()->height() + ScrollBoxBorder() + StatusBarHeight();
  const auto fits = [&](int z) {
    return aroundWidth + ZoomedExtent(img.Width, z) <= windowSize.width() &&
           aroundHeight + ZoomedExtent(img.Height, z) <= windowSize.height();
  };
  // A zoom at which the picture already fits is kept, so this method does not enlarge. Otherwise
  // the steps are tried from the back, the largest first, and the first fitting one below the
  // current zoom is taken.
  if (fits(zoom))
    return zoom;
  for (auto it = ZoomSteps.rbegin(); it != ZoomSteps.rend(); ++it)
    if (*it < zoom && fits(*it))
      return *it;
  // When no step fits, the smallest is used, unless the zoom is already below it.
  return std::min(zoom, ZoomSteps.front());
}

bool TMDIChild::ShowWholePicture() {
  if (slot_ < 1 || !IsUsedSlot(slot_) || isMinimized())
    return false;
  // The room the layout leaves the window where it stands (LayoutToImage cuts it to the
  // main window's free area).
  QSize room = size();
  if (const QMdiArea *area = mdiArea(); area && !isMaximized())
    room = room.boundedTo(
        QSize(area->viewport()->width() - 4 - std::max(x(), 0), area->viewport()->height() - 4 - std::max(y(), 0)));
  const int zoom = ZoomShowingWhole(room);
  const bool changed = zoom != Zoom();
  if (changed) {
    // The size has to be taken before ApplyZoomChange, as its zoomChanged signal leads to
    // LayoutToImage and a new window size.
    const QSize before = size();
    DisplaySettings[static_cast<size_t>(slot_)].Zoom = zoom;
    // Announces the zoom written just before; that order lets the handlers read the new value
    // through Zoom().
    view_->ApplyZoomChange();
    // A picture still cut at the smallest step would get the whole free area from the
    // layout: the window keeps its room.
    if (!isMaximized() && size() != size().boundedTo(before))
      resize(size().boundedTo(before));
  }
  // Once the scroll box has its new size.
  QTimer::singleShot(0, this, [this] {
    for (TMarkWidget *m : {shape1_, shape2_, image2_, image3_})
      if (Shown(m))
        scrollBox_->ensureWidgetVisible(m, 8, 8);
  });
  return changed;
}

void TMDIChild::resizeEvent(QResizeEvent *event) {
  QMdiSubWindow::resizeEvent(event);
  UpdateCaption();
}

QString ShortenPathKeepingName(const QString &path, int width, const QFontMetrics &metrics) {
  if (metrics.horizontalAdvance(path) <= width)
    return path;
  // Without a slash this is -1, so bare is the whole text and the function takes the branch for a
  // plain name.
  const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
  const QString bare = path.mid(slash + 1);
  const QString ellipsis(QChar(0x2026));
  const QString name = path.mid(slash); // with its "/"
  // The file name matters more than the folder: if not even an ellipsis and "/name" fit, the
  // folder is dropped, and a name still too wide is cut in its middle.
  if (slash < 0 || metrics.horizontalAdvance(ellipsis + name) > width)
    return metrics.horizontalAdvance(bare) <= width ? bare : metrics.elidedText(bare, Qt::ElideMiddle, width);
  // The folder gets the width the name leaves. If that is too little for elidedText to return
  // something, an ellipsis stands in, so the reader still sees that a folder was cut.
  const QString folder = metrics.elidedText(path.left(slash), Qt::ElideMiddle, width - metrics.horizontalAdvance(name));
  return (folder.isEmpty() ? ellipsis : folder) + name;
}

QString TMDIChild::CaptionText() const {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return {};
  QString text = VisibleControlCharacters(QString::fromStdString(SlotFileName[static_cast<size_t>(slot_)]));
  // "Ganzer Pfad" off: the name alone.
  if (OptionFlags[32] == 0) {
    const qsizetype slash = text.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
      text = text.mid(slash + 1);
  }
  return text;
}

void TMDIChild::UpdateCaption() {
  if (slot_ < 1 || !IsSlotNumber(slot_))
    return;
  // The title bar shortens what it cannot hold at its end (the file name first): the caption
  // is made to fit the bar's label, and never wider than the window less 76. Styles draw the
  // title bold and keep a few pixels of the label free (Fusion: 14), so the caption is
  // measured in bold against the label less 14.
  QFont font = QApplication::font("QMdiSubWindowTitleBar");
  font.setBold(true);
  QStyleOptionTitleBar bar;
  bar.initFrom(this);
  bar.titleBarFlags = windowFlags();
  bar.titleBarState = windowState();
  bar.subControls = QStyle::SC_All;
  bar.fontMetrics = QFontMetrics(font);
  const int border = isMaximized() ? 0 : 4;
  bar.rect = QRect(border, border, width() - 2 * border, style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, this));
  const int label = style()->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel, this).width() - 14;
  // A window 400 wide with a label of 320 gives min(400 - 76, 320 - 14) = 306. The floor of 20
  // keeps a very narrow window from passing a negative width.
  setWindowTitle(
      ShortenPathKeepingName(CaptionText(), std::max(std::min(width() - 76, label), 20), QFontMetrics(font)));
}

void TMDIChild::FormActivate() {
  HoverSlot = slot_;
  // Stores the regions of this window's visible marks again, so the selection text and crop button
  // match the window now active.
  if (slot_ > 0)
    RefreshActiveMarkers();
}

void TMDIChild::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape) {
    // Both flags are raised before the hook is called, so the hook already finds the stop
    // requested. Escape ends here and does not reach the keyPressed hook.
    AbortRequested = true;
    StopRequested = true;
    event->accept();
    if (ImageWindowHooks().escapePressed)
      RunGuarded(ImageWindowHooks().escapePressed);
    return;
  }
  if (const auto &keys = ImageWindowHooks().keyPressed) {
    // Stays false unless the hook reports the key as used; the key then goes on to the subwindow's
    // own handling.
    bool taken = false;
    const int key = event->key();
    RunGuarded([&] { taken = keys(key); });
    if (taken) {
      event->accept();
      return;
    }
  }
  QMdiSubWindow::keyPressEvent(event);
}

// ---- Closing ----

bool TMDIChild::CloseRefused() const {
  // Two rules apply. The source and result windows of a running tool dialog are held even against
  // CloseForEngine, except in a batch run; an unfinished operation holds back other closes but not
  // one made through CloseForEngine.
  if (slot_ < 1)
    return false;
  // A tool dialog's source and result stay while it holds the busy lock.
  if (OperationRunning && !BatchRunning && (slot_ == SourceSlot || slot_ == ResultSlot))
    return true;
  // A running operation may be working on any image; the user's close waits for it.
  return !engineClose_ && !OperationFinished;
}

void TMDIChild::CloseWhenIdle() {
  // One waiting timer is enough, however often the close box is pressed.
  if (closeWhenIdle_)
    return;
  closeWhenIdle_ = true;
  auto *timer = new QTimer(this);
  timer->setInterval(100);
  connect(timer, &QTimer::timeout, this, [this, timer] {
    if (CloseRefused())
      return;
    // The timer is running this very handler, so it is deleted later and not at once. The flag is
    // cleared before close(), so that a close refused again can start a new wait.
    timer->deleteLater();
    closeWhenIdle_ = false;
    close();
  });
  timer->start();
}

bool TMDIChild::CloseForEngine() {
  // The flag is up just while close() runs closeEvent. Clearing it afterwards is possible because
  // the delete-on-close attribute destroys the window later, from the event loop.
  engineClose_ = true;
  const bool closed = close();
  engineClose_ = false;
  return closed;
}

void TMDIChild::closeEvent(QCloseEvent *event) {
  const int slot = slot_;
  // Windows of slots above SlotLimit are not closed; a request minimises them and leaves their
  // contents in place.
  if (slot > SlotLimit) {
    event->ignore();
    showMinimized();
    return;
  }
  // Tested before anything is released, so a refused close leaves slot, marks and registration
  // untouched.
  if (slot >= 1 && CloseRefused()) {
    event->ignore();
    if (HasOnlyMaximiseButton(this)) {
      // The busy look shows no close box: the request came from elsewhere (a key, a
      // command); the running operation is asked to stop and the window only minimised.
      AbortRequested = true;
      showMinimized();
      return;
    }
    // A close box the user could see and press: the running operation is asked to stop,
    // and the window closes as soon as nothing runs any more, as after an interruption.
    AbortRequested = true;
    CloseWhenIdle();
    return;
  }
  if (slot >= 1) {
    ReleaseSlot(slot);
    ReleaseSlotPicture(slot);
    // Runs while slot_ is still valid, so the lists of the slot shrink along with the widgets;
    // what is left in them is cleared next.
    DeleteAllMultiShapes();
    MultiShapePoints[static_cast<size_t>(slot)].clear();
    MultiShapeFlags[static_cast<size_t>(slot)].clear();
    MultiShapeLocated[static_cast<size_t>(slot)].clear();
    SlotHasWindow[static_cast<size_t>(slot)] = false;
    // The destructor, which runs later, then no longer finds this window in the table and leaves a
    // new window of the same slot alone.
    if (g_windows[static_cast<size_t>(slot)].data() == this)
      g_windows[static_cast<size_t>(slot)].clear();
    ToolWindowClosed(slot);
    // Readouts and zoom commands refer to these slots; -1 keeps them from pointing at the closed
    // image.
    if (CursorSlot == slot)
      CursorSlot = -1;
    if (HoverSlot == slot)
      HoverSlot = -1;
    // Called after the slot was released and unregistered, so SlotWindow already gives null for it
    // inside the hook.
    if (ImageWindowHooks().windowClosed)
      ImageWindowHooks().windowClosed(slot);
    if (ImageWindowHooks().updateMemoryStatus)
      ImageWindowHooks().updateMemoryStatus();
  }
  QMdiSubWindow::closeEvent(event);
}

// ---- Main-module routines on marks ----

void LayoutImageWindow(int slot) {
  // Callers need not know whether the slot has a window: without one nothing happens, and a
  // failure in the layout does not reach them. The two functions below work the same way.
  try {
    if (TMDIChild *w = SlotWindow(slot))
      w->LayoutToImage();
  } catch (...) {
  }
}

void HideMarkers(int slot) {
  try {
    if (TMDIChild *w = SlotWindow(slot))
      w->HideMarkers();
  } catch (...) {
  }
}

void ShowMarksOfSlot(int slot) {
  try {
    if (TMDIChild *w = SlotWindow(slot))
      w->ShowMarksOfSlot();
  } catch (...) {
  }
}

void CopyMarkers(int srcSlot, int dstSlot) {
  TMDIChild *src = SlotWindow(srcSlot);
  TMDIChild *dst = SlotWindow(dstSlot);
  if (!src || !dst || src == dst)
    return;
  const int zs = src->Zoom();
  const int zd = dst->Zoom();
  // Goes from the source widget to image coordinates at zoom zs and back to the client at zd, so a
  // mark covers the same pixels in both windows whatever their zooms. The origin is 0 because both
  // geometries count from their picture's corner.
  const auto mapRect = [&](const QRect &r) {
    return ToQRect(ImageRectToClient(zd, {0, 0}, ClientRectToImage(zs, {0, 0}, ToClientRect(r))));
  };
  if (MultiShapeMode) {
    dst->DeleteAllMultiShapes();
    const size_t s = static_cast<size_t>(srcSlot);
    const size_t d = static_cast<size_t>(dstSlot);
    MultiShapeOrder.clear();
    for (int i = 0; i < src->MultiShapeCount(); ++i) {
      const QRect r = mapRect(src->MultiShape(i)->geometry());
      // Ends the copying when the target takes no more rectangles. MultiShapeOrder then lists just
      // those added, as 0, 1, 2 and so on.
      if (!dst->AddMultiShape(r.x(), r.y(), r.width(), r.height()))
        break;
      const size_t k = static_cast<size_t>(i);
      // AddMultiShape has stored a rectangle converted back from the widget; the source's exact
      // one replaces it, so rounding at either zoom does not alter the region.
      if (k < SlotMarks[s].Extra.size())
        SlotMarks[d].Extra[k] = SlotMarks[s].Extra[k];
      if (k < MultiShapePoints[s].size())
        MultiShapePoints[d][k] = MultiShapePoints[s][k];
      MultiShapeOrder.push_back(static_cast<std::uint16_t>(i));
    }
    dst->Mark(MarkPoint1)->hide();
    dst->Mark(MarkPoint2)->hide();
    TSlotMarks &m = SlotMarks[d];
    m.Point1Visible = m.Point2Visible = false;
    return;
  }
  for (int code : {MarkShape1, MarkShape2, MarkPoint1, MarkPoint2}) {
    TMarkWidget *from = src->Mark(code);
    TMarkWidget *to = dst->Mark(code);
    // Asks isHidden for the same reason as Shown: the source window itself may be out of sight. A
    // mark hidden in the source is hidden in the target as well.
    to->setVisible(!from->isHidden());
    if (from->isHidden())
      continue;
    if (!from->IsPoint()) {
      to->setGeometry(mapRect(from->geometry()));
    } else {
      // Points are carried over by their centre pixel, since the widget has the same size at every
      // zoom and scaling its rectangle would move the centre.
      const TPoint pixel = ClientToImagePoint(zs, {0, 0}, {from->x() + PointMarkerHalf, from->y() + PointMarkerHalf});
      const TPoint c = ImageToClientPoint(zd, {0, 0}, pixel);
      to->setGeometry(c.X - PointMarkerHalf, c.Y - PointMarkerHalf, PointMarkerSize, PointMarkerSize);
    }
  }
  // The target's widgets are now right, and its slot data is taken from them.
  dst->SyncSlotMarks();
}

} // namespace quenlith
