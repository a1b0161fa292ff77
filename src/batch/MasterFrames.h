#pragma once
// Master frames and focus stacking, the work behind the master-frame window.
//
// A master run turns the window's lists into a master dark (counted mean or CombineImageFiles,
// with the dark's noise in MasterDarkRms), a flat dark (one file loaded, or a list combined;
// never saved) and a master flat with the flat dark taken off. Each master carries the number
// of frames in its history and the mean "CCD-TEMP" of its frames, and is written as FITS; an
// existing file is only overwritten after the rename box said Ok. Progress, the phase texts
// and the stop button live in the batch status window (BatchStatus); questions go through the
// shell hooks. A frame that cannot be loaded (missing, unreadable, no free slot) is skipped.
//
// Focus stacking combines images of one scene taken at different focus: every image is
// weighted, pixel by pixel, by its local contrast spread with a 21 x 21 kernel, and the
// weighted mean is saved and shown.
//
// Everything runs on the UI thread; the pixel loops of the counted mean use the row pool.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// ---- Names and methods the window edits ----

// Index 0 the master dark's file name, 1 the master flat's, 2 unused (the flat dark is never
// saved). Start values "Masterdark.fit", "Masterflat.fit", "".
extern std::array<std::string, 3> MasterFileName;
// The focus stack's file name, start value "Multifokus.fit".
extern std::string MultifocusFileName;
// The files the last master run wrote, in the order written (master dark, master flat),
// under the names they got (the rename box may have changed one).
extern std::vector<std::string> MasterFilesWritten;
// The window's tabs, also the index of the lists and the methods.
inline constexpr int MasterTabDarks = 0;
inline constexpr int MasterTabFlats = 1;
inline constexpr int MasterTabFlatDarks = 2;
// Methods: 0 "Mitteln" (the counted mean of this module), 1 "Sigma", 2 "Mittelmed",
// 3 "Median" (CombineImageFiles).
inline constexpr int MasterMethodMean = 0;
inline constexpr int MasterMethodCount = 4;
// The other methods need this many files at least.
inline constexpr int MasterCombineMinFiles = 3;

struct TMasterLists {
  std::vector<std::string> Darks;
  std::vector<std::string> Flats;
  std::vector<std::string> FlatDarks;
  std::array<int, 3> Methods{}; // per tab
};

// What the window does when a run ends: the folder's file list is read again.
struct TMasterHooks {
  std::function<void()> refreshFileList;
};
TMasterHooks &MasterHooks();
void ResetMasterHooks();

// ---- Texts ----
// "Es sind nicht genug Dateien zur Bearbeitung ausgewählt worden." (text 4108).
std::string NotEnoughFilesText();

// ---- The runs ----

// The master run. False when nothing ran (fewer than 2 darks and fewer than 2 flats: the
// message is shown). Otherwise true, also when the user stopped it or a phase failed
// (BatchStop is then set and the status window says "Bearbeitung abgebrochen").
bool CreateMasterFrames(const TMasterLists &lists);

// The focus stack of the files into a new slot, saved under MultifocusFileName and shown.
// Returns the slot of the result (-1 when nothing was loaded, or fewer than 2 files: the
// message is shown).
int CreateFocusStack(const std::vector<std::string> &files);

// ---- Parts (tests and benchmarks use them) ----

// Counted mean of the files into resultSlot (a copy of the first frame that loads, then
// every frame's valid samples summed and divided by their count). Frames of another size
// add only where they overlap the first. With temperatures, every loaded frame's CCD
// temperature above -300 goes into CcdTempSum / CcdTempCount. With flatDarkSlot above 0, the
// flat-dark rule of the master flat replaces the plain division: inside the flat dark every
// pixel with a sample becomes mean - flat dark (no-data where the flat dark is no-data).
// The counts are 32 bits, so any number of frames is fine. Stops between frames at
// BatchStop. Returns the number of frames loaded (0: resultSlot is left free).
int CountedMeanOfFiles(const std::vector<std::string> &files, int resultSlot, bool withTemperatures, int flatDarkSlot);

// The counted mean in steps, for callers that hold their frames in slots: Start copies the
// first frame into resultSlot and sets every count to 0, Add adds a frame's valid samples
// (over the area it shares with the result) and counts them, Finish divides as
// CountedMeanOfFiles does. The counts are 32 bits.
class TCountedMean {
public:
  void Start(int firstFrameSlot, int resultSlot);
  void Add(int frameSlot);
  void Finish(int flatDarkSlot);

private:
  int Result = -1;
  std::array<std::vector<std::int32_t>, 4> Counts;
};

// The noise of the first two darks: the second subtracted from the first, then
// EstimatePlaneNoise on plane 2 of a colour pair, else plane 1. 0 when a dark does not load.
double DarkNoiseOfFirstPair(const std::vector<std::string> &files);

// Writes a master (or focus stack) held in slot under name (extension made ".fit"). When the
// file exists the rename box titled title asks for the name: Ok writes under the box's
// name (and name takes it), Cancel writes nothing. offer32Bit: the FITS writer's question
// for a 16-bit save of a high-dynamic image. True when a file was written (it then tops the
// recent files).
bool SaveMasterFile(int slot, std::string &name, const std::string &title, bool offer32Bit);

// The name with its extension replaced by ".fit" (appended when it has none).
std::string WithFitExtension(std::string_view name);
// The file-mask text of an extension list: "*" in front and ";*" before every dot from the
// third character on (".FIT.FTS" gives "*.FIT;*.FTS").
std::string ExtensionsToMask(std::string_view extensions);
// The folder part of dropTarget + "/" + the file-name part of name: the name field after a
// drop of files from folder.
std::string NameInFolder(std::string_view folder, std::string_view name);
// A file name shown in the status window during focus stacking: its last 30 characters
// behind "..." when longer.
std::string ShortStatusName(std::string_view name);

// The focus weight kernel: K[dy + 10][dx + 10] = 1 / (dy^2 + dx^2 + 1).
inline constexpr int FocusKernelRadius = 10;
inline constexpr int FocusKernelSize = 2 * FocusKernelRadius + 1;
using TFocusKernel = std::array<std::array<float, FocusKernelSize>, FocusKernelSize>;
const TFocusKernel &FocusKernel();

} // namespace quenlith
