#pragma once
// TForm37 "VListe": the quality window (tool window 37). It plots the quality of every file
// of a loaded shift list and keeps the files at or above a threshold, set by a click in the
// plot, typed as "Qualität", or given as a number of best files ("Bilder"). "&Ok" shortens
// the list; the batch dialog's "VListe" box follows the window when it hides. A sizeable
// tool window that stays on top and frees itself when closed.
#include "batch/ShiftLists.h"

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QToolButton;

namespace quenlith {

class TForm37 : public QWidget {
  Q_OBJECT
public:
  explicit TForm37(QWidget *parent = nullptr);

  // Set by the opener before the window shows.
  int ListCount = 0;

  // Reset on every show.
  int FileCount = 0;
  float KeepThreshold = 0;
  int BestCount = 0;
  bool LastEdited = false; // the count edit changed last (else the threshold edit)
  const TQualityStatistics &Statistics() const { return stats_; }

  QWidget *Panel1 = nullptr;
  QLineEdit *Edit1 = nullptr;          // threshold
  QLabel *Label2 = nullptr;            // "Qualität"
  QLineEdit *Edit2 = nullptr;          // count
  QLabel *Label1 = nullptr;            // "Bilder"
  QToolButton *SpeedButton1 = nullptr; // down: sorted view
  QPushButton *Button1 = nullptr;      // "&Ok"
  QPushButton *Button2 = nullptr;      // "&Abbruch"
  QTimer *Timer1 = nullptr;            // 300 ms after the last edit

  // The timer's work: the edited value applied, the other edit following, a repaint.
  void Timer1Timer();
  // "&Ok" and "&Abbruch".
  void Button1Click();
  void Button2Click();
  // The plot area: the client area above Panel1.
  QSize PlotSize() const;
  // The plot as painted last.
  const QImage &Plot() const { return plot_; }
  // Paints the plot of the current values into plot() (the paint handler's work).
  void RenderPlot();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void ResetFromList();
  void ShowThreshold(bool runHandler);
  void ShowBestCount();

  TQualityStatistics stats_;
  QImage plot_;
  // Drawing buffers of RenderPlot.
  struct TDot {
    int X, Y;
    bool Over;
  };
  std::vector<QPoint> line_;
  std::vector<TDot> dots_;
  std::vector<std::int64_t> stamp_;
};

// Registers window 37 and lets the shift-list reader open it.
void InstallQualityWindow();

// The batch dialog's "VListe" box was clicked: asks for the list ("Quenlith
// Verschiebungsliste|*.qvl") when checked and reads it (ShiftListBoxClick).
TShiftListReadResult ClickShiftListBox(bool checked, QWidget *parent);

} // namespace quenlith
