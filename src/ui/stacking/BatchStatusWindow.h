#pragma once
// TForm10: the batch status window "Batch Status" (tool window 10). It shows the record
// BatchStatus of the engine (step, count and file lines, the buttons' states) and turns
// its buttons into the engine's Press... routines. It stays on top, has no owner window,
// and frees itself when closed.
#include <QMargins>
#include <QRect>
#include <QWidget>

#include <optional>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quenlith {

class TForm10 : public QWidget {
  Q_OBJECT
public:
  explicit TForm10(QWidget *parent = nullptr);

  // Shows BatchStatus: texts, captions, which buttons are visible and enabled, and the
  // window itself when Visible (raised when BringToFront).
  void ShowState();

  QLabel *Label2 = nullptr; // status line
  QLabel *Label3 = nullptr; // count line
  QLabel *Label1 = nullptr; // file line
  QLabel *Label4 = nullptr; // spare line (blue), wrapped
  // The run's report: a line per file left out or not written, each shown whole (wrapped);
  // hidden while empty. It stays readable after the run until the next run starts.
  QPlainTextEdit *Report = nullptr;
  QPushButton *Button2 = nullptr; // "&Kontrolle an"
  QPushButton *Button3 = nullptr; // "&Pause" / "&Weiter"
  QPushButton *Button1 = nullptr; // "&Abbruch" / "&Ok"

protected:
  void showEvent(QShowEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  // Sizes the window and places the controls: as wide as the title needs, wider while the
  // report shows, taller by the lines of the spare line and the report.
  void ArrangeControls();

  bool reportRunActive_ = false; // the run as the report last saw it
};

// The text of Label1 for FileLine: cut from the left to StatusFileLineWidth pixels of the
// label's font when FileLineFitted.
QString StatusFileLineText(const QLabel *label);

// ---- Placing the windows of a batch run ----
// The batch dialog "Stapel Bearbeitung" (7), the star check (9), the status window (10) and
// the quality list "VListe" (37) keep clear of each other on the screen.

// A window already on the screen: its frame, and what of it must stay uncovered (its title
// bar and its buttons), in screen coordinates.
struct TPlacedWindow {
  QRect Frame;
  std::vector<QRect> Keep;
};

// A window to place: the size of its frame, and its title bar and buttons relative to the
// frame's top left corner.
struct TWindowToPlace {
  QSize Frame;
  std::vector<QRect> Keep;
};

// Where the frame of a window goes in the available area of a screen, beside the others:
// - its current place, moved back wholly into the area where it runs out of it (a window
//   that grew), when that is clear of every other window;
// - else the first place clear of every other frame, along the top edge from the right
//   leftwards, then in rows below (8 pixels from the edges, 8 between windows);
// - else, where the screen is too small for that, a place that covers no other's title bar
//   or buttons and has none of its own covered, overlapping the others' frames least;
// - else the place where the least of those is covered.
// The frame always lies wholly in the area when it fits in it (its top left corner in the
// area when it does not).
QPoint PlaceBatchWindowIn(const QRect &area, const TWindowToPlace &window, const std::vector<TPlacedWindow> &others,
                          const std::optional<QPoint> &current = std::nullopt);

// As PlaceBatchWindowIn; when no place is clear of every other frame and others[movable]
// (the batch dialog) is given, that one may move to the left or the right edge of the area
// (the nearer first) to make room, where no other window covers its title bar or buttons:
// Moved is then its frame's new top left corner.
struct TBatchPlacement {
  QPoint Window;
  std::optional<QPoint> Moved;
};
TBatchPlacement PlaceBatchWindowsIn(const QRect &area, const TWindowToPlace &window,
                                    const std::vector<TPlacedWindow> &others, int movable = -1,
                                    const std::optional<QPoint> &current = std::nullopt);

// Where a window whose frame stands at frame goes inside area so that none of covers (the
// frames of the run's windows, which stay on top) lies over it: where it stands when nothing
// covers it; else in the part of area beside, above or below them where the most of it
// shows, moved as little as that allows and made smaller only where that part is smaller
// (never below minimum). All in one coordinate system.
QRect UncoveredPlaceIn(const QRect &area, const QRect &frame, const std::vector<QRect> &covers,
                       const QSize &minimum = QSize(160, 120));

// The image window the star check asks about (the reference while its marks are to be set,
// else the file's image) moves in the main window beside the run's windows and the
// histogram window, so that its title bar and its picture stay visible while they stand on
// the screen. When it had to move or shrink, or showWhole is set (the check opens), its zoom
// steps down until the whole picture shows, and its marks are in view.
void KeepMarkedImageClear(bool showWhole = false);

// Places a window of the batch run (about to show, or resized) clear of the other visible
// ones on the main window's screen: where it stands, when that is clear (firstPlacement
// false), else as PlaceBatchWindowIn finds.
void KeepBatchWindowsClear(QWidget *window, bool firstPlacement = false);

// Registers windows 9 and 10 and lets the engine's UpdateBatchStatusWindow and
// UpdateStarCheckWindow show them (creating a window that is to be shown).
void InstallBatchStatusWindows();

} // namespace quenlith
