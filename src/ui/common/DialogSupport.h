#pragma once
// Small services of the shell's own dialogs: centring on the screen, the wait of a
// command while its non-modal dialog is open, captions from the language file.
#include "ui/base/ScreenFit.h"

#include <cstdint>
#include <string_view>
#include <vector>

class QScreen;
class QWidget;

namespace quenlith {

// Centres the window on its screen.
void CentreOnScreen(QWidget *window);

// The screen that holds the main window (the window's own or the primary screen without one).
QScreen *MainWindowScreen(const QWidget *window);

// TitleBarWidthFor of the window's title as the window manager shows it, in the
// application's font.
int TitleBarWidth(const QWidget *window);
// The width of a window whose content needs contentWidth: wide enough for its whole title
// too, but no wider than its screen's free area unless the content needs it.
int WidthForTitle(const QWidget *window, int contentWidth);

// Places a top-level window on the main window's screen, in the free area, beside the
// visible windows of others without covering any of them: along the top edge from the
// right leftwards, then in rows below. Frames not known yet (a window before its first
// showing) are taken to be as wide as the main window's. Small tool windows of one task
// (the batch windows) use it so that none hides another's buttons.
void PlaceBeside(QWidget *window, const std::vector<const QWidget *> &others);

// After a file chooser it opened: the window comes to the front again and takes the focus
// (the window manager hands it to the chooser's parent, often the main window). Nothing
// for a hidden window.
void BringBackToFront(QWidget *window);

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
