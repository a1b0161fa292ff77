#pragma once
// Plain printable ASCII (codes 32..126) for texts that end up in FITS header cards.
// The input is the program's UTF-8; bytes that are not well-formed UTF-8 are read as
// Windows-1252, as 8-bit text from older files and camera tags usually is. Every
// character outside 32..126 is removed; when a replacement is known for it, the
// replacement takes its place (one replacement per character, however many bytes the
// character takes). A character without a replacement is dropped.
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

struct TAsciiReplacement {
  char32_t Char = 0; // Unicode code point of the character replaced
  std::string Text;  // its replacement; only its printable ASCII characters are used
};

// The replacements in use: the built-in pairs (German umlauts and sharp s) until a
// language file installs its own list. An empty list installs the built-in pairs again.
void SetAsciiReplacements(std::vector<TAsciiReplacement> table);
const std::vector<TAsciiReplacement> &AsciiReplacements();

// In place: the text becomes printable ASCII as described above.
void ReplaceNonAsciiChars(std::string &text);
std::string MakeAsciiText(std::string_view text);
// MakeAsciiText cut to maxLength characters (nothing for maxLength <= 0).
std::string MakeAsciiShortString(std::string_view text, int maxLength);

} // namespace quenlith
