// The wavelet noise filter beside OpenCV, one core and all cores:
// - the Laplacian pyramid of a 4096 x 4096 float plane, four levels built and rebuilt, beside
//   pyrDown / pyrUp / subtract and pyrUp / add (the same 1-4-6-4-1 kernel; before timing, our
//   residual must equal OpenCV's fourth pyrDown inside and both rebuilds the source); and the
//   whole filter (normal quality: the pyramid, the thresholds of four levels, the rebuild)
//   beside the same OpenCV steps, on one and on four workers (ours and OpenCV's);
// - the high-quality filter (patch search, 39 cells) of a 1024 x 1024 16-bit image beside
//   fastNlMeansDenoising (7 x 7 template, 21 x 21 search, L1 on 16 bits); the two weigh
//   patches differently, so each is first checked to cut the noise of the image by half.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "frequency/LaplacianPyramid.h"
#include "frequency/WaveletSettings.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr float Sigma = 100.0f;

float Clean(int x, int y) {
  return 8000.0f + 6000.0f * std::sin(0.004f * x) * std::cos(0.003f * y) + (((x / 64 + y / 64) % 2) ? 4000.0f : 0.0f);
}

// The clean image plus noise of sigma 100, whole numbers within 16 bits, in slots 1 and 2.
void Prepare(int n) {
  if (SlotUsed[1] && SlotImage[1].Width == n)
    return;
  FIT &img = SlotImage[1];
  img = FIT{};
  img.Width = img.Height = n;
  img.PlaneCount = 1;
  img.Planes[1].resize(static_cast<std::size_t>(n) * n);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, Sigma);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      img.Planes[1][static_cast<std::size_t>(y) * n + x] =
          std::clamp(std::nearbyint(Clean(x, y) + noise(rng)), 0.0f, 65535.0f);
  SlotUsed[1] = true;
  UpdateMinMax(1);
  CopySlot(1, 2);
}

double ErrorRms(const float *out, int n) {
  double se = 0;
  long count = 0;
  for (int y = n / 8; y < 7 * n / 8; y += 3)
    for (int x = n / 8; x < 7 * n / 8; x += 3) {
      const double d = out[static_cast<std::size_t>(y) * n + x] - Clean(x, y);
      se += d * d;
      ++count;
    }
  return std::sqrt(se / count);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    cv::setNumThreads(arg == 1 ? 1 : ProcessorCount());
  }
  ~BothWorkers() { cv::setNumThreads(1); }
};

// Our workers and OpenCV's threads: a count, restored at the end.
struct CountedWorkers {
  explicit CountedWorkers(int n) {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    SetParallelWorkerCount(n);
    cv::setNumThreads(n);
  }
  ~CountedWorkers() {
    SetParallelWorkerCount(0);
    cv::setNumThreads(1);
  }
};

// Arguments: the whole filter (1) or the bare pyramid (0); workers.
void BM_PyramidBesidePyrDownUp(benchmark::State &state) {
  const bool filter = state.range(0) != 0;
  const CountedWorkers workers(static_cast<int>(state.range(1)));
  constexpr int N = 4096;
  Prepare(N);
  const TImageRect rect{0, 0, N - 1, N - 1};
  const std::array<float, 5> unit{0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  cv::Mat source(N, N, CV_32F, SlotImage[1].Planes[1].data());
  // One buffer per level and step, so that no iteration allocates (a fresh 64 MB buffer costs
  // more in page faults than the filter itself).
  std::vector<cv::Mat> g(5), lap(4), up(4), down(4), sum(4);
  cv::Mat rebuilt;
  TWaveletValues values;
  values.Noise = unit;
  values.Gains = unit;
  const auto ours = [&] {
    if (filter) {
      TImageRect r = rect;
      return RunWaveletFilter(1, 2, r, values, false, "");
    }
    return BuildLaplacianPyramid(1, 0, 4, rect) && ReconstructLaplacianPyramid(0, 2, 1, 4, unit, rect);
  };
  const auto peer = [&] {
    g[0] = source;
    for (int n = 0; n < 4; ++n) {
      cv::pyrDown(g[n], g[n + 1]);
      cv::pyrUp(g[n + 1], up[n], g[n].size());
      cv::subtract(g[n], up[n], lap[n]);
    }
    rebuilt = g[4];
    for (int n = 3; n >= 0; --n) {
      cv::pyrUp(rebuilt, down[n], lap[n].size());
      cv::add(down[n], lap[n], sum[n]);
      rebuilt = sum[n];
    }
    return true;
  };
  ours();
  peer();
  // The residuals agree inside (the edges differ by design), both rebuilds give the source.
  const TLaplacianlevel &residual = LaplacianPyramids[0].Channels[1][5];
  double worst = 0;
  for (int y = 8; y < residual.Height - 8; ++y)
    for (int x = 8; x < residual.Width - 8; ++x)
      worst = std::max(worst, std::fabs(double(residual.Data[static_cast<std::size_t>(y) * residual.Width + x]) -
                                        g[4].at<float>(y, x)));
  double rebuildOurs = 0, rebuildPeer = 0;
  for (std::size_t i = 0; i < SlotImage[1].Planes[1].size(); i += 97) {
    rebuildOurs = std::max(rebuildOurs, std::fabs(double(SlotImage[2].Planes[1][i]) - SlotImage[1].Planes[1][i]));
    rebuildPeer = std::max(rebuildPeer, std::fabs(double(rebuilt.ptr<float>()[i]) - SlotImage[1].Planes[1][i]));
  }
  state.counters["residual_diff"] = worst;
  // The filter's result is no rebuild of the source: it must lower the noise instead.
  if (filter) {
    const double before = ErrorRms(SlotImage[1].Planes[1].data(), N),
                 after = ErrorRms(SlotImage[2].Planes[1].data(), N);
    state.counters["noise_cut"] = before / after;
    rebuildOurs = after < 0.9 * before ? 0.0 : 1.0;
  }
  if (worst > 0.05 || rebuildOurs > 0.05 || rebuildPeer > 0.05) {
    state.SkipWithError("the pyramids disagree");
    return;
  }
  RunBesidePeer(state, ours, peer);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

void BM_HighQualityBesideNlMeans(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  constexpr int N = 1024;
  Prepare(N);
  TWaveletValues values;
  values.Noise = {0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  values.Gains = {0.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  values.HighQuality = true;
  std::vector<std::uint16_t> in16(SlotImage[1].Planes[1].size());
  for (std::size_t i = 0; i < in16.size(); ++i)
    in16[i] = static_cast<std::uint16_t>(SlotImage[1].Planes[1][i]);
  const cv::Mat in(N, N, CV_16U, in16.data());
  cv::Mat out;
  const std::vector<float> h{Sigma};
  const auto ours = [&] {
    TImageRect rect{0, 0, N - 1, N - 1};
    return RunWaveletFilter(1, 2, rect, values, false, "");
  };
  const auto peer = [&] {
    cv::fastNlMeansDenoising(in, out, h, 7, 21, cv::NORM_L1);
    return true;
  };
  ours();
  peer();
  std::vector<float> peerOut(static_cast<std::size_t>(N) * N);
  for (std::size_t i = 0; i < peerOut.size(); ++i)
    peerOut[i] = out.ptr<std::uint16_t>()[i];
  const double noisy = ErrorRms(SlotImage[1].Planes[1].data(), N);
  const double oursRms = ErrorRms(SlotImage[2].Planes[1].data(), N), peerRms = ErrorRms(peerOut.data(), N);
  state.counters["noise_in"] = noisy;
  state.counters["noise_ours"] = oursRms;
  state.counters["noise_peer"] = peerRms;
  if (oursRms > 0.5 * noisy || peerRms > 0.5 * noisy) {
    state.SkipWithError("a filter does not denoise");
    return;
  }
  RunBesidePeer(state, ours, peer);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

BENCHMARK(BM_PyramidBesidePyrDownUp)
    ->ArgNames({"filter", "workers"})
    ->ArgsProduct({{0, 1}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_HighQualityBesideNlMeans)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
