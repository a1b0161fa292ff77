/*
 * Runs the file menu: opening, closing and saving images, the recent files and the menu of last
 * functions. One TFileCommands, owned by the main form, holds the menu items and both file
 * dialogs. A load takes a free slot, notes the file name, reads the image into the slot and then
 * shows its window. Changes to the recent list come back through a handler that refreshes the menu
 * items. Work that depends on settings waits for the main form's first showing. Images held by a
 * tool dialog are recognised by their window's buttons and are neither closed nor saved here.
 */
#include "ui/common/FileCommands.h"

#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/RecentFiles.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/LoadSave.h"
#include "formats/OpenableFiles.h"
#include "formats/SaveOptions.h"
#include "formats/UserRaw.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/SaveDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QFileInfo>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <cctype>
#include <filesystem>
#include <new>
#include <system_error>

namespace quenlith {

namespace {

// The object is a child of the main form; the QPointer turns null when the form deletes it.
QPointer<TFileCommands> g_commands;

} // namespace

std::string HeldImageText(bool save) {
  return save ? "Speichern: dieses Bild ist gesperrt, solange der offene Dialog damit arbeitet. Erst den Dialog "
                "beenden, dann speichern."
              : "Schließen: dieses Bild ist gesperrt, solange der offene Dialog damit arbeitet. Erst den Dialog "
                "beenden, dann schließen.";
}

namespace {

// The caption must match exactly, "&" included; otherwise a new menu is added to the bar.
QMenu *FindOrCreateFileMenu(TMainForm &form) {
  for (QAction *a : form.menuBar()->actions())
    if (a->menu() && a->text() == QStringLiteral("&Datei"))
      return a->menu();
  QMenu *menu = form.menuBar()->addMenu(QStringLiteral("&Datei"));
  menu->setObjectName(QStringLiteral("File1"));
  return menu;
}

QAction *FindItem(QMenu *menu, const QString &caption) {
  for (QAction *a : menu->actions())
    if (a->text() == caption)
      return a;
  return nullptr;
}

bool SameFile(const std::string &a, const std::string &b) {
  return a == b;
}

} // namespace

// The name's own "&" is doubled so that it is shown and does not mark a shortcut key: number 2
// with "R&D.fit" gives "&2 R&&D.fit".
QString RecentFileCaption(int n, const std::string &fileName) {
  QString name = VisibleControlCharacters(QString::fromStdString(fileName));
  name.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return QStringLiteral("&") + QString::number(n) + QLatin1Char(' ') + name;
}

TFileCommands *FileCommands() {
  return g_commands.data();
}

void InstallFileCommands(TMainForm &form) {
  if (g_commands)
    delete g_commands.data();
  g_commands = new TFileCommands(form);
}

TFileCommands::TFileCommands(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("FileCommands"));
  fileMenu_ = FindOrCreateFileMenu(form);
  openDialog_ = new TPicOpenDialog(&form);
  saveDialog_ = new TJSaveDialog(&form);
  LastFunctionsMenu(&form);

  // The inner lambda holds a copy of the handler, because the connection outlives this
  // constructor.
  auto guarded = [](auto fn) { return [fn] { RunGuarded(fn); }; };
  openItem_ = fileMenu_->addAction(QStringLiteral("Öff&nen"));
  openItem_->setObjectName(QStringLiteral("FileOpenItem"));
  openItem_->setShortcut(QKeySequence(Qt::Key_F3));
  connect(openItem_, &QAction::triggered, this, guarded([this] { FileOpenItemClick(); }));
  closeItem_ = fileMenu_->addAction(QStringLiteral("S&chließen"));
  closeItem_->setObjectName(QStringLiteral("FileCloseItem"));
  connect(closeItem_, &QAction::triggered, this, guarded([this] { FileCloseItemClick(); }));
  saveItem_ = fileMenu_->addAction(QStringLiteral("Speichern &unter..."));
  saveItem_->setObjectName(QStringLiteral("FileSaveItem"));
  saveItem_->setShortcut(QKeySequence(Qt::Key_F2));
  connect(saveItem_, &QAction::triggered, this, guarded([this] { FileSaveItemClick(); }));
  lastFunctionsItem_ = fileMenu_->addAction(QStringLiteral("Letzte Funktionen"));
  lastFunctionsItem_->setObjectName(QStringLiteral("LetzteFunktionen1"));
  lastFunctionsItem_->setShortcut(QKeySequence(Qt::Key_F4));
  connect(lastFunctionsItem_, &QAction::triggered, this, guarded([this] { LetzteFunktionen1Click(); }));
  // Application-wide shortcuts also work while another window of the program has the focus.
  for (QAction *a : {openItem_, closeItem_, saveItem_, lastFunctionsItem_})
    a->setShortcutContext(Qt::ApplicationShortcut);

  recentSeparator_ = fileMenu_->addSeparator();
  for (int n = 1; n <= RecentFileCount; ++n) {
    QAction *a = fileMenu_->addAction(QString());
    a->setObjectName(QStringLiteral("RecentFile%1").arg(n));
    a->setProperty("Tag", n);
    // The newest place in the list, number 1, is the one entry with a key of its own.
    if (n == 1) {
      a->setShortcut(QKeySequence(Qt::Key_F1));
      a->setShortcutContext(Qt::ApplicationShortcut);
    }
    connect(a, &QAction::triggered, this, guarded([this, n] { OpenRecentFile(n); }));
    recentItems_[n - 1] = a;
  }
  connect(fileMenu_, &QMenu::aboutToShow, this, [this] { RunGuarded([this] { File1Click(); }); });

  // The handler captures no object and goes through g_commands, so a change of the list after this
  // object has gone does nothing.
  SetRecentFilesChangedHandler([] {
    if (g_commands)
      g_commands->RefreshRecentFilesMenu();
  });
  RefreshRecentFilesMenu();
  // The open dialog starts in the folder of the first recent file whose folder exists.
  const std::string start = FirstRecentFileWithFolder();
  if (!start.empty()) {
    OpenDialogFileName = start;
    openDialog_->setDirectory(QString::fromStdString(std::filesystem::path(start).parent_path().string()));
    openDialog_->SetCurrentFileName(QString::fromStdString(start));
  }
  form.installEventFilter(this);
  // A form already on screen may send no first Show event, so its share of that work is done here;
  // otherwise eventFilter does it.
  if (form.isVisible()) {
    firstShowDone_ = true;
    RebuildOpenDialogFilter();
    RestoreLastFunctions(form.menuBar());
  }
}

bool TFileCommands::eventFilter(QObject *watched, QEvent *event) {
  // The flag lets this run once, although the form gets a Show event again after being hidden. The
  // event itself is passed on.
  if (watched == &form_ && event->type() == QEvent::Show && !firstShowDone_) {
    firstShowDone_ = true;
    RunGuarded([this] {
      RebuildOpenDialogFilter();
      RestoreLastFunctions(form_.menuBar());
      openDialog_->PreviewCheck->setChecked(OptionFlags[0] != 0);
    });
  }
  return QObject::eventFilter(watched, event);
}

QAction *TFileCommands::RecentItem(int n) const {
  return n >= 1 && n <= RecentFileCount ? recentItems_[n - 1] : nullptr;
}

void TFileCommands::RebuildOpenDialogFilter() {
  openDialog_->SetFilterText(BuildOpenDialogFilter(RawExtensionList));
}

void TFileCommands::RefreshRecentFilesMenu() {
  bool any = false;
  // RecentFiles counts from 1 and recentItems_ from 0. Items of empty entries are hidden, not
  // removed, so their numbers stay fixed.
  for (int n = 1; n <= RecentFileCount; ++n) {
    const std::string &name = RecentFiles[static_cast<size_t>(n)];
    QAction *a = recentItems_[n - 1];
    a->setText(RecentFileCaption(n, name));
    // The real path is kept as data because the caption alters it; OpenRecentFile reads it from
    // here.
    a->setData(QString::fromStdString(name));
    a->setVisible(!name.empty());
    any = any || !name.empty();
  }
  recentSeparator_->setVisible(any);
  if (MainFormHooks().enableMenuItems)
    MainFormHooks().enableMenuItems();
}

void TFileCommands::FileOpenItemClick() {
  // Checked before the dialog opens, so the user does not choose files that have no room. Valid
  // slots start at 1.
  if (FindFreeSlot() < 1) {
    MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    return;
  }
  if (!openDialog_->Execute())
    return;
  const QStringList files = openDialog_->selectedFiles();
  if (!files.isEmpty())
    OpenDialogFileName = files.first().toStdString();
  try {
    for (qsizetype i = 0; i < files.size(); ++i) {
      // A slot is looked up for each file, as earlier files of this selection may have used up the
      // free ones. Files without a slot are passed over silently.
      const int slot = FindFreeSlot();
      if (slot < 1)
        continue;
      const std::string name = files[i].toStdString();
      // Files ending in avi are skipped whatever the case, "clip.AVI" included.
      if (QFileInfo(files[i]).suffix().compare(QStringLiteral("avi"), Qt::CaseInsensitive) == 0)
        continue;
      SlotFileName[static_cast<size_t>(slot)] = name;
      if (LoadImageFile(slot, name)) {
        ShowImageWindow(slot);
        // Of a multiple selection just the first file enters the recent list, and only if it was
        // loaded. If that one fails, none is added.
        if (i == 0)
          AddRecentFile(name);
      }
    }
  } catch (const std::bad_alloc &) {
    // The remaining files are skipped; what was opened stays.
  }
}

void TFileCommands::FileCloseItemClick() {
  QMdiSubWindow *w = form_.MdiArea()->activeSubWindow();
  if (!w)
    return;
  // This button state marks a window that a dialog works on; the user gets a status text instead
  // of a closed image.
  if (HasOnlyMaximiseButton(w)) {
    ShowStatusText(HeldImageText(false));
    return;
  }
  w->close();
}

void TFileCommands::FileSaveItemClick() {
  const int slot = ActiveSlot();
  if (slot < 1 || !IsUsedSlot(slot))
    return;
  // The windows a tool dialog works on stay as they are until it ends; every other image
  // (the dialog's earlier results too) can be saved meanwhile.
  if (HasOnlyMaximiseButton(SlotWindowOf(slot))) {
    ShowStatusText(HeldImageText(true));
    return;
  }
  if (!saveDialog_->Execute(slot))
    return;
  // The format is kept in the global as well as in the request, and it is stored before the save
  // is tried.
  TiffSaveFormat = TiffFormatOf(saveDialog_->State.TiffChoice, saveDialog_->CBcompression->isChecked());
  TSaveRequest request;
  request.Slot = slot;
  request.Type = saveDialog_->State.Type;
  request.FileName = saveDialog_->ChosenFileName().toStdString();
  request.FitsChoice = saveDialog_->State.FitsChoice;
  request.TiffFormat = TiffSaveFormat;
  if (request.FileName.empty())
    return;
  std::string target;
  const SaveOutcome outcome = SaveImageAs(request, target);
  // Tested before the outcome: when the flag is set, window and buttons are updated even if the
  // save then failed or was cancelled.
  if (SaveConvertedToRgb) {
    RedrawImage(slot);
    UpdateColourSpaceButtons(slot, 1);
  }
  if (outcome != SaveOutcome::Saved)
    return;
  // Reached after a successful save only, so a failed one leaves the caption as it was.
  UpdateWindowCaption(slot);
  RefreshHistogramWindow();
}

void TFileCommands::OpenRecentFile(int n) {
  QAction *item = RecentItem(n);
  if (!item)
    return;
  // A copy of the path, so it stays valid when removing an entry rebuilds the menu items.
  const std::string name = item->data().toString().toStdString();
  // With an error code, exists() reports a failed check as false instead of throwing; such a file
  // is treated like a missing one.
  std::error_code ec;
  if (name.empty() || !std::filesystem::exists(std::filesystem::path(name), ec)) {
    // The entry may have moved since the menu was built: remove the one naming this file.
    for (int k = 1; k <= RecentFileCount; ++k)
      if (SameFile(RecentFiles[static_cast<size_t>(k)], name)) {
        RemoveRecentFile(k);
        break;
      }
    return;
  }
  // Without a free slot the command ends without a message, unlike FileOpenItemClick.
  const int slot = FindFreeSlot();
  if (slot < 1)
    return;
  SlotFileName[static_cast<size_t>(slot)] = name;
  if (!LoadImageFile(slot, name))
    return;
  ShowImageWindow(slot);
  // Reached only after a successful load; the open dialog then offers this file as its current
  // name.
  OpenDialogFileName = name;
  openDialog_->SetCurrentFileName(QString::fromStdString(name));
  AddRecentFile(name);
}

// Runs just before the menu opens, so the states fit that moment and are not kept up to date in
// between.
void TFileCommands::File1Click() {
  const auto visible = [](int number) {
    QWidget *w = ToolForm(number);
    return w && w->isVisible();
  };
  const bool free = !visible(11) && !visible(7) && !BatchRunning && !OperationRunning;
  // The items are looked up by caption each time; one that is not in the menu is skipped.
  for (const QString &caption : {QStringLiteral("&Stapel Bearbeitung"), QStringLiteral("&Masterdark/-flat erstellen"),
                                 QStringLiteral("&IF Bildregistrierung")})
    if (QAction *a = FindItem(fileMenu_, caption))
      a->setEnabled(free);
  QMdiSubWindow *active = form_.MdiArea()->activeSubWindow();
  // Without an active window the item stays enabled, and FileCloseItemClick then does nothing.
  closeItem_->setEnabled(!active || !HasOnlyMaximiseButton(active));
  lastFunctionsItem_->setEnabled(LastFunctionCount() > 0);
}

void TFileCommands::LetzteFunktionen1Click() {
  // These conditions are tested again because F4 can arrive without the menu having been opened,
  // when the item's state may be out of date.
  if (CountImages() < 1 || BatchRunning || OperationRunning || LastFunctionCount() < 1 || ImageChoiceOpen())
    return;
  if (MainFormHooks().enableMenuItems)
    MainFormHooks().enableMenuItems();
  // The states must be refreshed before the popup, which shows the functions at the mouse pointer
  // and returns at once without waiting for a choice.
  UpdateLastFunctionStates(form_.menuBar());
  LastFunctionsMenu()->popup(QCursor::pos());
}

} // namespace quenlith
