/*
 * Combines the active image with a second one the user picks, and builds the menu that starts
 * these operations. Apart from the manual combination, a command checks that there is an active
 * image and room for another, asks for the partner, copies the active image into a free slot,
 * calculates into that copy, then adds a history entry, renews the histogram and shows the new
 * window. SourceSlot and ResultSlot are globals shared with the called routines, so a guard object
 * resets them when such a command ends. The manual combination instead leaves both slots set and
 * hands over to tool window 27.
 */
#include "ui/stacking/CombineCommands.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Language.h"
#include "core/Settings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "measure/DarkFlat.h"
#include "measure/ReferencePoints.h"
#include "stacking/CombineImages.h"
#include "stacking/ManualCombine.h"
#include "ui/base/LastFunctions.h"
#include "ui/base/ToolForms.h"
#include "ui/common/ImageChoiceDialog.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/frame/MainForm.h"

#include <QAction>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <algorithm>
#include <memory>

namespace quenlith {

namespace {

TImageChooser g_chooser;

// The option "Ergebnis &skalieren (standard)" of the settings' page "Mathe".
bool ScaleResults() {
  // A negative index means the option is not listed; the result is then left unscaled.
  const int index = OptionIndexForTag(21);
  return index >= 0 && OptionFlags[static_cast<std::size_t>(index)] != 0;
}

// SourceSlot and ResultSlot go back to -1 on every way out; the result is freed unless kept.
class CommandSlots {
public:
  CommandSlots() = default;
  ~CommandSlots() {
    // ResultSlot is -1 after a failed DuplicateSlot, so there is nothing to free then. The
    // comparison with SourceSlot keeps the user's own image from being freed when both name the
    // same slot.
    if (!kept_ && ResultSlot > 0 && ResultSlot != SourceSlot && IsUsedSlot(ResultSlot))
      FreeSlot(ResultSlot);
    SourceSlot = -1;
    ResultSlot = -1;
  }
  // Call this last, once the result is complete and shown. It only stops the freeing; both slot
  // globals are still reset.
  void Keep() { kept_ = true; }
  // A copy of the guard would reset the globals, and perhaps free the result, a second time.
  CommandSlots(const CommandSlots &) = delete;
  CommandSlots &operator=(const CommandSlots &) = delete;

private:
  bool kept_ = false;
};

bool HasFreeSlot() {
  return FindFreeSlot() > 0;
}

// The message for a pair the combination cannot take; empty when it can. A grey first image
// takes plane 1 of a colour second one.
std::string PairProblem(int first, int second) {
  const FIT &a = SlotImage[static_cast<std::size_t>(first)];
  const FIT &b = SlotImage[static_cast<std::size_t>(second)];
  // Only emptiness is tested here; images of different sizes pass.
  if (a.Width <= 0 || a.Height <= 0 || b.Width <= 0 || b.Height <= 0)
    return "Eines der Bilder ist leer";
  return {};
}

// Range of the levels: the axis includes black and white.
void WidenRange(TDisplaySettings &ds, double lo, double hi) {
  // The range only ever grows: 0 to 100 widened by -5 and 80 becomes -5 to 100. The explicit
  // double is needed because the stored limits are float and std::min takes a single type.
  ds.RangeLow = static_cast<float>(std::min<double>(ds.RangeLow, lo));
  ds.RangeHigh = static_cast<float>(std::max<double>(ds.RangeHigh, hi));
}

// Indexed by mode + 1, so the modes have to run from -1 (Sub) to 2 (Max) in this order.
const char *const ModeNames[] = {"Sub", "Add", "Min", "Max"};

} // namespace

QMenu *CombineMenu(TMainForm &form) {
  QMenuBar *bar = form.menuBar();
  for (QAction *a : bar->actions())
    if (QMenu *m = a->menu())
      if (m->objectName() == QStringLiteral("BilderKombinieren1"))
        return m;
  // Must run before the search below, which finds the place by looking for the Edit menu in the
  // bar.
  EditMenu(form); // "&Bearbeiten" first, so that this menu follows it
  auto *menu = new QMenu(QStringLiteral("Bilder &Kombinieren"), bar);
  menu->setObjectName(QStringLiteral("BilderKombinieren1"));
  QAction *before = nullptr;
  bool afterEdit = false;
  // Finds the entry directly after Edit. If Edit is the last one, before stays null and insertMenu
  // appends the new menu at the end.
  for (QAction *a : bar->actions()) {
    if (afterEdit) {
      before = a;
      break;
    }
    afterEdit = a->menu() && a->menu()->objectName() == QStringLiteral("Edit1");
  }
  bar->insertMenu(before, menu);
  return menu;
}

// An empty chooser brings back the normal selection dialog.
void SetCombineImageChooser(TImageChooser chooser) {
  g_chooser = std::move(chooser);
}

int ChooseCombineImage(int slot, int other, const std::string &caption, bool colourOnly) {
  const int chosen =
      g_chooser ? g_chooser(slot, other, caption, colourOnly) : ChooseSecondImage(slot, other, caption, colourOnly);
  // Cancelled, invalid and unused choices all become -1, so callers need to test only for a
  // positive slot.
  return chosen > 0 && IsUsedSlot(chosen) ? chosen : -1;
}

void FocusSlotWindow(int slot) {
  if (TMDIChild *window = SlotWindow(slot))
    if (TMainForm *main = MainForm(); main && main->MdiArea())
      main->MdiArea()->setActiveSubWindow(window);
  ProcessPendingEvents();
}

// Copies slot into a free one and leaves the pair in SourceSlot and ResultSlot for the caller. On
// failure ResultSlot is -1, but SourceSlot may already be set; the caller's CommandSlots clears
// it.
bool DuplicateSlot(int slot) {
  ResultSlot = -1;
  if (!IsUsedSlot(slot))
    return false;
  const int copy = FindFreeSlot();
  if (copy <= 0)
    return false;
  ResultSlot = copy;
  SourceSlot = slot;
  if (!CopySlot(slot, copy)) {
    // A partly filled copy has to be freed here: with ResultSlot back at -1, the guard no longer
    // knows about it.
    if (IsUsedSlot(copy))
      FreeSlot(copy);
    ResultSlot = -1;
    return false;
  }
  return true;
}

bool CombineWithImage(int mode) {
  const int active = ActiveSlot();
  if (active <= 0 || !HasFreeSlot())
    return false;
  const std::string caption = mode == CombineSubtract ? GetLangText(5385, "Welches Bild subtrahieren:")
                              : mode == CombineAdd    ? GetLangText(7433, "Welches Bild addieren:")
                                                      : GetLangText(6153, "Mit welchem Bild kombinieren:");
  const int second = ChooseCombineImage(active, active, caption, false);
  if (second <= 0 || second == active)
    return false;
  if (const std::string problem = PairProblem(active, second); !problem.empty()) {
    MessageDialog(problem, DialogKind::Error);
    return false;
  }
  // Works on the active image itself and comes before the duplication, so the copy starts from the
  // matched state.
  MatchColorModel(active, second);
  RedrawImage(active);
  ProcessPendingEvents();

  // Created only after the choices are made, so the earlier returns leave the slot globals as they
  // were. From here on, each return resets them and drops an unfinished result.
  CommandSlots command;
  if (!DuplicateSlot(active))
    return false;
  const int result = ResultSlot;
  TAlignmentPoints points;
  FindAlignmentPoints(SourceSlot, second, false, -1.0f, points);
  // The copy is both first operand and target, so the active image's pixels are only read through
  // the duplicate. The alignment points were found on SourceSlot, which has the same content.
  if (!CombineImagesShifted(result, second, result, points.Count, points.P1A, points.P2A, points.P1B, points.P2B, mode))
    return false;
  AddHistory(result, GetLangText(4617, "Bild") + " " + ModeNames[mode + 1], 1);

  if (mode != CombineAdd) {
    ComputeHistogram(result, true, true);
    if (mode == CombineSubtract)
      AutoLevels(result, false);
  } else {
    // The sum's levels are the sums of both images' levels.
    TDisplaySettings &ds = DisplaySettings[static_cast<std::size_t>(result)];
    const TChannelLevels &src = DisplaySettings[static_cast<std::size_t>(SourceSlot)].Channels[0];
    const TChannelLevels &sec = DisplaySettings[static_cast<std::size_t>(second)].Channels[0];
    // For example, blacks of 100 and 120 give 220, and whites of 1000 and 1500 give 2500.
    ds.Channels[0].Black = src.Black + sec.Black;
    ds.Channels[0].White = src.White + sec.White;
    WidenRange(ds, ds.Channels[0].Black, ds.Channels[0].White);
    // Has to precede the second widening, which reads MinValue and MaxValue of the summed pixels.
    // With levels 220 to 2500 and pixels from 150 to 4000, the range then covers at least 150 to
    // 4000.
    UpdateMinMax(result);
    const FIT &img = SlotImage[static_cast<std::size_t>(result)];
    WidenRange(ds, img.MinValue, img.MaxValue);
    CopyDisplayChannelSettings(result);
    ComputeHistogram(result, false, true);
  }
  ShowImageWindow(result);
  command.Keep();
  return true;
}

// The active image is divided by the chosen one. Both are converted before the duplication, so
// that source and copy agree; the quotient is written to the copy while SourceSlot supplies the
// dividend.
bool DivideByImageCommand(const std::string &history, bool optimise) {
  const int active = ActiveSlot();
  if (active <= 0 || CountImages() >= SlotLimit)
    return false;
  const int flat = ChooseCombineImage(active, active, GetLangText(6921, "Welches Bild dividieren:"), false);
  if (flat <= 0 || flat == active)
    return false;
  ConvertPairToRgb(active, flat);
  CommandSlots command;
  if (!DuplicateSlot(active))
    return false;
  const int result = ResultSlot;
  DivideByFlat(SourceSlot, result, flat, ScaleResults(), optimise);
  AddHistory(result, history, 1);
  ComputeHistogram(result, true, true);
  AutoLevels(result, false);
  ShowImageWindow(result);
  command.Keep();
  return true;
}

bool MultiplyByImageCommand(const std::string &history) {
  const int active = ActiveSlot();
  if (active <= 0)
    return false;
  // A colour image needs more room: were SlotLimit 20, a colour image would be refused from 18
  // open images on, a grey one only from 20.
  const int limit = SlotImage[static_cast<std::size_t>(active)].IsColor ? SlotLimit - 2 : SlotLimit;
  if (CountImages() >= limit)
    return false;
  const int other = ChooseCombineImage(active, active, GetLangText(7945, "Welches Bild multiplizieren:"), false);
  if (other <= 0 || other == active)
    return false;
  CommandSlots command;
  if (!DuplicateSlot(active))
    return false;
  const int result = ResultSlot;
  // Multiplies in place on the copy; if it fails, the guard frees that copy.
  if (!MultiplyByImage(result, other, ScaleResults()))
    return false;
  AddHistory(result, history, 1);
  ComputeHistogram(result, true, true);
  AutoLevels(result, false);
  ShowImageWindow(result);
  command.Keep();
  return true;
}

bool MaskImageCommand(const std::string &history) {
  const int active = ActiveSlot();
  if (active <= 0 || !HasFreeSlot())
    return false;
  const int mask = ChooseCombineImage(active, active, GetLangText(8201, "Welches Bild als Maske nehmen:"), false);
  if (mask <= 0 || mask == active)
    return false;
  CommandSlots command;
  if (!DuplicateSlot(active))
    return false;
  const int result = ResultSlot;
  // Reads the active image through SourceSlot and writes the masked picture to the copy.
  if (!MaskImage(SourceSlot, mask, result, false))
    return false;
  AddHistory(result, history, 1);
  ComputeHistogram(result, false, true);
  ShowImageWindow(result);
  command.Keep();
  return true;
}

// Uses no CommandSlots, because both slots must stay set after a successful return. ResultSlot is
// here the active image itself, not a copy, and the guard would free it. The failure paths
// therefore reset the globals by hand.
bool PrepareManualCombineCommand() {
  const int active = ActiveSlot();
  if (active <= 0 || !HasFreeSlot())
    return false;
  const int second = ChooseCombineImage(active, active, GetLangText(6153, "Mit welchem Bild kombinieren:"), false);
  if (second <= 0 || second == active) {
    SourceSlot = ResultSlot = -1;
    return false;
  }
  ConvertPairToRgb(active, second);
  ResultSlot = active;
  SourceSlot = second;
  // Taken before the preparation and released here only if window 27 cannot be created; after a
  // successful return it is still held.
  SetBusyLock(true);
  PrepareManualCombine(active, second);
  if (!EnsureToolForm(27)) {
    SetBusyLock(false);
    ResetManualCombine();
    SourceSlot = ResultSlot = -1;
    return false;
  }
  FadeInForm(ToolForm(27));
  return true;
}

void InstallCombineCommands(TMainForm &form) {
  // CombineMenu returns the existing menu on a repeated call, and the search below for the first
  // item then keeps the commands from being added twice.
  QMenu *menu = CombineMenu(form);
  for (QAction *a : menu->actions())
    if (a->objectName() == QStringLiteral("Bildaddieren1"))
      return;
  // Each handler looks its item up again, so that a translated caption reaches the history.
  const auto add = [menu](const char *name, const char *caption, const QKeySequence &keys,
                          std::function<void(QAction *)> run) {
    // The handler is built before its action exists, so it captures a shared holder that is filled
    // once AddMenuCommand returns. The QPointer turns null if the action is destroyed, and the
    // handler then does nothing.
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
  // Turns "(Hell-)Bild &dividieren" into "(Hell-)Bild dividieren" for the history.
  const auto history = [](QAction *item) { return CaptionWithoutAmpersand(item->text()).toStdString(); };
  // Binds one mode to a handler. The item is remembered as a last function even if the command was
  // cancelled.
  const auto combine = [](int mode) {
    return [mode](QAction *item) {
      CombineWithImage(mode);
      AddLastFunction(item);
    };
  };
  add("Bildaddieren1", "Bild addieren (mit Verschiebung)", {}, combine(CombineAdd));
  add("Bildsubtrahieren1", "Bild sub&trahieren (mit Verschiebung)", {}, combine(CombineSubtract));
  add("Bilddividieren1", "(Hell-)Bild &dividieren", {}, [history](QAction *item) {
    AddLastFunction(item);
    DivideByImageCommand(history(item), false);
  });
  add("HellBilddividieren1", "Hellbild dividieren - automatisch skaliert", {}, [history](QAction *item) {
    AddLastFunction(item);
    DivideByImageCommand(history(item), true);
  });
  add("Bildmultiplizieren1", "Bild multiplizieren", {}, [history](QAction *item) {
    // Repeats the room test of MultiplyByImageCommand, so that a call refused for lack of slots is
    // not remembered as a last function. Without an active image the plain limit applies, and the
    // command itself then returns false.
    const int active = ActiveSlot();
    const int limit = active > 0 && SlotImage[static_cast<std::size_t>(active)].IsColor ? SlotLimit - 2 : SlotLimit;
    if (CountImages() >= limit)
      return;
    AddLastFunction(item);
    MultiplyByImageCommand(history(item));
  });
  menu->addSeparator();
  add("Bildmaskieren1", "Bild maskieren", {}, [history](QAction *item) {
    MaskImageCommand(history(item));
    AddLastFunction(item);
  });
  add("Minimum1", "Minimum zweier Bilder", {}, combine(CombineMinimum));
  add("Maximum1", "Maximum zweier Bilder", {}, combine(CombineMaximum));
  add("BildaddierenmitmanuellerVerschiebung1", "Bild kombinieren mit manueller Verschiebung", QKeySequence(Qt::Key_F10),
      [](QAction *item) {
        AddLastFunction(item);
        PrepareManualCombineCommand();
      });
}

} // namespace quenlith
