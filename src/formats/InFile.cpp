#include "formats/InFile.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quenlith {

InFile::InFile(const std::string &name) {
  // Without O_NONBLOCK the open of a named pipe would wait for a writer; regular files
  // are not affected by it.
  fd_ = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0)
    return;
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  size_ = static_cast<std::uint64_t>(st.st_size);
}

InFile::~InFile() {
  if (fd_ >= 0)
    ::close(fd_);
}

std::size_t InFile::ReadSome(std::uint64_t offset, void *buffer, std::size_t count) const {
  auto *p = static_cast<char *>(buffer);
  std::size_t done = 0;
  while (done < count) {
    const ssize_t n = ::pread(fd_, p + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

} // namespace quenlith
