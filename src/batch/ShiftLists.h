#pragma once
// Shift lists (.qvl): for every file of a registered series the positions of its marks
// beside the matching positions in the reference image, and a quality value per file. A
// run writes one; loading it back registers the same files without marking, and the
// quality window keeps only the best of them.
//
// The file is Windows-1252 text with CR LF line ends and "." as decimal separator:
//   N (files), M (marks: 0 or 1, 2, or 3 for multipoint), then per file its name,
//   M < 3: the lines "ref x1, img x1" and "ref y1, img y1" (M = 2 also x2 and y2),
//   M = 3: a line with the point count K, then per point "ref x, img x" and "ref y, img y",
//   and a line with the quality; an optional last line names the AVI the frames came from.
// A number is written in exponent form with 14 significant digits; the first of a line is
// padded with blanks to 22 characters and the second starts at column 23. The reader takes
// characters 1-21 and 22-42 of a line and accepts "," as separator.
#include "batch/BatchSeries.h"
#include "core/DerivedNames.h"
#include "measure/RegistrationTransforms.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// Two mark pairs of one file (fewer than 3 marks), in file order.
struct TShiftRecord {
  float RefX1 = 0;
  float RefY1 = 0;
  float RefX2 = 0;
  float RefY2 = 0;
  float ImageX1 = 0;
  float ImageY1 = 0;
  float ImageX2 = 0;
  float ImageY2 = 0;
};

// The list beside StackFileList, ShiftListCount and ShiftListLoaded (BatchSeries.h).
extern int ShiftListMarkCount;                            // M of the list, 0..3 (0 means 1)
extern int StackFileCount;                                // files to stack
extern std::vector<TShiftRecord> ShiftRecords;            // per file, M < 3
extern std::vector<std::vector<TShiftPoint>> ShiftPoints; // per file, M = 3
extern std::vector<float> ImageQuality;                   // per file, larger is better
extern bool ShiftListChanged;                             // the running batch has collected a new list
extern bool AlignFirstListFile;                           // the kept files no longer start with the list's first file

inline constexpr int MaxShiftListFiles = 99999;
inline constexpr int MaxShiftListMarks = 3;
inline constexpr int MaxShiftListPoints = MaxMarkPairs;
// Longest line the reader takes (a file name of the longest path and some slack).
inline constexpr std::size_t MaxShiftListLine = 4200;
// Names DeriveFileName tries before it gives up.
inline constexpr int DerivedNameTries = 10000;

// One number as the list writes it: "%.13E" of the float (1.2345600000000E+02).
std::string FormatShiftNumber(float value);
// One coordinate line without its line end: a padded to 22 characters, then b.
std::string FormatShiftLine(float a, float b);

// name while it does not exist, else the first NextDerivedFileName in a chain from it that
// does not; empty when DerivedNameTries names all exist.
std::string DeriveFileName(const std::string &name, const std::function<bool(const std::string &)> &exists);

// The name a run gives its list: folder (without trailing "/") + "/VList_" + marks +
// "Stars_" + files + "files.qvl".
std::string ShiftListFileName(std::string_view folder, int marks, int files);

// The file's bytes from the globals (ShiftListCount files); trailer (UTF-8) is the last line
// when not empty. False, text empty, when the globals hold fewer entries than the counts name
// or the counts are out of range.
bool ShiftListText(std::string_view trailer, std::string &text);
// Writes the list to fileName, or to its derived name while that exists; writtenName := the
// name used. False when nothing could be written.
bool WriteShiftList(const std::string &fileName, std::string_view trailer, std::string *writtenName = nullptr);

struct TShiftListReadResult {
  bool Loaded = false;
  int MarkCount = 0;   // M as read (the item of "Anzahl Markierungen")
  std::string AviFile; // the trailer line when it names an ".AVI", else empty
  std::string Message; // why the list was not loaded; names the file
};
// Reads a list ("VListe" checked). ShiftListLoaded, ShiftListChanged and AlignFirstListFile are cleared first;
// only a wholly valid file replaces the list globals (ShiftListCount and StackFileCount := N)
// and sets ShiftListLoaded. N outside 1..MaxShiftListFiles, M outside 0..3, K outside
// 1..MaxShiftListPoints, a bad or missing number, a missing or overlong line are errors.
// "VListe" (BatchDialogControls.ShiftListChecked) := loaded; an AVI trailer of a loaded list
// becomes the start file of step 1.
TShiftListReadResult ReadShiftList(const std::string &fileName);

// The batch dialog's "VListe" box was clicked. checked false: the list flags are cleared,
// nothing else. Checked: fileName is the list the open dialog chose (empty: cancelled, the box
// unchecks); the list is read, a list that does not load shows its message, and a loaded
// list of more than 2 files opens the quality window (ShiftListHooks().showQualityWindow).
TShiftListReadResult ShiftListBoxClick(bool checked, const std::string &fileName);

// The list a run has collected, written at its end: only when ShiftListChanged, marks >= 1
// and the run was no drift measurement. ShiftListMarkCount := marks (at most 3); with
// crossCorrelation and more than one stacked file the reference's quality := 1.01 x the
// second file's. The name is ShiftListFileName of the start file's folder; the trailer is the
// start file when the first entry is an AVI frame ("Frame...") and the start file an ".AVI".
// writtenName := the name used; false when nothing was written. A written list becomes the
// shift-list dialog's start (BatchDialogControls: its folder and file name).
bool WriteRunShiftList(const std::string &startFile, int marks, bool crossCorrelation,
                       std::string *writtenName = nullptr);

// Marks of an image window: 0 without a window; with MultiShapeMode the window's extra
// rectangles; else 1 for the first rectangle or cross mark and 1 for the second, 0..2.
int MarkCount(int slot);

// What the shift-list routines need of the user interface and of the batch run; a hook not
// installed does nothing (prepareRun: fails).
struct TShiftListHooks {
  std::function<void(int count)> showQualityWindow; // create window 37, give it count, fade it in
  std::function<void()> inputListCleared;           // the batch dialog left list mode
  std::function<bool()> prepareRun;                 // the batch dialog's run preparation
  std::function<void()> startRun;                   // start the batch timer's run
};
TShiftListHooks &ShiftListHooks();
void ResetShiftListHooks();

// ---- The comet drift from two images ("&Berechnen") ----

// The run in progress measures the comet drift over two images.
extern bool DriftMeasureRun;
// The side of the first rectangle mark the run gives the images (0: the run's default).
extern int FirstMarkRunSize;
// Without a start file of step 1 on disk: the message and false. Else, when the run can be
// prepared: the message on the two images, DriftMeasureRun, the star check without "Keine
// Kontrolle mehr" and "&Bild auslassen", a 40 x 40 first mark, and the run starts; true.
bool DriftMeasureClick();

// ---- The comet drift per minute ("nach Timestamp") ----

// What the handler leaves in the batch dialog.
struct TTimestampDriftView {
  bool Checked = false;  // the box
  bool EditsSet = false; // Edit5 and Edit6 show XText and YText
  std::string XText, YText;
  std::string LabelText; // Label7
};
// The box was clicked to checked. While the user edits the drift: a measured drift shows
// per minute, else the start file of step 1 must have a recording time (a modification
// time only after a Yes to the question; none: a message) or the box is unchecked again.
// Unchecked: a measured drift shows per image. Sets BatchDialogControls.TimestampChecked
// and ends with RestartBatchTimer.
TTimestampDriftView TimestampDriftClick(bool checked, bool userEditingDrift);

// ---- The quality window's rules ----

struct TQualityStatistics {
  int FileCount = 0;
  float QualityMin = 0;
  float QualityMax = 0;         // at least QualityMin + 0.0001
  float SecondBest = 0;         // the upper limit of the threshold
  float PlotTop = 0;            // min(1.1 x SecondBest, QualityMax), at least QualityMin + 0.0001
  std::vector<int> SortedIndex; // ascending quality
};
// The statistics of the first count qualities (count <= size).
TQualityStatistics QualityStatistics(const std::vector<float> &quality, int count);
// A typed threshold limited to QualityMin..SecondBest.
float LimitKeepThreshold(const TQualityStatistics &s, float threshold);
// The threshold keeping the best count files, count limited to 2..FileCount (1..1 for a
// single file).
float ThresholdForBestCount(const TQualityStatistics &s, const std::vector<float> &quality, int count);
// Files from the top of the sorted order down to the first below the threshold.
int BestCountForThreshold(const TQualityStatistics &s, const std::vector<float> &quality, float threshold);
// The threshold of a click at row y of a plot of height h, limited to QualityMin - 0.001
// .. SecondBest.
float ThresholdFromPlotRow(const TQualityStatistics &s, int y, int h);
// The row of a value in a plot of height h (value at PlotTop -> 16, at QualityMin ->
// h - 16), clamped to the int range before conversion.
int QualityPlotRow(const TQualityStatistics &s, float value, int h);
// Keeps the files with quality >= threshold, in list order, at the front of StackFileList,
// ShiftRecords or ShiftPoints, and ImageQuality; AlignFirstListFile := the first file was
// dropped; ShiftListCount and StackFileCount := the number kept; ShiftListLoaded := more
// than one kept. Returns the number kept. Does nothing (returns the count) for one file.
int CompactShiftList(float threshold);
// "&Ok" of the quality window: with more than one file the list is compacted; when more
// than one file is kept the first kept file becomes the start file of step 1 (unless it is an
// AVI frame, "Frame..."), and the input list is cleared and left. Returns the number kept.
int AcceptQualitySelection(float threshold);
// The quality window hides: "VListe" := ShiftListLoaded.
void QualityWindowHidden();

} // namespace quenlith
