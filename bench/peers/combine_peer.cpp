// Two-image combining on 4656 x 3520 float images, grey and colour, one core and all cores,
// beside OpenCV on the same data:
// - CombineImagesShifted with a whole shift (add, subtract, minimum, maximum) beside
//   cv::add / subtract / min / max of the overlapping slices;
// - with a half-pixel shift and "Bikubisch" beside warpAffine INTER_CUBIC plus add;
// - WarpImage with a warp grid beside remap INTER_CUBIC with the same map;
// - DivideByFlat beside cv::divide; and the flat optimiser on a 24 MP raw alone.
// Before timing, both outputs are compared: exactly for the whole shifts and the division,
// within the kernels' difference for the cubic paths.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/Interpolation.h"
#include "core/NoData.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/DarkFlat.h"
#include "measure/ImageTransfer.h"
#include "measure/RegistrationTransforms.h"
#include "stacking/CombineImages.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 4656, H = 3520;

cv::Mat PlaneMat(int slot, int plane) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<std::size_t>(plane)].data());
}

// Slots 1 (first), 2 (second) and 3 (target) for planes 1 or 3.
void Prepare(int planes) {
  static int made = 0;
  if (made != planes) {
    ResetAllSlots();
    made = planes;
  }
  FillRandomSlot(1, W, H, planes, 11);
  FillRandomSlot(2, W, H, planes, 77);
  FillRandomSlot(3, W, H, planes, 11);
}

// The peer's threads, and the "Multicores" option, without which a combination runs on
// one worker whatever the pool holds. cores: 1, 4 (both on four workers) or 0 (all).
void SetThreads(std::int64_t cores) {
  cv::setNumThreads(cores == 0 ? -1 : static_cast<int>(cores));
  if (cores > 1)
    SetParallelWorkerCount(static_cast<int>(cores));
  UseMultiCore = cores != 1;
}

// The largest difference over the interior rectangle, relative to the value range.
double InteriorDifference(int slot, int planes, const std::vector<cv::Mat> &peer, cv::Rect inner) {
  double worst = 0;
  for (int p = 1; p <= planes; ++p) {
    cv::Mat diff;
    cv::absdiff(PlaneMat(slot, p)(inner), peer[static_cast<std::size_t>(p - 1)](inner), diff);
    double lo, hi;
    cv::minMaxLoc(diff, &lo, &hi);
    worst = std::max(worst, hi);
  }
  return worst / 65535.0;
}

// Whole shift (5, -3): first (x, y) meets second (x + 5, y - 3).
void BM_CombineWholeShift(benchmark::State &state) {
  const int mode = static_cast<int>(state.range(0));
  const int planes = static_cast<int>(state.range(1));
  Workers workers(state.range(2));
  SetThreads(state.range(2));
  Prepare(planes);
  const cv::Rect firstRoi(0, 3, W - 5, H - 3), secondRoi(5, 0, W - 5, H - 3);
  std::vector<cv::Mat> peer;
  for (int p = 0; p < planes; ++p)
    peer.emplace_back(H, W, CV_32F, cv::Scalar(0));
  const auto runPeer = [&] {
    for (int p = 1; p <= planes; ++p) {
      const cv::Mat a = PlaneMat(1, p)(firstRoi), b = PlaneMat(2, p)(secondRoi);
      cv::Mat out = peer[static_cast<std::size_t>(p - 1)](firstRoi);
      switch (mode) {
      case CombineSubtract:
        cv::subtract(a, b, out);
        break;
      case CombineAdd:
        cv::add(a, b, out);
        break;
      case CombineMinimum:
        cv::min(a, b, out);
        break;
      default:
        cv::max(a, b, out);
        break;
      }
    }
    benchmark::DoNotOptimize(peer[0].data);
    return true;
  };
  const auto runOurs = [&] { return CombineImagesShifted(1, 2, 3, 1, {10, 10}, {}, {15, 7}, {}, mode); };
  runOurs();
  runPeer();
  if (InteriorDifference(3, planes, peer, firstRoi) != 0) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * planes * 12);
}
BENCHMARK(BM_CombineWholeShift)
    ->ArgNames({"mode", "planes", "cores"})
    ->ArgsProduct({{-1, 0, 1, 2}, {1, 3}, {1, 4, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Half-pixel shift with "Bikubisch": first (x, y) meets second (x + 0.5, y + 0.5).
void BM_CombineHalfPixelBicubic(benchmark::State &state) {
  const int planes = static_cast<int>(state.range(0));
  Workers workers(state.range(1));
  SetThreads(state.range(1));
  Prepare(planes);
  InterpolationMethodGuard method(MethodBicubic);
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, 0.5, 0, 1, 0.5);
  std::vector<cv::Mat> warped(static_cast<std::size_t>(planes)), peer(static_cast<std::size_t>(planes));
  const auto runPeer = [&] {
    for (int p = 1; p <= planes; ++p) {
      const std::size_t i = static_cast<std::size_t>(p - 1);
      cv::warpAffine(PlaneMat(2, p), warped[i], m, cv::Size(W, H), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP);
      cv::add(PlaneMat(1, p), warped[i], peer[i]);
    }
    benchmark::DoNotOptimize(peer[0].data);
    return true;
  };
  const auto runOurs = [&] { return CombineImagesShifted(1, 2, 3, 1, {10, 10}, {}, {10.5f, 10.5f}, {}, CombineAdd); };
  runOurs();
  runPeer();
  // The kernels differ a little (ours is not OpenCV's a = -0.75 kernel); on noise the
  // difference stays far below the range.
  const double d = InteriorDifference(3, planes, peer, cv::Rect(4, 4, W - 8, H - 8));
  state.counters["max_diff_of_range"] = d;
  if (d > 0.25) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * planes * 12);
}
BENCHMARK(BM_CombineHalfPixelBicubic)
    ->ArgNames({"planes", "cores"})
    ->ArgsProduct({{1, 3}, {1, 4, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// WarpImage with a small rotation and a smooth warp grid beside remap with the same map.
void BM_WarpImageGrid(benchmark::State &state) {
  Workers workers(state.range(0));
  SetThreads(state.range(0));
  if (state.range(0) > 1) { // four workers on both sides
    SetParallelWorkerCount(static_cast<int>(state.range(0)));
    cv::setNumThreads(static_cast<int>(state.range(0)));
  }
  Prepare(1);
  InterpolationMethodGuard method(MethodBicubic);
  MarkTransform = {3.25, -2.5, std::cos(0.002), std::sin(0.002)};
  CometOffset = {};
  WarpGridWidth = W / 4 + 2;
  WarpGridHeight = H / 4 + 2;
  WarpGrid.assign(static_cast<std::size_t>(WarpGridWidth) * static_cast<std::size_t>(WarpGridHeight), {});
  for (int gy = 0; gy < WarpGridHeight; ++gy)
    for (int gx = 0; gx < WarpGridWidth; ++gx)
      WarpGrid[static_cast<std::size_t>(gy * WarpGridWidth + gx)] = {static_cast<float>(0.8 * std::sin(gx * 0.01)),
                                                                     static_cast<float>(0.6 * std::cos(gy * 0.013))};
  const TTransferTransform t = TransferTransform(3, {}, {}, {}, {});
  cv::Mat mapX(H, W, CV_32F), mapY(H, W, CV_32F);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const TWarpCell d = WarpDisplacement(x, y);
      mapX.at<float>(y, x) = static_cast<float>(t.Tx + t.A * x - t.B * y + d.Dx);
      mapY.at<float>(y, x) = static_cast<float>(t.Ty + t.B * x + t.A * y + d.Dy);
    }
  cv::Mat out;
  const auto runPeer = [&] {
    cv::remap(PlaneMat(2, 1), out, mapX, mapY, cv::INTER_CUBIC);
    benchmark::DoNotOptimize(out.data);
    return true;
  };
  const auto runOurs = [&] { return WarpImage(2, 3, 3, {}, {}, {}, {}); };
  runOurs();
  runPeer();
  const double d = InteriorDifference(3, 1, {out}, cv::Rect(8, 8, W - 16, H - 16));
  state.counters["max_diff_of_range"] = d;
  if (d > 0.25) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer);
  WarpGrid.clear();
  WarpGridWidth = WarpGridHeight = 0;
  MarkTransform = {};
}
BENCHMARK(BM_WarpImageGrid)->ArgName("cores")->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

// Division by a flat of values 0.5 .. 1.5 (none at the cut-off), result not rescaled.
void BM_DivideByFlat(benchmark::State &state) {
  const int planes = static_cast<int>(state.range(0));
  Workers workers(state.range(1));
  SetThreads(state.range(1));
  Prepare(planes);
  // Slot 4: the flat.
  if (!SlotUsed[4] || SlotImage[4].PlaneCount != planes) {
    FreeSlot(4);
    FIT &flat = SlotImage[4];
    flat = FIT{};
    flat.Width = W;
    flat.Height = H;
    flat.PlaneCount = planes;
    flat.IsColor = planes == 3;
    for (int p = 1; p <= planes; ++p) {
      flat.Planes[static_cast<std::size_t>(p)] = RandomPlane(std::size_t{W} * H, 500u + static_cast<unsigned>(p));
      for (float &v : flat.Planes[static_cast<std::size_t>(p)])
        v = 0.5f + v / 65535.0f;
    }
    SlotUsed[4] = true;
  }
  std::vector<cv::Mat> peer(static_cast<std::size_t>(planes));
  const auto reset = [&] {
    for (int p = 1; p <= planes; ++p)
      std::memcpy(SlotImage[3].Planes[static_cast<std::size_t>(p)].data(),
                  SlotImage[1].Planes[static_cast<std::size_t>(p)].data(), sizeof(float) * W * H);
  };
  const auto runPeer = [&] {
    for (int p = 1; p <= planes; ++p)
      cv::divide(PlaneMat(1, p), PlaneMat(4, p), peer[static_cast<std::size_t>(p - 1)]);
    benchmark::DoNotOptimize(peer[0].data);
    return true;
  };
  const auto runOurs = [&] {
    DivideByFlat(1, 3, 4, false, false);
    return true;
  };
  reset();
  runOurs();
  runPeer();
  const double d = InteriorDifference(3, planes, peer, cv::Rect(0, 0, W, H));
  state.counters["max_diff_of_range"] = d;
  if (d > 1e-6) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, runOurs, runPeer, reset);
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * planes * 12);
}
BENCHMARK(BM_DivideByFlat)
    ->ArgNames({"planes", "cores"})
    ->ArgsProduct({{1, 3}, {1, 4, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The flat optimiser on a 6000 x 4000 raw (green checkerboard, vignetted flat), all cores.
void BM_FlatOptimiserRaw24MP(benchmark::State &state) {
  Workers workers(0);
  constexpr int RW = 6000, RH = 4000;
  ResetAllSlots();
  const auto make = [](int slot, auto value) {
    FIT &img = SlotImage[static_cast<std::size_t>(slot)];
    img = FIT{};
    img.Width = RW;
    img.Height = RH;
    img.PlaneCount = 1;
    img.Planes[1].resize(std::size_t{RW} * RH);
    for (int y = 0; y < RH; ++y)
      for (int x = 0; x < RW; ++x)
        img.Planes[1][static_cast<std::size_t>(y) * RW + static_cast<std::size_t>(x)] = value(x, y);
    SlotUsed[static_cast<std::size_t>(slot)] = true;
  };
  const auto vignette = [](int x, int y) {
    const double dx = (x - RW / 2.0) / RW, dy = (y - RH / 2.0) / RH;
    return 1.0 - 0.6 * (dx * dx + dy * dy);
  };
  const auto colour = [](int x, int y) { return (x + y) % 2 == 0 ? 1.0 : (y % 2 == 0 ? 0.55 : 0.4); };
  std::uint32_t h = 1;
  make(1, [&](int x, int y) {
    h = h * 1664525u + 1013904223u;
    return static_cast<float>(3000.0 * colour(x, y) * vignette(x, y) + 500.0 + (h >> 24));
  });
  make(3, [](int, int) { return 0.0f; });
  make(4, [&](int x, int y) { return static_cast<float>(20000.0 * colour(x, y) * vignette(x, y)); });
  for (auto _ : state) {
    state.PauseTiming();
    SlotImage[3].Planes[1] = SlotImage[1].Planes[1];
    state.ResumeTiming();
    DivideByFlat(1, 3, 4, true, true);
  }
  ResetAllSlots();
}
BENCHMARK(BM_FlatOptimiserRaw24MP)->Unit(benchmark::kMillisecond)->Iterations(2);

} // namespace

BENCHMARK_MAIN();
