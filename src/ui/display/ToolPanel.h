#pragma once
// The tool part of the main window's info panel (Panel1, at the right edge): the buttons
// that choose the mouse tool of the image windows, the stamp function and size, the text
// size, and the colour of texts and arrows. The pictures and read-outs of the panel are
// added below the tools by the info panel itself.
#include <QColor>
#include <QFont>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QComboBox;
class QSpinBox;
class QToolButton;

namespace quenlith {

class TMainForm;

// The size shown by the font-size field came from the font dialog: its next change is not
// taken into FontOptions.
extern bool FontSizeFromDialog;

class TToolPanel : public QWidget {
  Q_OBJECT
public:
  explicit TToolPanel(QWidget *parent = nullptr);

  QToolButton *SpeedButton1 = nullptr;  // info tool
  QToolButton *SpeedButton2 = nullptr;  // stamp
  QToolButton *SpeedButton4 = nullptr;  // copy stamp
  QToolButton *SpeedButton6 = nullptr;  // text, caption "T "; its font is the text tool's font
  QToolButton *SpeedButton5y = nullptr; // arrow
  QToolButton *SpeedButton5x = nullptr; // colour of text and arrows
  QToolButton *SpeedButton5 = nullptr;  // copy stamp: source at the same position
  QComboBox *ComboBox1 = nullptr;       // stamp function
  QSpinBox *SpinEdit2 = nullptr;        // stamp size
  QSpinBox *SpinEdit1 = nullptr;        // text size

  // The controls of a tool mode: which fields show, which buttons are enabled and pressed,
  // and the stamp size's maximum (31 for the stamp, 99 for the copy stamp).
  void ShowMode(int mode);

  void SpinEdit2Change();
  void SpinEdit1Change();
  // Right click on "T ": the font dialog.
  void ChooseTextFont();
  // The colour dialog for texts and arrows.
  void SpeedButton5xClick();
  // The swatch of the colour button follows TextColour.
  void PaintColourSwatch();

  // The dialogs, replaceable for tests: true with the choice on Ok.
  std::function<bool(QFont &font)> fontDialog;
  std::function<bool(QColor &colour)> colourDialog;

protected:
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  QButtonGroup *tools_ = nullptr;
  // Typing into the stamp size: the change is taken once, when the key is released.
  bool sizeKeyDown_ = false;
};

// The contents of Panel1 (tools at the top, room below) and its tool part; nullptr before
// InstallMouseTools and after the main window is gone.
QWidget *InfoPanel();
TToolPanel *ToolPanel();

// The stamp size in force: the panel's field, or the stored one while there is no panel.
int CurrentStampSize();

// Chooses the mouse tool of every image window (1 info, 2 PSF marking, 3 stamp, 4 text,
// 5 arrow, 6 guide lines, 7 copy stamp).
void SetToolMode(int mode);

// Builds Panel1 with the tool part at the right edge of the main window and connects the
// tools' previews; the panel shows while "&Info/Werkzeugleiste" is checked.
void InstallMouseTools(TMainForm &form);

} // namespace quenlith
