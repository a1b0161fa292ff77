// TForm31: the program's Yes/No/Cancel question box.
#include "ui/base/QuestionBox.h"

#include "core/Language.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/ScreenFit.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>

namespace quenlith {

namespace {
constexpr int LabelWidth = 337;
constexpr int LabelHeight = 83;
constexpr int Margin = 16;
constexpr int ButtonWidth = 75;
constexpr int ButtonHeight = 25;
constexpr int BoxWidth = LabelWidth + 2 * Margin; // above the minimum width of 307
constexpr int ButtonTop = 12 + LabelHeight + 12;
constexpr int BoxHeight = ButtonTop + ButtonHeight + 12;
} // namespace

TForm31::TForm31() : QDialog(nullptr) {
  // Never the main window as owner: the box stays reachable while the main window is
  // disabled or minimised. A tool window that asks becomes its owner (RunYesNoCancelBox).
  setObjectName(QStringLiteral("Form31"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  setMinimumWidth(307);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(13);
  Label1->setFont(font);
  Label1->setGeometry(Margin, 12, LabelWidth, LabelHeight);
  Button1 = new QPushButton(this);
  Button2 = new QPushButton(this);
  Button3 = new QPushButton(this);
  QPushButton *buttons[] = {Button1, Button2, Button3};
  const int left = (BoxWidth - 3 * ButtonWidth - 2 * 10) / 2;
  for (int i = 0; i < 3; ++i) {
    buttons[i]->setObjectName(QStringLiteral("Button%1").arg(i + 1));
    buttons[i]->setGeometry(left + i * (ButtonWidth + 10), ButtonTop, ButtonWidth, ButtonHeight);
  }
  Button1->setDefault(true);
  connect(Button1, &QPushButton::clicked, this, [this] { done(ModalResultYes); });
  connect(Button2, &QPushButton::clicked, this, [this] { done(ModalResultNo); });
  connect(Button3, &QPushButton::clicked, this, [this] { done(ModalResultCancel); });
  setFixedSize(BoxWidth, BoxHeight);
}

void TForm31::reject() {
  done(ModalResultCancel);
}

void TForm31::Prepare(const QString &caption, const QString &text) {
  setWindowTitle(caption);
  const QString shown = QString(text).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  Label1->setText(shown);
  // As wide as the whole caption in the window manager's title bar and the text's longest
  // word, and as tall as the wrapped text (a name and three lines of answers took more than
  // the label's 83 pixels); never wider than the screen's free area.
  QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
  constexpr int PreferredLabelWidth = 480;
  const int labelWidth = WrappedTextWidth(shown, Label1->font(), LabelWidth, PreferredLabelWidth,
                                          std::max(LabelWidth, screenWidth - 2 * Margin - 32));
  const int width = TitleWidthWithin(this, labelWidth + 2 * Margin);
  const int labelHeight = std::max(
      {LabelHeight, WrappedTextHeight(shown, Label1->font(), labelWidth), Label1->heightForWidth(labelWidth)});
  Label1->setGeometry(Margin, 12, labelWidth, labelHeight);
  const int buttonTop = 12 + labelHeight + 12;
  const int left = (width - 3 * ButtonWidth - 2 * 10) / 2;
  QPushButton *buttons[] = {Button1, Button2, Button3};
  for (int i = 0; i < 3; ++i)
    buttons[i]->move(left + i * (ButtonWidth + 10), buttonTop);
  setFixedSize(width, buttonTop + ButtonHeight + 12);
  Button1->setText(DisplayText(LeadingWord(GetLangText(83488, "Ja"))));
  Button2->setText(DisplayText(LeadingWord(GetLangText(149024, "Nein"))));
  Button3->setText(DisplayText(LeadingWord(GetLangText(214560, "Abbrechen"))));
  if (screen)
    move(screen->availableGeometry().center() - rect().center());
}

QWidget *BoxOwnerWindow() {
  QWidget *owner = QApplication::activeModalWidget();
  if (!owner)
    owner = QApplication::activeWindow();
  if (!owner)
    return nullptr;
  owner = owner->window();
  if (!owner->isVisible() || qobject_cast<QMainWindow *>(owner))
    return nullptr;
  const Qt::WindowType type = owner->windowType();
  if (type == Qt::Popup || type == Qt::ToolTip || type == Qt::SplashScreen)
    return nullptr;
  return owner;
}

void StandAboveOwner(QDialog &box, QWidget *owner) {
  Qt::WindowFlags flags = box.windowFlags() & ~Qt::WindowType_Mask;
  flags |= Qt::Dialog | Qt::WindowStaysOnTopHint;
  if (owner && owner != &box)
    box.setParent(owner, flags);
  else
    box.setWindowFlags(flags);
}

DialogAnswer AnswerOfModalResult(int result) {
  switch (result) {
  case ModalResultYes:
    return DialogAnswer::Yes;
  case ModalResultNo:
    return DialogAnswer::No;
  default:
    return DialogAnswer::Cancel;
  }
}

DialogAnswer RunYesNoCancelBox(const std::string &caption, const std::string &text) {
  // On the heap: an owner freed while the box runs takes the box with it (the answer is then
  // Cancel).
  QPointer<TForm31> box = new TForm31;
  StandAboveOwner(*box, BoxOwnerWindow());
  box->Prepare(QString::fromStdString(caption), QString::fromStdString(text));
  const int result = box->exec();
  delete box.data();
  return AnswerOfModalResult(result);
}

} // namespace quenlith
