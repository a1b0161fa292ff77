// The demosaic passes beside LibRaw 0.20 on the same synthetic 24-megapixel RGGB mosaic of
// 16-bit counts (6000 x 4000): LibRaw gets it through open_bayer (raw colour, no automatic
// brightness, black 0, white 65535, no white balance, maximum not adjusted) and times
// dcraw_process with user_qual 0 (bilinear) beside our linear pass, 1 (VNG) beside our VNG,
// 3 (AHD) beside our modified Kimmel and astro. Ours includes refilling the three result
// planes with the mosaic where the driver does (every algorithm but linear). Once on one core (our one worker, LibRaw's
// OpenMP limited to one thread) and once on all cores (the driver's worker count, the
// processors up to four; LibRaw's OpenMP all processors); both thread counts are printed.
// Before timing, both outputs are compared with the scene on the inner 2000 x 2000 pixels
// (PSNR per method; ours more than 10 dB below LibRaw's, or LibRaw's below 25 dB, is skipped
// as not doing the same work).
// The linear pass also runs beside OpenCV's cvtColor with the Bayer bilinear code on the
// 16-bit mosaic (three 16-bit channels out), one core and four workers (OpenCV's threads
// limited to the same count); inside the frame both must agree to half a count.
#include "../BenchSupport.h"
#include "../DemosaicBenchData.h"

#include <benchmark/benchmark.h>
#include <libraw/libraw.h>
#include <omp.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int Width = 6000, Height = 4000;

const TDemosaicBenchData &Data() {
  static const TDemosaicBenchData data(Width, Height);
  return data;
}

// The PSNR against the scene over the inner 2000 x 2000 pixels, all three colours.
template <class Get> double PsnrAgainstScene(Get get) {
  const TDemosaicBenchData &d = Data();
  double se = 0;
  long n = 0;
  for (int y = Height / 2 - 1000; y < Height / 2 + 1000; ++y)
    for (int x = Width / 2 - 1000; x < Width / 2 + 1000; ++x)
      for (int c = 0; c < 3; ++c) {
        const std::size_t i = static_cast<std::size_t>(y) * Width + static_cast<std::size_t>(x);
        const double e = get(i, c) - d.Truth[c][i];
        se += e * e;
        ++n;
      }
  return se <= 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 * static_cast<double>(n) / se);
}

struct LibRawPeer {
  std::vector<std::uint16_t> counts;
  std::unique_ptr<LibRaw> lr = std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE);
  bool ok = false;
  explicit LibRawPeer(int quality) {
    const TDemosaicBenchData &d = Data();
    counts.resize(d.Mosaic.size());
    for (std::size_t i = 0; i < counts.size(); ++i)
      counts[i] = static_cast<std::uint16_t>(d.Mosaic[i]);
    auto &o = lr->imgdata.params;
    o.user_qual = quality;
    o.output_color = 0;
    o.no_auto_bright = 1;
    o.gamm[0] = o.gamm[1] = 1.0;
    o.output_bps = 16;
    o.use_camera_wb = 0;
    o.use_auto_wb = 0;
    o.adjust_maximum_thr = 0.0f;
    o.user_black = 0;
    o.user_sat = 65535;
    for (float &m : o.user_mul)
      m = 1.0f;
    ok = lr->open_bayer(reinterpret_cast<unsigned char *>(counts.data()),
                        static_cast<unsigned>(counts.size() * sizeof(std::uint16_t)), Width, Height, 0, 0, 0, 0, 0,
                        LIBRAW_OPENBAYER_RGGB, 0, 0, 0) == LIBRAW_SUCCESS &&
         lr->unpack() == LIBRAW_SUCCESS;
  }
  bool Process() { return ok && lr->dcraw_process() == LIBRAW_SUCCESS; }
  double Psnr() const {
    const auto *image = lr->imgdata.image;
    return PsnrAgainstScene([image](std::size_t i, int c) { return static_cast<double>(image[i][c]); });
  }
};

// Arguments: our algorithm, LibRaw's user_qual, one core (1) or all cores (0).
void BM_DemosaicBesideLibRaw(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const bool one = state.range(2) == 1;
  const int ourWorkers = TDemosaicBenchRun::Workers(one);
  const int peerThreads = one ? 1 : static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  omp_set_num_threads(peerThreads);
  TDemosaicBenchRun ours(Data(), static_cast<TDemosaicAlgorithm>(state.range(0)));
  LibRawPeer peer(static_cast<int>(state.range(1)));
  if (!ours.Run(ourWorkers) || !peer.Process()) {
    state.SkipWithError("a task failed before timing");
    return;
  }
  const double oursPsnr = PsnrAgainstScene([&](std::size_t i, int c) {
    return static_cast<double>((c == 0 ? ours.R : (c == 1 ? ours.G : ours.B))[i]);
  });
  const double peerPsnr = peer.Psnr();
  state.counters["psnr_ours_dB"] = oursPsnr;
  state.counters["psnr_peer_dB"] = peerPsnr;
  state.counters["our_workers"] = ourWorkers;
  state.counters["peer_threads"] = omp_get_max_threads();
  if (oursPsnr < peerPsnr - 10.0 || peerPsnr < 25.0) {
    std::fprintf(stderr, "PSNR against the scene: ours %.2f dB, LibRaw %.2f dB\n", oursPsnr, peerPsnr);
    state.SkipWithError("the outputs are too far apart to compare");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        const bool done = ours.Run(ourWorkers);
        benchmark::DoNotOptimize(ours.G.data());
        return done;
      },
      [&] { return peer.Process(); });
  omp_set_num_threads(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Width) * Height);
}

void Pairs(benchmark::internal::Benchmark *b) {
  b->ArgNames({"algorithm", "user_qual", "one_core"});
  const int pairs[][2] = {{0, 0}, {1, 1}, {3, 3}, {4, 3}};
  for (const auto &pair : pairs)
    for (int one : {1, 0})
      b->Args({pair[0], pair[1], one});
}

BENCHMARK(BM_DemosaicBesideLibRaw)->Apply(Pairs)->Unit(benchmark::kMillisecond)->UseManualTime();

// OpenCV names a Bayer code after the second row's second and third pixels: an RGGB mosaic is
// its BG layout.
void BM_LinearBesideCvtColor(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const bool one = state.range(0) == 1;
  const int workers = TDemosaicBenchRun::Workers(one);
  cv::setNumThreads(workers);
  const TDemosaicBenchData &d = Data();
  TDemosaicBenchRun ours(d, TDemosaicAlgorithm::Linear);
  cv::Mat mosaic(Height, Width, CV_16U), peer;
  for (std::size_t i = 0; i < d.Mosaic.size(); ++i)
    mosaic.ptr<std::uint16_t>()[i] = static_cast<std::uint16_t>(d.Mosaic[i]);
  if (!ours.Run(workers)) {
    state.SkipWithError("a task failed before timing");
    return;
  }
  cv::cvtColor(mosaic, peer, cv::COLOR_BayerBG2RGB);
  double worst = 0;
  for (int y = 2; y < Height - 2; ++y)
    for (int x = 2; x < Width - 2; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * Width + static_cast<std::size_t>(x);
      const cv::Vec3w &v = peer.at<cv::Vec3w>(y, x);
      worst = std::max({worst, double{std::fabs(ours.R[i] - v[0])}, double{std::fabs(ours.G[i] - v[1])}, double{std::fabs(ours.B[i] - v[2])}});
    }
  state.counters["max_diff"] = worst;
  state.counters["workers"] = workers;
  if (!(worst <= 0.5)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  // The refill's share of our time (none: the driver no longer copies the mosaic into the
  // planes that the linear pass overwrites but for the frame).
  double refill = 0;
  RunBesidePeer(
      state,
      [&] {
        const auto t0 = std::chrono::steady_clock::now();
        ours.Refill(workers);
        refill += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const bool done = RunDemosaicWorkers(ours.Job, workers);
        SetParallelWorkerCount(0);
        benchmark::DoNotOptimize(ours.G.data());
        return done;
      },
      [&] {
        cv::cvtColor(mosaic, peer, cv::COLOR_BayerBG2RGB);
        benchmark::DoNotOptimize(peer.data);
        return true;
      });
  state.counters["refill_ms"] = state.iterations() > 0 ? 1e3 * refill / static_cast<double>(state.iterations()) : 0.0;
  cv::setNumThreads(static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN)));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(Width) * Height);
}

BENCHMARK(BM_LinearBesideCvtColor)->ArgName("one_core")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
