// The batch dialog's rules on the step list: choosing steps (the list cut at "Zur
// Zieldatei addieren"), navigation, "Neue Liste", the input list, the checks before a run
// and the hand-over to the engine.
#include "core/BatchGlobals.h"
#include "core/Slots.h"
#include "stacking/BatchControl.h"
#include "stacking/BatchDialogRules.h"
#include "stacking/BatchSteps.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <set>

namespace quenlith {
namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

// The rules under test are free functions over global state: the step list, the edited step, the
// input list and the run flags. The fixture therefore resets that state around each test, and the
// tests fill the list with Build or write the globals directly, call one rule and read the globals
// back.
class BatchDialogRulesTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetBatchControl();
    ResetBatchList();
    BatchRunHooks() = {};
    BatchRunning = false;
  }
  void TearDown() override {
    // The hand-over test installs a callback that captures its own local variables by reference,
    // so it must not stay installed once that test body has returned.
    BatchRunHooks() = {};
    ResetBatchControl();
    BatchRunning = false;
  }
  // A list of the given codes for steps 2, 3, ...
  void Build(std::initializer_list<int> codes) {
    // EditedStep advances before each choice, so a second Build call goes on where the last one
    // stopped. On a fresh list {9, 3} puts 9 in step 2 and 3 in step 3.
    for (int code : codes) {
      GoToNextStep();
      ChooseBatchStep(EditedStep, code);
    }
  }
  std::string Path(const std::string &name) const { return (dir.path / name).string(); }
  TempDir dir{"quenlith_batchdlg_"};
};

TEST_F(BatchDialogRulesTest, ChoosingAStepCopiesTheCatalogueRecord) {
  Build({9, 3});
  // The count includes the fixed file step, so two chosen codes make three steps.
  EXPECT_EQ(BatchStepCount, 3);
  EXPECT_EQ(BatchStepCodes[2], 9);
  EXPECT_EQ(BatchStepCodes[3], 3);
  EXPECT_EQ(BatchSteps[3].Name, CatalogueEntry(3).Name);
  EXPECT_EQ(BatchSteps[3].Captions, CatalogueEntry(3).Captions);
  EXPECT_EQ(BatchSteps[3].Flags, 0);
  // The blank item empties the step.
  ChooseBatchStep(3, -1);
  EXPECT_EQ(BatchStepCodes[3], -1);
  // Emptying replaces the whole record with the blank catalogue entry, not just the code, so no
  // caption or value of the former step stays behind.
  EXPECT_EQ(BatchSteps[3], CatalogueEntry(-1));
  // Step 1 stays "Dateien festlegen" whatever is chosen for it.
  ChooseBatchStep(1, 11);
  EXPECT_EQ(BatchStepCodes[1], StepFiles);
}

TEST_F(BatchDialogRulesTest, DivideAndMaskStartWithTheirOptionOff) {
  // Codes 12 and 20 lose the option text the catalogue holds for them, while 11 keeps its own and
  // proves that the clearing depends on the code.
  for (int code : {12, 20, 11}) {
    SCOPED_TRACE(code);
    ResetBatchList();
    Build({code});
    EXPECT_FALSE(CatalogueEntry(code).Option.empty());
    EXPECT_EQ(BatchSteps[2].Option.empty(), code != 11);
  }
}

TEST_F(BatchDialogRulesTest, AddToTargetCutsTheList) {
  // Eight codes and step 1 give nine steps, so cutting at step 5 has four steps to remove.
  Build({11, 12, 9, 3, 5, 6, 7, 8});
  ASSERT_EQ(BatchStepCount, 9);
  EditedStep = 5;
  ChooseBatchStep(5, StepAddToTarget);
  EXPECT_EQ(BatchStepCount, 5);
  // The steps behind the cut must be blanked as well as dropped from the count; otherwise their
  // old records could reappear when the list grows again.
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
  // With the add step at step 2 the functions 3 and 5 stay. Further down, 4 and 5 fall back to 0,
  // while 1 and 2 are kept.
  for (const Case &c : {Case{2, 5, 5}, Case{2, 3, 3}, Case{3, 5, 0}, Case{3, 4, 0}, Case{3, 2, 2}, Case{4, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.step << " " << c.function);
    ResetBatchList();
    // The function has to be set before the add step is chosen, since that choice is what drops
    // it.
    StackFunction = c.function;
    // Fillers take the steps before the wanted one: for step 4 the loop runs twice and fills 2 and
    // 3, and for step 2 it does not run.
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
  // A further step back at step 1 changes nothing.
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
  // Replacing the ending step with an ordinary one opens the list again, so the end depends on the
  // step's present code.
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
  // Steps are numbered from 1 and used directly as indices, so 256 steps need at least 257
  // elements.
  EXPECT_GE(BatchSteps.size(), static_cast<std::size_t>(MaxBatchSteps + 1));
}

TEST_F(BatchDialogRulesTest, NewListForgetsEverything) {
  Build({9, 3});
  // Each value is moved away from its empty or false state first, so that a reset which forgets
  // one of them shows up below.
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
  // One flag left true is enough to fail this line.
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
  // One step or none is refused for lack of steps, unless a single step comes with a target
  // extension. The image limit lies between SlotLimit - 4, still accepted, and SlotLimit - 3. It
  // also outranks the step rule: one step, no extension and 47 images reports too many images.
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
  // Lower-case "auto" gives false although "Auto" gives true, and the e of an exponent does not
  // count as a letter that turns the limits.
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
  // Sorting ignores case, so a.FITS comes before Z.fit. The former entry "b 1.fit" stays in front,
  // although a sort of the whole list would put it between them.
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"/d/b 1.fit", "/d/a.FITS", "/d/Z.fit", "/d/ä-[1].tif"}));
  EXPECT_EQ(BatchSteps[1].Values[0], "/d/b 1.fit");
  // Later drops do not switch again.
  EXPECT_FALSE(AddDroppedBatchFiles({"/d/c.fit", "/d/d.fit"}));
}

TEST_F(BatchDialogRulesTest, DeletingEntries) {
  InputListEntries = {"a", "b", "c", "d"};
  InputListActive = true;
  // The indices count from 0 and may be unsorted, doubled or out of range. Only 3 and 1 take
  // effect here; removing index 1 twice would also lose "c".
  EXPECT_FALSE(DeleteSelectedBatchFiles({3, 1, 1, 17, -2}));
  EXPECT_EQ(InputListEntries, (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(InputListActive);
  // True reports that the list has become empty, which also ends list mode.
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
  // The loader records what it is asked to open and fails on names containing "damaged", so the
  // one-byte files need no real content.
  const StepFileLoader loader = [&](int, const std::string &f) {
    loaded.insert(f);
    return f.find("damaged") == std::string::npos;
  };
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount, loader), "");
  // The file of step 2 only has to exist and is not passed to the loader, while the file of step 3
  // is really loaded.
  EXPECT_EQ(loaded, std::set<std::string>{Path("ok.qnf")});
  // A missing subtrahend.
  BatchSteps[2].Values[0] = Path("missing.fit");
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount, loader),
            "Die Datei " + Path("missing.fit") + "\n konnte nicht geöffnet werden.");
  // A damaged distortion file that exists but does not load.
  BatchSteps[2].Values[0] = Path("dark frame.fit");
  // EditedStep is still 4 from the first Build, so this code lands in step 5.
  Build({25});
  BatchSteps[5].Values[0] = Path("-damaged ü.qnk");
  EXPECT_EQ(CheckBatchStepFiles(BatchStepCount, loader), CannotOpenFileMessage(Path("-damaged ü.qnk")));
  // Steps past the count are not checked.
  EXPECT_EQ(CheckBatchStepFiles(4, loader), "");
}

TEST_F(BatchDialogRulesTest, AddOntoNameNeverOverwrites) {
  std::set<std::string> files = {"/t/sum.fit", "/t/sum_1.fit"};
  const auto exists = [&](const std::string &f) { return files.count(f) > 0; };
  // The extension becomes .fit before the first test for existence. Then sum.fit and sum_1.fit are
  // both taken, which leaves sum_2.fit.
  EXPECT_EQ(AddOntoTargetName("/t/sum.tif", exists), "/t/sum_2.fit");
  EXPECT_EQ(AddOntoTargetName("/t/other.fts", exists), "/t/other.fit");
  EXPECT_EQ(AddOntoTargetName("/t/Mond (1).fit", exists), "/t/Mond (1).fit");
}

TEST_F(BatchDialogRulesTest, StartFileCheck) {
  const auto exists = [](const std::string &f) { return f == "/d/a.fit"; };
  EXPECT_FALSE(StartFileAvailable(exists));
  // Blanks around the name are trimmed before the file is looked up.
  BatchSteps[1].Values[0] = "  /d/a.fit ";
  EXPECT_TRUE(StartFileAvailable(exists));
  BatchSteps[1].Values[0] = "/d/gone.fit";
  EXPECT_FALSE(StartFileAvailable(exists));
  InputListActive = true;
  InputListEntries = {"/d/b.fit"};
  // The listed file does not exist for this callback, yet the check passes: in list mode an entry
  // is enough here.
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
    // The timer's state is copied inside the callback, which proves that it was switched on before
    // the run started and not just by the end of StartBatchRun.
    timerAtStart = timer;
  };
  StartBatchRun();
  EXPECT_EQ(started, 1);
  EXPECT_TRUE(timerAtStart);
  EXPECT_TRUE(BatchRunning);
  EXPECT_TRUE(BatchStatus.Visible && BatchStatus.RunActive && BatchStatus.PauseEnabled);
  EXPECT_FALSE(BatchStatus.CheckButtonVisible || BatchStatus.Paused);
  // The timer hooks refer to the local variable above, so they are taken out before it goes out of
  // scope.
  ResetBatchTimerHooks();
}

} // namespace
} // namespace quenlith
