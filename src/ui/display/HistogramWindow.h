#pragma once
// TForm2: the histogram window " Histogramm", the editor of the display stretch. It shows
// the histogram of the active image and lets the user drag the black and white point, set
// gamma or the equalisation blend with the slider, or shape a curve through five points,
// for all channels or one at a time. The window keeps a THistogramView and applies what the
// engine (display/HistogramView, display/HistogramPlot) computes from the mouse; every
// change edits the slot's display record and re-renders the image. A stay-on-top tool
// window without owner, created at start-up and only shown and hidden.
#include "display/HistogramView.h"
#include "display/Raster.h"

#include <QPixmap>
#include <QWidget>

#include <array>
#include <functional>
#include <string>

class QFileDialog;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;
class QToolButton;

namespace quenlith {

// A shape of the window: a filled rectangle (markers, handles, knob, track) with the Tag
// of the component it stands for; the window handles its mouse events.
class THistShape : public QWidget {
  Q_OBJECT
public:
  THistShape(QWidget *parent, const QString &name, int tag, QSize size);
  int Tag() const { return tag_; }
  void SetColour(QColor colour);
  QColor Colour() const { return colour_; }

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  int tag_;
  QColor colour_ = Qt::black;
};

class TForm2;

// PaintBox1: the bars and the transfer curve.
class THistPaintBox : public QWidget {
  Q_OBJECT
public:
  THistPaintBox(TForm2 *form, QWidget *parent);

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  TForm2 *form_;
};

class TForm2 : public QWidget {
  Q_OBJECT
public:
  explicit TForm2(QWidget *parent = nullptr);
  ~TForm2() override;

  THistogramView View;

  // ---- Components ----
  QWidget *Panel1 = nullptr; // buttons (right)
  QWidget *Panel4 = nullptr; // plot
  QWidget *Panel3 = nullptr; // slider (below the plot)
  THistPaintBox *PaintBox1 = nullptr;
  QLabel *Label1 = nullptr; // range low
  QLabel *Label2 = nullptr; // range high
  QLabel *Label3 = nullptr; // gamma, blend or zoom
  QLabel *Label4 = nullptr; // slider ends
  QLabel *Label5 = nullptr;
  QLabel *Label8 = nullptr;      // black value
  QLabel *Label9 = nullptr;      // white value
  THistShape *Shape1 = nullptr;  // black marker
  THistShape *Shape2 = nullptr;  // white marker
  THistShape *Shape10 = nullptr; // their handles
  THistShape *Shape11 = nullptr;
  THistShape *Shape3 = nullptr;                  // knob
  THistShape *Shape4 = nullptr;                  // track
  std::array<THistShape *, 5> PointHandles{};    // Shape6, Shape7, Shape8, Shape9, Shape5
  QToolButton *SpeedButton1 = nullptr;           // levels as range
  QToolButton *SpeedButton2 = nullptr;           // "Transp."
  QToolButton *SpeedButton3 = nullptr;           // square-root axis
  QToolButton *SpeedButton4 = nullptr;           // "Y"
  QToolButton *SpeedButton5 = nullptr;           // "o"
  std::array<QToolButton *, 3> ChannelButtons{}; // SpeedButton6, 7, 8: "R", "G", "B"
  QPushButton *Button1 = nullptr;                // mode cycle
  QToolButton *ZoomUp = nullptr;                 // RxSpinButton1 "x Zoom"
  QToolButton *ZoomDown = nullptr;
  QMenu *PopupMenu1 = nullptr;
  QTimer *Timer1 = nullptr; // 600 ms: re-render after a change
  QTimer *Timer2 = nullptr; // 100 ms: follow the active image, deferred repaint, arrow keys

  // ---- Refresh ----
  // RefreshHistogramWindow: bars dirty, then RefreshHistogramContents.
  void RefreshHistogramWindow();
  void RefreshHistogramContents();
  // A finished change: refreshed, and the image and its dependents re-rendered now.
  void ApplyHistogramChange();
  void ShowSlotSettings();
  void PlaceLevelMarkers();
  void UpdateHistogramControls();
  void FitPlotSize();

  // ---- Commands ----
  void Button1Click();
  void TranspClick(bool down);
  void RangeFollowsLevelsClick(bool down);
  void SqrtAxisClick(bool down);
  void RoundedClick(bool down);
  void LumaClick(bool down);
  void ChannelClick(int channel);
  void ZoomClick(bool up);
  void ScaleItemClick(int tag);
  void BlackZeroItemClick();
  void AutoScaleItemClick();
  void ApplyToDataItemClick();
  void SaveItemClick();
  void LoadItemClick();
  void Timer1Timer();
  void Timer2Timer();

  // The bar picture as painted last (tests look at it).
  const Raster &HistBitmap() const { return bars_; }
  // The slider's coordinate of a point on the track (Panel3 coordinates).
  int TrackPosition(int panelX) const;

  // When set, the file dialogs of "speichern"/"laden" are handed to this function instead
  // of being shown; its result is the dialog's (tests script them through it).
  using FileScript = std::function<bool(QFileDialog &dialog)>;
  static FileScript &FileDialogScript();
  // The question "Die separaten Histogramm Einstellungen gehen verloren, weiter machen?"
  // with Ok and Cancel; true for Ok. Tests replace it.
  using Confirmation = std::function<bool(const std::string &text)>;
  static Confirmation &ConfirmationHook();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void moveEvent(QMoveEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  friend class THistPaintBox;
  void BuildPanels();
  void BuildPopupMenu();
  void FirstShow();
  void LayoutPanels();
  void PlaceSlider();
  void AfterDragStep(bool knob);
  bool ConfirmDropSeparate();
  // The save or open dialog of ".qnh" files; false when cancelled.
  bool ChooseQnhFile(bool save, std::string &name);
  void PaintPlot(QWidget *box);
  void KeepBounds();
  void UpdateTransparency();
  void ApplyPanelColour();
  bool ShapeMouse(THistShape *shape, QEvent *event);
  bool ArrowKeyEvent(QEvent *event);
  bool HasImage() const;
  QColor PanelColour() const { return panelColour_; }

  Raster bars_;
  int barsW_ = 0;
  int barsH_ = 0;
  QPixmap frozenPlot_; // what the paint box showed when a resize began
  QColor panelColour_;
  int borderWidth_ = 0;
  int borderHeight_ = 0;
  int bottomHeight_ = 24;
  int trackLeft_ = 30;
  int heldArrow_ = 0;
  bool knobRightClick_ = false;
  bool maskPending_ = false;
  std::string lastQnhName_;
};

// The histogram window; nullptr before it is created.
TForm2 *HistogramWindow();
// Shows or hides the window as the menu item "&Histogramm" does (the item's state is
// HistogramItemChecked).
void ShowHistogramWindow(bool show);

} // namespace quenlith
