#pragma once
// The language file and translated texts. Every translatable text has a 32-bit text id:
// byte 0 the section of the file, byte 1 the entry number, bytes 2 and 3 up to two
// sub-keys. GetLangText(id, german) returns the file's text for the id, or the German text
// when there is no file or no entry.
//
// The file is the first "QNlang_*.txt" in the program folder (sorted by name). Sections
// begin with a header line "[" + number + "_" + free name, in ascending order; entries
// are "[e]text", "[e.s]text" or "[e.s.t]text"; lines that do not begin with "[" continue
// the text before them (joined with CR LF); empty lines are dropped. The file may be
// Windows-1252 or UTF-8 (with or without a byte-order mark); texts are held as UTF-8.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

extern std::vector<std::string> LangLines;              // the file's lines (UTF-8, no empty lines)
extern bool LangActive;                                 // a language file is loaded
extern std::array<std::uint32_t, 256> LangSectionStart; // first content line of each section
extern bool LangUtf8;                                   // the file was UTF-8
extern double LangFileVersion;                          // entry 1 of section 0 (id 256); 0 when none
extern std::string LangFileName;

// The full name of the language file in folder; empty when there is none.
std::string FindLanguageFile(const std::string &folder);
// Prepares LangLines as loaded from the file (encoding, empty lines) and fills
// LangSectionStart.
void BuildLangSectionIndex();
// Loads, indexes and activates a language file; false (program untranslated) on any error.
bool LoadLanguageFile(const std::string &fileName);
// Forgets the language file: every text is the German default again.
void UnloadLanguageFile();

// The key of an id: "[entry]", "[entry.sub]" or "[entry.sub.sub2]".
std::string LangKeyOfId(std::uint32_t id);
// The text of an id; empty for id 0, without a file, or when the key is not found.
std::string LookupLangText(std::uint32_t id);
// The translation when a file is loaded and the text is not empty, else defaultText.
std::string GetLangText(std::uint32_t id, std::string_view defaultText);

// The leading word of a text: leading blanks and the first other character, then every
// following character whose code is 65 ("A") or above. "Ja bitte" gives "Ja".
std::string LeadingWord(std::string_view text);

} // namespace quenlith
