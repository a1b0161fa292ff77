// Highlight recovery and the green-phase measurement on 24-megapixel mosaics (6000 x 4000,
// RGGB), one core (argument 1) and all cores (argument 0):
//   RecoverHighlights, a saturated disc of radius 400   (aim: under 1 s on one core, at least
//                                                         3x faster on all cores);
//   RecoverHighlights, a few clipped stars               beside a memcpy of the plane (aim:
//                                                         within 2x on one core);
//   MeasureCheckerboardDiagonals, plain and SSE2         beside memcpy's bandwidth ("vs_memcpy",
//                                                         aim: at least 1 / 1.5).
// The recovery works in place: every iteration gets the mosaic back first, untimed.
#include "BenchSupport.h"

#include "colour/HighlightRecovery.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/GreenPhase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int Slot = 1;

// Green is x + y odd (RGGB); colour shares of red, green and blue.
float Share(int x, int y, float r, float g, float b) {
  if ((x + y) & 1)
    return g;
  return (y & 1) ? b : r;
}

// Sky of 1000 with noise of sigma 20, plus what add puts on top; every value clipped at clip.
std::vector<float> MakeMosaic(const std::function<float(int, int)> &add, float clip) {
  std::vector<float> v(static_cast<std::size_t>(W) * H);
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 20.0f);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
      v[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] =
          std::min(clip, 1000.0f + noise(rng) + add(x, y));
  return v;
}

// A planet of radius 400 whose disc saturates every colour, with a limb falling off over 40
// pixels.
const std::vector<float> &Disc() {
  static const std::vector<float> v = MakeMosaic(
      [](int x, int y) {
        const float r = std::hypot(static_cast<float>(x - 3000), static_cast<float>(y - 2000));
        if (r > 440)
          return 0.0f;
        const float f = r < 400 ? 1.0f : 1.0f - (r - 400) / 40;
        return 60000 * f * Share(x, y, 0.7f, 1.0f, 0.8f);
      },
      50000);
  return v;
}

// Forty stars of sigma 3 over the frame, a dozen of them clipped in green.
const std::vector<float> &Stars() {
  static const std::vector<float> v = [] {
    struct Star {
      float x, y, a;
    };
    std::vector<Star> stars;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(20, W - 20), uy(20, H - 20), ua(5000, 90000);
    for (int i = 0; i < 40; ++i)
      stars.push_back({ux(rng), uy(rng), ua(rng)});
    std::vector<float> m = MakeMosaic([](int, int) { return 0.0f; }, 1e9f);
    for (const Star &s : stars)
      for (int y = static_cast<int>(s.y) - 15; y <= static_cast<int>(s.y) + 15; ++y)
        for (int x = static_cast<int>(s.x) - 15; x <= static_cast<int>(s.x) + 15; ++x) {
          const float dx = static_cast<float>(x) - s.x, dy = static_cast<float>(y) - s.y;
          m[static_cast<std::size_t>(y) * W + static_cast<std::size_t>(x)] +=
              s.a * std::exp(-(dx * dx + dy * dy) / 18) * Share(x, y, 0.5f, 1.0f, 0.7f);
        }
    for (float &value : m)
      value = std::min(value, 40000.0f);
    return m;
  }();
  return v;
}

void Load(const std::vector<float> &mosaic) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  FIT &img = SlotImage[Slot];
  if (!SlotUsed[Slot] || img.Planes[1].size() != mosaic.size()) {
    img = FIT{};
    img.Width = W;
    img.Height = H;
    img.PlaneCount = 1;
    img.Planes[1].resize(mosaic.size());
    SlotUsed[Slot] = true;
  }
  std::memcpy(img.Planes[1].data(), mosaic.data(), mosaic.size() * sizeof(float));
  UpdateMinMax(Slot);
}

void BM_RecoverSaturatedDisc(benchmark::State &state) {
  const Workers workers(state.range(0));
  const std::vector<float> &disc = Disc();
  bool changed = false;
  for (auto _ : state) {
    state.PauseTiming();
    Load(disc);
    state.ResumeTiming();
    changed = RecoverHighlights(Slot, 1);
  }
  if (!changed)
    state.SkipWithError("nothing was rebuilt");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(disc.size() * sizeof(float)));
}

void BM_RecoverFewStars(benchmark::State &state) {
  const Workers workers(state.range(0));
  const std::vector<float> &stars = Stars();
  const std::size_t bytes = stars.size() * sizeof(float);
  std::unique_ptr<float[]> copy = NewPeerFloats(stars.size());
  bool changed = true;
  RunBesidePeer(
      state, [&] { return changed = RecoverHighlights(Slot, 1); },
      [&] {
        std::memcpy(copy.get(), SlotImage[Slot].Planes[1].data(), bytes);
        benchmark::DoNotOptimize(copy.get());
        return true;
      },
      [&] { Load(stars); });
  if (!changed)
    state.SkipWithError("nothing was rebuilt");
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

// range(0): 1 one core, 0 all cores; range(1): 1 plain, 0 SSE2.
void BM_MeasureCheckerboardDiagonals(benchmark::State &state) {
  const Workers workers(state.range(0));
  DetectCpuFeatures();
  ApplyVectorOption(true);
  ForcePlainPaths(state.range(1) == 1);
  Load(Stars());
  double phase0 = 0, phase1 = 0;
  RunBesideMemcpy(state, Stars().size() * sizeof(float), [&] {
    MeasureCheckerboardDiagonals(Slot, phase0, phase1);
    benchmark::DoNotOptimize(phase0);
  });
  ForcePlainPaths(false);
}

BENCHMARK(BM_RecoverSaturatedDisc)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RecoverFewStars)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_MeasureCheckerboardDiagonals)
    ->ArgsProduct({{1, 0}, {1, 0}})
    ->ArgNames({"one_core", "plain"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
