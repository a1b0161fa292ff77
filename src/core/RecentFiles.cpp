/*
 * Keeps the list of recent files in slots 1 to RecentFileCount, newest first; slot 0 is not used
 * here. Adding and removing shift the slots in place and then call the one registered handler.
 */
#include "core/RecentFiles.h"

#include "core/Settings.h"

#include <filesystem>
#include <system_error>

namespace quenlith {

std::string OpenDialogFileName;

namespace {
std::function<void()> g_changed;

void NotifyChanged() {
  if (g_changed)
    g_changed();
}

// A bare name takes the folder of OpenDialogFileName: "c.fit" with "/a/b.fit" gives "/a/c.fit".
std::string WithFolder(const std::string &name) {
  const std::filesystem::path p(name);
  if (p.has_parent_path() || OpenDialogFileName.empty())
    return name;
  const std::filesystem::path folder = std::filesystem::path(OpenDialogFileName).parent_path();
  return folder.empty() ? name : (folder / p).string();
}
} // namespace

void SetRecentFilesChangedHandler(std::function<void()> handler) {
  g_changed = std::move(handler);
}

// Runs from the end down so that each name is copied before it is overwritten; the last one drops
// out. The handler is not called here.
void ShiftRecentFiles() {
  for (int i = RecentFileCount; i >= 2; --i)
    RecentFiles[static_cast<size_t>(i)] = RecentFiles[static_cast<size_t>(i - 1)];
  RecentFiles[1].clear();
}

bool AddRecentFile(const std::string &fileName) {
  if (fileName.empty())
    return false;
  const std::string name = WithFolder(fileName);
  int found = 0;
  for (int i = 1; i <= RecentFileCount && found == 0; ++i)
    if (RecentFiles[static_cast<size_t>(i)] == name)
      found = i;
  if (found == 1)
    return false;
  if (found > 1) {
    // Only the slots above the old place move: with found = 3, slot 2 goes to 3 and 1 to 2, while
    // 4 onwards stay.
    for (int i = found; i >= 2; --i)
      RecentFiles[static_cast<size_t>(i)] = RecentFiles[static_cast<size_t>(i - 1)];
  } else {
    ShiftRecentFiles();
  }
  RecentFiles[1] = name;
  NotifyChanged();
  return true;
}

void RemoveRecentFile(int n) {
  if (n < 1 || n > RecentFileCount)
    return;
  for (int i = n; i < RecentFileCount; ++i)
    RecentFiles[static_cast<size_t>(i)] = RecentFiles[static_cast<size_t>(i + 1)];
  RecentFiles[RecentFileCount].clear();
  NotifyChanged();
}

// Returns the file name, not its folder, and checks only that the folder exists. With the error
// code a failed query skips the entry instead of throwing.
std::string FirstRecentFileWithFolder() {
  for (int i = 1; i <= RecentFileCount; ++i) {
    const std::string &name = RecentFiles[static_cast<size_t>(i)];
    if (name.empty())
      continue;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(name).parent_path();
    if (!folder.empty() && std::filesystem::is_directory(folder, ec))
      return name;
  }
  return {};
}

} // namespace quenlith
