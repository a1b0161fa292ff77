#pragma once
// TForm29 "Ausschnitt": after a rotation the user chooses what to keep, with three large
// buttons: "Volles Bild" (1), "Bild ausschneiden" (2), "... und zurück skalieren" (3).
#include <QDialog>

class QPushButton;

namespace quenlith {

// The button chosen (its Tag 1..3); 0 while none is chosen.
extern int RotationCropChoice;

class TForm29 : public QDialog {
  Q_OBJECT
public:
  explicit TForm29(QWidget *parent = nullptr);

  void FormShow();
  // Button n (1..3).
  QPushButton *Button(int n) const;

protected:
  void showEvent(QShowEvent *event) override;

private:
  QPushButton *buttons_[4] = {};
};

// Shows the choice and waits while it is open. Returns RotationCropChoice, or 0 when it
// was closed without a choice, when another choice is open, or when slot (the rotated
// image; 0 for none) was freed or lost its window meanwhile.
int AskRotationCropChoice(int slot);

} // namespace quenlith
