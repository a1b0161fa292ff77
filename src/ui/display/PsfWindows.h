#pragma once
// The two windows of the info panel's locked star: TForm34 "PSF Bestimmung" (tool window
// 34, freed when closed) plots the star's pixels against the fitted profile and holds the
// two offsets that steer the fit; TForm35 "PSF Infos" (tool window 35, only hidden when
// closed) is the table of measured stars that the user fills and copies out.
#include "display/PsfPlot.h"

#include <QWidget>

#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace quenlith {

class TMainForm;

class TForm34 : public QWidget {
  Q_OBJECT
public:
  explicit TForm34(QWidget *parent = nullptr);

  QLabel *Label1 = nullptr;       // "Hintergrund:"
  QSpinBox *SpinEdit1 = nullptr;  // PsfBackgroundOffset
  QLabel *Label2 = nullptr;       // "Überbelichtung:"
  QSpinBox *SpinEdit2 = nullptr;  // PsfOverexposureOffset
  QLabel *Image1 = nullptr;       // the 201 x 121 plot
  QPushButton *Button1 = nullptr; // "Ok"
  Raster Plot;                    // what Image1 shows

  // The plot of the locked star (the fit as it stands).
  void DrawPlot();

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  // L and M move the focus to "Ok" first; every key then goes to the star keys. True when
  // the key was L or M (the control must not take the letter).
  bool StarKey(int key);
};

class TForm35 : public QWidget {
  Q_OBJECT
public:
  explicit TForm35(QWidget *parent = nullptr);

  QTableWidget *StringGrid1 = nullptr;
  QWidget *Panel1 = nullptr;
  QCheckBox *CheckBox1 = nullptr; // "Daten Automatisch hinzufügen"
  QPushButton *Button1 = nullptr; // "Schließen"

  // The table with the header row first (row 0), as the table rules take it.
  std::vector<TPsfRow> Rows() const;
  void SetRows(const std::vector<TPsfRow> &rows);
  // Widens every value column whose widest text does not fit (never narrows one).
  void WidenColumnsToTexts();
  static constexpr int CellPadding = 6;
  // The seven texts into the first empty row, or a new one.
  int AddRow(const TPsfRow &cells);
  // Delete (in row selection) and Ctrl+C.
  void DeleteSelectedRows();
  QString SelectionText() const;
  bool RowSelection() const;

protected:
  void showEvent(QShowEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void CellPressed(int row, int column);
  void HeaderPressed(int column);
  void SelectDataRows(int top, int bottom, int left, int right);
};

// The locked star fitted again on its measuring plane, its values shown and drawn into the
// panel; the plot of TForm34 when it shows. Nothing without a locked star.
void RefreshPsfWindow();
// The locked star's texts as a row of TForm35 (created and faded in when needed).
void AddPsfRow();
// TForm34 created (when needed) and faded in, with a locked star.
void OpenPsfWindow();
// TForm34 exists (the panel then draws the fit's marks).
bool PsfWindowExists();
bool PsfWindowVisible();
// The plot into a picture: white, then every dot darkening it.
void RenderPsfPlot(const TLockedpart &box, const std::uint8_t *marks, Raster &picture);

// Registers the line profile window (26) and the PSF windows (34, 35), and connects them
// to the pixel-line command and the info panel.
void InstallProfileWindows(TMainForm &form);

} // namespace quenlith
