#pragma once
// TForm21 "Text einfügen": the text tool's dialog (tool window 21, kept once created): the
// text field, a table of the 256 characters of the Windows code page in 32 x 8 cells with
// a red frame following the mouse (a click inserts the cell's character at the caret),
// the options "Text abgerundet", "Schatten", "3D Effekt", "Transparenz" with the
// transparency in "%", and "Ok"/"Abbrechen". Hiding the window stores the text and the
// options either way; TextDialogCancelled tells the text tool whether to place the text.
#include "core/TextDialogRules.h"

#include <QDialog>
#include <QFont>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace quenlith {

// True unless the dialog was closed with "Ok".
extern bool TextDialogCancelled;

class TForm21 : public QDialog {
  Q_OBJECT
public:
  explicit TForm21(QWidget *parent = nullptr);

  void FormShow();
  // The cell sizes and the red frame from the table's size; on resizing also the text
  // field's width and the buttons' places.
  void LayoutControls();
  // The mouse at table position (x, y): the frame follows the cell under it.
  void TableMouseMove(int x, int y);
  // A click at table position (x, y): the cell's character goes into the text at the caret.
  void TableClick(int x, int y);

  TTextCellSize CellSize() const { return cellSize_; }
  TTextCell SelectedCell() const { return cell_; }
  int TopPanelHeight() const;
  // The text tool's font (name and style of the "T " button); the text field shows it at
  // size 15 and the table with a character cell of TextTableFontPoints points.
  void SetTextToolFont(const QFont &font);
  QFont TableFont() const;

  QWidget *Panel1 = nullptr; // top panel with the text field
  QLineEdit *Edit1 = nullptr;
  QWidget *PaintBox1 = nullptr;   // the character table
  QWidget *Shape1 = nullptr;      // the red frame
  QWidget *Panel2 = nullptr;      // bottom panel with the options and buttons
  QCheckBox *CheckBox1 = nullptr; // "Text abgerundet"
  QCheckBox *CheckBox2 = nullptr; // "Schatten"
  QCheckBox *CheckBox3 = nullptr; // "3D Effekt"
  QCheckBox *CheckBox4 = nullptr; // "Transparenz"
  QLineEdit *Edit2 = nullptr;     // transparency
  QLabel *Label1 = nullptr;       // "%"
  QPushButton *Button1 = nullptr; // "Ok"
  QPushButton *Button2 = nullptr; // "Abbrechen"

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;

private:
  void PlaceFrame();
  QFont textFont_;
  TTextCellSize cellSize_;
  TTextCell cell_;
};

// Registers window 21 with the tool-window registry.
void RegisterTextDialog();
// The text tool's question: shows the dialog and waits while it is open. True when the
// text is to be placed: "Ok" was pressed, the text is not empty, and slot (the image
// clicked) is still open with the same window.
bool AskTextToolText(int slot);

} // namespace quenlith
