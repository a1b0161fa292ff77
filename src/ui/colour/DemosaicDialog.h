#pragma once
// TForm13 "Farb-CCD zu RGB": the mosaic pattern of a colour sensor's raw image, the
// interpolation and its settings, and "&Generier Bild" that turns the raw into an RGB image
// (start-up window 13, stays on top, only shown and hidden). The dialog mirrors the
// engine's DemosaicSettings control for control: every change is written into the record
// at once, and the record's rules (colour/MosaicDefinition) decide what is enabled. Also
// the two commands of "&CCD": "Farb-&CCD zu RGB Bild" and "&RGB zu Bayer-Pattern".
#include "colour/DemosaicSettings.h"

#include <QDialog>
#include <QFileDialog>

#include <array>
#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace quenlith {

class TMainForm;

class TForm13 : public QDialog {
  Q_OBJECT
public:
  explicit TForm13(QWidget *parent = nullptr);
  ~TForm13() override;

  // The record into the controls (signals held back), and the controls' rules after it.
  void ShowParams(const DemosaicSettings &settings);

  // TForm13.UpdateGenerateButton: "&Generier Bild" by the pattern and the algorithm.
  void UpdateGenerateButton();
  // The window ends 5 pixels below "&Generier Bild", or below the network row when the
  // neural algorithm shows it.
  void UpdateClientHeight();

  void ComboBox1Change(int box); // any of the eight pattern boxes (0..7)
  void ComboBox9Change();
  void CheckBox1Click();
  void OpenBtnClick();
  void SaveBtnClick();
  void Button1Click(); // "&Generier Bild"
  void Button2Click(); // "&Abbrechen"
  void Button3Click(); // "v"
  void Button4Click(); // ">"
  void Button5Click(); // "!"
  void SpeedButton1Click();

  std::array<QComboBox *, 8> PatternBoxes{}; // ComboBox1..ComboBox8
  QComboBox *ComboBox9 = nullptr;            // the algorithm
  QCheckBox *CheckBox1 = nullptr;            // "Noch weitere 2 Reihen:"
  QCheckBox *CheckBox2 = nullptr;            // "pixFilter"
  QCheckBox *CheckBox3 = nullptr;            // "  Highlights errechnen"
  QCheckBox *CheckBox4 = nullptr;            // "Kamera Farbprofil"
  QLineEdit *Edit1 = nullptr;                // Rmul
  QLineEdit *Edit2 = nullptr;                // Bmul
  QLineEdit *Edit3 = nullptr;                // Bias
  QLineEdit *Edit4 = nullptr;                // red size ratio
  QLineEdit *Edit5 = nullptr;                // blue size ratio
  QLineEdit *Edit6 = nullptr;                // G1mul
  QLineEdit *Edit7 = nullptr;                // network file
  QLabel *RedLabel = nullptr;                // "Rot:"
  QLabel *BlueLabel = nullptr;               // "Blau:"
  QLabel *Label7 = nullptr;                  // "Bildgrößenverhältnis (bei chrom. Aberration):"
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QPushButton *Button3 = nullptr;
  QPushButton *Button4 = nullptr;
  QPushButton *Button5 = nullptr;
  QToolButton *OpenBtn = nullptr;
  QToolButton *SaveBtn = nullptr;
  QToolButton *SpeedButton1 = nullptr;
  QWidget *NetworkRow = nullptr; // Edit7 and SpeedButton1

  // Tests answer the .qcm file dialogs: true = accepted (selectFile names the file).
  using FileScript = std::function<bool(QFileDialog &dialog)>;
  static FileScript &FileDialogScript();
  const QString &OpenFileName() const { return openName_; }
  const QString &SaveFileName() const { return saveName_; }

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  void Translate();
  // The record after a change of a control: shown again with the rules applied.
  void Changed();

  QString openName_;
  QString saveName_;
  bool showing_ = false; // inside ShowParams: control signals are no user changes
};

QWidget *CreateDemosaicDialog(QWidget *parent);

// "Farb-&CCD zu RGB Bild": prepares the dialog for the active grey image and shows it.
void FarbCCDzuRGBBild1Click(QAction *item);
// "&RGB zu Bayer-Pattern": an RGGB mosaic of the active colour image.
void RGBzuBayerPattern1Click(QAction *item);
// Both items in "&CCD" ("&RGB zu Bayer-Pattern" is a hidden test item).
void InstallDemosaicCommands(TMainForm &form);

} // namespace quenlith
