// The guide-line prompt's state and texts, and the blink window's positions that the
// shell's "&Bilder blinken" prepares.
#include "core/BatchGlobals.h"
#include "core/GuideLines.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

using namespace quenlith;

// Kind 0 expects the same label, caption and count as kind 3, so a prompt opened without a special
// kind still has texts. Only kind 2 asks for two lines.
TEST(GuideLines, PromptTextsByKind) {
  struct Case {
    int Kind;
    const char *Label;
    const char *Caption;
    int Needed;
  } const cases[] = {
      {1, "Bitte eine schiefe Linie markieren, dann Ok drücken.", "Bild rotieren mit &Hilfslinie", 1},
      {2, "Bitte zwei gegenüberliegende schiefe Linien markieren, dann Ok drücken.", "&Perspektive korrigieren", 2},
      {3, "Bitte eine Linie im Bild einzeichnen, dann Ok drücken.", "&Pixellinie als Diagramm anzeigen", 1},
      {0, "Bitte eine Linie im Bild einzeichnen, dann Ok drücken.", "&Pixellinie als Diagramm anzeigen", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Kind);
    const TGuideLinePromptTexts t = GuideLinePromptTexts(c.Kind);
    EXPECT_EQ(t.Label, c.Label);
    EXPECT_EQ(t.MenuCaption, c.Caption);
    EXPECT_EQ(t.LinesNeeded, c.Needed);
  }
}

TEST(GuideLines, PromptOpensFreshAndClosesConfirmedOrNot) {
  // The state is filled with leftovers of a finished prompt, so the zeros and the false below can
  // only come from BeginGuideLinePrompt. The kind itself must survive, because the two needed
  // lines are derived from it.
  GuideLineKind = GuideLinePerspective;
  GuideLineCurrent = 2;
  GuideLinesDone = 2;
  GuideLinesConfirmed = true;
  BeginGuideLinePrompt();
  EXPECT_TRUE(GuideLinePromptOpen);
  EXPECT_FALSE(GuideLinesConfirmed);
  EXPECT_EQ(GuideLineCurrent, 0);
  EXPECT_EQ(GuideLinesDone, 0);
  EXPECT_EQ(GuideLinesNeeded, 2);
  EndGuideLinePrompt(true);
  EXPECT_FALSE(GuideLinePromptOpen);
  EXPECT_TRUE(GuideLinesConfirmed);
  BeginGuideLinePrompt();
  EndGuideLinePrompt(false);
  EXPECT_FALSE(GuideLinesConfirmed);
}

TEST(BlinkPositions, ActiveFirstAndTheOtherOfTwo) {
  ResetAllSlots();
  SlotHasWindow[3] = SlotHasWindow[7] = true;
  // Old values that differ from the expected ones show that the call overwrites each position and
  // each flag.
  BlinkSlots.fill(5);
  BlinkShown.fill(true);
  PrepareBlinkPositions(7);
  EXPECT_EQ(BlinkSlots[0], 7);
  EXPECT_EQ(BlinkSlots[1], 3);
  for (int i = 2; i < BlinkPositionCount; ++i)
    EXPECT_EQ(BlinkSlots[static_cast<size_t>(i)], -1);
  for (bool shown : BlinkShown)
    EXPECT_FALSE(shown);
  // With windows in slots 3, 7 and 9 there is no single other image, so position 1 stays at -1.
  SlotHasWindow[9] = true;
  PrepareBlinkPositions(3);
  EXPECT_EQ(BlinkSlots[0], 3);
  EXPECT_EQ(BlinkSlots[1], -1);
  ResetAllSlots();
}
