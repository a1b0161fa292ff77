// The geometry commands beside OpenCV: sub-pixel shift and rotation (warpAffine), quarter turn
// (cv::rotate), borders (copyMakeBorder), perspective correction (warpPerspective) and the
// x2 enlargements by triangulation and Nedi (resize INTER_LINEAR and INTER_CUBIC as the
// speed references), on one core and on all cores. Before timing, each pair's outputs are
// compared; a pair that disagrees is skipped. OpenCV is a benchmark-only peer.
#include "../BenchSupport.h"

#include "core/Geometry.h"
#include "core/Interpolation.h"
#include "core/Slots.h"
#include "processing/Borders.h"
#include "processing/Enlarge2x.h"
#include "processing/GeometryCommands.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

// A smooth picture with some noise: the kernels agree on it away from the edges.
void FillSmooth(int slot, int w, int h, int planes = 1) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = w;
  img.Height = h;
  img.PlaneCount = planes;
  img.IsColor = planes == 3;
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(0.0f, 200.0f);
  for (int p = 1; p <= planes; ++p) {
    Plane &pl = img.Planes[static_cast<std::size_t>(p)];
    pl.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        pl[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] =
            u(rng) + 20000.0f +
            15000.0f * std::sin(0.05f * static_cast<float>(x + p)) * std::cos(0.031f * static_cast<float>(y));
  }
  SlotUsed[static_cast<std::size_t>(slot)] = true;
}

cv::Mat PlaneMat(int slot, int plane = 1) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<std::size_t>(plane)].data());
}

// PSNR over the middle half, valid pixels of ours only.
double InnerPsnr(const cv::Mat &ours, const cv::Mat &theirs) {
  if (ours.size() != theirs.size())
    return 0;
  double se = 0;
  long n = 0;
  for (int y = ours.rows / 4; y < 3 * ours.rows / 4; ++y)
    for (int x = ours.cols / 4; x < 3 * ours.cols / 4; ++x) {
      const float a = ours.at<float>(y, x);
      if (!IsValid(a))
        continue;
      const double d = a - theirs.at<float>(y, x);
      se += d * d;
      ++n;
    }
  if (n == 0)
    return 0;
  return se == 0 ? 200.0 : 10.0 * std::log10(65535.0 * 65535.0 * static_cast<double>(n) / se);
}

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

// Slot 1 the source, slot 2 the copy ours works on (refreshed before every run, outside
// the time only where the peer makes no copy either).
void Refresh() {
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
}

bool Check(benchmark::State &state, double psnr, double least) {
  state.counters["psnr_dB"] = psnr;
  if (psnr < least) {
    state.SkipWithError("the outputs disagree");
    return false;
  }
  return true;
}

constexpr int N = 4096;

void BM_Shift(benchmark::State &state) {
  const bool twoD = state.range(0) != 0;
  const BothWorkers workers(state.range(1));
  const InterpolationMethodGuard method(MethodBicubic);
  FillSmooth(1, N, N);
  const double sx = 0.3, sy = twoD ? 0.6 : 0.0;
  const cv::Mat src = PlaneMat(1).clone();
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, sx, 0, 1, sy);
  cv::Mat dst;
  const auto peer = [&] {
    cv::warpAffine(src, dst, m, src.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    return true;
  };
  Refresh();
  ShiftImage(2, sx, sy);
  peer();
  if (!Check(state, InnerPsnr(PlaneMat(2), dst), 60))
    return;
  // Ours works in place: each run shifts the copy on (the cost does not depend on it).
  RunBesidePeer(
      state, [&] { return ShiftImage(2, sx, sy); }, peer);
}

void BM_QuarterTurn(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  FillSmooth(1, N, N - 7);
  Refresh();
  const cv::Mat src = PlaneMat(1).clone();
  cv::Mat dst;
  QuarterTurnRight(2);
  cv::rotate(src, dst, cv::ROTATE_90_CLOCKWISE);
  if (!Check(state, cv::norm(PlaneMat(2), dst, cv::NORM_INF) == 0 ? 200.0 : 0.0, 100))
    return;
  RunBesidePeer(
      state, [&] { return QuarterTurnRight(2); },
      [&] {
        cv::rotate(src, dst, cv::ROTATE_90_CLOCKWISE);
        return true;
      });
}

void BM_AddBorder(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  FillSmooth(1, N, N);
  const cv::Mat src = PlaneMat(1);
  cv::Mat dst;
  const auto peer = [&] {
    cv::copyMakeBorder(src, dst, 100, 50, 30, 70, cv::BORDER_CONSTANT, cv::Scalar(5));
    return true;
  };
  Refresh();
  AddBorder(2, 100, 50, 30, 70, 5.0f);
  peer();
  if (!Check(state, cv::norm(PlaneMat(2), dst, cv::NORM_INF) == 0 ? 200.0 : 0.0, 100))
    return;
  // Both make a new picture from the source each time; ours grows a copy that is
  // restored outside the timed part by sharing the source's planes' size.
  RunBesidePeer(
      state,
      [&] {
        Plane &p = SlotImage[2].Planes[1];
        SlotImage[2].Width = N;
        SlotImage[2].Height = N;
        p.resize(static_cast<std::size_t>(N) * N); // keeps the capacity: no refill needed
        return AddBorder(2, 100, 50, 30, 70, 5.0f);
      },
      peer);
}

void BM_Perspective(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  const InterpolationMethodGuard method(MethodLinear);
  const TLine l1{300, 0, 500, N - 1}, l2{3800, 0, 3500, N - 1};
  // The mapping ours uses, read off with ramp planes (a linear sampler returns positions).
  {
    FIT &img = SlotImage[3];
    img = FIT{};
    img.Width = img.Height = N;
    img.PlaneCount = 3;
    img.IsColor = true;
    for (int p = 1; p <= 3; ++p)
      img.Planes[static_cast<std::size_t>(p)].resize(static_cast<std::size_t>(N) * N);
    for (int y = 0; y < N; ++y)
      for (int x = 0; x < N; ++x) {
        const std::size_t i = static_cast<std::size_t>(y) * N + static_cast<std::size_t>(x);
        img.Planes[1][i] = static_cast<float>(x);
        img.Planes[2][i] = static_cast<float>(y);
        img.Planes[3][i] = 0;
      }
    SlotUsed[3] = true;
    SlotImage[4] = img;
    SlotUsed[4] = true;
    CorrectPerspective(3, 4, l1, l2);
  }
  std::vector<cv::Point2f> out, in;
  for (const cv::Point p :
       {cv::Point(1000, 1000), cv::Point(3000, 1000), cv::Point(1000, 3000), cv::Point(3000, 3000)}) {
    out.emplace_back(p);
    in.emplace_back(SlotImage[4].Planes[1][static_cast<std::size_t>(p.y) * N + p.x],
                    SlotImage[4].Planes[2][static_cast<std::size_t>(p.y) * N + p.x]);
  }
  ReleaseSlot(3);
  ReleaseSlot(4);
  const cv::Mat h = cv::getPerspectiveTransform(out, in);
  FillSmooth(1, N, N);
  Refresh();
  const cv::Mat src = PlaneMat(1);
  cv::Mat dst;
  const auto peer = [&] {
    cv::warpPerspective(src, dst, h, src.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    return true;
  };
  CorrectPerspective(1, 2, l1, l2);
  peer();
  if (!Check(state, InnerPsnr(PlaneMat(2), dst), 60))
    return;
  RunBesidePeer(
      state, [&] { return CorrectPerspective(1, 2, l1, l2) == PerspectiveResult::Done; }, peer);
}

void BM_Enlarge2x(benchmark::State &state) {
  const bool nedi = state.range(0) != 0;
  const BothWorkers workers(state.range(1));
  FillSmooth(1, N / 2, N / 2);
  const cv::Mat src = PlaneMat(1).clone();
  // Agreement: x2 with the source on even positions, as warpAffine places it.
  cv::Mat placed;
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 2, 0, 0, 0, 2, 0);
  cv::warpAffine(src, placed, m, cv::Size(N, N), nedi ? cv::INTER_CUBIC : cv::INTER_LINEAR, cv::BORDER_REPLICATE);
  Refresh();
  if (!(nedi ? Enlarge2xNedi(1, 2) : Enlarge2xTri(1, 2)))
    return state.SkipWithError("enlargement failed");
  if (!Check(state, InnerPsnr(PlaneMat(2), placed), 50))
    return;
  cv::Mat dst;
  RunBesidePeer(
      state,
      [&] {
        // Ours enlarges a copy of the source: the copy is part of the command's work.
        Refresh();
        return nedi ? Enlarge2xNedi(1, 2) : Enlarge2xTri(1, 2);
      },
      [&] {
        cv::resize(src, dst, cv::Size(N, N), 0, 0, nedi ? cv::INTER_CUBIC : cv::INTER_LINEAR);
        return true;
      });
}

// The scale of "... und zurück skalieren": the largest upright rectangle of the image's
// shape inside the turned image, found as the rotation finds it.
double RescaleFactor(int w, int h, double a) {
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, r = std::sqrt(cx * cx + cy * cy);
  const double t1 = std::atan2(cy, cx) + a, t2 = std::atan2(-cy, cx) + a;
  const auto inside = [&](double s) {
    const double x1 = cx + s * r * std::cos(t1), x2 = cx + s * r * std::cos(t2);
    const double y1 = cy + s * r * std::sin(t1), y2 = cy + s * r * std::sin(t2);
    return x1 > -0.5 && x1 < w - 0.5 && x2 > -0.5 && x2 < w - 0.5 && y1 > -0.5 && y1 < h - 0.5 && y2 > -0.5 &&
           y2 < h - 0.5;
  };
  int nw = w, nh = h;
  double d = 1;
  while (true) {
    if (h < w) {
      d = static_cast<double>(nw) / w;
      nh = static_cast<int>(std::nearbyint(h * d));
    } else {
      d = static_cast<double>(nh) / h;
      nw = static_cast<int>(std::nearbyint(w * d));
    }
    if (inside(d) || nw <= 1 || nh <= 1)
      return d;
    if (h < w)
      --nw;
    else
      --nh;
  }
}

// 13 degrees on a 6000 x 4000 plane with the size kept (the output planes are written
// over, as the peer's are): bilinear beside INTER_LINEAR, bicubic beside INTER_CUBIC and
// Lanczos3 beside INTER_LANCZOS4.
void BM_Rotate(benchmark::State &state) {
  const int method = static_cast<int>(state.range(0));
  const BothWorkers workers(state.range(1));
  constexpr int W = 6000, H = 4000;
  constexpr double Angle = 13.0;
  FillSmooth(1, W, H);
  const double a = -Angle * std::acos(-1.0) / 180.0, d = RescaleFactor(W, H, a);
  const double ca = d * std::cos(a), sa = d * std::sin(a), cx = (W - 1) / 2.0, cy = (H - 1) / 2.0;
  const cv::Mat m = (cv::Mat_<double>(2, 3) << ca, -sa, cx - ca * cx + sa * cy, sa, ca, cy - sa * cx - ca * cy);
  const int flag = method == MethodLinear    ? cv::INTER_LINEAR
                   : method == MethodBicubic ? cv::INTER_CUBIC
                                             : cv::INTER_LANCZOS4;
  const cv::Mat src = PlaneMat(1).clone();
  cv::Mat dst;
  const auto peer = [&] {
    cv::warpAffine(src, dst, m, src.size(), flag | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT);
    return true;
  };
  Refresh();
  RotateImage(1, 2, method, RotateCutAndRescale, Angle);
  peer();
  if (!Check(state, InnerPsnr(PlaneMat(2), dst), method == MethodLanczos3 ? 45 : 60))
    return;
  RunBesidePeer(
      state, [&] { return RotateImage(1, 2, method, RotateCutAndRescale, Angle); }, peer, Refresh);
}

} // namespace

BENCHMARK(BM_Shift)
    ->ArgNames({"two_d", "one_core"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_Rotate)
    ->ArgNames({"method", "one_core"})
    ->ArgsProduct({{MethodLinear, MethodBicubic, MethodLanczos3}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_QuarterTurn)->ArgNames({"one_core"})->Args({1})->Args({0})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_AddBorder)->ArgNames({"one_core"})->Args({1})->Args({0})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Perspective)->ArgNames({"one_core"})->Args({1})->Args({0})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Enlarge2x)
    ->ArgNames({"nedi", "one_core"})
    ->ArgsProduct({{0, 1}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
