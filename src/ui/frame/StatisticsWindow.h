#pragma once
// TForm15 "Info": the image statistics window. Each request opens a new one, which frees
// itself when closed; a stay-on-top tool window without border icons and without an owner
// window, holding the text in a Courier memo sized to it and an "Ok" button. Windows opened
// one after another without closing cascade 20 pixels right and 4 down.
#include <QPoint>
#include <QWidget>

#include <functional>
#include <string>

class QPlainTextEdit;
class QPushButton;

namespace quenlith {

// Where the last statistics window stood (0, 0 at start).
extern QPoint InfoWindowPos;

class TForm15 : public QWidget {
  Q_OBJECT
public:
  TForm15();

  QPlainTextEdit *Memo1 = nullptr;
  QPushButton *Button1 = nullptr; // "Ok"
  // The text to show (lines end with CR LF, tabs part labels from values).
  std::string InfoText;

  // FormShow: memo lines, size and place (also run by the first show).
  void FormShow();

protected:
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  bool shownOnce_ = false;
  const QEvent *passedKey_ = nullptr;
};

// Keys pressed in a statistics window go here (the star keys of the info panel); the key
// code as Qt gives it.
std::function<void(int key)> &InfoWindowKeyHandler();

// The statistics of the processing region of slot (1..SlotLimit) in a new window, faded
// in; nullptr for another slot.
TForm15 *ShowRegionStatistics(int slot);

} // namespace quenlith
