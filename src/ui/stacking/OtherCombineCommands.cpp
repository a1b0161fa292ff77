/*
 * Makes a new image from open ones and puts the menu items that start this work into the menus. A
 * command first settles which slots take part, then usually duplicates one of them through
 * ResultGuard, changes the copy, refreshes its histogram and shows its window. Keep comes last, so
 * a return before it throws the copy away. The three-channel composition fills a free slot without
 * the guard, and the mosaic changes the active image itself when memory is short. SourceSlot and
 * ResultSlot are shared globals that DuplicateSlot reports through, so the guard resets them when
 * a command ends.
 */
#include "ui/stacking/OtherCombineCommands.h"

#include "core/ColourModels.h"
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/Histogram.h"
#include "core/Interpolation.h"
#include "core/Language.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "measure/DarkFlat.h"
#include "measure/ImageTransfer.h"
#include "measure/ReferencePoints.h"
#include "stacking/OtherCombines.h"
#include "stacking/RgbComposition.h"
#include "ui/base/LastFunctions.h"
#include "ui/common/MainMenus.h"
#include "ui/frame/BusyState.h"
#include "ui/frame/ImageWindow.h"
#include "ui/stacking/CombineCommands.h"

#include <QAction>
#include <QMenu>
#include <QPointer>

#include <filesystem>
#include <memory>
#include <unistd.h>

namespace quenlith {

namespace {

// SourceSlot and ResultSlot go back to -1 on every way out; the result is freed unless kept.
class ResultGuard {
public:
  ResultGuard() = default;
  ~ResultGuard() {
    // made_ stays -1 when no copy was made, so nothing is freed then. The IsUsedSlot test skips a
    // slot that has already been emptied.
    if (!kept_ && made_ > 0 && IsUsedSlot(made_))
      FreeSlot(made_);
    SourceSlot = -1;
    ResultSlot = -1;
  }
  // A copy of slot; false when there is none.
  bool Duplicate(int slot) {
    if (!DuplicateSlot(slot))
      return false;
    // The new slot's number comes back in the global ResultSlot. It is remembered here so that a
    // later change of the global cannot make the destructor free another image.
    made_ = ResultSlot;
    return true;
  }
  int Result() const { return made_; }
  // Keeps the image only; SourceSlot and ResultSlot are still reset when the guard goes.
  void Keep() { kept_ = true; }
  // A second guard with the same slot would free it twice, or free it after the first one kept it.
  ResultGuard(const ResultGuard &) = delete;
  ResultGuard &operator=(const ResultGuard &) = delete;

private:
  int made_ = -1;
  bool kept_ = false;
};

std::string NotGreyText() {
  return GetLangText(101515777, "Das Bild ist nicht s/w");
}

// The folder of a slot's file (with its separator) followed by name + ".fit".
std::string NameBeside(int slot, const std::string &name) {
  // "/a/b.fit" with the name "RGB_neu" gives "/a/RGB_neu.fit". A file name without a folder gives
  // just "RGB_neu.fit".
  const std::filesystem::path file(SlotFileName[static_cast<std::size_t>(slot)]);
  const std::string folder = file.has_parent_path() ? file.parent_path().string() + "/" : std::string();
  return folder + name + ".fit";
}

// The active slot, or -1 when there is no active image or no room for a result; callers need only
// test for <= 0.
int ActiveWithFreeSlot() {
  const int active = ActiveSlot();
  return active > 0 && FindFreeSlot() > 0 ? active : -1;
}

} // namespace

// Compares the physical memory available now with 8 bytes for each value. A colour image of 4000 x
// 3000 arrives as 35,999,997 values and so needs more than 287,999,976 bytes. The product is
// formed in double because it can exceed an integer type.
bool MosaicFitsInCopy(double values) {
  const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  // sysconf returns -1 when it cannot tell; the copy is then attempted.
  if (pages <= 0 || size <= 0)
    return true;
  return static_cast<double>(pages) * static_cast<double>(size) > 8.0 * values;
}

// Aligns the active image A to a chosen reference. The result starts as a copy of the reference
// and is the target into which A is warped, so both source slots stay apart from the result.
bool MatchToSecondImageCommand(const std::string &history) {
  const int a = ActiveWithFreeSlot();
  if (a <= 0)
    return false;
  const int reference = ChooseCombineImage(a, a, GetLangText(7689, "An welches Bild anpassen:"), false);
  if (reference <= 0 || reference == a)
    return false;
  MatchColorModel(reference, a);
  FocusSlotWindow(reference);
  ResultGuard result;
  if (!result.Duplicate(reference))
    return false;
  const int r = result.Result();
  MakeDerivedFileName(a, r);
  TAlignmentPoints points;
  // The reference goes first and the image to be warped second. The point lists are passed on to
  // WarpImage in the order they were found, so swapping the two slots here would reverse the
  // direction of the shift.
  FindAlignmentPoints(reference, a, false, -1.0f, points);
  if (!WarpImage(a, r, points.Count, points.P1A, points.P2A, points.P1B, points.P2B))
    return false;
  // A's display settings and cards, the reference's palette.
  const int palette = DisplaySettings[static_cast<std::size_t>(reference)].PaletteMode;
  CopyDisplaySettings(a, r);
  // Must follow CopyDisplaySettings, so that the reference's palette is the last one written.
  DisplaySettings[static_cast<std::size_t>(r)].PaletteMode = palette;
  CopyHeader(a, r);
  ComputeHistogram(r, false, true);
  AddHistory(r, history, 1);
  ShowImageWindow(r);
  result.Keep();
  return true;
}

bool MosaicCommand(const std::string &history) {
  const int a = ActiveWithFreeSlot();
  if (a <= 0)
    return false;
  const int b = ChooseCombineImage(a, a, GetLangText(12297, "Welches Bild zum Mosaik erstellen:"), false);
  const bool contrast = MessageDialog(GetLangText(12553, "Soll der Kontrast auch angepasst werden?"),
                                      DialogKind::Confirmation, DialogButtons::YesNo) == DialogAnswer::Yes;
  if (b <= 0 || b == a)
    return false;
  // Comes before the size estimate below, because a grey image turned into colour counts three
  // planes instead of one.
  ConvertPairToRgb(a, b);
  FocusSlotWindow(a);
  const FIT &img = SlotImage[static_cast<std::size_t>(a)];
  // Width is cast before the multiplication, so a very large image does not overflow an int.
  const double values = (static_cast<double>(img.Width) * img.Height - 1) * (img.IsColor ? 3 : 1);
  ResultGuard result;
  int target = a;
  if (MosaicFitsInCopy(values)) {
    if (!result.Duplicate(a))
      return false;
    target = result.Result();
  } else {
    // With too little memory for a copy, the mosaic is built in A itself. The guard then holds no
    // slot and cannot free A on a failure; it still resets the two globals.
    SourceSlot = ResultSlot = a;
  }
  TAlignmentPoints points;
  FindAlignmentPoints(a, b, false, -1.0f, points);
  if (!MakeMosaic(target, b, points.Count, points.P1A, points.P2A, points.P1B, points.P2B, contrast))
    return false;
  ComputeHistogram(target, true, true);
  AddHistory(target, history, 1);
  // A copy needs a window of its own. A changed in place already has one, which is laid out again
  // for the new picture, and its markers are hidden.
  if (target != a) {
    ShowImageWindow(target);
    result.Keep();
  } else {
    LayoutImageWindow(a);
    HideMarkers(a);
  }
  RedrawImage(target);
  return true;
}

// tag is a pair of bits: 1 switches on the hot pixel correction, 2 the temperature compensation, 3
// both and 0 neither. The images are subtracted without any alignment.
bool DarkSubtractionCommand(int tag, const std::string &history) {
  const int a = ActiveSlot();
  if (a <= 0)
    return false;
  // A colour image needs more spare slots: it is refused once SlotLimit - 2 images are open, a
  // grey one only at SlotLimit.
  const int limit = SlotImage[static_cast<std::size_t>(a)].IsColor ? SlotLimit - 2 : SlotLimit;
  if (CountImages() >= limit)
    return false;
  const int dark = ChooseCombineImage(a, a, GetLangText(5385, "Welches Bild subtrahieren:"), false);
  if (dark <= 0 || dark == a)
    return false;
  ConvertPairToRgb(a, dark);
  FocusSlotWindow(a);
  ResultGuard result;
  if (!result.Duplicate(a))
    return false;
  const int r = result.Result();
  SubtractImage(r, dark, (tag & 2) != 0, (tag & 1) != 0);
  AddHistory(r, history, 1);
  ComputeHistogram(r, true, true);
  AutoLevels(r, false);
  ShowImageWindow(r);
  result.Keep();
  return true;
}

// The chosen image B sets the frame: A is warped into a copy of B, and that aligned A is then
// combined with the untouched B.
bool ExposureCombinationCommand(const std::string &history) {
  const int a = ActiveWithFreeSlot();
  if (a <= 0)
    return false;
  const int b = ChooseCombineImage(a, a, GetLangText(6153, "Mit welchem Bild kombinieren:"), false);
  if (b <= 0 || b == a)
    return false;
  ConvertPairToRgb(a, b);
  FocusSlotWindow(b);
  ResultGuard result;
  if (!result.Duplicate(b))
    return false;
  const int r = result.Result();
  MakeDerivedFileName(a, r);
  TAlignmentPoints points;
  FindAlignmentPoints(b, a, false, -1.0f, points);
  // The combination runs only after a successful warp; before it, the copy does not yet hold A.
  if (!WarpImage(a, r, points.Count, points.P1A, points.P2A, points.P1B, points.P2B) || !CombineExposures(r, b))
    return false;
  ComputeHistogram(r, false, true);
  AutoLevels(r, false);
  AddHistory(r, history, 1);
  ShowImageWindow(r);
  result.Keep();
  return true;
}

// Takes no history text, so unlike its neighbours it adds no history line to the result.
bool BiasImageCommand(bool bayer) {
  const int a = ActiveSlot();
  if (a <= 0)
    return false;
  // The Bayer variant works on the raw mosaic in a single grey plane, so a colour image is refused
  // before anything is copied.
  if (bayer && SlotImage[static_cast<std::size_t>(a)].IsColor) {
    MessageDialog(NotGreyText());
    return false;
  }
  // Set after the refusals, so the message box does not appear under the busy cursor.
  ScopedCursor busy;
  ResultGuard result;
  if (!result.Duplicate(a))
    return false;
  const int r = result.Result();
  if (!(bayer ? MakeBayerBiasImage(a, r) : MakeBiasImage(a, r)))
    return false;
  ComputeHistogram(r, false, true);
  ShowImageWindow(r);
  result.Keep();
  return true;
}

bool BayerFlatCommand(const std::string &history) {
  const int a = ActiveSlot();
  if (a <= 0)
    return false;
  if (SlotImage[static_cast<std::size_t>(a)].IsColor) {
    MessageDialog(NotGreyText());
    return false;
  }
  ScopedCursor busy;
  ResultGuard result;
  // The result slot is valid only once Duplicate has succeeded, so the order of the two tests
  // matters.
  if (!result.Duplicate(a) || !NormalizeBayerFlat(a, result.Result()))
    return false;
  const int r = result.Result();
  ComputeHistogram(r, false, true);
  AddHistory(r, history, 1);
  ShowImageWindow(r);
  result.Keep();
  return true;
}

bool ThreeGreyToColourCommand(bool yuv, const std::string &history) {
  // Goes on only with at least four slots to spare.
  if (CountImages() > SlotLimit - 4)
    return false;
  int chosen[3] = {};
  for (int c = 0; c < 3; ++c) {
    static const char *const yuvPrompts[3] = {"Y:", "U:", "V:"};
    // The text numbers lie 256 apart: red is 2569, green 2825 and blue 3081. The YUV prompts are
    // plain letters and need no translation.
    const std::string prompt = yuv ? std::string(yuvPrompts[c])
                                   : GetLangText(static_cast<std::uint32_t>((c + 1) * 256 + 2313),
                                                 std::string("Welches Bild für den ") +
                                                     (c == 0 ? "Rot" : (c == 1 ? "Grün" : "Blau")) + "-Kanal?");
    chosen[c] = ChooseCombineImage(0, -1, prompt, false);
    if (chosen[c] <= 0)
      return false;
  }
  // Looked up after the three dialogs, so it is the slot free at the moment of composing.
  const int target = FindFreeSlot();
  if (target <= 0)
    return false;
  // The new file is named in the folder of the second image, the one for green or U.
  const std::string name = NameBeside(chosen[1], yuv ? GetLangText(17673, "YUV_neu") : GetLangText(14857, "RGB_neu"));
  if (!ComposeAlignedChannels(chosen[0], chosen[1], chosen[2], target, yuv, name)) {
    // The composition can fail before or after it fills the slot, so the slot is freed only if it
    // is in use.
    if (IsUsedSlot(target))
      FreeSlot(target);
    return false;
  }
  MakeDerivedFileName(target, target);
  CreateBasicHeader(target);
  AddHistory(target, history, 1);
  ComputeHistogram(target, true, true);
  ShowImageWindow(target);
  return true;
}

// Takes the brightness from a grey image L and the colour from a second image. The user is asked
// only where there is more than one candidate.
bool LrgbCommand(bool scaled, const std::string &history) {
  int colour = 0, grey = 0;
  for (int s = 1; s <= SlotLimit; ++s)
    if (IsUsedSlot(s) && SlotHasWindow[static_cast<std::size_t>(s)])
      (SlotImage[static_cast<std::size_t>(s)].IsColor ? colour : grey) += 1;
  // With neither kind open, the missing grey image is the one reported.
  if (colour < 1 || grey < 1) {
    MessageDialog(grey == 0 ? GetLangText(18441, "Es ist kein s/w Bild vorhanden")
                            : GetLangText(18697, "Es ist kein Farbbild vorhanden"));
    return false;
  }
  // Returns the first open image of the wanted kind. It is called only when the count is 1, so the
  // first is also the only one.
  const auto only = [](bool wantColour) {
    for (int s = 1; s <= SlotLimit; ++s)
      if (IsUsedSlot(s) && SlotHasWindow[static_cast<std::size_t>(s)] &&
          SlotImage[static_cast<std::size_t>(s)].IsColor == wantColour)
        return s;
    return -1;
  };
  const int l = grey == 1 ? only(false) : ChooseCombineImage(0, -1, GetLangText(6409, "Welches Bild als L:"), false);
  if (l <= 0)
    return false;
  const int c =
      colour == 1 ? only(true) : ChooseCombineImage(0, -1, GetLangText(6665, "Welches Bild für die Farbe:"), true);
  // The dialogs may return any slot, so the kinds are checked again here: L must be grey, the
  // other one colour.
  if (c <= 0 || c == l || FindFreeSlot() <= 0 || !SlotImage[static_cast<std::size_t>(c)].IsColor ||
      SlotImage[static_cast<std::size_t>(l)].IsColor) {
    // No guard exists yet at this point, so the globals are reset by hand.
    SourceSlot = ResultSlot = -1;
    return false;
  }
  FocusSlotWindow(l);
  ResultGuard result;
  if (!result.Duplicate(l))
    return false;
  const int r = result.Result();
  MakeDerivedFileName(l, r);
  FIT &img = SlotImage[static_cast<std::size_t>(r)];
  // The copy of L has one plane, but the warp below delivers three. The copy is therefore made a
  // colour image first, in the size and position of L.
  img.Planes[2] = img.Planes[1];
  img.Planes[3] = img.Planes[1];
  img.IsColor = true;
  img.PlaneCount = 3;
  TAlignmentPoints points;
  FindAlignmentPoints(l, c, false, -1.0f, points);
  {
    // Not scaled: the linear kernel for the warp unless NoHalo is chosen.
    const int method = InterpolationMethod;
    InterpolationMethodGuard restore;
    if (!scaled && method != MethodNoHalo)
      SetInterpolationMethod(MethodLinear);
    if (!WarpImage(c, r, points.Count, points.P1A, points.P2A, points.P1B, points.P2B))
      return false;
  }
  // The warp has put the colours into r, so the brightness has to come from the original slot l.
  if (!CombineLrgb(l, r, scaled))
    return false;
  // r began as a one-plane image and now has three planes, which the header must describe.
  MakeHeader3D(r);
  ComputeHistogram(r, false, true);
  AddHistory(r, history, 0);
  ShowImageWindow(r);
  result.Keep();
  return true;
}

// Safe to call again for the same form: if "Bildabbilden1" is already in the menu, nothing is
// added.
void InstallOtherCombineCommands(TMainForm &form) {
  QMenu *menu = CombineMenu(form);
  for (QAction *a : menu->actions())
    if (a->objectName() == QStringLiteral("Bildabbilden1"))
      return;
  // Reads the caption when the command runs, so the history line carries the language shown at
  // that time.
  const auto history = [](QAction *item) { return CaptionWithoutAmpersand(item->text()).toStdString(); };
  // An item whose handler gets the item itself (for its translated caption).
  const auto add = [](QMenu *into, QAction *before, const char *name, const char *caption,
                      std::function<void(QAction *)> run, const QKeySequence &keys = {}) {
    // The handler must be handed over before the item exists. It therefore shares this holder,
    // which is filled once AddMenuCommand has returned. The QPointer turns null if the item is
    // deleted, and the handler then does nothing.
    auto self = std::make_shared<QPointer<QAction>>();
    QAction *a = AddMenuCommand(
        into, name, QString::fromUtf8(caption),
        [self, run] {
          if (*self)
            run(*self);
        },
        keys);
    if (before) {
      // The item was added to the menu on creation; removeAction takes it out without deleting it,
      // so it can go in again at its place.
      into->removeAction(a);
      into->insertAction(before, a);
    }
    *self = a;
    return a;
  };
  QAction *masking = nullptr;
  for (QAction *a : menu->actions())
    if (a->objectName() == QStringLiteral("Bildmaskieren1"))
      masking = a;
  // The dark subtractions as a submenu before the separator that precedes "Bild maskieren".
  auto *darks = new QMenu(QStringLiteral("Dunkelbildsubtraktion"), menu);
  darks->setObjectName(QStringLiteral("Dunkelbildsubtraktion1"));
  QAction *separator = nullptr;
  if (masking) {
    const QList<QAction *> all = menu->actions();
    const qsizetype at = all.indexOf(masking);
    // If "Bild maskieren" is at index 5 and index 4 is a separator, the submenu goes in at 4. The
    // at > 0 test covers both a missing item and one with nothing before it.
    if (at > 0 && all[at - 1]->isSeparator())
      separator = all[at - 1];
  }
  QAction *darkItem = darks->menuAction();
  // The lookups here go through the menu's actions by object name, so the submenu's action needs
  // the name too, not only the QMenu.
  darkItem->setObjectName(QStringLiteral("Dunkelbildsubtraktion1"));
  // Without a separator it goes directly before "Bild maskieren"; with neither, insertAction gets
  // null and appends.
  menu->insertAction(separator ? separator : masking, darkItem);
  struct TDark {
    const char *name, *caption;
    int tag;
    QKeySequence keys;
  };
  for (const TDark &d :
       {TDark{"normal1", "Bildsubtraktion normal", 0, {}},
        TDark{"mitHotpixelkorrektur1", "Bildsubtraktion mit Hotpixelkorrektur", 1, QKeySequence(Qt::CTRL | Qt::Key_F9)},
        TDark{"BildsubtrahierenTemp1", "Bildsubtraktion mit Temperaturausgleich", 2, {}},
        TDark{"mitTemperaturausgleichundHotpixelkorrektur1",
              "Bildsubtraktion mit Temperaturausgleich und Hotpixelkorrektur",
              3,
              {}}}) {
    // A copy for the handler, which outlives the table this loop runs over.
    const int tag = d.tag;
    QAction *a = add(
        darks, nullptr, d.name, d.caption,
        [history, tag](QAction *item) {
          // Remembered as a last function only when a result was made; a cancelled choice leaves
          // that list alone.
          if (DarkSubtractionCommand(tag, history(item)))
            AddLastFunction(item);
        },
        d.keys);
    a->setProperty("Tag", tag);
  }
  // After "Bild kombinieren mit manueller Verschiebung".
  add(menu, nullptr, "Bildabbilden1", "Bild an ein Zweites anpassen (verschieben)", [history](QAction *item) {
    if (MatchToSecondImageCommand(history(item)))
      AddLastFunction(item);
  });
  add(menu, nullptr, "Mosaik1", "Mosaik machen", [history](QAction *item) {
    // Tested here as well as in the command, because the item is remembered before the run, even
    // if the user then cancels the dialog.
    if (ActiveWithFreeSlot() <= 0)
      return;
    AddLastFunction(item);
    MosaicCommand(history(item));
  });
  add(menu, nullptr, "mitunterschiedlicherBelichtungszeitkombinieren1",
      "Bild mit unterschiedlicher Belichtungszeit kombinieren", [history](QAction *item) {
        if (ActiveWithFreeSlot() <= 0)
          return;
        AddLastFunction(item);
        ExposureCombinationCommand(history(item));
      });
  menu->addSeparator();
  // "&3 s/w Bilder zu RGB Bild Histogramm skaliert" comes with its window (RgbCombineWindow).
  add(menu, nullptr, "N3swBilderzuRGB1", "&3 s/w Bilder zu RGB Bild (mit Verschiebung)", [history](QAction *item) {
    // Remembered without any test beforehand; the command checks the slots itself.
    AddLastFunction(item);
    ThreeGreyToColourCommand(false, history(item));
  });
  add(menu, nullptr, "N3swBilderzuYUVBild1", "3 s/w Bilder zu YUV Bild", [history](QAction *item) {
    AddLastFunction(item);
    ThreeGreyToColourCommand(true, history(item));
  });
  add(menu, nullptr, "LRGBBildkombinieren1", "L+RGB Bild kombinieren auto. skaliert", [history](QAction *item) {
    AddLastFunction(item);
    LrgbCommand(true, history(item));
  });
  add(menu, nullptr, "LRGBBildkombinierennichtskaliert1", "L+RGB Bild kombinieren nicht skaliert",
      [history](QAction *item) {
        AddLastFunction(item);
        LrgbCommand(false, history(item));
      });

  QMenu *ccd = EditSubmenu(form, QStringLiteral("&CCD"));
  // The CCD items are remembered only after success, like the dark subtractions.
  add(ccd, nullptr, "biasbildmachen1", "Ein Biasbild vom Masterdark generieren", [](QAction *item) {
    if (BiasImageCommand(false))
      AddLastFunction(item);
  });
  add(ccd, nullptr, "EinBiasbildvomMasterdarkgenerierenBayer1", "Ein Biasbild vom Masterdark generieren - Bayer",
      [](QAction *item) {
        if (BiasImageCommand(true))
          AddLastFunction(item);
      });
  add(ccd, nullptr, "BayerMasterflatnormalisieren1", "Bayer Masterflat normalisieren", [history](QAction *item) {
    if (BayerFlatCommand(history(item)))
      AddLastFunction(item);
  });
}

} // namespace quenlith
