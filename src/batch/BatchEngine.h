#pragma once
// The batch engine: runs the step list over a series of input files, one step per tick of
// the batch dialog's 100 ms timer, so that the user interface stays responsive. Step 1
// loads the next input (a file or an AVI frame), the following ticks apply steps 2, 3, ...
// to that image, and after the last step the file is finished: counted, saved under the
// run's result name or left for the target, and the next input is fetched. When the input
// ends (or the run is stopped) the end of the run saves the target images, writes the
// collected shift list and releases the calibration cache and the video reader.
//
// The engine is plain C++: everything it needs of the user interface goes through a
// TBatchHost (messages, the three-way question, the status window, image windows, the
// video reader, the star-check wait). Tests drive Tick() back to back with a scripted host.
// While no run is active a tick only rewrites the step script (the step editor's debounce).
//
// Step values stay text until their step runs; a value that is no number raises the
// conversion error inside the tick: the message is shown, the timer stays off and the run
// rests until "&Abbruch", whose single tick then ends it.
#include "batch/BatchRegistration.h"
#include "batch/RegistrationVouch.h"
#include "batch/ShiftLists.h"
#include "core/ShellHooks.h"
#include "measure/RegistrationTransforms.h"
#include "display/Raster.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// What the engine needs of the user interface. Every member has a default that reaches the
// shell hooks or the batch windows' records; the user interface and tests override them.
class TBatchHost {
public:
  virtual ~TBatchHost() = default;
  // A message box.
  virtual void Message(const std::string &text);
  // The program's Yes/No/Cancel box.
  virtual DialogAnswer YesNoCancel(const std::string &caption, const std::string &text);
  // A question with the buttons Yes and No.
  virtual DialogAnswer Question(const std::string &text);
  // BatchStatus changed: show it.
  virtual void StatusChanged();
  // Lets the user interface process its pending events once.
  virtual void ProcessMessages();
  // Creates the window of a slot (only the maximise border icon) and draws it.
  virtual void ShowImage(int slot);
  virtual void Redraw(int slot);
  virtual void RefreshHistogram();
  // Border icons of a window: all (true) or only maximise.
  virtual void SetBorderIcons(int slot, bool all);
  virtual void HideMarkers(int slot);
  // The reference marks copied onto another image window (multipoint rectangles arrive
  // unlocated); the default copies the slots' mark records.
  virtual void CopyMarkers(int srcSlot, int dstSlot);
  // The window shows the marks its SlotMarks record holds (the engine placed them).
  virtual void ShowMarks(int slot);
  // A window's caption changed (the slot's file name is already set).
  virtual void CaptionChanged(int slot);
  // Draws text in white onto the window's picture (not into the data).
  virtual void DrawOverlayText(int slot, const std::string &text);
  // The image window's scroll area: disabled marks a work window kept for the next file.
  virtual void SetScrollAreaEnabled(int slot, bool enabled);
  virtual bool ScrollAreaEnabled(int slot);
  virtual void AddRecent(const std::string &fileName);
  // The step editor's option box (TForm7.CheckBox1), read by "Sternradius verkleinern".
  virtual bool StepOptionChecked();
  // The main window's shift-method button shows ShiftMethodChoice again and is enabled.
  virtual void ShiftMethodRestored();
  // Waits in 100 ms message-pumping steps until the star check is answered (CheckContinue).
  virtual void WaitStarCheck();
  // Shows the batch dialog again (end of a drift-measuring run).
  virtual void ShowBatchDialog();
  // The main open dialog with fileName preselected; false when cancelled, else fileName is
  // the file chosen. The default has no dialog and answers as cancelled.
  virtual bool ChooseImageFile(std::string &fileName);
  // The video reader: open (frameCount := its frames), read frame index into slot, close.
  // The engine itself reads no videos; the defaults fail.
  virtual bool AviOpen(const std::string &fileName, int &frameCount);
  virtual bool AviReadFrame(int index, int slot);
  virtual void AviClose();
};

inline constexpr int CalibrationCacheSize = 256;
inline constexpr int CollectLimit = 99999; // names collected beyond the processed files

// Texts of the engine (German defaults, translated through the language file).
inline constexpr std::string_view OverlayText = "Das Ergebnis wird erst am Ende sichtbar";
inline constexpr std::string_view SaveFailedText = "Fehler beim Abspeichern der Datei";
inline constexpr std::string_view SavingText = "Datei speichern";
inline constexpr std::string_view ExistsCaption = "Die Datei ist schon vorhanden";
// The status window's line for a result that could not be written: this + the file's name.
inline constexpr std::string_view NotSavedLine = "Nicht gespeichert: ";
// Asked once per run, after the first result that could not be written.
inline constexpr std::string_view GoOnAfterSaveFailure =
    "Soll die Stapel Bearbeitung trotzdem fortgesetzt werden?\n"
    "Weitere Dateien, die nicht gespeichert werden können, werden nur im Fenster \"Batch Status\" genannt.";

// "Fehler: " + line break + name + line break + " konnte nicht geladen werden."
std::string NotLoadedMessage(std::string_view name);
// The translated name of a step code for messages and the status window.
std::string TranslatedStepName(int code);
// The file name of the single result of input inputName (name without folder) in the
// run's naming: TargetBaseName's pattern, counter, the typed extension or ".fit".
std::string ResultFileName(std::string_view targetBaseName, std::string_view targetExtension, int counter,
                           std::string_view inputName);
// The extension of the run's results: as typed in the target name, ".fit" when shorter
// than three characters (upper-case form targetExtension).
std::string ResultExtension(std::string_view targetBaseName, std::string_view targetExtension);
// Runs f with the shell's message boxes held back; the last text one was to show goes to
// *held (when given). f's result is returned.
bool WithMessagesHeld(const std::function<bool()> &f, std::string *held);
// The save format of an OutputExtension: 'B' BMP, 'J' JPEG, 'P' PNG, 'T' TIFF, 'F' FITS.
char ResultFormat(std::string_view outputExtension);
// The status window's count of the results that could not be written and of the images
// left out (empty when neither); the report lines name the files and the reasons.
std::string RunProblemsText(int saveFailures, int leftOut);
// The end line's word on a stack of fewer than half of the run's lights ("Nur 3 von 8 Bildern
// gestapelt."); empty when at least half of them went into it.
std::string FewStackedText(int stacked, int lights);

class TBatchEngine {
public:
  TBatchEngine();
  ~TBatchEngine();

  void SetHost(std::unique_ptr<TBatchHost> host);
  TBatchHost &Host() { return *host_; }

  // The tick (TForm7.Timer1Timer): timer off, then one step of the run, or the step script
  // rewritten while no run is active.
  void Tick();

  // The engine's part of preparing a run (after the batch dialog set StartFolder,
  // TargetFolder and cut BatchStepCount): the run state reset and derived from the list.
  void PrepareRun();
  // The engine's part of starting (StartBatchRun's hand-over): the calibration cache
  // emptied and the first tick armed.
  void StartRun();
  // Adds onto an existing target file: loads it as target and work image (PreloadedTarget 2)
  // under a ".fit" name that does not exist. False when it cannot be loaded.
  bool PreloadExistingTarget(const std::string &fileName);

  // AddStepHistory: the summary block of step n as HISTORY cards of the slot.
  void AddStepHistory(int slot, int n);

  // Whether the star check's "&Ok, weiter" may be pressed now (the window asks while the
  // engine waits): both windows show the marks of the step.
  bool StarCheckOkAllowed() const;

  // ---- Run state (PrepareRun and StartRun set it) ----
  // Files finished in this run. While it runs the count keeps every file's place (result
  // names and the first-file rules follow it); at its end only the files whose results were
  // written, or went into the target, remain.
  int BatchFileCounter = 0;
  int UnwrittenFiles = 0;      // finished files whose result was not written (failed or declined)
  int SaveFailures = 0;        // results whose writing failed, the target's included
  int LeftOutFiles = 0;        // later files left out by the registration (each counted once)
  bool FileSaveFailed = false; // a result of the current file could not be written
  int BatchWorkSlot = -1;
  int BatchTargetSlot = -1;
  std::string TargetName;      // the target's full name
  std::string TargetBaseName;  // step 1's target name without folder
  std::string TargetExtension; // its upper-case extension with dot
  std::string OutputExtension; // the first four characters of TargetExtension
  bool AddToTarget = false;    // the list holds step 10: single results are not saved
  bool Step14Present = false;
  int PreloadedTarget = 0;                                      // 0 normal, 1 reference of step 14, 2 added onto
  std::array<int, CalibrationCacheSize + 1> CalibrationCache{}; // per step, -1 none
  bool OverwriteAll = false;
  int ShiftListPos = 0;
  Raster SaveBitmap;
  // Per file, for the registration step: serial numbers and recording times.
  int CurrentSerial = -1;
  int ReferenceSerial = -1;
  double CurrentTime = 0.0;
  double ReferenceTime = 0.0;
  int SavedShiftMethod = 0;
  // ---- The registration and stacking steps (codes 10 and 14) ----
  bool ReferencePending = true; // the first file's reference is still to be set
  bool MarksMoved = false;      // the user moved the reference marks during a check
  float QualityThreshold = QualityThresholdStart;
  TQualitySums QualitySums;
  TQualityShare FileQuality;       // what the current file put into QualitySums
  // The marked stars of the reference as the first file's check left them (one per mark;
  // empty where the method does not mark stars): later files' stars are compared with them.
  std::vector<TStarSignal> ReferenceStars;
  // Stars spread over the whole reference: a registration must put them onto stars of the
  // later file too.
  std::vector<TFieldStar> ReferenceField;
  // Their star fits on the reference (centres and errors), one per field star.
  std::vector<TStarSignal> ReferenceFieldFits;
  // The reference's star level (99.9th percentile above the median): whether a light's stars
  // are dimmed as its found points say.
  double ReferenceStarLevel = 0;
  // The flux of the reference's brightest star (0: none unclipped), measured with its marks.
  double ReferenceBrightestFlux = 0;
  // The reference shows fewer than FieldMissMinStars field stars the star fit measures: no
  // light's registration can be measured by its field, and the registration error expected
  // of a light as clear as the reference (both centres' errors) from its marks alone.
  bool ReferenceSparse = false;
  double ClearLightError = 0;
  // The last multipoint registration vouched for (the reference's own at first): where the
  // field stood before the current light.
  TMarkTransform VouchedTransform;
  // How far the current light's field departs from what its road models (pixels, the
  // largest over the frame), once vouched for; a line tells of more than RoadLimitReported.
  double RoadDeparture = 0;
  // Multipoint: the point whose own error leaves the light beside it possibly more than
  // PlacementLimit off (1-based, 0 for none; PointOffBeside), and that error.
  int PointOff = 0;
  double PointOffError = 0;
  // How far the field's stars show the current light off, once vouched for; a line tells of
  // a miss they show beyond PlacementLimit.
  TFieldMiss FieldMiss;
  bool FaintMarkTold = false; // the check said that a marked star is too faint
  // What the field's stars measured of the current light whatever its verdict, and whether
  // they stood elsewhere than its registration puts them (judged, not followed).
  TFieldMiss MeasuredMiss;
  bool FieldAstray = false;
  // The last judgement found the light's points too weak, and a bright marked star missing at
  // its point in a light as bright as the reference then named another reason: a search again
  // may still find the stars.
  bool WeakUntilBrightMark = false;
  // The last judgement kept the light because its field's stars measured how far it lies off,
  // though its points are too faint to place it within PlacementLimit or differ in brightness
  // from the marked stars, and the stars show it beyond that: a search again may place it
  // better.
  bool KeptByMeasure = false;
  // The lights the user took in the check although it named a reason to leave them out.
  int TakenAgainstWarning = 0;
  // The lights stacked although the field's stars could not measure them (too few): named
  // at the run's end.
  std::vector<std::string> UnmeasuredLights;
  double LevelRanges[2] = {1, -1}; // target and image range of the block correlation
  // The part of the target every light stacked into it so far covers (CoveredAfterAdding),
  // where the block correlation compares the levels of a running sum and a light; set to the
  // whole frame by the first file.
  TImageRect SumCovered{0, 0, -1, -1};
  // The brightness ranges of the frames a running sum holds, added up (0: not kept, as for a
  // raw colour sum): the most the sum's own range can be by its frames' shared signal.
  double SumRanges = 0;
  double SearchedRange = 0; // the brightness range of the light as it was searched
  bool InitWeights = true;
  bool WeightsActive = false; // the target keeps per-pixel sample weights (a running sum)
  double QualityFactor = 1.0;
  // ---- The drift-measuring run (two images) ----
  TDriftPositions DriftPositions;
  int DriftImagesMeasured = 0;    // comet positions stored so far
  int DriftShapeSize[2][2] = {};  // width, height of the first image's star rectangles (0: a cross mark)
  bool CometPromptActive = false; // the star check asks for the comet
  std::mt19937 NoiseGenerator{12345u};

private:
  void RunTick();
  void LoadNextInput();
  void HintNextInput() const;
  bool ReadInput(int slot);
  bool LoadQuietly(int slot, const std::string &fileName);
  void RunStep(int code);
  void RunCalibration(int code);
  void RunHistogramFunction();
  void RunSplit();
  void RunRegistration(int code);
  void StackWithoutMarks();
  void ShowNewLevels(int slot);
  void CollectCcdTemperature(int slot);
  void CreateSampleWeights();
  // The light just combined into the target by these points narrows SumCovered (and adds its
  // searched range to SumRanges).
  void NoteLightAdded(int markCount, TPointF p1A, TPointF p2A, TPointF p1B, TPointF p2B);
  void RegisterWithoutCheck(int code, bool first, bool searched);
  bool PointsAgreeWithReference() const;
  bool JudgesStars() const;
  TMarkRoad Road() const;
  void MeasureReferenceStars();
  TLeaveOutReason JudgeFoundPoints(const TAlignmentPoints &previous);
  void NoteRoadLimit();
  double ReferenceMarkError(int &mark, int &unmeasured, std::vector<double> *markErrors = nullptr) const;
  struct TReferenceMark {
    TPointF At;
    bool Star = true; // a rectangle around a star, not a cross marking a place
  };
  std::vector<TReferenceMark> ReferenceMarks() const;
  bool AskAboutFaintMarks();
  int MeasurableReferenceStars() const;
  void ReferenceFieldStars(const std::vector<TFieldStar> &marks, float noise, std::vector<TFieldStar> &field,
                           std::vector<TStarSignal> &fits) const;
  void LeaveOutFile(TLeaveOutReason reason);
  // The marks' points searched again in their search windows around the current points: by
  // block correlation (correlate) or by the star's centre.
  void SearchAroundPrevious(bool correlate);
  void SearchAroundPrevious(); // as the run registers
  TLeaveOutReason SearchWholeWindows(const TAlignmentPoints &previous, TLeaveOutReason reason);
  TLeaveOutReason SearchAroundReference(const TAlignmentPoints &previous, TLeaveOutReason reason);
  bool PlaceByStarCentres();
  void FitPlacedPoints(int target, int work, std::size_t n);
  bool StarCentreWithSignal(int slot, TPointF at, int radius, float noise, TPointF &centre);
  TLeaveOutReason SearchStrayPoints(const TAlignmentPoints &previous, TLeaveOutReason reason);
  TLeaveOutReason PlaceMeasuredOffByStarCentres(const TAlignmentPoints &previous, TLeaveOutReason reason,
                                                const TFieldMiss &judged);
  TLeaveOutReason PlaceByPointMisses(const TAlignmentPoints &previous, TLeaveOutReason reason);
  void AutomaticSearch();
  void RunStarCheck();
  void CentreMarksOnImagePoints();
  void PlaceTargetMarksAtReference();
  void ApplyRegistered(int code, bool first);
  bool MatchToTarget();
  void RegisterMatchedFile(int code);
  void RecordShiftList();
  void StoreDriftStars(bool first);
  void RestoreDriftReferenceMarks();
  void MeasureCometPosition();
  bool AskForSecondDriftImage();
  void FinishDriftMeasurement();
  void ShowForRegistration(int slot);
  void EndOfFile();
  void NoteLeftOutFile();
  void MatchedFromShiftList();
  void KeepOneShiftListEntry(int countBefore);
  void RestoreMatchedShiftRecord();
  // A result could not be written: named in the status window's report; the first time in a
  // run the user hears of it (asked whether to go on while files remain), never again.
  void SaveFailed(const std::string &fileName, const std::string &message, bool filesRemain);
  bool MoreInputAfterThis() const;
  void CloseAbortedRunImages();
  enum class TSaveOutcome { Written, Declined, Failed };
  TSaveOutcome SaveResult();
  bool SaveImage(int slot, const std::string &fileName);
  void CollectRemainingInputs(const std::string &first);
  void EndOfRun();
  void SaveTargetsAtEnd(const std::string &functionName);
  bool SaveKept(int slot, const std::string &fileName, bool displayCards);
  int Copy();
  void Replace(int newSlot);
  void StepFailed(int code);
  void SetStatus(std::string_view text);

  std::unique_ptr<TBatchHost> host_;
  int leftOutAtFileStart_ = 0; // LeftOutFiles when the current file was loaded
  bool saveFailureTold_ = false;
  bool fileEnding_ = false;   // the end of the file saves its result
  bool fileRecorded_ = false; // a registering step put the current file into the shift list
  // "An Zieldatei anpassen" resampled the current file onto the target's grid, and no other
  // step has run since: a later registering step takes that registration (RegisterMatchedFile).
  bool matchedOntoTarget_ = false;
  // The first file goes on in a copy of the reference it became (the target holds it).
  bool referenceCopy_ = false;
  // The points that step found on the light, which the next file is searched around.
  std::optional<TAlignmentPoints> searchedPoints_;
  // The shift-list entry of the current file as the list holds it, while it stands for the
  // identity (see MatchedFromShiftList).
  std::optional<std::pair<int, TShiftRecord>> matchedRecord_;
  std::optional<std::pair<int, std::vector<TShiftPoint>>> matchedPoints_;
};

// The program's one engine (the batch dialog's timer drives it).
TBatchEngine &BatchEngine();
// Installs the engine's start into BatchRunHooks (StartBatchRun hands over to it).
void InstallBatchEngine();

} // namespace quenlith
