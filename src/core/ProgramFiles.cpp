/*
 * Finds and writes small named files in two places, the program folder first and the config folder
 * second. Because lookup uses the same order as writing, a copy in the program folder hides one of
 * the same name in the config folder.
 */
#include "core/ProgramFiles.h"

#include "core/FileReplace.h"
#include "core/Settings.h"

#include <filesystem>
#include <system_error>

#include <unistd.h>

namespace quenlith {

namespace {

namespace fs = std::filesystem;

// An empty folder gives an empty path, not "/name", which would point into the root.
std::string JoinPath(const std::string &dir, std::string_view name) {
  if (dir.empty())
    return std::string();
  return dir.back() == '/' ? dir + std::string(name) : dir + "/" + std::string(name);
}

bool IsRegularFile(const std::string &path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool IsWritableFolder(const std::string &dir) {
  std::error_code ec;
  return !dir.empty() && fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK) == 0;
}

} // namespace

std::string FindProgramFile(const std::string &programDir, std::string_view name) {
  const std::string own = JoinPath(programDir, name);
  if (IsRegularFile(own))
    return own;
  const std::string config = JoinPath(SettingsConfigDir(), name);
  if (IsRegularFile(config))
    return config;
  return std::string();
}

std::string WriteProgramFile(const std::string &programDir, std::string_view name, std::string_view bytes) {
  if (IsWritableFolder(programDir)) {
    // A failed write here is not final: control falls through to the config folder.
    const std::string own = JoinPath(programDir, name);
    if (WriteFileReplacing(own, bytes, true))
      return own;
  }
  const std::string configDir = SettingsConfigDir();
  if (configDir.empty())
    return std::string();
  std::error_code ec;
  // The error code is not looked at; the result of the write below decides what is returned.
  fs::create_directories(configDir, ec);
  const std::string config = JoinPath(configDir, name);
  return WriteFileReplacing(config, bytes, true) ? config : std::string();
}

} // namespace quenlith
