// The main window's life cycle, offscreen: settings written only at a normal close, files
// from the command line and from drops, the close during a running operation, docked
// windows, status-bar texts.
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/RecentFiles.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ZoomLayout.h"
#include "formats/LoadSave.h"
#include "support/program_folder.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"

#include <QApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMimeData>
#include <QPointer>
#include <QProcess>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quenlith;
using quenlith::testing_support::ProgramFolder;
using quenlith::testing_support::ReadAll;
using quenlith::testing_support::WriteTinyFits;

namespace {

// Handles events until done() holds or timeoutMs have passed; the result of done().
template <class F> bool WaitUntil(F done, int timeoutMs = 10000) {
  // The condition is tested before the time, so a state already reached costs no wait. It is
  // evaluated once more at the end, which also catches a change during the last wait; done() must
  // therefore bear repeated calls.
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < timeoutMs)
    QTest::qWait(10);
  return done();
}

// Gives each test a program folder of its own and a main form that is built only on request. Files
// reach the form through CommandLineFiles or Drop, and the results are read from the global slots,
// the recent files and the written settings file. Since these globals outlive a test, SetUp and
// TearDown put back the hooks, the loader and the flags.
class MainWindowTest : public ::testing::Test {
protected:
  // As a member it exists before SetUp and until after TearDown, so the form can read and write
  // its files there for its whole life.
  ProgramFolder folder;
  std::vector<std::string> messages;
  // Becomes null by itself when the form is destroyed. A test may thus delete the form, and the
  // delete in TearDown then does nothing.
  QPointer<TMainForm> form;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    // Set after InstallQtShellHooks so that the recorder replaces the installed message hook; the
    // other Qt hooks stay in force.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    MainFormHooks() = {};
    CommandLineFiles.clear();
    SetImageFileLoader({});
  }
  void TearDown() override {
    // A test can end with OperationFinished still false, as the one with the abandoned operation
    // does. The flags are put back before the form is deleted.
    OperationFinished = true;
    OperationRunning = false;
    delete form.data();
    ResetShellHooks();
    MainFormHooks() = {};
    CommandLineFiles.clear();
    SetImageFileLoader({});
    ResetAllSlots();
    AbortRequested = StopRequested = BatchStop = false;
    BatchRunning = false;
  }
  // Kept apart from SetUp because a test may first have to write a settings or language file or
  // fill CommandLineFiles. The form is not shown yet.
  TMainForm *Make() {
    form = new TMainForm;
    return form.data();
  }
  // Writes a 3 x 2 image whose six pixels all hold value, so a test can tell by one pixel which
  // file a slot received. EXPECT is used because ASSERT cannot return from a function with a
  // result.
  std::string Fits(const std::string &name, float value = 1.0f) {
    const std::string path = folder.File(name);
    EXPECT_TRUE(WriteTinyFits(path, 3, 2, std::vector<float>(6, value))) << name;
    return path;
  }
  void Drop(const QStringList &files) {
    QMimeData mime;
    QList<QUrl> urls;
    for (const QString &f : files)
      urls << QUrl::fromLocalFile(f);
    mime.setUrls(urls);
    // A drop goes to the widget that accepted the drag's entry.
    QDragEnterEvent enter(QPoint(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    // sendEvent delivers at once instead of queueing, so the events and the MIME data on the stack
    // stay valid, and tests can check the slots right after Drop.
    QApplication::sendEvent(form.data(), &enter);
    QDropEvent drop(QPointF(50, 50), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(form.data(), &drop);
  }
  bool SettingsFileExists() const { return std::filesystem::exists(folder.path / "quenlith.ini"); }
};

} // namespace

TEST_F(MainWindowTest, NormalCloseWritesTheSettingsFile) {
  Make()->show();
  ASSERT_FALSE(SettingsFileExists());
  // Changed only after the form is shown: finding 77 in the file proves that the close wrote the
  // current value.
  JpegQuality = 77;
  // "&Programm beenden" ends the file menu and closes the window.
  QAction *exitItem = form->FileMenu()->actions().last();
  ASSERT_EQ(exitItem->objectName(), QStringLiteral("FileExitItem"));
  exitItem->trigger();
  EXPECT_FALSE(form->isVisible());
  ASSERT_TRUE(SettingsFileExists());
  EXPECT_NE(ReadAll(folder.path / "quenlith.ini").find("JPEG Qualitaet in %: 77\r\n"), std::string::npos);
}

TEST_F(MainWindowTest, DestroyedWithoutCloseTheSettingsFileStaysAsItWas) {
  const std::string before = "Links: 10\r\nOben: 20\r\nBreite: 700\r\nHoehe: 500\r\nJPEG Qualitaet in %: 70\r\n";
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary) << before;
  Make()->show();
  // Shows that the file really was read. The 12 set next would appear in the file if mere
  // destruction saved the settings.
  EXPECT_EQ(JpegQuality, 70);
  JpegQuality = 12;
  delete form.data();
  EXPECT_EQ(ReadAll(folder.path / "quenlith.ini"), before);
}

// Uses no fixture, because the program under test runs as a separate process with its own globals;
// only files and the process state can be observed.
TEST(MainWindowProcess, KilledProgramLeavesTheSettingsFileUntouched) {
  ProgramFolder folder;
  const std::string before = "Links: 10\r\nOben: 20\r\nBreite: 700\r\nHoehe: 500\r\nZoom: 2\r\n";
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary) << before;
  ASSERT_TRUE(WriteTinyFits(folder.File("a.fts"), 3, 2, std::vector<float>(6, 1.0f)));
  const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/../quenlith");
  ASSERT_TRUE(QFileInfo::exists(program)) << program.toStdString();
  QProcess process;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // Both places where settings could be written are moved into the temporary folder, so the child
  // does not touch the user's own. The last check of the test looks at the second place.
  env.insert(QStringLiteral("QUENLITH_PROGRAM_DIR"), QString::fromStdString(folder.path.string()));
  env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString((folder.path / "config").string()));
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
  process.setProcessEnvironment(env);
  process.start(program, {QString::fromStdString(folder.File("a.fts"))});
  ASSERT_TRUE(process.waitForStarted());
  // Long enough to read the settings and open the command-line file.
  QTest::qWait(1500);
  // A program that had already ended by itself would leave the file unchanged too, and the test
  // would prove nothing about killing it.
  ASSERT_EQ(process.state(), QProcess::Running);
  // kill() ends the process without a close event, so no code of the normal close can run.
  process.kill();
  ASSERT_TRUE(process.waitForFinished());
  EXPECT_EQ(ReadAll(folder.path / "quenlith.ini"), before);
  EXPECT_FALSE(std::filesystem::exists(folder.path / "config" / "quenlith" / "quenlith.ini"));
}

TEST_F(MainWindowTest, CommandLineFilesOpenOneByOneInOrder) {
  const std::string a = Fits("a.fts", 1), b = Fits("b.fts", 2), c = Fits("c.fts", 3);
  const std::string broken = folder.File("broken.fts");
  std::ofstream(broken, std::ios::binary) << "SIMPLE  = nonsense";
  // Five names, three of them readable: the index advances to 5, yet a, b and c fill slots 1, 2
  // and 3, because a failed file takes no slot.
  CommandLineFiles = {a, folder.File("missing.fts"), broken, b, c};
  Make()->show();
  // The files are opened from a timer after showing, so the test has to handle events until it
  // stops.
  ASSERT_TRUE(WaitUntil([&] { return !form->CommandLineTimer()->isActive(); }));
  EXPECT_EQ(CommandLineIndex, 5);
  EXPECT_EQ(SlotFileName[1], a);
  EXPECT_EQ(SlotFileName[2], b);
  EXPECT_EQ(SlotFileName[3], c);
  for (int slot = 1; slot <= 3; ++slot) {
    EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(slot)]) << slot;
    ASSERT_NE(SlotWindow(slot), nullptr);
    // The files hold the values 1, 2 and 3 in order, so the slot number is also the expected
    // pixel.
    EXPECT_FLOAT_EQ(SlotImage[static_cast<size_t>(slot)].Planes[1][0], static_cast<float>(slot));
  }
  EXPECT_FALSE(SlotUsed[4]);
  EXPECT_EQ(form->MdiArea()->subWindowList().size(), 3);
  // Each opened file went to the top of the recent files in turn; the missing one gave no
  // message and the damaged one only the reader's.
  EXPECT_EQ(RecentFiles[1], c);
  EXPECT_EQ(RecentFiles[2], b);
  EXPECT_EQ(RecentFiles[3], a);
  EXPECT_EQ(RecentFiles[4], "");
  // Must stop the test on failure, since messages[0] is read next.
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Header"), std::string::npos) << messages[0];
}

TEST_F(MainWindowTest, DroppedImageFilesOpenOthersAreIgnored) {
  const std::string m = Fits("m31.fts");
  const std::string umlaut = Fits("Bild ü 2.FTS", 5);
  // A readable image in spite of its name: a drop goes by the extension, and this file is passed
  // over for lack of one. "Bild ü 2.FTS" shows that upper case is accepted.
  const std::string noExt = Fits("noext", 7);
  std::ofstream(folder.path / "notes.txt") << "text";
  Make()->show();
  Drop({QString::fromStdString(m), QString::fromStdString(folder.File("notes.txt")), QString::fromStdString(noExt),
        QString::fromStdString(folder.File("missing.fts")), QString::fromStdString(umlaut)});
  EXPECT_EQ(SlotFileName[1], m);
  EXPECT_EQ(SlotFileName[2], umlaut);
  // The 5 identifies the umlaut file; the file without an extension would have brought a 7.
  EXPECT_FLOAT_EQ(SlotImage[2].Planes[1][0], 5.0f);
  EXPECT_FALSE(SlotUsed[3]);
  EXPECT_EQ(form->MdiArea()->subWindowList().size(), 2);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(RecentFiles[1], umlaut);
  EXPECT_EQ(RecentFiles[2], m);
  EXPECT_EQ(RecentFiles[3], "");
}

TEST_F(MainWindowTest, WithFortyNineImagesADropIsIgnoredSilently) {
  const std::string m = Fits("m31.fts");
  int loads = 0;
  // Counts the calls and passes them on to the real loader, so the second drop truly opens an
  // image.
  SetImageFileLoader([&](int slot, const std::string &name) {
    ++loads;
    return LoadImageFile(slot, name);
  });
  Make()->show();
  for (int slot = 1; slot <= SlotLimit; ++slot)
    SlotUsed[static_cast<size_t>(slot)] = true;
  Drop({QString::fromStdString(m)});
  EXPECT_EQ(loads, 0);
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(RecentFiles[1], "");
  EXPECT_TRUE(form->MdiArea()->subWindowList().isEmpty());
  // With one slot free again the same drop opens into it.
  SlotUsed[7] = false;
  Drop({QString::fromStdString(m)});
  // The count covers both drops: 0 from the first and 1 from the second. Slot 7 is the only free
  // one, so the window must be there.
  EXPECT_EQ(loads, 1);
  EXPECT_TRUE(SlotHasWindow[7]);
}

TEST_F(MainWindowTest, AFileDroppedDuringALoadWaitsForItsOwnSlot) {
  const std::string a = Fits("a.fts", 1), b = Fits("b.fts", 2);
  Make()->show();
  bool dropped = false;
  SetImageFileLoader([&](int slot, const std::string &name) {
    // The loader runs again for b. The flag, set before the inner drop, keeps that second call
    // from dropping once more.
    if (!dropped) {
      // The load handles events, and a drop arrives meanwhile.
      dropped = true;
      Drop({QString::fromStdString(b)});
      // The inner drop has returned without loading b, which only waits in line while the load of
      // a goes on.
      EXPECT_FALSE(SlotUsed[2]);
    }
    return LoadImageFile(slot, name);
  });
  // No events are handled between this call and the checks, so the outer drop must have loaded the
  // waiting b as well before it returns.
  Drop({QString::fromStdString(a)});
  EXPECT_EQ(SlotFileName[1], a);
  EXPECT_EQ(SlotFileName[2], b);
  EXPECT_FLOAT_EQ(SlotImage[1].Planes[1][0], 1.0f);
  EXPECT_FLOAT_EQ(SlotImage[2].Planes[1][0], 2.0f);
  EXPECT_EQ(RecentFiles[1], b);
  EXPECT_EQ(RecentFiles[2], a);
}

TEST_F(MainWindowTest, CloseDuringAnOperationStopsItAndClosesWhenItHasEnded) {
  Make()->show();
  // Makes the form see an operation in progress, so that close() has to wait.
  OperationFinished = false;
  // The close is posted and runs only when the loop below handles events, as a user's click during
  // an operation would.
  QTimer::singleShot(0, form.data(), [this] { form->close(); });
  // The running operation: polls the abort flag while it handles events, as long loops do.
  for (int round = 0; round < 500 && !AbortRequested; ++round)
    WaitProcessingMessages(10);
  // The state in between: all stop flags are set and the close is noted, but the window stays
  // visible and no settings are written until the operation has ended.
  ASSERT_TRUE(AbortRequested);
  EXPECT_TRUE(StopRequested);
  EXPECT_TRUE(BatchStop);
  EXPECT_TRUE(MainWindowInactive);
  EXPECT_TRUE(form->ClosePending());
  EXPECT_TRUE(form->isVisible());
  EXPECT_FALSE(SettingsFileExists());
  OperationFinished = true; // the operation returns
  ASSERT_TRUE(WaitUntil([&] { return !form->isVisible(); }));
  EXPECT_FALSE(form->ClosePending());
  EXPECT_TRUE(SettingsFileExists());
}

TEST_F(MainWindowTest, AnOperationThatDoesNotEndIsAbandonedWithTheSettingsSaved) {
  Make()->show();
  // A 2 x 2 image with four values stands for data the operation is working on; the checks at the
  // end look whether it is still there.
  SlotUsed[1] = true;
  SlotImage[1].Width = SlotImage[1].Height = 2;
  SlotImage[1].Planes[1].assign(4, 3.0f);
  bool abandoned = false;
  bool settingsWritten = false;
  // Shortens the wait so that the form gives up well within the rounds of the loop below.
  form->SetShutdownWaitMs(200);
  form->SetAbandonHandler([&] {
    abandoned = true;
    // Looked up inside the handler, because the settings must be on disk by the time the operation
    // is abandoned, not just at some later point.
    settingsWritten = SettingsFileExists();
  });
  OperationFinished = false;
  QTimer::singleShot(0, form.data(), [this] { form->close(); });
  // An operation that ignores the flags.
  for (int round = 0; round < 1000 && !abandoned; ++round)
    WaitProcessingMessages(10);
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(settingsWritten);
  // Nothing the operation may still use was freed.
  EXPECT_TRUE(SlotUsed[1]);
  EXPECT_EQ(SlotImage[1].Planes[1].size(), 4u);
}

TEST_F(MainWindowTest, CloseDuringALoadWaitsForTheLoad) {
  const std::string a = Fits("a.fts", 1);
  Make()->show();
  // Starts as false, so the test also fails if the loader is never called.
  bool visibleAfterClose = false;
  SetImageFileLoader([&](int slot, const std::string &name) {
    // Closes from within the load. No operation flag is set here, so the running load alone must
    // hold the close back.
    form->close();
    WaitProcessingMessages(100);
    visibleAfterClose = form->isVisible();
    return LoadImageFile(slot, name);
  });
  Drop({QString::fromStdString(a)});
  EXPECT_TRUE(visibleAfterClose);
  EXPECT_TRUE(SlotHasWindow[1]);
  // The load still gets its window first; the postponed close is carried out once events are
  // handled again.
  ASSERT_TRUE(WaitUntil([&] { return !form->isVisible(); }));
  EXPECT_TRUE(SettingsFileExists());
}

TEST_F(MainWindowTest, StatusBarShowsProcessorAndMemory) {
  Make()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  EXPECT_TRUE(form->StatusPanel(0)->text().endsWith(QStringLiteral("detected")));
  // Fills a slot directly, without a window, as a run does for its work images. Planes count from
  // 1, and the six values match 3 x 2 pixels.
  const auto image = [](int slot) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 3;
    img.Height = 2;
    img.PlaneCount = 1;
    img.Planes[1] = {0, 1, 2, 3, 4, 5};
    SlotUsed[static_cast<size_t>(slot)] = true;
  };
  // Compares only the beginning and the end, since the amount of free memory between them varies.
  // With the comma before it, "1 Bild" matches neither "11 Bild" nor "1 Bilder".
  const auto counted = [&](const char *count) {
    const QString memory = form->StatusPanel(2)->text();
    EXPECT_TRUE(memory.startsWith(QStringLiteral(" Freier Speicher: "))) << memory.toStdString();
    EXPECT_TRUE(memory.endsWith(QStringLiteral(" MByte, ") + QString::fromUtf8(count))) << memory.toStdString();
  };
  // The count is that of the image windows: a run's work images (used slots without a
  // window) are not counted, before, during or after the windows come and go.
  image(1);
  image(2);
  form->CreateMDIChild(1);
  counted("1 Bild");
  form->CreateMDIChild(2);
  counted("2 Bilder");
  image(7);
  image(8);
  form->UpdateMemoryStatus();
  counted("2 Bilder");
  // UpdateMemoryStatus is not called before the next check, so the closing itself must refresh the
  // panel. The same holds for FreeSlot below.
  SlotWindow(1)->close(); // closed by the user
  counted("1 Bild");
  FreeSlot(2); // closed by the engine (the end of a run)
  EXPECT_FALSE(SlotHasWindow[2]);
  counted("0 Bilder");
  form->UpdateMemoryStatus();
  counted("0 Bilder");
  // Slots 7 and 8 are still in use while the panel shows 0, so it counts windows and not slots.
  EXPECT_TRUE(SlotUsed[7] && SlotUsed[8]);
}

TEST_F(MainWindowTest, StartUpWindowsAreCreatedOnceAndDockedOnesFollowTheMainWindow) {
  Make();
  CreateStartupForms(form.data());
  for (int number : StartupFormNumbers) {
    EXPECT_TRUE(FormCreated[static_cast<size_t>(number)]) << number;
    ASSERT_NE(ToolForm(number), nullptr) << number;
    EXPECT_FALSE(ToolForm(number)->isVisible()) << number;
  }
  form->setGeometry(100, 100, 800, 600);
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  QWidget *header = ToolForm(3);
  header->show();
  // Gives events from the showing time to settle, so that the position read next is the starting
  // point for the comparison.
  QTest::qWait(20);
  const QPoint before = header->pos();
  form->move(form->x() + 30, form->y());
  ASSERT_TRUE(WaitUntil([&] { return header->pos() != before; }, 2000));
  // The docked window must move by the same 30 pixels to the right and keep its height on the
  // screen, which means that its offset to the main window is kept.
  EXPECT_EQ(header->pos(), before + QPoint(30, 0));
}

TEST_F(MainWindowTest, WindowMenuSizesWindows) {
  const std::string a = Fits("a.fts", 1), b = Fits("b.fts", 2);
  Make()->show();
  Drop({QString::fromStdString(a), QString::fromStdString(b)});
  ASSERT_EQ(form->MdiArea()->subWindowList().size(), 2);
  // Tiling puts the windows side by side: equal top edges, different left edges. bereinander1Click
  // stacks them, so the two conditions swap.
  form->WindowTileItemClick();
  const QRect r1 = SlotWindow(1)->geometry();
  const QRect r2 = SlotWindow(2)->geometry();
  EXPECT_EQ(r1.top(), r2.top());
  EXPECT_NE(r1.left(), r2.left());
  form->bereinander1Click();
  EXPECT_EQ(SlotWindow(1)->geometry().left(), SlotWindow(2)->geometry().left());
  EXPECT_NE(SlotWindow(1)->geometry().top(), SlotWindow(2)->geometry().top());
  form->WindowMinimizeItemClick();
  EXPECT_TRUE(SlotWindow(1)->isMinimized());
  EXPECT_TRUE(SlotWindow(2)->isMinimized());
  // Both windows are minimised, so the one to be restored is made active first.
  form->MdiArea()->setActiveSubWindow(SlotWindow(2));
  form->AufBildgre1Click();
  EXPECT_FALSE(SlotWindow(2)->isMinimized());
}

TEST_F(MainWindowTest, FirstShowingTranslatesTheMenusItKnows) {
  std::ofstream(folder.path / "QNlang_Test.txt", std::ios::binary)
      << "[0_V\r\n[1]4.4\r\n[1_M\r\n[1]File\r\n[4]Window\r\n";
  Make();
  // The language file is already in place, but construction alone leaves the German title; the
  // translation comes with the first showing.
  EXPECT_EQ(form->FileMenu()->title(), QStringLiteral("&Datei"));
  form->show();
  EXPECT_EQ(form->FileMenu()->title(), QStringLiteral("File"));
  EXPECT_EQ(form->WindowMenu()->title(), QStringLiteral("Window"));
}

TEST_F(MainWindowTest, TheStoredZoomPresetIsSelectedAndWrittenBack) {
  // The stored number is computed from 50 percent, so the test follows the whole way round:
  // percent, stored value, ZoomCode, preset index and back to 50.
  const int stored50 = ZoomStoredValue(50);
  ASSERT_GE(stored50, -3);
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary) << "Zoom: " << stored50 << "\r\n";
  Make()->show();
  // Guards the array access that follows against an index for no preset.
  ASSERT_GE(ZoomPresetIndex(ZoomCode), 1);
  EXPECT_EQ(ZoomPresets[static_cast<size_t>(ZoomPresetIndex(ZoomCode))].Percent, 50);
  // A new window opens at the preset (the image suits every zoom).
  const std::string a = Fits("a.fts");
  Drop({QString::fromStdString(a)});
  EXPECT_EQ(DisplaySettings[1].Zoom, 50);
  // Autozoom chosen meanwhile is what the file keeps.
  ZoomCode = 0;
  // The file is read right after this call, so close() must have written it before returning.
  EXPECT_TRUE(form->close());
  EXPECT_NE(ReadAll(folder.path / "quenlith.ini").find("Zoom: " + std::to_string(ZoomStoredValue(0)) + "\r\n"),
            std::string::npos);
}

TEST_F(MainWindowTest, EscapeStopsAndMinimisingMakesTheWindowInactive) {
  Make()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  // Cleared first, so that true afterwards can only come from the key.
  AbortRequested = StopRequested = false;
  QTest::keyClick(form.data(), Qt::Key_Escape);
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(StopRequested);
  form->showMinimized();
  // The window state changes through events, so the flag is awaited instead of being read at once.
  ASSERT_TRUE(WaitUntil([&] { return MainWindowInactive; }, 2000));
  form->showNormal();
  ASSERT_TRUE(WaitUntil([&] { return !MainWindowInactive; }, 2000));
}

TEST_F(MainWindowTest, TheStoredPositionIsTheFramesSoTheTitleBarStaysOnTheScreen) {
  // "Links: 0, Oben: 0" put the client area at the corner and the title bar above the
  // screen. The position stored and restored is the frame's, the size the client area's.
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary)
      << "Links: 0\r\nOben: 0\r\nBreite: 700\r\nHoehe: 500\r\n";
  Make()->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form.data()));
  EXPECT_EQ(form->frameGeometry().topLeft(), QPoint(0, 0));
  EXPECT_EQ(form->size(), QSize(700, 500));
  // Without a frame both corners would coincide, and the test could not tell the frame's position
  // from the client area's.
  ASSERT_NE(form->geometry().topLeft(), form->frameGeometry().topLeft()) << "the platform shows no frame";
  // move() places the frame of a top-level window, so exactly 40 and 30 are expected in the file,
  // without any offset for the title bar.
  form->move(40, 30);
  QApplication::processEvents();
  EXPECT_TRUE(form->close());
  const std::string ini = ReadAll(folder.path / "quenlith.ini");
  EXPECT_NE(ini.find("Links: 40\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Oben: 30\r\n"), std::string::npos) << ini;
  EXPECT_NE(ini.find("Breite: 700\r\n"), std::string::npos) << ini;
}

TEST_F(MainWindowTest, RelativeNamesFromTheCommandLineAndDropsAreMadeAbsoluteOnArrival) {
  // quenlith *.fits: the recent files held the bare names under the open dialog's folder.
  std::filesystem::create_directories(folder.path / "sub");
  const std::string a = Fits("a.fts", 1), b = Fits("sub/b.fts", 2), c = Fits("c.fts", 3);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(folder.path);
  // Names a folder that has nothing to do with the files, so a bare name resolved against it would
  // show up in the comparisons.
  OpenDialogFileName = "/anderswo/bild.fits";
  CommandLineFiles = {"a.fts", "./sub/b.fts"};
  // Built while the working directory is the program folder. The files are loaded only after
  // showing, when the directory has changed back, so the constructor must have made the names
  // absolute.
  Make();
  // The working directory may change after the start: the names were taken at once.
  std::filesystem::current_path(before);
  form->show();
  ASSERT_TRUE(WaitUntil([&] { return !form->CommandLineTimer()->isActive(); }));
  EXPECT_EQ(SlotFileName[1], a);
  EXPECT_EQ(SlotFileName[2], b);
  EXPECT_EQ(RecentFiles[1], b);
  EXPECT_EQ(RecentFiles[2], a);
  std::filesystem::current_path(folder.path);
  // Called directly with a bare name, which has to be completed from the working directory before
  // that is put back.
  form->OpenDroppedFiles({QStringLiteral("c.fts")});
  std::filesystem::current_path(before);
  EXPECT_EQ(SlotFileName[3], c);
  EXPECT_EQ(RecentFiles[1], c);
  // A global that TearDown does not reset, so it is emptied here.
  OpenDialogFileName.clear();
}

TEST_F(MainWindowTest, WindowMenuListsTheImageWindowsWithTheActiveOneChecked) {
  const std::string a = Fits("erstes.fts", 1), b = Fits("zweites\nmit Umbruch.fts", 2);
  Make()->show();
  OptionFlags[32] = 0; // captions show the name alone
  Drop({QString::fromStdString(a), QString::fromStdString(b)});
  ASSERT_EQ(form->MdiArea()->subWindowList().size(), 2);
  // A line break in a name shows as a mark: captions and menu items stay on one line (the
  // window wide enough for its whole name).
  SlotWindow(2)->resize(600, SlotWindow(2)->height());
  UpdateWindowCaption(2);
  const QString caption = SlotWindow(2)->windowTitle();
  EXPECT_FALSE(caption.contains(QLatin1Char('\n')));
  // U+240A is the visible symbol for a line feed.
  EXPECT_TRUE(caption.contains(QChar(0x240A))) << caption.toStdString();

  // Rebuilds the list before collecting its items, so pointers from an earlier call should not be
  // used after the next one; list is therefore assigned anew below.
  const auto items = [&] {
    form->RefreshWindowList();
    QList<QAction *> list;
    for (QAction *act : form->WindowMenu()->actions())
      if (act->objectName().startsWith(QStringLiteral("WindowListItem")))
        list.append(act);
    return list;
  };
  QList<QAction *> list = items();
  ASSERT_EQ(list.size(), 2);
  EXPECT_EQ(list[0]->text(), QStringLiteral("&1 erstes.fts"));
  EXPECT_FALSE(list[1]->text().contains(QLatin1Char('\n')));
  EXPECT_FALSE(list[0]->isChecked());
  // The file dropped last has the active window, hence the check mark on the second item.
  EXPECT_TRUE(list[1]->isChecked());
  // Choosing the first brings it to the front, also from the minimised state.
  SlotWindow(1)->showMinimized();
  list[0]->trigger();
  EXPECT_EQ(form->MdiArea()->activeSubWindow(), SlotWindow(1));
  EXPECT_FALSE(SlotWindow(1)->isMinimized());
  list = items();
  ASSERT_EQ(list.size(), 2);
  EXPECT_TRUE(list[0]->isChecked());
  EXPECT_FALSE(list[1]->isChecked());
  // Rebuilt, never doubled; gone with the windows.
  items();
  EXPECT_EQ(items().size(), 2);
  SlotWindow(1)->close();
  SlotWindow(2)->close();
  // Lets pending events of the two closings run before the list is built again.
  QApplication::processEvents();
  EXPECT_TRUE(items().isEmpty());
  // TearDown does not reset the option flags, so this one is put back for the tests that follow.
  OptionFlags[32] = 1;
}
