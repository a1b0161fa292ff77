// Lines of text files: the whole-text split and the reader that goes through a file line by
// line (same line ends, lines across its buffer, overlong lines refused with their number).
#include "core/TextLines.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quenlith {
namespace {

using testing_support::TempDir;
using testing_support::WriteBytes;

std::vector<std::string> ReadAll(const std::string &file, std::size_t maxLine, TTextLineReader::TResult &last) {
  TTextLineReader reader(file, maxLine);
  std::vector<std::string> lines;
  std::string line;
  while ((last = reader.Next(line)) == TTextLineReader::TResult::Line)
    lines.push_back(line);
  return lines;
}

TEST(TextLines, TheLineReaderSplitsAsSplitLinesDoes) {
  TempDir dir("text_lines_");
  const std::string longLine(200000, 'x'); // across several buffers
  const std::string texts[] = {
      "",
      "a",
      "a\r\nb\r\n",
      "a\nb\rc\r\n\r\nd",
      "\r\n\r\n\n\r",
      "ende ohne Zeilenende\r",
      longLine + "\r\n" + longLine + "\r" + "\n" + "z",
      std::string(65535, 'y') + "\r\n" + "q", // CR at the end of the first buffer, LF in the next
  };
  for (const std::string &text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const auto file = dir.path / "t.txt";
    WriteBytes(file, text);
    TTextLineReader::TResult last{};
    EXPECT_EQ(ReadAll(file.string(), 1u << 20, last), SplitLines(text));
    EXPECT_EQ(last, TTextLineReader::TResult::End);
  }
}

TEST(TextLines, TheLineReaderRefusesOverlongLinesAndWhatIsNoFile) {
  TempDir dir("text_lines_");
  const auto file = dir.path / "t.txt";
  WriteBytes(file, "12345\r\n123456\r\n1234567\r\n");
  TTextLineReader reader(file.string(), 6);
  ASSERT_TRUE(reader.IsOpen());
  EXPECT_EQ(reader.Size(), 24u);
  std::string line;
  EXPECT_EQ(reader.Next(line), TTextLineReader::TResult::Line);
  EXPECT_EQ(reader.Next(line), TTextLineReader::TResult::Line);
  EXPECT_EQ(line, "123456");
  EXPECT_EQ(reader.Next(line), TTextLineReader::TResult::TooLong);
  EXPECT_EQ(reader.Number(), 3u);

  for (const auto &name : {dir.path / "fehlt.txt", dir.path}) {
    TTextLineReader none(name.string(), 100);
    EXPECT_FALSE(none.IsOpen());
    EXPECT_EQ(none.Next(line), TTextLineReader::TResult::Unreadable);
  }
}

} // namespace
} // namespace quenlith
