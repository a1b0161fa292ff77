#pragma once
// TForm24: "Eigene RAW Formate erstellen", the editor of the five user RAW formats: one tab
// per format, every change of a field stored into the format at once, each format saved
// to its own rawdef file on request; closing the window (or the main window while it is
// open) asks whether formats changed and not saved should be saved, and puts the formats
// in use into the openable extensions and the open dialog's filter.
#include <QWidget>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QTabBar;
class QToolButton;

namespace quenlith {

inline constexpr int RawFormatEditorNumber = 24;

// Registers tool window 24 (made on demand, freed when closed); the main window's "&RAW
// Format erstellen" shows it from then on.
void RegisterRawFormatEditor();

class TForm24 : public QWidget {
  Q_OBJECT
public:
  explicit TForm24(QWidget *parent = nullptr);

  // Controls of one format (the tab control selects which).
  QTabBar *TabControl1 = nullptr;
  QLineEdit *Edit1 = nullptr;     // extension
  QLineEdit *Edit2 = nullptr;     // header length
  QLineEdit *Edit3 = nullptr;     // width
  QLineEdit *Edit4 = nullptr;     // height
  QLineEdit *Edit5 = nullptr;     // mosaic file (read only)
  QComboBox *ComboBox1 = nullptr; // bits per pixel
  QComboBox *ComboBox2 = nullptr; // byte order
  QCheckBox *CheckBox1 = nullptr; // use
  QCheckBox *CheckBox2 = nullptr; // colour interpolation
  QToolButton *OpenBtn = nullptr;
  QToolButton *SpeedButton1 = nullptr; // load a rawdef file into this tab
  QToolButton *SaveBtn = nullptr;
  QPushButton *Button1 = nullptr; // "Fenster schliessen"

  // The format of tab n (1..5) into the controls, without storing anything back.
  void ShowRawFormat(int n);
  // The controls into the current tab's format.
  void StoreRawFormat();
  // The current format (1..5).
  int CurrentFormat() const;

  void CheckBox2Click();
  void TabControl1Change();
  // Reads fileName into the current tab's format (SpeedButton1 after its file dialog).
  void LoadDefinitionFile(const QString &fileName);
  // Takes fileName as the mosaic file (OpenBtn after its file dialog).
  void ChooseMosaicFile(const QString &fileName);
  void SaveBtnClick();
  void Button1Click();
  // Formats edited and not saved would be lost at the end of the run: asks whether to
  // save them. Yes writes each one's rawdef file (true when all were written), No keeps
  // them for this run only (true); Cancel gives false. True at once when nothing is unsaved.
  bool KeepUnsavedFormats();

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  // Closing the main window while the editor is open asks about unsaved formats first.
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void SpeedButton1Click();
  void OpenBtnClick();
  bool storing_ = false;
  bool keepForRun_ = false; // unsaved formats kept for this run at the user's word
};

} // namespace quenlith
