// The blink window's work on the UI thread: rebuilding a snapshot of a 1600 x 1000 view
// from the window's picture beside SlotToBitmap making a picture of that size (the same
// bytes, checked first), at 100 % and at 50 % zoom; and one brightness step on the snapshot,
// plain and SSE2 (OpenCV's add is its peer in peers/blink_peer.cpp). One core.
#include "BenchSupport.h"

#include "core/BatchGlobals.h"
#include "core/Cpu.h"
#include "core/DisplaySettings.h"
#include "core/Slots.h"
#include "display/Raster.h"
#include "display/Render.h"
#include "stacking/Blink.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

using namespace quenlith;
using namespace quenlith::bench;

namespace {

constexpr int ViewWidth = 1600, ViewHeight = 1000;

// A colour image of integer values 0..255 with levels 0..255 in a slot with a window, so
// that the displayed bytes are the values.
void MakeWindowImage(int slot, int w, int h, int zoom) {
  const auto s = static_cast<std::size_t>(slot);
  if (!SlotUsed[s]) {
    FIT &img = SlotImage[s];
    img.Width = w;
    img.Height = h;
    img.PlaneCount = 3;
    img.IsColor = true;
    std::mt19937 rng(17 + static_cast<unsigned>(slot));
    std::uniform_int_distribution<int> byte(0, 255);
    for (int p = 1; p <= 3; ++p) {
      Plane &pl = img.Planes[static_cast<std::size_t>(p)];
      pl.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
      for (float &v : pl)
        v = static_cast<float>(byte(rng));
    }
    SlotUsed[s] = true;
  }
  SlotHasWindow[s] = true;
  TDisplaySettings &ds = DisplaySettings[s];
  for (auto &b : ds.Channels) {
    b.Gamma = 1.0f;
    b.Black = 0.0f;
    b.White = 255.0f;
    b.Rounded = false;
  }
  ds.RangeLow = 0.0f;
  ds.RangeHigh = 255.0f;
  ds.PaletteMode = 9;
  ds.Zoom = zoom;
  ds.Dirty = true;
  RenderImage(slot, false);
}

bool SameBytes(const Raster &a, const Raster &b) {
  if (a.Width != b.Width || a.Height != b.Height || a.Format != b.Format)
    return false;
  for (int y = 0; y < a.Height; ++y)
    if (std::memcmp(a.Row(y), b.Row(y), static_cast<std::size_t>(a.Width) * 3) != 0)
      return false;
  return true;
}

// range(0): zoom 100 (a 1600 x 1000 image) or 50 (3200 x 2000 shown at half size). The
// peer converts a 1600 x 1000 image of the same values.
void BM_SnapshotRebuild(benchmark::State &state) {
  const Workers workers(1);
  DetectCpuFeatures();
  ApplyVectorOption(true);
  const int zoom = static_cast<int>(state.range(0));
  const int slot = zoom == 100 ? 1 : 2;
  MakeWindowImage(slot, ViewWidth * 100 / zoom, ViewHeight * 100 / zoom, zoom);
  // The peer's image: what the window shows, as data.
  constexpr int PeerSlot = 3;
  if (!SlotUsed[PeerSlot]) {
    FIT &img = SlotImage[PeerSlot];
    img.Width = ViewWidth;
    img.Height = ViewHeight;
    img.PlaneCount = 3;
    img.IsColor = true;
    SlotUsed[PeerSlot] = true;
  }
  const FIT &src = SlotImage[static_cast<std::size_t>(slot)];
  const int step = 100 / zoom;
  for (int p = 1; p <= 3; ++p) {
    Plane &pl = SlotImage[PeerSlot].Planes[static_cast<std::size_t>(p)];
    pl.resize(std::size_t{ViewWidth} * ViewHeight);
    const TRenderGeometry g = RenderGeometry(src.Width, src.Height, zoom, false);
    for (int y = 0; y < ViewHeight; ++y)
      for (int x = 0; x < ViewWidth; ++x)
        pl[static_cast<std::size_t>(x + y * ViewWidth)] =
            src.Planes[static_cast<std::size_t>(p)]
                      [static_cast<std::size_t>(g.OffsetX + x * step) +
                       static_cast<std::size_t>(g.OffsetY + y * step) * static_cast<std::size_t>(src.Width)];
  }
  TBlinkState s;
  BlinkSlots[0] = slot;
  Raster peer;
  if (!UpdateBlinkBitmap(s, 0, slot) || !SlotToBitmap(PeerSlot, peer, 255.0f) || !SameBytes(BlinkSnapshot[0], peer)) {
    state.SkipWithError("the snapshot differs from SlotToBitmap");
    return;
  }
  RunBesidePeer(
      state, [&] { return UpdateBlinkBitmap(s, 0, slot); }, [&] { return SlotToBitmap(PeerSlot, peer, 255.0f); });
  state.SetBytesProcessed(state.iterations() * std::int64_t{ViewWidth} * ViewHeight * 3);
}
BENCHMARK(BM_SnapshotRebuild)->ArgName("zoom")->Arg(100)->Arg(50)->UseManualTime()->Unit(benchmark::kMillisecond);

// One brightness step up on a 1600 x 1000 snapshot; range(0): 1 plain, 0 SSE2.
void BM_BrightnessStep(benchmark::State &state) {
  DetectCpuFeatures();
  ApplyVectorOption(true);
  ForcePlainPaths(state.range(0) == 1);
  Raster snapshot;
  snapshot.Allocate(ViewWidth, ViewHeight, RasterFormat::Rgb24);
  std::mt19937 rng(5);
  for (std::size_t i = 0; i < snapshot.ByteCount(); ++i)
    snapshot.Data()[i] = static_cast<std::uint8_t>(rng());
  RunBesideMemcpy(state, snapshot.ByteCount(), [&] {
    AddSaturatedPicture(snapshot, 1);
    benchmark::DoNotOptimize(snapshot.Data());
  });
  ForcePlainPaths(false);
}
BENCHMARK(BM_BrightnessStep)->ArgName("plain")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
