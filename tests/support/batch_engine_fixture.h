#pragma once
// The batch engine driven tick by tick: a scripted host that records messages, answers
// questions from a queue and plays the user's part of the star check, and a fixture that
// sets up a step list, starts the run and drives its ticks.
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "support/batch_engine_state.h"
#include "support/slot_images.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quenlith::testing_support {

namespace fs = std::filesystem;

struct ScriptedHost : TBatchHost {
  std::vector<std::string> *messages = nullptr;
  std::deque<DialogAnswer> *answers = nullptr;
  int *questions = nullptr;
  int *pumps = nullptr;
  std::function<void()> *onPump = nullptr;
  void Message(const std::string &text) override { messages->push_back(text); }
  DialogAnswer YesNoCancel(const std::string &, const std::string &) override {
    ++*questions;
    if (answers->empty())
      return DialogAnswer::Cancel;
    const DialogAnswer a = answers->front();
    answers->pop_front();
    return a;
  }
  void StatusChanged() override {}
  void ProcessMessages() override {
    ++*pumps;
    if (*onPump)
      (*onPump)();
  }
  // The user's part of the star check: sets marks and presses a button (or nothing).
  std::function<void()> *onStarCheck = nullptr;
  void WaitStarCheck() override {
    ++*starChecks;
    if (*onStarCheck)
      (*onStarCheck)();
    else
      CheckContinue = BatchStop = true;
  }
  int *starChecks = nullptr;
  // The open dialog: the script picks a file (false: cancelled).
  std::function<bool(std::string &)> *onChooseFile = nullptr;
  bool ChooseImageFile(std::string &fileName) override { return *onChooseFile && (*onChooseFile)(fileName); }
  int *batchDialogShown = nullptr;
  void ShowBatchDialog() override { ++*batchDialogShown; }
  void ShowImage(int slot) override { SlotHasWindow[static_cast<size_t>(slot)] = true; }
  // What the windows are asked to show: the slot's marks, a slot's new caption.
  std::function<void(int)> *onShowMarks = nullptr;
  std::function<void(int)> *onCaption = nullptr;
  void ShowMarks(int slot) override {
    TBatchHost::ShowMarks(slot);
    if (*onShowMarks)
      (*onShowMarks)(slot);
  }
  void CaptionChanged(int slot) override {
    if (*onCaption)
      (*onCaption)(slot);
  }
  void Redraw(int) override {}
  void RefreshHistogram() override {}
};

struct Step {
  int code;
  std::vector<std::string> values;
  bool optionOn = true;
};

class BatchEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetBatchEngineState();
    // Writers report through the shell's message box: those messages count too.
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().closeSlotWindow = [](int slot) {
      ReleaseSlot(slot);
      return true;
    };
    BatchEngine().SetHost(Wired(std::make_unique<ScriptedHost>()));
    InstallBatchEngine();
  }

  // A scripted host (or one derived from it) wired to this fixture's records.
  template <typename Host> std::unique_ptr<Host> Wired(std::unique_ptr<Host> host) {
    host->messages = &messages;
    host->answers = &answers;
    host->questions = &questions;
    host->pumps = &pumps;
    host->onPump = &onPump;
    host->onStarCheck = &onStarCheck;
    host->starChecks = &starChecks;
    host->onShowMarks = &onShowMarks;
    host->onCaption = &onCaption;
    host->onChooseFile = &onChooseFile;
    host->batchDialogShown = &batchDialogShown;
    return host;
  }
  void TearDown() override {
    BatchRunning = false;
    BatchStop = false;
    BatchEngine().SetHost(nullptr);
    BatchRunHooks().startRun = {};
    ResetShellHooks();
    ResetBatchTimerHooks();
    ResetAllSlots();
  }

  // Step 1 and the later steps as the batch dialog leaves them.
  void SetList(const std::string &start, const std::string &target, const std::vector<Step> &steps) {
    ResetBatchList();
    BatchSteps[1].Values[0] = start;
    BatchSteps[1].Values[1] = target;
    GrowStepList(static_cast<int>(steps.size()) + 2);
    int n = 1;
    for (const Step &s : steps) {
      ++n;
      BatchSteps[static_cast<size_t>(n)] = CatalogueEntry(s.code);
      BatchStepCodes[static_cast<size_t>(n)] = s.code;
      for (size_t k = 0; k < s.values.size(); ++k)
        BatchSteps[static_cast<size_t>(n)].Values[k] = s.values[k];
      if (!s.optionOn)
        BatchSteps[static_cast<size_t>(n)].Option.clear();
    }
    BatchStepCount = n;
  }

  // What the batch dialog prepares before a run: folders and the run state.
  void Prepare() {
    StartFolder = fs::path(BatchSteps[1].Values[0]).parent_path().string() + "/";
    TargetFolderGiven = false;
    NormalizeTargetFolder(BatchSteps[1].Values[1], TargetFolder);
    if (const int cut = FirstAddToTargetStep(); cut > 0)
      BatchStepCount = cut;
    CurrentInputName = BatchSteps[1].Values[0];
    BatchEngine().PrepareRun();
  }
  // What "&Start" does before the engine's ticks: the preparation and the hand-over.
  void Start() {
    Prepare();
    StartBatchRun();
  }

  // Ticks back to back while the timer is on; the number of ticks.
  int Drive(int limit = 100000) {
    int ticks = 0;
    while (BatchRunning && BatchTimerEnabled() && ticks < limit) {
      BatchEngine().Tick();
      ++ticks;
    }
    return ticks;
  }

  void Run(const std::string &start, const std::string &target, const std::vector<Step> &steps) {
    SetList(start, target, steps);
    Start();
    Drive();
  }

  // A FITS file of a w x h image from f (plane count 1 or 3).
  void WriteFits(const fs::path &name, int w, int h, int planes, const std::function<float(int, int, int)> &f,
                 int bitpix = -32) {
    MakeImage(40, w, h, planes, f);
    SlotUsed[40] = true;
    UpdateMinMax(40);
    ASSERT_TRUE(SaveFits(40, bitpix, name.string(), false, false)) << name;
    FreeSlot(40);
  }

  float ValueOf(const fs::path &file, int x, int y, int plane = 1) {
    EXPECT_TRUE(LoadImageFile(41, file.string())) << file;
    const FIT &img = SlotImage[41];
    const float v = img.Planes[static_cast<size_t>(plane)][static_cast<size_t>(y) * img.Width + x];
    FreeSlot(41);
    return v;
  }

  TempDir dir{"batch_engine_"};
  std::vector<std::string> messages;
  std::deque<DialogAnswer> answers;
  int questions = 0;
  int pumps = 0;
  std::function<void()> onPump;
  std::function<void()> onStarCheck;
  int starChecks = 0;
  std::function<void(int)> onShowMarks;
  std::function<void(int)> onCaption;
  std::function<bool(std::string &)> onChooseFile;
  int batchDialogShown = 0;
};

// Registration runs: shift method, stacking function and the recorded shift list cleared,
// Lanczos resampling (it keeps the peaks of resampled stars, so stacks compare with the exact
// truth), and everything restored afterwards.
class RegistrationRunFixture : public BatchEngineTest {
protected:
  void SetUp() override {
    BatchEngineTest::SetUp();
    ShiftMethodChoice = 0;
    StackFunction = 0;
    savedMethod = InterpolationMethod;
    SetInterpolationMethod(MethodLanczos3);
    QualityCheckActive = false;
    CometDrift = {};
    DriftComputed = false;
    DriftPerMinute = false;
    BatchDialogControls = {};
    ShiftRecords.clear();
    ImageQuality.clear();
    StackFileList.clear();
    ShiftPoints.clear();
  }
  void TearDown() override {
    SetInterpolationMethod(savedMethod);
    StackFunction = 0;
    BatchDialogControls = {};
    ResetShiftListHooks();
    StarCheck = {};
    BatchEngineTest::TearDown();
  }

  // After a night's run: no message, the target freed, and the one shift list the run
  // wrote read back (its records say where each light was stacked).
  void FinishNight() {
    EXPECT_TRUE(messages.empty()) << messages.front();
    if (IsUsedSlot(BatchEngine().BatchTargetSlot))
      FreeSlot(BatchEngine().BatchTargetSlot);
    std::vector<fs::path> lists;
    for (const auto &e : fs::directory_iterator(dir.path))
      if (e.path().extension() == ".qvl")
        lists.push_back(e.path());
    ASSERT_EQ(lists.size(), 1u);
    ASSERT_TRUE(ReadShiftList(lists[0].string()).Loaded);
    ShiftListLoaded = false;
  }

  int savedMethod = 0;
};

} // namespace quenlith::testing_support
