// TForm4: the image-choice window.
#include "ui/common/ImageChoiceDialog.h"

#include "core/Language.h"
#include "core/SecondImageChoice.h"
#include "core/Slots.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace quenlith {

namespace {
constexpr int WindowWidth = 320;
constexpr int ItemHeight = 16;
constexpr int ButtonWidth = 90;
constexpr int ButtonHeight = 25;
constexpr int LabelMargin = 6;
// Room the list keeps beside its entries (frame, scroll bar).
constexpr int ListRoom = 26;
// The window widens for long file names up to this part of the screen's width.
constexpr double MaxScreenShare = 0.6;

TForm4 *ChoiceWindow() {
  return ToolFormAs<TForm4>(4);
}
} // namespace

TForm4::TForm4(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form4"));
  setProperty("Tag", 4);
  // A title without border buttons: the choice ends through its two buttons.
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setModal(false);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName(QStringLiteral("ListBox1"));
  ListBox1->setUniformItemSizes(true);
  ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListBox1->setTextElideMode(Qt::ElideNone);
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button2 = new QPushButton(QStringLiteral("&Abbrechen"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  connect(ListBox1, &QListWidget::itemSelectionChanged, this,
          [this] { Button1->setEnabled(!ListBox1->selectedItems().isEmpty()); });
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this] { hide(); });
  connect(Button1, &QPushButton::clicked, this, [this] { hide(); });
  connect(Button2, &QPushButton::clicked, this, [this] {
    ListBox1->clearSelection();
    hide();
  });
  setFixedWidth(WindowWidth);
}

QString ShortenedFileName(const QString &fileName, int width, const QFontMetrics &metrics) {
  if (metrics.horizontalAdvance(fileName) <= width)
    return fileName;
  const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
  const QString name = slash < 0 ? fileName : fileName.mid(slash + 1);
  const QString folder = slash < 0 ? QString() : fileName.left(slash + 1);
  const int nameWidth = metrics.horizontalAdvance(name);
  const QString ellipsis(QChar(0x2026));
  // The folder keeps its start and its end (the last folder names the series).
  if (!folder.isEmpty() && nameWidth + metrics.horizontalAdvance(ellipsis + QLatin1Char('/')) <= width) {
    // A shortened folder always shows its mark (the elision of a folder with too little room
    // can come back empty, and the bare name would look like a file without a folder).
    const QString shortFolder = metrics.elidedText(folder, Qt::ElideMiddle, width - nameWidth);
    if (shortFolder != ellipsis && shortFolder.contains(ellipsis) && shortFolder.endsWith(QLatin1Char('/')) &&
        metrics.horizontalAdvance(shortFolder + name) <= width)
      return shortFolder + name;
    return ellipsis + QLatin1Char('/') + name;
  }
  return metrics.elidedText(name, Qt::ElideMiddle, width);
}

void TForm4::Prepare(const QString &caption, const std::vector<int> &entries) {
  setWindowTitle(caption);
  Label1->setText(caption);
  ListBox1->clear();
  listedWindows_.clear();
  // Wide enough for the longest file name (without its folder), within part of the screen.
  int widest = 0;
  for (int slot : entries) {
    const QString name = QString::fromStdString(SlotFileName[static_cast<size_t>(slot)]);
    widest = std::max(widest, fontMetrics().horizontalAdvance(name.mid(name.lastIndexOf(QLatin1Char('/')) + 1)));
  }
  int windowWidth =
      std::max(WindowWidth, widest + fontMetrics().horizontalAdvance(QStringLiteral("\u2026/")) + ListRoom);
  if (const QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen())
    windowWidth = std::min(
        windowWidth, std::max(WindowWidth, static_cast<int>(screen->availableGeometry().width() * MaxScreenShare)));
  // The window manager shows the question in the title bar too, whole.
  windowWidth = WidthForTitle(this, windowWidth);
  setFixedWidth(windowWidth);
  const int listWidth = windowWidth;
  for (int slot : entries) {
    const QString name = QString::fromStdString(SlotFileName[static_cast<size_t>(slot)]);
    auto *item = new QListWidgetItem(ShortenedFileName(name, listWidth - ListRoom, fontMetrics()));
    item->setData(Qt::UserRole, slot);
    listedWindows_[slot] = SlotWindow(slot);
    item->setToolTip(name);
    item->setSizeHint(QSize(listWidth - ListRoom, ItemHeight));
    ListBox1->addItem(item);
  }
  if (entries.size() == 1)
    ListBox1->setCurrentRow(0);
  else
    ListBox1->clearSelection();
  Button1->setEnabled(entries.size() == 1);
  const TImageChoiceLayout l = ImageChoiceLayout(static_cast<int>(entries.size()), ItemHeight);
  // The question above the list, wrapped to the window's width; the list and the buttons
  // keep their layout below it.
  const int labelWidth = listWidth - 2 * LabelMargin;
  const int labelHeight = Label1->heightForWidth(labelWidth);
  Label1->setGeometry(LabelMargin, LabelMargin, labelWidth, labelHeight);
  const int top = labelHeight + 2 * LabelMargin;
  ListBox1->setGeometry(0, top, listWidth, l.ListHeight);
  const int gap = (listWidth - 2 * ButtonWidth) / 3;
  Button1->setGeometry(gap, top + l.ButtonTop, ButtonWidth, ButtonHeight);
  Button2->setGeometry(2 * gap + ButtonWidth, top + l.ButtonTop, ButtonWidth, ButtonHeight);
  setFixedHeight(top + l.ClientHeight);
  CentreOnScreen(this);
}

int TForm4::SelectedSlot() const {
  const QList<QListWidgetItem *> selected = ListBox1->selectedItems();
  if (selected.isEmpty())
    return -1;
  const int slot = selected.first()->data(Qt::UserRole).toInt();
  const auto it = listedWindows_.find(slot);
  if (it == listedWindows_.end() || it->second.isNull() || SlotWindow(slot) != it->second.data())
    return -1;
  return slot;
}

void TForm4::showEvent(QShowEvent *event) {
  if (ConsumeFirstShow(4)) {
    SetCaptionFromLanguage(Button1, 262);
    SetCaptionFromLanguage(Button2, 518);
  }
  QDialog::showEvent(event);
}

void TForm4::keyPressEvent(QKeyEvent *event) {
  // Esc is "&Abbrechen", Enter "&Ok" when an entry is chosen; the window is only hidden.
  if (event->key() == Qt::Key_Escape) {
    Button2->click();
    return;
  }
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && Button1->isEnabled()) {
    Button1->click();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool ImageChoiceOpen() {
  const TForm4 *w = ChoiceWindow();
  return w && w->isVisible();
}

int ChooseSecondImage(int slot, int other, const std::string &caption, bool colourOnly) {
  const TSecondImagePlan plan = PlanSecondImageChoice(slot, other, colourOnly);
  if (plan.Direct >= 0)
    return plan.Direct;
  QPointer<TForm4> window = ChoiceWindow();
  // A second command must not take over a list another command is still waiting on.
  if (!plan.Ask || !window || window->isVisible())
    return -1;
  BorderButtonsGuard busy(slot);
  window->Prepare(QString::fromStdString(caption), plan.Entries);
  window->show();
  window->raise();
  WaitWhileVisible(window);
  const int chosen = window ? window->SelectedSlot() : -1;
  busy.Release();
  // Images may have been closed during the wait.
  return chosen >= 0 ? CheckedSecondImage(chosen, colourOnly) : -1;
}

} // namespace quenlith
