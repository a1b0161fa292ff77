#pragma once
// Lines of the program's small text files (settings, language, display settings).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// Splits text at CR LF, LF or CR; a final line end does not start another line, and a
// last line without its end still counts.
std::vector<std::string> SplitLines(std::string_view text);

enum class TSmallFileRead { Ok, Missing, TooLarge, Unreadable };
// Reads a regular file of at most maxSize bytes whole into bytes (unchanged unless Ok).
TSmallFileRead ReadSmallFile(const std::string &fileName, std::uintmax_t maxSize, std::string &bytes);
// The message of a failed read: "Datei nicht gefunden: ", tooLarge (what the file is not) or
// "Datei nicht lesbar: ", each followed by the name.
std::string SmallFileProblem(TSmallFileRead result, const std::string &fileName, std::string_view tooLarge);

} // namespace quenlith
