#pragma once
// The menu items of the Gaussian and live functions of the generic filter dialog.

namespace quenlith {

class TMainForm;

// Registers the function bodies with the dialog's run frame and adds their items to the
// submenus of "&Bearbeiten".
void InstallGaussAndLiveCommands(TMainForm &form);

} // namespace quenlith
