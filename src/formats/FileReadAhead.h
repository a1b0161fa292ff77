#pragma once
// Reads a file into the system's cache on a thread of its own, so that the next load of a
// list finds its bytes in memory while the caller still works on the file before (the
// stacks and the counted mean read their lists ahead this way). The thread touches nothing
// but the file, through InFile: folders, pipes and devices are not opened, and a file that
// cannot be read is left for the load to report. One file at a time: a new Start waits for
// the read before it; the destructor stops a read at its next piece and waits for it.
// A thread that cannot be had leaves the file to the load; results never depend on it.
#include <atomic>
#include <string>
#include <thread>

namespace quenlith {

class TFileReadAhead {
public:
  TFileReadAhead() = default;
  ~TFileReadAhead();
  TFileReadAhead(const TFileReadAhead &) = delete;
  TFileReadAhead &operator=(const TFileReadAhead &) = delete;

  // Starts reading fileName (nothing for an empty name).
  void Start(const std::string &fileName);
  // Waits for the read in progress, if any.
  void Wait();

private:
  std::thread worker_;
  std::atomic<bool> stop_{false};
};

// Pieces in which the thread reads.
inline constexpr std::size_t ReadAheadPieceBytes = std::size_t{1} << 20;

} // namespace quenlith
