#pragma once
// What the batch dialog does to the step list, without its widgets: choosing a step's
// kind, moving between steps, "Neue Liste", the rules of single fields, the input list
// (dropped files, deleting entries) and the checks before a run starts. The dialog calls
// these and then shows the list again; tests call them directly.
#include "batch/BatchSteps.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// The step-choice menu: step n (2..256) becomes the catalogue record of code (-1 empties
// it) with the filter table's defaults. "Zur Zieldatei addieren" (10) ends the list: later
// codes become -1, BatchStepCount := n, and from step 3 on a Median, MittelMed or Sigma
// stack falls back to "Add". "Bild dividieren" (12) and "Bild maskieren" (20) start with
// their option off.
void ChooseBatchStep(int n, int code);
// "Nächster Schritt" is possible on step n: n <= 255, the next step exists or is the first
// free one, and the step does not end a list (codes 10 and 33).
bool NextStepEnabled(int n);
// "Nächster Schritt": EditedStep + 1 (at most 256); a step past the list extends it by one.
// UserEditingDrift is set.
void GoToNextStep();
// The user is editing the list (set by "Nächster Schritt", cleared by "Neue Liste"): "nach
// Timestamp" then shows a measured drift per minute.
extern bool UserEditingDrift;
// "Voriger Schritt": from step 2 on, an empty last step shortens the list by one, then
// EditedStep - 1.
void GoToPreviousStep();
// "Neue Liste": one step "Dateien festlegen", the input list emptied and off, every later
// step empty, EditedStep 1, "Alle Dateien im Ordner", the drift and "nach Timestamp" off.
void NewBatchList();

// "Histogramm Funktion" (34): a limit text holding "a" or "A" other than "auto" means
// both limits become "auto".
bool MeansAutoLimits(std::string_view text);
// Median, MittelMed and Sigma (functions 3..5) only stack as step 2.
bool StackFunctionAllowed(int stepIndex, int function);
inline constexpr std::string_view StackFunctionStepMessage =
    "Median, MitteM und Sigma müssen als 2.Bearbeitungsschritt folgen.\n"
    "Die Zwischenschritte müssen getrennt bearbeitet und Zwischengespeichert werden.";

// ---- The input list (InputListEntries, InputListActive) ----
// Inserts the openable files (whole extension compared) of a drop in the order given,
// each at its sorted place among the entries from the former end on. A drop of more than
// one file onto a hidden list switches it on and step 1's start file becomes the first
// entry. True when the list was switched on by this drop.
bool AddDroppedBatchFiles(const std::vector<std::string> &names);
// Inserts name into the sorted part list[from..] (case ignored), after equal names.
void InsertSortedListItem(std::vector<std::string> &list, std::size_t from, const std::string &name);
// Removes the entries of the given rows (any order, out-of-range rows ignored); an empty
// list is switched off. True when the list is empty afterwards.
bool DeleteSelectedBatchFiles(const std::vector<int> &rows);

// ---- Before a run ----
// The result folder of the run with its trailing "/" (NormalizeTargetFolder of step 1's
// target name).
extern std::string TargetFolder;
// The index of the first step "Zur Zieldatei addieren" up to BatchStepCount; 0 when none.
int FirstAddToTargetStep();
inline constexpr std::string_view TooFewStepsMessage = "Es sind nicht genügend Arbeitsschritte vorhanden.";
inline constexpr std::string_view TooManyImagesMessage = "Es sind zu viele Bilder geöffnet";
// Why a list cannot run: empty when it can (more than one step, or step 1 alone with a
// target extension: a pure conversion; and fewer than SlotLimit - 3 images open).
std::string BatchListRefusal(int stepCount, std::string_view targetExtension, int openImages);
// "Die Datei " + name + line break + " konnte nicht geöffnet werden."
std::string CannotOpenFileMessage(std::string_view name);
// Loads a step's parameter file (codes 13 .qcm, 24 .qnf, 25 .qnk); true when it loads.
using StepFileLoader = std::function<bool(int code, const std::string &fileName)>;
// Checks the files of steps 2..stepCount: 13, 24 and 25 must load (with loader, or
// LoadStepParameterFile when it is empty), 11, 12, 20, 32, 34, 41 and 42 must exist. The
// first failure gives its CannotOpenFileMessage; empty when all pass.
std::string CheckBatchStepFiles(int stepCount, const StepFileLoader &loader = {});
// The name under which a preloaded existing target is added onto: the extension becomes
// ".fit"; while a file of that name exists, "_1", "_2", ... is put before the extension,
// so that the result never overwrites the existing target. exists asks the file system.
std::string AddOntoTargetName(const std::string &target, const std::function<bool(const std::string &)> &exists);
// Start-file check of "&Start": the start file exists or an input list is active.
inline constexpr std::string_view StartFileMissingMessage = "Die Anfangsdatei wurde nicht gefunden!";
bool StartFileAvailable(const std::function<bool(const std::string &)> &exists);
// The target-folder question and its error.
std::string TargetFolderQuestion(std::string_view folder);
inline constexpr std::string_view TargetFolderErrorMessage = "Fehler beim Versuch den Zielordner zu erstellen!";
inline constexpr std::string_view AddOntoQuestion =
    "Die Zieldatei existiert schon, soll auf dieses Bild aufaddiert werden?";
// Folder scans for "Alle Dateien im Ordner" stop after this many files for a Median,
// MittelMed or Sigma stack.
inline constexpr std::size_t FolderScanLimit = 100000;

// ---- The step editor's page (ShowStepPage) ----
// What the editor shows of step n; PrepareStepPage computes it and applies the page's own
// side effects to the list.
struct TStepPageView {
  int Code = -1; // StepFiles for step 1
  bool PreviousEnabled = false, MenuEnabled = false, PanelEnabled = false, NextEnabled = false;
  // CheckBox1: the step's option.
  bool OptionVisible = false, OptionEnabled = true, OptionChecked = false;
  // CheckBox2: "Kastenfunktion" (code 3) or "Temparaturausgleich" (code 11), mode bit 0.
  bool SecondOptionVisible = false, SecondOptionChecked = false;
  std::string SecondOptionCaption;
  // gButton1 and CheckBox6 of "Bildgröße ändern": pixel-count mode (bit 1) and "Maximum
  // Werte (Proportion beibehalten)" (bit 2).
  bool PixelModeButtonVisible = false, PixelMode = false;
  bool MaximumValuesVisible = false, MaximumValuesChecked = false;
  bool AllFilesVisible = false, AllFilesChecked = false; // CheckBox3
  bool ShiftListVisible = false;                         // CheckBox4 "VListe"
  bool PagesVisible = false;                             // PageControl1
  bool FunctionVisible = false;                          // RadioGroup2
  bool MarksVisible = false;                             // RadioGroup1
  bool InterpolationVisible = false;                     // RadioGroup4
  bool ListVisible = false;                              // ListBox1
  bool FileButtonVisible = false;                        // SpeedButton1
  bool TargetButtonVisible = false;                      // SpeedButton3
  std::string FileButtonHint;                            // SpeedButton1
  bool CalculateEnabled = false;                         // Button5 "&Berechnen": 0, 1 or 2 marks
  bool EdgeEnabled = false;                              // Edit8: "Randerkennung" chosen
  int Selection = -1;                                    // marks or interpolation
};
inline constexpr std::string_view ResizeFileHint = "Bildskalierung öffnen";
inline constexpr std::string_view InputListHint =
    "Mehrere Dateien im Dialog auswählen, um eine Liste der zu bearbeitenden Bilder anzulegen.";
inline constexpr std::string_view BoxFunctionCaption = "Kastenfunktion";
inline constexpr std::string_view TemperatureCaption = "Temparaturausgleich";
// Fills the editor page of step n: an empty step gets the empty record, a step past the
// list extends it; on "Bayer spezial" the stack function becomes "Add"; on "Normal/Komet"
// empty drift values of step 10 become "0.0"; step 1 with an ".AVI" start file loses
// "Alle Dateien im Ordner" and its option.
TStepPageView PrepareStepPage(int n);
// The option CheckBox1 of a registration step may be shown: marks and, for step 10, "Add"
// outside "Bayer spezial".
bool RegistrationOptionShown(int code, int marks);

// ---- Editor handlers of the page ----
// A mode bit of step n (bit 0 CheckBox2, 1 pixel-count mode, 2 CheckBox6).
void SetStepModeBit(int n, int bit, bool on);
bool StepModeBit(int n, int bit);
// "Alle Dateien im Ordner": AllFilesInFolder := checked; step 1's option is "Fehlende
// Dateien der Serie überspringen" only when unchecked and CheckBox1 is checked.
void SetAllFilesInFolder(bool checked, bool optionChecked);
inline constexpr std::string_view OnlyWithShiftMessage = "Das macht nur mit Verschiebung einen Sinn.";
// "Anzahl Markierungen" of the edited registration step. Returns the message to show
// (empty for none); index is then the choice kept. "VListe" is unchecked when the loaded
// list holds fewer marks than chosen; 0 marks on "Bayer spezial" become 1. optionChecked
// is CheckBox1's state: the option is stored from it when the box stays shown, else cleared.
std::string ChooseMarkCount(int &index, bool optionChecked);
// A run registers every registering step ("Zur Zieldatei addieren", "An Zieldatei
// anpassen") with one mark count, that of its last one. The dialog keeps them one choice:
// choosing the count on one of them sets it on all, and a newly chosen registering step
// takes the count the list already has.
// The step whose count a run of steps 2..stepCount uses (0 when none registers).
int RunMarkStep(int stepCount);
// True when a registering step up to stepCount has a count other than the one the run uses
// (a list opened from a file can be so).
bool RegistrationMarksDisagree(int stepCount);
// "&Start" asks before such a run; Yes gives every registering step the count that acts.
std::string MarksDisagreeQuestion(int stepCount);
void ShareRunMarkCount(int stepCount);
// "Funktion": Median, MittelMed and Sigma from step 3 on are refused (the message, "Add"
// kept); on step 2 they clear the option. StackFunction := the choice; the option is cleared
// when CheckBox1 is hidden.
std::string ChooseStackFunction(int &index, bool optionChecked);
// PageControl1Change: "Bayer spezial" clears the option, sets "Add" and raises 0 marks to 1.
void ChooseRegistrationPage(TRegistrationPage page);
// "Verschiebungsfindung:" 0 "Randerkennung", 1 "Kreuzkorrelation".
void ChoosePlanetMethod(int method);
inline constexpr std::string_view NotBayerMessage = "Es muss ein Sensor mit Bayerpattern sein!";
// SpeedButtonf: the edited step's first value is cleared; the chosen .qcm is loaded into
// the demosaic settings (LoadMosaicDefinition); a Bayer pattern becomes the step's first
// value and BayerPatternFile. Returns the message
// to show (empty when taken); a file that does not load gives CannotOpenFileMessage.
std::string ChooseBayerPatternFile(const std::string &fileName);

// ---- Choosing a step's file (SpeedButton1 by code) ----
enum class TStepFileKind { Picture, Resize, Mosaic, ColourCorrection, Rectify, Network, Histogram, Wavelet, Frequency };
struct TStepFileChoice {
  TStepFileKind Kind = TStepFileKind::Picture;
  std::string_view Filter; // "name|patterns"; empty: the picture open dialog's filter
};
TStepFileChoice StepFileChoice(int code);
// What a chosen file changed besides the edit fields.
struct TStepFileResult {
  std::string Message;    // to show (empty: none)
  bool ListShown = false; // step 1 switched to the input list
};
// The files chosen with SpeedButton1 for the edited step (empty: cancelled, nothing
// changes). Resize ratio files (.qng) set the step's values, mode bits, interpolation and
// option; .qcm, .qnf and .qnk are loaded (a .qnk only taken when it loads); .qnh gives the
// black and white point as values 2 and 3; step 1 with several files, or with its list
// shown, fills the input list.
TStepFileResult ApplyChosenStepFiles(const std::vector<std::string> &files);
// The .qng table applied to resize step n; false for a file that is no resize file.
bool ApplyQngToResizeStep(int n, const std::string &fileName);
// The parameter files that must load before a run: 13 .qcm, 24 .qnf, 25 .qnk.
bool LoadStepParameterFile(int code, const std::string &fileName);

// ---- The registration settings of a run ----
struct TRegistrationSettings {
  std::string Message;           // why the run cannot start (empty: it can)
  bool CrossCorrelation = false; // the run registers by cross-correlation
};
// What the registration steps up to stepCount take from their pages when a run is prepared:
// step 10 on "Normal/Komet" the drift per image from its values 1 and 2 (a value that is
// no number refuses the run with the conversion message) and DriftPerMinute from "nach
// Timestamp"; on "Planet/Mond" BatchPlanetMode ("Randerkennung") or
// cross-correlation; on "Bayer spezial" the mosaic file is loaded (a file that does not
// load gives CannotOpenFileMessage), its pattern stored and BayerSpecial set. Step 14 with
// "Kreuzkorrelation" registers by cross-correlation, never by planet edges. The double-size
// image of step 10 is made only where the dialog shows its box (marks, "Add", not on
// "Bayer spezial"): a hidden option is cleared and does not act.
TRegistrationSettings ApplyRegistrationSettings(int stepCount);

// ---- Marks ----
// PlaceMarkControl: rectangle mark 1 or 2 of slot's window is centred on image point (x, y),
// keeping its size, and the window places its marks again.
void PlaceMarkControl(int slot, int mark, double x, double y);

// ---- Handing over to the batch engine ----
// The engine installs startRun; StartBatchRun calls it after the run state is set.
struct TBatchRunHooks {
  std::function<void()> startRun;
};
TBatchRunHooks &BatchRunHooks();
// The start of a run: the status window shows a running run ("&Abbruch", pause enabled,
// no "&Kontrolle an"), BatchRunning is set, the timer is enabled and the engine's hook
// is called.
void StartBatchRun();

} // namespace quenlith
