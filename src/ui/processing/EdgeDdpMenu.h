#pragma once
// The edge maps and the DDP start in "S&pezielle Filter": "S&obel-Funktion
// (Randerkennung)", "&Cross Randerkennung" and "&DDP".
namespace quenlith {

class TMainForm;

void InstallEdgeAndDdpCommands(TMainForm &form);

} // namespace quenlith
