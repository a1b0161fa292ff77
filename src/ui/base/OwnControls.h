#pragma once
// The program's own small controls: the drop-down button TqnDDButton, the list box
// TListBoxEx that reports the mouse entering and leaving it, and the two list-box routines
// that keep a list sorted and its horizontal scroll width fitting its texts. The rules
// they follow are engine code (core/OwnControls.h).
#include <QColor>
#include <QListWidget>
#include <QValidator>
#include <QWidget>

class QLineEdit;

namespace quenlith {

// A flat button with a caption and a drop-down mark (a small triangle at its right end).
// A caption too wide for the space left of the mark is cut and ends in "..". The button
// sinks while the left button is held on it, but only when the mark is shown.
class TqnDDButton : public QWidget {
  Q_OBJECT
public:
  explicit TqnDDButton(QWidget *parent = nullptr);

  QString Caption() const { return caption_; }
  void SetCaption(const QString &caption);
  QColor FontColour() const { return fontColour_; }
  void SetFontColour(const QColor &colour);
  int FontSize() const { return fontSize_; }
  void SetFontSize(int points);
  bool Pressed() const { return pressed_; }
  bool MarkShown() const { return markShown_; }
  void SetMarkShown(bool shown);
  // The caption as drawn: whole, or cut and ending in "..".
  QString ShownCaption() const;
  QSize sizeHint() const override { return {100, 25}; }

signals:
  void clicked();

protected:
  void paintEvent(QPaintEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  QFont CaptionFont() const;

  QString caption_;
  QColor fontColour_;
  int fontSize_ = 8;
  bool pressed_ = false;
  bool markShown_ = true;
};

// A list box that signals when the mouse enters and leaves it.
class TListBoxEx : public QListWidget {
  Q_OBJECT
public:
  using QListWidget::QListWidget;

signals:
  void mouseEnter();
  void mouseLeave();

protected:
  void enterEvent(QEnterEvent *event) override;
  void leaveEvent(QEvent *event) override;
};

// The widest item text (in the list's font) + 4 becomes the list's horizontal scroll
// width (its "ScrollWidth" property, the width its items span) when it differs.
void FitListBoxScrollWidth(QListWidget *list);
// Inserts text into a list kept in order of length, then of text, from index start on;
// nothing when an item equals it without regard to case. Returns the index, -1 when not
// inserted.
int InsertSortedListItem(QListWidget *list, const QString &text, int start);

// The number fields' rule: a finite number ("," or "." as the point, an exponent) is
// taken; a text on its way to one ("", "-", "1e", or one too large for a double) is let
// through but is no value; any other character is refused, so "nan" and "inf" can be
// neither typed nor pasted.
class TFiniteNumberValidator : public QValidator {
public:
  using QValidator::QValidator;
  State validate(QString &input, int &pos) const override;
};

// Gives a number field the rule above, and marks a text that is no value (the field keeps
// it, the program ignores it): red, with a tool tip saying so.
void AcceptFiniteNumbersOnly(QLineEdit *edit);
// The tool tip of a number field whose text is no value.
QString IgnoredNumberHint();

} // namespace quenlith
