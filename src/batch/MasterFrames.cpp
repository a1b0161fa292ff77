/*
 * Averages calibration frames into a master dark and a master flat, and merges a focus series into
 * one sharp image. CreateMasterFrames runs its phases in the order dark, flat dark, flat, because
 * the flat phase reads FlatDarkSlot, which the flat-dark phase sets. Method 0 goes through
 * TCountedMean, which holds the running sums in the result slot and per-pixel counts beside it;
 * higher methods go to CombineImageFiles through StackFileList. BatchStop is the shared stop
 * signal: the user or a failing phase sets it, later phases are then skipped, and EndStatus picks
 * its closing text from it. Images live in global slots, so each helper that borrows one has to
 * free it again on its way out.
 */
#include "batch/MasterFrames.h"

#include "batch/BatchControl.h"
#include "batch/BatchSeries.h"
#include "batch/StackFiles.h"
#include "core/BatchGlobals.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/RecentFiles.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "formats/FileReadAhead.h"
#include "formats/Fits.h"
#include "formats/LoadSave.h"
#include "measure/DarkFlat.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace quenlith {

std::array<std::string, 3> MasterFileName = {"Masterdark.fit", "Masterflat.fit", ""};
std::string MultifocusFileName = "Multifokus.fit";
std::vector<std::string> MasterFilesWritten;

namespace {

// The function-local static is built on first use, so hooks can be set during start-up whatever
// the order in which globals are initialised.
TMasterHooks &HookStore() {
  static TMasterHooks hooks;
  return hooks;
}

std::size_t U(int v) {
  return static_cast<std::size_t>(v);
}

// Gives a reference into the global slot table without a check; callers test the slot number
// first, since a -1 would turn into a huge index in U.
FIT &Img(int slot) {
  return SlotImage[U(slot)];
}

// The status window at the start of a run: "&Abbruch", the check button hidden, phase text.
void StartStatus(const std::string &phase) {
  BatchStatus.RunActive = true;
  BatchStatus.CheckButtonVisible = false;
  BatchStatus.PauseEnabled = false;
  BatchStatus.StatusLine = phase;
  BatchStatus.CountLine.clear();
  BatchStatus.FileLine.clear();
  BatchStatus.FileLineFitted = false;
  BatchStatus.Visible = true;
  UpdateBatchStatusWindow();
  ProcessPendingEvents();
}

void SetPhase(const std::string &phase) {
  BatchStatus.StatusLine = phase;
  UpdateBatchStatusWindow();
  ProcessPendingEvents();
}

// Unlike SetPhase this does not process pending events. Callers that need the stop button to react
// at this point call ProcessPendingEvents themselves.
void SetFileLine(const std::string &text) {
  BatchStatus.FileLine = text;
  BatchStatus.FileLineFitted = false;
  UpdateBatchStatusWindow();
}

// "Bearbeitung fertig" or "Bearbeitung abgebrochen", "&Ok", and the file list read again.
void EndStatus(const std::string &done, const std::string &stopped) {
  BatchStatus.StatusLine = BatchStop ? stopped : done;
  BatchStatus.FileLine.clear();
  BatchStatus.RunActive = false;
  UpdateBatchStatusWindow();
  if (HookStore().refreshFileList)
    HookStore().refreshFileList();
}

// Loads a file into a free slot other than reserved (a result slot not filled yet); -1 when
// it cannot (no free slot, missing or unreadable).
int LoadIntoFreeSlot(const std::string &file, int reserved = -1) {
  int slot = -1;
  for (int s = 1; s <= SlotLimit && slot < 0; ++s)
    if (!SlotUsed[U(s)] && s != reserved)
      slot = s;
  if (slot < 1)
    return -1;
  if (!LoadImageFile(slot, file) || Img(slot).Width < 1 || Img(slot).Height < 1 || Img(slot).PlaneCount < 1) {
    FreeSlot(slot);
    return -1;
  }
  return slot;
}

int PlanesOf(int slot) {
  return std::clamp(Img(slot).PlaneCount, 1, 3);
}

// Adds the valid samples of frame into result and counts them, over the common area.
void AddCountedFrame(int resultSlot, int frameSlot, std::array<std::vector<std::int32_t>, 4> &counts) {
  const FIT &f = Img(frameSlot);
  FIT &r = Img(resultSlot);
  const int w = std::min(r.Width, f.Width);
  const int h = std::min(r.Height, f.Height);
  const int planes = std::min(PlanesOf(resultSlot), PlanesOf(frameSlot));
  for (int p = 1; p <= planes; ++p) {
    float *sum = r.Planes[U(p)].data();
    const float *src = f.Planes[U(p)].data();
    std::int32_t *count = counts[U(p)].data();
    const std::size_t rw = U(r.Width), fw = U(f.Width);
    ParallelRows(0, h, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        float *s = sum + U(y) * rw;
        std::int32_t *c = count + U(y) * rw;
        const float *v = src + U(y) * fw;
        for (int x = 0; x < w; ++x) {
          if (!IsValid(v[x]))
            continue;
          // With no sample counted yet, s[x] still holds the value copied by Start, which may be
          // no-data. The first valid sample therefore replaces it; adding would count the first
          // frame twice or mix the no-data value into the sum.
          if (c[x] < 1)
            s[x] = v[x];
          else
            s[x] += v[x];
          ++c[x];
        }
      }
    });
  }
}

// The end of a counted mean: pixels with more than one sample divided by their count; with a
// flat dark, inside its area every pixel with a sample becomes mean - flat dark.
void FinishCountedMean(int resultSlot, const std::array<std::vector<std::int32_t>, 4> &counts, int flatDarkSlot) {
  FIT &r = Img(resultSlot);
  const bool withDark = flatDarkSlot > 0 && IsUsedSlot(flatDarkSlot) && PlanesOf(flatDarkSlot) >= 1 &&
                        !Img(flatDarkSlot).Planes[1].empty();
  const int dw = withDark ? std::min(Img(flatDarkSlot).Width, r.Width) : 0;
  const int dh = withDark ? Img(flatDarkSlot).Height : 0;
  for (int p = 1; p <= PlanesOf(resultSlot); ++p) {
    float *sum = r.Planes[U(p)].data();
    const std::int32_t *count = counts[U(p)].data();
    const std::size_t rw = U(r.Width);
    // A grey flat dark serves every plane of a colour flat.
    const float *dark = nullptr;
    std::size_t darkStride = 0;
    if (withDark) {
      const FIT &d = Img(flatDarkSlot);
      dark = d.Planes[U(std::min(p, PlanesOf(flatDarkSlot)))].data();
      darkStride = U(d.Width);
    }
    ParallelRows(0, r.Height, [&](int y0, int y1) {
      for (int y = y0; y < y1; ++y) {
        float *s = sum + U(y) * rw;
        const std::int32_t *c = count + U(y) * rw;
        // Splits the row into a part covered by the flat dark and the rest. Rows below the flat
        // dark get 0, so d stays null and the first loop does not run.
        const int inside = y < dh ? dw : 0;
        const float *d = inside > 0 ? dark + U(y) * darkStride : nullptr;
        for (int x = 0; x < inside; ++x) {
          if (c[x] < 1)
            continue;
          // A flat dark without data here leaves no calibrated value.
          s[x] = IsValid(d[x]) ? s[x] / static_cast<float>(c[x]) - d[x] : NoData;
        }
        // Outside the flat dark only the division is left; a count of 1 needs none, as the sum is
        // already the mean.
        for (int x = inside; x < r.Width; ++x)
          if (c[x] > 1)
            s[x] /= static_cast<float>(c[x]);
      }
    });
  }
}

// Takes the slot by reference and sets it to -1, so a second call does nothing.
void FreeMasterSlot(int &slot) {
  if (slot > 0)
    FreeSlot(slot);
  slot = -1;
}

std::string BilderGemittelt(int n) {
  return std::to_string(n) + GetLangText(6156, " Bilder gemittelt");
}

// Without a single usable temperature no card is written, which also avoids a division by zero.
// The sums must belong to this master, so both master phases reset them before they combine.
void WriteTemperatureCard(int slot) {
  if (CcdTempCount > 0)
    SetHeaderValue(slot, "CCD-TEMP", "", CcdTempSum / CcdTempCount, true, false, false);
}

// One master (dark or flat): CombineImageFiles for methods 1..3, else the counted mean with
// its history text. False (message shown, BatchStop set) when no master was made.
bool BuildMaster(int masterSlot, const std::vector<std::string> &files, int method, bool flatMode,
                 const std::string &failText) {
  bool made = false;
  if (masterSlot > 0) {
    if (method > MasterMethodMean) {
      StackFileList.assign(files.begin(), files.end());
      // The list ends with an extra empty entry, which the file count passed on the next line does
      // not include.
      StackFileList.emplace_back();
      made = CombineImageFiles(masterSlot, static_cast<int>(files.size()), method, false, flatMode) >= 1;
    } else {
      const int n = CountedMeanOfFiles(files, masterSlot, true, flatMode ? FlatDarkSlot : -1);
      if (n > 0 && !BatchStop)
        AddHistory(masterSlot, BilderGemittelt(n), 1);
      made = n > 0;
    }
  } else {
    MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet."));
  }
  // A user stop is not reported as a failure. A real failure sets BatchStop, so CreateMasterFrames
  // skips the phases that would follow.
  if (!made && !BatchStop) {
    BatchStop = true;
    MessageDialog(failText);
  }
  return made && !BatchStop;
}

void MakeMasterDark(const std::vector<std::string> &darks, int method) {
  MasterFileName[0] = WithFitExtension(MasterFileName[0]);
  SetFileLine(GetLangText(5644, "Rauschanteil bestimmen..."));
  ProcessPendingEvents();
  // The noise is measured before the master slot is looked up, because the measurement borrows two
  // slots and gives them back.
  const double noise = DarkNoiseOfFirstPair(darks);
  SetFileLine("");
  CcdTempSum = 0;
  CcdTempCount = 0;
  int master = FindFreeSlot();
  if (BuildMaster(master, darks, method, false,
                  GetLangText(5900, "Die Masterdark-Datei konnte nicht erstellt werden"))) {
    WriteTemperatureCard(master);
    // Subtracting two darks raises the noise by sqrt(2), and averaging n darks lowers it by
    // sqrt(n), so the master's noise is the measured value over sqrt(2n). Example: 0.004 from the
    // pair with 8 darks gives 0.004 / 4 = 0.001. A result of 0 means that no measurement was
    // possible, and the field is left alone.
    if (noise > 0)
      Img(master).MasterDarkRms = noise / std::sqrt(2.0 * static_cast<double>(darks.size()));
    if (SaveMasterFile(master, MasterFileName[0], GetLangText(6412, "Die Masterdark-Datei existiert schon"), true))
      MasterFilesWritten.push_back(SlotFileName[U(master)]);
  }
  FreeMasterSlot(master);
}

// The answer also travels through BatchStop: No ends the run, while Yes leaves FlatDarkSlot at -1,
// so the flat is made without a dark. Callers in MakeFlatDark rely on that and ignore the return
// value.
bool KeepGoingWithoutFlatDark(const std::string &question) {
  if (MessageDialog(question, DialogKind::Confirmation, DialogButtons::YesNo) == DialogAnswer::Yes)
    return true;
  BatchStop = true;
  return false;
}

// On success the slot stays occupied and passes to FlatDarkSlot; CreateMasterFrames frees it after
// the flat phase. A single file is used as loaded, with no averaging.
void MakeFlatDark(const std::vector<std::string> &flatDarks, int method) {
  if (flatDarks.size() == 1) {
    FlatDarkSlot = LoadIntoFreeSlot(flatDarks[0]);
    if (FlatDarkSlot < 1)
      KeepGoingWithoutFlatDark(
          GetLangText(6668, "Die Flatdark-Datei konnte nicht geladen werden. Wollen Sie ohne diese weitermachen?"));
    return;
  }
  SetPhase(GetLangText(6924, "Flatdark erstellen"));
  int slot = FindFreeSlot();
  bool made = false;
  if (slot > 0) {
    if (method > MasterMethodMean) {
      StackFileList.assign(flatDarks.begin(), flatDarks.end());
      StackFileList.emplace_back();
      made = CombineImageFiles(slot, static_cast<int>(flatDarks.size()), method, false, false) >= 1;
    } else {
      // Temperatures are left out, since only the dark and flat masters carry a temperature card.
      made = CountedMeanOfFiles(flatDarks, slot, false, -1) > 0;
    }
  }
  if (made && !BatchStop) {
    FlatDarkSlot = slot;
    return;
  }
  FreeMasterSlot(slot);
  if (!BatchStop)
    KeepGoingWithoutFlatDark(
        GetLangText(7180, "Die Flatdark-Datei konnte nicht erstellt werden. Wollen Sie ohne diese weitermachen?"));
}

void MakeMasterFlat(const std::vector<std::string> &flats, int method) {
  SetPhase(GetLangText(7436, "Masterflat erstellen"));
  MasterFileName[1] = WithFitExtension(MasterFileName[1]);
  CcdTempSum = 0;
  CcdTempCount = 0;
  int master = FindFreeSlot();
  if (BuildMaster(master, flats, method, true,
                  GetLangText(7692, "Die Masterflat-Datei konnte nicht erstellt werden"))) {
    WriteTemperatureCard(master);
    if (SaveMasterFile(master, MasterFileName[1], GetLangText(7948, "Die Masterflat-Datei existiert schon"), true))
      MasterFilesWritten.push_back(SlotFileName[U(master)]);
  }
  FreeMasterSlot(master);
}

// ---- Focus stacking ----

// Slot dst := an image of src's size with planes planes, every value fill.
bool MakeFilledSlot(int dst, int src, int planes, float fill) {
  if (dst < 1)
    return false;
  FIT &d = Img(dst);
  d = FIT{};
  d.Width = Img(src).Width;
  d.Height = Img(src).Height;
  d.PlaneCount = planes;
  d.IsColor = planes == 3;
  d.ColorModel = Img(src).ColorModel;
  for (int p = 1; p <= planes; ++p)
    d.Planes[U(p)].assign(U(d.Width) * U(d.Height), fill);
  SlotUsed[U(dst)] = true;
  return true;
}

// The weights of one image: every pixel whose 3 x 3 neighbourhood spreads by more than four
// times the noise adds its spread, through the kernel, to a square of radius up to 10 around
// it. plane is the image's plane to read; weights is the plane of A.
void SpreadFocusWeights(const FIT &image, int plane, int sumHeight, float noise, float base, Plane &weights) {
  const TFocusKernel &k = FocusKernel();
  const int w = image.Width, h = image.Height;
  const float *v = image.Planes[U(plane)].data();
  // The outermost rows and columns are not examined, since their 3 x 3 neighbourhood would leave
  // the image. They can still receive weight from pixels further in.
  for (int y = 1; y <= sumHeight - 2 && y < h - 1; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const float c = v[U(y) * U(w) + U(x)];
      if (!IsValid(c))
        continue;
      float d = 0;
      for (int ny = y - 1; ny <= y + 1; ++ny)
        for (int nx = x - 1; nx <= x + 1; ++nx) {
          const float n = v[U(ny) * U(w) + U(nx)];
          if (IsValid(n))
            d = std::max(d, std::fabs(n - c));
        }
      // Only the contrast above four times the noise counts, so smooth areas add nothing and keep
      // the base weight.
      d -= 4 * noise;
      if (d <= 0)
        continue;
      // The radius grows by 2 for every factor of ten in contrast. Example: noise 0.001 and two
      // files give a base of 4e-7; d = 0.0004 is 1000 times that, so the radius is 6. The clamp at
      // 10 also keeps the kernel index inside its 21 x 21 table.
      const double lr = std::nearbyint(2.0 * std::log10(static_cast<double>(d) / base));
      const int r = static_cast<int>(std::clamp(lr, 1.0, 10.0));
      for (int dy = -r; dy <= r; ++dy) {
        const int yy = y + dy;
        if (yy < 0 || yy >= h)
          continue;
        for (int dx = -r; dx <= r; ++dx) {
          const int xx = x + dx;
          if (xx < 0 || xx >= w)
            continue;
          weights[U(yy) * U(w) + U(xx)] += k[U(dy + FocusKernelRadius)][U(dx + FocusKernelRadius)] * d;
        }
      }
    }
  }
}

} // namespace

TMasterHooks &MasterHooks() {
  return HookStore();
}

void ResetMasterHooks() {
  HookStore() = TMasterHooks{};
}

std::string NotEnoughFilesText() {
  return GetLangText(4108, "Es sind nicht genug Dateien zur Bearbeitung ausgewählt worden.");
}

// Built once on the first call and shared afterwards. The centre is 1 and the weight falls with
// squared distance: an offset of (3, 4) gives 1 / 26.
const TFocusKernel &FocusKernel() {
  static const TFocusKernel kernel = [] {
    TFocusKernel k{};
    for (int dy = -FocusKernelRadius; dy <= FocusKernelRadius; ++dy)
      for (int dx = -FocusKernelRadius; dx <= FocusKernelRadius; ++dx)
        k[U(dy + FocusKernelRadius)][U(dx + FocusKernelRadius)] = 1.0f / static_cast<float>(dy * dy + dx * dx + 1);
    return k;
  }();
  return kernel;
}

// Only the part from the last dot on is replaced, so "M31.dark" becomes "M31.fit" and not
// "M31.dark.fit".
std::string WithFitExtension(std::string_view name) {
  std::filesystem::path p{std::string(name)};
  p.replace_extension(".fit");
  return p.string();
}

std::string ExtensionsToMask(std::string_view extensions) {
  std::string mask = "*";
  for (std::size_t i = 0; i < extensions.size(); ++i) {
    // Each extension after the first gets its own "*" (the first one's stands in front).
    if (extensions[i] == '.' && i >= 1)
      mask += ";*";
    mask += extensions[i];
  }
  return mask;
}

// Trailing slashes are removed first, so "/data/darks//" with "/old/Masterdark.fit" gives
// "/data/darks/Masterdark.fit". The root folder is handled apart, as it would otherwise yield two
// slashes.
std::string NameInFolder(std::string_view folder, std::string_view name) {
  const std::string fileName = std::filesystem::path{std::string(name)}.filename().string();
  std::string f(folder);
  while (f.size() > 1 && f.back() == '/')
    f.pop_back();
  if (f == "/")
    return "/" + fileName;
  return f + "/" + fileName;
}

// Lengths are counted in bytes. When the cut would land inside a multi-byte character, the start
// moves forward, so the tail may be shorter than 30 bytes: a 40-byte name with a continuation byte
// at index 10 is cut at 11 and keeps 29.
std::string ShortStatusName(std::string_view name) {
  if (name.size() <= 30)
    return std::string(name);
  // Cut at a character boundary of the UTF-8 text.
  std::size_t start = name.size() - 30;
  while (start < name.size() && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80)
    ++start;
  return "..." + std::string(name.substr(start));
}

// Must run before Add and Finish, which use Result and Counts. The copied first frame supplies
// size and header but is not counted yet, so the caller has to pass that same frame to Add as
// well.
void TCountedMean::Start(int firstFrameSlot, int resultSlot) {
  Result = resultSlot;
  CopySlot(firstFrameSlot, resultSlot);
  for (auto &c : Counts)
    c.clear();
  for (int p = 1; p <= PlanesOf(resultSlot); ++p)
    Counts[U(p)].assign(Img(resultSlot).Planes[U(p)].size(), 0);
}

void TCountedMean::Add(int frameSlot) {
  AddCountedFrame(Result, frameSlot, Counts);
}

void TCountedMean::Finish(int flatDarkSlot) {
  FinishCountedMean(Result, Counts, flatDarkSlot);
  UpdateMinMax(Result);
  // Swapping with an empty vector gives the memory back, which clear alone would not do. Another
  // mean needs a new Start.
  for (auto &c : Counts)
    std::vector<std::int32_t>().swap(c);
}

int CountedMeanOfFiles(const std::vector<std::string> &files, int resultSlot, bool withTemperatures, int flatDarkSlot) {
  if (resultSlot < 1 || !IsSlotNumber(resultSlot))
    return 0;
  TCountedMean mean;
  int loaded = 0;
  // The next frame is read into the system's cache while this one is loaded and added.
  TFileReadAhead readAhead;
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string &file = files[k];
    if (BatchStop)
      break;
    // After the last file an empty name is passed, as there is no next frame to read.
    readAhead.Start(k + 1 < files.size() ? files[k + 1] : std::string());
    const int frame = LoadIntoFreeSlot(file, resultSlot);
    if (frame < 1)
      continue;
    if (loaded == 0)
      mean.Start(frame, resultSlot);
    ++loaded;
    if (withTemperatures) {
      const double t = GetCcdTemperature(frame);
      if (t > -300) {
        CcdTempSum += t;
        ++CcdTempCount;
      }
    }
    SetBatchStatus(file);
    ProcessPendingEvents();
    mean.Add(frame);
    FreeSlot(frame);
  }
  // Also runs after a stop, so the slot then holds the mean of the frames added so far. Callers
  // must check BatchStop as well as the returned count.
  if (loaded > 0)
    mean.Finish(flatDarkSlot);
  return loaded;
}

double DarkNoiseOfFirstPair(const std::vector<std::string> &files) {
  if (files.size() < 2)
    return 0;
  double noise = 0;
  const int first = LoadIntoFreeSlot(files[0]);
  const int second = first > 0 ? LoadIntoFreeSlot(files[1]) : -1;
  if (first > 0 && second > 0) {
    int plane = Img(first).IsColor && PlanesOf(first) >= 2 ? 2 : 1;
    if (!(Img(second).IsColor && PlanesOf(second) >= 2))
      plane = 1;
    // What both darks have in common cancels out, which leaves their random noise in first. The
    // plane was chosen beforehand from both images, so a colour and grey pair is measured on plane
    // 1.
    SubtractImage(first, second, false, false);
    noise = EstimatePlaneNoise(first, plane);
  }
  if (second > 0)
    FreeSlot(second);
  if (first > 0)
    FreeSlot(first);
  return noise;
}

// name changes only when the box was answered with a non-empty name, and it keeps that answer even
// if the write then fails. An empty answer counts as a cancel.
bool SaveMasterFile(int slot, std::string &name, const std::string &title, bool offer32Bit) {
  std::string target = WithFitExtension(name);
  std::error_code ec;
  // The error-code form does not throw; a path that cannot be examined counts as not existing, and
  // the write itself then decides.
  if (std::filesystem::exists(target, ec)) {
    std::string answer = target;
    if (!InputBoxAnswer(title, GetLangText(5132, "Bei gleichem Namen wird die Datei überschrieben."), answer))
      return false;
    if (answer.empty())
      return false;
    target = answer;
    name = answer;
  }
  if (!SaveFits(slot, FitsSaveFormat, target, false, offer32Bit))
    return false;
  AddRecentFile(SlotFileName[U(slot)]);
  return true;
}

bool CreateMasterFrames(const TMasterLists &lists) {
  if (lists.Darks.size() < 2 && lists.Flats.size() < 2) {
    MessageDialog(NotEnoughFilesText());
    return false;
  }
  BatchStop = false;
  BatchMarkCount = 0;
  // Cleared at the start so that the flat phase cannot pick up a slot number left from an earlier
  // run.
  FlatDarkSlot = -1;
  MasterFilesWritten.clear();
  StartStatus(GetLangText(5388, "Masterdark erstellen"));
  // The dark, flat-dark and flat combines share their band memory.
  KeepCombineStrips(true);

  if (lists.Darks.size() > 1)
    MakeMasterDark(lists.Darks, lists.Methods[MasterTabDarks]);
  if (!BatchStop && !lists.FlatDarks.empty())
    MakeFlatDark(lists.FlatDarks, lists.Methods[MasterTabFlatDarks]);
  if (lists.Flats.size() > 1 && !BatchStop)
    MakeMasterFlat(lists.Flats, lists.Methods[MasterTabFlats]);

  // The clean-up below runs after a stop as well, since the phases above are skipped by conditions
  // and not by an early return.
  KeepCombineStrips(false);
  if (FlatDarkSlot > 0)
    FreeSlot(FlatDarkSlot);
  FlatDarkSlot = -1;
  EndStatus(GetLangText(4364, "Bearbeitung fertig"), GetLangText(4620, "Bearbeitung abgebrochen"));
  return true;
}

// Each output pixel is sum(weight * value) / sum(weight). Example: values 0.8 and 0.4 with weights
// 0.3 and 0.1 give 0.28 / 0.4 = 0.7, close to the image with more local contrast. The first image
// that loads fixes size and plane count; later ones add only over the shared area. A stop keeps
// the images already added.
int CreateFocusStack(const std::vector<std::string> &files) {
  if (files.size() < 2) {
    MessageDialog(NotEnoughFilesText());
    return -1;
  }
  BatchStop = false;
  StartStatus("Multifokusdatei erstellen");
  MultifocusFileName = WithFitExtension(MultifocusFileName);
  const float n = static_cast<float>(files.size());
  int weightSlot = -1, sumSlot = -1;
  float noise = 0.001f;
  bool any = false;
  for (const std::string &file : files) {
    if (BatchStop)
      break;
    const int image = LoadIntoFreeSlot(file);
    if (image < 1)
      continue;
    if (!any) {
      weightSlot = FindFreeSlot();
      const bool madeW = MakeFilledSlot(weightSlot, image, PlanesOf(image), 0.0f);
      // The second search comes after the weight image is made, because that marks its slot as
      // used; otherwise both searches could return the same slot.
      sumSlot = madeW ? FindFreeSlot() : -1;
      if (!madeW || !MakeFilledSlot(sumSlot, image, PlanesOf(image), 0.0f)) {
        MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet."));
        FreeSlot(image);
        if (weightSlot > 0)
          FreeSlot(weightSlot);
        weightSlot = -1;
        sumSlot = -1;
        BatchStop = true;
        break;
      }
      CopyHeader(image, sumSlot);
      // The noise of the first image serves for the whole series, and the lower bound keeps the
      // base weight above zero.
      noise = std::max(PlaneNoise(image, PlanesOf(image) >= 2 ? 2 : 1), 0.001f);
      any = true;
    }
    SetFileLine(ShortStatusName(file));
    ProcessPendingEvents();
    const FIT &l = Img(image);
    FIT &s = Img(sumSlot);
    FIT &wt = Img(weightSlot);
    // Every valid pixel starts with this tiny weight. Where no image shows contrast, the result is
    // therefore the plain mean of the images instead of 0 / 0.
    const float base = 0.0002f / n * noise * 4;
    // A grey image after a colour one gives its one plane to every plane of the stack.
    const int imagePlanes = PlanesOf(image);
    for (int p = 1; p <= s.PlaneCount; ++p) {
      const int lp = std::min(p, imagePlanes);
      Plane a(U(l.Width) * U(l.Height), base);
      SpreadFocusWeights(l, lp, s.Height, noise, base, a);
      const int cw = std::min(s.Width, l.Width), ch = std::min(s.Height, l.Height);
      float *sp = s.Planes[U(p)].data();
      float *wp = wt.Planes[U(p)].data();
      const float *lv = l.Planes[U(lp)].data();
      ParallelRows(0, ch, [&](int y0, int y1) {
        for (int y = y0; y < y1; ++y)
          for (int x = 0; x < cw; ++x) {
            const float v = lv[U(y) * U(l.Width) + U(x)];
            if (!IsValid(v))
              continue;
            const float av = a[U(y) * U(l.Width) + U(x)];
            sp[U(y) * U(s.Width) + U(x)] += av * v;
            wp[U(y) * U(s.Width) + U(x)] += av;
          }
      });
    }
    FreeSlot(image);
  }
  int result = -1;
  if (any) {
    FIT &s = Img(sumSlot);
    const FIT &wt = Img(weightSlot);
    for (int p = 1; p <= s.PlaneCount; ++p) {
      Plane &sp = s.Planes[U(p)];
      const Plane &wp = wt.Planes[U(p)];
      // A weight of 0 means that no image had a valid value here, so the pixel becomes no-data.
      for (std::size_t i = 0; i < sp.size(); ++i)
        sp[i] = wp[i] > 0 ? sp[i] / wp[i] : NoData;
    }
    UpdateMinMax(sumSlot);
    // The mark stays set unless the file is written. The name is assigned before saving so that an
    // unsaved stack has one too.
    s.Derived = true;
    SlotFileName[U(sumSlot)] = MultifocusFileName;
    // A cancelled rename box writes nothing; the stack stays in its window unsaved.
    if (SaveMasterFile(sumSlot, MultifocusFileName, "Die Multifokus-Datei existiert schon", false))
      s.Derived = false;
    ComputeHistogram(sumSlot, true, true);
    AutoLevels(sumSlot, false);
    ShowImageWindow(sumSlot);
    result = sumSlot;
  }
  if (weightSlot > 0)
    FreeSlot(weightSlot);
  EndStatus("Bearbeitung fertig", "Bearbeitung abgebrochen");
  return result;
}

} // namespace quenlith
