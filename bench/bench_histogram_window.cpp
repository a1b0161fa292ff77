// The histogram window's costs: one drag step of the black marker (levels, labels,
// markers, curve and bars), the bars alone for the widest plot, Timer1's re-rendering of
// a 6000 x 4000 image beside the renderer alone (interleaved, medians), and writing the
// stretch into the data beside memcpy of the planes.
#include "BenchSupport.h"

#include "core/DisplaySettings.h"
#include "core/Histogram.h"
#include "core/RowParallel.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "display/ApplyStretch.h"
#include "display/HistogramPlot.h"
#include "display/HistogramView.h"
#include "display/Render.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int W = 6000;
constexpr int H = 4000;
constexpr int ImageSlot = 1;
constexpr int ColourSlot = 2;

void Levels(int slot, float gamma) {
  TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(slot)];
  for (auto &b : ds.Channels) {
    b.Gamma = gamma;
    b.Rounded = true;
    b.Black = 500.0f;
    b.White = 60000.0f;
  }
  ds.RangeLow = 0.0f;
  ds.RangeHigh = 65535.0f;
  ds.Dirty = true;
}

void Prepare(int slot, int planes) {
  const std::size_t s = static_cast<std::size_t>(slot);
  if (SlotUsed[s])
    return;
  FillRandomSlot(slot, W, H, planes, 17u * static_cast<unsigned>(slot));
  SlotHasWindow[s] = true;
  UpdateMinMax(slot);
  DisplaySettings[s].PaletteMode = planes == 3 ? PaletteRgb : PaletteGrey;
  DisplaySettings[s].Zoom = 100;
  Levels(slot, 1.6f);
  ComputeHistogram(slot, false, false);
}

double Seconds(const std::chrono::steady_clock::time_point &t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One step of a marker drag as the window runs it: levels, markers, the value labels'
// texts, the transfer curve and the bars. Argument: plot width.
void BM_DragStep(benchmark::State &state) {
  Prepare(ImageSlot, 1);
  THistogramView v;
  v.W = static_cast<int>(state.range(0));
  v.H = 475;
  PlaceLevelMarkers(v, ImageSlot, 40);
  Raster bars;
  int dx = 0;
  BeginDrag(v, ImageSlot, DragBlackMarker, 0, 0);
  for (auto _ : state) {
    dx = (dx + 1) % 50;
    DragTo(v, ImageSlot, dx, 0);
    const TMarkerLayout m = PlaceLevelMarkers(v, ImageSlot, 40);
    const TChannelLevels &c = DisplaySettings[ImageSlot].Channels[0];
    std::string labels = FormatLevel(c.Black) + FormatLevel(c.White) + HistogramValueText(v, ImageSlot);
    const std::vector<TPlotPixel> curve = TransferCurve(v, ImageSlot, v.W + 5);
    DrawHistogramBars(ImageSlot, v.W, v.H, 0xFFFFFF, bars);
    benchmark::DoNotOptimize(m);
    benchmark::DoNotOptimize(labels);
    benchmark::DoNotOptimize(curve.data());
  }
  EndDrag(v, 0);
  Levels(ImageSlot, 1.6f);
}
BENCHMARK(BM_DragStep)->Arg(290)->Arg(521)->Unit(benchmark::kMicrosecond);

// The bars alone, grey and colour. Arguments: plot width, planes.
void BM_HistogramBars(benchmark::State &state) {
  const int slot = state.range(1) == 3 ? ColourSlot : ImageSlot;
  Prepare(slot, static_cast<int>(state.range(1)));
  Raster bars;
  for (auto _ : state) {
    DrawHistogramBars(slot, static_cast<int>(state.range(0)), 475, 0xFFFFFF, bars);
    benchmark::DoNotOptimize(bars.Data());
  }
}
BENCHMARK(BM_HistogramBars)->Args({521, 1})->Args({521, 3})->Unit(benchmark::kMicrosecond);

// Timer1's re-rendering (RefreshDependentViews through the redraw hook) beside a bare
// RenderImage of the same slot, alternating; "vs_renderer" is the ratio of the medians.
void BM_Timer1Rerender(benchmark::State &state) {
  const int slot = state.range(0) == 3 ? ColourSlot : ImageSlot;
  Prepare(slot, static_cast<int>(state.range(0)));
  Hooks().redrawImage = [](int s) { RedrawSlotImage(s); };
  std::vector<double> ours, peer;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    RefreshDependentViews(slot);
    ours.push_back(Seconds(t0));
    DisplaySettings[static_cast<std::size_t>(slot)].Dirty = true;
    t0 = std::chrono::steady_clock::now();
    RenderImage(slot, false);
    peer.push_back(Seconds(t0));
  }
  ResetShellHooks();
  state.counters["ours_ms"] = Median(ours) * 1e3;
  state.counters["renderer_ms"] = Median(peer) * 1e3;
  state.counters["vs_renderer"] = Median(ours) / std::max(Median(peer), 1e-12);
}
BENCHMARK(BM_Timer1Rerender)->Arg(1)->Arg(3)->Iterations(9)->Unit(benchmark::kMillisecond);

// "Übertrage die Skalierung auf die Bildwerte!" on the whole image, beside memcpy of the
// planes' bytes. Arguments: planes (3 in the luminance mode), workers (0 all cores).
void BM_ApplyDisplayCurveToData(benchmark::State &state) {
  const int planes = static_cast<int>(state.range(0));
  const int workers = state.range(1) > 0 ? static_cast<int>(state.range(1))
                                         : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  SetParallelWorkerCount(workers);
  const int slot = planes == 3 ? ColourSlot : ImageSlot;
  Prepare(slot, planes);
  DisplaySettings[static_cast<std::size_t>(slot)].LumaOnly = planes == 3;
  const std::size_t bytes = std::size_t{4} * W * H * static_cast<std::size_t>(planes);
  RunBesideMemcpy(state, bytes, [&] {
    Levels(slot, 1.6f);
    ApplyDisplayCurveToData(slot, 65535.0);
  });
  DisplaySettings[static_cast<std::size_t>(slot)].LumaOnly = false;
  Levels(slot, 1.6f);
  SetParallelWorkerCount(1);
}
BENCHMARK(BM_ApplyDisplayCurveToData)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({3, 1})
    ->Args({3, 0})
    ->Unit(benchmark::kMillisecond);

} // namespace
