// The non-local-means filter on a 2048 x 2048 grey image beside OpenCV's
// fastNlMeansDenoising on the same image as 16-bit (NORM_L1), with the matching template
// and search windows, on 1, 2 and 4 threads. The two filters weigh patches differently, so
// before timing each is checked to denoise: both must cut the noise of the flat part by at
// least half and stay close to the clean image.
#include "../BenchSupport.h"

#include "core/RowParallel.h"
#include "processing/NlmFilter.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/photo.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int N = 2048;
constexpr float Sigma = 300.0f;

float Clean(int x, int y) {
  return 8000.0f + 6000.0f * std::sin(0.004f * x) * std::cos(0.003f * y) + (((x / 64 + y / 64) % 2) ? 4000.0f : 0.0f);
}

// Clean image plus noise of sigma 300, whole numbers within 16 bits.
const std::vector<float> &Noisy() {
  static const std::vector<float> plane = [] {
    std::vector<float> p(static_cast<std::size_t>(N) * N);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0f, Sigma);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        p[static_cast<std::size_t>(y) * N + x] = std::clamp(std::nearbyint(Clean(x, y) + noise(rng)), 0.0f, 65535.0f);
    return p;
  }();
  return plane;
}

// RMS of out - clean over the inner quarter.
double ErrorRms(const float *out) {
  double se = 0;
  long n = 0;
  for (int y = N / 4; y < 3 * N / 4; y += 3)
    for (int x = N / 4; x < 3 * N / 4; x += 3) {
      const double d = out[static_cast<std::size_t>(y) * N + x] - Clean(x, y);
      se += d * d;
      ++n;
    }
  return std::sqrt(se / n);
}

void Prepare() {
  if (SlotUsed[1])
    return;
  const std::vector<float> &src = Noisy();
  FIT &img = SlotImage[1];
  img.Width = img.Height = N;
  img.PlaneCount = 1;
  img.Planes[1] = src;
  SlotUsed[1] = true;
  UpdateMinMax(1);
  CopySlot(1, 2);
}

void BM_Nlm(benchmark::State &state) {
  const int threads = static_cast<int>(state.range(0));
  const int p = static_cast<int>(state.range(1)), s = static_cast<int>(state.range(2));
  SetParallelWorkerCount(threads);
  cv::setNumThreads(threads);
  Prepare();
  TNLMParams params;
  params.InputSlot = 1;
  params.OutputSlot = 2;
  params.LastColumn = N - 1;
  params.LastRow = N - 1;
  params.PatchRadius = p;
  params.SearchRadius = s;
  params.Strength = 100;
  std::vector<std::uint16_t> in16(Noisy().size());
  for (std::size_t i = 0; i < in16.size(); ++i)
    in16[i] = static_cast<std::uint16_t>(Noisy()[i]);
  const cv::Mat in(N, N, CV_16U, in16.data());
  cv::Mat out;
  // OpenCV's h for 16-bit L1 distances: about the noise sigma.
  const std::vector<float> h{Sigma};
  const auto ours = [&] { return ApplyNLMFilter(params); };
  const auto peer = [&] {
    cv::fastNlMeansDenoising(in, out, h, 2 * p + 1, 2 * s + 1, cv::NORM_L1);
    return true;
  };
  ours();
  peer();
  std::vector<float> peerOut(static_cast<std::size_t>(N) * N);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x)
      peerOut[static_cast<std::size_t>(y) * N + x] = out.at<std::uint16_t>(y, x);
  const double noisyRms = ErrorRms(Noisy().data());
  const double oursRms = ErrorRms(SlotImage[2].Planes[1].data()), peerRms = ErrorRms(peerOut.data());
  state.counters["noisy_rms"] = noisyRms;
  state.counters["ours_rms"] = oursRms;
  state.counters["peer_rms"] = peerRms;
  if (!(oursRms < 0.5 * noisyRms) || !(peerRms < 0.5 * noisyRms)) {
    state.SkipWithError("a filter does not denoise");
    return;
  }
  RunBesidePeer(state, ours, peer);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
  SetParallelWorkerCount(0);
  cv::setNumThreads(1);
}

} // namespace

BENCHMARK(BM_Nlm)
    ->ArgNames({"threads", "P", "S"})
    ->ArgsProduct({{1, 2, 4}, {2}, {7}})
    ->ArgsProduct({{1, 2, 4}, {5}, {12}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
