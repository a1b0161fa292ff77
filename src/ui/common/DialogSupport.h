#pragma once
// Small services of the shell's own dialogs: centring on the screen, the wait of a
// command while its non-modal dialog is open, captions from the language file.
#include <cstdint>
#include <string_view>

class QWidget;

namespace quenlith {

// Centres the window on its screen.
void CentreOnScreen(QWidget *window);

// Handles the application's events in 100 ms steps while window is visible. Ends (and
// hides the window) when the program is closing: the main window was shown before and is
// no longer, or the application shuts down. False when the window was destroyed meanwhile.
bool WaitWhileVisible(QWidget *window);

// With a language file loaded: the widget's caption := the text of id, every "&" removed
// when plain is set; nothing when the file has no text for it. True when it was set.
bool SetCaptionFromLanguage(QWidget *widget, std::uint32_t id, bool plain = false);
// The window title from the text of id (with "&" removed); nothing without a text.
bool SetTitleFromLanguage(QWidget *window, std::uint32_t id);

} // namespace quenlith
