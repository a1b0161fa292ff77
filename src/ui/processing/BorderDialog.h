#pragma once
// TForm5 "Rand hinzufügen": margins and their value for a new copy of BorderSlot.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quenlith {

// The image the border dialog works on (set by "Rand hin&zufügen").
extern int BorderSlot;

class TForm5 : public QDialog {
  Q_OBJECT
public:
  explicit TForm5(QWidget *parent = nullptr);
  QLineEdit *Edit[6] = {};        // 1 "Oben", 2 "Unten", 3 "Links", 4 "Rechts", 5 "Pixelwert"
  QLabel *Label[6] = {};          // their captions
  QPushButton *Button1 = nullptr; // "&Ok"
  QPushButton *Button2 = nullptr; // "&Abbruch"
  void Button1Click();

protected:
  void showEvent(QShowEvent *event) override;
};

void RegisterBorderDialog();

} // namespace quenlith
