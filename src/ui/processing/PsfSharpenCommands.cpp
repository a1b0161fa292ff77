/*
 * Adds the iterative PSF sharpening and one generic filter item to the sharpen menu. A click
 * starts the sharpening with the item's caption and a callback through which the second image is
 * chosen. After the start returns, the item enters the last used functions.
 */
#include "ui/processing/PsfSharpenCommands.h"

#include "core/Slots.h"
#include "processing/PsfSharpen.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/MainForm.h"
#include "ui/processing/GenericFilterDialog.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <memory>

namespace quenlith {

void InstallPsfSharpenCommands(TMainForm &form) {
  InstallPsfSharpenBodies();
  QMenu *sharpen = EditSubmenu(form, QStringLiteral("&Schärfen"));
  auto self = std::make_shared<QPointer<QAction>>();
  QAction *psf = AddMenuCommand(sharpen, "IterativesPSFschrfennichtlinear1", QStringLiteral("Iteratives &PSF-schärfen"),
                                [self] {
                                  QAction *item = self->data();
                                  // The fixed caption stands in when the action no longer exists,
                                  // so the command still gets a name.
                                  const std::string caption =
                                      item ? item->text().toStdString() : std::string("Iteratives &PSF-schärfen");
                                  // The work image (ResultSlot) is no candidate: it has no mark.
                                  StartPsfSharpen(caption, [](int slot, const std::string &question) {
                                    // With slot 3 and ResultSlot 5 the call passes 3 and 5;
                                    // without a work image it passes 3 twice.
                                    const int other = ResultSlot > 0 ? ResultSlot : slot;
                                    return ChooseSecondImage(slot, other, question, false);
                                  });
                                  if (item)
                                    AddLastFunction(item);
                                });
  *self = psf;
  if (QAction *gauss = CreateGenericFilterAction(sharpen, 10))
    sharpen->addAction(gauss);
}

} // namespace quenlith
