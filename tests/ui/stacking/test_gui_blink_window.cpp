// The blink window in a real main window, offscreen: the command's start with two and with
// three images, the picture against what the image window shows, the blink cycle, an image
// closed while blinking, brightness, drags, the arrow pad, the wheel zoom, renewed display
// levels, the interval and its storage, hiding, and the translated texts.
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "display/HistogramView.h"
#include "display/Render.h"
#include "display/ZoomLayout.h"
#include "stacking/Blink.h"
#include "support/gui_mouse.h"
#include "support/main_window_fixture.h"
#include "ui/frame/PictureWidget.h"
#include "ui/stacking/BlinkWindow.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMdiArea>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <fstream>
#include <functional>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Drives the real blink command and form from the menu trigger to the deferred deletion, with
// small grey images whose pixel values equal the grey shown. A test opens images into slots, then
// StartBlink activates one and triggers the command, and the returned form is worked through its
// own buttons, lists and mouse events. Timer handlers are called directly, so the tests don't wait
// for real ticks. The slot tables, display settings, BlinkSlots, BlinkSnapshot and BlinkTime are
// globals shared with the form, which is why TearDown closes the form and puts the interval back.
class BlinkWindowTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallBlinkWindow(*form);
    form->resize(1200, 900);
    form->show();
  }
  void TearDown() override {
    // A test may already have closed or hidden the form, so it is looked up again rather than
    // remembered.
    if (QWidget *w = ToolForm(25))
      w->close();
    // Closing only queues the deletion of the form. No event loop runs here, so the queued deletes
    // are delivered by hand, before the base class takes down the main window.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    MainWindowFixture::TearDown();
    // The interval outlives the form. One test leaves 40 here, and the next one would then read
    // 2.00 instead of the expected 0.50 seconds.
    BlinkTime = 10;
  }

  // A w x h grey image of value v with levels 0..255 (bytes equal values) in its window.
  TMDIChild *OpenImage(int slot, int w, int h, const std::function<float(int, int)> &value) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = w;
    img.Height = h;
    img.PlaneCount = 1;
    // Pixel data starts at plane index 1, row by row: in a 60 wide image, (5, 2) is element 125.
    Plane &pl = img.Planes[1];
    pl.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pl[static_cast<size_t>(x + y * w)] = value(x, y);
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = "/fotos/bild " + std::to_string(slot) + ".fit";
    ResetDisplaySettings(slot, 255);
    // Overrides the levels just reset, so that black 0, white 255 and gamma 1 map a value to the
    // same grey: 100 is drawn as 100. The exact colour checks rest on this.
    for (auto &b : DisplaySettings[static_cast<size_t>(slot)].Channels) {
      b.Black = 0.0f;
      b.White = 255.0f;
      b.Gamma = 1.0f;
    }
    TMDIChild *w1 = form->CreateMDIChild(slot);
    // The levels and the window must exist before this redraw.
    RedrawImage(slot);
    return w1;
  }
  TMDIChild *OpenFlat(int slot, float v, int w = 60, int h = 40) {
    return OpenImage(slot, w, h, [v](int, int) { return v; });
  }

  // The active window decides which image gets position 0, so it is set before the trigger.
  // Returns null if no form was made, which the callers assert on before using it.
  TForm25 *StartBlink(int activeSlot) {
    form->MdiArea()->setActiveSubWindow(SlotWindow(activeSlot));
    ShellCommands()->Item(QStringLiteral("Bilderblinken1"))->trigger();
    QCoreApplication::processEvents();
    return ToolFormAs<TForm25>(25);
  }
  // Drops the alpha byte so that the result compares with Grey(). One corner pixel is enough
  // because the images tested this way are flat.
  static QRgb Shown(TForm25 *b) { return b->Image1->Picture().pixel(0, 0) & 0xFFFFFF; }
  // Repeats v in the red, green and blue bytes: 100 is 0x64 and gives 0x646464. Holds for 0 to 255
  // only.
  static QRgb Grey(int v) { return static_cast<QRgb>(v * 0x010101); }
  // Puts item of the list on position p (a click on the number, then the list).
  static void Assign(TForm25 *b, int p, int item) {
    // The list acts on the checked position, so the click must come first. The item is an index
    // into the list, not a slot number: with slots 1 to 3 open, item 2 is slot 3.
    b->RadioButtons->button(p)->click();
    b->ComboBox1Select(item);
  }
};

TEST_F(BlinkWindowTest, TwoImagesFillTwoPositionsAndTheWindowShowsTheFirst) {
  EXPECT_TRUE(ShellCommands()->Item(QStringLiteral("Bilderblinken1"))->isVisible());
  OpenFlat(1, 100);
  OpenFlat(2, 50);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->isVisible());
  EXPECT_EQ(b->windowTitle(), QStringLiteral("Bilder blinken"));
  EXPECT_GE(b->width(), 450);
  // Two images plus the blank entry at the end, which empties a position.
  ASSERT_EQ(b->ComboBox1->count(), 3);
  EXPECT_EQ(b->ComboBox1->itemText(0), QStringLiteral("bild 1.fit"));
  EXPECT_EQ(b->ComboBox1->itemText(1), QStringLiteral("bild 2.fit"));
  EXPECT_EQ(b->ComboBox1->itemText(2), QStringLiteral(" "));
  EXPECT_EQ(b->ComboBox1->currentIndex(), 0);
  EXPECT_TRUE(b->Image1->isVisible());
  EXPECT_EQ(b->Image1->size(), QSize(60, 40));
  EXPECT_EQ(b->Image1->pos(), QPoint(0, 0));
  EXPECT_EQ(Shown(b), Grey(100));
  EXPECT_EQ(b->Label6->text(), QStringLiteral("+0"));
  EXPECT_EQ(b->Label4->text(), QStringLiteral("0.50 sek"));
  EXPECT_EQ(b->RadioGroup1->title(), QStringLiteral("Bild Nummer"));
  EXPECT_EQ(b->RadioGroup1->toolTip(), QStringLiteral("Nummer anklicken und Bild auswählen"));
  EXPECT_EQ(b->Image2->toolTip(), QStringLiteral("Bild Pixelweise verschieben"));
  EXPECT_TRUE(b->Image2->isVisible());
  EXPECT_TRUE(b->StatusText->text().startsWith(QStringLiteral("Im Bild: Linke Maustaste")));
  // Button ids count from 0, so this is the second position. It was filled without any choice from
  // the list, because exactly two images are open.
  b->RadioButtons->button(1)->click();
  EXPECT_EQ(b->ComboBox1->currentIndex(), 1);
  EXPECT_EQ(Shown(b), Grey(50));
}

TEST_F(BlinkWindowTest, ThreeImagesFillOnlyTheFirstPosition) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  OpenFlat(3, 30);
  TForm25 *b = StartBlink(2);
  ASSERT_NE(b, nullptr);
  // Position 0 takes the image that was active at the start, slot 2, and not the first in the
  // list. Its list index is therefore 1.
  EXPECT_EQ(Shown(b), Grey(20));
  EXPECT_EQ(b->ComboBox1->currentIndex(), 1);
  b->RadioButtons->button(1)->click();
  EXPECT_FALSE(b->Image1->isVisible());
  // An untouched position selects no entry at all, not even the blank one.
  EXPECT_EQ(b->ComboBox1->currentIndex(), -1);
  // A position chosen with the blank item stays empty.
  b->ComboBox1Select(3);
  EXPECT_FALSE(b->Image1->isVisible());
  EXPECT_EQ(BlinkSlots[1], -1);
}

TEST_F(BlinkWindowTest, ThePictureIsWhatTheImageWindowShowsAtItsZoom) {
  // The uneven pattern makes a shifted, mirrored or differently scaled picture fail, which a flat
  // image would not. The odd size also tests the rounding: at 50 percent, 101 x 61 becomes 50 x
  // 30, with the halves cut off.
  OpenImage(1, 101, 61, [](int x, int y) { return static_cast<float>((x * 7 + y * 3) % 256); });
  OpenFlat(2, 5);
  DisplaySettings[1].Zoom = 50;
  ApplyZoomChange(1);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  QWidget *picture = SlotWindow(1)->Image1();
  ASSERT_EQ(picture->size(), QSize(50, 30));
  // Both pictures are brought to the same pixel format, otherwise the comparison could fail on the
  // unused alpha byte alone.
  const QImage screen = picture->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QImage shown = b->Image1->Picture().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(shown.size(), screen.size());
  for (int y = 0; y < shown.height(); ++y)
    for (int x = 0; x < shown.width(); ++x)
      ASSERT_EQ(shown.pixel(x, y), screen.pixel(x, y)) << x << "," << y;
}

TEST_F(BlinkWindowTest, BlinkingCyclesThroughTheFilledPositions) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  OpenFlat(3, 30);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  // With three images open only position 0 is filled at the start. Positions 1 and 4 are filled
  // here, leaving a gap at 2 and 3 for the cycle to jump over.
  Assign(b, 1, 1);
  Assign(b, 4, 2);
  b->RadioButtons->button(0)->click();
  b->CheckBox2->setChecked(true);
  EXPECT_TRUE(b->Timer1->isActive());
  // The default interval of 10 steps at 50 ms each.
  EXPECT_EQ(b->Timer1->interval(), 500);
  std::vector<int> positions;
  std::vector<QRgb> colours;
  for (int i = 0; i < 4; ++i) {
    b->Timer1Timer();
    positions.push_back(b->Position());
    colours.push_back(Shown(b));
  }
  // From position 0 the ticks go to 1, skip the empty 2 and 3 to reach 4, then wrap round to 0 and
  // start again. The colours prove that the picture changes along with the number.
  EXPECT_EQ(positions, (std::vector<int>{1, 4, 0, 1}));
  EXPECT_EQ(colours, (std::vector<QRgb>{Grey(20), Grey(30), Grey(10), Grey(20)}));
  EXPECT_TRUE(b->RadioButtons->button(1)->isChecked());
  b->CheckBox2->setChecked(false);
  EXPECT_FALSE(b->Timer1->isActive());
}

TEST_F(BlinkWindowTest, AnImageClosedWhileBlinkingLeavesTheListAndItsPosition) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  b->CheckBox2->setChecked(true);
  // Moves to the image that is about to be closed, so that the close hits the picture on show.
  b->Timer1Timer(); // on position 2
  ASSERT_EQ(b->Position(), 1);
  SlotWindow(2)->close();
  QCoreApplication::processEvents();
  EXPECT_EQ(b->ComboBox1->count(), 2);
  // Closing must clear the slot number, the picture and the snapshot together. A snapshot left
  // behind would keep blinking an image that no longer exists.
  EXPECT_EQ(BlinkSlots[1], -1);
  EXPECT_FALSE(b->Image1->isVisible());
  EXPECT_TRUE(BlinkSnapshot[1].Empty());
  // The cycle has to find its way out of a position that has just become empty.
  b->Timer1Timer();
  EXPECT_EQ(b->Position(), 0);
  EXPECT_EQ(Shown(b), Grey(10));
  b->Timer1Timer(); // nothing follows: the first again
  EXPECT_EQ(b->Position(), 0);
  // A new image window is listed at once.
  OpenFlat(4, 40);
  EXPECT_EQ(b->ComboBox1->count(), 3);
  // The new image is put before the blank entry, so it takes index 1 and the blank moves to 2.
  EXPECT_EQ(b->ComboBox1->itemText(1), QStringLiteral("bild 4.fit"));
}

TEST_F(BlinkWindowTest, BrightnessArrowsRoundTripAndClippedValuesStay) {
  OpenFlat(1, 250);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  // Ten steps up from 250 reach 255 after five and stay there, while the label goes on counting to
  // +10.
  for (int i = 0; i < 10; ++i)
    b->UpDown4->UpButton()->click();
  EXPECT_EQ(b->Label6->text(), QStringLiteral("+10"));
  EXPECT_EQ(Shown(b), Grey(255));
  for (int i = 0; i < 10; ++i)
    b->UpDown4->DownButton()->click();
  EXPECT_EQ(b->Label6->text(), QStringLiteral("+0"));
  // The steps work on the snapshot already clipped, not on the original: 255 less 10 gives 245,
  // although the label is back at +0. The value 250 returns only when the snapshot is renewed.
  EXPECT_EQ(Shown(b), Grey(245));
  b->UpDown4->DownButton()->click();
  EXPECT_EQ(b->Label6->text(), QStringLiteral("-1"));
  // Each position keeps its own brightness.
  b->RadioButtons->button(1)->click();
  EXPECT_EQ(b->Label6->text(), QStringLiteral("+0"));
  EXPECT_EQ(Shown(b), Grey(20));
}

TEST_F(BlinkWindowTest, LeftDragsMoveAllPicturesRightDragsTheCurrentOne) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  Press(b->Image1, {20, 20});
  Release(b->Image1, {30, 15});
  // The move is release minus press: (30 - 20, 15 - 20) = (10, -5). The left button adds it to the
  // offset of every position, including those without an image.
  EXPECT_EQ(b->Image1->pos(), QPoint(10, -5));
  for (const TBlinkPoint &o : b->State().BlinkOffset)
    EXPECT_EQ(o, (TBlinkPoint{10, -5}));
  b->RadioButtons->button(1)->click();
  EXPECT_EQ(b->Image1->pos(), QPoint(10, -5));
  Press(b->Image1, {5, 5}, Qt::RightButton);
  Release(b->Image1, {8, 9}, Qt::RightButton);
  // The right button adds (3, 4) to position 1 alone, giving (13, -1). Position 0 must still be at
  // (10, -5) afterwards.
  EXPECT_EQ(b->Image1->pos(), QPoint(13, -1));
  b->RadioButtons->button(0)->click();
  EXPECT_EQ(b->Image1->pos(), QPoint(10, -5));
}

TEST_F(BlinkWindowTest, ArrowPadStepsTheCurrentPictureAndRepeatsWhileHeld) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->Image2->isVisible());
  Press(b->Image2, {32, 6}); // the up arrow
  // The first step comes with the press itself, not with the timer. The first repeat waits 750 ms,
  // and later ones follow every 200 ms.
  EXPECT_EQ(b->Image1->pos(), QPoint(0, -1));
  EXPECT_TRUE(b->Timer2->isActive());
  EXPECT_EQ(b->Timer2->interval(), 750);
  b->Timer2Timer();
  EXPECT_EQ(b->Image1->pos(), QPoint(0, -2));
  EXPECT_EQ(b->Timer2->interval(), 200);
  Release(b->Image2, {32, 6});
  EXPECT_FALSE(b->Timer2->isActive());
  Click(b->Image2, {58, 32}); // right
  Click(b->Image2, {32, 32}); // the empty centre: nothing
  EXPECT_EQ(b->Image1->pos(), QPoint(1, -2));
  EXPECT_EQ(b->State().BlinkOffset[1], TBlinkPoint{});
  // The pad shows only while the cursor is on its strip.
  Move(b->Panel2, {100, 100}, Qt::NoButton);
  EXPECT_FALSE(b->Image2->isVisible());
  Move(b->Panel2, {30, 30}, Qt::NoButton);
  EXPECT_TRUE(b->Image2->isVisible());
  Move(b->Panel1, {30, 10}, Qt::NoButton);
  EXPECT_FALSE(b->Image2->isVisible());
  // The picture now stands at (1, -2) in the view, so its own coordinates have to be converted
  // before they are tested against the strip.
  Move(b->Image1, {10, 10}, Qt::NoButton); // (11, 8) in the view
  EXPECT_TRUE(b->Image2->isVisible());
  QEvent leave(QEvent::Leave); // out of the window without a move over the panel
  QCoreApplication::sendEvent(b->Panel2, &leave);
  EXPECT_FALSE(b->Image2->isVisible());
  // A held pad stops once the cursor has left it.
  Move(b->Panel2, {30, 30}, Qt::NoButton);
  Press(b->Image2, {32, 6});
  Move(b->Panel2, {100, 100}, Qt::NoButton);
  // With the pad hidden, the next tick ends the repeat by itself, without a release having
  // arrived.
  b->Timer2Timer();
  EXPECT_FALSE(b->Timer2->isActive());
}

TEST_F(BlinkWindowTest, TheWheelZoomsTheImageUnderTheMouseAndRenewsItsSnapshots) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  // Gives the snapshot a brightness of +1, so that the later +0 shows it was really made anew.
  b->UpDown4->UpButton()->click();
  // The wheel zooms the image named by this global, so it is set by hand in place of a real mouse
  // move.
  HoverSlot = 1;
  QWheelEvent up(QPointF(50, 50), QPointF(b->Panel2->mapToGlobal(QPoint(50, 50))), QPoint(), QPoint(0, 120),
                 Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(b->Panel2, &up);
  EXPECT_EQ(DisplaySettings[1].Zoom, 140);
  // One notch up goes from 100 to 140 percent: 60 x 40 becomes 84 x 56.
  EXPECT_EQ(b->Image1->size(), QSize(84, 56));
  EXPECT_EQ(b->Label6->text(), QStringLiteral("+0"));
  EXPECT_EQ(Shown(b), Grey(10));
  // A combo box would normally step to its next entry on this notch. The form has to catch the
  // wheel first and zoom instead.
  QWheelEvent down(QPointF(5, 5), QPointF(b->ComboBox1->mapToGlobal(QPoint(5, 5))), QPoint(), QPoint(0, -120),
                   Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
  QCoreApplication::sendEvent(b->ComboBox1, &down);
  EXPECT_EQ(DisplaySettings[1].Zoom, 100);
  EXPECT_EQ(b->ComboBox1->currentIndex(), 0); // the list did not take the wheel
  EXPECT_EQ(b->Image1->size(), QSize(60, 40));
}

TEST_F(BlinkWindowTest, NewDisplayLevelsRenewTheSnapshotAndResetItsBrightness) {
  OpenFlat(1, 100);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  b->UpDown4->UpButton()->click();
  ASSERT_EQ(b->Label6->text(), QStringLiteral("+1"));
  for (auto &blk : DisplaySettings[1].Channels)
    blk.White = 200.0f;
  RefreshDependentViews(1);
  EXPECT_EQ(b->Label6->text(), QStringLiteral("+0"));
  // With white at 200, the value 100 lies halfway: 100 / 200 * 255 = 127.5, rounded to 128.
  EXPECT_EQ(Shown(b), Grey(128));
  // Hidden, the window no longer follows.
  b->hide();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(ToolForm(25), nullptr);
  // A refresh after the form is gone must not fill the snapshots again.
  RefreshDependentViews(1);
  for (const Raster &r : BlinkSnapshot)
    EXPECT_TRUE(r.Empty());
}

TEST_F(BlinkWindowTest, IntervalArrowsAndTheStoredIntervalOfTheNextOpening) {
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  // Nine steps lead from 10 down to the lowest value 1, which is 0.05 seconds, and the other three
  // have no effect. Likewise 39 of the 45 steps up reach the limit of 40.
  for (int i = 0; i < 12; ++i)
    b->UpDown3->DownButton()->click();
  EXPECT_EQ(b->Label4->text(), QStringLiteral("0.05 sek"));
  EXPECT_EQ(b->Timer1->interval(), 50);
  for (int i = 0; i < 45; ++i)
    b->UpDown3->UpButton()->click();
  EXPECT_EQ(b->Label4->text(), QStringLiteral("2.00 sek"));
  EXPECT_EQ(b->Timer1->interval(), 2000);
  b->CheckBox2->setChecked(true);
  b->Button2->click(); // "Exit"
  // The form is still alive here because its deletion is only queued, so these checks must stay
  // ahead of the delivery of the deferred deletes.
  EXPECT_FALSE(b->Timer1->isActive());
  EXPECT_FALSE(b->CheckBox2->isChecked());
  EXPECT_EQ(BlinkTime, 40);
  for (const Raster &r : BlinkSnapshot)
    EXPECT_TRUE(r.Empty());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(ToolForm(25), nullptr);
  TForm25 *again = StartBlink(1);
  ASSERT_NE(again, nullptr);
  // A new form takes its interval from BlinkTime, not from the default.
  EXPECT_EQ(again->Label4->text(), QStringLiteral("2.00 sek"));
  EXPECT_EQ(again->Timer1->interval(), 2000);
}

TEST_F(BlinkWindowTest, TextsComeFromTheLanguageFileAtTheFirstShowing) {
  const std::string lang = folder.File("QNlang_Test.txt");
  {
    // Binary mode keeps the line ends exactly as written, and the inner scope closes the file
    // before it is loaded. The sections before the blink section are written as bare headings.
    std::ofstream out(lang, std::ios::binary);
    out << "[0_V\r\n[1]4.4\r\n";
    for (int section = 1; section < 27; ++section)
      out << "[" << section << "_s\r\n";
    out << "[27_Blinken\r\n[1]Click a number\r\n[2]In the picture: drag\r\n[3]Brightness:\r\n[4]s\r\n"
           "[5]Blink\r\n[6]Image &number\r\n[7]Close\r\n[8]Move by pixels\r\n";
  }
  // Must come before StartBlink, since the form takes its texts when it is first shown.
  ASSERT_TRUE(LoadLanguageFile(lang));
  OpenFlat(1, 10);
  OpenFlat(2, 20);
  TForm25 *b = StartBlink(1);
  ASSERT_NE(b, nullptr);
  // The section holds no text for the title, so the built-in one stays.
  EXPECT_EQ(b->windowTitle(), QStringLiteral("Bilder blinken"));
  EXPECT_EQ(b->Label5->text(), QStringLiteral("Brightness:"));
  EXPECT_EQ(b->CheckBox2->text(), QStringLiteral("Blink"));
  // A group box would show the ampersand as a shortcut mark, so it is taken out of the title.
  EXPECT_EQ(b->RadioGroup1->title(), QStringLiteral("Image number"));
  EXPECT_EQ(b->RadioGroup1->toolTip(), QStringLiteral("Click a number"));
  EXPECT_EQ(b->Button2->text(), QStringLiteral("Close"));
  EXPECT_EQ(b->StatusText->text(), QStringLiteral("In the picture: drag"));
  EXPECT_EQ(b->StatusBar1->toolTip(), QStringLiteral("In the picture: drag"));
  EXPECT_EQ(b->Image2->toolTip(), QStringLiteral("Move by pixels"));
  EXPECT_EQ(b->Label4->text(), QStringLiteral("0.50 s"));
  // The loaded texts are global, and other tests expect the German ones.
  UnloadLanguageFile();
}

} // namespace
