#pragma once
// The main window's file commands: "Öff&nen" through the picture open dialog with its
// preview, "S&chließen", "Speichern &unter..." through the save dialog, the eight recent
// files at the end of the "&Datei" menu and the pop-up "Letzte Funktionen" (F4).
#include <QObject>
#include <QString>

#include <string>

class QAction;
class QMenu;

namespace quenlith {

class TMainForm;
class TPicOpenDialog;
class TJSaveDialog;

// Installs the commands into the main window's "&Datei" menu and creates the two dialogs.
// At the window's first showing it builds the open filter, restores the last used
// commands and sets the preview check box from the settings.
void InstallFileCommands(TMainForm &form);

class TFileCommands : public QObject {
  Q_OBJECT
public:
  explicit TFileCommands(TMainForm &form);

  void FileOpenItemClick();
  void FileCloseItemClick();
  void FileSaveItemClick();
  // Recent file item n (1..8).
  void OpenRecentFile(int n);
  // The "&Datei" menu opens.
  void File1Click();
  // F4 or the menu item: the pop-up of the last used commands at the mouse.
  void LetzteFunktionen1Click();
  void RefreshRecentFilesMenu();
  // Rebuilds the open dialog's filter (after the user RAW list changed).
  void RebuildOpenDialogFilter();

  TPicOpenDialog *OpenDialog() const { return openDialog_; }
  TJSaveDialog *SaveDialog() const { return saveDialog_; }
  QMenu *FileMenu() const { return fileMenu_; }
  QAction *RecentItem(int n) const;
  QAction *OpenItem() const { return openItem_; }
  QAction *SaveItem() const { return saveItem_; }
  QAction *CloseItem() const { return closeItem_; }
  QAction *LastFunctionsItem() const { return lastFunctionsItem_; }

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  TMainForm &form_;
  QMenu *fileMenu_ = nullptr;
  TPicOpenDialog *openDialog_ = nullptr;
  TJSaveDialog *saveDialog_ = nullptr;
  QAction *openItem_ = nullptr;
  QAction *closeItem_ = nullptr;
  QAction *saveItem_ = nullptr;
  QAction *lastFunctionsItem_ = nullptr;
  QAction *recentSeparator_ = nullptr;
  QAction *recentItems_[8] = {};
  bool firstShowDone_ = false;
};

// The installed commands; nullptr before InstallFileCommands.
TFileCommands *FileCommands();

// The recent-file item's caption: "&n " and the name with every "&" doubled and its control
// characters shown as marks.
QString RecentFileCaption(int n, const std::string &fileName);

// The status line's answer when "Speichern &unter..." (save) or "S&chließen" meets an image
// a tool dialog holds (its window keeps only the maximise button).
std::string HeldImageText(bool save);

} // namespace quenlith
