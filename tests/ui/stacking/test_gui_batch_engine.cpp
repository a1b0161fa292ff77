// The batch engine behind the batch dialog offscreen: "&Start" hands over, the dialog's
// 100 ms timer drives the ticks, the run converts a series and ends; "&Pause" holds it.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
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
#include "ui/stacking/BatchStatusWindow.h"
#include "ui/stacking/QualityWindow.h"
#include "ui/stacking/StarCheckWindow.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QMdiArea>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>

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

// ---- Registration runs through the dialog, with the program's windows ----

namespace {

constexpr int LW = 110, LH = 84;
struct LightStar {
  double x, y, amplitude, sigma;
};
const std::vector<LightStar> LightField = {{28, 22, 3000, 1.8}, {84, 58, 2200, 2.0}, {50, 66, 1400, 1.7},
                                           {92, 18, 1100, 2.2}, {18, 60, 900, 1.9},  {70, 32, 1000, 2.0}};
const QPointF LightMarks[2] = {{28, 22}, {84, 58}};
const QPointF LightDither[5] = {{0, 0}, {1.4, -0.8}, {-1.7, 1.1}, {2.2, 1.6}, {-0.9, -2.1}};

double LightSky(double x, double y, QPointF shift) {
  double v = 120.0 + 0.15 * x + 0.1 * y;
  for (const LightStar &s : LightField) {
    const double dx = x - s.x - shift.x(), dy = y - s.y - shift.y();
    v += s.amplitude * std::exp(-(dx * dx + dy * dy) / (2 * s.sigma * s.sigma));
  }
  return v;
}

// "Stapel Bearbeitung" with "An Zieldatei anpassen" and "Zur Zieldatei addieren" (two marks
// each) over five lights with noise and hot pixels; the main window holds the image windows.
class RegistrationDialogRunTest : public BatchEngineGuiTest {
protected:
  void SetUp() override {
    BatchEngineGuiTest::SetUp();
    InstallQtShellHooks();
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      return DialogAnswer::No; // not onto the existing target; no reports
    };
    ZoomCode = 1;
    main = new TMainForm;
    main->resize(1000, 700);
    main->show();
    InstallBatchEngineHost();
    InstallQualityWindow();
    InstallBatchStatusWindows();
    ShiftMethodChoice = 0;
    StackFunction = 0;
    for (int i = 0; i < 5; ++i) {
      std::mt19937 noise(77u + static_cast<unsigned>(i));
      std::normal_distribution<double> n(0.0, 4.0);
      testing_support::MakeImage(30, LW, LH, 1, [&](int x, int y, int) {
        return static_cast<float>(LightSky(x, y, LightDither[i]) + n(noise));
      });
      for (const auto &[x, y] : {std::pair{100, 8}, std::pair{50, 44}, std::pair{8, 78}})
        SlotImage[30].Planes[1][static_cast<size_t>(y) * LW + static_cast<size_t>(x)] += 4000.0f;
      SlotUsed[30] = true;
      UpdateMinMax(30);
      ASSERT_TRUE(SaveFits(30, -32, Light(i).string(), false, false));
      FreeSlot(30);
    }
    // The target exists already: the start asks whether to add onto it ("Nein").
    std::filesystem::copy_file(Light(0), dir.path / "summe.fit");
    form->findChild<QLineEdit *>(QStringLiteral("Edit1"))->setText(QString::fromStdString(Light(0).string()));
    form->findChild<QLineEdit *>(QStringLiteral("Edit2"))->setText(QStringLiteral("summe.fit"));
    for (int code : {StepMatchTarget, StepAddToTarget}) {
      form->SButton2Click();
      form->ChooseStep(code);
      form->RadioGroup1Click(2);
    }
    ASSERT_EQ(BatchStepCount, 3);
  }
  void TearDown() override {
    if (BatchRunning) {
      PressStatusRunButton();
      EXPECT_TRUE(QTest::qWaitFor([] { return !BatchRunning; }, 5000));
    }
    for (int n : {9, 10, 37})
      if (QWidget *w = ToolForm(n))
        w->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ShiftListLoaded = false;
    ShiftListCount = StackFileCount = 0;
    ResetShiftListHooks();
    ResetBatchWindowHooks();
    delete main.data();
    ZoomCode = 0;
    BatchEngineGuiTest::TearDown();
  }
  fs::path Light(int i) const { return dir.path / ("light 0" + std::to_string(i + 1) + ".fit"); }

  // What the user does while the run goes on, tried every 50 ms.
  void WhileRunning(const std::function<void()> &act) {
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, act);
    timer.start(50);
    QTest::mouseClick(form->findChild<QPushButton *>(QStringLiteral("Button3")), Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([] { return !BatchRunning; }, 30000));
  }
  TForm9 *VisibleStarCheck() const {
    auto *w = ToolFormAs<TForm9>(9);
    return w && w->isVisible() ? w : nullptr;
  }
  // The stack of the run: every light once, registered onto the first.
  void ExpectStackOfFive(int slot) {
    ASSERT_TRUE(IsUsedSlot(slot));
    const Plane &sum = SlotImage[static_cast<size_t>(slot)].Planes[1];
    for (const LightStar &s : LightField) {
      const size_t at = static_cast<size_t>(s.y) * LW + static_cast<size_t>(s.x);
      EXPECT_NEAR(sum[at] / (5 * LightSky(s.x, s.y, {0, 0})), 1.0, 0.05) << s.x << ", " << s.y;
    }
  }
  int ImageWindows() const { return static_cast<int>(main->MdiArea()->subWindowList().size()); }
  // The user draws the two marks on the stars of the reference.
  static void MarkTheTwoStars(int target) {
    TSlotMarks &m = SlotMarks[static_cast<size_t>(target)];
    for (int k = 0; k < 2; ++k) {
      const int x = static_cast<int>(LightMarks[k].x()), y = static_cast<int>(LightMarks[k].y());
      (k == 0 ? m.Shape1 : m.Shape2) = {x - 7, y - 7, x + 7, y + 7};
      (k == 0 ? m.Shape1Visible : m.Shape2Visible) = true;
    }
    MarkersChanged = true;
    BatchEngine().Host().ShowMarks(target);
  }

  testing_support::ProgramFolder folder;
  QPointer<TMainForm> main;
  std::vector<std::string> questions;
};

// The user marks the two stars on the first light, switches further checks off and goes on:
// the run ends with its stack. Then the shift list it wrote, opened with "VListe" and kept
// whole in the quality list: the run registers from the list, asks for no marks, and stacks
// every light once (it used to wait in a star check whose image had no window).
TEST_F(RegistrationDialogRunTest, MarksOkWeiterThenTheShiftListRunEndsWithItsStack) {
  bool marked = false;
  int checks = 0;
  WhileRunning([&] {
    TForm9 *check = VisibleStarCheck();
    if (!check)
      return;
    const int target = BatchEngine().BatchTargetSlot;
    ASSERT_TRUE(SlotHasWindow[static_cast<size_t>(target)]);
    ASSERT_TRUE(SlotHasWindow[static_cast<size_t>(BatchEngine().BatchWorkSlot)]) << "the image asked about is shown";
    if (!marked) {
      // The first light: the user draws the two marks.
      MarkTheTwoStars(target);
      marked = true;
    } else if (check->CheckBox1->isVisible() && !check->CheckBox1->isChecked()) {
      // The second: the marks the search placed are right; no more checks.
      QTest::mouseClick(check->CheckBox1, Qt::LeftButton);
    }
    if (!QTest::qWaitFor([&] { return check->Button1->isEnabled(); }, 2000))
      return;
    ++checks;
    QTest::mouseClick(check->Button1, Qt::LeftButton);
  });
  EXPECT_EQ(checks, 2);
  EXPECT_TRUE(marked);
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_TRUE(messages.empty()) << messages.front();
  EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
  ExpectStackOfFive(BatchEngine().BatchTargetSlot);
  FreeSlot(BatchEngine().BatchTargetSlot);
  QCoreApplication::processEvents();
  EXPECT_EQ(ImageWindows(), 0);

  fs::path list;
  for (const auto &e : fs::directory_iterator(dir.path))
    if (e.path().extension() == ".qvl")
      list = e.path();
  ASSERT_FALSE(list.empty());
  form->chooseShiftList = [&list] { return QString::fromStdString(list.string()); };
  form->show();
  ASSERT_EQ(EditedStep, 3) << "Zur Zieldatei addieren";
  form->findChild<QCheckBox *>(QStringLiteral("CheckBox4"))->click();
  auto *quality = ToolFormAs<TForm37>(37);
  ASSERT_NE(quality, nullptr);
  ASSERT_TRUE(quality->isVisible());
  EXPECT_EQ(quality->FileCount, 5) << "one entry per light";
  QTest::mouseClick(quality->Button1, Qt::LeftButton);
  ASSERT_TRUE(ShiftListLoaded);
  questions.clear();
  bool checked = false;
  WhileRunning([&] {
    if (TForm9 *check = VisibleStarCheck()) {
      checked = true;
      QTest::mouseClick(check->Button2, Qt::LeftButton);
    }
  });
  ASSERT_FALSE(questions.empty());
  EXPECT_NE(questions.front().find("Die Zieldatei existiert schon"), std::string::npos);
  EXPECT_FALSE(checked) << "the list gives the points: nothing to mark";
  EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
  EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
  ExpectStackOfFive(BatchEngine().BatchTargetSlot);
  QCoreApplication::processEvents();
  EXPECT_EQ(ImageWindows(), 1) << "the stack only";
}

// An image the user opened before the run, and looked at while the run went on, stays open:
// when the run ends, its stack is the active window in front of it (it stood behind it), also
// after an abort that keeps a stack.
TEST_F(RegistrationDialogRunTest, StackComesToTheFrontAtTheEnd) {
  for (const bool abort : {false, true}) {
    SCOPED_TRACE(abort ? "aborted after the third light" : "to its end");
    testing_support::MakeImage(20, 40, 30, 1, [](int x, int y, int) { return static_cast<float>(x * y); });
    UpdateMinMax(20);
    SlotFileName[20] = "/nacht/M42 vom Vorjahr.fit";
    TMDIChild *before = main->CreateMDIChild(20);
    ASSERT_NE(before, nullptr);
    QCoreApplication::processEvents();
    int checks = 0;
    WhileRunning([&] {
      if (checks > 0 && main->MdiArea()->activeSubWindow() != before)
        main->MdiArea()->setActiveSubWindow(before); // the user clicks on it
      if (abort && BatchEngine().BatchFileCounter >= 3 && BatchStatus.RunActive)
        PressStatusRunButton();
      TForm9 *check = VisibleStarCheck();
      if (!check)
        return;
      if (checks == 0)
        MarkTheTwoStars(BatchEngine().BatchTargetSlot);
      else if (check->CheckBox1->isVisible() && !check->CheckBox1->isChecked())
        QTest::mouseClick(check->CheckBox1, Qt::LeftButton);
      if (!QTest::qWaitFor([&] { return check->Button1->isEnabled(); }, 2000))
        return;
      ++checks;
      QTest::mouseClick(check->Button1, Qt::LeftButton);
    });
    EXPECT_EQ(BatchStatus.StatusLine, abort ? "Abbruch!" : "Bearbeitung fertig.");
    QCoreApplication::processEvents();
    const int stack = BatchEngine().BatchTargetSlot;
    ASSERT_TRUE(IsUsedSlot(stack));
    TMDIChild *window = SlotWindow(stack);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(main->MdiArea()->activeSubWindow(), window) << "the stack is the active image";
    const QList<QMdiSubWindow *> order = main->MdiArea()->subWindowList(QMdiArea::StackingOrder);
    ASSERT_FALSE(order.isEmpty());
    EXPECT_EQ(order.back(), window) << "in front of the image opened before";
    EXPECT_NE(SlotWindow(20), nullptr) << "the user's image stays open";
    FreeSlot(stack);
    FreeSlot(20);
    QCoreApplication::processEvents();
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        fs::remove(e.path());
    form->show();
  }
}

// "&Abbrechen" in the first star check: no "Referenzbild" or other image window stays.
TEST_F(RegistrationDialogRunTest, AbortInTheStarCheckLeavesNoWindowBehind) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    bool asked = false;
    WhileRunning([&] {
      if (TForm9 *check = VisibleStarCheck()) {
        asked = true;
        EXPECT_GE(ImageWindows(), 1) << "the image asked about is shown";
        QTest::mouseClick(check->Button2, Qt::LeftButton);
      }
    });
    EXPECT_TRUE(asked);
    EXPECT_EQ(BatchStatus.StatusLine, "Abbruch!");
    QCoreApplication::processEvents();
    EXPECT_EQ(ImageWindows(), 0);
    EXPECT_EQ(CountImages(), 0);
    EXPECT_FALSE(VisibleStarCheck());
    form->show();
  }
}

// "Keine Kontrolle mehr" holds for its run only: after a run in which it was ticked, the next
// run (the program still open) asks for the reference marks again and shows the check for
// every light while the box stays unticked.
TEST_F(RegistrationDialogRunTest, NoMoreChecksOfOneRunDoesNotCarryOverToTheNext) {
  for (const bool tick : {true, false}) {
    SCOPED_TRACE(tick ? "the run that ticks the box" : "the next run");
    int referenceChecks = 0;
    std::set<std::string> checked; // the lights the check showed
    WhileRunning([&] {
      TForm9 *check = VisibleStarCheck();
      if (!check)
        return;
      const int target = BatchEngine().BatchTargetSlot;
      if (BatchEngine().ReferencePending) {
        if (!SlotMarks[static_cast<size_t>(target)].Shape1Visible) {
          MarkTheTwoStars(target);
          ++referenceChecks;
        }
      } else {
        EXPECT_FALSE(check->CheckBox1->isChecked());
        if (tick && check->CheckBox1->isVisible())
          QTest::mouseClick(check->CheckBox1, Qt::LeftButton);
      }
      if (!QTest::qWaitFor([&] { return check->Button1->isEnabled(); }, 2000))
        return;
      checked.insert(CurrentInputName);
      QTest::mouseClick(check->Button1, Qt::LeftButton);
    });
    EXPECT_EQ(referenceChecks, 1) << "the reference marks are asked for";
    EXPECT_EQ(checked.size(), tick ? 2u : 5u) << "the lights checked";
    EXPECT_EQ(BatchStatus.StatusLine, "Bearbeitung fertig.");
    EXPECT_EQ(BatchEngine().BatchFileCounter, 5);
    FreeSlot(BatchEngine().BatchTargetSlot);
    QCoreApplication::processEvents();
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        fs::remove(e.path());
    form->show();
  }
}

} // namespace
