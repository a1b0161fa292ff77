// TForm10: the batch status window.
#include "ui/stacking/BatchStatusWindow.h"

#include "batch/BatchControl.h"
#include "core/Language.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/stacking/StarCheckWindow.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include <algorithm>

namespace quenlith {

namespace {

QString Q(const std::string &text) {
  return QString::fromStdString(text);
}

QLabel *MakeLabel(QWidget *parent, const char *name, int y, int height) {
  auto *label = new QLabel(parent);
  label->setObjectName(QLatin1String(name));
  label->setTextFormat(Qt::PlainText);
  label->setGeometry(8, y, 217, height);
  return label;
}

QPushButton *MakeButton(QWidget *parent, const char *name, const QString &caption, int x, int width) {
  auto *button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(x, 106, width, 25);
  button->setAutoDefault(false);
  return button;
}

} // namespace

TForm10::TForm10(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form10"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("Batch Status"));
  Label2 = MakeLabel(this, "Label2", 8, 17);
  Label3 = MakeLabel(this, "Label3", 27, 17);
  Label1 = MakeLabel(this, "Label1", 46, 40);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label4 = MakeLabel(this, "Label4", 87, 16);
  QPalette blue = Label4->palette();
  blue.setColor(QPalette::WindowText, Qt::blue);
  Label4->setPalette(blue);
  Button2 = MakeButton(this, "Button2", QStringLiteral("&Kontrolle an"), 3, 84);
  Button3 = MakeButton(this, "Button3", QStringLiteral("&Pause"), 89, 62);
  Button1 = MakeButton(this, "Button1", QStringLiteral("&Ok"), 153, 78);
  QFont bold = Button1->font();
  bold.setBold(true);
  Button1->setFont(bold);
  Button2->hide();
  Button3->setEnabled(false);
  FitWidthToTitle();

  // Key preview: Esc on any control of the window reaches the window.
  for (QWidget *child : findChildren<QWidget *>())
    child->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] {
    RunGuarded([] { PressStatusRunButton(); });
    ShowState();
  });
  connect(Button2, &QPushButton::clicked, this, [this] {
    PressStatusCheckButton();
    ShowState();
  });
  connect(Button3, &QPushButton::clicked, this, [this] {
    RunGuarded([] { PressStatusPauseButton(); });
    ShowState();
  });
}

void TForm10::FitWidthToTitle() {
  // The window manager cut "Batch Status" at the window's 233 pixels: the window is as wide
  // as its title needs, the controls keep their places.
  setFixedSize(std::max(233, TitleBarWidth(this)), 139);
}

QString StatusFileLineText(const QLabel *label) {
  if (!BatchStatus.FileLineFitted)
    return Q(BatchStatus.FileLine);
  const QFontMetrics metrics(label->font());
  return Q(FitTextFromLeft(BatchStatus.FileLine, StatusFileLineWidth,
                           [&metrics](const std::string &text) { return metrics.horizontalAdvance(Q(text)); }));
}

void TForm10::ShowState() {
  const TBatchStatusState &s = BatchStatus;
  Label2->setText(Q(s.StatusLine));
  Label3->setText(Q(s.CountLine));
  Label1->setText(StatusFileLineText(Label1));
  Label4->setText(Q(s.SpareLine));
  Button1->setText(Q(s.RunActive ? GetLangText(1286, "&Abbruch") : GetLangText(262, "&Ok")));
  Button3->setText(Q(s.Paused ? GetLangText(1041, "&Weiter") : GetLangText(785, "&Pause")));
  Button3->setEnabled(s.PauseEnabled);
  Button2->setVisible(s.CheckButtonVisible);
  if (!s.Visible) {
    hide();
    return;
  }
  if (!isVisible())
    show();
  if (s.BringToFront) {
    BatchStatus.BringToFront = false;
    raise();
  }
}

void TForm10::showEvent(QShowEvent *event) {
  if (ConsumeFirstShow(10)) {
    SetTitleFromLanguage(this, 273);
    SetCaptionFromLanguage(Button2, 529);
    FitWidthToTitle();
    // The top right of the main window's screen, beside the star check and the quality
    // window when they show.
    PlaceBeside(this, {ToolForm(9), ToolForm(37)});
  }
  QWidget::showEvent(event);
}

void TForm10::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape)
    PressBatchEscape();
  QWidget::keyPressEvent(event);
}

bool TForm10::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
    PressBatchEscape();
  if (event->type() == QEvent::MouseButtonPress) {
    const bool left = static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton;
    if (watched == Button1) {
      // The abort acts when the button goes down, not only when it is released.
      RunGuarded([left] { PressStatusRunButtonDown(left); });
      ShowState();
    } else if (watched == Button2 && left) {
      PressStatusCheckButton();
      ShowState();
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void InstallBatchStatusWindows() {
  RegisterToolForm(
      10, [] { return static_cast<QWidget *>(new TForm10(nullptr)); }, false);
  RegisterToolForm(
      9, [] { return static_cast<QWidget *>(new TForm9(nullptr)); }, false);
  TBatchWindowHooks &hooks = BatchWindowHooks();
  hooks.statusChanged = [] {
    if (BatchStatus.Visible)
      EnsureToolForm(10);
    if (auto *window = ToolFormAs<TForm10>(10))
      window->ShowState();
  };
  hooks.starCheckChanged = [] {
    if (StarCheck.Visible)
      EnsureToolForm(9);
    if (auto *window = ToolFormAs<TForm9>(9))
      window->ShowState();
  };
}

} // namespace quenlith
