// TForm21: the text dialog "Text einfügen".
#include "ui/common/TextDialog.h"

#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>

#include <algorithm>

namespace quenlith {

// True at the start and again on each FormShow. Within the dialog just the Ok button clears it, so
// closing by the title bar counts as cancelling.
bool TextDialogCancelled = true;

namespace {
constexpr int BottomPanelHeight = 64;
constexpr int EditLeft = 8;
constexpr int EditTop = 8;
// The hint of the info panel's "T " button: section 3, [4].
constexpr std::uint32_t TextButtonHintId = 3 + (4 << 8);
// The option boxes' texts: section 21, [1] .. [4].
constexpr std::uint32_t OptionTextId(int n) {
  // The section is in the low byte and the entry above it: option 1 gives 21 + 256 = 277, option 4
  // gives 21 + 1024 = 1045.
  return 21u + static_cast<std::uint32_t>(n) * 256u;
}

// The character table. It keeps no state of its own: font and cell size come from the dialog, and
// mouse positions go back to it in table coordinates. The dialog is also its parent and so
// outlives its use here.
class TCharTable : public QWidget {
public:
  explicit TCharTable(TForm21 *dialog) : QWidget(dialog), dialog_(dialog) {
    setObjectName(QStringLiteral("PaintBox1"));
    // Without tracking, Qt sends move events just while a button is held, and the red frame would
    // not follow the pointer.
    setMouseTracking(true);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::white);
    setPalette(p);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setFont(dialog_->TableFont());
    painter.setPen(Qt::black);
    const TTextCellSize size = dialog_->CellSize();
    const QFontMetrics metrics(painter.font());
    for (int row = 0; row < TextTableRows; ++row)
      for (int column = 0; column < TextTableColumns; ++column) {
        const TTextCell cell{column, row};
        const std::string character = TextCellCharacter(TextCellCode(cell));
        if (character.empty())
          continue;
        const TTextPoint at = TextCellOrigin(cell, size);
        // drawText expects the baseline while the cell origin is its top edge, so the ascent is
        // added: top 100 with ascent 12 draws at 112.
        painter.drawText(at.X, at.Y + metrics.ascent(), QString::fromStdString(character));
      }
  }
  void mouseMoveEvent(QMouseEvent *e) override {
    const QPoint p = e->position().toPoint();
    dialog_->TableMouseMove(p.x(), p.y());
  }
  void mousePressEvent(QMouseEvent *e) override {
    if (e->button() != Qt::LeftButton)
      return;
    const QPoint p = e->position().toPoint();
    RunGuarded([this, p] { dialog_->TableClick(p.x(), p.y()); });
  }

private:
  TForm21 *dialog_;
};

// A red rectangle that lets the mouse through to the table beneath it.
class TRedFrame : public QWidget {
public:
  explicit TRedFrame(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("Shape1"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
  }

protected:
  void paintEvent(QPaintEvent *) override {
    QPainter painter(this);
    painter.setPen(QPen(Qt::red, 1));
    // A one-pixel outline covers one pixel more than the rectangle's size. In a widget 20 wide the
    // rectangle is 19 wide and fills pixels 0 to 19; unadjusted, the right and bottom edges would
    // be cut off.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
  }
};

// The style is a bit set: 1 bold, 2 italic, 4 underlined, 8 struck out, so 5 means bold and
// underlined.
QFont FontOfSettings() {
  QFont f(QString::fromStdString(TextFontName));
  f.setBold(TextFontStyle & 1);
  f.setItalic(TextFontStyle & 2);
  f.setUnderline(TextFontStyle & 4);
  f.setStrikeOut(TextFontStyle & 8);
  return f;
}
} // namespace

TForm21::TForm21(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form21"));
  setWindowTitle(QStringLiteral("Text einfügen"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                 Qt::CustomizeWindowHint);
  // The main window stays usable while the dialog is open, which is why AskTextToolText has to
  // check the image again afterwards.
  setModal(false);
  setMinimumSize(400, 300);
  textFont_ = FontOfSettings();

  Panel1 = new QWidget(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Edit1 = new QLineEdit(Panel1);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  PaintBox1 = new TCharTable(this);
  Shape1 = new TRedFrame(this);

  Panel2 = new QWidget(this);
  Panel2->setObjectName(QStringLiteral("Panel2"));
  const auto option = [this](int n, const char *caption, int x, int y) {
    auto *box = new QCheckBox(QString::fromUtf8(caption), Panel2);
    box->setObjectName(QStringLiteral("CheckBox%1").arg(n));
    box->setProperty("Tag", static_cast<qlonglong>(OptionTextId(n)));
    box->move(x, y);
    box->adjustSize();
    return box;
  };
  CheckBox1 = option(1, "Text abgerundet", 8, 6);
  CheckBox2 = option(2, "Schatten", 8, 34);
  CheckBox3 = option(3, "3D Effekt", 140, 6);
  CheckBox4 = option(4, "Transparenz", 140, 34);
  Edit2 = new QLineEdit(Panel2);
  Edit2->setObjectName(QStringLiteral("Edit2"));
  // Placed by the real width of the check box, so option must have called adjustSize first.
  Edit2->setGeometry(CheckBox4->x() + CheckBox4->width() + 6, 32, 40, 22);
  Label1 = new QLabel(QStringLiteral("%"), Panel2);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->move(Edit2->x() + Edit2->width() + 4, 35);
  Button1 = new QPushButton(QStringLiteral("Ok"), Panel2);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setProperty("Tag", 262);
  Button1->setDefault(true);
  Button1->resize(80, 25);
  Button2 = new QPushButton(QStringLiteral("Abbrechen"), Panel2);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setProperty("Tag", 518);
  Button2->resize(80, 25);
  connect(Button1, &QPushButton::clicked, this, [this] {
    // The flag must be set before hide(), because hiding stores the fields and lets the wait in
    // AskTextToolText end.
    TextDialogCancelled = false;
    hide();
  });
  connect(Button2, &QPushButton::clicked, this, [this] {
    // Cancelling also passes through hideEvent, so the entered values are kept for the next show;
    // the flag alone tells the caller to insert nothing.
    TextDialogCancelled = true;
    hide();
  });
  // Comes last because the resize event runs LayoutControls, which uses the controls made above.
  resize(600, 380);
}

int TForm21::TopPanelHeight() const {
  return Edit1->height() + 2 * EditTop;
}

// The entry line takes the font at a fixed 15 points, while textFont_ keeps the given one for the
// table. Edit1 must be resized before the layout, since its height determines the top panel and
// thereby the space left for the table.
void TForm21::SetTextToolFont(const QFont &font) {
  textFont_ = font;
  QFont edit = font;
  edit.setPointSize(15);
  Edit1->setFont(edit);
  Edit1->adjustSize();
  LayoutControls();
  PaintBox1->update();
}

QFont TForm21::TableFont() const {
  // The character cell (ascent plus descent, as the platform's font height counts it) is
  // m points high.
  const int cellPixels = std::max(TextTableFontPoints(cellSize_) * logicalDpiY() / 72, 1);
  QFont f = textFont_;
  f.setPixelSize(cellPixels);
  // Scales the font so that its measured height, not its nominal size, fits the cell. With
  // cellPixels 24 and a measured height of 28 the size becomes 24 * 24 / 28 = 20. The lower limit
  // of 1 is needed because Qt rejects a pixel size of 0.
  const int height = QFontMetrics(f).height();
  if (height > 0)
    f.setPixelSize(std::max(cellPixels * cellPixels / height, 1));
  return f;
}
void TForm21::showEvent(QShowEvent *event) {
  RunGuarded([this] { FormShow(); });
  QDialog::showEvent(event);
}

void TForm21::FormShow() {
  // Reset before SetTextToolFont, whose layout places the red frame by cell_.
  cell_ = {0, 0};
  SetTextToolFont(textFont_);
  Edit1->setText(QString::fromStdString(TextToolText));
  Edit2->setText(QString::number(ClampTextTransparency(TextTransparency)));
  CheckBox1->setChecked(FontOptions & TextOptionRounded);
  CheckBox2->setChecked(FontOptions & TextOptionShadow);
  CheckBox3->setChecked(FontOptions & TextOptionThreeD);
  CheckBox4->setChecked(FontOptions & TextOptionTransparent);
  TextDialogCancelled = true;
  // Translating and centring belong to the first show, so a position chosen by the user is not
  // overridden later.
  if (ConsumeFirstShow(21)) {
    if (LangActive) {
      SetTitleFromLanguage(this, TextButtonHintId);
      TranslateFormByTags(this);
    }
    CentreOnScreen(this);
  }
  Edit1->setFocus();
}

// Runs for Ok, Cancel and the title bar alike, and writes the fields back to the globals from
// which FormShow fills them. AskTextToolText reads TextToolText after this.
void TForm21::hideEvent(QHideEvent *event) {
  int bits = 0;
  bits |= CheckBox1->isChecked() ? TextOptionRounded : 0;
  bits |= CheckBox2->isChecked() ? TextOptionShadow : 0;
  bits |= CheckBox3->isChecked() ? TextOptionThreeD : 0;
  bits |= CheckBox4->isChecked() ? TextOptionTransparent : 0;
  FontOptions = FontOptionsWithBits(FontOptions, bits);
  TextToolText = Edit1->text().toStdString();
  TextTransparency = TextTransparencyFromText(Edit2->text().toStdString());
  QDialog::hideEvent(event);
}

void TForm21::resizeEvent(QResizeEvent *event) {
  QDialog::resizeEvent(event);
  LayoutControls();
}

void TForm21::LayoutControls() {
  const int top = TopPanelHeight();
  Panel1->setGeometry(0, 0, width(), top);
  Edit1->move(EditLeft, EditTop);
  Edit1->resize(std::max(Panel1->width() - 2 * EditLeft, 20), Edit1->height());
  const int tableHeight = std::max(height() - top - BottomPanelHeight, 1);
  PaintBox1->setGeometry(0, top, width(), tableHeight);
  Panel2->setGeometry(0, top + tableHeight, width(), BottomPanelHeight);
  // Centres the pair with a gap of 16: at width 600 the buttons start at 212 and 308.
  Button1->move(Panel2->width() / 2 - Button1->width() - 8, BottomPanelHeight - Button1->height() - 8);
  Button2->move(Button1->x() + Button1->width() + 16, Button1->y());
  // The buttons stay right of the options when the window is narrow.
  const int optionsRight = Label1->x() + Label1->width() + 8;
  if (Button1->x() < optionsRight) {
    Button1->move(optionsRight, 6);
    Button2->move(optionsRight, 34);
  }
  // Needs the table's new size, and has to precede PlaceFrame, which computes the frame from it.
  cellSize_ = TextCellSize(PaintBox1->width(), PaintBox1->height());
  PlaceFrame();
  PaintBox1->update();
}

// The frame is a child of the dialog, not of the table, so the top panel's height is passed as the
// offset. Raising it keeps it above the table.
void TForm21::PlaceFrame() {
  const TTextRect r = TextCellFrame(cell_, cellSize_, TopPanelHeight());
  Shape1->setGeometry(r.Left, r.Top, r.Width, r.Height);
  Shape1->raise();
}

void TForm21::TableMouseMove(int x, int y) {
  const TTextCell cell = TextCellAt(x, y, cellSize_);
  // Moves within the same cell end here, so the frame is not placed again for every pixel.
  if (cell == cell_)
    return;
  cell_ = cell;
  PlaceFrame();
}

void TForm21::TableClick(int x, int y) {
  // Selects the cell first, so that a click without a preceding move takes the character under the
  // pointer. Blank cells insert nothing.
  TableMouseMove(x, y);
  const std::string character = TextCellCharacter(TextCellCode(cell_));
  if (!character.empty())
    Edit1->insert(QString::fromStdString(character));
}

void RegisterTextDialog() {
  // The factory runs when the form is made, so MainForm() is asked for then and not at
  // registration.
  RegisterToolForm(
      21, [] { return static_cast<QWidget *>(new TForm21(MainForm())); }, true);
}

// Shows the dialog, waits until it is hidden, and returns true if there is text to place on the
// image in slot. A dialog that is already visible gives false, so a second call does not start a
// nested wait.
bool AskTextToolText(int slot) {
  if (!EnsureToolForm(21))
    return false;
  QPointer<TForm21> dialog = ToolFormAs<TForm21>(21);
  if (!dialog || dialog->isVisible())
    return false;
  // Remembered before the wait because a slot number can be used again: if the image is closed and
  // another takes its slot, IsUsedSlot is true but the window differs.
  QPointer<QWidget> image = SlotWindow(slot);
  FadeInForm(dialog);
  WaitWhileVisible(dialog);
  if (TextDialogCancelled || TextToolText.empty())
    return false;
  // The clicked image may have been closed while the dialog was open.
  return IsUsedSlot(slot) && !image.isNull() && SlotWindow(slot) == image.data();
}

} // namespace quenlith
