#pragma once
// What the batch dialog does to the step list, without its widgets: choosing a step's
// kind, moving between steps, "Neue Liste", the rules of single fields, the input list
// (dropped files, deleting entries) and the checks before a run starts. The dialog calls
// these and then shows the list again; tests call them directly.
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
void GoToNextStep();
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
// Without a loader for a code the file only has to exist.
using StepFileLoader = std::function<bool(int code, const std::string &fileName)>;
// Checks the files of steps 2..stepCount: 13, 24 and 25 must load, 11, 12, 20, 32, 34, 41
// and 42 must exist. The first failure gives its CannotOpenFileMessage; empty when all pass.
std::string CheckBatchStepFiles(int stepCount, const StepFileLoader &loader);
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
