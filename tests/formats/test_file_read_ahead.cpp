// Reading a list's next file ahead: every kind of name ends its read (a pipe without a
// writer, a folder, a missing file, no name), the file itself is left as it was, and a read
// in progress ends with the reader.
#include "formats/FileReadAhead.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

using namespace quenlith;

namespace {

TEST(FileReadAhead, EveryKindOfNameEndsItsRead) {
  testing_support::TempDir dir("readahead_");
  const std::string bytes(3 * ReadAheadPieceBytes + 17, 'q');
  testing_support::WriteBytes(dir.path / "frame.fit", bytes);
  testing_support::WriteBytes(dir.path / "empty.fit", "");
  ASSERT_EQ(::mkfifo((dir.path / "pipe.fit").c_str(), 0600), 0);
  std::filesystem::create_directory(dir.path / "folder.fit");
  const std::string names[] = {"frame.fit", "empty.fit", "pipe.fit", "folder.fit", "missing.fit"};
  TFileReadAhead ahead;
  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    ahead.Start((dir.path / name).string());
    ahead.Wait(); // a pipe without a writer would hold an open() for ever: it is not opened
  }
  ahead.Start("");
  ahead.Wait();
  std::ifstream in(dir.path / "frame.fit", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
  // A read still running when the reader goes is stopped at its next piece.
  ahead.Start((dir.path / "frame.fit").string());
}

} // namespace
