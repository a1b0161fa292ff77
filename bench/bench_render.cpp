// Full renderings of a 24-megapixel (6000 x 4000) grey, RGB and luminance-mode image at
// 100, 50 and 25 %, beside memcpy of the float bytes the rendering samples (one thread).
// Arguments: zoom, path (0 plain, 1 vector), workers (1 one core, 0 all cores).
#include "BenchSupport.h"

#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "display/Render.h"

#include <cstring>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int GreySlot = 1;
constexpr int ColourSlot = 2;

// Fills a slot once and keeps it for the later runs: a slot already in use returns at once,
// whatever colour is asked for. Grey and colour therefore have slots of their own, while the RGB
// and luminance runs share one set of planes.
void PrepareSlot(int slot, bool colour) {
  const std::size_t s = static_cast<std::size_t>(slot);
  if (SlotUsed[s])
    return;
  FIT &img = SlotImage[s];
  img.Width = W;
  img.Height = H;
  img.IsColor = colour;
  img.PlaneCount = colour ? 3 : 1;
  // Planes count from 1, and the seed differs for each plane: 12 for the grey one, 13, 24 and 35
  // for the colour ones.
  for (int p = 1; p <= img.PlaneCount; ++p)
    img.Planes[static_cast<std::size_t>(p)] = RandomPlane(std::size_t{W} * H, 11u * static_cast<unsigned>(p) + s);
  // A few no-data pixels, as borders of aligned images have.
  for (int p = 1; p <= img.PlaneCount; ++p)
    std::fill_n(img.Planes[static_cast<std::size_t>(p)].begin(), W * 4, NoData);
  SlotUsed[s] = true;
  SlotHasWindow[s] = true;
  TDisplaySettings &ds = DisplaySettings[s];
  for (auto &b : ds.Channels) {
    b.Gamma = 1.6f;
    b.Rounded = true;
    b.Black = 500.0f;
    b.White = 60000.0f;
  }
  ds.RangeLow = 0.0f;
  ds.RangeHigh = 65535.0f;
  ds.PaletteMode = colour ? 9 : 1;
}

// Float bytes the rendering samples at a zoom.
std::size_t SampledBytes(int zoom, int planes) {
  // The size comes from the renderer's own geometry, so the memcpy beside it moves a matching
  // load: 3000 x 2000 samples in three planes would be 72,000,000 bytes.
  const TRenderGeometry g = RenderGeometry(W, H, zoom, false);
  return std::size_t{4} * static_cast<std::size_t>(g.Width) * static_cast<std::size_t>(g.Height) *
         static_cast<std::size_t>(planes);
}

void RenderBench(benchmark::State &state, int slot, bool colour, bool luma) {
  PrepareSlot(slot, colour);
  const int zoom = static_cast<int>(state.range(0));
  const Workers workers(state.range(2));
  ForcePlainPaths(state.range(1) == 0);
  TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  // Set on every run, not in PrepareSlot, because the settings stay with the slot and would
  // otherwise carry over from the run before.
  ds.Zoom = zoom;
  ds.LumaOnly = luma;
  RunBesideMemcpy(state, SampledBytes(zoom, colour ? 3 : 1), [&] {
    // Marked again in every pass, so that each one has a picture to render anew.
    ds.Dirty = true;
    RenderImage(slot, false);
    benchmark::DoNotOptimize(SlotPicture(slot).Data());
  });
  // The path choice outlives this function, so it is put back for the next benchmark.
  ForcePlainPaths(false);
}

void BM_RenderGrey(benchmark::State &state) {
  RenderBench(state, GreySlot, false, false);
}
void BM_RenderRgb(benchmark::State &state) {
  RenderBench(state, ColourSlot, true, false);
}
void BM_RenderLuminance(benchmark::State &state) {
  RenderBench(state, ColourSlot, true, true);
}

// Twelve combinations; the order inside Args must match both the names below and the range indices
// RenderBench reads.
void Zooms(benchmark::internal::Benchmark *b) {
  for (int oneCore : {1, 0})
    for (int path : {0, 1})
      for (int zoom : {100, 50, 25})
        b->Args({zoom, path, oneCore});
  b->ArgNames({"zoom", "sse", "one_core"})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_RenderGrey)->Apply(Zooms);
BENCHMARK(BM_RenderRgb)->Apply(Zooms);
BENCHMARK(BM_RenderLuminance)->Apply(Zooms);

void BM_MemcpyGreyPlane(benchmark::State &state) {
  MemcpyReference(state, std::size_t{W} * H * sizeof(float));
}
BENCHMARK(BM_MemcpyGreyPlane)->Unit(benchmark::kMillisecond);

} // namespace
