// The edge maps, the 5 x 5 ring filter, the line low pass and the DDP recompute on 4096 x
// 4096 float planes beside OpenCV (Sobel twice plus magnitude, filter2D 5 x 5, sepFilter2D
// with 31 taps each way, divide over three planes), one core and all cores. Before timing,
// each pair's outputs are compared on the inner part (PSNR over the data range); a pair
// that disagrees is skipped. The DDP formula has no OpenCV twin: divide is its cost peer.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "processing/Ddp.h"
#include "processing/EdgeFilters.h"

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

constexpr int N = 4096;
constexpr int SrcSlot = 1, DstSlot = 2;

// A smooth field with stars and noise of sigma 100.
const std::vector<float> &Source(int plane = 1) {
  static std::vector<float> planes[4];
  std::vector<float> &p = planes[plane];
  if (p.empty()) {
    p.resize(static_cast<std::size_t>(N) * N);
    std::mt19937 rng(5 + plane);
    std::normal_distribution<float> noise(0.0f, 100.0f);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x)
        p[static_cast<std::size_t>(y) * N + x] = 20000.0f + 15000.0f * std::sin(0.01f * x) * std::cos(0.007f * y) +
                                                 noise(rng) + (((x * 7 + y * 13) % 997 == 0) ? 20000.0f : 0.0f);
  }
  return p;
}

void SetSlot(int slot, int planes) {
  FIT &img = SlotImage[slot];
  img.Width = img.Height = N;
  img.PlaneCount = planes;
  img.IsColor = planes == 3;
  for (int p = 1; p <= planes; ++p)
    img.Planes[p] = Source(p);
  SlotUsed[slot] = true;
}

void Restore(int slot, int planes) {
  for (int p = 1; p <= planes; ++p)
    std::memcpy(SlotImage[slot].Planes[p].data(), Source(p).data(), Source(p).size() * sizeof(float));
}

double InnerPsnr(const float *a, const float *b) {
  double se = 0;
  long n = 0;
  for (int y = N / 4; y < 3 * N / 4; ++y)
    for (int x = N / 4; x < 3 * N / 4; ++x) {
      const double d = a[static_cast<std::size_t>(y) * N + x] - b[static_cast<std::size_t>(y) * N + x];
      se += d * d;
      ++n;
    }
  return se <= 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 * n / se);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    DetectCpuFeatures();
    ApplyVectorOption(true);
    cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount());
  }
  ~BothWorkers() { cv::setNumThreads(1); }
};

// Runs both once, compares, then times them interleaved; prepare restores in-place input.
template <class Ours, class Peer, class Prepare>
void Compare(benchmark::State &state, const float *ours, const float *peer, Ours runOurs, Peer runPeer, Prepare prepare,
             double minPsnr) {
  prepare();
  runOurs();
  runPeer();
  const double psnr = InnerPsnr(ours, peer);
  state.counters["psnr_dB"] = psnr;
  if (psnr < minPsnr) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        runOurs();
        benchmark::DoNotOptimize(ours);
        return true;
      },
      [&] {
        runPeer();
        return true;
      },
      prepare);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

void BM_Sobel(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot, 1);
  SetSlot(DstSlot, 1);
  const cv::Mat in(N, N, CV_32F, SlotImage[SrcSlot].Planes[1].data());
  cv::Mat gx, gy, mag(N, N, CV_32F);
  Compare(
      state, SlotImage[DstSlot].Planes[1].data(), mag.ptr<float>(), [] { SobelEdges(SrcSlot, DstSlot); },
      [&] {
        cv::Sobel(in, gx, CV_32F, 1, 0, 3);
        cv::Sobel(in, gy, CV_32F, 0, 1, 3);
        cv::magnitude(gx, gy, mag);
      },
      [] {}, 100.0);
}

void BM_CFilter(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(DstSlot, 1);
  const double c[4] = {-0.19, -0.035, 0.1, -0.014};
  cv::Mat k = cv::Mat::zeros(5, 5, CV_32F);
  k.at<float>(2, 2) = 1;
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) {
      const int d2 = dx * dx + dy * dy;
      const double w = d2 == 1 ? c[0] : d2 == 2 ? c[1] : d2 == 4 ? c[2] : d2 == 5 ? c[3] : (d2 == 0 ? 1.0 : 0.0);
      k.at<float>(dy + 2, dx + 2) = static_cast<float>(w);
    }
  k /= cv::sum(k)[0];
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(Source().data()));
  cv::Mat out(N, N, CV_32F);
  Compare(
      state, SlotImage[DstSlot].Planes[1].data(), out.ptr<float>(),
      [&] { ApplyCFilter(DstSlot, c[0], c[1], c[2], c[3]); }, [&] { cv::filter2D(in, out, CV_32F, k); },
      [] { Restore(DstSlot, 1); }, 100.0);
}

// Both passes of the line low pass at the longest window (31 taps) beside the separable
// filter with the same normalised taps.
void BM_LowPass(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(DstSlot, 1);
  const double shift = 0.0, steep = 9.0, cutoff = 0.6, q = steep / cutoff;
  constexpr int n = 15;
  cv::Mat taps(2 * n + 1, 1, CV_32F);
  double total = 0;
  for (int g = -n; g <= n; ++g) {
    const double t = M_PI * cutoff * (g + shift);
    const double w = t == 0 ? 1.0 : std::sin(t) / t * std::sin(t / q) / (t / q);
    taps.at<float>(g + n) = static_cast<float>(w);
    total += w;
  }
  taps /= total;
  state.counters["taps"] = 2 * n + 1;
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(Source().data()));
  cv::Mat out(N, N, CV_32F);
  Compare(
      state, SlotImage[DstSlot].Planes[1].data(), out.ptr<float>(),
      [&] {
        LowPass2Pass(DstSlot, true, shift, steep, cutoff);
        LowPass2Pass(DstSlot, false, shift, steep, cutoff);
      },
      [&] { cv::sepFilter2D(in, out, CV_32F, taps, taps); }, [] { Restore(DstSlot, 1); }, 90.0);
}

// A DDP recompute from the cached blur on three planes beside a division of the same planes.
void BM_DdpRecompute(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  SetSlot(SrcSlot, 3);
  SetSlot(DstSlot, 3);
  std::vector<cv::Mat> planes, masks, outs;
  std::vector<std::vector<float>> blur(4);
  for (int p = 1; p <= 3; ++p) {
    blur[p] = Source(p);
    cv::Mat b(N, N, CV_32F, blur[p].data());
    cv::GaussianBlur(b, b, cv::Size(0, 0), 1.0);
    planes.emplace_back(N, N, CV_32F, const_cast<float *>(Source(p).data()));
    masks.push_back(b);
    outs.emplace_back(N, N, CV_32F);
  }
  const TDdpConstants c = DdpConstants(25, 15000.0f, 20000.0f, 0.0f);
  RunBesidePeer(
      state,
      [&] {
        for (int p = 1; p <= 3; ++p)
          DdpPlane(Source(p).data(), blur[p].data(), SlotImage[DstSlot].Planes[p].data(),
                   static_cast<std::size_t>(N) * N, c);
        benchmark::DoNotOptimize(SlotImage[DstSlot].Planes[1].data());
        return true;
      },
      [&] {
        for (int p = 0; p < 3; ++p)
          cv::divide(planes[p], masks[p], outs[p]);
        return true;
      });
  state.SetItemsProcessed(state.iterations() * 3 * static_cast<std::int64_t>(N) * N);
}

BENCHMARK(BM_Sobel)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_CFilter)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_LowPass)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_DdpRecompute)->ArgNames({"one_core"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
