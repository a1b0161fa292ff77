#pragma once
// TForm36 "Ausschneiden": cuts a frame of fixed size around the marked point; the frame is
// shown live in the image window and the dialog stays open for further cuts.
#include <QDialog>

class QLabel;
class QLineEdit;
class QPushButton;

namespace quenlith {

// The marked point and its image, set when the dialog opens.
extern int CropCentreX;
extern int CropCentreY;
extern int CropSlot;
extern int CropHeight;

class TForm36 : public QDialog {
  Q_OBJECT
public:
  explicit TForm36(QWidget *parent = nullptr);
  QLineEdit *Edit1 = nullptr;     // width
  QLineEdit *Edit2 = nullptr;     // height or ratio
  QLabel *Label3 = nullptr;       // the height a ratio gives
  QPushButton *Button1 = nullptr; // "Ausschneiden"
  QPushButton *Button2 = nullptr; // "&Abbrechen"
  // The height from the settings; shows it for a ratio. False disables cutting.
  bool ComputeCropHeight();
  // The frame as the selection of CropSlot's window; "Ausschneiden" follows its validity.
  void ShowCropFrame();
  void Button1Click();

protected:
  void showEvent(QShowEvent *event) override;
  void closeEvent(QCloseEvent *event) override;

private:
  bool heightValid_ = false;
};

void RegisterCropDialog();
// Opens the dialog for a point of slot.
void OpenCropDialog(int slot, int x, int y);

} // namespace quenlith
