#pragma once
// What the program says about itself (name, version, the author's web page and mail
// address) and the hash of the password that unlocks the hidden test commands.
//
// The web host, the mail address and the unlock hash are settings: optional lines of the
// settings file ("Webseite: ", "Autor E-Mail: ", "Menuefreischaltung: ") that the file
// keeps among its extra lines, so that an administrator can change them without a new
// program. Without such a line the shipped value holds. The unlock password itself is
// never stored: only its salted hash (see core/PasswordHash.h).
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

inline constexpr std::string_view ProductName = "Quenlith";
inline constexpr std::string_view ProgramVersionText = "4.47";
// Path of the short guide on the web host.
inline constexpr std::string_view ShortGuidePath = "/howto/Howto.htm";

inline constexpr std::string_view WebSiteKey = "Webseite: ";
inline constexpr std::string_view AuthorMailKey = "Autor E-Mail: ";
inline constexpr std::string_view UnlockHashKey = "Menuefreischaltung: ";

inline constexpr std::string_view DefaultWebSiteHost = "https://www.quenlith.example";
inline constexpr std::string_view DefaultAuthorMailAddress = "autor@quenlith.example";
// The shipped unlock password, as its hash.
inline constexpr std::string_view DefaultUnlockPasswordHash =
    "pbkdf2-sha256$20000$5a1e7c03b9d24f86a0e3c17d2b9f4e61$"
    "25788ea02fc7eacce0773842952eb7b523bcad76732040e40386fb656381208c";

extern std::string WebSiteHost;
extern std::string AuthorMailAddress;
extern std::string UnlockPasswordHash;

// The shipped values.
void ResetProgramInfo();
// Takes the three values from lines of the settings file (normally ExtraSettingsLines);
// a value missing there keeps the shipped one. A host that does not begin with "http://"
// or "https://" and a mail address with characters outside a plain address are ignored,
// so that a damaged file cannot turn the links into something else.
void ApplyProgramInfoLines(const std::vector<std::string> &lines);

// The short guide's address: the host without a trailing "/" followed by ShortGuidePath.
std::string ShortGuideUrl();
// "mailto:" + address + "?subject=" + the product name, a blank and the version, with
// every character outside the unreserved set percent-encoded.
std::string AuthorMailUrl();
// Percent-encoding of every byte outside A-Z a-z 0-9 - . _ ~.
std::string PercentEncode(std::string_view text);

// True when the text unlocks the hidden test commands (compared through the hash, so
// case-sensitively).
bool IsUnlockPassword(std::string_view text);

// Texts of the about box: "Version 4.47" without a language file, else the translated
// word, a blank and the version; the language line: the file's name, " :   ", the word,
// a blank and the file's version with two decimals.
std::string AboutVersionText();
std::string AboutLanguageText();

} // namespace quenlith
