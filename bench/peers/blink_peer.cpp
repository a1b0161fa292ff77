// One brightness step of the blink window on a 1600 x 1000 24-bit snapshot beside OpenCV's
// saturating add of 1 on the same bytes (cv::add with a scalar), one core. Both start from
// the same bytes each iteration and must give the same result before anything is timed.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "display/Raster.h"
#include "stacking/Blink.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cstring>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 1600, H = 1000;

void BM_BrightnessStep(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  cv::setNumThreads(1);
  const int delta = static_cast<int>(state.range(0));
  Raster ours;
  ours.Allocate(W, H, RasterFormat::Rgb24);
  std::vector<std::uint8_t> start(ours.ByteCount());
  std::mt19937 rng(9);
  for (auto &b : start)
    b = static_cast<std::uint8_t>(rng());
  cv::Mat peer(H, W, CV_8UC3);
  const auto reset = [&] {
    std::memcpy(ours.Data(), start.data(), start.size());
    for (int y = 0; y < H; ++y)
      std::memcpy(peer.ptr(y), start.data() + static_cast<std::size_t>(y) * ours.Stride, std::size_t{W} * 3);
  };
  const cv::Scalar step(delta, delta, delta);
  reset();
  AddSaturatedPicture(ours, delta);
  cv::add(peer, step, peer);
  for (int y = 0; y < H; ++y)
    if (std::memcmp(peer.ptr(y), ours.Row(y), std::size_t{W} * 3) != 0) {
      state.SkipWithError("the outputs disagree");
      return;
    }
  RunBesidePeer(
      state,
      [&] {
        AddSaturatedPicture(ours, delta);
        benchmark::DoNotOptimize(ours.Data());
        return true;
      },
      [&] {
        cv::add(peer, step, peer);
        benchmark::DoNotOptimize(peer.data);
        return true;
      },
      reset);
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * 3);
}
BENCHMARK(BM_BrightnessStep)->ArgName("delta")->Arg(1)->Arg(-1)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
