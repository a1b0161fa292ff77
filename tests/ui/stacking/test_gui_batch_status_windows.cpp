// The batch status window (10) and the star-check window (9) offscreen: shown from the
// engine's records, their buttons driven with the mouse and the keyboard, the file line
// cut to 185 pixels, the placement, the wheel zoom and freeing on close.
#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/StopFlags.h"
#include "display/ZoomLayout.h"
#include "support/main_window_fixture.h"
#include "ui/base/ScreenFit.h"
#include "ui/common/DialogSupport.h"
#include "ui/stacking/BatchDialog.h"
#include "ui/stacking/BatchStatusWindow.h"
#include "ui/stacking/QualityWindow.h"
#include "ui/stacking/StarCheckWindow.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QToolButton>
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
    // The titles as the program's window manager shows them ("... — Quenlith"), not with the
    // test program's long name.
    displayName = QGuiApplication::applicationDisplayName();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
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
    QGuiApplication::setApplicationDisplayName(displayName);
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
  QString displayName;
};

// What of a shown window must stay uncovered, on the screen: its title bar (the frame above
// the client area) and its buttons.
std::vector<QRect> TitleBarAndButtons(const QWidget *w) {
  const QRect frame = w->frameGeometry(), client = w->geometry();
  std::vector<QRect> keep{QRect(frame.left(), frame.top(), frame.width(), std::max(1, client.top() - frame.top()))};
  for (const QAbstractButton *b : w->findChildren<QAbstractButton *>())
    if (b->isVisible() && (qobject_cast<const QPushButton *>(b) || qobject_cast<const QToolButton *>(b)))
      keep.emplace_back(b->mapToGlobal(QPoint(0, 0)), b->size());
  return keep;
}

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
  // it covered "&Pause" and "&Abbruch": it stands beside it now, at the same top, where the
  // screen is wide enough for both; on a narrower one, clear of its title bar and buttons.
  const QRect s = status->frameGeometry(), c = w->frameGeometry();
  const QRect free = status->screen()->availableGeometry();
  EXPECT_TRUE(free.contains(c));
  EXPECT_TRUE(free.contains(s));
  if (free.width() >= s.width() + c.width() + 3 * 8) {
    EXPECT_FALSE(c.intersects(s));
    EXPECT_EQ(c.top(), s.top());
  }
  for (const QRect &k : TitleBarAndButtons(status))
    EXPECT_FALSE(c.intersects(k)) << "over the status window's title bar or a button";
  for (const QRect &k : TitleBarAndButtons(w))
    EXPECT_FALSE(s.intersects(k)) << "under the status window";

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

// A prompt that names why a light is shown runs over several lines: the window grows with
// it, the whole prompt shows and the box and buttons stay below it; a short prompt gives
// the window its usual height back.
TEST_F(BatchWindowsTest, StarCheckGrowsWithAPromptThatNamesTheReason) {
  StarCheck.Visible = true;
  StarCheck.NoMoreChecksVisible = true;
  // The longest prompts: a reason before the request to check the marks, and the faint
  // mark's (taken three times, so that it runs over on any font).
  const std::string reason =
      "Die Sterne sind nicht mehr dort, wo sie im Bild davor waren (Feld verschoben oder gedreht). Sind die "
      "richtigen Sterne markiert? Wenn nein, dann bitte korrigieren und danach auf \"Ok, weiter\" klicken.";
  const std::string faint = "Der markierte Stern 2 ist zu schwach, um die Bilder auf 0,1 Pixel genau auszurichten "
                            "(erwarteter Fehler 0,07 Pixel). Bitte einen helleren Stern markieren oder mit \"Ok, "
                            "weiter\" so übernehmen. ";
  TForm9 *w = nullptr;
  for (const std::string &prompt : {reason, faint + faint + faint}) {
    StarCheck.Prompt = prompt;
    UpdateStarCheckWindow();
    w = ToolFormAs<TForm9>(9);
    ASSERT_NE(w, nullptr);
    EXPECT_GE(w->Label1->height(), w->Label1->heightForWidth(w->Label1->width())) << "the whole prompt shows";
    EXPECT_LE(w->Label1->geometry().bottom(), w->Panel1->height());
    EXPECT_GT(w->CheckBox1->y(), w->Panel1->geometry().bottom());
    for (const QPushButton *b : {w->Button1, w->Button2, w->Button3}) {
      EXPECT_GT(b->y(), w->CheckBox1->geometry().bottom());
      EXPECT_LE(b->geometry().bottom(), w->height());
    }
  }
  EXPECT_GT(w->height(), 125);
  StarCheck.Prompt = "Ist der richtige Stern markiert?";
  UpdateStarCheckWindow();
  EXPECT_EQ(w->height(), 125);
  EXPECT_EQ(w->Button1->y(), 94);
  StarCheck.Visible = false;
  UpdateStarCheckWindow();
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

namespace {

// The run's report: every line whole, wrapped in a window wide enough for a folder and a
// name; the count above it wrapped, not cut; after the run the lines stay until cleared.
TEST_F(BatchWindowsTest, ReportShowsEveryLineWholeAndStaysAfterTheRun) {
  TForm10 *w = ShowRunningStatus();
  ASSERT_NE(w, nullptr);
  const int plainHeight = w->height();
  EXPECT_FALSE(w->Report->isVisible());
  const std::vector<std::string> lines = {
      "Ausgelassen, die Sternabstände passen nicht zum Referenzbild: /home/beobachter/Nächte/2026-12-15 "
      "Andromeda Galaxie/Lights mit Filter/Andromeda Light 300s Gain 120 Nummer 0017.fit",
      "Nicht gespeichert: /media/beobachter/volle Platte/Ergebnisse/Andromeda kalibriert_0018.fit"};
  BatchStatus.ReportLines = lines;
  BatchStatus.SpareLine = "1 Datei konnte nicht gespeichert werden. 1 Bild ausgelassen.";
  UpdateBatchStatusWindow();
  EXPECT_TRUE(w->Report->isVisible());
  EXPECT_GE(w->width(), 460);
  EXPECT_GT(w->height(), plainHeight);
  EXPECT_EQ(w->Report->toPlainText().toStdString(), lines[0] + "\n" + lines[1]);
  EXPECT_EQ(w->Report->horizontalScrollBar()->maximum(), 0) << "wrapped, nothing hidden to the right";
  EXPECT_TRUE(w->Label4->wordWrap());
  EXPECT_GE(w->Label4->height(), w->Label4->heightForWidth(w->Label4->width()));
  // Nothing overlaps: the report below the lines, the buttons below the report.
  EXPECT_LE(w->Label4->geometry().bottom(), w->Report->geometry().top());
  EXPECT_LE(w->Report->geometry().bottom(), w->Button1->geometry().top());
  EXPECT_LE(w->Button1->geometry().bottom(), w->height());
  // The run ends: the report stays readable.
  BatchStatus.RunActive = false;
  BatchRunning = false;
  UpdateBatchStatusWindow();
  EXPECT_TRUE(w->Report->isVisible());
  EXPECT_EQ(w->Button1->text(), QStringLiteral("&Ok"));
  // The next run starts without it.
  BatchStatus.ReportLines.clear();
  BatchStatus.SpareLine.clear();
  UpdateBatchStatusWindow();
  EXPECT_FALSE(w->Report->isVisible());
  EXPECT_EQ(w->height(), plainHeight);
}

// The report holds more lines than its area shows, each long enough to wrap: it opens at its
// start (the beginning of its first line in view, not the end of its last); a line that comes
// while the run goes on shows from its beginning; when the run ends it is read from the start.
TEST_F(BatchWindowsTest, ReportOpensAtTheBeginningOfItsFirstLine) {
  TForm10 *w = ShowRunningStatus();
  ASSERT_NE(w, nullptr);
  const auto line = [](int n) {
    return "Übernommen, aber die Sterne des Feldes zeigen das Bild um bis zu " + std::to_string(n) +
           ",4 Pixel verschoben: /home/beobachter/Nächte/2026-12-15 Andromeda/Lights/Andromeda_Light_00" +
           std::to_string(10 + n) + ".fit";
  };
  // Where the beginning of a line stands in the report's view.
  const auto lineStartShows = [w](int block) {
    QTextCursor c(w->Report->document()->findBlockByNumber(block));
    const QRect r = w->Report->cursorRect(c);
    return r.top() >= 0 && r.bottom() <= w->Report->viewport()->height();
  };
  BatchStatus.ReportLines = {line(1), line(2), line(3), line(4)};
  UpdateBatchStatusWindow();
  QCoreApplication::processEvents();
  ASSERT_TRUE(w->Report->isVisible());
  ASSERT_GT(w->Report->verticalScrollBar()->maximum(), 0) << "more than the area shows";
  EXPECT_TRUE(lineStartShows(0)) << "the beginning of the first line";
  EXPECT_EQ(w->Report->verticalScrollBar()->value(), 0);
  // Two more lines while the run goes on: the newest shows from its beginning.
  BatchStatus.ReportLines.push_back(line(5));
  BatchStatus.ReportLines.push_back(line(6));
  UpdateBatchStatusWindow();
  QCoreApplication::processEvents();
  EXPECT_TRUE(lineStartShows(5)) << "the beginning of the newest line";
  // The run ends: from the start.
  BatchStatus.RunActive = false;
  BatchRunning = false;
  UpdateBatchStatusWindow();
  QCoreApplication::processEvents();
  EXPECT_TRUE(lineStartShows(0)) << "the beginning of the first line after the run";
  // What the user scrolls to stays while nothing changes.
  w->Report->verticalScrollBar()->setValue(w->Report->verticalScrollBar()->maximum());
  UpdateBatchStatusWindow();
  EXPECT_EQ(w->Report->verticalScrollBar()->value(), w->Report->verticalScrollBar()->maximum());
}

// The status window at the top right of the screen widens when its report gets its first
// line: it stays wholly in the screen's free area (it kept its left edge and ran 100 px off
// the right edge), clear of the star check below it.
TEST_F(BatchWindowsTest, StatusWindowThatWidensStaysOnTheScreen) {
  TForm10 *status = ShowRunningStatus();
  ASSERT_NE(status, nullptr);
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  QCoreApplication::processEvents();
  const QRect free = form->screen()->availableGeometry();
  const auto frameOf = [this](const QWidget *w) { return w->geometry().marginsAdded(FrameMarginsOf(w, form)); };
  ASSERT_TRUE(free.contains(frameOf(status)));
  const int before = status->width();
  BatchStatus.ReportLines = {"Nicht gespeichert: /media/beobachter/volle Platte/Ergebnisse/Andromeda_0018.fit"};
  UpdateBatchStatusWindow();
  QCoreApplication::processEvents();
  EXPECT_GT(status->width(), before);
  EXPECT_TRUE(free.contains(frameOf(status))) << "right edge at " << frameOf(status).right();
  EXPECT_FALSE(frameOf(status).intersects(frameOf(ToolForm(9)))) << "over the star check";
  // Alone on the screen it comes back too.
  ToolForm(9)->hide();
  BatchStatus.ReportLines.clear();
  UpdateBatchStatusWindow();
  status->move(free.right() - frameOf(status).width(), free.top());
  BatchStatus.ReportLines = {"Ausgelassen: Andromeda_0019.fit"};
  UpdateBatchStatusWindow();
  EXPECT_TRUE(free.contains(frameOf(status))) << "right edge at " << frameOf(status).right();
}

// The image the star check asks about, filling the main window, moves beside the run's
// windows: its title bar and picture are covered neither by the status window, the star
// check nor "VListe"; an image that stands clear stays where it is.
TEST_F(BatchWindowsTest, ImageToMarkStaysClearOfTheRunsWindows) {
  InstallQualityWindow();
  form->setGeometry(form->screen()->availableGeometry().adjusted(0, 40, 0, 0));
  form->show();
  TMDIChild *image = Open(3, "/nacht/Andromeda_0001.fit");
  ASSERT_NE(image, nullptr);
  QMdiArea *mdi = image->mdiArea();
  ASSERT_NE(mdi, nullptr);
  QCoreApplication::processEvents();
  BatchEngine().BatchTargetSlot = 3;
  BatchEngine().ReferencePending = true;
  for (const bool withList : {false, true}) {
    SCOPED_TRACE(withList ? "with VListe" : "status and star check");
    image->showNormal();
    image->setGeometry(mdi->viewport()->rect());
    ImageQuality = {1.0f, 0.5f, 0.25f, 0.75f};
    if (withList)
      ShiftListHooks().showQualityWindow(4);
    ShowRunningStatus();
    StarCheck.Visible = true;
    UpdateStarCheckWindow();
    QCoreApplication::processEvents();
    const QRect shown(image->mapToGlobal(QPoint(0, 0)), image->size());
    EXPECT_TRUE(QRect(mdi->viewport()->mapToGlobal(QPoint(0, 0)), mdi->viewport()->size()).contains(shown));
    EXPECT_GE(image->width(), 160);
    for (int n : {9, 10, 37})
      if (const QWidget *w = ToolForm(n); w && w->isVisible()) {
        EXPECT_FALSE(w->geometry().marginsAdded(FrameMarginsOf(w, form)).intersects(shown))
            << w->windowTitle().toStdString() << " over the image";
      }
    // Clear already: it stays.
    const QRect kept = image->geometry();
    StarCheck.Visible = false;
    UpdateStarCheckWindow();
    StarCheck.Visible = true;
    UpdateStarCheckWindow();
    EXPECT_EQ(image->geometry(), kept);
    for (int n : {9, 10, 37})
      if (QWidget *w = ToolForm(n))
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  ImageQuality.clear();
  BatchEngine().BatchTargetSlot = -1;
}

// ---- Placing the batch windows against a screen's available area ----

// The windows as they are with a usual frame (4 px, title bar 30 px): frame sizes, title
// bars and buttons relative to the frame.
TWindowToPlace Framed(QSize client, std::vector<QRect> buttons) {
  TWindowToPlace w{client + QSize(8, 34), {QRect(0, 0, client.width() + 8, 30)}};
  for (const QRect &b : buttons)
    w.Keep.push_back(b.translated(4, 30));
  return w;
}
const TWindowToPlace BatchDialogWindow = Framed({680, 400}, {{8, 8, 70, 25},
                                                             {82, 8, 80, 25},
                                                             {166, 8, 90, 25},
                                                             {266, 40, 22, 300},
                                                             {650, 40, 22, 300},
                                                             {480, 366, 90, 25},
                                                             {580, 366, 90, 25}});
const TWindowToPlace QualityListWindow =
    Framed({520, 320}, {{300, 291, 40, 24}, {400, 291, 56, 24}, {460, 291, 56, 24}});
// The status window and the star check are as wide as their titles need in the program
// ("Batch Status — Quenlith", "Sternkontrolle — Quenlith"): about 360 and 375 px.
TWindowToPlace StatusWindow() {
  const int w =
      std::max(233, TitleBarWidthFor(QStringLiteral("Batch Status \u2014 Quenlith"), QGuiApplication::font()));
  return Framed({w, 139}, {{3, 106, 84, 25}, {89, 106, 62, 25}, {153, 106, 78, 25}});
}
TWindowToPlace StarCheckWindow() {
  const int w =
      std::max(233, TitleBarWidthFor(QStringLiteral("Sternkontrolle \u2014 Quenlith"), QGuiApplication::font()));
  return Framed({w, 125}, {{2, 94, 68, 25}, {72, 94, 88, 25}, {162, 94, 70, 25}});
}

TPlacedWindow At(const TWindowToPlace &w, QPoint at) {
  TPlacedWindow p{QRect(at, w.Frame), {}};
  for (const QRect &k : w.Keep)
    p.Keep.push_back(k.translated(at));
  return p;
}

// On a 1280 x 800 and a 1920 x 1080 screen (a panel of 30 px at the bottom), wherever the
// batch dialog stands: "VListe" opens beside it (the dialog makes room where the screen is
// too narrow for both where it stands), and when the run starts (the dialog hides) the
// status window and the star check open beside "VListe". No window covers another, every
// one stays on the screen.
TEST(BatchWindowPlacement, DialogQualityListAndTheRunsWindowsStandApart) {
  for (const QSize screen : {QSize(1280, 800), QSize(1920, 1080)}) {
    const QRect area(0, 0, screen.width(), screen.height() - 30);
    const QSize d = BatchDialogWindow.Frame;
    const std::vector<std::pair<const char *, QPoint>> dialogPlaces = {
        {"centred", QPoint((area.width() - d.width()) / 2, (area.height() - d.height()) / 2)},
        {"top right", QPoint(area.right() - 8 - d.width() + 1, 8)},
        {"top left", QPoint(8, 8)},
        {"bottom right", QPoint(area.right() - d.width() + 1, area.bottom() - d.height() + 1)}};
    for (const auto &[name, dialogAt] : dialogPlaces) {
      SCOPED_TRACE(std::to_string(screen.width()) + " x " + std::to_string(screen.height()) + ", dialog " + name);
      const TBatchPlacement list = PlaceBatchWindowsIn(area, QualityListWindow, {At(BatchDialogWindow, dialogAt)}, 0);
      const QRect dialog(list.Moved.value_or(dialogAt), d);
      const QRect quality(list.Window, QualityListWindow.Frame);
      EXPECT_TRUE(area.contains(dialog));
      EXPECT_TRUE(area.contains(quality));
      EXPECT_FALSE(quality.intersects(dialog)) << "VListe over the batch dialog";
      if (screen.width() >= 1920) {
        EXPECT_FALSE(list.Moved) << "room enough: the dialog stays where the user put it";
      }
      // "&Start": the dialog hides; the status window, then the star check.
      const TPlacedWindow placedList = At(QualityListWindow, quality.topLeft());
      const QRect status(PlaceBatchWindowIn(area, StatusWindow(), {placedList}), StatusWindow().Frame);
      const QRect check(PlaceBatchWindowIn(area, StarCheckWindow(), {placedList, At(StatusWindow(), status.topLeft())}),
                        StarCheckWindow().Frame);
      for (const QRect &r : {status, check}) {
        EXPECT_TRUE(area.contains(r));
        EXPECT_FALSE(r.intersects(quality)) << "over VListe's title bar or graph";
      }
      EXPECT_FALSE(status.intersects(check));
    }
  }
}

// The dialog makes room by moving to an edge only where no window that stands over it (the
// star check there) would cover its title bar or buttons: it takes the other edge.
TEST(BatchWindowPlacement, TheDialogMakesRoomOnlyWhereItsTitleBarStaysFree) {
  const QRect area(0, 0, 1280, 770);
  const QPoint dialogAt(280, 185);
  const TPlacedWindow check = At(StarCheckWindow(), QPoint(0, 185));
  const TBatchPlacement placed =
      PlaceBatchWindowsIn(area, QualityListWindow, {At(BatchDialogWindow, dialogAt), check}, 0);
  ASSERT_TRUE(placed.Moved) << "no room beside the dialog where it stands";
  const TPlacedWindow dialog = At(BatchDialogWindow, *placed.Moved);
  EXPECT_TRUE(area.contains(dialog.Frame));
  for (const QRect &k : dialog.Keep)
    EXPECT_FALSE(check.Frame.intersects(k)) << "the star check over the dialog's title bar or a button";
  const QRect quality(placed.Window, QualityListWindow.Frame);
  EXPECT_TRUE(area.contains(quality));
  EXPECT_FALSE(quality.intersects(dialog.Frame));
  EXPECT_FALSE(quality.intersects(check.Frame));
}

// A window kept from the last run stays where it stands while that is clear, and moves when
// it would stand over a window that opened since (the status window over "VListe").
TEST(BatchWindowPlacement, KeptWindowMovesOnlyWhenItStandsOverAnother) {
  const QRect area(0, 0, 1280, 770);
  const QPoint kept(300, 400);
  EXPECT_EQ(PlaceBatchWindowIn(area, StatusWindow(), {}, kept), kept);
  const TPlacedWindow list = At(QualityListWindow, QPoint(area.right() - 8 - QualityListWindow.Frame.width() + 1, 8));
  EXPECT_EQ(PlaceBatchWindowIn(area, StatusWindow(), {list}, kept), kept) << "clear of VListe";
  const QPoint over = list.Frame.topLeft() + QPoint(40, 0);
  const QPoint moved = PlaceBatchWindowIn(area, StatusWindow(), {list}, over);
  EXPECT_NE(moved, over);
  EXPECT_FALSE(QRect(moved, StatusWindow().Frame).intersects(list.Frame));
  EXPECT_EQ(moved.y(), 8) << "beside it at the top";
}

// An 800 x 600 screen is too small for the windows side by side: "VListe" at the top, the
// status window and the star check may lie over its graph, but never over its title bar or
// buttons nor over each other, and all stay on the screen.
TEST(BatchWindowPlacement, SmallScreenKeepsTitleBarsAndButtonsFree) {
  const QRect area(0, 0, 800, 570);
  const TPlacedWindow list = At(QualityListWindow, QPoint(area.right() - 8 - QualityListWindow.Frame.width() + 1, 8));
  const QRect status(PlaceBatchWindowIn(area, StatusWindow(), {list}), StatusWindow().Frame);
  const QRect check(PlaceBatchWindowIn(area, StarCheckWindow(), {list, At(StatusWindow(), status.topLeft())}),
                    StarCheckWindow().Frame);
  for (const QRect &r : {status, check}) {
    EXPECT_TRUE(area.contains(r));
    for (const QRect &k : list.Keep)
      EXPECT_FALSE(r.intersects(k)) << "covers VListe's title bar or a button";
  }
  EXPECT_FALSE(status.intersects(check));
}

} // namespace

namespace {

// "VListe" at the top right and the run's windows as wide as their titles: on 1920 x 1080 all
// three stand in the top row, side by side; on 1280 x 800 the row has room for VListe and the
// status window, and the star check takes the next row below the status window, clear of it.
TEST(BatchWindowPlacement, RunsWindowsBesideTheQualityListAtTheTop) {
  for (const QSize screen : {QSize(1280, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(screen.width()) + " x " + std::to_string(screen.height()));
    const QRect area(0, 0, screen.width(), screen.height() - 30);
    const QPoint listAt(area.right() - 8 - QualityListWindow.Frame.width() + 1, 8);
    const TPlacedWindow list = At(QualityListWindow, listAt);
    const QPoint statusAt = PlaceBatchWindowIn(area, StatusWindow(), {list});
    const QPoint checkAt = PlaceBatchWindowIn(area, StarCheckWindow(), {list, At(StatusWindow(), statusAt)});
    const QRect status(statusAt, StatusWindow().Frame), check(checkAt, StarCheckWindow().Frame);
    EXPECT_EQ(status.top(), 8);
    EXPECT_EQ(status.right() + 1 + 8, listAt.x()) << "just left of VListe";
    if (screen.width() >= 1920) {
      EXPECT_EQ(check.top(), 8);
      EXPECT_EQ(check.right() + 1 + 8, status.left()) << "just left of the status window";
    } else {
      EXPECT_EQ(check.top(), status.bottom() + 1 + 8) << "below the status window";
    }
    for (const QRect &r : {status, check}) {
      EXPECT_TRUE(area.adjusted(8, 8, -8, -8).contains(r));
      EXPECT_FALSE(r.intersects(list.Frame));
    }
    EXPECT_FALSE(status.intersects(check));
  }
}

} // namespace

namespace {

// The status window widens (460 px and its report) when the report gets its first line. At
// the top right of a 1280 x 800 or 1920 x 1080 screen, keeping its left edge put its right
// edge 100 px off the screen: it stays wholly on the screen, clear of the star check and
// "VListe"; alone, it only moves back onto the screen.
TEST(BatchWindowPlacement, WidenedStatusWindowStaysOnTheScreenAndClear) {
  const TWindowToPlace wide = Framed({460, 139 + 126}, {{3, 232, 84, 25}, {89, 232, 62, 25}, {153, 232, 78, 25}});
  for (const QSize screen : {QSize(1280, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(screen.width()) + " x " + std::to_string(screen.height()));
    const QRect area(0, 0, screen.width(), screen.height() - 30);
    for (const bool withList : {false, true}) {
      SCOPED_TRACE(withList ? "beside VListe" : "status and star check");
      std::vector<TPlacedWindow> others;
      if (withList)
        others.push_back(At(QualityListWindow, QPoint(area.right() - 8 - QualityListWindow.Frame.width() + 1, 8)));
      const QPoint statusAt = PlaceBatchWindowIn(area, StatusWindow(), others);
      std::vector<TPlacedWindow> withStatus = others;
      withStatus.push_back(At(StatusWindow(), statusAt));
      others.push_back(At(StarCheckWindow(), PlaceBatchWindowIn(area, StarCheckWindow(), withStatus)));
      const QRect grown(PlaceBatchWindowIn(area, wide, others, statusAt), wide.Frame);
      EXPECT_TRUE(area.contains(grown)) << grown.right();
      for (const TPlacedWindow &o : others)
        EXPECT_FALSE(grown.intersects(o.Frame));
    }
    // Alone: only moved left, as far as needed.
    const QPoint at(area.right() - 8 - StatusWindow().Frame.width() + 1, 8);
    const QPoint alone = PlaceBatchWindowIn(area, wide, {}, at);
    EXPECT_EQ(alone, QPoint(area.right() - wide.Frame.width() + 1, 8));
  }
}

// The image window to be marked inside the main window's area (1280 x 800 and 1920 x 1080
// screens, the main window below a menu and tool bar): the run's windows at the top right
// (VListe, the status window, the star check as the program places them). The image,
// filling the area, moves and shrinks into the free part where the most of it shows; one of
// 600 x 450 keeps its size where the screen has room for it (1920 x 1080) and keeps at least
// half of it on 1280 x 800; one that stands clear stays.
TEST(BatchWindowPlacement, ImageToMarkGoesBesideTheRunsWindows) {
  for (const QSize screen : {QSize(1280, 800), QSize(1920, 1080)}) {
    SCOPED_TRACE(std::to_string(screen.width()) + " x " + std::to_string(screen.height()));
    const QRect area(0, 0, screen.width(), screen.height() - 30);
    const QRect mdi(4, 100, screen.width() - 8, screen.height() - 30 - 100 - 30); // in screen coordinates
    const TPlacedWindow list = At(QualityListWindow, QPoint(area.right() - 8 - QualityListWindow.Frame.width() + 1, 8));
    const QPoint statusAt = PlaceBatchWindowIn(area, StatusWindow(), {list});
    const QPoint checkAt = PlaceBatchWindowIn(area, StarCheckWindow(), {list, At(StatusWindow(), statusAt)});
    // In the area's coordinates.
    const QPoint origin = mdi.topLeft();
    const std::vector<QRect> covers{list.Frame.translated(-origin),
                                    QRect(statusAt, StatusWindow().Frame).translated(-origin),
                                    QRect(checkAt, StarCheckWindow().Frame).translated(-origin)};
    const QRect inner(QPoint(0, 0), mdi.size());
    const QRect clearAlready(0, inner.bottom() - 449, 340, 450);
    for (const QRect &image : {inner, QRect(40, 20, 600, 450), QRect(inner.right() - 700, 0, 600, 450), clearAlready}) {
      SCOPED_TRACE(std::to_string(image.x()) + ", " + std::to_string(image.y()) + ", " + std::to_string(image.width()) +
                   " x " + std::to_string(image.height()));
      const QRect placed = UncoveredPlaceIn(inner, image, covers);
      EXPECT_TRUE(inner.contains(placed));
      for (const QRect &c : covers)
        EXPECT_FALSE(placed.intersects(c));
      if (image == inner) {
        EXPECT_GE(static_cast<double>(placed.width()) * placed.height(), inner.width() * inner.height() / 3.0);
      } else if (image == clearAlready) {
        EXPECT_EQ(placed, image) << "clear already";
      } else if (screen.width() >= 1920) {
        EXPECT_EQ(placed.size(), image.size()) << "room for it whole";
      } else {
        EXPECT_GE(static_cast<double>(placed.width()) * placed.height(), 0.5 * image.width() * image.height());
      }
    }
  }
}

} // namespace

// With the batch dialog still open, the four windows on the 800 px test screen cannot stand
// side by side: each stays on the screen with its whole title, and a window that opens later
// (and stands above) covers neither the title bar nor a button of one that opened before it;
// it lies over that one's frame at most. Looked at again once placed, none of them moves.
TEST_F(BatchWindowsTest, FourBatchWindowsKeepEachOthersTitleBarsAndButtonsFree) {
  InstallBatchDialog();
  InstallQualityWindow();
  ASSERT_TRUE(EnsureToolForm(7));
  ToolForm(7)->show();
  ImageQuality = {1.0f, 0.5f, 0.25f, 0.75f};
  ShiftListHooks().showQualityWindow(4);
  TForm10 *status = ShowRunningStatus();
  ASSERT_NE(status, nullptr);
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  QCoreApplication::processEvents();
  // In the order they opened.
  const std::vector<QWidget *> windows{ToolForm(7), ToolForm(37), status, ToolForm(9)};
  std::vector<QRect> shown;
  for (const QWidget *w : windows)
    shown.push_back(w ? w->frameGeometry() : QRect());
  // As the user sees them once they have settled: after the windows are looked at again
  // (250 ms after they were placed), not only in the moment they show.
  QTest::qWait(400);
  const QRect free = form->screen()->availableGeometry();
  for (std::size_t i = 0; i < windows.size(); ++i) {
    QWidget *w = windows[i];
    ASSERT_NE(w, nullptr);
    SCOPED_TRACE(w->windowTitle().toStdString());
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(w->frameGeometry(), shown[i]) << "moved after it showed";
    EXPECT_TRUE(free.contains(w->frameGeometry()));
    EXPECT_GE(w->width(), TitleBarWidth(w));
    for (std::size_t j = 0; j < i; ++j) {
      const std::vector<QRect> keep = TitleBarAndButtons(windows[j]);
      for (std::size_t k = 0; k < keep.size(); ++k) {
        EXPECT_FALSE(w->frameGeometry().intersects(keep[k]))
            << "over " << (k == 0 ? "the title bar" : "a button") << " of " << windows[j]->windowTitle().toStdString();
      }
    }
  }
  delete ToolForm(7);
  ImageQuality.clear();
}
