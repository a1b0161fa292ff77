#pragma once
// Interim stand-ins for rendering routines whose module is not in this tree yet, used by
// the TIFF writer only while display/ApplyStretch.h is missing (Tiff.cpp switches to the
// real ApplyDisplayCurveToData and OwnPalette by itself). Delete this pair of files, its
// CMake entry and the switch in Tiff.cpp once the rendering module is in.
#include <cstdint>

namespace quenlith::interim {

// Plain gamma stretch of every plane through its block onto 0..maxValue (values outside
// black..white go on linearly); no-data stays. False for a slot below 1 or unused.
bool ApplyDisplayCurveToData(int slot, double maxValue);
// The own 16-bit palette (65536 entries 0x00RRGGBB) or nullptr when none is loaded.
const std::uint32_t *OwnPaletteEntries();

} // namespace quenlith::interim
