#pragma once
// What the batch engine shares with the batch status window ("Batch Status") and the
// star-check window ("Sternkontrolle"): the flags their buttons set, the batch timer's
// state, and the two windows' contents as plain records.
//
// The engine never touches a widget: it writes BatchStatus and StarCheck and calls
// UpdateBatchStatusWindow / UpdateStarCheckWindow, which the user interface installs to
// show the records (creating the window when it is to be shown). The windows' buttons call
// the Press... routines below, which act only through the flags and the timer, and then
// show the records again. Everything runs on the user-interface thread.
#include <functional>
#include <string>
#include <vector>

namespace quenlith {

// ---- Flags of a run (set by the windows' buttons, read by the engine) ----
// The step the next tick executes, 1..BatchStepCount (1 = load the next input); past the
// end the current file ends.
extern int BatchCurrentStep;
extern bool CheckContinue;      // the star check was answered
extern bool SkipFile;           // drop the current file
extern bool CheckThisFile;      // show the star check for this file
extern bool QualityCheckActive; // report files whose registration looks doubtful
extern double QualityK;         // strictness of that check (3.0 normal, 1.9 strict)
extern bool AskQualityReports;  // ask about the reports when the checks are switched off
// The batch dialog's step editor has been filled; edits store and restart the timer
// only while it is set.
extern bool PageReady;

// ---- The batch timer (the batch dialog's 100 ms timer) ----
// The batch dialog installs its timer here; until then a plain flag stands in for it.
struct TBatchTimerHooks {
  std::function<bool()> isEnabled;
  std::function<void(bool on)> setEnabled; // enabling starts a new 100 ms interval
};
TBatchTimerHooks &BatchTimerHooks();
// Back to the stand-in flag (off).
void ResetBatchTimerHooks();
bool BatchTimerEnabled();
void SetBatchTimerEnabled(bool on);
// While PageReady: off and on again, so the next tick comes 100 ms after the last edit
// (the debounce of the step script). Nothing while the editor is being filled.
void RestartBatchTimer();

// ---- The status window ----
struct TBatchStatusState {
  bool Visible = false;
  std::string StatusLine; // the running step, "Datei speichern", "Bearbeitung fertig.", "Abbruch!"
  std::string CountLine;  // "n Bilder bearbeitet", "Keine weiteren Bilder gefunden."
  std::string FileLine;   // the current input; the HISTORY text at the end (wrapped)
  // FileLine is cut from the left to StatusFileLineWidth pixels of the window's font and
  // shown as "..." + the rest (SetBatchStatus); else it is shown whole, wrapped.
  bool FileLineFitted = false;
  std::string SpareLine; // blue: what went wrong so far, counted
  // One line per file the run left out or could not write, with its reason and the file's
  // name; shown whole (wrapped) below the lines above, and kept after the run until the
  // next run starts.
  std::vector<std::string> ReportLines;
  bool CheckButtonVisible = false; // "&Kontrolle an"
  bool PauseEnabled = false;
  bool Paused = false;       // the pause button reads "&Weiter" (else "&Pause")
  bool RunActive = false;    // the first button reads "&Abbruch" (else "&Ok")
  bool BringToFront = false; // raise the window at its next showing (cleared by the window)
};
extern TBatchStatusState BatchStatus;
inline constexpr int StatusFileLineWidth = 185;

// ---- The star-check window ----
struct TStarCheckState {
  bool Visible = false;
  std::string Prompt;
  bool NoMoreChecksVisible = false; // "Keine Kontrolle mehr"
  bool NoMoreChecks = false;        // ... checked
  bool SkipVisible = true;          // "&Bild auslassen"
};
extern TStarCheckState StarCheck;

// How the records reach the windows; the user interface installs both. Until then they do
// nothing (tests read the records).
struct TBatchWindowHooks {
  std::function<void()> statusChanged;
  std::function<void()> starCheckChanged;
};
TBatchWindowHooks &BatchWindowHooks();
void ResetBatchWindowHooks();
void UpdateBatchStatusWindow();
void UpdateStarCheckWindow();

// The file line shows text, cut to the label's width (see FileLineFitted).
void SetBatchStatus(const std::string &text);
// The cut of SetBatchStatus: while width(text) > maxWidth the first character goes; a cut
// text is "..." + the rest. width measures a UTF-8 text in pixels.
std::string FitTextFromLeft(const std::string &text, int maxWidth,
                            const std::function<int(const std::string &)> &width);

// Every flag, record and the timer stand-in back to their start values.
void ResetBatchControl();

// ---- What the windows' buttons do ----
// Status window, first button: "&Ok" hides both windows and sets BatchStop; "&Abbruch"
// stops the run (BatchStop, AbortRequested, StopRequested, BatchCurrentStep past the last
// step, and a stopped timer of an active run enabled once so that a paused run reaches its
// end), hiding the window when BatchStop was set already. The abort acts on the left
// button's press already; the click that follows it does not repeat it.
void PressStatusRunButtonDown(bool leftButton);
void PressStatusRunButton();
// "&Kontrolle an": check the current file; the button hides.
void PressStatusCheckButton();
// "&Pause" pauses an active run (timer off); "&Weiter" resumes it (timer on).
void PressStatusPauseButton();
// Esc in either window.
void PressBatchEscape();
// Star check: "&Ok, weiter" (with "Keine Kontrolle mehr" checked and AskQualityReports,
// two questions set QualityCheckActive and QualityK), "&Bild auslassen", "&Abbrechen",
// and a click on "Keine Kontrolle mehr" (the box's new state).
void PressStarCheckOk();
void PressStarCheckSkip();
void PressStarCheckAbort();
void ClickStarCheckNoMore(bool checked);

} // namespace quenlith
