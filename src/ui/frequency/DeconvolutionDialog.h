#pragma once
// TForm22 " Deconvolution": deconvolution of a copy of the active image with a point-spread
// function (tool window 22, made on demand and only hidden afterwards). The left and right
// parts build the PSF: two shapes with radius, ratio and rotation mixed by "+", "-" or "x",
// edited by hand on the canvas, taken from an open image, or an image chosen as PSF. The
// canvas's values feed the info panel (slot -3) while the window shows. "&Berechnen"
// deconvolves the source into the result with the noise level of "Bildrauschen:"; then
// "Funktion:" softens the result 50 ms after its last move. "Ok" keeps the result with a
// history card; "Abbrechen" frees it.
#include "frequency/PsfEditor.h"

#include <QDialog>
#include <QWidget>

#include <atomic>

class QAction;
class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollBar;
class QSlider;
class QTimer;
class QToolButton;

namespace quenlith {

class TMainForm;

// The 64 x 64 picture of the working PSF (Image3), drawn three times enlarged; picture
// pixels are the 64 x 64 display positions.
class TPsfCanvas : public QWidget {
  Q_OBJECT
public:
  static constexpr int Scale = 3;
  explicit TPsfCanvas(QWidget *parent = nullptr);
  TPsfPicture Picture{};
  QSize sizeHint() const override { return {PsfGridSize * Scale, PsfGridSize * Scale}; }

signals:
  // Display position under the mouse; pressed: with the left button down (press or drag).
  void PositionMoved(int x, int y, bool pressed);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
};

// The controls of one parametric PSF.
struct TPsfControls {
  QSlider *Shape = nullptr;    // TrackBar10 / TrackBar20
  QSlider *Radius = nullptr;   // TrackBar11 / TrackBar21
  QSlider *Ratio = nullptr;    // TrackBar12 / TrackBar22
  QSlider *Rotation = nullptr; // TrackBar13 / TrackBar23
  QLineEdit *RadiusEdit = nullptr, *RatioEdit = nullptr, *RotationEdit = nullptr;
  QLabel *RadiusUnit = nullptr; // "Pixel" beside the radius field
  QLabel *Fwhm = nullptr;       // the FWHM the radius gives with this shape
  QWidget *Box = nullptr;
};

class TForm22 : public QDialog {
  Q_OBJECT
public:
  explicit TForm22(QWidget *parent = nullptr);

  void Button1Click();      // "Abbrechen"
  void Button2Click();      // "Ok"
  void Button3Click();      // "&Berechnen" / "Unterbrechen"
  void Button4Click();      // "Bild einfügen"
  void SpeedButton5Click(); // "Ein Bild aus der PSF machen"
  void TrackBar8Change();   // "Funktion:"
  void Timer1Timer();
  void BuildPsf(int k);
  void CombinePsfs(bool recombine);
  // The image list, every open image but the source and the result, each entry with its slot.
  void FillImageList();
  // The "-" tool's right click: decreased values stop at 0, or not.
  void ToggleClampMode();

  const TPsfGrid &WorkingPsf() const { return working_; }
  TPsfGrid &WorkingPsf() { return working_; }
  bool ClampAtZero() const { return clampAtZero_; }
  int Source() const { return source_; }
  int Result() const { return result_; }
  int DifferenceSlot() const { return difference_; }
  int ChosenSlot() const { return chosen_; }
  bool Computing() const { return computing_; }
  int BlendCount() const { return blendCount_; }
  int Zoom() const { return zoom_; }

  TPsfCanvas *Image3 = nullptr;
  QToolButton *SpeedButton3 = nullptr; // zoom " x1"
  QScrollBar *ScrollBar1 = nullptr;    // vertical
  QScrollBar *ScrollBar2 = nullptr;    // horizontal
  QToolButton *SpeedButton4 = nullptr; // "Zeichnen"
  QToolButton *SpeedButton1 = nullptr; // "Glätten"
  QToolButton *SpeedButton2 = nullptr; // "-"
  QToolButton *SpeedButton7 = nullptr; // "Auswahl"
  QToolButton *SpeedButton6 = nullptr; // "PSF-Bild"
  QComboBox *ComboBox2 = nullptr;
  QPushButton *Button4 = nullptr;      // "Bild einfügen"
  QToolButton *SpeedButton5 = nullptr; // "Ein Bild aus der PSF machen"
  TPsfControls Psf1, Psf2;
  QSlider *TrackBar7 = nullptr;         // "Stärke"
  QToolButton *SpeedButton8 = nullptr;  // "+"
  QToolButton *SpeedButton9 = nullptr;  // "-"
  QToolButton *SpeedButton10 = nullptr; // "x"
  QLabel *Label5 = nullptr;             // "Bildrauschen:"
  QSlider *TrackBar5 = nullptr;
  QLabel *Label6 = nullptr; // the noise value
  QPushButton *Button3 = nullptr;
  QLabel *Label8 = nullptr; // "Funktion:"
  QSlider *TrackBar8 = nullptr;
  QLabel *Label9 = nullptr;       // "linear"
  QLabel *Label10 = nullptr;      // "quadr."
  QPushButton *Button2 = nullptr; // "Ok"
  QPushButton *Button1 = nullptr; // "Abbrechen"
  QTimer *Timer1 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  TPsfControls MakePsfControls(int first, const QString &title);
  void ControlsChanged(int k);
  void CanvasPosition(int x, int y, bool pressed);
  void EnableBlend(bool on);
  void FreeScratch();
  void ReleaseLock();
  QString CalculateText() const;

  TPsfGrid working_{}, psf1_{}, psf2_{};
  int zoom_ = 1;
  bool clampAtZero_ = true;
  int source_ = -1, result_ = -1, psfSlot_ = -1, chosen_ = -1, scratch_ = -1, difference_ = -1;
  bool locked_ = false;
  bool computing_ = false;
  bool blendBusy_ = false;
  std::atomic<bool> blendRestart_{false};
  int changeCounter_ = 0;
  int blendCount_ = 0;
};

// Adds "&Entfalten (Deconvolution)" and "Mit PSF falten (&Convolution)" to "FFT" and registers
// window 22. Once.
void InstallDeconvolutionCommands(TMainForm &form);
// The menu commands.
void FFTpsfschaerfen1Click(QAction *item);
void Convolution1Click(QAction *item);

} // namespace quenlith
