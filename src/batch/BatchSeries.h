#pragma once
// The input of a batch run: the next file of a numbered series, of an AVI video, of the
// start file's folder or of an explicit input list, restricted to the files of a loaded
// shift list; the serial number of a file name; the result folder; the input list.
//
// Names: "\" in a name read from a batch list is a folder separator like "/"; a folder is
// absolute when it starts with "/" (where a drive letter stood). Lists compare names with
// letter case ignored (SameTextIgnoringCase); whether a file exists is asked of the file
// system with the name exactly as it is. Every walk is bounded: a series tries at most
// SeriesTries numbers, a list ends at its end.
#include "measure/FileSeries.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// The inputs after the first: full names for an input list, names without folder for
// "Alle Dateien im Ordner" (StartFolder is put before them). An empty entry ends the list.
extern std::vector<std::string> InputFileList;
// Files of the run processed so far (the first input included); the engine advances it
// after each file, so the next list entry is InputFileList[InputListPos - 1].
extern int InputListPos;
// The start file's folder with its trailing "/" (with an input list and no start file,
// the folder of the first list entry).
extern std::string StartFolder;
// The target name of step 1 named a folder.
extern bool TargetFolderGiven;
// Full name of the current input (AVI input: "Frame0000" or a frame name of a shift list).
extern std::string CurrentInputName;
// The input is an AVI video; AviSeries mirrors its reader's frame position.
extern bool BatchAviInput;
struct TAviSeriesPosition {
  int FrameIndex = 0; // the next frame the reader gives
  int FrameCount = 0;
};
extern TAviSeriesPosition AviSeries;

// The loaded shift list as far as the input walk needs it: its file names are the first
// ShiftListCount entries of StackFileList; it restricts the input while ShiftListLoaded.
extern std::vector<std::string> StackFileList;
extern int ShiftListCount;
extern bool ShiftListLoaded;

inline constexpr int SeriesTries = 9900;            // numbers tried for the next file of a series
inline constexpr std::size_t InputListGrowth = 100; // InputFileList grows by this many entries

// The input after CurrentInputName into fileName, empty when there is none. List sources
// (AllFilesInFolder or InputListActive) take InputFileList[listPos - 1], passing over (and
// counting in listPos) entries a loaded shift list does not name; a numbered series tries
// up to SeriesTries following numbers: an AVI frame is found while AviSeries has frames
// left, a file when it exists; a missing file ends the series unless step 1's option
// "Fehlende Dateien der Serie überspringen" is on. shiftIndex := the name's shift-list entry.
void NextInputFile(int &listPos, int &shiftIndex, std::string &fileName);
// The first entry 0..ShiftListCount-1 of StackFileList equal to the name, case ignored.
bool FindInShiftList(std::string_view fileName, int &index);
// The result folder of a target name (with its trailing "/"): the target's folder, taken
// relative to StartFolder unless it starts with "/" (a leading "\" is dropped first), or
// StartFolder when the target names none. Sets TargetFolderGiven.
void NormalizeTargetFolder(std::string_view targetName, std::string &folder);
// InputFileList := every entry of InputListEntries that differs (case ignored) from the
// trimmed start file of step 1, in list order, followed by empty entries.
void BuildInputFileList();
// The image files of a folder for "Alle Dateien im Ordner", sorted by name (case ignored):
// regular files whose extension is openable (IsOpenableFileName) and whose name differs,
// case ignored, from the name parts of currentInput and targetName; at most limit names.
std::vector<std::string> ListFolderImageFiles(const std::string &folder, std::string_view currentInput,
                                              std::string_view targetName, std::size_t limit);
// InputFileList := ListFolderImageFiles of StartFolder, followed by empty entries.
void BuildFolderInputList(std::string_view currentInput, std::string_view targetName, std::size_t limit);

} // namespace quenlith
