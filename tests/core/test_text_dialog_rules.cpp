// The text dialog's character table, its option bits and the transparency, also as read
// from the settings file.
#include "core/Settings.h"
#include "core/TextDialogRules.h"

#include <gtest/gtest.h>

using namespace quenlith;

// Pixel positions map to a table of 32 by 8 cells. The margins take 16 and 10 pixels, so 656 by
// 250 gives cells of 640 / 32 = 20 by 240 / 8 = 30. Codes run along the rows: cell (3, 2) is 2 *
// 32 + 3 = 67.
TEST(TextDialogRules, CellUnderTheMouse) {
  const TTextCellSize size = TextCellSize(16 + 32 * 20, 10 + 8 * 30);
  EXPECT_EQ(size.Width, 20);
  EXPECT_EQ(size.Height, 30);
  const TTextCell c = TextCellAt(8 + 3 * size.Width, 4 + 2 * size.Height, size);
  EXPECT_EQ(c, (TTextCell{3, 2}));
  EXPECT_EQ(TextCellCode(c), 67);
  EXPECT_EQ(TextCellCharacter(67), "C");
  // Outside the cells the nearest edge cell is held.
  EXPECT_EQ(TextCellAt(0, 0, size), (TTextCell{0, 0}));
  EXPECT_EQ(TextCellAt(-50, 9000, size), (TTextCell{0, 7}));
  EXPECT_EQ(TextCellAt(9000, -50, size), (TTextCell{31, 0}));
  EXPECT_EQ(TextCellAt(8 + 32 * 20, 4 + 8 * 30, size), (TTextCell{31, 7}));
  // A table too small for the cells still has cells of one pixel.
  EXPECT_EQ(TextCellSize(3, 3).Width, 1);
  EXPECT_EQ(TextCellSize(3, 3).Height, 1);
}

TEST(TextDialogRules, FrameAndDrawingPlaces) {
  const TTextCellSize size{20, 30};
  // The frame starts one pixel left of and above the cell's origin (68, 64), shifted down by the
  // 40 passed in: 64 + 40 - 1 = 103.
  EXPECT_EQ(TextCellFrame({3, 2}, size, 40), (TTextRect{67, 103, 22, 30}));
  EXPECT_EQ(TextCellOrigin({3, 2}, size), (TTextPoint{68, 64}));
  EXPECT_EQ(TextTableFontPoints({20, 30}), 20);
  EXPECT_EQ(TextTableFontPoints({20, 15}), 10);
}

TEST(TextDialogRules, CharactersOfTheCodePage) {
  // Expected texts are UTF-8; control codes, unassigned codes and codes past 255 give an empty
  // text.
  struct Case {
    int Code;
    const char *Text;
  } const cases[] = {{32, " "},          {65, "A"},          {126, "~"}, {0x80, "\xE2\x82\xAC"},
                     {0xE4, "\xC3\xA4"}, {0xFF, "\xC3\xBF"}, {0, ""},    {10, ""},
                     {31, ""},           {127, ""},          {0x81, ""}, {0x9D, ""},
                     {256, ""}};
  for (const Case &c : cases)
    EXPECT_EQ(TextCellCharacter(c.Code), c.Text) << c.Code;
}

TEST(TextDialogRules, OptionBitsReplaceOnlyTheLowFour) {
  // 165 is 160 + 5: the 5 gives way to the two flags, together 10, and the 160 stays.
  EXPECT_EQ(FontOptionsWithBits(165, TextOptionShadow | TextOptionTransparent), 170);
  EXPECT_EQ(FontOptionsWithBits(175, 0), 160);
  // High bits of the new value are dropped: 0x35 counts as 5, so 16 + 5 = 21.
  EXPECT_EQ(FontOptionsWithBits(16, 0x35), 21);
}

TEST(TextDialogRules, TransparencyHeldIn0To100) {
  struct Case {
    const char *Text;
    int Expected;
  } const cases[] = {{"50", 50}, {"0", 0},   {"100", 100}, {"101", 100}, {"250", 100},
                     {"-5", 0},  {"abc", 0}, {"", 0},      {"12.5", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(TextTransparencyFromText(c.Text), c.Expected) << c.Text;
}

TEST(TextDialogRules, TransparencyFromTheSettingsFileIsClamped) {
  for (const auto &[line, expected] : std::initializer_list<std::pair<const char *, int>>{
           {"Ttrans: 250", 100}, {"Ttrans: -20", 0}, {"Ttrans: 75", 75}, {"Ttrans: viel", 50}}) {
    // Reset for each line, or a line that sets nothing would leave the 75 of the case before
    // instead of 50.
    ResetSettings();
    ApplySettingsLines({line});
    EXPECT_EQ(TextTransparency, expected) << line;
  }
  ResetSettings();
}
