// The warp grid of a 4656 x 3520 target (1166 x 882 cells) with 50 and 256 star pairs on one
// core and on four workers, with the AVX2 twin and with SSE2 alone; the counter
// "cells_per_second" counts grid cells. The stars and a barrel distortion between the images
// come from a fixed seed; the grid is checked against the known distortion at the stars and
// the two twins against each other before timing. The fit of 256 pairs and the multipoint
// matching are timed beside OpenCV in peers/registration_peer.cpp.
#include "BenchSupport.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/RowParallel.h"
#include "core/Slots.h"
#include "measure/RegistrationTransforms.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int FrameWidth = 4656, FrameHeight = 3520;

// Target and other marks of `stars` pairs, the other displaced by a barrel distortion, and
// the transform fitted to them. Returns the largest miss of transform plus grid at the stars.
double PrepareWarp(int stars) {
  ResetAllSlots();
  FIT &img = SlotImage[1];
  img.Width = FrameWidth;
  img.Height = FrameHeight;
  img.PlaneCount = 1;
  img.Planes[1].assign(16, 0.0f); // the grid reads only the size
  SlotUsed[1] = SlotUsed[2] = true;
  SlotHasWindow[1] = SlotHasWindow[2] = true;
  std::mt19937 gen(77);
  std::uniform_real_distribution<double> ux(30, FrameWidth - 30), uy(30, FrameHeight - 30);
  std::vector<TShapePoint> target, other;
  const double cx = FrameWidth / 2.0, cy = FrameHeight / 2.0, k = 1.5e-9;
  for (int i = 0; i < stars; ++i) {
    const double x = ux(gen), y = uy(gen);
    const double f = 1 + k * ((x - cx) * (x - cx) + (y - cy) * (y - cy));
    target.push_back(TShapePoint{static_cast<float>(x), static_cast<float>(y)});
    other.push_back(
        TShapePoint{static_cast<float>(cx + (x - cx) * f + 3.5), static_cast<float>(cy + (y - cy) * f - 2.25)});
    MarkPairs[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(i);
  }
  for (int slot : {1, 2}) {
    SlotMarks[static_cast<std::size_t>(slot)].Extra.assign(target.size(), TImageRect{});
    MultiShapePoints[static_cast<std::size_t>(slot)] = slot == 1 ? target : other;
  }
  MarkTransform = TMarkTransform{};
  ComputeMarkTransform(1, 2);
  BuildWarpGrid(1, 2, 0, FrameHeight);
  double worst = 0;
  for (int i = 0; i < stars; ++i) {
    const double x = target[static_cast<std::size_t>(i)].X, y = target[static_cast<std::size_t>(i)].Y;
    const TWarpCell c = WarpGrid[static_cast<std::size_t>(std::lround(y / 4)) * WarpGridWidth +
                                 static_cast<std::size_t>(std::lround(x / 4))];
    const double px = MarkTransform.OffsetX + MarkTransform.A * x - MarkTransform.B * y + c.Dx;
    const double py = MarkTransform.OffsetY + MarkTransform.B * x + MarkTransform.A * y + c.Dy;
    worst = std::max(worst,
                     std::hypot(px - other[static_cast<std::size_t>(i)].X, py - other[static_cast<std::size_t>(i)].Y));
  }
  return worst;
}

// Arguments: stars, workers (1 = one core, 4 = four workers, 0 = all cores), path (1 = the
// chosen vector twin, 0 = SSE2 alone: the kernel of the time before the AVX2 twin).
void BM_BuildWarpGrid(benchmark::State &state) {
  const Workers workers(state.range(1));
  if (state.range(1) > 1)
    SetParallelWorkerCount(static_cast<int>(state.range(1)));
  // The nearest cell lies up to 2.8 pixels from the star, where the residual still changes.
  if (PrepareWarp(static_cast<int>(state.range(0))) > 0.5) {
    state.SkipWithError("the warp grid does not follow the distortion");
    return;
  }
  const std::vector<TWarpCell> chosen = WarpGrid;
  ForcePlainPaths(false);
  if (state.range(2) == 0)
    UseAVX2 = false;
  BuildWarpGrid(1, 2, 0, FrameHeight);
  if (std::memcmp(chosen.data(), WarpGrid.data(), chosen.size() * sizeof(TWarpCell)) != 0) {
    state.SkipWithError("the twins give different cells");
    return;
  }
  for (auto _ : state) {
    BuildWarpGrid(1, 2, 0, FrameHeight);
    benchmark::DoNotOptimize(WarpGrid.data());
  }
  ForcePlainPaths(false);
  state.counters["cells_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * static_cast<double>(WarpGrid.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuildWarpGrid)
    ->ArgNames({"stars", "workers", "avx2"})
    ->ArgsProduct({{50, 256}, {1, 4}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
