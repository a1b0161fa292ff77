/*
 * Creates the colour commands as menu actions and hangs them into the Edit menu and two of its
 * submenus. A triggered action runs its lambda inside RunGuarded and gets itself as argument; the
 * lambda takes the plain caption from it where the engine command wants one. Commands that report
 * success put their item on the last-used list afterwards, so a refused command leaves that list
 * as it was.
 */
#include "ui/colour/ColourMenu.h"

#include "colour/CameraProfiles.h"
#include "colour/ColourCommands.h"
#include "core/Slots.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/RunGuarded.h"
#include "ui/colour/ColorCorrectionDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <memory>

namespace quenlith {

namespace {

std::string Plain(const QAction *item) {
  return CaptionWithoutAmpersand(item->text()).toStdString();
}

// A command whose handler gets its own menu item (for the caption and the last-used menu).
QAction *MakeItem(QObject *parent, const char *name, const char *caption, const std::function<void(QAction *)> &run) {
  auto *a = new QAction(QString::fromUtf8(caption), parent);
  a->setObjectName(QString::fromLatin1(name));
  // The lambda holds a weak pointer, so an action that has been deleted leads to a skipped call
  // instead of a dangling one.
  QPointer<QAction> self(a);
  QObject::connect(a, &QAction::triggered, a, [self, run] {
    RunGuarded([self, run] {
      if (self)
        run(self.data());
    });
  });
  return a;
}

} // namespace

void InstallColourCommands(TMainForm &form) {
  QMenu *edit = EditMenu(form);
  const auto editItem = [&](const char *name, const char *caption, const std::function<void(QAction *)> &run) {
    InsertEditItem(form, MakeItem(edit, name, caption, run));
  };
  editItem("Farbenzurechtrcken1", "Farblayer zurechtrücken", [](QAction *item) {
    if (RunLayerAlignCommand(Plain(item)) == TLayerAlignOutcome::Ran)
      AddLastFunction(item);
  });
  editItem("RGBzu3swBilder1", "Farb-Bild in 3 s/w Bilder aufteilen", [](QAction *item) {
    // Tested before the split, while the active slot still names the source image. IsUsedSlot
    // comes first so that SlotImage is indexed with a used slot.
    if (IsUsedSlot(ActiveSlot()) && SlotImage[static_cast<std::size_t>(ActiveSlot())].IsColor)
      AddLastFunction(item);
    SplitColourImage();
  });
  editItem("RGBBildinswumwandelnLuminanz1", "Farb-Bild in s/w umwandeln (Luminanz)", [](QAction *item) {
    if (RunColorToGrayCommand(true, Plain(item)) > 0)
      AddLastFunction(item);
  });
  editItem("RGBBildnachswwandeln1", "Farb-Bild in s/w umwandeln (Luma)", [](QAction *item) {
    if (RunColorToGrayCommand(false, Plain(item)) > 0)
      AddLastFunction(item);
  });
  editItem("BildnachRGBerweitern1", "Bild nach RGB erweitern", [](QAction *item) {
    // Taken before the expansion, so the buttons are updated for the image the command started on.
    const int slot = ActiveSlot();
    if (!ExpandActiveToRgb(Plain(item)))
      return;
    UpdateColourSpaceButtons(slot, 0);
    AddLastFunction(item);
  });

  QMenu *ccd = EditSubmenu(form, QStringLiteral("&CCD"));
  ccd->addAction(MakeItem(ccd, "Farbkantenentfernen1", "&Farbkanten entfernen", [](QAction *item) {
    if (RunFringeRemovalCommand(Plain(item)))
      AddLastFunction(item);
  }));

  QMenu *colour = EditSubmenu(form, QStringLiteral("Farbfunktionen"));
  colour->addAction(
      MakeItem(colour, "Farbkorrektur1", "Farb&korrektur", [](QAction *item) { Farbkorrektur1Click(item); }));
  colour->addAction(MakeItem(colour, "KameraRAWFarbennachRGB1", "Kamera RAW-Farben nach RGB", [](QAction *item) {
    // RunCameraProfileCommand takes no argument, so the caption has to be in this global before
    // the call.
    CameraProfileCaption = Plain(item);
    if (RunCameraProfileCommand())
      AddLastFunction(item);
  }));
  colour->addAction(MakeItem(colour, "BildvonXYZnachRGBwandeln1", "Farbraum von XYZ nach RGB", [](QAction *item) {
    if (RunXyzToRgbCommand())
      AddLastFunction(item);
  }));
}

} // namespace quenlith
