/*
 * Runs the network commands of the main window and keeps the menus that list the network files. A
 * command duplicates the active image, lets the engine fill the duplicate, and then either keeps
 * it with a histogram, a history entry and a window or lets ResultScope free it. While a network
 * runs, menu items are held off through a nesting depth, which the menu state step applies again.
 * Filter entries carry the path of their file as a property, which the click handler reads back.
 * InstallNeuralCommands creates the one command object and hands out callbacks that look it up
 * afresh, so they do nothing once it is gone.
 */
#include "ui/colour/NeuralCommands.h"

#include "colour/NeuralTraining.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/Enlarge2xHiF.h"
#include "processing/FilterRun.h"
#include "ui/base/InputBox.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/SettingsDialog.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>

#include <filesystem>
#include <optional>
#include <vector>

namespace quenlith {

namespace {

// The main form owns the object as its QObject parent; this pointer turns null by itself when
// either of them is destroyed.
QPointer<TNeuralCommands> g_commands;

QString Q(const std::string &s) {
  return QString::fromStdString(s);
}

// A null item gives an empty text, so a history entry can still be put together when Item() finds
// no action.
std::string Plain(const QAction *item) {
  return item ? CaptionWithoutAmpersand(item->text()).toStdString() : std::string();
}

// The error_code overload keeps is_regular_file from throwing: a path that cannot be examined
// counts as missing, and so does a folder.
bool FileExists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec);
}

// The eight items EnableNNMenuItems switches, by their German captions.
constexpr const char *NNItemCaptions[] = {
    "Universeller Filter (Neuronales Netzwerk)",
    "Universellen Filter trainieren",
    "Neuronales Netzwerk trainieren",
    "Bildgröße x2 Neuronales Netzwerk",
    "Bildgröße x2 NN Direktwahl",
    "Eigene NN-Filter",
    "Farb-CCD zu RGB Bild",
    "Debayer Filter trainieren",
};

// The result of a command freed on every way out unless kept; the command's slots back
// to none.
class ResultScope {
public:
  explicit ResultScope(int slot) : slot_(slot) {}
  // Runs on early returns and on exceptions alike. The slot is tested again because it may have
  // been freed during the run.
  ~ResultScope() {
    if (slot_ > 0 && IsUsedSlot(slot_))
      FreeSlot(slot_);
    // Reset even after Keep(), because the two globals describe the running command only; callers
    // therefore copy them into locals first.
    SourceSlot = -1;
    ResultSlot = -1;
  }
  // -1 fails the slot_ > 0 test of the destructor, so the image stays while the globals are still
  // reset.
  void Keep() { slot_ = -1; }
  ResultScope(const ResultScope &) = delete;
  ResultScope &operator=(const ResultScope &) = delete;

private:
  int slot_;
};

// Items off for the scope and on again on every exit: all eight (EnableNNMenuItems), or
// only the named ones.
class NNItemsOff {
public:
  // With all set, the items go through the counted EnableNNMenuItems; otherwise the captions in
  // only are compared with the German captions without ampersands, so a mnemonic does not disturb
  // the match.
  NNItemsOff(TNeuralCommands &c, bool all, const std::vector<const char *> &only = {}) : c_(c), all_(all) {
    if (all_) {
      c_.EnableNNMenuItems(false);
      return;
    }
    for (QAction *a : MainForm()->findChildren<QAction *>())
      for (const char *caption : only)
        if (CaptionWithoutAmpersand(GermanCaption(a)) == QString::fromUtf8(caption)) {
          a->setEnabled(false);
          // Held as QPointer, because an action can be deleted while the command runs; the
          // destructor skips those that have become null.
          some_.emplace_back(a);
        }
  }
  ~NNItemsOff() {
    if (all_)
      c_.EnableNNMenuItems(true);
    for (const QPointer<QAction> &a : some_)
      if (a)
        a->setEnabled(true);
  }
  NNItemsOff(const NNItemsOff &) = delete;
  NNItemsOff &operator=(const NNItemsOff &) = delete;

private:
  TNeuralCommands &c_;
  bool all_;
  std::vector<QPointer<QAction>> some_;
};

// Counts the panels from 0, so index 2 is the third one. Without a main form or a label at that
// index the text is dropped.
void StatusPanelText(int index, const QString &text) {
  TMainForm *f = MainForm();
  if (!f)
    return;
  if (QLabel *l = f->StatusPanel(index))
    l->setText(text);
  // The third panel shows the free memory when no command writes there.
  if (index == 2 && text.isEmpty())
    f->UpdateMemoryStatus();
}

// A file name as a menu caption: "&" stays a character, not a mnemonic.
QString MenuCaption(const std::string &name) {
  // "A&B" becomes "A&&B", which Qt draws as "A&B"; a single "&" would vanish and underline the B.
  return Q(name).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

} // namespace

TNeuralCommandHooks &NeuralCommandHooks() {
  static TNeuralCommandHooks hooks;
  return hooks;
}

// The part before the bar is the description, the part after it the pattern. Debayer leaves the
// switch by break, so the function returns a text on every path.
std::string NNFileFilter(TNNFileKind kind) {
  switch (kind) {
  case TNNFileKind::X2Weights:
    return "Neuronal Network Weights|*.nnw";
  case TNNFileKind::UniversalFilter:
    return "Universeller Neuronal Network Filter|*.nnf";
  case TNNFileKind::Debayer:
    break;
  }
  return "Debayer NN-Filter|*.nnb";
}

std::string ChooseNNFile(TNNFileKind kind) {
  std::string name;
  if (NeuralCommandHooks().chooseFile) {
    name = NeuralCommandHooks().chooseFile(kind);
  } else {
    QFileDialog dialog(MainForm());
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    KeepFileDialogReadable(dialog);
    dialog.setNameFilters(QtNameFilters(NNFileFilter(kind)));
    if (!NNFolder.empty())
      dialog.setDirectory(Q(NNFolder));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
      return {};
    name = dialog.selectedFiles().first().toStdString();
  }
  // A name from the hook passes the same test as one from the dialog; one that is no regular file
  // is treated like a cancel.
  if (!FileExists(name))
    return {};
  // A folder that is already set stays, even when the file was picked somewhere else.
  if (NNFolder.empty())
    NNFolder = std::filesystem::path(name).parent_path().string();
  return name;
}

// Null before the installation and after the main form is gone, so callers have to test it.
TNeuralCommands *NeuralCommands() {
  return g_commands.data();
}

// Being a child of the form, the object does not outlive it, which keeps the form_ reference
// valid. The order of the calls below is the order of the entries in the menus.
TNeuralCommands::TNeuralCommands(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("NeuralCommands"));
  const auto add = [this](QMenu *menu, const char *name, const char *caption, auto handler) {
    return AddMenuCommand(menu, name, QString::fromUtf8(caption), [this, handler] { (this->*handler)(); });
  };
  QMenu *geometry = EditSubmenu(form, QStringLiteral("Bildgeometrie"));
  add(geometry, "Bildgrx2NN1", "Bildgröße x2 Neuronales Netzwerk", &TNeuralCommands::Bildgrx2NN1Click);
  directChoice_ = new QMenu(QStringLiteral("Bildgröße x2 NN Direktwahl"), geometry);
  directChoice_->setObjectName(QStringLiteral("Bildgrex2NNDirektwahl1"));
  directChoice_->menuAction()->setObjectName(QStringLiteral("Bildgrex2NNDirektwahl1Item"));
  geometry->addMenu(directChoice_);
  // Hidden until BuildNNFilterMenu finds x2 networks to put into it.
  directChoice_->menuAction()->setVisible(false);
  add(geometry, "Bildgrex2NNQN1", "Bildgröße x2 NN QN", &TNeuralCommands::Bildgrex2NNQN1Click);
  QAction *autoscan = add(geometry, "Bildgrex2NeuronalesNetzwerk1", "Bildgröße x2 NN autoscan",
                          &TNeuralCommands::Bildgrex2NeuronalesNetzwerk1Click);
  autoscan->setVisible(false);
  add(geometry, "Bildgrex2hiftriBackpropagation1", "Bildgröße x2 hi-f tri Backpropagation",
      &TNeuralCommands::Bildgrex2hiftriBackpropagation1Click);

  QMenu *special = EditSubmenu(form, QStringLiteral("S&pezielle Filter"));
  add(special, "UniversellerFilterNeuronalesNetzwerk1", "Universeller Filter (Neuronales Netzwerk)",
      &TNeuralCommands::UniversellerFilterNeuronalesNetzwerk1Click);

  ownFilters_ = EditSubmenu(form, QStringLiteral("Eigene NN-Filter"));
  // MenuStateStep takes this hidden state as the sign that the menus still have to be built.
  ownFilters_->menuAction()->setVisible(false);
}

// Searches by object name, which does not depend on the caption shown; null when no such action
// exists.
QAction *TNeuralCommands::Item(const char *objectName) const {
  return form_.findChild<QAction *>(QString::fromLatin1(objectName));
}

// Searches the form afresh on each call, so items that other commands add later, such as the
// training ones, are found too. The action of a submenu counts as well, which switches "Eigene
// NN-Filter" as a whole.
std::vector<QAction *> TNeuralCommands::NNItems() const {
  std::vector<QAction *> items;
  for (QAction *a : form_.findChildren<QAction *>()) {
    const QString caption = CaptionWithoutAmpersand(GermanCaption(a));
    for (const char *c : NNItemCaptions)
      if (caption == QString::fromUtf8(c))
        items.push_back(a);
  }
  return items;
}

// Calls nest. Two disables take the depth from 0 to 2; the first enable brings it to 1 and the
// items stay off, the second brings it to 0 and turns them on. A surplus enable is held at 0, so
// it cannot cancel a later disable. Every disable needs its matching enable.
void TNeuralCommands::EnableNNMenuItems(bool enabled) {
  disableDepth_ = enabled ? std::max(0, disableDepth_ - 1) : disableDepth_ + 1;
  const bool on = disableDepth_ == 0;
  if (!enabled || on)
    for (QAction *a : NNItems())
      a->setEnabled(on);
}

void TNeuralCommands::MenuStateStep() {
  // A folder without filters leaves the menu hidden, so the next step scans it again.
  if (ownFilters_ && !ownFilters_->menuAction()->isVisible() && !NNFolder.empty()) {
    try {
      BuildNNFilterMenu();
    } catch (...) {
      // The menus stay as they were; the folder may be unreadable.
    }
  }
  // Comes after the possible rebuild, which can make fresh entries visible, and turns the items
  // off again if something else enabled them during a run.
  if (disableDepth_ > 0)
    for (QAction *a : NNItems())
      a->setEnabled(false);
}

void TNeuralCommands::BuildNNFilterMenu() {
  if (!ownFilters_ || !directChoice_)
    return;
  // clear() also deletes the actions the menu owns, and their connections end with them; a rebuild
  // therefore leaves no old handlers behind.
  ownFilters_->clear();
  directChoice_->clear();
  const TNNMenuModel model = ScanNNFolder(NNFolder);
  const auto addFilter = [this](QMenu *menu, const TNNMenuItem &item) {
    QAction *a = menu->addAction(MenuCaption(item.Caption));
    a->setProperty("Tag", item.Tag);
    // The click handler gets its file from this property and does not scan the folder again.
    a->setProperty("NNPath", Q(item.Path));
    connect(a, &QAction::triggered, this, [this, a] { RunGuarded([this, a] { EigeneNNFilter1Click(a); }); });
  };
  // Subfolders come first as submenus, then the filters that lie outside them.
  for (const TNNSubmenu &sub : model.FilterFolders) {
    QMenu *m = ownFilters_->addMenu(MenuCaption(sub.Caption));
    m->menuAction()->setProperty("Tag", 0);
    for (const TNNMenuItem &item : sub.Items)
      addFilter(m, item);
  }
  for (const TNNMenuItem &item : model.Filters)
    addFilter(ownFilters_, item);
  for (const TNNMenuItem &item : model.X2Networks) {
    QAction *a = directChoice_->addAction(MenuCaption(item.Caption));
    a->setProperty("Tag", item.Tag);
    a->setProperty("NNPath", Q(item.Path));
    connect(a, &QAction::triggered, this, [this, a] { RunGuarded([this, a] { Bildgrex2NNDirektwahl1Click(a); }); });
  }
  // An empty menu is hidden rather than shown without entries.
  ownFilters_->menuAction()->setVisible(!ownFilters_->actions().isEmpty());
  directChoice_->menuAction()->setVisible(!directChoice_->actions().isEmpty());
}

// ---- x2 enlargement ----

void TNeuralCommands::RunX2(X2Source source, const std::string &fileName, QAction *item) {
  if (ActiveSlot() <= 0)
    return;
  // The built-in network needs no file, so its empty name is accepted here. A menu entry whose
  // file has been deleted since the last scan ends at this test.
  if (source != X2Source::BuiltIn && !FileExists(fileName))
    return;
  if (!DuplicateActiveImage())
    return;
  const int src = SourceSlot, result = ResultSlot;
  // From here on every exit frees the duplicate until Keep() is called.
  ResultScope scope(result);
  const ScopedCursor cursor;
  // Clears the third panel on every way out, which brings the free memory back into it.
  struct StatusClear {
    ~StatusClear() { StatusPanelText(2, QString()); }
  } status;
  bool ok = false;
  {
    // A chosen file switches off all eight items, the direct choice just the two named here, and
    // the built-in network none, because its list is empty.
    const NNItemsOff items(
        *this, source == X2Source::File,
        source == X2Source::DirectChoice
            ? std::vector<const char *>{"Bildgröße x2 Neuronales Netzwerk", "Neuronales Netzwerk trainieren"}
            : std::vector<const char *>{});
    std::optional<BorderButtonsGuard> buttons;
    // The guard exists for the two file sources only; with the built-in network the optional stays
    // empty.
    if (source != X2Source::BuiltIn)
      buttons.emplace(src);
    ok = UpscaleX2NN(src, result, fileName, source == X2Source::BuiltIn);
  }
  // A network that did not load (its message shown) or a stop leaves no result.
  if (!ok || AbortRequested)
    return;
  // Called before the histogram, history and window steps, which need the slot to live on.
  scope.Keep();
  ComputeHistogram(result, false, true);
  AddHistory(result, source == X2Source::BuiltIn ? "Bildgröße x2 NN QN" : "Bildgröße x2 Neuronales Netzwerk", 1);
  ShowImageWindow(result);
  (void)item;
}

void TNeuralCommands::Bildgrx2NN1Click() {
  QAction *item = Item("Bildgrx2NN1");
  // Recorded before the checks, so the command counts as the last function even when there is no
  // image or the dialog is cancelled.
  AddLastFunction(item);
  if (ActiveSlot() <= 0)
    return;
  const std::string file = ChooseNNFile(TNNFileKind::X2Weights);
  if (file.empty())
    return;
  RunX2(X2Source::File, file, item);
}

void TNeuralCommands::Bildgrex2NNDirektwahl1Click(QAction *item) {
  if (!item)
    return;
  RunX2(X2Source::DirectChoice, item->property("NNPath").toString().toStdString(), item);
}

void TNeuralCommands::Bildgrex2NNQN1Click() {
  QAction *item = Item("Bildgrex2NNQN1");
  AddLastFunction(item);
  RunX2(X2Source::BuiltIn, {}, item);
}

// ---- autoscan ----

void TNeuralCommands::Bildgrex2NeuronalesNetzwerk1Click() {
  const int active = ActiveSlot();
  if (active <= 0)
    return;
  const std::string caption = "Bildgröße x2 NN autoscan";
  std::string quality = "2", neurons = "21", box = "45";
  // The first cancelled question ends the command; the || leaves the later ones unasked.
  if (!InputQueryDialog(caption, "Qualitätseingabe: (1-10)", quality) ||
      !InputQueryDialog(caption, "Neuronenanzahl: (10-50)", neurons) ||
      !InputQueryDialog(caption, "Scan-Boxgröße: (10-300)", box))
    return;
  // Asked before the duplicate exists, so a refusal leaves nothing to free.
  if (const std::string why = AutoscanRefusal(active); !why.empty()) {
    MessageDialog(why, DialogKind::Warning);
    return;
  }
  TAutoscanParams params;
  // An answer that is no number falls back to the value offered in the dialog, such as 21 neurons
  // for "abc".
  params.Quality = StrToIntDef(quality, 2);
  params.Neurons = StrToIntDef(neurons, 21);
  params.BoxSize = StrToIntDef(box, 45);
  if (!DuplicateActiveImage())
    return;
  const int src = SourceSlot, result = ResultSlot;
  ResultScope scope(result);
  const ScopedCursor cursor;
  const NNItemsOff items(*this, true);
  const BorderButtonsGuard buttons(src);
  // The callback lets the result window appear while the scan is still working; the call at the
  // end shows it again with the finished histogram.
  const bool ok = AutoscanX2(src, result, params, std::nullopt, [result] { ShowImageWindow(result); });
  if (!ok || AbortRequested)
    return;
  scope.Keep();
  ComputeHistogram(result, false, true);
  AddHistory(result, "Bildgr. x2 NN autoscan", 1);
  ShowImageWindow(result);
}

// ---- x2 with back-projection ----

void TNeuralCommands::Bildgrex2hiftriBackpropagation1Click() {
  QAction *item = Item("Bildgrex2hiftriBackpropagation1");
  if (ActiveSlot() <= 0)
    return;
  const std::string caption = GetLangText(10505, "Künstliche Schärfung");
  // Starts the dialog with the current SharpenStrength; the answer comes back in the same string.
  std::string text = std::to_string(SharpenStrength);
  if (!InputQueryDialog(caption, GetLangText(10761, "Stärke") + " (1-10)", text))
    return;
  const int strength = StrToIntDef(text, 0);
  const ScopedCursor cursor;
  if (!DuplicateActiveImage())
    return;
  // Recorded after the question and the duplication, so a cancelled dialog does not become the
  // last function.
  AddLastFunction(item);
  const int src = SourceSlot, result = ResultSlot;
  ResultScope scope(result);
  bool ok = false;
  {
    const BorderButtonsGuard busy(BorderButtonsGuard::Take::BusyLock);
    // Cleared first, because a stop request left from an earlier command would make the test below
    // discard a good result.
    AbortRequested = false;
    ok = Enlarge2xBackProjection(src, result, strength);
  }
  if (!ok || AbortRequested)
    return;
  scope.Keep();
  ComputeHistogram(result, false, true);
  // The duplicate took over the header of the smaller source, so the NAXIS cards have to follow
  // the new size.
  UpdateNaxisCards(result);
  AddHistory(result, Plain(item) + " " + caption + " " + text, 1);
  ShowImageWindow(result);
}

// ---- Universal and own filters ----

void TNeuralCommands::RunUniversalFilter(const std::string &fileName, const std::string &historyText, bool own) {
  if (!FileExists(fileName) || ActiveSlot() <= 0)
    return;
  const std::string base = std::filesystem::path(fileName).filename().string();
  // The first character of the file name decides: "_soft.nnf" opens the filter dialog, "soft.nnf"
  // is applied at once to a duplicate.
  if (!base.empty() && base[0] == '_') {
    // The generic filter dialog with function 17; its hiding enables the items again.
    NNFilterFileName = fileName;
    // The dialog stays open after this method returns, so the callback looks the object up instead
    // of holding this.
    FilterRun().View.enableNNMenuItems = [] {
      if (TNeuralCommands *c = NeuralCommands())
        c->EnableNNMenuItems(true);
    };
    // Raises the depth once; the hiding of the dialog lowers it again. If the dialog does not
    // start, the next lines do that instead, or the items would stay off.
    EnableNNMenuItems(false);
    if (!FilterRun().StartFilterFunction(17, historyText))
      EnableNNMenuItems(true);
    return;
  }
  if (!DuplicateActiveImage())
    return;
  const int src = SourceSlot, result = ResultSlot;
  ResultScope scope(result);
  // Outlives the inner block: the cursor and the buttons come back first, the menu items when the
  // method returns.
  const NNItemsOff items(*this, true);
  bool ok = false;
  {
    const ScopedCursor cursor;
    const BorderButtonsGuard buttons(src);
    ok = ApplyNNFilter(src, result, fileName, false, 1.0);
  }
  if (!ok || StopRequested)
    return;
  AddHistory(result, historyText, 1);
  scope.Keep();
  ComputeHistogram(result, false, true);
  ShowImageWindow(result);
  (void)own;
}

void TNeuralCommands::UniversellerFilterNeuronalesNetzwerk1Click() {
  QAction *item = Item("UniversellerFilterNeuronalesNetzwerk1");
  if (ActiveSlot() > 0) {
    const std::string file = ChooseNNFile(TNNFileKind::UniversalFilter);
    // For "C:/nn/soft.nnf" the history text gets "[soft]", the file name without folder and
    // extension.
    if (!file.empty())
      RunUniversalFilter(
          file, GetLangText(265, "NN-Filter") + " [" + std::filesystem::path(file).stem().string() + "] ", false);
  }
  AddLastFunction(item);
}

// Takes the history text from the menu caption instead of the file name, and the path from the
// property set in BuildNNFilterMenu.
void TNeuralCommands::EigeneNNFilter1Click(QAction *item) {
  if (!item)
    return;
  const std::string file = item->property("NNPath").toString().toStdString();
  RunUniversalFilter(file, GetLangText(265, "NN-Filter") + " [" + Plain(item) + "]", true);
}

void InstallNeuralCommands(TMainForm &form) {
  // A second installation replaces the object; deleting it sets g_commands to null before the new
  // one is stored.
  if (g_commands)
    delete g_commands.data();
  g_commands = new TNeuralCommands(form);
  InstallNNFilterBody();
  InstallNeuralDemosaic();
  SettingsDialogHooks().rebuildNeuralMenus = [] {
    if (TNeuralCommands *c = NeuralCommands())
      c->BuildNNFilterMenu();
  };
  MainToolBarHooks().neuralMenuStep = [] {
    if (TNeuralCommands *c = NeuralCommands())
      c->MenuStateStep();
  };
  NNTrainingHooks &t = TrainingHooks();
  // Hooks that are already set stay, so a replacement has to be in place before this call.
  if (!t.enableNNMenuItems)
    t.enableNNMenuItems = [](bool on) {
      if (TNeuralCommands *c = NeuralCommands())
        c->EnableNNMenuItems(on);
    };
  // Training counts the panels from 1: its panel 3 becomes index 2 here.
  if (!t.statusPanel)
    t.statusPanel = [](int panel, const std::string &text) { StatusPanelText(panel - 1, Q(text)); };
  // At the first show: the menus of the folder read from the settings.
  QTimer::singleShot(0, g_commands.data(), [] {
    if (TNeuralCommands *c = NeuralCommands())
      RunGuarded([c] { c->BuildNNFilterMenu(); });
  });
}

} // namespace quenlith
