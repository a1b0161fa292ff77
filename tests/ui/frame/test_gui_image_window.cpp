// The image window, offscreen: marks drawn and moved with the mouse and read back through
// RegionFromMarkers, the extra rectangles of the batch mode, the cursor read-out, and
// closing.
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "display/ZoomLayout.h"
#include "support/gui_mouse.h"
#include "support/program_folder.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ChannelProgressWidget.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"

#include <QAction>
#include <QApplication>
#include <QFont>
#include <QFontMetrics>
#include <QLabel>
#include <QMdiArea>
#include <QMenu>
#include <QMouseEvent>
#include <QPointer>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionTitleBar>
#include <QTest>
#include <gtest/gtest.h>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

QRect Geometry(const TClientRect &r) {
  return QRect(r.Left, r.Top, r.Width(), r.Height());
}

class ImageWindowTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    form = new TMainForm;
    form->resize(1200, 800);
    form->show();
    ZoomCode = 1; // fixed 100 %
    MultiShapeMode = false;
  }
  void TearDown() override {
    OperationFinished = true;
    OperationRunning = false;
    BatchRunning = false;
    MultiShapeMode = false;
    AbortRequested = StopRequested = false;
    SourceSlot = ResultSlot = -1;
    delete form.data();
    ResetShellHooks();
    ResetAllSlots();
    ZoomCode = 0;
  }
  // A grey image (40 x 30 unless told) whose pixel (x, y) holds x + 100 y + 0.5; pixel
  // (6, 2) has no data.
  TMDIChild *Open(int slot, int width = 40, int height = 30) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = width;
    img.Height = height;
    img.PlaneCount = 1;
    img.Planes[1].resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        img.Planes[1][static_cast<size_t>(x + y * width)] = static_cast<float>(x + 100 * y) + 0.5f;
    if (width > 6 && height > 2)
      img.Planes[1][6 + 2 * static_cast<size_t>(width)] = NoData;
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("image" + std::to_string(slot) + ".fts");
    UpdateMinMax(slot);
    TMDIChild *w = form->CreateMDIChild(slot);
    EXPECT_NE(w, nullptr);
    return w;
  }
  void SetZoom(TMDIChild *w, int zoom) {
    DisplaySettings[static_cast<size_t>(w->Tag())].Zoom = zoom;
    w->UpdatePicture();
    w->PlaceMarksFromImage();
  }
};

} // namespace

TEST_F(ImageWindowTest, TheWindowIsAViewOfItsSlot) {
  TMDIChild *w = Open(2);
  EXPECT_EQ(w->Tag(), 2);
  EXPECT_EQ(w->property("Tag").toInt(), 2);
  EXPECT_EQ(SlotWindow(2), w);
  EXPECT_TRUE(SlotHasWindow[2]);
  EXPECT_EQ(DisplaySettings[2].Zoom, 100);
  EXPECT_EQ(w->Image1()->size(), QSize(40, 30));
  EXPECT_EQ(w->StatusPanel(0)->text(), QStringLiteral("Zoom: 100%"));
  EXPECT_EQ(w->StatusPanel(1)->text(), QStringLiteral("Größe: 40 x 30"));
  // "Ganzer Pfad" (on by default) shows the path, shortened to the window (the name whole,
  // and the folder's start where the bar has room for it); off, the name.
  EXPECT_TRUE(w->windowTitle().endsWith(QStringLiteral("image2.fts")));
  w->resize(600, w->height());
  UpdateWindowCaption(2);
  EXPECT_TRUE(w->windowTitle().endsWith(QStringLiteral("/image2.fts")));
  EXPECT_TRUE(w->windowTitle().startsWith(QStringLiteral("/")));
  OptionFlags[32] = 0;
  UpdateWindowCaption(2);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("image2.fts"));
  EXPECT_EQ(ActiveSlot(), 2);
  for (int code = 1; code <= 4; ++code)
    EXPECT_TRUE(w->Mark(code)->isHidden()) << code;
}

TEST_F(ImageWindowTest, DragsDrawTheYellowThenTheAquaRectangleThenNothing) {
  TMDIChild *w = Open(1);
  MarkersChanged = false;
  Drag(w->Image1(), {15, 20}, {5, 6}); // drawn up and to the left
  ASSERT_FALSE(w->Mark(MarkShape1)->isHidden());
  EXPECT_EQ(w->Mark(MarkShape1)->geometry(), QRect(5, 6, 11, 15));
  EXPECT_TRUE(MarkersChanged);
  const TSlotMarks &m = SlotMarks[1];
  EXPECT_TRUE(m.Shape1Visible);
  EXPECT_EQ(m.Shape1, (TImageRect{5, 6, 15, 20}));
  RegionFromMarkers(1, 1, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{5, 6, 15, 20}));
  EXPECT_EQ(form->StatusPanel(1)->text(), QStringLiteral("11 x 15"));

  Drag(w->Image1(), {20, 2}, {30, 8});
  ASSERT_FALSE(w->Mark(MarkShape2)->isHidden());
  EXPECT_EQ(m.Shape2, (TImageRect{20, 2, 30, 8}));
  RegionFromMarkers(1, 2, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{20, 2, 30, 8}));
  EXPECT_EQ(form->StatusPanel(1)->text(), QStringLiteral("11 x 15   11 x 7"));

  // Both marks present: a further drag draws nothing.
  Drag(w->Image1(), {1, 1}, {3, 3});
  EXPECT_EQ(m.Shape1, (TImageRect{5, 6, 15, 20}));
  EXPECT_EQ(m.Shape2, (TImageRect{20, 2, 30, 8}));
  EXPECT_TRUE(w->Mark(MarkPoint1)->isHidden());
  EXPECT_TRUE(w->Mark(MarkPoint2)->isHidden());
}

TEST_F(ImageWindowTest, AClickLeavesAPointMarkerOnTheClickedPixel) {
  TMDIChild *w = Open(1);
  Press(w->Image1(), {7, 9});
  Release(w->Image1(), {7, 9});
  EXPECT_EQ(w->ClickedX, 7);
  EXPECT_EQ(w->ClickedY, 9);
  EXPECT_TRUE(w->ClickedPixelInImage());
  ASSERT_FALSE(w->Mark(MarkPoint1)->isHidden());
  EXPECT_TRUE(w->Mark(MarkShape1)->isHidden());
  EXPECT_EQ(w->Mark(MarkPoint1)->geometry(), QRect(-3, -1, 21, 21)); // centred on the click
  EXPECT_TRUE(SlotMarks[1].Point1Visible);
  EXPECT_EQ(SlotMarks[1].Point1X, 7);
  EXPECT_EQ(SlotMarks[1].Point1Y, 9);
  RegionFromMarkers(1, 3, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{7, 9, 7, 9}));
  RegionFromMarkers(1, 1, false); // a point as region: the whole image
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 39, 29}));
  // The second click gives the second point; the crop button wants one mark only.
  bool crop = true;
  ImageWindowHooks().enableCropButton = [&](bool enabled) { crop = enabled; };
  Press(w->Image1(), {20, 21});
  Release(w->Image1(), {20, 21});
  EXPECT_FALSE(w->Mark(MarkPoint2)->isHidden());
  EXPECT_EQ(SlotMarks[1].Point2X, 20);
  EXPECT_FALSE(crop);
  ImageWindowHooks().enableCropButton = nullptr;
}

TEST_F(ImageWindowTest, MarksFollowTheZoom) {
  TMDIChild *w = Open(1);
  SetZoom(w, 200);
  EXPECT_EQ(w->Image1()->size(), QSize(80, 60));
  Drag(w->Image1(), {10, 10}, {19, 13});
  EXPECT_EQ(SlotMarks[1].Shape1, ClientRectToImage(200, {0, 0}, {10, 10, 20, 14}));
  const TImageRect r = SlotMarks[1].Shape1;
  SetZoom(w, 50);
  EXPECT_EQ(w->Mark(MarkShape1)->geometry(), Geometry(ImageRectToClient(50, {0, 0}, r)));
  EXPECT_EQ(SlotMarks[1].Shape1, r);
}

TEST_F(ImageWindowTest, MovingAMarkKeepsItOnThePicture) {
  TMDIChild *w = Open(1);
  Drag(w->Image1(), {5, 6}, {14, 10}); // 10 x 5
  TMarkWidget *shape = w->Mark(MarkShape1);
  Press(shape, {2, 2});
  Move(shape, {2 + 7, 2 + 3});
  EXPECT_EQ(shape->geometry(), QRect(12, 9, 10, 5));
  EXPECT_EQ(SlotMarks[1].Shape1, (TImageRect{12, 9, 21, 13}));
  Move(shape, {2 + 500, 2 - 500}); // far beyond the picture
  EXPECT_EQ(shape->geometry(), QRect(30, 0, 10, 5));
  EXPECT_EQ(SlotMarks[1].Shape1, (TImageRect{30, 0, 39, 4}));
  Release(shape, {2, 2});
  EXPECT_EQ(w->MarkerUnderMouse, 0);
  // A point marker keeps its centre on the picture.
  Press(w->Image1(), {20, 20});
  Release(w->Image1(), {20, 20});
  TMarkWidget *point = w->Mark(MarkPoint2);
  Press(point, {10, 10});
  Move(point, {10 - 100, 10 - 100});
  EXPECT_EQ(point->pos(), QPoint(-10, -10));
  EXPECT_EQ(SlotMarks[1].Point2X, 0);
  EXPECT_EQ(SlotMarks[1].Point2Y, 0);
}

TEST_F(ImageWindowTest, RemovingTheFirstMarkMovesTheSecondUp) {
  TMDIChild *w = Open(1);
  Drag(w->Image1(), {5, 6}, {14, 10});
  Press(w->Image1(), {30, 25});
  Release(w->Image1(), {30, 25});
  // Right click on the yellow rectangle opens the mark's menu for it.
  Press(w->Mark(MarkShape1), {1, 1}, Qt::RightButton);
  EXPECT_EQ(w->PopupMarker, MarkShape1);
  w->PopupMenu2()->hide();
  w->RemovePopupMarker();
  EXPECT_TRUE(w->Mark(MarkShape1)->isHidden());
  EXPECT_TRUE(w->Mark(MarkPoint2)->isHidden());
  ASSERT_FALSE(w->Mark(MarkPoint1)->isHidden());
  EXPECT_EQ(SlotMarks[1].Point1X, 30);
  EXPECT_EQ(SlotMarks[1].Point1Y, 25);
  RegionFromMarkers(1, 1, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{30, 25, 30, 25}));
  w->HideFourMarks();
  EXPECT_FALSE(SlotMarks[1].Point1Visible);
  RegionFromMarkers(1, 1, true);
  EXPECT_EQ(RegionToRect(), (TImageRect{0, 0, 39, 29}));
}

TEST_F(ImageWindowTest, ExtraRectanglesOfTheBatchMode) {
  TMDIChild *w = Open(1);
  MultiShapeMode = true;
  Drag(w->Image1(), {1, 1}, {5, 5});
  Drag(w->Image1(), {10, 1}, {15, 6});
  Drag(w->Image1(), {20, 10}, {30, 20});
  Drag(w->Image1(), {33, 3}, {34, 4}); // smaller than 3 x 3: removed at mouse-up
  ASSERT_EQ(w->MultiShapeCount(), 3);
  EXPECT_TRUE(w->Mark(MarkShape1)->isHidden());
  ASSERT_EQ(SlotMarks[1].Extra.size(), 3u);
  EXPECT_EQ(SlotMarks[1].Extra[2], (TImageRect{20, 10, 30, 20}));
  EXPECT_EQ(MultiShapeFlags[1], (std::vector<int>{1, 1, 1}));
  EXPECT_EQ(MultiShapePoints[1].size(), 3u);
  RegionFromMarkers(1, -2, false);
  EXPECT_EQ(RegionToRect(), (TImageRect{10, 1, 15, 6}));
  EXPECT_EQ(w->MultiShape(1)->objectName(), QStringLiteral("MultiShape1"));
  EXPECT_EQ(w->MultiShape(1)->Code(), -2);

  // Deleting rectangle 0 of three moves rectangle 2 into its place.
  const QRect third = w->MultiShape(2)->geometry();
  ASSERT_TRUE(w->DeleteMultiShape(-1));
  ASSERT_EQ(w->MultiShapeCount(), 2);
  EXPECT_EQ(w->MultiShape(0)->geometry(), third);
  EXPECT_EQ(w->MultiShape(0)->objectName(), QStringLiteral("MultiShape0"));
  EXPECT_EQ(w->MultiShape(1)->objectName(), QStringLiteral("MultiShape1"));
  EXPECT_EQ(SlotMarks[1].Extra, (std::vector<TImageRect>{{20, 10, 30, 20}, {10, 1, 15, 6}}));
  EXPECT_FALSE(w->DeleteMultiShape(5));

  // At most 256.
  while (w->MultiShapeCount() < MaxMultiShapes)
    ASSERT_TRUE(w->AddMultiShape(1, 1, 4, 4));
  EXPECT_FALSE(w->AddMultiShape(1, 1, 4, 4));
  const int before = w->MultiShapeCount();
  Drag(w->Image1(), {1, 1}, {9, 9});
  EXPECT_EQ(w->MultiShapeCount(), before);
  // HideMarkers deletes them in the batch mode.
  HideMarkers(1);
  EXPECT_EQ(w->MultiShapeCount(), 0);
  EXPECT_TRUE(SlotMarks[1].Extra.empty());
}

TEST_F(ImageWindowTest, CopyMarkersMapsThroughImageCoordinates) {
  TMDIChild *a = Open(1);
  TMDIChild *b = Open(2);
  SetZoom(b, 200);
  Drag(a->Image1(), {5, 6}, {14, 10});
  Drag(a->Image1(), {20, 20}, {20, 20}); // a point as second mark
  CopyMarkers(1, 2);
  EXPECT_FALSE(b->Mark(MarkShape1)->isHidden());
  EXPECT_FALSE(b->Mark(MarkPoint2)->isHidden());
  EXPECT_TRUE(b->Mark(MarkShape2)->isHidden());
  EXPECT_EQ(SlotMarks[2].Shape1, (TImageRect{5, 6, 14, 10}));
  EXPECT_EQ(SlotMarks[2].Point2X, 20);
  EXPECT_EQ(SlotMarks[2].Point2Y, 20);
  EXPECT_EQ(b->Mark(MarkShape1)->geometry(), Geometry(ImageRectToClient(200, {0, 0}, {5, 6, 14, 10})));
}

// Marks the batch engine wrote into SlotMarks only (copied from the target, centred on a
// found star) appear in the window where they lie at its zoom, the others disappear, and the
// widgets read back as the same marks; a click then moves nothing the user did not touch.
TEST_F(ImageWindowTest, MarksSetOnTheSlotAreShownWhereTheyLie) {
  TMDIChild *w = Open(1);
  Press(w->Image1(), {3, 3}); // a cross of the user's that the engine's marks replace
  Release(w->Image1(), {3, 3});
  ASSERT_FALSE(w->Mark(MarkPoint1)->isHidden());
  for (int zoom : {100, 200, 50}) {
    SCOPED_TRACE(zoom);
    SetZoom(w, zoom);
    TSlotMarks set;
    set.Shape1Visible = true;
    set.Shape1 = {6, 4, 18, 16};
    set.Point2Visible = true;
    set.Point2X = 30;
    set.Point2Y = 22;
    SlotMarks[1] = set;
    MarkersChanged = false;
    ShowMarksOfSlot(1);
    EXPECT_FALSE(MarkersChanged) << "showing is not the user's change";
    ASSERT_FALSE(w->Mark(MarkShape1)->isHidden());
    ASSERT_FALSE(w->Mark(MarkPoint2)->isHidden());
    EXPECT_TRUE(w->Mark(MarkPoint1)->isHidden());
    EXPECT_TRUE(w->Mark(MarkShape2)->isHidden());
    EXPECT_EQ(w->Mark(MarkShape1)->geometry(), Geometry(ImageRectToClient(zoom, {0, 0}, set.Shape1)));
    const TPoint c = ImageToClientPoint(zoom, {0, 0}, {30, 22});
    EXPECT_EQ(w->Mark(MarkPoint2)->geometry().center(), QPoint(c.X, c.Y));
    w->SyncSlotMarks();
    const TSlotMarks &back = SlotMarks[1];
    EXPECT_TRUE(back.Shape1Visible && back.Point2Visible && !back.Point1Visible && !back.Shape2Visible);
    if (zoom >= 100) { // below 100 % a window pixel covers several image pixels
      EXPECT_EQ(back.Shape1, set.Shape1);
      EXPECT_EQ(back.Point2X, 30);
      EXPECT_EQ(back.Point2Y, 22);
    }
  }
  SlotMarks[1] = TSlotMarks{};
  ShowMarksOfSlot(1);
  for (int code = 1; code <= 4; ++code)
    EXPECT_TRUE(w->Mark(code)->isHidden()) << code;
  ShowMarksOfSlot(7); // no window: nothing happens
}

TEST_F(ImageWindowTest, ReadOutOverValidAndNoDataPixels) {
  TMDIChild *w = Open(1);
  Move(w->Image1(), {3, 4}, Qt::NoButton);
  EXPECT_EQ(form->StatusPanel(0)->text(), QStringLiteral("X: 3  Y: 4  Wert: 403.5"));
  EXPECT_EQ(CursorSlot, 1);
  EXPECT_EQ(CursorX, 3);
  EXPECT_EQ(CursorY, 4);
  EXPECT_EQ(HoverSlot, 1);
  Move(w->Image1(), {6, 2}, Qt::NoButton);
  EXPECT_EQ(form->StatusPanel(0)->text(), QStringLiteral("X: 6  Y: 2  Wert: Transparent"));
  SetZoom(w, 200);
  Move(w->Image1(), {9, 9}, Qt::NoButton);
  EXPECT_EQ(form->StatusPanel(0)->text(), QStringLiteral("X: 4  Y: 4  Wert: 404.5"));
  // Past the image the read-out is cleared.
  Move(w->Image1(), {79, 79}, Qt::NoButton);
  EXPECT_EQ(form->StatusPanel(0)->text(), QString());
}

TEST_F(ImageWindowTest, ClosingTheWindowFreesItsSlot) {
  TMDIChild *w = Open(3);
  Drag(w->Image1(), {5, 6}, {14, 10});
  ASSERT_GT(SaveUndoFrame(3, 0, 5, 0, 5), 0);
  QPointer<TMDIChild> alive(w);
  EXPECT_TRUE(w->close());
  EXPECT_FALSE(SlotUsed[3]);
  EXPECT_FALSE(SlotHasWindow[3]);
  EXPECT_TRUE(SlotImage[3].Planes[1].empty());
  EXPECT_FALSE(SlotMarks[3].Shape1Visible);
  EXPECT_FALSE(UndoAvailable());
  EXPECT_EQ(SlotWindow(3), nullptr);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
  EXPECT_EQ(FindFreeSlot(), 1);
}

TEST_F(ImageWindowTest, ClosingDuringAnOperationOnlyRequestsTheAbort) {
  TMDIChild *w = Open(1);
  // A long operation is running (and handling events): the user's close waits for it.
  OperationFinished = false;
  AbortRequested = false;
  EXPECT_FALSE(w->close());
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(w->ClosePending());
  EXPECT_TRUE(SlotUsed[1]);
  EXPECT_TRUE(SlotHasWindow[1]);
  // The operation itself may free a slot it made.
  FreeSlot(1);
  EXPECT_FALSE(SlotUsed[1]);
  EXPECT_FALSE(SlotHasWindow[1]);
  OperationFinished = true;
}

TEST_F(ImageWindowTest, ABusyToolDialogKeepsItsSourceAndResultWindows) {
  TMDIChild *source = Open(1);
  Open(2);
  SourceSlot = 1;
  ResultSlot = 2;
  OperationRunning = true;
  AbortRequested = false;
  EXPECT_FALSE(source->close());
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(SlotUsed[1]);
  // FreeSlot meets the same refusal, and the planes stay with the window.
  FreeSlot(2);
  EXPECT_TRUE(SlotUsed[2]);
  EXPECT_TRUE(SlotHasWindow[2]);
  EXPECT_FALSE(SlotImage[2].Planes[1].empty());
  // During a batch run the windows close.
  BatchRunning = true;
  EXPECT_TRUE(source->close());
  EXPECT_FALSE(SlotUsed[1]);
}

TEST_F(ImageWindowTest, ZoomPopupAndProgressDisplayOfTheWindow) {
  TMDIChild *w = Open(1, 40, 30);
  TMDIChild *wide = Open(2, 20000, 2); // largest zoom step that suits it: 140 %
  wide->ShowZoomPopup(QPoint(10, 10));
  auto *menu = wide->findChild<QMenu *>(QStringLiteral("ZoomPopup"));
  ASSERT_NE(menu, nullptr);
  QStringList captions;
  for (QAction *a : menu->actions())
    captions << a->text();
  EXPECT_EQ(captions.join(QLatin1Char(' ')), QStringLiteral("400% 280% 200% 140% 100% 70% 50% 35% 25% 17%"));
  EXPECT_FALSE(menu->actions()[0]->isEnabled());
  EXPECT_TRUE(menu->actions()[1]->isEnabled());
  EXPECT_FALSE(menu->actions()[2]->isEnabled());
  menu->close();
  // An item zooms the window it was opened on; the window follows.
  w->ShowZoomPopup(QPoint(10, 10));
  menu = w->findChild<QMenu *>(QStringLiteral("ZoomPopup"));
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(HoverSlot, 1);
  menu->actions()[2]->trigger(); // 200 %
  EXPECT_EQ(DisplaySettings[1].Zoom, 200);
  EXPECT_EQ(w->StatusPanel(0)->text(), QStringLiteral("Zoom: 200%"));
  EXPECT_EQ(w->Image1()->size(), QSize(80, 60));
  // Long filters report into the window's progress display.
  ShowChannelProgress(1, 1, 40, "Gauss");
  ASSERT_NE(w->Progress(), nullptr);
  EXPECT_TRUE(w->Progress()->Bar()->isVisibleTo(w));
  EXPECT_EQ(w->Progress()->Bar()->value(), 40);
}

TEST_F(ImageWindowTest, AWindowOpenedAtAZoomThatFitsShowsNoScrollBars) {
  // A 600 x 400 image at 100 % opened with a horizontal scroll bar: Autozoom's fit test
  // left 4 pixels less than the window's layout needs, and the second window went where it
  // did not fit. Whatever the main window's size, a new window shows its picture whole.
  const auto noScrollBars = [](TMDIChild *w) {
    QApplication::processEvents();
    const int zoom = DisplaySettings[static_cast<size_t>(w->Tag())].Zoom;
    const FIT &img = SlotImage[static_cast<size_t>(w->Tag())];
    EXPECT_FALSE(w->ScrollBox1()->horizontalScrollBar()->isVisible()) << "zoom " << zoom;
    EXPECT_FALSE(w->ScrollBox1()->verticalScrollBar()->isVisible()) << "zoom " << zoom;
    EXPECT_GE(w->ScrollBox1()->viewport()->width(), ZoomedExtent(img.Width, zoom));
    EXPECT_GE(w->ScrollBox1()->viewport()->height(), ZoomedExtent(img.Height, zoom));
  };
  // Fixed 100 %: two windows, one after the other.
  noScrollBars(Open(1, 600, 400));
  noScrollBars(Open(2, 600, 400));
  EXPECT_EQ(DisplaySettings[2].Zoom, 100);
  SlotWindow(1)->close();
  SlotWindow(2)->close();
  QApplication::processEvents();

  // Autozoom in main windows around the size where 100 % just fits.
  ZoomCode = 0;
  bool sawFull = false, sawReduced = false;
  for (int extra = 0; extra <= 40; extra += 2) {
    SCOPED_TRACE(extra);
    form->resize(form->width() - form->MdiArea()->viewport()->width() + 600 + extra, 800);
    QApplication::processEvents();
    TMDIChild *w = Open(3, 600, 400);
    noScrollBars(w);
    (DisplaySettings[3].Zoom == 100 ? sawFull : sawReduced) = true;
    w->close();
    QApplication::processEvents();
  }
  EXPECT_TRUE(sawFull);
  EXPECT_TRUE(sawReduced);
}

// Closing the active window activates the window right below it, whatever the order the
// windows were opened in: after a batch run the new target comes to the front, not an older
// image (the run closes its work window last, after giving the windows their buttons back).
TEST_F(ImageWindowTest, ClosingTheActiveWindowActivatesTheOneBelowIt) {
  for (int slot : {1, 2, 3})
    Open(slot);
  ReduceBorderIcons(2);
  ReduceBorderIcons(3);
  RestoreBorderIcons(2);
  RestoreBorderIcons(3);
  QCoreApplication::processEvents();
  ASSERT_EQ(form->MdiArea()->activeSubWindow(), SlotWindow(3));
  FreeSlot(3);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->MdiArea()->activeSubWindow(), SlotWindow(2));
  EXPECT_EQ(form->MdiArea()->subWindowList(QMdiArea::StackingOrder).back(), SlotWindow(2)) << "on top";
  // The one below need not be the newest: the oldest window brought up last comes back.
  form->MdiArea()->setActiveSubWindow(SlotWindow(1));
  Open(4);
  QCoreApplication::processEvents();
  FreeSlot(4);
  QCoreApplication::processEvents();
  EXPECT_EQ(form->MdiArea()->activeSubWindow(), SlotWindow(1));
}

// A title too long for its window gives up part of its folder, never the file name: the
// name stays whole (and the title within the room the title bar has) at every width where
// the name fits, in the image window and, with more room, in the "Fenster" menu.
TEST_F(ImageWindowTest, TitlesKeepTheFileNameWhole) {
  const QString name = QStringLiteral("M42 Lichter 300s Gain 120 Nacht 2 Nr 07.fits");
  const QString path = QStringLiteral("/home/beobachter/Astronomie/Aufnahmen 2026/Dezember/Orion/M42 Lichter/") + name;
  TMDIChild *w = Open(2);
  ASSERT_NE(w, nullptr);
  SlotFileName[2] = path.toStdString();
  OptionFlags[32] = 1; // "Ganzer Pfad"
  // What the title bar holds without cutting: its label less the style's 14 pixels, in its
  // font drawn bold.
  QFont bold = QApplication::font("QMdiSubWindowTitleBar");
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  const auto label = [&] {
    QStyleOptionTitleBar bar;
    bar.initFrom(w);
    bar.titleBarFlags = w->windowFlags();
    bar.titleBarState = w->windowState();
    bar.subControls = QStyle::SC_All;
    bar.fontMetrics = metrics;
    bar.rect = QRect(4, 4, w->width() - 8, w->style()->pixelMetric(QStyle::PM_TitleBarHeight, &bar, w));
    return w->style()->subControlRect(QStyle::CC_TitleBar, &bar, QStyle::SC_TitleBarLabel, w).width() - 14;
  };
  for (const int width : {260, 340, 420, 560, 800, 1100}) {
    SCOPED_TRACE(width);
    w->resize(width, w->height());
    UpdateWindowCaption(2);
    const QString title = w->windowTitle();
    SCOPED_TRACE(title.toStdString());
    const int room = std::min(width - 76, label());
    EXPECT_LE(metrics.horizontalAdvance(title), room);
    if (metrics.horizontalAdvance(name) <= room) {
      EXPECT_TRUE(title.endsWith(name)) << "the name stays whole";
    }
    if (metrics.horizontalAdvance(path) <= room) {
      EXPECT_EQ(title, path);
    } else if (metrics.horizontalAdvance(QStringLiteral("/…/") + name) <= room) {
      EXPECT_TRUE(title.startsWith(QLatin1Char('/'))) << "the folder's start stays";
      EXPECT_TRUE(title.contains(QChar(0x2026)));
    }
  }
  // The window list of "Fenster" shows the whole path (it has half the screen).
  w->resize(300, w->height());
  UpdateWindowCaption(2);
  form->RefreshWindowList();
  QString item;
  for (QAction *act : form->WindowMenu()->actions())
    if (act->objectName() == QStringLiteral("WindowListItem1"))
      item = act->text();
  ASSERT_FALSE(item.isEmpty());
  EXPECT_TRUE(item.endsWith(name)) << item.toStdString();
  if (form->WindowMenu()->fontMetrics().horizontalAdvance(path) <= form->screen()->availableGeometry().width() / 2) {
    EXPECT_EQ(item, QStringLiteral("&1 ") + path);
  }
}

TEST(ShortenPathKeepingName, FolderGivesWayFirst) {
  const QFontMetrics metrics(QFont(QStringLiteral("DejaVu Sans"), 9));
  struct Case {
    QString Path;
    int Width;
  };
  const QString deep = QStringLiteral("/daten/astro/2026/M42 Lichter 300s/Kanal L/M42 Lichter 300s Nr 17.fits");
  const Case cases[] = {
      {deep, 2000},
      {deep, 300},
      {deep, 200},
      {QStringLiteral("ohne Ordner mit einem sehr langen Namen aus vielen Wörtern.fits"), 120},
      {QStringLiteral("/a/ein Name, breiter als der Platz für den ganzen Titel.fits"), 100},
  };
  for (const Case &c : cases) {
    const QString shown = ShortenPathKeepingName(c.Path, c.Width, metrics);
    SCOPED_TRACE(
        (c.Path + QStringLiteral(" @ ") + QString::number(c.Width) + QStringLiteral(" -> ") + shown).toStdString());
    EXPECT_LE(metrics.horizontalAdvance(shown), c.Width);
    const QString name = c.Path.mid(c.Path.lastIndexOf(QLatin1Char('/')) + 1);
    if (metrics.horizontalAdvance(c.Path) <= c.Width) {
      EXPECT_EQ(shown, c.Path);
    } else if (metrics.horizontalAdvance(QStringLiteral("…/") + name) <= c.Width) {
      EXPECT_TRUE(shown.endsWith(QLatin1Char('/') + name));
    } else {
      EXPECT_TRUE(shown.endsWith(QStringLiteral(".fits"))) << "the extension stays";
    }
  }
}

// A camera's frame (1536 x 1024) in windows too small for it at 100 %: the zoom steps down to
// the largest step at which the whole picture shows (one step more would not), the window
// grows no larger; where even the smallest step is too large, the marks are scrolled into
// view. A picture that shows whole keeps its zoom (also above 100 %).
TEST_F(ImageWindowTest, ShowWholePictureStepsTheZoomDownToTheRoom) {
  struct Case {
    const char *what;
    QSize image, window;
    int zoom;
  };
  const Case cases[] = {{"nearly the main window", {1536, 1024}, {1100, 720}, 100},
                        {"beside the run's windows", {1536, 1024}, {700, 520}, 100},
                        {"a small part", {1536, 1024}, {300, 260}, 100},
                        {"smaller than 17 %", {1536, 1024}, {180, 150}, 100},
                        {"room enough", {200, 150}, {600, 500}, 140}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TMDIChild *w = Open(5, c.image.width(), c.image.height());
    ASSERT_NE(w, nullptr);
    SetZoom(w, c.zoom);
    TSlotMarks &m = SlotMarks[5];
    m = {};
    m.Shape1 = {c.image.width() - 60, c.image.height() - 50, c.image.width() - 40, c.image.height() - 30};
    m.Shape1Visible = true;
    w->ShowMarksOfSlot();
    w->setGeometry(QRect(QPoint(10, 10), c.window));
    QCoreApplication::processEvents();
    const QSize room = w->size();
    const bool changed = w->ShowWholePicture();
    QCoreApplication::processEvents();
    const int zoom = w->Zoom();
    EXPECT_LE(zoom, c.zoom) << "never zoomed in";
    EXPECT_EQ(changed, zoom != c.zoom);
    EXPECT_LE(w->width(), room.width());
    EXPECT_LE(w->height(), room.height());
    const QWidget *viewport = w->ScrollBox1()->viewport();
    const QRect view(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
    const QRect mark(w->Mark(MarkShape1)->mapToGlobal(QPoint(0, 0)), w->Mark(MarkShape1)->size());
    EXPECT_TRUE(view.contains(mark)) << "the mark near the lower right corner is in view at " << zoom << " %";
    if (zoom > ZoomSteps.front() || zoom == c.zoom) {
      EXPECT_LE(w->Image1()->width(), viewport->width());
      EXPECT_LE(w->Image1()->height(), viewport->height());
    }
    if (zoom < c.zoom && zoom > ZoomSteps.front()) {
      // One step larger would not have shown whole in the room.
      const int larger = NextZoomStep(zoom);
      const QSize around = w->size() - viewport->size();
      EXPECT_TRUE(ZoomedExtent(c.image.width(), larger) + around.width() > room.width() ||
                  ZoomedExtent(c.image.height(), larger) + around.height() > room.height())
          << larger << " % would have fitted";
    }
    if (c.image.width() > 1000) {
      EXPECT_LT(zoom, c.zoom);
    } else {
      EXPECT_EQ(zoom, c.zoom);
    }
    delete w;
    FreeSlot(5);
  }
}
