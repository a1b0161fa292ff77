/*
 * Builds the pixel mathematics menu and connects its items to the commands that do the work. A
 * click passes the item's current caption without "&" to most commands, and the handler decides
 * whether and when the item enters the last used functions. The install also registers the invert
 * tool button and the noise dialog, and adds the JPEG item to another menu, where the handler
 * holds the busy lock by a scope guard.
 */
#include "ui/processing/PixelMathMenu.h"

#include "processing/JpegArtifacts.h"
#include "processing/PixelMathCommands.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"
#include "ui/common/MainToolBar.h"
#include "ui/frame/BusyState.h"
#include "ui/processing/NoiseDialog.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <memory>

namespace quenlith {

namespace {

// Becomes null by itself when the menu is destroyed, so lookups then return nullptr and a new
// install can build the items again.
QPointer<QMenu> g_menu;

// The caption of the history text and the box: the item's current caption without "&".
std::string PlainCaption(const QAction *item) {
  return CaptionWithoutAmpersand(item->text()).toStdString();
}

} // namespace

// Searches the menu's direct actions by exact object name; an unknown name gives nullptr.
QAction *PixelMathItem(const char *objectName) {
  if (!g_menu)
    return nullptr;
  for (QAction *a : g_menu->actions())
    if (a->objectName() == QLatin1String(objectName))
      return a;
  return nullptr;
}

void InstallPixelMathMenu(TMainForm &form) {
  // A second call on a living menu would add each item twice, so one known item serves as the sign
  // that the install has run.
  if (g_menu && PixelMathItem("Wertaddieren1"))
    return;
  QMenu *menu = EditSubmenu(form, QStringLiteral("Pi&xelmathematik"));
  g_menu = menu;
  // Each handler looks its item up again, so that a translated caption reaches the history.
  const auto add = [menu](const char *name, const char *caption, const QKeySequence &keys,
                          std::function<void(QAction *)> run) {
    // Filled after the action is created, as the handler is needed to create it. The QPointer
    // turns a click on a deleted item into nothing.
    auto self = std::make_shared<QPointer<QAction>>();
    QAction *a = AddMenuCommand(
        menu, name, QString::fromUtf8(caption),
        [self, run] {
          if (*self)
            run(*self);
        },
        keys);
    *self = a;
    return a;
  };
  add("Wertaddieren1", "Wert &addieren", QKeySequence(Qt::CTRL | Qt::Key_A), [](QAction *item) {
    AddValueCommand(PlainCaption(item));
    AddLastFunction(item);
  });
  add("Wertmultiplizieren1", "Wert &multiplizieren", QKeySequence(Qt::CTRL | Qt::Key_M), [](QAction *item) {
    MultiplyCommand(PlainCaption(item), false);
    AddLastFunction(item);
  });
  add("Wertdividieren1", "Wert dividieren", QKeySequence(Qt::CTRL | Qt::Key_D), [](QAction *item) {
    MultiplyCommand(PlainCaption(item), true);
    AddLastFunction(item);
  });
  // The lower limit is entered only if the command returns true, whereas the upper limit below is
  // entered before its command runs, whatever the result.
  add("UntereGrenzefestlegen1", "Wertebereich &unten begrenzen", QKeySequence(Qt::CTRL | Qt::Key_U), [](QAction *item) {
    if (ClampCommand(PlainCaption(item), false))
      AddLastFunction(item);
  });
  add("ObereGrenzefestlegen1", "Wertebereich &oben begrenzen", QKeySequence(Qt::CTRL | Qt::Key_O), [](QAction *item) {
    AddLastFunction(item);
    ClampCommand(PlainCaption(item), true);
  });
  // Makes the handler for one formula, so the four items that follow differ only in the value
  // captured here.
  const auto formula = [](TPixelFormula f) {
    return [f](QAction *item) {
      FormulaCommand(PlainCaption(item), f);
      AddLastFunction(item);
    };
  };
  add("Logaritmus1", "&Logarithmieren", QKeySequence(Qt::CTRL | Qt::Key_L), formula(TPixelFormula::Logarithm));
  add("Wurzelziehen1", "&Wurzel ziehen", QKeySequence(Qt::CTRL | Qt::Key_W), formula(TPixelFormula::SquareRoot));
  add("Wertequadrieren1", "Werte &quadrieren", QKeySequence(Qt::CTRL | Qt::Key_Q), formula(TPixelFormula::Square));
  add("Werteaufrunden1", "Werte run&den", {}, formula(TPixelFormula::Round));
  // Inverting is reached through the tool button; the item stays hidden and does nothing.
  auto *invert = new QAction(QStringLiteral("&Invertieren"), menu);
  invert->setObjectName(QStringLiteral("Invertieren1"));
  invert->setVisible(false);
  menu->addAction(invert);
  QAction *toZero = add("Pixelwertenheran0bringen1", "Pixelwerte nach 0 verschieben", {},
                        [](QAction *item) { MoveTowardsZeroCommand(PlainCaption(item)); });
  toZero->setVisible(false);
  toZero->setProperty("HiddenTestItem", true);
  // The handler does not call AddLastFunction itself; OpenNoiseDialog does so after the image copy
  // was made, and not when it merely raises an open dialog.
  QAction *noise = add("objectRauschenhinzufgen11TMenuItem1", "&Rauschen hinzufügen", {},
                       [](QAction *item) { OpenNoiseDialog(item); });
  noise->setVisible(false);
  noise->setProperty("HiddenTestItem", true);
  // Entered only for a result above 0.
  add("PSFbildmitgauverteilunggenerieren1", "PSFbild mit Gaußverteilung generieren", {}, [](QAction *item) {
    if (PsfTestImageCommand() > 0)
      AddLastFunction(item);
  });

  RegisterToolButtonCommand(6, [] { InvertCommand(); });
  RegisterNoiseDialog();

  // "JPG Artefakte reduzieren" in "S&pezielle Filter", shown with the test items.
  QMenu *special = EditSubmenu(form, QStringLiteral("S&pezielle Filter"));
  auto jpegItem = std::make_shared<QPointer<QAction>>();
  QAction *jpeg =
      AddMenuCommand(special, "JPGArtefaktereduzieren1", QStringLiteral("JPG Artefakte reduzieren"), [jpegItem] {
        if (!*jpegItem)
          return;
        // The lock is released on every way out, also when an exception passes.
        struct TRelease {
          bool On = false;
          ~TRelease() {
            if (On)
              SetBusyLock(false);
          }
        } release;
        // On follows each lock change the command asks for and is set before the lock itself. If
        // the command already unlocked, the destructor does nothing; if it left or threw while
        // locked, the destructor unlocks.
        JpegArtifactCommand(PlainCaption(*jpegItem), [&release](bool on) {
          release.On = on;
          SetBusyLock(on);
        });
        AddLastFunction(*jpegItem);
      });
  *jpegItem = jpeg;
  jpeg->setVisible(false);
  jpeg->setProperty("HiddenTestItem", true);
}

} // namespace quenlith
