#pragma once
// The program's own small files (settings, user RAW definitions and the like): read from
// the program folder, else from the per-user config folder; written into the program folder
// when it is writable, else into the config folder (made when missing). Every write goes
// through WriteFileReplacing (core/FileReplace.h), on disk before it replaces the target.
#include <string>
#include <string_view>

namespace quenlith {

// The file name in programDir when that file exists, else in the config folder
// (SettingsConfigDir) when it exists there; empty when neither does.
std::string FindProgramFile(const std::string &programDir, std::string_view name);

// Writes bytes as the file name: into programDir when it is writable and the write
// succeeds, else into the config folder. Returns the path written, empty on failure.
std::string WriteProgramFile(const std::string &programDir, std::string_view name, std::string_view bytes);

} // namespace quenlith
