#pragma once
// The pop-up menu "Letzte Funktionen": the last used commands, newest first, at most ten.
// Each item carries the caption (without "&"), the "Tag" of the command's menu item and
// runs that item when chosen. The first six captions are kept in the settings
// (LastFunctionNames, "Letzte Funktion 1" ... "Letzte Funktion 6").
#include <QString>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

namespace quenlith {

inline constexpr int LastFunctionLimit = 10;
inline constexpr int LastFunctionsStored = 6;

// The pop-up menu (created on first use, owned by the parent given then).
QMenu *LastFunctionsMenu(QWidget *parent = nullptr);
// Forgets the menu's items (tests, program end).
void ClearLastFunctions();
// A caption without its accelerator marks ("&&" stays one "&").
QString CaptionWithoutAmpersand(const QString &caption);
// A command ran: its item moves to the top, or a new item for it goes on top; the oldest
// beyond ten is dropped. The six stored captions follow.
void AddLastFunction(QAction *item);
// Caption of pop-up item index (0 the newest) without "&"; empty when there is none.
QString LastFunctionCaption(int index);
int LastFunctionCount();
// The item of the main menu whose caption (ignoring "&" and case) is caption: the direct
// items of "&Bearbeiten" and "Bilder &Kombinieren", then the items of each of their
// submenus with more than one item. nullptr when there is none.
QAction *FindMenuItemByCaption(QMenuBar *menuBar, const QString &caption);
// At the first showing of the main window: the stored captions, from the sixth to the
// first, are looked up in the main menu and entered, so that the first ends on top.
void RestoreLastFunctions(QMenuBar *menuBar);
// Each pop-up item takes the enabled state of the main-menu item of the same caption
// (enabled when there is none).
void UpdateLastFunctionStates(QMenuBar *menuBar);

} // namespace quenlith
