#pragma once
// TForm14 "Hilfe": the help window of the three help topics, with "weiter>" for the
// continuation of the batch topic, and a tiny label in the lower left corner whose click
// asks for the password that reveals the hidden test commands.
#include <QDialog>

#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quenlith {

// 1 image addition, 2 batch processing, 3 tips (set by the help menu before showing).
extern int HelpTopic;

class TForm14 : public QDialog {
  Q_OBJECT
public:
  explicit TForm14(QWidget *parent = nullptr);

  // The password prompt runs through this function when set (tests): true with the
  // answer in text when confirmed.
  using PasswordPrompt = std::function<bool(QString &text)>;
  static PasswordPrompt &PasswordPromptHook();

  void FormShow();
  // "weiter>": hides itself and adds the continuation paragraphs.
  void Button2Click();
  // A click on the hidden label: the unlock password.
  void Label13Click();

  QPlainTextEdit *Memo1 = nullptr;
  QPushButton *Button1 = nullptr; // "&Ok"
  QPushButton *Button2 = nullptr; // "weiter>"
  QLabel *Label13 = nullptr;

protected:
  void showEvent(QShowEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;
};

// The help menu's topics: HelpTopic := topic, then the help window is shown.
void ShowHelpTopic(int topic);

} // namespace quenlith
