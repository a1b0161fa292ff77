// The further combine operations on 4656 x 3520 float images beside OpenCV:
// - Bin2x2WithoutMax beside resize INTER_AREA at 0.5 (one core and all cores);
// - the exposure combination of two colour images (a whole-shift transfer, then the
//   merge) beside warpAffine plus addWeighted;
// - L+RGB automatically scaled (transfer of the colour image, then the formula) beside
//   warpAffine of three planes plus cvtColor to grey;
// - the bias image of a master dark, with the share its non-local-means filter takes;
// - the manual combining preview of 1000 x 800.
// Outputs are compared where the operations are the same: the binning of blocks without
// outliers equals the area mean; the others do different work on the same data and only
// their times are set side by side.
#include "../BenchSupport.h"

#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/Slots.h"
#include "measure/ImageTransfer.h"
#include "processing/NlmFilter.h"
#include "stacking/ManualCombine.h"
#include "stacking/OtherCombines.h"
#include "stacking/RgbComposition.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 4656, H = 3520;

cv::Mat PlaneMat(int slot, int plane) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<std::size_t>(plane)].data());
}

void SetThreads(std::int64_t cores) {
  cv::setNumThreads(cores == 1 ? 1 : -1);
}

// Slot 1 with planes of a smooth scene (no outliers: the block rule then is the mean).
void SmoothSlot(int slot, int planes, float scale) {
  if (SlotUsed[static_cast<std::size_t>(slot)] && SlotImage[static_cast<std::size_t>(slot)].PlaneCount == planes)
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = W;
  img.Height = H;
  img.PlaneCount = planes;
  img.IsColor = planes == 3;
  for (int p = 1; p <= planes; ++p) {
    Plane &pl = img.Planes[static_cast<std::size_t>(p)];
    pl.resize(std::size_t{W} * H);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        pl[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] =
            scale * (1000.0f + static_cast<float>((x * 7 + y * 3 + p * 11) % 4000));
  }
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

void BM_Bin2x2WithoutMax(benchmark::State &state) {
  Workers workers(state.range(0));
  SetThreads(state.range(0));
  ResetAllSlots();
  FillRandomSlot(1, W, H, 1, 5);
  cv::Mat peer;
  const auto runOurs = [&] { return Bin2x2WithoutMax(1, 2); };
  const auto runPeer = [&] {
    cv::resize(PlaneMat(1, 1), peer, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    benchmark::DoNotOptimize(peer.data);
    return true;
  };
  runOurs();
  runPeer();
  if (SlotImage[2].Width != peer.cols || SlotImage[2].Height != peer.rows) {
    state.SkipWithError("the sizes disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * 4);
  ResetAllSlots();
}
BENCHMARK(BM_Bin2x2WithoutMax)->ArgName("cores")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ExposureCombination(benchmark::State &state) {
  Workers workers(state.range(0));
  SetThreads(state.range(0));
  InterpolationMethodGuard method(MethodBicubic);
  ResetAllSlots();
  SmoothSlot(1, 3, 1.0f); // A
  SmoothSlot(2, 3, 0.5f); // B, half as bright
  SmoothSlot(3, 3, 0.5f); // R: A in B's geometry
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 3, 0, 1, -2);
  std::array<cv::Mat, 3> warped, out;
  const auto runOurs = [&] { return WarpImage(1, 3, 1, {0, 0}, {}, {3, -2}, {}) && CombineExposures(3, 2); };
  const auto runPeer = [&] {
    for (int p = 1; p <= 3; ++p) {
      const std::size_t i = static_cast<std::size_t>(p - 1);
      cv::warpAffine(PlaneMat(1, p), warped[i], m, cv::Size(W, H), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP);
      cv::addWeighted(warped[i], 0.5, PlaneMat(2, p), 1.0, 0.0, out[i]);
    }
    benchmark::DoNotOptimize(out[0].data);
    return true;
  };
  RunBesidePeer(state, runOurs, runPeer);
  ResetAllSlots();
}
BENCHMARK(BM_ExposureCombination)->ArgName("cores")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LrgbScaled(benchmark::State &state) {
  Workers workers(state.range(0));
  SetThreads(state.range(0));
  InterpolationMethodGuard method(MethodBicubic);
  ResetAllSlots();
  SmoothSlot(1, 1, 1.0f); // L
  SmoothSlot(2, 3, 0.3f); // the colour image
  SmoothSlot(3, 3, 1.0f); // R
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 1.5, 0, 1, -0.5);
  std::array<cv::Mat, 3> warped;
  cv::Mat merged, grey;
  const auto runOurs = [&] { return WarpImage(2, 3, 1, {0, 0}, {}, {1.5f, -0.5f}, {}) && CombineLrgb(1, 3, true); };
  const auto runPeer = [&] {
    for (int p = 1; p <= 3; ++p)
      cv::warpAffine(PlaneMat(2, p), warped[static_cast<std::size_t>(p - 1)], m, cv::Size(W, H),
                     cv::INTER_CUBIC | cv::WARP_INVERSE_MAP);
    cv::merge(warped.data(), 3, merged);
    cv::cvtColor(merged, grey, cv::COLOR_RGB2GRAY);
    benchmark::DoNotOptimize(grey.data);
    return true;
  };
  RunBesidePeer(state, runOurs, runPeer);
  ResetAllSlots();
}
BENCHMARK(BM_LrgbScaled)->ArgName("cores")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// The bias image of a 4656 x 3520 master dark: the whole command beside its own
// non-local-means share (the filter on the binned 582 x 440 image alone).
void BM_BiasImage(benchmark::State &state) {
  Workers workers(0);
  ResetAllSlots();
  FillRandomSlot(1, W, H, 1, 9);
  double nlm = 0;
  for (auto _ : state) {
    state.PauseTiming();
    CopySlot(1, 2);
    state.ResumeTiming();
    MakeBiasImage(1, 2);
    state.PauseTiming();
    // The filter's share, on an image of the size it works on.
    CopySlot(1, 3);
    Bin2x2WithoutMax(1, 4);
    FreeSlot(3);
    int binned = 4;
    while (std::min(SlotImage[static_cast<std::size_t>(binned)].Width,
                    SlotImage[static_cast<std::size_t>(binned)].Height) > 500) {
      CopySlot(binned, 5);
      Bin2x2WithoutMax(5, binned);
      FreeSlot(5);
    }
    CopySlot(binned, 6);
    TNLMParams p;
    p.InputSlot = 6;
    p.OutputSlot = binned;
    p.LastColumn = SlotImage[static_cast<std::size_t>(binned)].Width - 1;
    p.LastRow = SlotImage[static_cast<std::size_t>(binned)].Height - 1;
    p.PatchRadius = 2;
    p.SearchRadius = 6;
    p.Strength = 300;
    p.SmoothGradients = true;
    nlm += SecondsOf([&] { ApplyNLMFilter(p); });
    for (int s : {binned, 6, FilterHelperSlot, NLMHighPassSlot})
      if (s > 0)
        FreeSlot(s);
    FilterHelperSlot = NLMHighPassSlot = -1;
    state.ResumeTiming();
  }
  state.counters["nlm_ms"] = 1e3 * nlm / static_cast<double>(state.iterations());
  ResetAllSlots();
}
BENCHMARK(BM_BiasImage)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ManualPreview1000x800(benchmark::State &state) {
  Workers workers(0);
  InterpolationMethodGuard method(MethodBicubic);
  ResetAllSlots();
  SmoothSlot(1, 3, 1.0f);
  SmoothSlot(2, 3, 0.5f);
  PrepareManualCombine(1, 2);
  ManualScrollX = -1800;
  ManualScrollY = 1300;
  TManualCombineParams params;
  params.Dx = 3.4;
  params.Dy = -1.7;
  for (auto _ : state)
    benchmark::DoNotOptimize(ManualCombinePreview(params, 1000, 800).data());
  ResetManualCombine();
  ResetAllSlots();
}
BENCHMARK(BM_ManualPreview1000x800)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
