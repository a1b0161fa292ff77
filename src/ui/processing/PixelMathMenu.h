#pragma once
// The items of "Pi&xelmathematik" (adding, multiplying, dividing, the limits, logarithm,
// root, squares, rounding, the hidden "&Invertieren" and "Pixelwerte nach 0 verschieben",
// "PSFbild mit Gaußverteilung generieren") and the tool button "Bild invertieren". The
// commands themselves are processing/PixelMathCommands; here each item runs its command and
// enters itself into the last used commands by the rule of its command.
class QAction;

namespace quenlith {

class TMainForm;

// Adds the items to the main window's menu and registers the tool button (once).
void InstallPixelMathMenu(TMainForm &form);

// The item of an object name ("Wertaddieren1", ...); nullptr before the install.
QAction *PixelMathItem(const char *objectName);

} // namespace quenlith
