#include "core/FileReplace.h"

#include <cerrno>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlith {

namespace {

constexpr int MaxLinks = 40;

std::string FolderOf(const std::string &path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

bool ReadLink(const std::string &path, std::string &target) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0)
      return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      target.assign(buffer.data(), static_cast<std::size_t>(n));
      return !target.empty();
    }
    if (buffer.size() >= 65536)
      return false;
    buffer.resize(buffer.size() * 4);
  }
}

// A short name that is free in the folder: mkstemp would give the file mode 0600, while
// open with 0666 lets the umask decide, as for any new file.
int CreateTemporary(const std::string &folder, std::string &name) {
  static constexpr char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof letters) - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + ".qn";
    for (int i = 0; i < 6; ++i)
      candidate += letters[pick(random)];
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST)
      return -1;
  }
  return -1;
}

} // namespace

std::string ResolveWriteTarget(const std::string &target) {
  std::string path = target;
  for (int i = 0; i < MaxLinks; ++i) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return path;
    std::string next;
    if (!ReadLink(path, next))
      return path;
    path = next.front() == '/' ? next : FolderOf(path) + next;
  }
  return target;
}

TFileReplacer::TFileReplacer(const std::string &target) : target_(ResolveWriteTarget(target)) {
  fd_ = CreateTemporary(FolderOf(target_), temp_);
  if (fd_ < 0)
    temp_.clear();
}

TFileReplacer::~TFileReplacer() {
  if (fd_ >= 0)
    ::close(fd_);
  if (!temp_.empty())
    ::unlink(temp_.c_str());
}

int TFileReplacer::HandOver() {
  const int fd = fd_;
  fd_ = -1;
  handedOver_ = fd >= 0 || handedOver_;
  return fd;
}

bool TFileReplacer::Write(const void *data, std::size_t count) {
  if (fd_ < 0)
    return false;
  const auto *p = static_cast<const char *>(data);
  while (count > 0) {
    const ssize_t n = ::write(fd_, p, count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    count -= static_cast<std::size_t>(n);
  }
  return true;
}

bool TFileReplacer::Commit(bool ok, bool sync) {
  if (temp_.empty())
    return false;
  ok = ok && (fd_ >= 0 || handedOver_);
  if (fd_ >= 0) {
    if (ok && sync && ::fsync(fd_) != 0)
      ok = false;
    ok = ::close(fd_) == 0 && ok;
    fd_ = -1;
  }
  // The replaced file's permissions stay; a new file keeps those it was created with.
  struct stat old {};
  if (ok && ::stat(target_.c_str(), &old) == 0 && S_ISREG(old.st_mode))
    ok = ::chmod(temp_.c_str(), old.st_mode & 07777) == 0;
  if (ok && ::rename(temp_.c_str(), target_.c_str()) == 0) {
    temp_.clear();
    return true;
  }
  ::unlink(temp_.c_str());
  temp_.clear();
  return false;
}

bool WriteFileReplacing(const std::string &target, std::string_view bytes, bool sync) {
  TFileReplacer file(target);
  if (!file.IsOpen())
    return false;
  return file.Commit(file.Write(bytes.data(), bytes.size()), sync);
}

} // namespace quenlith
