// The batch dialog's rules on the step list: choosing steps (the list cut at "Zur
// Zieldatei addieren"), navigation, "Neue Liste", the input list, the checks before a run
// and the hand-over to the engine.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/Drizzle.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "colour/ColorCorrection.h"
#include "colour/DemosaicSettings.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "measure/MosaicPattern.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace quenlith {
namespace {

using testing_support::MakeImage;
using testing_support::TempDir;
using testing_support::WriteBytes;

class BatchDialogRulesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetBatchControl();
    ResetBatchList();
    ResetShellHooks();
    ResetAllSlots();
    BatchRunHooks() = {};
    savedMosaic = CurrentDemosaicSettings();
    BatchRunning = false;
    BatchStop = false;
    ShiftListLoaded = false;
    ShiftListMarkCount = 0;
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
  }
  void TearDown() override {
    BatchRunHooks() = {};
    CurrentDemosaicSettings() = savedMosaic;
    ResetBatchControl();
    ResetShellHooks();
    ResetAllSlots();
    BatchRunning = false;
  }
  // A list of the given codes for steps 2, 3, ...
  void Build(std::initializer_list<int> codes) {
    for (int code : codes) {
      GoToNextStep();
      ChooseBatchStep(EditedStep, code);
    }
  }
  std::string Path(const std::string &name) const { return (dir.path / name).string(); }
  TempDir dir{"quenlith_batchdlg_"};
  // Mosaic files: a Bayer pattern (BGGR), a pattern that is none, and a damaged file.
  std::string Qcm(const std::string &name, std::string_view bytes) const {
    WriteBytes(Path(name), bytes);
    return Path(name);
  }
  static constexpr std::string_view BayerQcm = "2\r\n1\r\n1\r\n0\r\nNein\r\n3\r\n";
  static constexpr std::string_view CyanQcm = "3\r\n4\r\n5\r\n1\r\nNein\r\n0\r\n";
  static constexpr std::string_view DamagedQcm = "2\r\nx\r\n";
  std::vector<std::string> messages;
  DemosaicSettings savedMosaic;
};

TEST_F(BatchDialogRulesTest, ChoosingAStepCopiesTheCatalogueRecord) {
  Build({9, 3});
  EXPECT_EQ(BatchStepCount, 3);
  EXPECT_EQ(BatchStepCodes[2], 9);
  EXPECT_EQ(BatchStepCodes[3], 3);
  EXPECT_EQ(BatchSteps[3].Name, CatalogueEntry(3).Name);
  EXPECT_EQ(BatchSteps[3].Captions, CatalogueEntry(3).Captions);
  EXPECT_EQ(BatchSteps[3].Flags, 0);
  // The blank item empties the step.
  ChooseBatchStep(3, -1);
  EXPECT_EQ(BatchStepCodes[3], -1);
  EXPECT_EQ(BatchSteps[3], CatalogueEntry(-1));
  // Step 1 stays "Dateien festlegen" whatever is chosen for it.
  ChooseBatchStep(1, 11);
  EXPECT_EQ(BatchStepCodes[1], StepFiles);
}

TEST_F(BatchDialogRulesTest, DivideAndMaskStartWithTheirOptionOff) {
  for (int code : {12, 20, 11}) {
    SCOPED_TRACE(code);
    ResetBatchList();
    Build({code});
    EXPECT_FALSE(CatalogueEntry(code).Option.empty());
    EXPECT_EQ(BatchSteps[2].Option.empty(), code != 11);
  }
}

TEST_F(BatchDialogRulesTest, AddToTargetCutsTheList) {
  Build({11, 12, 9, 3, 5, 6, 7, 8});
  ASSERT_EQ(BatchStepCount, 9);
  EditedStep = 5;
  ChooseBatchStep(5, StepAddToTarget);
  EXPECT_EQ(BatchStepCount, 5);
  for (int n = 6; n <= 9; ++n) {
    EXPECT_EQ(BatchStepCodes[static_cast<std::size_t>(n)], -1);
    EXPECT_EQ(BatchSteps[static_cast<std::size_t>(n)], CatalogueEntry(-1));
  }
  EXPECT_FALSE(NextStepEnabled(5));
  EXPECT_EQ(FirstAddToTargetStep(), 5);
}

TEST_F(BatchDialogRulesTest, AddToTargetLaterThanStepTwoDropsRefusedStackFunctions) {
  struct Case {
    int step;
    int function;
    int expected;
  };
  for (const Case &c : {Case{2, 5, 5}, Case{2, 3, 3}, Case{3, 5, 0}, Case{3, 4, 0}, Case{3, 2, 2}, Case{4, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.step << " " << c.function);
    ResetBatchList();
    StackFunction = c.function;
    for (int n = 2; n < c.step; ++n)
      Build({9});
    Build({StepAddToTarget});
    EXPECT_EQ(StackFunction, c.expected);
  }
  EXPECT_TRUE(StackFunctionAllowed(2, 5));
  EXPECT_FALSE(StackFunctionAllowed(3, 3));
  EXPECT_TRUE(StackFunctionAllowed(7, 2));
}

TEST_F(BatchDialogRulesTest, NavigationStopsAtListEndsAndAt256) {
  EXPECT_TRUE(NextStepEnabled(1));
  GoToNextStep();
  EXPECT_EQ(EditedStep, 2);
  EXPECT_EQ(BatchStepCount, 2);
  // Going back from an empty last step shortens the list.
  GoToPreviousStep();
  EXPECT_EQ(EditedStep, 1);
  EXPECT_EQ(BatchStepCount, 1);
  GoToPreviousStep();
  EXPECT_EQ(EditedStep, 1);
  // A step that is set stays when going back.
  Build({9});
  GoToPreviousStep();
  EXPECT_EQ(BatchStepCount, 2);
  // "Farbbild in 3 s/w Bilder aufteilen" ends a list too.
  EditedStep = 2;
  ChooseBatchStep(2, 33);
  EXPECT_FALSE(NextStepEnabled(2));
  ChooseBatchStep(2, 9);
  EXPECT_TRUE(NextStepEnabled(2));
  // The last step: 256.
  while (EditedStep < MaxBatchSteps) {
    GoToNextStep();
    ChooseBatchStep(EditedStep, 6);
  }
  EXPECT_EQ(BatchStepCount, MaxBatchSteps);
  EXPECT_FALSE(NextStepEnabled(MaxBatchSteps));
  EXPECT_TRUE(NextStepEnabled(MaxBatchSteps - 1));
  GoToNextStep();
  EXPECT_EQ(EditedStep, MaxBatchSteps);
  EXPECT_GE(BatchSteps.size(), static_cast<std::size_t>(MaxBatchSteps + 1));
}

TEST_F(BatchDialogRulesTest, NewListForgetsEverything) {
  Build({9, 3});
  InputListActive = true;
  InputListEntries = {"/a/b.fit"};
  AllFilesInFolder = true;
  DriftComputed = true;
  DriftPerMinute = true;
  BatchDialogControls.TimestampChecked = true;
  BatchRunning = true;
  NewBatchList();
  EXPECT_EQ(BatchStepCount, 1);
  EXPECT_EQ(EditedStep, 1);
  EXPECT_EQ(BatchStepCodes[2], -1);
  EXPECT_EQ(BatchSteps[1], CatalogueEntry(StepFiles));
  EXPECT_FALSE(InputListActive);
  EXPECT_TRUE(InputListEntries.empty());
  EXPECT_FALSE(AllFilesInFolder || DriftComputed || DriftPerMinute || BatchRunning);
  EXPECT_FALSE(BatchDialogControls.TimestampChecked);
  // Then "&Start" with step 1 alone and no target extension is refused.
  EXPECT_EQ(BatchListRefusal(BatchStepCount, "", 0), TooFewStepsMessage);
}

TEST_F(BatchDialogRulesTest, ListRefusals) {
  struct Case {
    int steps;
    const char *ext;
    int images;
    std::string_view expected;
  };
  const Case cases[] = {
      {1, "", 0, TooFewStepsMessage},
      {1, ".TIF", 0, ""},
      {2, "", 0, ""},
      {2, "", SlotLimit - 4, ""},
      {2, "", SlotLimit - 3, TooManyImagesMessage},
      {2, "", 47, TooManyImagesMessage},
      {1, "", 47, TooManyImagesMessage},
      {0, ".FIT", 0, TooFewStepsMessage},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.steps << " " << c.ext << " " << c.images);
    EXPECT_EQ(BatchListRefusal(c.steps, c.ext, c.images), c.expected);
  }
}

TEST_F(BatchDialogRulesTest, HistogramLimitsTurnAuto) {
  for (const char *t : {"a", "A", "1a", "xa2", "Auto"})
    EXPECT_TRUE(MeansAutoLimits(t)) << t;
  for (const char *t : {"auto", "", "12", "1.5e3", "-4"})
    EXPECT_FALSE(MeansAutoLimits(t)) << t;
}

TEST_F(BatchDialogRulesTest, DroppedFiles) {
  // One file goes into the hidden list without switching step 1 to list mode.
  EXPECT_FALSE(AddDroppedBatchFiles({"/d/b 1.fit"}));
  EXPECT_FALSE(InputListActive);
  EXPECT_EQ(InputListEntries, std::vector<std::string>{"/d/b 1.fit"});
  // Two files switch it on; the unopenable and the half-extension names are dropped, the
  // new ones sorted among themselves after the former entries.
  EXPECT_TRUE(AddDroppedBatchFiles({"/d/Z.fit", "/d/notes.txt", "/d/a.FITS", "/d/x.fitx", "/d/ä-[1].tif"}));
  EXPECT_TRUE(InputListActive);
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"/d/b 1.fit", "/d/a.FITS", "/d/Z.fit", "/d/ä-[1].tif"}));
  EXPECT_EQ(BatchSteps[1].Values[0], "/d/b 1.fit");
  // Later drops do not switch again.
  EXPECT_FALSE(AddDroppedBatchFiles({"/d/c.fit", "/d/d.fit"}));
}

TEST_F(BatchDialogRulesTest, DeletingEntries) {
  InputListEntries = {"a", "b", "c", "d"};
  InputListActive = true;
  EXPECT_FALSE(DeleteSelectedBatchFiles({3, 1, 1, 17, -2}));
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(InputListActive);
  EXPECT_TRUE(DeleteSelectedBatchFiles({0, 1}));
  EXPECT_FALSE(InputListActive);
}

TEST_F(BatchDialogRulesTest, StepFilesMustLoadOrExist) {
  WriteBytes(dir.path / "dark frame.fit", "x");
  WriteBytes(dir.path / "ok.qnf", "x");
  WriteBytes(dir.path / "-damaged ü.qnk", "x");
  Build({11, 24, 9});
  BatchSteps[2].Values[0] = Path("dark frame.fit");
  BatchSteps[3].Values[0] = Path("ok.qnf");
  std::set<std::string> loaded;
  const StepFileLoader loader = [&](int, const std::string &f) {
    loaded.insert(f);
    return f.find("damaged") == std::string::npos;
  };
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount, loader), "");
  EXPECT_EQ(loaded, std::set<std::string>{Path("ok.qnf")});
  // A missing subtrahend.
  BatchSteps[2].Values[0] = Path("missing.fit");
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount, loader),
            "Die Datei " + Path("missing.fit") + "\n konnte nicht geöffnet werden.");
  // A damaged distortion file that exists but does not load.
  BatchSteps[2].Values[0] = Path("dark frame.fit");
  Build({25});
  BatchSteps[5].Values[0] = Path("-damaged ü.qnk");
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount, loader), CannotOpenFileMessage(Path("-damaged ü.qnk")));
  // Steps past the count are not checked.
  EXPECT_EQ(CheckBatchStepFiles(4, loader), "");
}

TEST_F(BatchDialogRulesTest, AddOntoNameNeverOverwrites) {
  std::set<std::string> files = {"/t/sum.fit", "/t/sum_1.fit"};
  const auto exists = [&](const std::string &f) { return files.count(f) > 0; };
  EXPECT_EQ(AddOntoTargetName("/t/sum.tif", exists), "/t/sum_2.fit");
  EXPECT_EQ(AddOntoTargetName("/t/other.fts", exists), "/t/other.fit");
  EXPECT_EQ(AddOntoTargetName("/t/Mond (1).fit", exists), "/t/Mond (1).fit");
}

TEST_F(BatchDialogRulesTest, StartFileCheck) {
  const auto exists = [](const std::string &f) { return f == "/d/a.fit"; };
  EXPECT_FALSE(StartFileAvailable(exists));
  BatchSteps[1].Values[0] = "  /d/a.fit ";
  EXPECT_TRUE(StartFileAvailable(exists));
  BatchSteps[1].Values[0] = "/d/gone.fit";
  EXPECT_FALSE(StartFileAvailable(exists));
  InputListActive = true;
  InputListEntries = {"/d/b.fit"};
  EXPECT_TRUE(StartFileAvailable(exists));
  EXPECT_EQ(TargetFolderQuestion("/x/y/"), "Der Zielordner:\n/x/y/\nexistiert nicht, soll der Ordner erstellt werden?");
}

TEST_F(BatchDialogRulesTest, StartHandsOverToTheEngine) {
  bool timer = false;
  BatchTimerHooks().isEnabled = [&] { return timer; };
  BatchTimerHooks().setEnabled = [&](bool on) { timer = on; };
  int started = 0;
  bool timerAtStart = false;
  BatchRunHooks().startRun = [&] {
    ++started;
    timerAtStart = timer;
  };
  StartBatchRun();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(timerAtStart);
  EXPECT_TRUE(BatchRunning);
  EXPECT_TRUE(BatchStatus.Visible && BatchStatus.RunActive && BatchStatus.PauseEnabled);
  EXPECT_FALSE(BatchStatus.CheckButtonVisible || BatchStatus.Paused);
  ResetBatchTimerHooks();
}

// ---- The editor page ----

struct PageCase {
  const char *what;
  int code;               // of step 2 (step 1 when 0)
  TRegistrationPage page; // for the registration steps
  int marks;              // selection of steps 10 and 14
  int function;           // StackFunction
  const char *start;      // step 1's start file
  bool list;              // input list active
  int flags;              // mode bits of step 2
  // What shows.
  bool option, secondOption, pixelButton, maximum, allFiles, shiftList, pages, functions, marksBox, kernels, listBox,
      fileButton, targetButton;
};

TEST_F(BatchDialogRulesTest, PageShowsTheControlsOfEachStepKind) {
  using P = TRegistrationPage;
  const P N = P::NormalComet;
  // clang-format off
  const PageCase cases[] = {
      // what                code page  marks fn start     list flags  opt   2nd   pixB  max   all   vl    pages func  marks kern  list  file  target
      {"files",              0,  N,     0, 0, "/d/a.fit", false, 0,  true, false,false,false,true, false,false,false,false,false,false,true, true},
      {"files from a list",  0,  N,     0, 0, "/d/a.fit", true,  0,  false,false,false,false,false,false,false,false,false,false,true, true, true},
      {"files of a video",   0,  N,     0, 0, "/d/v.avi", false, 0,  false,false,false,false,false,false,false,false,false,false,false,true, true},
      {"resize by ratio",    3,  N,     0, 0, "",         false, 0,  true, true, true, false,false,false,false,false,false,true, false,true, false},
      {"resize by pixels",   3,  N,     0, 0, "",         false, 2,  true, true, true, true, false,false,false,false,false,true, false,true, false},
      {"subtract",           11, N,     0, 0, "",         false, 0,  true, true, false,false,false,false,false,false,false,false,false,true, false},
      {"divide",             12, N,     0, 0, "",         false, 0,  true, false,false,false,false,false,false,false,false,false,false,true, false},
      {"network",            32, N,     0, 0, "",         false, 0,  false,false,false,false,false,false,false,false,false,false,false,true, false},
      {"blur",               9,  N,     0, 0, "",         false, 0,  false,false,false,false,false,false,false,false,false,false,false,false,false},
      {"add, no marks",      10, N,     0, 0, "",         false, 0,  false,false,false,false,false,true, true, true, true, false,false,false,false},
      {"add, two marks",     10, N,     2, 0, "",         false, 0,  true, false,false,false,false,true, true, true, true, false,false,false,false},
      {"max, two marks",     10, N,     2, 2, "",         false, 0,  false,false,false,false,false,true, true, true, true, false,false,false,false},
      {"add on planets",     10, P::PlanetMoon, 1, 0, "", false, 0,  true, false,false,false,false,true, true, true, true, false,false,false,false},
      {"add, Bayer special", 10, P::BayerSpecial, 1, 0, "",false,0,  false,false,false,false,false,true, true, false,true, false,false,false,false},
      {"match, no marks",    14, N,     0, 0, "",         false, 0,  false,false,false,false,false,true, false,false,true, false,false,false,false},
      {"match, M marks",     14, N,     3, 4, "",         false, 0,  true, false,false,false,false,true, false,false,true, false,false,false,false},
      {"empty step",         -1, N,     0, 0, "",         false, 0,  false,false,false,false,false,false,false,false,false,false,false,false,false},
  };
  // clang-format on
  for (const PageCase &c : cases) {
    SCOPED_TRACE(c.what);
    ResetBatchList();
    BatchSteps[1].Values[0] = c.start;
    InputListActive = c.list;
    if (c.list)
      InputListEntries = {"/d/a.fit", "/d/b.fit"};
    int n = 1;
    if (c.code != 0) {
      GoToNextStep();
      n = EditedStep;
      ChooseBatchStep(n, c.code);
      if (c.code >= 0)
        BatchSteps[2].Flags = c.flags;
      BatchSteps[2].Selection = c.code == 10 || c.code == 14 ? c.marks : BatchSteps[2].Selection;
      if (c.code == 10 || c.code == 14)
        BatchSteps[2].Option = CatalogueEntry(c.code).Option;
    }
    BatchDialogControls.RegistrationPage = c.page;
    StackFunction = c.function;
    const TStepPageView v = PrepareStepPage(n);
    EXPECT_EQ(v.OptionVisible, c.option);
    EXPECT_EQ(v.SecondOptionVisible, c.secondOption);
    EXPECT_EQ(v.PixelModeButtonVisible, c.pixelButton);
    EXPECT_EQ(v.MaximumValuesVisible, c.maximum);
    EXPECT_EQ(v.AllFilesVisible, c.allFiles);
    EXPECT_EQ(v.ShiftListVisible, c.shiftList);
    EXPECT_EQ(v.PagesVisible, c.pages);
    EXPECT_EQ(v.FunctionVisible, c.functions);
    EXPECT_EQ(v.MarksVisible, c.marksBox);
    EXPECT_EQ(v.InterpolationVisible, c.kernels);
    EXPECT_EQ(v.ListVisible, c.listBox);
    EXPECT_EQ(v.FileButtonVisible, c.fileButton);
    EXPECT_EQ(v.TargetButtonVisible, c.targetButton);
    EXPECT_EQ(v.PreviousEnabled, n > 1);
    EXPECT_EQ(v.FileButtonHint, n == 1 ? InputListHint : (c.code == 3 ? ResizeFileHint : ""));
    EXPECT_EQ(v.CalculateEnabled, v.Selection >= 0 && v.Selection <= 2);
  }
}

TEST_F(BatchDialogRulesTest, PageSideEffects) {
  // "Bayer spezial" stacks with "Add" only.
  Build({StepAddToTarget});
  StackFunction = 5;
  BatchDialogControls.RegistrationPage = TRegistrationPage::BayerSpecial;
  PrepareStepPage(2);
  EXPECT_EQ(StackFunction, 0);
  // "Normal/Komet" stores "0.0" for an empty drift, keeps a typed one.
  BatchDialogControls.RegistrationPage = TRegistrationPage::NormalComet;
  BatchSteps[2].Values = {"", "1,5", "", ""};
  PrepareStepPage(2);
  EXPECT_EQ(BatchSteps[2].Values[0], "0.0");
  EXPECT_EQ(BatchSteps[2].Values[1], "1,5");
  // A video as start file drops "Alle Dateien im Ordner" and the option of step 1.
  BatchSteps[1].Values[0] = "/d/Jupiter 1.AVI";
  BatchSteps[1].Option = CatalogueEntry(StepFiles).Option;
  AllFilesInFolder = true;
  const TStepPageView v = PrepareStepPage(1);
  EXPECT_FALSE(AllFilesInFolder || v.OptionChecked || v.AllFilesChecked);
  EXPECT_TRUE(BatchSteps[1].Option.empty());
  // "Alle Dateien im Ordner" disables the option of step 1.
  BatchSteps[1].Values[0] = "/d/a.fit";
  AllFilesInFolder = true;
  EXPECT_FALSE(PrepareStepPage(1).OptionEnabled);
  // An empty step past the list extends it.
  EXPECT_EQ(PrepareStepPage(7).Code, -1);
  EXPECT_GE(BatchSteps.size(), 8u);
  EXPECT_EQ(BatchSteps[7], CatalogueEntry(-1));
}

TEST_F(BatchDialogRulesTest, ResizeModeBitsAndAllFilesOption) {
  Build({StepResize});
  EXPECT_FALSE(StepModeBit(2, 1));
  SetStepModeBit(2, 1, true);
  SetStepModeBit(2, 2, true);
  EXPECT_EQ(BatchSteps[2].Flags, 6);
  EXPECT_TRUE(PrepareStepPage(2).PixelMode);
  SetStepModeBit(2, 1, false);
  EXPECT_EQ(BatchSteps[2].Flags, 4);
  // The empty template keeps its -1 when nothing changes.
  SetStepModeBit(9, 2, false);
  EXPECT_EQ(BatchSteps[9].Flags, -1);

  struct Case {
    bool all, option;
    const char *stored;
  };
  for (const Case &c : {Case{false, true, "Fehlende Dateien der Serie überspringen"}, Case{true, true, ""},
                        Case{false, false, ""}, Case{true, false, ""}}) {
    SetAllFilesInFolder(c.all, c.option);
    EXPECT_EQ(AllFilesInFolder, c.all);
    EXPECT_EQ(BatchSteps[1].Option, c.stored);
  }
}

TEST_F(BatchDialogRulesTest, MarkCountRules) {
  Build({StepAddToTarget});
  // 0 marks on "Bayer spezial" are refused and become 1.
  BatchDialogControls.RegistrationPage = TRegistrationPage::BayerSpecial;
  int index = 0;
  EXPECT_EQ(ChooseMarkCount(index, true), OnlyWithShiftMessage);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(BatchSteps[2].Selection, 1);
  EXPECT_TRUE(BatchSteps[2].Option.empty()); // no option on "Bayer spezial"
  // Elsewhere the option follows the box while it is shown.
  BatchDialogControls.RegistrationPage = TRegistrationPage::NormalComet;
  index = 2;
  EXPECT_EQ(ChooseMarkCount(index, true), "");
  EXPECT_EQ(BatchSteps[2].Option, CatalogueEntry(StepAddToTarget).Option);
  index = 0;
  ChooseMarkCount(index, true);
  EXPECT_EQ(BatchSteps[2].Selection, 0);
  EXPECT_TRUE(BatchSteps[2].Option.empty());
  // A loaded shift list of one mark is unchecked when two are chosen, kept for one.
  BatchDialogControls.ShiftListChecked = true;
  ShiftListLoaded = true;
  ShiftListMarkCount = 1;
  index = 1;
  ChooseMarkCount(index, false);
  EXPECT_TRUE(BatchDialogControls.ShiftListChecked);
  index = 2;
  ChooseMarkCount(index, false);
  EXPECT_FALSE(BatchDialogControls.ShiftListChecked || ShiftListLoaded);
  // A list of 0 marks counts as one.
  BatchDialogControls.ShiftListChecked = true;
  ShiftListMarkCount = 0;
  index = 1;
  ChooseMarkCount(index, false);
  EXPECT_TRUE(BatchDialogControls.ShiftListChecked);
  // "An Zieldatei anpassen": the option with any mark, also on "Bayer spezial".
  ResetBatchList();
  Build({StepMatchTarget});
  BatchDialogControls.RegistrationPage = TRegistrationPage::BayerSpecial;
  StackFunction = 3;
  index = 0;
  EXPECT_EQ(ChooseMarkCount(index, true), "");
  EXPECT_TRUE(BatchSteps[2].Option.empty());
  index = 3;
  ChooseMarkCount(index, true);
  EXPECT_EQ(BatchSteps[2].Option, CatalogueEntry(StepMatchTarget).Option);
}

// The run takes one mark count, that of its last registering step; the registering steps
// of the list are kept on it so that what the dialog shows is what the run does.
TEST_F(BatchDialogRulesTest, RegisteringStepsShareTheRunsMarkCount) {
  Build({StepMatchTarget, 9});
  int index = 1;
  EditedStep = 2;
  ChooseMarkCount(index, true);
  // A new registering step takes the count the list has.
  EditedStep = 3;
  GoToNextStep();
  ChooseBatchStep(4, StepAddToTarget);
  EXPECT_EQ(BatchSteps[4].Selection, 1);
  EXPECT_EQ(RunMarkStep(BatchStepCount), 4);
  EXPECT_FALSE(RegistrationMarksDisagree(BatchStepCount));
  // Choosing on either step sets both; an option whose box goes hidden is cleared.
  index = 0;
  ChooseMarkCount(index, true);
  EXPECT_EQ(BatchSteps[2].Selection, 0);
  EXPECT_TRUE(BatchSteps[2].Option.empty());
  EXPECT_TRUE(BatchSteps[4].Option.empty());
  EditedStep = 2;
  index = 3;
  ChooseMarkCount(index, true);
  EXPECT_EQ(BatchSteps[4].Selection, 3);
  // 0 marks on "Bayer spezial" are refused from step 14 too when the list adds on that page.
  BatchDialogControls.RegistrationPage = TRegistrationPage::BayerSpecial;
  index = 0;
  EXPECT_EQ(ChooseMarkCount(index, false), OnlyWithShiftMessage);
  EXPECT_EQ(BatchSteps[2].Selection, 1);
  EXPECT_EQ(BatchSteps[4].Selection, 1);
  BatchDialogControls.RegistrationPage = TRegistrationPage::NormalComet;
  // A list opened from a file may disagree: the question names the step and count that
  // act; sharing gives every registering step that count.
  BatchSteps[2].Selection = 2;
  BatchSteps[2].Option = CatalogueEntry(StepMatchTarget).Option;
  BatchSteps[4].Selection = 0;
  EXPECT_TRUE(RegistrationMarksDisagree(BatchStepCount));
  EXPECT_FALSE(RegistrationMarksDisagree(3)) << "a run up to step 3 has one registering step";
  EXPECT_EQ(MarksDisagreeQuestion(BatchStepCount),
            "Die Registrierschritte der Liste haben verschiedene Anzahlen von Markierungen.\n"
            "Der Lauf verwendet für alle die Anzahl des 4. Bearbeitungsschritts: 0.\n"
            "Soll der Lauf so starten?");
  ShareRunMarkCount(BatchStepCount);
  EXPECT_EQ(BatchSteps[2].Selection, 0);
  EXPECT_TRUE(BatchSteps[2].Option.empty()) << "its box is hidden with 0 marks";
  EXPECT_FALSE(RegistrationMarksDisagree(BatchStepCount));
  // Lists without a registering step never disagree.
  ResetBatchList();
  Build({9});
  EXPECT_EQ(RunMarkStep(BatchStepCount), 0);
  EXPECT_FALSE(RegistrationMarksDisagree(BatchStepCount));
}

// "Doppelt so großes Swarp-Bild erstellen" acts only where the dialog shows its box.
TEST_F(BatchDialogRulesTest, HiddenDoubleSizeOptionIsDroppedWhenARunIsPrepared) {
  struct Case {
    const char *what;
    int marks, function;
    bool kept;
  };
  const Case cases[] = {
      {"fresh step, 0 marks", 0, 0, false},
      {"1 mark, Add", 1, 0, true},
      {"2 marks, Add", 2, 0, true},
      {"multipoint, Add", 3, 0, true},
      {"1 mark, Max", 1, 2, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetBatchList();
    Build({9, StepAddToTarget});
    ASSERT_EQ(BatchSteps[3].Option, CatalogueEntry(StepAddToTarget).Option) << "the catalogue's option is on";
    BatchSteps[3].Selection = c.marks;
    StackFunction = c.function;
    ASSERT_TRUE(ApplyRegistrationSettings(BatchStepCount).Message.empty());
    EXPECT_EQ(BatchSteps[3].Option.empty(), !c.kept);
  }
  StackFunction = 0;
}

TEST_F(BatchDialogRulesTest, StackFunctionAndPageRules) {
  Build({StepAddToTarget});
  BatchSteps[2].Selection = 1;
  BatchSteps[2].Option = CatalogueEntry(StepAddToTarget).Option;
  // On step 2 "Sigma" is taken and the option goes.
  int index = 5;
  EXPECT_EQ(ChooseStackFunction(index, true), "");
  EXPECT_EQ(StackFunction, 5);
  EXPECT_TRUE(BatchSteps[2].Option.empty());
  index = 0;
  ChooseStackFunction(index, true);
  EXPECT_EQ(BatchSteps[2].Option, CatalogueEntry(StepAddToTarget).Option);
  // From step 3 on it is refused.
  ResetBatchList();
  Build({9, StepAddToTarget});
  StackFunction = 1;
  index = 4;
  EXPECT_EQ(ChooseStackFunction(index, false), StackFunctionStepMessage);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(StackFunction, 0);
  // "Bayer spezial" sets "Add", drops the option and raises 0 marks to 1.
  StackFunction = 2;
  BatchSteps[3].Selection = 0;
  BatchSteps[3].Option = "x";
  ChooseRegistrationPage(TRegistrationPage::BayerSpecial);
  EXPECT_EQ(StackFunction, 0);
  EXPECT_EQ(BatchSteps[3].Selection, 1);
  EXPECT_TRUE(BatchSteps[3].Option.empty());
  ChooseRegistrationPage(TRegistrationPage::PlanetMoon);
  ChoosePlanetMethod(1);
  EXPECT_EQ(BatchDialogControls.PlanetMethod, 1);
  EXPECT_FALSE(PrepareStepPage(3).EdgeEnabled);
  ChoosePlanetMethod(0);
  EXPECT_TRUE(PrepareStepPage(3).EdgeEnabled);
}

TEST_F(BatchDialogRulesTest, BayerPatternFileMustLoadAndBeBayer) {
  Build({StepAddToTarget});
  BatchSteps[2].Values[0] = "0.0";
  const std::string missing = Path("Kamera [ä].qcm");
  EXPECT_EQ(ChooseBayerPatternFile(missing), CannotOpenFileMessage(missing));
  EXPECT_EQ(BatchSteps[2].Values[0], "");
  EXPECT_EQ(BayerPatternFile, "*.qcm");
  const std::string damaged = Qcm("-kaputt.qcm", DamagedQcm);
  EXPECT_EQ(ChooseBayerPatternFile(damaged), CannotOpenFileMessage(damaged));
  const std::string cyan = Qcm("cmy (1).qcm", CyanQcm);
  EXPECT_EQ(ChooseBayerPatternFile(cyan), NotBayerMessage);
  EXPECT_EQ(BayerPatternFile, "*.qcm");
  const std::string bayer = Qcm("Kamera ä.qcm", BayerQcm);
  EXPECT_EQ(ChooseBayerPatternFile(bayer), "");
  EXPECT_EQ(BatchSteps[2].Values[0], bayer);
  EXPECT_EQ(BayerPatternFile, bayer);
  // Preparing a run stores the pattern for the accumulation.
  BatchDialogControls.RegistrationPage = TRegistrationPage::BayerSpecial;
  MosaicPattern = {};
  EXPECT_EQ(ApplyRegistrationSettings(BatchStepCount).Message, "");
  EXPECT_TRUE(BayerSpecial);
  EXPECT_EQ(MosaicPattern[0][0], 2);
  EXPECT_EQ(MosaicPattern[1][1], 0);
  EXPECT_EQ(RowMode, 1);
}

// ---- Files of the steps ----

TEST_F(BatchDialogRulesTest, FileChoiceByStepCode) {
  struct Case {
    int code;
    TStepFileKind kind;
    std::string_view filter;
  };
  const Case cases[] = {
      {0, TStepFileKind::Picture, ""},
      {11, TStepFileKind::Picture, ""},
      {12, TStepFileKind::Picture, ""},
      {20, TStepFileKind::Picture, ""},
      {3, TStepFileKind::Resize, "Quenlith Größenverhältnis|*.qng"},
      {13, TStepFileKind::Mosaic, "Quenlith Farb-CCD Mosaik|*.qcm"},
      {24, TStepFileKind::ColourCorrection, "Quenlith Farbkorrektur|*.qnf"},
      {25, TStepFileKind::Rectify, "Quenlith Kissenentzerrung|*.qnk"},
      {32, TStepFileKind::Network, "Universeller Neuronal Network Filter|*.nnf"},
      {34, TStepFileKind::Histogram, "Quenlith Histogrammeinstellung|*.qnh"},
      {41, TStepFileKind::Wavelet, "Wavelet Einstellungen|*.wvl"},
      {42, TStepFileKind::Frequency, "Quenlith Frequenzgang|*.qfg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    const TStepFileChoice choice = StepFileChoice(c.code);
    EXPECT_EQ(choice.Kind, c.kind);
    EXPECT_EQ(choice.Filter, c.filter);
  }
}

TEST_F(BatchDialogRulesTest, QngFilesSetTheResizeStep) {
  struct Case {
    const char *what;
    const char *bytes;
    bool ok;
    const char *x, *y;
    bool pixels;
    int kernel;
    bool antiMoire, box;
  };
  // The step starts in ratio mode, kernel 2, "Anti Moiré" on, no box.
  const Case cases[] = {
      {"pixels, all lines", "V4 P640\r\n480\r\n4\r\nAMF\r\nBOX\r\n", true, "640", "480", true, 4, true, true},
      {"ratio, all lines", "V4 G0.5\r\n0,25\r\n0\r\nnoAMF\r\nnoBOX\r\n", true, "0.5", "0,25", false, 0, false, false},
      {"old ratio file", "2.0\r\n1.5\r\n", true, "2.0", "1.5", false, 2, true, false},
      {"old file, four lines", "2.0\r\n1.5\r\n5\r\nnoAMF\r\n", true, "2.0", "1.5", false, 5, false, false},
      {"kernel out of range", "V4 P10\r\n20\r\n9\r\nAMF\r\n", true, "10", "20", true, 2, true, false},
      {"LF only", "V4 P7\n8\n1\nAMF\nBOX\n", true, "7", "8", true, 1, true, true},
      {"one line", "V4 P640\r\n", false, "1.0", "1.0", false, 2, true, false},
      {"empty", "", false, "1.0", "1.0", false, 2, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ResetBatchList();
    Build({StepResize});
    BatchSteps[2].Option = CatalogueEntry(StepResize).Option;
    const std::string file = Path(std::string("Maß ") + c.what + ".qng");
    WriteBytes(file, c.bytes);
    EXPECT_EQ(ApplyQngToResizeStep(2, file), c.ok);
    EXPECT_EQ(BatchSteps[2].Values[0], c.x);
    EXPECT_EQ(BatchSteps[2].Values[1], c.y);
    EXPECT_EQ(StepModeBit(2, 1), c.pixels);
    EXPECT_EQ(BatchSteps[2].Selection, c.kernel);
    EXPECT_EQ(!BatchSteps[2].Option.empty(), c.antiMoire);
    EXPECT_EQ(StepModeBit(2, 0), c.box);
  }
  // Chosen through SpeedButton1: a file that is no resize file gives the message.
  EditedStep = 2;
  const std::string bad = Path("Maß one line.qng");
  EXPECT_EQ(ApplyChosenStepFiles({bad}).Message, CannotOpenFileMessage(bad));
  EXPECT_EQ(ApplyChosenStepFiles({}).Message, "");
}

TEST_F(BatchDialogRulesTest, ChosenFilesOfTheSteps) {
  // Step 1: one picture is the start file; several make the input list.
  EXPECT_FALSE(ApplyChosenStepFiles({"/d/b.fit"}).ListShown);
  EXPECT_EQ(BatchSteps[1].Values[0], "/d/b.fit");
  EXPECT_FALSE(InputListActive);
  EXPECT_TRUE(ApplyChosenStepFiles({"/d/c.fit", "/d/a.fit"}).ListShown);
  EXPECT_TRUE(InputListActive);
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"/d/a.fit", "/d/c.fit"}));
  EXPECT_EQ(BatchSteps[1].Values[0], "/d/a.fit");
  // With the list shown one more file joins it and becomes the start file.
  ApplyChosenStepFiles({"/d/0.fit"});
  EXPECT_EQ(InputListEntries.size(), 3u);
  EXPECT_EQ(BatchSteps[1].Values[0], "/d/0.fit");

  // A distortion file that cannot be read is not taken; a mosaic that does not load neither.
  Build({25});
  ApplyChosenStepFiles({Path("-kissen ü.qnk")});
  EXPECT_EQ(BatchSteps[2].Values[0], "*.qnk");
  WriteBytes(Path("-kissen ü.qnk"), "0.1\r\n0.2\r\n");
  ApplyChosenStepFiles({Path("-kissen ü.qnk")});
  EXPECT_EQ(BatchSteps[2].Values[0], Path("-kissen ü.qnk"));
  ChooseBatchStep(2, 13);
  Qcm("gut.qcm", CyanQcm); // any mosaic that loads
  EXPECT_EQ(ApplyChosenStepFiles({Path("schlecht.qcm")}).Message, CannotOpenFileMessage(Path("schlecht.qcm")));
  EXPECT_EQ(BatchSteps[2].Values[0], "*.qcm");
  EXPECT_EQ(ApplyChosenStepFiles({Path("gut.qcm")}).Message, "");
  EXPECT_EQ(BatchSteps[2].Values[0], Path("gut.qcm"));
  // The network, wavelet and frequency files are only named.
  for (int code : {32, 41, 42}) {
    ChooseBatchStep(2, code);
    ApplyChosenStepFiles({Path("f (1)")});
    EXPECT_EQ(BatchSteps[2].Values[0], Path("f (1)"));
  }

  // "Histogramm Funktion": the limits come from the .qnh file, no slot keeps anything.
  ChooseBatchStep(2, 34);
  MakeImage(1, 4, 4, 1, [](int x, int, int) { return static_cast<float>(x * 100); });
  DisplaySettings[1].Channels[0].Black = 12.5f;
  DisplaySettings[1].Channels[0].White = 4000.0f;
  ASSERT_TRUE(SaveDisplaySettings(1, Path("grenzen.qnh")));
  const auto levels = [] {
    std::vector<float> v;
    for (const TDisplaySettings &d : DisplaySettings)
      v.insert(v.end(), {d.Channels[0].Black, d.Channels[0].White});
    return v;
  };
  const std::vector<float> before = levels();
  ApplyChosenStepFiles({Path("grenzen.qnh")});
  EXPECT_EQ(BatchSteps[2].Values[0], Path("grenzen.qnh"));
  EXPECT_EQ(BatchSteps[2].Values[1], "12.5");
  EXPECT_EQ(BatchSteps[2].Values[2], "4000");
  EXPECT_EQ(levels(), before);
}

TEST_F(BatchDialogRulesTest, StepFileCheckLoadsTheParameterFiles) {
  // Without a loader given, the real readers decide.
  WriteBytes(Path("farbe ok.qnf"), "100\r\n0\r\n0\r\n0\r\n100\r\n0\r\n0\r\n0\r\n100\r\n");
  WriteBytes(Path("farbe kaputt.qnf"), "100\r\n0\r\nx\r\n");
  Build({24});
  BatchSteps[2].Values[0] = Path("farbe ok.qnf");
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount), "");
  BatchSteps[2].Values[0] = Path("farbe kaputt.qnf");
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount), CannotOpenFileMessage(Path("farbe kaputt.qnf")));
  // A mosaic must load.
  ChooseBatchStep(2, 13);
  BatchSteps[2].Values[0] = Qcm("m.qcm", DamagedQcm);
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount), CannotOpenFileMessage(Path("m.qcm")));
  Qcm("m.qcm", BayerQcm);
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount), "");
}

TEST_F(BatchDialogRulesTest, MarkRectanglesAreCentredOnPoints) {
  int placed = -1;
  Hooks().placeMarks = [&](int slot) { placed = slot; };
  struct Case {
    int mark;
    double x, y;
    TImageRect expected;
  };
  // A 10 x 6 rectangle (right and bottom inclusive: 11 x 7 pixels).
  const Case cases[] = {
      {1, 50, 40, {45, 37, 55, 43}},
      {2, 50.5, 40.5, {46, 38, 56, 44}}, // halves to the even neighbour
      {1, 3, 2, {-2, -1, 8, 5}},         // partly outside the image
  };
  for (const Case &c : cases) {
    SlotMarks[3].Shape1 = {0, 0, 10, 6};
    SlotMarks[3].Shape2 = {0, 0, 10, 6};
    PlaceMarkControl(3, c.mark, c.x, c.y);
    EXPECT_EQ(c.mark == 1 ? SlotMarks[3].Shape1 : SlotMarks[3].Shape2, c.expected);
    EXPECT_EQ(placed, 3);
  }
  placed = -1;
  PlaceMarkControl(3, 3, 1, 1);
  PlaceMarkControl(77, 1, 1, 1);
  EXPECT_EQ(placed, -1);
}

TEST_F(BatchDialogRulesTest, RegistrationSettingsOfARun) {
  Build({9, StepAddToTarget});
  struct Case {
    const char *what;
    TRegistrationPage page;
    int method;
    const char *x, *y;
    bool timestamp;
    bool loads;
    std::string message;
    bool cross, planet, bayer;
    double dx, dy;
  };
  const std::string qcm = Path("Bayer ä.qcm");
  const Case cases[] = {
      {"drift", TRegistrationPage::NormalComet, 0, "1,5", "-2", true, true, "", false, false, false, 1.5, -2},
      {"empty drift", TRegistrationPage::NormalComet, 0, "", "", false, true, "", false, false, false, 0, 0},
      {"letter in the drift", TRegistrationPage::NormalComet, 0, "1.5", "2a", false, true,
       "'2a' ist kein gültiger Gleitkommawert", false, false, false, 1.5, 0},
      {"planet edges", TRegistrationPage::PlanetMoon, 0, "9", "9", false, true, "", false, true, false, 0, 0},
      {"planet correlation", TRegistrationPage::PlanetMoon, 1, "9", "9", false, true, "", true, false, false, 0, 0},
      {"Bayer", TRegistrationPage::BayerSpecial, 0, "", "", false, true, "", false, false, true, 0, 0},
      {"Bayer, damaged file", TRegistrationPage::BayerSpecial, 0, "", "", false, false, CannotOpenFileMessage(qcm),
       false, false, false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    BatchDialogControls.RegistrationPage = c.page;
    BatchDialogControls.PlanetMethod = c.method;
    BatchDialogControls.TimestampChecked = c.timestamp;
    BatchSteps[3].Values[0] = c.x;
    BatchSteps[3].Values[1] = c.y;
    BayerPatternFile = qcm;
    CometDrift = {};
    DriftPerMinute = false;
    BatchPlanetMode = true;
    Qcm("Bayer ä.qcm", c.loads ? BayerQcm : DamagedQcm);
    const TRegistrationSettings r = ApplyRegistrationSettings(BatchStepCount);
    EXPECT_EQ(r.Message, c.message);
    EXPECT_EQ(r.CrossCorrelation, c.cross);
    EXPECT_EQ(BatchPlanetMode, c.planet);
    EXPECT_EQ(BayerSpecial, c.bayer);
    // "nach Timestamp": the edits hold the drift per minute.
    EXPECT_DOUBLE_EQ(c.timestamp ? CometDrift.XPerMinute : CometDrift.XPerImage, c.dx);
    EXPECT_DOUBLE_EQ(c.timestamp ? CometDrift.YPerMinute : CometDrift.YPerImage, c.dy);
    EXPECT_EQ(c.timestamp ? CometDrift.XPerImage : CometDrift.XPerMinute, 0.0) << "the other pair stays";
    EXPECT_EQ(DriftPerMinute, c.timestamp);
  }
  // "An Zieldatei anpassen" with "Kreuzkorrelation".
  ResetBatchList();
  Build({StepMatchTarget});
  EXPECT_TRUE(ApplyRegistrationSettings(BatchStepCount).CrossCorrelation);
  BatchSteps[2].Option.clear();
  EXPECT_FALSE(ApplyRegistrationSettings(BatchStepCount).CrossCorrelation);
}

} // namespace
} // namespace quenlith
