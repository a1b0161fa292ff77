#pragma once
// TForm33 "Einstellungen": the settings dialog. Six pages of check boxes, radio groups and
// edit fields; every change takes effect at once (there is no Ok or Cancel) and is kept
// in the settings file at the next normal close. A check box or radio group stores its
// option byte by its "Tag"; the edit fields go through the engine's field rules
// (core/SettingsRules.h). Handlers change nothing else while the window is being filled.
#include <QDialog>

#include <array>
#include <functional>

class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

namespace quenlith {

// What other parts of the program do when a setting of the dialog changes. Each may stay
// empty.
struct TSettingsDialogHooks {
  // A new folder of neural-network filters was chosen: the neural-filter menus follow.
  std::function<void()> rebuildNeuralMenus;
};
TSettingsDialogHooks &SettingsDialogHooks();

class TForm33 : public QDialog {
  Q_OBJECT
public:
  explicit TForm33(QWidget *parent = nullptr);

  // The check box of number n (1..20), nullptr for other numbers.
  QCheckBox *CheckBox(int n) const;
  // The edit field of number n (1..8).
  QLineEdit *Edit(int n) const;
  // Radio group n (1..3) and its buttons.
  QGroupBox *RadioGroup(int n) const;
  QButtonGroup *RadioButtons(int n) const;
  bool Ready() const { return ready_; }

  // The "Ordner für die NN-Filter angeben" dialog runs through this script when set (tests):
  // its result is the dialog's result.
  using FolderScript = std::function<bool(QFileDialog &dialog)>;
  static FolderScript &FolderScriptHook();

  void FormShow();
  void CheckBoxClick(QCheckBox *box);
  void RadioGroupClick(int group, int item);
  void EditChange(int n);
  void Button1Click();
  void Button2Click();

  QTabWidget *PageControl1 = nullptr;
  QPushButton *Button1 = nullptr; // "Ordner für die NN-Filter angeben"
  QPushButton *Button2 = nullptr; // "Eigene Farbpalette laden"

protected:
  void showEvent(QShowEvent *event) override;

private:
  void BuildPages();
  void Translate();

  bool ready_ = false;
  std::array<QCheckBox *, 21> checkBoxes_{};
  std::array<QLineEdit *, 9> edits_{};
  std::array<QGroupBox *, 4> groups_{};
  std::array<QButtonGroup *, 4> groupButtons_{};
};

// The settings dialog; nullptr before the start-up windows exist.
TForm33 *SettingsDialog();
// "&Einstellungen": brings a visible dialog to the front, else fades it in.
void ShowSettingsDialog();
// The hidden key short cut item (Ctrl+J): asks for the JPEG quality with the input box.
void AskJpegQuality();

} // namespace quenlith
