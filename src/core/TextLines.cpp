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
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
      start = i + 1;
    }
  }
  if (start < text.size())
    lines.emplace_back(text.substr(start));
  return lines;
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
