// TForm3: the "Fits-Header" window.
#include "ui/shell/FitsHeaderWindow.h"

#include "core/AsciiText.h"
#include "core/FitsHeader.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/MainForm.h"

#include <QFontDatabase>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace quenlith {

namespace {
constexpr int HeaderFormNumber = 3;
}

TForm3::TForm3(QWidget *parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
  setObjectName(QStringLiteral("Form3"));
  setWindowTitle(QStringLiteral("Fits-Header"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  edit_ = new QPlainTextEdit(this);
  edit_->setObjectName(QStringLiteral("RichEdit1"));
  edit_->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  edit_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  layout->addWidget(edit_);
  timer_ = new QTimer(this);
  timer_->setObjectName(QStringLiteral("Timer1"));
  timer_->setInterval(100);
  connect(timer_, &QTimer::timeout, this, [this] { RunGuarded([this] { Timer1Timer(); }); });
  connect(edit_, &QPlainTextEdit::textChanged, this, [this] { RunGuarded([this] { Memo1Change(); }); });
  // Until the first tick has filled the editor, text changes must not reach the cards.
  HeaderEditEnabled = false;
  // The window comes back when it was open at the last close (its menu item is checked).
  if (FitsHeaderItemChecked)
    QTimer::singleShot(0, this, [this] {
      // This runs from the event loop after the constructor has returned. The item may have been
      // unchecked or the window shown by then, so both are tested again.
      if (FitsHeaderItemChecked && !isVisible())
        FadeInForm(this);
    });
  // Columns of 80 characters and a usable height before the first card arrives.
  const QFontMetrics fm(edit_->font());
  // Room for 80 characters of the fixed font, the scroll bar and 12 pixels. With an 8 pixel wide M
  // and a 17 pixel bar that is 640 + 17 + 12 = 669.
  resize(fm.horizontalAdvance(QLatin1Char('M')) * 80 + edit_->verticalScrollBar()->sizeHint().width() + 12, 300);
}

// These flags are globals that outlive the window, so they must not go on reporting it as open.
TForm3::~TForm3() {
  HeaderWindowVisible = false;
  HeaderEditEnabled = false;
}

void TForm3::PlaceBesideMainWindow() {
  const TMainForm *main = MainForm();
  if (!main)
    return;
  const QRect m = main->frameGeometry();
  // The info panel on the main window's right edge stays uncovered.
  const int panel = InfoPanelItemChecked ? 70 : 0;
  // Example: a main window at left 100 and 1000 wide, this one 600 wide, panel shown: 100 + 1000 -
  // 600 - 6 - 70 = 424. The right edge then lies at 1024, 76 pixels inside the main window's.
  move(m.left() + m.width() - frameGeometry().width() - 6 - panel, m.top() + 74);
}

void TForm3::showEvent(QShowEvent *event) {
  if (ConsumeFirstShow(HeaderFormNumber)) {
    if (LangActive) {
      QString caption = DisplayText(LookupLangText(590849));
      // The text is a menu caption, and its mnemonic mark would show up literally in a title bar.
      caption.remove(QLatin1Char('&'));
      if (!caption.isEmpty())
        setWindowTitle(caption);
    }
    PlaceBesideMainWindow();
  }
  HeaderWindowVisible = true;
  // Slot 0 stands for no image loaded yet, so the first tick with an active image sees a
  // difference and reloads. Editing stays off until then, because the text may still belong to an
  // earlier image.
  HeaderWindowSlot = 0;
  HeaderEditEnabled = false;
  timer_->start();
  QWidget::showEvent(event);
}

void TForm3::hideEvent(QHideEvent *event) {
  timer_->stop();
  HeaderWindowVisible = false;
  // Minimising or closing the main window hides the window without unchecking its item.
  if (!MainWindowInactive && !event->spontaneous())
    FitsHeaderItemChecked = false;
  QWidget::hideEvent(event);
}

void TForm3::Timer1Timer() {
  const int slot = ActiveSlot();
  const bool busy = OperationRunning;
  if (slot == HeaderWindowSlot && (busy == HeaderWindowBusySeen || busy))
    return;
  HeaderWindowBusySeen = busy;
  HeaderWindowSlot = slot;
  // setPlainText below emits textChanged at once, which calls Memo1Change. With the flag off that
  // call returns, and loading does not write the cards back over themselves.
  HeaderEditEnabled = false;
  QStringList lines;
  if (slot > 0 && IsUsedSlot(slot)) {
    const TFitsCardList &cards = SlotHeader[static_cast<size_t>(slot)];
    // The bound is inclusive and capped at the last card. With the end card at index 20 of 36,
    // cards 0 to 20 are shown; an empty list gives -1 and no lines.
    const int end = std::min<int>(FindEndCard(slot), static_cast<int>(cards.size()) - 1);
    for (int i = 0; i <= end; ++i)
      lines << QString::fromLatin1(cards[static_cast<size_t>(i)].data(),
                                   static_cast<qsizetype>(cards[static_cast<size_t>(i)].size()));
  }
  // Without a used active slot the list is empty, and this clears the text of the previous image.
  edit_->setPlainText(lines.join(QLatin1Char('\n')));
  HeaderEditEnabled = true;
}

void TForm3::Memo1Change() {
  const int slot = HeaderWindowSlot;
  // The slot is the one the text was loaded from, not the one active now, so an edit made before
  // the next tick still goes to its own image. The range test must come before the array access.
  if (!HeaderEditEnabled || slot <= 0 || !IsSlotNumber(slot) || !SlotHasWindow[static_cast<size_t>(slot)])
    return;
  const QStringList lines = edit_->toPlainText().split(QLatin1Char('\n'));
  TFitsCardList &cards = SlotHeader[static_cast<size_t>(slot)];
  // The list grows for added lines but does not shrink. With 36 cards and 21 lines, cards 21 to 35
  // keep their content.
  if (cards.size() < static_cast<size_t>(lines.size()))
    cards.resize(static_cast<size_t>(lines.size()));
  for (qsizetype i = 0; i < lines.size(); ++i)
    // Cards are 8-bit ASCII of at most 80 columns whatever was typed or pasted.
    cards[static_cast<size_t>(i)] = MakeAsciiShortString(lines[i].toStdString(), static_cast<int>(FitsCardLength));
}

} // namespace quenlith
