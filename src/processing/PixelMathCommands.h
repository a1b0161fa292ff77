#pragma once
// The commands of the "Pi&xelmathematik" submenu and the tool button "Bild invertieren",
// without their menu items: each asks through the shell hooks' input box, runs the pixel
// maths of PixelMath.h on the active image (in place) or on a copy of it (a new slot shown
// in its own window), updates extremes, histogram and levels as the command needs, and
// writes the history text. A caption passed in is the menu item's caption without "&"
// (box caption and history text). Each returns true when it changed or made an image.
//
// A cancelled box ends a command without change. A text that is not a number shows the
// conversion message (adding, the limits, moving towards 0, the PSF radius) or frees the
// copy silently (multiplying, dividing).
#include <array>
#include <string>

namespace quenlith {

// The numbers last entered, offered as the boxes' defaults for the rest of the run.
struct TPixelMathEntries {
  std::array<float, 3> Add{0.0f, 0.0f, 0.0f};
  std::array<double, 3> Multiply{1.0, 1.0, 1.0};
  std::array<double, 3> Divide{1.0, 1.0, 1.0};
  float Lower = 0.0f;
  float Upper = 32767.0f;
};
extern TPixelMathEntries PixelMathEntries;

// The prompt of channel k (0..2) of a colour slot: "Rot:", "Grün:", "Blau:" or "Y:", "U:", "V:".
std::string ChannelPrompt(int slot, int k);

// "Wert &addieren": in place on the active image; without a selection frame the display
// levels rise by the first value so that the image looks the same.
bool AddValueCommand(const std::string &caption);
// "Wert &multiplizieren" and "Wert dividieren" (divide: factors 1/d).
bool MultiplyCommand(const std::string &caption, bool divide);
// "Wertebereich &unten begrenzen" and "Wertebereich &oben begrenzen".
bool ClampCommand(const std::string &caption, bool above);

enum class TPixelFormula { Logarithm, SquareRoot, Square, Round };
// "&Logarithmieren", "&Wurzel ziehen", "Werte &quadrieren", "Werte run&den".
bool FormulaCommand(const std::string &caption, TPixelFormula formula);
// "Pixelwerte nach 0 verschieben".
bool MoveTowardsZeroCommand(const std::string &caption);
// "PSFbild mit Gaußverteilung generieren": the new slot, or -1 when nothing was made.
int PsfTestImageCommand();
// "Bild invertieren": the active image in place, in its first mark's region.
bool InvertCommand();

} // namespace quenlith
