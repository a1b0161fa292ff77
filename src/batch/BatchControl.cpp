/*
 * Holds the shared state of a batch run and the handlers for its status and star check windows.
 * Handlers mostly just set flags such as BatchStop, CheckContinue and SkipFile, so the run acts on
 * a press only when it next reads them. The timer and both windows are reached through replaceable
 * hooks; without them, a plain bool stands in for the timer and window updates do nothing.
 */
#include "batch/BatchControl.h"

#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/StopFlags.h"

namespace quenlith {

int BatchCurrentStep = 1;
bool CheckContinue = false;
bool SkipFile = false;
bool CheckThisFile = true;
bool QualityCheckActive = false;
double QualityK = 3.0;
bool AskQualityReports = true;
bool PageReady = false;

TBatchStatusState BatchStatus;
TStarCheckState StarCheck;

namespace {

bool timerStandIn = false;
// The press of "&Abbruch" has done its work; the click that follows only clears this.
bool abortDoneOnPress = false;

TBatchTimerHooks StandInTimer() {
  return TBatchTimerHooks{[] { return timerStandIn; }, [](bool on) { timerStandIn = on; }};
}

void StopRun() {
  // The first stop leaves the status window up; a second one, finding BatchStop already set, hides
  // it. This test must therefore come before BatchStop is set below.
  if (BatchStop)
    BatchStatus.Visible = false;
  BatchStop = true;
  AbortRequested = true;
  StopRequested = true;
  // One past the last step, so no valid step number remains current.
  BatchCurrentStep = BatchStepCount + 1;
  // A paused run has its timer off, so it is switched on again to let the run get ticks after the
  // stop.
  if (BatchRunning && !BatchTimerEnabled())
    SetBatchTimerEnabled(true);
}

} // namespace

TBatchTimerHooks &BatchTimerHooks() {
  static TBatchTimerHooks hooks = StandInTimer();
  return hooks;
}

void ResetBatchTimerHooks() {
  timerStandIn = false;
  BatchTimerHooks() = StandInTimer();
}

bool BatchTimerEnabled() {
  // An empty std::function throws when called, so a missing isEnabled hook reads as off.
  const TBatchTimerHooks &h = BatchTimerHooks();
  return h.isEnabled ? h.isEnabled() : false;
}

void SetBatchTimerEnabled(bool on) {
  if (const TBatchTimerHooks &h = BatchTimerHooks(); h.setEnabled)
    h.setEnabled(on);
}

void RestartBatchTimer() {
  if (!PageReady)
    return;
  // Off first, so that a timer already on still gets a real switch-on.
  SetBatchTimerEnabled(false);
  SetBatchTimerEnabled(true);
}

TBatchWindowHooks &BatchWindowHooks() {
  static TBatchWindowHooks hooks;
  return hooks;
}

void ResetBatchWindowHooks() {
  BatchWindowHooks() = TBatchWindowHooks{};
}

void UpdateBatchStatusWindow() {
  if (const auto &h = BatchWindowHooks().statusChanged)
    h();
}

void UpdateStarCheckWindow() {
  if (const auto &h = BatchWindowHooks().starCheckChanged)
    h();
}

void SetBatchStatus(const std::string &text) {
  BatchStatus.FileLine = text;
  BatchStatus.FileLineFitted = true;
  UpdateBatchStatusWindow();
}

std::string FitTextFromLeft(const std::string &text, int maxWidth,
                            const std::function<int(const std::string &)> &width) {
  std::size_t start = 0;
  // Drops characters from the front until the rest fits. With one unit per character and maxWidth
  // 3, "abcdef" gives "...def"; if nothing fits, only the dots remain.
  while (start < text.size() && width(text.substr(start)) > maxWidth) {
    ++start; // one character: its lead byte and its continuation bytes
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      ++start;
  }
  return start == 0 ? text : "..." + text.substr(start);
}

// Leaves the window hooks and the stop flags BatchStop, AbortRequested and StopRequested as they
// are.
void ResetBatchControl() {
  BatchCurrentStep = 1;
  CheckContinue = false;
  SkipFile = false;
  CheckThisFile = true;
  QualityCheckActive = false;
  QualityK = 3.0;
  AskQualityReports = true;
  PageReady = false;
  BatchStatus = TBatchStatusState{};
  StarCheck = TStarCheckState{};
  abortDoneOnPress = false;
  ResetBatchTimerHooks();
}

void PressStatusRunButtonDown(bool leftButton) {
  if (!leftButton || !BatchStatus.RunActive)
    return;
  StopRun();
  abortDoneOnPress = true;
}

void PressStatusRunButton() {
  if (!BatchStatus.RunActive) {
    BatchStatus.Visible = false;
    StarCheck.Visible = false;
    BatchStop = true;
    UpdateStarCheckWindow();
  } else if (!abortDoneOnPress) {
    StopRun();
  }
  abortDoneOnPress = false;
}

void PressStatusCheckButton() {
  CheckThisFile = true;
  BatchStatus.CheckButtonVisible = false;
}

void PressStatusPauseButton() {
  if (BatchStatus.Paused) {
    BatchStatus.Paused = false;
    SetBatchTimerEnabled(true);
  } else if (BatchRunning) {
    // Pausing needs a running batch; resuming above does not.
    BatchStatus.Paused = true;
    SetBatchTimerEnabled(false);
  }
}

void PressBatchEscape() {
  AbortRequested = true;
}

void PressStarCheckOk() {
  CheckContinue = true;
  StarCheck.Visible = false;
  CheckThisFile = !StarCheck.NoMoreChecks;
  // Asked once: the flag is cleared below and set again by ticking the box or by a reset. Yes to
  // both questions gives QualityK 1.9, otherwise it is 3.0.
  if (StarCheck.NoMoreChecks && AskQualityReports) {
    const DialogAnswer report = MessageDialog(GetLangText(1296, "Soll ich mich wieder melden, wenn es Probleme bei der "
                                                                "Positionsbestimmung gibt?"),
                                              DialogKind::Confirmation, DialogButtons::YesNo);
    QualityCheckActive = report == DialogAnswer::Yes;
    QualityK = 3.0;
    if (QualityCheckActive && MessageDialog(GetLangText(1552, "Soll streng geprüft werden (Seeingeinflüsse)?"),
                                            DialogKind::Confirmation, DialogButtons::YesNo) == DialogAnswer::Yes)
      QualityK = 1.9;
    AskQualityReports = false;
  }
}

void PressStarCheckSkip() {
  SkipFile = true;
  CheckContinue = true;
  CheckThisFile = !StarCheck.NoMoreChecks;
  StarCheck.Visible = false;
}

// Unlike StopRun, leaves StopRequested, the current step and the timer alone.
void PressStarCheckAbort() {
  BatchStop = true;
  AbortRequested = true;
  CheckContinue = true;
  StarCheck.Visible = false;
}

void ClickStarCheckNoMore(bool checked) {
  StarCheck.NoMoreChecks = checked;
  CheckThisFile = !checked;
  if (checked)
    AskQualityReports = true;
}

} // namespace quenlith
