/*
 * Connects the engine's shell hooks to Qt, so that code without Qt types can show messages, keep
 * events flowing, set the cursor and ask for the active image. The hooks look up MainForm() at
 * each call instead of keeping a pointer, so they also work while no main window exists.
 */
#include "shell/ShellHooksQt.h"

#include "core/ShellHooks.h"
#include "shell/MainForm.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QStatusBar>

namespace quenlith {

namespace {
QString ToQ(const std::string &s) { return QString::fromStdString(s); }

// A confirmation returns from its own case, and anything but Yes counts as No; the other kinds
// fall through to a plain box that answers Ok.
DialogAnswer ShowMessage(const std::string &text, DialogKind kind) {
  QMessageBox box(MainForm());
  box.setWindowTitle(QStringLiteral("Quenlith"));
  // Texts may come from files and headers: never interpret them as rich text.
  box.setTextFormat(Qt::PlainText);
  box.setText(ToQ(text));
  switch (kind) {
  case DialogKind::Information:
    box.setIcon(QMessageBox::Information);
    break;
  case DialogKind::Warning:
    box.setIcon(QMessageBox::Warning);
    break;
  case DialogKind::Error:
    box.setIcon(QMessageBox::Critical);
    break;
  case DialogKind::Confirmation:
    box.setIcon(QMessageBox::Question);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? DialogAnswer::Yes : DialogAnswer::No;
  }
  box.exec();
  return DialogAnswer::Ok;
}
} // namespace

void InstallQtShellHooks() {
  ShellHooks &h = Hooks();
  h.messageDialog = ShowMessage;
  h.processPendingEvents = [] { QCoreApplication::processEvents(); };
  h.waitProcessingMessages = [](int ms) {
    QElapsedTimer timer;
    timer.start();
    // The body runs before the time is checked, so a wait of 0 ms still handles pending events
    // once.
    do
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    while (timer.elapsed() < ms);
  };
  h.showStatus = [](const std::string &text) {
    if (TMainForm *f = MainForm())
      f->statusBar()->showMessage(ToQ(text));
  };
  // Qt stacks override cursors, so each push needs its own pop.
  h.pushBusyCursor = [] { QApplication::setOverrideCursor(Qt::WaitCursor); };
  h.popBusyCursor = [] { QApplication::restoreOverrideCursor(); };
  h.activeWindowSlot = []() -> int {
    TMainForm *f = MainForm();
    if (!f)
      return -1;
    QMdiSubWindow *w = f->MdiArea()->activeSubWindow();
    if (!w)
      return -1;
    bool ok = false;
    // A missing or non-numeric Tag converts to 0 with ok false; testing ok keeps it from passing
    // as slot 0.
    const int tag = w->property("Tag").toInt(&ok);
    return ok ? tag : -1;
  };
}

} // namespace quenlith
