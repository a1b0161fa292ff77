#pragma once
// Installs the engine's shell hooks on Qt: message boxes, event pumping, busy cursor,
// the active image window.

namespace quenlith {

void InstallQtShellHooks();

} // namespace quenlith
