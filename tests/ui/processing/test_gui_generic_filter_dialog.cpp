// The generic filter dialog, offscreen: the panels of every row, knob and track input,
// the restarted preview delay, minimising the main window, and closing the work window
// while a computation runs.
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/program_folder.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/GenericFilterDialog.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quenlith;
using quenlith::testing_support::ProgramFolder;

namespace {

class FilterDialogTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  // The pointer turns null if the form is destroyed elsewhere, so the delete in TearDown cannot
  // free it twice.
  QPointer<TMainForm> form;
  TForm1 *dialog = nullptr;
  int previews = 0;
  int computes = 0;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    // Answers message boxes with Ok at once, so that none waits for a user who is not there.
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    form = new TMainForm;
    form->resize(1200, 800);
    form->show();
    CreateStartupForms(form.data());
    dialog = ToolFormAs<TForm1>(1);
    ASSERT_NE(dialog, nullptr);
    // The first lambda is the preview body, the second the full computation. Both capture the
    // fixture, so ClearFilterBodies must run in TearDown before the fixture object goes away.
    for (int n = 1; n <= FilterFunctionCount; ++n)
      RegisterFilterBody(n, {[this](TFilterContext &) { ++previews; }, [this](TFilterContext &) { ++computes; }});
    FIT &img = SlotImage[1];
    img = FIT{};
    img.Width = 40;
    img.Height = 30;
    img.PlaneCount = 3;
    img.IsColor = true;
    // 1200 is 40 x 30 pixels; planes count from 1 and hold the constants 100, 200 and 300.
    for (int p = 1; p <= 3; ++p)
      img.Planes[static_cast<size_t>(p)].assign(1200, 100.0f * p);
    SlotUsed[1] = true;
    form->CreateMDIChild(1);
    // Fixes the active window to slot 1, so the source does not depend on window focus in an
    // offscreen run.
    Hooks().activeWindowSlot = [] { return 1; };
  }
  void TearDown() override {
    // Cancels only when the button is enabled and no computation is under way; otherwise the flags
    // below are simply put back by hand.
    if (dialog && dialog->isVisible() && FilterRun().Buttons.CancelEnabled && OperationFinished)
      dialog->Button2()->click();
    OperationFinished = true;
    OperationRunning = false;
    AbortRequested = StopRequested = false;
    FilterDialogHiddenByMinimise = false;
    delete form.data();
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    ResetShellHooks();
    ResetAllSlots();
  }
  // The ampersand marks an accelerator and must not reach the title: row 5 is started as "Test &5"
  // and shows "Test 5". A failing ASSERT here leaves only this helper, and the calling test goes
  // on.
  void Start(int n) {
    ASSERT_TRUE(FilterRun().StartFilterFunction(n, "Test &" + std::to_string(n)));
    ASSERT_TRUE(dialog->isVisible());
  }
  // Delivers the event synchronously. The point is local to the widget at its current place, so
  // during a drag it is measured from the knob after its last move. A move carries no changed
  // button, only the held ones in buttons.
  static void SendMouse(QWidget *w, QEvent::Type type, QPoint local, Qt::MouseButtons buttons) {
    QMouseEvent e(type, QPointF(local), QPointF(w->mapToGlobal(local)),
                  type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &e);
  }
  // k counts sliders from 1, while the table's array starts at 0.
  float Position(int n, int k) const {
    return FunktionDefTable[static_cast<size_t>(n)].Trackbars[static_cast<size_t>(k - 1)].Position;
  }
};

TEST_F(FilterDialogTest, EveryRowShowsItsPanelsAndTexts) {
  for (int n = 1; n <= FilterFunctionCount; ++n) {
    SCOPED_TRACE(n);
    Start(n);
    const TFunktionDef &def = FunktionDefTable[static_cast<size_t>(n)];
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Test %1").arg(n));
    for (int k = 1; k <= 3; ++k) {
      const FTrackbar &t = def.Trackbars[static_cast<size_t>(k - 1)];
      TFilterSliderPanel *p = dialog->SliderPanel(k);
      // The first slider shows even without a caption; the second and third appear only when the
      // table names them.
      EXPECT_EQ(p->isVisible(), k == 1 || !t.Caption.empty()) << "slider " << k;
      if (!p->isVisible())
        continue;
      EXPECT_EQ(p->Caption()->text().toStdString(), t.Caption);
      EXPECT_EQ(p->ValueLabel()->text().toStdString(), GetTrackbarValueText(n, k));
      // The knob travels 160 pixels for positions 0 to 1. At 0.5 its left edge is 80 + 69 - 4 =
      // 145, and the ends are 65 and 225.
      EXPECT_EQ(p->Knob()->x(), qRound(160 * t.Position) + 69 - 4);
      EXPECT_EQ(p->Track()->width(), 164);
      EXPECT_EQ(p->Knob()->width(), 14);
    }
    EXPECT_EQ(dialog->Panel6()->isVisible(), !def.CheckBoxes[0].Caption.empty());
    EXPECT_EQ(dialog->CheckBox(2)->isVisible(), !def.CheckBoxes[1].Caption.empty());
    EXPECT_EQ(dialog->RadioGroup1()->isVisible(), n == 9);
    EXPECT_EQ(dialog->Panel4()->isVisible(), n == 18);
    EXPECT_EQ(dialog->Panel8()->isVisible(), n == 15);
    EXPECT_EQ(dialog->Button3()->isVisible(), def.Manual);
    // A manual function has no result yet when it opens, so it cannot be accepted until Button3
    // has computed. A live one can be accepted at once.
    EXPECT_EQ(dialog->Button1()->isEnabled(), !def.Manual);
    if (def.Manual) {
      EXPECT_EQ(dialog->Button3()->text(), QStringLiteral("Berechnen"));
    }
    EXPECT_TRUE(OperationRunning) << "busy lock held";
    // Remembered before the click, because cancelling ends the run and the slot number is needed
    // afterwards to see that it was freed.
    const int work = FilterRun().WorkSlot;
    dialog->Button2()->click();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(IsUsedSlot(work));
  }
}

TEST_F(FilterDialogTest, MinimumLabelsAndCheckTexts) {
  struct Case {
    int n;
    const char *min1, *max1;
  } const cases[] = {{3, "0.5", "10"}, {8, "0.2", "5"}, {17, "0.3", "4"}, {2, "-10", "10"}, {14, "5", "69"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.n);
    Start(c.n);
    EXPECT_EQ(dialog->SliderPanel(1)->MinimumLabel()->text(), QString::fromLatin1(c.min1));
    EXPECT_EQ(dialog->SliderPanel(1)->MaximumLabel()->text(), QString::fromLatin1(c.max1));
    dialog->Button2()->click();
  }
  Start(9);
  EXPECT_TRUE(dialog->CheckBox(1)->isChecked()) << "Schwarzschwelle starts checked";
  EXPECT_EQ(dialog->CheckBox(2)->text(), QStringLiteral("Umgebungsschwelle"));
  // The click unticks the box in the dialog only; the table entry is checked after the hide, and
  // even a cancel writes it back.
  dialog->CheckBox(1)->click();
  dialog->Button2()->click();
  EXPECT_FALSE(FunktionDefTable[9].CheckBoxes[0].Checked) << "written back when the dialog hides";
}

TEST_F(FilterDialogTest, KnobDragStopsAtTheEndsAndTrackClickMovesOnePixel) {
  Start(13);
  TFilterSliderPanel *panel = dialog->SliderPanel(1);
  QWidget *knob = panel->Knob();
  // Grabs the 14 pixel wide knob at its middle. Later moves are relative to this grab point, so an
  // x of 7 means no movement.
  SendMouse(knob, QEvent::MouseButtonPress, {7, 7}, Qt::LeftButton);
  SendMouse(knob, QEvent::MouseMove, {7 + 500, 7}, Qt::LeftButton);
  EXPECT_EQ(Position(13, 1), 1.0f);
  EXPECT_EQ(knob->x(), 69 + 160 - 4);
  // Far beyond the left end the position is held at 0, which gives the next move a known start: 3
  // pixels to the right make 3/160.
  SendMouse(knob, QEvent::MouseMove, {7 - 1000, 7}, Qt::LeftButton);
  EXPECT_EQ(Position(13, 1), 0.0f);
  SendMouse(knob, QEvent::MouseMove, {7 + 3, 7}, Qt::LeftButton);
  EXPECT_EQ(Position(13, 1), 3.0f / 160);
  SendMouse(knob, QEvent::MouseButtonRelease, {7, 7}, Qt::NoButton);
  SendMouse(knob, QEvent::MouseMove, {100, 7}, Qt::NoButton);
  EXPECT_EQ(Position(13, 1), 3.0f / 160) << "no drag after the release";
  EXPECT_EQ(panel->ValueLabel()->text().toStdString(), GetTrackbarValueText(13, 1));

  // Track clicks: one pixel towards the click, never past the end.
  QWidget *track = panel->Track();
  // The click lies right of the knob at pixel 3, so it advances by one to 4/160 and does not jump
  // to the clicked place.
  QTest::mouseClick(track, Qt::LeftButton, Qt::NoModifier, QPoint(160, 7));
  EXPECT_EQ(Position(13, 1), 4.0f / 160);
  SendMouse(knob, QEvent::MouseButtonPress, {7, 7}, Qt::LeftButton);
  // From pixel 4 a drag of 46 reaches pixel 50; the two clicks at the left edge then step back to
  // 48.
  SendMouse(knob, QEvent::MouseMove, {7 + 46, 7}, Qt::LeftButton);
  SendMouse(knob, QEvent::MouseButtonRelease, {7, 7}, Qt::NoButton);
  EXPECT_EQ(Position(13, 1), 50.0f / 160);
  QTest::mouseClick(track, Qt::LeftButton, Qt::NoModifier, QPoint(0, 7));
  QTest::mouseClick(track, Qt::LeftButton, Qt::NoModifier, QPoint(0, 7));
  EXPECT_EQ(Position(13, 1), 48.0f / 160);
  SendMouse(knob, QEvent::MouseButtonPress, {7, 7}, Qt::LeftButton);
  SendMouse(knob, QEvent::MouseMove, {7 + 500, 7}, Qt::LeftButton);
  SendMouse(knob, QEvent::MouseButtonRelease, {7, 7}, Qt::NoButton);
  // The track is 164 pixels wide, so 163 is its last pixel. With the knob already at the end, the
  // click must leave the position at 1.
  QTest::mouseClick(track, Qt::LeftButton, Qt::NoModifier, QPoint(163, 7));
  EXPECT_EQ(Position(13, 1), 1.0f);
  EXPECT_EQ(knob->x(), 69 + 160 - 4);
}

TEST_F(FilterDialogTest, ChangeRestartsThe200msDelayOfALiveFunction) {
  Start(13);
  const int shown = previews;
  EXPECT_EQ(shown, 1) << "a live function previews at once";
  QTimer *timer = dialog->Timer1();
  EXPECT_EQ(timer->interval(), 200);
  QTest::mouseClick(dialog->SliderPanel(1)->Track(), Qt::LeftButton, Qt::NoModifier, QPoint(160, 7));
  EXPECT_TRUE(timer->isActive());
  // The first change would fire at 200 ms. The second comes at about 120 ms and moves the due time
  // to about 320 ms, so nothing has run at 240 ms, and the last wait, up to about 440 ms, sees
  // exactly one preview for both changes.
  QTest::qWait(120);
  EXPECT_EQ(previews, shown);
  QTest::mouseClick(dialog->SliderPanel(2)->Track(), Qt::LeftButton, Qt::NoModifier, QPoint(160, 7));
  // Without a restart only about 80 ms would remain here; the limit of 150 leaves room for a slow
  // machine.
  EXPECT_GT(timer->remainingTime(), 150);
  QTest::qWait(120);
  EXPECT_EQ(previews, shown) << "the second change restarted the delay";
  QTest::qWait(200);
  EXPECT_EQ(previews, shown + 1);
  EXPECT_FALSE(timer->isActive());
}

TEST_F(FilterDialogTest, MinimiseAndRestoreKeepTheDialogState) {
  Start(3);
  dialog->Button3()->click();
  EXPECT_EQ(computes, 1);
  EXPECT_TRUE(FilterRun().Computed);
  const int work = FilterRun().WorkSlot;
  // Minimising only hides the dialog. Unlike a cancel, it must keep the work slot, the computed
  // result and the busy lock, so that restoring can continue the same run.
  form->setWindowState(Qt::WindowMinimized);
  QApplication::processEvents();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(FilterDialogHiddenByMinimise);
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_TRUE(OperationRunning);
  form->setWindowState(Qt::WindowNoState);
  QApplication::processEvents();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(FilterDialogHiddenByMinimise);
  EXPECT_TRUE(FilterRun().Computed) << "no re-initialisation";
  EXPECT_EQ(FilterRun().WorkSlot, work);
  EXPECT_TRUE(dialog->Button1()->isEnabled());
  // Accepting closes the dialog and releases the lock but keeps the work slot as the new image,
  // where cancelling would free it.
  dialog->Button1()->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_TRUE(IsUsedSlot(work));
  EXPECT_FALSE(OperationRunning);
}

TEST_F(FilterDialogTest, ClosingTheWorkWindowWhileComputing) {
  bool stopped = false;
  // Replaces the counting body of row 3. The zero timer is queued inside the computation and fires
  // only when the loop below pumps events, so the window closes in the middle of the work. The
  // window is looked up when the timer fires and may be gone by then.
  RegisterFilterBody(3, {nullptr, [&](TFilterContext &ctx) {
                           QTimer::singleShot(0, [work = ctx.WorkSlot] {
                             if (TMDIChild *w = SlotWindow(work))
                               w->close();
                           });
                           // The loop ends as soon as the run is no longer current; the bound of
                           // 200 rounds lets the test fail instead of hanging.
                           for (int i = 0; i < 200 && ctx.StillCurrent(); ++i) {
                             ProcessPendingEvents();
                             QTest::qWait(1);
                           }
                           stopped = !ctx.StillCurrent();
                         }});
  Start(3);
  const int work = FilterRun().WorkSlot;
  // The click returns only after the body has returned, so the flags can be checked directly.
  dialog->Button3()->click();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(OperationFinished);
  EXPECT_FALSE(FilterRun().Computed);
  // The stopped run leaves the dialog open without a result, and cancelling must still work to
  // close it.
  EXPECT_TRUE(dialog->Button2()->isEnabled());
  dialog->Button2()->click();
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_FALSE(IsUsedSlot(work));
}

} // namespace
