/*
 * Keeps the colour names, letters and file-name prefixes of planes in step. ResetPlaneNames and
 * TranslatePlaneNames both set the names first and then call FillLettersAndPrefixes, which derives
 * the rest from them and a joining word. The arrays are shared globals, so a name changed on its
 * own does not reach the letters and prefixes until one of the two runs.
 */
#include "core/PlaneNames.h"

#include "core/AsciiText.h"
#include "core/Language.h"

#include <cstdint>

namespace quenlith {

std::array<std::string, 3> PlaneColourNames = {"Rot", "Grün", "Blau"};
std::array<std::string, 3> RgbPlaneLetters = {"R", "G", "B"};
const std::array<std::string, 3> YuvPlaneLetters = {"Y", "U", "V"};
std::array<std::string, 3> PlaneFilePrefixes = {"Rot_von_", "Gruen_von_", "Blau_von_"};
std::array<std::string, 3> YuvPlaneFilePrefixes = {"Y_von_", "U_von_", "V_von_"};

namespace {

// The first character of a UTF-8 text (all of its bytes).
std::string FirstCharacter(const std::string &text) {
  if (text.empty())
    return {};
  std::size_t n = 1;
  // Bytes of the form 10xxxxxx continue a character, so a name starting with "Ü" (C3 9C) gives
  // both bytes.
  while (n < text.size() && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    ++n;
  return text.substr(0, n);
}

void FillLettersAndPrefixes(const std::string &joiningWord) {
  for (std::size_t k = 0; k < 3; ++k) {
    RgbPlaneLetters[k] = FirstCharacter(PlaneColourNames[k]);
    PlaneFilePrefixes[k] = MakeAsciiText(PlaneColourNames[k]) + "_" + joiningWord + "_";
    YuvPlaneFilePrefixes[k] = YuvPlaneLetters[k] + "_" + joiningWord + "_";
  }
}

} // namespace

void ResetPlaneNames() {
  PlaneColourNames = {"Rot", "Grün", "Blau"};
  FillLettersAndPrefixes("von");
}

void TranslatePlaneNames() {
  if (!LangActive)
    return;
  for (std::uint32_t k = 0; k < 3; ++k) {
    // The section sits in the low byte and the entry above it: 7 + (21 << 8) = 5383 for red;
    // likewise 4868 below is 4 + (19 << 8).
    const std::string name = LookupLangText(7 + ((21 + k) << 8));
    if (!name.empty())
      PlaneColourNames[k] = name;
  }
  FillLettersAndPrefixes(GetLangText(4868, "von"));
}

std::string RgbLettersText() {
  return RgbPlaneLetters[0] + RgbPlaneLetters[1] + RgbPlaneLetters[2];
}

std::string RgbLetterPair(int a, int b) {
  return RgbPlaneLetters[static_cast<size_t>(a)] + RgbPlaneLetters[static_cast<size_t>(b)];
}

} // namespace quenlith
