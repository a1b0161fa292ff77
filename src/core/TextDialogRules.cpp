/*
 * Does the arithmetic between pixels, table cells and character codes, and keeps the option bits
 * and the transparency in range. A table size gives a cell size, which the mouse lookup, the
 * origin and the frame all take, so the margins of 8 and 4 must agree between them.
 */
#include "core/TextDialogRules.h"

#include "core/Encoding.h"
#include "core/NumberText.h"

#include <algorithm>

namespace quenlith {

TTextCellSize TextCellSize(int tableWidth, int tableHeight) {
  return {std::max((tableWidth - 16) / TextTableColumns, 1), std::max((tableHeight - 10) / TextTableRows, 1)};
}

// With 20 x 20 cells, x = 50 gives (50 - 8) / 20 = column 2, whose origin is x = 48. The inner max
// guards the division against a zero size.
TTextCell TextCellAt(int x, int y, TTextCellSize size) {
  // Positions left of or above the first cell belong to it (division truncates toward 0).
  const int column = (x - 8) / std::max(size.Width, 1);
  const int row = (y - 4) / std::max(size.Height, 1);
  return {std::clamp(column, 0, TextTableColumns - 1), std::clamp(row, 0, TextTableRows - 1)};
}

int TextCellCode(TTextCell cell) {
  return cell.Row * TextTableColumns + cell.Column;
}

TTextPoint TextCellOrigin(TTextCell cell, TTextCellSize size) {
  return {cell.Column * size.Width + 8, cell.Row * size.Height + 4};
}

TTextRect TextCellFrame(TTextCell cell, TTextCellSize size, int topPanelHeight) {
  return {cell.Column * size.Width + 7, cell.Row * size.Height + topPanelHeight + 3, size.Width + 2, size.Height};
}

int TextTableFontPoints(TTextCellSize size) {
  return std::min(size.Width, size.Height * 2 / 3);
}

std::string TextCellCharacter(int code) {
  if (code < 32 || code > 255 || code == 127)
    return std::string();
  const unsigned char c = static_cast<unsigned char>(code);
  if (c == 0x81 || c == 0x8D || c == 0x8F || c == 0x90 || c == 0x9D)
    return std::string();
  return Cp1252ToUtf8(std::string(1, static_cast<char>(c)));
}

int FontOptionsWithBits(int fontOptions, int optionBits) {
  // Masking both sides keeps stray option bits out of the size: 197 (12 * 16 + 5) with options 8
  // becomes 192 + 8 = 200.
  return (fontOptions & ~15) | (optionBits & 15);
}

int ClampTextTransparency(int percent) {
  return std::clamp(percent, 0, MaxTextTransparency);
}

int TextTransparencyFromText(std::string_view text) {
  return ClampTextTransparency(StrToIntDef(text, 0));
}

} // namespace quenlith
