// The batch engine behind the batch dialog offscreen: "&Start" hands over, the dialog's
// 100 ms timer drives the ticks, the run converts a series and ends; "&Pause" holds it.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ZoomLayout.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "support/program_folder.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"
#include "ui/base/ToolForms.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"
#include "ui/shell/ShellHooksQt.h"
#include "ui/stacking/BatchDialog.h"
#include "ui/stacking/BatchEngineHost.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

using namespace quenlith;
namespace fs = std::filesystem;

namespace {

class BatchEngineGuiTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetShellHooks();
    ResetBatchControl();
    ResetToolFormRegistry();
    ResetAllSlots();
    BatchRunHooks() = {};
    BatchRunning = false;
    FitsSaveFormat = -32;
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    InstallBatchDialog();
    ASSERT_TRUE(EnsureToolForm(7));
    form = ToolFormAs<TForm7>(7);
    ASSERT_NE(form, nullptr);
    form->show();
    for (int i = 1; i <= 3; ++i) {
      testing_support::MakeImage(30, 6, 4, 1, [i](int x, int, int) { return static_cast<float>(i * 10 + x); });
      SlotUsed[30] = true;
      UpdateMinMax(30);
      ASSERT_TRUE(SaveFits(30, -32, (dir.path / ("serie 00" + std::to_string(i) + ".fit")).string(), false, false));
      FreeSlot(30);
    }
    form->findChild<QLineEdit *>(QStringLiteral("Edit1"))
        ->setText(QString::fromStdString((dir.path / "serie 001.fit").string()));
    form->findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QStringLiteral("ergebnis.fit"));
  }
  void TearDown() override {
    if (BatchRunning) {
      PressStatusRunButton();
      EXPECT_TRUE(QTest::qWaitFor([] { return !BatchRunning; }, 5000));
    }
    delete ToolForm(7);
    ResetToolFormRegistry();
    BatchRunHooks() = {};
    ResetBatchControl();
    ResetShellHooks();
    ResetAllSlots();
  }
  float ValueOf(const fs::path &file, int x) {
    EXPECT_TRUE(LoadImageFile(41, file.string())) << file;
    const float v = SlotImage[41].Planes[1][static_cast<size_t>(x)];
    FreeSlot(41);
    return v;
  }

  TForm7 *form = nullptr;
  std::vector<std::string> messages;
  testing_support::TempDir dir{"quenlith_gui_batch_engine_"};
};

TEST_F(BatchEngineGuiTest, StartRunsTheSeriesOnTheDialogsTimer) {
  QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("Button3")), Qt::LeftButton);
  ASSERT_TRUE(BatchRunning);
  EXPECT_TRUE(form->BatchTimer()->isActive());
  EXPECT_TRUE(QTest::qWaitFor([] { return !BatchRunning; }, 10000));
  EXPECT_TRUE(messages.empty());
  EXPECT_FALSE(form->BatchTimer()->isActive()) << "the timer stays off after the run";
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_FALSE(BatchStatus.RunActive);
  for (int i = 1; i <= 3; ++i)
    EXPECT_FLOAT_EQ(ValueOf(dir.path / ("ergebnis_000" + std::to_string(i) + ".fit"), 2), i * 10 + 2.0f);
}

TEST_F(BatchEngineGuiTest, PauseHoldsTheRunAndWeiterResumesIt) {
  QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("Button3")), Qt::LeftButton);
  ASSERT_TRUE(BatchRunning);
  PressStatusPauseButton();
  EXPECT_FALSE(form->BatchTimer()->isActive());
  QTest::qWait(350);
  EXPECT_TRUE(BatchRunning) << "no tick while paused";
  EXPECT_EQ(BatchEngine().BatchFileCounter, 0);
  PressStatusPauseButton();
  EXPECT_TRUE(QTest::qWaitFor([] { return !BatchRunning; }, 10000));
  EXPECT_EQ(BatchEngine().BatchFileCounter, 3);
}

// Step 40 ("Sternradius verkleinern") has no option of its own: its horizontal-only flag is
// the editor's option box as it stands when the step runs, shown or not.
TEST(BatchEngineHostTest, StepOptionFollowsTheEditorsOptionBox) {
  ResetToolFormRegistry();
  InstallBatchDialog();
  ASSERT_TRUE(EnsureToolForm(7));
  TForm7 *form = ToolFormAs<TForm7>(7);
  form->show();
  form->SpeedButton4Click();
  form->SButton2Click();
  form->ChooseStep(40);
  auto *option = form->findChild<QCheckBox *>(QStringLiteral("CheckBox1"));
  ASSERT_NE(option, nullptr);
  option->setChecked(true);
  EXPECT_TRUE(BatchEngine().Host().StepOptionChecked());
  option->setChecked(false);
  EXPECT_FALSE(BatchEngine().Host().StepOptionChecked());
  delete ToolForm(7);
  ResetToolFormRegistry();
  EXPECT_FALSE(BatchEngine().Host().StepOptionChecked()) << "no window, no option";
}

// The engine's host reaches the slot's image window: a window kept for the next file takes
// that file's name as its caption, and the marks the engine set in SlotMarks appear in it.
TEST(BatchEngineHostTest, CaptionAndMarksReachTheSlotsWindow) {
  testing_support::ProgramFolder folder;
  ResetShellHooks();
  InstallQtShellHooks();
  ResetAllSlots();
  ZoomCode = 1; // fixed 100 %
  auto *form = new TMainForm;
  form->show();
  InstallBatchEngineHost();
  testing_support::MakeImage(3, 40, 30, 1, [](int x, int y, int) { return static_cast<float>(x + y); });
  SlotUsed[3] = true;
  UpdateMinMax(3);
  SlotFileName[3] = "/bilder/März 2026/light_01.fit";
  TMDIChild *w = form->CreateMDIChild(3);
  ASSERT_NE(w, nullptr);
  const auto wholePath = OptionFlags[32];
  OptionFlags[32] = 0; // the name alone, not shortened
  SlotFileName[3] = "/bilder/März 2026/light_02.fit";
  BatchEngine().Host().CaptionChanged(3);
  EXPECT_EQ(w->windowTitle(), QStringLiteral("light_02.fit"));
  OptionFlags[32] = wholePath;
  SlotMarks[3].Point1Visible = true;
  SlotMarks[3].Point1X = 12;
  SlotMarks[3].Point1Y = 9;
  BatchEngine().Host().ShowMarks(3);
  ASSERT_FALSE(w->Mark(MarkPoint1)->isHidden());
  EXPECT_EQ(w->Mark(MarkPoint1)->geometry().center(), QPoint(12, 9));
  delete form;
  ZoomCode = 0;
  ResetShellHooks();
  ResetAllSlots();
}

// The collecting run's note goes into the picture itself at the picture's scale: white in
// a box left of and above the centre, nothing changed elsewhere, twice as tall at scale 2.
struct NoteCase {
  RasterFormat format;
  double scale;
};

class PictureNoteTest : public ::testing::TestWithParam<NoteCase> {};

TEST_P(PictureNoteTest, WhiteTextInItsBoxOnly) {
  const NoteCase c = GetParam();
  Raster picture;
  ASSERT_TRUE(picture.Allocate(600, 300, c.format));
  const int bytes = c.format == RasterFormat::Indexed8 ? 1 : c.format == RasterFormat::Rgb24 ? 3 : 4;
  for (int y = 0; y < picture.Height; ++y)
    for (int x = 0; x < picture.Width * bytes; ++x)
      picture.Row(y)[x] = static_cast<std::uint8_t>(c.format == RasterFormat::Rgbx32 && x % 4 == 3 ? 255 : 40);
  // A false-colour palette whose brightest entry is not the last one.
  for (int i = 0; i < 256; ++i)
    picture.Palette[static_cast<size_t>(i)] = PaletteEntry(i, 0, 255 - i);
  picture.Palette[77] = PaletteEntry(255, 255, 255);
  const Raster before = picture;
  ASSERT_TRUE(DrawPictureNote(picture, QStringLiteral("Das Ergebnis wird erst am Ende sichtbar"), c.scale));
  const int left = 300 - static_cast<int>(std::lround(110 * c.scale));
  const int top = 150 - static_cast<int>(std::lround(8 * c.scale));
  int minY = picture.Height, maxY = -1, minX = picture.Width;
  for (int y = 0; y < picture.Height; ++y)
    for (int x = 0; x < picture.Width; ++x) {
      const std::uint8_t *p = picture.Row(y) + x * bytes;
      const std::uint8_t *q = before.Row(y) + x * bytes;
      if (std::equal(p, p + bytes, q))
        continue;
      if (c.format == RasterFormat::Indexed8)
        EXPECT_EQ(p[0], 77) << "the palette's white";
      else
        EXPECT_TRUE(p[0] == p[1] && p[1] == p[2] && p[0] > 40) << "grey to white only";
      minY = std::min(minY, y);
      maxY = std::max(maxY, y);
      minX = std::min(minX, x);
    }
  EXPECT_GE(minX, left);
  EXPECT_LE(minX, left + 4 * c.scale);
  EXPECT_GE(minY, top);
  const int height = maxY - minY + 1;
  EXPECT_GT(height, 8 * c.scale);
  EXPECT_LE(height, 20 * c.scale);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureNoteTest,
                         ::testing::Values(NoteCase{RasterFormat::Indexed8, 1.0}, NoteCase{RasterFormat::Rgb24, 1.0},
                                           NoteCase{RasterFormat::Rgbx32, 1.0}, NoteCase{RasterFormat::Rgb24, 2.0},
                                           NoteCase{RasterFormat::Indexed8, 0.5}));

TEST(PictureNoteTest, NothingForAnEmptyPictureOrText) {
  Raster empty;
  EXPECT_FALSE(DrawPictureNote(empty, QStringLiteral("x"), 1.0));
  Raster picture;
  ASSERT_TRUE(picture.Allocate(20, 10, RasterFormat::Rgb24));
  EXPECT_FALSE(DrawPictureNote(picture, QString(), 1.0));
}

} // namespace

// A fresh "Zur Zieldatei addieren" carries the catalogue's "Doppelt so großes Swarp-Bild
// erstellen", but with 0 marks the dialog hides that box: the run sums the series and makes
// no double-size image.
TEST_F(BatchEngineGuiTest, HiddenDoubleSizeOptionDoesNotAct) {
  // The program's windows: the sum stays in a window of its own until the end.
  testing_support::ProgramFolder folder;
  InstallQtShellHooks();
  Hooks().messageDialog = [this](const std::string &text, DialogKind) {
    messages.push_back(text);
    return DialogAnswer::Ok;
  };
  ZoomCode = 1;
  auto *main = new TMainForm;
  main->show();
  InstallBatchEngineHost();
  form->findChild<QPushButton *>(QStringLiteral("SButton2"))->click();
  form->ChooseStep(StepAddToTarget);
  ASSERT_EQ(BatchSteps[2].Selection, 0);
  ASSERT_FALSE(BatchSteps[2].Option.empty()) << "the catalogue's option is on";
  ASSERT_FALSE(form->findChild<QCheckBox *>(QStringLiteral("CheckBox1"))->isVisible());
  QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("Button3")), Qt::LeftButton);
  ASSERT_TRUE(BatchRunning);
  EXPECT_TRUE(QTest::qWaitFor([] { return !BatchRunning; }, 10000));
  EXPECT_TRUE(messages.empty()) << messages.front();
  // The three frames summed without registration: 10 + 20 + 30 + 3x.
  EXPECT_FLOAT_EQ(ValueOf(dir.path / "ergebnis.fit", 2), 66.0f);
  for (const auto &entry : fs::directory_iterator(dir.path))
    EXPECT_EQ(entry.path().filename().string().rfind("Swarp_", 0), std::string::npos) << entry.path();
  EXPECT_TRUE(BatchSteps[2].Option.empty());
  delete main;
  ZoomCode = 0;
}
