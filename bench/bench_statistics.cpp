// Statistics beside their peers: histogram quantiles beside nth_element on a copy, the
// noise estimate beside memcpy of the same bytes, the clipped stack mean in pixels per
// second, and saving an undo rectangle beside copying it. Argument 0 plain, 1 vector path.
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/Slots.h"
#include "core/Statistics.h"
#include "core/Undo.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000; // 24 megapixels
constexpr std::size_t Pixels = std::size_t{W} * H;
constexpr std::size_t Bytes = Pixels * sizeof(float);

void PrepareSlot(int slot) {
  if (SlotUsed[slot])
    return;
  FillRandomSlot(slot, W, H, 1, 10u + static_cast<unsigned>(slot));
  UpdateMinMax(slot);
}

void SetPath(const benchmark::State &state) {
  ForcePlainPaths(state.range(0) == 0);
}

// The 5 % and 99.5 % levels of the whole plane.
void BM_RegionQuantiles(benchmark::State &state) {
  PrepareSlot(1);
  SetPath(state);
  TQuantileLevels levels;
  for (auto _ : state) {
    RegionQuantiles(1, 1, 0, W - 1, 0, H - 1, 5.0f, 99.5f, levels);
    benchmark::DoNotOptimize(levels);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes));
  ForcePlainPaths(false);
}
BENCHMARK(BM_RegionQuantiles)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The peer: the same two levels by copying the plane and selecting with nth_element.
void BM_NthElementOnCopy(benchmark::State &state) {
  PrepareSlot(1);
  const std::vector<float> &plane = SlotImage[1].Planes[1];
  std::vector<float> copy(Pixels);
  for (auto _ : state) {
    std::memcpy(copy.data(), plane.data(), Bytes);
    const auto low = copy.begin() + static_cast<std::ptrdiff_t>(Pixels * 5 / 100);
    const auto high = copy.begin() + static_cast<std::ptrdiff_t>(Pixels * 995 / 1000);
    std::nth_element(copy.begin(), low, copy.end());
    std::nth_element(low + 1, high, copy.end());
    benchmark::DoNotOptimize(*low);
    benchmark::DoNotOptimize(*high);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Bytes));
}
BENCHMARK(BM_NthElementOnCopy)->Unit(benchmark::kMillisecond);

// A sky: a gentle gradient, Gaussian noise, stars, and a border without data.
const std::vector<float> &SkyPlane() {
  static const std::vector<float> plane = [] {
    std::vector<float> v(Pixels);
    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 25.0f);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        float value = 900.0f + 0.02f * x + 0.01f * y + noise(rng);
        if (rng() % 5000 == 0)
          value += 20000.0f;
        v[static_cast<std::size_t>(y) * W + x] = x < 40 ? NoData : value;
      }
    return v;
  }();
  return plane;
}

// Arguments: path (0 plain, 1 vector), data (0 uniform random, 1 sky).
void BM_EstimateNoise(benchmark::State &state) {
  PrepareSlot(1);
  const std::vector<float> &plane = state.range(1) != 0 ? SkyPlane() : SlotImage[1].Planes[1];
  const bool sse = state.range(0) != 0;
  RunBesideMemcpy(state, Bytes,
                  [&] { benchmark::DoNotOptimize(EstimateNoise(plane.data(), static_cast<int>(Pixels), sse)); });
}
BENCHMARK(BM_EstimateNoise)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"sse", "sky"})->Unit(benchmark::kMillisecond);

void BM_EstimatePlaneNoise(benchmark::State &state) {
  PrepareSlot(1);
  SetPath(state);
  RunBesideMemcpy(state, Bytes, [] { benchmark::DoNotOptimize(EstimatePlaneNoise(1, 1)); });
  ForcePlainPaths(false);
}
BENCHMARK(BM_EstimatePlaneNoise)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A stack of 50 frames of 512 x 512, combined pixel by pixel as the stacking does:
// gather the 50 values of a pixel, then clip and average.
void BM_SigmaClippedMeanStack(benchmark::State &state) {
  constexpr int Frames = 50;
  constexpr std::size_t FramePixels = 512 * 512;
  std::vector<std::vector<float>> frames;
  std::mt19937 rng(77);
  std::normal_distribution<float> sky(1000.0f, 20.0f);
  for (int f = 0; f < Frames; ++f) {
    std::vector<float> frame(FramePixels);
    for (float &v : frame)
      v = rng() % 500 == 0 ? 60000.0f : sky(rng); // now and then a cosmic ray
    frames.push_back(std::move(frame));
  }
  std::vector<float> out(FramePixels);
  float values[Frames];
  for (auto _ : state) {
    for (std::size_t i = 0; i < FramePixels; ++i) {
      for (int f = 0; f < Frames; ++f)
        values[f] = frames[static_cast<size_t>(f)][i];
      out[i] = SigmaClippedMean(Frames, values, nullptr);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(FramePixels));
}
BENCHMARK(BM_SigmaClippedMeanStack)->Unit(benchmark::kMillisecond);

constexpr int UndoSide = 2000;
constexpr std::size_t UndoBytes = std::size_t{UndoSide} * UndoSide * sizeof(float);

// Save a 2000 x 2000 rectangle of a 6000-wide plane into a frame, then drop it (the frame's
// memory is allocated afresh every time, as in use).
void BM_SaveUndoFrame(benchmark::State &state) {
  PrepareSlot(1);
  DropAllUndoFrames();
  RunBesideMemcpy(state, UndoBytes, [] {
    const int n = SaveUndoFrame(1, 1000, 1000 + UndoSide - 1, 1000, 1000 + UndoSide - 1);
    benchmark::DoNotOptimize(UndoFrames[static_cast<size_t>(n)].Pixels[0].data());
    DropUndoFrames(1);
  });
}
BENCHMARK(BM_SaveUndoFrame)->Unit(benchmark::kMillisecond);

// The peer with the same allocation: a fresh buffer and the same 2000 rows copied.
void BM_AllocateAndCopyRows(benchmark::State &state) {
  PrepareSlot(1);
  const float *src = SlotImage[1].Planes[1].data() + std::size_t{1000} * W + 1000;
  RunBesideMemcpy(state, UndoBytes, [&] {
    std::unique_ptr<float[]> dst(new float[std::size_t{UndoSide} * UndoSide]);
    for (int y = 0; y < UndoSide; ++y)
      std::memcpy(dst.get() + std::size_t{UndoSide} * static_cast<size_t>(y),
                  src + std::size_t{W} * static_cast<size_t>(y), UndoSide * sizeof(float));
    benchmark::DoNotOptimize(dst.get());
  });
}
BENCHMARK(BM_AllocateAndCopyRows)->Unit(benchmark::kMillisecond);

} // namespace
