#include "shell/MainForm.h"

#include <QMdiArea>
#include <QMdiSubWindow>
#include <QPointer>

namespace quenlith {

namespace {
QPointer<TMainForm> g_mainForm;
}

TMainForm *MainForm() { return g_mainForm.data(); }

TMainForm::TMainForm(QWidget *parent) : QMainWindow(parent) {
  g_mainForm = this;
  setWindowTitle(QStringLiteral("Quenlith"));
  setObjectName(QStringLiteral("MainForm"));
  mdiArea_ = new QMdiArea(this);
  mdiArea_->setObjectName(QStringLiteral("MdiArea"));
  setCentralWidget(mdiArea_);
  resize(1200, 800);
}

} // namespace quenlith
