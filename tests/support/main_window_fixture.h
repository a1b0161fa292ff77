#pragma once
// A main window with its file and shell commands and the start-up windows, in a program
// folder of its own; small images opened in windows of their own.
#include "colour/HighlightRecovery.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "support/program_folder.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/ToolForms.h"
#include "ui/common/FileCommands.h"
#include "ui/common/MainToolBar.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/shell/StartupForms.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith::testing_support {

class MainWindowFixture : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;
  std::vector<std::string> messages;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    InstallHighlightRecovery();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    ResetAllSlots();
    form = new TMainForm;
    InstallFileCommands(*form);
    InstallShellCommands(*form);
    InstallMainToolBar(*form);
    CreateStartupForms(form.data());
  }
  void TearDown() override {
    OperationFinished = true;
    OperationRunning = false;
    ClearLastFunctions();
    delete form.data();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ResetShellHooks();
    ResetAllSlots();
    ResetSettings();
  }
  // A 3 x 2 image in slot, grey or colour, named name, shown in its window.
  TMDIChild *Open(int slot, const std::string &name, bool colour = false) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 3;
    img.Height = 2;
    img.PlaneCount = colour ? 3 : 1;
    img.IsColor = colour;
    for (int p = 1; p <= img.PlaneCount; ++p)
      img.Planes[static_cast<size_t>(p)] = {0, 100, 200, 300, 400, 500};
    img.MaxValue = 500;
    img.MinValue = 0;
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = name;
    return form->CreateMDIChild(slot);
  }
};

} // namespace quenlith::testing_support
