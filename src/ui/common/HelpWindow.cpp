// TForm14: the help window "Hilfe".
#include "ui/common/HelpWindow.h"

#include "core/HelpTexts.h"
#include "core/Language.h"
#include "core/ProgramInfo.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/QuestionBox.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>

namespace quenlith {

// Shared between ShowHelpTopic, which writes it, and FormShow, which reads it and stores the
// corrected value back.
int HelpTopic = 1;

namespace {
constexpr int ClientWidth = 480;
constexpr int ClientHeight = 380;

// Works by replacing the memo's whole text, which also puts the text cursor back at the start.
void AppendParagraphs(QPlainTextEdit *memo, int topic) {
  // Each paragraph adds its lines below what the memo holds.
  const QString lines = DisplayText(HelpMemoText(topic));
  // An empty memo gets the lines without a leading line break; a memo holding "a" that receives
  // "b" becomes "a", a line break and "b".
  memo->setPlainText(memo->document()->isEmpty() ? lines : memo->toPlainText() + QLatin1Char('\n') + lines);
}

// The caption of a topic's help menu item as the menu shows it (translated or not).
QString TopicCaption(int topic) {
  // The built-in caption is the fallback for when the main window or the menu item is not found.
  // Its length is passed along, so no terminating zero is needed.
  QString caption =
      QString::fromUtf8(HelpTopicMenuCaption(topic).data(), static_cast<qsizetype>(HelpTopicMenuCaption(topic).size()));
  if (TMainForm *main = MainForm())
    if (QAction *item = main->findChild<QAction *>(HelpTopicItemName(topic)))
      caption = item->text();
  // A window title shows "&" literally, so the menu's short-cut mark has to go.
  return CaptionWithoutAmpersand(caption);
}

// Returns false on cancel and leaves text untouched. A hook that is set replaces the dialog
// completely, including its result.
bool AskPassword(QWidget *parent, QString &text) {
  if (const TForm14::PasswordPrompt &prompt = TForm14::PasswordPromptHook())
    return prompt(text);
  QInputDialog box(parent);
  StandAboveOwner(box, parent);
  box.setWindowTitle(QStringLiteral("Menüfreischaltung"));
  box.setLabelText(QString());
  box.setTextEchoMode(QLineEdit::Password);
  box.setTextValue(QString());
  box.setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText);
  if (box.exec() != QDialog::Accepted)
    return false;
  text = box.textValue();
  return true;
}
} // namespace

// Returns a reference to one static function shared by all callers, so assigning to the result
// installs a prompt. While it is empty it tests as false and AskPassword opens its dialog.
TForm14::PasswordPrompt &TForm14::PasswordPromptHook() {
  static PasswordPrompt prompt;
  return prompt;
}

TForm14::TForm14(QWidget *parent) : QDialog(parent) {
  setObjectName(QStringLiteral("Form14"));
  setProperty("Tag", 14);
  setWindowTitle(QStringLiteral("Hilfe"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                 Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint);
  // Not modal, so the user can work in the main window while reading.
  setModal(false);
  setFixedSize(ClientWidth, ClientHeight);
  Memo1 = new QPlainTextEdit(this);
  Memo1->setObjectName(QStringLiteral("Memo1"));
  Memo1->setReadOnly(true);
  Memo1->setStyleSheet(QStringLiteral("QPlainTextEdit { background: white; color: black; }"));
  Memo1->setGeometry(8, 8, ClientWidth - 16, ClientHeight - 54);
  Button1 = new QPushButton(QStringLiteral("&Ok"), this);
  Button1->setObjectName(QStringLiteral("Button1"));
  Button1->setGeometry((ClientWidth - 90) / 2, ClientHeight - 38, 90, 27);
  Button1->setDefault(true);
  Button2 = new QPushButton(QStringLiteral("weiter>"), this);
  Button2->setObjectName(QStringLiteral("Button2"));
  Button2->setGeometry(ClientWidth - 8 - 64, ClientHeight - 36, 64, 23);
  Label13 = new QLabel(this);
  Label13->setObjectName(QStringLiteral("Label13"));
  Label13->setGeometry(0, ClientHeight - 13, 9, 13);
  // QLabel has no clicked signal, so its mouse events are caught in eventFilter.
  Label13->installEventFilter(this);
  // Hiding keeps the window object; the next showing refills it through FormShow.
  connect(Button1, &QPushButton::clicked, this, [this] { hide(); });
  connect(Button2, &QPushButton::clicked, this, [this] { RunGuarded([this] { Button2Click(); }); });
}

void TForm14::showEvent(QShowEvent *event) {
  RunGuarded([this] { FormShow(); });
  QDialog::showEvent(event);
}

// Can run again at any time, since it rebuilds the content from HelpTopic. Both showEvent and
// ShowHelpTopic rely on this, the latter while the window is already open.
void TForm14::FormShow() {
  if (ConsumeFirstShow(14))
    CentreOnScreen(this);
  // Needed because AppendParagraphs adds to what is there; without it the previous topic would
  // stay above the new one.
  Memo1->clear();
  if (HelpTopic < 1)
    HelpTopic = 1;
  // The corrected number is written back, so the button, the title and the memo below all use the
  // same topic.
  HelpTopic = NormalisedHelpTopic(HelpTopic);
  // Also brings the button back after Button2Click has hidden it.
  Button2->setVisible(HelpTopic == 2);
  setWindowTitle(TopicCaption(HelpTopic));
  SetCaptionFromLanguage(Button1, 262);
  SetCaptionFromLanguage(Button2, 275);
  AppendParagraphs(Memo1, HelpTopic);
}

void TForm14::Button2Click() {
  // Hidden first, so the continuation is added once per filling of the memo.
  Button2->hide();
  AppendParagraphs(Memo1, HelpContinuation);
}

void TForm14::Label13Click() {
  QString text;
  if (!AskPassword(this, text))
    return;
  const bool unlocked = IsUnlockPassword(text.toStdString());
  // The answer is not kept beyond the check.
  text.fill(QLatin1Char(' '));
  text.clear();
  if (unlocked)
    UnlockTestMenuItems();
}

// A left-button release on the label is consumed here; other events go on to the base class.
bool TForm14::eventFilter(QObject *watched, QEvent *event) {
  if (watched == Label13 && event->type() == QEvent::MouseButtonRelease &&
      static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
    RunGuarded([this] { Label13Click(); });
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

void ShowHelpTopic(int topic) {
  // Set before the window is looked up or shown, because FormShow takes the topic from here and
  // not from a parameter.
  HelpTopic = topic;
  QWidget *help = ToolFormAs<TForm14>(14);
  if (!help)
    return;
  // An open window gets no new show event, so FormShow has to be called directly.
  if (help->isVisible()) {
    // A new topic while the window is open: refill it.
    RunGuarded([help] { static_cast<TForm14 *>(help)->FormShow(); });
    help->raise();
    return;
  }
  // For a hidden window the showing triggers showEvent, which fills the memo.
  FadeInForm(help);
}

} // namespace quenlith
