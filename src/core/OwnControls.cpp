/*
 * Computes hit tests, list order and drawing positions from plain numbers and texts, without
 * touching a widget. List insertion decodes UTF-8 into code points first, so lengths and order
 * refer to characters; duplicates are found on case-folded text, but the sorting uses the text as
 * it stands. The functions share no state, and only the list insertion changes an argument.
 */
#include "core/OwnControls.h"

#include <algorithm>
#include <cstdint>

namespace quenlith {

namespace {

// The code points of a UTF-8 text; a byte that does not start a well-formed sequence
// counts as one character of its own.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    char32_t c = b;
    // The lead byte tells how many continuation bytes follow and which of its bits belong to the
    // character. Stray continuation bytes, 0xC0, 0xC1 and bytes from 0xF8 up keep extra at 0 and
    // so stand alone.
    if (b >= 0xF0 && b < 0xF8) {
      extra = 3;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      extra = b < 0xF0 ? 2 : 0;
      c = b & 0x0F;
    } else if (b >= 0xC2) {
      extra = 1;
      c = b & 0x1F;
    }
    // The whole sequence must lie within the text before its bytes are read. For 0xC3 0xA9, c
    // starts as 3 and ends as 3 * 64 + 0x29 = 0xE9.
    bool ok = extra > 0 && i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      ok = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (ok) {
      out.push_back(c);
      i += static_cast<std::size_t>(extra) + 1;
    } else {
      out.push_back(b);
      // Only the lead byte is used up, so the bytes after it are examined again as possible
      // starts.
      ++i;
    }
  }
  return out;
}

// Lower case for the letters of the scripts the language files use: ASCII, Latin-1 and
// basic Cyrillic.
char32_t FoldCase(char32_t c) {
  // 0xD7 is the multiplication sign; adding 0x20 would turn it into the division sign.
  if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x410 && c <= 0x42F))
    return c + 0x20;
  if (c >= 0x400 && c <= 0x40F)
    return c + 0x50;
  return c;
}

bool SameTextIgnoringCase(const std::u32string &a, const std::u32string &b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char32_t x, char32_t y) { return FoldCase(x) == FoldCase(y); });
}

} // namespace

bool PointOverButton(int left, int top, int width, int height, int x, int y) {
  // In 64 bits the sums with width and height cannot overflow.
  const std::int64_t l = left, t = top;
  return x >= l && x < l + width && y >= t - 2 && y < t + height;
}

int CharacterCount(std::string_view text) {
  return static_cast<int>(CodePoints(text).size());
}

int InsertSortedListItem(std::vector<std::string> &items, std::string_view text, int start) {
  const std::u32string t = CodePoints(text);
  // The whole list is searched for a duplicate, including the items before start.
  for (const std::string &item : items)
    if (SameTextIgnoringCase(CodePoints(item), t))
      return -1;
  const int count = static_cast<int>(items.size());
  // Items before start are not compared for order, so they keep their places in front. With start
  // 0, "bb" goes between "a" and "ccc" at index 1.
  int index = std::clamp(start, 0, count);
  while (index < count) {
    const std::u32string item = CodePoints(items[static_cast<size_t>(index)]);
    // Code-point order is the ordinal order of the characters.
    if (item.size() < t.size() || (item.size() == t.size() && item < t))
      ++index;
    else
      break;
  }
  items.insert(items.begin() + index, std::string(text));
  return index;
}

int ListScrollWidth(const std::vector<std::string> &items, const std::function<int(const std::string &)> &textWidth) {
  int widest = 0;
  for (const std::string &item : items)
    widest = std::max(widest, textWidth(item));
  return widest + 4;
}

TDropDownButtonFace DropDownButtonFace(int width, int height, int textWidth, int textHeight, int captionCharacters,
                                       bool pressed, bool markShown) {
  TDropDownButtonFace face;
  const int shift = pressed ? 1 : 0;
  face.TextY = (height - textHeight) / 2 + shift;
  // A square of the button's height is set aside for the mark. At 100 x 20 a text 40 wide fits
  // into the remaining 80 and starts at (80 - 40) / 2 + 2 = 22.
  if (textWidth < width - height) {
    face.TextX = (width - height - textWidth) / 2 + 2 + shift;
    face.Characters = captionCharacters;
  } else {
    face.Cut = true;
    face.TextX = 2 + shift;
    // At 100 x 20, 20 characters measuring 156 keep 20 * 78 / 156 = 10. On a button hardly wider
    // than high the product can be negative, which the clamp turns into 0.
    const std::int64_t kept =
        textWidth > 0 ? static_cast<std::int64_t>(captionCharacters) * (width - height - 2) / textWidth : 0;
    face.Characters = static_cast<int>(std::clamp<std::int64_t>(kept, 0, captionCharacters));
  }
  face.Mark = markShown;
  if (markShown) {
    // The released mark is the one moved, one pixel left and up. At 100 x 20 its corner is (87, 8)
    // released and (88, 9) pressed.
    const int released = pressed ? 0 : 1;
    const int b = width - height / 2 - 2 - released;
    const int y0 = height / 2 - 1 - released;
    face.TriangleX[0] = b;
    face.TriangleX[1] = b + 8;
    face.TriangleX[2] = b + 4;
    face.TriangleY[0] = y0;
    face.TriangleY[1] = y0;
    face.TriangleY[2] = y0 + 4;
  }
  return face;
}

} // namespace quenlith
