// The program: creates the application and the start-up windows, and runs the event loop.
#include "shell/MainForm.h"
#include "shell/Settings.h"
#include "shell/ShellHooksQt.h"

#include <QApplication>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quenlith"));
  quenlith::ProgramDir = QCoreApplication::applicationDirPath().toStdString();
  quenlith::InstallQtShellHooks();
  quenlith::TMainForm mainForm;
  mainForm.show();
  return app.exec();
}
