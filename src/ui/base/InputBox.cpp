// TForm30: the program's input box.
#include "ui/base/InputBox.h"

#include "core/Language.h"
#include "core/ShellHooks.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/QuestionBox.h"
#include "ui/base/ScreenFit.h"

#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>

#include <algorithm>
#include <cstdlib>

namespace quenlith {

namespace {
constexpr int BoxWidth = 360;
constexpr int Margin = 12;
constexpr int ButtonWidth = 75;
constexpr int ButtonHeight = 25;

void CentreOnScreen(QWidget *w) {
  QScreen *screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
  if (screen)
    w->move(screen->availableGeometry().center() - w->rect().center());
}
} // namespace

TForm30::TForm30() : QDialog(nullptr) {
  // Never the main window as owner: the box stays reachable while the main window is
  // disabled or minimised. A tool window that asks becomes its owner (RunInputQueryBox).
  setObjectName(QStringLiteral("Form30"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName(QStringLiteral("Edit1"));
  Button1 = new QPushButton(this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setDefault(true);
  Button2 = new QPushButton(this);
  Button2->setObjectName(QStringLiteral("Button2"));
  connect(Button1, &QPushButton::clicked, this, &QDialog::accept);
  connect(Button2, &QPushButton::clicked, this, &QDialog::reject);
  connect(Edit1, &QLineEdit::returnPressed, this, &QDialog::accept);
}

void TForm30::Prepare(const QString &caption, const QString &prompt, const QString &text) {
  setWindowTitle(caption);
  const QString shown = QString(prompt).replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  // Wide enough for the whole caption in the window manager's title bar and the prompt's
  // longest word, never wider than the screen's free area.
  QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  const int screenWidth = screen ? screen->availableGeometry().width() : 1024;
  const int labelWidth = WrappedTextWidth(shown, Label1->font(), BoxWidth - 2 * Margin, 480,
                                          std::max(BoxWidth - 2 * Margin, screenWidth - 2 * Margin - 32));
  const int width = TitleWidthWithin(this, labelWidth + 2 * Margin);
  // One font line (plus 3 pixels) more for every line feed of the prompt; more where the
  // font's lines are taller or a line wraps, so that the prompt shows whole.
  const int lineFeeds = static_cast<int>(shown.count(QChar('\n')));
  const int fontHeight = std::abs(QFontInfo(Label1->font()).pixelSize());
  const int editHeight = Edit1->sizeHint().height();
  int height = lineFeeds * (fontHeight + 3) + logicalDpiY() * 103 / 96;
  const int textHeight = std::max(WrappedTextHeight(shown, Label1->font(), width - 2 * Margin), fontHeight);
  // Below the label: 2 pixels, the edit, 15 pixels, the buttons and 13 pixels.
  height = std::max(height, 8 + textHeight + 2 + editHeight + 15 + ButtonHeight + 13);
  const int buttonTop = height - ButtonHeight - 13;
  const int editTop = buttonTop - editHeight - 15;
  Button1->setGeometry(width / 2 - ButtonWidth - 5, buttonTop, ButtonWidth, ButtonHeight);
  Button2->setGeometry(width / 2 + 5, buttonTop, ButtonWidth, ButtonHeight);
  Edit1->setGeometry(Margin, editTop, width - 2 * Margin, editHeight);
  Label1->setGeometry(Margin, 8, width - 2 * Margin, std::max(editTop - 8 - 2, fontHeight));
  Button1->setText(DisplayText(GetLangText(262, "Ok")));
  Button2->setText(DisplayText(GetLangText(518, "Abbrechen")));
  Label1->setText(shown);
  Edit1->setText(text);
  Edit1->selectAll();
  Edit1->setFocus();
  setFixedSize(width, height);
  CentreOnScreen(this);
}

bool RunInputQueryBox(const std::string &caption, const std::string &prompt, std::string &text) {
  // On the heap: an owner freed while the box runs takes the box with it (as cancelled).
  QPointer<TForm30> box = new TForm30;
  StandAboveOwner(*box, BoxOwnerWindow());
  box->Prepare(QString::fromStdString(caption), QString::fromStdString(prompt), QString::fromStdString(text));
  const bool accepted = box->exec() == QDialog::Accepted && box;
  if (accepted)
    text = box->Edit1->text().toStdString();
  delete box.data();
  return accepted;
}

bool InputQueryDialog(const std::string &caption, const std::string &prompt, std::string &text) {
  return InputBoxAnswer(caption, prompt, text);
}

std::string InputBoxDialog(const std::string &caption, const std::string &prompt, const std::string &defaultText) {
  std::string text = defaultText;
  return InputBoxAnswer(caption, prompt, text) ? text : defaultText;
}

} // namespace quenlith
