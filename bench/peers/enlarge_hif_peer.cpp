// The x2 enlargement with high-frequency restoration, 1024 x 1024 -> 2048 x 2048 grey, in both
// modes beside OpenCV's cv::resize x2 with INTER_CUBIC and INTER_LANCZOS4, on one core and on
// all cores. Before timing, the outputs are compared over the inner part of the picture: the
// enlargements differ by design (ours restores detail), so they must only agree to 25 dB on
// the test picture. Reported: ours/peer and our seconds per source megapixel ("s_per_MP").
// Peers are benchmark-only: nothing else links them.
#include "../BenchSupport.h"

#include "core/Interpolation.h"
#include "core/Slots.h"
#include "processing/Enlarge2xHiF.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int N = 1024;
constexpr int SourceSlot = 1;
constexpr int WorkSlot = 2;

// A planet-like picture: a banded disc with a sharp limb, spots and noise, 16-bit values.
struct Source {
  FIT image;
  Source() {
    image.Width = image.Height = N;
    image.PlaneCount = 1;
    Plane &p = image.Planes[1];
    p.resize(std::size_t{N} * N);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, 60.0f);
    float lo = 1e30f, hi = -1e30f;
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const double dx = x - 0.5 * N, dy = y - 0.48 * N, r = std::sqrt(dx * dx + dy * dy);
        double v = 1500.0;
        if (r < 0.4 * N)
          v = 26000.0 + 9000.0 * std::sin(dy * 0.09 + 0.02 * dx) + 4000.0 * std::cos(dx * 0.05) -
              6000.0 * std::exp(-((dx - 80) * (dx - 80) + (dy + 60) * (dy + 60)) / 400.0);
        const float f = static_cast<float>(v) + noise(rng);
        p[static_cast<std::size_t>(y) * N + x] = f;
        lo = std::min(lo, f);
        hi = std::max(hi, f);
      }
    image.MinValue = image.PlaneMin[1] = lo;
    image.MaxValue = image.PlaneMax[1] = hi;
  }
};

const Source &TheSource() {
  static const Source source;
  return source;
}

void ResetSlots() {
  if (!SlotUsed[SourceSlot]) {
    SlotImage[SourceSlot] = TheSource().image;
    SlotUsed[SourceSlot] = true;
  }
  SlotImage[WorkSlot] = TheSource().image;
  SlotUsed[WorkSlot] = true;
}

double InnerPsnr(const float *ours, const float *theirs, int w, int h) {
  double se = 0;
  long n = 0;
  for (int y = h / 8; y < 7 * h / 8; ++y)
    for (int x = w / 8; x < 7 * w / 8; ++x) {
      const double d = ours[static_cast<std::size_t>(y) * w + x] - theirs[static_cast<std::size_t>(y) * w + x];
      se += d * d;
      ++n;
    }
  const double mse = se / static_cast<double>(std::max(n, 1L));
  return mse == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

enum Peer { PeerLanczos4 = 0, PeerCubic = 1 };

void BM_EnlargeHiF(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const auto peer = static_cast<Peer>(state.range(1));
  const BothWorkers workers(state.range(2));
  BuildKernelTable();
  const cv::Mat src(N, N, CV_32F, const_cast<float *>(TheSource().image.Planes[1].data()));
  cv::Mat cvOut;
  const auto runPeer = [&] {
    cv::resize(src, cvOut, cv::Size(2 * N, 2 * N), 0, 0, peer == PeerLanczos4 ? cv::INTER_LANCZOS4 : cv::INTER_CUBIC);
    benchmark::DoNotOptimize(cvOut.data);
    return cvOut.cols == 2 * N;
  };
  const auto runOurs = [&] {
    const bool ok = Enlarge2xHiF(SourceSlot, WorkSlot, true, mode, 3);
    benchmark::DoNotOptimize(SlotImage[WorkSlot].Planes[1].data());
    return ok;
  };
  ResetSlots();
  if (!runOurs() || !runPeer()) {
    state.SkipWithError("a task failed");
    return;
  }
  const double psnr = InnerPsnr(SlotImage[WorkSlot].Planes[1].data(), cvOut.ptr<float>(), 2 * N, 2 * N);
  state.counters["psnr_dB"] = psnr;
  if (!(psnr > 25.0)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  double ours = 0;
  RunBesidePeer(
      state,
      [&] {
        bool ok = false;
        ours += SecondsOf([&] { ok = runOurs(); });
        return ok;
      },
      runPeer, ResetSlots);
  state.counters["s_per_MP"] = ours / static_cast<double>(state.iterations()) / (N * N / 1e6);
  state.SetItemsProcessed(state.iterations() * std::int64_t{4} * N * N);
}

BENCHMARK(BM_EnlargeHiF)
    ->ArgNames({"mode", "peer", "one_core"})
    ->Args({0, PeerLanczos4, 1})
    ->Args({0, PeerCubic, 1})
    ->Args({0, PeerLanczos4, 0})
    ->Args({1, PeerLanczos4, 1})
    ->Args({1, PeerCubic, 1})
    ->Args({1, PeerLanczos4, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
