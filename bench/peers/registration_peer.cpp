// Registration transforms beside OpenCV: the least-squares fit of 256 star pairs beside
// estimateAffinePartial2D (every pair an inlier, Levenberg-Marquardt refining: the same
// least-squares similarity), and the multipoint matching of 50 marked stars on a 4656 x 3520
// frame pair (block correlation) beside the ECC registration (findTransformECC,
// MOTION_EUCLIDEAN) of the same pair scaled to 1024 pixels width, on one core and on all
// cores. Before timing, the fits must agree within 1e-4 and both registrations must find the
// known transform; the counters ours_err_px and peer_err_px are the largest misses at the frame
// corners. OpenCV is a benchmark-only peer.
#include "../BenchSupport.h"

#include "core/BatchGlobals.h"
#include "core/Settings.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/SyntheticStar.h"
#include "measure/ReferencePoints.h"
#include "measure/RegistrationTransforms.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : ProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

// x -> (tx + a x - b y, ty + b x + a y)
struct Similarity {
  double A, B, Tx, Ty;
  cv::Point2d operator()(double x, double y) const { return {Tx + A * x - B * y, Ty + B * x + A * y}; }
};

Similarity OfDegrees(double scale, double degrees, double tx, double ty) {
  const double r = degrees * CV_PI / 180;
  return {scale * std::cos(r), scale * std::sin(r), tx, ty};
}

// Largest distance between where a transform and the truth put the corners of a w x h frame.
double CornerError(const Similarity &t, const Similarity &truth, int w, int h) {
  double worst = 0;
  for (const cv::Point2d c :
       {cv::Point2d(0, 0), cv::Point2d(w - 1, 0), cv::Point2d(0, h - 1), cv::Point2d(w - 1, h - 1)})
    worst = std::max(worst, cv::norm(t(c.x, c.y) - truth(c.x, c.y)));
  return worst;
}

Similarity OurTransform() {
  return {MarkTransform.A, MarkTransform.B, MarkTransform.OffsetX, MarkTransform.OffsetY};
}

void SetMarkPoints(int slot, const std::vector<cv::Point2f> &points) {
  const auto s = static_cast<std::size_t>(slot);
  SlotHasWindow[s] = true;
  SlotUsed[s] = true;
  SlotMarks[s].Extra.assign(points.size(), TImageRect{});
  MultiShapePoints[s].clear();
  for (const cv::Point2f &p : points)
    MultiShapePoints[s].push_back(TShapePoint{p.x, p.y});
  MultiShapeFlags[s].assign(points.size(), 1);
  MultiShapeLocated[s].assign(points.size(), 1);
}

// ---- Fit of 256 pairs ----

void BM_FitMarkRotation(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  ResetAllSlots();
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> ux(30, 4626), uy(30, 3490);
  std::normal_distribution<double> noise(0, 0.3);
  const Similarity truth = OfDegrees(1.0008, 0.6, 14.25, -9.5);
  std::vector<cv::Point2f> from, to;
  for (int i = 0; i < MaxMarkPairs; ++i) {
    const double x = ux(gen), y = uy(gen);
    const cv::Point2d p = truth(x, y);
    from.emplace_back(static_cast<float>(x), static_cast<float>(y));
    to.emplace_back(static_cast<float>(p.x + noise(gen)), static_cast<float>(p.y + noise(gen)));
    MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
  }
  SetMarkPoints(1, from);
  SetMarkPoints(2, to);
  cv::Mat peerResult;
  const auto peer = [&] {
    peerResult = cv::estimateAffinePartial2D(from, to, cv::noArray(), cv::RANSAC, 1e9, 1, 0.99, 10);
    return !peerResult.empty();
  };
  const auto ours = [&] {
    ComputeMarkTransform(1, 2);
    return std::isfinite(MarkTransform.A);
  };
  if (!ours() || !peer()) {
    state.SkipWithError("a fit failed");
    return;
  }
  const double expected[4] = {peerResult.at<double>(0, 0), peerResult.at<double>(1, 0), peerResult.at<double>(0, 2),
                              peerResult.at<double>(1, 2)};
  const double got[4] = {MarkTransform.A, MarkTransform.B, MarkTransform.OffsetX, MarkTransform.OffsetY};
  for (int i = 0; i < 4; ++i)
    if (std::fabs(got[i] - expected[i]) > 1e-4 * std::max(1.0, std::fabs(expected[i]))) {
      state.SkipWithError("the fits disagree");
      return;
    }
  RunBesidePeer(state, ours, peer);
  state.counters["pairs"] = MaxMarkPairs;
}
BENCHMARK(BM_FitMarkRotation)->ArgName("workers")->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ---- Multipoint matching beside ECC ----

constexpr int FrameWidth = 4656, FrameHeight = 3520, PeerWidth = 1024;

struct FramePair {
  Similarity Truth = OfDegrees(1.0, 0.25, 3.4, -2.15);
  std::vector<cv::Point2d> Marked; // the 50 bright stars of the target
  cv::Mat Target, Other;           // views of slots 1 and 2
};

void DrawField(int slot, const std::vector<cv::Point2d> &stars, const std::vector<double> &sigmas,
               const std::vector<double> &gains, unsigned seed) {
  FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  img = FIT{};
  img.Width = FrameWidth;
  img.Height = FrameHeight;
  img.PlaneCount = 1;
  img.Planes[1].assign(static_cast<std::size_t>(FrameWidth) * FrameHeight, 0.0f);
  SlotUsed[static_cast<std::size_t>(slot)] = true;
  cv::Mat plane(FrameHeight, FrameWidth, CV_32F, img.Planes[1].data());
  for (std::size_t i = 0; i < stars.size(); ++i) {
    // AddSyntheticStar sets its pixels: draw on a scratch patch and add it, so that faint
    // neighbours do not cut holes into each other.
    const int x0 = std::max(0, static_cast<int>(stars[i].x) - 20), y0 = std::max(0, static_cast<int>(stars[i].y) - 20);
    const int x1 = std::min(FrameWidth, x0 + 41), y1 = std::min(FrameHeight, y0 + 41);
    if (x1 <= x0 || y1 <= y0)
      continue;
    FIT &scratch = SlotImage[3];
    scratch = FIT{};
    scratch.Width = x1 - x0;
    scratch.Height = y1 - y0;
    scratch.PlaneCount = 1;
    scratch.Planes[1].assign(static_cast<std::size_t>(scratch.Width) * scratch.Height, 0.0f);
    SlotUsed[3] = true;
    AddSyntheticStar(3, stars[i].x - x0 + 0.5, stars[i].y - y0 + 0.5, sigmas[i]);
    const cv::Mat patch(scratch.Height, scratch.Width, CV_32F, scratch.Planes[1].data());
    plane(cv::Rect(x0, y0, scratch.Width, scratch.Height)) += patch * gains[i];
  }
  SlotUsed[3] = false;
  SlotImage[3] = FIT{};
  cv::Mat n(FrameHeight, FrameWidth, CV_32F);
  cv::theRNG().state = seed;
  cv::randn(n, 300.0, 6.0);
  plane += n;
  UpdateMinMax(slot);
}

FramePair &Pair() {
  static FramePair pair = [] {
    FramePair p;
    ResetAllSlots();
    std::mt19937 gen(12);
    std::uniform_real_distribution<double> ux(80, FrameWidth - 80), uy(80, FrameHeight - 80), us(1.6, 3.0),
        ug(0.02, 0.15);
    std::vector<cv::Point2d> stars;
    std::vector<double> sigmas, gains;
    // 50 bright stars well apart (the marked ones), then 1500 faint ones.
    while (p.Marked.size() < 50) {
      const cv::Point2d s(ux(gen), uy(gen));
      bool apart = true;
      for (const cv::Point2d &q : p.Marked)
        apart = apart && cv::norm(s - q) > 150;
      if (apart)
        p.Marked.push_back(s);
    }
    for (const cv::Point2d &s : p.Marked) {
      stars.push_back(s);
      sigmas.push_back(2.2);
      gains.push_back(1.0);
    }
    for (int i = 0; i < 1500; ++i) {
      stars.emplace_back(ux(gen), uy(gen));
      sigmas.push_back(us(gen));
      gains.push_back(ug(gen));
    }
    DrawField(1, stars, sigmas, gains, 1);
    for (cv::Point2d &s : stars)
      s = p.Truth(s.x, s.y);
    DrawField(2, stars, sigmas, gains, 2);
    p.Target = cv::Mat(FrameHeight, FrameWidth, CV_32F, SlotImage[1].Planes[1].data());
    p.Other = cv::Mat(FrameHeight, FrameWidth, CV_32F, SlotImage[2].Planes[1].data());
    return p;
  }();
  return pair;
}

// Both windows show 25 x 25 rectangles at the target's star positions, none located.
void PlaceMarks(const FramePair &p) {
  for (int slot : {1, 2}) {
    const auto s = static_cast<std::size_t>(slot);
    SlotHasWindow[s] = true;
    SlotMarks[s].Extra.clear();
    for (const cv::Point2d &m : p.Marked) {
      const int x = static_cast<int>(std::lround(m.x)), y = static_cast<int>(std::lround(m.y));
      SlotMarks[s].Extra.push_back(TImageRect{x - 12, y - 12, x + 12, y + 12});
    }
    MultiShapePoints[s].assign(p.Marked.size(), TShapePoint{});
    MultiShapeFlags[s].assign(p.Marked.size(), 1);
    MultiShapeLocated[s].assign(p.Marked.size(), 0);
  }
  ShiftQuality = 1000000.0;
  MarkTransform = TMarkTransform{};
  ExpectedRotation = TRotationTerms{};
}

// The ECC warp found at 1024 pixels width, as a transform of the full frames.
Similarity EccAtPeerWidth(const FramePair &p, bool &ok) {
  const double f = static_cast<double>(PeerWidth) / FrameWidth;
  const cv::Size small(PeerWidth, static_cast<int>(std::lround(FrameHeight * f)));
  cv::Mat a, b;
  cv::resize(p.Target, a, small, 0, 0, cv::INTER_AREA);
  cv::resize(p.Other, b, small, 0, 0, cv::INTER_AREA);
  cv::Mat warp = cv::Mat::eye(2, 3, CV_32F);
  ok = true;
  try {
    cv::findTransformECC(a, b, warp, cv::MOTION_EUCLIDEAN,
                         cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 1e-6), cv::noArray(),
                         5);
  } catch (const cv::Exception &) {
    ok = false;
  }
  // Small pixel centres sit at (x + 0.5) f - 0.5 of the full frame's.
  const double fx = static_cast<double>(small.width) / FrameWidth, fy = static_cast<double>(small.height) / FrameHeight;
  const double a11 = warp.at<float>(0, 0), a12 = warp.at<float>(0, 1), a21 = warp.at<float>(1, 0),
               a22 = warp.at<float>(1, 1), t1 = warp.at<float>(0, 2), t2 = warp.at<float>(1, 2);
  // x_full = (x_small + 0.5) / f - 0.5, with the warp applied to the small coordinates of x.
  const auto full = [&](double x, double y) {
    const double sx = (x + 0.5) * fx - 0.5, sy = (y + 0.5) * fy - 0.5;
    const double wx = a11 * sx + a12 * sy + t1, wy = a21 * sx + a22 * sy + t2;
    return cv::Point2d((wx + 0.5) / fx - 0.5, (wy + 0.5) / fy - 0.5);
  };
  const cv::Point2d o = full(0, 0), ex = full(1, 0);
  return {ex.x - o.x, ex.y - o.y, o.x, o.y};
}

void BM_MatchMultipointMarks(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  FramePair &p = Pair();
  const int savedMethod = ShiftMethodChoice;
  ShiftMethodChoice = 1; // block correlation
  if (Log10Table[2] == 0.0f)
    BuildLog10Table();
  PlaceMarks(p);
  MatchMultipointMarks(1, 2, false, 0.0);
  const double ourError = CornerError(OurTransform(), p.Truth, FrameWidth, FrameHeight);
  bool eccOk = false;
  const double peerError = CornerError(EccAtPeerWidth(p, eccOk), p.Truth, FrameWidth, FrameHeight);
  if (!eccOk || !(ourError < 0.5) || !(peerError < 5.0)) {
    ShiftMethodChoice = savedMethod;
    state.SkipWithError("a registration missed the known transform");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        MatchMultipointMarks(1, 2, false, 0.0);
        return ShiftQuality > 0;
      },
      [&] {
        bool ok = false;
        benchmark::DoNotOptimize(EccAtPeerWidth(p, ok));
        return ok;
      },
      [&] { PlaceMarks(p); });
  state.counters["ours_err_px"] = ourError;
  state.counters["peer_err_px"] = peerError;
  ShiftMethodChoice = savedMethod;
}
BENCHMARK(BM_MatchMultipointMarks)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(6);

} // namespace

BENCHMARK_MAIN();
