#pragma once
// tPicOpenDialog: the picture open dialog, a non-native file dialog with a preview panel
// on the right ("ClientPanel": the check box "showhidepreview" "Vorschau", the size label
// "Bildgroesse" and a 280 x 186 picture). While it runs a 100 ms timer keeps the preview
// in step with the check box; a change of the selection updates it at once.
#include <QFileDialog>

#include <functional>
#include <string>

class QCheckBox;
class QFontMetrics;
class QLabel;
class QTimer;

namespace quenlith {

class TPicOpenDialog : public QFileDialog {
  Q_OBJECT
public:
  explicit TPicOpenDialog(QWidget *parent = nullptr);

  // When set, Execute() hands the prepared dialog to this function instead of showing it;
  // its result is the dialog's result (tests script the dialog through it).
  using Script = std::function<bool(TPicOpenDialog &dialog)>;
  static Script &ScriptHook();

  // ExecutePicOpenDialog: the check box from option byte 0, the timer on while the
  // dialog runs, option byte 0 from the check box afterwards. True when confirmed.
  bool Execute();
  // The filter in the "name|patterns|..." form (patterns separated by ";").
  void SetFilterText(const std::string &filter);
  // The file the dialog shows as current (the preview's file).
  QString CurrentFileName() const { return current_; }
  void SetCurrentFileName(const QString &name);
  // UpdateOpenPreview: the preview of the current file (only with the check box on).
  void UpdateOpenPreview();
  // A name typed into the file name field (relative to the shown folder): previewed when it
  // names an existing file (then true).
  bool TypedFileName(const QString &text);
  // One tick of the preview timer.
  void PreviewTimerTick();

  QWidget *ClientPanel = nullptr;
  QCheckBox *PreviewCheck = nullptr; // "showhidepreview"
  QLabel *SizeLabel = nullptr;       // "Bildgroesse"
  QLabel *PreviewImage = nullptr;
  QTimer *Timer2 = nullptr;

  bool PreviewRunning = false;
  bool PreviewShown = false;
  QString PreviewLastFile;

  // Empties the preview (no file shown, no size) when the view selects nothing and the name
  // field names no existing file: a picture of a file no longer chosen (another folder)
  // does not stay.
  void ClearPreviewWhenNothingChosen();

protected:
  void hideEvent(QHideEvent *event) override;

private:
  void PreviewCheckToggled(bool on);
  void ClearPreview();
  QString current_;
};

// Hides the completion list of the dialog's file name field. The list is a window of its
// own: left open when the dialog ends (a name typed and Return), it stays over the image
// windows and takes the next click, which then misses the menu bar.
void CloseNameCompleter(QFileDialog &dialog);

// Makes a non-native file dialog tell every file apart in its views: the detail view's
// name column widens to the longest name of the folder (whole names, scrolled), the list
// view shortens a name too long for it only where it agrees with its neighbours.
void KeepFileNamesWhole(QFileDialog &dialog);

// Makes a file dialog of the program readable and reachable where the tool windows stay on
// top: it stays in front of them (the histogram window and the other tool windows would
// otherwise cover its lower right corner); at each showing it widens, within the screen,
// until the folder box "Suchen in:" shows the folder's path and the type box its longest
// entry (a longer one is shortened at its end, the name stays); the completion list of the
// file name field is as wide as its entries (within the screen) and shortens a name where it
// agrees with its neighbours. Also calls KeepFileNamesWhole.
void KeepFileDialogReadable(QFileDialog &dialog);

// Every non-native file dialog of the program that was not made readable where it was made
// (the static QFileDialog functions, plain choosers such as the shift list's) gets the
// readable names, folder box, type box and columns of KeepFileDialogReadable at its first
// showing (not its stay-on-top flag: it stands above the window that opened it). Once,
// after the application exists.
void KeepEveryFileDialogReadable();

// The share of the screen's width the folder box or the type box of a file dialog takes at
// most before its text is shortened.
inline constexpr double FileDialogBoxScreenShare = 0.4;

// A name shortened to width: the part that tells it from its neighbours (between the start
// and the end it shares with them) stays whole; the shared start and end give way.
QString DistinctShortName(const QString &name, const QStringList &neighbours, int width, const QFontMetrics &metrics);

// "name|pattern;pattern|..." as Qt name filters "name (pattern pattern)".
QStringList QtNameFilters(const std::string &filter);

// The file dialog of a tool window's settings files (not the platform's own): an existing
// file to open, or a name to save under, with the program's filter text, a default suffix
// and a name selected first. script, when set, answers in place of the user (tests): true
// = accepted. True with name when a file was chosen.
using TFileDialogScript = std::function<bool(QFileDialog &dialog)>;
bool ChooseToolFile(QWidget *parent, const QString &title, bool save, const std::string &filter, const QString &suffix,
                    const QString &selected, const TFileDialogScript &script, QString &name);

} // namespace quenlith
