#pragma once
// The display record of a slot: how its float planes become the 8-bit picture of its
// window (levels and curves per channel, histogram axis, palette, zoom, histograms).
#include <array>
#include <cstdint>

namespace quenlith {

struct TCurvePoint {
  float X = 0;
  float Y = 0;
};

struct TChannelLevels {
  float Gamma = 1.0f; // > 0 gamma; exactly -10 tone curve; else equalisation weight -Gamma
  float Black = 0.0f;
  float White = 1.0f;
  bool Rounded = false;
  TCurvePoint CurveStart;
  std::array<TCurvePoint, 5> CurvePoints{};
  TCurvePoint CurveEnd;
};

inline constexpr int HistogramBins = 501;
// Element 0 and 502 are guard cells, 1..501 the bins, 503 spare.
using THistogram = std::array<std::int32_t, 504>;

struct TDisplaySettings {
  std::array<TChannelLevels, 3> Channels{};
  std::int32_t SeparateChannel = 0;
  std::int32_t MaxBinCount = 0;
  float RangeLow = 0.0f;
  float RangeHigh = 1.0f;
  bool SqrtAxis = false;
  bool LumaOnly = false;
  bool RangeFollowsLevels = false;
  std::int32_t PaletteMode = 1;
  std::int32_t RenderLevel = 0;
  bool Dirty = true;
  std::int32_t LayerSet = 0;
  std::int32_t Zoom = 100;
  std::array<THistogram, 4> Histogram{}; // planes 1..3; entry 0 unused
};

// One record per slot 0..50.
extern std::array<TDisplaySettings, 51> DisplaySettings;

// Copies the display record of one slot to another and marks the copy for re-rendering.
void CopyDisplaySettings(int srcSlot, int dstSlot);

} // namespace quenlith
