// Interim stand-in until the palette tables arrive.
#include "display/Render.h"
#include "display/RenderDeps.h"

namespace quenlith {

const std::array<std::uint32_t, 256> &DisplayPaletteTable(int) {
  static const std::array<std::uint32_t, 256> grey = GreyRamp();
  return grey;
}

} // namespace quenlith
