#pragma once
// TForm20: the guide-line prompt (tool window 20). It asks the user to draw one or two
// lines into an image ("Ok" is enabled by the guide-line mouse tool once they are drawn)
// and frees itself when closed.
#include <QWidget>

class QLabel;
class QPushButton;

namespace quenlith {

class TForm20 : public QWidget {
  Q_OBJECT
public:
  explicit TForm20(QWidget *parent = nullptr);

  void FormShow();

  QLabel *Label1 = nullptr;
  QPushButton *Button1 = nullptr; // "Ok"
  QPushButton *Button2 = nullptr; // "Abbrechen"

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  bool confirmed_ = false;
};

// Registers window 20 with the tool-window registry.
void RegisterGuideLinePrompt();
// The guide-line tool: every needed line is drawn, "Ok" may be pressed.
void EnableGuideLinePromptOk(bool enabled = true);

} // namespace quenlith
