#pragma once
// TForm31: the program's Yes/No/Cancel question box. Callers ask through the shell hooks
// (YesNoCancelBox in core/ShellHooks.h); the hook installed by the shell runs this box.
//
// Every box of the program (message, question, input) stands above the window that opened
// it: the tool windows stay on top, and a modal box behind one of them would leave the
// program looking frozen.
#include "core/ShellHooks.h"

#include <QDialog>

#include <string>

class QLabel;
class QPushButton;

namespace quenlith {

// Modal results of the program's boxes.
inline constexpr int ModalResultOk = 1;
inline constexpr int ModalResultCancel = 2;
inline constexpr int ModalResultYes = 6;
inline constexpr int ModalResultNo = 7;

class TForm31 : public QDialog {
  Q_OBJECT
public:
  TForm31();
  // Caption, question and the buttons' (translated) captions; centres the box.
  void Prepare(const QString &caption, const QString &text);
  // Closing the box in any other way than with "Ja" or "Nein" answers Cancel.
  void reject() override;

  QLabel *Label1 = nullptr;
  QPushButton *Button1 = nullptr; // "Ja"
  QPushButton *Button2 = nullptr; // "Nein"
  QPushButton *Button3 = nullptr; // "Abbrechen"
};

// The window a box opened now belongs to: the application's modal dialog, else its active
// window; nullptr when that is the main window, or when no window of the program is active.
QWidget *BoxOwnerWindow();
// Makes box a dialog of owner (its transient window, which the window manager keeps above
// it) that stays on top as the tool windows do; without an owner the box keeps its parent.
// Before the box is shown.
void StandAboveOwner(QDialog &box, QWidget *owner);

// The answer of a modal result of TForm31.
DialogAnswer AnswerOfModalResult(int result);
// Runs the box modally.
DialogAnswer RunYesNoCancelBox(const std::string &caption, const std::string &text);

} // namespace quenlith
