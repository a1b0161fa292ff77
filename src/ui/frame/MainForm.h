#pragma once
// TMainForm: the main window, an MDI frame holding the image windows, and its life cycle:
// creation (defaults, settings, tables, processor options), the first showing, opening the
// command-line files one per timer tick, dropped files, the window menu, the status bar,
// and the orderly end (stop flags, a bounded wait for a running operation, the settings
// file written only after a normal close).
#include "core/Settings.h"

#include <QMainWindow>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QTimer;

namespace quenlith {

// The histogram window's bounds are the start values, not read from the settings.
extern bool HistWinBoundsAtDefault;

class TMDIChild;

// ---- State of the main module ----
// True while the main window is minimised or closing; display updates that would only
// repaint tool-bar state skip their work meanwhile.
extern bool MainWindowInactive;
// The files named on the command line (set by the program's entry before the main window
// is created), how many there are (taken once at creation) and how many have been opened.
extern std::vector<std::string> CommandLineFiles;
extern int CommandLineCount;
extern int CommandLineIndex;
// The last used commands are restored at the next showing while this is set.
extern bool RestoreLastFunctionsPending;
// Width and height of an image window's frame (window size minus client size), measured
// on the first image window; 0 before.
extern int ChildFrameWidth;
extern int ChildFrameHeight;
// The generic filter dialog was hidden because the main window was minimised.
extern bool FilterDialogHiddenByMinimise;

// What other modules plug into the main window's life cycle. Each may stay empty.
struct TMainFormHooks {
  // The active window changed: menu items and tool buttons follow (EnableMenuItems).
  std::function<void()> enableMenuItems;
};
TMainFormHooks &MainFormHooks();

class TMainForm : public QMainWindow {
  Q_OBJECT
public:
  // FormCreate: start values, settings and language file of ProgramDir (when set),
  // numeric tables, processor options; starts the command-line timer.
  explicit TMainForm(QWidget *parent = nullptr);
  // Releases what the main window owns (undo frames, the language lines).
  ~TMainForm() override;

  QMdiArea *MdiArea() const { return mdiArea_; }
  // The "&Datei" menu; the file commands fill it ("&Programm beenden" is appended at the
  // first showing, so that it ends the menu).
  QMenu *FileMenu() const { return fileMenu_; }
  // The "&Fenster" menu with its arrangement commands.
  QMenu *WindowMenu() const { return windowMenu_; }
  // Panels of the status bar: 0 processor line and cursor read-out, 1 selection size,
  // 2 free memory and image count.
  QLabel *StatusPanel(int index) const;
  // The command-line timer (250 ms; stops when every file has been opened).
  QTimer *CommandLineTimer() const { return commandLineTimer_; }

  // Creates the image window of a slot that has none (nothing for slot <= 0); returns it.
  // ShowImageWindow (core/ShellHooks.h) runs this and then draws the image.
  TMDIChild *CreateMDIChild(int slot);
  // The zoom a new window of the slot opens at: the fixed zoom preset (at most what suits
  // the image), or with "Autozoom" the largest of 100, 70, 50, 35, 25 % at which the
  // window fits the free area, else 17 %.
  int FirstDisplayZoom(int slot) const;
  // " Freier Speicher: ... MByte, n Bilder" in panel 2, red below 10 MB. n counts the images
  // shown in windows: a run's work images (slots without a window) are not the user's.
  void UpdateMemoryStatus();
  // The cursor read-out in panel 0 (empty text clears it); greyed unless exact.
  void ShowCursorReadout(const QString &text, bool exact);

  // ---- Window menu ----
  void WindowCascadeItemClick();
  void WindowTileItemClick(); // side by side
  void bereinander1Click();   // one above the other
  void WindowArrangeItemClick();
  void WindowMinimizeItemClick();
  void AufBildgre1Click();
  void AlleaufBildgre1Click();
  // The list of open image windows below the window commands (rebuilt whenever the menu
  // opens): one item per window in the order they were opened, the active one checked;
  // choosing one brings that window to the front.
  void RefreshWindowList();

  // One tick of the command-line timer: opens the next file, or stops the timer.
  void Timer1Timer();
  // Opens the openable ones of the dropped files in the order given.
  void OpenDroppedFiles(const QStringList &fileNames);

  // A close was asked for while an operation ran; the window closes once it has ended.
  bool ClosePending() const { return closePending_; }
  // How long a pending close waits for the operation before the program ends anyway.
  void SetShutdownWaitMs(int ms) { shutdownWaitMs_ = ms; }
  // What ends the program when the operation does not finish in time (the settings are
  // written first); the default ends the process at once, without freeing data that the
  // abandoned operation may still use. Tests install a recorder.
  void SetAbandonHandler(std::function<void()> handler) { abandonHandler_ = std::move(handler); }

signals:
  // The close was accepted (the program's entry ends the event loop on it).
  void formClosed();

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void changeEvent(QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;

private:
  void BuildMenus();
  void BuildStatusBar();
  void ApplyStoredBounds();
  void FormShow();
  void UpdateMenuItems();
  // True while a long operation or one of the main window's own loads is under way.
  bool OperationInProgress() const;
  void ScheduleDeferredClose();
  void CheckDeferredClose();
  void WriteSettingsNow();
  void FollowMainWindow();
  QList<QMdiSubWindow *> ImageWindows() const;
  // Where a new image window goes when it is not the batch's: the cascade of MDI programs,
  // one title bar further right and down per window already open.
  QPoint CascadePosition(int slot) const;

  QMdiArea *mdiArea_ = nullptr;
  QMenu *fileMenu_ = nullptr;
  QMenu *windowMenu_ = nullptr;
  QList<QAction *> windowListActions_;
  QLabel *panels_[3] = {nullptr, nullptr, nullptr};
  QTimer *commandLineTimer_ = nullptr;
  QTimer *closeTimer_ = nullptr;
  bool closePending_ = false;
  bool closing_ = false;
  bool settingsWritten_ = false;
  qint64 closeRequestedAt_ = 0;
  int shutdownWaitMs_ = 5000;
  int childStatusBarHeight_ = 0;
  int childBoxBorder_ = 0;
  std::function<void()> abandonHandler_;
  QRect lastBounds_;
};

// The one main window of the program; nullptr before it exists and after it is gone.
TMainForm *MainForm();

// The main window's smallest client size from stored bounds.
inline constexpr int MainMinWidth = 320;
inline constexpr int MainMinHeight = 240;
// The main window's frame from stored bounds (the frame's corner and the client size) with
// the frame margins the window manager adds, inside area (a screen's free area): a size from
// a larger monitor or the first start's default shrinks, a place off the area moves onto it.
QRect StoredMainFrame(const TBounds &stored, const QMargins &frame, const QRect &area);

// Opens one file into the first free slot and shows it (no free slot: skipped silently; a
// file that cannot be loaded: only the loader's message). Returns the slot, -1 when not
// opened. Files that arrive while another one is being opened are opened after it.
int OpenImageFile(const std::string &fileName);
// The loader OpenImageFile uses (LoadImageFile unless a test installs another; an empty
// function restores LoadImageFile).
void SetImageFileLoader(std::function<bool(int slot, const std::string &fileName)> loader);
// The caption of the slot's window: the file name (whole path with the option "Ganzer
// Pfad") shortened to the window's width.
void UpdateWindowCaption(int slot);

} // namespace quenlith
