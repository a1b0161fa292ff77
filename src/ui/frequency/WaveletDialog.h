#pragma once
// TForm23 "Wavelet Rauschfilter": the Laplacian-pyramid noise filter on a copy of the active
// image (tool window 23, made on demand and freed when closed). "&Berechnen" filters the
// marked rectangle of the result window, or the whole image, and keeps the pyramid; then a
// change of a detail gain rebuilds the result 200 ms later from it, while a change of a noise
// strength, the total strength, the hardness or the quality (or a new mark, or a new colour
// model or layer set of the source or result) enables "&Berechnen" again. "&Ok" keeps the
// result with a history card; "&Abbrechen" or closing frees it. Settings go to and come
// from ".wvl" files; the mouse wheel over the dialog zooms the image under the cursor.
#include "frequency/WaveletSettings.h"
#include "ui/common/OpenDialog.h"

#include <QDialog>

#include <array>
#include <functional>

class QAction;
class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;
class QToolButton;

namespace quenlith {

class TMainForm;

class TForm23 : public QDialog {
  Q_OBJECT
public:
  explicit TForm23(QWidget *parent = nullptr);

  // The fields as settings, and the other way round (sliders are not moved).
  TWaveletSettings ReadParams() const;
  void ShowParams(const TWaveletSettings &settings);

  void Button1Click(); // "&Ok"
  void Button2Click(); // "&Abbrechen"
  void Button3Click(); // "&Berechnen" / "&Unterbrechen"
  void Button4Click(); // "Werte zurücksetzen"
  void TrackBar1Change(int tag);
  void TrackBar9Change();
  void Edit9Change();
  void Edit5Change();
  void Timer1Timer();
  void SpeedButton1Click(); // "Einstellungen laden"
  void SpeedButton2Click(); // "Einstellungen speichern"
  // A new mark or a new colour model or layer set: "&Berechnen" again (not while computing).
  void EnableCompute();

  bool Computing() const { return computing_; }
  // The rectangle the kept pyramid was built for.
  TImageRect PreviewRect() const { return previewRect_; }

  // Tests answer the file dialogs: true = accepted (selectFile names the file).
  using FileScript = TFileDialogScript;
  static FileScript &FileDialogScript();

  QLabel *Label9 = nullptr; // "Gesamtstärke:"
  QSlider *TrackBar9 = nullptr;
  QLineEdit *Edit9 = nullptr;
  QGroupBox *Panel1 = nullptr;          // "Rauschfilter"
  QGroupBox *Panel2 = nullptr;          // "Detail Verstärkung"
  std::array<QSlider *, 9> TrackBars{}; // 1..8 (0 unused; 9 is TrackBar9)
  std::array<QLineEdit *, 9> Edits{};   // 1..8
  QGroupBox *RadioGroup1 = nullptr;     // "Thresholdhärte"
  QButtonGroup *Hardness = nullptr;
  QCheckBox *CheckBox1 = nullptr;
  QPushButton *Button3 = nullptr;
  QPushButton *Button4 = nullptr;
  QToolButton *SpeedButton1 = nullptr;
  QToolButton *SpeedButton2 = nullptr;
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QTimer *Timer1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;

private:
  void Finish();
  bool ChooseFile(bool save, QString &name);
  QString CalculateText() const;

  int source_ = -1;
  int result_ = -1;
  bool discard_ = true;
  bool locked_ = false;
  bool finished_ = false;
  bool computing_ = false;
  bool closePending_ = false;
  bool pyramidReady_ = false;
  TImageRect previewRect_;
  QString lastSaveName_;
};

// Adds "&Wavelet Rauschfilter" to "G&lätten", registers window 23 and its hooks. Once.
void InstallWaveletCommand(TMainForm &form);
// The menu command: the dialog on a copy of the active image.
void WaveletFilter1Click(QAction *item);

} // namespace quenlith
