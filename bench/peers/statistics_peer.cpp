// The statistics of a 24 MP colour image beside OpenCV's cv::meanStdDev plus cv::minMaxLoc
// on the same three planes, one core and all cores. Before timing, both must agree: means
// and deviations within rounding, extremes and their positions exactly (the planes hold no
// no-data pixels, which OpenCV would count).
#include "../BenchSupport.h"

#include "core/RegionStatistics.h"
#include "core/Slots.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cmath>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
// Both sides read this one slot, so it must be filled before either runs.
constexpr int Slot = 5;

struct PeerResult {
  double mean[3], deviation[3], min[3], max[3];
  cv::Point minAt[3], maxAt[3];
};

void PeerStatistics(PeerResult &r) {
  for (int p = 0; p < 3; ++p) {
    // cv::Mat takes rows before columns and wraps the slot's memory without copying it, so the
    // plane must hold W * H contiguous floats. Colour planes sit at 1 to 3, hence p + 1.
    const cv::Mat plane(H, W, CV_32F, SlotImage[Slot].Planes[static_cast<std::size_t>(p + 1)].data());
    cv::Scalar mean, deviation;
    cv::meanStdDev(plane, mean, deviation);
    cv::minMaxLoc(plane, &r.min[p], &r.max[p], &r.minAt[p], &r.maxAt[p]);
    r.mean[p] = mean[0];
    r.deviation[p] = deviation[0];
  }
}

// Tolerances are relative: a mean of 1000 may differ by 0.001. Our side keeps the variance, so its
// root is compared. Extremes are floats that OpenCV widened to double, so casting back loses
// nothing and equality is fair; with tied extremes both must report the same pixel.
bool Agree(const RegionStatistics &ours, const PeerResult &peer) {
  for (int p = 0; p < 3; ++p) {
    const TPlaneStatistics &s = ours.Planes[static_cast<std::size_t>(p + 1)];
    if (std::fabs(s.Mean - peer.mean[p]) > 1e-6 * std::fabs(peer.mean[p]) ||
        std::fabs(std::sqrt(s.Variance) - peer.deviation[p]) > 1e-6 * peer.deviation[p] ||
        s.Min != static_cast<float>(peer.min[p]) || s.Max != static_cast<float>(peer.max[p]) ||
        s.MinX != peer.minAt[p].x || s.MinY != peer.minAt[p].y || s.MaxX != peer.maxAt[p].x ||
        s.MaxY != peer.maxAt[p].y)
      return false;
  }
  return true;
}

void BM_RegionStatisticsBesideOpenCV(benchmark::State &state) {
  const Workers ours(state.range(0));
  // OpenCV has its own thread count, which must match ours for a fair comparison: argument 1 means
  // one core, 0 all.
  cv::setNumThreads(state.range(0) == 1 ? 1 : UsableProcessorCount());
  FillRandomSlot(Slot, W, H, 3, 90);
  RegionStatistics stats;
  PeerResult peer{};
  // The rectangle's corners are inclusive, so W - 1 and H - 1 cover the whole plane, as the peer
  // does.
  ComputeRegionStatistics(Slot, {0, 0, W - 1, H - 1}, stats);
  PeerStatistics(peer);
  if (!Agree(stats, peer)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        ComputeRegionStatistics(Slot, {0, 0, W - 1, H - 1}, stats);
        benchmark::DoNotOptimize(stats);
        return true;
      },
      [&] {
        PeerStatistics(peer);
        benchmark::DoNotOptimize(peer);
        return true;
      });
  cv::setNumThreads(1);
  // One iteration counts 6000 * 4000 * 3 = 72,000,000 samples; 30 iterations already exceed 32
  // bits.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H * 3);
}
BENCHMARK(BM_RegionStatisticsBesideOpenCV)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
