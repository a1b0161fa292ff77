#pragma once
// The lock of the main window's colour-model and layer buttons while a dialog works on the
// colour planes of its image (DDP, colour correction).

namespace quenlith {

// lock: ColourButtonsLocked set and both buttons disabled; unlocked, they follow the active
// image again (a grey image has no layers).
void LockColourButtons(bool lock);

} // namespace quenlith
