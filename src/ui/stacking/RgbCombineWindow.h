#pragma once
// TForm38 "3 s/w Bilder zu RGB Bild Histogramm skaliert": three grey images, each taken
// through its own display curve, become the planes of an RGB image. The buttons "Rot",
// "Grün" and "Blau" choose the images; the preview shows the three display renderings as
// the red, green and blue bytes of one picture.
#include "display/Raster.h"

#include <QImage>
#include <QPoint>
#include <QWidget>

#include <array>

class QPushButton;
class QSizeGrip;

namespace quenlith {

class TMainForm;

// The preview picture (Image1), dragged with the left button.
class TRgbPreviewPicture : public QWidget {
  Q_OBJECT
public:
  explicit TRgbPreviewPicture(QWidget *parent = nullptr);
  void SetPicture(const QImage &image);
  const QImage &Picture() const { return image_; }

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;

private:
  QImage image_;
  QPoint dragOrigin_;
};

class TForm38 : public QWidget {
  Q_OBJECT
public:
  explicit TForm38(QWidget *parent = nullptr);

  // The slot chosen for red, green and blue (index 1..3), -1 when none.
  std::array<int, 4> ChannelSlot{{-1, -1, -1, -1}};
  std::array<QPushButton *, 4> ChannelButtons{}; // BitBtn1..3 at 1..3
  QPushButton *Button1 = nullptr;                // "&Generier Bild"
  QPushButton *Button2 = nullptr;                // "&Abbrechen"
  QWidget *Panel2 = nullptr;
  TRgbPreviewPicture *Image1 = nullptr;
  QSizeGrip *Image2 = nullptr;

  void ChannelClick(int tag);
  void UpdateChannelButtons();
  void UpdatePreview();
  // Builds the RGB image; the new slot or -1.
  int Button1Click();

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  Raster preview_;
};

// Registers window 38, its menu item and its histogram hook (once).
void InstallRgbCombineWindow(TMainForm &form);

} // namespace quenlith
