#pragma once
// TForm6, the frequency filter (tool window 6, always on top, made on demand and freed when
// closed): " 1D Frequenzfilter" filters every row (and column) with the radix-2 line
// transform, " 2D Frequenzfilter" every coefficient of the 2-D spectrum by its radius. The
// graph shows the measured amplitude spectrum (white) and the wanted curve (red) over
// frequency on a logarithmic scale; the left mouse button draws lines or bell-shaped point
// edits into the wanted curve, the right one opens the graph's menu. A parametric equaliser
// with three knobs shapes the curve further; "&Berechnen" filters a copy of the active
// image, "&Ok" keeps it with a history card, "&Abbrechen" or closing frees it. Curves go to
// and come from ".qfg" files.
//
// With "FFTKurve beibehalten" the curve edited last is kept for the next showing as gains
// over the new spectrum, as long as the mode and the number of bins are the same.
#include "frequency/FrequencyGraph.h"
#include "ui/common/OpenDialog.h"

#include <QDialog>
#include <QImage>
#include <QWidget>

#include <functional>

class QAction;
class QActionGroup;
class QButtonGroup;
class QCheckBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QSlider;
class QToolButton;

namespace quenlith {

class TMainForm;
class TForm6;

// The graph picture of the current curves for a view (DrawFrequencyGraph's drawing).
QImage RenderFrequencyGraph(const TGraphView &view);

// Image1: shows the graph bitmap and the rubber band, hands the mouse to the dialog.
class TFrequencyGraphImage : public QWidget {
  Q_OBJECT
public:
  TFrequencyGraphImage(TForm6 &form, QWidget *parent);
  void SetPicture(const QImage &picture);
  const QImage &Picture() const { return picture_; }
  // A rubber band from a to b over the picture (none when a == b).
  void SetRubberBand(QPoint a, QPoint b);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  TForm6 &form_;
  QImage picture_;
  QPoint bandFrom_, bandTo_;
};

// PaintBox1..3: a 24 x 24 knob turned with the cursor hidden.
class TKnobBox : public QWidget {
  Q_OBJECT
public:
  TKnobBox(TForm6 &form, TKnob knob, QWidget *parent);
  TKnob Knob() const { return knob_; }
  double Angle() const { return angle_; }
  void SetAngle(double angle);
  bool Turning() const { return turning_; }
  // One move of the turn to global position at (tests call it directly).
  void TurnTo(QPoint global);
  void StartTurn(QPoint global);
  void EndTurn();

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  TForm6 &form_;
  TKnob knob_;
  double angle_ = 0.0;
  bool turning_ = false;
  QPoint anchor_;    // the cursor's position at the press
  QPoint reference_; // where the next move is measured from
};

class TForm6 : public QDialog {
  Q_OBJECT
public:
  explicit TForm6(QWidget *parent = nullptr);

  // ---- What the launching command sets before showing ----
  int FilterSlot = -1;
  bool TwoDMode = false;

  // ---- Events ----
  void Button3Click();   // "&Berechnen"
  void Button4Click();   // "&Reset"
  void Button2Click();   // "&Ok"
  void Button1Click();   // "&Abbrechen"
  void Button5Click();   // "Übernehmen"
  void CheckBox1Click(); // "Helle Bereiche auslassen"
  void CheckBox2Click(); // "EQ:"
  void RadioGroup2Click();
  void RadioGroup3Click();
  void RadioGroup5Click();
  void EditChange(TKnob knob);
  void TrackBar1Change();
  void OpenBtnClick();
  void SaveBtnClick();
  // The colour model (mode 1) or the worked-on layers (2) of source or result changed.
  void ColourSpaceChanged(int mode);

  // ---- The graph ----
  void DrawFrequencyGraph();
  TGraphView View() const;
  void GraphMouseDown(Qt::MouseButton button, QPoint at, QPoint global);
  void GraphMouseMove(QPoint at);
  void GraphMouseUp(Qt::MouseButton button, QPoint at);
  int MakeImageOfGraph(); // "Bild von der Grafik machen": the new slot, -1 when none
  QLineEdit *KnobEdit(TKnob knob) const;
  bool AmplitudeScale() const;

  TFrequencyFilterOptions Options() const;
  TEqualizerFields EqualizerFields() const;
  int Source() const { return source_; }
  int Result() const { return result_; }
  bool Drawing() const { return drawing_; }

  // Tests answer the file dialogs: true = accepted (selectFile names the file).
  using FileScript = TFileDialogScript;
  static FileScript &FileDialogScript();

  QScrollArea *ScrollBox1 = nullptr;
  TFrequencyGraphImage *Image1 = nullptr;
  QWidget *Panel1 = nullptr;        // the side panel
  QGroupBox *RadioGroup2 = nullptr; // "Berechnung"
  QButtonGroup *Calculation = nullptr;
  QGroupBox *RadioGroup3 = nullptr; // "Funktion"
  QButtonGroup *Function = nullptr;
  QCheckBox *CheckBox1 = nullptr;   // "Helle Bereiche auslassen"
  QGroupBox *RadioGroup1 = nullptr; // "Linke Maustaste"
  QButtonGroup *MouseMode = nullptr;
  QSlider *TrackBar1 = nullptr;
  QLabel *Label5 = nullptr;
  QLabel *Label1 = nullptr;
  QCheckBox *CheckBox2 = nullptr;   // "EQ:"
  QGroupBox *RadioGroup5 = nullptr; // "Pass:"
  QButtonGroup *PassType = nullptr;
  QLabel *Label2 = nullptr; // "Frequenz"
  QLabel *Label3 = nullptr; // "dB/Oktave" / "Amplitude"
  QLabel *Label4 = nullptr; // "Güte"
  QLineEdit *Edit1 = nullptr;
  QLineEdit *Edit2 = nullptr;
  QLineEdit *Edit3 = nullptr;
  TKnobBox *PaintBox1 = nullptr;
  TKnobBox *PaintBox2 = nullptr;
  TKnobBox *PaintBox3 = nullptr;
  QPushButton *Button5 = nullptr; // "Übernehmen"
  QPushButton *Button3 = nullptr; // "&Berechnen"
  QPushButton *Button4 = nullptr; // "&Reset"
  QPushButton *Button2 = nullptr; // "&Ok"
  QPushButton *Button1 = nullptr; // "&Abbrechen"
  QToolButton *OpenBtn = nullptr;
  QToolButton *SaveBtn = nullptr;
  QMenu *PopupMenu1 = nullptr;
  QAction *FullWidth = nullptr;  // "Grafikbreite maximal"
  QAction *FitWidth = nullptr;   // "Grafikbreite auf Fenstergröße skaliert"
  QAction *Scale120 = nullptr;   // "Amplitude 0 -> 120 dB"
  QAction *Scale240 = nullptr;   // "Amplitude 0 -> 240 dB"
  QAction *KeepShape = nullptr;  // "Bei gezeichneten Linien die Kurvenform übernehmen"
  QAction *DropShape = nullptr;  // "Die Kurvenform nicht übernehmen"
  QAction *GraphImage = nullptr; // "Bild von der Grafik machen"
  QString AmplitudeCaption = QStringLiteral("Amplitude");
  QString SlopeCaption = QStringLiteral("dB/Oktave");
  int FilterMargin = 8;
  int GraphDbScale = 1;
  bool KeepCurveShape = false;

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void Finish();
  void MeasureAndDraw(int slot);
  void CopySourceBack(bool allPlanes);
  void ShowResult();
  void RepaintKnob(TKnob knob);
  // The tool tips of "&Berechnen" and "Übernehmen": while disabled, what enables them.
  void UpdateButtonHints();
  // The smallest size is the one that shows every text of the current mode.
  void FitToContents();
  bool ChooseFile(bool save, QString &name);
  int source_ = -1;
  int result_ = -1;
  bool locked_ = false;
  bool finished_ = false;
  bool discard_ = true;
  bool drawing_ = false;
  bool suppress_ = false;
  QPoint pressPoint_, lastPoint_;
  QString lastSaveName_;
};

// Adds "&1D Frequenzfilter" and "&2D Frequenzfilter" to the "FFT" menu and registers window 6
// with its live-preview step. Once.
void InstallFrequencyFilterCommands(TMainForm &form);
// The menu commands: the dialog on a copy of the active image.
void Frequenzfilter1Click(QAction *item);
void N2DFrequenzfilter1Click(QAction *item);

} // namespace quenlith
