#include "core/AsciiText.h"

#include <algorithm>

namespace quenlith {

namespace {
std::vector<TAsciiReplacement> BuiltInReplacements() {
  return {{U'Ä', "Ae"}, {U'ä', "ae"}, {U'Ö', "Oe"}, {U'ö', "oe"}, {U'Ü', "Ue"}, {U'ü', "ue"}, {U'ß', "ss"}};
}

std::vector<TAsciiReplacement> &Table() {
  static std::vector<TAsciiReplacement> table = BuiltInReplacements();
  return table;
}

bool IsPrintableAscii(char c) {
  return c >= 32 && c <= 126;
}

// Code points of the Windows-1252 bytes 0x80..0x9F (undefined ones keep their C1 value).
constexpr char32_t High1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                   0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                   0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                   0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t Cp1252Char(unsigned char b) {
  if (b >= 0x80 && b < 0xA0)
    return High1252[b - 0x80];
  return b;
}

// Length of the well-formed UTF-8 character at s[i] (its code point in c); 0 when the
// bytes there are not UTF-8.
size_t Utf8CharAt(std::string_view s, size_t i, char32_t &c) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    c = b0;
    return 1;
  }
  if ((b0 & 0xE0) == 0xC0)
    len = 2, c = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0)
    len = 3, c = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0)
    len = 4, c = b0 & 0x07, min = 0x10000;
  else
    return 0;
  if (i + len > s.size())
    return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80)
      return 0;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
    return 0;
  return len;
}

bool WholeTextIsUtf8(std::string_view s) {
  char32_t c = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t len = Utf8CharAt(s, i, c);
    if (len == 0)
      return false;
    i += len;
  }
  return true;
}

void AppendReplacement(std::string &out, char32_t c) {
  for (const TAsciiReplacement &r : Table()) {
    if (r.Char != c)
      continue;
    for (char ch : r.Text)
      if (IsPrintableAscii(ch))
        out += ch;
    return;
  }
}
} // namespace

void SetAsciiReplacements(std::vector<TAsciiReplacement> table) {
  Table() = table.empty() ? BuiltInReplacements() : std::move(table);
}

const std::vector<TAsciiReplacement> &AsciiReplacements() {
  return Table();
}

void ReplaceNonAsciiChars(std::string &text) {
  if (std::all_of(text.begin(), text.end(), IsPrintableAscii))
    return;
  // A text is either UTF-8 as a whole or 8-bit as a whole; mixing the two readings
  // would turn one Windows-1252 umlaut next to a UTF-8 one into noise.
  const bool utf8 = WholeTextIsUtf8(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t c = 0;
    size_t len = 1;
    if (utf8)
      len = Utf8CharAt(text, i, c);
    else
      c = Cp1252Char(static_cast<unsigned char>(text[i]));
    if (c >= 32 && c <= 126)
      out += static_cast<char>(c);
    else
      AppendReplacement(out, c);
    i += len;
  }
  text = std::move(out);
}

std::string MakeAsciiText(std::string_view text) {
  std::string s(text);
  ReplaceNonAsciiChars(s);
  return s;
}

std::string MakeAsciiShortString(std::string_view text, int maxLength) {
  std::string s = MakeAsciiText(text);
  s.resize(std::min(s.size(), static_cast<size_t>(std::max(maxLength, 0))));
  return s;
}

} // namespace quenlith
