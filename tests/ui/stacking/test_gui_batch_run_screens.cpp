// A registration run's windows on the screens users have, offscreen: the program's main
// window fills a 1280 x 800 or a 1920 x 1080 screen (each a test program of its own, the
// offscreen screen set to that size), the histogram window stands at its first place, and
// "VListe" is open. The images to mark are of a camera's size. The marks to set and the marks
// found show inside the image window's view, no window of the run stands over another (also
// after the status window grew by its report), and the image stands clear of all of them.
#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/StopFlags.h"
#include "display/ZoomLayout.h"
#include "support/main_window_fixture.h"
#include "support/run_program.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"
#include "ui/base/ScreenFit.h"
#include "ui/display/HistogramWindow.h"
#include "ui/stacking/BatchDialog.h"
#include "ui/stacking/BatchStatusWindow.h"
#include "ui/stacking/QualityWindow.h"
#include "ui/stacking/StarCheckWindow.h"

#include <QGuiApplication>
#include <QMdiArea>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollArea>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// The screen the program runs on in the child test program ("1280x800"), or none in the
// ordinary test run.
std::optional<QSize> ScreenUnderTest() {
  const char *screen = std::getenv("QUENLITH_TEST_SCREEN");
  if (!screen)
    return std::nullopt;
  int w = 0, h = 0;
  if (std::sscanf(screen, "%dx%d", &w, &h) != 2)
    return std::nullopt;
  return QSize(w, h);
}

// A camera's frame (1024 x 768) with a sky, stars and their marks' places.
void MakeLight(int slot, QPoint shift) {
  MakeImage(slot, 1024, 768, 1, [shift](int x, int y, int) {
    float v = 300.0f + 0.05f * static_cast<float>(x + y);
    for (const QPoint s : {QPoint(180, 120), QPoint(700, 560), QPoint(930, 700)}) {
      const int dx = x - s.x() - shift.x(), dy = y - s.y() - shift.y();
      if (dx * dx + dy * dy < 9)
        v += 5000.0f;
    }
    return v;
  });
  FIT &img = SlotImage[static_cast<size_t>(slot)];
  img.MaxValue = 5400;
  img.MinValue = 300;
}

class BatchRunOnScreen : public MainWindowFixture {
protected:
  void SetUp() override {
    screen = ScreenUnderTest();
    if (!screen)
      GTEST_SKIP() << "runs as a test program of its own on a screen of the size under test";
    MainWindowFixture::SetUp();
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quenlith"));
    ResetBatchControl();
    ResetBatchList();
    InstallBatchStatusWindows();
    InstallQualityWindow();
    InstallBatchDialog();
    BatchRunning = false;
    BatchTimerHooks().isEnabled = [this] { return timerOn; };
    BatchTimerHooks().setEnabled = [this](bool on) { timerOn = on; };
    // Fixed zoom 100 %: the image windows open as large as the main window lets them.
    ZoomCode = 1;
    // The main window fills the screen below its title bar.
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_EQ(free.size(), *screen);
    form->setGeometry(free.adjusted(4, 30, -4, -4));
    form->show();
    QCoreApplication::processEvents();
    // The histogram window at its first place: the main window's lower right.
    const QRect main = form->frameGeometry();
    HistWinBounds = {main.right() + 1 - 282 - 64, main.bottom() + 1 - 168 - 25, 282, 168};
    ShowHistogramWindow(true);
  }
  void TearDown() override {
    if (!screen)
      return;
    for (int n : {7, 9, 10, 37})
      if (QWidget *w = ToolForm(n))
        w->close();
    ShowHistogramWindow(false);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ResetBatchWindowHooks();
    ResetShiftListHooks();
    ResetBatchControl();
    BatchEngine().BatchTargetSlot = BatchEngine().BatchWorkSlot = -1;
    BatchEngine().ReferencePending = false;
    ImageQuality.clear();
    ZoomCode = 0;
    MainWindowFixture::TearDown();
  }

  TMDIChild *OpenLight(int slot, QPoint shift, const std::string &name) {
    MakeLight(slot, shift);
    SlotFileName[static_cast<size_t>(slot)] = name;
    TMDIChild *w = form->CreateMDIChild(slot);
    QCoreApplication::processEvents();
    return w;
  }

  // The window's frame as the others see it.
  QRect FrameOf(const QWidget *w) const { return w->geometry().marginsAdded(FrameMarginsOf(w, form)); }

  // The marks of the image window lie wholly inside its view, and the view stands clear of
  // the run's windows and the histogram window.
  void ExpectMarksInSight(TMDIChild *image, const std::vector<int> &codes) {
    QScrollArea *box = image->ScrollBox1();
    const QWidget *viewport = box->viewport();
    const QRect view(viewport->mapToGlobal(QPoint(0, 0)), viewport->size());
    const QRect picture(image->Image1()->mapToGlobal(QPoint(0, 0)), image->Image1()->size());
    EXPECT_TRUE(view.contains(picture)) << "the whole picture shows: " << picture.width() << " x " << picture.height()
                                        << " in " << view.width() << " x " << view.height();
    for (const int code : codes) {
      const TMarkWidget *mark = image->Mark(code);
      ASSERT_NE(mark, nullptr);
      ASSERT_FALSE(mark->isHidden()) << "mark " << code;
      const QRect at(mark->mapToGlobal(QPoint(0, 0)), mark->size());
      EXPECT_TRUE(view.contains(at)) << "mark " << code << " at " << at.x() << ", " << at.y() << " outside the view";
    }
    const QMdiArea *mdi = image->mdiArea();
    const QRect area(mdi->viewport()->mapToGlobal(QPoint(0, 0)), mdi->viewport()->size());
    const QRect window(image->mapToGlobal(QPoint(0, 0)), image->size());
    EXPECT_TRUE(area.contains(window));
    for (int n : {2, 7, 9, 10, 37})
      if (const QWidget *w = ToolForm(n); w && w->isVisible()) {
        EXPECT_FALSE(FrameOf(w).intersects(window)) << w->windowTitle().toStdString() << " over the image";
      }
  }

  // The run's windows on the screen, none over another.
  void ExpectRunWindowsApart() {
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    std::vector<const QWidget *> shown;
    for (int n : {7, 9, 10, 37})
      if (const QWidget *w = ToolForm(n); w && w->isVisible())
        shown.push_back(w);
    for (std::size_t i = 0; i < shown.size(); ++i) {
      EXPECT_TRUE(free.contains(FrameOf(shown[i]))) << shown[i]->windowTitle().toStdString() << " off the screen";
      for (std::size_t j = 0; j < i; ++j) {
        EXPECT_FALSE(FrameOf(shown[i]).intersects(FrameOf(shown[j])))
            << shown[i]->windowTitle().toStdString() << " over " << shown[j]->windowTitle().toStdString();
      }
    }
  }

  std::optional<QSize> screen;
  bool timerOn = false;
};

// "VListe" opens beside the batch dialog; "&Start" hides the dialog, the status window and the
// star check open beside "VListe". The reference (marks to set, one at row 560), then a later
// light with the marks the search found near its lower edge: each shows whole with its marks;
// the status window grows by its report and stands over no other.
TEST_F(BatchRunOnScreen, MarksInSightAndTheRunsWindowsApart) {
  ASSERT_TRUE(EnsureToolForm(7));
  ToolForm(7)->show();
  QCoreApplication::processEvents();
  ImageQuality = {1.0f, 0.5f, 0.25f, 0.75f, 0.6f};
  ShiftListHooks().showQualityWindow(5);
  QCoreApplication::processEvents();
  ExpectRunWindowsApart();
  ToolForm(7)->hide();

  // The reference: the user is to set the marks on the stars at (180, 120) and (700, 560).
  TMDIChild *reference = OpenLight(3, {0, 0}, "/nacht/Andromeda_Light_0001.fit");
  ASSERT_NE(reference, nullptr);
  reference->showMaximized();
  BatchEngine().BatchTargetSlot = 3;
  BatchEngine().ReferencePending = true;
  SlotMarks[3] = {};
  SlotMarks[3].Shape1 = {170, 110, 190, 130};
  SlotMarks[3].Shape1Visible = true;
  SlotMarks[3].Shape2 = {690, 550, 710, 570};
  SlotMarks[3].Shape2Visible = true;
  ShowMarksOfSlot(3);
  BatchRunning = true;
  BatchStatus.Visible = true;
  BatchStatus.RunActive = true;
  BatchStatus.PauseEnabled = true;
  BatchStatus.StatusLine = "An Zieldatei anpassen";
  UpdateBatchStatusWindow();
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  QCoreApplication::processEvents();
  {
    SCOPED_TRACE("the reference, marks to set");
    ExpectRunWindowsApart();
    ExpectMarksInSight(reference, {MarkShape1, MarkShape2});
  }
  StarCheck.Visible = false;
  UpdateStarCheckWindow();

  // A later light, shifted: the marks found on the stars at (700, 560) and (930, 700).
  BatchEngine().ReferencePending = false;
  TMDIChild *light = OpenLight(4, {6, -4}, "/nacht/Andromeda_Light_0007.fit");
  ASSERT_NE(light, nullptr);
  BatchEngine().BatchWorkSlot = 4;
  SlotMarks[4] = {};
  SlotMarks[4].Shape1 = {696, 546, 716, 566};
  SlotMarks[4].Shape1Visible = true;
  SlotMarks[4].Shape2 = {926, 686, 946, 706};
  SlotMarks[4].Shape2Visible = true;
  ShowMarksOfSlot(4);
  // The report gets a line: the status window grows.
  BatchStatus.ReportLines = {"Übernommen, aber die Sterne des Feldes zeigen das Bild um bis zu 3,4 Pixel verschoben: "
                             "/home/beobachter/Nächte/2026-12-15/Andromeda_Light_0005.fit"};
  UpdateBatchStatusWindow();
  StarCheck.Visible = true;
  UpdateStarCheckWindow();
  QCoreApplication::processEvents();
  {
    SCOPED_TRACE("a later light, marks found");
    ExpectRunWindowsApart();
    ExpectMarksInSight(light, {MarkShape1, MarkShape2});
  }
  // The wait for the window manager's answer changes nothing where all stands clear.
  const QRect status = ToolForm(10)->geometry();
  QTest::qWait(600);
  EXPECT_EQ(ToolForm(10)->geometry(), status);
  ExpectRunWindowsApart();
}

// The ordinary test run starts the child programs, one per screen size.
TEST(BatchRunScreens, At1280x800And1920x1080) {
  if (ScreenUnderTest())
    GTEST_SKIP() << "the child program itself";
  TempDir dir("quenlith_batch_screens_");
  for (const QSize size : {QSize(1280, 800), QSize(1920, 1080)}) {
    const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
    SCOPED_TRACE(name);
    const std::string config = (dir.path / (name + ".json")).string();
    {
      std::ofstream out(config);
      out << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": )" << size.width() << R"(, "height": )"
          << size.height() << R"(, "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
    }
    const std::string platform = "offscreen:configfile=" + config;
    const char *outerPlatform = std::getenv("QT_QPA_PLATFORM");
    const std::optional<std::string> outer = outerPlatform ? std::optional<std::string>(outerPlatform) : std::nullopt;
    setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    setenv("QUENLITH_TEST_SCREEN", name.c_str(), 1);
    const std::string output = (dir.path / (name + ".txt")).string();
    const int status = RunProgram({"/proc/self/exe", "--gtest_filter=BatchRunOnScreen.*"}, output);
    unsetenv("QUENLITH_TEST_SCREEN");
    if (outer)
      setenv("QT_QPA_PLATFORM", outer->c_str(), 1);
    else
      unsetenv("QT_QPA_PLATFORM");
    std::ifstream in(output);
    const std::string printed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(status, 0) << printed;
    EXPECT_NE(printed.find("[  PASSED  ] 1 test"), std::string::npos) << printed;
  }
}

} // namespace
