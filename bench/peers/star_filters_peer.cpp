// The star and comet filters beside OpenCV operations of like cost:
// - star radius reduction on 4096 x 4096 beside erode with the same window; before timing,
//   the one setting where the two agree exactly ("Sterne ausblenden" 100, radius 2,
//   horizontal) is checked bit for bit;
// - Larson-Sekanina on 2048 x 2048, with and without angle smoothing, beside two bilinear
//   remap calls at the rotated positions; without smoothing the filter is exactly
//   2 (v - (r1 + r2) / 2) + b of those two samples, which is checked (PSNR) first;
// - star-trail back-calculation on 2048 x 2048 at widths 20 and 80 beside five passes of a
//   1 x W box blur (a cost yardstick only: the operations differ).
#include "../BenchSupport.h"

#include "core/RowParallel.h"
#include "core/Statistics.h"
#include "processing/StarFilters.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// A noisy background with a star every 37 x 41 pixels.
void MakeField(int slot, int n) {
  if (SlotUsed[static_cast<std::size_t>(slot)] && SlotImage[static_cast<std::size_t>(slot)].Width == n)
    return;
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = img.Height = n;
  img.PlaneCount = 1;
  img.Planes[1].resize(static_cast<std::size_t>(n) * n);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 30.0f);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const float dx = static_cast<float>(x % 37) - 18.3f, dy = static_cast<float>(y % 41) - 20.6f;
      img.Planes[1][static_cast<std::size_t>(y) * n + x] =
          1000.0f + noise(rng) + 20000.0f * std::exp(-(dx * dx + dy * dy) / 4.0f);
    }
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  UpdateMinMax(slot);
}

void Work(int src, int dst) {
  if (!SlotUsed[static_cast<std::size_t>(dst)] ||
      SlotImage[static_cast<std::size_t>(dst)].Width != SlotImage[static_cast<std::size_t>(src)].Width)
    CopySlot(src, dst);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

// ---- Star radius ----

void BM_ReduceStarRadius(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  constexpr int n = 4096;
  MakeField(1, n);
  Work(1, 2);
  // The exact agreement first, on the same image.
  ReduceStarRadius(1, 2, true, 2.0f, 1.0f, 100);
  const float noise =
      std::max(EstimatePlaneNoise(1, 1), 0.001f * (SlotImage[1].PlaneMax[1] - SlotImage[1].PlaneMin[1]));
  const float tl = std::max(2 * noise, 0.001f);
  const cv::Mat in(n, n, CV_32F, SlotImage[1].Planes[1].data());
  cv::Mat eroded;
  cv::erode(in, eroded, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 1)), cv::Point(-1, -1), 1,
            cv::BORDER_REPLICATE);
  for (int y = 0; y < n; y += 7)
    for (int x = 0; x < n; ++x) {
      const float v = in.at<float>(y, x), r = eroded.at<float>(y, x) + tl;
      if (SlotImage[2].Planes[1][static_cast<std::size_t>(y) * n + x] != (r < v ? r : v)) {
        state.SkipWithError("the outputs disagree");
        return;
      }
    }
  // The dialog's defaults: radius 1.4 (a 5 x 5 window), threshold 1, "Sterne ausblenden" 10.
  const float radius = 1.4f;
  const int side = 2 * (static_cast<int>(radius) + 1) + 1;
  state.counters["window"] = side;
  const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(side, side));
  cv::Mat out;
  RunBesidePeer(
      state, [&] { return ReduceStarRadius(1, 2, false, radius, 1.0f, 10); },
      [&] {
        cv::erode(in, out, kernel, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        return true;
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * n);
}

// ---- Larson-Sekanina ----

void BM_LarsonSekanina(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  const bool smooth = state.range(1) != 0;
  constexpr int n = 2048;
  MakeField(3, n);
  Work(3, 4);
  LarsonBackground = {0, 1000.0f, 0, 0};
  TLarsonParams lp;
  lp.CentreX = 1000.3f;
  lp.CentreY = 1030.7f;
  lp.RadialShift = 4.0f;
  lp.Angle = 15.0 * std::numbers::pi / 180.0;
  lp.Smooth = smooth;
  const TImageRect all{0, 0, n - 1, n - 1};
  const std::array<bool, 4> planes{false, true, false, false};
  // The two sample maps of the arcs without smoothing.
  cv::Mat mx[2], my[2];
  for (int k = 0; k < 2; ++k) {
    mx[k].create(n, n, CV_32F);
    my[k].create(n, n, CV_32F);
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const double dx = x - lp.CentreX, dy = y - lp.CentreY;
        const double phi = std::atan2(dy, dx), rho = std::hypot(dx, dy) + lp.RadialShift;
        const double a = k == 0 ? phi - lp.Angle : phi + lp.Angle;
        mx[k].at<float>(y, x) = static_cast<float>(lp.CentreX + rho * std::cos(a));
        my[k].at<float>(y, x) = static_cast<float>(lp.CentreY + rho * std::sin(a));
      }
  }
  const cv::Mat in(n, n, CV_32F, SlotImage[3].Planes[1].data());
  cv::Mat r[2];
  const auto peer = [&] {
    for (int k = 0; k < 2; ++k)
      cv::remap(in, r[k], mx[k], my[k], cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(1000.0));
    return true;
  };
  if (!smooth) {
    ApplyLarsonSekanina(3, 4, all, planes, lp);
    peer();
    double se = 0;
    long count = 0;
    for (int y = n / 4; y < 3 * n / 4; y += 3)
      for (int x = n / 4; x < 3 * n / 4; x += 3) {
        const double v = in.at<float>(y, x);
        const double expect = 2 * (v - (r[0].at<float>(y, x) + r[1].at<float>(y, x)) / 2) + 1000.0;
        const double d = SlotImage[4].Planes[1][static_cast<std::size_t>(y) * n + x] - expect;
        se += d * d;
        ++count;
      }
    const double psnr = se <= 0 ? 200.0 : 10.0 * std::log10(21000.0 * 21000.0 * count / se);
    state.counters["psnr_dB"] = psnr;
    if (psnr < 50) {
      state.SkipWithError("the outputs disagree");
      return;
    }
  }
  RunBesidePeer(
      state, [&] { return ApplyLarsonSekanina(3, 4, all, planes, lp); }, peer);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * n);
}

// ---- Star trails ----

void BM_StarTrail(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  const int width = static_cast<int>(state.range(1));
  constexpr int n = 2048;
  MakeField(5, n);
  Work(5, 6);
  const cv::Mat in(n, n, CV_32F, SlotImage[5].Planes[1].data());
  cv::Mat a, b;
  RunBesidePeer(
      state, [&] { return BackCalculateStarTrail(5, 6, width, 1.0f); },
      [&] {
        cv::blur(in, a, cv::Size(width, 1));
        for (int pass = 0; pass < 4; ++pass) {
          cv::blur(a, b, cv::Size(width, 1));
          std::swap(a, b);
        }
        return true;
      });
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n) * n);
}

} // namespace

BENCHMARK(BM_ReduceStarRadius)->ArgName("cores")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LarsonSekanina)
    ->ArgNames({"cores", "smooth"})
    ->ArgsProduct({{1, 0}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StarTrail)
    ->ArgNames({"cores", "W"})
    ->ArgsProduct({{1, 0}, {20, 80}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
