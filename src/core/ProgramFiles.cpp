#include "core/ProgramFiles.h"

#include "core/Settings.h"

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlith {

namespace {

namespace fs = std::filesystem;

std::atomic<unsigned> g_tempCounter{0};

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

bool WriteFileReplacing(const std::string &path, std::string_view bytes) {
  const std::string temp =
      path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(g_tempCounter.fetch_add(1));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  bool ok = true;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    (void)::fchmod(fd, old.st_mode & 07777);
  size_t done = 0;
  while (ok && done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (ok && ::fsync(fd) != 0)
    ok = false;
  if (::close(fd) != 0)
    ok = false;
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0)
    ok = false;
  if (!ok)
    ::unlink(temp.c_str());
  return ok;
}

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
    const std::string own = JoinPath(programDir, name);
    if (WriteFileReplacing(own, bytes))
      return own;
  }
  const std::string configDir = SettingsConfigDir();
  if (configDir.empty())
    return std::string();
  std::error_code ec;
  fs::create_directories(configDir, ec);
  const std::string config = JoinPath(configDir, name);
  return WriteFileReplacing(config, bytes) ? config : std::string();
}

} // namespace quenlith
