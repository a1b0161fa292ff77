#pragma once
// TForm30: the program's input box (a prompt, one edit line, "Ok" and "Abbrechen").
// Callers ask through the shell hooks (InputQueryDialog, InputBoxDialog), so that tests
// answer without a modal loop; the hook installed by the shell runs this box.
#include <QDialog>

#include <string>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quenlith {

class TForm30 : public QDialog {
  Q_OBJECT
public:
  TForm30();
  // Caption, prompt and start text; sizes the box for the prompt's lines and centres it.
  void Prepare(const QString &caption, const QString &prompt, const QString &text);

  QLabel *Label1 = nullptr;
  QLineEdit *Edit1 = nullptr;
  QPushButton *Button1 = nullptr; // "Ok"
  QPushButton *Button2 = nullptr; // "Abbrechen"
};

// Runs the box modally: true with text := the edit's text on "Ok", else text unchanged.
bool RunInputQueryBox(const std::string &caption, const std::string &prompt, std::string &text);

// The program's questions for a text, through the shell hooks.
bool InputQueryDialog(const std::string &caption, const std::string &prompt, std::string &text);
// The edited text on "Ok", defaultText otherwise.
std::string InputBoxDialog(const std::string &caption, const std::string &prompt, const std::string &defaultText);

} // namespace quenlith
