#pragma once
// TForm18 "Farbkorrektur": a 3 x 3 matrix in percent applied to a copy of the active colour
// image (start-up window 18, only shown and hidden). Each change recomputes the preview in
// the result window 500 ms after the last one; "Reset" restores the identity; the matrix
// goes to and comes from ".qnf" files. "&Ok" keeps the result with its history, "&Abbruch"
// (or closing) frees it. While it shows, the main window's colour-model and layer buttons
// are locked. The dialog mirrors the engine's ColourMatrixSettings.
#include "colour/ColorCorrection.h"

#include <QDialog>
#include <QDoubleSpinBox>

#include <array>
#include <functional>

class QAction;
class QFileDialog;
class QLabel;
class QPushButton;
class QTimer;
class QToolButton;

namespace quenlith {

// A percent field: shows its value in general notation ("100", "12.5"), accepts "," as
// decimal separator, steps by 5.
class TPercentSpinBox : public QDoubleSpinBox {
  Q_OBJECT
public:
  explicit TPercentSpinBox(QWidget *parent = nullptr);
  QString textFromValue(double value) const override;
  double valueFromText(const QString &text) const override;
  QValidator::State validate(QString &input, int &pos) const override;
};

class TForm18 : public QDialog {
  Q_OBJECT
public:
  explicit TForm18(QWidget *parent = nullptr);

  TColourMatrixSettings ReadParams() const;
  void ShowParams(const TColourMatrixSettings &settings);

  void SpinEdit2Change();   // any field changed: the preview follows 500 ms later
  void SpinEdit1Change();   // the timer elapsed
  void Button3Click();      // "Reset"
  void SpeedButton1Click(); // "Werte laden"
  void SpeedButton2Click(); // "Werte speichern"
  void Button1Click();      // "&Ok"
  void Button2Click();      // "&Abbruch"

  // The menu item whose caption the dialog takes as its own.
  void SetMenuCaption(const QString &caption) { menuCaption_ = caption; }
  // Previews computed since the dialog was created (tests count them).
  int PreviewCount() const { return previewCount_; }

  bool PreviewEnabled = false;
  std::array<TPercentSpinBox *, 9> RxSpinEdits{};
  std::array<QLabel *, 3> RowLabels{};
  QPushButton *Button1 = nullptr; // "&Ok"
  QPushButton *Button2 = nullptr; // "&Abbruch"
  QPushButton *Button3 = nullptr; // "Reset"
  QToolButton *SpeedButton1 = nullptr;
  QToolButton *SpeedButton2 = nullptr;
  QTimer *Timer1 = nullptr;

  // Tests answer the file dialogs: true = accepted (selectFile names the file).
  using FileScript = std::function<bool(QFileDialog &dialog)>;
  static FileScript &FileDialogScript();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  void Preview();
  bool ChooseFile(bool save, QString &name);

  QString menuCaption_ = QStringLiteral("Farb&korrektur");
  QString lastOpenName_;
  QString lastSaveName_;
  bool active_ = false; // shown for a result and not yet finished
  int previewCount_ = 0;
};

QWidget *CreateColorCorrectionDialog(QWidget *parent);
// "Farb&korrektur": the copy of the active colour image and the dialog on it.
void Farbkorrektur1Click(QAction *item);

} // namespace quenlith
