// TForm9: the star-check window.
#include "ui/stacking/StarCheckWindow.h"

#include "batch/BatchControl.h"
#include "batch/BatchEngine.h"
#include "core/BatchGlobals.h"
#include "ui/base/LanguageQt.h"
#include "ui/base/RunGuarded.h"
#include "ui/base/ToolForms.h"
#include "ui/common/DialogSupport.h"
#include "ui/frame/PictureWidget.h"
#include "ui/stacking/BatchStatusWindow.h"

#include <QCheckBox>
#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QWheelEvent>

#include <algorithm>

namespace quenlith {

namespace {

QPushButton *MakeButton(QWidget *parent, const char *name, const QString &caption, int x, int width) {
  auto *button = new QPushButton(caption, parent);
  button->setObjectName(QLatin1String(name));
  button->setGeometry(x, 94, width, 25);
  button->setAutoDefault(false);
  return button;
}

} // namespace

TForm9::TForm9(QWidget *parent) : QWidget(parent) {
  setObjectName(QStringLiteral("Form9"));
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
  setAttribute(Qt::WA_QuitOnClose, false);
  setWindowTitle(QStringLiteral("Sternkontrolle"));
  Panel1 = new QFrame(this);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  Panel1->setFrameShape(QFrame::StyledPanel);
  Panel1->setGeometry(4, 4, 225, 62);
  Label1 = new QLabel(Panel1);
  Label1->setObjectName(QStringLiteral("Label1"));
  Label1->setTextFormat(Qt::PlainText);
  Label1->setWordWrap(true);
  Label1->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  Label1->setGeometry(4, 3, 217, 56);
  CheckBox1 = new QCheckBox(QStringLiteral("Keine Kontrolle mehr"), this);
  CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
  CheckBox1->setGeometry(8, 70, 217, 20);
  Button1 = MakeButton(this, "Button1", QStringLiteral("&Ok, weiter"), 2, 68);
  Button3 = MakeButton(this, "Button3", QStringLiteral("&Bild auslassen"), 72, 88);
  Button2 = MakeButton(this, "Button2", QStringLiteral("&Abbrechen"), 162, 70);
  FitWidthToTitle();

  // Key preview: Esc on any control of the window reaches the window.
  for (QWidget *child : findChildren<QWidget *>())
    child->installEventFilter(this);
  connect(Button1, &QPushButton::clicked, this, [this] {
    RunGuarded([] { PressStarCheckOk(); });
    ShowState();
  });
  connect(Button3, &QPushButton::clicked, this, [this] {
    PressStarCheckSkip();
    ShowState();
  });
  connect(Button2, &QPushButton::clicked, this, [this] {
    PressStarCheckAbort();
    ShowState();
  });
  connect(CheckBox1, &QCheckBox::clicked, this, [](bool checked) { ClickStarCheckNoMore(checked); });
}

void TForm9::FitWidthToTitle() {
  // As wide as the title needs ("Sternkontrolle" was cut at 233 pixels); the prompt takes
  // the width.
  const int w = std::max(233, TitleBarWidth(this));
  setFixedSize(w, height());
  Panel1->resize(w - 8, Panel1->height());
  Label1->resize(Panel1->width() - 8, Label1->height());
  FitHeightToPrompt();
}

void TForm9::FitHeightToPrompt() {
  // A prompt that names why the light is shown runs longer than the usual one: the panel
  // grows with it and the box and buttons move down.
  const int extra = std::max(0, Label1->heightForWidth(Label1->width()) - 56);
  if (Label1->height() == 56 + extra && height() == 125 + extra)
    return;
  Label1->resize(Label1->width(), 56 + extra);
  Panel1->resize(Panel1->width(), 62 + extra);
  CheckBox1->move(CheckBox1->x(), 70 + extra);
  for (QPushButton *b : {Button1, Button2, Button3})
    b->move(b->x(), 94 + extra);
  setFixedSize(width(), 125 + extra);
}

void TForm9::ShowState() {
  const TStarCheckState &s = StarCheck;
  Label1->setText(QString::fromStdString(s.Prompt));
  FitHeightToPrompt();
  {
    const QSignalBlocker block(CheckBox1);
    CheckBox1->setChecked(s.NoMoreChecks);
  }
  CheckBox1->setVisible(s.NoMoreChecksVisible);
  // While a run waits, "&Ok, weiter" needs the step's marks in both windows.
  Button1->setEnabled(!BatchRunning || BatchEngine().StarCheckOkAllowed());
  Button3->setVisible(s.SkipVisible);
  if (!s.Visible) {
    hide();
    return;
  }
  if (!isVisible())
    show();
  raise();
}

void TForm9::showEvent(QShowEvent *event) {
  const bool first = ConsumeFirstShow(9);
  if (first) {
    SetTitleFromLanguage(this, 272);
    SetCaptionFromLanguage(Button1, 528);
    SetCaptionFromLanguage(Button3, 784);
    SetCaptionFromLanguage(Button2, 518);
    SetCaptionFromLanguage(CheckBox1, 1040);
    FitWidthToTitle();
  }
  // Beside the status window and the quality list, never over them: placed below the status
  // window by its frame height, it covered "&Pause" and "&Abbruch" whenever the title bar was
  // not counted yet. Shown again for the next file, it stays where it is while that is clear.
  KeepBatchWindowsClear(this, first);
  QWidget::showEvent(event);
}

void TForm9::keyPressEvent(QKeyEvent *event) {
  if (event->key() == Qt::Key_Escape)
    PressBatchEscape();
  QWidget::keyPressEvent(event);
}

void TForm9::wheelEvent(QWheelEvent *event) {
  const int delta = event->angleDelta().y();
  if (delta > 0)
    ZoomInAtCursor();
  else if (delta < 0)
    ZoomOutAtCursor();
  event->accept();
}

bool TForm9::eventFilter(QObject *watched, QEvent *event) {
  if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape)
    PressBatchEscape();
  return QWidget::eventFilter(watched, event);
}

} // namespace quenlith
