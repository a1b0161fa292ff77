#pragma once
// The settings of the wavelet noise filter: the texts of its eleven fields as the dialog
// shows them, their values, and the ".wvl" file that keeps them (one value per line, CR LF):
//   1 hardness index 0..3, 2 total strength, 3..6 noise strength of layers 1..4,
//   7..10 detail gain of layers 1..4, 11 "highqual" or "loqual" (older files end after 10).
// The dialog mirrors WaveletSettings; the batch engine applies a file with ApplyWaveletFile.
#include "core/Slots.h"

#include <array>
#include <string>

namespace quenlith {

struct TWaveletSettings {
  int Hardness = 1; // "Thresholdhärte" index 0..3
  std::string Total = "1.00";
  std::array<std::string, 4> Noise{"1.00", "1.00", "1.00", "1.00"};
  std::array<std::string, 4> Gains{"1.00", "1.00", "1.00", "1.00"};
  bool HighQuality = false; // "Bessere Berechnung"
  bool operator==(const TWaveletSettings &) const = default;
};

// The filter's numbers from the texts: noise[i] = layer i's strength times the total,
// gains[i] (entries 1..4; entry 0 unused).
struct TWaveletValues {
  int Hardness = 1;
  std::array<float, 5> Noise{};
  std::array<float, 5> Gains{};
  bool HighQuality = false;
};

// The dialog's state (the fields' texts); the dialog reads and writes it.
extern TWaveletSettings WaveletSettings;

// Slider positions and the texts they write: layers (position / 16)^2, total (position /
// 25)^2, both with two decimals.
inline constexpr int WaveletLayerPositions = 32, WaveletLayerDefault = 16;
inline constexpr int WaveletTotalMin = 2, WaveletTotalMax = 76, WaveletTotalDefault = 25;
std::string WaveletLayerText(int position);
std::string WaveletTotalText(int position);

// Values of the texts (numbers with "." or ","). False with problem naming the field's text
// when one is not a finite number or the hardness is outside 0..3.
bool WaveletValues(const TWaveletSettings &s, TWaveletValues &values, std::string &problem);

// Reads a ".wvl" file. False, with problem for the message and settings unchanged, when the
// file is missing, unreadable, shorter than ten lines or its hardness is not 0..3. The
// number lines are taken as they stand (the computation checks them).
bool ReadWaveletFile(const std::string &fileName, TWaveletSettings &settings, std::string &problem);
// The eleven lines of the settings, each ended by CR LF.
std::string WaveletFileText(const TWaveletSettings &settings);
// The name with its extension replaced by ".wvl".
std::string WaveletFileName(const std::string &fileName);
// Writes the file under the name with its extension replaced by ".wvl" (a complete new file
// replaces the old one); the name written goes to writtenName. False when writing failed.
bool WriteWaveletFile(const std::string &fileName, const TWaveletSettings &settings,
                      std::string *writtenName = nullptr);

// Fills WaveletSettings from a file; a refused file shows its problem and changes nothing.
bool LoadWaveletSettings(const std::string &fileName);

// The batch step: filters the whole of dstSlot from srcSlot (both of one size) with the
// file's settings. False, changing nothing, when the file is missing or refused, a number
// does not convert or the images do not fit; false also when AbortRequested stopped it.
bool ApplyWaveletFile(int srcSlot, int dstSlot, const std::string &fileName);

// The filter over a rectangle of every worked-on plane of dstSlot, from srcSlot: build,
// threshold and rebuild with pyramid 0, which is kept for gain previews; rect is clamped to
// the image in place. With progress the window of dstSlot shows the stages under caption.
// False when the images differ in size, the rectangle is empty, or AbortRequested stopped it
// (the planes not reached keep their values).
bool RunWaveletFilter(int srcSlot, int dstSlot, TImageRect &rect, const TWaveletValues &values, bool progress,
                      const std::string &caption);
// A new rebuild of every worked-on plane of dstSlot from pyramid 0 with other gains.
bool PreviewWaveletGains(int dstSlot, const TImageRect &rect, const std::array<float, 5> &gains);

} // namespace quenlith
