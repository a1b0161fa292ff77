#pragma once
// TForm8: the resize dialog "Bildgröße ändern", and the menu item that opens it.
#include "processing/ResizeDialogRules.h"

#include <QWidget>

#include <array>
#include <functional>

class QAction;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabBar;
class QToolButton;

namespace quenlith {

class TMainForm;

class TForm8 : public QWidget {
  Q_OBJECT
public:
  explicit TForm8(QWidget *parent = nullptr);

  // Tests script the file dialogs through this (true = accepted).
  using FileScript = std::function<bool(QFileDialog &dialog)>;
  static FileScript &FileDialogScript();

  // The dialog's event handlers.
  void TabControl1Change();
  // A field's text changed; typed: by the user (the tab remembers the field).
  void Edit2Change(QLineEdit *field, bool typed);
  void CheckBox1Click();
  void CheckBox3Click();
  void OpenBtnClick();
  void SaveBtnClick();
  void Button1Click();
  void Button2Click();

  // The kernel index of the radio group.
  int Kernel() const;
  void SetKernel(int kernel);
  bool PixelTab() const;

  QTabBar *TabControl1 = nullptr;
  QLineEdit *Edit1 = nullptr;
  QLineEdit *Edit2 = nullptr;
  QLabel *Label1 = nullptr; // "Horizontal"
  QLabel *Label2 = nullptr; // "Vertikal"
  QLabel *Label3 = nullptr; // "Proportion"
  QLabel *Label4 = nullptr; // "erhalten"
  QCheckBox *CheckBox1 = nullptr; // keep proportion
  QGroupBox *RadioGroup1 = nullptr;
  std::array<QRadioButton *, 6> KernelItems{};
  QCheckBox *CheckBox2 = nullptr; // "Anti Moiré"
  QCheckBox *CheckBox3 = nullptr; // "Kasten Funktion (verkleinern)"
  QToolButton *OpenBtn = nullptr;
  QToolButton *SaveBtn = nullptr;
  QPushButton *Button1 = nullptr; // "&OK"
  QPushButton *Button2 = nullptr; // "&Abbrechen"

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  void FirstShow();
  void ApplyEnableRules();
  // Sets a field's text without running the change handler.
  void SetFieldText(QLineEdit *field, const QString &text);
  void SetKeepProportion(bool on);
  bool ChooseFile(bool save, QString &name);
  TResizeRequest ReadRequest(bool &go) const;
  int ImageWidth() const;
  int ImageHeight() const;

  bool settingTexts_ = false;
  QString lastOpenName_;
  QString lastSaveName_;
};

// Installs "Bildgr&öße ändern" (Ctrl+G) in "&Bearbeiten".
void InstallResizeCommand(TMainForm &form);
// The item's command: the dialog for the active image; the item goes to the last used
// commands in any case.
void Bildgrendern1Click(QAction *item);
// The start-up factory of window 8.
QWidget *CreateResizeDialog(QWidget *mainWindow);

} // namespace quenlith
