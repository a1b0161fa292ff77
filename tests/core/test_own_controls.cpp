// Rules of the program's own controls: the pointer test of tool-bar buttons, sorted
// insertion into list boxes and their scroll width, and the face of the drop-down button.
#include "core/OwnControls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quenlith;

namespace {

TEST(PointOverButton, TwoPixelsOfToleranceAbove) {
  struct Row {
    int X, Y;
    bool Over;
  };
  // Button at (10, 20), 30 x 40.
  const Row rows[] = {{10, 20, true},  {10, 18, true}, {10, 17, false}, {39, 59, true},
                      {40, 30, false}, {9, 30, false}, {25, 60, false}};
  for (const Row &r : rows) {
    SCOPED_TRACE(::testing::Message() << r.X << "," << r.Y);
    EXPECT_EQ(PointOverButton(10, 20, 30, 40, r.X, r.Y), r.Over);
  }
}

TEST(InsertSortedListItem, KeepsLengthThenTextOrder) {
  struct Case {
    const char *Name;
    std::vector<std::string> Items;
    const char *Text;
    int Start;
    int Index; // -1: not inserted
    std::vector<std::string> After;
  };
  const Case cases[] = {
      {"between its neighbours", {"ab", "abc", "abd"}, "abb", 0, 1, {"ab", "abb", "abc", "abd"}},
      {"equal without case: not inserted", {"ab", "abc", "abd"}, "ABC", 0, -1, {"ab", "abc", "abd"}},
      {"umlauts compared without case", {"Größe"}, "GRÖSSE", 0, 1, {"Größe", "GRÖSSE"}},
      {"umlaut letters fold too", {"Äpfel"}, "äpfel", 0, -1, {"Äpfel"}},
      {"longest goes last", {"a", "bb"}, "ccc", 0, 2, {"a", "bb", "ccc"}},
      {"shortest goes first", {"bb", "ccc"}, "a", 0, 0, {"a", "bb", "ccc"}},
      {"case-sensitive order among equal lengths", {"Ab", "ab"}, "aA", 0, 1, {"Ab", "aA", "ab"}},
      {"from the start index on", {"zzzz", "x", "yy"}, "y", 1, 2, {"zzzz", "x", "y", "yy"}},
      {"items before the start index are passed over", {"zzzz"}, "a", 1, 1, {"zzzz", "a"}},
      {"start beyond the end appends", {"a"}, "b", 9, 1, {"a", "b"}},
      {"empty list", {}, "neu", 0, 0, {"neu"}},
      {"length counts characters, not bytes", {"ab", "abc"}, "äb", 0, 1, {"ab", "äb", "abc"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> items = c.Items;
    EXPECT_EQ(InsertSortedListItem(items, c.Text, c.Start), c.Index);
    EXPECT_EQ(items, c.After);
  }
}

TEST(ListScrollWidth, WidestItemPlusFour) {
  const auto width = [](const std::string &s) { return static_cast<int>(s.size()) * 7; };
  EXPECT_EQ(ListScrollWidth({"a", "abcd", "ab"}, width), 32);
  EXPECT_EQ(ListScrollWidth({}, width), 4);
  EXPECT_EQ(CharacterCount("Grün"), 4);
  EXPECT_EQ(CharacterCount("\xFF\xFE"), 2); // broken UTF-8 counts byte by byte
}

TEST(DropDownButtonFace, CentredOrCutCaptionAndTheMark) {
  // Released, caption narrower than width - height: centred left of the mark.
  TDropDownButtonFace f = DropDownButtonFace(100, 25, 40, 13, 6, false, true);
  EXPECT_FALSE(f.Cut);
  EXPECT_EQ(f.TextX, (100 - 25 - 40) / 2 + 2);
  EXPECT_EQ(f.TextY, (25 - 13) / 2);
  EXPECT_EQ(f.Characters, 6);
  EXPECT_TRUE(f.Mark);
  const int b = 100 - 12 - 2 - 1, y0 = 12 - 1 - 1;
  EXPECT_EQ(f.TriangleX[0], b);
  EXPECT_EQ(f.TriangleX[1], b + 8);
  EXPECT_EQ(f.TriangleX[2], b + 4);
  EXPECT_EQ(f.TriangleY[0], y0);
  EXPECT_EQ(f.TriangleY[2], y0 + 4);

  // Pressed: caption and mark one pixel right and down.
  const TDropDownButtonFace p = DropDownButtonFace(100, 25, 40, 13, 6, true, true);
  EXPECT_EQ(p.TextX, f.TextX + 1);
  EXPECT_EQ(p.TextY, f.TextY + 1);
  EXPECT_EQ(p.TriangleX[0], b + 1);
  EXPECT_EQ(p.TriangleY[0], y0 + 1);

  // A caption 120 pixels wide on a button 100 wide: cut and drawn from the left.
  f = DropDownButtonFace(100, 25, 120, 13, 20, false, true);
  EXPECT_TRUE(f.Cut);
  EXPECT_EQ(f.TextX, 2);
  EXPECT_EQ(f.Characters, 20 * (100 - 25 - 2) / 120);
  EXPECT_EQ(DropDownButtonFace(100, 25, 120, 13, 20, true, true).TextX, 3);
  // Exactly width - height wide is already too wide.
  EXPECT_TRUE(DropDownButtonFace(100, 25, 75, 13, 10, false, true).Cut);

  EXPECT_FALSE(DropDownButtonFace(100, 25, 40, 13, 6, false, false).Mark);
  // A degenerate button keeps the numbers sane.
  f = DropDownButtonFace(10, 25, 0, 13, 0, false, true);
  EXPECT_TRUE(f.Cut);
  EXPECT_EQ(f.Characters, 0);
}

} // namespace
