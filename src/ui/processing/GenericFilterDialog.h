#pragma once
// TForm1: the generic filter dialog, one tool window for the functions of the filter table.
#include <QWidget>

#include <array>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTimer;

namespace quenlith {

class TForm1;

// One slider: caption, minimum and maximum labels, the value drawn twice, a 164-pixel
// track and a 14-pixel round knob. The knob follows drags and one-pixel track clicks.
class TFilterSliderPanel : public QWidget {
  Q_OBJECT
public:
  TFilterSliderPanel(TForm1 &form, int slider, QWidget *parent);
  static constexpr int TrackLeft = 69;
  static constexpr int TrackWidth = 164;
  static constexpr int KnobSize = 14;
  static constexpr int KnobThird = KnobSize / 3;        // 4
  static constexpr int Travel = TrackWidth - KnobThird; // 160
  static constexpr int PanelHeight = 46;

  QLabel *Caption() const { return caption_; }
  QLabel *MinimumLabel() const { return minimum_; }
  QLabel *MaximumLabel() const { return maximum_; }
  QLabel *ValueLabel() const { return value_; }
  QWidget *Track() const { return track_; }
  QWidget *Knob() const { return knob_; }
  // PlaceTrackbarKnob: the knob at the table's position.
  void PlaceKnob();
  void UpdateValue();

  // Knob and track input in panel coordinates (the widgets' mouse handlers call these).
  void KnobPressed(int globalX);
  void KnobMoved(int globalX);
  void KnobReleased();
  void TrackClicked(int x);

private:
  void SetPosition(float position);
  TForm1 &form_;
  int slider_;
  QLabel *caption_, *minimum_, *maximum_, *value_, *valueShadow_;
  QWidget *track_, *knob_;
  bool dragging_ = false;
  int dragStartX_ = 0;
  int dragStartLeft_ = 0;
};

class TForm1 : public QWidget {
  Q_OBJECT
public:
  explicit TForm1(QWidget *parent = nullptr);
  ~TForm1() override;

  TFilterSliderPanel *SliderPanel(int k) const { return sliders_[static_cast<size_t>(k - 1)]; }
  QWidget *Panel6() const { return panel6_; }
  QWidget *Panel4() const { return panel4_; }
  QWidget *Panel8() const { return panel8_; }
  QCheckBox *CheckBox(int k) const { return checks_[static_cast<size_t>(k - 1)]; }
  QGroupBox *RadioGroup1() const { return radio1_; }
  QGroupBox *RadioGroup2() const { return radio2_; }
  QGroupBox *RadioGroup3() const { return radio3_; }
  QRadioButton *RadioItem(int group, int index) const;
  QPushButton *Button1() const { return ok_; }
  QPushButton *Button2() const { return cancel_; }
  QPushButton *Button3() const { return compute_; }
  QTimer *Timer1() const { return timer_; }

  // A slider moved (position already in the table).
  void SliderChanged(int slider);
  // Shows the panels of the current function, stacked from the top.
  void LayoutPanels();
  // Button states and texts from the run frame.
  void SyncButtons();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;

private:
  std::array<TFilterSliderPanel *, 3> sliders_{};
  QWidget *panel6_ = nullptr, *panel4_ = nullptr, *panel8_ = nullptr, *panel3_ = nullptr;
  std::array<QCheckBox *, 2> checks_{};
  QGroupBox *radio1_ = nullptr, *radio2_ = nullptr, *radio3_ = nullptr;
  std::array<QRadioButton *, 2> radio1Items_{};
  std::array<QRadioButton *, 6> radio2Items_{};
  std::array<QRadioButton *, 2> radio3Items_{};
  QPushButton *ok_ = nullptr, *cancel_ = nullptr, *compute_ = nullptr;
  QTimer *timer_ = nullptr;
};

// Creates the dialog (without owner, deleted with the main window) and connects the run
// frame to it. Called once at start-up for window number 1.
QWidget *CreateGenericFilterDialog(QWidget *mainWindow);

// The menu item that starts a function (1..21 but 9, 11, 16, 17, and 19 for the CIELAB
// command), with its caption, name and shortcut; nullptr while the function has no body.
QAction *CreateGenericFilterAction(QObject *parent, int function);

} // namespace quenlith
