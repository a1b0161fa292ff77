#include "batch/BatchText.h"

namespace quenlith {

namespace {

bool IsContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// Bytes of the character starting at i: a lead byte with its continuation bytes (as many
// as it announces and the text holds), or the single byte.
std::size_t CharLength(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if (c >= 0xC2 && c <= 0xDF)
    n = 2;
  else if (c >= 0xE0 && c <= 0xEF)
    n = 3;
  else if (c >= 0xF0 && c <= 0xF4)
    n = 4;
  std::size_t len = 1;
  while (len < n && i + len < s.size() && IsContinuation(static_cast<unsigned char>(s[i + len])))
    ++len;
  return len < n ? 1 : len;
}

// Start byte of the 1-based character column; s.size() when the text is shorter.
std::size_t ColumnOffset(std::string_view s, int column) {
  std::size_t i = 0;
  for (int c = 1; c < column && i < s.size(); ++c)
    i += CharLength(s, i);
  return i;
}

// The folded byte pair of Latin-1 letters in UTF-8: C3 A0..BE (except B7, the division
// sign) become C3 80..9E.
char FoldSecond(unsigned char lead, unsigned char second) {
  if (lead == 0xC3 && second >= 0xA0 && second <= 0xBE && second != 0xB7)
    return static_cast<char>(second - 0x20);
  return static_cast<char>(second);
}

} // namespace

std::size_t CharCount(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += CharLength(text, i))
    ++n;
  return n;
}

std::string TextFromColumn(std::string_view text, int column, int maxChars) {
  if (column < 1)
    column = 1;
  const std::size_t start = ColumnOffset(text, column);
  std::size_t end = start;
  for (int n = 0; n < maxChars && end < text.size(); ++n)
    end += CharLength(text, end);
  return std::string(text.substr(start, end - start));
}

std::string_view CharAtColumn(std::string_view text, int column) {
  if (column < 1)
    return {};
  const std::size_t start = ColumnOffset(text, column);
  if (start >= text.size())
    return {};
  return text.substr(start, CharLength(text, start));
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LatinUpper(std::string_view text) {
  std::string out = AsciiUpper(text);
  for (std::size_t i = 0; i + 1 < out.size(); ++i)
    if (static_cast<unsigned char>(out[i]) == 0xC3)
      out[i + 1] = FoldSecond(0xC3, static_cast<unsigned char>(out[i + 1]));
  return out;
}

int CompareTextIgnoringCase(std::string_view a, std::string_view b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  unsigned char prevA = 0, prevB = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(a[i]);
    auto cb = static_cast<unsigned char>(b[i]);
    const auto fa = static_cast<unsigned char>(ca >= 'a' && ca <= 'z' ? ca - 32 : FoldSecond(prevA, ca));
    const auto fb = static_cast<unsigned char>(cb >= 'a' && cb <= 'z' ? cb - 32 : FoldSecond(prevB, cb));
    if (fa != fb)
      return fa < fb ? -1 : 1;
    prevA = ca;
    prevB = cb;
  }
  if (a.size() == b.size())
    return 0;
  return a.size() < b.size() ? -1 : 1;
}

} // namespace quenlith
