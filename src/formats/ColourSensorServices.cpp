/*
 * Forwards each call to a function held in one shared table, testing the entry first because
 * calling an empty std::function throws std::bad_function_call.
 */
#include "formats/ColourSensorServices.h"

namespace quenlith {

TColourSensorServices &ColourSensorServices() {
  // Constructed on the first call, so start-up code in other files can install functions whatever
  // the order of static initialisation.
  static TColourSensorServices services;
  return services;
}

bool LoadMosaicFile(const std::string &fileName) {
  const auto &s = ColourSensorServices();
  return s.loadMosaicFile && s.loadMosaicFile(fileName);
}

int GenerateColorImage(int rawSlot) {
  const auto &s = ColourSensorServices();
  return s.generateColorImage ? s.generateColorImage(rawSlot) : -1;
}

int DemosaicAlgorithm() {
  const auto &s = ColourSensorServices();
  // The fallback 0 can also be a real list index, so the result does not show whether a service is
  // installed.
  return s.demosaicAlgorithm ? s.demosaicAlgorithm() : 0;
}

void SetDemosaicAlgorithm(int index) {
  const auto &s = ColourSensorServices();
  if (s.setDemosaicAlgorithm)
    s.setDemosaicAlgorithm(index);
}

void RecoverHighlightsService(int slot, int greenPhase) {
  const auto &s = ColourSensorServices();
  if (s.recoverHighlights)
    s.recoverHighlights(slot, greenPhase);
}

} // namespace quenlith
