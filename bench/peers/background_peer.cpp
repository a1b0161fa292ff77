// Background flattening on a 4096 x 4096 sky: FlattenBackground at radii 20, 100 and 167
// beside libvips' rank filter (an exact sliding median over 41 x 41), and the automatic
// "Nebel"/"Sterne" estimates beside OpenCV's morphological opening plus a Gaussian blur of
// the same structure size; one core and all cores. Before timing, each pair's flattened
// skies are compared away from the edges (the estimators differ, so the check is loose:
// both must remove the gradient); a pair that disagrees is skipped.
#include "../BenchSupport.h"

#include "core/RowParallel.h"
#include "core/Slots.h"
#include "core/StopFlags.h"
#include "processing/BackgroundAuto.h"
#include "processing/BackgroundFlatten.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#ifdef QUENLITH_HAVE_VIPS
#include <vips/vips.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int N = 4096;
constexpr int SourceSlotNo = 1, TargetSlotNo = 2;

// A gradient of 8000 across the image, noise of sigma 30 and a star every 400 pixels or so.
float Sky(int x, int y, std::mt19937 &rng, std::normal_distribution<float> &noise) {
  float v = 1000.0f + 1.2f * x + 0.8f * y + 0.0002f * (x - 1500.0f) * (x - 1500.0f) + noise(rng);
  if ((x * 7 + y * 13) % 401 == 0)
    v += 20000.0f;
  return v;
}

void PrepareSlots() {
  if (SlotUsed[SourceSlotNo])
    return;
  FIT &img = SlotImage[SourceSlotNo];
  img = FIT{};
  img.Width = N;
  img.Height = N;
  img.PlaneCount = 1;
  img.Planes[1].resize(static_cast<std::size_t>(N) * N);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  for (int y = 0; y < N; ++y)
    for (int x = 0; x < N; ++x)
      img.Planes[1][static_cast<std::size_t>(y) * N + x] = Sky(x, y, rng, noise);
  SlotUsed[SourceSlotNo] = true;
  UpdateMinMax(SourceSlotNo);
  CopySlot(SourceSlotNo, TargetSlotNo);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) {
    cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount());
#ifdef QUENLITH_HAVE_VIPS
    vips_concurrency_set(arg == 1 ? 1 : UsableProcessorCount());
#endif
  }
  ~BothWorkers() {
    cv::setNumThreads(1);
  }
};

// The spread (max - min) of a flattened sky over an inner grid, skipping star pixels.
double InnerSpread(const float *p) {
  double lo = 1e30, hi = -1e30;
  for (int y = N / 8; y < 7 * N / 8; y += 37)
    for (int x = N / 8; x < 7 * N / 8; x += 37) {
      const float v = p[static_cast<std::size_t>(y) * N + x];
      if (v > 5000.0f + p[static_cast<std::size_t>(N / 2) * N + N / 2])
        continue;
      lo = std::min(lo, static_cast<double>(v));
      hi = std::max(hi, static_cast<double>(v));
    }
  return hi - lo;
}

template <class Ours, class Peer>
void Compare(benchmark::State &state, Ours runOurs, Peer runPeer, const float *oursOut, const float *peerOut,
             double maxSpread) {
  runOurs();
  runPeer();
  state.counters["ours_spread"] = InnerSpread(oursOut);
  state.counters["peer_spread"] = InnerSpread(peerOut);
  if (InnerSpread(oursOut) > maxSpread || InnerSpread(peerOut) > maxSpread) {
    state.SkipWithError("a flattened sky is not flat");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        runOurs();
        benchmark::DoNotOptimize(oursOut);
        return true;
      },
      [&] {
        runPeer();
        return true;
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}

bool RunFlatten(int radius) {
  AbortRequested = false;
  TFlattenParams p;
  p.Radius = radius;
  p.Rect = TImageRect{0, 0, N - 1, N - 1};
  p.Fraction = FlattenFraction;
  return FlattenBackground(SourceSlotNo, TargetSlotNo, p);
}

#ifdef QUENLITH_HAVE_VIPS
// libvips: the sliding median of 41 x 41 subtracted from the source (the same flattening
// with an exact median as the estimate). On float data vips_rank selects among all 1681
// samples of every window and did not finish a 4096 x 4096 plane in 5 minutes on 8 cores;
// its fast path is the running histogram of 8-bit images, so it gets the plane scaled to
// 0..255 (made once, untimed) and its median is scaled back.
struct TBytePlane {
  std::vector<unsigned char> Bytes;
  float Min = 0, Scale = 1;
};
const TBytePlane &BytesOf(const std::vector<float> &src) {
  static const TBytePlane plane = [&] {
    TBytePlane b;
    const auto [lo, hi] = std::minmax_element(src.begin(), src.end());
    b.Min = *lo;
    b.Scale = (*hi - *lo) / 255.0f;
    b.Bytes.resize(src.size());
    for (std::size_t i = 0; i < src.size(); ++i)
      b.Bytes[i] = static_cast<unsigned char>(std::lrint((src[i] - b.Min) / b.Scale));
    return b;
  }();
  return plane;
}

void VipsFlatten(const std::vector<float> &src, std::vector<float> &out) {
  const TBytePlane &b = BytesOf(src);
  VipsImage *in = vips_image_new_from_memory(b.Bytes.data(), b.Bytes.size(), N, N, 1, VIPS_FORMAT_UCHAR);
  VipsImage *median = nullptr;
  if (in && vips_rank(in, &median, 41, 41, 41 * 41 / 2, nullptr) == 0) {
    std::size_t bytes = 0;
    void *data = vips_image_write_to_memory(median, &bytes);
    if (data && bytes == out.size()) {
      const auto *m = static_cast<const unsigned char *>(data);
      ParallelRows(0, N, [&](int first, int end) {
        for (std::size_t i = static_cast<std::size_t>(first) * N; i < static_cast<std::size_t>(end) * N; ++i)
          out[i] = src[i] - (b.Min + m[i] * b.Scale) + 1000.0f;
      });
    }
    g_free(data);
  }
  if (median)
    g_object_unref(median);
  if (in)
    g_object_unref(in);
}

void BM_FlattenVsVipsRank(benchmark::State &state) {
  const BothWorkers workers(state.range(1));
  PrepareSlots();
  const int radius = static_cast<int>(state.range(0));
  const std::vector<float> &src = SlotImage[SourceSlotNo].Planes[1];
  std::vector<float> peer(src.size());
  Compare(
      state, [&] { RunFlatten(radius); }, [&] { VipsFlatten(src, peer); }, SlotImage[TargetSlotNo].Planes[1].data(),
      peer.data(), 600.0);
}
BENCHMARK(BM_FlattenVsVipsRank)
    ->ArgNames({"radius", "one_core"})
    ->ArgsProduct({{20, 100, 167}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
#endif

// Our radii alone, for the aim that the three stay within 1.3x of each other.
void BM_FlattenBackground(benchmark::State &state) {
  const Workers workers(state.range(1));
  PrepareSlots();
  for (auto _ : state) {
    const double t = SecondsOf([&] { RunFlatten(static_cast<int>(state.range(0))); });
    state.SetIterationTime(t);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(N) * N);
}
BENCHMARK(BM_FlattenBackground)
    ->ArgNames({"radius", "one_core"})
    ->ArgsProduct({{20, 100, 167}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

// "Nebel" (c = 3) and "Sterne" (c = 5) beside an opening of the same structure size and a
// Gaussian blur of the same radius 3, subtracted from the source.
void BM_AutoVsOpenCv(benchmark::State &state) {
  const BothWorkers workers(state.range(1));
  PrepareSlots();
  const int c = static_cast<int>(state.range(0));
  const int s = AutoStructureSize(N, c);
  const std::vector<float> &src = SlotImage[SourceSlotNo].Planes[1];
  const cv::Mat in(N, N, CV_32F, const_cast<float *>(src.data()));
  cv::Mat open, bg, out(N, N, CV_32F);
  const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, {s | 1, s | 1});
  Compare(
      state,
      [&] {
        AbortRequested = false;
        FlattenBackgroundAuto(SourceSlotNo, TargetSlotNo, c, false);
      },
      [&] {
        cv::morphologyEx(in, open, cv::MORPH_OPEN, element);
        cv::GaussianBlur(open, bg, {0, 0}, 3.0 / 1.49);
        cv::subtract(in, bg, out);
      },
      SlotImage[TargetSlotNo].Planes[1].data(), out.ptr<float>(), 3000.0);
}
BENCHMARK(BM_AutoVsOpenCv)
    ->ArgNames({"c", "one_core"})
    ->ArgsProduct({{3, 5}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);

} // namespace

int main(int argc, char **argv) {
#ifdef QUENLITH_HAVE_VIPS
  if (VIPS_INIT(argv[0]))
    return 1;
#endif
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
