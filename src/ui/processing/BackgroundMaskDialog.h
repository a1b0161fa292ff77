#pragma once
// TForm12, the background dialog with a painted mask (tool window 12, freed when closed).
// It flattens a copy of the image (already shown in its window by the opening command)
// while the user leaves regions out of the background estimate: outlines painted with the
// left button on the preview become filled areas, a right click erases a connected area,
// the slider "Helle Bereiche maskieren:" masks bright areas 300 ms after it moved. The mask
// and all its fills live in the engine (processing/BackgroundMask.h); this window paints
// its overlay. Closing while a computation runs only asks it to stop; the window finishes
// (and frees an unkept result) once the computation has returned.
#include "processing/BackgroundMask.h"

#include <QDialog>
#include <QImage>
#include <QPolygon>

#include <array>

class QAction;
class QLabel;
class QPushButton;
class QSlider;
class QTimer;

namespace quenlith {

class TForm12;

// The preview: the source's display picture stretched to the widget, the mask over it.
class TMaskPreview : public QWidget {
  Q_OBJECT
public:
  explicit TMaskPreview(TForm12 &form, QWidget *parent);

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  TForm12 &form_;
};

class TForm12 : public QDialog {
  Q_OBJECT
public:
  explicit TForm12(QWidget *parent = nullptr);

  // ---- The window's events ----
  void TrackBar1Change(int position);
  void TrackBar2Change(int position);
  void Timer1Timer();
  void Timer2Timer();
  void Image5MouseDown(Qt::MouseButton button, QPoint at);
  void Image5MouseMove(Qt::MouseButtons buttons, QPoint at);
  void Image5MouseUp(Qt::MouseButton button, QPoint at);
  void SpeedButton1Click(); // "Alle löschen"
  void Button3Click();      // "&Berechnen" / "&Unterbrechen"
  void Button2Click();      // "&Ok"
  void Button1Click();      // "&Abbrechen"
  // Preview and mask overlay made again from the current mask.
  void RedrawMaskPreview();

  // Image coordinates of a preview point.
  QPoint ImagePoint(QPoint preview) const;
  int Source() const { return source_; }
  int Result() const { return result_; }
  bool Idle() const { return idle_; }
  int ComputedRadius() const { return computedRadius_; }
  TMaskBitmap &Mask() { return mask_; }
  const std::array<float, BrightMaskLevelCount> &Levels() const { return levels_; }
  const QImage &PreviewImage() const { return base_; }
  const QImage &OverlayImage() const { return overlay_; }
  const QPolygon &StrokeOnPreview() const { return strokePreview_; }

  TMaskPreview *Image5 = nullptr;
  QLabel *Label1 = nullptr; // "Ebnen Radius:"
  QSlider *TrackBar1 = nullptr;
  QLabel *Label5 = nullptr;
  QLabel *Label6 = nullptr; // "Helle Bereiche maskieren:"
  QSlider *TrackBar2 = nullptr;
  QPushButton *SpeedButton1 = nullptr;
  QPushButton *Button3 = nullptr;
  QPushButton *Button2 = nullptr;
  QPushButton *Button1 = nullptr;
  QTimer *Timer1 = nullptr;
  QTimer *Timer2 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void Finish();
  void RebuildBase();
  int source_ = -1;
  int result_ = -1;
  bool idle_ = true;
  bool freeResult_ = true;
  bool locked_ = false;
  bool finished_ = false;
  bool closePending_ = false;
  int computedRadius_ = -1;
  TMaskBitmap mask_;
  TMaskStroke stroke_;
  QPolygon strokePreview_;
  std::array<float, BrightMaskLevelCount> levels_{};
  QImage base_;    // the source's picture at preview size
  QImage overlay_; // the mask at preview size (Indexed8, black transparent)
  double scaleX_ = 1.0, scaleY_ = 1.0;
};

// The dialog on a copy of the active image (the copy shown in its window first).
void OpenBackgroundMaskDialog(QAction *item);
// Registers tool window 12.
void RegisterBackgroundMaskDialog();
// Fparam3 position of the radius slider.
inline constexpr int BackgroundRadiusFparamPosition = 17;

} // namespace quenlith
