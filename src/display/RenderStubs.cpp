// Interim stand-ins until the display record routines and palette tables arrive.
#include "display/DisplaySettings.h"
#include "display/Render.h"
#include "display/RenderDeps.h"

namespace quenlith {

void ClampDisplayLevels(int, bool) {}
void LoadDisplayCurve(int, int) {}
double EvalDisplayCurve(float) { return 0.0; }
bool RgbToYuv(int) { return false; }
void CopyDisplayChannelSettings(int slot) {
  TDisplaySettings &ds = DisplaySettings[static_cast<size_t>(slot)];
  ds.Channels[1] = ds.Channels[0];
  ds.Channels[2] = ds.Channels[0];
  ds.SeparateChannel = 0;
}
void LayOutCurvePoints(int, int) {}
bool YuvToRgb(int) { return false; }
const std::array<std::uint32_t, 256> &DisplayPaletteTable(int) {
  static const std::array<std::uint32_t, 256> grey = GreyRamp();
  return grey;
}

} // namespace quenlith
