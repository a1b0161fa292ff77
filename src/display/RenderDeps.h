#pragma once
// What the renderer takes from the display record routines, the colour models and the
// palette tables.
#include "core/ColourModels.h"
#include "display/DisplaySettings.h"
#include "display/Histogram.h"

#include <array>
#include <cstdint>

namespace quenlith {

// Palette table index 0..6 (display palette code m uses m - 1). (Interim: grey.)
const std::array<std::uint32_t, 256> &DisplayPaletteTable(int index);

} // namespace quenlith
