#pragma once
// A main window for the commands that run through the generic filter dialog: the filter
// table, bodies and run are reset before the window is made (the dialog connects itself to
// them when the start-up forms are made) and after it is gone; a dialog still open is
// closed with "&Abbruch". Install adds the commands under test.
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "support/main_window_fixture.h"
#include "ui/common/MainMenus.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QMenu>
#include <QPushButton>

namespace quenlith::testing_support {

class FilterCommandsFixture : public MainWindowFixture {
protected:
  virtual void Install() = 0;

  void SetUp() override {
    ResetFunktionDefTable();
    ClearFilterBodies();
    FilterRun().Reset();
    MainWindowFixture::SetUp();
    Install();
    form->resize(1200, 800);
    form->show();
  }
  void TearDown() override {
    if (auto *dialog = ToolFormAs<TForm1>(1); dialog && dialog->isVisible())
      dialog->Button2()->click();
    FilterRun().Reset();
    ClearFilterBodies();
    ResetFunktionDefTable();
    MainWindowFixture::TearDown();
  }
  // The action named name in the "&Bearbeiten" submenu submenu.
  QAction *Item(const char *submenu, const char *name) {
    return EditSubmenu(*form, QString::fromUtf8(submenu))->findChild<QAction *>(QString::fromLatin1(name));
  }
};

} // namespace quenlith::testing_support
