#pragma once
// The main menu's "&Bearbeiten" and its submenus, found or made in their fixed order, so
// that each command module adds its items without knowing which module came first.
#include <QKeySequence>
#include <QString>

#include <functional>

class QAction;
class QMenu;

namespace quenlith {

class TMainForm;

// "&Bearbeiten" (object name "Edit1"), made before "&Einstellungen"/"&Fenster" when missing.
QMenu *EditMenu(TMainForm &form);

// A submenu of "&Bearbeiten" by its German caption ("G&lätten", "&Schärfen", "&CCD",
// "Pi&xelmathematik", "Bildgeometrie", "&Ebnen", "Farbfunktionen", "&Video",
// "S&pezielle Filter", "Weitere Funktionen", ...), made at its place when missing.
QMenu *EditSubmenu(TMainForm &form, const QString &caption);

// Places an item directly in "&Bearbeiten" ("Rand hin&zufügen", "Bildgr&öße ändern", ...) at
// its place among the entries above.
void InsertEditItem(TMainForm &form, QAction *item);

// Adds a command at the end of menu: object name, caption, optional short cut; the handler
// runs through RunGuarded.
QAction *AddMenuCommand(QMenu *menu, const char *objectName, const QString &caption,
                        const std::function<void()> &handler, const QKeySequence &shortcut = {});

} // namespace quenlith
