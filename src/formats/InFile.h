#pragma once
// A file opened for reading at given offsets (pread), so that several threads can read
// their own parts of it at once. Only regular files open; everything else (folders,
// pipes, devices) is refused without waiting.
#include <cstddef>
#include <cstdint>
#include <string>

namespace quenlith {

class InFile {
public:
  explicit InFile(const std::string &name);
  ~InFile();
  InFile(const InFile &) = delete;
  InFile &operator=(const InFile &) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  std::uint64_t Size() const { return size_; }

  // Reads up to count bytes at offset; the number read (short at the end of the file).
  std::size_t ReadSome(std::uint64_t offset, void *buffer, std::size_t count) const;
  // Exactly count bytes at offset, all within the file.
  bool ReadAt(std::uint64_t offset, void *buffer, std::size_t count) const {
    return offset <= size_ && count <= size_ - offset && ReadSome(offset, buffer, count) == count;
  }

private:
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

} // namespace quenlith
