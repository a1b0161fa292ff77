#include "batch/BatchEngine.h"
#include "batch/RegistrationVouch.h"

#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "batch/BatchText.h"
#include "batch/Drizzle.h"
#include "batch/ShiftLists.h"
#include "batch/StackFiles.h"
#include "core/BatchGlobals.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/NumberText.h"
#include "core/RecentFiles.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "measure/RegistrationTransforms.h"
#include "stacking/CombineImages.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

namespace quenlith {

namespace {

std::size_t S(int v) {
  return static_cast<std::size_t>(v);
}

bool Exists(const std::string &name) {
  std::error_code ec;
  return !name.empty() && std::filesystem::exists(std::filesystem::path(name), ec);
}

std::string NamePart(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string FolderPart(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// The extension from the last "." of the name part, with its dot, as typed.
std::string ExtensionPart(std::string_view path) {
  const std::string name = NamePart(path);
  const std::size_t dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}

std::string WithExtension(const std::string &path, std::string_view ext) {
  const std::string name = NamePart(path);
  const std::size_t dot = name.find_last_of('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  return FolderPart(path) + stem + std::string(ext);
}

std::string CountText(int n) {
  return std::to_string(n) +
         (n == 1 ? GetLangText(16160, " Bild bearbeitet") : GetLangText(16416, " Bilder bearbeitet"));
}

std::string CountedText(int n, std::string_view one, std::string_view many) {
  return std::to_string(n) + std::string(n == 1 ? one : many);
}

std::string FunctionName() {
  return std::string(StackFunctionNames[S(std::clamp(StackFunction, 0, 5) + 1)]);
}

// Asks the system to read a file into its cache in the background: the next input is then
// read while this file's steps run, its result is written and the timer waits. A hint only
// (nothing is read here, and a wrong guess costs some read-ahead).
void ReadAhead(const std::string &fileName) {
  const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return;
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_WILLNEED);
  ::close(fd);
}

int LastStepCode() {
  return BatchStepCount >= 1 && BatchStepCount <= MaxBatchSteps ? BatchStepCodes[S(BatchStepCount)] : -1;
}

} // namespace

std::string RunProblemsText(int saveFailures, int leftOut) {
  std::string text;
  if (saveFailures > 0)
    text = CountedText(saveFailures, " Datei konnte nicht gespeichert werden.",
                       " Dateien konnten nicht gespeichert werden.");
  if (leftOut > 0) {
    if (!text.empty())
      text += ' ';
    // The reasons differ from file to file: the report lines give them.
    text += CountedText(leftOut, " Bild ausgelassen.", " Bilder ausgelassen.");
  }
  return text;
}

std::string FewStackedText(int stacked, int lights) {
  if (lights < 1 || 2 * stacked >= lights)
    return {};
  return "Nur " + std::to_string(std::max(0, stacked)) + " von " + std::to_string(lights) + " Bildern gestapelt.";
}

namespace {

// The end line of a "Sigma", "Mittelmed" or "Median" run that kept only two files.
std::string PairCombinedText(const std::string &methodName) {
  return "Für " + methodName + " sind mindestens 3 Bilder nötig: 2 Bilder gemittelt.";
}

} // namespace

bool WithMessagesHeld(const std::function<bool()> &f, std::string *held) {
  ShellHooks &hooks = Hooks();
  auto saved = hooks.messageDialog;
  hooks.messageDialog = [held](const std::string &text, DialogKind) {
    if (held)
      *held = text;
    return DialogAnswer::Ok;
  };
  bool ok = false;
  try {
    ok = f();
  } catch (...) {
    hooks.messageDialog = saved;
    throw;
  }
  hooks.messageDialog = saved;
  return ok;
}

// ---- Host defaults ----

void TBatchHost::Message(const std::string &text) {
  MessageDialog(text, DialogKind::Error);
}
DialogAnswer TBatchHost::YesNoCancel(const std::string &caption, const std::string &text) {
  return YesNoCancelBox(caption, text);
}
DialogAnswer TBatchHost::Question(const std::string &text) {
  return MessageDialog(text, DialogKind::Confirmation, DialogButtons::YesNo);
}
void TBatchHost::StatusChanged() {
  UpdateBatchStatusWindow();
}
void TBatchHost::ProcessMessages() {
  ProcessPendingEvents();
}
void TBatchHost::ShowImage(int slot) {
  ShowImageWindow(slot);
}
void TBatchHost::Redraw(int slot) {
  RedrawImage(slot);
}
void TBatchHost::RefreshHistogram() {
  RefreshHistogramWindow();
}
void TBatchHost::SetBorderIcons(int, bool) {}
void TBatchHost::HideMarkers(int) {}
void TBatchHost::CopyMarkers(int srcSlot, int dstSlot) {
  SlotMarks[S(dstSlot)] = SlotMarks[S(srcSlot)];
  if (MultiShapeMode) {
    MultiShapePoints[S(dstSlot)] = MultiShapePoints[S(srcSlot)];
    MultiShapeFlags[S(dstSlot)] = MultiShapeFlags[S(srcSlot)];
    MultiShapeLocated[S(dstSlot)].assign(MultiShapePoints[S(srcSlot)].size(), 0);
  }
}
void TBatchHost::ShowMarks(int slot) {
  PlaceMarks(slot);
}
void TBatchHost::CaptionChanged(int) {}
void TBatchHost::DrawOverlayText(int, const std::string &) {}
void TBatchHost::SetScrollAreaEnabled(int, bool) {}
bool TBatchHost::ScrollAreaEnabled(int) {
  return true;
}
void TBatchHost::AddRecent(const std::string &fileName) {
  AddRecentFile(fileName);
}
bool TBatchHost::StepOptionChecked() {
  return false;
}
void TBatchHost::ShiftMethodRestored() {}
void TBatchHost::WaitStarCheck() {
  bool allowed = BatchEngine().StarCheckOkAllowed();
  while (!CheckContinue && BatchRunning) {
    WaitProcessingMessages(100);
    // The marks may have changed: the window shows whether "&Ok, weiter" can be pressed.
    if (const bool now = BatchEngine().StarCheckOkAllowed(); now != allowed && !CheckContinue) {
      allowed = now;
      UpdateStarCheckWindow();
    }
  }
}
void TBatchHost::ShowBatchDialog() {}
bool TBatchHost::ChooseImageFile(std::string &) {
  return false;
}
bool TBatchHost::AviOpen(const std::string &, int &frameCount) {
  frameCount = 0;
  return false;
}
bool TBatchHost::AviReadFrame(int, int) {
  return false;
}
void TBatchHost::AviClose() {}

// ---- Texts and names ----

std::string NotLoadedMessage(std::string_view name) {
  return "Fehler: \n" + std::string(name) + "\n konnte nicht geladen werden.";
}

std::string TranslatedStepName(int code) {
  return StepCatalogueText[S(std::clamp(code, -1, StepCodeCount) + 1)].Name;
}

std::string ResultFileName(std::string_view targetBaseName, std::string_view targetExtension, int counter,
                           std::string_view inputName) {
  const std::size_t k = CharCount(targetBaseName);
  const std::size_t e = CharCount(targetExtension);
  // The input's name without folder and extension: the result takes the run's extension.
  std::string input = NamePart(inputName);
  if (const std::size_t dot = input.find_last_of('.'); dot != std::string::npos)
    input.erase(dot);
  std::string stem;
  if (e >= k) {
    stem = "QN_" + input;
  } else {
    // Characters, not bytes: the pattern may hold umlauts.
    const std::string head = TextFromColumn(targetBaseName, 1, static_cast<int>(k - e));
    const bool star = !head.empty() && head.back() == '*';
    if (!star) {
      std::string number = std::to_string(counter);
      if (number.size() < 4)
        number.insert(0, 4 - number.size(), '0');
      stem = head + "_" + number;
    } else {
      stem = head.substr(0, head.size() - 1) + input;
    }
  }
  // The typed extension names the file; ".fit" when none (or a too short one) was typed.
  return stem + ResultExtension(targetBaseName, targetExtension);
}

std::string ResultExtension(std::string_view targetBaseName, std::string_view targetExtension) {
  return CharCount(targetExtension) < 3 ? std::string(".fit") : ExtensionPart(targetBaseName);
}

char ResultFormat(std::string_view ext) {
  if (ext == ".BMP")
    return 'B';
  if (ext == ".JPG" || ext == ".JPE")
    return 'J';
  if (ext == ".PNG")
    return 'P';
  if (ext == ".TIF")
    return 'T';
  return 'F';
}

// ---- The engine ----

TBatchEngine::TBatchEngine() : host_(std::make_unique<TBatchHost>()) {
  CalibrationCache.fill(-1);
}
TBatchEngine::~TBatchEngine() = default;

void TBatchEngine::SetHost(std::unique_ptr<TBatchHost> host) {
  host_ = host ? std::move(host) : std::make_unique<TBatchHost>();
}

TBatchEngine &BatchEngine() {
  static TBatchEngine engine;
  return engine;
}

void InstallBatchEngine() {
  BatchRunHooks().startRun = [] { BatchEngine().StartRun(); };
}

void TBatchEngine::SetStatus(std::string_view text) {
  BatchStatus.StatusLine = std::string(text);
  host_->StatusChanged();
}

void TBatchEngine::PrepareRun() {
  BatchCurrentStep = 1;
  BatchFileCounter = 0;
  InputListPos = 0;
  BatchMarkCount = 0;
  SwarpSlot = -1;
  FlatDarkSlot = -1;
  BatchStop = false;
  AddToTarget = false;
  Step14Present = false;
  BayerSpecial = false;
  PreloadedTarget = 0;
  CheckThisFile = true;
  SkipFile = false;
  OverwriteAll = false;
  BatchAviInput = false;
  BatchAviOpen = false;
  AviSeries = {};
  if (!ShiftListLoaded) {
    StackFileCount = 0;
    ShiftListCount = 0;
  }
  ShiftListPos = 0;
  ShiftListChanged = false;
  CometOffset = {0, 0};
  CcdTempSum = 0;
  CcdTempCount = 0;
  BatchWorkSlot = -1;
  BatchTargetSlot = -1;
  CurrentSerial = ReferenceSerial = -1;
  CurrentTime = ReferenceTime = -1.0;
  ReferencePending = true;
  MarksMoved = false;
  QualityThreshold = QualityThresholdStart;
  QualitySums = {};
  FileQuality = {};
  InitWeights = true;
  WeightsActive = false;
  StopRunningWeights();
  QualityFactor = 1.0;
  SaveFailures = 0;
  UnwrittenFiles = 0;
  FileSaveFailed = false;
  LeftOutFiles = 0;
  leftOutAtFileStart_ = 0;
  saveFailureTold_ = false;
  BatchStatus.ReportLines.clear();
  TakenAgainstWarning = 0;
  UnmeasuredLights.clear();
  // A strict check, a switched-off question or the last transform of a run before must
  // not carry over: every run starts checking as the first one did.
  QualityCheckActive = false;
  AskQualityReports = true;
  QualityK = 3.0;
  // "Keine Kontrolle mehr" holds for the run in which it was ticked; "&Bild auslassen" shows
  // again after a drift measurement (which hides it) that ended early.
  StarCheck.NoMoreChecks = false;
  StarCheck.SkipVisible = true;
  MarkTransform = TMarkTransform{};
  DriftMeasureRun = false; // "&Berechnen" sets it after the preparation
  DriftPositions = {};
  DriftImagesMeasured = 0;
  CometPromptActive = false;
  SavedShiftMethod = ShiftMethodChoice;
  ShiftMethodChoice = 0;
  for (int n = 2; n <= std::min(BatchStepCount, MaxBatchSteps); ++n) {
    const int code = BatchStepCodes[S(n)];
    if (code == StepAddToTarget) {
      AddToTarget = true;
      BayerSpecial = BatchDialogControls.RegistrationPage == TRegistrationPage::BayerSpecial;
      if (BatchDialogControls.RegistrationPage == TRegistrationPage::PlanetMoon)
        BatchPlanetMode = BatchDialogControls.PlanetMethod == 0;
    }
    if (code == StepMatchTarget)
      Step14Present = true;
    if (code == StepAddToTarget || code == StepMatchTarget)
      BatchMarkCount = std::max(0, BatchSteps[S(n)].Selection);
  }
  if (!AddToTarget)
    StackFunction = 0;
  const std::string &target = BatchSteps.size() > 1 ? BatchSteps[1].Values[1] : std::string();
  TargetBaseName = NamePart(target);
  TargetExtension = LatinUpper(ExtensionPart(target));
  OutputExtension = TextFromColumn(TargetExtension, 1, 4);
  TargetName.clear();
  if (!TargetFolder.empty() && TargetFolder.back() != '/')
    TargetFolder += '/';
  MultiShapeMode = BatchMarkCount > 2;
  if (ShiftListLoaded && ShiftListCount > 0)
    CurrentInputName = StackFileList[0];
  // The step history quotes the summary: bring it up to date with the list that runs.
  WriteStepScript();
}

void TBatchEngine::StartRun() {
  CalibrationCache.fill(-1);
  SaveBitmap.Release();
  // The star sizes, the expected rotation and the running limits of the multipoint pairing
  // belong to one run: a field turned in the last run must not steer this one's pairing.
  StarSearchRadius1 = 1;
  StarSearchRadius2 = 1;
  ExpectedRotation = TRotationTerms{1, 0};
  MatchRotation = TRotationTerms{1, 0};
  StarLimitSum = 0;
  StarLimitCount = 0;
  ResidualVarianceSum = 0;
  MatchResidualVariance = 0;
  ResidualVarianceCount = 0;
}

bool TBatchEngine::PreloadExistingTarget(const std::string &fileName) {
  const int slot = FindFreeSlot();
  if (slot < 1 || !LoadQuietly(slot, fileName)) {
    host_->Message(CannotOpenFileMessage(fileName));
    return false;
  }
  const double t = GetCcdTemperature(slot);
  if (t > -300) {
    CcdTempSum += t;
    ++CcdTempCount;
  }
  SlotFileName[S(slot)] = AddOntoTargetName(fileName, Exists);
  BatchTargetSlot = BatchWorkSlot = slot;
  PreloadedTarget = 2;
  TargetName = SlotFileName[S(slot)];
  ComputeHistogram(slot, true, true);
  AutoLevels(slot, false);
  host_->ShowImage(slot);
  host_->SetBorderIcons(slot, false);
  return true;
}

void TBatchEngine::Tick() {
  SetBatchTimerEnabled(false);
  if (!BatchRunning) {
    WriteStepScript();
    return;
  }
  try {
    RunTick();
  } catch (const ConversionError &e) {
    // The run rests with its timer off until "&Abbruch" lets one more tick end it.
    host_->Message(e.what());
  }
}

void TBatchEngine::RunTick() {
  const bool inList = BatchCurrentStep >= 1 && BatchCurrentStep <= std::min(BatchStepCount, MaxBatchSteps);
  const int code = inList ? BatchStepCodes[S(BatchCurrentStep)] : -1;
  BatchStatus.StatusLine = TranslatedStepName(BatchCurrentStep == 1 ? StepFiles : code);
  host_->StatusChanged();
  host_->ProcessMessages();
  // The first file is checked; the copy it goes on in after "An Zieldatei anpassen" is not
  // asked about again, and "Keine Kontrolle mehr" in its check holds for the files after it.
  if (BatchFileCounter < 1 && !referenceCopy_)
    CheckThisFile = true;

  if (BatchCurrentStep == 1) {
    leftOutAtFileStart_ = LeftOutFiles;
    fileRecorded_ = false;
    matchedOntoTarget_ = false;
    referenceCopy_ = false;
    if (searchedPoints_) {
      RegistrationPoints = *searchedPoints_;
      searchedPoints_.reset();
    }
    LoadNextInput();
  } else {
    BatchStatus.BringToFront = true;
    host_->StatusChanged();
    for (int i = 0; i < 11; ++i)
      host_->ProcessMessages();
    if (!IsUsedSlot(BatchWorkSlot)) {
      // A step freed the image (a split, a failed load): the file's steps end here.
      BatchCurrentStep = std::max(BatchCurrentStep, BatchStepCount);
    } else if (inList) {
      if (code != 1 && code != 2)
        RegionWholeImage(BatchWorkSlot);
      const int listed = StackFileCount;
      RunStep(code);
      if (code == StepAddToTarget || code == StepMatchTarget)
        KeepOneShiftListEntry(listed);
      else
        matchedOntoTarget_ = false; // the step may have moved the image off the target's grid
      if (!BatchStop && IsUsedSlot(BatchWorkSlot))
        AddStepHistory(BatchWorkSlot, BatchCurrentStep);
    }
    // A file left out (by the user or by the registration) goes through no further step:
    // a second registering step would search it again and leave it out once more.
    if (SkipFile)
      BatchCurrentStep = std::max(BatchCurrentStep, BatchStepCount);
    else if (inList && code == StepMatchTarget && !BatchStop)
      MatchedFromShiftList();
  }

  const int ran = BatchCurrentStep;
  BatchCurrentStep += 1;
  const int due = BatchCurrentStep;
  if (due <= BatchStepCount && due <= MaxBatchSteps &&
      (BatchStepCodes[S(due)] == StepMatchTarget || (due == BatchStepCount && AddToTarget))) {
    if (IsUsedSlot(BatchTargetSlot)) {
      SlotFileName[S(BatchTargetSlot)] = TargetName;
      host_->CaptionChanged(BatchTargetSlot);
    }
    if (BatchMarkCount < 1) {
      ShowForRegistration(BatchTargetSlot);
    } else if (IsUsedSlot(BatchWorkSlot) &&
               (BatchWorkSlot == BatchTargetSlot || (!InShiftList && PreloadedTarget < 1) ||
                (CheckThisFile && !SlotHasWindow[S(BatchWorkSlot)]))) {
      // An image the star check may ask about is shown, so that it can be marked.
      ShowForRegistration(BatchWorkSlot);
    }
  }
  if (BatchFileCounter < 1 && !SkipFile && ran >= 2 && ran <= MaxBatchSteps &&
      BatchStepCodes[S(ran)] == StepMatchTarget && BatchWorkSlot == BatchTargetSlot && IsUsedSlot(BatchWorkSlot)) {
    // The first image stays as the reference; the file goes on in a copy.
    const int copy = FindFreeSlot();
    if (copy >= 1 && CopySlot(BatchTargetSlot, copy)) {
      SlotFileName[S(copy)] = CurrentInputName;
      BatchWorkSlot = copy;
      SlotFileName[S(BatchTargetSlot)] = GetLangText(404000, "Referenzbild");
      host_->CaptionChanged(BatchTargetSlot);
      // The reference is this file: a later registering step has nothing to register of its
      // copy, with a shift list as without one (the list's record of it is the reference's).
      InShiftList = false;
      referenceCopy_ = true;
    } else {
      BatchCurrentStep = BatchStepCount + 1;
    }
  }
  if (BatchCurrentStep > BatchStepCount || BatchStop)
    EndOfFile();
  else if (!BatchStatus.Paused)
    SetBatchTimerEnabled(true);
}

void TBatchEngine::ShowForRegistration(int slot) {
  if (!IsUsedSlot(slot))
    return;
  if (!SlotHasWindow[S(slot)]) {
    host_->ShowImage(slot);
    host_->SetBorderIcons(slot, false);
  }
  ComputeHistogram(slot, true, true);
  ResetDisplayMode(slot);
  AutoLevels(slot, false);
  host_->Redraw(slot);
  host_->RefreshHistogram();
}

bool TBatchEngine::LoadQuietly(int slot, const std::string &fileName) {
  // The reader's own message is held back: the run shows one message of its own per file.
  return WithMessagesHeld([&] { return LoadImageFile(slot, fileName); }, nullptr);
}

bool TBatchEngine::ReadInput(int slot) {
  if (BatchAviInput) {
    if (ShiftListLoaded)
      AviSeries.FrameIndex = std::max(0, FileSerialNumber(CurrentInputName));
    if (!BatchAviOpen || !host_->AviReadFrame(AviSeries.FrameIndex, slot)) {
      BatchStop = true;
      return false;
    }
    AviSeries.FrameIndex += 1;
    SlotFileName[S(slot)] = CurrentInputName;
    return true;
  }
  return LoadQuietly(slot, CurrentInputName);
}

void TBatchEngine::LoadNextInput() {
  const int free = FindFreeSlot();
  if (free < 1) {
    host_->Message(GetLangText(8969, "Es sind zu viele Bilder geöffnet"));
    BatchStop = true;
    return;
  }
  const bool first = BatchFileCounter < 1;
  const std::string start = BatchSteps.size() > 1 ? BatchSteps[1].Values[0] : std::string();
  if (first && LatinUpper(ExtensionPart(start)) == ".AVI" && !BatchAviOpen) {
    BatchAviInput = true;
    int frames = 0;
    if (host_->AviOpen(start, frames)) {
      AviSeries.FrameCount = frames;
      AviSeries.FrameIndex = ShiftListLoaded ? std::max(0, FileSerialNumber(CurrentInputName)) : 0;
      if (!ShiftListLoaded)
        CurrentInputName = "Frame0000";
      SlotFileName[S(free)] = CurrentInputName;
      BatchAviOpen = true;
    } else {
      BatchStop = true;
      return;
    }
  }

  const bool becomesTarget = first && (BatchMarkCount > 0 || AddToTarget) && !IsUsedSlot(BatchTargetSlot);
  int slot = free;
  if (!becomesTarget) {
    const bool reuse = IsUsedSlot(BatchWorkSlot);
    slot = reuse ? BatchWorkSlot : free;
    const bool window = reuse && SlotHasWindow[S(slot)];
    const int zoom = DisplaySettings[S(slot)].Zoom;
    if (!ReadInput(slot)) {
      if (BatchStop)
        return;
      // The file did not load: nothing of it (and nothing of the image before it) may be
      // saved or stacked under its name.
      host_->Message(NotLoadedMessage(CurrentInputName));
      if (IsUsedSlot(slot) || window)
        FreeSlot(slot);
      if (slot == BatchTargetSlot)
        BatchTargetSlot = -1;
      BatchWorkSlot = -1;
      SkipFile = true;
      BatchCurrentStep = BatchStepCount;
      return;
    }
    if (window) {
      DisplaySettings[S(slot)].Zoom = zoom;
      host_->Redraw(slot);
      host_->CaptionChanged(slot); // the kept window shows the new file
    }
  } else {
    if (!ReadInput(slot)) {
      if (!BatchStop)
        host_->Message(NotLoadedMessage(CurrentInputName));
      BatchStop = true;
      return;
    }
    BatchTargetSlot = slot;
    if (AddToTarget) {
      const std::string base =
          TargetBaseName.empty() ? std::string("Zielbild") + ".fit" : WithExtension(TargetBaseName, ".fit");
      SlotFileName[S(slot)] = DeriveFileName(TargetFolder + base, Exists);
    }
    TargetName = SlotFileName[S(slot)];
    if (AddToTarget || BatchMarkCount > 0) {
      BatchPlacementFlag = true;
      host_->ShowImage(slot);
      BatchPlacementFlag = false;
      host_->SetBorderIcons(slot, false);
    }
  }

  std::string line = CurrentInputName;
  if (CharCount(line) > 30)
    line = "..." + TextFromColumn(line, static_cast<int>(CharCount(line)) - 29, 30);
  BatchStatus.FileLine = line;
  BatchStatus.FileLineFitted = false;
  host_->StatusChanged();

  if (ShiftListLoaded && !DriftMeasureRun) {
    InShiftList = FindInShiftList(CurrentInputName, ShiftListPos);
    if (!InShiftList && ShiftListPos < StackFileCount)
      ShiftListPos += 1;
  } else {
    InShiftList = false;
  }
  BatchWorkSlot = slot;
  HintNextInput();
  CurrentSerial = FileSerialNumber(CurrentInputName);
  if (BatchWorkSlot == BatchTargetSlot)
    ReferenceSerial = CurrentSerial;
  CurrentTime = -1.0;
  if (DriftPerMinute || DriftMeasureRun) {
    double t = 0;
    if (GetObservationTime(slot, t)) {
      CurrentTime = t;
      if (slot == BatchTargetSlot)
        ReferenceTime = t;
    }
  }
}

void TBatchEngine::HintNextInput() const {
  // The input the end of this file will pick, found as it finds it (on copies of the list
  // positions): only plain files of a series or list, not AVI frames, and not while the
  // drift measurement asks for its second image.
  if (BatchAviInput || PreloadedTarget != 0 || DriftMeasureRun)
    return;
  int listPos = InputListPos + 1;
  int shiftPos = ShiftListPos;
  std::string next;
  NextInputFile(listPos, shiftPos, next);
  if (!next.empty() && next != CurrentInputName)
    ReadAhead(next);
}

void TBatchEngine::AddStepHistory(int slot, int n) {
  const std::string number = std::to_string(n) + ".";
  const std::size_t count = StepSummary.size();
  std::size_t i = 0;
  for (; i < count; ++i) {
    const std::string &l = StepSummary[i];
    if (l.size() > 3 && l.compare(0, number.size(), number) == 0)
      break;
  }
  if (i >= count)
    return;
  std::string header = StepSummary[i].substr(number.size());
  if (!header.empty() && header[0] == ' ')
    header.erase(0, 1);
  AddHistory(slot, header, 2);
  for (++i; i < count && StepSummary[i].size() > 2; ++i)
    AddHistory(slot, StepSummary[i], 0);
  SlotHistoryBreak[S(slot)] = true;
}

// ---- End of file ----

// The run's shift list holds a file once: a second registering step of the file (after
// "An Zieldatei anpassen" it registers the resampled image) takes back the entry it added,
// so that the list keeps the first step's points, those of the file as it lies on disk.
// A file left out by a later step after an earlier one recorded it leaves the list too: a
// collecting function stacks what the list holds, and a file left out is never stacked.
void TBatchEngine::KeepOneShiftListEntry(int countBefore) {
  const int added = StackFileCount - countBefore;
  if (ShiftListLoaded)
    return;
  if (SkipFile && fileRecorded_ && added <= 0 && StackFileCount > 0) {
    fileRecorded_ = false;
    StackFileCount -= 1;
    ShiftListCount = std::max(0, ShiftListCount - 1);
    ShiftListPos = std::max(0, ShiftListPos - 1);
    return;
  }
  if (added <= 0)
    return;
  if (!fileRecorded_) {
    fileRecorded_ = true;
    return;
  }
  StackFileCount -= added;
  ShiftListCount = std::max(0, ShiftListCount - added);
  ShiftListPos = std::max(0, ShiftListPos - added);
}

// "An Zieldatei anpassen" resampled a file of the shift list onto the target's geometry with
// the list's points: a later registering step of the file must not move it by them again. Its
// record stands for the identity (image points on the reference points) until the file ends.
void TBatchEngine::MatchedFromShiftList() {
  if (!InShiftList || !IsUsedSlot(BatchWorkSlot) || BatchWorkSlot == BatchTargetSlot || ShiftListPos < 0)
    return;
  const std::size_t pos = S(ShiftListPos);
  if (pos < ShiftRecords.size() && !matchedRecord_) {
    matchedRecord_ = std::make_pair(ShiftListPos, ShiftRecords[pos]);
    TShiftRecord &r = ShiftRecords[pos];
    r.ImageX1 = r.RefX1;
    r.ImageY1 = r.RefY1;
    r.ImageX2 = r.RefX2;
    r.ImageY2 = r.RefY2;
  }
  if (pos < ShiftPoints.size() && !matchedPoints_) {
    matchedPoints_ = std::make_pair(ShiftListPos, ShiftPoints[pos]);
    for (TShiftPoint &p : ShiftPoints[pos]) {
      p.ImageX = p.RefX;
      p.ImageY = p.RefY;
    }
  }
}

void TBatchEngine::RestoreMatchedShiftRecord() {
  if (matchedRecord_ && S(matchedRecord_->first) < ShiftRecords.size())
    ShiftRecords[S(matchedRecord_->first)] = matchedRecord_->second;
  if (matchedPoints_ && S(matchedPoints_->first) < ShiftPoints.size())
    ShiftPoints[S(matchedPoints_->first)] = matchedPoints_->second;
  matchedRecord_.reset();
  matchedPoints_.reset();
}

// The registration left the current file out: counted once, however many registering steps
// the list has, and its line (reason and name) kept in the status window's report.
void TBatchEngine::NoteLeftOutFile() {
  if (LeftOutFiles <= leftOutAtFileStart_)
    return;
  LeftOutFiles = leftOutAtFileStart_ + 1;
  leftOutAtFileStart_ = LeftOutFiles;
  std::string line = BatchStatus.SpareLine;
  if (line.empty())
    line = "Ausgelassen: " + CurrentInputName;
  else if (line.find(NamePart(CurrentInputName)) == std::string::npos)
    line += " " + CurrentInputName;
  BatchStatus.ReportLines.push_back(line);
  BatchStatus.SpareLine = RunProblemsText(SaveFailures, LeftOutFiles);
  host_->StatusChanged();
}

void TBatchEngine::SaveFailed(const std::string &fileName, const std::string &message, bool filesRemain) {
  BatchStatus.ReportLines.push_back(std::string(NotSavedLine) + fileName);
  host_->StatusChanged();
  if (saveFailureTold_)
    return;
  saveFailureTold_ = true;
  const std::string text =
      message.empty() ? GetLangText(16928, std::string(SaveFailedText)) + "\n" + fileName : message;
  if (!filesRemain) {
    host_->Message(text);
  } else if (host_->Question(text + "\n\n" + std::string(GoOnAfterSaveFailure)) != DialogAnswer::Yes) {
    // What was written stays; the run ends after this file.
    BatchStop = true;
  }
}

bool TBatchEngine::MoreInputAfterThis() const {
  if (BatchAviInput)
    return AviSeries.FrameIndex < AviSeries.FrameCount;
  if (DriftMeasureRun)
    return false;
  // The end of the file has moved the input position on already; a step has not.
  int listPos = fileEnding_ ? InputListPos : InputListPos + 1;
  int shiftPos = ShiftListPos;
  std::string next;
  NextInputFile(listPos, shiftPos, next);
  return !next.empty() && next != CurrentInputName;
}

void TBatchEngine::EndOfFile() {
  NoteLeftOutFile();
  RestoreMatchedShiftRecord();
  if ((BayerSpecial || StackFunction > 2) && IsUsedSlot(BatchTargetSlot) && SlotHasWindow[S(BatchTargetSlot)])
    host_->DrawOverlayText(BatchTargetSlot, std::string(OverlayText));

  const bool doubleSize = LastStepCode() == StepAddToTarget && !BatchSteps[S(BatchStepCount)].Option.empty();
  if (!BatchStop && !SkipFile && !DriftMeasureRun && doubleSize && StackFunction == 0) {
    try {
      if (BatchFileCounter < 1) {
        if (IsUsedSlot(BatchTargetSlot))
          CreateSwarpTarget(BatchTargetSlot);
      } else if (IsUsedSlot(BatchWorkSlot)) {
        const TAlignmentPoints kept = RegistrationPoints;
        RegistrationPoints.P1A.X += CometOffset.X;
        RegistrationPoints.P1A.Y += CometOffset.Y;
        RegistrationPoints.P2A.X += CometOffset.X;
        RegistrationPoints.P2A.Y += CometOffset.Y;
        AddSwarpFrame(BatchWorkSlot);
        RegistrationPoints = kept;
      }
    } catch (const std::exception &) {
      // The double-size image is a by-product; the run goes on without this frame.
    }
  }

  BatchCurrentStep = 1;
  const bool counted = !SkipFile && PreloadedTarget != 1;
  if (counted)
    BatchFileCounter += 1;
  if (PreloadedTarget == 0)
    InputListPos += 1;

  // A file whose result was not written is not done: the counter keeps the file's place
  // (the run's numbering and its first-file rules follow it), the unwritten ones are taken
  // off at the end of the run.
  bool written = !FileSaveFailed;
  if (IsUsedSlot(BatchWorkSlot) && !AddToTarget && !BatchStop && !SkipFile && PreloadedTarget < 1 && !DriftMeasureRun) {
    fileEnding_ = PreloadedTarget == 0;
    const TSaveOutcome outcome = SaveResult();
    fileEnding_ = false;
    written = outcome == TSaveOutcome::Written;
    if (outcome == TSaveOutcome::Failed)
      FileSaveFailed = true;
  }
  if (counted && !written) {
    UnwrittenFiles += 1;
    if (FileSaveFailed)
      SaveFailures += 1;
  }
  FileSaveFailed = false;
  BatchStatus.CountLine = CountText(BatchFileCounter - UnwrittenFiles);
  host_->StatusChanged();

  if (!IsUsedSlot(BatchWorkSlot)) {
    BatchWorkSlot = -1;
  } else if (BatchFileCounter > 1 || SkipFile || !SlotHasWindow[S(BatchWorkSlot)] ||
             (Step14Present && PreloadedTarget == 0)) {
    if (AddToTarget && SlotHasWindow[S(BatchWorkSlot)] && BatchWorkSlot != BatchTargetSlot) {
      host_->SetScrollAreaEnabled(BatchWorkSlot, false);
    } else {
      FreeSlot(BatchWorkSlot);
      if (BatchWorkSlot == BatchTargetSlot)
        BatchTargetSlot = -1;
      BatchWorkSlot = -1;
    }
  }
  if (AddToTarget && BatchFileCounter == 1 && !SkipFile)
    BatchWorkSlot = -1;

  bool more = false;
  if (!BatchStop) {
    if ((AddToTarget || BatchMarkCount > 0) && !CheckThisFile && !ShiftListLoaded) {
      BatchStatus.CheckButtonVisible = true;
      host_->StatusChanged();
    }
    // The file just processed heads the collected list: nothing else records it without
    // marks, and the combination at the end must not leave the first frame out.
    const std::string processed = PreloadedTarget == 0 && !SkipFile ? CurrentInputName : std::string();
    if (DriftMeasureRun) {
      // The drift is measured on the first file and one the user picks near the end.
      more = BatchFileCounter < 2 && AskForSecondDriftImage();
    } else {
      if (PreloadedTarget == 0)
        NextInputFile(InputListPos, ShiftListPos, CurrentInputName);
      more = !CurrentInputName.empty();
    }
    if (DriftMeasureRun) {
      // Two images only: nothing is collected.
    } else if (ShiftListLoaded && StackFunction > 2 && ShiftListCount > 1) {
      BatchFileCounter = StackFileCount;
      more = false;
    } else if (StackFunction > 2 && BatchMarkCount < 1 && more) {
      CollectRemainingInputs(StackFileCount < 1 ? processed : std::string());
      more = false;
    }
  }
  PreloadedTarget = 0;
  SkipFile = false;
  // The files of a shift list are registered from it; the check that every tick of the first
  // file asks for must not carry over to them (nothing there waits to be marked).
  if (ShiftListLoaded && !DriftMeasureRun)
    CheckThisFile = false;
  if (more && !BatchStop) {
    if (!BatchStatus.Paused)
      SetBatchTimerEnabled(true);
  } else {
    EndOfRun();
  }
}

void TBatchEngine::CollectRemainingInputs(const std::string &first) {
  int count = std::max(0, StackFileCount);
  if (!first.empty()) {
    if (StackFileList.size() <= S(count))
      StackFileList.resize(S(count) + 1);
    StackFileList[S(count)] = first;
    ++count;
  }
  while (!CurrentInputName.empty() && count <= CollectLimit) {
    if (StackFileList.size() <= S(count))
      StackFileList.resize(S(count) + 1);
    StackFileList[S(count)] = CurrentInputName;
    ++count;
    ShiftListPos += 1;
    InputListPos += 1;
    NextInputFile(InputListPos, ShiftListPos, CurrentInputName);
  }
  StackFileCount = count;
  BatchFileCounter = count;
}

TBatchEngine::TSaveOutcome TBatchEngine::SaveResult() {
  const int work = BatchWorkSlot;
  if (InputListActive && !TargetFolderGiven) {
    // Each input's own folder; the run's "folder given" state stays as the start set it.
    NormalizeTargetFolder(SlotFileName[S(work)], TargetFolder);
    TargetFolderGiven = false;
  }
  const std::string input = AviSeries.FrameCount > 0 && BatchAviInput ? CurrentInputName : SlotFileName[S(work)];
  const std::string name =
      TargetFolder + ResultFileName(TargetBaseName, TargetExtension, BatchFileCounter, NamePart(input));
  if (Exists(name) && !OverwriteAll) {
    const std::string text = name + "\n" +
                             GetLangText(83488, "Ja       ->  diese und alle weiteren Dateien überschreiben") + "\n" +
                             GetLangText(149024, "Nein    ->  diese Datei überspringen") + "\n" +
                             GetLangText(214560, "Abbrechen ->  Stapel Bearbeitung abbrechen");
    switch (host_->YesNoCancel(GetLangText(17952, std::string(ExistsCaption)), text)) {
    case DialogAnswer::Yes:
    case DialogAnswer::Ok:
      OverwriteAll = true;
      break;
    case DialogAnswer::No:
      return TSaveOutcome::Declined;
    default:
      BatchStop = true;
      return TSaveOutcome::Declined;
    }
  }
  SetStatus(GetLangText(16672, std::string(SavingText)));
  const bool ok = SaveImage(work, name);
  SetStatus("");
  SaveBitmap.Release();
  return ok ? TSaveOutcome::Written : TSaveOutcome::Failed;
}

// ---- End of run ----

void TBatchEngine::EndOfRun() {
  RestoreMatchedShiftRecord();
  StopRunningWeights();
  WeightsActive = false;
  std::swap(SavedShiftMethod, ShiftMethodChoice);
  host_->ShiftMethodRestored();
  BatchPlanetMode = false;
  SetBatchTimerEnabled(false);
  BatchStatus.CheckButtonVisible = false;
  BatchStatus.PauseEnabled = false;
  host_->StatusChanged();

  for (int slot : {BatchTargetSlot, BatchWorkSlot})
    if (IsUsedSlot(slot) && SlotHasWindow[S(slot)])
      host_->SetBorderIcons(slot, true);
  if (IsUsedSlot(BatchTargetSlot))
    host_->HideMarkers(BatchTargetSlot);

  const std::string functionName = FunctionName();
  const int n = BatchFileCounter;
  std::string historyText = std::to_string(n) + " " + std::string("Bilder ") + functionName;

  if (BayerSpecial && AddToTarget) {
    if (IsUsedSlot(BatchTargetSlot) && BatchTargetSlot != SwarpSlot) {
      FreeSlot(BatchTargetSlot);
      BatchTargetSlot = -1;
    }
    if (IsUsedSlot(SwarpSlot)) {
      SlotFileName[S(SwarpSlot)] = TargetName;
      SetStatus(BatchSummaryCaptions.BayerPage);
      NormalizeSwarp();
      historyText = std::to_string(n) + GetLangText(330528, " Bilder Bayerspezial addiert");
      AddHistory(SwarpSlot, historyText, 1);
      if (!BatchStop) {
        if (SaveKept(SwarpSlot, TargetName, false))
          host_->AddRecent(TargetName);
        else
          SaveFailures += 1;
      }
      if (!SlotHasWindow[S(SwarpSlot)])
        host_->ShowImage(SwarpSlot);
      ComputeHistogram(SwarpSlot, true, true);
      AutoLevels(SwarpSlot, false);
      ResetDisplayMode(SwarpSlot);
      host_->Redraw(SwarpSlot);
      BatchTargetSlot = SwarpSlot;
      SwarpSlot = -1;
    }
  } else {
    if (BatchAviInput && AddToTarget && IsUsedSlot(BatchTargetSlot))
      AddHistory(BatchTargetSlot, BatchSteps[1].Values[0], 2);
    if (BatchStop || !IsUsedSlot(BatchTargetSlot)) {
      if (SwarpSlot > 0)
        ReleaseSwarpTarget();
    } else if (!DriftMeasureRun) { // measuring the drift writes no target
      SaveTargetsAtEnd(functionName);
    }
  }

  if (BatchStop && !DriftMeasureRun)
    CloseAbortedRunImages();
  if (BatchStop) {
    if (IsUsedSlot(BatchTargetSlot))
      AddHistory(BatchTargetSlot, std::to_string(BatchFileCounter - 1) + " " + std::string("Bilder ") + functionName,
                 1);
    BatchStatus.StatusLine = GetLangText(17696, "Abbruch!");
    BatchStatus.CountLine.clear();
  } else {
    BatchStatus.StatusLine = GetLangText(17184, "Bearbeitung fertig.");
    if (StackFunction < 3)
      BatchStatus.CountLine = GetLangText(17440, "Keine weiteren Bilder gefunden.");
    if (AddToTarget) {
      BatchStatus.FileLine = historyText;
      BatchStatus.FileLineFitted = false;
    }
  }
  // What went wrong on the way is said at the end, not only in the messages of the moment;
  // a stack of fewer than half of the run's lights is not what the user asked for.
  BatchStatus.SpareLine = RunProblemsText(SaveFailures, LeftOutFiles);
  if (AddToTarget && !BatchStop && !DriftMeasureRun && StackFunction >= 3 && StackFileCount == 2) {
    const std::string pair = PairCombinedText(CombineMethodNames[S(std::clamp(6 - StackFunction, 1, 3))]);
    BatchStatus.SpareLine += (BatchStatus.SpareLine.empty() ? "" : " ") + pair;
  }
  if (AddToTarget && !BatchStop && !DriftMeasureRun) {
    const std::string few = FewStackedText(BatchFileCounter, BatchFileCounter + LeftOutFiles);
    if (!few.empty())
      BatchStatus.SpareLine += (BatchStatus.SpareLine.empty() ? "" : " ") + few;
    if (TakenAgainstWarning > 0)
      BatchStatus.SpareLine += (BatchStatus.SpareLine.empty() ? "" : " ") + TakenAgainstWarningText(TakenAgainstWarning);
    if (!UnmeasuredLights.empty()) {
      BatchStatus.SpareLine += (BatchStatus.SpareLine.empty() ? "" : " ") +
                               UnmeasuredCountText(static_cast<int>(UnmeasuredLights.size()));
      BatchStatus.ReportLines.push_back(UnmeasuredLightsText(UnmeasuredLights));
    }
  }
  BatchStatus.RunActive = false;
  host_->StatusChanged();

  if (DriftMeasureRun) {
    BatchStatus.Visible = false;
    host_->StatusChanged();
    for (int slot : {BatchWorkSlot, BatchTargetSlot})
      if (IsUsedSlot(slot))
        FreeSlot(slot);
    BatchWorkSlot = BatchTargetSlot = -1;
  } else if (IsUsedSlot(BatchTargetSlot) && SlotHasWindow[S(BatchTargetSlot)]) {
    host_->SetBorderIcons(BatchTargetSlot, true);
    ComputeHistogram(BatchTargetSlot, true, true);
    AutoLevels(BatchTargetSlot, false);
    host_->Redraw(BatchTargetSlot);
  }

  BatchRunning = false;
  ReturnFreedPlaneMemory();
  CometOffset = {0, 0};
  WarpGrid.clear();
  MultiShapeMode = false;

  const std::string start = BatchSteps.size() > 1 ? BatchSteps[1].Values[0] : std::string();
  if (ShiftListChanged && BatchMarkCount > 0 && !DriftMeasureRun)
    WriteRunShiftList(start, BatchMarkCount, SavedShiftMethod != 0); // the run's method, swapped back above
  if (DriftMeasureRun)
    FinishDriftMeasurement();

  for (int &slot : CalibrationCache) {
    if (slot > 0 && IsUsedSlot(slot) && slot != BatchTargetSlot && slot != BatchWorkSlot)
      FreeSlot(slot);
    slot = -1;
  }
  host_->AviClose();
  BatchAviInput = false;
  BatchAviOpen = false;
  if (IsUsedSlot(BatchWorkSlot) && BatchWorkSlot != BatchTargetSlot && SlotHasWindow[S(BatchWorkSlot)] &&
      !host_->ScrollAreaEnabled(BatchWorkSlot)) {
    FreeSlot(BatchWorkSlot);
    BatchWorkSlot = -1;
  }
  SaveBitmap.Release();
  // Done are the files whose results were written (or went into the target).
  BatchFileCounter = std::max(0, BatchFileCounter - UnwrittenFiles);
}

// A stopped run closes the images it opened that hold nothing but an input file: the work
// image, and the target or reference while no second file went into it. A target that holds
// a stack of several files stays (with its history line).
void TBatchEngine::CloseAbortedRunImages() {
  if (IsUsedSlot(BatchWorkSlot) && BatchWorkSlot != BatchTargetSlot && BatchWorkSlot != SwarpSlot) {
    FreeSlot(BatchWorkSlot);
    BatchWorkSlot = -1;
  }
  const bool stackOfSeveral = AddToTarget && BatchFileCounter - UnwrittenFiles > 1;
  if (IsUsedSlot(BatchTargetSlot) && BatchTargetSlot != SwarpSlot && !stackOfSeveral) {
    FreeSlot(BatchTargetSlot);
    if (BatchWorkSlot == BatchTargetSlot)
      BatchWorkSlot = -1;
    BatchTargetSlot = -1;
  }
}

void TBatchEngine::SaveTargetsAtEnd(const std::string &functionName) {
  const int target = BatchTargetSlot;
  SlotFileName[S(target)] = TargetName;
  const bool hasData = SlotImage[S(target)].Width > 0 && SlotImage[S(target)].Height > 0;
  if (!AddToTarget || !hasData) {
    FreeSlot(target);
    BatchTargetSlot = -1;
    if (SwarpSlot > 0)
      ReleaseSwarpTarget();
    return;
  }
  if (StackFunction < 3 || StackFileCount < 2) {
    AddHistory(target, std::to_string(BatchFileCounter) + " " + std::string("Bilder ") + functionName, 1);
  } else {
    host_->Redraw(target);
    // A run that kept only two of its lights still gives their stack (their mean); the end
    // line says so.
    if (CombineImageFiles(target, StackFileCount, 6 - StackFunction, true, false, true) < 0)
      BatchStop = true;
  }
  if (BatchStop)
    return;
  SetStatus(GetLangText(16672, std::string(SavingText)));
  const bool withTemp = CcdTempCount > 0;
  const double meanTemp = withTemp ? CcdTempSum / CcdTempCount : 0.0;
  if (withTemp)
    SetHeaderValue(target, "CCD-TEMP", "", meanTemp, true, false, false);
  if (SaveKept(target, TargetName, true))
    host_->AddRecent(TargetName);
  else
    SaveFailures += 1;
  if (SwarpSlot > 0 && IsUsedSlot(SwarpSlot)) {
    const int swarp = SwarpSlot;
    NormalizeSwarp();
    const std::string name = TargetFolder + "Swarp_" + NamePart(SlotFileName[S(target)]);
    SlotFileName[S(swarp)] = name;
    if (withTemp)
      SetHeaderValue(swarp, "CCD-TEMP", "", meanTemp, true, false, false);
    if (SaveKept(swarp, name, false)) {
      host_->AddRecent(name);
      ReleaseSwarpTarget();
    } else {
      SaveFailures += 1;
      // Unsaved: the result stays in a window of its own; only the weights go.
      for (auto &w : AccumWeights)
        std::vector<float>().swap(w);
      SwarpSlot = -1;
    }
    host_->Redraw(target);
  }
}

bool TBatchEngine::SaveKept(int slot, const std::string &fileName, bool displayCards) {
  bool ok = false;
  std::string problem;
  try {
    ok = WithMessagesHeld([&] { return SaveFits(slot, FitsSaveFormat, fileName, displayCards, false); }, &problem);
  } catch (const std::exception &) {
    ok = false;
    problem.clear();
  }
  if (!ok) {
    // Said once in the run (the writer's own words, or ours after an exception); the result
    // is kept in a window, marked as not saved.
    SaveFailed(fileName, problem, false);
    SlotImage[S(slot)].Derived = true;
    SlotFileName[S(slot)] = fileName;
    if (!SlotHasWindow[S(slot)])
      host_->ShowImage(slot);
  }
  return ok;
}

} // namespace quenlith
