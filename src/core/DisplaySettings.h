#pragma once
// The display record of a slot: how its float planes become the 8-bit picture of its
// window (levels and curves per channel, histogram axis, palette, zoom, histograms), the
// small routines that keep it consistent, and the ".qnh" files that hold a slot's levels
// and curves.
//
// Invariants (restored by ClampDisplayLevels before each rendering and each count):
// White >= Black + 0.001 in every block; with SeparateChannel 0 the three blocks are equal;
// RangeLow <= every Black and RangeHigh >= every White.
#include <array>
#include <cstdint>
#include <string>

namespace quenlith {

struct TCurvePoint {
  float X = 0;
  float Y = 0;
};

struct TChannelLevels {
  float Gamma = 1.0f; // > 0 gamma; exactly -10 tone curve; else equalisation weight -Gamma
  float Black = 0.0f;
  float White = 1.0f;
  // Gamma mode: soft power law; curve mode: smooth curve through the points.
  bool Rounded = true;
  TCurvePoint CurveStart{0.0f, 0.0f}; // X: the Black the points were last laid out for
  std::array<TCurvePoint, 5> CurvePoints{
      {{1.0f / 6, 1.0f / 6}, {2.0f / 6, 2.0f / 6}, {3.0f / 6, 3.0f / 6}, {4.0f / 6, 4.0f / 6}, {5.0f / 6, 5.0f / 6}}};
  TCurvePoint CurveEnd{1.0f, 1.0f}; // X: the White the points were last laid out for
};

// Gamma value that selects the tone curve of CurvePoints.
inline constexpr float CurveModeGamma = -10.0f;
// Gamma below this selects the curve (the files test "< -9").
inline constexpr float CurveModeLimit = -9.0f;

inline constexpr int HistogramBins = 501;
// Element 0 and 502 are guard cells, 1..501 the bins 0..500, 503 spare.
inline constexpr int HistogramCells = 504;
using THistogram = std::array<std::int32_t, HistogramCells>;

// Palette codes of TDisplaySettings::PaletteMode.
inline constexpr int PaletteGrey = 1;
inline constexpr int PaletteOwn = 8;
inline constexpr int PaletteRgb = 9;
inline constexpr int PaletteYuv = 11;

struct TDisplaySettings {
  std::array<TChannelLevels, 3> Channels{}; // 0 common or red, 1 green, 2 blue
  // 0: one set of levels for all planes; 1..3: separate blocks, value = edited block + 1.
  std::int32_t SeparateChannel = 0;
  std::int32_t MaxBinCount = 0;
  float RangeLow = 0.0f; // histogram axis
  float RangeHigh = 1.0f;
  bool SqrtAxis = false;
  bool LumaOnly = false;           // colour: tone mapping of the luminance only
  bool RangeFollowsLevels = false; // histograms counted over Black..White
  std::int32_t PaletteMode = PaletteGrey;
  std::int32_t RenderLevel = 0; // sampling step - 1 of the last rendering
  bool Dirty = true;            // the cached rendering is out of date
  std::int32_t LayerSet = 0;    // worked-on layer choice 0..4
  std::int32_t Zoom = 100;
  std::array<THistogram, 4> Histogram{}; // planes 1..3; entry 0 unused
};

// One record per slot 0..50.
extern std::array<TDisplaySettings, 51> DisplaySettings;

// Default levels for a freshly loaded or created image: maxValue <= 0 spans the data,
// a full scale (255, 65535, 10000...) starts at 0. Recomputes the slot's extremes.
// Zoom, RenderLevel and the histograms stay.
void ResetDisplaySettings(int slot, int maxValue);
// The same with the slot's extremes as they stand (readers that found them while converting).
void ResetDisplayLevels(int slot, int maxValue);
// Block 0 onto blocks 1 and 2; SeparateChannel := 0.
void CopyDisplayChannelSettings(int slot);
// Blocks 1 and 2 bitwise equal to block 0.
bool DisplayChannelsEqual(int slot);
// The effective black point: block 0's, or the smallest of the three with separate blocks.
float DisplayBlackPoint(int slot);
// The effective white point: block 0's, or the largest of the three with separate blocks.
float DisplayWhitePoint(int slot);
// The block being edited, 1..3 (1 for a slot below 1).
int SelectedDisplayChannel(int slot);
// A used colour slot with separate blocks: block 1 (green) becomes the common setting.
void DropSeparateChannelSettings(int slot);
// Points of block channel-1 evenly between its Black and White; nothing for a slot below 1.
void LayOutCurvePoints(int slot, int channel);
// Palette code by the kind of image: 1 grey, 11 YUV colour, 9 RGB colour.
void ResetDisplayMode(int slot);
// Copies the whole record and marks the copy for re-rendering.
void CopyDisplaySettings(int srcSlot, int dstSlot);

// Reads the ".qnh" file named like fileName (its extension replaced by ".qnh") into the
// slot's levels. The whole file is parsed before anything changes: a missing file returns
// false silently; a truncated file or a line that is not a finite number returns false
// with a message and leaves the record as it was. apply: clamp and recount the histogram.
// With problem given, the message is put there instead of being shown.
bool LoadDisplaySettings(int slot, const std::string &fileName, bool apply, std::string *problem = nullptr);
// Writes the slot's levels as a ".qnh" file (extension replaced by ".qnh") through a
// temporary file renamed over the target. False (with a message) when writing fails.
bool SaveDisplaySettings(int slot, const std::string &fileName);
// fileName with the extension of its last component replaced by ".qnh" (added when none).
std::string DisplaySettingsFileName(const std::string &fileName);

} // namespace quenlith
