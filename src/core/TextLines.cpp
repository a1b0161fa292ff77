/*
 * Cuts text into lines, either from memory in one go or from a file chunk by chunk, and reads
 * small files whole. In the reader, Next consumes the buffer between pos_ and end_ and calls Fill
 * when it is used up; a line or a CR LF pair may straddle two chunks, so the partial line and
 * skipLf_ carry over.
 */
#include "core/TextLines.h"

#include <filesystem>
#include <fstream>

namespace quenlith {

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' || text[i] == '\r') {
      lines.emplace_back(text.substr(start, i - start));
      // CR LF counts as one end: "a\r\n\nb" gives "a", "" and "b".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      start = i + 1;
    }
  }
  if (start < text.size())
    lines.emplace_back(text.substr(start));
  return lines;
}

TTextLineReader::TTextLineReader(const std::string &fileName, std::size_t maxLineBytes) : maxLine_(maxLineBytes) {
  std::error_code ec;
  const std::filesystem::path path(fileName);
  if (!std::filesystem::is_regular_file(path, ec))
    return;
  size_ = std::filesystem::file_size(path, ec);
  if (ec)
    return;
  in_.open(path, std::ios::binary);
  open_ = in_.is_open();
  if (open_)
    buffer_.resize(std::size_t{64} << 10);
}

// Refills only once the buffer is used up, since it overwrites it. A short last read sets eof and
// is no failure. Bytes that arrived before a read error are still handed out; the next call then
// returns false with failed_ set.
bool TTextLineReader::Fill() {
  if (!open_ || failed_ || in_.eof())
    return false;
  in_.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
  const std::streamsize got = in_.gcount();
  if (in_.bad() || (!in_ && !in_.eof()))
    failed_ = true;
  pos_ = 0;
  end_ = got > 0 ? static_cast<std::size_t>(got) : 0;
  return end_ > 0;
}

TTextLineReader::TResult TTextLineReader::Next(std::string &line) {
  line.clear();
  if (!open_)
    return TResult::Unreadable;
  for (;;) {
    if (pos_ == end_ && !Fill()) {
      if (failed_)
        return TResult::Unreadable;
      if (line.empty())
        return TResult::End;
      ++number_;
      return TResult::Line;
    }
    if (skipLf_) {
      skipLf_ = false;
      if (buffer_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    std::size_t i = pos_;
    while (i < end_ && buffer_[i] != '\n' && buffer_[i] != '\r')
      ++i;
    // Checked before appending, so line never exceeds maxLine_. pos_ stays inside the refused
    // line, so callers should stop here.
    if (line.size() + (i - pos_) > maxLine_) {
      ++number_;
      return TResult::TooLong;
    }
    line.append(buffer_.data() + pos_, i - pos_);
    if (i < end_) {
      skipLf_ = buffer_[i] == '\r';
      pos_ = i + 1;
      ++number_;
      return TResult::Line;
    }
    // No line end in this chunk: the loop refills and appends the rest.
    pos_ = end_;
  }
}

TSmallFileRead ReadSmallFile(const std::string &fileName, std::uintmax_t maxSize, std::string &bytes) {
  std::error_code ec;
  const std::filesystem::path path(fileName);
  if (!std::filesystem::is_regular_file(path, ec))
    return TSmallFileRead::Missing;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec || size > maxSize)
    return TSmallFileRead::TooLarge;
  std::string read(static_cast<std::size_t>(size), '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(read.data(), static_cast<std::streamsize>(size));
  // Catches a file that shrank after its size was taken.
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size)
    return TSmallFileRead::Unreadable;
  bytes.swap(read);
  return TSmallFileRead::Ok;
}

std::string SmallFileProblem(TSmallFileRead result, const std::string &fileName, std::string_view tooLarge) {
  switch (result) {
  case TSmallFileRead::Ok:
    break;
  case TSmallFileRead::Missing:
    return "Datei nicht gefunden: " + fileName;
  case TSmallFileRead::TooLarge:
    return std::string(tooLarge) + fileName;
  case TSmallFileRead::Unreadable:
    return "Datei nicht lesbar: " + fileName;
  }
  return {};
}

} // namespace quenlith
