// The recursive Gaussian and the live filter functions beside OpenCV on 4096 x 4096 planes,
// on one core and on all cores (OpenCV's threads and ours alike):
// - ApplyRecursiveGauss beside cv::GaussianBlur with the same sigma (radius / 1.49) and
//   OpenCV's own kernel size; before timing, both outputs are compared inside the image
//   (PSNR), and a pair that disagrees is skipped.
// - Functions 1, 2, 7, 13 and 18 on three planes beside cv::multiply of the same three
//   planes by a number: both read three planes and write three, so the ratio shows how far
//   a function is from the memory-bound floor (the results differ by design).
// - AdjustCIELAB beside cv::cvtColor RGB to Lab and back on a float picture.
// OpenCV is a benchmark-only peer: nothing else links it.
#include "../BenchSupport.h"

#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "processing/FilterRun.h"
#include "processing/FilterTable.h"
#include "processing/GaussFilters.h"
#include "processing/LiveFilters.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <memory>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 4096;
constexpr int H = 4096;

// Smooth data with noise, so that the comparison of the blurs is meaningful.
void FillSource(int planes) {
  if (SlotUsed[1] && SlotImage[1].PlaneCount == planes)
    return;
  ReleaseSlot(1);
  FillRandomSlot(1, W, H, planes, 77);
  FIT &img = SlotImage[1];
  for (int p = 1; p <= planes; ++p) {
    float *d = img.Planes[static_cast<std::size_t>(p)].data();
    ParallelRows(0, H, [&](int first, int end) {
      for (int y = first; y < end; ++y)
        for (int x = 0; x < W; ++x) {
          float &v = d[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)];
          v = 0.05f * v + 20000.0f + 15000.0f * std::sin(0.01f * x + p) * std::cos(0.007f * y);
        }
    });
  }
  img.MaxValue = 40000.0f;
  img.MinValue = 0.0f;
  DisplaySettings[1].Channels[0].Black = 2000.0f;
  DisplaySettings[1].Channels[0].White = 38000.0f;
}

void FreshTarget() {
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
}

double Psnr(const float *ours, const cv::Mat &theirs, int margin) {
  double se = 0;
  long n = 0;
  for (int y = margin; y < H - margin; ++y)
    for (int x = margin; x < W - margin; ++x) {
      const double d = ours[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] - theirs.at<float>(y, x);
      se += d * d;
      ++n;
    }
  const double mse = se / static_cast<double>(std::max(n, 1L));
  return mse == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 / mse);
}

struct PeerPicture {
  std::unique_ptr<float[]> memory;
  cv::Mat mat;
  PeerPicture(int w, int h, int type = CV_32F)
      : memory(NewPeerFloats(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) *
                             static_cast<std::size_t>(CV_MAT_CN(type)))),
        mat(h, w, type, memory.get()) {}
};

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

void BM_RecursiveGauss(benchmark::State &state) {
  const float radius = static_cast<float>(state.range(0)) / 100.0f;
  const BothWorkers workers(state.range(1));
  FillSource(1);
  FreshTarget();
  const double sigma = radius / 1.49;
  const cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data());
  PeerPicture dst(W, H);
  const auto peer = [&] {
    cv::GaussianBlur(src, dst.mat, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT);
    return dst.mat.data == reinterpret_cast<uchar *>(dst.memory.get());
  };
  const auto ours = [&] { return ApplyRecursiveGauss(1, 2, 0, 0, W - 1, 0, H - 1, radius, false, 0, 100, ""); };
  if (!ours() || !peer()) {
    state.SkipWithError("a blur failed");
    return;
  }
  const double psnr = Psnr(SlotImage[2].Planes[1].data(), dst.mat, static_cast<int>(8 * sigma) + 8);
  state.counters["psnr_dB"] = psnr;
  if (psnr < 40.0) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, ours, peer);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
}

// A dialog run over slots 1 (source) and 2 (work) with the whole image as region.
void RunLive(int fn, void (*body)(TFilterContext &)) {
  TFilterRun &run = FilterRun();
  run.WorkSlot = 2;
  run.DialogSourceSlot = 1;
  CurrentFilterFunction = fn;
  TFilterContext ctx(run, true);
  ctx.Region = {0, 0, W - 1, H - 1};
  ctx.WorkedOn = {false, true, true, true};
  body(ctx);
}

struct LiveFunction {
  int Function;
  void (*Body)(TFilterContext &);
};
constexpr LiveFunction LiveFunctions[] = {{1, PreviewUnsmear},
                                          {2, PreviewFlattenGradient},
                                          {7, PreviewSaturation},
                                          {13, PreviewDeinterlace},
                                          {18, PreviewHaloReduction}};

void BM_LiveFunction(benchmark::State &state) {
  const LiveFunction f = LiveFunctions[state.range(0)];
  const BothWorkers workers(state.range(1));
  FillSource(3);
  FreshTarget();
  ResetFunktionDefTable();
  // Settings that change the image (the knob positions of a typical use).
  FunktionDefTable[1].Trackbars[0].Position = 0.2f;
  FunktionDefTable[2].Trackbars[0].Position = 0.7f;
  FunktionDefTable[13].Trackbars[0].Position = 0.6f;
  FunktionDefTable[13].Trackbars[1].Position = 0.6f;
  FunktionDefTable[7].Trackbars[0].Position = 0.4f;
  PeerPicture out[3] = {PeerPicture(W, H), PeerPicture(W, H), PeerPicture(W, H)};
  cv::Mat in[3];
  for (int p = 0; p < 3; ++p)
    in[p] = cv::Mat(H, W, CV_32F, SlotImage[1].Planes[static_cast<std::size_t>(p + 1)].data());
  RunBesidePeer(
      state,
      [&] {
        RunLive(f.Function, f.Body);
        return true;
      },
      [&] {
        for (int p = 0; p < 3; ++p)
          cv::multiply(in[p], cv::Scalar(1.01), out[p].mat);
        return out[0].mat.data == reinterpret_cast<uchar *>(out[0].memory.get());
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H * 3);
}

void BM_AdjustCIELAB(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  FillSource(3);
  FreshTarget();
  // OpenCV's float Lab works on 0..1.
  PeerPicture rgb(W, H, CV_32FC3), lab(W, H, CV_32FC3), back(W, H, CV_32FC3);
  {
    const float *s[3] = {SlotImage[1].Planes[1].data(), SlotImage[1].Planes[2].data(), SlotImage[1].Planes[3].data()};
    float *d = rgb.memory.get();
    for (std::size_t i = 0; i < static_cast<std::size_t>(W) * H; ++i)
      for (int p = 0; p < 3; ++p)
        d[3 * i + static_cast<std::size_t>(p)] = s[p][i] / 40000.0f;
  }
  TCielabParams params;
  params.Saturation = 1.3;
  params.Contrast = 1.2;
  params.Brightness = 5;
  params.White = 38000;
  params.Black = 2000;
  RunBesidePeer(
      state,
      [&] {
        return AdjustCIELAB(1, 2, {0, 0, W - 1, H - 1}, params);
      },
      [&] {
        cv::cvtColor(rgb.mat, lab.mat, cv::COLOR_RGB2Lab);
        cv::cvtColor(lab.mat, back.mat, cv::COLOR_Lab2RGB);
        return back.mat.data == reinterpret_cast<uchar *>(back.memory.get());
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
}

BENCHMARK(BM_RecursiveGauss)
    ->ArgNames({"radius_x100", "one_core"})
    ->ArgsProduct({{100, 298, 1000, 10000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_LiveFunction)
    ->ArgNames({"function_index", "one_core"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_AdjustCIELAB)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
