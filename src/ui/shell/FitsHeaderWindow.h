#pragma once
// TForm3: the "Fits-Header" window. Shows the header cards of the active image as plain
// text, one card a line through the END card, follows the active image every 100 ms, and
// writes the user's edits back into the cards (printable ASCII, at most 80 columns).
#include <QWidget>

class QPlainTextEdit;
class QTimer;

namespace quenlith {

class TForm3 : public QWidget {
  Q_OBJECT
public:
  explicit TForm3(QWidget *parent = nullptr);
  ~TForm3() override;

  QPlainTextEdit *RichEdit1() const { return edit_; }
  QTimer *Timer1() const { return timer_; }

  // One tick of the follow timer: reloads when another image became active or a long
  // operation has just ended.
  void Timer1Timer();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  void Memo1Change();
  void PlaceBesideMainWindow();

  QPlainTextEdit *edit_ = nullptr;
  QTimer *timer_ = nullptr;
};

} // namespace quenlith
