// The double-size accumulation beside OpenCV: AddSwarpFrame of one 2328 x 1760 frame with a
// two-mark registration (rotation, scale, shift) beside warpAffine (INTER_LINEAR) of the frame
// to double size plus two add calls (the sums and the weights), and NormalizeSwarp beside a
// divide of the sums by the weights plus one 3 x 3 filter2D, on one core and on all cores.
// Before timing, the peer's double-size frame must agree with ours where both sample it.
// OpenCV is a benchmark-only peer.
#include "../BenchSupport.h"

#include "batch/Drizzle.h"
#include "batch/StackFiles.h"
#include "core/Slots.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 2328, H = 1760;
constexpr int FrameSlot = 2;

struct BothWorkers {
  Workers ours;
  explicit BothWorkers(std::int64_t arg) : ours(arg) { cv::setNumThreads(arg == 1 ? 1 : ProcessorCount()); }
  ~BothWorkers() { cv::setNumThreads(1); }
};

void Prepare() {
  ResetAllSlots();
  FIT &img = SlotImage[FrameSlot];
  img.Width = W;
  img.Height = H;
  img.PlaneCount = 1;
  img.Planes[1].resize(static_cast<std::size_t>(W) * H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      img.Planes[1][static_cast<std::size_t>(y) * W + x] =
          static_cast<float>(1000 + 300 * std::sin(0.05 * x) * std::cos(0.07 * y) + (x * 7 + y * 13) % 17);
  SlotUsed[FrameSlot] = true;
  UpdateMinMax(FrameSlot);
  BatchMarkCount = 2;
  RegistrationPoints.P1A = {400, 300};
  RegistrationPoints.P2A = {1900, 1400};
  RegistrationPoints.P1B = {401.3f, 299.2f};
  RegistrationPoints.P2B = {1901.9f, 1400.6f};
}

// The peer's map: target (k, j) -> frame position, as ours computes it.
cv::Mat PeerMap() {
  const TAlignmentPoints &rp = RegistrationPoints;
  const double da = std::hypot(double(rp.P2A.X) - rp.P1A.X, double(rp.P2A.Y) - rp.P1A.Y);
  const double db = std::hypot(double(rp.P2B.X) - rp.P1B.X, double(rp.P2B.Y) - rp.P1B.Y);
  const double t = std::atan2(double(rp.P2B.Y) - rp.P1B.Y, double(rp.P2B.X) - rp.P1B.X) -
                   std::atan2(double(rp.P2A.Y) - rp.P1A.Y, double(rp.P2A.X) - rp.P1A.X);
  const double a = db / da * std::cos(t), b = db / da * std::sin(t);
  const double x0 = rp.P1B.X - a * rp.P1A.X + b * rp.P1A.Y, y0 = rp.P1B.Y - a * rp.P1A.Y - b * rp.P1A.X;
  cv::Mat m = (cv::Mat_<double>(2, 3) << a * 0.5, -b * 0.5, x0, b * 0.5, a * 0.5, y0);
  return m;
}

void BM_AddSwarpFrame(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  Prepare();
  CreateSwarpTarget(FrameSlot);
  const FIT &t = SlotImage[static_cast<std::size_t>(SwarpSlot)];
  const cv::Mat frame(H, W, CV_32F, SlotImage[FrameSlot].Planes[1].data());
  cv::Mat sums(t.Height, t.Width, CV_32F, cv::Scalar(0)), weights(t.Height, t.Width, CV_32F, cv::Scalar(0));
  cv::Mat warped, ones(H, W, CV_32F, cv::Scalar(1)), warpedOnes;
  const cv::Mat map = PeerMap();
  const auto peer = [&] {
    cv::warpAffine(frame, warped, map, sums.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
    cv::warpAffine(ones, warpedOnes, map, sums.size(), cv::INTER_NEAREST | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   0);
    cv::add(sums, warped, sums);
    cv::add(weights, warpedOnes, weights);
    return true;
  };
  // Check: what one frame adds, sums over weights, lies near the peer's warped frame (the
  // drop kernel and bilinear sampling differ a little on the smooth pattern).
  const Plane sumsBefore = t.Planes[1];
  const std::vector<float> weightsBefore = AccumWeights[1];
  AddSwarpFrame(FrameSlot);
  peer();
  double worst = 0;
  for (int j = 200; j < t.Height - 200; j += 37)
    for (int k = 200; k < t.Width - 200; k += 41) {
      const std::size_t i = static_cast<std::size_t>(j) * t.Width + k;
      const double added = (t.Planes[1][i] - sumsBefore[i]) / (AccumWeights[1][i] - weightsBefore[i]);
      worst = std::max(worst, std::fabs(added - warped.at<float>(j, k)));
    }
  if (!(worst < 20.0)) {
    state.SkipWithError("the double-size frames disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        AddSwarpFrame(FrameSlot);
        return true;
      },
      peer);
  state.counters["target_px"] = static_cast<double>(t.Width) * t.Height;
  ReleaseSwarpTarget();
}
BENCHMARK(BM_AddSwarpFrame)->ArgName("one_core")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_NormalizeSwarp(benchmark::State &state) {
  const BothWorkers workers(state.range(0));
  Prepare();
  CreateSwarpTarget(FrameSlot);
  AddSwarpFrame(FrameSlot);
  const int tw = SlotImage[static_cast<std::size_t>(SwarpSlot)].Width;
  const int th = SlotImage[static_cast<std::size_t>(SwarpSlot)].Height;
  const Plane sums = SlotImage[static_cast<std::size_t>(SwarpSlot)].Planes[1];
  const std::vector<float> weights = AccumWeights[1];
  const cv::Mat s(th, tw, CV_32F, const_cast<float *>(sums.data()));
  const cv::Mat w(th, tw, CV_32F, const_cast<float *>(weights.data()));
  cv::Mat divided, filtered;
  const cv::Mat kernel = (cv::Mat_<float>(3, 3) << 0, 0.25f, 0, 0.25f, 0, 0.25f, 0, 0.25f, 0);
  RunBesidePeer(
      state,
      [&] {
        NormalizeSwarp();
        return true;
      },
      [&] {
        cv::divide(s, w, divided);
        cv::filter2D(divided, filtered, -1, kernel);
        return true;
      },
      [&] {
        // Our input back: the sums and the weights.
        SlotImage[static_cast<std::size_t>(SwarpSlot)].Planes[1] = sums;
        AccumWeights[1] = weights;
      });
  ReleaseSwarpTarget();
}
BENCHMARK(BM_NormalizeSwarp)->ArgName("one_core")->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
