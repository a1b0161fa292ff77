/*
 * Keeps the pop-up menu of last used commands and mirrors its first captions into
 * LastFunctionNames. AddLastFunction puts a command on top, trims the end and then stores the
 * captions, so menu and settings agree after each entry. RestoreLastFunctions goes the other way:
 * it finds the stored captions in the main menu with FindMenuItemByCaption and enters them through
 * AddLastFunction. The functions share one menu, g_menu, which LastFunctionsMenu creates when
 * there is none.
 */
#include "ui/base/LastFunctions.h"

#include "core/Settings.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QVariant>

namespace quenlith {

namespace {

// Becomes null when the menu is deleted with its parent, so the null tests below also cover the
// time after its owner is gone.
QPointer<QMenu> g_menu;
const char *const PlainCaptionProperty = "PlainCaption";

QString PlainCaptionOf(const QAction *a) {
  return a->property(PlainCaptionProperty).toString();
}

// The six stored captions follow the menu.
void StoreCaptions() {
  // The stored array is used from index 1. Places beyond the menu's count get an empty caption, so
  // old names do not linger.
  for (int k = 1; k <= LastFunctionsStored; ++k)
    LastFunctionNames[static_cast<size_t>(k)] = LastFunctionCaption(k - 1).toStdString();
}

bool SameCaption(const QString &a, const QString &b) {
  return CaptionWithoutAmpersand(a).compare(CaptionWithoutAmpersand(b), Qt::CaseInsensitive) == 0;
}

QAction *FindDirect(const QMenu *menu, const QString &caption) {
  for (QAction *a : menu->actions())
    if (!a->isSeparator() && SameCaption(a->text(), caption))
      return a;
  return nullptr;
}

} // namespace

QMenu *LastFunctionsMenu(QWidget *parent) {
  if (!g_menu) {
    g_menu = new QMenu(parent);
    g_menu->setObjectName(QStringLiteral("Lastfunctionsmenu"));
  }
  return g_menu;
}

void ClearLastFunctions() {
  if (!g_menu)
    return;
  const auto items = g_menu->actions();
  // removeAction does not delete an action, so each is freed here. LastFunctionNames is left
  // alone: the stored captions outlast the clearing.
  for (QAction *a : items) {
    g_menu->removeAction(a);
    delete a;
  }
}

QString CaptionWithoutAmpersand(const QString &caption) {
  QString out;
  out.reserve(caption.size());
  for (qsizetype i = 0; i < caption.size(); ++i) {
    if (caption[i] == QLatin1Char('&')) {
      // "Save && &Quit" becomes "Save & Quit": the pair gives one "&" and its second half is
      // skipped, while the single mark is dropped.
      if (i + 1 < caption.size() && caption[i + 1] == QLatin1Char('&')) {
        out += QLatin1Char('&');
        ++i;
      }
      continue;
    }
    out += caption[i];
  }
  return out;
}

void AddLastFunction(QAction *item) {
  if (!item)
    return;
  QMenu *menu = LastFunctionsMenu();
  const QString caption = CaptionWithoutAmpersand(item->text());
  if (caption.isEmpty())
    return;
  QAction *found = nullptr;
  for (QAction *a : menu->actions())
    if (PlainCaptionOf(a) == caption) {
      found = a;
      break;
    }
  const auto items = menu->actions();
  if (found) {
    if (items.first() != found) {
      menu->removeAction(found);
      menu->insertAction(menu->actions().isEmpty() ? nullptr : menu->actions().first(), found);
    }
  } else {
    // The caption is shown as it stands: a literal "&" must not become an accelerator.
    QString shown = caption;
    shown.replace(QLatin1Char('&'), QStringLiteral("&&"));
    auto *copy = new QAction(shown, menu);
    copy->setProperty(PlainCaptionProperty, caption);
    copy->setProperty("Tag", item->property("Tag"));
    // The original may be destroyed before the copy; the pointer then turns null and choosing the
    // copy does nothing.
    QPointer<QAction> original(item);
    QObject::connect(copy, &QAction::triggered, copy, [original] {
      if (original)
        original->trigger();
    });
    menu->insertAction(items.isEmpty() ? nullptr : items.first(), copy);
    // The new item stands first, so the last one is the oldest: an eleventh item makes 11 > 10 and
    // the loop deletes one.
    while (menu->actions().size() > LastFunctionLimit) {
      QAction *last = menu->actions().last();
      menu->removeAction(last);
      delete last;
    }
  }
  StoreCaptions();
}

QString LastFunctionCaption(int index) {
  if (!g_menu || index < 0 || index >= g_menu->actions().size())
    return {};
  return PlainCaptionOf(g_menu->actions().at(index));
}

int LastFunctionCount() {
  return g_menu ? static_cast<int>(g_menu->actions().size()) : 0;
}

QAction *FindMenuItemByCaption(QMenuBar *menuBar, const QString &caption) {
  if (!menuBar || caption.isEmpty())
    return nullptr;
  std::vector<QMenu *> tops;
  for (const QString &name : {QStringLiteral("Bearbeiten"), QStringLiteral("Bilder Kombinieren")})
    for (QAction *a : menuBar->actions())
      if (a->menu() && SameCaption(a->text(), name)) {
        tops.push_back(a->menu());
        break;
      }
  // Direct items of both menus are tried before any submenu, so a direct match in the second menu
  // beats a submenu match in the first.
  for (QMenu *m : tops)
    if (QAction *a = FindDirect(m, caption))
      return a;
  for (QMenu *m : tops)
    for (QAction *a : m->actions())
      if (a->menu() && a->menu()->actions().size() > 1)
        if (QAction *found = FindDirect(a->menu(), caption))
          return found;
  return nullptr;
}

void RestoreLastFunctions(QMenuBar *menuBar) {
  // Entering an item rewrites the stored captions: read them all first.
  const auto stored = LastFunctionNames;
  for (int k = LastFunctionsStored; k >= 1; --k) {
    const QString caption = QString::fromStdString(stored[static_cast<size_t>(k)]);
    if (caption.isEmpty())
      continue;
    // A caption not found in these menus is skipped, and the next AddLastFunction rewrites the
    // stored list without it.
    if (QAction *item = FindMenuItemByCaption(menuBar, caption))
      AddLastFunction(item);
  }
}

void UpdateLastFunctionStates(QMenuBar *menuBar) {
  if (!g_menu)
    return;
  for (QAction *a : g_menu->actions()) {
    QAction *main = FindMenuItemByCaption(menuBar, PlainCaptionOf(a));
    // A command from a menu that the search does not cover has no match here and stays enabled.
    a->setEnabled(main ? main->isEnabled() : true);
  }
}

} // namespace quenlith
