#pragma once
// The rules behind the program's own small controls, kept apart from the widgets that
// apply them: the pointer test of the tool-bar buttons, the sorted insertion and scroll
// width of list boxes, and the face of the drop-down button TqnDDButton. Texts are UTF-8;
// their lengths count characters, not bytes.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// A screen point over a button: x in [left, left + width), y in [top - 2, top + height)
// (two pixels of tolerance above the button, where the drop-down lists' buttons sit).
bool PointOverButton(int left, int top, int width, int height, int x, int y);

// Inserts text into items kept in order of length, then of text, from index start on:
// nothing when an item equals the text without regard to case. The insertion index
// starts at the smaller of start and the item count and moves past every item shorter
// than the text and every item of the same length that sorts before it (ordinal, case
// sensitive). Returns the index inserted at, -1 when nothing was inserted.
int InsertSortedListItem(std::vector<std::string> &items, std::string_view text, int start);
// The horizontal scroll width a list needs: its widest item text + 4.
int ListScrollWidth(const std::vector<std::string> &items, const std::function<int(const std::string &)> &textWidth);
// Number of characters of a UTF-8 text.
int CharacterCount(std::string_view text);

// ---- TqnDDButton ----
struct TDropDownButtonFace {
  int TextX = 0;
  int TextY = 0;
  // Characters of the caption drawn; the caption is cut and ".." follows when Cut.
  int Characters = 0;
  bool Cut = false;
  bool Mark = false;            // the drop-down triangle is drawn
  int TriangleX[3] = {0, 0, 0}; // corners (b, y0), (b + 8, y0), (b + 4, y0 + 4)
  int TriangleY[3] = {0, 0, 0};
};
// Where the caption and the drop-down mark go on a button of width x height: a caption
// narrower than width - height is centred left of the mark, a wider one cut to
// length x (width - height - 2) / textWidth characters and "..", drawn from the left.
// A pressed button draws its caption and its mark one pixel right and down.
TDropDownButtonFace DropDownButtonFace(int width, int height, int textWidth, int textHeight, int captionCharacters,
                                       bool pressed, bool markShown);

} // namespace quenlith
