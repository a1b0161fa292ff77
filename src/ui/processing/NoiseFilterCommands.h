#pragma once
// The menu items of the noise, median and bad-pixel filters: "&Rauschfilter",
// "F&arbrauschen filtern" and "&Medianfilter" open the generic filter dialog (menu
// "G&lätten"); "&Störpixel entfernen" (Ctrl+E, a hidden test item until the test menu is
// unlocked) and "Störpixel &entfernen +" (menu "G&lätten") and "Fehlpixel &glätten" (menu
// "&CCD") clean a copy of the active image.
namespace quenlith {

class TMainForm;

// Registers the dialog bodies and adds the items. Once, after the shell commands.
void InstallNoiseFilterCommands(TMainForm &form);

} // namespace quenlith
