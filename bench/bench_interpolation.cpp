// Sampling speed of every interpolation method: a 6000 x 4000 plane rotated by 7 degrees
// about its centre with RotateImage (one sample per output pixel),
// resizing with ResampleRow rows then columns, the neural kernel on its own, and the row,
// column and box kernels of ResizeImage on rows of a doubled 6000-pixel line.
// Arguments: method (0..5) or kernel (0..4), then path (0 plain, 1 vector).
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/Geometry.h"
#include "core/Interpolation.h"
#include "core/Slots.h"
#include "processing/ResizeKernels.h"

#include <cmath>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;

// A plane with structure at every scale: smooth waves plus noise.
void PrepareSource(int slot) {
  if (SlotUsed[slot])
    return;
  FIT &img = SlotImage[slot];
  img.Width = W;
  img.Height = H;
  img.PlaneCount = 1;
  img.Planes[1] = RandomPlane(std::size_t{W} * H, 99);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float &v = img.Planes[1][static_cast<std::size_t>(y) * W + x];
      v = 0.05f * v + 20000.0f + 15000.0f * std::sin(0.05f * x) * std::cos(0.031f * y);
    }
  SlotUsed[slot] = true;
}

void BM_Rotate7Degrees(benchmark::State &state) {
  PrepareSource(1);
  const int method = static_cast<int>(state.range(0));
  ForcePlainPaths(state.range(1) == 0);
  // The rescaling mode keeps 6000 x 4000, one sample per output pixel.
  SlotImage[2] = SlotImage[1];
  SlotUsed[2] = true;
  for (auto _ : state) {
    RotateImage(1, 2, method, RotateCutAndRescale, 7.0);
    benchmark::DoNotOptimize(SlotImage[2].Planes[1].data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * W * H);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * W * H * static_cast<int64_t>(sizeof(float)));
  state.SetLabel(InterpolationMethodNames[static_cast<std::size_t>(method)]);
  ForcePlainPaths(false);
}
BENCHMARK(BM_Rotate7Degrees)
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({2, 0})
    ->Args({2, 1})
    ->Args({3, 1})
    ->Args({4, 1})
    ->Args({5, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The source resized by factor/8 in both directions: each row with ResampleRow, then each
// column of the intermediate image.
void BM_ResampleResize(benchmark::State &state) {
  PrepareSource(1);
  const int kernel = static_cast<int>(state.range(0));
  const int factor = static_cast<int>(state.range(1));
  const int w2 = W * factor / 8, h2 = H * factor / 8;
  const std::vector<float> &src = SlotImage[1].Planes[1];
  std::vector<double> row(W), rowOut(static_cast<std::size_t>(w2)), column(H), columnOut(static_cast<std::size_t>(h2));
  std::vector<float> mid(static_cast<std::size_t>(w2) * H), out(static_cast<std::size_t>(w2) * h2);
  for (auto _ : state) {
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x)
        row[static_cast<std::size_t>(x)] = src[static_cast<std::size_t>(y) * W + x];
      ResampleRow(row.data(), W - 1, rowOut.data(), w2 - 1, kernel);
      for (int x = 0; x < w2; ++x)
        mid[static_cast<std::size_t>(y) * w2 + x] = static_cast<float>(rowOut[static_cast<std::size_t>(x)]);
    }
    for (int x = 0; x < w2; ++x) {
      for (int y = 0; y < H; ++y)
        column[static_cast<std::size_t>(y)] = mid[static_cast<std::size_t>(y) * w2 + x];
      ResampleRow(column.data(), H - 1, columnOut.data(), h2 - 1, kernel);
      for (int y = 0; y < h2; ++y)
        out[static_cast<std::size_t>(y) * w2 + x] = static_cast<float>(columnOut[static_cast<std::size_t>(y)]);
    }
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * w2 * h2);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * W * H * static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_ResampleResize)
    ->ArgsProduct({{0, 1, 2, 3, 4}, {5, 12}}) // 5/8: 3750 x 2500, 12/8: 9000 x 6000
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The neural kernel on 4096 neighbourhoods of a fixed-seed image.
void BM_NeuralKernel(benchmark::State &state) {
  ForcePlainPaths(state.range(0) == 0);
  const std::vector<float> plane = RandomPlane(64 * 64, 5);
  std::vector<NeuralNeighbourhood> cases(4096);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const int bx = 1 + static_cast<int>(i % 60), by = 1 + static_cast<int>((i / 60) % 60);
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        cases[i].Pixels[r * 4 + c] = plane[static_cast<std::size_t>(by + r - 1) * 64 + bx + c - 1];
    cases[i].Fx = static_cast<float>(i % 97) / 97.0f;
    cases[i].Fy = static_cast<float>(i % 89) / 89.0f;
  }
  float sum = 0;
  for (auto _ : state) {
    for (const NeuralNeighbourhood &n : cases) {
      float v = 0;
      InterpolateNeural(v, n);
      sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(cases.size()));
  state.SetLabel(state.range(0) == 0 ? "plain" : "vector");
  ForcePlainPaths(false);
}
BENCHMARK(BM_NeuralKernel)->Arg(0)->Arg(1);

// ResizeImage's kernels on valid rows: kernel 0 the row pass of a bicubic doubling of a
// 6000-pixel row, 1 the column pass (4 rows of 12000), 2 the box of four over 6000, 3 the
// column pass of two output rows from 5 rows of 12000 (counted per output row).
void BM_ResizeKernels(benchmark::State &state) {
  const int kernel = static_cast<int>(state.range(0));
  const bool sse = state.range(1) != 0;
  constexpr int Length = 6000, Wide = 2 * Length;
  const std::vector<float> line = RandomPlane(std::size_t{5} * Wide, 5);
  std::vector<float> out(Wide + 16);
  const InterpolationMethodGuard guard(MethodBicubic);
  std::vector<TLineTaps> lineTaps(Wide);
  std::vector<TTapRef> taps(Wide);
  for (int i = 0; i < Wide; ++i) {
    MakeLineTaps(Length, static_cast<float>(i / 2.0 + 0.25 - 0.5), MethodBicubic, KernelFirstTap, KernelLastTap,
                 lineTaps[static_cast<std::size_t>(i)]);
    taps[static_cast<std::size_t>(i)] = {lineTaps[static_cast<std::size_t>(i)].First,
                                         lineTaps[static_cast<std::size_t>(i)].Count,
                                         lineTaps[static_cast<std::size_t>(i)].Weights};
  }
  TFullRowTaps full;
  MakeFullRowTaps(taps, full);
  const float weights[4] = {-0.07f, 0.3f, 0.85f, -0.08f};
  const float *rows[5] = {line.data(), line.data() + Wide, line.data() + 2 * Wide, line.data() + 3 * Wide,
                          line.data() + 4 * Wide};
  std::vector<float> second(Wide + 16);
  for (auto _ : state) {
    if (kernel == 0)
      (sse ? KernelRowFullSse : KernelRowFullPlain)(line.data(), full, 0, Wide, LineWeightLimit, out.data());
    else if (kernel == 1)
      (sse ? KernelColumnsSse : KernelColumnsPlain)(rows, weights, 4, 1.0, LineWeightLimit, 0, Wide, out.data());
    else if (kernel == 2)
      (sse ? BoxRowSse : BoxRowPlain)(line.data(), 4, 0, Length / 4, out.data());
    else
      (sse ? KernelColumnPairSse : KernelColumnPairPlain)(rows, TTapRef{0, 4, weights}, 1.0, TTapRef{1, 4, weights},
                                                          1.0, LineWeightLimit, 0, Wide, out.data(), second.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * (kernel == 2   ? Length / 4
                                                                           : kernel == 3 ? 2 * Wide
                                                                                         : Wide));
}
BENCHMARK(BM_ResizeKernels)->ArgNames({"kernel", "sse"})->ArgsProduct({{0, 1, 2, 3}, {0, 1}});

} // namespace
