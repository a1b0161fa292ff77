#pragma once
// TForm16 "DDP": digital development of a copy of the active image (tool window 16, made
// on demand and freed when closed). "Gammawert:" sets the compression and recomputes from
// the cached blur 300 ms after the last move; a mask choice recomputes at once; a new
// "Radius:" enables "&Berechnen", which blurs again ("&Unterbrechen" while it runs). "&Ok"
// keeps the result with a history card, "&Abbruch" or closing frees it. While the
// computation runs, both only ask it to stop; the dialog finishes once it has returned.
// While the dialog shows, the main window's colour-model and layer buttons are locked.
#include "processing/Ddp.h"

#include <QDialog>

class QAction;
class QButtonGroup;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace quenlith {

class TForm16 : public QDialog {
  Q_OBJECT
public:
  explicit TForm16(QWidget *parent = nullptr);

  TDdpParams ReadParams() const;
  void ShowParams(const TDdpParams &params);
  // The three mask groups take part only for a colour source.
  void EnableMaskGroups(bool colour);

  void TrackBar1Change();
  void TrackBar3Change(int position);
  void Timer1Timer();
  void RadioGroup1Click();
  void Button1Click(); // "&Berechnen" / "&Unterbrechen"
  void Button2Click(); // "&Ok"
  void Button3Click(); // "&Abbruch"

  bool Computing() const { return computing_; }
  int LastOutcome() const { return static_cast<int>(lastOutcome_); }

  QLabel *Label4 = nullptr; // "Gammawert:"
  QSlider *TrackBar1 = nullptr;
  QLabel *Label5 = nullptr; // "Radius:"
  QSlider *TrackBar3 = nullptr;
  QLabel *Label8 = nullptr; // the radius in pixels
  QGroupBox *GroupBox1 = nullptr;
  QLabel *Label9 = nullptr, *Label10 = nullptr, *Label11 = nullptr;
  QButtonGroup *RadioGroup1 = nullptr, *RadioGroup2 = nullptr, *RadioGroup3 = nullptr;
  QPushButton *Button1 = nullptr;
  QPushButton *Button2 = nullptr;
  QPushButton *Button3 = nullptr;
  QTimer *Timer1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  enum class TPending { None, Ok, Cancel };
  void Compute();
  void FinishOk();
  void FinishCancel();
  void CancelWork();
  QString CalculateText() const;

  bool computing_ = false;
  bool locked_ = false;
  bool finished_ = false;
  TPending pending_ = TPending::None;
  TDdpOutcome lastOutcome_ = TDdpOutcome::Computed;
};

void RegisterDdpDialog();
// "&DDP": the start of the dialog on a copy of the active image.
void DDP1Click(QAction *item);

} // namespace quenlith
