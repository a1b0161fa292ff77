#include "ui/shell/ShellHooksQt.h"

#include "core/Language.h"
#include "ui/base/InputBox.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/QuestionBox.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ChannelProgressWidget.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/frame/PictureWidget.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMessageBox>
#include <QPointer>
#include <QStatusBar>

namespace quenlith {

namespace {
QString ToQ(const std::string &s) {
  return QString::fromStdString(s);
}

void SetButtonText(QMessageBox &box, QMessageBox::StandardButton which, const std::string &text) {
  if (QAbstractButton *b = box.button(which))
    b->setText(DisplayText(text));
}
} // namespace

void PrepareMessageDialog(QMessageBox &box, const std::string &text, DialogKind kind) {
  // Texts may come from files and headers: never interpret them as rich text.
  box.setTextFormat(Qt::PlainText);
  box.setText(DisplayText(text));
  switch (kind) {
  case DialogKind::Information:
    box.setIcon(QMessageBox::Information);
    box.setWindowTitle(QStringLiteral("Information"));
    box.setStandardButtons(QMessageBox::Ok);
    break;
  case DialogKind::Warning:
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(DisplayText(GetLangText(18208, "Warnung")));
    box.setStandardButtons(QMessageBox::Ok);
    break;
  case DialogKind::Error:
    box.setIcon(QMessageBox::Critical);
    box.setWindowTitle(QStringLiteral("Fehler"));
    box.setStandardButtons(QMessageBox::Ok);
    break;
  case DialogKind::Confirmation:
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(DisplayText(GetLangText(18464, "Bestätigen")));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    break;
  }
  SetButtonText(box, QMessageBox::Ok, GetLangText(262, "OK"));
  SetButtonText(box, QMessageBox::Cancel, GetLangText(518, "Abbrechen"));
  SetButtonText(box, QMessageBox::Yes, LeadingWord(GetLangText(83488, "Ja")));
  SetButtonText(box, QMessageBox::No, LeadingWord(GetLangText(149024, "Nein")));
}

DialogAnswer RunMessageDialog(const std::string &text, DialogKind kind) {
  // Above the tool window that reports (the tool windows stay on top: a box of the main
  // window would open behind them); on the heap, since that window may go while it runs.
  QWidget *owner = BoxOwnerWindow();
  QPointer<QMessageBox> box = new QMessageBox(owner ? owner : static_cast<QWidget *>(MainForm()));
  StandAboveOwner(*box, owner);
  PrepareMessageDialog(*box, text, kind);
  const int result = box->exec();
  delete box.data();
  switch (result) {
  case QMessageBox::Yes:
    return DialogAnswer::Yes;
  case QMessageBox::No:
    return DialogAnswer::No;
  case QMessageBox::Cancel:
    return DialogAnswer::Cancel;
  default:
    return kind == DialogKind::Confirmation ? DialogAnswer::No : DialogAnswer::Ok;
  }
}

void InstallQtShellHooks() {
  ShellHooks &h = Hooks();
  h.messageDialog = RunMessageDialog;
  h.yesNoCancel = RunYesNoCancelBox;
  h.inputBox = RunInputQueryBox;
  h.processPendingEvents = [] { QCoreApplication::processEvents(); };
  h.waitProcessingMessages = WaitProcessingMessagesQt;
  h.showStatus = [](const std::string &text) {
    if (TMainForm *f = MainForm())
      f->statusBar()->showMessage(ToQ(text));
  };
  h.pushBusyCursor = [] { PushCursor(Qt::WaitCursor); };
  h.popBusyCursor = [] { PopCursor(); };
  h.activeWindowSlot = []() -> int {
    TMainForm *f = MainForm();
    if (!f)
      return -1;
    // The current window stays the active image while another top-level window (a tool
    // window, a dialog) has the focus.
    QMdiSubWindow *w = f->MdiArea()->currentSubWindow();
    if (!w)
      return -1;
    bool ok = false;
    const int tag = w->property("Tag").toInt(&ok);
    return ok ? tag : -1;
  };
  h.closeSlotWindow = [](int slot) -> bool {
    TMDIChild *w = SlotWindow(slot);
    return w ? w->CloseForEngine() : true;
  };
  // The renderer draws into the image windows' pictures; long filters report into their
  // progress displays.
  InstallPictureHooks();
  InstallChannelProgressHook();
  // File dialogs made anywhere show their folder, names and columns whole.
  KeepEveryFileDialogReadable();
}

} // namespace quenlith
