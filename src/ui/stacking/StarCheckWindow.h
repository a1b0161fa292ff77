#pragma once
// TForm9: the star-check window "Sternkontrolle" (tool window 9). The batch engine shows
// it with a prompt (the record StarCheck) when the user is to set or confirm the
// registration marks; its buttons answer through the engine's flags. The mouse wheel over
// it zooms the image window under the mouse, so the user can zoom while marking. It stays
// on top, has no owner window, places itself below the status window at its first showing
// and frees itself when closed.
#include <QWidget>

class QCheckBox;
class QFrame;
class QLabel;
class QPushButton;

namespace quenlith {

class TForm9 : public QWidget {
  Q_OBJECT
public:
  explicit TForm9(QWidget *parent = nullptr);

  // Shows StarCheck: the prompt, the check box and "&Bild auslassen", and the window.
  void ShowState();

  QFrame *Panel1 = nullptr;
  QLabel *Label1 = nullptr;       // the prompt
  QPushButton *Button1 = nullptr; // "&Ok, weiter"
  QPushButton *Button3 = nullptr; // "&Bild auslassen"
  QPushButton *Button2 = nullptr; // "&Abbrechen"
  QCheckBox *CheckBox1 = nullptr; // "Keine Kontrolle mehr"

protected:
  void showEvent(QShowEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FitWidthToTitle();
  void FitHeightToPrompt();
};

} // namespace quenlith
