// The channel progress: its percentage over rows, regions and worked-on layers, the
// label texts, and what reaches the image window's progress display.
#include "display/ChannelProgress.h"

#include "core/DisplaySettings.h"
#include "core/ShellHooks.h"
#include "core/Slots.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace quenlith;

namespace {

// Checks how a work position becomes a percentage and a label, and which calls then reach the
// display hooks. The fixture replaces two shell hooks with recorders, so ShowChannelProgress and
// HideChannelProgress can be observed without a real window. Slots are global state that the tests
// fill through Image, and the fixture resets them before and after each test. The percentage and
// label functions are first tested directly with tables, then together through the hook.
class ChannelProgressTest : public ::testing::Test {
protected:
  // One recorded hook call. The label is held by value because the hook receives it only by
  // reference.
  struct Shown {
    int slot, plane, percent;
    std::string label;
  };
  std::vector<Shown> shown;
  int pumped = 0;

  void SetUp() override {
    ResetAllSlots();
    // The reset has to come before the two assignments below, or it would discard the recorders.
    ResetShellHooks();
    Hooks().showChannelProgress = [this](int slot, int plane, int percent, const std::string &label) {
      shown.push_back({slot, plane, percent, label});
    };
    Hooks().processPendingEvents = [this] { ++pumped; };
  }
  void TearDown() override {
    // Both recorders capture this fixture, so they must not stay installed once it is destroyed.
    ResetShellHooks();
    ResetAllSlots();
  }
  // Fills in only the slot's description, not pixel data or the window flag. A test that expects
  // output in a window must set SlotHasWindow itself.
  static void Image(int slot, int height, bool colour, int model = 0, int layers = 0) {
    const size_t s = static_cast<size_t>(slot);
    SlotUsed[s] = true;
    SlotImage[s].Width = 10;
    SlotImage[s].Height = height;
    SlotImage[s].IsColor = colour;
    SlotImage[s].PlaneCount = colour ? 3 : 1;
    SlotImage[s].ColorModel = model;
    DisplaySettings[s].LayerSet = layers;
  }
};

TEST_F(ChannelProgressTest, PercentOverRowsRegionsAndLayers) {
  Image(1, 200, false);
  Image(2, 200, true);
  Image(3, 200, true, 0, 4); // layers "RB"
  struct Case {
    const char *name;
    int slot, channel;
    bool regionRows;
    float position;
    bool fixedThirds, isPercent, singleChannel;
    int expected;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // With several channels, the finished ones count as whole shares. Channel 2 of 3 at row 100 of
  // 200 gives (1 + 0.5) / 3 = 50. With only R and B worked on, channel 3 is the second of two, so
  // the same row gives (1 + 0.5) / 2 = 75.
  const Case cases[] = {
      {"grey, 50 of 200 rows", 1, 1, false, 50, false, false, false, 25},
      {"grey, 199 of 200 rows: round(19900) div 200", 1, 1, false, 199, false, false, false, 99},
      {"grey region rows 0..99 at 50: 5000 / 99.01", 1, 1, true, 50, false, false, false, 50},
      {"RGB all layers, channel 2 at 100 of 200", 2, 2, false, 100, false, false, false, 50},
      {"RGB layers R and B, channel 3 at 100", 3, 3, false, 100, false, false, false, 75},
      {"RGB layers R and B, channel 1 at 100", 3, 1, false, 100, false, false, false, 25},
      {"fixed thirds, channel 3 at the height: 99.9", 2, 3, false, 200, true, false, false, 100},
      {"fixed thirds, channel 2 at half", 2, 2, false, 100, true, false, false, 50},
      {"fixed thirds with region rows 0..99, channel 1 at 99", 2, 1, true, 99, true, false, false, 33},
      {"single channel of a colour image", 2, 3, false, 50, false, false, true, 25},
      {"percent as given", 2, 2, false, 42.4f, false, true, false, 42},
      {"percent NaN", 2, 2, false, nan, false, true, false, 0},
      {"channel 0", 2, 0, false, 100, false, false, false, 0},
      {"channel 4", 2, 4, false, 100, false, false, false, 0},
      {"slot 0", 0, 1, false, 100, false, false, false, 0},
      {"unused slot", 9, 1, false, 100, false, false, false, 0},
  };
  // Only cases with regionRows set depend on these bounds: row 50 gives 25 over the 200 image rows
  // but 50 over the region.
  RegionY0 = 0;
  RegionY1 = 99;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChannelProgressPercent(c.slot, c.channel, c.regionRows, c.position, c.fixedThirds, c.isPercent,
                                     c.singleChannel),
              c.expected);
  }
}

TEST_F(ChannelProgressTest, LabelsNameTheChannelOfColourImages) {
  Image(1, 10, false);
  Image(2, 10, true);
  Image(3, 10, true, 1);
  struct Case {
    int slot, channel;
    bool single;
    const char *expected;
  };
  // The channel name is left out for grey images and for single-channel work. Color model 1
  // switches the names from Rot, Grün, Blau to Y, U, V.
  const Case cases[] = {
      {1, 1, false, "Glätten"},      {2, 1, false, "Glätten Rot"}, {2, 2, false, "Glätten Grün"},
      {2, 3, false, "Glätten Blau"}, {3, 1, false, "Glätten Y"},   {3, 2, false, "Glätten U"},
      {3, 3, false, "Glätten V"},    {2, 2, true, "Glätten"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(ChannelProgressLabel(c.slot, c.channel, c.single, "Glätten"), c.expected);
  }
}

TEST_F(ChannelProgressTest, ShowsInTheWindowAndAlwaysPumpsEvents) {
  Image(2, 200, true);
  Image(5, 200, true);
  SlotHasWindow[5] = true;
  // Slot 2 is worked on, its progress shows in slot 5's window.
  ShowChannelProgress(2, 5, 2, 100.0f, false, false, false, false, "Schärfen");
  // Must be an ASSERT, since the following lines index into shown.
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].slot, 5);
  EXPECT_EQ(shown[0].plane, 2);
  EXPECT_EQ(shown[0].percent, 50);
  EXPECT_EQ(shown[0].label, "Schärfen Grün");
  EXPECT_EQ(pumped, 1);

  ShowChannelProgress(2, 5, 0, 0.0f, false, false, false, false, "Schärfen"); // channel 0 hides
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].percent, HiddenProgress);
  EXPECT_EQ(pumped, 2);

  // Slot 2 is in use but has no window, so nothing is recorded, yet events are still pumped.
  ShowChannelProgress(2, 2, 1, 10.0f, false, false, false, false, "Schärfen"); // no window
  EXPECT_EQ(shown.size(), 2u);
  EXPECT_EQ(pumped, 3);

  HideChannelProgress(5);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[2].percent, HiddenProgress);
  // Hiding also depends on the window: slot 5 above got a call, slot 2 gets none.
  HideChannelProgress(2);
  EXPECT_EQ(shown.size(), 3u);
}

} // namespace
