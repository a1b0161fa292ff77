// The noise, median and bad-pixel filters on a 4096 x 4096 float plane beside OpenCV
// (bilateralFilter, sepFilter2D, medianBlur, blur) and libvips (rank), one core and all
// cores. Before timing, each pair's outputs are compared on the inner part (PSNR over the
// data range); a pair that disagrees is skipped. The peers are benchmark-only.
#include "../BenchSupport.h"

#include "core/RowParallel.h"
#include "core/Statistics.h"
#include "processing/DefectPixels.h"
#include "processing/MedianFilter.h"
#include "processing/NoiseFilters.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUENLITH_HAVE_VIPS
#include <vips/vips.h>
#endif

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// Times each filter against a peer on one shared synthetic plane that is never modified. Each
// benchmark sets the thread counts through BothWorkers, builds its kernel and buffers, and passes
// two callables to Compare, which runs both once, checks their PSNR and only then starts the
// timing. The switch for the plain paths is global, so the benchmarks that set it clear it again
// at their end. With libvips built in, main must start that library before any benchmark runs.
constexpr int N = 4096;

// A smooth field with stars of a few pixels and noise of sigma 100.
const std::vector<float> &Source() {
  // Built on first use and kept; the fixed seed gives every benchmark the same pixels.
  static const std::vector<float> plane = [] {
    std::vector<float> p(static_cast<std::size_t>(N) * N);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 100.0f);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        p[static_cast<std::size_t>(y) * N + x] = 20000.0f + 15000.0f * std::sin(0.01f * x) * std::cos(0.007f * y) +
                                                 noise(rng) + (((x * 7 + y * 13) % 997 == 0) ? 20000.0f : 0.0f);
    return p;
  }();
  return plane;
}

// Compares columns and rows 1024 to 3071 only, so different border handling does not count. The
// peak is fixed at 65535: an RMS difference of 65.535 gives 60 dB, one of about 2072 gives 30 dB.
// Identical planes return 200, which avoids a division by zero.
double InnerPsnr(const float *a, const float *b) {
  double se = 0;
  long n = 0;
  for (int y = N / 4; y < 3 * N / 4; ++y)
    for (int x = N / 4; x < 3 * N / 4; ++x) {
      const double d = a[static_cast<std::size_t>(y) * N + x] - b[static_cast<std::size_t>(y) * N + x];
      se += d * d;
      ++n;
    }
  return se <= 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 * n / se);
}

// Sets our workers and the peers' threads from one argument, 1 for one core and otherwise all, so
// both sides run under the same limit. Keep it as a named local: the destructor puts OpenCV back
// to one thread when the benchmark ends.
struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount());
#ifdef QUENLITH_HAVE_VIPS
    vips_concurrency_set(arg == 1 ? 1 : UsableProcessorCount());
#endif
  }
  ~BothWorkers() {
    cv::setNumThreads(1);
  }
};

// The callables take no buffers: runOurs must write into ours and runPeer into the memory behind
// peerOut. That pointer is taken before the first run, so the peer's buffer must never be
// reallocated.
template <class Ours, class Peer, class Prepare>
void Compare(benchmark::State &state, std::vector<float> &ours, const float *peerOut, Ours runOurs, Peer runPeer,
             double minPsnr, Prepare prepare) {
  prepare();
  runOurs();
  runPeer();
  const double psnr = InnerPsnr(ours.data(), peerOut);
  state.counters["psnr_dB"] = psnr;
  // Returning here still lets the caller reach its ForcePlainPaths(false).
  if (psnr < minPsnr) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        runOurs();
        benchmark::DoNotOptimize(ours.data());
        return true;
      },
      [&] {
        runPeer();
        return true;
      },
      prepare);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

// For filters that read the source and write elsewhere, and so need nothing restored between runs.
template <class Ours, class Peer>
void Compare(benchmark::State &state, std::vector<float> &ours, const float *peerOut, Ours runOurs, Peer runPeer,
             double minPsnr) {
  Compare(state, ours, peerOut, runOurs, runPeer, minPsnr, [] {});
}

// Defaults of the noise filter: threshold 15 / 300 of the noise preset, radius 3.25, half
// Cauchy; OpenCV with the same window diameter and comparable sigmas. The command's row
// kernel; plain = 1 forces its plain twin.
void BM_Bilateral(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  ForcePlainPaths(state.range(1) != 0);
  const std::vector<float> &src = Source();
  // The factors combine to half the estimate: an estimate of 100 gives noise 1000 and a threshold
  // of 15 / 300 * 1000 = 50. At most 4,194,304 of the 16,777,216 samples are used.
  const double noise =
      10.0 * EstimateNoise(src.data(), static_cast<int>(std::min<std::size_t>(src.size(), 1 << 22)), false);
  const TBilateralKernel kernel = MakeBilateralKernel(15.0 / 300.0 * noise, 3.25, 0.5);
  state.counters["taps"] = static_cast<double>(kernel.Taps.size());
  std::vector<float> ours(src.size());
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(src.data()));
  // Allocated at its final size and type, so OpenCV writes into this memory and the pointer given
  // to Compare stays valid.
  cv::Mat out(N, N, CV_32F);
  // Holds only pointers, so src, ours and kernel must outlive the runs.
  TBilateralRows rows;
  rows.Guide = src.data();
  rows.Src[0] = src.data();
  rows.Dst[0] = ours.data();
  rows.Count = 1;
  rows.Width = rows.Height = N;
  rows.X1 = N - 1;
  rows.Kernel = &kernel;
  Compare(
      state, ours, out.ptr<float>(), [&] { ParallelRows(0, N, [&](int f, int e) { BilateralRows(rows, f, e); }); },
      [&] { cv::bilateralFilter(in, out, 2 * kernel.WindowRadius + 1, kernel.MaxDifference / 2, kernel.WindowRadius); },
      30.0);
  // Without this the next benchmark would start on the plain paths.
  ForcePlainPaths(false);
}

void BM_GaussThreshold(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  const std::vector<float> &src = Source();
  const TGaussThresholdKernel k = MakeGaussThresholdKernel(5.5);
  std::vector<float> ours(src.size());
  cv::Mat taps(2 * k.Reach + 1, 1, CV_32F);
  double total = 0;
  // Weights stores one side with the centre at index 0, so the sum goes over both sides. Weights
  // 1, 0.5, 0.25 add up to 2.5 and give the taps 0.1, 0.2, 0.4, 0.2, 0.1; sepFilter2D does not
  // normalise them itself.
  for (int i = -k.Reach; i <= k.Reach; ++i)
    total += k.Weights[static_cast<std::size_t>(std::abs(i))];
  for (int i = -k.Reach; i <= k.Reach; ++i)
    taps.at<float>(i + k.Reach) = static_cast<float>(k.Weights[static_cast<std::size_t>(std::abs(i))] / total);
  state.counters["taps"] = 2 * k.Reach + 1;
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(src.data()));
  cv::Mat out(N, N, CV_32F);
  Compare(
      state, ours, out.ptr<float>(),
      [&] {
        // The limit 1e9 lies far above any difference between samples of this plane, which leaves
        // a plain Gaussian to compare with sepFilter2D. Hence the strict 60 dB, against 30 dB for
        // the other pairs.
        GaussThresholdPlane(src.data(), ours.data(), N, N, {0, 0, N - 1, N - 1}, k, 1e9f);
      },
      [&] { cv::sepFilter2D(in, out, CV_32F, taps, taps); }, 60.0);
}

// The 21-sample (window 4) and 69-sample (window 9) median beside OpenCV's 5 x 5 median
// (the largest on float); plain = 1 times the plain path.
void BM_MedianVsOpenCv(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  const int window = static_cast<int>(state.range(1));
  ForcePlainPaths(state.range(2) != 0);
  const std::vector<float> &src = Source();
  std::vector<float> ours(src.size());
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(src.data()));
  cv::Mat out(N, N, CV_32F);
  Compare(
      state, ours, out.ptr<float>(),
      [&] {
        // Each worker writes its own rows of ours and reads from the separate source, so the split
        // does not affect the result.
        ParallelRows(0, N, [&](int f, int e) { MedianRows(src.data(), ours.data(), N, N, 0, N - 1, f, e, window, 1); });
      },
      [&] { cv::medianBlur(in, out, 5); }, 30.0);
  ForcePlainPaths(false);
}

#ifdef QUENLITH_HAVE_VIPS
// The 69-sample median beside libvips' rank filter at the middle of a 9 x 9 window.
void BM_MedianVsVips(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  ForcePlainPaths(state.range(1) != 0);
  const std::vector<float> &src = Source();
  std::vector<float> ours(src.size()), peer(src.size());
  Compare(
      state, ours, peer.data(),
      [&] {
        ParallelRows(0, N, [&](int f, int e) { MedianRows(src.data(), ours.data(), N, N, 0, N - 1, f, e, 9, 1); });
      },
      [&] {
        // Wraps the source without a copy, so src must outlive the image.
        VipsImage *in = vips_image_new_from_memory(src.data(), src.size() * sizeof(float), N, N, 1, VIPS_FORMAT_FLOAT);
        VipsImage *out = nullptr;
        // Index 40 counts from zero: of 81 sorted samples, 40 lie below it and 40 above. libvips
        // computes lazily, so the filtering itself happens in vips_image_write_to_memory.
        if (in && vips_rank(in, &out, 9, 9, 40, nullptr) == 0) {
          std::size_t bytes = 0;
          void *data = vips_image_write_to_memory(out, &bytes);
          // The result arrives in a new buffer each time, while Compare holds a fixed pointer,
          // hence the copy. If the first call fails, peer stays zero and the PSNR check skips the
          // pair.
          if (data && bytes == peer.size() * sizeof(float))
            std::memcpy(peer.data(), data, bytes);
          g_free(data);
        }
        if (out)
          g_object_unref(out);
        if (in)
          g_object_unref(in);
      },
      30.0);
  ForcePlainPaths(false);
}
#endif

// The bad-pixel commands in place on a copy (made untimed before each run), beside
// OpenCV's 3 x 3 box filter; plain = 1 forces the plain verdicts.
template <bool Defects> void BM_BadPixels(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  ForcePlainPaths(state.range(1) != 0);
  const std::vector<float> &src = Source();
  std::vector<float> ours(src.size());
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(src.data()));
  cv::Mat out(N, N, CV_32F);
  // Estimated once, outside the timing. The count is fixed, so N must stay at 2048 or more.
  const float noise = EstimateNoise(src.data(), 1 << 22, false);
  // The last argument restores ours from the source; without it, later runs would filter an
  // already cleaned plane.
  Compare(
      state, ours, out.ptr<float>(),
      [&] {
        // The two functions take their bounds in different orders: first corner then last corner
        // here, one axis after the other below.
        if (Defects)
          SmoothDefectPixelsPlane(ours.data(), N, N, 0, 0, N - 1, N - 1);
        else
          RemoveOutlierPixelsPlane(ours.data(), N, N, 0, N - 1, 0, N - 1, 3.0, noise);
      },
      [&] { cv::blur(in, out, cv::Size(3, 3)); }, 30.0, [&] { std::copy(src.begin(), src.end(), ours.begin()); });
  ForcePlainPaths(false);
}

BENCHMARK(BM_Bilateral)
    ->ArgNames({"one_core", "plain"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_GaussThreshold)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_MedianVsOpenCv)
    ->ArgNames({"one_core", "window", "plain"})
    ->ArgsProduct({{1, 0}, {4, 9}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
#ifdef QUENLITH_HAVE_VIPS
BENCHMARK(BM_MedianVsVips)
    ->ArgNames({"one_core", "plain"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
#endif
// false selects RemoveOutlierPixelsPlane, true in the next registration SmoothDefectPixelsPlane.
BENCHMARK_TEMPLATE(BM_BadPixels, false)
    ->Name("BM_Outliers")
    ->ArgNames({"one_core", "plain"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK_TEMPLATE(BM_BadPixels, true)
    ->Name("BM_Defects")
    ->ArgNames({"one_core", "plain"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

// Written out instead of BENCHMARK_MAIN because VIPS_INIT has to come before the first libvips
// call, which BothWorkers already makes. A nonzero result means libvips could not start, and the
// program ends with 1.
int main(int argc, char **argv) {
#ifdef QUENLITH_HAVE_VIPS
  if (VIPS_INIT(argv[0]))
    return 1;
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
