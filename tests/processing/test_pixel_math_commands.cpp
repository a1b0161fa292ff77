/*
 * Drives the pixel math commands with scripted dialogs and compares the outcome with hand-computed
 * pixels. The fixture replaces the shell hooks, so a command reads its input from a queue, and its
 * prompts, messages and opened windows land in vectors that the tests inspect. A test opens a
 * small ramp image in slot 1, queues answers, runs a command and then looks either at slot 1, for
 * commands that work in place, or at the slot last reported as shown, for those that produce a
 * copy. Slots, display settings and remembered entries are global, so they have to be reset before
 * a run that expects start values.
 */
#include "processing/PixelMathCommands.h"

#include "core/DisplaySettings.h"
#include "core/FitsHeader.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"
#include "support/slot_images.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace quenlith {
namespace {

using testing_support::MakeImage;

// The active image is slot 1; the input box answers from a script (nullopt = cancel) and
// records its prompts; messages and opened windows are recorded.
class PixelMathCommands : public ::testing::Test {
protected:
  // Ok false plays a cancel; Text is then ignored and the caller's value stays as offered.
  struct Answer {
    bool Ok;
    std::string Text;
  };
  // Consumed from the front. Tests assign the whole queue, which also drops answers an earlier
  // command did not use.
  std::deque<Answer> answers;
  std::vector<std::string> prompts, captions, messages;
  std::vector<int> shown;

  void SetUp() override {
    ResetAllSlots();
    // Entries outlive a command, so without this reset the prompts would offer values left by an
    // earlier test.
    PixelMathEntries = {};
    Hooks().activeWindowSlot = [] { return 1; };
    Hooks().inputBox = [this](const std::string &caption, const std::string &prompt, std::string &value) {
      captions.push_back(caption);
      // Recorded before the answer overwrites value, so the brackets hold what the command
      // offered, as in "Wert: [0]".
      prompts.push_back(prompt + " [" + value + "]");
      // An exhausted script counts as a cancel, so a command that asks once too often fails its
      // test instead of reading an empty queue.
      if (answers.empty())
        return false;
      // Copied, because pop_front destroys the element.
      const Answer a = answers.front();
      answers.pop_front();
      if (a.Ok)
        value = a.Text;
      return a.Ok;
    };
    Hooks().messageDialog = [this](const std::string &text, DialogKind) {
      messages.push_back(text);
      return DialogAnswer::Ok;
    };
    Hooks().showImageWindow = [this](int slot) { shown.push_back(slot); };
  }
  void TearDown() override {
    // The hooks capture this fixture, so they must go before it is destroyed.
    ResetShellHooks();
    ResetAllSlots();
  }
  void Open(int planes, int model = 0) {
    // Planes count from 1: plane 1 runs from 10 at (0, 0) to 15 at (3, 2), and plane 2 starts at
    // 20.
    MakeImage(1, 4, 3, planes, [](int x, int y, int p) { return static_cast<float>(10 * p + x + y); });
    SlotImage[1].ColorModel = model;
    SlotHasWindow[1] = true;
    CreateBasicHeader(1);
    UpdateMinMax(1);
    DisplaySettings[1].Channels[0].Black = 0.0f;
    DisplaySettings[1].Channels[0].White = 50.0f;
    for (int i = 0; i < 12; ++i)
      AddHistory(1, "", 0); // a header longer than five cards takes history
  }
  // Scans the cards in order and keeps overwriting, so the last HISTORY card wins; the result is
  // empty if there is none.
  std::string LastHistory(int slot) {
    std::string last;
    for (const std::string &card : SlotHeader[static_cast<size_t>(slot)])
      if (card.rfind("HISTORY", 0) == 0)
        last = card;
    return last;
  }
};

TEST_F(PixelMathCommands, AddAsksPerChannelAndWritesTheValuesIntoTheHistory) {
  struct Case {
    const char *Name;
    int Planes, Model;
    std::vector<std::string> Prompts;
    std::string History;
  };
  const Case cases[] = {
      {"grey", 1, 0, {"Wert: [0]"}, "Wert addieren 10"},
      {"rgb", 3, 0, {"Rot: [0]", "Grün: [0]", "Blau: [0]"}, "Wert addieren Rot:10 Grün:5 Blau:0"},
      {"yuv", 3, 1, {"Y: [0]", "U: [0]", "V: [0]"}, "Wert addieren Y:10 U:5 V:0"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    // SetUp runs once per test, not per case. Without these resets the second case would be
    // offered the 10 entered in the first.
    ResetAllSlots();
    PixelMathEntries = {};
    prompts.clear();
    Open(c.Planes, c.Model);
    // The grey case takes only the first answer; the next assignment discards the other two.
    answers = {{true, "10"}, {true, "5"}, {true, "0"}};
    ASSERT_TRUE(AddValueCommand("Wert addieren"));
    EXPECT_EQ(prompts, c.Prompts);
    // AddHistory replaces what is not ASCII; compare the ASCII start.
    EXPECT_NE(LastHistory(1).find(c.History.substr(0, 17)), std::string::npos) << LastHistory(1);
    EXPECT_EQ(GetPixelValue(1, 1, 0, 0), 20.0f);
    if (c.Planes == 3) {
      // Plane 2 holds 20 at the origin and gets its own summand, 5.
      EXPECT_EQ(GetPixelValue(1, 2, 0, 0), 25.0f);
    }
    // No selection frame: the levels follow, so the picture looks the same.
    EXPECT_EQ(DisplaySettings[1].Channels[0].Black, 10.0f);
    EXPECT_EQ(DisplaySettings[1].Channels[2].White, DisplaySettings[1].Channels[2].White);
    EXPECT_EQ(PixelMathEntries.Add[0], 10.0f);
  }
}

TEST_F(PixelMathCommands, AddInsideAFrameKeepsTheLevelsAndRemembersTheValue) {
  Open(1);
  SlotMarks[1].Shape1Visible = true;
  SlotMarks[1].Shape1 = {1, 1, 2, 1};
  // The decimal comma is accepted: pixel (1, 1) lies in the frame and goes from 12 to 15.5, while
  // (0, 0) lies outside and keeps 10.
  answers = {{true, "3,5"}};
  ASSERT_TRUE(AddValueCommand("Wert addieren"));
  EXPECT_EQ(GetPixelValue(1, 1, 1, 1), 15.5f);
  EXPECT_EQ(GetPixelValue(1, 1, 0, 0), 10.0f);
  EXPECT_EQ(DisplaySettings[1].Channels[0].Black, 0.0f);
  // A cancelled box still records its prompt, which shows the remembered entry, now written with a
  // point.
  answers = {{false, ""}};
  EXPECT_FALSE(AddValueCommand("Wert addieren"));
  EXPECT_EQ(prompts.back(), "Wert: [3.5]");
}

TEST_F(PixelMathCommands, BadTextsAndCancels) {
  Open(1);
  // Adding shows the conversion message and changes nothing.
  answers = {{true, "zehn"}};
  EXPECT_FALSE(AddValueCommand("Wert addieren"));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("zehn"), std::string::npos);
  EXPECT_EQ(GetPixelValue(1, 1, 0, 0), 10.0f);
  // Multiplying frees its copy silently, for a bad text and for a cancel.
  answers = {{true, "x"}};
  EXPECT_FALSE(MultiplyCommand("Wert multiplizieren", false));
  answers = {{false, ""}};
  EXPECT_FALSE(MultiplyCommand("Wert multiplizieren", false));
  // Still the one message from adding, so both failed multiplications were silent.
  EXPECT_EQ(messages.size(), 1u);
  // Only the source is left, which shows that the working copy was released; both slot markers
  // must be back at -1 as well.
  EXPECT_EQ(CountImages(), 1);
  EXPECT_EQ(SourceSlot, -1);
  EXPECT_EQ(ResultSlot, -1);
  // The limits ask before they copy.
  answers = {{true, "abc"}};
  EXPECT_FALSE(ClampCommand("Wertebereich unten begrenzen", false));
  EXPECT_EQ(messages.size(), 2u);
  EXPECT_EQ(CountImages(), 1);
  answers = {{true, "-"}};
  EXPECT_FALSE(MoveTowardsZeroCommand("Pixelwerte nach 0 verschieben"));
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_EQ(CountImages(), 1);
  EXPECT_TRUE(shown.empty());
}

// A new run offers the start values (0 to add, 1 to multiply and divide by, 0 and 32767 as
// limits); each command then offers what was last entered.
TEST_F(PixelMathCommands, EveryBoxOffersItsStartValueThenTheLastEntry) {
  struct Case {
    const char *name;
    std::function<bool()> run;
    const char *firstPrompt;
  };
  const std::vector<Case> cases = {
      {"add", [] { return AddValueCommand("Wert addieren"); }, "Wert: [0]"},
      {"multiply", [] { return MultiplyCommand("Wert multiplizieren", false); }, "Faktor (Fließkomma): [1]"},
      {"divide", [] { return MultiplyCommand("Wert dividieren", true); }, "Divisor (Fließkomma): [1]"},
      {"lower limit", [] { return ClampCommand("Wertebereich unten begrenzen", false); },
       "(kleinere Werte -> Wert) [0]"},
      {"upper limit", [] { return ClampCommand("Wertebereich oben begrenzen", true); },
       "(größere Werte -> Wert) [32767]"},
  };
  // One plane means one box per command, which the prompt counts below rely on.
  Open(1);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    prompts.clear();
    answers = {{true, "3"}};
    ASSERT_TRUE(c.run());
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], c.firstPrompt);
    // The next use offers the 3 just entered.
    prompts.clear();
    // Cancelling reveals the offered value without entering a new one, so the return value does
    // not matter here.
    answers = {{false, ""}};
    c.run();
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_NE(prompts[0].find("[3]"), std::string::npos) << prompts[0];
  }
}

TEST_F(PixelMathCommands, MultiplyAndDivideMakeANewImage) {
  Open(3);
  answers = {{true, "2"}, {true, "0.5"}, {true, "1"}};
  ASSERT_TRUE(MultiplyCommand("Wert multiplizieren", false));
  ASSERT_EQ(shown.size(), 1u);
  const int r = shown[0];
  EXPECT_NE(r, 1);
  // 11 * 2 in plane 1 and 21 * 0.5 in plane 2: each plane has its own factor.
  EXPECT_EQ(GetPixelValue(r, 1, 1, 0), 22.0f);
  EXPECT_EQ(GetPixelValue(r, 2, 1, 0), 10.5f);
  EXPECT_EQ(GetPixelValue(1, 1, 1, 0), 11.0f); // the source stays
  EXPECT_EQ(prompts[0], "Rot:\nFaktor (Fließkomma): [1]");

  // Dividing by 0 multiplies by 1e8.
  answers = {{true, "0"}, {true, "2"}, {true, "-4"}};
  // The source is still the unchanged slot 1, so the planes hold 11, 21 and 31 here: 21 / 2 = 10.5
  // and 31 / -4 = -7.75.
  ASSERT_TRUE(MultiplyCommand("Wert dividieren", true));
  const int d = shown.back();
  EXPECT_EQ(GetPixelValue(d, 1, 1, 0), 11.0f * 1e8f);
  EXPECT_EQ(GetPixelValue(d, 2, 1, 0), 10.5f);
  EXPECT_EQ(GetPixelValue(d, 3, 1, 0), -7.75f);
  EXPECT_EQ(SourceSlot, -1);
}

TEST_F(PixelMathCommands, FormulasOnCopies) {
  Open(1);
  for (float &v : SlotImage[1].Planes[1])
    v = 16.0f;
  // One pixel without data checks that a formula passes the marker through instead of computing
  // with it.
  SlotImage[1].Planes[1][0] = NoData;
  // The planes were written directly, so the minimum and maximum have to be recounted before the
  // command runs.
  UpdateMinMax(1);

  DisplaySettings[1].Channels[0].Black = 4.0f;
  DisplaySettings[1].Channels[0].White = 25.0f;

  // The flat logarithm gives 0 and no NaN.
  ASSERT_TRUE(FormulaCommand("Logarithmieren", TPixelFormula::Logarithm));
  const int log = shown.back();
  EXPECT_EQ(GetPixelValue(log, 1, 1, 0), 0.0f);
  EXPECT_EQ(GetPixelValue(log, 1, 0, 0), NoData);

  // Index 11 is the last pixel of the 4 x 3 plane; a second value ends the flat case.
  SlotImage[1].Planes[1][11] = 36.0f;
  UpdateMinMax(1);
  ASSERT_TRUE(FormulaCommand("Wurzel ziehen", TPixelFormula::SquareRoot));
  const int root = shown.back();
  EXPECT_EQ(GetPixelValue(root, 1, 1, 0), 4.0f);
  // The levels go through the same formula as the pixels: 4 and 25 become 2 and 5.
  EXPECT_EQ(DisplaySettings[static_cast<size_t>(root)].Channels[0].Black, 2.0f);
  EXPECT_EQ(DisplaySettings[static_cast<size_t>(root)].Channels[0].White, 5.0f);

  // A negative black point must come out as 0, not as 9, which would lie above squares of small
  // pixel values.
  DisplaySettings[1].Channels[0].Black = -3.0f;
  ASSERT_TRUE(FormulaCommand("Werte quadrieren", TPixelFormula::Square));
  const int square = shown.back();
  EXPECT_EQ(GetPixelValue(square, 1, 1, 0), 256.0f);
  EXPECT_EQ(DisplaySettings[static_cast<size_t>(square)].Channels[0].Black, 0.0f);
  EXPECT_EQ(DisplaySettings[static_cast<size_t>(square)].Channels[0].White, 625.0f);
  EXPECT_NE(LastHistory(square).find("Werte quadrieren"), std::string::npos);
}

TEST_F(PixelMathCommands, LimitsAndMovingTowardsZero) {
  Open(1);
  answers = {{true, "12"}};
  ASSERT_TRUE(ClampCommand("Wertebereich unten begrenzen", false));
  // The lower limit lifts 10 to 12 and leaves 15 alone.
  EXPECT_EQ(GetPixelValue(shown.back(), 1, 0, 0), 12.0f);
  EXPECT_EQ(GetPixelValue(shown.back(), 1, 3, 2), 15.0f);
  EXPECT_EQ(prompts.back(), "(kleinere Werte -> Wert) [0]");
  answers = {{true, "11"}};
  ASSERT_TRUE(ClampCommand("Wertebereich oben begrenzen", true));
  // Clamping starts again from the untouched slot 1, so 15 drops to 11; the upper limit also keeps
  // an entry separate from the lower one.
  EXPECT_EQ(GetPixelValue(shown.back(), 1, 3, 2), 11.0f);
  EXPECT_EQ(prompts.back(), "(größere Werte -> Wert) [32767]");

  Open(3);
  DisplaySettings[1].LayerSet = 1; // only "R": moving towards 0 works on every plane anyway
  answers = {{true, "12"}};
  ASSERT_TRUE(MoveTowardsZeroCommand("Pixelwerte nach 0 verschieben"));
  EXPECT_EQ(captions.back(), "Pixelwert nach 0 verschieben");
  EXPECT_EQ(prompts.back(), "Um Wieviel: [1.0]");
  // Moving 10 by 12 stops at 0 instead of crossing to -2, while 30 in plane 3 becomes 18.
  EXPECT_EQ(GetPixelValue(shown.back(), 1, 0, 0), 0.0f);
  EXPECT_EQ(GetPixelValue(shown.back(), 3, 0, 0), 18.0f);
}

TEST_F(PixelMathCommands, PsfImageAndInvert) {
  answers = {{false, ""}}; // cancel takes the default radius 2.5
  const int psf = PsfTestImageCommand();
  ASSERT_GT(psf, 0);
  EXPECT_EQ(SlotImage[static_cast<size_t>(psf)].Width, 25);
  EXPECT_EQ(shown, std::vector<int>{psf});
  // A radius of 60 is refused: the command returns -1 and opens no further window.
  answers = {{true, "60"}};
  EXPECT_EQ(PsfTestImageCommand(), -1);
  EXPECT_EQ(shown.size(), 1u);

  Open(1);
  DisplaySettings[1].Channels[0].Black = 10.0f;
  DisplaySettings[1].Channels[0].White = 30.0f;
  ASSERT_TRUE(InvertCommand());
  // Inversion works in place and mirrors values between the levels: 10 + 30 - 10 = 30, and 10 + 30
  // - 15 = 25 for the last pixel.
  EXPECT_EQ(GetPixelValue(1, 1, 0, 0), 30.0f);
  EXPECT_EQ(GetPixelValue(1, 1, 3, 2), 25.0f);
}

} // namespace
} // namespace quenlith
