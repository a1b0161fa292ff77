/*
 * Builds the main window and frames its life with the settings: the constructor resets the shared
 * state, then loads settings, bounds and language; closeEvent stops running work and writes the
 * settings back. The bounds travel both ways through the global MainWindowBounds.
 */
#include "shell/MainForm.h"

#include "core/ShellHooks.h"
#include "core/StopFlags.h"
#include "shell/Language.h"
#include "shell/Settings.h"
#include "shell/ToolForms.h"
#include "stacking/BatchGlobals.h"

#include <QCloseEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>
#include <QScreen>

#include <algorithm>

namespace quenlith {

namespace {
// A QPointer clears itself when the window is destroyed, so MainForm() cannot return a dangling
// pointer.
QPointer<TMainForm> g_mainForm;
constexpr int ShutdownWaitMs = 5000;
} // namespace

TMainForm *MainForm() {
  return g_mainForm.data();
}

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent) {
  g_mainForm = this;
  setWindowTitle(QStringLiteral("Quenlith"));
  setObjectName(QStringLiteral("MainForm"));
  mdiArea_ = new QMdiArea(this);
  mdiArea_->setObjectName(QStringLiteral("MdiArea"));
  setCentralWidget(mdiArea_);
  resize(1200, 800);

  // The resets must precede loading, or they would wipe what the files supply.
  ResetToolFormRegistry();
  ResetSettings();
  UnloadLanguageFile();
  OperationFinished = true;
  OperationRunning = false;
  if (!ProgramDir.empty()) {
    // Seeds the bounds with the present geometry, because ApplyStoredBounds uses whatever they
    // hold after the read.
    MainWindowBounds = {x(), y(), width(), height()};
    LoadSettings(ProgramDir);
    ApplyStoredBounds();
    const std::string language = FindLanguageFile(ProgramDir);
    if (!language.empty())
      LoadLanguageFile(language);
  } else {
    FinishSettingsAfterRead();
  }
}

void TMainForm::ApplyStoredBounds() {
  // Bounds from an old file or another screen layout must still give a usable window.
  TBounds b = MainWindowBounds;
  b.Width = std::clamp(b.Width, 320, 16000);
  b.Height = std::clamp(b.Height, 240, 16000);
  const QScreen *screen = QGuiApplication::primaryScreen();
  // The virtual geometry spans all screens of the desktop, so a window on a second screen keeps
  // its place. Only a fully invisible one moves to the primary screen's corner, with its size
  // kept.
  if (screen && !screen->virtualGeometry().intersects(QRect(b.Left, b.Top, b.Width, b.Height))) {
    b.Left = screen->availableGeometry().left();
    b.Top = screen->availableGeometry().top();
  }
  setGeometry(b.Left, b.Top, b.Width, b.Height);
}

void TMainForm::closeEvent(QCloseEvent *event) {
  SaveSettingsOnClose = true;
  StopRequested = true;
  if (OperationRunning && !OperationFinished) {
    AbortRequested = true;
    BatchStop = true;
    QElapsedTimer waited;
    waited.start();
    // Messages are handled in 50 ms steps while the operation winds down; after the limit the
    // close goes on regardless.
    while (!OperationFinished && waited.elapsed() < ShutdownWaitMs)
      WaitProcessingMessages(50);
  }
  if (SaveSettingsOnClose && !ProgramDir.empty()) {
    // A maximised window stores its restored size, not the full-screen one.
    const QRect g = normalGeometry().isValid() ? normalGeometry() : geometry();
    MainWindowBounds = {g.x(), g.y(), g.width(), g.height()};
    // An empty result means the write failed; the user is warned, but the window still closes.
    if (SaveSettings(ProgramDir).empty())
      MessageDialog("Die Einstellungen konnten nicht gespeichert werden (" + ProgramDir + "/" +
                        std::string(SettingsFileName) + ").",
                    DialogKind::Warning);
  }
  event->accept();
}

} // namespace quenlith
