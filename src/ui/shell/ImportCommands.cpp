// The "I&mportieren" submenu of the main window's "&Datei" menu.
#include "ui/shell/ImportCommands.h"

#include "core/Language.h"
#include "core/RecentFiles.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/It8Chart.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QFileDialog>
#include <QMenu>

#include <cstdint>
#include <filesystem>

namespace quenlith {

namespace {

// The commands are a child of the main form. When the form deletes them this pointer becomes null,
// so ImportCommands cannot return a dangling one.
QPointer<TImportCommands> g_commands;

// Text ids of the language file's keys [1.4], [1.4.1] and [1.4.2].
constexpr std::uint32_t MenuKey(std::uint32_t sub) {
  // Packs the key into four bytes, lowest first: 1, 1, 4 and the sub-entry. MenuKey(0) is
  // 0x00040101 for the submenu title, MenuKey(2) is 0x02040101 for the second item.
  return 1u | 1u << 8 | 4u << 16 | sub << 24;
}

void Translate(QMenu *menu, QAction *d50, QAction *d65) {
  if (!LangActive)
    return;
  const auto text = [](std::uint32_t id) { return DisplayText(LookupLangText(id)); };
  // A text missing from the language file keeps the built-in caption instead of blanking the item.
  if (!LookupLangText(MenuKey(0)).empty())
    menu->setTitle(text(MenuKey(0)));
  if (!LookupLangText(MenuKey(1)).empty())
    d50->setText(text(MenuKey(1)));
  if (!LookupLangText(MenuKey(2)).empty())
    d65->setText(text(MenuKey(2)));
}

} // namespace

TImportCommands::Script &TImportCommands::ScriptHook() {
  static Script script;
  return script;
}

TImportCommands *ImportCommands() {
  return g_commands.data();
}

void InstallImportCommands(TMainForm &form) {
  // The old object goes first, since its destructor removes its submenu; otherwise the menu would
  // hold two. The delete also clears g_commands.
  if (g_commands)
    delete g_commands.data();
  g_commands = new TImportCommands(form);
}

TImportCommands::TImportCommands(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("ImportCommands"));
  QMenu *file = form.FileMenu();
  menu_ = new QMenu(QStringLiteral("I&mportieren"), file);
  menu_->setObjectName(QStringLiteral("Importieren1"));
  d50_ = menu_->addAction(QStringLiteral("IT8 Farbtafel (D&50)"));
  d50_->setObjectName(QStringLiteral("Farbtafelimportieren1"));
  connect(d50_, &QAction::triggered, this, [this] { RunGuarded([this] { Farbtafelimportieren1Click(); }); });
  d65_ = menu_->addAction(QStringLiteral("IT8 Farbtafel (D&65)"));
  d65_->setObjectName(QStringLiteral("IT8FarbtafelD501"));
  connect(d65_, &QAction::triggered, this, [this] { RunGuarded([this] { IT8FarbtafelD501Click(); }); });
  // After "Speichern &unter...": before the next command the file commands put there.
  QAction *before = nullptr;
  // The loop stops one short so that i + 1 stays in range. In a menu of open, save and exit,
  // before becomes exit. If the save item is missing or last, before stays null and insertMenu
  // appends at the end.
  const QList<QAction *> items = file->actions();
  for (qsizetype i = 0; i + 1 < items.size(); ++i)
    if (items[i]->objectName() == QStringLiteral("FileSaveItem"))
      before = items[i + 1];
  file->insertMenu(before, menu_);
  Translate(menu_, d50_, d65_);

  openDialog_ = new QFileDialog(&form);
  openDialog_->setObjectName(QStringLiteral("OpenDialog1"));
  openDialog_->setOption(QFileDialog::DontUseNativeDialog, true);
  openDialog_->setFileMode(QFileDialog::ExistingFile);
  openDialog_->setAcceptMode(QFileDialog::AcceptOpen);
  KeepFileDialogReadable(*openDialog_);
  // "Alle Dateien|*.*": on this platform "*.*" would hide the files without a dot.
  openDialog_->setNameFilters(QtNameFilters("Alle Dateien|*"));
}

TImportCommands::~TImportCommands() {
  // The menu belongs to the file menu and the dialog to the form, so neither dies with this object
  // by itself. If a parent has already destroyed one, its QPointer is null and the delete does
  // nothing.
  delete menu_.data();
  delete openDialog_.data();
}

QMenu *TImportCommands::ImportMenu() const {
  return menu_.data();
}

QFileDialog *TImportCommands::OpenDialog1() const {
  return openDialog_.data();
}

void TImportCommands::Farbtafelimportieren1Click() {
  ImportChart(50);
}

void TImportCommands::IT8FarbtafelD501Click() {
  // Despite the D50 in its name, this handler belongs to the D65 item.
  ImportChart(65);
}

void TImportCommands::ImportChart(int illuminant) {
  // Asked before the dialog opens, so the user does not choose a file that could find no slot.
  if (FindFreeSlot() < 1) {
    MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    return;
  }
  // The dialog starts in the folder of the last opened image; then it keeps its own.
  if (!dialogUsed_ && !OpenDialogFileName.empty())
    openDialog_->setDirectory(QString::fromStdString(std::filesystem::path(OpenDialogFileName).parent_path().string()));
  // Set even when the dialog is then cancelled, so a folder the user browsed to is not overridden
  // next time by that of the last opened image.
  dialogUsed_ = true;
  QString name;
  // A set hook replaces the dialog entirely: exec is not called, even if the hook returns an empty
  // name.
  if (ScriptHook()) {
    name = ScriptHook()(*openDialog_);
  } else if (openDialog_->exec() == QDialog::Accepted && !openDialog_->selectedFiles().isEmpty()) {
    name = openDialog_->selectedFiles().first();
  }
  // Covers cancelling in both branches, as name is filled only by an accepted dialog or by the
  // hook.
  if (name.isEmpty())
    return;
  ImportIT8Chart(illuminant, name.toStdString());
}

} // namespace quenlith
