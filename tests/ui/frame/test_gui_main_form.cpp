// The main window starts and closes cleanly.
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "ui/base/ScreenFit.h"
#include "ui/frame/MainForm.h"

#include <QApplication>
#include <QMdiArea>
#include <QScreen>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

using namespace quenlith;

// Checks the main window's life cycle and the placement of its frame. Settings and language are
// read from the program folder while the form is constructed, and the settings are written back
// when it closes, so a test must prepare the folder before creating the form. The placement rule
// is tested as a plain calculation over several screens, stored bounds and frame margins, and then
// once with a real form on a first start.
TEST(MainForm, OpensEmptyTitledQuenlithAndCloses) {
  auto *form = new TMainForm;
  form->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(form));
  EXPECT_EQ(form->windowTitle(), QStringLiteral("Quenlith"));
  EXPECT_EQ(MainForm(), form);
  EXPECT_TRUE(form->MdiArea()->subWindowList().isEmpty());
  EXPECT_TRUE(form->close());
  delete form;
  EXPECT_EQ(MainForm(), nullptr);
}

namespace {
// Points the global program folder at a fresh temporary directory for the lifetime of the object.
// Declare it before the form, which reads its files during construction, and delete the form
// before it goes out of scope.
struct ProgramFolder {
  std::filesystem::path path;
  ProgramFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quenlith_prog_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    path = ::mkdtemp(tmpl.data());
    ProgramDir = path.string();
  }
  ~ProgramFolder() {
    ProgramDir.clear();
    // Settings and language are global and would otherwise carry over into the next test.
    ResetSettings();
    UnloadLanguageFile();
    std::error_code ec;
    // The overload with an error code reports a failure without throwing, which matters in a
    // destructor.
    std::filesystem::remove_all(path, ec);
  }
};

std::string ReadAll(const std::filesystem::path &p) {
  // Binary mode keeps the "\r\n" line ends that the checks search for.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
} // namespace

TEST(MainForm, ReadsSettingsAndLanguageAtStartAndWritesSettingsAtClose) {
  ProgramFolder folder;
  std::ofstream(folder.path / "quenlith.ini", std::ios::binary)
      << "Links: 10\r\nOben: 20\r\nBreite: 700\r\nHoehe: 500\r\nJPEG Qualitaet in %: 70\r\nEine fremde Zeile\r\n";
  std::ofstream(folder.path / "QNlang_Test.txt", std::ios::binary) << "[0_V\r\n[1]4.4\r\n[1_M\r\n[1]File\r\n";
  auto *form = new TMainForm;
  EXPECT_EQ(JpegQuality, 70);
  EXPECT_EQ(form->width(), 700);
  EXPECT_EQ(form->height(), 500);
  EXPECT_TRUE(LangActive);
  EXPECT_DOUBLE_EQ(LangFileVersion, 4.4);
  // Changed in memory only; finding 71 in the file shows that closing writes the current values
  // and does not leave the old file alone.
  JpegQuality = 71;
  EXPECT_TRUE(form->close());
  delete form;
  const std::string written = ReadAll(folder.path / "quenlith.ini");
  EXPECT_NE(written.find("JPEG Qualitaet in %: 71\r\n"), std::string::npos);
  EXPECT_NE(written.find("Breite: 700\r\nHoehe: 500\r\n"), std::string::npos);
  // A line the program does not know survives the round trip.
  EXPECT_NE(written.find("\r\nEine fremde Zeile\r\n \r\n"), std::string::npos);
}

TEST(MainForm, StoredBoundsGiveAFrameOnTheScreensFreeArea) {
  struct Area {
    const char *name;
    QRect rect;
  };
  const Area areas[] = {{"1280 x 800", QRect(0, 0, 1280, 800)},
                        {"1920 x 1080", QRect(0, 0, 1920, 1080)},
                        {"1280 x 800 below a panel", QRect(0, 28, 1280, 772)}};
  struct Stored {
    const char *what;
    TBounds bounds;
  };
  const Stored stored[] = {{"first start", {0, 0, 1200, 800}},
                           {"from a larger monitor", {2200, 1200, 1800, 1000}},
                           {"left of the screen", {-700, -300, 900, 600}},
                           {"fits", {100, 50, 800, 600}},
                           {"tiny", {40, 40, 10, 10}}};
  // Openbox's frame, and the one assumed before the window manager has framed the window.
  const QMargins frames[] = {QMargins(1, 24, 1, 1), ExpectedFrameMargins()};
  for (const Area &a : areas)
    for (const Stored &s : stored)
      for (const QMargins &m : frames) {
        SCOPED_TRACE(std::string(a.name) + ", " + s.what + ", title bar " + std::to_string(m.top()));
        const QRect frame = StoredMainFrame(s.bounds, m, a.rect);
        EXPECT_TRUE(a.rect.contains(frame))
            << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
        // The minimum applies to the client area, so the frame's margins are taken off first.
        const QSize client = frame.size().shrunkBy(m);
        EXPECT_GE(client.width(), MainMinWidth);
        EXPECT_GE(client.height(), MainMinHeight);
        // The stored size is that of the client area, raised to the minimum and then enlarged by
        // the margins: 1200 x 800 with margins 1, 24, 1, 1 becomes 1202 x 825. That fits on 1920 x
        // 1080 and must stay unchanged, but it is too high for 1280 x 800 and has to shrink.
        const QRect wanted(s.bounds.Left, s.bounds.Top, std::max(s.bounds.Width, MainMinWidth) + m.left() + m.right(),
                           std::max(s.bounds.Height, MainMinHeight) + m.top() + m.bottom());
        if (a.rect.contains(wanted)) {
          EXPECT_EQ(frame, wanted) << "bounds that fit stay as they are";
        }
      }
  // The first start on 1920 x 1080 keeps its 1200 x 800.
  EXPECT_EQ(StoredMainFrame({0, 0, 1200, 800}, QMargins(1, 24, 1, 1), QRect(0, 0, 1920, 1080)).size(),
            QSize(1202, 825));
  // On 1280 x 800 the status bar stays above the screen's lower edge.
  EXPECT_EQ(StoredMainFrame({0, 0, 1200, 800}, QMargins(1, 24, 1, 1), QRect(0, 0, 1280, 800)).bottom(), 799);
}

TEST(MainForm, FirstStartFitsTheScreenWithTheHistogramInside) {
  ProgramFolder folder; // no settings file: a first start
  auto *form = new TMainForm;
  const QScreen *screen = form->screen();
  ASSERT_NE(screen, nullptr);
  const QRect area = screen->availableGeometry();
  // The form's size excludes the window frame, so the expected margins are added to get the outer
  // rectangle.
  const QRect frame(form->pos(), form->size().grownBy(ExpectedFrameMargins()));
  EXPECT_TRUE(area.contains(frame)) << frame.width() << "x" << frame.height() << " on " << area.width() << "x"
                                    << area.height();
  EXPECT_TRUE(HistWinBoundsAtDefault);
  EXPECT_TRUE(area.contains(QRect(HistWinBounds.Left, HistWinBounds.Top, HistWinBounds.Width, HistWinBounds.Height)));
  EXPECT_TRUE(frame.contains(QRect(HistWinBounds.Left, HistWinBounds.Top, HistWinBounds.Width, HistWinBounds.Height)));
  EXPECT_TRUE(form->close());
  delete form;
}
