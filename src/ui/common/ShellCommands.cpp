/*
 * Builds the main window's remaining menu entries, runs their handlers through RunGuarded, and
 * keeps captions and visibility in step with the language and the registered tool windows.
 * InstallShellCommands creates the TShellCommands object; its constructor makes the actions under
 * fixed object names, and Item, Translate and UpdateToolWindowItems find them again by those
 * names, so a renamed action silently drops out. Most commands just open a window. The pixel-line
 * command instead sets global tool state, waits in a nested event loop for its prompt, and reads
 * the outcome from the same globals.
 */
#include "ui/common/ShellCommands.h"

#include "ui/common/MainMenus.h"

#include "core/BatchGlobals.h"
#include "core/GuideLines.h"
#include "core/HelpTexts.h"
#include "core/Language.h"
#include "core/SecondImageChoice.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "display/ImageMarks.h"
#include "display/Render.h"
#include "formats/CameraRaw.h"
#include "formats/TimestampList.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/AboutBox.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/FileCommands.h"
#include "ui/common/GuideLinePrompt.h"
#include "ui/common/HelpWindow.h"
#include "ui/common/OpenDialog.h"
#include "ui/common/SettingsDialog.h"
#include "ui/common/TextDialog.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <set>

namespace quenlith {

namespace {
// The main window owns the object as its QObject parent. The QPointer turns null when the window
// destroys it, so ShellCommands() returns nullptr instead of a dangling pointer.
QPointer<TShellCommands> g_commands;
bool g_unlocked = false;

// Text id of a main-menu key in section 1: [entry], [entry.sub] or [entry.sub.item].
constexpr std::uint32_t MenuId(std::uint32_t entry, std::uint32_t sub = 0, std::uint32_t item = 0) {
  // Each level takes one byte above the section number, so MenuId(2, 13, 3) is 1 + 0x200 + 0xD0000
  // + 0x3000000 = 0x030D0201. A number above 255 would spill into the next level.
  return 1u + (entry << 8) + (sub << 16) + (item << 24);
}

// Looks at the given list without entering submenus. A nullptr result can go straight to
// insertAction as the "before" argument, which makes Qt append the item.
QAction *FindAction(const QList<QAction *> &actions, const QString &objectName) {
  for (QAction *a : actions)
    if (a->objectName() == objectName)
      return a;
  return nullptr;
}

// A submenu counts by what it contains, not by its own entry, so a menu holding just separators
// and empty submenus is reported as empty.
bool HasVisibleItem(const QMenu *menu) {
  for (const QAction *a : menu->actions()) {
    if (!a->isVisible() || a->isSeparator())
      continue;
    if (!a->menu() || HasVisibleItem(a->menu()))
      return true;
  }
  return false;
}

// Visits an action before the contents of its submenu. The lists hold plain pointers, so f may
// change an action but must not delete one that is still to be visited.
void ForEachMenuAction(const QList<QAction *> &actions, const std::function<void(QAction *)> &f) {
  for (QAction *a : actions) {
    f(a);
    if (QMenu *m = a->menu())
      ForEachMenuAction(m->actions(), f);
  }
}

// Items whose showing follows their tool window, not the unlock.
bool IsGatedItem(const QAction *a) {
  return a->property("ToolWindowItem").toBool();
}

// Accepts nullptr so that callers can pass the result of Item unchecked. A missing text leaves the
// present caption, and GermanCaption is written once, so a repeated translation does not replace
// it with a translated caption.
void TranslateItem(QAction *a, std::uint32_t id) {
  if (!a || !LangActive)
    return;
  const std::string text = LookupLangText(id);
  if (text.empty())
    return;
  // The menu-state rule knows items by the caption they were made with.
  if (!a->property("GermanCaption").isValid())
    a->setProperty("GermanCaption", a->text());
  a->setText(DisplayText(text));
}
} // namespace

TShellCommandHooks &ShellCommandHooks() {
  static TShellCommandHooks hooks;
  return hooks;
}

TShellCommands *ShellCommands() {
  return g_commands.data();
}

QString HelpTopicItemName(int topic) {
  static const char *const Names[] = {"ZurBildaddition1", "ZurStapelBearbeitung1", "Tips1"};
  // The array index relies on NormalisedHelpTopic returning 1 to 3. These names must stay equal to
  // the first three in Translate's HelpItems.
  return QString::fromLatin1(Names[NormalisedHelpTopic(topic) - 1]);
}

bool TestMenuItemsUnlocked() {
  return g_unlocked;
}

void UnlockTestMenuItems() {
  // Set before the window is looked for, so that a later UpdateToolWindowItems knows of the unlock
  // even if there is no main window yet.
  g_unlocked = true;
  TMainForm *main = MainForm();
  if (!main)
    return;
  // Both sides are compared without ampersands, so a changed access key does not break the match.
  // Empty captions are left out because they would match items that have no text.
  std::set<QString> captions;
  for (std::string_view c : HiddenTestItemCaptions)
    if (!c.empty())
      captions.insert(CaptionWithoutAmpersand(QString::fromUtf8(c.data(), static_cast<qsizetype>(c.size()))));
  ForEachMenuAction(main->menuBar()->actions(), [&captions](QAction *a) {
    if (IsGatedItem(a))
      return;
    // Separators are not compared by caption; one becomes visible here through its HiddenTestItem
    // property.
    if (a->property("HiddenTestItem").toBool() ||
        (!a->isSeparator() && captions.count(CaptionWithoutAmpersand(a->text())) > 0))
      a->setVisible(true);
  });
  if (g_commands)
    g_commands->UpdateToolWindowItems();
}

void InstallShellCommands(TMainForm &form) {
  // The old object goes first, and its signal connections and event filter end with it.
  if (g_commands)
    delete g_commands.data();
  g_commands = new TShellCommands(form);
}

TShellCommands::TShellCommands(TMainForm &form) : QObject(&form), form_(form) {
  setObjectName(QStringLiteral("ShellCommands"));
  RegisterGuideLinePrompt();
  RegisterTextDialog();
  QMenuBar *bar = form.menuBar();
  // Wraps a member function for connect. The handler pointer is copied into the returned lambda,
  // which outlives this constructor; "this" stays valid there because the connections use it as
  // their context object.
  const auto guarded = [this](void (TShellCommands::*handler)()) {
    return [this, handler] { RunGuarded([this, handler] { (this->*handler)(); }); };
  };
  // The menu becomes the parent and so the owner of the action. With "before" null the action is
  // appended, as for the edit and help items below.
  const auto add = [this, &guarded](QMenu *menu, QAction *before, const char *name, const QString &caption,
                                    void (TShellCommands::*handler)()) {
    auto *a = new QAction(caption, menu);
    a->setObjectName(QString::fromLatin1(name));
    menu->insertAction(before, a);
    connect(a, &QAction::triggered, this, guarded(handler));
    return a;
  };

  // "&Datei": the tool-window items go before "Letzte Funktionen".
  QMenu *file = form.FileMenu();
  QAction *lastFunctions = FindAction(file->actions(), QStringLiteral("LetzteFunktionen1"));
  QAction *batch = add(file, lastFunctions, "StapelBearbeitung1", QStringLiteral("&Stapel Bearbeitung"),
                       &TShellCommands::StapelBearbeitung1Click);
  QAction *master = add(file, lastFunctions, "Masterdarkflaterstellen1", QStringLiteral("&Masterdark/-flat erstellen"),
                        &TShellCommands::Masterdark1Click);
  master->setShortcut(QKeySequence(Qt::Key_F6));
  QAction *multifocus =
      add(file, lastFunctions, "Multifokus1", QStringLiteral("Multifokus"), &TShellCommands::Multifokus1Click);
  QAction *raw = add(file, lastFunctions, "RAWFormaterstellen1", QStringLiteral("&RAW Format erstellen"),
                     &TShellCommands::RAWFormaterstellen1Click);
  for (QAction *a : {batch, master, multifocus, raw})
    a->setProperty("ToolWindowItem", true);
  // Carries both marks. UnlockTestMenuItems skips it as a tool-window item, so its showing is
  // decided in UpdateToolWindowItems, where registration and unlock must both hold.
  multifocus->setProperty("HiddenTestItem", true);
  master->setShortcutContext(Qt::ApplicationShortcut);
  // A module may register its window after the menus were built, so the state is worked out again
  // whenever the file menu opens.
  connect(file, &QMenu::aboutToShow, this, [this] { UpdateToolWindowItems(); });

  // "&Bearbeiten" / "Weitere Funktionen".
  QAction *windowMenuAction = form.WindowMenu() ? form.WindowMenu()->menuAction() : nullptr;
  // UpdateToolWindowItems uses both menus without a null test, so they must exist from here on.
  editMenu_ = EditMenu(form);
  moreMenu_ = EditSubmenu(form, QStringLiteral("Weitere Funktionen"));
  QAction *pixelLine =
      add(moreMenu_, nullptr, "BildliniealsDiagrammanzeigen1", QStringLiteral("&Pixellinie als Diagramm anzeigen"),
          &TShellCommands::BildliniealsDiagrammanzeigen1Click);
  QAction *blink = add(moreMenu_, nullptr, "Bilderblinken1", QStringLiteral("&Bilder blinken"),
                       &TShellCommands::Bilderblinken1Click);
  pixelLine->setProperty("ToolWindowItem", true);
  blink->setProperty("ToolWindowItem", true);

  // "&Einstellungen": a command of the menu bar itself.
  QAction *settings = new QAction(QStringLiteral("&Einstellungen"), bar);
  settings->setObjectName(QStringLiteral("Einstellungen1"));
  // Without a window menu the "before" action is null and the command goes to the end of the bar.
  // The help menu is added afterwards and therefore stands to its right.
  bar->insertAction(windowMenuAction, settings);
  connect(settings, &QAction::triggered, this, guarded(&TShellCommands::Einstellungen1Click));

  // "&Hilfe"
  helpMenu_ = bar->addMenu(QStringLiteral("&Hilfe"));
  helpMenu_->setObjectName(QStringLiteral("Hilfe1"));
  static constexpr const char *TopicCaptions[] = {"Zur Bild&addition", "Zur &Stapel Bearbeitung ", "&Tips"};
  // The topic is captured by value, so each item keeps its own number. TopicCaptions must stay in
  // the order of the names in HelpTopicItemName.
  for (int topic = 1; topic <= 3; ++topic) {
    auto *a = helpMenu_->addAction(QString::fromUtf8(TopicCaptions[topic - 1]));
    a->setObjectName(HelpTopicItemName(topic));
    connect(a, &QAction::triggered, this, [this, topic] { RunGuarded([this, topic] { HelpTopicClick(topic); }); });
  }
  add(helpMenu_, nullptr, "KurzanleitungimWeb1", QStringLiteral("&Kurzanleitung im Web"),
      &TShellCommands::KurzanleitungimWeb1Click);
  add(helpMenu_, nullptr, "Info1", QStringLiteral("Inf&o"), &TShellCommands::Info1Click);
  // Has no HiddenTestItem mark, so UnlockTestMenuItems can match it just by its caption.
  add(helpMenu_, nullptr, "Timestampladen1", QStringLiteral("Timestamp laden"), &TShellCommands::Timestampladen1Click)
      ->setVisible(false);

  // "nur für Key Shortcut": in no menu, so that its short cut works while nobody sees it.
  auto *jpeg = new QAction(QStringLiteral("nur für Key Shortcut"), &form);
  jpeg->setObjectName(QStringLiteral("NurfuerKeyShortcut1"));
  jpeg->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_J));
  jpeg->setShortcutContext(Qt::ApplicationShortcut);
  form.addAction(jpeg);
  connect(jpeg, &QAction::triggered, this, guarded(&TShellCommands::NurFuerKeyShortcutClick));

  UpdateToolWindowItems();
  form.installEventFilter(this);
  // When the window is already on screen its first Show event has passed, so the translation is
  // done here and the flag keeps the event filter from repeating it.
  if (form.isVisible()) {
    firstShowDone_ = true;
    Translate();
  }
}

QAction *TShellCommands::Item(const QString &objectName) const {
  QAction *found = nullptr;
  // The walk cannot be stopped early; the test of found keeps the first match in menu order.
  ForEachMenuAction(form_.menuBar()->actions(), [&](QAction *a) {
    if (!found && a->objectName() == objectName)
      found = a;
  });
  // Actions added directly to the window, such as the Ctrl+J one, are in no menu and are found
  // here.
  if (!found)
    found = FindAction(form_.actions(), objectName);
  return found;
}

// Show events also come when the window is shown again after hiding; the flag limits the work to
// the first one and is set before the work starts. The base class returns false, so the window
// still receives the event.
bool TShellCommands::eventFilter(QObject *watched, QEvent *event) {
  if (watched == &form_ && event->type() == QEvent::Show && !firstShowDone_) {
    firstShowDone_ = true;
    RunGuarded([this] {
      Translate();
      UpdateToolWindowItems();
    });
  }
  return QObject::eventFilter(watched, event);
}

// The numbers are places in the language section, not positions in the menus. Items that do not
// exist are skipped, since Item then gives nullptr. "Multifokus", "Timestamp laden" and the Ctrl+J
// action keep their German captions.
void TShellCommands::Translate() {
  if (!LangActive)
    return;
  if (QAction *settings = Item(QStringLiteral("Einstellungen1"))) {
    TranslateItem(settings, MenuId(3));
    const std::string hint = LookupLangText(MenuId(3, 14));
    if (!hint.empty())
      settings->setStatusTip(DisplayText(hint));
  }
  TranslateItem(helpMenu_->menuAction(), MenuId(5));
  static constexpr const char *HelpItems[] = {"ZurBildaddition1", "ZurStapelBearbeitung1", "Tips1",
                                              "KurzanleitungimWeb1", "Info1"};
  // The order of HelpItems picks the text: k = 2 gives "ZurStapelBearbeitung1" the id 1 + 5 * 256
  // + 2 * 65536 = 132353.
  for (std::uint32_t k = 1; k <= 5; ++k)
    TranslateItem(Item(QString::fromLatin1(HelpItems[k - 1])), MenuId(5, k));
  TranslateItem(Item(QStringLiteral("StapelBearbeitung1")), MenuId(1, 5));
  TranslateItem(Item(QStringLiteral("Masterdarkflaterstellen1")), MenuId(1, 6));
  TranslateItem(Item(QStringLiteral("RAWFormaterstellen1")), MenuId(1, 7));
  TranslateItem(Item(QStringLiteral("BildliniealsDiagrammanzeigen1")), MenuId(2, 13, 2));
  TranslateItem(Item(QStringLiteral("Bilderblinken1")), MenuId(2, 13, 3));
}

void TShellCommands::UpdateToolWindowItems() {
  const auto show = [this](const char *name, bool visible) {
    if (QAction *a = Item(QString::fromLatin1(name)))
      a->setVisible(visible);
  };
  show("StapelBearbeitung1", IsToolFormRegistered(7));
  show("Masterdarkflaterstellen1", IsToolFormRegistered(11));
  // Shares window 11 with the master dark command; the two differ in MultifocusMode.
  show("Multifokus1", IsToolFormRegistered(11) && g_unlocked);
  show("RAWFormaterstellen1", IsToolFormRegistered(24));
  show("Bilderblinken1", IsToolFormRegistered(25));
  show("BildliniealsDiagrammanzeigen1", IsToolFormRegistered(26) && GuideLineToolAvailable);
  // The submenu must be settled before the edit menu, because HasVisibleItem skips hidden entries.
  // In the other order an edit menu whose sole visible content is this submenu would follow the
  // submenu's previous state.
  moreMenu_->menuAction()->setVisible(HasVisibleItem(moreMenu_));
  editMenu_->menuAction()->setVisible(HasVisibleItem(editMenu_));
}

// ---- Commands ----

void TShellCommands::Einstellungen1Click() {
  ShowSettingsDialog();
}

void TShellCommands::HelpTopicClick(int topic) {
  ShowHelpTopic(topic);
}

void TShellCommands::KurzanleitungimWeb1Click() {
  OpenShortGuide();
}

void TShellCommands::Info1Click() {
  ShowAboutBox();
}

void TShellCommands::NurFuerKeyShortcutClick() {
  AskJpegQuality();
}

void TShellCommands::Timestampladen1Click() {
  TFileCommands *files = FileCommands();
  if (!files || !files->OpenDialog()->Execute())
    return;
  std::vector<std::string> names;
  for (const QString &f : files->OpenDialog()->selectedFiles())
    names.push_back(f.toStdString());
  std::string text;
  // Unless a test installs its own, the camera-RAW decoder identifies each file.
  TFileIdentifier identify = ShellCommandHooks().identifyCameraFile;
  if (!identify)
    identify = [](int slot, const std::string &name) { return LoadCameraRaw(slot, name, false, true, true); };
  // The line break goes before each further line, so two lines give "a\nb" without a trailing
  // break.
  for (const std::string &line : TimestampLines(names, identify)) {
    if (!text.empty())
      text += "\n";
    text += line;
  }
  MessageDialog(text);
}

namespace {
// The form has to be ensured before ToolForm is asked for it; if that fails, the command ends
// without showing a window.
void ShowToolWindow(int number) {
  if (EnsureToolForm(number))
    FadeInForm(ToolForm(number));
}
} // namespace

void TShellCommands::StapelBearbeitung1Click() {
  ShowToolWindow(7);
}

void TShellCommands::Masterdark1Click() {
  // Window 11 serves two commands, so the mode is written before it appears; otherwise the value
  // of an earlier Multifokus call would remain.
  MultifocusMode = false;
  ShowToolWindow(11);
}

void TShellCommands::Multifokus1Click() {
  if (!EnsureToolForm(11))
    return;
  // Set after the form is ensured, so a failed creation leaves the mode unchanged.
  MultifocusMode = true;
  if (QWidget *w = ToolForm(11))
    w->show();
}

void TShellCommands::RAWFormaterstellen1Click() {
  ShowToolWindow(24);
}

void TShellCommands::Bilderblinken1Click() {
  // Blinking needs an active image and at least two image windows.
  if (ActiveSlot() < 1 || CountImageWindows() < 2)
    return;
  // Recorded before the window is ensured, so the command enters the list even if the window
  // cannot be made.
  AddLastFunction(Item(QStringLiteral("Bilderblinken1")));
  if (!EnsureToolForm(25))
    return;
  QCoreApplication::processEvents();
  // Handling the events may have closed the active image.
  const int active = ActiveSlot();
  if (active < 1 || !IsUsedSlot(active))
    return;
  PrepareBlinkPositions(active);
  FadeInForm(ToolForm(25));
}

void TShellCommands::BildliniealsDiagrammanzeigen1Click() {
  if (!EnsureToolForm(20))
    return;
  // The prompt can be destroyed during the nested wait; the QPointer then becomes null and ends
  // the loop.
  QPointer<QWidget> prompt = ToolForm(20);
  const int savedTool = ToolMode;
  ToolMode = 6;
  AwaitingFirstPoint = true;
  OperationFinished = true;
  GuideLineKind = GuideLineProfile;
  // An earlier slot is redrawn if still in use and then dropped, so that a positive ToolSlot after
  // the wait comes from this run of the command.
  if (ToolSlot > 0) {
    if (IsUsedSlot(ToolSlot))
      UpdateImageView(ToolSlot);
    ToolSlot = -1;
  }
  FadeInForm(prompt);
  // GuideLinePromptOpen must already be set when this is reached, or the command goes on without
  // waiting. Closing, hiding or destroying the prompt ends the loop.
  while (prompt && GuideLinePromptOpen) {
    if (!WaitWhileVisible(prompt) || !prompt->isVisible())
      break;
  }
  ToolMode = savedTool;
  // A prompt destroyed without its close (program end) is not open either.
  GuideLinePromptOpen = false;
  // The lines belong to ToolSlot, whose image may have been closed during the wait.
  const int slot = ToolSlot;
  // The order of the tests matters: with ToolSlot still at -1 the first one fails, and
  // SlotHasWindow is not indexed with a converted negative number.
  const bool slotOpen = slot > 0 && IsUsedSlot(slot) && SlotHasWindow[static_cast<size_t>(slot)];
  // Without a confirmed line an open image is just redrawn. With one, the profile hook runs if it
  // is installed.
  if (!GuideLinesConfirmed || !slotOpen) {
    if (slotOpen)
      UpdateImageView(slot);
  } else if (ShellCommandHooks().showLineProfile) {
    ShellCommandHooks().showLineProfile(slot);
  }
  GuideLineShown[1] = false;
  // Recorded after a cancelled prompt as well, but not when the prompt could not be made.
  AddLastFunction(Item(QStringLiteral("BildliniealsDiagrammanzeigen1")));
}

} // namespace quenlith
