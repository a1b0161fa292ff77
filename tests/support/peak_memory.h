#pragma once
// The peak resident memory of the test process (getrusage), and big crafted text files
// written in pieces, so that making the file does not raise the peak the reader is
// measured against. ctest runs every test in a process of its own: the peak starts small.
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace quenlith::testing_support {

inline std::int64_t PeakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// head, then fill repeated while the file stays within size bytes.
inline void WriteRepeated(const std::filesystem::path &p, const std::string &head, const std::string &fill,
                          std::size_t size) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << head;
  std::size_t written = head.size();
  std::string chunk;
  while (chunk.size() + fill.size() <= (std::size_t{1} << 20))
    chunk += fill;
  while (written + fill.size() <= size && !chunk.empty()) {
    const std::size_t n = std::min(chunk.size(), (size - written) / fill.size() * fill.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

} // namespace quenlith::testing_support
