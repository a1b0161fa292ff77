/*
 * Gives each number in StartupFormNumbers a factory, registers it with the tool forms and has the
 * window built at once, in the order of that array. The factories hold a guarded pointer to the
 * main window, so one that runs after the main window's destruction passes a null parent and not a
 * dangling one. Numbers with no case of their own get an empty placeholder, and the windows built
 * here have their quit-on-close attribute cleared.
 */
#include "ui/shell/StartupForms.h"

#include "ui/base/InputBox.h"
#include "ui/base/QuestionBox.h"
#include "ui/base/ToolForms.h"
#include "ui/colour/ColorCorrectionDialog.h"
#include "ui/colour/DemosaicDialog.h"
#include "ui/common/CropChoiceDialog.h"
#include "ui/common/HelpWindow.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/SettingsDialog.h"
#include "ui/display/HistogramWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/GenericFilterDialog.h"
#include "ui/processing/RectificationDialog.h"
#include "ui/processing/ResizeDialog.h"
#include "ui/shell/FitsHeaderWindow.h"

#include <QPointer>
#include <QWidget>

namespace quenlith {

namespace {
// A window whose module is not built: hidden, titled by its number.
QWidget *EmptyForm(QWidget *parent, int number) {
  auto *w = new QWidget(parent, Qt::Tool);
  w->setObjectName(QStringLiteral("Form%1").arg(number));
  w->setWindowTitle(QStringLiteral("Form%1").arg(number));
  w->setProperty("Placeholder", true);
  return w;
}

// Start-up windows belong to the main window, so that they never keep the program alive
// after it and are destroyed with it.
QWidget *Adopt(QWidget *w, QWidget *parent) {
  // setParent replaces the window flags, so the present ones are handed back with Qt::Window
  // added: without it the form could become an area inside the main window. A null form, a null
  // parent or a parent that is already right leaves the form as it is.
  if (w && parent && w->parentWidget() != parent)
    w->setParent(parent, w->windowFlags() | Qt::Window);
  return w;
}
} // namespace

void CreateStartupForms(TMainForm *mainForm) {
  QPointer<TMainForm> main(mainForm);
  for (int number : StartupFormNumbers) {
    ToolFormFactory factory;
    switch (number) {
    case 1:
      factory = [main] { return CreateGenericFilterDialog(main.data()); };
      break;
    case 2:
      // A stay-on-top window without owner: it goes when the main window goes.
      factory = [main] {
        // The connected lambda holds its own guarded pointer: if the form is deleted earlier, the
        // pointer turns null and the delete does nothing. Without a main window no connection is
        // made, and this code then never deletes the form.
        QPointer<TForm2> form(new TForm2);
        if (main)
          QObject::connect(main.data(), &QObject::destroyed, [form] { delete form.data(); });
        return static_cast<QWidget *>(form.data());
      };
      break;
    case 3:
      factory = [main] { return static_cast<QWidget *>(new TForm3(main.data())); };
      break;
    case 4:
      factory = [main] { return static_cast<QWidget *>(new TForm4(main.data())); };
      break;
    case 8:
      factory = [main] { return CreateResizeDialog(main.data()); };
      break;
    case 13:
      factory = [main] { return CreateDemosaicDialog(main.data()); };
      break;
    case 18:
      factory = [main] { return CreateColorCorrectionDialog(main.data()); };
      break;
    case 19:
      factory = [main] { return CreateRectificationDialog(main.data()); };
      break;
    case 14:
      factory = [main] { return static_cast<QWidget *>(new TForm14(main.data())); };
      break;
    case 29:
      factory = [main] { return static_cast<QWidget *>(new TForm29(main.data())); };
      break;
    case 33:
      factory = [main] { return static_cast<QWidget *>(new TForm33(main.data())); };
      break;
    case 30:
      factory = [main] { return Adopt(new TForm30, main.data()); };
      break;
    case 31:
      factory = [main] { return Adopt(new TForm31, main.data()); };
      break;
    default:
      factory = [main, number] { return EmptyForm(main.data(), number); };
      break;
    }
    RegisterToolForm(number, std::move(factory), true);
    if (EnsureToolForm(number))
      if (QWidget *w = ToolForm(number))
        w->setAttribute(Qt::WA_QuitOnClose, false);
  }
}

} // namespace quenlith
