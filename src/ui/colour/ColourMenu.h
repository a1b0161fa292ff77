#pragma once
// The colour commands of the main menu: the grey conversions, the split into three grey
// images, "Bild nach RGB erweitern" and "Farblayer zurechtrücken" in "&Bearbeiten",
// "&Farbkanten entfernen" in "&CCD", and "Farb&korrektur", "Kamera RAW-Farben nach RGB" and
// "Farbraum von XYZ nach RGB" in "Farbfunktionen".

namespace quenlith {

class TMainForm;

void InstallColourCommands(TMainForm &form);

} // namespace quenlith
