/*
 * Draws the drop-down button, reports the mouse over the list box, inserts into sorted lists and
 * limits number fields to finite numbers. The decisions come from engine routines:
 * DropDownButtonFace for the button's layout, ListScrollWidth and the string overload of
 * InsertSortedListItem for lists, TryStrToFiniteAnySep for numbers. The code here measures fonts,
 * passes the values in and applies the answers to the widgets. An insertion ends with
 * FitListBoxScrollWidth, so the scroll width is checked against the new text.
 */
#include "ui/base/OwnControls.h"

#include "core/NumberText.h"
#include "core/OwnControls.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace quenlith {

namespace {
std::vector<std::string> ItemTexts(const QListWidget *list) {
  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(list->count()));
  for (int i = 0; i < list->count(); ++i)
    texts.push_back(list->item(i)->text().toStdString());
  return texts;
}
} // namespace

// ---- TqnDDButton ----

TqnDDButton::TqnDDButton(QWidget *parent) : QWidget(parent) {
  fontColour_ = palette().color(QPalette::ButtonText);
  resize(100, 25);
}

void TqnDDButton::SetCaption(const QString &caption) {
  caption_ = caption;
  update();
}

void TqnDDButton::SetFontColour(const QColor &colour) {
  fontColour_ = colour;
  update();
}

void TqnDDButton::SetFontSize(int points) {
  fontSize_ = points;
  update();
}

void TqnDDButton::SetMarkShown(bool shown) {
  markShown_ = shown;
  update();
}

QFont TqnDDButton::CaptionFont() const {
  QFont f = font();
  // A size of 0 or less keeps the size of the widget's own font.
  if (fontSize_ > 0)
    f.setPointSize(fontSize_);
  return f;
}

QString TqnDDButton::ShownCaption() const {
  const QFontMetrics fm(CaptionFont());
  // The arguments match those in paintEvent, so the text returned here fits the place computed
  // there; change both together. With face.Characters = 5, "Helligkeit" is shown as "Helli..".
  const TDropDownButtonFace face = DropDownButtonFace(width(), height(), fm.horizontalAdvance(caption_), fm.height(),
                                                      static_cast<int>(caption_.size()), pressed_, markShown_);
  return face.Cut ? caption_.left(face.Characters) + QStringLiteral("..") : caption_;
}

void TqnDDButton::paintEvent(QPaintEvent *) {
  QPainter p(this);
  const QPalette &pal = palette();
  p.fillRect(rect(), pal.color(QPalette::Button));
  const QColor light = pal.color(QPalette::Light), shadow = pal.color(QPalette::Dark);
  const QColor frame = pressed_ ? shadow : light, edge = pressed_ ? light : shadow;
  // An outline from drawRect reaches one pixel beyond the width it is given, so a button 100 wide
  // passes 99 and ends on its last column.
  const int r = width() - 1, b = height() - 1;
  p.setPen(frame);
  p.drawRect(0, 0, r, b);
  p.setPen(edge);
  // The bottom and right sides are drawn over the frame in the opposite shade: light above dark
  // looks raised, and the swap while pressed looks sunken.
  p.drawLine(0, b, r, b);
  p.drawLine(r, 0, r, b);

  const QFont f = CaptionFont();
  const QFontMetrics fm(f);
  const TDropDownButtonFace face = DropDownButtonFace(width(), height(), fm.horizontalAdvance(caption_), fm.height(),
                                                      static_cast<int>(caption_.size()), pressed_, markShown_);
  p.setFont(f);
  p.setPen(fontColour_);
  // drawText takes the baseline, so the ascent is added to the top position.
  p.drawText(QPoint(face.TextX, face.TextY + fm.ascent()), ShownCaption());
  if (face.Mark) {
    const QPolygon triangle({QPoint(face.TriangleX[0], face.TriangleY[0]), QPoint(face.TriangleX[1], face.TriangleY[1]),
                             QPoint(face.TriangleX[2], face.TriangleY[2])});
    p.setPen(pal.color(QPalette::ButtonText));
    p.setBrush(pal.color(QPalette::ButtonText));
    p.drawPolygon(triangle);
  }
}

void TqnDDButton::mousePressEvent(QMouseEvent *event) {
  QWidget::mousePressEvent(event);
  if (event->button() == Qt::LeftButton && markShown_) {
    pressed_ = true;
    update();
  }
}

void TqnDDButton::mouseReleaseEvent(QMouseEvent *event) {
  QWidget::mouseReleaseEvent(event);
  // Releasing outside the button cancels the click; a button without its mark still clicks, though
  // the press did not sink it. The signal goes out before pressed_ is reset, so directly connected
  // slots still see Pressed() as true.
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
  if (pressed_) {
    pressed_ = false;
    update();
  }
}

// ---- TListBoxEx ----

void TListBoxEx::enterEvent(QEnterEvent *event) {
  QListWidget::enterEvent(event);
  emit mouseEnter();
}

void TListBoxEx::leaveEvent(QEvent *event) {
  QListWidget::leaveEvent(event);
  emit mouseLeave();
}

// ---- List-box routines ----

void FitListBoxScrollWidth(QListWidget *list) {
  if (!list)
    return;
  const QFontMetrics fm(list->font());
  const int width = ListScrollWidth(
      ItemTexts(list), [&fm](const std::string &text) { return fm.horizontalAdvance(QString::fromStdString(text)); });
  bool known = false;
  // known is false until the property has been set, so the first call goes on to size the items
  // even when the width is 0.
  if (list->property("ScrollWidth").toInt(&known) == width && known)
    return;
  list->setProperty("ScrollWidth", width);
  // The items span the scroll width, so the list scrolls horizontally over all of it.
  const int rowHeight = list->count() > 0 ? std::max(list->sizeHintForRow(0), fm.height()) : fm.height();
  for (int i = 0; i < list->count(); ++i)
    list->item(i)->setSizeHint(QSize(width, rowHeight));
}

int InsertSortedListItem(QListWidget *list, const QString &text, int start) {
  if (!list)
    return -1;
  std::vector<std::string> texts = ItemTexts(list);
  // The string overload chooses the place on a copy of the texts and only its index is used; a
  // negative index leaves the list untouched.
  const int index = InsertSortedListItem(texts, text.toStdString(), start);
  if (index < 0)
    return -1;
  list->insertItem(index, text);
  FitListBoxScrollWidth(list);
  return index;
}

// ---- Number fields ----

QValidator::State TFiniteNumberValidator::validate(QString &input, int &) const {
  double value = 0;
  if (TryStrToFiniteAnySep(input.toStdString(), value, std::numeric_limits<double>::max()))
    return Acceptable;
  // Only texts that did not parse get here. "1e" passes the character test and stays Intermediate,
  // as does an empty text, so the field can be cleared; "12x" fails at "x".
  for (QChar c : input)
    if (!c.isDigit() && c != QLatin1Char('.') && c != QLatin1Char(',') && c != QLatin1Char('-') &&
        c != QLatin1Char('+') && c != QLatin1Char('e') && c != QLatin1Char('E') && c != QLatin1Char(' '))
      return Invalid;
  return Intermediate;
}

QString IgnoredNumberHint() {
  return QString::fromUtf8("Keine Zahl: dieser Wert wird nicht verwendet");
}

void AcceptFiniteNumbersOnly(QLineEdit *edit) {
  if (!edit)
    return;
  edit->setValidator(new TFiniteNumberValidator(edit));
  // Both are read once, so set the field's tool tip and text colour before this call, and call it
  // once per field: a second call on a marked field would take the red and the hint for its own.
  const QString ownHint = edit->toolTip();
  const QColor ownColour = edit->palette().color(QPalette::Text);
  const auto mark = [edit, ownHint, ownColour] {
    // setText bypasses the validator: what the field holds is judged, not how it came.
    const bool value = edit->hasAcceptableInput();
    QPalette p = edit->palette();
    p.setColor(QPalette::Text, value ? ownColour : QColor(Qt::red));
    edit->setPalette(p);
    edit->setToolTip(value ? ownHint : IgnoredNumberHint());
  };
  QObject::connect(edit, &QLineEdit::textChanged, edit, mark);
  // textChanged reports only later changes, so the text already in the field is judged here.
  mark();
}

} // namespace quenlith
