// The batch engine: the overhead of one tick on an empty step, and a conversion run of
// 16-bit FITS frames to 16-bit TIFF with the ticks back to back beside a plain loop of
// cfitsio reads and libtiff writes over the same files, on one core and on all cores.
// Before anything is timed both runs' TIFF files must hold the same pixels. In every
// repetition both sides write new files: the results of the last one are removed first,
// untimed (the label "both write new files" says so in the output).
//
// The real run waits 100 ms between ticks; a conversion takes one tick per file, so the
// timer adds 100 ms per file on top of the times printed (counter timer_ms_per_file).
// Frame size and count: QUENLITH_BENCH_FRAMES (default 8) frames of 4656 x 3520 pixels.
//
// A calibration run (dark with hot-pixel repair, flat, 32-bit float FITS results) over
// QUENLITH_BENCH_CAL_FRAMES (default 8) such frames beside Siril 1.0.6 calibrating the same
// frames (siril-cli "preprocess" with -cc=dark 3 3); Siril's time is the whole process, its
// start included. Before timing, both results must be flat (the vignetting divided out).
#include "BenchSupport.h"
#include "batch/BatchControl.h"
#include "batch/BatchDialogRules.h"
#include "batch/BatchEngine.h"
#include "batch/BatchSeries.h"
#include "batch/BatchSteps.h"
#include "core/BatchGlobals.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/Fits.h"

#include "core/Statistics.h"
#include "formats/LoadSave.h"

#include <fitsio.h>
#include <tiffio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 4656;
constexpr int H = 3520;

class QuietHost : public TBatchHost {
public:
  void Message(const std::string &text) override { std::fprintf(stderr, "message: %s\n", text.c_str()); }
  void StatusChanged() override {}
  void ProcessMessages() override {}
};

int FrameCount() {
  const char *env = std::getenv("QUENLITH_BENCH_FRAMES");
  return env ? std::max(1, std::atoi(env)) : 8;
}

std::string FrameName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "in%03d.fit", i);
  return BenchFile(name);
}

// The frames, written once by cfitsio as 16-bit unsigned data.
void MakeFrames() {
  static bool made = false;
  if (made)
    return;
  made = true;
  std::vector<unsigned short> data(static_cast<std::size_t>(W) * H);
  std::mt19937 rng(7);
  for (int i = 1; i <= FrameCount(); ++i) {
    for (std::size_t k = 0; k < data.size(); ++k)
      data[k] = static_cast<unsigned short>((k % W) * 7 + (k / W) * 3 + (rng() & 255) + 100 * i);
    fitsfile *f = nullptr;
    int status = 0;
    long naxes[2] = {W, H};
    const std::string name = "!" + FrameName(i);
    fits_create_file(&f, name.c_str(), &status);
    fits_create_img(f, USHORT_IMG, 2, naxes, &status);
    fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(data.size()), data.data(), &status);
    fits_close_file(f, &status);
  }
}

// Our run: step 1 only, target "ours.tif"; ticks back to back. The ticks it took.
int OurConversion() {
  ResetBatchList();
  BatchSteps[1].Values[0] = FrameName(1);
  BatchSteps[1].Values[1] = BenchFile("ours.tif");
  BatchStepCount = 1;
  StartFolder = BenchFolder().string() + "/";
  NormalizeTargetFolder(BatchSteps[1].Values[1], TargetFolder);
  CurrentInputName = FrameName(1);
  BatchEngine().PrepareRun();
  BatchEngine().OverwriteAll = true;
  StartBatchRun();
  int ticks = 0;
  while (BatchRunning && BatchTimerEnabled()) {
    BatchEngine().Tick();
    ++ticks;
  }
  return BatchEngine().BatchFileCounter == FrameCount() ? ticks : -1;
}

std::string PeerName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "peer_%04d.tif", i);
  return BenchFile(name);
}

// The peer: cfitsio reads every frame as unsigned shorts, libtiff writes it uncompressed.
bool PeerConversion() {
  std::vector<unsigned short> data(static_cast<std::size_t>(W) * H);
  for (int i = 1; i <= FrameCount(); ++i) {
    fitsfile *f = nullptr;
    int status = 0, anynul = 0;
    unsigned short nul = 0;
    fits_open_file(&f, FrameName(i).c_str(), READONLY, &status);
    fits_read_img(f, TUSHORT, 1, static_cast<LONGLONG>(data.size()), &nul, data.data(), &anynul, &status);
    fits_close_file(f, &status);
    if (status != 0)
      return false;
    TIFF *t = TIFFOpen(PeerName(i).c_str(), "w");
    if (!t)
      return false;
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, W);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, H);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
    bool ok = true;
    for (int y = 0; y < H && ok; ++y)
      ok = TIFFWriteScanline(t, data.data() + static_cast<std::size_t>(y) * W, static_cast<unsigned>(y), 0) >= 0;
    TIFFClose(t);
    if (!ok)
      return false;
  }
  return true;
}

bool ReadTiffPixels(const std::string &name, std::vector<unsigned short> &out) {
  TIFF *t = TIFFOpen(name.c_str(), "r");
  if (!t)
    return false;
  std::uint32_t w = 0, h = 0;
  std::uint16_t bits = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
  bool ok = w == W && h == H && bits == 16;
  out.assign(static_cast<std::size_t>(W) * H, 0);
  for (std::uint32_t y = 0; y < h && ok; ++y)
    ok = TIFFReadScanline(t, out.data() + static_cast<std::size_t>(y) * W, y, 0) >= 0;
  TIFFClose(t);
  return ok;
}

bool SameResults() {
  std::vector<unsigned short> a, b;
  for (int i = 1; i <= FrameCount(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ours_%04d.tif", i);
    if (!ReadTiffPixels(BenchFile(name), a) || !ReadTiffPixels(PeerName(i), b) || a != b)
      return false;
  }
  return true;
}

// Both sides write files of new names in every repetition: the results of the last one are
// removed before it, untimed. Replacing a file costs more than writing a new one (ext4
// writes the new data out at once when a file is renamed over an old one), and our writer
// always replaces safely through a temporary file.
void RemoveConversionResults() {
  for (int i = 1; i <= FrameCount(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "ours_%04d.tif", i);
    std::remove(BenchFile(name).c_str());
    std::remove(PeerName(i).c_str());
  }
}

void Setup() {
  static bool done = false;
  if (done)
    return;
  done = true;
  BatchEngine().SetHost(std::make_unique<QuietHost>());
  InstallBatchEngine();
  OptionFlags = DefaultOptionFlags;
}

void BM_ConvertFits16ToTiff16(benchmark::State &state) {
  Setup();
  MakeFrames();
  Workers workers(state.range(0));
  if (OurConversion() < 0 || !PeerConversion() || !SameResults()) {
    state.SkipWithError("the two conversions differ");
    return;
  }
  int ticks = 0;
  RunBesidePeer(
      state,
      [&] {
        ticks = OurConversion();
        return ticks > 0;
      },
      PeerConversion, RemoveConversionResults);
  state.SetLabel("both write new files");
  state.counters["timer_ms_per_file"] = 100.0 * ticks / FrameCount();
  state.counters["frames"] = FrameCount();
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(FrameCount()) * W * H * 2);
}
BENCHMARK(BM_ConvertFits16ToTiff16)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

int CalFrameCount() {
  const char *env = std::getenv("QUENLITH_BENCH_CAL_FRAMES");
  return env ? std::max(1, std::atoi(env)) : 8;
}

std::string LightName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "light_%05d.fit", i);
  return BenchFile(name);
}

void WriteUShortFits(const std::string &file, const std::vector<unsigned short> &data) {
  fitsfile *f = nullptr;
  int status = 0;
  long naxes[2] = {W, H};
  const std::string name = "!" + file;
  fits_create_file(&f, name.c_str(), &status);
  fits_create_img(f, USHORT_IMG, 2, naxes, &status);
  fits_write_img(f, TUSHORT, 1, static_cast<LONGLONG>(data.size()), const_cast<unsigned short *>(data.data()), &status);
  fits_close_file(f, &status);
}

// Lights with a dark current, hot pixels and vignetting; the dark and the flat to match.
void MakeCalibrationFrames() {
  static bool made = false;
  if (made)
    return;
  made = true;
  std::vector<unsigned short> dark(static_cast<std::size_t>(W) * H), flat(dark.size()), light(dark.size());
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0, 6);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::size_t k = static_cast<std::size_t>(y) * W + x;
      const bool hot = rng() % 5003 == 0;
      dark[k] = static_cast<unsigned short>(200 + (hot ? 20000 : 0) + (rng() & 7));
      const double dx = (x - W / 2.0) / W, dy = (y - H / 2.0) / H;
      flat[k] = static_cast<unsigned short>(30000.0 * (1.0 - 0.6 * (dx * dx + dy * dy)) + noise(rng));
    }
  WriteUShortFits(BenchFile("dark.fit"), dark);
  WriteUShortFits(BenchFile("flat.fit"), flat);
  for (int i = 1; i <= CalFrameCount(); ++i) {
    for (std::size_t k = 0; k < light.size(); ++k)
      light[k] =
          static_cast<unsigned short>(std::clamp(dark[k] + 1500.0f * flat[k] / 30000.0f + noise(rng), 0.0f, 65535.0f));
    WriteUShortFits(LightName(i), light);
  }
}

int OurCalibration() {
  ResetBatchList();
  BatchSteps[1].Values[0] = LightName(1);
  BatchSteps[1].Values[1] = BenchFile("cal.fit");
  GrowStepList(4);
  BatchSteps[2] = CatalogueEntry(11); // hot-pixel repair on
  BatchStepCodes[2] = 11;
  BatchSteps[2].Values[0] = BenchFile("dark.fit");
  BatchSteps[3] = CatalogueEntry(12);
  BatchStepCodes[3] = 12;
  BatchSteps[3].Values[0] = BenchFile("flat.fit");
  BatchSteps[3].Option.clear(); // no flat optimisation: Siril divides plainly too
  BatchStepCount = 3;
  StartFolder = BenchFolder().string() + "/";
  NormalizeTargetFolder(BatchSteps[1].Values[1], TargetFolder);
  CurrentInputName = LightName(1);
  FitsSaveFormat = -32;
  BatchEngine().PrepareRun();
  BatchEngine().OverwriteAll = true;
  StartBatchRun();
  while (BatchRunning && BatchTimerEnabled())
    BatchEngine().Tick();
  return BatchEngine().BatchFileCounter == CalFrameCount() ? 1 : -1;
}

// The results of the last repetition, removed untimed: both sides write new files (see
// RemoveConversionResults).
void RemoveCalibrationResults() {
  for (int i = 1; i <= CalFrameCount(); ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "cal_%04d.fit", i);
    std::remove(BenchFile(name).c_str());
    std::snprintf(name, sizeof name, "pp_light_%05d.fit", i);
    std::remove(BenchFile(name).c_str());
  }
}

bool RunSirilCalibration() {
  return RunSirilScript("cal.ssf", "preprocess light_ -dark=dark.fit -flat=flat.fit -cc=dark 3 3");
}

// Centre over corner level of a result file (medians of 200 x 200 blocks): 1 when the flat
// took the vignetting out.
double Flatness(const std::string &file) {
  const int slot = FindFreeSlot();
  if (slot < 1 || !LoadImageFile(slot, file))
    return -1;
  const std::vector<float> &p = SlotImage[static_cast<std::size_t>(slot)].Planes[1];
  const auto block = [&](int x0, int y0) {
    std::vector<float> v;
    for (int y = y0; y < y0 + 200; ++y)
      for (int x = x0; x < x0 + 200; ++x)
        v.push_back(p[static_cast<std::size_t>(y) * W + x]);
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]);
  };
  const double ratio = block(W / 2 - 100, H / 2 - 100) / block(10, 10);
  FreeSlot(slot);
  return ratio;
}

void BM_CalibrationBesideSiril(benchmark::State &state) {
  Setup();
  MakeCalibrationFrames();
  Workers workers(state.range(0));
  OptionFlags = DefaultOptionFlags;
  OptionFlags[static_cast<std::size_t>(OptionIndexForTag(21))] = 1; // the flat keeps the level, as Siril's
  if (OurCalibration() < 0 || !RunSirilCalibration()) {
    state.SkipWithError("a calibration failed (is siril installed?)");
    return;
  }
  // Both must have taken the vignetting out (their levels differ: Siril writes 0..1).
  const double ours = Flatness(BenchFile("cal_0001.fit"));
  const double siril = Flatness(BenchFile("pp_light_00001.fit"));
  state.counters["flatness_ours"] = ours;
  state.counters["flatness_siril"] = siril;
  if (std::fabs(ours - 1) > 0.03 || std::fabs(siril - 1) > 0.03) {
    state.SkipWithError("a calibration left the vignetting in");
    return;
  }
  RunBesidePeer(
      state, [] { return OurCalibration() > 0; }, RunSirilCalibration, RemoveCalibrationResults);
  state.SetLabel("both write new files");
  state.counters["frames"] = CalFrameCount();
}
BENCHMARK(BM_CalibrationBesideSiril)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// One tick on a step that does nothing (an empty entry of the list): the status line, the
// message pumps, the region, the step history and the timer.
void BM_TickOnEmptyStep(benchmark::State &state) {
  Setup();
  ResetAllSlots();
  ResetBatchList();
  GrowStepList(4);
  BatchStepCount = 3;
  BatchStepCodes[2] = -1;
  BatchStepCodes[3] = 4;
  BatchSteps[3] = CatalogueEntry(4);
  const int slot = FindFreeSlot();
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img.Width = img.Height = 4;
  img.PlaneCount = 1;
  img.Planes[1].assign(16, 1.0f);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  BatchEngine().PrepareRun();
  BatchEngine().BatchWorkSlot = slot;
  BatchEngine().BatchFileCounter = 1;
  BatchRunning = true;
  for (auto _ : state) {
    BatchCurrentStep = 2;
    BatchEngine().Tick();
  }
  BatchRunning = false;
  BatchEngine().BatchWorkSlot = -1;
  ResetAllSlots();
}
BENCHMARK(BM_TickOnEmptyStep)->Unit(benchmark::kMicrosecond);

} // namespace
