#pragma once
// TForm26 " Pixelwerte auf einer Linie": the chart of the pixel values along the guide line
// drawn with "&Pixellinie als Diagramm anzeigen" (tool window 26, freed when closed). A
// stay-on-top sizeable window; the status bar reads out the pixel under the mouse, "copy"
// puts a plane's values on the clipboard, the chart's pop-up writes the values at their
// points or turns the chart into a new image.
#include "display/LineProfile.h"

#include <QWidget>

class QAction;
class QMenu;
class QPushButton;
class QStatusBar;

namespace quenlith {

class TForm26 : public QWidget {
  Q_OBJECT
public:
  explicit TForm26(QWidget *parent = nullptr);

  QStatusBar *StatusBar1 = nullptr;
  QPushButton *Button1 = nullptr; // "copy"
  QMenu *PopupMenu1 = nullptr;    // "Pixelwerte eintragen", "Bild von der Grafik machen"
  QMenu *PopupMenu2 = nullptr;    // "Copy R/G/B values to clipboard" (Tags 1..3)
  QAction *PixelValues = nullptr;
  QAction *MakeImage = nullptr;
  TLineProfile Profile;

  // A new line of slot: its colour model recorded, samples stale, repainted.
  void ShowLine(int slot);
  int ProfileSlot() const { return slot_; }
  // The plane's values as text onto the clipboard.
  void CopyValues(int plane);
  // Sets the pop-up captions of the copy items for the image's colour model and planes.
  void PreparePopupMenu2();
  // "Bild von der Grafik machen": the new slot, or -1 when none was free.
  int MakeImageOfChart();
  // The chart layout of the present size (samples taken when stale).
  bool Layout(TLineChart &chart);
  // The height of the chart area (client without the status bar).
  int ChartHeight() const;

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void EnsureSamples();
  int slot_ = -1;
  bool closing_ = false;
};

// Registers window 26 and connects the pixel-line command to it.
void InstallLineProfileWindow();

} // namespace quenlith
