#pragma once
// TForm19: the field-distortion dialog "Bildfeld Entzerrung" (pincushion correction, planet
// maps, panoramas) and the menu item "Bildfeld &Entzerrung" that opens it.
#include <QWidget>

#include <array>
#include <functional>

class QAction;
class QCheckBox;
class QFileDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QTimer;
class QToolButton;

namespace quenlith {

class TMainForm;

class TForm19 : public QWidget {
  Q_OBJECT
public:
  explicit TForm19(QWidget *parent = nullptr);
  ~TForm19() override;

  // Tests script the file dialogs through this (true = accepted).
  using FileScript = std::function<bool(QFileDialog &dialog)>;
  static FileScript &FileDialogScript();

  void Edit1Change(int number);
  void UpDown1Click(int tag, bool up);
  void PageControl1Change();
  void Timer1Timer();
  void Button1Click(); // "&Ok"
  void Button2Click(); // "&Abbruch"
  void SpeedButton1Click(); // "Einstellungen laden"
  void SpeedButton2Click(); // "Einstellungen speichern"
  void Button3Click();      // "3D Ansicht" checked or unchecked

  // The fields of the engine's settings into the controls (signals held back).
  void ShowFields();

  QTabWidget *PageControl1 = nullptr;
  QLabel *FormulaLabel = nullptr;
  std::array<QLineEdit *, 13> Edits{};     // Edit1..Edit12 at their numbers
  std::array<QToolButton *, 13> UpButtons{}; // UpDown1..UpDown12, the two arrows
  std::array<QToolButton *, 13> DownButtons{};
  QCheckBox *CheckBox1 = nullptr; // "3D Ansicht"
  QCheckBox *CheckBox2 = nullptr; // "Nur horizontal"
  QCheckBox *CheckBox3 = nullptr; // "Feinabstimmung"
  QLabel *CentreLabel = nullptr;  // "Mitte:  X"
  QLabel *PanoramaWidthLabel = nullptr;
  QToolButton *SpeedButton1 = nullptr;
  QToolButton *SpeedButton2 = nullptr;
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QTimer *Timer1 = nullptr;

  int SourceSlotOfDialog() const { return source_; }
  int ResultSlotOfDialog() const { return result_; }

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  void FirstShow();
  void ApplyTabVisibility();
  bool ChooseFile(bool save, QString &name);
  void Compute();

  int source_ = -1;
  int result_ = -1;
  bool cancel_ = false;
  bool ok_ = false;
  bool discToFit_ = true;
  bool showingFields_ = false;
  QString lastOpenName_;
  QString lastSaveName_;
};

// Installs "Bildfeld &Entzerrung" in "Bildgeometrie".
void InstallRectificationCommand(TMainForm &form);
// The item's command: a copy of the active image as result and the dialog over it.
void Kissenentzerrung1Click(QAction *item);
// The start-up factory of window 19.
QWidget *CreateRectificationDialog(QWidget *mainWindow);

} // namespace quenlith
