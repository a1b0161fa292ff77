#pragma once
// The menu items of the iterative sharpening (menu "&Schärfen"): "Iteratives &PSF-schärfen"
// takes the marked star as the PSF and opens the generic filter dialog with "PSF schärfen";
// "&Iteratives Gauss-schärfen" opens it with "Iteratives Gauss schärfen".
namespace quenlith {

class TMainForm;

// Registers the dialog bodies and adds the items. Once, after the shell commands.
void InstallPsfSharpenCommands(TMainForm &form);

} // namespace quenlith
