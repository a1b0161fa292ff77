#pragma once
// The settings of the demosaic dialog ("Farb-CCD zu RGB"): the mosaic pattern as the user
// chose it, the interpolation, the multipliers and the options. The dialog mirrors this record
// control for control; the demosaic driver, the mosaic files (.qcm), the batch engine and the
// user RAW reader read and write it without the dialog.
#include <array>
#include <cstdint>
#include <string>

namespace quenlith {

// The interpolations of the dialog's algorithm list, by item index.
// (The passes' own TDemosaicAlgorithm names the four worker algorithms.)
enum TDemosaicChoice : int {
  DemosaicNone = -1,
  DemosaicLinear = 0,   // "Lineare Interpolation"
  DemosaicVng = 1,      // "Bayer Pattern, V.N.G. Color correction"
  DemosaicHalfSize = 2, // "Bayer, schnelle Vorschau, halbe Größe"
  DemosaicKimmel = 3,   // "Bayer, modified Kimmel"
  DemosaicAstro = 4,    // "Bayer, astro"
  DemosaicNeural = 5,   // "Bayer, Neuronales Netzwerk"
};
inline constexpr int DemosaicAlgorithmCount = 6;

struct DemosaicSettings {
  // The eight pattern boxes: Codes[row][column] is the colour code (0 red .. 5 yellow) of
  // pattern pixel (column, row); -1 when a box has no choice. Rows 2 and 3 count only with
  // FourRows ("Noch weitere 2 Reihen:").
  std::array<std::array<int, 2>, 4> Codes{{{0, 1}, {1, 2}, {-1, -1}, {-1, -1}}};
  bool FourRows = false;
  int Algorithm = DemosaicNone;
  bool PixFilter = false; // "pixFilter"
  bool PixFilterEnabled = false;
  bool Highlights = false; // "  Highlights errechnen"
  bool HighlightsEnabled = false;
  bool CameraProfile = true; // "Kamera Farbprofil"
  bool CameraProfileVisible = false;
  // The edit texts as typed; the driver parses them when it starts.
  std::string RedMultiplier = "1.00";    // "Rmul.:"
  std::string BlueMultiplier = "1.00";   // "Bmul.:"
  std::string Bias = "0";                // "Bias:"
  std::string RedSizeRatio = "1.000";    // "Rot:"
  std::string BlueSizeRatio = "1.000";   // "Blau:"
  std::string Green1Multiplier = "1.00"; // "G1mul.:"
  std::string NetworkFile;               // the "Debayer NN-Filter" (.nnb) file
};

// The one record of the program (the dialog is created once and never freed).
DemosaicSettings &CurrentDemosaicSettings();

// The raw slot the dialog works on and the slot "&Generier Bild" produced last (-1 none).
extern int MosaicRawSlot;
extern int MosaicResultSlot;
// The last chosen algorithm is core/Settings' DebayerAlgorithm ("Debayerfunktion").
// Bayer pattern of the looked-up camera: -1 unknown, 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR (kept
// by colour/CameraProfiles).
extern int CameraPatternIndex;

} // namespace quenlith
