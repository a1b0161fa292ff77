/*
 * Pulls a file through a scratch buffer on one worker thread and discards the bytes.
 */
#include "formats/FileReadAhead.h"

#include "formats/InFile.h"

#include <cstdint>
#include <memory>
#include <new>
#include <system_error>

namespace quenlith {

TFileReadAhead::~TFileReadAhead() {
  // Set before the join, or destruction would wait for the whole file.
  stop_ = true;
  Wait();
}

void TFileReadAhead::Wait() {
  if (worker_.joinable())
    worker_.join();
}

void TFileReadAhead::Start(const std::string &fileName) {
  // Assigning to a std::thread that is still joinable would end the program.
  Wait();
  if (fileName.empty())
    return;
  stop_ = false;
  try {
    // The name is captured by copy because the caller's string may not outlive the read.
    worker_ = std::thread([this, fileName] {
      const InFile file(fileName);
      if (!file.IsOpen())
        return;
      const std::unique_ptr<unsigned char[]> piece(new (std::nothrow) unsigned char[ReadAheadPieceBytes]);
      if (!piece)
        return;
      for (std::uint64_t at = 0; at < file.Size() && !stop_;) {
        const std::size_t got = file.ReadSome(at, piece.get(), ReadAheadPieceBytes);
        if (got == 0)
          break;
        at += got;
      }
    });
  } catch (const std::system_error &) {
    // No thread: the load reads the file itself.
  }
}

} // namespace quenlith
