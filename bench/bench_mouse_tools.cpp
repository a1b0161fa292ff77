// The stamps of the mouse tools on a 24-megapixel (6000 x 4000) image: a copy-stamp
// stroke of 500 points at R = 50 beside a plain copy of the stroke's bounding box (the
// least any stroke must do: its undo frame alone copies that box), and one star stamp at
// R = 15. Argument: planes (1 grey, 3 colour). The counter "vs_box_copy" is the stroke's
// time over the copy's. Undo frames are recycled as in a long session (the oldest frame's
// arrays serve the next one), so that neither side pays for fresh pages.
#include "BenchSupport.h"

#include "core/Undo.h"
#include "display/MouseTools.h"
#include "display/StarBox.h"

#include <chrono>
#include <cmath>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;

// Slots 1 (grey) and 3 (colour) are painted, 2 and 4 their sources.
int Target(int planes) {
  return planes == 3 ? 3 : 1;
}

void Prepare(int planes) {
  FillRandomSlot(Target(planes), W, H, planes, 21u);
  FillRandomSlot(Target(planes) + 1, W, H, planes, 57u);
}

// A wavy stroke across the middle of the image, 500 points 6 pixels apart.
std::vector<TPoint> Stroke() {
  std::vector<TPoint> path;
  for (int i = 0; i < 500; ++i)
    path.push_back({1500 + 6 * i, 2000 + static_cast<int>(std::lrint(400 * std::sin(i * 0.05)))});
  return path;
}

struct Box {
  int x0, y0, x1, y1;
};

Box StrokeBox(const std::vector<TPoint> &path, int r) {
  Box b{W, H, 0, 0};
  for (const TPoint &p : path) {
    b.x0 = std::min(b.x0, p.X - r);
    b.y0 = std::min(b.y0, p.Y - r);
    b.x1 = std::max(b.x1, p.X + r);
    b.y1 = std::max(b.y1, p.Y + r);
  }
  return b;
}

// Seconds of one copy of the box out of every plane (best of five).
double BoxCopySeconds(int slot, const Box &b) {
  const FIT &img = SlotImage[static_cast<std::size_t>(slot)];
  const std::size_t w = static_cast<std::size_t>(b.x1 - b.x0 + 1), h = static_cast<std::size_t>(b.y1 - b.y0 + 1);
  std::vector<float> out(w * h);
  double best = 1e9;
  for (int run = 0; run < 5; ++run) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int p = 1; p <= img.PlaneCount; ++p) {
      const float *src = img.Planes[static_cast<std::size_t>(p)].data();
      for (std::size_t y = 0; y < h; ++y)
        std::memcpy(out.data() + y * w, src + (static_cast<std::size_t>(b.y0) + y) * W + static_cast<std::size_t>(b.x0),
                    w * sizeof(float));
    }
    benchmark::DoNotOptimize(out.data());
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

void BM_CopyStampStroke(benchmark::State &state) {
  const int planes = static_cast<int>(state.range(0));
  Prepare(planes);
  const int slot = Target(planes);
  StampRadiusSq = StampRadiusSqOfSize(99); // R = 50
  const std::vector<TPoint> path = Stroke();
  const Box box = StrokeBox(path, StampRadiusOf(StampRadiusSq));
  const double copy = BoxCopySeconds(slot, box);
  CopySourceSlot = slot + 1;
  CopyFromSameSpot = false;
  SlotMarks[static_cast<std::size_t>(slot + 1)].Point1X = 1000;
  SlotMarks[static_cast<std::size_t>(slot + 1)].Point1Y = 1500;
  double seconds = 0;
  for (auto _ : state) {
    StampPath = path;
    const auto t0 = std::chrono::steady_clock::now();
    PaintCopyStroke(slot, StampPaste);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    UndoOrder.clear(); // the frame's arrays stay for the next save
  }
  DropAllUndoFrames();
  state.counters["vs_box_copy"] = seconds / static_cast<double>(state.iterations()) / copy;
  state.counters["box_copy_ms"] = copy * 1e3;
}

void BM_StarStamp(benchmark::State &state) {
  const int planes = static_cast<int>(state.range(0));
  Prepare(planes);
  const int slot = Target(planes);
  CutStampSource(slot + 1, 3000, 2000);
  StampRadiusSq = StampRadiusSqOfSize(29); // R = 15
  int x = 100;
  for (auto _ : state) {
    StampStar(slot, x, 2000, StampMax);
    x = x >= W - 100 ? 100 : x + 37;
    UndoOrder.clear();
  }
  DropAllUndoFrames();
}

} // namespace

BENCHMARK(BM_CopyStampStroke)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StarStamp)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);
