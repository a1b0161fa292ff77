/*
 * Registers the Gaussian and live filters and then puts one generic filter item for each table row
 * into its submenu.
 */
#include "ui/processing/GaussLiveCommands.h"

#include "processing/LiveFilters.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QMenu>

namespace quenlith {

void InstallGaussAndLiveCommands(TMainForm &form) {
  // This must run before the loop, because CreateGenericFilterAction returns nullptr while a
  // function has no body and its item would be left out.
  InstallGaussAndLiveFilters();
  struct Item {
    const char *Submenu;
    int Function;
  };
  static constexpr Item Items[] = {
      {"&Schärfen", 3},       {"G&lätten", 5},        {"&Ebnen", 2},  {"&Ebnen", 15}, {"Farbfunktionen", 7},
      {"Farbfunktionen", 18}, {"Farbfunktionen", 19}, {"&Video", 13}, {"&CCD", 1},
  };
  for (const Item &item : Items) {
    QMenu *menu = EditSubmenu(form, QString::fromUtf8(item.Submenu));
    if (QAction *action = CreateGenericFilterAction(menu, item.Function))
      menu->addAction(action);
  }
}

} // namespace quenlith
