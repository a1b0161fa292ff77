/*
 * Registers the filter dialog bodies first, then adds three items to one submenu and one to
 * another. The Larson-Sekanina item has its own handler; the others come from
 * CreateGenericFilterAction, and a null from it adds nothing.
 */
#include "ui/processing/StarFilterCommands.h"

#include "processing/StarFilters.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <memory>

namespace quenlith {

void InstallStarFilterCommands(TMainForm &form) {
  InstallStarAndNlmFilterBodies();
  QMenu *special = EditSubmenu(form, QStringLiteral("S&pezielle Filter"));
  if (QAction *a = CreateGenericFilterAction(special, 8))
    special->addAction(a);
  // The handler is built before AddMenuCommand returns the action, so it captures a shared holder
  // that is filled afterwards and reads null once the action is deleted.
  auto self = std::make_shared<QPointer<QAction>>();
  *self = AddMenuCommand(special, "LarsonSekaninaFilter1", QString::fromUtf8("&Larson-Sekanina Filter"), [self] {
    QAction *item = self->data();
    if (!item)
      return;
    const TLarsonStart started = StartLarsonSekanina(item->text().toStdString());
    if (started != TLarsonStart::Nothing)
      AddLastFunction(item);
  });
  (*self)->setProperty("Tag", 16);
  if (QAction *a = CreateGenericFilterAction(special, 21))
    special->addAction(a);
  QMenu *smooth = EditSubmenu(form, QStringLiteral("G&lätten"));
  if (QAction *a = CreateGenericFilterAction(smooth, 20))
    smooth->addAction(a);
}

} // namespace quenlith
