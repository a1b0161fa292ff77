// The batch status window (10) and the star-check window (9) offscreen: shown from the
// engine's records, their buttons driven with the mouse and the keyboard, the file line
// cut to 185 pixels, the placement, the wheel zoom and freeing on close.
#include "batch/BatchControl.h"
#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/StopFlags.h"
#include "display/ZoomLayout.h"
#include "support/main_window_fixture.h"
#include "batch/ShiftLists.h"
#include "ui/common/DialogSupport.h"
#include "ui/stacking/BatchStatusWindow.h"
#include "ui/stacking/QualityWindow.h"
#include "ui/stacking/StarCheckWindow.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QScreen>
#include <QWheelEvent>

#include <algorithm>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

class BatchWindowsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    ResetBatchControl();
    ResetBatchList();
    InstallBatchStatusWindows();
    BatchRunning = false;
    BatchStop = false;
    AbortRequested = false;
    StopRequested = false;
    BatchTimerHooks().isEnabled = [this] { return timerOn; };
    BatchTimerHooks().setEnabled = [this](bool on) { timerOn = on; };
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      return DialogAnswer::Yes;
    };
  }
  void TearDown() override {
    for (int n : {9, 10, 37})
      if (QWidget *w = ToolForm(n))
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ResetBatchWindowHooks();
    ResetShiftListHooks();
    ResetBatchControl();
    BatchRunning = false;
    BatchStop = false;
    AbortRequested = false;
    StopRequested = false;
    MainWindowFixture::TearDown();
  }

  TForm10 *ShowRunningStatus() {
    BatchRunning = true;
    BatchStepCount = 3;
    BatchStatus.Visible = true;
    BatchStatus.RunActive = true;
    BatchStatus.PauseEnabled = true;
    BatchStatus.StatusLine = "Blur";
    timerOn = true;
    UpdateBatchStatusWindow();
    return ToolFormAs<TForm10>(10);
  }

  bool timerOn = false;
  std::vector<std::string> questions;
};

TEST_F(BatchWindowsTest, StatusWindowShowsTheRunAndItsButtonsAct) {
  EXPECT_EQ(ToolForm(10), nullptr); // nothing is made while nothing is shown
  UpdateBatchStatusWindow();
  EXPECT_EQ(ToolForm(10), nullptr);
  TForm10 *w = ShowRunningStatus();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->parentWidget(), nullptr);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowStaysOnTopHint);
  // 139 high and at least 233 wide: wider when the title needs it.
  EXPECT_EQ(w->height(), 139);
  EXPECT_EQ(w->width(), std::max(233, TitleBarWidth(w)));
  EXPECT_EQ(w->Label2->text(), QStringLiteral("Blur"));
  EXPECT_EQ(w->Button1->text(), QStringLiteral("&Abbruch"));
  EXPECT_EQ(w->Button3->text(), QStringLiteral("&Pause"));
  EXPECT_TRUE(w->Button3->isEnabled());
  EXPECT_FALSE(w->Button2->isVisible());

  QTest::mouseClick(w->Button3, Qt::LeftButton);
  EXPECT_EQ(w->Button3->text(), QStringLiteral("&Weiter"));
  EXPECT_FALSE(timerOn);

  // "&Abbruch" while paused: acts on the press, enables the timer once, the window stays.
  QTest::mousePress(w->Button1, Qt::LeftButton);
  EXPECT_TRUE(BatchStop);
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(StopRequested);
  EXPECT_EQ(BatchCurrentStep, 4);
  EXPECT_TRUE(timerOn);
  timerOn = false;
  QTest::mouseRelease(w->Button1, Qt::LeftButton);
  EXPECT_FALSE(timerOn); // the click of that press does not repeat it
  EXPECT_TRUE(w->isVisible());
  QTest::mouseClick(w->Button1, Qt::LeftButton); // a second press hides it
  EXPECT_FALSE(w->isVisible());
}

TEST_F(BatchWindowsTest, CheckButtonEscapeAndOk) {
  TForm10 *w = ShowRunningStatus();
  ASSERT_NE(w, nullptr);
  CheckThisFile = false;
  BatchStatus.CheckButtonVisible = true;
  UpdateBatchStatusWindow();
  ASSERT_TRUE(w->Button2->isVisible());
  QTest::keyClick(w->Button2, Qt::Key_Escape);
  EXPECT_TRUE(AbortRequested);
  EXPECT_FALSE(BatchStop);
  QTest::mouseClick(w->Button2, Qt::LeftButton);
  EXPECT_TRUE(CheckThisFile);
  EXPECT_FALSE(w->Button2->isVisible());

  // The end of the run: "&Ok" hides the status and the star-check window.
  BatchRunning = false;
  BatchStatus.RunActive = false;
  BatchStatus.PauseEnabled = false;
  UpdateBatchStatusWindow();
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  ASSERT_NE(ToolFormAs<TForm9>(9), nullptr);
  EXPECT_EQ(w->Button1->text(), QStringLiteral("&Ok"));
  EXPECT_FALSE(w->Button3->isEnabled());
  QTest::mouseClick(w->Button1, Qt::LeftButton);
  EXPECT_FALSE(w->isVisible());
  EXPECT_FALSE(ToolFormAs<TForm9>(9)->isVisible());
  EXPECT_TRUE(BatchStop);
}

TEST_F(BatchWindowsTest, LongFileNameIsCutTo185Pixels) {
  TForm10 *w = ShowRunningStatus();
  ASSERT_NE(w, nullptr);
  const QString name = QStringLiteral("/home/beobachter/Aufnahmen/2026-12-14 Nacht [Ä]/M31 Andromeda/"
                                      "Serie 3/m31_lum_0042.fit");
  SetBatchStatus(name.toStdString());
  const QString shown = w->Label1->text();
  ASSERT_TRUE(shown.startsWith(QStringLiteral("...")));
  const QString rest = shown.mid(3);
  EXPECT_TRUE(name.endsWith(rest));
  const QFontMetrics metrics(w->Label1->font());
  EXPECT_LE(metrics.horizontalAdvance(rest), StatusFileLineWidth);
  EXPECT_GT(metrics.horizontalAdvance(name.right(rest.size() + 1)), StatusFileLineWidth);
  // A short name stands whole; the engine's own texts are not cut.
  SetBatchStatus("/a/b.fit");
  EXPECT_EQ(w->Label1->text(), QStringLiteral("/a/b.fit"));
  BatchStatus.FileLine = name.toStdString();
  BatchStatus.FileLineFitted = false;
  UpdateBatchStatusWindow();
  EXPECT_EQ(w->Label1->text(), name);
}

TEST_F(BatchWindowsTest, StarCheckBesideTheStatusWindowAndItsAnswers) {
  TForm10 *status = ShowRunningStatus();
  ASSERT_NE(status, nullptr);
  StarCheck.Visible = true;
  StarCheck.Prompt = "Bitte die Markierungen setzen und mit Ok bestätigen.";
  StarCheck.NoMoreChecksVisible = true;
  UpdateStarCheckWindow();
  TForm9 *w = ToolFormAs<TForm9>(9);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->isVisible());
  EXPECT_EQ(w->parentWidget(), nullptr);
  EXPECT_EQ(w->height(), 125);
  EXPECT_EQ(w->width(), std::max(233, TitleBarWidth(w)));
  EXPECT_EQ(w->Label1->text(), QString::fromStdString(StarCheck.Prompt));
  // Placed below the status window by a frame height that did not count the title bar yet,
  // it covered "&Pause" and "&Abbruch": it stands beside it now, at the same top.
  const QRect s = status->frameGeometry();
  EXPECT_FALSE(w->frameGeometry().intersects(s));
  EXPECT_EQ(w->frameGeometry().top(), s.top());

  QTest::mouseClick(w->CheckBox1, Qt::LeftButton);
  EXPECT_TRUE(StarCheck.NoMoreChecks);
  EXPECT_FALSE(CheckThisFile);
  QTest::mouseClick(w->Button1, Qt::LeftButton);
  EXPECT_TRUE(CheckContinue);
  EXPECT_FALSE(w->isVisible());
  EXPECT_EQ(questions.size(), 2u); // reports? strictly?
  EXPECT_TRUE(QualityCheckActive);
  EXPECT_EQ(QualityK, 1.9);

  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  EXPECT_TRUE(w->CheckBox1->isChecked());
  QTest::keyClick(w->CheckBox1, Qt::Key_Escape);
  EXPECT_TRUE(AbortRequested);
  QTest::mouseClick(w->Button3, Qt::LeftButton);
  EXPECT_TRUE(SkipFile);
  EXPECT_FALSE(w->isVisible());
  StarCheck.Visible = true;
  StarCheck.SkipVisible = false;
  UpdateStarCheckWindow();
  EXPECT_FALSE(w->Button3->isVisible());
  QTest::mouseClick(w->Button2, Qt::LeftButton);
  EXPECT_TRUE(BatchStop);
  EXPECT_FALSE(w->isVisible());
}

TEST_F(BatchWindowsTest, WheelOverTheStarCheckZoomsTheImageUnderTheMouse) {
  Open(1, "/tmp/stern.fit");
  HoverSlot = 1;
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  TForm9 *w = ToolFormAs<TForm9>(9);
  ASSERT_NE(w, nullptr);
  const int before = DisplaySettings[1].Zoom;
  const QPointF at(w->Panel1->geometry().center());
  QWheelEvent down(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                   false);
  QCoreApplication::sendEvent(w, &down);
  EXPECT_LT(DisplaySettings[1].Zoom, before);
  const int zoomedOut = DisplaySettings[1].Zoom;
  QWheelEvent up(at, w->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                 false);
  QCoreApplication::sendEvent(w, &up);
  EXPECT_GT(DisplaySettings[1].Zoom, zoomedOut);
}

TEST_F(BatchWindowsTest, ClosedWindowsFreeThemselves) {
  ShowRunningStatus();
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  ASSERT_TRUE(FormCreated[9] && FormCreated[10]);
  ToolForm(9)->close();
  ToolForm(10)->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(FormCreated[9]);
  EXPECT_FALSE(FormCreated[10]);
  EXPECT_TRUE(FormFirstShow[9]);
  // Shown again, a new window takes the record.
  BatchStatus.CountLine = "3 Bilder bearbeitet";
  UpdateBatchStatusWindow();
  ASSERT_NE(ToolFormAs<TForm10>(10), nullptr);
  EXPECT_EQ(ToolFormAs<TForm10>(10)->Label3->text(), QStringLiteral("3 Bilder bearbeitet"));
}

} // namespace

// The three windows of a run (status, star check and the quality list "VListe") stand side
// by side on the main window's screen: wholly on it, none over another, each as wide as its
// title needs. Whichever opens first takes the top right corner.
TEST_F(BatchWindowsTest, BatchWindowsStandSideBySideOnTheScreenAndShowTheirTitles) {
  InstallQualityWindow();
  for (const bool listFirst : {true, false}) {
    SCOPED_TRACE(listFirst ? "the quality list first" : "the run first");
    ImageQuality = {1.0f, 0.5f, 0.25f, 0.75f};
    if (listFirst)
      ShiftListHooks().showQualityWindow(4);
    TForm10 *status = ShowRunningStatus();
    ASSERT_NE(status, nullptr);
    StarCheck.Visible = true;
    StarCheck.Prompt = "Bitte die Markierungen setzen und mit Ok bestätigen.";
    UpdateStarCheckWindow();
    if (!listFirst)
      ShiftListHooks().showQualityWindow(4);
    QCoreApplication::processEvents();
    const std::vector<QWidget *> windows{status, ToolForm(9), ToolForm(37)};
    const QRect free = form->screen()->availableGeometry();
    for (QWidget *w : windows) {
      ASSERT_NE(w, nullptr);
      SCOPED_TRACE(w->windowTitle().toStdString());
      EXPECT_TRUE(w->isVisible());
      EXPECT_TRUE(free.contains(w->frameGeometry()));
      EXPECT_GE(w->width(), TitleBarWidth(w));
      for (QWidget *o : windows) {
        if (o != w) {
          EXPECT_FALSE(w->frameGeometry().intersects(o->frameGeometry())) << o->windowTitle().toStdString();
        }
      }
    }
    // The status window's buttons are not under the star check.
    for (QPushButton *b : {status->Button3, status->Button1})
      EXPECT_FALSE(ToolForm(9)->frameGeometry().intersects(QRect(b->mapToGlobal(QPoint(0, 0)), b->size())));
    for (int n : {9, 10, 37})
      if (QWidget *w = ToolForm(n))
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ImageQuality.clear();
  }
}
