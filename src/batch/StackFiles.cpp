#include "batch/StackFiles.h"

#include "batch/BatchControl.h"
#include "batch/BatchSeries.h"
#include "batch/ShiftLists.h"
#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/FitsHeader.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/RowOps.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/StopFlags.h"
#include "display/ChannelProgress.h"
#include "formats/FileReadAhead.h"
#include "formats/LoadSave.h"
#include "measure/RegistrationTransforms.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <vector>

namespace quenlith {

int BatchMarkCount = 0;
int FlatDarkSlot = -1;
bool BatchAviOpen = false;
TAviFrameReader ReadBatchAviFrame;
double CcdTempSum = 0;
int CcdTempCount = 0;
std::array<std::string, 4> CombineMethodNames = {"", "Sigma", "Mittelmed", "Median"};
int CombineStripRowsOverride = 0;
TCombineTimes CombineTimes;

int CombineFileLimit(int fileCount) {
  if (fileCount < 3)
    return -1;
  return std::min(fileCount, CombineMaxFiles);
}

int CombineStripRows(std::uint64_t available, int w, int h, int planes, int fileCount) {
  if (w < 1 || h < 1 || planes < 1 || fileCount < 1)
    return 1;
  const auto uw = static_cast<std::uint64_t>(w);
  const auto uh = static_cast<std::uint64_t>(h);
  const auto up = static_cast<std::uint64_t>(planes);
  const auto un = static_cast<std::uint64_t>(fileCount);
  std::uint64_t rows = 0;
  if (available > 0) {
    // Without sign: less memory than the target's planes gives a huge quotient, which the
    // value cap below brings down.
    rows = (available - uw * uh * up * 4) / (uw * un * 7 * up);
  } else {
    rows = uh * 4 / (un * up);
  }
  rows = std::clamp<std::uint64_t>(rows, 1, uh);
  // The cap on the values of one band, lowered in one step to the largest height within it.
  const std::uint64_t perRow = uw * un * up;
  if (rows * perRow > CombineMaxBandValues)
    rows = std::max<std::uint64_t>(CombineMaxBandValues / perRow, 1);
  return static_cast<int>(rows);
}

bool FlatFactor(double targetLevel, double fileLevel, bool withDark, double darkLevel, double &factor) {
  if (withDark && fileLevel - darkLevel > 0)
    factor = (targetLevel - darkLevel) / (fileLevel - darkLevel);
  else
    factor = targetLevel / fileLevel;
  return std::isfinite(factor);
}

float CombineSamples(int method, int count, float *samples) {
  if (count <= 0)
    return NoData;
  switch (method) {
  case 1:
    return SigmaClippedMean(count, samples, nullptr);
  case 2:
    return MeanWithoutExtremes(count, samples);
  default:
    return SelectQuantile(count, samples, 0.5f);
  }
}

namespace {

// The band memory a call left for the next one (KeepCombineStrips).
struct TStripStore {
  bool Keep = false;
  std::size_t Values = 0; // per plane
  int Planes = 0;
  std::array<std::unique_ptr<float[]>, 4> Strips;
};
TStripStore &StripStore() {
  static TStripStore store;
  return store;
}

void ReleaseStoredStrips() {
  TStripStore &store = StripStore();
  for (auto &s : store.Strips)
    s.reset();
  store.Values = 0;
  store.Planes = 0;
}

double PlaneLevel(int slot, int plane, float percent) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  TQuantileLevels levels;
  RegionQuantiles(slot, plane, 0, img.Width - 1, 0, img.Height - 1, percent, percent, levels);
  return levels.LowLevel;
}

// How the target's pixel (x, y) maps into the file.
enum class TShiftKind { None, OneMark, TwoMarks, Multipoint };

struct TFileMapping {
  TShiftKind Kind = TShiftKind::None;
  // Shift: x' = x + Dx, y' = y + Dy. Two marks: x' = I1x + a (x - R1x) - b (y - R1y),
  // y' = I1y + b (x - R1x) + a (y - R1y). Multipoint: x' = X0 + a x - b y, y' = Y0 + b x + a y.
  double Dx = 0, Dy = 0;
  double A = 1, B = 0;
  double R1x = 0, R1y = 0, I1x = 0, I1y = 0;
  double X0 = 0, Y0 = 0;
};

// One file's band: the pixels of rows p..q of every plane it has, levelled and shifted, at
// ((y - p) + r x stripRows) x w + x of its plane's strip buffer.
struct TBandWriter {
  int Slot = 0;
  int W = 0;
  int P = 0;
  int StripRows = 0;
  int File = 0;
  int Planes = 0;
  bool FlatMode = false;
  std::array<double, 4> Correction{};
  int DarkSlot = -1;
  std::array<float *, 4> Strip{};
  TFileMapping Map;

  float *Row(int plane, int y) const {
    return Strip[static_cast<std::size_t>(plane)] +
           (static_cast<std::size_t>(y - P) + static_cast<std::size_t>(File) * static_cast<std::size_t>(StripRows)) *
               static_cast<std::size_t>(W);
  }
  float Level(int plane, float v) const {
    const double c = Correction[static_cast<std::size_t>(plane)];
    return static_cast<float>(FlatMode ? v * c : v + c);
  }

  void CopyRows(int y0, int y1) const {
    const FIT &f = SlotImage[static_cast<std::size_t>(Slot)];
    const FIT *dark = DarkSlot > 0 ? &SlotImage[static_cast<std::size_t>(DarkSlot)] : nullptr;
    // Every value of the strip is written once: the band's strips are fresh memory, and a
    // fill before the copy would write it twice.
    for (int y = y0; y < y1; ++y) {
      for (int p = 1; p <= Planes; ++p) {
        float *out = Row(p, y);
        int n = 0; // columns taken from the file; the rest has no data
        if (y < f.Height) {
          const float *in = f.Planes[static_cast<std::size_t>(p)].data() + static_cast<std::size_t>(y) * f.Width;
          const double c = Correction[static_cast<std::size_t>(p)];
          if (!dark) {
            n = std::min(W, f.Width);
            for (int x = 0; x < n; ++x)
              out[x] = IsValid(in[x]) ? Level(p, in[x]) : NoData;
          } else if (y < dark->Height) {
            const int q = dark->PlaneCount >= p ? p : 1;
            const float *d =
                dark->Planes[static_cast<std::size_t>(q)].data() + static_cast<std::size_t>(y) * dark->Width;
            n = std::min({W, f.Width, dark->Width});
            for (int x = 0; x < n; ++x)
              out[x] = IsValid(in[x]) && IsValid(d[x])
                           ? static_cast<float>(FlatMode ? (in[x] - d[x]) * c : in[x] + c - d[x])
                           : NoData;
          }
        }
        std::fill(out + n, out + W, NoData);
      }
    }
  }

  // Resampled rows: every plane of a position is valid or none is. The positions of a row
  // are worked out first and sampled in one call per plane, which lets the sampler take its
  // row kernels.
  void SampleRows(int y0, int y1, const std::array<TPixelSampler, 4> &samplers) const {
    const FIT &f = SlotImage[static_cast<std::size_t>(Slot)];
    const double fw1 = f.Width - 1.0;
    const double fh1 = f.Height - 1.0;
    const double first = KernelFirstTap;
    const auto uw = static_cast<std::size_t>(W);
    std::vector<float> xs(uw), ys(uw), values(uw);
    std::vector<std::uint8_t> inside(uw);
    for (int y = y0; y < y1; ++y) {
      const std::size_t gridRow = static_cast<std::size_t>(y / 4) * static_cast<std::size_t>(WarpGridWidth);
      const float fy = static_cast<float>(y % 4) * 0.25f;
      for (int x = 0; x < W; ++x) {
        double sx = 0, sy = 0;
        bool valid = false;
        switch (Map.Kind) {
        case TShiftKind::OneMark:
          sx = x + Map.Dx;
          sy = y + Map.Dy;
          valid = sx >= 0 && sx < fw1 && sy >= 0 && sy < fh1;
          break;
        case TShiftKind::TwoMarks: {
          const double ex = x - Map.R1x;
          const double ey = y - Map.R1y;
          sx = Map.I1x + Map.A * ex - Map.B * ey;
          sy = Map.I1y + Map.B * ex + Map.A * ey;
          valid = sx > first && sx < fw1 && sy > first && sy < fh1;
          break;
        }
        case TShiftKind::Multipoint: {
          sx = Map.X0 + Map.A * x - Map.B * y;
          sy = Map.Y0 + Map.B * x + Map.A * y;
          // The warp grid's shift, bilinear between the cells of 4 x 4 pixels.
          const std::size_t c = gridRow + static_cast<std::size_t>(x / 4);
          const std::size_t below = c + static_cast<std::size_t>(WarpGridWidth);
          if (WarpGridWidth > 0 && below + 1 < WarpGrid.size()) {
            const float fx = static_cast<float>(x % 4) * 0.25f;
            const float dx0 = (1 - fy) * WarpGrid[c].Dx + fy * WarpGrid[below].Dx;
            const float dx1 = (1 - fy) * WarpGrid[c + 1].Dx + fy * WarpGrid[below + 1].Dx;
            const float dy0 = (1 - fy) * WarpGrid[c].Dy + fy * WarpGrid[below].Dy;
            const float dy1 = (1 - fy) * WarpGrid[c + 1].Dy + fy * WarpGrid[below + 1].Dy;
            sx += dx0 + fx * (dx1 - dx0);
            sy += dy0 + fx * (dy1 - dy0);
          }
          valid = sx > first && sx < fw1 && sy > first && sy < fh1;
          break;
        }
        case TShiftKind::None:
          break;
        }
        // A position outside is sampled at the origin and its value dropped below.
        const auto ux = static_cast<std::size_t>(x);
        inside[ux] = valid ? 1 : 0;
        xs[ux] = valid ? static_cast<float>(sx) : 0.0f;
        ys[ux] = valid ? static_cast<float>(sy) : 0.0f;
      }
      for (int p = 1; p <= Planes; ++p) {
        samplers[static_cast<std::size_t>(p)].SampleMany(xs.data(), ys.data(), uw, values.data());
        float *out = Row(p, y);
        for (std::size_t x = 0; x < uw; ++x)
          out[x] = inside[x] && IsValid(values[x]) ? Level(p, values[x]) : NoData;
      }
    }
  }
};

void SetStatusLines(const std::string &count, const std::string &file) {
  BatchStatus.CountLine = count;
  BatchStatus.FileLine = file;
  BatchStatus.FileLineFitted = false;
  UpdateBatchStatusWindow();
}

} // namespace

void KeepCombineStrips(bool keep) {
  StripStore().Keep = keep;
  if (!keep)
    ReleaseStoredStrips();
}

int CombineImageFiles(int targetSlot, int fileCount, int method, bool showProgress, bool flatMode,
                      bool pairAllowed) {
  if (targetSlot < 1 || targetSlot > SlotLimit)
    return -1;
  const int n = pairAllowed && fileCount == 2 ? 2 : CombineFileLimit(fileCount);
  if (n < 0)
    return -1;
  const auto callStart = std::chrono::steady_clock::now();
  CombineTimes = {};
  const auto ts = static_cast<std::size_t>(targetSlot);
  const std::string savedName = SlotFileName[ts];
  const auto listName = [](int r) {
    return static_cast<std::size_t>(r) < StackFileList.size() ? StackFileList[static_cast<std::size_t>(r)]
                                                              : std::string();
  };
  const bool aviMode = BatchAviInput && BatchAviOpen && ReadBatchAviFrame;

  // The first file fills the target. An AVI frame is found by the list's own first name,
  // not by the target's name (which is the result file at the end of a run).
  bool loaded = false;
  if (aviMode) {
    const int index = FileSerialNumber(listName(0));
    loaded = index >= 0 && ReadBatchAviFrame(index, targetSlot, SlotImage[ts].IsColor);
  }
  if (!loaded)
    loaded = LoadImageFile(targetSlot, listName(0));
  if (!loaded || SlotImage[ts].Width < 1 || SlotImage[ts].Height < 1 || SlotImage[ts].PlaneCount < 1) {
    SlotFileName[ts] = savedName;
    return -1;
  }
  if (BatchMarkCount > 2 && !ShiftPoints.empty())
    LoadMarksFromShiftList(ShiftPoints[0], targetSlot, targetSlot);

  const int w = SlotImage[ts].Width;
  const int h = SlotImage[ts].Height;
  const int planes = std::min(SlotImage[ts].PlaneCount, 3);
  const float percent = flatMode ? 70.0f : 30.0f;
  std::array<double, 4> targetLevel{};
  for (int p = 1; p <= planes; ++p)
    targetLevel[static_cast<std::size_t>(p)] = PlaneLevel(targetSlot, p, percent);
  const double temperature = GetCcdTemperature(targetSlot);
  if (temperature > -300) {
    CcdTempSum += temperature;
    ++CcdTempCount;
  }

  // The band height and the strip buffers, halved while they cannot be had.
  int stripRows = CombineStripRowsOverride > 0 ? std::min(CombineStripRowsOverride, h)
                                               : CombineStripRows(AvailableMemory(), w, h, planes, n);
  std::array<std::unique_ptr<float[]>, 4> strips;
  bool allocated = false;
  std::size_t stripValues = 0;
  for (int attempt = 0; attempt < CombineAllocationTries && !allocated; ++attempt) {
    const std::size_t values =
        static_cast<std::size_t>(stripRows) * static_cast<std::size_t>(w) * static_cast<std::size_t>(n);
    stripValues = values;
    TStripStore &store = StripStore();
    if (store.Values >= values && store.Planes >= planes) {
      strips = std::move(store.Strips);
      stripValues = store.Values;
      store.Values = 0;
      store.Planes = 0;
      allocated = true;
      break;
    }
    // Too small to serve: given back before the new memory is asked for.
    ReleaseStoredStrips();
    allocated = true;
    for (int p = 1; p <= planes && allocated; ++p) {
      strips[static_cast<std::size_t>(p)].reset(new (std::nothrow) float[values]);
      allocated = strips[static_cast<std::size_t>(p)] != nullptr;
      if (allocated)
        AdviseHugePages(strips[static_cast<std::size_t>(p)].get(), values * sizeof(float));
    }
    if (!allocated) {
      for (auto &s : strips)
        s.reset();
      stripRows = std::max(stripRows / 2, 1);
    }
  }
  if (!allocated) {
    SlotFileName[ts] = savedName;
    return -1;
  }

  const std::string methodName =
      method >= 1 && method <= 3 ? CombineMethodNames[static_cast<std::size_t>(method)] : std::string("combining");
  OperationRunning = true;
  OperationFinished = false;
  struct TEnd {
    int Slot;
    bool Progress;
    ~TEnd() {
      if (Progress)
        ShowChannelProgress(Slot, 0, HiddenProgress, std::string());
      OperationRunning = false;
      OperationFinished = true;
    }
  } end{targetSlot, showProgress};
  SetStatusLines(methodName + " Funktion", std::string());
  SetInterpolationMethod(InterpolationMethod);

  std::array<double, 4> darkLevel{};
  const bool withDark = FlatDarkSlot > 0 && FlatDarkSlot <= SlotLimit && IsUsedSlot(FlatDarkSlot) &&
                        SlotImage[static_cast<std::size_t>(FlatDarkSlot)].PlaneCount > 0;
  if (withDark)
    for (int p = 1; p <= SlotImage[static_cast<std::size_t>(FlatDarkSlot)].PlaneCount && p <= 3; ++p)
      darkLevel[static_cast<std::size_t>(p)] = PlaneLevel(FlatDarkSlot, p, percent);

  // Each file's whole-plane levels, measured when it is first read.
  std::vector<std::array<double, 4>> fileLevels(static_cast<std::size_t>(n));
  std::vector<std::uint8_t> levelsKnown(static_cast<std::size_t>(n), 0);
  // Files named in a message already, and files that could not be used (not read again).
  std::vector<std::uint8_t> reported(static_cast<std::size_t>(n), 0);
  std::vector<std::uint8_t> unusable(static_cast<std::size_t>(n), 0);
  std::array<std::vector<float>, 4> levelOffsets;
  for (auto &o : levelOffsets)
    o.assign(static_cast<std::size_t>(n) + 1, 0.0f);
  const TPointF comet = CometOffset;
  // The next file of the list is read into the system's cache while this one is loaded,
  // levelled and sampled.
  TFileReadAhead readAhead;
  // The planes of the file before, held while its slot is freed and given up just before
  // the next load, whose planes of the same size then take the same memory: a free outside
  // a batch run hands the heap's free memory back to the system, and every file would fault
  // in and clear its planes afresh.
  std::array<Plane, 4> previousPlanes;
  const auto freeFileSlot = [&previousPlanes](int s) {
    // A slot with a window keeps its planes until the window lets it go.
    if (!SlotHasWindow[static_cast<std::size_t>(s)]) {
      previousPlanes = std::move(SlotImage[static_cast<std::size_t>(s)].Planes);
      SlotImage[static_cast<std::size_t>(s)].Planes = {};
    }
    FreeSlot(s);
  };

  for (int bandStart = 0; bandStart < h && !BatchStop; bandStart += stripRows) {
    const int bandEnd = std::min(bandStart + stripRows, h); // exclusive
    const double bandPercent = (bandEnd - bandStart) * 100.0 / h;
    // A file without samples does not move the level: difference 0, or factor 1 for flats.
    for (auto &o : levelOffsets)
      std::fill(o.begin(), o.end(), flatMode ? 1.0f : 0.0f);

    for (int r = 0; r < n && !BatchStop; ++r) {
      const auto ur = static_cast<std::size_t>(r);
      const int progress =
          static_cast<int>(std::nearbyint(static_cast<double>(bandStart) / h * 100 + r * bandPercent / n));
      if (showProgress)
        ShowChannelProgress(targetSlot, 1, progress, methodName + " ");
      SetStatusLines(BatchStatus.CountLine, std::to_string(progress) + " %");

      TBandWriter band;
      band.W = w;
      band.P = bandStart;
      band.StripRows = stripRows;
      band.File = r;
      band.FlatMode = flatMode;
      for (int p = 1; p <= planes; ++p)
        band.Strip[static_cast<std::size_t>(p)] = strips[static_cast<std::size_t>(p)].get();
      const auto fillMissing = [&](int fromPlane) {
        for (int p = fromPlane; p <= planes; ++p)
          for (int y = bandStart; y < bandEnd; ++y)
            std::fill(band.Row(p, y), band.Row(p, y) + w, NoData);
      };

      const std::string name = listName(r);
      if (unusable[ur]) {
        fillMissing(1);
        continue;
      }
      std::error_code ec;
      if (!aviMode && !std::filesystem::exists(name, ec)) {
        if (!reported[ur]) {
          reported[ur] = 1;
          MessageDialog(name + "\n" + " ist nicht vorhanden.");
        }
        fillMissing(1);
        continue;
      }
      const int slot = FindFreeSlot();
      if (slot < 1) {
        if (!reported[ur]) {
          reported[ur] = 1;
          MessageDialog(GetLangText(8969, "Es sind zu viele Bilder geöffnet."));
        }
        fillMissing(1);
        continue;
      }
      if (!aviMode) {
        // After the last file of a band, the first one of the next band.
        const int next = r + 1 < n ? r + 1 : bandEnd < h ? 0 : -1;
        if (next >= 0 && !unusable[static_cast<std::size_t>(next)])
          readAhead.Start(listName(next));
      }
      bool fileLoaded = false;
      previousPlanes = {};
      const auto readStart = std::chrono::steady_clock::now();
      if (aviMode) {
        const int index = FileSerialNumber(name);
        fileLoaded = index >= 0 && ReadBatchAviFrame(index, slot, planes > 1);
      }
      if (!fileLoaded)
        fileLoaded = LoadImageFile(slot, name);
      CombineTimes.Read += std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
      FIT &file = SlotImage[static_cast<std::size_t>(slot)];
      if (!fileLoaded || file.Width < 1 || file.Height < 1 || file.PlaneCount < 1) {
        freeFileSlot(slot);
        unusable[ur] = 1;
        fillMissing(1);
        continue;
      }
      if (file.PlaneCount > planes) {
        file.IsColor = false;
        for (int p = 2; p <= 3; ++p)
          Plane().swap(file.Planes[static_cast<std::size_t>(p)]);
        file.PlaneCount = 1;
      }
      const int filePlanes = std::min(file.PlaneCount, planes);
      if (!levelsKnown[ur]) {
        for (int p = 1; p <= filePlanes; ++p)
          fileLevels[ur][static_cast<std::size_t>(p)] = PlaneLevel(slot, p, percent);
        levelsKnown[ur] = 1;
      }

      // Corrections; a flat whose level gives no factor is left out like an unreadable file.
      bool usable = true;
      for (int p = 1; p <= filePlanes; ++p) {
        const auto up = static_cast<std::size_t>(p);
        const double fileLevel = fileLevels[ur][up];
        if (!flatMode) {
          band.Correction[up] = targetLevel[up] - fileLevel;
        } else {
          const int q = withDark && SlotImage[static_cast<std::size_t>(FlatDarkSlot)].PlaneCount >= p ? p : 1;
          usable = usable && FlatFactor(targetLevel[up], fileLevel, withDark, darkLevel[static_cast<std::size_t>(q)],
                                        band.Correction[up]);
        }
      }
      // The transform of this file.
      TFileMapping &map = band.Map;
      if (r > 0 && BatchMarkCount > 2) {
        if (ur < ShiftPoints.size() && !ShiftPoints[ur].empty()) {
          map.Kind = TShiftKind::Multipoint;
          LoadMarksFromShiftList(ShiftPoints[ur], slot, targetSlot);
          ComputeMarkTransform(targetSlot, slot);
          BuildWarpGrid(targetSlot, slot, bandStart, bandEnd);
          map.A = MarkTransform.A;
          map.B = MarkTransform.B;
          map.X0 = MarkTransform.OffsetX - comet.X;
          map.Y0 = MarkTransform.OffsetY - comet.Y;
        } else {
          usable = false;
        }
      } else if (r > 0 && (BatchMarkCount == 1 || BatchMarkCount == 2)) {
        if (ur < ShiftRecords.size()) {
          const TShiftRecord &s = ShiftRecords[ur];
          if (BatchMarkCount == 1) {
            map.Kind = TShiftKind::OneMark;
            map.Dx = static_cast<double>(s.ImageX1) - s.RefX1;
            map.Dy = static_cast<double>(s.ImageY1) - s.RefY1;
          } else {
            // Coincident marks: distances of at least 1 keep the scale finite.
            const double d1 = std::max(std::hypot(double(s.RefX2) - s.RefX1, double(s.RefY2) - s.RefY1), 1.0);
            const double d2 = std::max(std::hypot(double(s.ImageX2) - s.ImageX1, double(s.ImageY2) - s.ImageY1), 1.0);
            const double theta = SafeArcTan2(double(s.ImageY2) - s.ImageY1, double(s.ImageX2) - s.ImageX1) -
                                 SafeArcTan2(double(s.RefY2) - s.RefY1, double(s.RefX2) - s.RefX1);
            map.Kind = TShiftKind::TwoMarks;
            map.A = d2 / d1 * std::cos(theta);
            map.B = d2 / d1 * std::sin(theta);
            map.R1x = s.RefX1;
            map.R1y = s.RefY1;
            map.I1x = s.ImageX1;
            map.I1y = s.ImageY1;
          }
        } else {
          usable = false;
        }
      }
      if (!usable) {
        freeFileSlot(slot);
        unusable[ur] = 1;
        fillMissing(1);
        continue;
      }
      for (int p = 1; p <= filePlanes; ++p) {
        const auto up = static_cast<std::size_t>(p);
        // Flats differ by a factor: the file's level relative to the target's as it was
        // matched (the inverse of its correction); other files by an added level.
        levelOffsets[up][ur] = static_cast<float>(flatMode ? 1.0 / band.Correction[up]
                                                           : fileLevels[ur][up] - targetLevel[up]);
      }

      band.Slot = slot;
      band.Planes = filePlanes;
      band.DarkSlot = withDark && map.Kind == TShiftKind::None ? FlatDarkSlot : -1;
      if (map.Kind == TShiftKind::None) {
        ParallelRows(bandStart, bandEnd, [&band](int y0, int y1) { band.CopyRows(y0, y1); });
      } else {
        std::array<TPixelSampler, 4> samplers;
        for (int p = 1; p <= filePlanes; ++p)
          samplers[static_cast<std::size_t>(p)].Bind(slot, p);
        ParallelRows(bandStart, bandEnd, [&](int y0, int y1) { band.SampleRows(y0, y1, samplers); });
      }
      fillMissing(filePlanes + 1);
      ProcessPendingEvents();
      freeFileSlot(slot);
    }
    // Not held while the band is combined (the heap keeps the memory for the next band).
    previousPlanes = {};
    if (BatchStop)
      break;

    // The band: per pixel the valid samples of all files, combined, then moved to the
    // median level of the files: plus the median level difference, or for flats times the
    // median level factor (an added level would leave a flat that no longer divides out).
    for (int p = 1; p <= planes; ++p) {
      std::vector<float> offsets(levelOffsets[static_cast<std::size_t>(p)].begin(),
                                 levelOffsets[static_cast<std::size_t>(p)].begin() + n);
      const float offset = Quantile(n, offsets.data(), 0.5f);
      const float *strip = strips[static_cast<std::size_t>(p)].get();
      float *target = SlotImage[ts].Planes[static_cast<std::size_t>(p)].data();
      // Columns in chunks whose samples of all files fit a small buffer per worker.
      const int chunk = std::clamp((1 << 18) / n, 1, w);
      ParallelRows(bandStart, bandEnd, [&](int y0, int y1) {
        std::vector<float> samples(static_cast<std::size_t>(chunk) * static_cast<std::size_t>(n));
        std::vector<int> counts(static_cast<std::size_t>(chunk));
        for (int y = y0; y < y1; ++y) {
          float *out = target + static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
          for (int x0 = 0; x0 < w; x0 += chunk) {
            const int cw = std::min(chunk, w - x0);
            std::fill(counts.begin(), counts.begin() + cw, 0);
            for (int r = 0; r < n; ++r) {
              const float *in = strip +
                                (static_cast<std::size_t>(y - bandStart) +
                                 static_cast<std::size_t>(r) * static_cast<std::size_t>(stripRows)) *
                                    static_cast<std::size_t>(w) +
                                static_cast<std::size_t>(x0);
              for (int k = 0; k < cw; ++k)
                if (IsValid(in[k]))
                  samples[static_cast<std::size_t>(k) * static_cast<std::size_t>(n) +
                          static_cast<std::size_t>(counts[static_cast<std::size_t>(k)]++)] = in[k];
            }
            for (int k = 0; k < cw; ++k) {
              const int c = counts[static_cast<std::size_t>(k)];
              if (c < 1) {
                out[x0 + k] = NoData;
                continue;
              }
              const float combined = CombineSamples(
                  n < 3 ? 1 : method, c, samples.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(n));
              out[x0 + k] = !IsValid(combined) ? NoData : flatMode ? combined * offset : combined + offset;
            }
          }
        }
      });
    }
    if (BatchRunning)
      RedrawImage(targetSlot);
    ProcessPendingEvents();
  }

  if (StripStore().Keep) {
    StripStore().Strips = std::move(strips);
    StripStore().Values = stripValues;
    StripStore().Planes = planes;
  }
  for (auto &s : strips)
    s.reset();
  UpdateMinMax(targetSlot);
  SlotFileName[ts] = savedName;
  // Two files have no outlier to reject: they give their mean (whatever the method), and the
  // card says so.
  AddHistory(targetSlot, std::to_string(n) + (n < 3 ? std::string(" Bilder gemittelt") : " Bilder " + methodName), 1);
  SetStatusLines(std::string(), std::string());
  CombineTimes.Total = std::chrono::duration<double>(std::chrono::steady_clock::now() - callStart).count();
  return BatchStop ? -1 : n;
}

} // namespace quenlith
