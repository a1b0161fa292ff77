// The menu and tool-button rule as a table over the program's states, the crop rule, the
// input read from the slot tables, and the status-bar hint.
#include "core/BatchGlobals.h"
#include "core/MenuState.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "core/StopFlags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quenlith;

namespace {

// One control and the state it should have. Target defaults to a menu item, so only rows for
// buttons and whole menus name it.
struct Expect {
  const char *Name;
  bool Enabled;
  TMenuTarget Target = TMenuTarget::Item;
};

// One situation of the program and the controls checked in it. Expected need not list every
// control; those left out are simply not looked at.
struct Case {
  const char *Name;
  TMenuStateInput In;
  std::vector<Expect> Expected;
};

// Fields not set here keep their defaults, so each case states only what differs. The slot number
// is independent of the count: one image may sit in slot 3, and -1 means that no image window is
// active.
TMenuStateInput Images(int n, int active, bool colour) {
  TMenuStateInput in;
  in.WindowCount = n;
  in.ActiveSlot = active;
  in.ActiveIsColour = colour;
  return in;
}

// The input is taken by value and returned changed, so a flag can be set inside the table's
// initialiser. The change must take its argument by reference, or it would alter a copy and be
// lost.
template <class F> TMenuStateInput With(TMenuStateInput in, F change) {
  change(in);
  return in;
}

constexpr auto Button = TMenuTarget::Button;
// A rule with this target covers the items of the named menu, and is kept apart from a rule for
// the item of that name.
constexpr auto WholeMenu = TMenuTarget::ItemsOfMenu;
constexpr const char *Combine = "Bilder &Kombinieren";

TEST(EnableMenuItems, StatesOverTheProgramsSituations) {
  // The window count sets the thresholds: one image for the pixel functions, two to combine or
  // blink, three to build a colour image from greys. Flags then take controls away, so an open
  // filter dialog blocks combining even with two images. In the last case the colour flag is set
  // but no window is active; the flag is then ignored, and "Farbfunktionen" stays off while "Bild
  // nach RGB erweitern" is on.
  const Case cases[] = {
      {"no image",
       Images(0, -1, false),
       {{"Überla&ppend", false},
        {"Auf &Bildgröße", false},
        {"RxSpeedButton2", false, Button},
        {"RxSpeedButton3", false, Button},
        {"Pi&xelmathematik", false},
        {"Speichern &unter...", false},
        {"PNGButton2", false, Button},
        {"PNGButton8", false, Button},
        {"Farbfunktionen", false},
        {"Farbsättigung einstellen", false},
        {"Farb-&CCD zu RGB Bild", false},
        {"Bild nach RGB erweitern", false},
        {"&Masterdark/-flat erstellen", true},
        {"&IF Bildregistrierung", true},
        {"&Stapel Bearbeitung", true},
        {Combine, false, WholeMenu}}},
      {"one grey image",
       Images(1, 3, false),
       {{"Farb-&CCD zu RGB Bild", true},
        {"Bild nach RGB erweitern", true},
        {"Farbfunktionen", false},
        {"Farb&korrektur", false},
        {Combine, false, WholeMenu},
        {"&Bilder blinken", false},
        {"RxSpeedButton2", true, Button},
        {"RxSpeedButton3", false, Button},
        {"Pi&xelmathematik", true},
        {"PNGButton3", true, Button},
        {"PNGButton7", true, Button},
        {"Eigene NN-Filter", true}}},
      {"one colour image",
       Images(1, 3, true),
       {{"Farbfunktionen", true},
        {"Farb-Bild in 3 s/w Bilder aufteilen", true},
        {"Kamera RAW-Farben nach RGB", true},
        {"Farb-&CCD zu RGB Bild", false},
        {"Bild nach RGB erweitern", false},
        {"RxSpeedButton3", true, Button}}},
      {"filter dialog open",
       With(Images(2, 3, true), [](TMenuStateInput &in) { in.FilterDialogVisible = true; }),
       {{"Pi&xelmathematik", false},
        {"Speichern &unter...", false},
        {"PNGButton3", false, Button},
        {"PNGButton4", false, Button},
        {"Überla&ppend", true},
        {"RxSpeedButton2", true, Button},
        {"&Masterdark/-flat erstellen", true},
        {Combine, false, WholeMenu},
        {"Farbfunktionen", false},
        {"Farbsättigung einstellen", false},
        {"Eigene NN-Filter", false}}},
      // Saving and closing stay open under the busy lock: the lock's own windows refuse them
      // themselves, the other images may be saved and closed.
      {"busy lock",
       With(Images(3, 3, false), [](TMenuStateInput &in) { in.Busy = true; }),
       {{"&Masterdark/-flat erstellen", false},
        {"&IF Bildregistrierung", false},
        {"Pi&xelmathematik", false},
        {"S&chließen", true},
        {"Speichern &unter...", true},
        {"PNGButton2", true, Button},
        {"PNGButton3", false, Button},
        {"Überla&ppend", true},
        {"&Stapel Bearbeitung", true},
        {Combine, false, WholeMenu},
        {"Farb-&CCD zu RGB Bild", false},
        {"Bild nach RGB erweitern", false}}},
      {"batch running",
       With(Images(2, 3, false), [](TMenuStateInput &in) { in.BatchRunning = true; }),
       {{"&Stapel Bearbeitung", false}, {"&Masterdark/-flat erstellen", true}, {"Pi&xelmathematik", true}}},
      {"one region marked",
       With(Images(1, 3, false), [](TMenuStateInput &in) { in.CropAllowed = true; }),
       {{"PNGButton8", true, Button}}},
      {"both rectangles shown", Images(1, 3, false), {{"PNGButton8", false, Button}}},
      {"two images",
       Images(2, 3, false),
       {{Combine, true, WholeMenu},
        {"&Bilder blinken", true},
        {"Mit PSF falten (&Convolution)", true},
        {"&3 s/w Bilder zu RGB Bild (mit Verschiebung)", false},
        {"3 s/w Bilder zu YUV Bild", false}}},
      {"three images",
       Images(3, 3, false),
       {{"&3 s/w Bilder zu RGB Bild (mit Verschiebung)", true}, {"3 s/w Bilder zu YUV Bild", true}}},
      {"training panel shown",
       With(Images(1, 3, false), [](TMenuStateInput &in) { in.TrainingPanelVisible = true; }),
       {{"Eigene NN-Filter", false}, {"Pi&xelmathematik", true}}},
      {"windows but none active",
       Images(2, -1, true),
       {{"Farbfunktionen", false},
        {"Farb-&CCD zu RGB Bild", false},
        {"Bild nach RGB erweitern", true},
        {"PNGButton8", false, Button}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    const TMenuState state = EnableMenuItems(c.In);
    for (const Expect &e : c.Expected) {
      SCOPED_TRACE(e.Name);
      // The result is empty when the rule holds nothing for this name and target, which differs
      // from a rule that disables it.
      const std::optional<bool> got = state.Enabled(e.Name, e.Target);
      // This has to be an ASSERT, since reading an empty optional in the next line would be
      // undefined. It ends the whole test, so later cases do not run after a misspelt name.
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, e.Enabled);
    }
  }
}

TEST(EnableMenuItems, EachNameOnceAndUnknownNamesUntouched) {
  const TMenuState state = EnableMenuItems(Images(2, 1, true));
  // Each pair is compared once. Two entries for the same control could contradict each other, and
  // the look-up by name could report only one of them.
  for (size_t i = 0; i < state.Items.size(); ++i)
    for (size_t j = i + 1; j < state.Items.size(); ++j) {
      // The same name may appear twice as long as the targets differ.
      EXPECT_FALSE(state.Items[i].Name == state.Items[j].Name && state.Items[i].Target == state.Items[j].Target)
          << state.Items[i].Name;
    }
  // An empty result stands for a control the rule leaves as it is, here opening a file, which
  // needs no image.
  EXPECT_FALSE(state.Enabled("Öff&nen").has_value());
  EXPECT_FALSE(state.Enabled("PNGButton1", Button).has_value());
  // A menu's name as a whole-menu rule is not its own item.
  EXPECT_FALSE(state.Enabled(Combine).has_value());
}

TEST(CropAllowed, OneRegionExactly) {
  struct Row {
    const char *Name;
    bool Shape1, Point1, Shape2, Point2, Allowed;
  };
  // Cropping needs the first rectangle or the first point, and no second mark of either kind. The
  // second rectangle alone is not enough, so this is not a plain count of marks.
  const Row rows[] = {
      {"nothing marked", false, false, false, false, false},
      {"first rectangle", true, false, false, false, true},
      {"first point", false, true, false, false, true},
      {"both rectangles", true, false, true, false, false},
      {"first rectangle and second point", true, false, false, true, false},
      {"second rectangle alone", false, false, true, false, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.Name);
    // The marks are global, so they are cleared for each row before its four flags are set.
    SlotMarks[5] = TSlotMarks{};
    SlotMarks[5].Shape1Visible = r.Shape1;
    SlotMarks[5].Point1Visible = r.Point1;
    SlotMarks[5].Shape2Visible = r.Shape2;
    SlotMarks[5].Point2Visible = r.Point2;
    EXPECT_EQ(CropAllowed(5), r.Allowed);
  }
  // Valid slots run from 0 to SlotTableSize - 1. The values just outside both ends must give false
  // instead of reading beyond the table.
  EXPECT_FALSE(CropAllowed(-1));
  EXPECT_FALSE(CropAllowed(SlotTableSize));
  // Later tests use the same table, so slot 5 is left as it was found, without marks.
  SlotMarks[5] = TSlotMarks{};
}

TEST(CurrentMenuStateInput, ReadsTheSlotTablesAndFlags) {
  // Slots filled by an earlier test would raise the window count checked below.
  ResetAllSlots();
  // Three slots that are both used and have a window give the expected count of 3. They are spread
  // out so that the count cannot be mistaken for the highest slot number.
  for (int slot : {2, 5, 9}) {
    SlotUsed[static_cast<size_t>(slot)] = true;
    SlotHasWindow[static_cast<size_t>(slot)] = true;
  }
  // Only slot 5 is given colour and a mark. Were these read from the first used slot, 2, instead
  // of the active one, the checks of ActiveIsColour and CropAllowed would fail.
  SlotImage[5].IsColor = true;
  SlotMarks[5].Shape1Visible = true;
  // The active window is asked for through a hook, so the test can answer with slot 5 without any
  // real window.
  Hooks().activeWindowSlot = [] { return 5; };
  OperationRunning = true;
  BatchRunning = true;
  // The two dialog states come in as arguments, not from globals. Passing different values shows
  // that they are not swapped on the way.
  const TMenuStateInput in = CurrentMenuStateInput(true, false);
  EXPECT_EQ(in.WindowCount, 3);
  EXPECT_EQ(in.ActiveSlot, 5);
  EXPECT_TRUE(in.ActiveIsColour);
  EXPECT_TRUE(in.CropAllowed);
  EXPECT_TRUE(in.Busy);
  EXPECT_TRUE(in.BatchRunning);
  EXPECT_TRUE(in.FilterDialogVisible);
  EXPECT_FALSE(in.TrainingPanelVisible);
  // Flags, hooks and slots outlive the test and must be put back. The checks above are all
  // EXPECTs, which do not leave the test on failure, so this part is reached even then.
  OperationRunning = false;
  BatchRunning = false;
  ResetShellHooks();
  ResetAllSlots();
}

TEST(AppHint, NewerLanguageFileNoticeByChance) {
  const std::string notice = "A newer Language Textfile is available";
  // Only the first decimal counts: "3.91" gives 3.9. With a leading "v" the decimals are lost as
  // well, and "v4.47" gives 4.0.
  EXPECT_DOUBLE_EQ(ProgramVersionNumber(), 4.4);
  EXPECT_DOUBLE_EQ(ProgramVersionNumber("3.91"), 3.9);
  EXPECT_DOUBLE_EQ(ProgramVersionNumber("v4.47"), 4.0);
  struct Row {
    const char *Name;
    bool Active;
    double LangVersion, Random;
    bool Appended;
  };
  // How far the file lags behind the program acts as the chance of the notice. At 4.4 - 3.9 = 0.5
  // a random value of 0.49 shows it and 0.51 does not; at 4.4 - 1.0 = 3.4 any value below 1 shows
  // it. A lag of 0.1 is let pass even with a random value of 0.
  const Row rows[] = {
      {"no language file", false, 3.0, 0.0, false},           {"current file", true, 4.4, 0.0, false},
      {"0.1 behind is still current", true, 4.3, 0.0, false}, {"0.5 behind, chance taken", true, 3.9, 0.49, true},
      {"0.5 behind, chance missed", true, 3.9, 0.51, false},  {"far behind, always", true, 1.0, 0.999, true},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.Name);
    // The random value is an argument, so both outcomes can be tested without repeated tries.
    const std::string text = AppHintText("Öffnen", r.Active, r.LangVersion, 4.4, r.Random, notice);
    // The notice follows the control's own hint after five blanks and does not replace it.
    EXPECT_EQ(text, r.Appended ? "Öffnen     " + notice : std::string("Öffnen"));
  }
  // Leaving a control clears the status text, notice or not.
  EXPECT_EQ(AppHintText("", true, 1.0, 4.4, 0.0, notice), "");
}

} // namespace
