#pragma once
// The list of the eight recent files (RecentFiles[1..8] of the settings, entry 1 the
// newest). Names are compared exactly: two names that differ only in case are two files
// on the file systems the program runs on. The File menu shows the list; it is told of
// every change through the handler set with SetRecentFilesChangedHandler.
#include <functional>
#include <string>

namespace quenlith {

inline constexpr int RecentFileCount = 8;

// The open dialog's current file name; its folder completes recent names given without one.
extern std::string OpenDialogFileName;

// Enters a name on top: an entry already holding it moves to the top (the others above
// it move one down), otherwise the list is shifted down. Nothing for an empty name.
// True when the list changed (the handler has then been called).
bool AddRecentFile(const std::string &fileName);
// Entries 2..8 := entries 1..7 (the old entry 8 is lost); entry 1 := empty.
void ShiftRecentFiles();
// Removes entry n (1..8): the entries below move up, entry 8 becomes empty.
void RemoveRecentFile(int n);
// Called after every change of the list (the File menu refreshes itself).
void SetRecentFilesChangedHandler(std::function<void()> handler);
// The folder of the first entry (1..8) whose folder exists, as the open dialog's start
// file name (the entry itself); empty when none.
std::string FirstRecentFileWithFolder();

} // namespace quenlith
