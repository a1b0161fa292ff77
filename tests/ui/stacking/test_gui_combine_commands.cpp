// The menu "Bilder &Kombinieren" offscreen: its items, each two-image command with a scripted
// image choice (prompt, result window, history, the open images unchanged), cancelled
// choices, no free slot, and a colour second image for a grey first one (its plane 1).
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/NoData.h"
#include "core/Settings.h"
#include "stacking/CombineImages.h"
#include "support/main_window_fixture.h"
#include "support/slot_images.h"
#include "ui/stacking/CombineCommands.h"

#include <QAction>
#include <QMdiArea>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <cmath>

using namespace quenlith;
using quenlith::testing_support::MainWindowFixture;

namespace {

// Runs the combine commands through their menu actions, with the dialog for the second image
// replaced by a scripted answer. OpenImage fills a slot with a known pattern, Activate names the
// first image, and the trigger asks the chooser for the second. The result is expected in slot 3,
// the lowest free one. Prompts collect in asked, and answer holds the slot to return, with -1 for
// a cancelled choice. Tests that loop over commands free their slots after each round so that slot
// 3 is available again.
class CombineCommandsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallCombineCommands(*form);
    form->resize(900, 700);
    form->show();
    // Only the caption is recorded; the slots and the colour filter are ignored. The answer is
    // read at the time of the call, so a test can change it between two triggers.
    SetCombineImageChooser([this](int slot, int other, const std::string &caption, bool colourOnly) {
      asked.push_back(caption);
      (void)slot;
      (void)other;
      (void)colourOnly;
      return answer;
    });
  }
  void TearDown() override {
    // The chooser is global and its lambda holds a pointer to this fixture, so it must be removed
    // before the fixture is destroyed.
    SetCombineImageChooser({});
    MainWindowFixture::TearDown();
  }
  // A w x h image with a window; plane p holds f(x, y, p).
  void OpenImage(int slot, int w, int h, bool colour, float salt) {
    Open(slot, "/bilder/stern " + std::to_string(slot) + ".fits", colour);
    testing_support::MakeImage(slot, w, h, colour ? 3 : 1, [salt](int x, int y, int p) {
      return 100.0f + salt + static_cast<float>((x * 7 + y * 13 + p * 5) % 23);
    });
    SlotUsed[static_cast<size_t>(slot)] = true;
    CreateBasicHeader(slot);
  }
  void Activate(int slot) {
    if (TMDIChild *w = SlotWindow(slot))
      form->MdiArea()->setActiveSubWindow(w);
    // The commands get their first image through this hook. Setting it directly makes the result
    // independent of whether an offscreen window really becomes active. The slot is captured by
    // value and so outlives this call.
    Hooks().activeWindowSlot = [slot] { return slot; };
  }
  QAction *Item(const char *name) { return form->findChild<QAction *>(QString::fromLatin1(name)); }
  // A card counts only if it begins with HISTORY; the text may stand anywhere behind that.
  static bool HasHistory(int slot, const std::string &text) {
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
  std::vector<std::string> asked;
  // Starts as cancelled, so a test that forgets to set it gets no result image.
  int answer = -1;
};

} // namespace

TEST_F(CombineCommandsTest, MenuHoldsTheItemsWithTheirCaptionsAndF10) {
  QMenu *menu = CombineMenu(*form);
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu->title(), QStringLiteral("Bilder &Kombinieren"));
  EXPECT_EQ(CombineMenu(*form), menu); // found again, not made twice
  const std::pair<const char *, const char *> items[] = {
      {"Bildaddieren1", "Bild addieren (mit Verschiebung)"},
      {"Bildsubtrahieren1", "Bild sub&trahieren (mit Verschiebung)"},
      {"Minimum1", "Minimum zweier Bilder"},
      {"Maximum1", "Maximum zweier Bilder"},
      {"Bilddividieren1", "(Hell-)Bild &dividieren"},
      {"HellBilddividieren1", "Hellbild dividieren - automatisch skaliert"},
      {"Bildmultiplizieren1", "Bild multiplizieren"},
      {"Bildmaskieren1", "Bild maskieren"},
      {"BildaddierenmitmanuellerVerschiebung1", "Bild kombinieren mit manueller Verschiebung"}};
  for (const auto &[name, caption] : items) {
    QAction *a = Item(name);
    ASSERT_NE(a, nullptr) << name;
    EXPECT_EQ(a->text(), QString::fromUtf8(caption)) << name;
  }
  // The shortcut belongs to the action itself, so it is checked apart from the caption.
  EXPECT_EQ(Item("BildaddierenmitmanuellerVerschiebung1")->shortcut(), QKeySequence(Qt::Key_F10));
}

TEST_F(CombineCommandsTest, EachCommandMakesAResultWithItsHistoryAndLeavesTheImagesAlone) {
  struct Case {
    const char *item;
    const char *prompt;
    const char *history;
    bool colourFirst;
  };
  // The flag switches between grey and colour first images, so both kinds pass through the
  // commands. The second image is grey in each case.
  const Case cases[] = {
      {"Bildaddieren1", "Welches Bild addieren:", "Bild Add", false},
      {"Bildsubtrahieren1", "Welches Bild subtrahieren:", "Bild Sub", true},
      {"Minimum1", "Mit welchem Bild kombinieren:", "Bild Min", false},
      {"Maximum1", "Mit welchem Bild kombinieren:", "Bild Max", true},
      {"Bilddividieren1", "Welches Bild dividieren:", "(Hell-)Bild dividieren", false},
      {"HellBilddividieren1", "Welches Bild dividieren:", "Hellbild dividieren - automatisch skaliert", false},
      {"Bildmultiplizieren1", "Welches Bild multiplizieren:", "Bild multiplizieren", true},
      {"Bildmaskieren1", "Welches Bild als Maske nehmen:", "Bild maskieren", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.item);
    OpenImage(1, 14, 10, c.colourFirst, 0);
    // The sizes differ on purpose: 14 x 10 against 12 x 11. The result must take its width from
    // the first image.
    OpenImage(2, 12, 11, false, 50);
    // Full copies made before the trigger, since comparing the slots with themselves afterwards
    // would prove nothing.
    const FIT first = SlotImage[1], second = SlotImage[2];
    Activate(1);
    asked.clear();
    answer = 2;
    Item(c.item)->trigger();
    ASSERT_EQ(asked, std::vector<std::string>{c.prompt});
    ASSERT_TRUE(IsUsedSlot(3));
    EXPECT_TRUE(SlotHasWindow[3]);
    EXPECT_TRUE(HasHistory(3, c.history));
    EXPECT_EQ(SlotImage[3].Width, 14);
    // Colour follows the first image as well.
    EXPECT_EQ(SlotImage[3].IsColor, c.colourFirst);
    EXPECT_EQ(SlotImage[1].Planes, first.Planes);
    EXPECT_EQ(SlotImage[2].Planes, second.Planes);
    // Both globals are in use only while a command runs and must be back at -1 when it ends.
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
    EXPECT_TRUE(messages.empty());
    // Empties the slots for the next case. Without this the next result would land in slot 4 and
    // the checks on slot 3 would see the old one.
    for (int s = 1; s <= 3; ++s)
      FreeSlot(s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

TEST_F(CombineCommandsTest, AddingWithoutMarksSumsThePixelsAndTheLevels) {
  OpenImage(1, 8, 6, false, 0);
  OpenImage(2, 8, 6, false, 30);
  // The reset must come before the levels are set, or it would overwrite them.
  ResetDisplaySettings(1, 0);
  ResetDisplaySettings(2, 0);
  DisplaySettings[1].Channels[0].Black = 100;
  DisplaySettings[1].Channels[0].White = 120;
  DisplaySettings[2].Channels[0].Black = 130;
  DisplaySettings[2].Channels[0].White = 150;
  Activate(1);
  answer = 2;
  Item("Bildaddieren1")->trigger();
  ASSERT_TRUE(IsUsedSlot(3));
  // Without marks there is no shift, so each pixel is added to the one at the same index.
  for (std::size_t i = 0; i < SlotImage[3].Planes[1].size(); ++i)
    EXPECT_FLOAT_EQ(SlotImage[3].Planes[1][i], SlotImage[1].Planes[1][i] + SlotImage[2].Planes[1][i]);
  // The levels add up like the pixels, 100 + 130 = 230 and 120 + 150 = 270, which keeps the sum in
  // the visible range.
  EXPECT_FLOAT_EQ(DisplaySettings[3].Channels[0].Black, 230);
  EXPECT_FLOAT_EQ(DisplaySettings[3].Channels[0].White, 270);
}

TEST_F(CombineCommandsTest, CancelledChoicesAndAFullStoreMakeNothing) {
  OpenImage(1, 8, 6, false, 0);
  OpenImage(2, 8, 6, false, 30);
  Activate(1);
  answer = -1;
  for (const char *item :
       {"Bildaddieren1", "Bildsubtrahieren1", "Minimum1", "Maximum1", "Bilddividieren1", "HellBilddividieren1",
        "Bildmultiplizieren1", "Bildmaskieren1", "BildaddierenmitmanuellerVerschiebung1"})
    Item(item)->trigger();
  EXPECT_EQ(CountImages(), 2);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  // Every slot taken: nothing is asked, nothing made.
  for (int s = 3; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = true;
  asked.clear();
  // A valid answer is ready, so an empty result can only come from the check for a free slot,
  // which has to precede the question.
  answer = 2;
  for (const char *item : {"Bildaddieren1", "Bilddividieren1", "Bildmultiplizieren1", "Bildmaskieren1"})
    Item(item)->trigger();
  EXPECT_TRUE(asked.empty());
  for (int s = 3; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = false;
}

TEST_F(CombineCommandsTest, AColourSecondImageForAGreyFirstCombinesWithItsFirstPlane) {
  struct Case {
    const char *item;
    float (*expected)(float first, float second);
  };
  const Case cases[] = {
      {"Bildaddieren1", [](float a, float b) { return a + b; }},
      {"Bildsubtrahieren1", [](float a, float b) { return a - b; }},
      {"Minimum1", [](float a, float b) { return std::min(a, b); }},
      {"Maximum1", [](float a, float b) { return std::max(a, b); }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.item);
    OpenImage(1, 8, 6, false, 0);
    // In plane 1 the second image is 3 higher than the first at each pixel. The minimum must
    // therefore equal the first image, the maximum the second, and the difference is -3, which
    // must not be cut to 0. The pattern depends on the plane, so taking plane 2 or 3 by mistake
    // would give other values.
    OpenImage(2, 8, 6, true, 3);
    const FIT first = SlotImage[1], second = SlotImage[2];
    Activate(1);
    answer = 2;
    messages.clear();
    Item(c.item)->trigger();
    EXPECT_TRUE(messages.empty());
    ASSERT_TRUE(IsUsedSlot(3));
    const FIT &result = SlotImage[3];
    // The colour of the second image must not carry over.
    EXPECT_FALSE(result.IsColor);
    ASSERT_EQ(result.Planes[1].size(), first.Planes[1].size());
    for (std::size_t i = 0; i < result.Planes[1].size(); ++i)
      ASSERT_FLOAT_EQ(result.Planes[1][i], c.expected(first.Planes[1][i], second.Planes[1][i])) << i;
    EXPECT_EQ(SlotImage[1].Planes, first.Planes);
    EXPECT_EQ(SlotImage[2].Planes, second.Planes);
    for (int s = 1; s <= 3; ++s)
      FreeSlot(s);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}
