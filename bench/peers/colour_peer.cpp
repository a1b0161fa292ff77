// The colour routines on a 24 MP (6000 x 4000) colour image beside OpenCV, one core and all
// cores: luma (ColorToGray's plane beside cvtColor RGB2GRAY on float), luminance (beside pow,
// transform with the weights and pow back), colour-fringe removal (beside medianBlur 5 x 5
// on the two planes it rewrites), the camera profile in place and the colour correction into
// a copy (both beside transform with the 3 x 3 matrix); the luma command as a whole beside
// cvtColor. Before timing, each pair's outputs
// are compared (largest difference over the data range); a pair that disagrees is skipped.
// OpenCV works on interleaved pixels, we on planes: the peer's input is interleaved once,
// outside the timing.
#include "../BenchSupport.h"

#include "colour/ColorCorrection.h"
#include "colour/ColourCommands.h"
#include "colour/ColourMatrix.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "measure/ColorConversion.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000, H = 4000;
constexpr int SrcSlot = 1, DstSlot = 2;

// A smooth colour field with noise; blue follows green with a fringe-like offset.
const std::vector<float> &Source(int plane) {
  static std::vector<float> planes[4];
  std::vector<float> &p = planes[plane];
  if (p.empty()) {
    p.resize(static_cast<std::size_t>(W) * H);
    std::mt19937 rng(17 + plane);
    std::normal_distribution<float> noise(0.0f, 50.0f);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        p[static_cast<std::size_t>(y) * W + x] =
            std::max(0.0f, 9000.0f + 3000.0f * plane + 8000.0f * std::sin(0.004f * x * plane) * std::cos(0.003f * y) +
                               noise(rng));
  }
  return p;
}

void SetSlot(int slot) {
  FIT &img = SlotImage[slot];
  img.Width = W;
  img.Height = H;
  img.PlaneCount = 3;
  img.IsColor = true;
  img.ColorModel = 0;
  for (int p = 1; p <= 3; ++p)
    img.Planes[p] = Source(p);
  SlotUsed[slot] = true;
  UpdateMinMax(slot);
  ResetDisplaySettings(slot, 0);
}

void Restore(int slot) {
  for (int p = 1; p <= 3; ++p)
    std::memcpy(SlotImage[slot].Planes[p].data(), Source(p).data(), Source(p).size() * sizeof(float));
}

const cv::Mat &Interleaved() {
  static cv::Mat m;
  if (m.empty()) {
    std::vector<cv::Mat> planes;
    for (int p = 1; p <= 3; ++p)
      planes.emplace_back(H, W, CV_32F, const_cast<float *>(Source(p).data()));
    cv::merge(planes, m);
  }
  return m;
}

// The largest difference over the data range (1 = as large as the range).
double RelativeDifference(const float *a, const float *b, std::size_t n, std::size_t stride = 1) {
  double worst = 0, lo = 1e30, hi = -1e30;
  for (std::size_t i = 0; i < n; ++i) {
    worst = std::max(worst, std::fabs(static_cast<double>(a[i]) - b[i * stride]));
    lo = std::min(lo, static_cast<double>(b[i * stride]));
    hi = std::max(hi, static_cast<double>(b[i * stride]));
  }
  return worst / std::max(hi - lo, 1e-30);
}

struct BothWorkers {
  Workers ours;
  // arg: 1, 4 (both on four workers) or 0 (all processors).
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    if (arg > 1)
      SetParallelWorkerCount(static_cast<int>(arg));
    cv::setNumThreads(arg == 0 ? UsableProcessorCount() : static_cast<int>(arg));
  }
  ~BothWorkers() { cv::setNumThreads(1); }
};

template <class Ours, class Peer, class Prepare>
void Compare(benchmark::State &state, double difference, double limit, Ours runOurs, Peer runPeer, Prepare prepare) {
  state.counters["max_rel_diff"] = difference;
  if (!(difference <= limit)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        runOurs();
        return true;
      },
      [&] {
        runPeer();
        return true;
      },
      prepare);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(W) * H);
}

void BM_Luma(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot);
  Plane grey;
  cv::Mat peer;
  const auto ours = [&] { GrayPlaneOf(SrcSlot, false, grey); };
  const auto theirs = [&] { cv::cvtColor(Interleaved(), peer, cv::COLOR_RGB2GRAY); };
  ours();
  theirs();
  Compare(state, RelativeDifference(grey.data(), peer.ptr<float>(), grey.size()), 1e-5, ours, theirs, [] {});
}

// The luma command "Farb-Bild in s/w umwandeln (Luma)" as a user runs it: a new image of the
// grey values with its extremes, histogram and history (the window hook shows nothing),
// beside cvtColor into its reused output. The image of the last run is closed untimed.
void BM_LumaCommand(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot);
  SlotHasWindow[SrcSlot] = true;
  Hooks().activeWindowSlot = [] { return SrcSlot; };
  int made = -1;
  cv::Mat peer;
  const auto close = [&] {
    if (made > 0)
      ReleaseSlot(made);
    made = -1;
  };
  const auto ours = [&] { made = RunColorToGrayCommand(false, "Luma"); };
  const auto theirs = [&] { cv::cvtColor(Interleaved(), peer, cv::COLOR_RGB2GRAY); };
  ours();
  theirs();
  const double d = made > 0 ? RelativeDifference(SlotImage[static_cast<std::size_t>(made)].Planes[1].data(),
                                                 peer.ptr<float>(), static_cast<std::size_t>(W) * H)
                            : 1.0;
  Compare(state, d, 1e-5, ours, theirs, close);
  close();
  ResetShellHooks();
  SlotHasWindow[SrcSlot] = false;
}

void BM_Luminance(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot);
  const double low = std::min<double>(SlotImage[SrcSlot].MinValue, DisplayBlackPoint(SrcSlot));
  const double high = std::max<double>(SlotImage[SrcSlot].MaxValue, DisplayWhitePoint(SrcSlot));
  const double range = std::max(high - low, 0.01);
  Plane grey;
  cv::Mat norm, lin, sum, peer;
  const cv::Matx13f weights(0.2126f, 0.7152f, 0.0722f);
  const auto ours = [&] { GrayPlaneOf(SrcSlot, true, grey); };
  const auto theirs = [&] {
    Interleaved().convertTo(norm, CV_32F, 1.0 / range, -low / range);
    cv::pow(norm, 2.2, lin);
    cv::transform(lin, sum, weights);
    cv::pow(sum, 1.0 / 2.2, peer);
    peer.convertTo(peer, CV_32F, range, low);
  };
  ours();
  theirs();
  Compare(state, RelativeDifference(grey.data(), peer.ptr<float>(), grey.size()), 1e-5, ours, theirs, [] {});
}

void BM_FringeRemoval(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot);
  SetSlot(DstSlot);
  cv::Mat red(H, W, CV_32F, const_cast<float *>(Source(1).data())),
      blue(H, W, CV_32F, const_cast<float *>(Source(3).data()));
  cv::Mat outRed, outBlue;
  const auto ours = [&] { RemoveColorFringes(SrcSlot, DstSlot, 0, W - 1, 0, H - 1, FringeLimit); };
  const auto theirs = [&] {
    cv::medianBlur(red, outRed, 5);
    cv::medianBlur(blue, outBlue, 5);
  };
  // Different operations (a median of differences to green, a median of values): the
  // peer's output is a cost reference, not an oracle.
  ours();
  theirs();
  Compare(state, 0.0, 0.0, ours, theirs, [] { Restore(DstSlot); });
}

TColourMatrix ProfileMatrix() {
  return {1.7f, -0.5f, -0.2f, -0.3f, 1.5f, -0.2f, 0.05f, -0.45f, 1.4f};
}

double MatrixDifference(int slot, const cv::Mat &peer) {
  double worst = 0;
  for (int p = 0; p < 3; ++p)
    worst = std::max(worst, RelativeDifference(SlotImage[slot].Planes[p + 1].data(), peer.ptr<float>() + p,
                                               static_cast<std::size_t>(W) * H, 3));
  return worst;
}

void BM_CameraProfileMatrix(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot);
  const TColourMatrix c = ProfileMatrix();
  cv::Mat peer;
  const cv::Matx33f m(c.data());
  const auto ours = [&] { ApplyColourMatrix(SrcSlot, SrcSlot, c); };
  const auto theirs = [&] { cv::transform(Interleaved(), peer, m); };
  ours();
  theirs();
  const double d = MatrixDifference(SrcSlot, peer);
  Compare(state, d, 1e-5, ours, theirs, [] { Restore(SrcSlot); });
}

void BM_ColorCorrection(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot);
  SetSlot(DstSlot);
  const std::array<double, 9> percent = {120, -15, -5, -10, 115, -5, 2.5, -30, 127.5};
  cv::Matx33f m;
  for (int i = 0; i < 9; ++i)
    m.val[i] = static_cast<float>(percent[static_cast<std::size_t>(i)] / 100.0);
  cv::Mat peer;
  const auto ours = [&] { ApplyColorCorrection(SrcSlot, DstSlot, percent); };
  const auto theirs = [&] { cv::transform(Interleaved(), peer, m); };
  ours();
  theirs();
  Compare(state, MatrixDifference(DstSlot, peer), 1e-5, ours, theirs, [] {});
}

} // namespace

BENCHMARK(BM_Luma)->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LumaCommand)->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Luminance)->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FringeRemoval)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CameraProfileMatrix)->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ColorCorrection)->Arg(1)->Arg(4)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
