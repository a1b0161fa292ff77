#pragma once
// The batch list: the catalogue of the 46 step kinds, the step list that the batch dialog
// edits and the batch engine runs, its two text forms and the .qnb batch-list file.
//
// A step is a bmenuitem record copied from the catalogue (StepCatalogue, index = code + 1)
// and then edited; its values stay text exactly as typed and are parsed only when the step
// runs. The step script (StepScript) is the untranslated text of the list, one block per
// step; it is written from the records (WriteStepScript, on every idle tick of the batch
// timer) and read back into records only when a .qnb file is opened (ParseStepScript).
// The summary (StepSummary) is the same list in the user's language for the batch dialog,
// the status window and the images' HISTORY cards.
//
// Strings are the program's UTF-8. Script columns count characters, not bytes, as they
// did in the 8-bit file ("ä" takes one column). The list holds at most MaxBatchSteps steps:
// a longer script is cut there, so no code is ever stored past BatchStepCodes[256].
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// One step.
struct bmenuitem {
  std::string Name;                    // German catalogue name; empty in an unused entry
  std::array<std::string, 4> Captions; // parameter captions; empty = no such parameter
  std::array<std::string, 4> Values;   // parameter values as typed
  std::string Option;                  // empty = option off, else the option's caption
  // -1 none; code 3: index into InterpolationNames; codes 10, 14: number of marks
  // (0, 1, 2; 3 = multipoint).
  std::int32_t Selection = -1;
  // Code 3: bit 0 box averaging ("Kastenfunktion"), bit 1 sizes in pixels instead of
  // factors, bit 2 maximum values keeping the proportion (with bit 1 only). Code 11: 1 =
  // temperature compensation. 0 for every other step, -1 in the empty template.
  std::int32_t Flags = -1;

  bool operator==(const bmenuitem &) const = default;
};

inline constexpr int StepCodeCount = 45; // the highest step code
inline constexpr int MaxBatchSteps = 256;
inline constexpr int StepValueMaxChars = 255; // characters of a value kept when reading

// Step codes with a meaning of their own elsewhere.
inline constexpr int StepFiles = 0;        // "Dateien festlegen", always step 1
inline constexpr int StepResize = 3;       // "Bildgröße ändern"
inline constexpr int StepAddToTarget = 10; // "Zur Zieldatei addieren"
inline constexpr int StepSubtract = 11;    // "Bild subtrahieren"
inline constexpr int StepMatchTarget = 14; // "An Zieldatei anpassen"

// Entry 0 is the empty template (all strings empty, selection and flags -1); entry
// code + 1 the German record of step code 0..StepCodeCount, its option on.
extern const std::array<bmenuitem, StepCodeCount + 2> StepCatalogue;
// The catalogue record of a code; the empty template for -1 and any code out of range.
const bmenuitem &CatalogueEntry(int code);
// The generic filter function whose slider defaults a new step of code takes (9 -> 5,
// 30 -> 12, 35 -> 7, 36 -> 15, 39 -> 4, 40 -> 8, 43 -> 14); 0 for every other code.
int StepFilterEntry(int code);
// Names, captions and options of the catalogue in the user's language (index = code + 1),
// used only for the summary and the status window. German until translated.
extern std::array<bmenuitem, StepCodeCount + 2> StepCatalogueText;
// StepCatalogueText := the German catalogue.
void ResetStepCatalogueText();
// Translates StepCatalogueText from the language file: codes 0..34 by their text ids (the
// name (code + 28) * 256 + 32, parameter caption k that id + k * 65536, the option that id
// + 327680); codes 35 and up take menuCaption(code) when it gives a non-empty text (the
// caption of the matching main-menu command without "&"). Nothing without a language file.
void TranslateStepCatalogueText(const std::function<std::string(int code)> &menuCaption = {});

// The kernels of "Bildgröße ändern" (selection 0..5).
inline constexpr std::array<std::string_view, 6> InterpolationNames = {"Linear", "Neuro",    "Bikubisch",
                                                                       "dSinc",  "Lanczos3", "NoHalo"};
// StackFunction k (0..5) is written as entry k + 1: 0 "Add" ... 5 "Sigma".
inline constexpr std::array<std::string_view, 7> StackFunctionNames = {"Sub",    "Add",       "Min",  "Max",
                                                                       "Median", "MittelMed", "Sigma"};

// ---- The step list ----
// Index = step number; entry 0 unused, entry 1 always the code-0 step "Dateien festlegen"
// (value 1 the start file, value 2 the target file). May hold more entries than steps.
extern std::vector<bmenuitem> BatchSteps;
// Index 1..256: the code of each step, -1 for an empty entry (index 0 unused).
extern std::array<std::int32_t, MaxBatchSteps + 1> BatchStepCodes;
// Steps in use, step 1 included (0 after reading a script without a step 1).
extern int BatchStepCount;
// The step shown in the batch dialog's editor (1..256).
extern int EditedStep;
// The code of step n: StepFiles for step 1, -1 outside 1..256 and for an empty entry.
int StepCode(int n);

// ---- Settings that are no fields of the records but travel in the script ----
// Pages of the registration settings of "Zur Zieldatei addieren".
enum class TRegistrationPage { NormalComet = 0, PlanetMoon = 1, BayerSpecial = 2 };
// The batch dialog's controls that the script and the .qnb file carry; the dialog mirrors
// them. The edge threshold text of "Planet/Mond" is BatchEdgePercentText (core).
struct TBatchDialogControls {
  TRegistrationPage RegistrationPage = TRegistrationPage::NormalComet;
  int PlanetMethod = 0;          // 0 "Randerkennung", 1 "Kreuzkorrelation"
  bool TimestampChecked = false; // "nach Timestamp": the comet drift is per minute
  bool ShiftListChecked = false; // "VListe"
  // The shift-list open dialog's initial folder and file name.
  std::string ShiftListDialogFolder;
  std::string ShiftListDialogFileName;
  // The batch-list save dialog's file name (the last list opened).
  std::string SaveDialogFileName;
};
extern TBatchDialogControls BatchDialogControls;
extern std::string BayerPatternFile; // mosaic file of "Bayer spezial", default "*.qcm"
extern bool DriftPerMinute;          // the comet drift of step 10 is per minute
extern int StackFunction;            // 0 "Add", 1 "Min", 2 "Max", 3 "Median", 4 "MittelMed", 5 "Sigma"
extern bool AllFilesInFolder;        // step 1: every image file of the start file's folder

// ---- What the .qnb file carries besides the script ----
extern bool InputListActive;                      // the inputs come from InputListEntries
extern std::vector<std::string> InputListEntries; // the batch dialog's input list (full names)
extern bool DriftComputed;                        // CometDrift holds a measured drift
struct TCometDrift {
  double XPerMinute = 0.0, YPerMinute = 0.0;
  double XPerImage = 0.0, YPerImage = 0.0;
};
extern TCometDrift CometDrift;

// ---- The two text forms ----
extern std::vector<std::string> StepScript;  // the untranslated script, one line each
extern std::vector<std::string> StepSummary; // the translated summary, one line each
// The summary needs its vertical scroll bar (24 lines or more).
extern bool StepSummaryScrollBar;
inline constexpr int SummaryScrollBarLines = 24;

// Translatable captions of the batch dialog's controls that the summary quotes; German
// until the batch dialog puts its translated captions here.
struct TBatchSummaryCaptions {
  std::string AllFilesInFolder = "Alle Dateien im Ordner";              // CheckBox3
  std::string MaximumValues = "Maximum Werte (Proportion beibehalten)"; // CheckBox6
  std::string MarkCount = "Anzahl Markierungen";                        // RadioGroup1
  std::string Function = "Funktion";                                    // RadioGroup2
  std::array<std::string, 6> Functions = {"Add", "Min", "Max", "Medi.", "Mitte.", "Sigma"};
  std::array<std::string, 2> PlanetMethods = {"Randerkennung", "Kreuzkorrelation"}; // RadioGroup3
  std::string Interpolation = "Interpolation";                                      // RadioGroup4
  std::array<std::string, 6> Interpolations = {"Linear", "Neuro", "Bikubisch", "dSinc", "Lanczos3", "NoHalo"};
  std::string BayerPage = "Bayer spezial"; // the registration page's caption
};
extern TBatchSummaryCaptions BatchSummaryCaptions;

// The batch dialog's open and save dialog filters; ".qnb" is the default extension.
inline constexpr std::string_view BatchListOpenFilter = "Quenlith Batchfile|*.qnb";
inline constexpr std::string_view BatchListSaveFilter = "Quenlith Batchdatei|*.qnb";
inline constexpr std::string_view BatchListExtension = ".qnb";

// The list as the batch dialog creates it: one step "Dateien festlegen", entries 2..20
// empty, codes -1, EditedStep 1; the travelling settings, input list and drift cleared.
void ResetBatchList();

// 1-based column of parameter k (1..4) of a code in a script line: the catalogue caption's
// length in characters + 4 (caption, three blanks, value). 0 for a code or k out of range.
int ParamValueColumn(int code, int k);
// For 9 <= code <= 43 with a filter entry: each non-empty value 1..3 of the step becomes
// the text of that slider of the generic filter function (GetTrackbarValueText).
void LoadStepDefaultsFromFilterTable(int stepIndex, int code);
// Makes BatchSteps hold entries up to count + 1: when shorter than count + 2 it grows to
// 2 * count (at least count + 2) entries; new entries are the empty template and their
// codes -1. count is limited to MaxBatchSteps.
void GrowStepList(int count);
// False for an empty text or no number ("," or "." accepted), else |value| > 1e-9.
bool IsNonZeroNumber(std::string_view text);

// Rewrites StepScript and StepSummary from the step list.
void WriteStepScript();
// Rebuilds the step list and the travelling settings from StepScript. A script whose
// second line does not begin with "Anfangsdatei" gives an empty list (BatchStepCount 0).
// Headers that match no catalogue name are skipped; blocks past step 256 are ignored.
void ParseStepScript();

// The .qnb file is read line by line and refused at the first line no batch list can have:
// a line of more than MaxBatchListLineBytes bytes, a script (the lines outside the drift
// block and the input list) of more than MaxBatchListScriptLines lines, or more than
// MaxBatchListInputs input names. A drift value that is not a finite number of magnitude
// at most MaxCometDrift pixels is a bad number: it ends the drift block.
inline constexpr std::size_t MaxBatchListLineBytes = 16384;
inline constexpr std::size_t MaxBatchListScriptLines = MaxBatchSteps * 16;
inline constexpr std::size_t MaxBatchListInputs = 1000000;
inline constexpr double MaxCometDrift = 1e7;

// The bytes of a .qnb file for the current list: the script (written afresh from the
// records), an empty line, the drift block when DriftComputed, the input list when
// InputListActive, an empty line; CR LF line ends. Windows-1252 when every character has
// a byte there and those bytes cannot be taken for UTF-8; else UTF-8 after a byte-order
// mark (a name outside Windows-1252 is kept, not replaced by "?"). The reader decides the
// encoding once per file: UTF-8 after a byte-order mark when the rest is UTF-8, UTF-8
// without one when the file is well-formed UTF-8 beyond ASCII, else Windows-1252; so open,
// save and open give the same names.
std::string BatchListFileBytes();
// Writes the .qnb file (replacing an existing one only when complete). Nothing is written
// while BatchStepCount < 1. On a failed write the message "Fehler beim Abspeichern der
// Datei" with the name is shown; false.
bool SaveBatchList(const std::string &fileName);
// Opening a list: DriftComputed, InputListActive and the input list are cleared, "nach
// Timestamp" and "VListe" unchecked; the file (none when fileName is empty: the dialog was
// cancelled) is read into StepScript with its drift and input-list blocks; then the script
// is parsed. A file that cannot be read, or is refused (above), shows its message naming
// the file (and the line) and leaves everything as it was; false. The caller shows the
// step page and writes the script afterwards.
bool OpenBatchList(const std::string &fileName);
// Reads the bytes of a .qnb file into StepScript, CometDrift and the input list (the part
// of OpenBatchList between the reset and the parse). False, nothing changed and problem
// naming the line, when the bytes are refused.
bool ReadBatchListBytes(std::string_view bytes, std::string *problem = nullptr);

} // namespace quenlith
