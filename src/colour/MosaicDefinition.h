#pragma once
// The mosaic definition behind the demosaic dialog ("Farb-CCD zu RGB"): the rules its
// controls follow, worked on the DemosaicSettings record so that the dialog, the batch
// engine and the user RAW reader share them; the mosaic files (.qcm); the preparation of
// the dialog for a raw image; the bias and multipliers applied to the raw itself ("!");
// and the synthetic RGGB mosaic of a colour image ("&RGB zu Bayer-Pattern").
//
// A .qcm file is text, one value per line, lines ended by CR LF: the codes of pattern
// pixels (0,0), (1,0), (0,1), (1,1); "Ja" or "Nein" for four rows and, after "Ja", the
// codes of (0,2), (1,2), (0,3), (1,3); then, each optional, the algorithm, "pixFilter",
// the texts of Rmul, Bmul, Bias, the red and blue size ratios, G1mul and the network file,
// "Highlights errechnen" and "Kamera Farbprofil".
#include "colour/DemosaicSettings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace quenlith {

// ---- Bayer patterns ----
// Pattern index: 0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR. The codes of pixels (0,0), (1,0), (0,1),
// (1,1) of each.
inline constexpr int BayerPatternCount = 4;
inline constexpr int BayerPatternCodes[BayerPatternCount][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
// The index to use when the raw is higher than wide (the camera turned by 90 degrees).
inline constexpr int PortraitPatternIndex[BayerPatternCount] = {1, 3, 0, 2};
// The RAW decoder's filter code as a pattern index: $94949494 RGGB, $61616161 GRBG,
// $49494949 GBRG, $16161616 BGGR; -1 for any other code.
int PatternIndexFromFilterCode(std::uint32_t filters);
// Boxes 1..4 := the codes of the pattern index; nothing for an index outside 0..3.
void SetBayerPattern(DemosaicSettings &settings, int patternIndex);

// ---- The rules of the controls ----
// A code a pattern box can hold: -1 (no choice) or 0..5.
bool IsPatternCode(int code);
// The Bayer test on boxes 1..4; false with four rows.
bool PatternIsBayer(const DemosaicSettings &settings);
// When "&Generier Bild" may be pressed: for "Lineare Interpolation" or no algorithm every
// used box has a choice, for the others the pattern is a Bayer pattern.
bool GenerateButtonEnabled(const DemosaicSettings &settings);
// MosaicPattern := the eight boxes, RowMode := 3 with four rows, else 1.
void StoreMosaicPattern(const DemosaicSettings &settings);
// "v": two rows swap; four rows move down by one, row 3 becoming row 0.
void ShiftPatternDown(DemosaicSettings &settings);
// ">": the two columns swap in every used row.
void ShiftPatternRight(DemosaicSettings &settings);
// "Noch weitere 2 Reihen:": on resets an algorithm above 0 to "Lineare Interpolation".
void SetFourRows(DemosaicSettings &settings, bool on);
// A choice in the algorithm list (-1..5; others are taken as -1 or 5): "Lineare
// Interpolation" and none uncheck and disable pixFilter and disable the highlights; the
// Bayer algorithms end four rows, reset a pattern that is no Bayer pattern to RGGB and
// enable both. The choice is kept as the last used algorithm ("Debayerfunktion").
void SelectAlgorithm(DemosaicSettings &settings, int algorithm);
// At a showing: with no algorithm and a Bayer pattern the last used one (VNG when none is
// kept); pixFilter and the highlights enabled for an algorithm above 0.
void PrepareSettingsForShowing(DemosaicSettings &settings);
// The network row belongs to the neural algorithm only.
inline bool NetworkRowVisible(const DemosaicSettings &settings) {
  return settings.Algorithm == DemosaicNeural;
}

// ---- Mosaic files ----
// Larger files are no mosaic definition.
inline constexpr std::size_t MosaicFileMaxBytes = 64 * 1024;
// The file's lines from the record, each ended by CR LF.
std::string MosaicFileText(const DemosaicSettings &settings);
// Reads a file's bytes into settings (lines ended by LF, CR LF or CR). Missing later
// lines take their defaults; codes outside -1..5 become -1, an algorithm below -1 none and
// one of 6 or more the neural one. False, settings unchanged and problem set, when a code
// line or the algorithm line is no integer or the file ends before the fifth line.
bool ParseMosaicFile(std::string_view bytes, DemosaicSettings &settings, std::string *problem = nullptr);
// The same from a file: false, settings unchanged, for a missing file (silently) and for a
// file that cannot be read or parsed (with a message naming the file).
bool ReadMosaicFile(const std::string &fileName, DemosaicSettings &settings);
// Writes the file whole or not at all; false with a message when it cannot be written.
bool WriteMosaicFile(const std::string &fileName, const DemosaicSettings &settings);
// The name with its extension replaced by ".qcm" (a dot in a folder name is no extension).
std::string MosaicFileName(const std::string &name);
// The dialog's LoadMosaicFile: ReadMosaicFile into CurrentDemosaicSettings(), then the
// highlights are enabled for an algorithm above 0 and the dialog is told.
bool LoadMosaicDefinition(const std::string &fileName);

// Called whenever the record changes from outside the dialog (a file loaded for a user RAW
// or the batch, the algorithm switched for a preview), so that the dialog shows it.
std::function<void()> &DemosaicSettingsChangedHook();
void NotifyDemosaicSettingsChanged();

// Installs loadMosaicFile, demosaicAlgorithm and setDemosaicAlgorithm of the colour-sensor
// services (the program at start-up, and the tests).
void InstallMosaicDefinitionServices();

// ---- Commands ----
// The camera's white balance as the red and blue multipliers (multiplier 0 and 2 over
// multiplier 1, four decimals); false, texts unchanged, when that gives no finite number.
bool CameraMultiplierTexts(const std::array<float, 4> &whiteBalance, std::string &red, std::string &blue);

enum class TMosaicStart { NoImage, Colour, Ready };
// "Farb-&CCD zu RGB Bild" without its windows: refuses a colour image with "Das Bild muß
// s/w sein"; else MosaicRawSlot := SourceSlot := slot, ResultSlot := -1, and the camera of
// the "INSTRUME" card gives the profile's visibility, the multipliers and the pattern (the
// raw's filter code when the camera table has none; turned for a portrait raw).
TMosaicStart PrepareMosaicRaw(int slot, DemosaicSettings &settings);

// "!": every valid pixel of the raw, in place, becomes (value - Bias) times Rmul where the
// pattern's code holds red, else Bmul where it holds blue, else G1mul in rows 0, 2, 4, ...;
// the raw's camera multipliers become 1. False, nothing changed, for a slot without a grey
// image or an edit that is no number (with a message).
bool ApplyRawMultipliers(int slot, const DemosaicSettings &settings);

// "&RGB zu Bayer-Pattern": an RGGB mosaic of a colour image in a free slot (red where x
// and y are even, blue where both are odd, green elsewhere), named, headed and shown like
// the source. A YUV source is turned to RGB first. The new slot, or -1 when none was free
// or the source is no colour image.
int MakeBayerFromRgb(int source);

} // namespace quenlith
