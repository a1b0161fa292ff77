#pragma once
// The background-flattening items: "Hintergrund ebnen &variabel" (Ctrl+H) with its input
// box or the mask dialog, the automatic commands of "&Ebnen" (nebula, stars, gradient, the
// hidden nonlinear gradient, the solar surface) and "Unscharfe &Maskierung" of the generic
// filter dialog.

class QAction;

namespace quenlith {

class TMainForm;

// "Hintergrund ebnen &variabel": with a selection frame on the active image the radius box
// and the flattened copy; without one a copy shown in its window and the mask dialog.
void FlattenVariableClick(QAction *item);
// Registers the function body and tool window 12 and adds the items.
void InstallBackgroundCommands(TMainForm &form);

} // namespace quenlith
