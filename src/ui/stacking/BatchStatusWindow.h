#pragma once
// TForm10: the batch status window "Batch Status" (tool window 10). It shows the record
// BatchStatus of the engine (step, count and file lines, the buttons' states) and turns
// its buttons into the engine's Press... routines. It stays on top, has no owner window,
// and frees itself when closed.
#include <QWidget>

class QLabel;
class QPushButton;

namespace quenlith {

class TForm10 : public QWidget {
  Q_OBJECT
public:
  explicit TForm10(QWidget *parent = nullptr);

  // Shows BatchStatus: texts, captions, which buttons are visible and enabled, and the
  // window itself when Visible (raised when BringToFront).
  void ShowState();

  QLabel *Label2 = nullptr;       // status line
  QLabel *Label3 = nullptr;       // count line
  QLabel *Label1 = nullptr;       // file line
  QLabel *Label4 = nullptr;       // spare line (blue)
  QPushButton *Button2 = nullptr; // "&Kontrolle an"
  QPushButton *Button3 = nullptr; // "&Pause" / "&Weiter"
  QPushButton *Button1 = nullptr; // "&Abbruch" / "&Ok"

protected:
  void showEvent(QShowEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FitWidthToTitle();
};

// The text of Label1 for FileLine: cut from the left to StatusFileLineWidth pixels of the
// label's font when FileLineFitted.
QString StatusFileLineText(const QLabel *label);

// Registers windows 9 and 10 and lets the engine's UpdateBatchStatusWindow and
// UpdateStarCheckWindow show them (creating a window that is to be shown).
void InstallBatchStatusWindows();

} // namespace quenlith
