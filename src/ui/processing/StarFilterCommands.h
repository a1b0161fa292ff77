#pragma once
// The menu items of the star and comet filters and of the non-local-means noise filter:
// "Sternradius &verkleinern", "&Larson-Sekanina Filter" and "&Strichspuraufnahme
// zurückrechnen" (menu "S&pezielle Filter") and "NLM Rauschfilter" (menu "G&lätten") open
// the generic filter dialog; the Larson-Sekanina start first asks for a marked centre.
namespace quenlith {

class TMainForm;

// Registers the dialog bodies and adds the items. Once, after the shell commands.
void InstallStarFilterCommands(TMainForm &form);

} // namespace quenlith
