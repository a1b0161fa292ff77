#pragma once
// TForm28 " Rauschen hinzufügen": adds noise to a copy of the active image with a live
// result (tool window 28, freed when closed). The strength comes from the vertical slider
// or the field, the distribution ("Gauss", "Random"), the frequency ("Konstant",
// "Tiefpass") and the brightness adaptation from their controls; 20 ms after each change
// the copy is computed again. "&Ok" keeps the result with its history, "&Abbrechen" or
// closing frees it. Pressing a button or closing while a computation runs only asks it to
// stop; the dialog finishes once the computation has returned.
#include "processing/AddNoise.h"

#include <QDialog>
#include <QString>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;

namespace quenlith {

struct TNoiseParams {
  double Strength = 10.0;
  int Distribution = NoiseGauss;
  int Frequency = NoiseConstant;
  bool AdaptToBrightness = false;
};

class TForm28 : public QDialog {
  Q_OBJECT
public:
  explicit TForm28(QWidget *parent = nullptr);

  // Controls to parameters; false (with the conversion message, once per text) when the
  // strength is no number.
  bool ReadParams(TNoiseParams &params);
  void ShowParams(const TNoiseParams &params);

  void TrackBar2Change(int position);
  void Timer1Timer();
  void Button1Click(); // "&Ok"
  void Button2Click(); // "&Abbrechen"

  int Source() const { return source_; }
  int Result() const { return result_; }
  bool Computing() const { return NoiseComputing; }

  QLabel *Label3 = nullptr; // "Stärke (rms)"
  QSlider *TrackBar2 = nullptr;
  QLineEdit *Edit1 = nullptr;
  QRadioButton *Gauss = nullptr; // "Verteilung"
  QRadioButton *Random = nullptr;
  QRadioButton *Constant = nullptr; // "Frequenz"
  QRadioButton *LowPass = nullptr;
  QCheckBox *CheckBox1 = nullptr; // "Stärke der Bildhelligkeit anpassen"
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QTimer *Timer1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void Finish();
  enum class TPending { None, Ok, Close };
  int source_ = -1;
  int result_ = -1;
  bool freeResult_ = true;
  bool suppress_ = false;
  bool locked_ = false;
  bool finished_ = false;
  bool lastRunComplete_ = false;
  TPending pending_ = TPending::None;
  QString badText_; // the strength text whose conversion message was shown
};

// "&Rauschen hinzufügen": a copy of the active image in its window and the dialog on it.
void OpenNoiseDialog(QAction *item);
// Registers tool window 28.
void RegisterNoiseDialog();

} // namespace quenlith
