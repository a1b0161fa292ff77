// The samples along a line across a 6000-pixel-wide colour image beside OpenCV's
// cv::LineIterator over the same three planes. The line is chosen so that no sample's minor
// coordinate falls halfway between two pixels: both then visit the same pixels, which is
// checked before anything is timed. Sampling visits 6000 pixels and is not split over cores;
// the one-core and all-core rows differ only in the machine's load.
#include "../BenchSupport.h"

#include "core/Slots.h"
#include "display/LineProfile.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 1000;
constexpr int Slot = 5;
constexpr TGuideLine Line{0, 100, W - 1, 400};

struct PeerSamples {
  std::array<std::vector<float>, 3> Values;
  std::vector<int> Minor;
};

void PeerLine(PeerSamples &r) {
  cv::Mat planes[3];
  for (int p = 0; p < 3; ++p)
    planes[p] = cv::Mat(H, W, CV_32F, SlotImage[Slot].Planes[static_cast<std::size_t>(p + 1)].data());
  cv::LineIterator it(planes[0], cv::Point(Line.X0, Line.Y0), cv::Point(Line.X1, Line.Y1), 8);
  for (auto &v : r.Values)
    v.resize(static_cast<std::size_t>(it.count));
  r.Minor.resize(static_cast<std::size_t>(it.count));
  for (int k = 0; k < it.count; ++k, ++it) {
    const cv::Point pt = it.pos();
    for (int p = 0; p < 3; ++p)
      r.Values[static_cast<std::size_t>(p)][static_cast<std::size_t>(k)] = planes[p].at<float>(pt);
    r.Minor[static_cast<std::size_t>(k)] = pt.y;
  }
}

bool Agree(const TLineProfile &ours, const PeerSamples &peer) {
  if (static_cast<std::size_t>(ours.SampleCount()) != peer.Minor.size())
    return false;
  for (std::size_t k = 0; k < peer.Minor.size(); ++k) {
    if (ours.LineMinorCoords[k] != peer.Minor[k])
      return false;
    for (int p = 0; p < 3; ++p)
      if (ours.LineValues[static_cast<std::size_t>(p + 1)][k] != peer.Values[static_cast<std::size_t>(p)][k])
        return false;
  }
  return true;
}

void BM_LineSamplesBesideOpenCV(benchmark::State &state) {
  const Workers ours(state.range(0));
  cv::setNumThreads(state.range(0) == 1 ? 1 : UsableProcessorCount());
  FillRandomSlot(Slot, W, H, 3, 40);
  TLineProfile profile;
  PeerSamples peer;
  TGuideLine line = Line;
  SampleLine(Slot, line, profile);
  PeerLine(peer);
  if (!Agree(profile, peer)) {
    state.SkipWithError("the outputs disagree");
    return;
  }
  RunBesidePeer(
      state,
      [&] {
        TGuideLine l = Line;
        const bool ok = SampleLine(Slot, l, profile);
        benchmark::DoNotOptimize(profile.LineValues[1].data());
        return ok;
      },
      [&] {
        PeerLine(peer);
        benchmark::DoNotOptimize(peer.Values[0].data());
        return true;
      });
  cv::setNumThreads(1);
  state.SetItemsProcessed(state.iterations() * W);
}
BENCHMARK(BM_LineSamplesBesideOpenCV)
    ->ArgNames({"one_core"})
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseManualTime();

} // namespace

BENCHMARK_MAIN();
