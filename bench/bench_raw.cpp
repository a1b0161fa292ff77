// RAW-like files of a 24-megapixel sensor (6000 x 4000) into a slot, beside their peers in
// the same run:
//   camera RAW mosaic (raw counts)  beside LibRaw's open_file, unpack and raw2image;
//   camera RAW colour               beside LibRaw's open_file, unpack and dcraw_process with
//                                   the same options;
//   camera RAW half-size preview    (the open dialog's; it should take well under 1 s);
//   camera RAW mosaic with the "Highlight" step (raw counts, forty stars of which a dozen
//                                   clip in green) beside LibRaw's open_file, unpack and
//                                   raw2image;
//   user RAW and P6, 16 bits        beside fread and a byte swap of the same samples.
// Ours and the peer both run in every iteration, which of them first alternating; "ratio"
// is the median of ours over the median of the peer's (below 1: faster), once on one core
// (argument 1, LibRaw's OpenMP limited to one thread as well) and once on all cores
// (argument 0). Before anything is timed both must give the same values. The files are
// removed when the run ends.
//
// Both sides get huge pages for their large blocks: our planes ask for them, and LibRaw's
// blocks get them from glibc's malloc when GLIBC_TUNABLES holds glibc.malloc.hugetlb=1 at
// start. Without it every first touch of LibRaw's fresh picture faults a 4 KB page (several
// times our whole load on a virtual machine), so the run starts itself again with the
// tunable when the variable is not set.
#include "colour/HighlightRecovery.h"
#include "core/RowParallel.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "formats/CameraRaw.h"
#include "formats/PlaneAllocation.h"
#include "formats/Ppm.h"
#include "formats/UserRaw.h"
#include "support/dng_file.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

using namespace quenlith;

namespace {

// Runs this program again with huge pages for malloc's large blocks when GLIBC_TUNABLES
// is not set (it is read when the program starts); a failed exec, or a variable set
// without the tunable, runs on as it is (and the counter "huge_pages" shows 0).
const bool HugePagesForBoth = [] {
  if (const char *tunables = std::getenv("GLIBC_TUNABLES"))
    return std::strstr(tunables, "glibc.malloc.hugetlb=") != nullptr;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  for (std::size_t start = 0; start < line.size();) {
    const std::size_t end = std::min(line.find('\0', start), line.size());
    args.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  if (args.empty() || ::setenv("GLIBC_TUNABLES", "glibc.malloc.hugetlb=1", 1) != 0)
    return false;
  ::execv("/proc/self/exe", argv.data());
  return false;
}();

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int Slot = 1;

struct TFiles {
  std::filesystem::path Folder =
      std::filesystem::temp_directory_path() / ("quenlith_bench_raw_" + std::to_string(::getpid()));
  TFiles() { std::filesystem::create_directories(Folder); }
  ~TFiles() {
    std::error_code ec;
    std::filesystem::remove_all(Folder, ec);
  }
  std::string Path(const char *name) const { return (Folder / name).string(); }
};

const TFiles &Files() {
  static const TFiles files;
  return files;
}

std::uint16_t Sample(std::size_t i) {
  return static_cast<std::uint16_t>((i * 2654435761u) >> 7);
}

const std::string &DngFile() {
  static const std::string path = [] {
    const std::string p = Files().Path("sensor.dng");
    testing_support::TDngFixture dng;
    dng.Width = W;
    dng.Height = H;
    dng.Black = 2048;
    dng.White = 15000;
    if (!testing_support::WriteDng(p, dng))
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
    return p;
  }();
  return path;
}

// The same sensor with sky and forty stars, a dozen of them beyond the white level in green.
const std::string &StarsDngFile() {
  static const std::string path = [] {
    const std::string p = Files().Path("stars.dng");
    std::vector<std::uint16_t> sensor(static_cast<std::size_t>(W) * H);
    std::vector<float> light(sensor.size(), 0.0f);
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(20, W - 20), uy(20, H - 20), ua(3000, 40000);
    for (int i = 0; i < 40; ++i) {
      const float sx = ux(rng), sy = uy(rng), a = ua(rng);
      for (int y = static_cast<int>(sy) - 15; y <= static_cast<int>(sy) + 15; ++y)
        for (int x = static_cast<int>(sx) - 15; x <= static_cast<int>(sx) + 15; ++x) {
          const float dx = static_cast<float>(x) - sx, dy = static_cast<float>(y) - sy;
          // RGGB: green where x + y is odd.
          const float share = ((x + y) & 1) ? 1.0f : (y & 1) ? 0.7f : 0.5f;
          light[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] +=
              a * share * std::exp(-(dx * dx + dy * dy) / 18);
        }
    }
    for (std::size_t i = 0; i < sensor.size(); ++i)
      sensor[i] = static_cast<std::uint16_t>(
          std::min(15000.0f, 2048.0f + 600.0f + static_cast<float>(Sample(i) & 31) + light[i]));
    testing_support::TDngFixture dng;
    dng.Width = W;
    dng.Height = H;
    dng.Black = 2048;
    dng.White = 15000;
    dng.Pixel = [&sensor](int x, int y) {
      return sensor[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
    };
    if (!testing_support::WriteDng(p, dng))
      std::fprintf(stderr, "cannot write %s\n", p.c_str());
    return p;
  }();
  return path;
}

// Samples high byte first: a P6 file of 16 bits, or a user RAW dump with a 512-byte header.
std::string BigEndianFile(const char *name, const std::string &header, std::size_t samples) {
  const std::string p = Files().Path(name);
  std::vector<std::uint8_t> bytes(header.begin(), header.end());
  bytes.reserve(header.size() + 2 * samples);
  for (std::size_t i = 0; i < samples; ++i) {
    bytes.push_back(static_cast<std::uint8_t>(Sample(i) >> 8));
    bytes.push_back(static_cast<std::uint8_t>(Sample(i)));
  }
  FILE *f = std::fopen(p.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return p;
}

const std::string &PpmFile() {
  static const std::string p =
      BigEndianFile("frame.ppm", "P6\n" + std::to_string(W) + " " + std::to_string(H) + "\n65535\n",
                    static_cast<std::size_t>(W) * H * 3);
  return p;
}

const std::string &UserRawFile() {
  static const std::string p = BigEndianFile("frame.raw", std::string(512, '\0'), static_cast<std::size_t>(W) * H);
  return p;
}

// ---- Peers ----

// fread of the samples and a byte swap of each: the least a reader can do (into memory
// with the same huge-page hint our planes get).
std::vector<std::uint16_t> FreadSwap(const std::string &path, std::size_t offset, std::size_t samples) {
  std::vector<std::uint16_t> v;
  v.reserve(samples);
  AdviseHugePages(v.data(), samples * 2);
  v.resize(samples);
  FILE *f = std::fopen(path.c_str(), "rb");
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  const std::size_t n = std::fread(v.data(), 2, samples, f);
  std::fclose(f);
  v.resize(n);
  for (std::uint16_t &s : v)
    s = __builtin_bswap16(s);
  return v;
}

std::unique_ptr<LibRaw> LibRawDecode(bool colour, const std::string &file = DngFile()) {
  auto lr = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  lr->imgdata.params.use_camera_wb = 1;
  if (lr->open_file(file.c_str()) != LIBRAW_SUCCESS || lr->unpack() != LIBRAW_SUCCESS ||
      (colour ? lr->dcraw_process() : lr->raw2image()) != LIBRAW_SUCCESS)
    return nullptr;
  return lr;
}

// ---- The alternating runs ----

double Seconds(const std::function<void()> &f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// range(0): 1 = one core, 0 = all cores.
void SetCores(benchmark::State &state) {
  const bool one = state.range(0) == 1;
  SetParallelWorkerCount(one ? 1 : 0);
  omp_set_num_threads(one ? 1 : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
}

void RunBesidePeer(benchmark::State &state, const std::function<bool()> &same, const std::function<void()> &peer,
                   const std::function<bool()> &ours, std::int64_t bytes) {
  SetCores(state);
  if (!same()) {
    state.SkipWithError("ours and the peer give different values");
    return;
  }
  std::vector<double> oursTimes;
  std::vector<double> peerTimes;
  bool peerFirst = true;
  for (auto _ : state) {
    if (peerFirst)
      peerTimes.push_back(Seconds(peer));
    bool ok = false;
    const double t = Seconds([&] { ok = ours(); });
    if (!peerFirst)
      peerTimes.push_back(Seconds(peer));
    peerFirst = !peerFirst;
    if (!ok)
      state.SkipWithError("our reader failed");
    oursTimes.push_back(t);
    state.SetIterationTime(t);
  }
  state.counters["huge_pages"] = HugePagesForBoth ? 1 : 0;
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["ours_ms"] = 1000 * Median(oursTimes);
  state.counters["peer_ms"] = 1000 * Median(peerTimes);
  state.counters["ratio"] = Median(oursTimes) / Median(peerTimes);
  SetParallelWorkerCount(0);
}

float PlaneAt(int plane, std::size_t i) {
  return SlotImage[Slot].Planes[static_cast<std::size_t>(plane)][i];
}

bool LoadRaw(bool colour, const std::string &file = DngFile()) {
  ReleaseSlot(Slot);
  const bool ok = LoadCameraRaw(Slot, file, colour, false, false);
  benchmark::DoNotOptimize(SlotImage[Slot].Planes[1].data());
  return ok;
}

void BM_CameraRawMosaic(benchmark::State &state) {
  OptionFlags[OptionRawUnscaled] = 1;
  const auto same = [] {
    const auto lr = LibRawDecode(false);
    if (!lr || !LoadRaw(false))
      return false;
    const auto &s = lr->imgdata.sizes;
    const float black = static_cast<float>(lr->imgdata.color.black);
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.iwidth) * s.iheight; i += 997) {
      const auto *p = lr->imgdata.image[i];
      if (PlaneAt(1, i) != static_cast<float>(p[0] + p[1] + p[2] + p[3]) - black)
        return false;
    }
    return true;
  };
  RunBesidePeer(
      state, same, [] { benchmark::DoNotOptimize(LibRawDecode(false)); }, [] { return LoadRaw(false); },
      static_cast<std::int64_t>(W) * H * 2);
}

// Raw counts with the highlight step installed as the program installs it: the pixels
// below the white level agree with LibRaw's, the clipped ones are rebuilt.
void BM_CameraRawMosaicHighlight(benchmark::State &state) {
  OptionFlags[OptionRawUnscaled] = 1;
  OptionFlags[OptionRawHighlight] = 1;
  InstallHighlightRecovery();
  const std::string &file = StarsDngFile();
  const auto same = [&file] {
    const auto lr = LibRawDecode(false, file);
    if (!lr || !LoadRaw(false, file))
      return false;
    const auto &s = lr->imgdata.sizes;
    const float black = static_cast<float>(lr->imgdata.color.black);
    const float white = static_cast<float>(lr->imgdata.color.maximum);
    int rebuilt = 0;
    for (std::size_t i = 0; i < static_cast<std::size_t>(s.iwidth) * s.iheight; ++i) {
      const auto *p = lr->imgdata.image[i];
      const float raw = static_cast<float>(p[0] + p[1] + p[2] + p[3]);
      if (raw < white - 200 && (i % 97 == 0) && PlaneAt(1, i) != raw - black)
        return false;
      rebuilt += raw >= white && PlaneAt(1, i) != raw - black;
    }
    return rebuilt > 0;
  };
  RunBesidePeer(
      state, same, [&file] { benchmark::DoNotOptimize(LibRawDecode(false, file)); },
      [&file] { return LoadRaw(false, file); }, static_cast<std::int64_t>(W) * H * 2);
  OptionFlags[OptionRawHighlight] = 0;
}

void BM_CameraRawColour(benchmark::State &state) {
  OptionFlags[OptionRawUnscaled] = 0;
  OptionFlags[OptionRawHighlight] = 0;
  const auto same = [] {
    const auto lr = LibRawDecode(true);
    if (!lr || !LoadRaw(true))
      return false;
    const auto &s = lr->imgdata.sizes;
    for (int y = 1; y + 1 < s.iheight; y += 37)
      for (int x = 1; x + 1 < s.iwidth; x += 41)
        for (int c = 0; c < 3; ++c) {
          const std::size_t o = static_cast<std::size_t>(y - 1) * (s.iwidth - 2) + static_cast<std::size_t>(x - 1);
          if (PlaneAt(c + 1, o) !=
              static_cast<float>(lr->imgdata.image[static_cast<std::size_t>(y) * s.iwidth + x][c]) - 300)
            return false;
        }
    return true;
  };
  RunBesidePeer(
      state, same, [] { benchmark::DoNotOptimize(LibRawDecode(true)); }, [] { return LoadRaw(true); },
      static_cast<std::int64_t>(W) * H * 2);
}

void BM_CameraRawPreview(benchmark::State &state) {
  SetCores(state);
  for (auto _ : state) {
    ReleaseSlot(Slot);
    if (!LoadCameraRaw(Slot, DngFile(), false, true, false))
      state.SkipWithError("preview failed");
  }
  SetParallelWorkerCount(0);
}

// fread + swap and our reader of a file of big-endian samples from offset.
void BesideFreadSwap(benchmark::State &state, const std::string &file, std::size_t offset, int planes,
                     const std::function<bool()> &ours) {
  const std::size_t samples = static_cast<std::size_t>(W) * H * static_cast<std::size_t>(planes);
  const auto same = [&] {
    const std::vector<std::uint16_t> v = FreadSwap(file, offset, samples);
    if (v.size() != samples || !ours())
      return false;
    for (std::size_t i = 0; i < samples; i += 1009)
      if (PlaneAt(static_cast<int>(i % static_cast<std::size_t>(planes)) + 1, i / static_cast<std::size_t>(planes)) !=
          static_cast<float>(v[i]))
        return false;
    return true;
  };
  RunBesidePeer(
      state, same, [&] { benchmark::DoNotOptimize(FreadSwap(file, offset, samples).data()); }, ours,
      static_cast<std::int64_t>(samples) * 2);
}

void BM_Ppm16(benchmark::State &state) {
  const std::string &file = PpmFile();
  BesideFreadSwap(state, file, std::to_string(W).size() + std::to_string(H).size() + 11, 3, [&] {
    ReleaseSlot(Slot);
    return ReadPpm(Slot, file);
  });
}

void BM_UserRaw16(benchmark::State &state) {
  const std::string &file = UserRawFile();
  RawFormats[1] = Trawformat{true, ".raw", 512, W, H, 16, true, false, false, {}};
  BesideFreadSwap(state, file, 512, 1, [&] {
    ReleaseSlot(Slot);
    return ReadUserRaw(Slot, file, false);
  });
}

BENCHMARK(BM_CameraRawMosaic)->Arg(1)->Arg(0)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraRawMosaicHighlight)->Arg(1)->Arg(0)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraRawColour)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraRawPreview)->Arg(1)->Arg(0)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ppm16)->Arg(1)->Arg(0)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UserRaw16)->Arg(1)->Arg(0)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
