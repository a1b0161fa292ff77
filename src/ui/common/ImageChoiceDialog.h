#pragma once
// TForm4: the image-choice window behind ChooseSecondImage, a stay-on-top window without
// border buttons: the question in full above a list of the open images (each entry keeping
// its slot number) and the buttons "&Ok" and "&Abbrechen". The window title holds the
// question too, but a window manager cuts a long title, so the question also stands in the
// window. A name too long for the list loses part of its folder, never of the file name:
// the window widens for long file names (up to part of the screen).
#include <QDialog>
#include <QFontMetrics>
#include <QPointer>

#include <map>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace quenlith {

class TForm4 : public QDialog {
  Q_OBJECT
public:
  explicit TForm4(QWidget *parent = nullptr);

  // Fills the list with the entries' names, selects a single entry, sizes the window.
  void Prepare(const QString &caption, const std::vector<int> &entries);
  // The slot of the selected entry; -1 when none is selected, or when the entry's image
  // window has been closed since the list was filled (a new image in the same slot has
  // a window of its own).
  int SelectedSlot() const;

  QLabel *Label1 = nullptr; // the question
  QListWidget *ListBox1 = nullptr;
  QPushButton *Button1 = nullptr; // "&Ok"
  QPushButton *Button2 = nullptr; // "&Abbrechen"

protected:
  void showEvent(QShowEvent *event) override;
  void keyPressEvent(QKeyEvent *event) override;

private:
  // The image window of each listed slot when the list was filled.
  std::map<int, QPointer<QWidget>> listedWindows_;
};

// The entry text of a file name for a list width in pixels (advance: the text's width):
// the whole name when it fits; otherwise the folder shortened in its middle before the
// file name; only a file name that does not fit alone is shortened itself, in its middle.
QString ShortenedFileName(const QString &fileName, int width, const QFontMetrics &metrics);

// Asks for a second image for a command working on slot (other: a slot already taken,
// equal to slot when none). With two open images the other one is the answer without
// asking; otherwise the window lists the candidates and the command waits while it is
// open. Returns the chosen slot, or -1 (cancelled, nothing to choose, or the chosen image
// was closed meanwhile). While one choice is open a second one answers -1 at once.
int ChooseSecondImage(int slot, int other, const std::string &caption, bool colourOnly);

// The image-choice window is open.
bool ImageChoiceOpen();

} // namespace quenlith
