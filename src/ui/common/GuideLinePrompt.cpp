// TForm20: the guide-line prompt.
#include "ui/common/GuideLinePrompt.h"

#include "core/GuideLines.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/MainForm.h"

#include <QCloseEvent>
#include <QLabel>
#include <QPushButton>

namespace quenlith {

namespace {
// The label starts at 12 and is 265 wide, which leaves the same 12 pixels at its right: 12 + 265 +
// 12 = 289.
constexpr int PromptWidth = 289;
} // namespace

TForm20::TForm20(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form20"));
  setWindowFlags(Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  // Closing this prompt must not count as closing the last window, which would end the
  // application.
  setAttribute(Qt::WA_QuitOnClose, false);
  Label1 = new QLabel(this);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setGeometry(12, 10, 265, 48);
  Button1 = new QPushButton(QStringLiteral("Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry(40, 66, 90, 25);
  Button2 = new QPushButton(QStringLiteral("Abbrechen"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(160, 66, 90, 25);
  setFixedSize(PromptWidth, 101);
  // Both flags are set before close(), because closeEvent runs inside that call and hands
  // confirmed_ to EndGuideLinePrompt.
  connect(Button1, &QPushButton::clicked, this, [this] {
    confirmed_ = true;
    GuideLinesConfirmed = true;
    close();
  });
  // Leaves confirmed_ false, so this button and the title bar's close button end the prompt the
  // same way, as not confirmed.
  connect(Button2, &QPushButton::clicked, this, [this] { close(); });
}

// The texts and the width are set before the base class handles the event. FormShow runs through
// RunGuarded, as the help window's handlers do.
void TForm20::showEvent(QShowEvent *event) {
  RunGuarded([this] { FormShow(); });
  QWidget::showEvent(event);
}

void TForm20::FormShow() {
  if (ConsumeFirstShow(20)) {
    SetCaptionFromLanguage(Button1, 262);
    SetCaptionFromLanguage(Button2, 518);
    GuideLineShown[1] = false;
    GuideLineShown[2] = false;
    CentreOnScreen(this);
  }
  // Clears an earlier "Ok", so that a later cancel is not reported as confirmed.
  confirmed_ = false;
  BeginGuideLinePrompt();
  // Stays disabled until EnableGuideLinePromptOk is called, so the prompt cannot be confirmed
  // right after it opens.
  Button1->setEnabled(false);
  const TGuideLinePromptTexts texts = GuideLinePromptTexts(GuideLineKind);
  Label1->setText(QString::fromStdString(texts.Label));
  // The title is set before the width, because WidthForTitle gets the window and PromptWidth but
  // not the text.
  setWindowTitle(CaptionWithoutAmpersand(QString::fromStdString(texts.MenuCaption)));
  // The command's name stands whole in the title bar.
  setFixedWidth(WidthForTitle(this, PromptWidth));
}

void TForm20::closeEvent(QCloseEvent *event) {
  // Every way of closing passes through here, so the BeginGuideLinePrompt call in FormShow gets
  // its matching end with the outcome.
  EndGuideLinePrompt(confirmed_);
  QWidget::closeEvent(event);
}

void RegisterGuideLinePrompt() {
  RegisterToolForm(
      20, [] { return static_cast<QWidget *>(new TForm20(MainForm())); }, false);
}

void EnableGuideLinePromptOk(bool enabled) {
  // Does nothing when window 20 does not exist, so the mouse tool need not check for it first.
  if (auto *prompt = ToolFormAs<TForm20>(20))
    prompt->Button1->setEnabled(enabled);
}

} // namespace quenlith
