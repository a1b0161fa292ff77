#pragma once
// The picture and read-out part of the main window's info panel (Panel1, below the tools):
// the magnifier and the profiles around the mouse, the statistics of the neighbourhood,
// the locked star (key L) with its fitted values, and the comparison with a second star
// (key M).
#include <QWidget>

#include <functional>

class QFrame;
class QLabel;
class QMenu;
class QToolButton;

namespace quenlith {

class TMainForm;
struct TLockedpart;

class TInfoPanel : public QWidget {
  Q_OBJECT
public:
  explicit TInfoPanel(QWidget *parent = nullptr);

  // Picture groups: Image1 with Label1; Image2 with Label2 in frame Shape1; Image3 with
  // Label3 in frame Shape2.
  QLabel *Image1 = nullptr, *Image2 = nullptr, *Image3 = nullptr;
  QFrame *Shape1 = nullptr, *Shape2 = nullptr;
  QLabel *Label1 = nullptr, *Label2 = nullptr, *Label3 = nullptr;
  // Statistics: DC, rms, max, min.
  QLabel *Label4 = nullptr, *Label5 = nullptr, *Label7 = nullptr, *Label8 = nullptr;
  // Star values: fwhmA, fwhmB, X, Y, Flux (or the distance), Mag.
  QLabel *Label6 = nullptr, *Label19 = nullptr, *Label17 = nullptr, *Label18 = nullptr, *Label20 = nullptr,
         *Label21 = nullptr;
  QToolButton *SpeedButtonLI1 = nullptr; // measuring plane
  QToolButton *SpeedButtonLI2 = nullptr; // "x2" / "x1"

  // The read-out at an image pixel (slot > 0), the cleared panel (-1) or the stamp preview
  // (-2). Only while the panel shows and not in the copy-stamp tool.
  void UpdateInfoPanel(int slot, int x, int y);
  void ClearInfoPanel();
  // The width the panel's longest texts need in its font: the captions and the widest
  // numbers they can show (five significant digits of the statistics, a flux of nine digits
  // with two decimals, the comparison's distance).
  int TextWidthNeeded() const;
  void ShowStarInfo();
  void ShowPanelPicture(int n, bool visible);
  void ShowStarLabels(bool visible);
  void ShowStatisticsLabels(bool visible);
  // L (76, 108) and M (77, 109) in the info tool with the panel visible. True when the key
  // is one of them.
  bool StarKeys(int key);
  // Esc: the locked star is released and, in the info tool, the panel cleared.
  void EscapePressed();
  void SpeedButtonLI1Click();
  void SpeedButtonLI2Click();
  // The locked star into the top picture (with the fit's marks while the PSF window exists).
  void DrawLockedStar();
  // The pop-up of a right click with a locked star: "Infos zur Tabelle hinzufügen".
  QMenu *PopupMenu = nullptr;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  bool PanelShown() const;
  // The star box into a picture (only when its Changed flag is set).
  void DrawStar(TLockedpart &box, int radiusSq, QLabel *image);
  void SetZoomButton(bool visible, int displaySize);
  void Blank(QLabel *image);
};

// What the panel needs of the PSF windows; each may stay empty.
struct TInfoPanelPsfHooks {
  std::function<void()> refresh; // the locked star fitted again, shown, the PSF plot drawn
  std::function<void()> addRow;  // the locked star's texts into the PSF table
  std::function<void()> open;    // the PSF window opened on the locked star
  std::function<bool()> exists;  // the PSF window exists
  std::function<bool()> visible; // the PSF window shows
};
TInfoPanelPsfHooks &InfoPanelPsfHooks();

// The panel of the main window; nullptr before InstallInfoPanel and after it is gone.
TInfoPanel *InfoPanelWidget();

// Adds the picture part below the tools of Panel1 (after InstallMouseTools) and connects
// the image windows' read-out, the main window's free area and the keys L, M and Esc.
void InstallInfoPanel(TMainForm &form);
// The panel's width: at least what its texts need, else the width kept from the last run;
// the histogram window's first place moves left of it.
void FitInfoPanelWidth(TMainForm &form);

} // namespace quenlith
