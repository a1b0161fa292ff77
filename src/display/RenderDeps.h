#pragma once
// What the renderer takes from the display record routines and the palette tables.
// (Interim declarations; replaced by the owning headers.)
#include <array>
#include <cstdint>

namespace quenlith {

void ClampDisplayLevels(int slot, bool fitRange);
void LoadDisplayCurve(int slot, int channel);
double EvalDisplayCurve(float x);
// Palette table index 0..6 (display palette code m uses m - 1).
const std::array<std::uint32_t, 256> &DisplayPaletteTable(int index);
bool RgbToYuv(int slot);
void CopyDisplayChannelSettings(int slot);
void LayOutCurvePoints(int slot, int channel);
bool YuvToRgb(int slot);

} // namespace quenlith
