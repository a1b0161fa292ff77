#pragma once
// The names of the planes of colour images wherever they are shown or form file names:
// "Rot", "Grün", "Blau" with their letters "R", "G", "B", the YUV letters, and the
// file-name prefixes of split planes ("Rot_von_", "Y_von_"). A language file replaces the
// colour names (section 7, [21] to [23]) and the joining word (section 4, [19]) once, at
// the first showing of the main window; the YUV letters are never translated.
#include <array>
#include <string>

namespace quenlith {

extern std::array<std::string, 3> PlaneColourNames;      // red, green, blue
extern std::array<std::string, 3> RgbPlaneLetters;       // the first character of each name
extern const std::array<std::string, 3> YuvPlaneLetters; // "Y", "U", "V"
extern std::array<std::string, 3> PlaneFilePrefixes;     // "Rot_von_", "Gruen_von_", "Blau_von_"
extern std::array<std::string, 3> YuvPlaneFilePrefixes;  // "Y_von_", "U_von_", "V_von_"

// The built-in German names.
void ResetPlaneNames();
// With a language file loaded: every non-empty colour name of the file replaces its
// built-in one, the letters follow, and the prefixes become the name made ASCII (or the
// YUV letter), "_", the joining word and "_".
void TranslatePlaneNames();

// The letters of the three RGB planes as one text ("RGB").
std::string RgbLettersText();
// The letters of planes a and b as one text (the "RB" and "UV" choices of the layer lists).
std::string RgbLetterPair(int a, int b);

} // namespace quenlith
