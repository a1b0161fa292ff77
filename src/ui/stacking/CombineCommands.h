#pragma once
// The main window's menu "Bilder &Kombinieren" and its two-image commands: adding,
// subtracting, minimum and maximum with the shift from the marks, dividing by a flat (plain
// and with the optimised flat), multiplying, masking, and the preparation of the manual
// combining window (F10).
#include <functional>
#include <string>

class QAction;
class QMenu;

namespace quenlith {

class TMainForm;

// The menu "Bilder &Kombinieren" (object name "BilderKombinieren1"), made after
// "&Bearbeiten" when missing.
QMenu *CombineMenu(TMainForm &form);

// How the commands ask for a second image: (slot, other, caption, colour only) -> the chosen
// slot or -1. ChooseSecondImage unless a test scripts the answers.
using TImageChooser = std::function<int(int slot, int other, const std::string &caption, bool colourOnly)>;
void SetCombineImageChooser(TImageChooser chooser);
int ChooseCombineImage(int slot, int other, const std::string &caption, bool colourOnly);

// The image window of slot becomes the active one; pending events are handled.
void FocusSlotWindow(int slot);

// A copy of slot in a free slot: ResultSlot := the copy, SourceSlot := slot. False when
// there is no free slot or the copy fails (a half copy is freed).
bool DuplicateSlot(int slot);

// Add (0), subtract (-1), minimum (1) or maximum (2) the chosen image into a copy of the
// active one, with the shift, rotation and scale from the marks of both windows. False when
// nothing was made.
bool CombineWithImage(int mode);

// "(Hell-)Bild &dividieren" (optimise off) and "Hellbild dividieren - automatisch skaliert".
bool DivideByImageCommand(const std::string &history, bool optimise);
// "Bild multiplizieren".
bool MultiplyByImageCommand(const std::string &history);
// "Bild maskieren".
bool MaskImageCommand(const std::string &history);
// "Bild kombinieren mit manueller Verschiebung": takes the lock on both images and shows the
// manual combining window. False when nothing was opened.
bool PrepareManualCombineCommand();

// Adds the items of this module to "Bilder &Kombinieren" (once).
void InstallCombineCommands(TMainForm &form);

} // namespace quenlith
