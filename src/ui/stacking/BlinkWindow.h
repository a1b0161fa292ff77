#pragma once
// TForm25 "Bilder blinken": the blink comparator. Up to eight open images are shown one
// after the other in one place, each at its own offset and brightness, from snapshots of
// their windows' display pictures. The rules are the engine's (stacking/Blink); this
// window turns clicks, drags, the arrow pad and the timers into those calls and paints the
// current snapshot.
#include "stacking/Blink.h"

#include <QImage>
#include <QWidget>

#include <array>
#include <cstdint>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QStatusBar;
class QTimer;
class QToolButton;

namespace quenlith {

class TMainForm;

// A pair of arrows with a position between limits (the up-down control of the window).
class TUpDownArrows : public QWidget {
  Q_OBJECT
public:
  TUpDownArrows(int minimum, int maximum, int position, QWidget *parent = nullptr);
  int Position() const { return position_; }
  void SetPosition(int position);
  QToolButton *UpButton() const { return up_; }
  QToolButton *DownButton() const { return down_; }
signals:
  // An arrow was clicked (the position has followed within its limits).
  void clicked(bool up);

private:
  int minimum_, maximum_, position_;
  QToolButton *up_ = nullptr;
  QToolButton *down_ = nullptr;
};

// The picture of the current position (Image1), sized to its snapshot.
class TBlinkPicture : public QWidget {
  Q_OBJECT
public:
  explicit TBlinkPicture(QWidget *parent = nullptr);
  // Takes a prepared picture (the screen's format), resizes to it and repaints.
  void SetPicture(const QImage &image);
  const QImage &Picture() const { return image_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QImage image_;
};

// The arrow pad (Image2): four arrows drawn by the engine's pad rule on a clear ground.
class TBlinkPad : public QWidget {
  Q_OBJECT
public:
  explicit TBlinkPad(QWidget *parent = nullptr);

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QImage arrows_;
};

class TForm25 : public QWidget {
  Q_OBJECT
public:
  explicit TForm25(QWidget *parent = nullptr);
  ~TForm25() override;

  QWidget *Panel1 = nullptr;
  QComboBox *ComboBox1 = nullptr;
  QGroupBox *RadioGroup1 = nullptr;
  QButtonGroup *RadioButtons = nullptr;
  QLabel *Label5 = nullptr; // "Helligkeit:"
  QLabel *Label6 = nullptr; // the brightness
  TUpDownArrows *UpDown4 = nullptr;
  QLabel *Label4 = nullptr; // the interval
  TUpDownArrows *UpDown3 = nullptr;
  QCheckBox *CheckBox2 = nullptr; // "Blinken"
  QPushButton *Button2 = nullptr; // "Exit"
  QWidget *Panel2 = nullptr;
  TBlinkPicture *Image1 = nullptr;
  TBlinkPad *Image2 = nullptr;
  QStatusBar *StatusBar1 = nullptr;
  QLabel *StatusText = nullptr;
  QTimer *Timer1 = nullptr; // blink
  QTimer *Timer2 = nullptr; // arrow-pad repeat

  TBlinkState &State() { return state_; }
  // The current position (the "Bild Nummer" choice).
  int Position() const { return state_.Position; }

  // ---- The handlers ----
  void UpdateBlinkImageList();
  // Renews the snapshots of every position on slot (its picture was rendered again);
  // stops at the first failure. Nothing while the window is hidden.
  void RefreshBlinkPositions(int slot);
  void UpdateBlinkInterval();
  void RadioGroup1Click(int position);
  void ComboBox1Select(int item);
  void CheckBox1Click(bool on);
  void UpDown2Click(bool up);
  void Timer1Timer();
  void Timer2Timer();
  void Image2MouseDown(int x, int y);
  void Image2MouseUp();
  void Button1Click();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FormShow();
  void FormHide();
  void Translate();
  // Image1 at the current offset with the current position's picture (converted once per
  // snapshot change).
  void ShowCurrentPicture(const Raster &snapshot);
  void MoveImage1();
  void FollowCursor(QPoint viewPosition);

  TBlinkState state_;
  std::array<QImage, BlinkPositionCount> prepared_{};
  std::array<std::uint64_t, BlinkPositionCount> preparedVersion_{};
  bool closing_ = false;
};

// Registers window 25 and connects the image windows, the zoom and the histogram window
// to it.
void InstallBlinkWindow(TMainForm &form);

} // namespace quenlith
