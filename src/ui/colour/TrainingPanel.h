#pragma once
// The training panel "Panel2" at the bottom of the main window: hidden except while a
// network is trained. It shows the learning rate and the active neurons, starts and stops
// the training, and lets the user change the rate, the phase, the switching threshold, the
// rounds per phase and the options of the training loop while it runs. It mirrors the
// engine's TrainingControls: the engine's controlsChanged hook shows them again, and each
// handler writes its change back; the handlers run between two training samples.
#include <QDockWidget>
#include <QPoint>
#include <QPointer>

#include <vector>

class QCheckBox;
class QLabel;
class QSpinBox;
class QToolButton;
class QPushButton;
class QScrollArea;

namespace quenlith {

class TMainForm;

class TTrainingPanel : public QDockWidget {
  Q_OBJECT
public:
  explicit TTrainingPanel(TMainForm &form);
  // Shows NNTraining.Controls: visibility, enabled and pressed buttons, the check boxes.
  void SyncControls();
  // ShowTrainingProgress: "31 (von 37)" and the learning rate with 5 decimals.
  void ShowProgress(int activeNeurons, int neuronCount);
  QWidget *Part(const char *objectName) const;
  // The line that names the images of the run (input, target, result); empty hides it.
  void ShowImages(const QString &text);
  QString ImagesText() const;

protected:
  void resizeEvent(QResizeEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  void ShowRate();
  void ShowThreshold();
  void FitHeight();
  struct TMovedWindow {
    QPointer<QWidget> Window;
    QPoint From, To;
  };
  std::vector<TMovedWindow> moved_;
  QScrollArea *scroll_ = nullptr;
  QLabel *images_ = nullptr;
  QLabel *neurons_ = nullptr, *rate_ = nullptr, *threshold_ = nullptr;
  QToolButton *phase_[4] = {};
  QPushButton *start_ = nullptr;
  QCheckBox *autoDecrease_ = nullptr, *autoPhase_ = nullptr, *rotations_ = nullptr, *mirrors_ = nullptr,
            *render_ = nullptr;
  QSpinBox *rounds_[4] = {};
  bool syncing_ = false;
};

TTrainingPanel *TrainingPanel();
// Creates the panel in the main window (hidden) and connects it to the training engine.
void InstallTrainingPanel(TMainForm &form);

} // namespace quenlith
