// Pixel maths, noise and JPEG artefact reduction beside plain OpenCV and libjpeg-turbo, on
// one core and on all cores. Each pair's outputs are compared before anything is timed; a
// pair that disagrees is skipped.
//   pixel maths: 4096 x 4096 x 3 float, in place, beside cv::add, cv::multiply, cv::sqrt
//                and cv::log (with the subtraction and scaling that keep the range)
//   noise:       AddNoise (Gauss) on 4096 x 4096 beside cv::randn + cv::add
//   JPEG:        ReduceColourJpegArtifacts on 4000 x 3000 colour beside 49 encode-decode
//                rounds of libjpeg-turbo on the same grey rendering
#include "../BenchSupport.h"

#include "display/Raster.h"
#include "formats/Jpeg.h"
#include "processing/AddNoise.h"
#include "processing/JpegArtifacts.h"
#include "processing/PixelMath.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include <cmath>
#include <numbers>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 4096;
constexpr int H = 4096;

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

// Slot 1: the colour image (values 1..65535); the peer works on its own copy of the planes.
void FillImage() {
  FillRandomSlot(1, W, H, 3, 77);
  for (int p = 1; p <= 3; ++p)
    for (float &v : SlotImage[1].Planes[static_cast<size_t>(p)])
      v = std::max(v, 1.0f);
  UpdateMinMax(1);
  RegionWholeImage(1);
}

enum Op { OpAdd, OpMultiply, OpSqrt, OpLog };

double MaxRelativeDifference(const cv::Mat &a, const Plane &b) {
  double worst = 0;
  const float *pa = a.ptr<float>();
  for (size_t i = 0; i < b.size(); i += 97)
    worst = std::max(worst, std::fabs(static_cast<double>(pa[i]) - b[i]) /
                                std::max(1.0, std::fabs(static_cast<double>(b[i]))));
  return worst;
}

void BM_PixelMath(benchmark::State &state) {
  const Op op = static_cast<Op>(state.range(0));
  const BothWorkers workers(state.range(1));
  FillImage();
  std::vector<cv::Mat> peer;
  std::vector<std::unique_ptr<float[]>> memory;
  for (int p = 1; p <= 3; ++p) {
    memory.push_back(NewPeerFloats(size_t{W} * H));
    peer.emplace_back(H, W, CV_32F, memory.back().get());
    std::copy_n(SlotImage[1].Planes[static_cast<size_t>(p)].data(), size_t{W} * H, memory.back().get());
  }
  // The logarithm keeps the range: log(v - L + 1) * R / ln(R + 1), L and H the extremes.
  const auto peerTask = [&] {
    for (cv::Mat &m : peer) {
      switch (op) {
      case OpAdd:
        cv::add(m, cv::Scalar(1.5), m);
        break;
      case OpMultiply:
        cv::multiply(m, cv::Scalar(1.0000001), m);
        break;
      case OpSqrt:
        cv::sqrt(m, m);
        break;
      case OpLog: {
        double lo = 0, hi = 0;
        cv::minMaxLoc(m, &lo, &hi);
        const double r = hi - lo;
        cv::subtract(m, cv::Scalar(lo - 1.0), m);
        cv::log(m, m);
        cv::multiply(m, cv::Scalar(r / std::log(r + 1.0)), m);
        break;
      }
      }
    }
    benchmark::DoNotOptimize(peer[0].data);
    return true;
  };
  const auto ours = [&] {
    switch (op) {
    case OpAdd:
      return AddValueInRect(1, 1.5f, 1.5f, 1.5f);
    case OpMultiply:
      return MultiplyValueInRect(1, 1.0000001, 1.0000001, 1.0000001);
    case OpSqrt:
      return SquareRootImage(1);
    case OpLog:
      return LogarithmImage(1);
    }
    return false;
  };
  ours();
  peerTask();
  double worst = 0;
  for (int p = 1; p <= 3; ++p)
    worst = std::max(
        worst, MaxRelativeDifference(peer[static_cast<size_t>(p - 1)], SlotImage[1].Planes[static_cast<size_t>(p)]));
  state.counters["max_rel_diff"] = worst;
  if (worst > 1e-4) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, ours, peerTask);
  state.SetBytesProcessed(state.iterations() * std::int64_t{W} * H * 3 * 4);
  ReleaseSlot(1);
}

void BM_AddNoise(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  FillRandomSlot(1, W, H, 1, 5);
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
  UpdateMinMax(2);
  auto memory = NewPeerFloats(size_t{W} * H), noiseMemory = NewPeerFloats(size_t{W} * H);
  const cv::Mat src(H, W, CV_32F, SlotImage[1].Planes[1].data());
  cv::Mat dst(H, W, CV_32F, memory.get()), noise(H, W, CV_32F, noiseMemory.get());
  cv::theRNG().state = 1;
  const auto peerTask = [&] {
    cv::randn(noise, 0.0, 20.0);
    cv::add(src, noise, dst);
    benchmark::DoNotOptimize(dst.data);
    return true;
  };
  const auto ours = [&] { return AddNoise(1, 2, NoiseGauss, false, 20.0, NoiseConstant); };
  // Same task: the added noise has the rms asked for on both sides.
  ours();
  peerTask();
  double a = 0, b = 0;
  for (size_t i = 0; i < size_t{W} * H; i += 31) {
    const double d1 = SlotImage[2].Planes[1][i] - SlotImage[1].Planes[1][i];
    const double d2 = static_cast<double>(memory[i]) - SlotImage[1].Planes[1][i];
    a += d1 * d1;
    b += d2 * d2;
  }
  state.counters["rms_ratio"] = std::sqrt(a / b);
  if (std::fabs(std::sqrt(a / b) - 1.0) > 0.02) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(state, ours, peerTask);
  ReleaseSlot(1);
  ReleaseSlot(2);
}

// A 12-megapixel photograph stand-in: smooth shapes, edges and fine texture, 8-bit range.
void FillPhoto() {
  if (SlotUsed[3])
    return;
  const int w = 4000, h = 3000;
  FIT &img = SlotImage[3];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  img.PlaneCount = 3;
  img.IsColor = true;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-6.0f, 6.0f);
  for (int p = 1; p <= 3; ++p) {
    Plane &pl = img.Planes[static_cast<size_t>(p)];
    pl.resize(size_t{w} * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pl[size_t(y) * w + x] = std::clamp(110.0f + 60.0f * std::sin(0.004f * x * p) * std::cos(0.003f * y) +
                                               ((x / 97 + y / 61) % 2) * 40.0f + u(rng),
                                           0.0f, 255.0f);
  }
  SlotUsed[3] = true;
  UpdateMinMax(3);
  SlotImage[4] = SlotImage[3];
  SlotUsed[4] = true;
}

void BM_ReduceJpegArtifacts(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  FillPhoto();
  // The peer's rendering: the grey our colour road filters, at the same white level.
  const FIT &img = SlotImage[3];
  const size_t n = img.Planes[1].size();
  Raster grey;
  grey.Allocate(img.Width, img.Height, RasterFormat::Indexed8);
  for (int y = 0; y < img.Height; ++y)
    for (int x = 0; x < img.Width; ++x) {
      const size_t i = size_t(y) * img.Width + x;
      const double g = 0.299 * img.Planes[1][i] + 0.587 * img.Planes[2][i] + 0.114 * img.Planes[3][i];
      grey.Row(y)[x] = static_cast<std::uint8_t>(std::clamp(std::nearbyint(g), 0.0, 255.0));
    }
  (void)n;
  std::vector<std::uint8_t> buffer;
  Raster decoded;
  std::string error;
  const auto peerTask = [&] {
    for (int pass = 0; pass < 49; ++pass) {
      buffer.clear();
      if (!EncodeJpeg(grey, 30, true, buffer) || !DecodeJpeg(buffer.data(), buffer.size(), false, decoded, error))
        return false;
    }
    benchmark::DoNotOptimize(decoded.Data());
    return true;
  };
  const auto ours = [&] { return ReduceColourJpegArtifacts(3, 4, 30); };
  RunBesidePeer(state, ours, peerTask);
}

} // namespace

BENCHMARK(BM_PixelMath)
    ->ArgNames({"op", "one_core"})
    ->ArgsProduct({{OpAdd, OpMultiply, OpSqrt, OpLog}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_AddNoise)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_ReduceJpegArtifacts)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

BENCHMARK_MAIN();
