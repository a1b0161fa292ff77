// Iterative sharpening beside its peers, one core and all cores:
// - the direct separable Gaussian (SSE and plain) on 4096 x 4096 at radius 1.6 (9 taps) and
//   3 (15 taps) beside OpenCV's sepFilter2D with the same normalised taps (outputs compared
//   first);
// - one iteration of "Iteratives Gauss schärfen" on 4096 x 4096 (through the dialog's run
//   frame) beside two OpenCV GaussianBlur calls of the same radii;
// - "PSF schärfen" on 2048 x 2048 with a 9 x 9 support and 16 iterations beside
//   scikit-image's richardson_lucy with the same PSF and iterations, timed by
//   bench/psf_sharpen_skimage.py under /usr/bin/python3 (single-threaded NumPy/SciPy).
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/StopFlags.h"
#include "display/StarBox.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/PsfSharpen.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// A star field: sky 500 with noise of sigma 4 and a star every 2000 pixels.
std::vector<float> StarPlane(int n, unsigned seed) {
  std::vector<float> p(static_cast<std::size_t>(n) * n);
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 4.0f);
  std::uniform_int_distribution<int> at(8, n - 9);
  for (float &v : p)
    v = 500.0f + noise(rng);
  for (std::size_t k = 0; k < p.size() / 2000; ++k) {
    const int cx = at(rng), cy = at(rng);
    for (int y = -6; y <= 6; ++y)
      for (int x = -6; x <= 6; ++x)
        p[static_cast<std::size_t>(cy + y) * n + static_cast<std::size_t>(cx + x)] +=
            20000.0f * std::exp(-(x * x + y * y) / 8.0f);
  }
  return p;
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

cv::Mat Taps(const TSeparableGaussKernel &k) {
  cv::Mat taps(2 * k.Reach + 1, 1, CV_32F);
  double total = 0;
  for (int i = -k.Reach; i <= k.Reach; ++i)
    total += k.Weights[static_cast<std::size_t>(std::abs(i))];
  for (int i = -k.Reach; i <= k.Reach; ++i)
    taps.at<float>(i + k.Reach) = static_cast<float>(k.Weights[static_cast<std::size_t>(std::abs(i))] / total);
  return taps;
}

// Largest difference inside a border of `border` pixels.
double InnerMaxDifference(const float *a, const float *b, int n, int border) {
  double m = 0;
  for (int y = border; y < n - border; ++y)
    for (int x = border; x < n - border; ++x)
      m = std::max(m, static_cast<double>(
                          std::fabs(a[static_cast<std::size_t>(y) * n + x] - b[static_cast<std::size_t>(y) * n + x])));
  return m;
}

// ---- The separable Gaussian ----

template <bool Sse> void BM_SeparableGauss(benchmark::State &state) {
  constexpr int N = 4096;
  const BothWorkers workers(state.range(0));
  static const std::vector<float> src = StarPlane(N, 11);
  const TSeparableGaussKernel k = SeparableGaussKernel(static_cast<float>(state.range(1)) / 10.0f);
  state.counters["taps"] = 2 * k.Reach + 1;
  std::vector<float> ours(src.size()), temp(src.size());
  TSeparableGaussPlane p;
  p.Src = src.data();
  p.Temp = temp.data();
  p.Dst = ours.data();
  p.Width = p.Height = N;
  p.X1 = p.Y1 = N - 1;
  p.Kernel = &k;
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(src.data())), taps = Taps(k);
  cv::Mat out(N, N, CV_32F);
  SeparableGaussOnPlane(p, Sse, {});
  cv::sepFilter2D(in, out, CV_32F, taps, taps);
  const double diff = InnerMaxDifference(ours.data(), out.ptr<float>(), N, k.Reach);
  state.counters["max_diff"] = diff;
  if (diff > 0.05) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state, [&] { return SeparableGaussOnPlane(p, Sse, {}); },
      [&] {
        cv::sepFilter2D(in, out, CV_32F, taps, taps);
        return true;
      });
}

// ---- The dialog's functions through the run frame ----

// Slot 1 the source, slot 2 the work image, the frame serving function fn.
void PrepareRun(int fn, int n, unsigned seed) {
  for (int slot : {1, 2})
    if (SlotImage[static_cast<std::size_t>(slot)].Width != n)
      ReleaseSlot(slot);
  if (!SlotUsed[1]) {
    const std::vector<float> plane = StarPlane(n, seed);
    for (int slot : {1, 2}) {
      FIT &img = SlotImage[static_cast<std::size_t>(slot)];
      img = FIT{};
      img.Width = img.Height = n;
      img.PlaneCount = 1;
      img.Planes[1] = plane;
      SlotUsed[static_cast<std::size_t>(slot)] = true;
      UpdateMinMax(slot);
    }
  }
  InstallPsfSharpenBodies();
  TFilterRun &run = FilterRun();
  run.WorkSlot = 2;
  run.DialogSourceSlot = 1;
  CurrentFilterFunction = fn;
  run.Checks = {true, false};
  AbortRequested = false;
}

// One iteration of function 10 at the default radius 1.6 beside two GaussianBlur calls of
// radius 1.6 and 0.8 (sigma = radius / sqrt 2, the same reach).
void BM_GaussSharpenIteration(benchmark::State &state) {
  constexpr int N = 4096;
  const BothWorkers workers(state.range(0));
  ResetFunktionDefTable();
  PrepareRun(10, N, 21);
  FunktionDefTable[10].Trackbars[1].Position = 0.0f; // "Iterationen" 1
  const float radius = GetTrackbarValue(10, 1);
  const TSeparableGaussKernel k1 = SeparableGaussKernel(radius), k2 = SeparableGaussKernel(radius / 2);
  const cv::Mat in(N, N, CV_32F, SlotImage[1].Planes[1].data());
  cv::Mat blurred(N, N, CV_32F), smoothed(N, N, CV_32F);
  HelperSlotValid = false;
  FilterRun().ComputeFilterFunction(); // takes the auxiliary image once
  state.counters["radius"] = radius;
  RunBesidePeer(
      state,
      [&] {
        FilterRun().ComputeFilterFunction();
        return HelperSlotValid;
      },
      [&] {
        cv::GaussianBlur(in, blurred, cv::Size(2 * k1.Reach + 1, 2 * k1.Reach + 1), radius / std::sqrt(2.0f));
        cv::GaussianBlur(blurred, smoothed, cv::Size(2 * k2.Reach + 1, 2 * k2.Reach + 1), radius / 2 / std::sqrt(2.0f));
        return true;
      });
}

// The peer's times (wall, processor) in seconds, measured once per process.
std::pair<double, double> SkimageSeconds() {
  static const std::pair<double, double> seconds = [] {
    // The script beside this file: the compiler's path of it, else two folders above the
    // executable (build/bench/ in the source tree).
    std::string script;
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    for (const std::filesystem::path &candidate :
         {std::filesystem::path(__FILE__).parent_path().parent_path() / "psf_sharpen_skimage.py",
          exe.parent_path().parent_path().parent_path() / "bench" / "psf_sharpen_skimage.py"})
      if (script.empty() && std::filesystem::exists(candidate, ec))
        script = candidate.string();
    const std::string cmd = "/usr/bin/python3 '" + script + "' 2048 16 1.6 4 2";
    std::pair<double, double> s{0.0, 0.0};
    if (FILE *pipe = popen(cmd.c_str(), "r")) {
      if (std::fscanf(pipe, "%lf %lf", &s.first, &s.second) != 2)
        s = {0.0, 0.0};
      pclose(pipe);
    }
    return s;
  }();
  return seconds;
}

// 16 iterations with a star of sigma 1.6 (its 2 % support is 9 x 9) beside richardson_lucy.
void BM_PsfSharpen16(benchmark::State &state) {
  constexpr int N = 2048;
  const Workers workers(state.range(0));
  ResetFunktionDefTable();
  PrepareRun(9, N, 31);
  StarBox = TLockedpart{};
  StarBox.PlaneCount = 1;
  for (int y = 0; y < StarBoxSize; ++y)
    for (int x = 0; x < StarBoxSize; ++x)
      StarBox.At(1, x, y) = 1000.0f * std::exp(-((x - 15) * (x - 15) + (y - 15) * (y - 15)) / 5.12f);
  StarBoxMinMax(StarBox);
  const TImageRect support = PsfExtent(StarBox);
  state.counters["support"] = support.Right - support.Left + 1;
  PsfSharpenBox = StarBox;
  SmoothStarBox(PsfSharpenBox, 3.0f, 20.0f);
  SharpenPsfBox(PsfSharpenBox);
  FunktionDefTable[9].Trackbars[1].Position = 15.0f / 29.0f; // "Iterationen" 16
  const auto [peerWall, peerCpu] = SkimageSeconds();
  if (peerWall <= 0) {
    state.SkipWithError("scikit-image could not be timed");
    return;
  }
  double total = 0;
  for (auto _ : state) {
    const double t = SecondsOf([] { FilterRun().ComputeFilterFunction(); });
    state.SetIterationTime(t);
    total += t;
  }
  const double mean = total / static_cast<double>(state.iterations());
  state.counters["skimage_s"] = peerWall;
  state.counters["skimage_cpu_s"] = peerCpu;
  state.counters["ours/peer"] = mean / peerWall;
}

BENCHMARK_TEMPLATE(BM_SeparableGauss, true)
    ->Name("BM_SeparableGaussSse")
    ->ArgNames({"one_core", "radius_x10"})
    ->ArgsProduct({{1, 0}, {16, 30}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_SeparableGauss, false)
    ->Name("BM_SeparableGaussPlain")
    ->ArgNames({"one_core", "radius_x10"})
    ->ArgsProduct({{1, 0}, {16, 30}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_GaussSharpenIteration)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_PsfSharpen16)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
