// TForm15: the image statistics window "Info".
#include "ui/frame/StatisticsWindow.h"

#include "core/Language.h"
#include "core/RegionStatistics.h"
#include "core/Slots.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace quenlith {

// Shared by all info windows; x = 0 means that no place is remembered yet. FormShow adds (20, 4)
// before placing a window, and the Ok button stores its place less (20, 4). A window closed at
// (420, 304) leaves (400, 300), so the next one opens at (420, 304) again, while one opened beside
// it is offset.
QPoint InfoWindowPos(0, 0);

namespace {
constexpr int BorderWidth = 4;

// QFontInfo describes the face Qt really found, whereas the font itself would only repeat what was
// asked for.
QFont CourierFont() {
  QFont font(QStringLiteral("Courier"));
  font.setStyleHint(QFont::TypeWriter);
  font.setFixedPitch(true);
  // Where no Courier is installed, the system's fixed-pitch face keeps the columns.
  if (!QFontInfo(font).fixedPitch())
    font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  return font;
}
} // namespace

// Empty until another module assigns it, so the key methods test it before each call.
std::function<void(int key)> &InfoWindowKeyHandler() {
  static std::function<void(int key)> handler;
  return handler;
}

TForm15::TForm15()
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
  setObjectName(QStringLiteral("Form15"));
  // The window deletes itself when closed, so a pointer to it must not be kept beyond that.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(QStringLiteral("Info"));
  setFont(CourierFont());
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  // No scroll bars are needed, because FormShow sizes the memo to its text.
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The memo and the button hold the keyboard focus, so their keys would not reliably reach the
  // window's own keyPressEvent.
  Memo1->installEventFilter(this);
  Button1 = new QPushButton(QStringLiteral("Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] {
    RunGuarded([this] {
      InfoWindowPos = QPoint(x() - 20, y() - 4);
      close();
    });
  });
}

// Fills, sizes and places the window from InfoText, which must be set before. The flag is raised
// first so that showEvent does not lay it out a second time.
void TForm15::FormShow() {
  shownOnce_ = true;
  const std::vector<std::string> lines = InfoMemoLines(InfoText);
  QStringList memo;
  for (const std::string &l : lines)
    memo << QString::fromStdString(l);
  Memo1->setPlainText(memo.join(QLatin1Char('\n')));

  const QFontMetrics fm(font());
  const int longest = static_cast<int>(LongestLineLength(lines));
  // In a fixed-pitch font one X stands for any character. With 40 characters of 8 pixels this
  // gives 41 * 8 + 32 = 360; 10 lines of 16 pixels give a height of 11 * 16 + 6 = 182.
  const int memoWidth = fm.horizontalAdvance(QString(longest + 1, QLatin1Char('X'))) + 32;
  const int memoHeight = (static_cast<int>(lines.size()) + 1) * fm.height() + 6;
  Memo1->setGeometry(BorderWidth, BorderWidth, memoWidth, memoHeight);
  const QSize button = Button1->sizeHint();
  const int clientWidth = std::max(memoWidth, button.width()) + 2 * BorderWidth;
  Button1->setGeometry((clientWidth - button.width()) / 2, BorderWidth + memoHeight + 4, button.width(),
                       button.height());
  setFixedSize(clientWidth, BorderWidth + memoHeight + 4 + button.height() + BorderWidth);

  if (LangActive) {
    setWindowTitle(QStringLiteral("Quenlith"));
    Button1->setText(QString::fromStdString(GetLangText(262, "Ok")));
  }

  const QScreen *screen = QGuiApplication::primaryScreen();
  const QRect work = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  // The remembered place counts only if the window's right edge would still lie within the work
  // area; otherwise the window is centred and the offsets start again from there.
  if (InfoWindowPos.x() != 0 && work.x() + work.width() >= InfoWindowPos.x() + width()) {
    InfoWindowPos += QPoint(20, 4);
    move(InfoWindowPos);
  } else {
    // The first window stands in the middle of the work area.
    move(work.x() + (work.width() - width()) / 2, work.y() + (work.height() - height()) / 2);
    InfoWindowPos = pos();
  }
}

void TForm15::showEvent(QShowEvent *event) {
  // Covers a window shown directly, without a prior call of FormShow.
  if (!shownOnce_)
    RunGuarded([this] { FormShow(); });
  QWidget::showEvent(event);
}

bool TForm15::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress && (watched == Memo1 || watched == Button1)) {
    const int key = static_cast<QKeyEvent *>(event)->key();
    if (InfoWindowKeyHandler())
      RunGuarded([key] { InfoWindowKeyHandler()(key); });
    // The memo and the button keep their own keys (copying, the button's space and enter);
    // a key they pass on to the window is not handed over twice.
    passedKey_ = event;
    return false;
  }
  return QWidget::eventFilter(watched, event);
}

void TForm15::keyPressEvent(QKeyEvent *event) {
  const int key = event->key();
  // Qt passes a key that a child ignored to its parent as the same event object, so an equal
  // address means the handler has already had this key. The pointer is only compared, not read.
  const bool passed = passedKey_ == event;
  passedKey_ = nullptr;
  if (!passed && InfoWindowKeyHandler())
    RunGuarded([key] { InfoWindowKeyHandler()(key); });
  QWidget::keyPressEvent(event);
}

// Returns nullptr for a slot outside 1 to SlotLimit. The text is set before FormShow, which
// measures it, and FormShow runs before the fade-in, so the window has its final size and place
// when it appears.
TForm15 *ShowRegionStatistics(int slot) {
  if (slot < 1 || slot > SlotLimit)
    return nullptr;
  auto *form = new TForm15;
  form->InfoText = RegionStatisticsText(slot);
  form->FormShow();
  FadeInForm(form);
  return form;
}

} // namespace quenlith
