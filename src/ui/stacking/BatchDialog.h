#pragma once
// TForm7: the batch dialog "Stapel Bearbeitung" (tool window 7, kept once created). The
// user builds the step list one step at a time (the step-choice menu PopupMenu2, the
// parameter fields), chooses the input files (start file or the input list ListBox1, to
// which files can be dropped), opens and saves .qnb lists and starts a run, which the
// batch engine then drives through the dialog's 100 ms timer. The translated summary of
// the list is Memo2, the untranslated step script the hidden Memo1.
#include "batch/BatchDialogRules.h"

#include <QWidget>

#include <array>
#include <functional>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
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
  void PageControl1Change(int page);
  void SpeedButton1Click(); // the step's file, by its code
  void SpeedButton2Click(); // SpeedButton3: the target of step 1
  void SpeedButtonfClick(); // the mosaic file of "Bayer spezial"
  void Button1Click();      // gButton1: pixel count <> size ratio

  // How the .qnb file is chosen (save: the save dialog); an empty name is a cancel.
  // Tests put their answers here.
  std::function<QString(bool save)> chooseListFile;
  // Opens a folder in the desktop's file manager.
  std::function<void(const QString &folder)> openFolder;
  // How the files of a step are chosen: kind and filter ("name|patterns"; empty for the
  // picture open dialog), the current value to preset, several files allowed. An empty
  // list is a cancel. Tests put their answers here.
  std::function<QStringList(TStepFileKind kind, const QString &filter, const QString &current, bool multiple)>
      chooseFiles;
  // The shift list for "VListe" (empty: cancelled).
  std::function<QString()> chooseShiftList;

  QMenu *StepMenu() const { return PopupMenu2; }
  // The step editor's option box (CheckBox1) as it stands now.
  bool OptionChecked() const;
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
  void BuildRegistrationPages();
  void ShowRegistrationPages(const TStepPageView &view);
  void SetCheckedQuietly(QAbstractButton *box, bool checked);
  void Translate();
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
  QCheckBox *CheckBox1 = nullptr, *CheckBox2 = nullptr, *CheckBox3 = nullptr, *CheckBox4 = nullptr;
  QCheckBox *CheckBox5 = nullptr, *CheckBox6 = nullptr;
  QPushButton *SpeedButton1 = nullptr, *SpeedButton3 = nullptr, *gButton1 = nullptr;
  QGroupBox *RadioGroup1 = nullptr, *RadioGroup2 = nullptr, *RadioGroup3 = nullptr, *RadioGroup4 = nullptr;
  QButtonGroup *MarkButtons = nullptr, *FunctionButtons = nullptr, *PlanetButtons = nullptr;
  QButtonGroup *InterpolationButtons = nullptr;
  QTabWidget *PageControl1 = nullptr;
  QLineEdit *Edit5 = nullptr, *Edit6 = nullptr, *Edit7 = nullptr, *Edit8 = nullptr;
  QLabel *Label7 = nullptr;
  QPushButton *Button5 = nullptr, *SpeedButtonf = nullptr;
  QWidget *Panel2 = nullptr;
  QListWidget *ListBox1 = nullptr;
  QPlainTextEdit *Memo1 = nullptr, *Memo2 = nullptr;
  QPushButton *Button3 = nullptr, *Button4 = nullptr;
  QTimer *Timer1 = nullptr;
  QString listFolder_; // where the list open dialog starts
};

// Registers window 7, which shows the "&Stapel Bearbeitung" menu item.
void InstallBatchDialog();

} // namespace quenlith
