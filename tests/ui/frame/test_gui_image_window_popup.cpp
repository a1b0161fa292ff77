// The image window's pop-up menus and their commands, offscreen: items and visibility,
// input boxes (cancel, numbers, text that is no number), the clipboard copy at 100 %, the
// neighbour fill with its busy look, a mark set to a value, and the statistics windows
// (text, cascade, keys).
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NoData.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "core/Undo.h"
#include "display/Render.h"
#include "support/gui_mouse.h"
#include "support/main_window_fixture.h"
#include "support/slot_images.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/ImageWindowPopup.h"
#include "ui/frame/StatisticsWindow.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QMdiArea>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Drives the image window's two context menus from mouse press to result, on synthetic images
// whose pixel values encode their position. A test typically opens an image in a slot,
// right-clicks a pixel or a mark so that the menu is set up for it, closes the menu and triggers
// an action found by object name. Input boxes are answered from a queue filled before the trigger,
// and their questions are recorded for checking. Results are read from global slot tables, the
// clipboard or the statistics windows, so state left by one step is visible to the next.
class PopupTest : public MainWindowFixture {
protected:
  struct Question {
    std::string caption, prompt, start;
  };
  std::vector<Question> asked;
  std::vector<std::string> answers; // "" cancels
  QList<QPointer<QWidget>> statistics;

  void SetUp() override {
    MainWindowFixture::SetUp();
    form->resize(1200, 800);
    form->show();
    InfoWindowPos = QPoint(0, 0);
    // Answers are used up from the front, and an exhausted queue cancels just like an empty
    // answer. With {"5", "6", ""} the first two boxes are confirmed and the third is cancelled; on
    // cancel the caller's value is left as it was.
    Hooks().inputBox = [this](const std::string &caption, const std::string &prompt, std::string &value) {
      // Recorded before the value is overwritten, so start holds the default the box offered, not
      // the answer.
      asked.push_back({caption, prompt, value});
      if (answers.empty() || answers.front().empty()) {
        if (!answers.empty())
          answers.erase(answers.begin());
        return false;
      }
      value = answers.front();
      answers.erase(answers.begin());
      return true;
    };
  }
  void TearDown() override {
    // Statistics windows are top-level widgets and would outlive the image window that opened
    // them. The loop runs over a list returned by value, so deleting a window does not change what
    // is being iterated.
    for (QWidget *w : QApplication::topLevelWidgets())
      if (qobject_cast<TForm15 *>(w))
        delete w;
    // A test may install a handler that captures a local vector by reference; left in place, it
    // would refer to a variable that is gone.
    InfoWindowKeyHandler() = nullptr;
    MainWindowFixture::TearDown();
  }

  // A w x h image whose pixel (x, y) of plane p holds p * 1000 + x + 100 y.
  TMDIChild *OpenImage(int slot, int w, int h, int planes) {
    // Planes are counted from 1, so pixel (3, 2) of plane 1 holds 1000 + 3 + 200 = 1203. The
    // expected numbers in the tests below follow from this formula.
    MakeImage(slot, w, h, planes, [](int x, int y, int p) { return static_cast<float>(p * 1000 + x + 100 * y); });
    SlotFileName[static_cast<size_t>(slot)] = folder.File("Bild " + std::to_string(slot) + " [ä].fits");
    CreateBasicHeader(slot);
    ResetDisplaySettings(slot, 0);
    ComputeHistogram(slot, true, true);
    TMDIChild *w0 = form->CreateMDIChild(slot);
    RedrawImage(slot);
    return w0;
  }
  // Returns a reference, so tests both read and plant values through it. Rows lie one after the
  // other: pixel (4, 4) of a 20 pixel wide image is element 4 * 20 + 4 = 84. Writing here bypasses
  // the commands, and nothing derived from the pixels, such as the histogram or the picture, is
  // updated.
  static float &Pixel(int slot, int plane, int x, int y) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    return img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * img.Width + x];
  }
  // Right click on pixel (x, y) at 100 %: the menu opens and its items are set.
  static QMenu *RightClick(TMDIChild *w, int x, int y) {
    Press(w->Image1(), QPoint(x, y), Qt::RightButton);
    Release(w->Image1(), QPoint(x, y), Qt::RightButton);
    return w->PopupMenu1();
  }
  // Looks the action up by object name, because captions change with the language. A missing name
  // is reported but null is still returned, since a fatal gtest assertion cannot be used in a
  // function that returns a value.
  static QAction *Item(QMenu *menu, const char *name) {
    QAction *a = menu->findChild<QAction *>(QString::fromLatin1(name));
    EXPECT_NE(a, nullptr) << name;
    return a;
  }
  // Hiding keeps the menu and its actions alive. The clicked pixel is kept too, so a test can
  // trigger an item after closing the menu.
  static void CloseMenu(QMenu *menu) { menu->hide(); }
  // Qt promises no order for top-level widgets; a test that compares positions has to sort the
  // result first.
  static std::vector<TForm15 *> StatisticsWindows() {
    std::vector<TForm15 *> list;
    for (QWidget *w : QApplication::topLevelWidgets())
      if (auto *f = qobject_cast<TForm15 *>(w))
        list.push_back(f);
    return list;
  }
};

// Captions keep their "&" mnemonics and a visible separator appears as "-", so a comparison also
// covers the grouping of the items.
QStringList VisibleCaptions(QMenu *menu) {
  QStringList list;
  for (QAction *a : menu->actions())
    if (a->isVisible())
      list << (a->isSeparator() ? QStringLiteral("-") : a->text());
  return list;
}

} // namespace

TEST_F(PopupTest, MenuItemsFollowTheImageAndTheClickedPixel) {
  TMDIChild *grey = OpenImage(1, 20, 10, 1);
  // Planted before the click, because the items are chosen for the clicked pixel when the menu
  // opens.
  Pixel(1, 1, 4, 4) = NoData;
  QMenu *menu = RightClick(grey, 2, 2);
  EXPECT_TRUE(menu->isVisible());
  EXPECT_EQ(VisibleCaptions(menu),
            (QStringList{"&Pixelwert ändern", "-", "P&ixel als Schwarzwert nehmen", "&Umgebung (15x15) als Schwarzwert",
                         "&Wert transparent machen", "-", "&BMP in den Zwischenspeicher",
                         "Bitmap aus dem Zwischenspeicher laden", "-", "Bild&statistik zeigen"}));
  CloseMenu(menu);
  // A no-data pixel of a grey image: the three ways to fill it, not "transparent".
  RightClick(grey, 4, 4);
  QStringList nodata = VisibleCaptions(menu);
  EXPECT_TRUE(nodata.contains("&Transparenz auf Wert"));
  EXPECT_TRUE(nodata.contains("Transparenz durch &Nachbarpixel ersetzen"));
  EXPECT_TRUE(nodata.contains("Transparen&z ersetzen Bayer Pattern"));
  EXPECT_FALSE(nodata.contains("&Wert transparent machen"));
  CloseMenu(menu);
  // While an operation holds the busy lock the fills are not offered.
  OperationRunning = true;
  RightClick(grey, 4, 4);
  nodata = VisibleCaptions(menu);
  EXPECT_FALSE(nodata.contains("Transparenz durch &Nachbarpixel ersetzen"));
  EXPECT_FALSE(nodata.contains("Transparen&z ersetzen Bayer Pattern"));
  // The busy flag is global; left set, it would hide the fill items in the clicks that follow.
  OperationRunning = false;
  CloseMenu(menu);

  TMDIChild *colour = OpenImage(2, 20, 10, 3);
  Pixel(2, 1, 1, 1) = NoData;
  QMenu *menu2 = RightClick(colour, 3, 3);
  const QStringList c = VisibleCaptions(menu2);
  for (const char *item : {"Pi&xel als Weißwert nehmen", "Pixel als &Grauwert (RGB Gammakorrektur)",
                           "Umgebung (15x15) als Weißwert", "Umgebung (15x15) als Grauwert"})
    EXPECT_TRUE(c.contains(QString::fromUtf8(item))) << item;
  // One separator more than the three in the grey menu above.
  EXPECT_EQ(c.count("-"), 4);
  CloseMenu(menu2);
  RightClick(colour, 1, 1);
  // The Bayer pattern fill belongs to grey images, so a colour image does not offer it even on a
  // no-data pixel.
  EXPECT_FALSE(VisibleCaptions(menu2).contains("Transparen&z ersetzen Bayer Pattern"));
  CloseMenu(menu2);

  // "&Markierungen ausblenden" only with a first mark; the paste item only with a picture.
  Drag(colour->Image1(), {2, 2}, {9, 7});
  QApplication::clipboard()->clear();
  // A new click is needed after the clipboard has changed, because the paste item is enabled or
  // disabled when the menu opens. Pixel (12, 8) lies outside the rectangle just dragged from (2,
  // 2) to (9, 7).
  RightClick(colour, 12, 8);
  EXPECT_TRUE(VisibleCaptions(menu2).contains("&Markierungen ausblenden"));
  EXPECT_FALSE(Item(menu2, "BitmapausZwischenspeicher1")->isEnabled());
  CloseMenu(menu2);
  QImage picture(4, 3, QImage::Format_RGB32);
  picture.fill(Qt::red);
  QApplication::clipboard()->setImage(picture);
  RightClick(colour, 12, 8);
  EXPECT_TRUE(Item(menu2, "BitmapausZwischenspeicher1")->isEnabled());
  CloseMenu(menu2);
}

TEST_F(PopupTest, MarkMenuOffersValueAndStatisticsForRectanglesOnly) {
  TMDIChild *w = OpenImage(1, 30, 20, 1);
  Drag(w->Image1(), {2, 2}, {12, 9});
  ASSERT_FALSE(w->Mark(MarkShape1)->isHidden());
  // The press alone sets up the mark's menu and remembers which mark was hit; no release is sent.
  Press(w->Mark(MarkShape1), QPoint(1, 1), Qt::RightButton);
  QMenu *menu = w->PopupMenu2();
  EXPECT_EQ(VisibleCaptions(menu),
            (QStringList{"&Markierung ausblenden", "-", "&Pixel im Bereich auf einen Wert setzen", "-",
                         "&Statistik für den Bereich anzeigen"}));
  CloseMenu(menu);
  // Stands in for a right click on a point mark: the marker is set by hand and the menu brought up
  // to date. A point encloses no area, so the two commands for a region disappear along with their
  // separators.
  w->PopupMarker = MarkPoint2;
  UpdatePopupMenu2(*w);
  EXPECT_EQ(VisibleCaptions(menu), QStringList{"&Markierung ausblenden"});
}

TEST_F(PopupTest, ChangingAPixelValue) {
  TMDIChild *grey = OpenImage(1, 8, 6, 1);
  RightClick(grey, 3, 2);
  QAction *change = Item(grey->PopupMenu1(), "Pixelwertndern1");
  CloseMenu(grey->PopupMenu1());
  // Cancelled: unchanged. The prompt names the pixel, the value has five digits.
  answers = {""};
  change->trigger();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Pixelwert ändern");
  EXPECT_EQ(asked[0].prompt, "x: 3  y: 2");
  EXPECT_EQ(asked[0].start, "1203");
  EXPECT_EQ(Pixel(1, 1, 3, 2), 1203.0f);
  // A comma is a decimal point too.
  answers = {"17,25"};
  change->trigger();
  EXPECT_EQ(Pixel(1, 1, 3, 2), 17.25f);
  // The other pixels start at 1000, so the new value must become the minimum. This shows that the
  // image's value range is recomputed after the change and not just the pixel stored.
  EXPECT_EQ(SlotImage[1].MinValue, 17.25f);
  // Text that is no number: the parser's message, the pixel as it was.
  answers = {"zwölf"};
  // Emptied so that the count below covers this trigger alone.
  messages.clear();
  change->trigger();
  EXPECT_EQ(Pixel(1, 1, 3, 2), 17.25f);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("zwölf"), std::string::npos) << messages[0];

  // Colour: one box per plane with its name; the first cancel ends, what was set stays.
  TMDIChild *colour = OpenImage(2, 8, 6, 3);
  RightClick(colour, 1, 4);
  CloseMenu(colour->PopupMenu1());
  asked.clear();
  // The empty third answer cancels the blue box: planes 1 and 2 take 5 and 6, while plane 3 keeps
  // 3000 + 1 + 400 = 3401.
  answers = {"5", "6", ""};
  Item(colour->PopupMenu1(), "Pixelwertndern1")->trigger();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].prompt, "x: 1  y: 4 (Rot)");
  EXPECT_EQ(asked[1].prompt, "x: 1  y: 4 (Grün)");
  EXPECT_EQ(asked[2].prompt, "x: 1  y: 4 (Blau)");
  EXPECT_EQ(asked[2].start, "3401");
  EXPECT_EQ(Pixel(2, 1, 1, 4), 5.0f);
  EXPECT_EQ(Pixel(2, 2, 1, 4), 6.0f);
  EXPECT_EQ(Pixel(2, 3, 1, 4), 3401.0f);
}

TEST_F(PopupTest, BlackWhiteAndGreyFromTheMenu) {
  TMDIChild *colour = OpenImage(1, 30, 20, 3);
  RightClick(colour, 10, 5);
  CloseMenu(colour->PopupMenu1());
  Item(colour->PopupMenu1(), "PixelalsWeiwertnehmen1")->trigger();
  // A copy of the active image, shown in its own window.
  ASSERT_TRUE(SlotUsed[2]);
  ASSERT_NE(SlotWindow(2), nullptr);
  // The clicked pixel holds 1510, 2510 and 3510. Its weighted brightness is 453 + 1480.9 + 386.1 =
  // 2320, and the white point scales the planes so that this pixel has that same value in all
  // three, which makes it neutral.
  const double h = 0.3 * 1510 + 0.59 * 2510 + 0.11 * 3510;
  for (int p = 1; p <= 3; ++p)
    EXPECT_NEAR(Pixel(2, p, 10, 5), h, 1e-2) << p;
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);

  // The grey point in a YUV image: the image becomes RGB first.
  SlotImage[1].ColorModel = 1;
  // The first command opened a window for its copy, so the original has to be made active again
  // before the next one.
  form->MdiArea()->setActiveSubWindow(colour);
  RightClick(colour, 4, 4);
  CloseMenu(colour->PopupMenu1());
  Item(colour->PopupMenu1(), "UmgebungalsGrauwert1")->trigger();
  // The colour model is converted in the source slot itself, whereas the balanced result goes to a
  // further copy in slot 3.
  EXPECT_EQ(SlotImage[1].ColorModel, 0);
  ASSERT_TRUE(SlotUsed[3]);

  // Black point on the grey image, from the clicked pixel.
  TMDIChild *grey = OpenImage(4, 10, 10, 1);
  RightClick(grey, 2, 1);
  CloseMenu(grey->PopupMenu1());
  Item(grey->PopupMenu1(), "PixelalsSchwarzwertnehmen1")->trigger();
  EXPECT_EQ(Pixel(4, 1, 2, 1), 0.0f);
  // The clicked pixel holds 1000 + 2 + 100 = 1102, which is subtracted from the whole plane. Pixel
  // (9, 9) therefore goes from 1909 to 807.
  EXPECT_EQ(Pixel(4, 1, 9, 9), 1000.0f + 909 - 1102);
}

TEST_F(PopupTest, WithoutAFreeSlotTheWhitePointLeavesEverythingAlone) {
  TMDIChild *colour = OpenImage(1, 10, 8, 3);
  // Claims the remaining slots so that the command finds no place for its copy.
  for (int s = 2; s <= SlotLimit; ++s) {
    SlotUsed[static_cast<size_t>(s)] = true;
    SlotImage[static_cast<size_t>(s)].Width = 1;
  }
  // A leftover slot number from an earlier operation. The command must neither write into slot 9
  // nor keep the number, which the checks below confirm by the empty plane and the -1.
  ResultSlot = 9;
  const Plane before = SlotImage[1].Planes[1];
  RightClick(colour, 2, 2);
  CloseMenu(colour->PopupMenu1());
  messages.clear();
  Item(colour->PopupMenu1(), "PixelalsWeiwertnehmen1")->trigger();
  Item(colour->PopupMenu1(), "UmgebungalsGrauwert1")->trigger();
  EXPECT_EQ(SlotImage[1].Planes[1], before);
  EXPECT_TRUE(SlotImage[9].Planes[1].empty());
  EXPECT_EQ(ResultSlot, -1);
  EXPECT_TRUE(messages.empty());
  // The slots were claimed by flag alone and have no window, so the flags are taken back by hand.
  for (int s = 2; s <= SlotLimit; ++s)
    SlotUsed[static_cast<size_t>(s)] = false;
}

TEST_F(PopupTest, TransparencyCommandsFromTheMenu) {
  TMDIChild *colour = OpenImage(1, 6, 5, 3);
  for (int p = 1; p <= 3; ++p)
    Pixel(1, p, 2, 3) = NoData;
  RightClick(colour, 2, 3);
  CloseMenu(colour->PopupMenu1());
  // One answer per plane in the order red, green, blue; the comma in "2,5" is read as a decimal
  // point.
  answers = {"1", "2,5", "3"};
  Item(colour->PopupMenu1(), "TransparenzaufWert1")->trigger();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].caption, "Eingabe");
  EXPECT_EQ(asked[0].start, "0.0");
  EXPECT_EQ(asked[1].prompt, "Wert anstelle von Transparenz (Grün):");
  EXPECT_EQ(Pixel(1, 2, 2, 3), 2.5f);
  // Not all three confirmed: nothing changes.
  Pixel(1, 1, 2, 3) = NoData;
  // Here the values are collected first and applied together, so the confirmed "1" for red is
  // dropped as well. Changing a pixel value works differently: there the planes confirmed before
  // the cancel keep their new values.
  answers = {"1", ""};
  Item(colour->PopupMenu1(), "TransparenzaufWert1")->trigger();
  EXPECT_EQ(Pixel(1, 1, 2, 3), NoData);
  EXPECT_EQ(Pixel(1, 2, 2, 3), 2.5f);

  TMDIChild *grey = OpenImage(2, 6, 5, 1);
  RightClick(grey, 1, 1);
  CloseMenu(grey->PopupMenu1());
  Item(grey->PopupMenu1(), "Werttransparentmachen1")->trigger();
  EXPECT_EQ(Pixel(2, 1, 1, 1), NoData);
  // The pixel has just become no data, and clicking it again lets the menu offer the fills in
  // place of the transparency command.
  RightClick(grey, 1, 1);
  CloseMenu(grey->PopupMenu1());
  Item(grey->PopupMenu1(), "TransparenzBayerPattern1")->trigger();
  ASSERT_TRUE(SlotUsed[3]);
  // The fill works on a copy: the hole stays in slot 2 and is closed in slot 3.
  EXPECT_EQ(Pixel(2, 1, 1, 1), NoData);
  EXPECT_TRUE(IsValid(Pixel(3, 1, 1, 1)));
}

TEST_F(PopupTest, NeighbourFillShowsTheBusyLookAndSurvivesAClosingCopy) {
  TMDIChild *grey = OpenImage(1, 40, 30, 1);
  // A whole row of holes, so that the fill has neighbours with data only above and below.
  for (int x = 0; x < 40; ++x)
    Pixel(1, 1, x, 12) = NoData;
  RightClick(grey, 5, 12);
  CloseMenu(grey->PopupMenu1());
  QAction *fill = Item(grey->PopupMenu1(), "TransparenzdurchNachbarpixel1");
  bool reducedDuringFill = false;
  // The hook runs in the middle of the fill, which makes it the place to observe the window's busy
  // look. Negative plane numbers are skipped. Should the hook never be called for a plane, the
  // flag stays false and the test fails.
  Hooks().showChannelProgress = [&](int slot, int plane, int, const std::string &) {
    if (plane < 0)
      return;
    reducedDuringFill = HasOnlyMaximiseButton(SlotWindow(slot));
  };
  fill->trigger();
  ASSERT_TRUE(SlotUsed[2]);
  EXPECT_TRUE(reducedDuringFill);
  EXPECT_FALSE(HasOnlyMaximiseButton(SlotWindow(2)));
  EXPECT_TRUE(IsValid(Pixel(2, 1, 7, 12)));
  EXPECT_EQ(ResultSlot, -1);

  // The user closes the copy while it is filled: the fill stops and nothing freed is touched.
  form->MdiArea()->setActiveSubWindow(grey);
  RightClick(grey, 5, 12);
  CloseMenu(grey->PopupMenu1());
  // Replaces the observing hook with one that closes the target window from inside the running
  // fill, as a user could while events are processed.
  Hooks().showChannelProgress = [&](int slot, int plane, int, const std::string &) {
    if (plane >= 0 && SlotWindow(slot))
      SlotWindow(slot)->close();
  };
  fill->trigger();
  ASSERT_TRUE(SlotUsed[3]);
  // The close request stops the fill but does not destroy the window, which gets its normal
  // buttons back.
  ASSERT_NE(SlotWindow(3), nullptr);
  EXPECT_FALSE(HasOnlyMaximiseButton(SlotWindow(3)));
  EXPECT_TRUE(OperationFinished);
}

TEST_F(PopupTest, BitmapToTheClipboardAtFullSizeRestoresTheZoom) {
  TMDIChild *w = OpenImage(1, 300, 200, 1);
  DisplaySettings[1].Zoom = 25;
  RedrawImage(1);
  // Makes sure the picture on screen really is reduced; otherwise the size check below would prove
  // nothing.
  ASSERT_LT(DisplayScale(1), 0.9f);
  QApplication::clipboard()->clear();
  RightClick(w, 10, 10);
  CloseMenu(w->PopupMenu1());
  Item(w->PopupMenu1(), "BMPindenZwischenspeicher1")->trigger();
  const QImage copied = QApplication::clipboard()->image();
  // The full 300 x 200 pixels, not the 75 x 50 that a zoom of 25 % would give.
  EXPECT_EQ(copied.size(), QSize(300, 200));
  EXPECT_EQ(DisplaySettings[1].Zoom, 25);
  EXPECT_LT(DisplayScale(1), 0.9f);
}

TEST_F(PopupTest, AMarkSetToAValueWithUndo) {
  TMDIChild *w = OpenImage(1, 30, 20, 3);
  Drag(w->Image1(), {4, 3}, {9, 8});
  Press(w->Mark(MarkShape1), QPoint(1, 1), Qt::RightButton);
  CloseMenu(w->PopupMenu2());
  QAction *set = Item(w->PopupMenu2(), "PixelimBereichsetzen1");
  answers = {"-1e11"};
  set->trigger();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].caption, "Eingabe");
  EXPECT_EQ(asked[0].prompt, "Wert: (-1e11 = Transparenz)");
  EXPECT_EQ(asked[0].start, "0");
  const TImageRect r = SlotMarks[1].Shape1;
  for (int p = 1; p <= 3; ++p) {
    EXPECT_EQ(Pixel(1, p, r.Left, r.Top), NoData);
    // Right and Bottom belong to the mark, so its last corner is set as well, while the pixel one
    // column further right must keep its value.
    EXPECT_EQ(Pixel(1, p, r.Right, r.Bottom), NoData);
  }
  EXPECT_NE(Pixel(1, 1, r.Right + 1, r.Bottom), NoData);
  EXPECT_TRUE(UndoAvailable());
  // The value is offered again next time.
  answers = {""};
  set->trigger();
  // The default is formatted from the stored number, hence "-1e+11" and not the "-1e11" that was
  // typed.
  EXPECT_EQ(asked[1].start, "-1e+11");
}

TEST_F(PopupTest, StatisticsWindowsCascadeAndShowTheirRegion) {
  TMDIChild *w = OpenImage(1, 10, 10, 1);
  // Replaces the fixture's values with 0 to 99, whose statistics are easy to check: the mean is 99
  // / 2 = 49.5, the variance (100 * 100 - 1) / 12 = 833.25, and the maximum 99 lies at (9, 9).
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 10; ++x)
      Pixel(1, 1, x, y) = static_cast<float>(x + 10 * y);
  RightClick(w, 1, 1);
  CloseMenu(w->PopupMenu1());
  QAction *show = Item(w->PopupMenu1(), "Bildstatistikzeigen1");
  for (int i = 0; i < 3; ++i)
    show->trigger();
  std::vector<TForm15 *> windows = StatisticsWindows();
  ASSERT_EQ(windows.size(), 3u);
  // A later window stands further right, so sorting by x restores the order of opening.
  std::sort(windows.begin(), windows.end(), [](TForm15 *a, TForm15 *b) { return a->x() < b->x(); });
  EXPECT_EQ(windows[1]->pos() - windows[0]->pos(), QPoint(20, 4));
  EXPECT_EQ(windows[2]->pos() - windows[1]->pos(), QPoint(20, 4));
  EXPECT_EQ(InfoWindowPos, windows[2]->pos());
  TForm15 *first = windows[0];
  EXPECT_TRUE(first->windowFlags() & Qt::WindowStaysOnTopHint);
  EXPECT_EQ(first->windowTitle(), QStringLiteral("Info"));
  const QString text = first->Memo1->toPlainText();
  EXPECT_TRUE(text.startsWith(QStringLiteral(" Bild 1 [ä].fits\n \n")));
  EXPECT_TRUE(text.contains(QStringLiteral(" Mittelwert     : 49.5\n"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral(" Varianz        : 833.25\n")));
  EXPECT_TRUE(text.contains(QStringLiteral(" Maximum        : 99   @ 9,9\n")));
  // The count line, the last, stands in the columns of the lines above.
  EXPECT_TRUE(text.endsWith(QStringLiteral("\n Pixelanzahl    : 100"))) << text.toStdString();
  // The memo takes the whole text without scrolling: as wide as its longest line.
  const QFontMetrics fm(first->font());
  EXPECT_GE(first->Memo1->width(), fm.horizontalAdvance(QStringLiteral(" Std.Abweichung : 28.86607")));
  // Keys go to the star keys.
  std::vector<int> keys;
  InfoWindowKeyHandler() = [&keys](int key) { keys.push_back(key); };
  // The key goes to the memo, which fills the window and takes the keyboard input, and has to be
  // passed on from there.
  QTest::keyClick(first->Memo1, Qt::Key_L);
  EXPECT_EQ(keys, std::vector<int>{Qt::Key_L});
  // "Ok" steps back, so that the next window opens where the last one stood.
  QPointer<TForm15> last = windows[2];
  const QPoint at = last->pos();
  last->Button1->click();
  // The window is deleted through a posted event, and no event loop runs here to deliver it.
  // Without this call the pointer would still be set.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(last.isNull());
  EXPECT_EQ(InfoWindowPos, at - QPoint(20, 4));
  show->trigger();
  std::vector<TForm15 *> now = StatisticsWindows();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(InfoWindowPos, at);
}

TEST_F(PopupTest, StatisticsOfAnExtraRectangle) {
  TMDIChild *w = OpenImage(1, 40, 30, 1);
  ASSERT_TRUE(w->AddMultiShape(5, 6, 4, 3));
  SlotMarks[1].Extra.resize(1);
  // Corners are inclusive: 5 + 4 - 1 = 8 and 6 + 3 - 1 = 8, matching the 4 x 3 shape added above.
  // That gives 12 pixels, with the minimum 1000 + 5 + 600 = 1605 in the upper left corner.
  SlotMarks[1].Extra[0] = {5, 6, 8, 8};
  // In this menu -1 selects the first extra rectangle instead of one of the fixed marks.
  w->PopupMarker = -1;
  UpdatePopupMenu2(*w);
  Item(w->PopupMenu2(), "StatistikfrdenBereich1")->trigger();
  std::vector<TForm15 *> windows = StatisticsWindows();
  ASSERT_EQ(windows.size(), 1u);
  const QString text = windows[0]->Memo1->toPlainText();
  EXPECT_TRUE(text.contains(QStringLiteral("[X1: 5, X2: 8, Y1: 6, Y2: 8]"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\n Pixelanzahl    : 12"))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("Minimum        : 1605   @ 5,6"))) << text.toStdString();
}

TEST_F(PopupTest, CaptionsAndLabelsComeFromTheLanguageFile) {
  const std::string lang = folder.File("QNlang_Test.txt");
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before it is loaded.
  std::ofstream(lang, std::ios::binary)
      << "[0_V\r\n[1]4.4\r\n[1_a\r\n[2_b\r\n[3_c\r\n[4_d\r\n[5_e\r\n[6_Knoepfe\r\n[1]Fine\r\n"
         "[7_g\r\n[8_h\r\n[9_i\r\n[10_Bild\r\n"
         "[3.1]Change &pixel\r\n[3.14]Image &statistics\r\n[3.17]Area s&tatistics\r\n"
         "[3.17.1]Mean\r\n[3.17.6]Pixels\r\n";
  ASSERT_TRUE(LoadLanguageFile(lang));
  TMDIChild *w = OpenImage(1, 10, 10, 1);
  EXPECT_EQ(Item(w->PopupMenu1(), "Pixelwertndern1")->text(), QStringLiteral("Change &pixel"));
  EXPECT_EQ(Item(w->PopupMenu1(), "Bildstatistikzeigen1")->text(), QStringLiteral("Image &statistics"));
  EXPECT_EQ(Item(w->PopupMenu2(), "StatistikfrdenBereich1")->text(), QStringLiteral("Area s&tatistics"));
  // A key the file lacks keeps the German caption.
  EXPECT_EQ(Item(w->PopupMenu1(), "Werttransparentmachen1")->text(), QStringLiteral("&Wert transparent machen"));
  RightClick(w, 1, 1);
  CloseMenu(w->PopupMenu1());
  Item(w->PopupMenu1(), "Bildstatistikzeigen1")->trigger();
  std::vector<TForm15 *> windows = StatisticsWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]->windowTitle(), QStringLiteral("Quenlith"));
  EXPECT_EQ(windows[0]->Button1->text(), QStringLiteral("Fine"));
  const QString text = windows[0]->Memo1->toPlainText();
  // Translated labels are padded to the same 15 characters as the German ones, so the colons stay
  // in one column: "Mean" gets 11 spaces, "Pixels" 9.
  EXPECT_TRUE(text.contains(QStringLiteral(" Mean           : "))) << text.toStdString();
  EXPECT_TRUE(text.contains(QStringLiteral("\n Pixels         : 100"))) << text.toStdString();
  // The loaded language is global and would change the captions that other tests expect.
  UnloadLanguageFile();
}
