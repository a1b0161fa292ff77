// Registration and calibration beside OpenCV: the block correlation (64 x 64 block, search
// range 80) beside matchTemplate TM_SQDIFF over the same search area, the vector block
// kernel beside its plain twin, and the dark subtraction of a 6000 x 4000 image beside
// cv::subtract, on one core and on all cores. Before timing, each pair's outputs are
// compared; a pair that disagrees is skipped. OpenCV is a benchmark-only peer.
#include "../BenchSupport.h"

#include "core/Cpu.h"
#include "core/Slots.h"
#include "measure/DarkFlat.h"
#include "measure/ReferencePoints.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : UsableProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

cv::Mat PlaneMat(int slot, int plane = 1) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  return cv::Mat(img.Height, img.Width, CV_32F, img.Planes[static_cast<std::size_t>(plane)].data());
}

void ToSlot(int slot, const cv::Mat &m) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = m.cols;
  img.Height = m.rows;
  img.PlaneCount = 1;
  img.Planes[1].assign(m.ptr<float>(0), m.ptr<float>(0) + m.total());
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  UpdateMinMax(slot);
}

// A star field and the same field moved by (tx, ty).
void MakePair(int w, int h, double tx, double ty) {
  std::mt19937 gen(9);
  std::uniform_real_distribution<double> ux(0, w), uy(0, h), us(1.2, 3.0), ua(200, 4000);
  std::normal_distribution<float> noise(0.0f, 2.0f);
  cv::Mat a(h, w, CV_32F, cv::Scalar(300));
  for (int i = 0; i < w * h / 150; ++i) {
    const double sx = ux(gen), sy = uy(gen), s = us(gen), amp = ua(gen);
    for (int y = std::max(0, static_cast<int>(sy) - 10); y < std::min(h, static_cast<int>(sy) + 11); ++y)
      for (int x = std::max(0, static_cast<int>(sx) - 10); x < std::min(w, static_cast<int>(sx) + 11); ++x)
        a.at<float>(y, x) += static_cast<float>(amp * std::exp(-((x - sx) * (x - sx) + (y - sy) * (y - sy)) / (s * s)));
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      a.at<float>(y, x) += noise(gen);
  cv::Mat b;
  const cv::Mat m = (cv::Mat_<double>(2, 3) << 1, 0, tx, 0, 1, ty);
  cv::warpAffine(a, b, m, a.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
  ToSlot(1, a);
  ToSlot(2, b);
}

constexpr int BlockSide = 64;
const TImageRect Block{200, 200, 200 + BlockSide - 1, 200 + BlockSide - 1};

void BM_BlockShift(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  MakePair(480, 480, 13.4, -21.7);
  // The search area of our correlation: offsets 0..79 from (ox, oy).
  const int count = 80;
  const int ox = (Block.Left + Block.Right - BlockSide - count) / 2;
  const int oy = (Block.Top + Block.Bottom - BlockSide - count) / 2;
  const cv::Mat templ = PlaneMat(1)(cv::Rect(Block.Left, Block.Top, BlockSide, BlockSide)).clone();
  const cv::Mat area = PlaneMat(2)(cv::Rect(ox, oy, count + BlockSide - 1, count + BlockSide - 1)).clone();
  cv::Mat result;
  const auto peer = [&] {
    cv::matchTemplate(area, templ, result, cv::TM_SQDIFF);
    return true;
  };
  TPointF point;
  float ratio = 0;
  const auto ours = [&] {
    ShiftQuality = 1e6;
    FindBlockShift(1, 1, 2, 1, Block, Block, 80, false, ratio, 1.0f, point);
    return true;
  };
  ours();
  peer();
  double minValue = 0;
  cv::Point minLoc;
  cv::minMaxLoc(result, &minValue, nullptr, &minLoc);
  const double centre = (BlockSide - 1) / 2.0;
  const int ourX = static_cast<int>(std::lround(point.X - centre)) - ox;
  const int ourY = static_cast<int>(std::lround(point.Y - centre)) - oy;
  state.counters["offset_dx"] = ourX - minLoc.x;
  state.counters["offset_dy"] = ourY - minLoc.y;
  if (std::abs(ourX - minLoc.x) > 0 || std::abs(ourY - minLoc.y) > 0) {
    state.SkipWithError("the found offsets disagree");
    return;
  }
  RunBesidePeer(state, ours, peer);
}

// The vector kernel (ours) beside its plain twin (peer), both on a range both paths search.
void BM_BlockShiftTwins(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  MakePair(480, 480, 13.4, -21.7);
  TPointF vectorPoint, plainPoint;
  float ratio = 0;
  const auto run = [&](bool plain, TPointF &point) {
    ForcePlainPaths(plain);
    ShiftQuality = 1e6;
    FindBlockShift(1, 1, 2, 1, Block, Block, 64, false, ratio, 1.0f, point);
    ForcePlainPaths(false);
    return true;
  };
  run(false, vectorPoint);
  run(true, plainPoint);
  if (vectorPoint.X != plainPoint.X || vectorPoint.Y != plainPoint.Y) {
    state.SkipWithError("the twins disagree");
    return;
  }
  RunBesidePeer(
      state, [&] { return run(false, vectorPoint); }, [&] { return run(true, plainPoint); });
}

void BM_SubtractDark(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  constexpr int W = 6000, H = 4000;
  FillRandomSlot(3, W, H, 1, 5);
  FillRandomSlot(4, W, H, 1, 6);
  const cv::Mat image = PlaneMat(3).clone();
  const cv::Mat dark = PlaneMat(4).clone();
  cv::Mat out;
  const auto peer = [&] {
    cv::subtract(image, dark, out);
    return true;
  };
  SubtractImage(3, 4, false, false);
  peer();
  if (cv::norm(PlaneMat(3), out, cv::NORM_INF) != 0) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  // Ours works in place: every run subtracts again (the cost does not depend on it).
  RunBesidePeer(
      state,
      [&] {
        SubtractImage(3, 4, false, false);
        return true;
      },
      peer);
}

} // namespace

BENCHMARK(BM_BlockShift)->ArgNames({"one_core"})->Args({1})->Args({0})->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_BlockShiftTwins)
    ->ArgNames({"one_core"})
    ->Args({1})
    ->Args({0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_SubtractDark)
    ->ArgNames({"one_core"})
    ->Args({1})
    ->Args({0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

BENCHMARK_MAIN();
