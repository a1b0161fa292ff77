// The picture widget and its scroll area (offscreen): a picture far wider than any
// surface paints at its far end, the wheel zoom keeps the point under the cursor; the
// progress display of an image window; the display tool-bar lists and their timing.
#include "display/ChannelProgress.h"
#include "display/Render.h"
#include "display/ZoomLayout.h"
#include "ui/frame/ChannelProgressWidget.h"
#include "ui/frame/DisplayToolLists.h"
#include "ui/frame/PictureWidget.h"

#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QProgressBar>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace quenlith;

namespace {

// An empty image; outside the template below, where GCC 12 fails on the assignment of a
// new FIT (an internal compiler error in its noexcept check).
void ClearImage(FIT &img) {
  img = FIT{};
}

// Grey slot with a window: value(x, y) drawn with black 0, white 255, gamma 1 (bytes =
// values).
template <class F> void GreySlot(int slot, int w, int h, int zoom, F value) {
  const size_t s = static_cast<size_t>(slot);
  SlotUsed[s] = true;
  SlotHasWindow[s] = true;
  FIT &img = SlotImage[s];
  ClearImage(img);
  img.Width = w;
  img.Height = h;
  img.PlaneCount = 1;
  img.Planes[1].resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      img.Planes[1][static_cast<size_t>(x) + static_cast<size_t>(y) * static_cast<size_t>(w)] = value(x, y);
  TDisplaySettings &ds = DisplaySettings[s];
  ds = TDisplaySettings{};
  ds.Channels[0].Black = 0.0f;
  ds.Channels[0].White = 255.0f;
  ds.Channels[0].Gamma = 1.0f;
  ds.Channels[0].Rounded = false;
  ds.Channels[1] = ds.Channels[2] = ds.Channels[0];
  ds.RangeLow = 0.0f;
  ds.RangeHigh = 255.0f;
  ds.Zoom = zoom;
  ds.Dirty = true;
}

class GuiDisplayTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetAllSlots();
    ResetShellHooks();
    InstallPictureHooks();
  }
  void TearDown() override {
    for (int s = 0; s < SlotTableSize; ++s)
      ReleaseSlotPicture(s);
    SetPictureShownHandler(nullptr);
    ResetShellHooks();
    ResetAllSlots();
    HoverSlot = -1;
    ZoomCode = 0;
  }
};

int Grey(const QImage &image, int x, int y) {
  return qRed(image.pixel(x, y));
}

TEST_F(GuiDisplayTest, PictureWiderThanAnySurfacePaintsAtItsFarEnd) {
  // 200000 x 40 pixels at 17 %: the picture widget is 34000 pixels wide, the rendering
  // 50000 x 10 (every fourth pixel from column 2).
  auto value = [](int x, int) { return static_cast<float>((x / 7) % 256); };
  GreySlot(1, 200000, 40, 17, value);
  PictureView view;
  view.resize(400, 200);
  view.SetSlot(1);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(RedrawSlotImage(1));
  ASSERT_EQ(view.Picture()->width(), 34000);
  ASSERT_EQ(view.Picture()->height(), 6);
  ASSERT_EQ(SlotPicture(1).Width, 50000);

  for (int scroll : {0, 20000, view.horizontalScrollBar()->maximum()}) {
    SCOPED_TRACE(scroll);
    view.horizontalScrollBar()->setValue(scroll);
    const int offset = view.horizontalScrollBar()->value();
    const QImage shot = view.viewport()->grab().toImage();
    for (int x : {0, 1, 57, 200, view.viewport()->width() - 1}) {
      const std::int64_t column = std::int64_t{offset + x} * 50000 / 34000; // picture column
      const int imageColumn = 2 + static_cast<int>(column) * 4;
      EXPECT_EQ(Grey(shot, x, 0), (imageColumn / 7) % 256) << "viewport column " << x;
    }
  }
  EXPECT_GT(view.horizontalScrollBar()->maximum(), 32767);
}

TEST_F(GuiDisplayTest, WheelZoomKeepsThePointUnderTheCursor) {
  GreySlot(2, 2000, 2000, 100, [](int x, int y) { return static_cast<float>((x + y) % 256); });
  PictureView view;
  view.resize(400, 300);
  view.SetSlot(2);
  view.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
  ASSERT_TRUE(RedrawSlotImage(2));
  int zoomSignals = 0;
  QObject::connect(&view, &PictureView::zoomChanged, [&](int slot) {
    EXPECT_EQ(slot, 2);
    ++zoomSignals;
  });
  view.horizontalScrollBar()->setValue(500);
  view.verticalScrollBar()->setValue(600);
  const QPoint at(100, 80);
  auto imagePointUnderCursor = [&] {
    const int z = DisplaySettings[2].Zoom;
    return QPoint((view.horizontalScrollBar()->value() + at.x()) * 100 / z,
                  (view.verticalScrollBar()->value() + at.y()) * 100 / z);
  };
  const QPoint before = imagePointUnderCursor();
  auto wheel = [&](int delta) {
    QWheelEvent event(QPointF(at), QPointF(view.viewport()->mapToGlobal(at)), QPoint(), QPoint(0, delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &event);
  };
  wheel(120);
  EXPECT_EQ(DisplaySettings[2].Zoom, 140);
  EXPECT_EQ(view.Picture()->width(), 2800);
  QPoint after = imagePointUnderCursor();
  EXPECT_LE(std::abs(after.x() - before.x()), 1);
  EXPECT_LE(std::abs(after.y() - before.y()), 1);

  wheel(-120);
  wheel(-120);
  EXPECT_EQ(DisplaySettings[2].Zoom, 70);
  after = imagePointUnderCursor();
  EXPECT_LE(std::abs(after.x() - before.x()), 2);
  EXPECT_LE(std::abs(after.y() - before.y()), 2);
  EXPECT_EQ(zoomSignals, 3);

  // The zoom pop-up menu acts on the window last under the mouse.
  HoverSlot = 2;
  ZoomHoverWindowTo(50);
  EXPECT_EQ(DisplaySettings[2].Zoom, 50);
  EXPECT_EQ(view.Picture()->width(), 1000);
  ZoomHoverWindowTo(16);
  EXPECT_EQ(DisplaySettings[2].Zoom, 50);

  // At 17 % the wheel does nothing more.
  DisplaySettings[2].Zoom = 17;
  view.ApplyZoomChange();
  wheel(-120);
  EXPECT_EQ(DisplaySettings[2].Zoom, 17);
}

TEST_F(GuiDisplayTest, ProgressShowsInTheWindowWithTheChannelName) {
  GreySlot(3, 10, 200, 100, [](int, int) { return 0.0f; });
  SlotImage[3].IsColor = true;
  SlotImage[3].PlaneCount = 3;
  InstallChannelProgressHook();
  QMdiArea area;
  area.resize(600, 400);
  auto *client = new QWidget;
  client->resize(300, 200);
  QMdiSubWindow *sub = area.addSubWindow(client);
  auto *display = new ChannelProgressDisplay(client);
  display->SetSlot(3);
  area.show();
  sub->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&area));
  sub->move(-100, 10);

  ShowChannelProgress(3, 3, 1, 100.0f, false, false, false, false, "Schärfen");
  EXPECT_TRUE(display->Bar()->isVisible());
  EXPECT_EQ(display->Bar()->value(), 17); // 100 rows of 200 in the first of three channels
  EXPECT_EQ(display->Label()->text(), QStringLiteral("Schärfen Rot"));
  EXPECT_EQ(display->Bar()->x(), 100); // pushed out by 100: the bar starts 100 into the picture
  EXPECT_EQ(display->Label()->y(), 10);
  ShowChannelProgress(3, 3, 2, 0.0f, false, false, false, false, "Schärfen");
  EXPECT_EQ(display->Label()->text(), QStringLiteral("Schärfen Grün"));
  ShowChannelProgress(3, 3, 3, 0.0f, false, false, false, false, "Schärfen");
  EXPECT_EQ(display->Label()->text(), QStringLiteral("Schärfen Blau"));
  SlotImage[3].ColorModel = 1;
  ShowChannelProgress(3, 3, 2, 0.0f, false, false, false, false, "Schärfen");
  EXPECT_EQ(display->Label()->text(), QStringLiteral("Schärfen U"));

  ShowChannelProgress(3, 3, 0, 0.0f, false, false, false, false, "Schärfen");
  EXPECT_FALSE(display->Bar()->isVisible());
  EXPECT_FALSE(display->Label()->isVisible());
}

class ToolListsTest : public GuiDisplayTest {
protected:
  QWidget host;
  DisplayToolLists *lists = nullptr;
  void SetUp() override {
    GuiDisplayTest::SetUp();
    host.resize(600, 400);
    lists = new DisplayToolLists(&host, &host);
    lists->move(100, 10);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    QTest::mouseMove(&host, QPoint(500, 350));
  }
  static QPoint Centre(QWidget *w) { return w->rect().center(); }
  bool AnyListVisible() const {
    for (int n = 1; n <= 5; ++n)
      if (lists->List(n)->isVisible())
        return true;
    return false;
  }
};

TEST(ToolListTiming, HoverRuleAndPointOverRect) {
  EXPECT_TRUE(HoverRests(100, 100, 0, 100));
  EXPECT_TRUE(HoverRests(100, 94, 0, 100));     // 6 pixels in 100 ms
  EXPECT_FALSE(HoverRests(100, 93, 0, 100));    // 7 pixels
  EXPECT_TRUE(HoverRests(100, 100, 65530, 10)); // tick wrap: 16 ms
  EXPECT_FALSE(HoverRests(100, 99, 5, 5));      // no time passed counts as 1 ms
  const QRect r(10, 20, 30, 40);
  EXPECT_TRUE(PointOverRect(r, QPoint(10, 18))); // two pixels above count
  EXPECT_FALSE(PointOverRect(r, QPoint(10, 17)));
  EXPECT_FALSE(PointOverRect(r, QPoint(40, 30)));
  EXPECT_TRUE(PointOverRect(r, QPoint(39, 59)));
}

TEST_F(ToolListsTest, RestingOnAButtonOpensItsListAndAnItemChoosesThePreset) {
  QToolButton *zoom = lists->Button(1);
  QTest::mouseMove(zoom, Centre(zoom));
  QTRY_VERIFY_WITH_TIMEOUT(lists->List(1)->isVisible(), 2000);
  QListWidget *list = lists->List(1);
  EXPECT_EQ(list->item(7)->text(), QStringLiteral("    50%"));
  EXPECT_EQ(list->y(), zoom->mapTo(&host, QPoint(0, zoom->height())).y());

  QTest::mouseMove(list->viewport(), list->visualItemRect(list->item(7)).center());
  QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(list->item(7)).center());
  EXPECT_EQ(ZoomCode, -1);
  EXPECT_EQ(zoom->text(), QStringLiteral("50%"));
  EXPECT_FALSE(list->isVisible());
}

TEST_F(ToolListsTest, MovingQuicklyAcrossTheButtonsOpensNothing) {
  // Each entry restarts the hover timer and leaving stops it, so a pass that ends off the
  // buttons before a tick opens nothing, however slow the machine. The pass ends at the
  // buttons' height: a timer left running would see a resting cursor there.
  for (int b = 3; b >= 1; --b)
    QTest::mouseMove(lists->Button(b), Centre(lists->Button(b)));
  QToolButton *last = lists->Button(1);
  QTest::mouseMove(&host, last->mapTo(&host, Centre(last)) - QPoint(60, 0));
  QTest::qWait(400);
  EXPECT_FALSE(AnyListVisible());
}

TEST_F(ToolListsTest, LeavingAListForElsewhereClosesItAfterADelay) {
  QToolButton *zoom = lists->Button(1);
  QTest::mouseMove(zoom, Centre(zoom));
  QTRY_VERIFY_WITH_TIMEOUT(lists->List(1)->isVisible(), 2000);
  QListWidget *list = lists->List(1);
  QTest::mouseMove(list, QPoint(10, 10));
  QTest::mouseMove(&host, QPoint(500, 350));
  QTRY_VERIFY_WITH_TIMEOUT(!list->isVisible(), 3000);
  EXPECT_FALSE(zoom->isDown());
}

TEST_F(ToolListsTest, PaletteChoiceRedrawsTheActiveImageAndOwnPaletteFallsBack) {
  GreySlot(4, 8, 8, 100, [](int x, int) { return static_cast<float>(x * 30); });
  Hooks().activeWindowSlot = [] { return 4; };
  Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::No; }; // cancel
  int shownCode = 0;
  QObject::connect(lists, &DisplayToolLists::paletteButtonChanged, [&](int code) { shownCode = code; });
  lists->ChooseItem(2, 3); // "4 Farbverläufe"
  EXPECT_EQ(DisplaySettings[4].PaletteMode, 7);
  EXPECT_FALSE(DisplaySettings[4].Dirty);
  EXPECT_EQ(shownCode, 7);
  lists->ChooseItem(2, 7); // "Eigene Palette" without one, question cancelled: "S/W"
  EXPECT_EQ(DisplaySettings[4].PaletteMode, 1);
  EXPECT_EQ(shownCode, 1);

  lists->UpdateColourSpaceButtons(4, 0);
  EXPECT_FALSE(lists->Button(3)->isEnabled());
  EXPECT_EQ(lists->Button(2)->property("Tag").toInt(), 2);
  SlotImage[4].IsColor = true;
  DisplaySettings[4].LayerSet = 4;
  lists->UpdateColourSpaceButtons(4, 0);
  EXPECT_TRUE(lists->Button(3)->isEnabled());
  EXPECT_EQ(lists->Button(3)->text(), QStringLiteral("RB"));
  EXPECT_EQ(lists->Button(2)->text(), QStringLiteral("RGB"));
  EXPECT_EQ(DisplaySettings[4].PaletteMode, 9);
  lists->ChooseItem(4, 1);
  EXPECT_EQ(DisplaySettings[4].LayerSet, 1);
  EXPECT_EQ(lists->Button(3)->text(), QStringLiteral("R"));
}

} // namespace
