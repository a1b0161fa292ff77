/*
 * Adds two edge map commands and the DDP command to the submenu "S&pezielle Filter"; an edge
 * command enters the list of last functions only when EdgeMapCommand returns true.
 */
#include "ui/processing/EdgeDdpMenu.h"

#include "processing/EdgeFilters.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/DdpDialog.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <functional>
#include <memory>

namespace quenlith {

void InstallEdgeAndDdpCommands(TMainForm &form) {
  QMenu *special = EditSubmenu(form, QStringLiteral("S&pezielle Filter"));
  // "DDP1" is added last, so finding it means an earlier call got through and nothing is added
  // twice.
  if (special->findChild<QAction *>(QStringLiteral("DDP1")))
    return;
  RegisterDdpDialog();
  // Each handler looks its item up again, so that a translated caption reaches the list.
  const auto add = [special](const char *name, const char *caption, std::function<void(QAction *)> run) {
    // The handler needs the action that AddMenuCommand has yet to return, so it captures a shared
    // holder that is filled afterwards.
    auto self = std::make_shared<QPointer<QAction>>();
    QAction *a = AddMenuCommand(special, name, QString::fromUtf8(caption), [self, run] {
      if (*self)
        run(*self);
    });
    *self = a;
    return a;
  };
  add("SobelFunktion1", "S&obel-Funktion (Randerkennung)", [](QAction *item) {
    if (EdgeMapCommand(TEdgeMap::Sobel))
      AddLastFunction(item);
  });
  add("CannesRanderkennung1", "&Cross Randerkennung", [](QAction *item) {
    if (EdgeMapCommand(TEdgeMap::Cross))
      AddLastFunction(item);
  });
  add("DDP1", "&DDP", [](QAction *item) { DDP1Click(item); });
}

} // namespace quenlith
