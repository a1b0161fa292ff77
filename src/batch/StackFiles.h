#pragma once
// Combining a list of image files pixel by pixel into one picture: "Sigma" (sigma-clipped
// mean), "Mittelmed" (mean without the smallest and the largest sample) and "Median".
//
// Every file is brought to the level of the first (an offset at the 30 % level, or for
// flats a factor at the 70 % level, never an added level: a flat must divide out), and the
// stack is moved to the median level of the files the same way. Each file is resampled into
// the first file's geometry with the shifts a batch run measured (one mark, two marks or a
// multipoint star list), and its samples of one band of rows are kept. Because a stack may hold thousands of files the
// result is built band by band: every file is read for a band, then the band is combined.
// The band height follows the free memory. Sampling and combining run on the row pool; the
// result is the same bytes for any band height and any number of workers.
#include "measure/ReferencePoints.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace quenlith {

// ---- What the batch run and the master-frame window set ----

// Marks of the run's registration: 0 no shift, 1 one mark, 2 two marks, 3 or more multipoint.
extern int BatchMarkCount;
// Slot of a flat dark subtracted from flats (flat mode), -1 none.
extern int FlatDarkSlot;
// The run's AVI reader is open: frames are read through ReadBatchAviFrame.
extern bool BatchAviOpen;
// Reads AVI frame index into slot (colour kept when keepColour); the batch run installs it
// while its reader is open. False when the frame cannot be read.
using TAviFrameReader = std::function<bool(int index, int slot, bool keepColour)>;
extern TAviFrameReader ReadBatchAviFrame;
// CCD temperatures of the first files of the combines since the caller reset them.
extern double CcdTempSum;
extern int CcdTempCount;

// "Sigma", "Mittelmed", "Median" (index = method 1..3; entry 0 unused); the language file
// may replace them.
extern std::array<std::string, 4> CombineMethodNames;

inline constexpr int CombineMaxFiles = 99999;
inline constexpr std::uint64_t CombineMaxBandValues = 200000000;
inline constexpr int CombineAllocationTries = 9;

// ---- The routine ----

// Combines the first fileCount entries of StackFileList into targetSlot, which receives the
// first file and then the stack (its file name kept, one HISTORY text appended). Method 1
// Sigma, 2 Mittelmed, 3 Median. showProgress: the target window's progress bar. flatMode:
// levels by factors at 70 % and the flat dark subtracted. Returns the number of files (after
// the cap), or -1 when nothing was combined (fewer than 3 files, the first file unreadable,
// no memory) or BatchStop ended the call. With pairAllowed two files are combined as well:
// every method then gives their mean (a run that kept only two of its lights).
int CombineImageFiles(int targetSlot, int fileCount, int method, bool showProgress, bool flatMode,
                      bool pairAllowed = false);

// While set, the band memory of a call is kept for the next call instead of being given back
// (the combines of one master run need the same amount, and fresh memory must be cleared
// by the system page by page); clearing it gives the memory back.
void KeepCombineStrips(bool keep);

// Seconds the last call spent loading files, and in all (the benchmark prints them).
struct TCombineTimes {
  double Read = 0;
  double Total = 0;
};
extern TCombineTimes CombineTimes;

// ---- Its pure parts (tests use them) ----

// fileCount cut to CombineMaxFiles; -1 below 3.
int CombineFileLimit(int fileCount);
// Band height from the free memory (0: unknown), at least 1 and at most h; lowered while a
// band would hold more than CombineMaxBandValues values, but never below 1.
int CombineStripRows(std::uint64_t available, int w, int h, int planes, int fileCount);
// When above 0, the band height to use instead of CombineStripRows (tests force small bands).
extern int CombineStripRowsOverride;
// The factor of flat mode: (target - dark) / (file - dark) when the file lies above the
// dark, else target / file. False when that has no finite value (a file level of 0): the
// file is then skipped, so that no infinite factor reaches the master flat.
bool FlatFactor(double targetLevel, double fileLevel, bool withDark, double darkLevel, double &factor);
// The combined value of count valid samples (reordered): method 1..3 as above.
float CombineSamples(int method, int count, float *samples);

} // namespace quenlith
