/*
 * Builds the menu entries that flatten an image background and runs their commands. An entry made
 * through AddItemCommand hands its own QAction to its handler, which takes the caption for the
 * processing call from it. The variable command splits on the selection mark of the active image:
 * with one it asks for a radius and computes at once, without one it leaves the work to the mask
 * dialog.
 */
#include "ui/processing/BackgroundCommands.h"

#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "processing/BackgroundAuto.h"
#include "processing/BackgroundFlatten.h"
#include "processing/UnsharpMask.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/ToolForms.h"
#include "ui/common/MainMenus.h"
#include "ui/common/ShellCommands.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/BackgroundMaskDialog.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <functional>
#include <memory>

namespace quenlith {

namespace {

std::string CaptionOf(QAction *item) {
  return item ? CaptionWithoutAmpersand(item->text()).toStdString() : std::string();
}

// A command whose handler receives its own item (caption and last-used entry).
QAction *AddItemCommand(QMenu *menu, const char *name, const char *caption,
                        const std::function<void(QAction *)> &handler, const QKeySequence &shortcut = {}) {
  // The handler needs the action, which exists only after AddMenuCommand returns, so the lambda
  // shares a holder that is filled in afterwards. The QPointer in it reads as null once the action
  // is destroyed.
  auto self = std::make_shared<QPointer<QAction>>();
  QAction *a = AddMenuCommand(
      menu, name, QString::fromUtf8(caption), [self, handler] { handler(self->data()); }, shortcut);
  *self = a;
  return a;
}

void BusyLock(bool on) {
  SetBusyLock(on);
}

} // namespace

void FlattenVariableClick(QAction *item) {
  const int active = ActiveSlot();
  if (active <= 0)
    return;
  const std::string caption = CaptionOf(item);
  if (SlotMarks[static_cast<std::size_t>(active)].Shape1Visible) {
    // The box proposes the last radius and the parsed answer is stored back for the next call.
    // Cancelling returns with LastFlattenRadius unchanged and no last-used entry.
    std::string text = std::to_string(LastFlattenRadius);
    if (!InputBoxAnswer(caption, GetLangText(4105, "Bitte den Wirkradius in Pixel angeben:"), text))
      return;
    LastFlattenRadius = ParseFlattenRadius(text);
    const BorderButtonsGuard busy;
    FlattenSelection(LastFlattenRadius, caption, &BusyLock);
  } else {
    OpenBackgroundMaskDialog(item);
  }
  // Also reached when the mask dialog was merely opened, whatever the user does in it later.
  if (item)
    AddLastFunction(item);
}

void InstallBackgroundCommands(TMainForm &form) {
  InstallUnsharpMaskBody();
  RegisterBackgroundMaskDialog();
  QMenu *sharpen = EditSubmenu(form, QStringLiteral("&Schärfen"));
  if (QAction *a = CreateGenericFilterAction(sharpen, 6))
    sharpen->addAction(a);
  QMenu *flatten = EditSubmenu(form, QStringLiteral("&Ebnen"));
  AddItemCommand(flatten, "HintergrundebnenSterne21", "Hintergrund ebnen &variabel", FlattenVariableClick,
                 QKeySequence(Qt::CTRL | Qt::Key_H));
  // The number is captured by value because the returned handler outlives this call. The inner
  // braces end the busy guard before the last-used list is changed.
  const auto autoCommand = [](int c) {
    return [c](QAction *item) {
      {
        const BorderButtonsGuard busy;
        FlattenAutoCommand(c, CaptionOf(item), &BusyLock);
      }
      if (item)
        AddLastFunction(item);
    };
  };
  AddItemCommand(flatten, "Hintergrundebnenauto1", "Hintergrund ebnen &Nebel", autoCommand(3));
  AddItemCommand(flatten, "HintergrundebnenautoSterne1", "Hintergrund ebnen &Sterne", autoCommand(5));
  AddItemCommand(flatten, "HintergrundGradientebnenautom1", "Hintergrund Gradient ebnen &automatisch",
                 [](QAction *item) {
                   // Only a result above 0 counts as done and earns a last-used entry.
                   if (GradientFitCommand(1, CaptionOf(item)) > 0 && item)
                     AddLastFunction(item);
                 });
  QAction *nonlinear =
      AddItemCommand(flatten, "HintergrundGradientebnenautomatisch1", "Hintergrund ebnen nichtlinear automatisch",
                     [](QAction *item) { GradientFitCommand(2, CaptionOf(item)); });
  // Visibility is decided here from the unlock state at installation. Unlike its neighbours, this
  // command makes no last-used entry.
  nonlinear->setProperty("HiddenTestItem", true);
  nonlinear->setVisible(TestMenuItemsUnlocked());
  AddItemCommand(flatten, "Sonnenoberflcheebnen1", "Sonnen&oberfläche ebnen", [](QAction *item) {
    if (SolarSurfaceCommand(CaptionOf(item)) > 0 && item)
      AddLastFunction(item);
  });
}

} // namespace quenlith
