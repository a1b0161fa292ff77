// The buttons of the batch status and star-check windows, acting through the run's flags
// and the batch timer.
#include "batch/BatchControl.h"
#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"

#include <gtest/gtest.h>

namespace quenlith {
namespace {

// Drives the batch buttons by calling their press functions directly and checks the results in
// global flags and window records. The batch timer and the yes/no questions go to lambdas that
// work on the fixture's own members, so a test scripts its answers and reads back each timer
// switch. The lambdas capture this, so they must not be called once the fixture is gone. The flags
// are global, so they are cleared both before and after a test.
class BatchControlTest : public ::testing::Test {
protected:
  void SetUp() override {
    ResetShellHooks();
    ResetBatchControl();
    ResetBatchList();
    BatchRunning = false;
    BatchStop = false;
    AbortRequested = false;
    StopRequested = false;
    BatchTimerHooks().isEnabled = [this] { return timerOn; };
    BatchTimerHooks().setEnabled = [this](bool on) {
      timerOn = on;
      timerCalls.push_back(on);
    };
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      // A question beyond the scripted answers gets No instead of reading the front of an empty
      // vector; it still counts in questions.
      if (answers.empty())
        return DialogAnswer::No;
      const DialogAnswer a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
  }
  void TearDown() override {
    ResetShellHooks();
    ResetBatchControl();
    BatchRunning = false;
    BatchStop = false;
    AbortRequested = false;
    StopRequested = false;
  }

  // A run as the start leaves it: status window shown with "&Abbruch" and "&Pause".
  void StartRun() {
    BatchRunning = true;
    BatchStepCount = 4;
    BatchCurrentStep = 2;
    BatchStatus.Visible = true;
    BatchStatus.RunActive = true;
    BatchStatus.PauseEnabled = true;
    timerOn = true;
  }

  bool timerOn = false;
  // Records every switch call, including one that leaves timerOn as it was, so tests can check the
  // number and order of calls.
  std::vector<bool> timerCalls;
  std::vector<std::string> questions;
  std::vector<DialogAnswer> answers;
};

TEST_F(BatchControlTest, AbortWhilePausedLetsTheRunReachItsEnd) {
  StartRun();
  PressStatusPauseButton();
  EXPECT_TRUE(BatchStatus.Paused);
  EXPECT_FALSE(timerOn);
  // Drops the false recorded by the pause, so the later comparison sees the abort's calls alone.
  timerCalls.clear();
  PressStatusRunButton();
  EXPECT_TRUE(BatchStop);
  EXPECT_TRUE(AbortRequested);
  EXPECT_TRUE(StopRequested);
  // One past the last step: StartRun sets 4 steps, and the abort moves the current step from 2 to
  // 5. The pause had switched the timer off, so the abort must also switch it on again.
  EXPECT_EQ(BatchCurrentStep, 5);
  EXPECT_EQ(timerCalls, (std::vector<bool>{true})); // enabled once
  EXPECT_TRUE(BatchStatus.Visible);
}

TEST_F(BatchControlTest, AbortActsOnThePressAndOnceForPressAndClick) {
  StartRun();
  timerOn = false;
  PressStatusRunButtonDown(false); // the right button does nothing
  EXPECT_FALSE(BatchStop);
  PressStatusRunButtonDown(true);
  EXPECT_TRUE(BatchStop);
  EXPECT_EQ(timerCalls.size(), 1u);
  // One mouse click arrives as a press and then a click. The abort already happened on the press,
  // so this click must be swallowed; otherwise it would count as a second push and hide the
  // window.
  PressStatusRunButton(); // the click of the same press
  EXPECT_EQ(timerCalls.size(), 1u);
  EXPECT_TRUE(BatchStatus.Visible);
  // A second press hides the window.
  PressStatusRunButtonDown(true);
  PressStatusRunButton();
  EXPECT_FALSE(BatchStatus.Visible);
}

TEST_F(BatchControlTest, OkAfterTheRunHidesBothWindows) {
  BatchStatus.Visible = true;
  StarCheck.Visible = true;
  int starCheckUpdates = 0;
  BatchWindowHooks().starCheckChanged = [&] { ++starCheckUpdates; };
  PressStatusRunButtonDown(true); // "&Ok" does nothing on the press
  EXPECT_FALSE(BatchStop);
  PressStatusRunButton();
  EXPECT_FALSE(BatchStatus.Visible);
  EXPECT_FALSE(StarCheck.Visible);
  // With no run active the button still sets BatchStop, but it leaves AbortRequested alone, unlike
  // an abort.
  EXPECT_TRUE(BatchStop);
  EXPECT_FALSE(AbortRequested);
  EXPECT_EQ(starCheckUpdates, 1);
  // The hook refers to the local counter, so it is removed before the counter goes out of scope.
  ResetBatchWindowHooks();
}

TEST_F(BatchControlTest, PauseOnlyInARunAndResume) {
  PressStatusPauseButton();
  EXPECT_FALSE(BatchStatus.Paused);
  EXPECT_TRUE(timerCalls.empty());
  StartRun();
  PressStatusPauseButton();
  PressStatusPauseButton();
  EXPECT_FALSE(BatchStatus.Paused);
  EXPECT_EQ(timerCalls, (std::vector<bool>{false, true}));
}

TEST_F(BatchControlTest, CheckButtonAndEscape) {
  CheckThisFile = false;
  BatchStatus.CheckButtonVisible = true;
  PressStatusCheckButton();
  EXPECT_TRUE(CheckThisFile);
  EXPECT_FALSE(BatchStatus.CheckButtonVisible);
  PressBatchEscape();
  EXPECT_TRUE(AbortRequested);
  // Escape raises AbortRequested alone, whereas the abort button sets all three flags.
  EXPECT_FALSE(StopRequested);
  EXPECT_FALSE(BatchStop);
}

TEST_F(BatchControlTest, StarCheckAsksAboutReportsOnceAfterTheBoxIsChecked) {
  struct TCase {
    const char *Name;
    std::vector<DialogAnswer> Answers;
    std::size_t Questions;
    bool Active;
    double K;
  };
  const TCase cases[] = {
      {"no reports", {DialogAnswer::No}, 1, false, 3.0},
      {"reports, not strict", {DialogAnswer::Yes, DialogAnswer::No}, 2, true, 3.0},
      {"strict reports", {DialogAnswer::Yes, DialogAnswer::Yes}, 2, true, 1.9},
  };
  for (const TCase &c : cases) {
    SCOPED_TRACE(c.Name);
    ResetBatchControl();
    // Neither 3.0 nor 1.9, so the expected value must come from this case's Ok and cannot be left
    // over from the previous one.
    QualityK = 0;
    questions.clear();
    answers = c.Answers;
    StarCheck.Visible = true;
    StarCheck.NoMoreChecksVisible = true;
    ClickStarCheckNoMore(true);
    EXPECT_FALSE(CheckThisFile);
    PressStarCheckOk();
    EXPECT_TRUE(CheckContinue);
    EXPECT_FALSE(StarCheck.Visible);
    EXPECT_FALSE(CheckThisFile);
    EXPECT_EQ(questions.size(), c.Questions);
    EXPECT_EQ(QualityCheckActive, c.Active);
    EXPECT_EQ(QualityK, c.K);
    EXPECT_FALSE(AskQualityReports);
    // A later check does not ask again ...
    CheckContinue = false;
    // The first Ok used up AskQualityReports, so this one asks nothing although the box is still
    // checked.
    PressStarCheckOk();
    EXPECT_EQ(questions.size(), c.Questions);
    // ... until the box is checked anew.
    ClickStarCheckNoMore(false);
    EXPECT_TRUE(CheckThisFile);
    ClickStarCheckNoMore(true);
    // One answer is enough, because No to the first question leaves out the second, about
    // strictness.
    answers = {DialogAnswer::No};
    PressStarCheckOk();
    EXPECT_EQ(questions.size(), c.Questions + 1);
  }
  EXPECT_NE(questions.front().find("Soll ich mich wieder melden"), std::string::npos);
}

TEST_F(BatchControlTest, StarCheckOkWithoutTheBoxAsksNothing) {
  CheckThisFile = false;
  PressStarCheckOk();
  EXPECT_TRUE(questions.empty());
  EXPECT_TRUE(CheckThisFile);
  EXPECT_TRUE(AskQualityReports);
}

TEST_F(BatchControlTest, StarCheckSkipAndAbort) {
  StarCheck.Visible = true;
  StarCheck.NoMoreChecks = true;
  PressStarCheckSkip();
  EXPECT_TRUE(SkipFile);
  EXPECT_TRUE(CheckContinue);
  EXPECT_FALSE(CheckThisFile);
  EXPECT_FALSE(StarCheck.Visible);
  EXPECT_FALSE(BatchStop);
  CheckContinue = false;
  StarCheck.Visible = true;
  PressStarCheckAbort();
  EXPECT_TRUE(BatchStop);
  EXPECT_TRUE(AbortRequested);
  // Unlike the status window's abort, this one leaves StopRequested false. It also sets
  // CheckContinue, as Ok and skip do.
  EXPECT_FALSE(StopRequested);
  EXPECT_TRUE(CheckContinue);
  EXPECT_FALSE(StarCheck.Visible);
}

TEST_F(BatchControlTest, RestartBatchTimerOnlyOnceTheEditorIsFilled) {
  PageReady = false;
  RestartBatchTimer();
  EXPECT_TRUE(timerCalls.empty());
  PageReady = true;
  RestartBatchTimer();
  // Off and then on, so a timer that is already running is restarted too.
  EXPECT_EQ(timerCalls, (std::vector<bool>{false, true}));
  // Without a batch dialog the stand-in keeps the state.
  ResetBatchTimerHooks();
  SetBatchTimerEnabled(true);
  EXPECT_TRUE(BatchTimerEnabled());
}

TEST_F(BatchControlTest, FileLineCutFromTheLeft) {
  // Every character 7 pixels wide: 185 pixels hold 26 of them.
  const auto width = [](const std::string &t) {
    int n = 0;
    // Counts characters, not bytes, by passing over UTF-8 continuation bytes (10xxxxxx): "ä" is C3
    // A4 and counts once.
    for (unsigned char c : t)
      n += (c & 0xC0) != 0x80;
    return 7 * n;
  };
  const std::string shortName = "/a/b.fit";
  EXPECT_EQ(FitTextFromLeft(shortName, 185, width), shortName);
  const std::string exact(26, 'x');
  EXPECT_EQ(FitTextFromLeft(exact, 185, width), exact);
  // Four characters of two bytes go whole: no byte of them is left before the rest.
  const std::string name = "äöüß" + std::string(21, 'x') + "ä.fit";
  // The name has 30 characters, 210 pixels. Dropping four leaves 26, or 182 pixels, which fits in
  // 185; the dots are added afterwards and are not counted in the width.
  EXPECT_EQ(FitTextFromLeft(name, 185, width), "..." + std::string(21, 'x') + "ä.fit");
  EXPECT_EQ(FitTextFromLeft("/daten/Nächte/ä/öü/m31_0001.fit", 185, width), "...n/Nächte/ä/öü/m31_0001.fit");
  int updates = 0;
  BatchWindowHooks().statusChanged = [&] { ++updates; };
  SetBatchStatus(name);
  // The record keeps the whole name; SetBatchStatus does not cut it.
  EXPECT_EQ(BatchStatus.FileLine, name);
  EXPECT_TRUE(BatchStatus.FileLineFitted);
  EXPECT_EQ(updates, 1);
  ResetBatchWindowHooks();
  EXPECT_EQ(FitTextFromLeft(name, 0, width), "...");
}

} // namespace
} // namespace quenlith
