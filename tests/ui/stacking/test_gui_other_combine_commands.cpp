// The further combine commands offscreen with scripted image choices: each makes its result
// window with its history and leaves the open images alone; the dark-subtraction submenu and
// its tags; the mosaic's question asked also when the choice is cancelled; the Bayer
// commands refusing colour images; L+RGB asking nothing with one grey and one colour image
// and naming a missing kind; and a full store making nothing.
#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "support/main_window_fixture.h"
#include "support/slot_images.h"
#include "ui/stacking/CombineCommands.h"
#include "ui/stacking/OtherCombineCommands.h"

#include <QAction>
#include <QMdiArea>
#include <QMenu>

using namespace quenlith;
using namespace quenlith::testing_support;

namespace {

// Runs the combine commands through their menu actions in an offscreen main window and checks the
// images, messages and prompts they leave behind. A typical test opens images in low slots, makes
// one active, queues slot numbers in answers and triggers an action by its object name. The
// chooser and question dialogs are replaced by callbacks that record their texts in asked and
// questions, so nothing waits for a user. Images live in global slot arrays, so a command's result
// is found by its slot number. Activate has to follow OpenImage, because it looks up the slot's
// window.
class OtherCombineCommandsTest : public MainWindowFixture {
protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    InstallCombineCommands(*form);
    InstallOtherCombineCommands(*form);
    form->resize(1000, 800);
    form->show();
    // Stands in for the image choice: it hands out the queued slots from front to back and returns
    // -1, a cancelled choice, once the queue is empty.
    SetCombineImageChooser([this](int, int, const std::string &caption, bool) {
      asked.push_back(caption);
      if (answers.empty())
        return -1;
      const int a = answers.front();
      answers.erase(answers.begin());
      return a;
    });
    Hooks().messageQuestion = [this](const std::string &text, DialogKind, DialogButtons) {
      questions.push_back(text);
      return DialogAnswer::No;
    };
  }
  void TearDown() override {
    // The chooser's lambda captures this fixture, so it is removed before the fixture goes away; a
    // later call would otherwise reach a dead object.
    SetCombineImageChooser({});
    MainWindowFixture::TearDown();
  }
  void OpenImage(int slot, int w, int h, bool colour, float salt) {
    Open(slot, "/bilder/stern " + std::to_string(slot) + ".fits", colour);
    // The pattern differs by pixel, plane and salt, so swapped or overwritten images show up. With
    // salt 10, pixel (3, 1) of plane 0 is 110 + (21 + 13) % 23 = 121.
    MakeImage(slot, w, h, colour ? 3 : 1, [salt](int x, int y, int p) {
      return 100.0f + salt + static_cast<float>((x * 7 + y * 13 + p * 5) % 23);
    });
    SlotUsed[static_cast<size_t>(slot)] = true;
    CreateBasicHeader(slot);
  }
  void Activate(int slot) {
    form->MdiArea()->setActiveSubWindow(SlotWindow(slot));
    // Pins the active slot for commands that ask the hook, whichever window Qt activates
    // offscreen. It stays pinned until the next Activate, even when the slot is freed and filled
    // again.
    Hooks().activeWindowSlot = [slot] { return slot; };
  }
  QAction *Item(const char *name) { return form->findChild<QAction *>(QString::fromLatin1(name)); }
  static bool HasHistory(int slot, const std::string &text) {
    // rfind from position 0 tests the card's beginning, so the text counts only inside a HISTORY
    // card and must fit whole into one card.
    for (const std::string &card : SlotHeader[static_cast<std::size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0 && card.find(text) != std::string::npos)
        return true;
    return false;
  }
  void CloseAll() {
    for (int s = 1; s <= SlotLimit; ++s)
      if (IsUsedSlot(s))
        FreeSlot(s);
    // Windows closed with deleteLater wait for an event loop, which a test body does not run;
    // delivering the deletions here keeps old windows out of the next case.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  std::vector<std::string> asked, questions;
  std::vector<int> answers;
};

} // namespace

TEST_F(OtherCombineCommandsTest, EachCommandMakesItsResultAndLeavesTheImagesAlone) {
  struct Case {
    const char *item;
    std::vector<std::string> prompts;
    const char *history; // empty: none
    bool colour;
    // Slots handed to the chooser in prompt order. With {2} the command combines active slot 1
    // with slot 2.
    std::vector<int> answers;
    int images; // open images before
  };
  const Case cases[] = {
      {"Bildabbilden1", {"An welches Bild anpassen:"}, "Bild an ein Zweites anpassen (verschieben)", false, {2}, 2},
      {"Mosaik1", {"Welches Bild zum Mosaik erstellen:"}, "Mosaik machen", false, {2}, 2},
      {"normal1", {"Welches Bild subtrahieren:"}, "Bildsubtraktion normal", true, {2}, 2},
      {"mitHotpixelkorrektur1", {"Welches Bild subtrahieren:"}, "Bildsubtraktion mit Hotpixelkorrektur", false, {2}, 2},
      {"BildsubtrahierenTemp1",
       {"Welches Bild subtrahieren:"},
       "Bildsubtraktion mit Temperaturausgleich",
       false,
       {2},
       2},
      {"mitTemperaturausgleichundHotpixelkorrektur1",
       {"Welches Bild subtrahieren:"},
       "Bildsubtraktion mit Temperaturausgleich und Hotpixelkorrektur",
       false,
       {2},
       2},
      {"mitunterschiedlicherBelichtungszeitkombinieren1",
       {"Mit welchem Bild kombinieren:"},
       "Bild mit unterschiedlicher Belichtungszeit kombinieren",
       true,
       {2},
       2},
      {"BayerMasterflatnormalisieren1", {}, "Bayer Masterflat normalisieren", false, {}, 2},
      {"N3swBilderzuRGB1",
       {"Welches Bild für den Rot-Kanal?", "Welches Bild für den Grün-Kanal?", "Welches Bild für den Blau-Kanal?"},
       "3 s/w Bilder zu RGB Bild (mit Verschiebung)",
       false,
       {1, 2, 3},
       3},
      {"N3swBilderzuYUVBild1", {"Y:", "U:", "V:"}, "3 s/w Bilder zu YUV Bild", false, {1, 2, 3}, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.item);
    // The cases share one window, so leftovers must go first: an image still open would move the
    // result to another slot.
    CloseAll();
    for (int s = 1; s <= c.images; ++s)
      OpenImage(s, 24, 18, c.colour, static_cast<float>(10 * s));
    std::vector<FIT> before;
    for (int s = 1; s <= c.images; ++s)
      before.push_back(SlotImage[static_cast<size_t>(s)]);
    // Opening the images may have left a later window active, so slot 1 is made the active one
    // again before the command runs.
    Activate(1);
    asked.clear();
    answers = c.answers;
    ASSERT_NE(Item(c.item), nullptr);
    Item(c.item)->trigger();
    // Compares the whole list, so a missing, extra or reordered prompt fails; the Bayer flat case
    // expects no prompt at all.
    EXPECT_EQ(asked, c.prompts);
    // The images fill slots 1 to c.images, so the result is expected in the next free one: slot 3
    // for two images, slot 4 for three.
    const int result = c.images + 1;
    ASSERT_TRUE(IsUsedSlot(result));
    EXPECT_TRUE(SlotHasWindow[static_cast<size_t>(result)]);
    EXPECT_TRUE(HasHistory(result, c.history));
    for (int s = 1; s <= c.images; ++s)
      EXPECT_EQ(SlotImage[static_cast<size_t>(s)].Planes, before[static_cast<size_t>(s - 1)].Planes) << s;
    // Both globals must be back at -1, so that no command leaves its working slots set for the
    // next one.
    EXPECT_EQ(SourceSlot, -1);
    EXPECT_EQ(ResultSlot, -1);
  }
}

TEST_F(OtherCombineCommandsTest, DarkSubmenuHoldsFourTaggedItemsWithCtrlF9) {
  QAction *sub = Item("Dunkelbildsubtraktion1");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->menu(), nullptr);
  EXPECT_EQ(sub->menu()->actions().size(), 4);
  EXPECT_EQ(Item("mitHotpixelkorrektur1")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_F9));
  EXPECT_EQ(Item("mitTemperaturausgleichundHotpixelkorrektur1")->property("Tag").toInt(), 3);
}

TEST_F(OtherCombineCommandsTest, MosaicAsksItsQuestionAlsoWhenTheChoiceIsCancelled) {
  OpenImage(1, 20, 16, false, 0);
  OpenImage(2, 20, 16, false, 5);
  Activate(1);
  // With no answer queued the chooser returns -1, which is the cancelled choice.
  answers = {};
  Item("Mosaik1")->trigger();
  // Equality with a one-element list also proves that the question came exactly once.
  EXPECT_EQ(questions, std::vector<std::string>{"Soll der Kontrast auch angepasst werden?"});
  EXPECT_EQ(CountImages(), 2);
}

TEST_F(OtherCombineCommandsTest, BayerCommandsRefuseColourImages) {
  OpenImage(1, 20, 16, true, 0);
  Activate(1);
  for (const char *item : {"EinBiasbildvomMasterdarkgenerierenBayer1", "BayerMasterflatnormalisieren1"}) {
    // Cleared per item, so that the comparison below sees the message of this command alone.
    messages.clear();
    Item(item)->trigger();
    EXPECT_EQ(messages, std::vector<std::string>{"Das Bild ist nicht s/w"}) << item;
  }
  EXPECT_EQ(CountImages(), 1);
}

TEST_F(OtherCombineCommandsTest, LrgbAsksNothingWithOneOfEachAndNamesAMissingKind) {
  // Two grey images: no colour image to take the colours from.
  OpenImage(1, 20, 16, false, 0);
  OpenImage(2, 20, 16, false, 5);
  Activate(1);
  Item("LRGBBildkombinieren1")->trigger();
  EXPECT_EQ(messages, std::vector<std::string>{"Es ist kein Farbbild vorhanden"});
  FreeSlot(2);
  // Slot 2 turns from grey to colour, giving one image of each kind; slot 1 stays the active grey
  // one.
  OpenImage(2, 20, 16, true, 30);
  const FIT l = SlotImage[1], colour = SlotImage[2];
  messages.clear();
  asked.clear();
  for (const char *item : {"LRGBBildkombinieren1", "LRGBBildkombinierennichtskaliert1"}) {
    SCOPED_TRACE(item);
    Item(item)->trigger();
    EXPECT_TRUE(asked.empty());
    ASSERT_TRUE(IsUsedSlot(3));
    EXPECT_TRUE(SlotImage[3].IsColor);
    // The expected history text is the menu caption itself without its ampersand, so caption and
    // history have to change together.
    EXPECT_TRUE(HasHistory(3, CaptionWithoutAmpersand(Item(item)->text()).toStdString()));
    FreeSlot(3); // with the result open, the next one would ask which colour image
  }
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(SlotImage[1].Planes, l.Planes);
  EXPECT_EQ(SlotImage[2].Planes, colour.Planes);
  // Two colour images: no grey image for L.
  FreeSlot(1);
  // Slot 1 is colour now as well, which leaves no grey image open.
  OpenImage(1, 20, 16, true, 0);
  Item("LRGBBildkombinieren1")->trigger();
  EXPECT_EQ(messages.back(), "Es ist kein s/w Bild vorhanden");
}

TEST_F(OtherCombineCommandsTest, CancelledChoicesAndAFullStoreMakeNothing) {
  OpenImage(1, 20, 16, false, 0);
  OpenImage(2, 20, 16, false, 5);
  Activate(1);
  // An empty queue cancels the first choice of every command in the loop.
  answers = {};
  for (const char *item :
       {"Bildabbilden1", "normal1", "mitunterschiedlicherBelichtungszeitkombinieren1", "N3swBilderzuRGB1"})
    Item(item)->trigger();
  EXPECT_EQ(CountImages(), 2);
  // Fills the store by its flags alone; these slots get no image and no window.
  for (int s = 3; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = true;
  asked.clear();
  // Valid answers are queued, so a command that makes nothing now is stopped by the full store and
  // not by a cancelled choice.
  answers = {2, 2, 2};
  for (const char *item : {"Bildabbilden1", "Mosaik1", "normal1", "biasbildmachen1", "N3swBilderzuRGB1"})
    Item(item)->trigger();
  EXPECT_TRUE(asked.empty());
  // The flags are taken back because nothing lies behind them, and later cleanup goes by used
  // slots.
  for (int s = 3; s <= SlotLimit; ++s)
    SlotUsed[static_cast<std::size_t>(s)] = false;
}
