// What the registration step of a batch run needs of the user interface, offscreen: the
// main open dialog picks the second image of a drift measurement, and the marks the engine
// places or copies show in the image windows (and stay when the windows sync their marks).
#include "batch/BatchEngine.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ZoomLayout.h"
#include "support/program_folder.h"
#include "ui/common/FileCommands.h"
#include "ui/common/OpenDialog.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/stacking/BatchEngineHost.h"

#include <QPointer>

#include <gtest/gtest.h>

#include <string>

using namespace quenlith;
using quenlith::testing_support::ProgramFolder;

namespace {

class RegistrationHostTest : public ::testing::Test {
protected:
  ProgramFolder folder;
  QPointer<TMainForm> form;

  void SetUp() override {
    ResetShellHooks();
    InstallQtShellHooks();
    Hooks().messageDialog = [](const std::string &, DialogKind) { return DialogAnswer::Ok; };
    ResetAllSlots();
    form = new TMainForm;
    form->resize(1200, 800);
    form->show();
    InstallFileCommands(*form);
    InstallBatchEngineHost();
    ZoomCode = 1; // fixed 100 %
    MultiShapeMode = false;
  }
  void TearDown() override {
    TPicOpenDialog::ScriptHook() = nullptr;
    BatchEngine().SetHost(nullptr);
    delete form.data();
    ResetShellHooks();
    ResetAllSlots();
    ZoomCode = 0;
  }
  TMDIChild *Open(int slot) {
    FIT &img = SlotImage[static_cast<size_t>(slot)];
    img = FIT{};
    img.Width = 60;
    img.Height = 40;
    img.PlaneCount = 1;
    img.Planes[1].assign(60 * 40, 100.0f);
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotFileName[static_cast<size_t>(slot)] = folder.File("bild" + std::to_string(slot) + ".fit");
    UpdateMinMax(slot);
    TMDIChild *w = form->CreateMDIChild(slot);
    EXPECT_NE(w, nullptr);
    return w;
  }
};

TEST_F(RegistrationHostTest, TheSecondDriftImageComesFromTheOpenDialog) {
  const std::string current = folder.File("komet 001.fit");
  const std::string chosen = folder.File("komet 090.fit");
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm);
    QString offered;
    TPicOpenDialog::ScriptHook() = [&](TPicOpenDialog &d) {
      offered = d.CurrentFileName();
      EXPECT_EQ(d.fileMode(), QFileDialog::ExistingFile) << "one file";
      d.selectFile(QString::fromStdString(chosen));
      return confirm;
    };
    std::string name = current;
    EXPECT_EQ(BatchEngine().Host().ChooseImageFile(name), confirm);
    EXPECT_EQ(offered.toStdString(), current) << "the current file is preselected";
    EXPECT_EQ(name, confirm ? chosen : current);
  }
}

TEST_F(RegistrationHostTest, MarksTheEnginePlacesOrCopiesShowInTheWindows) {
  TMDIChild *target = Open(1);
  TMDIChild *image = Open(2);
  // The drift run puts the star marks back into the record: the window shows them.
  TSlotMarks &m = SlotMarks[1];
  m = TSlotMarks{};
  m.Shape1 = {10, 8, 29, 27};
  m.Shape1Visible = true;
  m.Point2X = 45;
  m.Point2Y = 30;
  m.Point2Visible = true;
  BatchEngine().Host().ShowMarks(1);
  EXPECT_FALSE(target->Mark(MarkShape1)->isHidden());
  EXPECT_FALSE(target->Mark(MarkPoint2)->isHidden());
  EXPECT_TRUE(target->Mark(MarkShape2)->isHidden());
  EXPECT_TRUE(target->Mark(MarkPoint1)->isHidden());
  target->SyncSlotMarks();
  EXPECT_TRUE(SlotMarks[1].Shape1Visible) << "the widgets stand for the record";
  EXPECT_EQ(SlotMarks[1].Shape1, (TImageRect{10, 8, 29, 27}));
  EXPECT_TRUE(SlotMarks[1].Point2Visible);
  EXPECT_EQ(SlotMarks[1].Point2X, 45);
  // The reference marks copied onto the image window as widgets.
  BatchEngine().Host().CopyMarkers(1, 2);
  EXPECT_FALSE(image->Mark(MarkShape1)->isHidden());
  EXPECT_FALSE(image->Mark(MarkPoint2)->isHidden());
  image->SyncSlotMarks();
  EXPECT_EQ(SlotMarks[2].Shape1, (TImageRect{10, 8, 29, 27}));
  EXPECT_EQ(MarkCount(2), 2);
}

} // namespace
