#include "core/FileReplace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <set>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

// A temporary file is named ".quenlith-" + the writer's process id + "-" + eight random
// letters or digits: no user's file and no other program's file is named so, and the
// cleanup below touches no other name.
constexpr std::string_view TemporaryPrefix = ".quenlith-";
constexpr std::size_t TemporaryRandomChars = 8;
constexpr std::size_t MaxPidDigits = 10;
constexpr char TemporaryLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// The time the program started (its static objects are made before main), so that a
// leftover can be told from the temporary file of a save that runs now in another instance.
const std::time_t ProgramStart = std::time(nullptr);

// ---- Temporary files of unfinished saves, removed when a signal ends the program ----
// A fixed table the handler can read without locks or allocation: a slot's name is
// written while its state is Filling and read only while it is Ready.
constexpr int PendingSlots = 32;
constexpr std::size_t PendingNameBytes = 4096;
enum : int { SlotFree = 0, SlotFilling = 1, SlotReady = 2 };
std::atomic<int> PendingState[PendingSlots];
char PendingName[PendingSlots][PendingNameBytes];

constexpr int CleanupSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
struct sigaction PreviousAction[sizeof CleanupSignals / sizeof CleanupSignals[0]];

extern "C" void RemovePendingAndRaise(int sig) {
  for (int i = 0; i < PendingSlots; ++i)
    if (PendingState[i].load(std::memory_order_acquire) == SlotReady)
      ::unlink(PendingName[i]);
  // The signal's earlier action (the default: the program ends) runs as if we were not here.
  for (std::size_t k = 0; k < sizeof CleanupSignals / sizeof CleanupSignals[0]; ++k)
    if (CleanupSignals[k] == sig)
      ::sigaction(sig, &PreviousAction[k], nullptr);
  ::raise(sig);
}

// Installs the handler once, for the signals whose action is the default one (an ignored
// signal stays ignored; the program's own handler is left alone).
void InstallSignalCleanup() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::size_t k = 0; k < sizeof CleanupSignals / sizeof CleanupSignals[0]; ++k) {
      struct sigaction old {};
      if (::sigaction(CleanupSignals[k], nullptr, &old) != 0 || old.sa_handler != SIG_DFL ||
          (old.sa_flags & SA_SIGINFO) != 0)
        continue;
      PreviousAction[k] = old;
      struct sigaction action {};
      action.sa_handler = RemovePendingAndRaise;
      sigemptyset(&action.sa_mask);
      for (int other : CleanupSignals)
        sigaddset(&action.sa_mask, other);
      action.sa_flags = SA_RESETHAND;
      ::sigaction(CleanupSignals[k], &action, nullptr);
    }
  });
}

// The slot of a registered name, -1 when the table is full or the name too long (the file
// is then only removed by the next save into its folder).
int RegisterPending(const std::string &name) {
  if (name.size() >= PendingNameBytes)
    return -1;
  for (int i = 0; i < PendingSlots; ++i) {
    int expected = SlotFree;
    if (PendingState[i].compare_exchange_strong(expected, SlotFilling, std::memory_order_acq_rel)) {
      std::memcpy(PendingName[i], name.c_str(), name.size() + 1);
      PendingState[i].store(SlotReady, std::memory_order_release);
      return i;
    }
  }
  return -1;
}

void ReleasePending(int &slot) {
  if (slot >= 0)
    PendingState[slot].store(SlotFree, std::memory_order_release);
  slot = -1;
}

bool IsTemporaryName(const char *name) {
  if (std::strncmp(name, TemporaryPrefix.data(), TemporaryPrefix.size()) != 0)
    return false;
  const char *c = name + TemporaryPrefix.size();
  // The process id: decimal, no leading zero.
  std::size_t digits = 0;
  while (c[digits] >= '0' && c[digits] <= '9')
    ++digits;
  if (digits == 0 || digits > MaxPidDigits || c[0] == '0' || c[digits] != '-')
    return false;
  const char *rest = c + digits + 1;
  if (std::strlen(rest) != TemporaryRandomChars)
    return false;
  for (const char *r = rest; *r; ++r)
    if (!std::strchr(TemporaryLetters, *r))
      return false;
  return true;
}

// Whether the open file and the name in the folder are one file.
bool SameFile(const struct stat &a, const struct stat &b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes the leftover `name` in the folder when it is one: a regular file of ours, last
// written before this program started, that no process holds locked (a save that runs, or
// stands still, in another instance holds the lock on its temporary until it is renamed or
// removed). The lock is taken here while the name is removed, so that a writer that has
// just made the file sees it gone and takes another name. A file that cannot be opened or
// locked (a file system without locks) stays.
void RemoveIfLeftover(int dirFd, const char *name) {
  struct stat byName {};
  if (::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(byName.st_mode) ||
      byName.st_uid != ::geteuid() || byName.st_mtime >= ProgramStart)
    return;
  const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat opened {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &opened) == 0 && SameFile(opened, byName) &&
      S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() && opened.st_mtime < ProgramStart &&
      ::fstatat(dirFd, name, &byName, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, byName))
    ::unlinkat(dirFd, name, 0);
  ::close(fd);
}

// Once per folder and run, before the first save into it: temporary files of this
// program's naming that a killed run left there (regular files of ours, last written
// before this program started, held by no process) are removed.
void RemoveLeftovers(const std::string &folder) {
  static std::mutex mutex;
  static std::set<std::string> cleaned;
  {
    const std::lock_guard<std::mutex> lock(mutex);
    if (!cleaned.insert(folder).second)
      return;
  }
  const std::string path = folder.empty() ? std::string(".") : folder;
  DIR *dir = ::opendir(path.c_str());
  if (!dir)
    return;
  const int dirFd = ::dirfd(dir);
  while (const dirent *entry = ::readdir(dir)) {
    if (IsTemporaryName(entry->d_name))
      RemoveIfLeftover(dirFd, entry->d_name);
  }
  ::closedir(dir);
}

// A temporary name that is free in the folder, the file made and locked (lock gets a second
// descriptor of it that holds the lock until the file is renamed or removed, also when the
// first is handed to a library that closes it). mkstemp would give the file mode 0600,
// while open with 0666 lets the umask decide, as for any new file.
int CreateTemporary(const std::string &folder, std::string &name, int &lock) {
  thread_local std::mt19937 random{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, static_cast<int>(sizeof TemporaryLetters) - 2);
  const std::string stem = folder + std::string(TemporaryPrefix) + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = stem;
    for (std::size_t i = 0; i < TemporaryRandomChars; ++i)
      candidate += TemporaryLetters[pick(random)];
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST)
        continue;
      return -1;
    }
    const int held = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (held < 0) {
      ::close(fd);
      ::unlink(candidate.c_str());
      return -1;
    }
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
      // Another instance's cleanup holds it for a moment: this file is given up and another
      // name taken. A file system without locks keeps the file unlocked (no cleanup removes
      // it there, since none can lock it).
      if (errno == EWOULDBLOCK || errno == EINTR) {
        ::close(held);
        ::close(fd);
        ::unlink(candidate.c_str());
        continue;
      }
    } else {
      // A cleanup that locked and removed the name just before this lock: another name.
      struct stat opened {};
      struct stat byName {};
      if (::fstat(fd, &opened) != 0 || ::lstat(candidate.c_str(), &byName) != 0 || !SameFile(opened, byName)) {
        ::close(held);
        ::close(fd);
        continue;
      }
    }
    name = std::move(candidate);
    lock = held;
    return fd;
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
  InstallSignalCleanup();
  const std::string folder = FolderOf(target_);
  RemoveLeftovers(folder);
  fd_ = CreateTemporary(folder, temp_, lock_);
  if (fd_ < 0)
    temp_.clear();
  else
    pending_ = RegisterPending(temp_);
}

TFileReplacer::~TFileReplacer() {
  if (fd_ >= 0)
    ::close(fd_);
  if (!temp_.empty())
    ::unlink(temp_.c_str());
  ReleaseLock();
  ReleasePending(pending_);
}

void TFileReplacer::ReleaseLock() {
  if (lock_ >= 0)
    ::close(lock_);
  lock_ = -1;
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
    ReleaseLock();
    ReleasePending(pending_);
    return true;
  }
  ::unlink(temp_.c_str());
  temp_.clear();
  ReleaseLock();
  ReleasePending(pending_);
  return false;
}

bool WriteFileReplacing(const std::string &target, std::string_view bytes, bool sync) {
  TFileReplacer file(target);
  if (!file.IsOpen())
    return false;
  return file.Commit(file.Write(bytes.data(), bytes.size()), sync);
}

} // namespace quenlith
