#pragma once
// TForm7: the batch dialog "Stapel Bearbeitung" (tool window 7, kept once created). The
// user builds the step list one step at a time (the step-choice menu PopupMenu2, the
// parameter fields), chooses the input files (start file or the input list ListBox1, to
// which files can be dropped), opens and saves .qnb lists and starts a run, which the
// batch engine then drives through the dialog's 100 ms timer. The translated summary of
// the list is Memo2, the untranslated step script the hidden Memo1.
#include <QWidget>

#include <array>
#include <functional>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QToolButton;
class QWidget;

namespace quenlith {

class TForm7 : public QWidget {
  Q_OBJECT
public:
  explicit TForm7(QWidget *parent = nullptr);
  ~TForm7() override;

  // Fills the step editor from the edited step.
  void ShowStepPage();
  // Writes the step script and shows both memos (the idle tick of the batch timer).
  void ShowScript();
  // The shared handler of the step-choice menu: code -1 empties the step.
  void ChooseStep(int code);
  void SButton1Click();     // "Voriger Schritt"
  void SButton2Click();     // "Nächster Schritt"
  void SpeedButton4Click(); // "Neue Liste"
  void OpenBtnClick();
  void SaveBtnClick();
  void Button3Click(); // "&Start"
  void Button4Click(); // "&Abbruch"
  // Files dropped onto the window, in the order given.
  void DropFiles(const QStringList &names);
  void DeleteSelectedFiles();
  void ClearList();        // "Liste löschen"
  void StartFileManager(); // "Explorer starten"
  // "Anzahl Markierungen" (0, 1, 2, "M") and "Funktion" (0 "Add" ... 5 "Sigma").
  void RadioGroup1Click(int index);
  void RadioGroup2Click(int index);

  // How the .qnb file is chosen (save: the save dialog); an empty name is a cancel.
  // Tests put their answers here.
  std::function<QString(bool save)> chooseListFile;
  // Opens a folder in the desktop's file manager.
  std::function<void(const QString &folder)> openFolder;

  QMenu *StepMenu() const { return PopupMenu2; }
  QTimer *BatchTimer() const { return Timer1; }

protected:
  void showEvent(QShowEvent *event) override;
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void BuildStepMenu();
  void EditChanged(int k, const QString &text);
  void CheckBox1Click(bool checked);
  void ShowInputList();
  bool PrepareBatchRun();
  void TimerTick();

  QPushButton *OpenBtn = nullptr, *SaveBtn = nullptr, *SpeedButton4 = nullptr;
  QPushButton *SButton1 = nullptr, *SButton2 = nullptr;
  QLabel *Label1 = nullptr;
  QToolButton *qnDDButton1 = nullptr;
  QMenu *PopupMenu2 = nullptr;
  QMenu *PopupMenu1 = nullptr;
  std::array<QLabel *, 4> ParamLabels{};
  std::array<QLineEdit *, 4> ParamEdits{};
  QCheckBox *CheckBox1 = nullptr;
  QGroupBox *RadioGroup1 = nullptr, *RadioGroup2 = nullptr;
  QButtonGroup *MarkButtons = nullptr, *FunctionButtons = nullptr;
  QWidget *Panel2 = nullptr;
  QListWidget *ListBox1 = nullptr;
  QPlainTextEdit *Memo1 = nullptr, *Memo2 = nullptr;
  QPushButton *Button3 = nullptr, *Button4 = nullptr;
  QTimer *Timer1 = nullptr;
};

// Registers window 7, which shows the "&Stapel Bearbeitung" menu item.
void InstallBatchDialog();

} // namespace quenlith
