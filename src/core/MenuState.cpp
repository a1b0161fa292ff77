#include "core/MenuState.h"

#include "core/BatchGlobals.h"
#include "core/NumberText.h"
#include "core/Slots.h"
#include "core/StopFlags.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace quenlith {

bool ColourButtonsLocked = false;

namespace {

using namespace std::string_view_literals;

// The rule runs as a sequence of steps, a later step overriding an earlier one for the
// same name, as the menu states were once set one after the other.
class StateBuilder {
public:
  explicit StateBuilder(TMenuState &state) : state_(state) { state_.Items.reserve(80); }
  void Set(std::string_view name, bool enabled, TMenuTarget target = TMenuTarget::Item) {
    for (TMenuItemState &s : state_.Items)
      if (s.Target == target && s.Name == name) {
        s.Enabled = enabled;
        return;
      }
    state_.Items.push_back({name, target, enabled});
  }
  template <std::size_t N> void SetAll(const std::array<std::string_view, N> &names, bool enabled) {
    for (std::string_view name : names)
      Set(name, enabled);
  }
  void Button(std::string_view name, bool enabled) { Set(name, enabled, TMenuTarget::Button); }

private:
  TMenuState &state_;
};

constexpr std::array WindowArrangeItems = {"Überla&ppend"sv, "&Nebeneinander"sv, "&Übereinander"sv, "Auf &Bildgröße"sv};

// Step 3: items and menus that need an image and a free program.
constexpr std::array ImageItems = {
    "A&lle sichtbaren auf Bildgröße"sv,
    "&Symbole anordnen"sv,
    "&Alle verkleinern"sv,
    "Speichern &unter..."sv,
    "Bildgeometrie"sv,
    "Bild nach RGB erweitern"sv,
    "Pi&xelmathematik"sv,
    "S&chließen"sv,
    "&Schärfen"sv,
    "&Video"sv,
    "Bildgr&öße ändern"sv,
    "G&lätten"sv,
    "Rand hin&zufügen"sv,
    "&Ebnen"sv,
    "&CCD"sv,
    "S&pezielle Filter"sv,
    "FFT"sv,
    "Weitere Funktionen"sv,
};
constexpr std::array SaveCloseItems = {"Speichern &unter..."sv, "S&chließen"sv};
constexpr std::string_view SaveButton = "PNGButton2"sv;

// "Speichern", "Bild spiegeln", "Bild auf den Kopf stellen", "Bild 90 Grad nach rechts
// drehen", "Bild invertieren", "Bild kopieren".
constexpr std::array ImageButtons = {"PNGButton2"sv, "PNGButton3"sv, "PNGButton4"sv,
                                     "PNGButton5"sv, "PNGButton6"sv, "PNGButton7"sv};

// Step 7: commands for colour images, and the two that make a colour image of a grey one.
constexpr std::array ColourItems = {
    "Farb-Bild in 3 s/w Bilder aufteilen"sv,
    "Farblayer zurechtrücken"sv,
    "Farbraum von XYZ nach RGB"sv,
    "Farb-Bild in s/w umwandeln (Luma)"sv,
    "Farb-Bild in s/w umwandeln (Luminanz)"sv,
    "Farbfunktionen"sv,
    "Farbhöfe um Sterne &verringern"sv,
    "F&arbrauschen filtern"sv,
    "Farbsättigung einstellen"sv,
    "&Farbkanten entfernen"sv,
    "CIELAB Helligkeit+Kontrast"sv,
    "&RGB zu Bayer-Pattern"sv,
    "Kamera RAW-Farben nach RGB"sv,
    "Farb&korrektur"sv,
};
constexpr std::array GreyToColourItems = {"Farb-&CCD zu RGB Bild"sv, "Bild nach RGB erweitern"sv};

} // namespace

std::optional<bool> TMenuState::Enabled(std::string_view name, TMenuTarget target) const {
  for (const TMenuItemState &s : Items)
    if (s.Target == target && s.Name == name)
      return s.Enabled;
  return std::nullopt;
}

TMenuState EnableMenuItems(const TMenuStateInput &in) {
  TMenuState state;
  StateBuilder set(state);
  const int n = in.WindowCount;
  const int a = in.ActiveSlot;
  const bool busy = in.Busy;
  const bool dlg = in.FilterDialogVisible;

  // 1. Window arrangement and the display buttons.
  set.SetAll(WindowArrangeItems, n > 0);
  set.Button("RxSpeedButton2", n > 0 && !ColourButtonsLocked);
  set.Button("RxSpeedButton3", n > 0 && in.ActiveIsColour && !ColourButtonsLocked);

  // 2. Tools that open without an image.
  const bool w = n > 0 && !dlg && !busy;
  set.Set("&Masterdark/-flat erstellen", !busy);
  set.Set("&IF Bildregistrierung", !busy);
  set.Set("Eigene NN-Filter", w && !in.TrainingPanelVisible);

  // 3. Commands on the active image.
  set.SetAll(ImageItems, w);
  for (std::string_view b : ImageButtons)
    set.Button(b, w);
  // Saving and closing touch only the active image: a tool dialog's busy lock holds its own
  // source and result windows, which refuse both (and say so in the status line), not the
  // other images, the dialog's earlier results among them.
  const bool own = n > 0 && !dlg;
  for (std::string_view item : SaveCloseItems)
    set.Set(item, own);
  set.Button(SaveButton, own);

  // 4. One batch at a time.
  set.Set("&Stapel Bearbeitung", !in.BatchRunning);

  // 5. Crop needs exactly one region.
  set.Button("PNGButton8", a > 0 && in.CropAllowed);

  // 6. Commands on two or more images.
  const bool c = n >= 2 && !dlg && !busy;
  set.Set("Bilder &Kombinieren", c, TMenuTarget::ItemsOfMenu);
  set.Set("&Bilder blinken", c);
  set.Set("Mit PSF falten (&Convolution)", c);
  set.Set("&3 s/w Bilder zu RGB Bild (mit Verschiebung)", c && n > 2);
  set.Set("3 s/w Bilder zu YUV Bild", c && n > 2);

  // 7. Colour commands. Without an active image, or while something else holds the
  // program, none of them can run: every colour command is disabled then, also those the
  // original sequence left as they were, so that the result depends on the state alone.
  if (n == 0 || a < 0 || dlg || busy) {
    set.SetAll(ColourItems, false);
    set.Set("Farb-&CCD zu RGB Bild", false);
  } else {
    set.SetAll(ColourItems, in.ActiveIsColour);
    set.SetAll(GreyToColourItems, !in.ActiveIsColour);
  }
  return state;
}

bool CropAllowed(int slot) {
  if (!IsSlotNumber(slot))
    return false;
  const TSlotMarks &m = SlotMarks[static_cast<size_t>(slot)];
  return (m.Shape1Visible || m.Point1Visible) && !m.Shape2Visible && !m.Point2Visible;
}

TMenuStateInput CurrentMenuStateInput(bool filterDialogVisible, bool trainingPanelVisible) {
  TMenuStateInput in;
  in.ActiveSlot = ActiveSlot();
  for (int slot = 1; slot < SlotTableSize; ++slot)
    if (SlotHasWindow[static_cast<size_t>(slot)])
      ++in.WindowCount;
  const int a = in.ActiveSlot;
  in.ActiveIsColour = a > 0 && IsUsedSlot(a) && SlotImage[static_cast<size_t>(a)].IsColor;
  in.CropAllowed = a > 0 && IsUsedSlot(a) && CropAllowed(a);
  in.Busy = OperationRunning;
  in.BatchRunning = BatchRunning;
  in.FilterDialogVisible = filterDialogVisible;
  in.TrainingPanelVisible = trainingPanelVisible;
  return in;
}

double ProgramVersionNumber(std::string_view versionText) {
  double value = 0.0;
  if (!TryStrToFloatAnySep(versionText.substr(0, 3), value) || !std::isfinite(value))
    return 4.0;
  return value;
}

std::string AppHintText(std::string_view hint, bool langActive, double langVersion, double programVersion,
                        double random01, std::string_view notice) {
  std::string text(hint);
  // No hint (the mouse left a control) clears the status text: the notice never stands alone.
  if (text.empty())
    return text;
  const double behind = programVersion - langVersion;
  // Versions are decimal texts: 4.4 - 4.3 must count as exactly 0.1, not a hair more.
  if (langActive && behind > 0.1 + 1e-9 && random01 < behind)
    text.append("     ").append(notice);
  return text;
}

} // namespace quenlith
