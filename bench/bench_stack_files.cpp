// Combining a list of files: CombineImageFiles of 30 registered 32-bit float FITS frames of
// 4656 x 3520 with Sigma beside Siril 1.0.6 (siril-cli, sigma rejection 3/3 without
// normalisation, on its own all cores) stacking the same files; Median and Mittelmed printed
// too, each on one core and on all cores. Counters: read_s, the time to load the 30 files
// inside the combine, combine_s the rest of it, and peak_mb, the program's resident peak
// during one combine (target, strips, one loaded file, the workers' buffers). Siril is a
// benchmark-only peer (scripts/bench.sh installs it); without it the Sigma rows print ours
// only. The rows with cold:1 drop the frames from the system's cache before each combine
// (the night's files fresh from the disk): there the next file is read while one is
// combined. QUENLITH_BENCH_STACK_SIZE=WxH takes smaller frames for a quick run.
#include "BenchSupport.h"

#include "batch/BatchSeries.h"
#include "batch/StackFiles.h"
#include "core/Slots.h"
#include "formats/Fits.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <unistd.h>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Files = 30;
constexpr int Target = 1;

struct TFrameSize {
  int W = 4656, H = 3520;
};

TFrameSize FrameSize() {
  TFrameSize s;
  if (const char *e = std::getenv("QUENLITH_BENCH_STACK_SIZE"))
    std::sscanf(e, "%dx%d", &s.W, &s.H);
  return s;
}

// The 30 frames on disk, written once: a smooth sky with a level offset, noise and a few hot
// pixels; siril reads them as the sequence "bench_".
const std::vector<std::string> &FrameFiles() {
  static const std::vector<std::string> files = [] {
    const TFrameSize s = FrameSize();
    std::vector<std::string> names;
    ResetAllSlots();
    FIT &img = SlotImage[2];
    img.Width = s.W;
    img.Height = s.H;
    img.PlaneCount = 1;
    img.Planes[1].resize(static_cast<std::size_t>(s.W) * s.H);
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0, 8);
    for (int r = 0; r < Files; ++r) {
      for (int y = 0; y < s.H; ++y)
        for (int x = 0; x < s.W; ++x)
          img.Planes[1][static_cast<std::size_t>(y) * s.W + x] =
              1000.0f + 0.01f * x + 0.02f * y + 5.0f * r + noise(rng) + (rng() % 20011 == 0 ? 30000.0f : 0.0f);
      SlotUsed[2] = true;
      UpdateMinMax(2);
      char name[32];
      std::snprintf(name, sizeof name, "bench_%05d.fit", r + 1);
      names.push_back(BenchFile(name));
      SaveFits(2, -32, names.back(), false, false);
    }
    ReleaseSlot(2);
    return names;
  }();
  return files;
}

// The resident peak of the process since the last reset, in MB.
void ResetPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakMb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return 0;
}

// Written back and dropped from the system's cache: the next read comes from the disk.
void EvictFromCache(const std::vector<std::string> &files) {
  for (const std::string &name : files) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

bool RunSiril() {
  return RunSirilScript("stack.ssf", "stack bench_ rej s 3 3 -nonorm -out=\"" + BenchFile("siril_result") + "\"");
}

bool SirilAvailable() {
  static const bool available = RunSiril();
  return available;
}

void BM_CombineImageFiles(benchmark::State &state) {
  const int method = static_cast<int>(state.range(0));
  const Workers workers(state.range(1));
  const bool cold = state.range(2) != 0;
  StackFileList = FrameFiles();
  BatchMarkCount = 0;
  double readTotal = 0, allTotal = 0;
  int oursRuns = 0;
  const auto ours = [&] {
    const bool ok = CombineImageFiles(Target, Files, method, false, false) == Files;
    readTotal += CombineTimes.Read;
    allTotal += CombineTimes.Total;
    ++oursRuns;
    return ok;
  };
  ResetPeak();
  if (cold)
    EvictFromCache(StackFileList);
  if (!ours()) {
    state.SkipWithError("the combine failed");
    return;
  }
  state.counters["peak_mb"] = PeakMb();
  if (method == 1 && state.range(1) == 0 && !cold && SirilAvailable()) {
    // Both stack the same frames: the result should sit at the frames' level.
    const float centre = SlotImage[Target].Planes[1][SlotImage[Target].Planes[1].size() / 2];
    if (!(std::fabs(centre - 1000.0f - 0.01f * FrameSize().W / 2 - 0.02f * FrameSize().H / 2 - 72.5f) < 60.0f)) {
      state.SkipWithError("our stack is off the frames' level");
      return;
    }
    RunBesidePeer(state, ours, RunSiril);
  } else {
    for (auto _ : state) {
      bool ok = true;
      if (cold)
        EvictFromCache(StackFileList);
      state.SetIterationTime(SecondsOf([&] { ok = ours(); }));
      if (!ok) {
        state.SkipWithError("the combine failed");
        return;
      }
    }
  }
  state.counters["read_s"] = readTotal / oursRuns;
  state.counters["combine_s"] = (allTotal - readTotal) / oursRuns;
  state.counters["files"] = Files;
}
BENCHMARK(BM_CombineImageFiles)
    ->ArgNames({"method", "one_core", "cold"})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Args({3, 0, 0})
    ->Args({3, 1, 0})
    ->Args({3, 0, 1})
    ->Args({3, 1, 1})
    ->UseManualTime()
    ->Iterations(2)
    ->Unit(benchmark::kSecond);

} // namespace
