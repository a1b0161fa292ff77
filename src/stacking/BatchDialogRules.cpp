// What the batch dialog does to the step list, without its widgets.
#include "stacking/BatchDialogRules.h"

#include "core/BatchGlobals.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/OpenableFiles.h"
#include "stacking/BatchControl.h"
#include "stacking/BatchSteps.h"
#include "stacking/BatchText.h"

#include <algorithm>
#include <filesystem>

namespace quenlith {

namespace {
// Steps of code 33 count as list ends in NextStepEnabled alone; choosing one leaves the later
// steps in place, unlike StepAddToTarget.
constexpr int StepSplitColours = 33; // "Farbbild in 3 s/w Bilder aufteilen" ends a list
constexpr int StepDivide = 12;
constexpr int StepMask = 20;

// Grows the list to at least BatchStepCount even for a smaller n, so the index is in range for
// every n from 0 up. Steps count from 1.
bmenuitem &Step(int n) {
  GrowStepList(std::max(n, BatchStepCount));
  return BatchSteps[static_cast<std::size_t>(n)];
}

// Strips spaces only, not tabs; inner spaces stay, so "  a b " gives "a b". Once one non-space is
// found, the search from the end must succeed too.
std::string Trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string_view::npos)
    return {};
  const auto e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

// The error_code overload turns a failed query into false instead of an exception. A folder is not
// a regular file and fails as well.
bool FileExists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec);
}
} // namespace

std::string TargetFolder;

// The order matters: the catalogue record comes first, the filter table's defaults go over it, and
// the fixed settings follow. Step 1 is refused here, since it holds the start file.
void ChooseBatchStep(int n, int code) {
  if (n < 2 || n > MaxBatchSteps)
    return;
  if (code < -1 || code > StepCodeCount)
    code = -1;
  bmenuitem &step = Step(n);
  BatchStepCodes[static_cast<std::size_t>(n)] = code;
  step = CatalogueEntry(code);
  if (code >= 0) {
    LoadStepDefaultsFromFilterTable(n, code);
    BatchSteps[static_cast<std::size_t>(n)].Flags = 0;
  }
  // Choosing a kind past the end extends the list; emptying a step never shortens it here.
  if (n > BatchStepCount && code >= 0)
    BatchStepCount = n;
  // With seven steps, giving step 4 this code empties steps 5 to 7 and sets the count to 4. Codes
  // and records are cleared in separate loops because each has its own upper bound.
  if (code == StepAddToTarget) {
    for (int k = n + 1; k <= MaxBatchSteps; ++k)
      BatchStepCodes[static_cast<std::size_t>(k)] = -1;
    for (std::size_t k = static_cast<std::size_t>(n) + 1; k < BatchSteps.size(); ++k)
      BatchSteps[k] = CatalogueEntry(-1);
    BatchStepCount = n;
    if (n > 2 && !StackFunctionAllowed(n, StackFunction))
      StackFunction = 0;
  }
  // Cleared last, so that neither the catalogue record nor the loaded defaults can leave the
  // option set.
  if (code == StepDivide || code == StepMask)
    BatchSteps[static_cast<std::size_t>(n)].Option.clear();
}

// With four steps, step 4 still answers true because step 5 is the first free one. The upper bound
// of MaxBatchSteps - 1 leaves room for that next step.
bool NextStepEnabled(int n) {
  if (n < 1 || n > MaxBatchSteps - 1)
    return false;
  const int code = BatchStepCodes[static_cast<std::size_t>(n)];
  if (code == StepAddToTarget || code == StepSplitColours)
    return false;
  return n <= BatchStepCount; // the next step exists or is the first free one
}

// Does not ask NextStepEnabled itself. The record is grown before the count, so BatchStepCount
// does not run ahead of the list.
void GoToNextStep() {
  if (EditedStep < MaxBatchSteps) {
    ++EditedStep;
    GrowStepList(EditedStep);
    if (EditedStep > BatchStepCount)
      BatchStepCount = EditedStep; // a new, still empty last step
  }
}

void GoToPreviousStep() {
  if (EditedStep <= 1)
    return;
  // Undoes an unused GoToNextStep: from three steps, going on gives count 4, and going back
  // without choosing a kind gives 3 again. The code must be read before EditedStep changes.
  if (EditedStep == BatchStepCount && BatchStepCodes[static_cast<std::size_t>(EditedStep)] < 0)
    --BatchStepCount;
  --EditedStep;
}

void NewBatchList() {
  ResetBatchList();
  BatchRunning = false;
}

// "Auto" and "12a" give true, "120" gives false. The exact text "auto" also gives false, being
// already in its final form.
bool MeansAutoLimits(std::string_view text) {
  return text != "auto" && text.find_first_of("aA") != std::string_view::npos;
}

bool StackFunctionAllowed(int stepIndex, int function) {
  return function < 3 || stepIndex <= 2;
}

// The part from index from on must already be sorted by the same comparison, or upper_bound finds
// no meaningful place. Entries before it are not touched: adding "c" to {"z", "b", "d"} with from
// 1 gives {"z", "b", "c", "d"}.
void InsertSortedListItem(std::vector<std::string> &list, std::size_t from, const std::string &name) {
  from = std::min(from, list.size());
  auto pos =
      std::upper_bound(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), name,
                       [](const std::string &a, const std::string &b) { return CompareTextIgnoringCase(a, b) < 0; });
  list.insert(pos, name);
}

bool AddDroppedBatchFiles(const std::vector<std::string> &names) {
  // Taken once before the loop, so the dropped files are sorted among themselves and stay behind
  // the older entries. With five entries, a drop of b and a puts a at index 5 and b at 6.
  const std::size_t from = InputListEntries.size();
  for (const std::string &name : names)
    if (IsOpenableFileName(name))
      InsertSortedListItem(InputListEntries, from, name);
  // Counts every dropped name, openable or not. A single file is still added to a hidden list, but
  // leaves it switched off.
  if (names.size() > 1 && !InputListActive && !InputListEntries.empty()) {
    InputListActive = true;
    Step(1).Values[0] = InputListEntries.front();
    RestartBatchTimer();
    return true;
  }
  return false;
}

bool DeleteSelectedBatchFiles(const std::vector<int> &rows) {
  std::vector<int> sorted(rows);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  // Runs from the highest row down, so an erase does not shift the rows still to come. Rows {1, 3,
  // 1} of four entries become 3, then 1, leaving the former entries 0 and 2; without unique, row 1
  // would be erased twice.
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    if (*it >= 0 && static_cast<std::size_t>(*it) < InputListEntries.size())
      InputListEntries.erase(InputListEntries.begin() + *it);
  if (!InputListEntries.empty())
    return false;
  InputListActive = false;
  RestartBatchTimer();
  return true;
}

// Zero can stand for "none" because steps count from 1. The bound by MaxBatchSteps keeps the index
// inside the code table.
int FirstAddToTargetStep() {
  for (int n = 1; n <= std::min(BatchStepCount, MaxBatchSteps); ++n)
    if (BatchStepCodes[static_cast<std::size_t>(n)] == StepAddToTarget)
      return n;
  return 0;
}

std::string BatchListRefusal(int stepCount, std::string_view targetExtension, int openImages) {
  const bool imagesFine = openImages < SlotLimit - 3;
  const bool stepsFine = stepCount > 1 || (stepCount == 1 && !targetExtension.empty());
  if (stepsFine && imagesFine)
    return {};
  // When both checks fail, the message about open images wins.
  return std::string(imagesFine ? TooFewStepsMessage : TooManyImagesMessage);
}

std::string CannotOpenFileMessage(std::string_view name) {
  return "Die Datei " + std::string(name) + "\n konnte nicht geöffnet werden.";
}

std::string CheckBatchStepFiles(int stepCount, const StepFileLoader &loader) {
  // Step 1 is left out, as StartFileAvailable looks after the start file. Bounding by both
  // MaxBatchSteps and the list's size keeps the two lookups in range.
  stepCount = std::min(stepCount, MaxBatchSteps);
  for (int n = 2; n <= stepCount && static_cast<std::size_t>(n) < BatchSteps.size(); ++n) {
    const int code = BatchStepCodes[static_cast<std::size_t>(n)];
    const std::string file = Trimmed(BatchSteps[static_cast<std::size_t>(n)].Values[0]);
    bool ok = true;
    switch (code) {
    case 13:
    case 24:
    case 25:
      // Existence is tested first, so the loader is not called for a missing file.
      ok = FileExists(file) && (!loader || loader(code, file));
      break;
    case 11:
    case 12:
    case 20:
    case 32:
    case 34:
    case 41:
    case 42:
      ok = FileExists(file);
      break;
    default:
      break;
    }
    if (!ok)
      return CannotOpenFileMessage(BatchSteps[static_cast<std::size_t>(n)].Values[0]);
  }
  return {};
}

std::string AddOntoTargetName(const std::string &target, const std::function<bool(const std::string &)> &exists) {
  const std::size_t slash = target.find_last_of('/');
  const std::size_t dot = target.find_last_of('.');
  // A dot counts only after the last slash: "/data.d/m31" has no extension and gives
  // "/data.d/m31.fit", while "/a/m31.tif" gives "/a/m31.fit".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExt ? target.substr(0, dot) : target;
  std::string name = stem + ".fit";
  // Ends only when exists answers false, so the callback must do so for some number. If "m31.fit"
  // and "m31_1.fit" exist, the result is "m31_2.fit".
  for (int k = 1; exists(name); ++k)
    name = stem + "_" + std::to_string(k) + ".fit";
  return name;
}

// A filled, active input list passes without a look at its files; otherwise step 1's trimmed name
// is handed to exists.
bool StartFileAvailable(const std::function<bool(const std::string &)> &exists) {
  if (InputListActive && !InputListEntries.empty())
    return true;
  const std::string start = BatchSteps.size() > 1 ? Trimmed(BatchSteps[1].Values[0]) : std::string();
  return !start.empty() && exists(start);
}

std::string TargetFolderQuestion(std::string_view folder) {
  return "Der Zielordner:\n" + std::string(folder) + "\nexistiert nicht, soll der Ordner erstellt werden?";
}

// The one shared instance is built on first use, so a hook may be installed at any time, even
// during static initialisation.
TBatchRunHooks &BatchRunHooks() {
  static TBatchRunHooks hooks;
  return hooks;
}

// The status fields are filled before the window is updated, and BatchRunning and the step are set
// before the timer and the hook, which may act on them at once. Without a hook, only the state is
// set and the timer enabled.
void StartBatchRun() {
  BatchStatus.RunActive = true;
  BatchStatus.CountLine.clear();
  BatchStatus.CheckButtonVisible = false;
  BatchStatus.Paused = false;
  BatchStatus.PauseEnabled = true;
  BatchStatus.Visible = true;
  UpdateBatchStatusWindow();
  BatchRunning = true;
  BatchCurrentStep = 1;
  SetBatchTimerEnabled(true);
  if (BatchRunHooks().startRun)
    BatchRunHooks().startRun();
}

} // namespace quenlith
