#pragma once
// Lines of the program's small text files (settings, language, display settings).
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace quenlith {

// Splits text at CR LF, LF or CR; a final line end does not start another line, and a
// last line without its end still counts.
std::vector<std::string> SplitLines(std::string_view text);

// A text file read line by line through a small buffer, so that a reader can stop at the
// first line its format cannot have and never holds more of the file than it keeps. Lines
// end as in SplitLines (CR LF, LF or CR; a last line without its end counts when it is not
// empty); the line end is not part of the line.
class TTextLineReader {
public:
  enum class TResult { Line, End, TooLong, Unreadable };
  // Opens a regular file; lines longer than maxLineBytes are refused (TooLong).
  TTextLineReader(const std::string &fileName, std::size_t maxLineBytes);
  bool IsOpen() const { return open_; }
  std::uintmax_t Size() const { return size_; }
  // The next line into line; End after the last one.
  TResult Next(std::string &line);
  // The 1-based number of the line Next last returned or refused.
  std::uint64_t Number() const { return number_; }

private:
  bool Fill();
  std::ifstream in_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0, end_ = 0;
  std::size_t maxLine_;
  std::uintmax_t size_ = 0;
  std::uint64_t number_ = 0;
  bool open_ = false;
  bool failed_ = false;
  bool skipLf_ = false; // the last line ended with CR: a following LF belongs to it
};

enum class TSmallFileRead { Ok, Missing, TooLarge, Unreadable };
// Reads a regular file of at most maxSize bytes whole into bytes (unchanged unless Ok).
TSmallFileRead ReadSmallFile(const std::string &fileName, std::uintmax_t maxSize, std::string &bytes);
// The message of a failed read: "Datei nicht gefunden: ", tooLarge (what the file is not) or
// "Datei nicht lesbar: ", each followed by the name.
std::string SmallFileProblem(TSmallFileRead result, const std::string &fileName, std::string_view tooLarge);

} // namespace quenlith
