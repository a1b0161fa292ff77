#pragma once
// Installs the engine's shell hooks on Qt: the program's message, question and input boxes,
// event pumping and waiting, the busy cursor, the active image window.
#include "core/ShellHooks.h"

#include <string>

class QMessageBox;

namespace quenlith {

void InstallQtShellHooks();

// Fills a message box: the text as plain text, icon, caption and buttons of the kind, the
// buttons' captions from the language file (German without one).
void PrepareMessageDialog(QMessageBox &box, const std::string &text, DialogKind kind);
// Runs the message box modally; Yes/No for confirmations, Ok otherwise.
DialogAnswer RunMessageDialog(const std::string &text, DialogKind kind);

} // namespace quenlith
