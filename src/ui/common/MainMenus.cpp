/*
 * Builds the edit menu piece by piece while keeping a fixed order, whatever the order of the
 * calls. A table of captions gives an entry its rank, and a new entry goes before the first
 * existing one of a higher rank. EditSubmenu and InsertEditItem both get the menu from EditMenu,
 * which creates it on first use, so no set-up call is needed. AddMenuCommand stands apart from the
 * ranking and appends to whatever menu it is given.
 */
#include "ui/common/MainMenus.h"

#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <iterator>

namespace quenlith {

namespace {

// The caption is the key for the order and is compared without "&"; objectName is given to
// submenus that EditSubmenu creates.
struct TEditEntry {
  const char *caption;
  const char *objectName;
};

// The entries of "&Bearbeiten" in menu order.
constexpr TEditEntry EditEntries[] = {
    {"Rand hin&zufügen", "Randhinzufgen1"},
    {"Bildgr&öße ändern", "Bildgrendern1"},
    {"Bildgeometrie", "Bildgeometrie1"},
    {"Pi&xelmathematik", "Pixelmathematik1"},
    {"&Schärfen", "Schrfen1"},
    {"G&lätten", "Glaetten1"},
    {"&Ebnen", "Ebnen1"},
    {"Farbfunktionen", "Farbfunktionen1"},
    {"&Video", "Video1"},
    {"&CCD", "CCD1"},
    {"S&pezielle Filter", "SpezielleFilter1"},
    {"Weitere Funktionen", "WeitereFunktionen1"},
    {"Eigene NN-Filter", "EigeneNNFilter1"},
    {"Farblayer zurechtrücken", "Farblayerzurechtruecken1"},
    {"Farb-Bild in 3 s/w Bilder aufteilen", "FarbBildin3swBilderaufteilen1"},
    {"Farb-Bild in s/w umwandeln (Luminanz)", "FarbBildinswumwandelnLuminanz1"},
    {"Farb-Bild in s/w umwandeln (Luma)", "FarbBildinswumwandelnLuma1"},
    {"Bild nach RGB erweitern", "BildnachRGBerweitern1"},
    {"FFT", "FFT1"},
};

// One past the last valid rank: the 19 entries have ranks 0 to 18, so this is 19 and sorts behind
// them all.
constexpr int UnknownRank = static_cast<int>(std::size(EditEntries));

// The position in the table is the rank, so "G&lätten" gives 5. An existing item whose text is not
// in the table, for instance a translated one, counts as unknown.
int RankOf(const QString &caption) {
  const QString plain = CaptionWithoutAmpersand(caption);
  for (int i = 0; i < UnknownRank; ++i)
    if (CaptionWithoutAmpersand(QString::fromUtf8(EditEntries[i].caption)) == plain)
      return i;
  return UnknownRank;
}

// The entry before which an entry of this rank goes: the first one of a higher rank.
QAction *PlaceFor(QMenu *edit, int rank) {
  // With "&Schärfen" (4) and "FFT" (18) present, "G&lätten" (5) goes before "FFT". Equal ranks
  // keep their order of insertion, as the comparison is strict. An unknown rank finds no higher
  // one, and the resulting nullptr makes Qt append at the end.
  for (QAction *a : edit->actions())
    if (!a->isSeparator() && RankOf(a->text()) > rank)
      return a;
  return nullptr;
}

} // namespace

QMenu *EditMenu(TMainForm &form) {
  QMenuBar *bar = form.menuBar();
  // Found by object name, so a changed caption does not lead to a second menu.
  for (QAction *a : bar->actions())
    if (QMenu *m = a->menu())
      if (m->objectName() == QStringLiteral("Edit1"))
        return m;
  auto *edit = new QMenu(QStringLiteral("&Bearbeiten"), bar);
  edit->setObjectName(QStringLiteral("Edit1"));
  // After "&Datei", before everything else.
  QAction *before = nullptr;
  // An action without a menu also counts as a place to insert before. If there is nothing but
  // "&Datei", before stays nullptr and the menu is appended.
  for (QAction *a : bar->actions())
    if (!a->menu() || a->menu()->objectName() != QStringLiteral("File1")) {
      before = a;
      break;
    }
  bar->insertMenu(before, edit);
  return edit;
}

QMenu *EditSubmenu(TMainForm &form, const QString &caption) {
  QMenu *edit = EditMenu(form);
  const QString plain = CaptionWithoutAmpersand(caption);
  // Entries without a submenu are skipped, so a plain command with the same caption is not taken
  // for one.
  for (QAction *a : edit->actions())
    if (a->menu() && CaptionWithoutAmpersand(a->text()) == plain)
      return a->menu();
  const int rank = RankOf(caption);
  auto *menu = new QMenu(caption, edit);
  // The check guards the table access: UnknownRank is no valid index. Such a submenu gets no
  // object name and goes to the end.
  if (rank < UnknownRank)
    menu->setObjectName(QString::fromLatin1(EditEntries[rank].objectName));
  edit->insertMenu(PlaceFor(edit, rank), menu);
  return menu;
}

void InsertEditItem(TMainForm &form, QAction *item) {
  QMenu *edit = EditMenu(form);
  // Does not look for an existing item, so two items with the same caption both appear. The menu
  // does not take ownership of the action.
  edit->insertAction(PlaceFor(edit, RankOf(item->text())), item);
}

QAction *AddMenuCommand(QMenu *menu, const char *objectName, const QString &caption,
                        const std::function<void()> &handler, const QKeySequence &shortcut) {
  auto *a = new QAction(caption, menu);
  a->setObjectName(QString::fromLatin1(objectName));
  if (!shortcut.isEmpty())
    a->setShortcut(shortcut);
  // The handler is copied into the connection, so the caller's function object may go away. The
  // action is sender and context, and it belongs to the menu, so the connection ends with them.
  QObject::connect(a, &QAction::triggered, a, [handler] { RunGuarded(handler); });
  menu->addAction(a);
  return a;
}

} // namespace quenlith
