// What the batch dialog does to the step list, without its widgets.
#include "batch/BatchDialogRules.h"

#include "batch/BatchControl.h"
#include "batch/BatchSteps.h"
#include "batch/BatchText.h"
#include "batch/Drizzle.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "colour/ColorCorrection.h"
#include "colour/DemosaicSettings.h"
#include "colour/MosaicDefinition.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/NumberText.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/LoadSave.h"
#include "formats/OpenableFiles.h"
#include "processing/Rectification.h"
#include "processing/ResizeDialogRules.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace quenlith {

namespace {
constexpr int StepSplitColours = 33; // "Farbbild in 3 s/w Bilder aufteilen" ends a list
constexpr int StepDivide = 12;
constexpr int StepMask = 20;

// Growing the list to at least BatchStepCount before indexing means a step that is counted but not
// yet stored can still be reached. There is no lower bound check, so callers must pass an n that
// is not negative.
bmenuitem &Step(int n) {
  GrowStepList(std::max(n, BatchStepCount));
  return BatchSteps[static_cast<std::size_t>(n)];
}

// Only spaces are cut, not tabs. For " a b " the first kept position is 1 and the last is 3, so
// three characters remain: "a b". A text of nothing but spaces gives an empty string.
std::string Trimmed(std::string_view text) {
  const auto b = text.find_first_not_of(' ');
  if (b == std::string_view::npos)
    return {};
  const auto e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

// The error_code form turns a failed lookup into false instead of an exception. A folder of that
// name is no regular file and gives false too.
bool FileExists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::is_regular_file(std::filesystem::path(name), ec);
}
} // namespace

std::string TargetFolder;
bool UserEditingDrift = false;

// Step 1 is the input step and cannot be chosen here. An unknown code is stored as -1, an empty
// step, rather than refused. The rules below depend on each other: the count must be right before
// the shared mark count is looked up at the end.
void ChooseBatchStep(int n, int code) {
  if (n < 2 || n > MaxBatchSteps)
    return;
  if (code < -1 || code > StepCodeCount)
    code = -1;
  bmenuitem &step = Step(n);
  BatchStepCodes[static_cast<std::size_t>(n)] = code;
  // The whole catalogue record replaces the old step, so nothing typed for the former code
  // survives. The defaults from the filter table come on top of it, and the flags are cleared
  // last.
  step = CatalogueEntry(code);
  if (code >= 0) {
    LoadStepDefaultsFromFilterTable(n, code);
    BatchSteps[static_cast<std::size_t>(n)].Flags = 0;
  }
  // Choosing a step behind the end extends the list, but choosing "empty" there does not.
  if (n > BatchStepCount && code >= 0)
    BatchStepCount = n;
  // Adding to the target ends the list, so codes and records behind n are emptied and the count is
  // cut to n. With n = 3 in a list of 6, steps 4 to 6 are lost and BatchStepCount becomes 3.
  if (code == StepAddToTarget) {
    for (int k = n + 1; k <= MaxBatchSteps; ++k)
      BatchStepCodes[static_cast<std::size_t>(k)] = -1;
    for (std::size_t k = static_cast<std::size_t>(n) + 1; k < BatchSteps.size(); ++k)
      BatchSteps[k] = CatalogueEntry(-1);
    BatchStepCount = n;
    if (n > 2 && !StackFunctionAllowed(n, StackFunction))
      StackFunction = 0;
  }
  // The record copied from the catalogue may carry an option text, and a text that is not empty
  // means the box is checked. Clearing it makes these two steps start unchecked.
  if (code == StepDivide || code == StepMask)
    BatchSteps[static_cast<std::size_t>(n)].Option.clear();
  if (code == StepAddToTarget || code == StepMatchTarget) {
    // One mark count for the whole run: the new step shows the one the list already has.
    for (int k = BatchStepCount; k >= 2; --k) {
      // The search runs from the end because the last registering step is the one whose count the
      // run uses, as in RunMarkStep. A negative selection is taken over as 0 marks.
      const int other = BatchStepCodes[static_cast<std::size_t>(k)];
      if (k != n && (other == StepAddToTarget || other == StepMatchTarget)) {
        BatchSteps[static_cast<std::size_t>(n)].Selection = std::max(0, Step(k).Selection);
        break;
      }
    }
  }
}

bool NextStepEnabled(int n) {
  if (n < 1 || n > MaxBatchSteps - 1)
    return false;
  const int code = BatchStepCodes[static_cast<std::size_t>(n)];
  if (code == StepAddToTarget || code == StepSplitColours)
    return false;
  return n <= BatchStepCount; // the next step exists or is the first free one
}

// Whether the step may be left is not tested here, so NextStepEnabled has to be asked first. The
// list is grown before the count is raised, so a record exists for the step that is now counted.
void GoToNextStep() {
  UserEditingDrift = true;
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
  // An empty last step exists only because GoToNextStep created it, so going back drops it again.
  // From an empty step 4 of 4 the list shrinks to 3 steps and step 3 is edited.
  if (EditedStep == BatchStepCount && BatchStepCodes[static_cast<std::size_t>(EditedStep)] < 0)
    --BatchStepCount;
  --EditedStep;
}

void NewBatchList() {
  ResetBatchList();
  BatchRunning = false;
  UserEditingDrift = false;
}

// The exact word "auto" gives false. Other texts with an "a" in either case give true, such as
// "Auto" or "5a", and a plain number such as "12.5" gives false.
bool MeansAutoLimits(std::string_view text) {
  return text != "auto" && text.find_first_of("aA") != std::string_view::npos;
}

// Functions 0 to 2 fit at any step, but those from 3 up only at step 2 or before. ChooseBatchStep
// and ChooseStackFunction both fall back to function 0 when this says no.
bool StackFunctionAllowed(int stepIndex, int function) {
  return function < 3 || stepIndex <= 2;
}

// Only the entries from index from onwards are searched, so that part must already be sorted
// without regard to case, while the entries before it stay where they are. upper_bound places an
// equal name behind those already there, so duplicates are kept in the order they came.
void InsertSortedListItem(std::vector<std::string> &list, std::size_t from, const std::string &name) {
  from = std::min(from, list.size());
  auto pos =
      std::upper_bound(list.begin() + static_cast<std::ptrdiff_t>(from), list.end(), name,
                       [](const std::string &a, const std::string &b) { return CompareTextIgnoringCase(a, b) < 0; });
  list.insert(pos, name);
}

bool AddDroppedBatchFiles(const std::vector<std::string> &names) {
  // The start is taken once, before the loop, so the dropped files are sorted among themselves
  // behind the older entries instead of being mixed into them.
  const std::size_t from = InputListEntries.size();
  for (const std::string &name : names)
    if (IsOpenableFileName(name))
      InsertSortedListItem(InputListEntries, from, name);
  // The list is switched on only by a drop of more than one name, counted before the unopenable
  // ones are left out. The result is true only when this call switched it on; if it was active
  // already, the files are just added and the timer is left alone.
  if (names.size() > 1 && !InputListActive && !InputListEntries.empty()) {
    InputListActive = true;
    Step(1).Values[0] = InputListEntries.front();
    RestartBatchTimer();
    return true;
  }
  return false;
}

// Rows are erased from the highest down, so an erased entry does not shift the rows still to come.
// Removing duplicates first matters as well: row 2 given twice would otherwise also take the entry
// that moved up into row 2. Rows outside the list are ignored. True means that the list is now
// empty and switched off.
bool DeleteSelectedBatchFiles(const std::vector<int> &rows) {
  std::vector<int> sorted(rows);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it)
    if (*it >= 0 && static_cast<std::size_t>(*it) < InputListEntries.size())
      InputListEntries.erase(InputListEntries.begin() + *it);
  if (!InputListEntries.empty())
    return false;
  InputListActive = false;
  RestartBatchTimer();
  return true;
}

int FirstAddToTargetStep() {
  for (int n = 1; n <= std::min(BatchStepCount, MaxBatchSteps); ++n)
    if (BatchStepCodes[static_cast<std::size_t>(n)] == StepAddToTarget)
      return n;
  return 0;
}

// A list with only the load step is accepted if a target extension is given, since the run then
// still converts files. At most SlotLimit - 4 images may be open. When both conditions fail, the
// message about too many images wins.
std::string BatchListRefusal(int stepCount, std::string_view targetExtension, int openImages) {
  const bool imagesFine = openImages < SlotLimit - 3;
  const bool stepsFine = stepCount > 1 || (stepCount == 1 && !targetExtension.empty());
  if (stepsFine && imagesFine)
    return {};
  return std::string(imagesFine ? TooFewStepsMessage : TooManyImagesMessage);
}

std::string CannotOpenFileMessage(std::string_view name) {
  return "Die Datei " + std::string(name) + "\n konnte nicht geöffnet werden.";
}

// Codes without a parameter file to load count as success, so the caller may pass any code.
bool LoadStepParameterFile(int code, const std::string &fileName) {
  switch (code) {
  case 13:
    return LoadMosaicDefinition(fileName);
  case 24:
    return LoadColorCorrection(fileName);
  case 25:
    return LoadRectifySettings(fileName);
  default:
    return true;
  }
}

// The check starts at step 2 and stops at the first step that fails; an empty result means that
// all steps passed. Mosaic, colour correction and rectification files are really loaded, through
// loader if one is given, while the other file steps are only tested for existence. An empty name
// fails in both groups.
std::string CheckBatchStepFiles(int stepCount, const StepFileLoader &loader) {
  stepCount = std::min(stepCount, MaxBatchSteps);
  for (int n = 2; n <= stepCount && static_cast<std::size_t>(n) < BatchSteps.size(); ++n) {
    const int code = BatchStepCodes[static_cast<std::size_t>(n)];
    const std::string file = Trimmed(BatchSteps[static_cast<std::size_t>(n)].Values[0]);
    bool ok = true;
    switch (code) {
    case 13:
    case 24:
    case 25:
      // FileExists comes first, so the loader is not called for a missing file.
      ok = FileExists(file) && (loader ? loader(code, file) : LoadStepParameterFile(code, file));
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
    // The tests use the trimmed name, but the message shows the text as it was entered.
    if (!ok)
      return CannotOpenFileMessage(BatchSteps[static_cast<std::size_t>(n)].Values[0]);
  }
  return {};
}

// The extension is replaced by ".fit" and a number is added until the name is free: "sum.tif"
// gives "sum.fit", then "sum_1.fit", then "sum_2.fit". The loop ends only when exists returns
// false.
std::string AddOntoTargetName(const std::string &target, const std::function<bool(const std::string &)> &exists) {
  const std::size_t slash = target.find_last_of('/');
  const std::size_t dot = target.find_last_of('.');
  // A dot counts as the start of an extension only behind the last slash. In "/a.b/sum" it belongs
  // to the folder, so the result is "/a.b/sum.fit" and not "/a.fit".
  const bool hasExt = dot != std::string::npos && (slash == std::string::npos || dot > slash);
  const std::string stem = hasExt ? target.substr(0, dot) : target;
  std::string name = stem + ".fit";
  for (int k = 1; exists(name); ++k)
    name = stem + "_" + std::to_string(k) + ".fit";
  return name;
}

bool StartFileAvailable(const std::function<bool(const std::string &)> &exists) {
  // With an active list one entry is enough; whether its file exists is not asked here. Without a
  // list, the file of step 1 must exist.
  if (InputListActive && !InputListEntries.empty())
    return true;
  const std::string start = BatchSteps.size() > 1 ? Trimmed(BatchSteps[1].Values[0]) : std::string();
  return !start.empty() && exists(start);
}

std::string TargetFolderQuestion(std::string_view folder) {
  return "Der Zielordner:\n" + std::string(folder) + "\nexistiert nicht, soll der Ordner erstellt werden?";
}

TBatchRunHooks &BatchRunHooks() {
  static TBatchRunHooks hooks;
  return hooks;
}

// The status record is filled and shown before the timer is switched on, so the window is up to
// date before the first tick. StatusLine, FileLine and ReportLines are not touched here.
void StartBatchRun() {
  BatchStatus.RunActive = true;
  BatchStatus.CountLine.clear();
  BatchStatus.SpareLine.clear();
  BatchStatus.CheckButtonVisible = false;
  BatchStatus.Paused = false;
  BatchStatus.PauseEnabled = true;
  BatchStatus.Visible = true;
  UpdateBatchStatusWindow();
  BatchRunning = true;
  // The next tick begins with loading an input. The startRun hook is called last and finds the
  // flags, the step and the timer already set.
  BatchCurrentStep = 1;
  SetBatchTimerEnabled(true);
  if (BatchRunHooks().startRun)
    BatchRunHooks().startRun();
}

// ---- The step editor's page ----

namespace {
constexpr std::string_view FileNameCaption = "Dateiname";
constexpr int StepColourCorrection = 24;
constexpr int StepRectify = 25;
constexpr int StepMosaic = 13;
constexpr int StepNetwork = 32;
constexpr int StepHistogram = 34;
constexpr int StepWavelet = 41;
constexpr int StepFrequency = 42;

bool IsAviName(const std::string &name) {
  return UpperExtension(Trimmed(name)) == ".AVI";
}

bool OnBayerPage() {
  return BatchDialogControls.RegistrationPage == TRegistrationPage::BayerSpecial;
}

// The option of a registration step after its box was shown or hidden.
void StoreRegistrationOption(bmenuitem &step, int code, bool shown, bool checked) {
  // The option is kept as text: the catalogue's text stands for checked, an empty one for
  // unchecked. A hidden box is stored as unchecked, so an option the user cannot see has no
  // effect.
  step.Option = shown && checked ? CatalogueEntry(code).Option : std::string();
}
} // namespace

// Without marks the box is hidden for both codes. With marks, matching to the target has it in
// every case, but adding to the target only with stack function 0 and off the Bayer page. The
// result depends on StackFunction and the current page, so callers must store those first.
bool RegistrationOptionShown(int code, int marks) {
  if (marks < 1)
    return false;
  if (code == StepMatchTarget)
    return true;
  return code == StepAddToTarget && StackFunction == 0 && !OnBayerPage();
}

// This does more than read: while it fills the view it also corrects the records, emptying a step
// without a code, resetting the stack function, filling in empty drifts and clearing the option of
// an AVI input. Calling it can therefore change the list.
TStepPageView PrepareStepPage(int n) {
  n = std::clamp(n, 1, MaxBatchSteps);
  TStepPageView v;
  bmenuitem &step = Step(n);
  int code = StepCode(n);
  if (n > 1 && code < 0) {
    step = CatalogueEntry(-1);
    code = -1;
  }
  v.Code = code;
  v.PreviousEnabled = v.MenuEnabled = v.PanelEnabled = n > 1;
  v.NextEnabled = NextStepEnabled(n);
  const bmenuitem &catalogue = CatalogueEntry(code);
  v.OptionChecked = !step.Option.empty();

  // Rule 6: the second option, the pixel-count mode and the resize file.
  v.SecondOptionVisible = code == StepResize || code == StepSubtract;
  // The bits of Flags are used as follows: bit 0 is the second option, bit 1 the pixel-count mode
  // and bit 2 the maximum values box, which is shown only in that mode.
  v.SecondOptionChecked = StepModeBit(n, 0);
  v.SecondOptionCaption = code == StepResize ? std::string(BoxFunctionCaption) : std::string(TemperatureCaption);
  if (code == StepResize) {
    v.PixelModeButtonVisible = true;
    v.PixelMode = StepModeBit(n, 1);
    v.MaximumValuesVisible = v.PixelMode;
    v.MaximumValuesChecked = StepModeBit(n, 2);
    v.FileButtonHint = ResizeFileHint;
  }

  // Rules 7 and 8: the registration steps, then the others.
  if (code == StepAddToTarget || code == StepMatchTarget) {
    v.ShiftListVisible = true;
    if (code == StepAddToTarget) {
      v.PagesVisible = true;
      // The function box is hidden on this page, so an earlier choice would stay in force without
      // being seen.
      if (OnBayerPage())
        StackFunction = 0;
      v.FunctionVisible = !OnBayerPage();
      // ApplyRegistrationSettings skips an empty drift text and leaves the former drift in force.
      // Filling in "0.0" makes the drift shown and the drift used agree.
      if (BatchDialogControls.RegistrationPage == TRegistrationPage::NormalComet)
        for (std::size_t k = 0; k < 2; ++k)
          if (step.Values[k].empty())
            step.Values[k] = "0.0";
    }
    v.OptionVisible = RegistrationOptionShown(code, step.Selection);
  } else {
    v.OptionVisible = !catalogue.Option.empty();
    if (n == 1) {
      // The input step has three cases: an active list, a single file that may stand for its whole
      // folder, and an AVI file, for which both the folder mode and the option are switched off.
      if (InputListActive) {
        v.ListVisible = true;
        v.OptionVisible = false;
      } else if (!IsAviName(step.Values[0])) {
        v.AllFilesVisible = true;
        v.AllFilesChecked = AllFilesInFolder;
      } else {
        v.OptionVisible = false;
        v.OptionChecked = false;
        AllFilesInFolder = false;
        step.Option.clear();
      }
      // The option and the folder mode exclude each other. This is read after the AVI case, which
      // may just have cleared AllFilesInFolder.
      v.OptionEnabled = !AllFilesInFolder;
      v.FileButtonHint = InputListHint;
    }
  }

  // Rule 9: the radio groups and the file buttons.
  v.MarksVisible = catalogue.Selection == 0;
  v.InterpolationVisible = catalogue.Selection > 0;
  v.Selection = step.Selection;
  v.TargetButtonVisible = n == 1;
  v.FileButtonVisible = n == 1 || code == StepResize || catalogue.Captions[0] == FileNameCaption;
  v.CalculateEnabled = step.Selection >= 0 && step.Selection <= 2;
  v.EdgeEnabled = BatchDialogControls.PlanetMethod == 0;
  return v;
}

// Negative flags count as no bit set, and so does a step outside the list. Flags of 5 have bits 0
// and 2 set.
bool StepModeBit(int n, int bit) {
  if (n < 1 || static_cast<std::size_t>(n) >= BatchSteps.size())
    return false;
  const std::int32_t flags = BatchSteps[static_cast<std::size_t>(n)].Flags;
  return flags >= 0 && (flags & (1 << bit)) != 0;
}

// A bit that already has the wanted state is left alone, so clearing a bit in negative flags keeps
// them negative. Setting one starts from 0: flags of -1 with bit 1 switched on become 2.
void SetStepModeBit(int n, int bit, bool on) {
  if (n < 1 || n > MaxBatchSteps)
    return;
  if (StepModeBit(n, bit) == on)
    return;
  bmenuitem &step = Step(n);
  std::int32_t flags = std::max(step.Flags, 0);
  flags = on ? (flags | (1 << bit)) : (flags & ~(1 << bit));
  step.Flags = flags;
}

void SetAllFilesInFolder(bool checked, bool optionChecked) {
  AllFilesInFolder = checked;
  // The option is stored only while the folder mode is off, in line with PrepareStepPage, which
  // disables its box in that mode.
  Step(1).Option = !checked && optionChecked ? CatalogueEntry(StepFiles).Option : std::string();
}

namespace {
bool IsRegistering(int code) {
  return code == StepAddToTarget || code == StepMatchTarget;
}
// The index is not checked, so n must lie within LastStep. A negative selection counts as 0 marks.
int MarkSelection(int n) {
  return std::max(0, BatchSteps[static_cast<std::size_t>(n)].Selection);
}
// The smallest of the three limits keeps the loops inside both the codes and the records. An empty
// record list gives -1, and the loops then do not run.
int LastStep(int stepCount) {
  return std::min({stepCount, MaxBatchSteps, static_cast<int>(BatchSteps.size()) - 1});
}
} // namespace

// The last registering step decides the mark count of the run, so the search goes backwards. 0
// means that the list has no such step.
int RunMarkStep(int stepCount) {
  for (int n = LastStep(stepCount); n >= 2; --n)
    if (IsRegistering(BatchStepCodes[static_cast<std::size_t>(n)]))
      return n;
  return 0;
}

bool RegistrationMarksDisagree(int stepCount) {
  const int acting = RunMarkStep(stepCount);
  if (acting < 2)
    return false;
  // Comparing with the acting step is enough, since no registering step follows it. Counts of 1,
  // 2, 2 disagree because the first differs from the last.
  for (int n = 2; n < acting; ++n)
    if (IsRegistering(BatchStepCodes[static_cast<std::size_t>(n)]) && MarkSelection(n) != MarkSelection(acting))
      return true;
  return false;
}

// This is meant to follow a true result of RegistrationMarksDisagree; without a registering step
// the text would name step 0. A count of 3 is shown as "M".
std::string MarksDisagreeQuestion(int stepCount) {
  const int acting = RunMarkStep(stepCount);
  const int marks = acting >= 2 ? MarkSelection(acting) : 0;
  return "Die Registrierschritte der Liste haben verschiedene Anzahlen von Markierungen.\n"
         "Der Lauf verwendet für alle die Anzahl des " +
         std::to_string(acting) + ". Bearbeitungsschritts: " + (marks == 3 ? std::string("M") : std::to_string(marks)) +
         ".\nSoll der Lauf so starten?";
}

void ShareRunMarkCount(int stepCount) {
  const int acting = RunMarkStep(stepCount);
  if (acting < 2)
    return;
  const int marks = MarkSelection(acting);
  for (int n = 2; n < acting; ++n) {
    const int code = BatchStepCodes[static_cast<std::size_t>(n)];
    if (!IsRegistering(code))
      continue;
    bmenuitem &step = Step(n);
    step.Selection = marks;
    // Whether the option was set is read before the record is overwritten, and it survives only if
    // its box is still shown with the new count. A change from 1 mark to 0 clears it.
    StoreRegistrationOption(step, code, RegistrationOptionShown(code, marks), !step.Option.empty());
  }
  RestartBatchTimer();
}

// index goes in and out: it is limited to 0..3 and may be raised to 1, so the caller has to show
// the returned value. An empty result means that there is nothing to tell the user.
std::string ChooseMarkCount(int &index, bool optionChecked) {
  const int n = EditedStep;
  const int code = StepCode(n);
  if (!IsRegistering(code))
    return {};
  index = std::clamp(index, 0, 3);
  std::string message;
  bmenuitem &step = Step(n);
  // A shift list holding fewer marks than now chosen cannot serve, so its box is switched off. A
  // list with no marks counts as 1: choosing 1 keeps it, choosing 2 does not.
  if (BatchDialogControls.ShiftListChecked && std::max(ShiftListMarkCount, 1) < index)
    ShiftListBoxClick(false, {});
  // The count is the run's: 0 marks are refused on "Bayer spezial" whichever registering
  // step of the list is edited.
  bool bayerStep = false;
  for (int k = 2; k <= LastStep(BatchStepCount); ++k)
    bayerStep = bayerStep || BatchStepCodes[static_cast<std::size_t>(k)] == StepAddToTarget;
  if ((code == StepAddToTarget || bayerStep) && OnBayerPage() && index == 0) {
    message = OnlyWithShiftMessage;
    index = 1;
  }
  step.Selection = index;
  StoreRegistrationOption(step, code, RegistrationOptionShown(code, index), optionChecked);
  // The other registering steps follow: the run takes one count for all of them.
  for (int k = 2; k <= LastStep(BatchStepCount); ++k) {
    const int other = BatchStepCodes[static_cast<std::size_t>(k)];
    if (k == n || !IsRegistering(other))
      continue;
    // These steps have no box on the page, so their stored option stands in for the box's state,
    // whereas the edited step above takes optionChecked.
    bmenuitem &s = Step(k);
    s.Selection = index;
    StoreRegistrationOption(s, other, RegistrationOptionShown(other, index), !s.Option.empty());
  }
  RestartBatchTimer();
  return message;
}

// index is also the answer: a function not allowed at this step comes back as 0 together with a
// message, and the caller must show the corrected entry.
std::string ChooseStackFunction(int &index, bool optionChecked) {
  const int n = EditedStep;
  index = std::clamp(index, 0, 5);
  std::string message;
  bool checked = optionChecked;
  if (!StackFunctionAllowed(n, index)) {
    message = StackFunctionStepMessage;
    index = 0;
  } else if (index >= 3) {
    checked = false;
  }
  // This must be stored before the option is, because RegistrationOptionShown reads StackFunction.
  // Each function other than 0 hides the box and so clears the option.
  StackFunction = index;
  if (StepCode(n) == StepAddToTarget) {
    bmenuitem &step = Step(n);
    StoreRegistrationOption(step, StepAddToTarget, RegistrationOptionShown(StepAddToTarget, step.Selection), checked);
  }
  RestartBatchTimer();
  return message;
}

void ChooseRegistrationPage(TRegistrationPage page) {
  // The page is stored first because OnBayerPage reads it.
  BatchDialogControls.RegistrationPage = page;
  const int n = EditedStep;
  if (page == TRegistrationPage::BayerSpecial) {
    StackFunction = 0;
    if (StepCode(n) == StepAddToTarget) {
      bmenuitem &step = Step(n);
      step.Option.clear();
      // 0 marks are not possible on this page; ChooseMarkCount refuses them there as well.
      if (step.Selection < 1)
        step.Selection = 1;
    }
  }
  RestartBatchTimer();
}

// Method 1 registers by cross correlation and 0 by the edges of the disc. Any other number is
// taken as 0.
void ChoosePlanetMethod(int method) {
  BatchDialogControls.PlanetMethod = method == 1 ? 1 : 0;
  RestartBatchTimer();
}

std::string ChooseBayerPatternFile(const std::string &fileName) {
  const int n = EditedStep;
  // The name is cleared before anything can fail, so a cancelled or refused choice leaves the step
  // without a file. BayerPatternFile keeps its former value in that case and changes only together
  // with the step.
  Step(n).Values[0].clear();
  RestartBatchTimer();
  if (fileName.empty())
    return {};
  if (!LoadMosaicDefinition(fileName))
    return CannotOpenFileMessage(fileName);
  // The test reads the current settings, so it has to come after the load that fills them.
  if (!PatternIsBayer(CurrentDemosaicSettings()))
    return std::string(NotBayerMessage);
  Step(n).Values[0] = fileName;
  BayerPatternFile = fileName;
  return {};
}

// ---- Choosing a step's file ----

TStepFileChoice StepFileChoice(int code) {
  // A code without a case of its own returns the default choice.
  switch (code) {
  case StepResize:
    return {TStepFileKind::Resize, "Quenlith Größenverhältnis|*.qng"};
  case StepMosaic:
    return {TStepFileKind::Mosaic, "Quenlith Farb-CCD Mosaik|*.qcm"};
  case StepColourCorrection:
    return {TStepFileKind::ColourCorrection, "Quenlith Farbkorrektur|*.qnf"};
  case StepRectify:
    return {TStepFileKind::Rectify, "Quenlith Kissenentzerrung|*.qnk"};
  case StepNetwork:
    return {TStepFileKind::Network, "Universeller Neuronal Network Filter|*.nnf"};
  case StepHistogram:
    return {TStepFileKind::Histogram, "Quenlith Histogrammeinstellung|*.qnh"};
  case StepWavelet:
    return {TStepFileKind::Wavelet, "Wavelet Einstellungen|*.wvl"};
  case StepFrequency:
    return {TStepFileKind::Frequency, "Quenlith Frequenzgang|*.qfg"};
  default:
    return {};
  }
}

bool ApplyQngToResizeStep(int n, const std::string &fileName) {
  // The file is read into a local record first, so a file that cannot be read leaves the step as
  // it was.
  TQngSettings q;
  std::string problem;
  if (!ReadQngFile(fileName, q, problem))
    return false;
  bmenuitem &step = Step(n);
  step.Values[0] = q.Horizontal;
  step.Values[1] = q.Vertical;
  SetStepModeBit(n, 1, q.PixelTab);
  // Kernel, option and box function are taken over only if the file had these lines; otherwise the
  // step keeps what it has.
  if (q.HasKernelLines && q.Kernel >= 0)
    step.Selection = q.Kernel;
  if (q.KernelLineRead)
    step.Option = q.AntiMoire ? CatalogueEntry(StepResize).Option : std::string();
  if (q.HasBoxLine)
    SetStepModeBit(n, 0, q.Box);
  return true;
}

namespace {
// The black and white point of a .qnh file, read into a spare display record.
bool ReadHistogramLimits(const std::string &fileName, std::string &black, std::string &white) {
  // The loader needs a display record to write to, so a free slot lends its own. That record is
  // put back whether the load worked or not, which is why the two points must be read before.
  // Without a free slot the result is false.
  const int slot = FindFreeSlot();
  if (!IsSlotNumber(slot))
    return false;
  const TDisplaySettings saved = DisplaySettings[static_cast<std::size_t>(slot)];
  const bool ok = LoadDisplaySettings(slot, fileName, false);
  if (ok) {
    black = FormatGeneral(DisplayBlackPoint(slot));
    white = FormatGeneral(DisplayWhitePoint(slot));
  }
  DisplaySettings[static_cast<std::size_t>(slot)] = saved;
  return ok;
}
} // namespace

// The edited step's code decides what is done. Only the first file counts, except for the input
// step, which can take them all. The timer is restarted even when a file was refused.
TStepFileResult ApplyChosenStepFiles(const std::vector<std::string> &files) {
  TStepFileResult result;
  if (files.empty())
    return result;
  const int n = EditedStep;
  const int code = StepCode(n);
  const std::string &file = files.front();
  bmenuitem &step = Step(n);
  switch (code) {
  case StepResize:
    if (!ApplyQngToResizeStep(n, file))
      result.Message = CannotOpenFileMessage(file);
    break;
  case StepMosaic:
    if (LoadMosaicDefinition(file))
      step.Values[0] = file;
    else
      result.Message = CannotOpenFileMessage(file);
    break;
  case StepColourCorrection:
    LoadColorCorrection(file);
    step.Values[0] = file;
    break;
  case StepRectify:
    if (LoadRectifySettings(file))
      step.Values[0] = file;
    break;
  case StepHistogram: {
    // The name is stored even if the limits cannot be read; the two values then stay as they were.
    step.Values[0] = file;
    std::string black, white;
    if (ReadHistogramLimits(file, black, white)) {
      step.Values[1] = black;
      step.Values[2] = white;
    }
    break;
  }
  default:
    // Several files switch the input list on, and an active list also takes a single one. The new
    // files are sorted behind the older entries. Step 1 then shows the single file chosen, or else
    // the first entry of the whole list.
    if (n == 1 && (files.size() > 1 || InputListActive)) {
      const std::size_t from = InputListEntries.size();
      for (const std::string &name : files)
        InsertSortedListItem(InputListEntries, from, name);
      InputListActive = true;
      result.ListShown = true;
      step.Values[0] = files.size() == 1 ? file : InputListEntries.front();
    } else {
      step.Values[0] = file;
    }
    break;
  }
  RestartBatchTimer();
  return result;
}

// ---- The registration settings of a run ----

TRegistrationSettings ApplyRegistrationSettings(int stepCount) {
  // Both modes are cleared first, so that nothing is left over from an earlier run. The steps are
  // then read in list order, and the first error ends the reading with its text in Message.
  TRegistrationSettings r;
  BatchPlanetMode = false;
  BayerSpecial = false;
  stepCount = std::min(stepCount, MaxBatchSteps);
  // The double-size image only where its box is shown: a fresh "Zur Zieldatei addieren"
  // carries the catalogue's option while 0 marks hide the box.
  if (const int acting = RunMarkStep(stepCount); acting >= 2)
    for (int n = 2; n <= acting; ++n)
      if (BatchStepCodes[static_cast<std::size_t>(n)] == StepAddToTarget &&
          !RegistrationOptionShown(StepAddToTarget, MarkSelection(acting)))
        BatchSteps[static_cast<std::size_t>(n)].Option.clear();
  for (int n = 2; n <= stepCount && static_cast<std::size_t>(n) < BatchSteps.size(); ++n) {
    const bmenuitem &step = BatchSteps[static_cast<std::size_t>(n)];
    const int code = BatchStepCodes[static_cast<std::size_t>(n)];
    if (code == StepMatchTarget) {
      if (!step.Option.empty())
        r.CrossCorrelation = true;
      // A later step to add to the target can switch the planet mode on again, so the order of the
      // steps counts.
      BatchPlanetMode = false;
      continue;
    }
    if (code != StepAddToTarget)
      continue;
    switch (BatchDialogControls.RegistrationPage) {
    case TRegistrationPage::NormalComet:
      // A drift that is no number refuses the run instead of starting it with a guess.
      // With "nach Timestamp" the edits show the drift per minute, and the run stacks with
      // that pair; the other pair stays as measured.
      DriftPerMinute = BatchDialogControls.TimestampChecked;
      for (std::size_t k = 0; k < 2; ++k) {
        double value = 0.0;
        const std::string &text = step.Values[k];
        if (!text.empty() && !TryStrToFloatAnySep(text, value)) {
          r.Message = ConversionError(text).what();
          return r;
        }
        if (DriftPerMinute)
          (k == 0 ? CometDrift.XPerMinute : CometDrift.YPerMinute) = value;
        else
          (k == 0 ? CometDrift.XPerImage : CometDrift.YPerImage) = value;
      }
      break;
    case TRegistrationPage::PlanetMoon:
      if (BatchDialogControls.PlanetMethod == 1)
        r.CrossCorrelation = true;
      else
        BatchPlanetMode = true; // registration by the edges of the disc
      break;
    case TRegistrationPage::BayerSpecial:
      // The current settings hold the definition loaded last, which may belong to a mosaic step.
      // The pattern file is therefore loaded again before its pattern is stored.
      if (!LoadMosaicDefinition(BayerPatternFile)) {
        r.Message = CannotOpenFileMessage(BayerPatternFile);
        return r;
      }
      StoreMosaicPattern(CurrentDemosaicSettings());
      BayerSpecial = true;
      break;
    }
  }
  return r;
}

// ---- Marks ----

void PlaceMarkControl(int slot, int mark, double x, double y) {
  // The mark's rectangle is moved so that its centre lies at x, y, and PlaceMarks then runs on the
  // new position. Any mark other than 1 or 2 is ignored.
  if (!IsSlotNumber(slot) || (mark != 1 && mark != 2))
    return;
  TImageRect &r =
      mark == 1 ? SlotMarks[static_cast<std::size_t>(slot)].Shape1 : SlotMarks[static_cast<std::size_t>(slot)].Shape2;
  const int width = r.Right - r.Left;
  const int height = r.Bottom - r.Top;
  // Only the left and top edges are rounded, and the others follow from the size, so repeated
  // moves cannot change the width or height. In the default rounding mode halves go to the even
  // number: with width 11 and x = 100, 94.5 becomes 94 and the right edge 105.
  r.Left = static_cast<int>(std::nearbyint(x - width / 2.0));
  r.Top = static_cast<int>(std::nearbyint(y - height / 2.0));
  r.Right = r.Left + width;
  r.Bottom = r.Top + height;
  PlaceMarks(slot);
}

} // namespace quenlith
