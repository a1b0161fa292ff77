#pragma once
// The main window's remaining shell commands: the menu item "&Einstellungen", the help
// menu ("Zur Bild&addition", "Zur &Stapel Bearbeitung ", "&Tips", "&Kurzanleitung im
// Web", "Inf&o" and the hidden "Timestamp laden"), the items that only open a tool window
// ("&Stapel Bearbeitung", "&Masterdark/-flat erstellen", "Multifokus", "&RAW Format
// erstellen", "&Bilder blinken"), "&Pixellinie als Diagramm anzeigen", the hidden key
// short cut for the JPEG quality (Ctrl+J), and the unlock of the hidden test commands.
//
// A tool-window item is shown only once a module has registered its window (and the
// pixel-line command once the guide-line tool and the line-profile window exist).
#include <QObject>
#include <QString>

#include <functional>
#include <string>

class QAction;
class QMenu;

namespace quenlith {

class TMainForm;

// What the commands need of windows built elsewhere. Each may stay empty.
struct TShellCommandHooks {
  // The line-profile window shows the pixel values along the confirmed guide line of slot.
  std::function<void(int slot)> showLineProfile;
  // Identifies a camera file into a slot (header cards only); true when it found a time stamp.
  // Empty: the camera-RAW decoder does it.
  std::function<bool(int slot, const std::string &fileName)> identifyCameraFile;
};
TShellCommandHooks &ShellCommandHooks();

// Installs the commands into the main window's menus (after the file commands).
void InstallShellCommands(TMainForm &form);

class TShellCommands : public QObject {
  Q_OBJECT
public:
  explicit TShellCommands(TMainForm &form);

  void Einstellungen1Click();
  void HelpTopicClick(int topic);
  void KurzanleitungimWeb1Click();
  void Info1Click();
  void Timestampladen1Click();
  void NurFuerKeyShortcutClick();
  void StapelBearbeitung1Click();
  void Masterdark1Click();
  void Multifokus1Click();
  void RAWFormaterstellen1Click();
  void Bilderblinken1Click();
  void BildliniealsDiagrammanzeigen1Click();

  // Shows each tool-window item whose window is registered.
  void UpdateToolWindowItems();

  QAction *Item(const QString &objectName) const;
  QMenu *HelpMenu() const { return helpMenu_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void Translate();
  TMainForm &form_;
  QMenu *helpMenu_ = nullptr;
  QMenu *editMenu_ = nullptr;
  QMenu *moreMenu_ = nullptr;
  bool firstShowDone_ = false;
};

// The installed commands; nullptr before InstallShellCommands.
TShellCommands *ShellCommands();

// The object name of a help topic's menu item (1..3).
QString HelpTopicItemName(int topic);

// The unlock password was typed: the hidden test commands of the main menu (by their
// captions, and items or separators marked with the property "HiddenTestItem") become
// visible for the rest of the run.
void UnlockTestMenuItems();
bool TestMenuItemsUnlocked();

} // namespace quenlith
