/*
 * Puts the smoothing and pixel cleaning items into their menus. Filter items come from the generic
 * filter dialog by function number, while each cleaning item runs its command directly with a
 * fixed kind. A cleaning item enters the last used functions only when its command reports
 * success.
 */
#include "ui/processing/NoiseFilterCommands.h"

#include "processing/PixelCleanCommands.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <memory>

namespace quenlith {

namespace {

// The handler has to exist before the action it needs, so it holds a shared pointer that is filled
// after AddMenuCommand returns. Reading the text at click time passes on a caption changed since
// the install.
QAction *AddCleanCommand(QMenu *menu, const char *name, const char *caption, TPixelClean kind,
                         const QKeySequence &shortcut = {}) {
  auto self = std::make_shared<QPointer<QAction>>();
  QAction *a = AddMenuCommand(
      menu, name, QString::fromUtf8(caption),
      [self, kind] {
        QAction *item = self->data();
        if (item && RunPixelCleanCommand(kind, item->text().toStdString()))
          AddLastFunction(item);
      },
      shortcut);
  *self = a;
  return a;
}

} // namespace

void InstallNoiseFilterCommands(TMainForm &form) {
  InstallNoiseFilterBodies();
  QMenu *smooth = EditSubmenu(form, QStringLiteral("G&lätten"));
  // A function for which no action is created is left out of the menu.
  for (int function : {4, 12, 14})
    if (QAction *a = CreateGenericFilterAction(smooth, function))
      smooth->addAction(a);
  QAction *outliers = AddCleanCommand(smooth, "Strpixelausblenden1", "&Störpixel entfernen", TPixelClean::Outliers,
                                      QKeySequence(Qt::CTRL | Qt::Key_E));
  outliers->setProperty("HiddenTestItem", true);
  outliers->setVisible(TestMenuItemsUnlocked());
  AddCleanCommand(smooth, "Strpixelentfernen1", "Störpixel &entfernen +", TPixelClean::OutliersPlus);
  AddCleanCommand(EditSubmenu(form, QStringLiteral("&CCD")), "Fehlpixelentfernen1", "Fehlpixel &glätten",
                  TPixelClean::Defects);
}

} // namespace quenlith
