#pragma once
// Interim stand-ins for rendering routines whose modules are not in this tree yet. Each
// one does the least its callers in the TIFF and JPEG readers and writers need; delete
// this file (and its using-directives) once the rendering module provides the real ones
// (writing the display stretch into the data; the own palette).
#include <cstdint>

namespace quenlith::interim {

// Plain gamma stretch of every plane through its block onto 0..maxValue; no-data stays.
void ApplyDisplayCurveToData(int slot, double maxValue);
// The own 16-bit palette (65536 entries 0x00RRGGBB) or nullptr when none is loaded.
const std::uint32_t *OwnPaletteEntries();

} // namespace quenlith::interim
