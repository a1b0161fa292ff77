#pragma once
// Text services of the batch lists: columns counted in characters, the two kinds of
// upper-casing, and file names compared without regard to letter case.
//
// The program's strings are UTF-8, while the batch list was designed for 8-bit text in
// which every character takes one column; these helpers count code points so that "ä"
// still takes one column. Bytes that are no well-formed UTF-8 count one column each and
// are never split, so any byte string is safe to pass.
#include <cstddef>
#include <string>
#include <string_view>

namespace quenlith {

// Number of characters (code points) of the text.
std::size_t CharCount(std::string_view text);
// The text from the 1-based character column to its end, at most maxChars characters;
// empty when the text is shorter than column.
std::string TextFromColumn(std::string_view text, int column, int maxChars = 255);
// The character at the 1-based column as its bytes (one code point); empty past the end.
std::string_view CharAtColumn(std::string_view text, int column);

// ASCII letters a-z become A-Z; every other character stays ("ä" and "ß" too).
std::string AsciiUpper(std::string_view text);
// ASCII and the Latin-1 letters (à..þ without ÷) in upper case; "ß" and "ÿ" stay.
std::string LatinUpper(std::string_view text);

// Compares two names letter case ignored (ASCII and the Latin-1 letters, as LatinUpper
// folds them); <0, 0, >0 like strcmp on the folded bytes.
int CompareTextIgnoringCase(std::string_view a, std::string_view b);
inline bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CompareTextIgnoringCase(a, b) == 0;
}

} // namespace quenlith
