/*
 * Chooses the next input file of a batch run and prepares the lists and target folder it works
 * with. The state is namespace-level globals, so either BuildInputFileList or BuildFolderInputList
 * has to fill InputFileList before NextInputFile walks it. Without a list, NextInputFile derives
 * names by stepping on from CurrentInputName. Both routes pass candidates through the shift list
 * once that is loaded, and both report the end with an empty file name.
 */
#include "batch/BatchSeries.h"

#include "batch/BatchSteps.h"
#include "batch/BatchText.h"
#include "formats/OpenableFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

namespace quenlith {

std::vector<std::string> InputFileList;
int InputListPos = 0;
std::string StartFolder;
bool TargetFolderGiven = false;
std::string CurrentInputName;
bool BatchAviInput = false;
TAviSeriesPosition AviSeries;

std::vector<std::string> StackFileList;
int ShiftListCount = 0;
bool ShiftListLoaded = false;

namespace {

// Start of the last path component ("/" or "\" before it).
std::size_t NameStart(std::string_view name) {
  const std::size_t sep = name.find_last_of("/\\");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// The casts matter: where char is signed, UTF-8 bytes from 0x80 up would compare as negative and
// be trimmed as if they were blanks.
std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
    s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
    s.remove_suffix(1);
  return s;
}

bool FileExists(const std::string &name) {
  struct stat st;
  return !name.empty() && ::stat(name.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool SkipMissingFiles() {
  return BatchSteps.size() > 1 && !BatchSteps[1].Option.empty();
}

// Without a loaded shift list every name is accepted and shiftIndex keeps its old value.
bool TakenByShiftList(const std::string &name, int &shiftIndex) {
  return !ShiftListLoaded || FindInShiftList(name, shiftIndex);
}

// InputFileList := names followed by empty entries up to the next multiple of
// InputListGrowth (at least one empty entry ends the list).
void SetInputFileList(std::vector<std::string> names) {
  // With a growth of 10, 8 names give (8 + 2 + 9) / 10 * 10 = 10 entries, while 9 names already
  // give 20.
  const std::size_t size = (names.size() + 2 + InputListGrowth - 1) / InputListGrowth * InputListGrowth;
  names.resize(size);
  InputFileList = std::move(names);
}

} // namespace

bool FindInShiftList(std::string_view fileName, int &index) {
  // Bounding by the real vector size keeps the loop in range if ShiftListCount is larger. The
  // first match wins, and index is written only then.
  const int count = std::min<int>(ShiftListCount, static_cast<int>(StackFileList.size()));
  for (int i = 0; i < count; ++i)
    if (SameTextIgnoringCase(StackFileList[static_cast<std::size_t>(i)], fileName)) {
      index = i;
      return true;
    }
  return false;
}

void NextInputFile(int &listPos, int &shiftIndex, std::string &fileName) {
  fileName = CurrentInputName;
  if (AllFilesInFolder || InputListActive) {
    // Each pass over an entry the shift list does not name counts it in listPos, so the
    // walk ends at the end of the list.
    while (true) {
      // listPos counts from 1, so 0 ends the walk at once. An accepted entry does not advance it,
      // so the caller must do that or get the same entry again.
      const long long at = static_cast<long long>(listPos) - 1;
      if (at < 0 || at >= static_cast<long long>(InputFileList.size()) ||
          InputFileList[static_cast<std::size_t>(at)].empty()) {
        fileName.clear();
        return;
      }
      const std::string &entry = InputFileList[static_cast<std::size_t>(at)];
      // The folder is joined without adding a separator, so StartFolder must already end in one
      // unless it is empty.
      fileName = InputListActive ? entry : StartFolder + entry;
      if (TakenByShiftList(fileName, shiftIndex))
        return;
      ++listPos;
    }
  }
  // Missing files and names rejected by the shift list each use up one try, so a long enough gap
  // ends the series even when missing files may be skipped.
  for (int tries = 0; tries < SeriesTries; ++tries) {
    if (!NextSeriesFileName(fileName))
      break; // the name does not change any more
    if (BatchAviInput) {
      // Frames count from 0: with a FrameCount of 5, index 4 is the last one accepted.
      if (AviSeries.FrameIndex >= AviSeries.FrameCount)
        break;
    } else if (!FileExists(fileName)) {
      if (!SkipMissingFiles())
        break;
      continue;
    }
    if (TakenByShiftList(fileName, shiftIndex))
      return;
  }
  fileName.clear();
}

void NormalizeTargetFolder(std::string_view targetName, std::string &folder) {
  folder = std::string(targetName.substr(0, NameStart(targetName)));
  if (folder.empty()) {
    folder = StartFolder;
    TargetFolderGiven = false;
    return;
  }
  // A leading backslash means relative to StartFolder, unlike a leading slash: "\out\a.png"
  // becomes StartFolder + "out/", while "/out/a.png" stays "/out/".
  if (folder.front() == '\\')
    folder.erase(0, 1);
  std::replace(folder.begin(), folder.end(), '\\', '/');
  if (folder.empty() || folder.front() != '/')
    folder = StartFolder + folder;
  if (folder.size() > 1 && folder.back() != '/')
    folder += '/';
  TargetFolderGiven = folder.size() > 1;
}

void BuildInputFileList() {
  const std::string_view start = BatchSteps.size() > 1 ? Trimmed(BatchSteps[1].Values[0]) : std::string_view();
  std::vector<std::string> names;
  for (const std::string &entry : InputListEntries)
    if (!SameTextIgnoringCase(entry, start))
      names.push_back(entry);
  SetInputFileList(std::move(names));
}

std::vector<std::string> ListFolderImageFiles(const std::string &folder, std::string_view currentInput,
                                              std::string_view targetName, std::size_t limit) {
  std::vector<std::string> names;
  const std::string_view current = currentInput.substr(NameStart(currentInput));
  const std::string_view target = targetName.substr(NameStart(targetName));
  DIR *dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir)
    return names;
  const int dirFd = ::dirfd(dir);
  while (const dirent *e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == ".." || !IsOpenableFileName(name))
      continue;
    if (SameTextIgnoringCase(name, current) || SameTextIgnoringCase(name, target))
      continue;
    bool regular = e->d_type == DT_REG;
    // Some file systems report no entry type, and a link must be followed to learn its target's
    // type. The zero flag makes fstatat follow it, so links to regular files are listed.
    if (e->d_type == DT_UNKNOWN || e->d_type == DT_LNK) {
      struct stat st;
      regular = ::fstatat(dirFd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode);
    }
    if (regular)
      names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end(), [](const std::string &a, const std::string &b) {
    const int c = CompareTextIgnoringCase(a, b);
    // Names differing only in case fall back to an exact comparison, so the result does not depend
    // on the order readdir delivers.
    return c != 0 ? c < 0 : a < b;
  });
  // Cutting after the sort keeps the first names in order, not whichever were read first.
  if (names.size() > limit)
    names.resize(limit);
  return names;
}

void BuildFolderInputList(std::string_view currentInput, std::string_view targetName, std::size_t limit) {
  SetInputFileList(ListFolderImageFiles(StartFolder, currentInput, targetName, limit));
}

} // namespace quenlith
