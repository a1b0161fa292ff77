// The program: creates the application and the start-up windows, and runs the event loop.
#include "shell/MainForm.h"
#include "shell/ShellHooksQt.h"

#include <QApplication>

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Quenlith"));
  quenlith::InstallQtShellHooks();
  quenlith::TMainForm mainForm;
  mainForm.show();
  return app.exec();
}
