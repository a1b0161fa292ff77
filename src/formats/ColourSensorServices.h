#pragma once
// What the RAW readers need of the colour-sensor subsystem: the demosaicing dialog's
// mosaic definitions and demosaicing, and the highlight recovery of mosaics. That
// subsystem lies on a higher floor: the program installs these functions at start-up
// (colour/HighlightRecovery's InstallHighlightRecovery for the highlight step). A member
// left empty is left out: no mosaic definition can be loaded yet (user RAW files load as
// their mosaic).
#include <functional>
#include <string>

namespace quenlith {

struct TColourSensorServices {
  // TForm13.LoadMosaicFile: reads a mosaic definition (.qcm) into the demosaicing dialog.
  std::function<bool(const std::string &fileName)> loadMosaicFile;
  // TForm13.GenerateColorImage: demosaics the one-plane rawSlot into a newly taken free
  // slot and returns it; -1 when nothing was made.
  std::function<int(int rawSlot)> generateColorImage;
  // The item index of the dialog's demosaicing list (ComboBox9), read and set.
  std::function<int()> demosaicAlgorithm;
  std::function<void(int index)> setDemosaicAlgorithm;
  // RecoverHighlights: rebuilds clipped highlights of a one-plane mosaic in place.
  std::function<void(int slot, int greenPhase)> recoverHighlights;
};

// The installed services (empty members until the subsystem installs them).
TColourSensorServices &ColourSensorServices();

// The demosaicing list's item of the fast half-size preview ("Bayer, schnelle Vorschau,
// halbe Größe").
inline constexpr int DemosaicFastPreviewItem = 2;

// Wrappers that stand in for a missing service: false, -1, 0 and nothing.
bool LoadMosaicFile(const std::string &fileName);
int GenerateColorImage(int rawSlot);
int DemosaicAlgorithm();
void SetDemosaicAlgorithm(int index);
// The installed recoverHighlights (colour/HighlightRecovery's RecoverHighlights and the
// statistics after it); nothing when none is installed.
void RecoverHighlightsService(int slot, int greenPhase);

} // namespace quenlith
