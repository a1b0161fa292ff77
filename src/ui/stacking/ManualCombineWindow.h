#pragma once
// TForm27 " Bild kombinieren manuell": adds a second image to the active one, subtracts it,
// or shifts the active image, by a shift set by hand (whole pixels and tenths per axis,
// typed, stepped with the arrows or dragged with the right mouse button) and a weight for
// the second image, over a live overlay preview at the first image's display levels. The
// preview and the result are the engine's (stacking/ManualCombine).
#include "stacking/ManualCombine.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSizeGrip;

namespace quenlith {

class TMainForm;
class TUpDownArrows;

// The preview picture (Image1): black pixels are transparent.
class TManualPreviewPicture : public QWidget {
  Q_OBJECT
public:
  explicit TManualPreviewPicture(QWidget *parent = nullptr);
  void SetPicture(const QImage &image);
  const QImage &Picture() const { return image_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QImage image_;
};

class TForm27 : public QWidget {
  Q_OBJECT
public:
  explicit TForm27(QWidget *parent = nullptr);

  QWidget *Panel1 = nullptr;
  QGroupBox *RadioGroup1 = nullptr; // "Bild"
  QButtonGroup *RadioButtons = nullptr;
  QLineEdit *Edit1 = nullptr;       // whole pixels, horizontal
  QLineEdit *Edit2 = nullptr;       // whole pixels, vertical
  QLineEdit *Edit3 = nullptr;       // tenths, horizontal
  QLineEdit *Edit4 = nullptr;       // tenths, vertical
  QLineEdit *Edit5 = nullptr;       // weight of the second image in percent
  TUpDownArrows *UpDown1 = nullptr; // Edit2
  TUpDownArrows *UpDown2 = nullptr; // Edit1
  TUpDownArrows *UpDown3 = nullptr; // Edit3
  TUpDownArrows *UpDown4 = nullptr; // Edit4
  TUpDownArrows *UpDown5 = nullptr; // Edit5
  QLabel *Label5 = nullptr;         // "Gewichtung 2.Bild:"
  QCheckBox *CheckBox1 = nullptr;   // "Anzeige-Kontrast erhöhen"
  QPushButton *Button1 = nullptr;   // "Ok"
  QPushButton *Button2 = nullptr;   // "Abbruch"
  QPushButton *Button3 = nullptr;   // "Reset"
  TManualPreviewPicture *Image1 = nullptr;
  QWidget *Panel2 = nullptr;
  QLabel *Panel2Caption = nullptr;
  QSizeGrip *Image2 = nullptr;

  // The fields as parameters; false while one of them does not parse.
  bool ReadParams(TManualCombineParams &params) const;
  // Draws the preview (only while it is enabled and the fields parse).
  void UpdateManualCombinePreview();
  // The preview area's size.
  QSize PreviewSize() const;

  void UpDown1Click(bool up);
  void UpDown2Click(bool up);
  void TenthClick(QLineEdit *edit, bool up);
  void UpDown5Click(bool up);
  void Image1MouseDown(QPoint global);
  void Image1MouseMove(QPoint global);
  void Image1MouseUp(Qt::MouseButton button, QPoint global);
  void Button1Click();
  void Button3Click();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FormShow();
  void FormHide();
  void CentreView();
  void PlacePreview();

  QPoint downAt_;
  bool closing_ = false;
};

// Registers window 27 and its histogram hook (once).
void InstallManualCombineWindow(TMainForm &form);

} // namespace quenlith
