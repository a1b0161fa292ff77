#include "colour/DemosaicSettings.h"

namespace quenlith {

DemosaicSettings &CurrentDemosaicSettings() {
  static DemosaicSettings settings;
  return settings;
}

int MosaicRawSlot = -1;
int MosaicResultSlot = -1;
// CameraPatternIndex is defined with the camera table (colour/CameraProfiles.cpp).

} // namespace quenlith
