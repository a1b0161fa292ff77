#pragma once
// The rules of the text dialog "Text einfügen": its character table of 32 x 8 cells (the
// characters 0..255 of the Windows code page), the red frame around the cell under the
// mouse, the option bits of FontOptions and the transparency field.
#include <string>
#include <string_view>

namespace quenlith {

inline constexpr int TextTableColumns = 32;
inline constexpr int TextTableRows = 8;

struct TTextCellSize {
  int Width = 1;
  int Height = 1;
};
// (table width - 16) div 32 by (table height - 10) div 8, at least 1 x 1.
TTextCellSize TextCellSize(int tableWidth, int tableHeight);

struct TTextCell {
  int Column = 0;
  int Row = 0;
  bool operator==(const TTextCell &) const = default;
};
// The cell under the mouse at table position (x, y), held in 0..31 x 0..7.
TTextCell TextCellAt(int x, int y, TTextCellSize size);
// Character code of a cell: row * 32 + column.
int TextCellCode(TTextCell cell);
// Where a cell's character is drawn: (column * width + 8, row * height + 4).
struct TTextPoint {
  int X = 0;
  int Y = 0;
  bool operator==(const TTextPoint &) const = default;
};
TTextPoint TextCellOrigin(TTextCell cell, TTextCellSize size);
// The red frame: at (column * width + 7, row * height + topPanelHeight + 3), (width + 2) x height.
struct TTextRect {
  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool operator==(const TTextRect &) const = default;
};
TTextRect TextCellFrame(TTextCell cell, TTextCellSize size, int topPanelHeight);
// The character height of the table's font in points: min(width, height * 2 div 3).
int TextTableFontPoints(TTextCellSize size);
// The character of a code as UTF-8 (Windows-1252); empty for the control codes 0..31 and
// 127 and the codes the code page leaves undefined, which cannot be part of a text.
std::string TextCellCharacter(int code);

// ---- FontOptions: text size * 16 + four option bits ----
inline constexpr int TextOptionRounded = 1;     // "Text abgerundet"
inline constexpr int TextOptionShadow = 2;      // "Schatten"
inline constexpr int TextOptionThreeD = 4;      // "3D Effekt"
inline constexpr int TextOptionTransparent = 8; // "Transparenz"
// fontOptions with its low four bits replaced by the options.
int FontOptionsWithBits(int fontOptions, int optionBits);

// ---- Transparency ----
inline constexpr int MaxTextTransparency = 100;
// A stored or typed percentage held in 0..100; outside it the stamped text would be
// inverted or overshoot.
int ClampTextTransparency(int percent);
// The field's text as an integer (0 when it is not one), held in 0..100.
int TextTransparencyFromText(std::string_view text);

} // namespace quenlith
